// The zavodevid server on its default limits under a flood of silent
// connections opened at BENCH_INONDATION_RYTHME (400) a second by the
// tests' independent flooder, from one address (the partner's own:
// 127.0.0.1, or ::1) and from a hundred (127.0.0.2 to 127.0.0.101), each
// closed and opened again as the server cuts it. The flooder holds up to
// BENCH_INONDATION_MAX (6000) connections, more than the server's places,
// and measuring starts once it has had the time to fill them
// (BENCH_INONDATION_REMPLISSAGE_S, 12).
//
// Measured for each transport (TCP and TLS, over IPv4 and IPv6), without
// the flood and under each flood, for each wait of the partner between its
// connection (over TLS its handshake) and its pre-connection
// (BENCH_INONDATION_AVANT_PRE_MS, "0,400,1000"): BENCH_INONDATION_SESSIONS
// (10) partners at once, each waiting BENCH_INONDATION_PAUSE_MS (500) ms
// between its pre-connection and its CONNECT and between its CONNECT and
// its RELEASE (a distant partner). Printed: the sessions that got through,
// the latency of a session (its time without the partner's own waits:
// median and slowest), and under each flood the server's descriptors and
// resident memory. BENCH_INONDATION_TRANSPORTS ("TLS IPv6", ...) keeps
// only the transports it names. Goals: every session gets through under either flood;
// the median under the flood at most 3 times the median without it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appelant_banc.h"
#include "banc.h"
#include "serveur_banc.h"

