// Service control: start, stop and state of a named service of the system,
// for every caller that controls services (the orchestrator's purges, the
// services manager).
//
// Two back ends, chosen per service at each call:
// - systemd, when a unit <unit directory>/<name>.service exists (written by
//   the service's -i option): systemctl start / stop / is-active;
// - processes, otherwise, when the program <program directory>/<name>
//   exists: the service shell records each running service in
//   <run directory>/<name>.pid and holds a write lock on that file for its
//   whole life, so the lock tells whether the service runs and which process
//   it is. A start runs the program with -c in a session of its own; a stop
//   sends SIGTERM to the recorded process.
// A name that neither back end knows is an unknown service.
//
// Services of another machine go through systemctl -H <host> (systemd's own
// ssh transport, with the user's keys): the *_distant functions.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Environment variables that point an installation (or a test) elsewhere:
// the systemd unit directory (default /etc/systemd/system), the systemctl
// program (default "systemctl") and the run directory of the process back
// end (default: the directory of the controlling program).
inline constexpr const char* PILOTAGE_ENV_REP_UNITES = "HUB_SYSTEMD_UNIT_DIR";
inline constexpr const char* PILOTAGE_ENV_SYSTEMCTL = "HUB_SYSTEMCTL";
inline constexpr const char* PILOTAGE_ENV_REP_EXECUTION = "HUB_RUN_DIR";

// Service states (the values of the Windows service manager).
enum : int {
  SERVICE_ARRETE = 1,
  SERVICE_DEMARRAGE = 2,  // start pending
  SERVICE_ARRET = 3,      // stop pending
  SERVICE_EN_MARCHE = 4,
};

std::string rep_unites_systemd();
// Run directory: HUB_RUN_DIR, or rep_defaut when it is not set.
std::string rep_execution(const std::string& rep_defaut);

// Runs systemctl with the given arguments (no shell). Its exit status, or -1
// when it cannot run; sortie, when given, receives its standard output.
int lance_systemctl(const std::vector<std::string>& args, std::string* sortie = nullptr);

// Called by the service shell at start: creates <rep>/<nom>.pid, takes its
// write lock and leaves it empty (start pending). 0 done; 1 another process
// holds it (a second instance of the service; *autre receives its pid); -1
// the file cannot be created or locked (errno set). The descriptor stays open
// until the process ends.
int enregistre_processus_service(const std::string& rep, const std::string& nom, pid_t* autre);
// Called once the service's start-up has succeeded: writes the process id,
// from which the control sees the service running. 0 done, -1 otherwise.
int confirme_processus_service();
// Releases and removes the record of this process (end of the service).
// en_echec: the run ended on a failure; <rep>/<nom>.echec is left, so that
// the services manager starts the service again (the next start of the
// service removes it). A stop asked leaves none.
void libere_processus_service(bool en_echec = false);

// Controller side. rep_programmes is where the programs are installed (the
// controller's own directory: every service stands beside the others).
struct PilotageServices {
  std::string rep_programmes;
  std::string rep_execution;  // run directory of the process back end
  int attente_max_s = 60;     // bound of the wait of a pending state
};

// 1 when the name is a service of one of the back ends.
bool service_connu(const PilotageServices& p, const std::string& nom);
// State of a service (SERVICE_...), or -1 for an unknown service.
int etat_service(const PilotageServices& p, const std::string& nom);
// A service of the process back end that is stopped and whose last run
// ended on a failure (its failure record is there): the manager starts it
// again. Never for a systemd unit, which systemd starts again itself.
bool service_en_echec(const PilotageServices& p, const std::string& nom);
// Asks a start (demarre) or a stop (arrete) without waiting; 0 asked, -1
// unknown service or refused. A stop removes the failure record of a
// service of the process back end: stopped on purpose, it stays stopped.
int demarre_service(const PilotageServices& p, const std::string& nom);
int arrete_service(const PilotageServices& p, const std::string& nom);
// Waits, pausing 100 ms between two reads, while the state is start or stop
// pending, at most attente_max_s; returns the last state read (-1 unknown).
int attend_fin_attente(const PilotageServices& p, const std::string& nom);

// Names of the installed services: units of the unit directory and the
// programs of rep_programmes that have their .cnf beside them, sorted,
// each once.
std::vector<std::string> liste_services(const PilotageServices& p);

// Another machine's services through systemctl -H. A host is [user@]name,
// never an option; a service is a plain unit name without ".service".
struct ServiceDistant {
  std::string nom;
  int etat;  // SERVICE_...
};
// The host's services (loaded units of every state and installed unit
// files), sorted. 0, or -1 when the host cannot be asked (unreachable, no
// systemd) or the name is not acceptable.
int liste_services_distants(const std::string& hote, std::vector<ServiceDistant>& services);
// State of one service (SERVICE_...), -1 when the host cannot be asked.
int etat_service_distant(const std::string& hote, const std::string& nom);
// Asks a start or a stop without waiting: 0 asked, -1 refused.
int demarre_service_distant(const std::string& hote, const std::string& nom);
int arrete_service_distant(const std::string& hote, const std::string& nom);
// As attend_fin_attente, at most attente_max_s.
int attend_fin_attente_distant(const std::string& hote, const std::string& nom, int attente_max_s);
