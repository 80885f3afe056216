#include "scriptserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace hubtest {

namespace {
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

ScriptConn::ScriptConn(int fd, std::string* journal, std::mutex* verrou)
    : fd_(fd), journal_(journal), verrou_(verrou) {}

ScriptConn::~ScriptConn() { close(); }

void ScriptConn::close() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

bool ScriptConn::send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    ssize_t r = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return fd_ >= 0;
}

std::string ScriptConn::line(int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string l = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return l;
    }
    int64_t left = end - now_ms();
    if (fd_ < 0 || left <= 0) return "";
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
    std::lock_guard<std::mutex> g(*verrou_);
    journal_->append(buf, static_cast<size_t>(n));
  }
}

std::string ScriptConn::read_all(int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  std::string out;
  out.swap(pending_);
  for (;;) {
    int64_t left = end - now_ms();
    if (fd_ < 0 || left <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    std::lock_guard<std::mutex> g(*verrou_);
    journal_->append(buf, static_cast<size_t>(n));
  }
}

ScriptServer::ScriptServer(Handler handler, int connections) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("script server: socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 8) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("script server: bind");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, handler, connections] {
    for (int i = 0; i < connections; ++i) {
      pollfd p{listen_fd_, POLLIN, 0};
      // A test that never calls gives up after a minute.
      if (poll(&p, 1, 60000) <= 0) return;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ScriptConn c(fd, &journal_, &verrou_);
      handler(c);
    }
  });
}

void ScriptServer::join() {
  if (thread_.joinable()) thread_.join();
}

ScriptServer::~ScriptServer() {
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string ScriptServer::received() const {
  std::lock_guard<std::mutex> g(verrou_);
  return journal_;
}

}  // namespace hubtest
