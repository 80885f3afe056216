#include "processus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "horodate.h"
#include "vavivov.h"

extern char** environ;

namespace {

struct Etat {
  pid_t courant = 0;
  int statut_sortie = 0;  // waitpid status of the last child seen ending
  std::string interpreteur = "/bin/sh";
  int tube_vie = -1;      // writing end of the current child's life pipe
};

Etat& etat() {
  static Etat e;
  return e;
}

// The current child is no longer bound to this process: its life pipe ends.
void libere_tube_vie() {
  Etat& e = etat();
  if (e.tube_vie >= 0) ::close(e.tube_vie);
  e.tube_vie = -1;
}

// The descriptor the bound child finds its pipe on.
constexpr int FD_TUBE_VIE = 3;

// A child that is no longer the current one runs on; a waiting thread reaps
// it when it ends, so that a long-running service keeps no zombie.
void abandonne(pid_t pid) {
  std::thread([pid] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

struct Attributs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  Attributs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~Attributs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  Attributs(const Attributs&) = delete;
  Attributs& operator=(const Attributs&) = delete;
};

// The child's environment: the service's, less the variables reserved for
// values, and the line's values.
std::vector<char*> environnement(const std::vector<std::string>* valeurs) {
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).substr(0, std::strlen(PREFIXE_VALEUR)) != PREFIXE_VALEUR) env.push_back(*e);
  if (valeurs)
    for (const std::string& v : *valeurs) env.push_back(const_cast<char*>(v.c_str()));
  env.push_back(nullptr);
  return env;
}

// variable_vie: the environment variable of a child bound to this process's
// life (null: none).
int lance(const char* commande, const char* repertoire, const std::vector<std::string>* valeurs,
          const char* variable_vie = nullptr) {
  if (commande == nullptr || *commande == '\0') return -1;
  Attributs a;
  // The life pipe: both ends close-on-exec here, the reading end moved
  // above the standard descriptors and handed to the child as descriptor 3.
  int tube[2] = {-1, -1};
  struct Fermeture {
    int* t;
    ~Fermeture() {
      for (int i = 0; i < 2; ++i)
        if (t[i] >= 0) ::close(t[i]);
    }
  } fermeture{tube};
  std::vector<std::string> env_vie;
  if (variable_vie != nullptr) {
    if (::pipe2(tube, O_CLOEXEC) != 0) return -1;
    const int haut = ::fcntl(tube[0], F_DUPFD_CLOEXEC, 10);
    if (haut < 0) return -1;
    ::close(tube[0]);
    tube[0] = haut;
    if (posix_spawn_file_actions_adddup2(&a.actions, tube[0], FD_TUBE_VIE) != 0) return -1;
    if (valeurs) env_vie = *valeurs;
    env_vie.push_back(std::string(variable_vie) + "=" + std::to_string(FD_TUBE_VIE));
    valeurs = &env_vie;
  }
  // Own process group, so that a time-out reaches everything the command
  // started; default signal handling and an empty mask whatever the service
  // set for itself.
  sigset_t defaut, masque;
  sigemptyset(&defaut);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaut, s);
  sigemptyset(&masque);
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&a.attr, 0);
  posix_spawnattr_setsigdefault(&a.attr, &defaut);
  posix_spawnattr_setsigmask(&a.attr, &masque);
  // Only standard input and outputs (and the life pipe) reach the command.
  if (posix_spawn_file_actions_addclosefrom_np(&a.actions, variable_vie ? FD_TUBE_VIE + 1 : 3) != 0) return -1;
  if (repertoire != nullptr && *repertoire != '\0' &&
      posix_spawn_file_actions_addchdir_np(&a.actions, repertoire) != 0)
    return -1;

  Etat& e = etat();
  char sh[] = "sh";
  char option[] = "-c";
  char* argv[] = {sh, option, const_cast<char*>(commande), nullptr};
  std::vector<char*> env = environnement(valeurs);
  pid_t pid = 0;
  if (posix_spawn(&pid, e.interpreteur.c_str(), &a.actions, &a.attr, argv, env.data()) != 0) return -1;

  if (e.courant != 0) abandonne(e.courant);
  libere_tube_vie();
  e.courant = pid;
  e.statut_sortie = 0;
  e.tube_vie = tube[1];
  tube[1] = -1;
  return 0;
}

// Kills the current child's whole group and reaps the child.
void tue() {
  Etat& e = etat();
  if (e.courant == 0) return;
  // The group exists as long as its leader is not reaped: no other group
  // can be hit.
  killpg(e.courant, SIGKILL);
  int st = 0;
  while (waitpid(e.courant, &st, 0) < 0 && errno == EINTR) {
  }
  e.courant = 0;
  e.statut_sortie = st;
  libere_tube_vie();
}

