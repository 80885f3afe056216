// The database session of a program under test on the private MariaDB
// server: the PROCESSLIST row whose client port is that of one of the
// program's own sockets, so that the test ends that session and no other
// (another program on the same database and user, the test's own).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mariadb.h"

namespace hubtest {

// The sockets (inodes) a process holds.
inline std::set<std::string> sockets_du_processus(pid_t pid) {
  namespace fs = std::filesystem;
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string cible = fs::read_symlink(e.path(), ec).string();
    if (cible.rfind("socket:[", 0) == 0) inodes.insert(cible.substr(8, cible.size() - 9));
  }
  return inodes;
}

// The PROCESSLIST ids of the sessions that process pid holds on database
// base as the code's user, over TCP (one for a program of one session).
// A session of this test process that the program inherited with its
// descriptor at its start is not the program's.
inline std::vector<std::string> sessions_du_processus(pid_t pid, const std::string& base) {
  std::set<std::string> inodes = sockets_du_processus(pid);
  for (const std::string& i : sockets_du_processus(getpid())) inodes.erase(i);
  // Local ports of its sockets connected to the server's port.
  std::set<int> ports;
  const int port_serveur = mariadb().port();
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream t(table);
    std::string ligne;
    std::getline(t, ligne);  // titles
    while (std::getline(t, ligne)) {
      std::istringstream l(ligne);
      std::string rang, local, distant, etat, files, minuterie, essais, uid, delai, inode;
      l >> rang >> local >> distant >> etat >> files >> minuterie >> essais >> uid >> delai >> inode;
      if (!inodes.count(inode)) continue;
      const auto port = [](const std::string& adresse) { return std::stoi(adresse.substr(adresse.rfind(':') + 1), nullptr, 16); };
      if (port(distant) == port_serveur) ports.insert(port(local));
    }
  }
  std::vector<std::string> ids;
  std::istringstream lignes(mariadb().query(std::string("SELECT ID, HOST FROM information_schema.PROCESSLIST WHERE USER = '") +
                                            MariaDb::kUser + "' AND DB = '" + base + "'"));
  for (std::string ligne; std::getline(lignes, ligne);) {
    const std::size_t tab = ligne.find('\t'), deux_points = ligne.rfind(':');
    if (tab == std::string::npos || deux_points == std::string::npos || deux_points < tab) continue;
    if (ports.count(std::stoi(ligne.substr(deux_points + 1)))) ids.push_back(ligne.substr(0, tab));
  }
  return ids;
}

}  // namespace hubtest
