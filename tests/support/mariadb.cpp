#include "mariadb.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "testsupport.h"

namespace fs = std::filesystem;

namespace hubtest {

namespace {

fs::path tree() {
  if (const char* s = std::getenv("HUB_SOURCE_DIR"); s && *s) return s;
#ifdef HUB_DEFAULT_SOURCE_DIR
  return HUB_DEFAULT_SOURCE_DIR;
#else
  return fs::current_path();
#endif
}

// Database names go into client command lines and SQL texts unquoted.
void check_name(const std::string& name) {
  if (name.empty() || name.size() > 64) throw std::invalid_argument("bad database name: " + name);
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      throw std::invalid_argument("bad database name: " + name);
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::atomic<int> g_file_counter{0};

}  // namespace

fs::path mariadb_script() { return tree() / "tests" / "fixtures" / "mariadb.sh"; }
fs::path schema_file() { return tree() / "db" / "mysql" / "schema.sql"; }

MariaDb::MariaDb(bool load_schema) : owner_(getpid()) {
  // The server runs with --user=root and root logs in through the socket.
  if (geteuid() != 0) throw std::runtime_error("the private MariaDB server of the tests needs root");
  script_ = mariadb_script();
  if (!fs::exists(script_)) throw std::runtime_error("missing " + script_.string());
  std::string templ = "/tmp/hubdb-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  dir_ = root_ / "data";

  // The watcher waits for the end of the pipe's write side, which only this
  // process holds: when this process closes it (stop) or dies in any way, the
  // watcher stops the server and removes the directory.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    fs::remove_all(root_);
    throw std::runtime_error("pipe2 failed");
  }
  const std::string script = script_.string(), data = dir_.string(), root = root_.string();
  const char* watch = "read x; bash \"$0\" stop \"$1\" >/dev/null 2>&1; rm -rf \"$2\"";
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(fds[0], 0);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execl("/bin/sh", "sh", "-c", watch, script.c_str(), data.c_str(), root.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    fs::remove_all(root_);
    throw std::runtime_error("fork failed");
  }
  watcher_pid_ = pid;
  watcher_fd_ = fds[1];
  running_ = true;

  try {
    std::string out;
    int rc = run("bash '" + script + "' start '" + data + "' 0 2>&1", &out);
    if (rc != 0) throw std::runtime_error("MariaDB server did not start:\n" + out);
    port_ = std::atoi(read_file(dir_ / "hub-port").c_str());
    server_pid_ = static_cast<pid_t>(std::atoi(read_file(dir_ / "hub-pid").c_str()));
    if (port_ <= 0 || server_pid_ <= 0) throw std::runtime_error("MariaDB server left no port or pid in " + data);
    // Anonymous accounts would take precedence over ours for local connections.
    const std::string u = kUser, p = kPassword;
    query("DELETE FROM mysql.global_priv WHERE User='';\n"
          "FLUSH PRIVILEGES;\n"
          "CREATE USER '" + u + "'@'127.0.0.1' IDENTIFIED BY '" + p + "';\n"
          "CREATE USER '" + u + "'@'localhost' IDENTIFIED BY '" + p + "';\n"
          "GRANT ALL PRIVILEGES ON *.* TO '" + u + "'@'127.0.0.1';\n"
          "GRANT ALL PRIVILEGES ON *.* TO '" + u + "'@'localhost';\n",
          "");
    create_database(kDatabase, load_schema);
  } catch (...) {
    stop();
    throw;
  }
}

MariaDb::~MariaDb() { stop(); }

void MariaDb::stop() {
  // A child forked by a test inherits this object: only the owner stops.
  if (getpid() != owner_) {
    if (watcher_fd_ >= 0) close(watcher_fd_);
    watcher_fd_ = -1;
    running_ = false;
    return;
  }
  if (watcher_fd_ >= 0) {
    close(watcher_fd_);
    watcher_fd_ = -1;
  }
  if (watcher_pid_ > 0) {
    int st;
    while (waitpid(watcher_pid_, &st, 0) < 0 && errno == EINTR) {
    }
    watcher_pid_ = -1;
  }
  running_ = false;
}

std::string MariaDb::connection_text(const std::string& database) const {
  return std::string(kUser) + "/" + kPassword + "@127.0.0.1:" + database + ":" + std::to_string(port_);
}

std::string MariaDb::url_base(const std::string& database) const { return "mysql:" + connection_text(database); }

std::string MariaDb::url_base_socket(const std::string& database) const {
  return std::string("mysql:") + kUser + "/" + kPassword + "@localhost:" + database + ":" + std::to_string(port_) +
         ":" + socket();
}

int MariaDb::sql(const std::string& statements, std::string* out, const std::string& database,
                 std::string* err) const {
  if (!database.empty()) check_name(database);
  if (!running_) throw std::runtime_error("MariaDB server is not running");
  const std::string base =
      (root_ / ("sql-" + std::to_string(getpid()) + "-" + std::to_string(g_file_counter++))).string();
  write_file(base + ".in", statements);
  std::string cmd = "mariadb --no-defaults --socket='" + socket() +
                    "' -uroot --default-character-set=latin1 --batch --raw --skip-column-names " + database +
                    " <'" + base + ".in' 2>'" + base + ".err'";
  int rc = run(cmd, out);
  if (err) *err = read_file(base + ".err");
  std::error_code ec;
  fs::remove(base + ".in", ec);
  fs::remove(base + ".err", ec);
  return rc;
}

std::string MariaDb::query(const std::string& statements, const std::string& database) const {
  std::string out, err;
  if (sql(statements, &out, database, &err) != 0)
    throw std::runtime_error("SQL failed: " + trim(err) + "\nstatements: " + statements.substr(0, 500));
  return out;
}

void MariaDb::create_database(const std::string& name, bool load_schema) {
  check_name(name);
  query("DROP DATABASE IF EXISTS " + name + ";\nCREATE DATABASE " + name + " CHARACTER SET latin1;\n", "");
  if (!load_schema) return;
  const fs::path schema = schema_file();
  std::string text = read_file(schema);
  if (text.empty()) throw std::runtime_error("cannot read " + schema.string());
  query(text, name);
}

std::string MariaDb::fresh_database(bool load_schema) {
  std::string name = std::string(kDatabase) + "_" + std::to_string(++next_database_);
  create_database(name, load_schema);
  return name;
}

MariaDb& mariadb() {
  static MariaDb server;
  return server;
}

}  // namespace hubtest
