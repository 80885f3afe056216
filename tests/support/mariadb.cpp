#include "mariadb.h"

#include <fcntl.h>
#include <signal.h>
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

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

}  // namespace

fs::path mariadb_script() { return tree() / "tests" / "fixtures" / "mariadb.sh"; }
fs::path schema_file() { return tree() / "db" / "mysql" / "schema.sql"; }

namespace {

fs::path root_folder() {
  if (const char* s = std::getenv("HUB_MARIADB_ROOT"); s && *s) return s;
  return "/tmp";
}

uint64_t fnv1a(const std::string& text, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// What the model depends on: a change to any of them makes a new model.
std::string model_key() {
  std::string stamp = read_file(schema_file()) + read_file(mariadb_script());
  std::error_code ec;
  const fs::path server = "/usr/sbin/mariadbd";
  auto size = fs::file_size(server, ec);
  auto when = fs::last_write_time(server, ec);
  stamp += std::to_string(ec ? 0 : size) + "/" + std::to_string(when.time_since_epoch().count());
  stamp += std::string(MariaDb::kUser) + "/" + MariaDb::kPassword + "/" + std::to_string(MariaDb::kPristine);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(stamp)));
  return hex;
}

// An exclusive lock on a file, released when the object dies.
class FileLock {
 public:
  explicit FileLock(const fs::path& p) : fd_(open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + p.string());
    while (flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) {
        close(fd_);
        throw std::runtime_error("cannot lock " + p.string());
      }
  }
  ~FileLock() { close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

MariaDb::MariaDb(bool load_schema) : owner_(getpid()) {
  // The server runs with --user=root and root logs in through the socket.
  if (geteuid() != 0) throw std::runtime_error("the private MariaDB server of the tests needs root");
  const fs::path folder = root_folder();
  fs::path model;
  try {
    model = model_dir(folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "no model data directory (%s): the server is installed afresh\n", e.what());
  }
  start(folder, model, load_schema);
}

MariaDb::MariaDb(Bare) : owner_(getpid()) { start(root_folder(), {}, true); }

fs::path MariaDb::model_dir(const fs::path& folder) {
  const std::string key = model_key();
  const fs::path dest = folder / ("hubdb-model-" + key);
  // The time of the last use tells which models nobody needs any more.
  auto used = [&dest] {
    std::error_code ec;
    fs::last_write_time(dest / "used", fs::file_time_type::clock::now(), ec);
    return dest / "data";
  };
  if (fs::exists(dest / "data")) return used();
  FileLock lock(folder / ("hubdb-model-" + key + ".lock"));
  if (fs::exists(dest / "data")) return used();
  // Models of other schemas or server versions, unused for a day, go.
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("hubdb-model-", 0) != 0 || !e.is_directory() || !fs::exists(e.path() / "used")) continue;
    std::error_code age;
    const auto last = fs::last_write_time(e.path() / "used", age);
    if (!age && fs::file_time_type::clock::now() - last > std::chrono::hours(24)) {
      fs::remove_all(e.path(), age);
      fs::remove(e.path().string() + ".lock", age);
    }
  }
  MariaDb made{Bare{}};
  for (int i = 1; i <= kPristine; ++i) made.create_database(std::string(kDatabase) + "_" + std::to_string(i));
  // A clean stop, so that a copy starts without recovery.
  std::string out;
  if (run("bash '" + made.script_.string() + "' stop '" + made.dir_.string() + "' 2>&1", &out) != 0)
    throw std::runtime_error("MariaDB server did not stop:\n" + out);
  const fs::path part = folder / ("hubdb-model-" + key + ".part-" + std::to_string(getpid()));
  fs::remove_all(part);
  fs::create_directories(part);
  fs::rename(made.dir_, part / "data");
  fs::remove(part / "data" / "hub-server.log", ec);
  fs::remove(part / "data" / "hub-install.log", ec);
  write_file(part / "used", "");
  fs::rename(part, dest);
  made.stop();
  return dest / "data";
}