namespace {

using Horloge = std::chrono::steady_clock;

int connecte(int port, bool v6) {
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int un = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
  int r = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (r != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One session of a partner that waits avant_pre before its pre-connection
// and pause between its later steps. Its time without those waits (s), or
// -1 when a step failed.
double session_lente(int port, SSL_CTX* ctx, bool v6, std::chrono::milliseconds avant_pre,
                     std::chrono::milliseconds pause) {
  double attendu = 0;
  const auto attend = [&](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    attendu += std::chrono::duration<double>(d).count();
  };
  const auto t0 = Horloge::now();
  bancpesit::Flux f;
  const bool tls = ctx != nullptr;
  f.fd = connecte(port, v6);
  bool ok = f.fd >= 0;
  if (ok && tls) {
    f.ssl = SSL_new(ctx);
    SSL_set_fd(f.ssl, f.fd);
    ok = SSL_connect(f.ssl) == 1;
  }
  if (ok) {
    attend(avant_pre);
    std::string pre = "PESIT   CLIENT  SECRET  ";
    STR_ascii_ebcdic(pre.data(), static_cast<int>(pre.size()));
    char rep[6];
    ok = f.ecrit(bancpesit::bloc(pre, tls)) && f.lit(rep, tls ? 4 : 6);
  }
  if (ok) {
    attend(pause);
    ParametrePI c[] = {pesit_pi_texte(3, "CLIENT"), pesit_pi_texte(4, "SERVEUR"), pesit_pi_entier(6, 2, 1),
                       pesit_pi_entier(22, 2, 1), {}};
    ok = f.ecrit(bancpesit::bloc(pesit_encode(c, PESIT_CONNECT, 0, 5, 0), tls)) && f.fpdu(tls) == PESIT_ACONNECT;
  }
  if (ok) {
    attend(pause);
    ParametrePI r[] = {pesit_pi(2, "\0\0\0", 3), {}};
    ok = f.ecrit(bancpesit::bloc(pesit_encode(r, PESIT_RELEASE, 4, 5, 0), tls)) && f.fpdu(tls) == PESIT_RELCONF;
  }
  if (f.ssl) {
    SSL_shutdown(f.ssl);
    SSL_free(f.ssl);
  }
  if (f.fd >= 0) close(f.fd);
  return ok ? banc::secondes_depuis(t0) - attendu : -1;
}

// The independent flooder, until the object goes.
class Inondation {
 public:
  Inondation(const std::string& arret, int port, bool v6, int rythme, int maximum, const std::string& sources)
      : arret_(arret) {
    std::remove(arret_.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setenv("INONDATION_ARRET", arret_.c_str(), 1);
      setenv("INONDATION_MAX", std::to_string(maximum).c_str(), 1);
      const std::string p = std::to_string(port), r = std::to_string(rythme);
      execl("/usr/bin/python3", "python3", INONDATION_PY, v6 ? "::1" : "127.0.0.1", p.c_str(), r.c_str(), "3600",
            sources.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Inondation() {
    hubtest::write_file(arret_, "");
    waitpid(pid_, nullptr, 0);
  }

 private:
  std::string arret_;
  pid_t pid_ = -1;
};

// Descriptors and resident memory of a process.
std::string etat_processus(pid_t pid) {
  std::size_t fds = 0;
  std::error_code e;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e);
       !e && it != std::filesystem::directory_iterator(); it.increment(e))
    ++fds;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string ligne, rss;
  while (std::getline(f, ligne))
    if (ligne.rfind("VmRSS:", 0) == 0) rss = ligne.substr(6);
  std::ostringstream o;
  o << fds << " descriptors, RSS" << rss;
  return o.str();
}

std::vector<int> liste_env(const char* nom, const char* defaut) {
  const char* v = std::getenv(nom);
  std::stringstream s(v && *v ? v : defaut);
  std::vector<int> r;
  for (std::string x; std::getline(s, x, ',');) r.push_back(std::atoi(x.c_str()));
  return r;
}

}  // namespace

int main() {
  const int sessions = banc::nombre_env("BENCH_INONDATION_SESSIONS", 10);
  const int rythme = banc::nombre_env("BENCH_INONDATION_RYTHME", 400);
  const int maximum = banc::nombre_env("BENCH_INONDATION_MAX", 6000);
  const std::chrono::seconds remplissage(banc::nombre_env("BENCH_INONDATION_REMPLISSAGE_S", 12));
  const std::chrono::milliseconds pause(banc::nombre_env("BENCH_INONDATION_PAUSE_MS", 500));
  const std::vector<int> avant_pre = liste_env("BENCH_INONDATION_AVANT_PRE_MS", "0,400,1000");
  bancpesit::ServeurBanc serveur;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const std::string arret = serveur.d + "/arret-inondation";
  struct Transport {
    const char* nom;
    bool tls, v6;
  };
  const Transport transports[] = {{"TCP IPv4", false, false}, {"TCP IPv6", false, true},
                                  {"TLS IPv4", true, false}, {"TLS IPv6", true, true}};
  bool tous = true;
  std::printf("flood %d connections/s (held up to %d, %ld s to fill), %d partners at once, waiting 0 to %d ms before "
              "their pre-connection and %ld ms between their later steps\n",
              rythme, maximum, static_cast<long>(remplissage.count()), sessions, avant_pre.back(),
              static_cast<long>(pause.count()));
  const char* choisis = std::getenv("BENCH_INONDATION_TRANSPORTS");
  for (const Transport& t : transports) {
    if (choisis && *choisis && !std::strstr(choisis, t.nom)) continue;
    const int port = t.tls ? serveur.port_tls : serveur.port_tcp;
    // Partners at once; the sessions that got through.
    const auto mesure = [&](const std::string& quoi, int attente, banc::Serie& s) {
      std::mutex m;
      std::vector<std::thread> fils;
      for (int i = 0; i < sessions; ++i)
        fils.emplace_back([&] {
          const double d = session_lente(port, t.tls ? ctx : nullptr, t.v6, std::chrono::milliseconds(attente), pause);
          std::lock_guard<std::mutex> l(m);
          if (d >= 0) s.ajoute(d);
        });
      for (std::thread& f : fils) f.join();
      const int passees = static_cast<int>(s.n());
      s.ok = passees == sessions;
      std::printf("%s, %s, %d ms before the pre-connection: %d/%d sessions through, median %.1f ms, slowest %.1f ms\n",
                  t.nom, quoi.c_str(), attente, passees, sessions, s.mediane() * 1000, s.max() * 1000);
      std::fflush(stdout);
      return passees;
    };
    std::vector<banc::Serie> seule(avant_pre.size());
    for (std::size_t i = 0; i < avant_pre.size(); ++i) mesure("no flood", avant_pre[i], seule[i]);
    for (const auto& [quoi, sources] : {std::pair<std::string, std::string>{"flood from the partner's address",
                                                                            t.v6 ? "::1" : "127.0.0.1"},
                                        {"flood from 100 addresses", "127.0.0.2+100"}}) {
      Inondation flot(arret, port, t.v6, rythme, maximum, sources);
      std::this_thread::sleep_for(remplissage);
      std::printf("%s, %s: server %s\n", t.nom, quoi.c_str(), etat_processus(serveur.pid(t.tls ? 1 : 0)).c_str());
      for (std::size_t i = 0; i < avant_pre.size(); ++i) {
        banc::Serie s;
        const int ok = mesure(quoi, avant_pre[i], s);
        const std::string n = std::string(t.nom) + ", " + quoi + ", " + std::to_string(avant_pre[i]) + " ms";
        tous &= banc::ratio(n + ": sessions through", ok / double(sessions), ">=", 1);
        const double base = seule[i].mediane() > 0 ? seule[i].mediane() : 1e-9;
        tous &= banc::ratio(n + ": median latency / no flood", s.mediane() / base, "<=", 3, s.ok);
      }
      std::printf("%s, %s: server %s\n", t.nom, quoi.c_str(), etat_processus(serveur.pid(t.tls ? 1 : 0)).c_str());
    }
  }
  SSL_CTX_free(ctx);
  return tous ? 0 : 1;
}
