// Service control over systemd units or over the services' run records.
#include "pilotage.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "fichier.h"
#include "horodate.h"

extern char** environ;

namespace {

std::string env_ou(const char* nom, const std::string& defaut) {
  const char* v = std::getenv(nom);
  return v && *v ? std::string(v) : defaut;
}

bool fichier_regulier(const std::string& chemin) {
  struct stat st {};
  return stat(chemin.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool executable(const std::string& chemin) {
  return fichier_regulier(chemin) && access(chemin.c_str(), X_OK) == 0;
}

// A service name is one plain file name: nothing that walks out of the
// directories or reaches systemctl as an option.
bool nom_valide(const std::string& nom) { return FIC_nom_simple(nom) && nom[0] != '-'; }

std::string chemin_unite(const std::string& nom) {
  return FIC_chemin("", rep_unites_systemd(), nom, "service");
}

std::string chemin_enregistrement(const std::string& rep, const std::string& nom) {
  return FIC_chemin("", rep, nom, "pid");
}

std::string chemin_echec(const std::string& rep, const std::string& nom) {
  return FIC_chemin("", rep, nom, "echec");
}

// The process holding the write lock of a run record, 0 when none.
pid_t detenteur(const std::string& chemin) {
  int fd = open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  pid_t pid = 0;
  if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) pid = fl.l_pid;
  close(fd);
  return pid;
}

// A process that exists and has not ended (a zombie has ended).
bool processus_vivant(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(stat.c_str(), "r");
  if (!f) return true;
  char ligne[512];
  bool vivant = true;
  if (std::fgets(ligne, sizeof ligne, f)) {
    const char* fin = std::strrchr(ligne, ')');
    if (fin && fin[1] == ' ' && (fin[2] == 'Z' || fin[2] == 'X')) vivant = false;
  }
  std::fclose(f);
  return vivant;
}

// What this process asked of the services of the process back end, so that
// a later read can tell a pending state: the process started and not yet
// recorded, or the recorded process asked to stop and still there.
struct Demande {
  pid_t pid = 0;
  bool arret = false;
};
std::mutex g_verrou;
std::map<std::string, Demande> g_demandes;

// The record of this process (service side).
int g_fd_enregistrement = -1;
std::string g_chemin_enregistrement;
std::string g_chemin_echec;

// A state word of systemctl (is-active, or the ACTIVE column of
// list-units).
int etat_de_systemd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  if (s == "active" || s == "reloading") return SERVICE_EN_MARCHE;
  if (s == "activating") return SERVICE_DEMARRAGE;
  if (s == "deactivating") return SERVICE_ARRET;
  return SERVICE_ARRETE;
}

int etat_systemd(const std::string& nom) {
  std::string s;
  lance_systemctl({"is-active", nom + ".service"}, &s);
  return etat_de_systemd(s);
}

// A host for -H: [user@]host[:container], no blank, never an option.
bool hote_valide(const std::string& h) {
  if (h.empty() || h[0] == '-') return false;
  for (char c : h)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/') return false;
  return true;
}

// The words of one line.
std::vector<std::string> mots(const std::string& ligne) {
  std::vector<std::string> r;
  std::size_t i = 0;
  while (i < ligne.size()) {
    while (i < ligne.size() && (ligne[i] == ' ' || ligne[i] == '\t')) ++i;
    std::size_t d = i;
    while (i < ligne.size() && ligne[i] != ' ' && ligne[i] != '\t') ++i;
    if (i > d) r.push_back(ligne.substr(d, i - d));
  }
  return r;
}

int etat_processus(const PilotageServices& p, const std::string& nom) {
  const std::string chemin = chemin_enregistrement(p.rep_execution, nom);
  pid_t pid = detenteur(chemin);
  std::lock_guard<std::mutex> l(g_verrou);
  auto it = g_demandes.find(nom);
  if (pid > 0) {
    if (it != g_demandes.end() && it->second.arret && it->second.pid == pid) return SERVICE_ARRET;
    // Locked but still empty: the service has not finished its start-up.
    struct stat st {};
    if (stat(chemin.c_str(), &st) == 0 && st.st_size == 0) return SERVICE_DEMARRAGE;
    if (it != g_demandes.end() && !it->second.arret) g_demandes.erase(it);
    return SERVICE_EN_MARCHE;
  }
  if (it != g_demandes.end()) {
    if (!it->second.arret && processus_vivant(it->second.pid)) return SERVICE_DEMARRAGE;
    g_demandes.erase(it);
  }
  return SERVICE_ARRETE;
}

// Starts program -c in a session of its own, detached from this process (a
// child that ends at once, so nothing is left to reap here). The pid of
// the service process, or -1.
pid_t lance_detache(const std::string& programme) {
  std::string opt = "-c";
  char* argv[] = {const_cast<char*>(programme.c_str()), opt.data(), nullptr};
  int tube[2];
  if (pipe2(tube, O_CLOEXEC) != 0) return -1;
  std::fflush(nullptr);
  pid_t intermediaire = fork();
  if (intermediaire < 0) {
    close(tube[0]);
    close(tube[1]);
    return -1;
  }
  if (intermediaire == 0) {
    // Only async-signal-safe calls from here.
    setsid();
    pid_t service = fork();
    if (service == 0) {
      int nul = open("/dev/null", O_RDWR);
      if (nul >= 0) {
        dup2(nul, 0);
        dup2(nul, 1);
        dup2(nul, 2);
      }
      sigset_t vide;
      sigemptyset(&vide);
      sigprocmask(SIG_SETMASK, &vide, nullptr);
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      signal(SIGPIPE, SIG_DFL);
      execve(programme.c_str(), argv, environ);
      _exit(127);
    }
    ssize_t n = write(tube[1], &service, sizeof service);
    (void)n;
    _exit(0);
  }
  close(tube[1]);
  pid_t service = -1;
  ssize_t n;
  do {
    n = read(tube[0], &service, sizeof service);
  } while (n < 0 && errno == EINTR);
  close(tube[0]);
  int statut;
  while (waitpid(intermediaire, &statut, 0) < 0 && errno == EINTR) {
  }
  return n == sizeof service ? service : -1;
}

}  // namespace