void MariaDb::start(const fs::path& folder, const fs::path& model, bool load_schema) {
  script_ = mariadb_script();
  if (!fs::exists(script_)) throw std::runtime_error("missing " + script_.string());
  std::string templ = (folder / "hubdb-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed in " + folder.string());
  root_ = templ;
  dir_ = root_ / "data";

  // The watcher waits for the end of the pipe's write side, which only this
  // process holds: when this process closes it (stop) or dies in any way, the
  // watcher kills the server, whose data goes, and removes the directory.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    fs::remove_all(root_);
    throw std::runtime_error("pipe2 failed");
  }
  const std::string script = script_.string(), data = dir_.string(), root = root_.string();
  const char* watch = "read x; bash \"$0\" discard \"$1\" >/dev/null 2>&1; rm -rf \"$2\"";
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
    std::string cmd = "bash '" + script + "' start '" + data + "' 0";
    if (!model.empty()) cmd += " '" + model.string() + "'";
    int rc = run(cmd + " 2>&1", &out);
    if (rc != 0) throw std::runtime_error("MariaDB server did not start:\n" + out);
    port_ = std::atoi(read_file(dir_ / "hub-port").c_str());
    server_pid_ = static_cast<pid_t>(std::atoi(read_file(dir_ / "hub-pid").c_str()));
    if (port_ <= 0 || server_pid_ <= 0) throw std::runtime_error("MariaDB server left no port or pid in " + data);
    if (!model.empty()) {
      pristine_ = kPristine;
      if (!load_schema) create_database(kDatabase, false);
      return;
    }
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
  // A session of its own per call, as a client program would have: what a
  // call sets in its session does not reach the next one. In process, a call
  // costs a connection instead of starting a client program.
  std::string text, error;
  int rc = 0;
  MYSQL* c = mysql_init(nullptr);
  if (!c) throw std::runtime_error("mysql_init failed");
  mysql_options(c, MYSQL_SET_CHARSET_NAME, "latin1");
  const unsigned int timeout = 600;
  mysql_options(c, MYSQL_OPT_READ_TIMEOUT, &timeout);
  if (!mysql_real_connect(c, "localhost", "root", nullptr, database.empty() ? nullptr : database.c_str(), 0,
                          socket().c_str(), CLIENT_MULTI_STATEMENTS)) {
    error = "ERROR " + std::to_string(mysql_errno(c)) + ": " + mysql_error(c) + "\n";
    rc = 1;
  } else if (statements.find_first_not_of(" \t\r\n;") == std::string::npos) {
    // Nothing to run: the client program ran nothing either.
  } else if (mysql_real_query(c, statements.data(), statements.size()) != 0) {
    rc = 1;
  } else {
    for (;;) {
      if (MYSQL_RES* res = mysql_store_result(c)) {
        const unsigned int n = mysql_num_fields(res);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
          const unsigned long* len = mysql_fetch_lengths(res);
          for (unsigned int i = 0; i < n; ++i) {
            if (i) text += '\t';
            if (row[i])
              text.append(row[i], len[i]);
            else
              text += "NULL";
          }
          text += '\n';
        }
        mysql_free_result(res);
      } else if (mysql_field_count(c) != 0) {
        rc = 1;
        break;
      }
      const int next = mysql_next_result(c);
      if (next == -1) break;
      if (next > 0) {
        rc = 1;
        break;
      }
    }
  }
  if (rc != 0 && error.empty())
    error = "ERROR " + std::to_string(mysql_errno(c)) + " (" + mysql_sqlstate(c) + "): " + mysql_error(c) + "\n";
  // A server that stopped answering, or refuses sessions: what became of it.
  if (rc != 0 && (mysql_errno(c) >= CR_MIN_ERROR || mysql_errno(c) == ER_CON_COUNT_ERROR)) error += server_state();
  mysql_close(c);
  if (out) *out += text;
  if (err) *err = error;
  return rc;
}

