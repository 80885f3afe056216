// Directory watcher: one thread per watched directory of this program's
// SURVEILLANCE rows; a file that appears in a directory asks the flux
// orchestrator to run the directory's flux at once through an immediate
// PLANIF row.
//
// Every database call and every error-log line of the watcher threads goes
// through one lock: the request layer is process state and serves one
// caller at a time.
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Most watched directories (threads) of one process; further rows are
// refused with an error-log line.
inline constexpr int DOZEDEVAV_MAX_SURVEILLANCES = 64;
// Directory field of a watch record, final zero included.
inline constexpr std::size_t DOZEDEVAV_TAILLE_REP = 256;
// Bytes of change records read at once.
inline constexpr std::size_t DOZEDEVAV_TAILLE_RESULTAT = 16384;
// Delay before a schedule that failed (database error) is tried again,
// milliseconds.
inline constexpr int DOZEDEVAV_DELAI_REPRISE_MS = 5000;
// Period of the check of the database session while no file arrives,
// milliseconds: a session the server ended (KILL, a restart, its idle
// time-out) ends the watcher in failure at once, rather than at the next
// file, which it could then not schedule.
inline constexpr int DOZEDEVAV_CONTROLE_SESSION_MS = 5000;
// Changes watched: a file created, moved in, or closed after writing (a
// file still being written when its flux ran is so seen again).
inline constexpr uint32_t DOZEDEVAV_EVENEMENTS = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR;

// One SURVEILLANCE row.
struct Surveillance {
  int client = 0;
  int flux = 0;
  std::string repertoire;
};

// "6.1.4", written to PROCESSUS.PRO_VERSION.
const char* version_dozedevav();
// Text of Msg_DozeDevav_Desc.
const char* description_dozedevav();

// Start-up hook: program directory made current, configuration
// (<directory>/<name>.cnf), database connection, PROCESSUS row. 0 or -1
// (one error-log line).
int init_dozedevav(int argc, char** argv);
// Run hook: reads the program's SURVEILLANCE rows, starts one watcher
// thread per row (at most 64) and waits for the stop request; then wakes
// the threads and waits for their end. 0 after a stop; 1 when the rows
// cannot be read or no directory is (or stays) watched.
int execute_dozedevav();
// End hook: PRO_DATE_END, disconnection. 0.
int fin_dozedevav();

// Inserts the immediate schedule row of the flux when the flux of that
// client is active and usable (FLX_ACTIF and FLX_ETAT 1) and no such row
// is pending. 1 a row was inserted, 0 none was needed, -1 failure (one
// error-log line). Safe from several threads: the check and the insert run
// under the watcher's lock.
int planifier_flux(int client, int flux);

// Walks a result of change records (as read from an inotify descriptor):
// the number of files that appeared (created, moved in, written) plus one
// for a queue overflow, in which changes may have been dropped; directories
// do not count. *fin is set when the watch itself ended (directory removed
// or unmounted).
int compte_ajouts(const char* tampon, std::size_t taille, bool* fin);