void copie(const std::string& texte, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  size_t n = texte.size() < size - 1 ? texte.size() : size - 1;
  std::memcpy(out, texte.data(), n);
  out[n] = '\0';
}

std::string texte_erreur(const char* cle, const char* commande) {
  const char* format = TexteLocal(cle);
  std::string c = commande ? commande : "";
  int n = std::snprintf(nullptr, 0, format, c.c_str());
  if (n < 0) return format;
  std::string r(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(r.data(), r.size(), format, c.c_str());
  r.resize(static_cast<size_t>(n));
  return r;
}

// Runs a command text; affichage is the text the error messages show.
int execute(const char* command_line, const char* affichage, const std::vector<std::string>* valeurs,
            int mode, const char* working_directory, int time_out, std::string& error, int* status);

}  // namespace

int CMD_lance(const char* command_line) { return lance(command_line, nullptr, nullptr); }

int CMD_lance_lie(const char* command_line, const char* variable) {
  if (variable == nullptr || *variable == '\0') return -1;
  return lance(command_line, nullptr, nullptr, variable);
}

void CMD_interpreteur(const char* chemin) { etat().interpreteur = chemin ? chemin : "/bin/sh"; }

void CMD_messages() {}

void CMD_arrete() { tue(); }

int CMD_etat() {
  CMD_messages();
  Etat& e = etat();
  if (e.courant == 0) return -1;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(e.courant, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return 1;
  libere_tube_vie();
  if (r < 0) {
    e.courant = 0;
    return -1;
  }
  e.courant = 0;
  e.statut_sortie = st;
  return 0;
}

int CMD_pid() { return static_cast<int>(etat().courant); }

int CMD_execute(const char* command_line, int mode, const char* working_directory, int time_out,
                std::string& error, int* status) {
  return execute(command_line, command_line, nullptr, mode, working_directory, time_out, error, status);
}

int CMD_execute(const LigneCommande& ligne, int mode, const char* working_directory, int time_out,
                std::string& error, int* status) {
  if (ligne.script() || ligne.refusee()) return -1;
  return execute(ligne.texte().c_str(), ligne.affichage().c_str(), &ligne.environnement(), mode,
                 working_directory, time_out, error, status);
}

namespace {

int execute(const char* command_line, const char* affichage, const std::vector<std::string>* valeurs,
            int mode, const char* working_directory, int time_out, std::string& error, int* status) {
  error.clear();
  if (mode != 1 && mode != 2) return -1;
  int statut = CMD_TERMINE;
  int rc = 0;
  if (command_line == nullptr || *command_line == '\0') {
    statut = CMD_VIDE_OU_TIMEOUT;
    error = texte_erreur("Err_Cmd_Vide", affichage);
  } else if (lance(command_line, working_directory, valeurs) != 0) {
    statut = CMD_REFUSE;
    error = texte_erreur("Err_Cmd_Incorrecte", affichage);
  } else if (mode == 1) {
    const int64_t debut = TPS_monotone_ms();
    const int64_t limite = time_out > 0 ? static_cast<int64_t>(time_out) * 1000 : 0;
    for (;;) {
      int etat_fils = CMD_etat();
      if (etat_fils == 0) break;
      if (etat_fils < 0) {
        rc = -1;
        break;
      }
      TPS_dort_ms(10);
      if (limite > 0 && TPS_monotone_ms() - debut >= limite) {
        tue();
        statut = CMD_VIDE_OU_TIMEOUT;
        error = texte_erreur("Err_Cmd_TimeOut", affichage);
        break;
      }
    }
    // The shell answers 127 (not found) and 126 (not executable) when it
    // cannot start the program: the command was not run.
    int st = etat().statut_sortie;
    if (rc == 0 && statut == CMD_TERMINE && WIFEXITED(st) &&
        (WEXITSTATUS(st) == 127 || WEXITSTATUS(st) == 126)) {
      statut = CMD_REFUSE;
      error = texte_erreur("Err_Cmd_Incorrecte", affichage);
    }
  }
  if (rc == 0 && status != nullptr) *status = statut;
  return rc;
}

}  // namespace

int CMD_execute(const char* command_line, int mode, const char* working_directory, int time_out,
                char* error, size_t error_size, int* status) {
  std::string e;
  int rc = CMD_execute(command_line, mode, working_directory, time_out, e, status);
  copie(e, error, error_size);
  return rc;
}
