// A PeSIT caller of the benchmarks, plain TCP or TLS: its byte stream and
// one whole session (pre-connection, CONNECT, RELEASE).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "pesit.h"
#include "zqOutils.h"

namespace bancpesit {

// One caller's byte stream, plain or TLS.
struct Flux {
  int fd = -1;
  SSL* ssl = nullptr;
  bool ecrit(const std::string& d) {
    if (ssl) return SSL_write(ssl, d.data(), static_cast<int>(d.size())) == static_cast<int>(d.size());
    return send(fd, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size());
  }
  bool lit(char* b, std::size_t n) {
    std::size_t fait = 0;
    while (fait < n) {
      const int k = ssl ? SSL_read(ssl, b + fait, static_cast<int>(n - fait))
                        : static_cast<int>(recv(fd, b + fait, n - fait, 0));
      if (k <= 0) return false;
      fait += static_cast<std::size_t>(k);
    }
    return true;
  }
  // An answer: a block over TCP, an FPDU over TLS. Its type code.
  int fpdu(bool tls) {
    char h[2];
    if (!lit(h, 2)) return -1;
    std::size_t n = static_cast<unsigned char>(h[0]) << 8 | static_cast<unsigned char>(h[1]);
    if (tls) n -= 2;
    std::string r(n, '\0');
    if (!lit(r.data(), n)) return -1;
    const std::size_t p = tls ? 0 : 2;
    return r.size() >= p + 2 ? static_cast<unsigned char>(r[p]) << 8 | static_cast<unsigned char>(r[p + 1]) : -1;
  }
};

inline std::string bloc(const std::string& d, bool tls) {
  if (tls) return d;
  return std::string{static_cast<char>(d.size() >> 8), static_cast<char>(d.size() & 0xFF)} + d;
}

// A connected TCP socket to the loopback port (TCP_NODELAY), or -1;
// source: the local address it calls from (127.x.y.z), else the default.
inline int connecte_tcp(int port, const char* source = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int un = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
  if (source) {
    sockaddr_in l{};
    l.sin_family = AF_INET;
    inet_pton(AF_INET, source, &l.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Pre-connection and CONNECT with that access type (0 write, 1 read, 2
// mixed) on an open stream; false when either is refused.
inline bool ouvre_session(Flux& f, bool tls, int acces = 2) {
  std::string pre = "PESIT   CLIENT  SECRET  ";
  STR_ascii_ebcdic(pre.data(), static_cast<int>(pre.size()));
  char rep[6];
  if (!f.ecrit(bloc(pre, tls)) || !f.lit(rep, tls ? 4 : 6)) return false;
  ParametrePI c[] = {pesit_pi_texte(3, "CLIENT"), pesit_pi_texte(4, "SERVEUR"), pesit_pi_entier(6, 2, 1),
                     pesit_pi_entier(22, static_cast<uint32_t>(acces), 1), {}};
  return f.ecrit(bloc(pesit_encode(c, PESIT_CONNECT, 0, 5, 0), tls)) && f.fpdu(tls) == PESIT_ACONNECT;
}

// One whole session; false when any step fails.
inline bool session(int port, SSL_CTX* ctx) {
  Flux f;
  f.fd = connecte_tcp(port);
  bool ok = f.fd >= 0;
  const bool tls = ctx != nullptr;
  if (ok && tls) {
    f.ssl = SSL_new(ctx);
    SSL_set_fd(f.ssl, f.fd);
    ok = SSL_connect(f.ssl) == 1;
  }
  ok = ok && ouvre_session(f, tls);
  ParametrePI r[] = {pesit_pi(2, "\0\0\0", 3), {}};
  ok = ok && f.ecrit(bloc(pesit_encode(r, PESIT_RELEASE, 4, 5, 0), tls)) && f.fpdu(tls) == PESIT_RELCONF;
  if (f.ssl) {
    SSL_shutdown(f.ssl);
    SSL_free(f.ssl);
  }
  if (f.fd >= 0) close(f.fd);
  return ok;
}

}  // namespace bancpesit
