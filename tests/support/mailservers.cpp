#include "mailservers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace hubtest {

namespace {

std::string q(const fs::path& p) {
  std::string r(1, '\'');
  r += p.string();
  r += '\'';
  return r;
}

void must(const std::string& cmd) {
  std::string out;
  if (run(cmd + " 2>&1", &out) != 0) throw std::runtime_error("command failed: " + cmd + "\n" + out);
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------- processes

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

ChildProcess::~ChildProcess() { stop(); }

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int st;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int st;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

bool wait_port(int port, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// ---------------------------------------------------------------- certificates

TestPki::TestPki() : dir_("hubpki") {
  const fs::path d = dir_.path();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 ";
  auto ca = [&](const std::string& name, const std::string& cn) {
    must("openssl req -x509 -nodes" + ec + "-keyout " + q(d / (name + ".key")) + " -out " +
         q(d / (name + ".pem")) + " -days 3 -subj '/CN=" + cn +
         "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  };
  ca("ca", "CA de test du hub");
  ca("other-ca", "Autre CA");
  auto leaf = [&](const std::string& name, const std::string& cn, const std::string& ext) {
    write_file(d / (name + ".ext"), ext);
    must("openssl req -nodes" + ec + "-keyout " + q(d / (name + ".key")) + " -out " + q(d / (name + ".csr")) +
         " -subj '/CN=" + cn + "'");
    must("openssl x509 -req -in " + q(d / (name + ".csr")) + " -CA " + q(d / "ca.pem") + " -CAkey " +
         q(d / "ca.key") + " -CAcreateserial -days 3 -out " + q(d / (name + ".pem")) + " -extfile " +
         q(d / (name + ".ext")));
  };
  leaf("server", "localhost",
       "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  leaf("elsewhere", "elsewhere.example", "subjectAltName=DNS:elsewhere.example\nextendedKeyUsage=serverAuth\n");
  leaf("client", "client du hub", "extendedKeyUsage=clientAuth\n");
  must("openssl req -x509 -nodes" + ec + "-keyout " + q(d / "self-signed.key") + " -out " + q(d / "self-signed.pem") +
       " -days 3 -subj '/CN=localhost' -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
       " -addext extendedKeyUsage=serverAuth");
  fs::copy_file(d / "client.key", d / "client-clear.key");
  must("openssl pkey -in " + q(d / "client-clear.key") + " -aes256 -passout " +
       q(std::string("pass:") + client_pass()) + " -out " + q(d / "client.key"));
  // Servers running as another user read the files.
  chmod(d.c_str(), 0755);
  for (const auto& e : fs::directory_iterator(d)) chmod(e.path().c_str(), 0644);
}

void TestPki::mail_leaf(const std::string& name, const std::string& address) const {
  const fs::path d = dir_.path();
  write_file(d / (name + ".ext"), "subjectAltName=email:" + address +
                                      "\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                                      "extendedKeyUsage=emailProtection\n");
  must("openssl req -nodes -newkey rsa:2048 -keyout " + q(d / (name + ".key")) + " -out " + q(d / (name + ".csr")) +
       " -subj '/CN=" + name + "' 2>/dev/null");
  must("openssl x509 -req -in " + q(d / (name + ".csr")) + " -CA " + q(d / "ca.pem") + " -CAkey " + q(d / "ca.key") +
       " -CAcreateserial -days 3 -out " + q(d / (name + ".pem")) + " -extfile " + q(d / (name + ".ext")) +
       " 2>/dev/null");
}

// ---------------------------------------------------------------- s_server

TlsEchoServer::TlsEchoServer(const fs::path& cert, const fs::path& key, const fs::path& client_ca,
                             const std::vector<std::string>& extra)
    : dir_("hubtls"), port_(free_port()) {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                   "-cert", cert.string(), "-key", key.string(), "-rev", "-naccept", "100"};
  if (!client_ca.empty()) {
    argv.insert(argv.end(), {"-Verify", "2", "-CAfile", client_ca.string()});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  proc_ = ChildProcess(argv, dir_.path() / "s_server.log");
  if (!wait_port(port_)) throw std::runtime_error("s_server did not start: " + log());
}

std::string TlsEchoServer::log() const { return read_file(dir_.path() / "s_server.log"); }

// ---------------------------------------------------------------- dovecot

Dovecot::Dovecot(const TestPki& pki, const std::string& certificat) : dir_("hubdovecot"), pop3_port_(free_port()), pop3s_port_(free_port()) {
  while (pop3s_port_ == pop3_port_) pop3s_port_ = free_port();
  const fs::path d = dir_.path();
  chmod(d.c_str(), 0755);  // the mail processes run as user dovecot
  fs::create_directories(d / "run");
  for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(d / "home" / user() / "Maildir" / sub);
  must("chown -R dovecot:dovecot " + q(d / "home"));
  write_file(d / "users", std::string(user()) + ":{PLAIN}" + password() + "::::::\n");
  chmod((d / "users").c_str(), 0644);
  std::string conf;
  conf += "base_dir = " + (d / "run").string() + "\n";
  conf += "state_dir = " + (d / "state").string() + "\n";
  conf += "log_path = " + (d / "dovecot.log").string() + "\n";
  conf += "protocols = pop3\n";
  conf += "listen = 127.0.0.1\n";
  conf += "ssl = yes\n";
  conf += "ssl_cert = <" + pki.file(certificat + ".pem").string() + "\n";
  conf += "ssl_key = <" + pki.file(certificat + ".key").string() + "\n";
  conf += "disable_plaintext_auth = no\n";
  conf += "auth_mechanisms = plain\n";
  conf += "auth_failure_delay = 0\n";
  conf += "first_valid_uid = 1\n";
  conf += "mail_location = maildir:" + (d / "home").string() + "/%u/Maildir\n";
  conf += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + (d / "users").string() +
          "\n}\n";
  conf += "userdb {\n  driver = static\n  args = uid=dovecot gid=dovecot home=" + (d / "home").string() +
          "/%u\n}\n";
  conf += "service pop3-login {\n  inet_listener pop3 {\n    port = " + std::to_string(pop3_port_) +
          "\n  }\n  inet_listener pop3s {\n    port = " + std::to_string(pop3s_port_) +
          "\n    ssl = yes\n  }\n}\n";
  conf += "service anvil {\n  chroot =\n}\n";
  conf += "pop3_uidl_format = %08Xu%08Xv\n";
  write_file(d / "dovecot.conf", conf);
  proc_ = ChildProcess({"dovecot", "-F", "-c", (d / "dovecot.conf").string()}, d / "dovecot.out");
  if (!wait_port(pop3_port_) || !wait_port(pop3s_port_))
    throw std::runtime_error("dovecot did not start: " + read_file(d / "dovecot.out") + log());
}

Dovecot::~Dovecot() { proc_.stop(); }

void Dovecot::deliver(const std::string& message) {
  ++delivered_;
  const fs::path box = dir_.path() / "home" / user() / "Maildir";
  const std::string name = std::to_string(1700000000 + delivered_) + ".M" + std::to_string(delivered_) + ".hubtest";
  write_file(box / "tmp" / name, message);
  must("chown dovecot:dovecot " + q(box / "tmp" / name));
  fs::rename(box / "tmp" / name, box / "new" / name);
}

std::string Dovecot::log() const { return read_file(dir_.path() / "dovecot.log"); }

// ---------------------------------------------------------------- SMTP

SmtpServer::SmtpServer(const TestPki& pki, const Options& options)
    : dir_("hubsmtp"), port_(free_port()), tls_port_(free_port()) {
  while (tls_port_ == port_) tls_port_ = free_port();
  fs::create_directories(dir_.path() / "mailbox");
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   (source_dir() / "tests/fixtures/mail/smtp_server.py").string(),
                                   "--port", std::to_string(port_),
                                   "--port-tls", std::to_string(tls_port_),
                                   "--cert", pki.file(options.certificat + ".pem").string(),
                                   "--key", pki.file(options.certificat + ".key").string(),
                                   "--user", user(),
                                   "--password", password(),
                                   "--mailbox", (dir_.path() / "mailbox").string()};
  if (!options.starttls) argv.push_back("--no-starttls");
  for (const std::string& m : options.exclude) argv.insert(argv.end(), {"--exclude", m});
  for (const std::string& r : options.refuse) argv.insert(argv.end(), {"--refuse", r});
  proc_ = ChildProcess(argv, dir_.path() / "smtp.log");
  if (!wait_port(port_) || !wait_port(tls_port_)) throw std::runtime_error("SMTP server did not start: " + log());
}

std::vector<SmtpServer::Message> SmtpServer::messages() const {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_.path() / "mailbox"))
    if (e.path().extension() == ".eml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<Message> out;
  for (const fs::path& f : files) {
    fs::path env = f;
    env.replace_extension(".env");
    out.push_back({read_file(f), read_file(env)});
  }
  return out;
}

bool SmtpServer::wait_messages(size_t n, int timeout_ms) const {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    if (messages().size() >= n) return true;
    if (now_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string SmtpServer::log() const { return read_file(dir_.path() / "smtp.log"); }

std::vector<std::string> mails_sans_partie_lisible(const std::string& entete, const std::string& partie,
                                                   const std::string& texte) {
  const std::string multipart = "MIME-Version: 1.0\nContent-Type: multipart/mixed";
  return {entete + "Subject: sans\n" + multipart + "\n\n--b\n" + partie + "--b--\n",
          entete + "Subject: autre\n" + multipart + "; boundary=\"b\"\n\n--c\n" + partie + "--c--\n",
          entete + "Subject: preambule\n" + multipart + "; boundary=\"b\"\n\n" + texte + "\n--b--\n",
          entete + "Subject: sain\n" + multipart + "; boundary=\"b\"\n\n--b\n" + partie + "--b--\n"};
}

std::string en_crlf(const std::string& lf) {
  std::string r;
  for (char c : lf) r += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return r;
}

}  // namespace hubtest
