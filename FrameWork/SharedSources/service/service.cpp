// Service shell: options, systemd unit install/removal, console or service
// run, start-up and the hook loop.
#include "service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "fichier.h"
#include "horodate.h"
#include "pilotage.h"
#include "terminal.h"
#include "vavivov.h"

extern char** environ;

namespace {

constexpr size_t TAILLE_CHEMIN_MODULE = 512;
constexpr int CODE_ARRET_PROCESSUS = 1066;

struct EtatService {
  bool mode_service = true;
  std::string texte_install;
  std::string nom;
  std::string rep;
  std::string module;  // absolute path as invoked, empty when unknown
  int erreur_module = 0;
  std::string fichier_dbg;
  int derniere_erreur = 0;
};

EtatService& etat() {
  static EtatService e;
  return e;
}

// Stop event: a pipe that stays readable once written (manual reset).
// Only these atomics and the fixed message are touched by the signal handler.
std::atomic<int> g_lecture{-1};
std::atomic<int> g_ecriture{-1};
std::atomic<bool> g_console{false};
std::atomic<bool> g_echec{false};
char g_message_arret[300];
std::atomic<size_t> g_longueur_message{0};

extern "C" void sur_signal(int sig) {
  int sauve = errno;
  size_t n = g_longueur_message.load();
  if (sig == SIGINT && g_console.load() && n > 0) {
    ssize_t w = write(STDOUT_FILENO, g_message_arret, n);
    (void)w;
  }
  signale_arret();
  errno = sauve;
}

void installe_signaux() {
  struct sigaction sa {};
  sa.sa_handler = sur_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Where the program makes its stop event known to the copies of this layer
// that the shared libraries it loads hold (the mail and line libraries keep
// their own): "<pid>:<read end>", which a child process, another pid, does
// not take for its own.
constexpr const char* ARRET_PUBLIE = "HUB_EVENEMENT_ARRET";

int cree_evenement_arret() {
  int fd[2];
  if (pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  g_lecture = fd[0];
  g_ecriture = fd[1];
  setenv(ARRET_PUBLIE, (std::to_string(getpid()) + ":" + std::to_string(fd[0])).c_str(), 1);
  return 0;
}

void ferme_evenement_arret() {
  unsetenv(ARRET_PUBLIE);
  int e = g_ecriture.exchange(-1);
  int l = g_lecture.exchange(-1);
  if (e >= 0) close(e);
  if (l >= 0) close(l);
}

// The stop event of this process: this copy's own, else the one the
// program made known; -1 none.
int evenement_arret() {
  const int fd = g_lecture.load();
  if (fd >= 0) return fd;
  const char* publie = getenv(ARRET_PUBLIE);
  long pid = 0, lecture = -1;
  if (publie == nullptr || std::sscanf(publie, "%ld:%ld", &pid, &lecture) != 2 || pid != getpid()) return -1;
  return static_cast<int>(lecture);
}

// System message of an error code followed by " (0x<code>)".
std::string texte_erreur_systeme(int code) {
  char hexa[24];
  std::snprintf(hexa, sizeof hexa, " (0x%x)", static_cast<unsigned>(code));
  return std::string(std::strerror(code)) + hexa;
}

// Base name as invoked: after the last '/', up to the first '.'.
std::string nom_de(const char* argv0) {
  std::string n = argv0 ? argv0 : "";
  size_t barre = n.find_last_of('/');
  if (barre != std::string::npos) n.erase(0, barre + 1);
  size_t point = n.find('.');
  if (point != std::string::npos) n.resize(point);
  return n;
}

// The program path as it was invoked, made absolute without resolving
// symbolic links (an instance zivuze-2 stays zivuze-2); a bare name is
// looked up in PATH as the shell did. Empty with *erreur set on failure.
std::string chemin_module(const char* argv0, int* erreur) {
  namespace fs = std::filesystem;
  *erreur = 0;
  std::string a = argv0 ? argv0 : "";
  if (a.empty()) {
    *erreur = ENOENT;
    return {};
  }
  fs::path trouve;
  std::error_code ec;
  if (a.find('/') != std::string::npos) {
    trouve = fs::absolute(a, ec);
  } else {
    const char* path = std::getenv("PATH");
    std::string chemins = path ? path : "";
    size_t debut = 0;
    while (debut <= chemins.size()) {
      size_t fin = chemins.find(':', debut);
      if (fin == std::string::npos) fin = chemins.size();
      std::string rep = chemins.substr(debut, fin - debut);
      fs::path c = fs::path(rep.empty() ? "." : rep) / a;
      if (access(c.c_str(), X_OK) == 0) {
        trouve = fs::absolute(c, ec);
        break;
      }
      debut = fin + 1;
    }
  }
  if (trouve.empty() || ec) {
    *erreur = ec ? ec.value() : ENOENT;
    return {};
  }
  std::string r = trouve.lexically_normal().string();
  if (r.size() >= TAILLE_CHEMIN_MODULE) {
    *erreur = ENAMETOOLONG;
    return {};
  }
  return r;
}

// Fixes the service name, the program's directory and path from argv[0].
void calcule_noms(const char* argv0) {
  EtatService& e = etat();
  e.nom = nom_de(argv0);
  e.module = chemin_module(argv0, &e.erreur_module);
  SYS_init_exe(e.module.empty() ? argv0 : e.module.c_str());
  e.rep = SYS_rep_exe();
  std::snprintf(g_message_arret, sizeof g_message_arret, "Stopping %s.\n", e.nom.c_str());
  g_longueur_message = std::strlen(g_message_arret);
}

std::string fichier_cnf() { return FIC_chemin("", etat().rep, etat().nom, "cnf"); }


// Loads the program's texts; false when the file gives none.
bool charge_localisation(std::string* chemin) {
  *chemin = chemin_localisation(etat().rep, lit_general("FicLocalisation"));
  return ChargementFichierLocalisation(chemin->c_str()) >= 0;
}

// ------------------------------------------------------------ systemd

std::string rep_unites() { return rep_unites_systemd(); }

std::string chemin_unite() { return FIC_chemin("", rep_unites(), etat().nom, "service"); }

int systemctl(const std::vector<std::string>& args, std::string* sortie = nullptr) {
  return lance_systemctl(args, sortie);
}

std::string etat_unite() {
  std::string s;
  systemctl({"is-active", etat().nom + ".service"}, &s);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// systemd reads '%' specifiers and '$' variables in ExecStart: keep them literal.
std::string echappe_specificateurs(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '%' || c == '$') r += c;
    r += c;
  }
  return r;
}

std::string guillemets(const std::string& s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return echappe_specificateurs(r + "\"");
}

void installe() {
  EtatService& e = etat();
  if (e.module.empty()) {
    std::printf("Unable to install - %s\n", texte_erreur_systeme(e.erreur_module).c_str());
    return;
  }
  std::string commande = guillemets(e.module) + " -s";
  if (!e.texte_install.empty()) commande += " " + echappe_specificateurs(e.texte_install);

  std::string rep = rep_unites();
  if (access(rep.c_str(), W_OK | X_OK) != 0) {
    std::printf("OpenSCManager failed - %s\n", texte_erreur_systeme(errno).c_str());
    return;
  }
  // A line break would let the install text add directives to the unit.
  if (e.texte_install.find_first_of("\r\n") != std::string::npos) {
    std::printf("CreateService failed - %s\n", texte_erreur_systeme(EINVAL).c_str());
    return;
  }
  std::string unite = "[Unit]\n"
                      "Description=" + echappe_specificateurs(e.nom) + "\n"
                      "\n"
                      "[Service]\n"
                      "Type=simple\n"
                      "ExecStart=" + commande + "\n"
                      // A run that ended on a failure (its database session
                      // lost, a start-up that could not work) is started
                      // again; a stop asked is not a failure.
                      "Restart=on-failure\n"
                      "RestartSec=5\n"
                      "\n"
                      "[Install]\n"
                      "WantedBy=multi-user.target\n";
  std::string chemin = chemin_unite();
  int f = open(chemin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (f < 0) {
    std::printf("CreateService failed - %s\n", texte_erreur_systeme(errno).c_str());
    return;
  }
  ssize_t n = write(f, unite.data(), unite.size());
  int err = n < 0 ? errno : EIO;
  if (close(f) != 0 || n != static_cast<ssize_t>(unite.size())) {
    unlink(chemin.c_str());
    std::printf("CreateService failed - %s\n", texte_erreur_systeme(err).c_str());
    return;
  }
  systemctl({"daemon-reload"});
  std::printf("%s installed.\n", e.nom.c_str());
}

void supprime() {
  EtatService& e = etat();
  if (e.module.empty()) {
    std::printf("Unable to remove - %s\n", texte_erreur_systeme(e.erreur_module).c_str());
    return;
  }
  std::string rep = rep_unites();
  if (access(rep.c_str(), W_OK | X_OK) != 0) {
    std::printf("OpenSCManager failed - %s\n", texte_erreur_systeme(errno).c_str());
    return;
  }
  std::string chemin = chemin_unite();
  struct stat st {};
  if (stat(chemin.c_str(), &st) != 0) {
    std::printf("OpenService failed - %s\n", texte_erreur_systeme(errno).c_str());
    return;
  }
  std::string unite = e.nom + ".service";
  std::string avant = etat_unite();
  bool actif = avant == "active" || avant == "activating" || avant == "reloading";
  if (actif && systemctl({"stop", "--no-block", unite}) == 0) {
    std::printf("Stopping %s.", e.nom.c_str());
    std::fflush(stdout);
    TPS_attente(10);
    std::string s;
    while ((s = etat_unite()) == "deactivating") {
      std::printf(".");
      std::fflush(stdout);
      TPS_attente(10);
    }
    if (s == "inactive" || s == "failed")
      std::printf("\n%s stopped.\n", e.nom.c_str());
    else
      std::printf("\n%s failed to stop.\n", e.nom.c_str());
  }
  if (unlink(chemin.c_str()) != 0) {
    std::printf("DeleteService failed - %s\n", texte_erreur_systeme(errno).c_str());
    return;
  }
  systemctl({"daemon-reload"});
  std::printf("%s removed.\n", e.nom.c_str());
}

// ------------------------------------------------------------ run

// While the program starts, a console shows every error-log line on
// standard error too; a line the log could not take (no RepLog folder)
// goes to syslog.
std::atomic<bool> g_demarrage{false};

void copie_erreur(const char* ligne, bool ecrit) {
  std::string l = ligne ? ligne : "";
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
  if (g_demarrage.load() && g_console.load()) ecrit_terminal(stderr, l + "\n");
  if (!ecrit) {
    openlog(etat().nom.c_str(), LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s", l.c_str());
    closelog();
  }
}

void aide() {
  const std::string& n = etat().nom;
  std::printf("Usage: %s [-c | -s] [-a text] [-i | -u | -v | -h]\n"
              "  -c         run in this console (Ctrl+C stops)\n"
              "  -s         run under the service manager (default)\n"
              "  -a text    text added to the service's command line by -i\n"
              "  -i         install the service (systemd unit %s.service)\n"
              "  -u         stop and remove the service\n"
              "  -v         print the description\n"
              "  -h, --help print these options\n"
              "The configuration is read from %s.\n",
              n.c_str(), n.c_str(), fichier_cnf().c_str());
}

int corps_service(const CrochetsService& c) {
  EtatService& e = etat();
  if (cree_evenement_arret() != 0) {
    e.derniere_erreur = errno;
    if (e.mode_service) ecrit_journal_evenements("pipe2");
    return 1;
  }
  std::string cnf = fichier_cnf();
  fixe_fichier_cnf(cnf);
  std::string localisation;
  const bool textes = charge_localisation(&localisation);
  fixe_copie_erreurs(copie_erreur);
  g_demarrage = true;

  // Without its configuration or its texts (every log line would be empty)
  // the service does not start: said where it will be seen, then stop.
  const bool sans_cnf = access(cnf.c_str(), F_OK) != 0;
  if (sans_cnf || !textes) {
    const char* quoi = sans_cnf ? "configuration file not found" : "localisation file cannot be read";
    const std::string& fichier = sans_cnf ? cnf : localisation;
    const std::string texte = std::string(quoi) + ": " + fichier;
    fixe_fichier_err(FIC_chemin("", e.rep, e.nom, "err"));
    g_demarrage = false;
    log_erreur_service("service", __LINE__, quoi, fichier.c_str());
    if (!e.mode_service) ecrit_terminal(stderr, texte + "\n");
    const int sauve = errno;
    errno = ENOENT;
    ecrit_journal_evenements(texte.c_str());
    errno = sauve;
    ferme_evenement_arret();
    return 1;
  }

  // Without RepLog the logs go beside the program, not into whatever folder
  // is current when a line is written.
  std::string rep_log = lit_general("RepLog");
  if (rep_log.empty()) rep_log = e.rep;
  fixe_fichier_err(FIC_chemin("", rep_log, e.nom, "err"));
  e.fichier_dbg = FIC_chemin("", rep_log, e.nom, "dbg");

  std::string rep_tmp = lit_general("RepTmp");
  if (SYS_change_rep(rep_tmp.c_str()) != 0)
    log_erreur_service("service", __LINE__, TexteLocal("Err_Rep_Courant"), rep_tmp.c_str());

  // The run record tells the service control that this service runs, and
  // keeps a second instance of it from starting.
  pid_t autre = 0;
  int enregistrement = enregistre_processus_service(rep_execution(e.rep), e.nom, &autre);
  if (enregistrement != 0) {
    std::string detail = enregistrement == 1
                             ? e.nom + " (pid " + std::to_string(autre) + ")"
                             : FIC_chemin("", rep_execution(e.rep), e.nom, "pid") + " - " +
                                   texte_erreur_systeme(errno);
    const char* cle = enregistrement == 1 ? "Err_Service_Deja_Lance" : "Err_Service_Enregistrement";
    // The console gets the log line while the service starts, converted
    // for the terminal: once.
    log_erreur_service("service", __LINE__, TexteLocal(cle), detail.c_str());
    if (e.mode_service) ecrit_journal_evenements(TexteLocal(cle));
    ferme_evenement_arret();
    return 1;
  }

  int resultat = c.init ? c.init(0, nullptr) : 0;
  g_demarrage = false;
  if (resultat == 0) confirme_processus_service();
  int dernier_cycle = 0;
  if (resultat == 0) {
    for (;;) {
      if (c.attend_seul ? arret_signale() : arret_demande()) {
        if (c.fin) c.fin();
        break;
      }
      dernier_cycle = c.cycle ? c.cycle() : 0;
      if (dernier_cycle != 0) {
        if (c.fin) c.fin();
        break;
      }
    }
  }
  // A stop asked (not the one a failure asked) may have cut the last
  // statement or start-up step: the service is not to be started again.
  const bool arret = arret_signale() != 0 && !g_echec.load();
  ferme_evenement_arret();
  // Any end but a stop asked is a failure: the services manager starts the
  // service again (a unit's Restart= does the same under systemd).
  const bool echec = !arret && (resultat != 0 || dernier_cycle != 0 || g_echec.load());
  libere_processus_service(echec);
  if (dernier_cycle == -2) {
    std::fflush(nullptr);
    std::exit(CODE_ARRET_PROCESSUS);
  }
  if (resultat == 0 && echec) return 1;
  return resultat;
}

}  // namespace

int service_main(int argc, char** argv, const CrochetsService& crochets) {
  EtatService& e = etat();
  e.mode_service = true;
  e.texte_install.clear();
  calcule_noms(argc > 0 ? argv[0] : nullptr);

  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a && std::strcmp(a, "--help") == 0) {
      aide();
      return 0;
    }
    if (!a || a[0] != '-' || a[1] < 'a' || a[1] > 'v') continue;
    switch (a[1]) {
      case 'a':
        if (a[2] != '\0') e.texte_install = a + 2;
        else if (i + 1 < argc) e.texte_install = argv[++i];
        else e.texte_install.clear();
        break;
      case 'c':
        e.mode_service = false;
        break;
      case 's':
        e.mode_service = true;
        break;
      case 'i':
        installe();
        return 0;
      case 'u':
        supprime();
        return 0;
      case 'v': {
        fixe_fichier_cnf(fichier_cnf());
        std::string localisation;
        charge_localisation(&localisation);
        const char* d = crochets.description ? crochets.description() : "";
        ecrit_terminal(stdout, std::string(d ? d : "") + "\n");
        return 0;
      }
      case 'h':
        aide();
        return 0;
      default:
        break;
    }
  }

  g_console = !e.mode_service;
  installe_signaux();
  return corps_service(crochets);
}

void signale_arret() {
  int fd = g_ecriture.load();
  if (fd >= 0) {
    ssize_t n = write(fd, "1", 1);
    (void)n;  // a full pipe is already signalled
  }
}

void termine_en_echec() {
  g_echec = true;
  signale_arret();
}

bool fin_en_echec() { return g_echec.load(); }

namespace {

int regarde_arret(int attente_ms) {
  const int fd = evenement_arret();
  if (fd < 0) return 0;
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  int r = poll(&p, 1, attente_ms);
  return r > 0 && (p.revents & POLLIN) ? 1 : 0;
}

}  // namespace

int arret_demande() { return regarde_arret(10); }

int arret_signale() { return regarde_arret(0); }

int descripteur_arret() { return evenement_arret(); }

int dort_sauf_arret(int64_t ms) {
  const int fd = evenement_arret();
  if (fd >= 0 && TPS_sommeil_reel()) {
    // Real sleeps: the stop event itself wakes the wait.
    const int64_t fin = TPS_monotone_ms() + ms;
    for (int64_t reste = ms; reste > 0; reste = fin - TPS_monotone_ms()) {
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(reste, 1000)));
      if (r > 0 && (p.revents & POLLIN)) return 1;
      if (r < 0 && errno != EINTR) {
        TPS_dort_ms(reste);
        break;
      }
    }
    return arret_signale();
  }
  // A clock of the tests (or no stop event): slices of the program's
  // clock, the stop looked at between them.
  constexpr int64_t TRANCHE_MS = 100;
  for (int64_t reste = ms; reste > 0; reste -= TRANCHE_MS) {
    if (arret_signale()) return 1;
    TPS_dort_ms(std::min(reste, TRANCHE_MS));
  }
  return arret_signale();
}

const char* chemin_fichier_dbg() { return etat().fichier_dbg.c_str(); }
const std::string& nom_service() { return etat().nom; }
const std::string& rep_programme() { return etat().rep; }

// Without FicLocalisation (no .cnf at all, for one) the file installed
// beside the programs is loaded, so that the error line saying what is
// missing carries its text.
std::string chemin_localisation(const std::string& rep_programme, const std::string& fic_localisation) {
  const std::string fic = fic_localisation.empty() ? "localisation-fr.txt" : fic_localisation;
  return fic.front() == '/' ? fic : FIC_chemin("", rep_programme, fic, "");
}

void ecrit_journal_evenements(const char* texte) {
  EtatService& e = etat();
  e.derniere_erreur = errno;
  openlog(e.nom.c_str(), LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s error: %d - %s", e.nom.c_str(), e.derniere_erreur, texte ? texte : "");
  closelog();
}
