// Transfers stopped at a chosen moment: the relay in front of a PeSIT
// server (relais_pesit.py) that holds the caller at an FPDU, and an engine
// activity run in a child of the test (with a database connection of its
// own) killed there.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env_service.h"
#include "mailservers.h"
#include "repertoires_env.h"
#include "sql.h"

namespace envoitue {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool contient(const std::string& t, const std::string& m) { return t.find(m) != std::string::npos; }

inline bool attend(const std::function<bool()>& c, std::chrono::milliseconds limite = 60s) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (!c()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A Python program of the tests, its port written to a file.
struct Programme {
  fs::path dir;
  std::unique_ptr<hubtest::ChildProcess> p;
  int port = 0;
  Programme(const fs::path& d, std::vector<std::string> argv) : dir(d) {
    fs::create_directories(dir);
    argv.insert(argv.begin(), {"/usr/bin/python3"});
    argv.insert(argv.begin() + 2, (dir / "port").string());
    p = std::make_unique<hubtest::ChildProcess>(argv, dir / "log");
    attend([&] { return fs::exists(dir / "port"); }, 10s);
    port = std::atoi(hubtest::read_file(dir / "port").c_str());
  }
};

// The relay in front of a server.
struct Relais : Programme {
  Relais(const fs::path& d, int port_serveur)
      : Programme(d, {RELAIS_PESIT, std::to_string(port_serveur), (d / "ctl").string(), (d / "etat").string()}) {}
  // At the rang-th FPDU of that code of a connection.
  void regle(const std::string& code, const std::string& action, int rang = 1) const {
    hubtest::write_file(dir / "ctl", "{\"code\": \"" + code + "\", \"action\": \"" + action +
                                         "\", \"rang\": " + std::to_string(rang) + "}");
  }
  // The connection held lets its answers go on, to the next moment.
  void reprend(const std::string& code, const std::string& action) const {
    hubtest::write_file(dir / "ctl", "{\"code\": \"" + code + "\", \"action\": \"" + action + "\", \"reprise\": 1}");
  }
  bool atteint(const std::string& code) const {
    return contient(hubtest::read_file(dir / "etat"), "ATTEINT " + code);
  }
  // PI 13 of the last CREATE it passed.
  std::string pi13() const {
    const std::string e = hubtest::read_file(dir / "etat");
    const std::size_t p = e.rfind("CREATE ");
    return p == std::string::npos ? "" : e.substr(p + 7, e.find('\n', p) - p - 7);
  }
  int creates() const {
    const std::string e = hubtest::read_file(dir / "etat");
    int n = 0;
    for (std::size_t p = e.find("CREATE "); p != std::string::npos; p = e.find("CREATE ", p + 1)) ++n;
    return n;
  }
};

// The PeSIT peer written from the standard (pair_pesit.py), with its
// scenario.
inline const fs::path& scenario_vide(const fs::path& d) {
  fs::create_directories(d);
  hubtest::write_file(d / "scenario", "{}");
  return d;
}
struct Pair : Programme {
  explicit Pair(const fs::path& d)
      : Programme(scenario_vide(d), {PAIR_PESIT, (d / "scenario").string(), (d / "journal").string()}) {}
  void scenario(const std::string& json) const { hubtest::write_file(dir / "scenario", json); }
  // Files taken: one line each.
  int livres() const {
    const std::string t = hubtest::read_file(dir / "scenario.livres");
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }
  std::string journal() const { return hubtest::read_file(dir / "journal"); }
};

// The hold that process pid has on the transfer identifier id (the socket
// bound under its name in the abstract namespace), duplicated into this
// process: the identifier stays held after pid is killed, until the
// descriptor returned is closed, so that no other sending on the machine
// (another test program's) takes it meanwhile. -1 when pid holds none.
inline int garde_identifiant(pid_t pid, uint32_t id) {
  char nom[32];
  std::snprintf(nom, sizeof nom, "@zqet5-pi13-%06x", id);
  std::ifstream unix_("/proc/net/unix");
  std::string ligne, inode;
  while (inode.empty() && std::getline(unix_, ligne)) {
    std::istringstream l(ligne);
    std::string champ[8];
    for (auto& c : champ) l >> c;
    if (champ[7] == nom) inode = champ[6];
  }
  if (inode.empty()) return -1;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(e.path(), ec).string() != "socket:[" + inode + "]") continue;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return -1;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(e.path().filename()), 0));
    ::close(pidfd);
    return fd;
  }
  return -1;
}

// activite run in a child engine with a connection of its own, killed once
// la (given the child's pid) holds; this process is connected again
// afterwards. True when the child was killed there.
inline bool tue_pendant(reptest::EnvRep& env, const std::function<void()>& activite,
                        const std::function<bool(pid_t)>& la) {
  sql_RazModule();
  const pid_t pid = fork();
  if (pid == 0) {
    if (hubtest::connecte_base(env.moteur().base()) == 0) activite();
    _exit(3);
  }
  const bool tenu = attend([&] { return la(pid); });
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(hubtest::connecte_base(env.moteur().base()), 0);
  return tenu && WIFSIGNALED(st);
}
inline bool tue_pendant(reptest::EnvRep& env, const std::function<void()>& activite, const std::function<bool()>& la) {
  return tue_pendant(env, activite, [&](pid_t) { return la(); });
}

}  // namespace envoitue
