// The demo flux run by the real programs, for the end-to-end tests and the
// end-to-end benchmark (no GoogleTest here).
//
// A fresh database of the private MariaDB server (tests/support/mariadb.h)
// gets db/mysql/schema.sql and the demo configuration db/demo/demo.sql; a
// temporary folder holds the watched and target directories, the file
// store, the logs, RepBin with pretrait.cnf, and the programs as links
// (zivuze-1 -> zivuze, vuvido, dozedevav) with their .cnf files beside
// them, so that each program finds its configuration and takes its name
// (and the engine its process number) as it does when installed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mariadb.h"
#include "testsupport.h"

namespace e2e {

// The three services of the demo, in start order.
inline const std::vector<std::string> kServices = {"vuvido", "zivuze-1", "dozedevav"};

class DemoFlux {
 public:
  // Loads the demo configuration into a new database of the server and
  // prepares the folders and the programs' configuration files.
  // engine_extra: more [General] lines of the engine (e.g. a shorter idle
  // sleep). base: a database of the server that already holds the tables
  // (an upgraded one), instead of a new one loaded with schema.sql.
  // Throws std::runtime_error on failure.
  explicit DemoFlux(const std::string& engine_extra = "DelaiCycleActivites=1\r\n", const std::string& base = "");
  // Stops every service still running (SIGTERM, then SIGKILL).
  ~DemoFlux();
  DemoFlux(const DemoFlux&) = delete;
  DemoFlux& operator=(const DemoFlux&) = delete;

  // Another engine (a link to zivuze named `name`, its .cnf with the
  // [General] lines engine_extra, its PROCESSUS row), not started.
  void add_engine(const std::string& name, const std::string& engine_extra = "DelaiCycleActivites=1\r\n");

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path entree() const { return root() / "entree"; }
  std::filesystem::path sortie() const { return root() / "sortie"; }
  std::filesystem::path logs() const { return root() / "log"; }
  const std::string& database() const { return base_; }

  // Starts a service in console mode; its console output goes to
  // <log>/<name>.console. Throws when it cannot be spawned.
  void start(const std::string& name);
  // Waits until the service recorded its start (PRO_DATE_START, cleared by
  // start) while its process runs. False when it ended or the time ran out.
  bool wait_started(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // start + wait_started; when the service ended at start-up it is started
  // again, at most `attempts` times. The number of starts it took, 0 when it
  // never started.
  int start_and_wait(const std::string& name, int attempts = 1);
  void start_all();
  // SIGKILL, then reaped.
  void kill9(const std::string& name);
  // SIGTERM and wait (SIGKILL after `limit`); the exit status as
  // testsupport's run() gives it (128 + signal for a signal), -1 when the
  // service was not running.
  int stop(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(30));
  void stop_all();
  bool running(const std::string& name);
  // Waits until the service ends: its exit status as stop gives it, or -1
  // when it still runs after `limit` (or was not started).
  int wait_exit(const std::string& name, std::chrono::milliseconds limit);
  pid_t pid(const std::string& name) const;

  // Writes a file aside (in the temporary folder) and moves it into the
  // watched directory, as a well-behaved application does.
  void drop(const std::string& name, const std::string& bytes) const;

  // Runs statements on the flux's database (root, latin1, batch output).
  std::string q(const std::string& sql) const;
  int n(const std::string& sql) const;

  // Work still to do: pending work orders of the three steps and result
  // rows not yet routed (the collector's "nothing collected" rows included).
  int pending_work() const;

  // The tail of every service's error log and console output.
  std::string log_tails(std::size_t bytes_each = 3000) const;

  // Polls cond every `step` until it holds or the time runs out.
  static bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(100));

 private:
  void install(const std::string& name, const std::string& extra);

  hubtest::TempDir dir_;
  std::string base_;
  std::map<std::string, pid_t> pids_;
  std::map<std::string, int> statuses_;  // of the services that ended
  std::vector<std::string> engines_;  // added by add_engine
};

// gdb stopping a process at a moment and killing it there (testsupport.h).
using hubtest::ArretA;

// First line of a file that the demo's pre-processing rule identifies.
inline constexpr const char* kEnTete = "DEMO;FACTURE;1;DEMOEMET;DEMODEST\r\n";

// Connection ids (as KILL takes them) of the sessions a process holds on
// the private MariaDB server: its TCP sockets to the server's port, matched
// by their client port with the server's process list.
std::vector<std::string> sessions_of(pid_t pid);

// Reads every regular file of a directory: name -> content.
std::map<std::string, std::string> read_directory(const std::filesystem::path& dir);

// SQL text literal of raw bytes (0x... form, any byte allowed).
std::string hex_literal(const std::string& bytes);

// Statements of a second flux (FLX_ID 2, from partner emetteur to
// destinataire, scheduled at once): activity 4 of type collecteur collects,
// with the settings valeurs_collecte (", (4, <PNY_ID>, <value>)..." or
// empty), then activity 5 deposits (PRESFIC) into cible under the name the
// macro nom gives.
std::string flux_collecte_depot(int collecteur, const std::string& libelle, int emetteur, int destinataire,
                                const std::string& valeurs_collecte, const std::filesystem::path& cible,
                                const std::string& nom);

// Settings of a step, named after their E_ columns, with their values.
using Reglages = std::vector<std::pair<std::string, std::string>>;
// Statements of a flux (FLX_ID 2, from partner 1 to partner 2, started at
// once) whose activity 4 collects every file of depot (COLFIC) and whose
// activity 5, of the activity type tac, takes each with the settings given
// (their PAR_DARU rows are tac x 100 + n, in order). The demo's schedules
// are turned off.
std::string flux_depot_envoi(const std::filesystem::path& depot, int tac, const Reglages& reglages);

}  // namespace e2e