std::string MariaDb::server_state() const {
  // Ended but not reaped yet (a zombie) counts as gone.
  const std::string stat = read_file("/proc/" + std::to_string(server_pid_) + "/stat");
  const std::size_t fin_nom = stat.rfind(") ");
  const bool vivant = fin_nom != std::string::npos && fin_nom + 2 < stat.size() && stat[fin_nom + 2] != 'Z';
  std::string t = "server " + std::to_string(server_pid_) + (vivant ? " running" : " gone");
  std::error_code ec;
  const fs::space_info place = fs::space(dir_, ec);
  if (!ec) t += ", " + std::to_string(place.available >> 20) + " MB free for its data";
  // The end of its log: why it went, or what it waits for.
  const std::string log = read_file(dir_ / "hub-server.log");
  std::size_t debut = log.size();
  for (int lignes = 0; debut > 0 && lignes <= 20; --debut)
    if (log[debut - 1] == '\n') ++lignes;
  return t + "; the end of its log:\n" + log.substr(debut) + "\n";
}

std::string MariaDb::query(const std::string& statements, const std::string& database) const {
  std::string out, err;
  if (sql(statements, &out, database, &err) != 0)
    throw std::runtime_error("SQL failed: " + trim(err) + "\nstatements: " + statements.substr(0, 500));
  return out;
}

void MariaDb::create_database(const std::string& name, bool load_schema) {
  check_name(name);
  // A pristine database of the model that is created again is no longer one.
  const std::string prefix = std::string(kDatabase) + "_";
  if (name.rfind(prefix, 0) == 0 && std::atoi(name.c_str() + prefix.size()) <= pristine_)
    pristine_ = std::min(pristine_, std::atoi(name.c_str() + prefix.size()) - 1);
  query("DROP DATABASE IF EXISTS " + name + ";\nCREATE DATABASE " + name + " CHARACTER SET latin1;\n", "");
  if (!load_schema) return;
  const fs::path schema = schema_file();
  std::string text = read_file(schema);
  if (text.empty()) throw std::runtime_error("cannot read " + schema.string());
  query(text, name);
}

std::string MariaDb::fresh_database(bool load_schema) {
  std::string name = std::string(kDatabase) + "_" + std::to_string(++next_database_);
  if (load_schema && next_database_ <= pristine_) return name;
  create_database(name, load_schema);
  return name;
}

MariaDb& mariadb() {
  static MariaDb server;
  return server;
}

SessionTenue::SessionTenue(const MariaDb& db, const std::string& database) {
  MYSQL* c = mysql_init(nullptr);
  if (!c) throw std::runtime_error("mysql_init failed");
  mysql_options(c, MYSQL_SET_CHARSET_NAME, "latin1");
  if (!mysql_real_connect(c, "localhost", "root", nullptr, database.c_str(), 0, db.socket().c_str(),
                          CLIENT_MULTI_STATEMENTS)) {
    const std::string e = mysql_error(c);
    mysql_close(c);
    throw std::runtime_error("session: " + e);
  }
  c_ = c;
}

SessionTenue::~SessionTenue() { mysql_close(static_cast<MYSQL*>(c_)); }

bool SessionTenue::execute(const std::string& statements) {
  MYSQL* c = static_cast<MYSQL*>(c_);
  if (mysql_real_query(c, statements.data(), statements.size()) != 0) return false;
  for (;;) {
    if (MYSQL_RES* res = mysql_store_result(c)) mysql_free_result(res);
    else if (mysql_field_count(c) != 0) return false;
    const int suite = mysql_next_result(c);
    if (suite > 0) return false;
    if (suite < 0) return true;
  }
}

ServeurSuspendu::ServeurSuspendu(const MariaDb& db) : pid_(db.server_pid()) {
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) throw std::runtime_error("the server cannot be stopped");
  // The signal is only queued: a thread may still answer for a moment.
  const std::filesystem::path taches = "/proc/" + std::to_string(pid_) + "/task";
  for (int essai = 0; essai < 500; ++essai) {
    bool tous = true;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(taches, ec)) {
      std::string stat;
      try {
        stat = read_file(t.path() / "stat");
      } catch (const std::exception&) {
        continue;  // a thread that ended meanwhile
      }
      const size_t fin = stat.rfind(')');
      if (fin != std::string::npos && fin + 2 < stat.size() && stat[fin + 2] != 'T' && stat[fin + 2] != 't') {
        tous = false;
        break;
      }
    }
    if (tous) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ServeurSuspendu::reprend() {
  if (suspendu_) kill(pid_, SIGCONT);
  suspendu_ = false;
}

}  // namespace hubtest