std::string rep_unites_systemd() { return env_ou(PILOTAGE_ENV_REP_UNITES, "/etc/systemd/system"); }

std::string rep_execution(const std::string& rep_defaut) {
  return env_ou(PILOTAGE_ENV_REP_EXECUTION, rep_defaut);
}

int lance_systemctl(const std::vector<std::string>& args, std::string* sortie) {
  std::string programme = env_ou(PILOTAGE_ENV_SYSTEMCTL, "systemctl");
  std::vector<std::string> copie = args;
  std::vector<char*> argv;
  argv.push_back(programme.data());
  for (auto& a : copie) argv.push_back(a.data());
  argv.push_back(nullptr);

  int tube[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (sortie) {
    if (pipe2(tube, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, tube[1], STDOUT_FILENO);
  }
  std::fflush(stdout);
  pid_t pid;
  int rc = posix_spawnp(&pid, programme.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (sortie) {
    close(tube[1]);
    sortie->clear();
    if (rc == 0) {
      char b[256];
      ssize_t n;
      while ((n = read(tube[0], b, sizeof b)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) sortie->append(b, static_cast<size_t>(n));
    }
    close(tube[0]);
  }
  if (rc != 0) return -1;
  int statut = 0;
  while (waitpid(pid, &statut, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
}

int enregistre_processus_service(const std::string& rep, const std::string& nom, pid_t* autre) {
  if (autre) *autre = 0;
  std::string chemin = chemin_enregistrement(rep, nom);
  int fd = open(chemin.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &fl) != 0) {
    int e = errno;
    if (e == EACCES || e == EAGAIN) {
      struct flock q {};
      q.l_type = F_WRLCK;
      q.l_whence = SEEK_SET;
      if (autre && fcntl(fd, F_GETLK, &q) == 0 && q.l_type != F_UNLCK) *autre = q.l_pid;
      close(fd);
      return 1;
    }
    close(fd);
    errno = e;
    return -1;
  }
  // Empty while the service starts: the control sees it pending until the
  // process id is written, once its start-up has succeeded.
  if (ftruncate(fd, 0) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (g_fd_enregistrement >= 0) close(g_fd_enregistrement);
  g_fd_enregistrement = fd;
  g_chemin_enregistrement = chemin;
  // This run is the restart a failure asked for.
  g_chemin_echec = chemin_echec(rep, nom);
  unlink(g_chemin_echec.c_str());
  return 0;
}

int confirme_processus_service() {
  if (g_fd_enregistrement < 0) return -1;
  std::string pid = std::to_string(getpid()) + "\n";
  return pwrite(g_fd_enregistrement, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()) ? 0 : -1;
}

void libere_processus_service(bool en_echec) {
  if (g_fd_enregistrement < 0) return;
  // Written before the record goes: once the service is seen stopped, its
  // failure is seen too.
  if (en_echec) {
    const int fd = open(g_chemin_echec.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  // Removed while still locked, so that no other instance takes a file that
  // is then unlinked under it.
  unlink(g_chemin_enregistrement.c_str());
  close(g_fd_enregistrement);
  g_fd_enregistrement = -1;
  g_chemin_enregistrement.clear();
}

bool service_connu(const PilotageServices& p, const std::string& nom) {
  if (!nom_valide(nom)) return false;
  return fichier_regulier(chemin_unite(nom)) || executable(FIC_chemin("", p.rep_programmes, nom, ""));
}

int etat_service(const PilotageServices& p, const std::string& nom) {
  if (!nom_valide(nom)) return -1;
  if (fichier_regulier(chemin_unite(nom))) return etat_systemd(nom);
  if (executable(FIC_chemin("", p.rep_programmes, nom, ""))) return etat_processus(p, nom);
  return -1;
}

bool service_en_echec(const PilotageServices& p, const std::string& nom) {
  if (!nom_valide(nom) || fichier_regulier(chemin_unite(nom))) return false;
  if (!executable(FIC_chemin("", p.rep_programmes, nom, ""))) return false;
  return etat_processus(p, nom) == SERVICE_ARRETE && fichier_regulier(chemin_echec(p.rep_execution, nom));
}

int demarre_service(const PilotageServices& p, const std::string& nom) {
  if (!nom_valide(nom)) return -1;
  if (fichier_regulier(chemin_unite(nom)))
    return lance_systemctl({"start", "--no-block", nom + ".service"}) == 0 ? 0 : -1;
  std::string programme = FIC_chemin("", p.rep_programmes, nom, "");
  if (!executable(programme)) return -1;
  pid_t pid = lance_detache(programme);
  if (pid <= 0) return -1;
  std::lock_guard<std::mutex> l(g_verrou);
  g_demandes[nom] = Demande{pid, false};
  return 0;
}

int arrete_service(const PilotageServices& p, const std::string& nom) {
  if (!nom_valide(nom)) return -1;
  if (fichier_regulier(chemin_unite(nom)))
    return lance_systemctl({"stop", "--no-block", nom + ".service"}) == 0 ? 0 : -1;
  if (!executable(FIC_chemin("", p.rep_programmes, nom, ""))) return -1;
  // Asked stopped, it stays so: a failure it ended on before is not for
  // the manager to start again.
  unlink(chemin_echec(p.rep_execution, nom).c_str());
  pid_t pid = detenteur(chemin_enregistrement(p.rep_execution, nom));
  if (pid <= 0) return 0;
  if (kill(pid, SIGTERM) != 0) return -1;
  std::lock_guard<std::mutex> l(g_verrou);
  g_demandes[nom] = Demande{pid, true};
  return 0;
}

int attend_fin_attente(const PilotageServices& p, const std::string& nom) {
  int64_t fin = TPS_monotone_ms() + int64_t{p.attente_max_s} * 1000;
  int e = etat_service(p, nom);
  while ((e == SERVICE_DEMARRAGE || e == SERVICE_ARRET) && TPS_monotone_ms() < fin) {
    usleep(100 * 1000);
    e = etat_service(p, nom);
  }
  return e;
}

std::vector<std::string> liste_services(const PilotageServices& p) {
  std::set<std::string> noms;
  auto parcourt = [&](const std::string& rep, auto&& garde) {
    DIR* d = opendir(rep.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) garde(std::string(e->d_name));
    closedir(d);
  };
  parcourt(rep_unites_systemd(), [&](const std::string& f) {
    const std::string ext = ".service";
    if (f.size() > ext.size() && f.compare(f.size() - ext.size(), ext.size(), ext) == 0) {
      std::string nom = f.substr(0, f.size() - ext.size());
      if (nom_valide(nom)) noms.insert(nom);
    }
  });
  parcourt(p.rep_programmes, [&](const std::string& f) {
    if (!nom_valide(f) || f.find('.') != std::string::npos) return;
    if (executable(FIC_chemin("", p.rep_programmes, f, "")) &&
        fichier_regulier(FIC_chemin("", p.rep_programmes, f, "cnf")))
      noms.insert(f);
  });
  return {noms.begin(), noms.end()};
}

int liste_services_distants(const std::string& hote, std::vector<ServiceDistant>& services) {
  services.clear();
  if (!hote_valide(hote)) return -1;
  std::map<std::string, int> etats;
  const std::string ext = ".service";
  // First word of each line: a unit name "x.service" (templates "x@.service"
  // are not services that run).
  auto nom_de = [&](const std::vector<std::string>& m, std::string& nom) {
    if (m.empty() || m[0].size() <= ext.size() || m[0].compare(m[0].size() - ext.size(), ext.size(), ext) != 0)
      return false;
    nom = m[0].substr(0, m[0].size() - ext.size());
    return !nom.empty() && nom.back() != '@';
  };
  std::string sortie;
  if (lance_systemctl({"-H", hote, "list-units", "--type=service", "--all", "--plain", "--no-legend", "--no-pager"},
                      &sortie) != 0)
    return -1;
  for (std::size_t d = 0, f; d < sortie.size(); d = f + 1) {
    f = sortie.find('\n', d);
    if (f == std::string::npos) f = sortie.size();
    const auto m = mots(sortie.substr(d, f - d));
    std::string nom;
    if (m.size() >= 3 && nom_de(m, nom)) etats[nom] = etat_de_systemd(m[2]);
  }
  if (lance_systemctl({"-H", hote, "list-unit-files", "--type=service", "--plain", "--no-legend", "--no-pager"},
                      &sortie) == 0) {
    for (std::size_t d = 0, f; d < sortie.size(); d = f + 1) {
      f = sortie.find('\n', d);
      if (f == std::string::npos) f = sortie.size();
      std::string nom;
      if (nom_de(mots(sortie.substr(d, f - d)), nom)) etats.emplace(nom, SERVICE_ARRETE);
    }
  }
  for (const auto& [nom, etat] : etats) services.push_back({nom, etat});
  return 0;
}

int etat_service_distant(const std::string& hote, const std::string& nom) {
  if (!hote_valide(hote) || !nom_valide(nom)) return -1;
  std::string s;
  // is-active answers 3 for a stopped unit and writes its state; nothing
  // written means the host was not reached.
  const int rc = lance_systemctl({"-H", hote, "is-active", nom + ".service"}, &s);
  if (rc < 0 || s.empty()) return -1;
  return etat_de_systemd(s);
}

int demarre_service_distant(const std::string& hote, const std::string& nom) {
  if (!hote_valide(hote) || !nom_valide(nom)) return -1;
  return lance_systemctl({"-H", hote, "start", "--no-block", nom + ".service"}) == 0 ? 0 : -1;
}

int arrete_service_distant(const std::string& hote, const std::string& nom) {
  if (!hote_valide(hote) || !nom_valide(nom)) return -1;
  return lance_systemctl({"-H", hote, "stop", "--no-block", nom + ".service"}) == 0 ? 0 : -1;
}

int attend_fin_attente_distant(const std::string& hote, const std::string& nom, int attente_max_s) {
  int64_t fin = TPS_monotone_ms() + int64_t{attente_max_s} * 1000;
  int e = etat_service_distant(hote, nom);
  while ((e == SERVICE_DEMARRAGE || e == SERVICE_ARRET) && TPS_monotone_ms() < fin) {
    usleep(100 * 1000);
    e = etat_service_distant(hote, nom);
  }
  return e;
}
