// Wake-ups between the services of one database on one host.
#include "reveil_services.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "config.h"
#include "horodate.h"
#include "sql.h"

namespace {

int boite = -1;  // this process's box, -1 when none is open
std::mutex verrou_boite;

// The database of the configuration, as one number: the services that share
// it share their box names. Worked out once per connection text: an engine
// wakes the orchestrator at every commit.
uint64_t empreinte_base() {
  static std::mutex verrou;
  static std::string texte_vu;
  static uint64_t vue = 0;
  static bool calculee = false;
  const std::string texte = config_connexion();
  std::lock_guard<std::mutex> l(verrou);
  if (calculee && texte == texte_vu) return vue;
  SqlConnexion c;
  if (!texte.empty()) sql_DecoupeConnexion(texte.c_str(), c);
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (const std::string* part : {&c.hote, &c.port, &c.socket, &c.base}) {
    for (const unsigned char o : *part) {
      h ^= o;
      h *= 1099511628211ULL;
    }
    h ^= 0xff;  // between parts: "ab"+"c" differs from "a"+"bc"
    h *= 1099511628211ULL;
  }
  texte_vu = texte;
  vue = h;
  calculee = true;
  return h;
}

// The socket address of a box; false when the name does not fit.
bool adresse(const std::string& service, sockaddr_un& a, socklen_t& longueur) {
  const std::string nom = nom_boite_reveil(service);
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  if (nom.size() > sizeof a.sun_path) return false;
  nom.copy(a.sun_path, nom.size());
  longueur = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nom.size());
  return true;
}

// Reads every datagram waiting in the box: true when one came from a
// process of this user.
bool vide_boite(int fd) {
  bool reveil = false;
  for (;;) {
    char octet;
    iovec iov{&octet, 1};
    alignas(cmsghdr) char controle[CMSG_SPACE(sizeof(ucred))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = controle;
    m.msg_controllen = sizeof controle;
    const ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return reveil;  // EAGAIN: the box is empty
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
      ucred qui;
      std::memcpy(&qui, CMSG_DATA(c), sizeof qui);
      if (qui.uid == getuid()) reveil = true;
    }
  }
}

}  // namespace

std::string reveil_moteur(int num_proc) { return "zivuze-" + std::to_string(num_proc); }

std::string nom_boite_reveil(const std::string& service) {
  char base[17];
  std::snprintf(base, sizeof base, "%016llx", static_cast<unsigned long long>(empreinte_base()));
  return std::string(1, '\0') + "hub-reveil-" + base + "-" + service;
}

bool ouvre_reveil(const std::string& service) {
  ferme_reveil();
  sockaddr_un a;
  socklen_t longueur = 0;
  if (!adresse(service, a, longueur)) return false;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int oui = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &oui, sizeof oui) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&a), longueur) != 0) {
    close(fd);
    return false;
  }
  std::lock_guard<std::mutex> l(verrou_boite);
  boite = fd;
  return true;
}

void ferme_reveil() {
  std::lock_guard<std::mutex> l(verrou_boite);
  if (boite >= 0) close(boite);
  boite = -1;
}

bool attend_reveil(int64_t ms) {
  int fd;
  {
    std::lock_guard<std::mutex> l(verrou_boite);
    fd = boite;
  }
  if (fd < 0 || !TPS_sommeil_reel()) {
    TPS_dort_ms(ms);
    return false;
  }
  using horloge = std::chrono::steady_clock;
  const auto fin = horloge::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - horloge::now()).count();
    if (reste <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(reste));
    if (rc < 0 && errno != EINTR) {
      // The box is broken: the rest of the wait is a plain sleep.
      TPS_dort_ms(reste);
      return false;
    }
    if (rc > 0 && vide_boite(fd)) return true;
  }
}

void reveille(const std::string& service) {
  sockaddr_un a;
  socklen_t longueur = 0;
  if (!adresse(service, a, longueur)) return;
  // One sending socket for the process, never bound: any thread may send.
  static const int envoi = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (envoi < 0) return;
  const char octet = 'r';
  // No box (ECONNREFUSED), a full one (EAGAIN): the service finds the work
  // at its next check.
  sendto(envoi, &octet, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), longueur);
}
