#include "relais_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hubtest {

struct RelaisTcp::Etat {
  int ecoute = -1;
  int port = 0;
  sockaddr_in cible{};
  std::string ligne;
  Mode mode = Mode::retient;
  std::atomic<bool> fin{false};
  std::atomic<bool> arrete{false};
  std::atomic<bool> lache{false};
  std::mutex verrou;
  std::vector<std::thread> fils;
  mutable std::mutex verrou_recu;
  std::string recu;  // the clients' bytes (Mode::observe)
  std::atomic<int> acceptees{0}, terminees{0};

  static void envoie(int fd, const char* b, size_t n) {
    for (size_t fait = 0; fait < n;) {
      const ssize_t w = send(fd, b + fait, n - fait, MSG_NOSIGNAL);
      if (w <= 0) return;
      fait += static_cast<size_t>(w);
    }
  }

  // Mode::differe: everything goes as it comes until the client's bytes
  // hold the request; it waits, kept, for lache().
  void differe(int client, int serveur) {
    std::string garde;
    bool client_parti = false;
    char b[65536];
    while (!fin) {
      if (garde.empty() || lache) {
        if (!garde.empty()) {
          envoie(serveur, garde.data(), garde.size());
          garde.clear();
          // The client gave up: the server reads the request, then its end.
          if (client_parti) shutdown(serveur, SHUT_WR);
        }
        if (client_parti) {
          while (!fin && recv(serveur, b, sizeof b, 0) > 0) {
          }
          return;
        }
      }
      const bool tenu = !garde.empty();
      pollfd p[2] = {{client_parti ? -1 : client, POLLIN, 0}, {tenu ? -1 : serveur, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      if (p[1].revents != 0) {
        const ssize_t n = recv(serveur, b, sizeof b, 0);
        if (n <= 0) return;
        envoie(client, b, static_cast<size_t>(n));
      }
      if (p[0].revents != 0) {
        const ssize_t n = recv(client, b, sizeof b, 0);
        if (n <= 0) {
          client_parti = true;
          if (!tenu) return;
          continue;
        }
        const std::string_view piece(b, static_cast<size_t>(n));
        if (tenu) {
          garde.append(piece);
        } else if (!arrete && piece.find(ligne) != std::string_view::npos) {
          arrete = true;
          garde.assign(piece);
        } else {
          envoie(serveur, b, static_cast<size_t>(n));
        }
      }
    }
  }

  // The client's bytes go line by line, so that the chosen line is never
  // forwarded; the server's go as they come.
  void relaie(int client) {
    struct Fin {
      std::atomic<int>& n;
      ~Fin() { ++n; }
    } compte{terminees};
    const int serveur = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(serveur, reinterpret_cast<const sockaddr*>(&cible), sizeof cible) != 0) {
      close(serveur);
      close(client);
      return;
    }
    if (mode == Mode::differe) {
      differe(client, serveur);
      close(serveur);
      close(client);
      return;
    }
    std::string attente;
    bool retenu = false;
    char b[65536];
    while (!fin) {
      const bool serveur_fini = retenu && mode == Mode::observe;
      pollfd p[2] = {{client, POLLIN, 0}, {serveur_fini ? -1 : serveur, static_cast<short>(retenu ? 0 : POLLIN), 0}};
      if (poll(p, 2, 100) <= 0) continue;
      if (p[1].revents != 0) {
        const ssize_t n = recv(serveur, b, sizeof b, 0);
        if (n <= 0 && mode == Mode::observe) {
          // The server is done; whatever the client still sends is seen
          // (up to its own close).
          shutdown(client, SHUT_WR);
          retenu = true;
          continue;
        }
        if (n <= 0) break;
        envoie(client, b, static_cast<size_t>(n));
      }
      if (p[0].revents != 0) {
        const ssize_t n = recv(client, b, sizeof b, 0);
        if (n <= 0) break;  // the client is gone: so goes the server's side
        if (mode == Mode::observe) {
          {
            std::lock_guard<std::mutex> l(verrou_recu);
            recu.append(b, static_cast<size_t>(n));
          }
          if (!retenu) envoie(serveur, b, static_cast<size_t>(n));
          continue;
        }
        if (retenu) continue;
        attente.append(b, static_cast<size_t>(n));
        for (size_t f; !retenu && (f = attente.find('\n')) != std::string::npos;) {
          if (!arrete && strncasecmp(attente.c_str(), ligne.c_str(), ligne.size()) == 0) {
            arrete = true;
            if (mode == Mode::coupe) {
              close(serveur);
              close(client);
              return;
            }
            if (mode == Mode::retient_reponse) envoie(serveur, attente.data(), f + 1);
            retenu = true;
            break;
          }
          envoie(serveur, attente.data(), f + 1);
          attente.erase(0, f + 1);
        }
      }
    }
    close(serveur);
    close(client);
  }

  void accepte() {
    while (!fin) {
      pollfd p{ecoute, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept4(ecoute, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> l(verrou);
      ++acceptees;
      fils.emplace_back([this, c] { relaie(c); });
    }
  }
};

RelaisTcp::RelaisTcp(int port_serveur, const std::string& ligne, Mode mode) : etat_(std::make_unique<Etat>()) {
  Etat& e = *etat_;
  e.ligne = ligne;
  e.mode = mode;
  e.cible.sin_family = AF_INET;
  e.cible.sin_port = htons(static_cast<uint16_t>(port_serveur));
  inet_pton(AF_INET, "127.0.0.1", &e.cible.sin_addr);
  e.ecoute = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t l = sizeof a;
  if (bind(e.ecoute, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(e.ecoute, 16) != 0 ||
      getsockname(e.ecoute, reinterpret_cast<sockaddr*>(&a), &l) != 0)
    throw std::runtime_error("relay cannot listen");
  e.port = ntohs(a.sin_port);
  std::lock_guard<std::mutex> v(e.verrou);
  e.fils.emplace_back([&e] { e.accepte(); });
}

RelaisTcp::~RelaisTcp() {
  etat_->fin = true;
  // Threads are added while accepting: join until none is left.
  for (;;) {
    std::vector<std::thread> fils;
    {
      std::lock_guard<std::mutex> l(etat_->verrou);
      fils.swap(etat_->fils);
    }
    if (fils.empty()) break;
    for (std::thread& t : fils) t.join();
  }
  close(etat_->ecoute);
}

int RelaisTcp::port() const { return etat_->port; }

bool RelaisTcp::arrete() const { return etat_->arrete; }

void RelaisTcp::lache() { etat_->lache = true; }

bool RelaisTcp::attend_fin(int ms) const {
  const auto limite = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (etat_->terminees < etat_->acceptees) {
    if (std::chrono::steady_clock::now() > limite) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string RelaisTcp::client() const {
  std::lock_guard<std::mutex> l(etat_->verrou_recu);
  return etat_->recu;
}

bool RelaisTcp::attend(int ms) const {
  const auto limite = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!etat_->arrete) {
    if (std::chrono::steady_clock::now() > limite) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool que_des_enregistrements_tls(const std::string& b) {
  for (size_t i = 0; i < b.size();) {
    if (b.size() - i < 5) return false;
    const auto type = static_cast<unsigned char>(b[i]);
    if (type < 20 || type > 23 || b[i + 1] != 3) return false;
    i += 5 + (static_cast<size_t>(static_cast<unsigned char>(b[i + 3])) << 8) + static_cast<unsigned char>(b[i + 4]);
    if (i > b.size()) return false;
  }
  return true;
}

}  // namespace hubtest
