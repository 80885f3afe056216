// Service shell shared by every service program: command line, systemd unit
// install and removal, console or service run, start-up (configuration,
// localisation, logs, working directory) and the loop that drives the
// program's three hooks.
//
// A program supplies its hooks and hands them to service_main from its own
// main:
//
//   static const CrochetsService crochets{init_moteur, cycle_moteur,
//                                         fin_moteur, description_service};
//   int main(int argc, char** argv) { return service_main(argc, argv, crochets); }
#pragma once

#include <cstdint>
#include <string>

#include "pilotage.h"

struct CrochetsService {
  // Called once after start-up; 0 lets the loop run, anything else skips
  // the loop and the end hook and becomes the process result. Gets 0 and
  // null: the hooks read their settings from the configuration file.
  int (*init)(int argc, char** argv);
  // Called after every 10 ms wait (none with attend_seul) while no stop is
  // asked; 0 goes on. Any other result ends the loop and runs the end hook;
  // -2 then ends the process with exit code 1066 (seen as 42 by the parent).
  int (*cycle)();
  // Called once when the loop ends (stop asked or cycle result non-zero);
  // its result is ignored.
  int (*fin)();
  // The program's description, printed by option -v (the localisation file
  // is loaded first, so it may return TexteLocal of a key). Without
  // FicLocalisation in the .cnf, localisation-fr.txt beside the program is
  // loaded.
  const char* (*description)();
  // The cycle waits by itself when it has nothing to do (and is woken when
  // work comes): the loop looks at the stop between cycles without the
  // 10 ms wait, which would only delay the next cycle's work.
  bool attend_seul = false;
};

// Shell entry: parses the options (-a text, -c, -s, -i, -u, -v; others
// ignored) and runs the selected mode. Returns 0 for -i, -u and -v; else
// the init hook's result when it failed (1 when start-up failed before
// it); else 1 when the run ended on a failure (a cycle result other than 0,
// or termine_en_echec), so that the unit or the services manager starts it
// again; else 0 (a stop asked). Does not return when a cycle gives -2.
int service_main(int argc, char** argv, const CrochetsService& crochets);

// The localisation file a program loads: the FicLocalisation value as it is
// when absolute, else joined to the program's directory (default
// localisation-fr.txt).
std::string chemin_localisation(const std::string& rep_programme, const std::string& fic_localisation);

// Signals the stop event when it exists (safe from a signal handler).
void signale_arret();
// The run cannot go on (its database session is lost): the stop event is
// signalled, so that every wait gives up as for a stop, and the process
// ends with a failure status. Safe from any thread.
void termine_en_echec();
// termine_en_echec was called in this run.
bool fin_en_echec();
// Waits at most 10 ms on the stop event: 1 when a stop is asked, else 0.
// Long activity loops call it between steps to give up early.
int arret_demande();
// The same without waiting, for loops whose steps are short (one input
// row): 1 when a stop is asked, else 0.
int arret_signale();
// The stop event's descriptor, readable once a stop is asked, for a wait
// that polls it beside its own; -1 when the program has none.
int descripteur_arret();
// Sleeps ms milliseconds on the program's clock, cut short once a stop is
// asked: 1 when it is (before or during the sleep), else 0 after the whole
// sleep. A pause between two attempts thus never holds a stopping program.
int dort_sauf_arret(int64_t ms);

// Trace-file path fixed at start: <RepLog>/<program>.dbg (RepLog is also
// where the error log goes; without it both go beside the program).
const char* chemin_fichier_dbg();
// Service name: the program's base name as invoked (argv[0] without its
// directory, up to its first dot), e.g. "zivuze-2".
const std::string& nom_service();
// Directory of the program as invoked (argv[0], symlinks not resolved),
// where its .cnf and the localisation file are.
const std::string& rep_programme();

// Writes one error event to syslog (ident: the service name):
// "<name> error: <last errno> - <texte>".
void ecrit_journal_evenements(const char* texte);

// Environment variables read by -i and -u, so that an installation (or a
// test) can point them elsewhere: the systemd unit directory (default
// /etc/systemd/system) and the systemctl program (default "systemctl").
inline constexpr const char* SERVICE_ENV_REP_UNITES = PILOTAGE_ENV_REP_UNITES;
inline constexpr const char* SERVICE_ENV_SYSTEMCTL = PILOTAGE_ENV_SYSTEMCTL;
