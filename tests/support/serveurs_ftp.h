// Real FTP, FTPS and SFTP servers for tests, started by the test on free
// loopback ports and stopped when the object dies:
//  - ServeurVsftpd: Debian's vsftpd in one of three modes (plain, FTPS
//    explicit with AUTH TLS, FTPS implicit), with its default
//    require_ssl_reuse, one passive port, serving a folder of its own;
//  - ServeurSftp: OpenSSH's sshd with internal-sftp, password and key
//    logins, and the known-hosts file that names its key;
//  - ProxyCoupure: forwards TCP connections (threads of the test process)
//    and cuts the first ones after a number of bytes with a reset, for the
//    resume tests.
// Every server logs in the same system user (UTILISATEUR), created once
// with its password when missing (tests run as root).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mailservers.h"
#include "testsupport.h"

namespace hubtest {

inline constexpr const char* FTP_UTILISATEUR = "hubftp";
inline constexpr const char* FTP_MOT_DE_PASSE = "Mot2passe-FTP";

// Creates the system user when missing (idempotent). Throws on failure.
void assure_utilisateur_ftp();

// The test PKI of the process (made once).
const TestPki& pki_ftp();

class ServeurVsftpd {
 public:
  enum class Mode { clair, explicite, implicite };
  // adresse: the loopback address it listens on (its passive port too);
  // certificat: name of its certificate and key in the PKI.
  explicit ServeurVsftpd(Mode mode, const std::string& adresse = "127.0.0.1",
                         const std::string& certificat = "server");
  ~ServeurVsftpd();
  ServeurVsftpd(const ServeurVsftpd&) = delete;
  ServeurVsftpd& operator=(const ServeurVsftpd&) = delete;

  // Its passive ports are port_passif() and the next ones, kPortsPassifs in
  // all: a session still closing a broken transfer on one of them does not
  // keep the next session from opening another (a single passive port
  // fails the next PASV while the old session lingers).
  static constexpr int kPortsPassifs = 4;
  int port() const { return port_; }
  int port_passif() const { return port_passif_; }
  // The folder the user sees as "/" (its files belong to the user).
  std::filesystem::path racine() const { return dir_.path() / "racine"; }
  // Creates a file (and its folders) under the root, owned by the user.
  void depose(const std::string& chemin, const std::string& octets) const;
  std::string log() const;

 private:
  TempDir dir_;
  int port_, port_passif_;
  ChildProcess proc_;
};

class ServeurSftp {
 public:
  // With sans_fin ("ls" or "read"), the server's SFTP is a test peer whose
  // listings, or downloads past the size it gives, never end; with
  // "coupe", one that takes uploads and breaks the connection once an
  // upload's last byte (a write of one byte) is written, unanswered.
  explicit ServeurSftp(const std::string& sans_fin = "");
  ~ServeurSftp();
  ServeurSftp(const ServeurSftp&) = delete;
  ServeurSftp& operator=(const ServeurSftp&) = delete;

  int port() const { return port_; }
  // Folder of the user's files (absolute path on the server).
  std::filesystem::path racine() const { return dir_.path() / "racine"; }
  // Private key of the key login (PEM, no pass phrase).
  std::filesystem::path cle() const { return dir_.path() / "client_key"; }
  // Known-hosts file naming the server's key for 127.0.0.1 and 127.0.0.2
  // on every port given to ajoute_hote (the server's own port at start).
  std::filesystem::path hotes_connus() const { return dir_.path() / "known_hosts"; }
  void ajoute_hote(const std::string& hote, int port) const;
  void depose(const std::string& chemin, const std::string& octets) const;
  std::string log() const;
  // What the endless peer journalled ("envoye <bytes>" once the client left).
  std::string journal() const;

 private:
  TempDir dir_;
  int port_;
  ChildProcess proc_;
};

// The RFC 959 server of tests/support/serveur_ftp_fautes.py on a folder of
// its own: with coupe > 0 each download stops after that many bytes and is
// still answered 226; dele() and regle() set how it answers from then on.
class ServeurFtpFautes {
 public:
  explicit ServeurFtpFautes(long coupe = 0);
  ~ServeurFtpFautes();
  ServeurFtpFautes(const ServeurFtpFautes&) = delete;
  ServeurFtpFautes& operator=(const ServeurFtpFautes&) = delete;

  int port() const { return port_; }
  std::filesystem::path racine() const { return dir_.path() / "racine"; }
  void depose(const std::string& chemin, const std::string& octets) const;
  // "refuse" (550), "coupe" (the connection closed unanswered) or "" (the
  // file deleted, 250).
  void dele(const std::string& mode) const;
  // "nlst", "retr" or "size": that answer never ends; "" none.
  void sans_fin(const std::string& commande) const;
  // How the server takes a command from then on (see the server's header):
  // "size" ("non", "ascii"), "mdtm" ("non"), "list" ("non", "dos",
  // "illisible"), "cwd" ("apres_retr"), "retr" ("remplace", "interrompt",
  // "interrompt_meme_taille");
  // "" as RFC 959 and 3659 say.
  void regle(const std::string& commande, const std::string& mode) const;
  // The command lines received so far.
  std::string journal() const;
  // How many of them were the command (its word compared without case).
  std::size_t commandes(const std::string& commande) const;

 private:
  TempDir dir_;
  int port_;
  ChildProcess proc_;
};

class ProxyCoupure {
 public:
  struct Relais {
    std::string ecoute;  // address:port listened on
    std::string cible;   // address:port forwarded to
    long coupe_apres = 0;  // bytes after which a connection is cut (0: never)
    int nb_coupures = 0;   // how many connections are cut
    int nb_ports = 1;      // consecutive ports from both ports given, sharing the cuts
  };
  explicit ProxyCoupure(const std::vector<Relais>& relais);
  ~ProxyCoupure();
  ProxyCoupure(const ProxyCoupure&) = delete;
  ProxyCoupure& operator=(const ProxyCoupure&) = delete;
  // Connections cut so far.
  int coupures() const;

 private:
  struct Etat;
  std::unique_ptr<Etat> etat_;
};

}  // namespace hubtest
