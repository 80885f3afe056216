// A private MariaDB server for a test or benchmark process (no GoogleTest
// dependency, so benchmarks use it too).
//
// The server is started by tests/fixtures/mariadb.sh in a fresh data
// directory under /tmp, listens on 127.0.0.1 on a free port and on the
// socket <dir>/sock, and has a user with a password for the code under test.
// It is stopped and its directory removed when the object dies; a watcher
// process does the same when the owning process dies without running its
// destructors (crash, abort), so no server outlives its test.
//
// Installing a data directory and loading the schema take many seconds, and
// every test process starts a server: the first server of a machine leaves a
// model data directory (users, kDatabase and kPristine databases loaded with
// the schema) under the root folder, keyed by the schema, the fixture script
// and the server's version; later servers start from a copy of it. The root
// folder is HUB_MARIADB_ROOT when set (the tests use /dev/shm), else /tmp.
//
// Typical use in a test:
//
//   hubtest::MariaDb& db = hubtest::mariadb();          // started once per process
//   std::string url = db.url_base();                    // "mysql:hubtest/...@127.0.0.1:hubtest:port"
//   ... code under test connects with url ...
//   EXPECT_EQ(db.query("SELECT COUNT(*) FROM FICHIER"), "1\n");
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace hubtest {

class MariaDb {
 public:
  // The account the code under test connects with (all privileges).
  static constexpr const char* kUser = "hubtest";
  static constexpr const char* kPassword = "hubtest-mdp";
  // Name of the database that the constructor creates and loads.
  static constexpr const char* kDatabase = "hubtest";

  // Starts a server, creates the user and the database kDatabase loaded with
  // db/mysql/schema.sql (when load_schema). Throws std::runtime_error with
  // the server's messages when something fails.
  explicit MariaDb(bool load_schema = true);
  ~MariaDb();
  MariaDb(const MariaDb&) = delete;
  MariaDb& operator=(const MariaDb&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string socket() const { return (dir_ / "sock").string(); }
  pid_t server_pid() const { return server_pid_; }
  bool running() const { return running_; }

  // Configuration value UrlBase for a database of this server, TCP form:
  // "mysql:<user>/<password>@127.0.0.1:<database>:<port>".
  std::string url_base(const std::string& database = kDatabase) const;
  // The same without its "mysql:" kind: the SQL layer's connection text.
  std::string connection_text(const std::string& database = kDatabase) const;
  // Socket form: "mysql:<user>/<password>@localhost:<database>:<port>:<socket>".
  std::string url_base_socket(const std::string& database = kDatabase) const;

  // Drops database `name` when it exists, creates it (latin1) and loads the
  // schema into it when asked. Names are letters, digits and '_'.
  void create_database(const std::string& name, bool load_schema = true);
  // A new database with a name not used before in this process. The first
  // kPristine ones with the schema come loaded in the model.
  std::string fresh_database(bool load_schema = true);
  static constexpr int kPristine = 1;

  // Runs SQL statements through the `mariadb` client as root over the
  // socket (latin1, batch mode, raw values, no column names: one line per
  // row, columns separated by tabs, NULL written NULL). Returns the client's
  // exit status; out gets its standard output, err its error output.
  int sql(const std::string& statements, std::string* out = nullptr,
          const std::string& database = kDatabase, std::string* err = nullptr) const;
  // The output of a query; throws std::runtime_error when the client fails.
  std::string query(const std::string& statements, const std::string& database = kDatabase) const;

  // Stops the server and removes its directory (also done by the destructor).
  void stop();

 private:
  struct Bare {};
  // A server from a new installation, loaded as a model is.
  explicit MariaDb(Bare);
  void start(const std::filesystem::path& root_folder, const std::filesystem::path& model, bool load_schema);
  // Whether the server still runs, the room left for its data and the end
  // of its log, for an error of a server that stopped answering.
  std::string server_state() const;
  // The model data directory, made under the lock when missing.
  static std::filesystem::path model_dir(const std::filesystem::path& root_folder);

  pid_t owner_;
  std::filesystem::path root_;  // removed with everything in it at stop
  std::filesystem::path dir_;   // the data directory, holds the socket
  std::filesystem::path script_;
  int port_ = 0;
  pid_t server_pid_ = -1;
  pid_t watcher_pid_ = -1;
  int watcher_fd_ = -1;
  bool running_ = false;
  int next_database_ = 0;
  int pristine_ = 0;  // hubtest_1 .. hubtest_<pristine_> untouched from the model
};

// The server of this process, started on first use and stopped at exit.
MariaDb& mariadb();

// Path of tests/fixtures/mariadb.sh and db/mysql/schema.sql in the source tree
// (HUB_SOURCE_DIR when set, else the tree this helper was built from).
std::filesystem::path mariadb_script();
std::filesystem::path schema_file();

// A session of its own kept open across statements, as a second client
// holding a lock while the test watches what others do meanwhile. Closed
// (its locks given back) by the destructor.
class SessionTenue {
 public:
  // Throws std::runtime_error when it cannot connect.
  SessionTenue(const MariaDb& db, const std::string& database);
  ~SessionTenue();
  SessionTenue(const SessionTenue&) = delete;
  SessionTenue& operator=(const SessionTenue&) = delete;
  // Runs statements (results dropped): true when they all ran.
  bool execute(const std::string& statements);

 private:
  void* c_ = nullptr;
};

// The server held still (SIGSTOP) for as long as the object lives: the
// constructor returns once every thread of it has stopped, so that what the
// test sends next finds it silent; the destructor (or reprend) lets it go.
class ServeurSuspendu {
 public:
  explicit ServeurSuspendu(const MariaDb& db);
  ~ServeurSuspendu() { reprend(); }
  ServeurSuspendu(const ServeurSuspendu&) = delete;
  ServeurSuspendu& operator=(const ServeurSuspendu&) = delete;
  void reprend();

 private:
  pid_t pid_;
  bool suspendu_ = true;
};

}  // namespace hubtest
