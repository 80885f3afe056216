// Drives inondeur.py (beside this file): a flood of requests (heads that
// never bring their body, requests answered at once, whole messages) from
// the source addresses asked for. One command line in, one answer line out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "testsupport.h"

class Inondeur {
 public:
  Inondeur(const std::string& hote, int port) {
    int vers[2], depuis[2];
    if (pipe2(vers, O_CLOEXEC) != 0 || pipe2(depuis, O_CLOEXEC) != 0) return;
    const std::string script = (hubtest::source_dir() / "Projects/as2host/tests/inondeur.py").string();
    const std::string p = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(vers[0], 0);
      dup2(depuis[1], 1);
      execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), hote.c_str(), p.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(vers[0]);
    close(depuis[1]);
    entree_ = vers[1];
    sortie_ = depuis[0];
  }
  ~Inondeur() {
    if (pid_ <= 0) return;
    commande("fin", 10000);
    close(entree_);
    close(sortie_);
    for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(25000);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Inondeur(const Inondeur&) = delete;
  Inondeur& operator=(const Inondeur&) = delete;

  // The answer line ("" when none came within the delay).
  std::string commande(const std::string& ligne, int delai_ms = 120000) {
    const std::string l = ligne + "\n";
    if (write(entree_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    std::string r;
    for (;;) {
      const auto nl = tampon_.find('\n');
      if (nl != std::string::npos) {
        r = tampon_.substr(0, nl);
        tampon_.erase(0, nl + 1);
        return r;
      }
      pollfd p{sortie_, POLLIN, 0};
      if (poll(&p, 1, delai_ms) <= 0) return "";
      char b[4096];
      const ssize_t n = read(sortie_, b, sizeof b);
      if (n <= 0) return "";
      tampon_.append(b, static_cast<std::size_t>(n));
    }
  }
  // Opens n connections from the source (or from each of the sources
  // separated by commas), each sending `octets` body bytes
  // after a head, or of the kind named (see inondeur.py: "get", "message",
  // "attend", "muet"): how many it opened.
  int ouvre(const std::string& source, int n, int octets = 0, const std::string& sorte = "") {
    const std::string r = commande("ouvre " + source + " " + std::to_string(n) + " " + std::to_string(octets) +
                                   (sorte.empty() ? "" : " " + sorte));
    return r.rfind("ok ", 0) == 0 ? std::stoi(r.substr(3)) : -1;
  }
  // Connections still held, in all ("*") and by source address; "coupes":
  // those the server closed; "envoyes": messages sent and closed at once.
  std::map<std::string, int> etat() {
    std::istringstream l(commande("etat"));
    std::map<std::string, int> m;
    std::string mot;
    l >> mot >> m["*"] >> mot >> m["coupes"];
    while (l >> mot) {
      const auto egal = mot.find('=');
      if (egal != std::string::npos) m[mot.substr(0, egal)] = std::stoi(mot.substr(egal + 1));
    }
    return m;
  }

 private:
  pid_t pid_ = -1;
  int entree_ = -1, sortie_ = -1;
  std::string tampon_;
};
