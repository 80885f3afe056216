// A bare HTTP listener for the web-service call tests: records the request
// line of each connection and answers 200, or never answers at all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vuvidotest {

class ServeurHttp {
 public:
  explicit ServeurHttp(bool muet) : muet_(muet) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int un = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    fil_ = std::thread([this] { boucle(); });
  }
  ~ServeurHttp() {
    fin_ = true;
    fil_.join();
    for (int c : clients_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& chemin) const {
    return "http://127.0.0.1:" + std::to_string(port_) + chemin;
  }
  int connexions() const { return connexions_; }
  std::vector<std::string> requetes() {
    std::lock_guard<std::mutex> v(m_);
    return requetes_;
  }

 private:
  void boucle() {
    while (!fin_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connexions_;
      if (muet_) {
        clients_.push_back(c);  // held open, never answered
        continue;
      }
      std::string r;
      char b[1024];
      while (r.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 5000) <= 0) break;
        const ssize_t n = read(c, b, sizeof b);
        if (n <= 0) break;
        r.append(b, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> v(m_);
        requetes_.push_back(r.substr(0, r.find("\r\n")));
      }
      const char rep[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
      ssize_t w = write(c, rep, sizeof rep - 1);
      (void)w;
      close(c);
    }
  }

  bool muet_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> fin_{false};
  std::atomic<int> connexions_{0};
  std::vector<int> clients_;
  std::mutex m_;
  std::vector<std::string> requetes_;
  std::thread fil_;
};

}  // namespace vuvidotest
