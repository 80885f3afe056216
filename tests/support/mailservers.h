// Real TLS and mail servers for tests, started by the test itself as child
// processes on free loopback ports and stopped when the object dies:
//  - TestPki: a test CA, server and client certificates made by `openssl`;
//  - TlsEchoServer: `openssl s_server -rev` (answers each line reversed);
//  - Dovecot: a private dovecot with POP3 (STLS) and POP3S, one
//    passwd-file user and a maildir the test fills;
//  - SmtpServer: Debian's aiosmtpd (tests/fixtures/mail/smtp_server.py)
//    with STARTTLS, SMTPS and AUTH, storing every message in a directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"

namespace hubtest {

// A child process started from an argument list, its output in a log file;
// stopped with SIGTERM (then SIGKILL) and reaped by the destructor.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~ChildProcess();
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  void stop();
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until 127.0.0.1:port accepts a connection; false after timeout_ms.
bool wait_port(int port, int timeout_ms = 15000);

// Certificates made at test time (EC P-256). Every file is PEM.
//   ca.pem                  the test CA
//   server.pem, server.key  CN localhost, SAN DNS:localhost and IP:127.0.0.1
//   elsewhere.pem/.key      signed by the CA for DNS:elsewhere.example only
//   client.pem, client.key  client certificate; the key is encrypted with
//                           client_pass() (client-clear.key: same key in clear)
//   other-ca.pem            a CA that signed nothing here
//   self-signed.pem/.key    CN localhost (DNS:localhost, IP:127.0.0.1), signed by itself
class TestPki {
 public:
  TestPki();
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  static const char* client_pass() { return "phrase secrete"; }
  // A secure-mail holder's leaf of the CA (RSA, S/MIME signing and
  // encryption) naming one mail address (subjectAltName email): name.pem
  // and name.key (in clear).
  void mail_leaf(const std::string& name, const std::string& address) const;

 private:
  TempDir dir_;
};

// openssl s_server on 127.0.0.1: each line received is sent back reversed.
class TlsEchoServer {
 public:
  // cert/key of the server; with client_ca not empty a client certificate
  // signed by it is required. extra: more s_server options.
  TlsEchoServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                const std::filesystem::path& client_ca = {}, const std::vector<std::string>& extra = {});
  int port() const { return port_; }
  std::string log() const;

 private:
  TempDir dir_;
  int port_;
  ChildProcess proc_;
};

// A private dovecot (POP3 only). User user() / password() with a maildir.
class Dovecot {
 public:
  // certificat: name of the server's certificate and key in the PKI.
  explicit Dovecot(const TestPki& pki, const std::string& certificat = "server");
  ~Dovecot();
  int pop3_port() const { return pop3_port_; }
  int pop3s_port() const { return pop3s_port_; }
  static const char* user() { return "alice"; }
  static const char* password() { return "mot de passe 1"; }
  // Puts one message (bytes as stored, LF line ends) into the mailbox.
  void deliver(const std::string& message);
  std::string log() const;

 private:
  TempDir dir_;
  int pop3_port_;
  int pop3s_port_;
  int delivered_ = 0;
  ChildProcess proc_;
};

// aiosmtpd: plain port with STARTTLS and an implicit-TLS port, AUTH LOGIN
// and PLAIN for one user. Options: no STARTTLS, mechanisms left out.
class SmtpServer {
 public:
  struct Options {
    bool starttls = true;
    std::vector<std::string> exclude;  // "LOGIN", "PLAIN"
    std::vector<std::string> refuse;   // recipients answered 550
    std::string certificat = "server";  // the server's certificate and key in the PKI
  };
  explicit SmtpServer(const TestPki& pki) : SmtpServer(pki, Options{}) {}
  SmtpServer(const TestPki& pki, const Options& options);
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  static const char* user() { return "robot@hub.test"; }
  static const char* password() { return "Pa55:mot"; }
  // Messages received so far, in order: the DATA bytes and the envelope
  // lines ("from ...", "to ...", "tls 0|1", "auth ...").
  struct Message {
    std::string data;
    std::string envelope;
  };
  std::vector<Message> messages() const;
  // Waits until at least n messages are stored; false after timeout_ms.
  bool wait_messages(size_t n, int timeout_ms = 20000) const;
  std::string log() const;

 private:
  TempDir dir_;
  int port_;
  int tls_port_;
  ChildProcess proc_;
};

// Mails whose parts cannot be read, laid out as reviews found them, each
// with the header lines entete (LF ends) and the subject in brackets: a
// multipart that declares no boundary ("sans") and one whose body uses
// another boundary ("autre"), both around the part partie (its header and
// content), one of a preamble alone, texte ("preambule"); then a sound one
// with that part ("sain").
std::vector<std::string> mails_sans_partie_lisible(const std::string& entete, const std::string& partie,
                                                   const std::string& texte);

// A mail as a POP3 server serves it: LF line ends become CR LF.
std::string en_crlf(const std::string& lf);

}  // namespace hubtest
