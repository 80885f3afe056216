#include "ecoute.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config.h"
#include "connexion.h"
#include "journal_protocole.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "zavodevid";
// A peer that takes no byte for this long is cut (its writer gives up).
constexpr int DELAI_ECRITURE_MS = 30000;

int g_arret = -1;

std::string texte_tls() {
  std::string t;
  while (unsigned long e = ERR_get_error()) {
    char b[256];
    ERR_error_string_n(e, b, sizeof b);
    if (!t.empty()) t += "; ";
    t += b;
  }
  return t;
}

struct Socket {
  int fd = -1;
  SSL* ssl = nullptr;
  bool poignee_faite = false;
  std::atomic<bool> casse{false};  // also set by the loop to release a blocked writer
  std::mutex verrou;  // one writer at a time; the TLS session is shared with the readers
  std::unique_ptr<ConnexionPesit> connexion;

  ~Socket() {
    if (ssl) {
      if (poignee_faite && !casse) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) close(fd);
  }

  // Whole message or nothing more on this connection.
  void ecrit(const std::string& m) {
    std::lock_guard<std::mutex> l(verrou);
    std::size_t fait = 0;
    while (!casse && fait < m.size()) {
      short attente = 0;
      if (ssl) {
        std::size_t n = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl, m.data() + fait, m.size() - fait, &n) == 1) {
          fait += n;
          continue;
        }
        const int e = SSL_get_error(ssl, 0);
        if (e == SSL_ERROR_WANT_WRITE) attente = POLLOUT;
        else if (e == SSL_ERROR_WANT_READ) attente = POLLIN;
        else casse = true;
      } else {
        const ssize_t n = send(fd, m.data() + fait, m.size() - fait, MSG_NOSIGNAL);
        if (n > 0) {
          fait += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) attente = POLLOUT;
        else casse = true;
      }
      if (attente) {
        // In short slices, so that closing the connection releases a
        // sending thread that waits for a slow peer.
        pollfd p{fd, attente, 0};
        int r = 0;
        for (int t = 0; !casse && t < DELAI_ECRITURE_MS / 100 && (r = poll(&p, 1, 100)) == 0; ++t) {
        }
        if (r <= 0) casse = true;
      }
    }
  }

  // Reads what is there. 1 bytes (appended), 0 nothing yet, -1 closed or broken.
  int lit(std::string& out) {
    std::lock_guard<std::mutex> l(verrou);
    char b[16384];
    bool lu = false;
    for (;;) {
      // A bounded amount per wake: a fast sender must not pile its whole
      // file in memory ahead of the protocol (epoll is level-triggered, so
      // what is left wakes us again; TLS bytes already decrypted are read
      // first).
      if (out.size() >= 256 * 1024 && (!ssl || SSL_pending(ssl) == 0)) return 1;
      if (ssl) {
        std::size_t n = 0;
        ERR_clear_error();
        if (SSL_read_ex(ssl, b, sizeof b, &n) == 1) {
          out.append(b, n);
          lu = true;
          continue;
        }
        const int e = SSL_get_error(ssl, 0);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return lu ? 1 : 0;
        if (e != SSL_ERROR_ZERO_RETURN) casse = true;
        return lu ? 1 : -1;
      }
      const ssize_t n = recv(fd, b, sizeof b, 0);
      if (n > 0) {
        out.append(b, static_cast<std::size_t>(n));
        lu = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return lu ? 1 : 0;
      if (n < 0 && errno == EINTR) continue;
      return lu ? 1 : -1;
    }
  }
};

void log_systeme(const char* quoi, int code) {
  log_protocole(quoi, code, std::strerror(code), NIVEAU_FATAL);
  log_erreur(MODULE, __LINE__, TexteLocal("Err_ZavodEvid_Ecoute"), (std::string(quoi) + " : " + std::strerror(code)).c_str());
}

}  // namespace

int prepare_arret_ecoute() {
  if (g_arret >= 0) close(g_arret);
  g_arret = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return g_arret >= 0 ? 0 : -1;
}

void demande_arret_ecoute() {
  if (g_arret < 0) return;
  const uint64_t un = 1;
  [[maybe_unused]] ssize_t n = write(g_arret, &un, sizeof un);
}

int boucle_ecoute(void* argument) {
  const DemarrageEcoute& d = *static_cast<const DemarrageEcoute*>(argument);
  const int ecoute = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (ecoute < 0) {
    log_systeme("socket", errno);
    return -1;
  }
  int un = 1, zero = 0;
  setsockopt(ecoute, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
  setsockopt(ecoute, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);  // every local address, v4 too
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(d.port));
  if (bind(ecoute, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    log_systeme("bind", errno);
    close(ecoute);
    return -1;
  }
  if (listen(ecoute, 20) != 0) {
    log_systeme("listen", errno);
    close(ecoute);
    return -1;
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = ecoute;
  epoll_ctl(ep, EPOLL_CTL_ADD, ecoute, &ev);
  ev.data.fd = g_arret;
  epoll_ctl(ep, EPOLL_CTL_ADD, g_arret, &ev);

  std::map<int, std::shared_ptr<Socket>> sockets;
  uint64_t numero = 0;
  auto ferme = [&](int fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    const bool deja_casse = it->second->casse;
    it->second->casse = true;
    if (it->second->connexion) it->second->connexion->reinitialise();
    it->second->casse = deja_casse;
    sockets.erase(it);
  };

  bool fin = false;
  while (!fin) {
    epoll_event evs[64];
    const int n = epoll_wait(ep, evs, 64, 1000);
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      if (fd == g_arret) {
        fin = true;
        break;
      }
      if (fd == ecoute) {
        for (;;) {
          const int c = accept4(ecoute, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          auto s = std::make_shared<Socket>();
          s->fd = c;
          std::weak_ptr<Socket> faible = s;
          s->connexion = std::make_unique<ConnexionPesit>(++numero, d.tls != nullptr, [faible](const std::string& m) {
            if (auto p = faible.lock()) p->ecrit(m);
          });
          if (d.tls) {
            s->ssl = SSL_new(d.tls);
            if (!s->ssl || SSL_set_fd(s->ssl, c) != 1) {
              log_protocole("SSL_new", 0, texte_tls(), NIVEAU_ERREUR);
              continue;
            }
            SSL_set_accept_state(s->ssl);
          }
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
          sockets[c] = s;
        }
        continue;
      }
      auto it = sockets.find(fd);
      if (it == sockets.end()) continue;
      std::shared_ptr<Socket> s = it->second;
      if (s->ssl && !s->poignee_faite) {
        ERR_clear_error();
        const int r = SSL_do_handshake(s->ssl);
        if (r == 1) {
          s->poignee_faite = true;
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = fd;
          epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
        } else {
          const int err = SSL_get_error(s->ssl, r);
          if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            epoll_event e{};
            e.events = err == SSL_ERROR_WANT_WRITE ? EPOLLOUT : EPOLLIN;
            e.data.fd = fd;
            epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
            continue;
          }
          log_protocole("SSL_accept", err, texte_tls(), NIVEAU_ERREUR);
          s->casse = true;
          ferme(fd);
          continue;
        }
      }
      std::string recu;
      const int r = s->lit(recu);
      bool garde = r >= 0;
      if (!recu.empty()) garde = s->connexion->recoit(recu.data(), recu.size()) && garde;
      if (s->casse) garde = false;
      if (!garde) ferme(fd);
    }
  }
  // Stop: every connection reset and closed; restart points stay.
  while (!sockets.empty()) ferme(sockets.begin()->first);
  close(ep);
  close(ecoute);
  return 0;
}
