#include "serveurs_ftp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace hubtest {

namespace {

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

void must(const std::string& cmd) {
  std::string out;
  if (run(cmd + " 2>&1", &out) != 0) throw std::runtime_error(cmd + " : " + out);
}

// Waits until address:port accepts a connection.
bool attend_port(const std::string& adresse, int port, int ms = 15000) {
  const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < fin) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, adresse.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return false;
}

void donne_a_utilisateur(const fs::path& p) {
  const passwd* pw = getpwnam(FTP_UTILISATEUR);
  if (pw != nullptr && chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    // The test that needs it will fail on its own.
  }
}

// A file under a root, its folders created, everything owned by the user.
void cree_fichier(const fs::path& racine, const std::string& chemin, const std::string& octets) {
  const fs::path p = racine / chemin;
  fs::create_directories(p.parent_path());
  for (fs::path d = p.parent_path(); d != racine && d.string().size() > racine.string().size();
       d = d.parent_path())
    donne_a_utilisateur(d);
  write_file(p, octets);
  donne_a_utilisateur(p);
}

int port_libre_different(std::initializer_list<int> pris) {
  for (;;) {
    const int p = free_port();
    bool libre = true;
    for (int x : pris) libre = libre && x != p;
    if (libre) return p;
  }
}

// The first of n consecutive ports free on the loopback, none of them in
// pris.
int ports_libres_consecutifs(int n, std::initializer_list<int> pris) {
  for (;;) {
    const int p = free_port();
    bool libres = true;
    for (int k = 0; k < n && libres; ++k) {
      for (int x : pris) libres = libres && x != p + k;
      if (k > 0 && libres) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(p + k));
        libres = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (s >= 0) close(s);
      }
    }
    if (libres) return p;
  }
}

}  // namespace

void assure_utilisateur_ftp() {
  if (getpwnam(FTP_UTILISATEUR) == nullptr)
    must(std::string("useradd -M -d /tmp -s /bin/bash ") + FTP_UTILISATEUR);
  // The servers change to the home folder before the test's own root.
  must(std::string("usermod -d /tmp ") + FTP_UTILISATEUR);
  // A cheap hash: the servers check the password at every login.
  must(std::string("echo '") + FTP_UTILISATEUR + ":" + FTP_MOT_DE_PASSE + "' | chpasswd -c SHA512 -s 1000");
}

const TestPki& pki_ftp() {
  static const TestPki pki;
  return pki;
}

// ---------------------------------------------------------------- vsftpd

ServeurVsftpd::ServeurVsftpd(Mode mode, const std::string& adresse, const std::string& certificat) : dir_("hubvsftpd"), port_(free_port()), port_passif_(0) {
  assure_utilisateur_ftp();
  port_passif_ = ports_libres_consecutifs(kPortsPassifs, {port_});
  const fs::path d = dir_.path();
  chmod(d.c_str(), 0755);
  fs::create_directories(racine());
  donne_a_utilisateur(racine());
  fs::create_directories("/var/run/vsftpd/empty");
  std::string c =
      "listen=YES\nlisten_address=" + adresse + "\nlisten_port=" + std::to_string(port_) +
      "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
      "local_root=" + racine().string() +
      "\npam_service_name=vsftpd\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
      "secure_chroot_dir=/var/run/vsftpd/empty\nconnect_from_port_20=NO\nuse_localtime=YES\n"
      "delay_failed_login=1\nmax_per_ip=0\nmax_clients=0\n"
      "pasv_enable=YES\npasv_address=192.0.2.1\npasv_min_port=" + std::to_string(port_passif_) +
      "\npasv_max_port=" + std::to_string(port_passif_ + kPortsPassifs - 1) +
      "\nport_enable=YES\nxferlog_enable=YES\nvsftpd_log_file=" + (d / "vsftpd.log").string() +
      "\nlog_ftp_protocol=YES\n";
  if (mode != Mode::clair) {
    const TestPki& pki = pki_ftp();
    c += "ssl_enable=YES\nrsa_cert_file=" + pki.file(certificat + ".pem").string() +
         "\nrsa_private_key_file=" + pki.file(certificat + ".key").string() +
         "\nssl_ciphers=HIGH\nssl_tlsv1=YES\nssl_sslv2=NO\nssl_sslv3=NO\n"
         "force_local_logins_ssl=YES\nforce_local_data_ssl=NO\n";
    if (mode == Mode::implicite) c += "implicit_ssl=YES\n";
  }
  write_file(d / "vsftpd.conf", c);
  proc_ = ChildProcess({"/usr/sbin/vsftpd", (d / "vsftpd.conf").string()}, d / "vsftpd.out");
  if (!attend_port(adresse, port_)) throw std::runtime_error("vsftpd did not start: " + log());
}

ServeurVsftpd::~ServeurVsftpd() { proc_.stop(); }

void ServeurVsftpd::depose(const std::string& chemin, const std::string& octets) const {
  cree_fichier(racine(), chemin, octets);
}

ServeurFtpFautes::ServeurFtpFautes(long coupe) : dir_("hubftpfautes"), port_(free_port()) {
  fs::create_directories(racine());
  proc_ = ChildProcess({"/usr/bin/python3", (source_dir() / "tests/support/serveur_ftp_fautes.py").string(),
                        std::to_string(port_), racine().string(), (dir_.path() / "journal").string(),
                        std::to_string(coupe)},
                       dir_.path() / "serveur.out");
  if (!attend_port("127.0.0.1", port_))
    throw std::runtime_error("FTP server did not start: " + read_file(dir_.path() / "serveur.out"));
}

ServeurFtpFautes::~ServeurFtpFautes() { proc_.stop(); }

void ServeurFtpFautes::depose(const std::string& chemin, const std::string& octets) const {
  fs::create_directories((racine() / chemin).parent_path());
  write_file(racine() / chemin, octets);
}

void ServeurFtpFautes::dele(const std::string& mode) const { write_file(dir_.path() / "journal.dele", mode); }

void ServeurFtpFautes::sans_fin(const std::string& commande) const {
  write_file(dir_.path() / "journal.sans_fin", commande);
}

void ServeurFtpFautes::regle(const std::string& commande, const std::string& mode) const {
  write_file(dir_.path() / ("journal." + commande), mode);
}

std::string ServeurFtpFautes::journal() const { return read_file(dir_.path() / "journal"); }

std::size_t ServeurFtpFautes::commandes(const std::string& commande) const {
  std::size_t n = 0;
  std::istringstream j(journal());
  for (std::string l; std::getline(j, l);) {
    const std::string mot = l.substr(0, l.find(' '));
    n += mot.size() == commande.size() && strncasecmp(mot.c_str(), commande.c_str(), mot.size()) == 0;
  }
  return n;
}

std::string ServeurVsftpd::log() const {
  return read_file(dir_.path() / "vsftpd.out") + read_file(dir_.path() / "vsftpd.log");
}

// ---------------------------------------------------------------- sshd

ServeurSftp::ServeurSftp(const std::string& sans_fin) : dir_("hubsshd"), port_(free_port()) {
  assure_utilisateur_ftp();
  const fs::path d = dir_.path();
  chmod(d.c_str(), 0755);
  fs::create_directories(racine());
  donne_a_utilisateur(racine());
  fs::create_directories("/run/sshd");
  must("ssh-keygen -q -t ecdsa -N '' -f " + q(d / "host_key"));
  must("ssh-keygen -q -t ecdsa -m PEM -N '' -f " + q(cle()));
  fs::copy_file(cle().string() + ".pub", d / "authorized_keys");
  chmod((d / "authorized_keys").c_str(), 0644);
  std::string sftp = "internal-sftp -d " + racine().string();
  if (!sans_fin.empty()) {
    fs::copy_file(source_dir() / (sans_fin == "coupe" ? "tests/support/serveur_sftp_coupe.py"
                                                      : "tests/support/serveur_sftp_sans_fin.py"),
                  d / "pair.py");
    chmod((d / "pair.py").c_str(), 0755);
    sftp = "/usr/bin/python3 " + (d / "pair.py").string() + " " + sans_fin + " " + (racine() / "journal").string();
  }
  write_file(d / "sshd_config",
             "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + (d / "host_key").string() +
                 "\nPidFile " + (d / "sshd.pid").string() +
                 "\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                 "PubkeyAuthentication yes\nAuthorizedKeysFile " + (d / "authorized_keys").string() +
                 "\nStrictModes no\nPermitRootLogin no\nAllowUsers " + FTP_UTILISATEUR +
                 "\nSubsystem sftp internal-sftp\nForceCommand " + sftp +
                 "\nMaxStartups 50\nMaxAuthTries 10\nLogLevel VERBOSE\n");
  proc_ = ChildProcess({"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()}, d / "sshd.out");
  if (!attend_port("127.0.0.1", port_)) throw std::runtime_error("sshd did not start: " + log());
  ajoute_hote("127.0.0.1", port_);
}

ServeurSftp::~ServeurSftp() { proc_.stop(); }

void ServeurSftp::ajoute_hote(const std::string& hote, int port) const {
  const std::string cle_publique = read_file(dir_.path() / "host_key.pub");
  std::string ligne = "[" + hote + "]:" + std::to_string(port) + " " + cle_publique;
  if (ligne.back() != '\n') ligne += "\n";
  write_file(hotes_connus(), read_file(hotes_connus()) + ligne);
}

void ServeurSftp::depose(const std::string& chemin, const std::string& octets) const {
  cree_fichier(racine(), chemin, octets);
}

std::string ServeurSftp::log() const { return read_file(dir_.path() / "sshd.out"); }

std::string ServeurSftp::journal() const { return read_file(racine() / "journal"); }

// ---------------------------------------------------------------- proxy

struct ProxyCoupure::Etat {
  // Listened ports (each forwarded to the same rank of cibles), sharing
  // their cuts.
  struct Ecoute {
    std::vector<int> fds;
    std::vector<sockaddr_in> cibles;
    long coupe_apres = 0;
    int restant = 0;
  };
  std::vector<Ecoute> ecoutes;
  std::atomic<bool> arret{false};
  std::atomic<int> coupures{0};
  std::mutex verrou;
  std::vector<std::thread> fils;

  static sockaddr_in adresse(const std::string& texte) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    const size_t p = texte.rfind(':');
    inet_pton(AF_INET, texte.substr(0, p).c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(texte.substr(p + 1))));
    return a;
  }

  // Copies both ways until one side closes, or cuts (reset on both sides)
  // once `limite` bytes went through.
  void relaie(int client, Ecoute& e, const sockaddr_in& cible) {
    const int serveur = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(serveur, reinterpret_cast<const sockaddr*>(&cible), sizeof cible) != 0) {
      close(serveur);
      close(client);
      return;
    }
    long compte = 0;
    bool ferme[2] = {false, false};
    std::vector<char> b(65536);
    while (!arret && !(ferme[0] && ferme[1])) {
      pollfd p[2] = {{client, static_cast<short>(ferme[0] ? 0 : POLLIN), 0},
                     {serveur, static_cast<short>(ferme[1] ? 0 : POLLIN), 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (ferme[i] || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int src = i == 0 ? client : serveur;
        const int dst = i == 0 ? serveur : client;
        ssize_t n = recv(src, b.data(), b.size(), 0);
        if (n <= 0) {
          ferme[i] = true;
          shutdown(dst, SHUT_WR);
          continue;
        }
        bool coupe = false;
        {
          std::lock_guard<std::mutex> l(verrou);
          if (e.coupe_apres > 0 && e.restant > 0 && compte + n >= e.coupe_apres) {
            n = e.coupe_apres - compte;
            --e.restant;
            coupe = true;
          }
        }
        for (ssize_t fait = 0; fait < n;) {
          const ssize_t w = send(dst, b.data() + fait, static_cast<size_t>(n - fait), MSG_NOSIGNAL);
          if (w <= 0) break;
          fait += w;
        }
        compte += n;
        if (coupe) {
          ++coupures;
          const linger l{1, 0};  // reset, no FIN: both peers see the link break
          setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          setsockopt(serveur, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          close(client);
          close(serveur);
          return;
        }
      }
    }
    close(client);
    close(serveur);
  }

  void ecoute(Ecoute& e) {
    std::vector<pollfd> p(e.fds.size());
    while (!arret) {
      for (size_t i = 0; i < p.size(); ++i) p[i] = {e.fds[i], POLLIN, 0};
      if (poll(p.data(), p.size(), 100) <= 0) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if ((p[i].revents & POLLIN) == 0) continue;
        const int c = accept4(e.fds[i], nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        const sockaddr_in cible = e.cibles[i];
        std::lock_guard<std::mutex> l(verrou);
        fils.emplace_back([this, c, &e, cible] { relaie(c, e, cible); });
      }
    }
  }
};

ProxyCoupure::ProxyCoupure(const std::vector<Relais>& relais) : etat_(std::make_unique<Etat>()) {
  etat_->ecoutes.resize(relais.size());
  for (size_t i = 0; i < relais.size(); ++i) {
    Etat::Ecoute& e = etat_->ecoutes[i];
    e.coupe_apres = relais[i].coupe_apres;
    e.restant = relais[i].nb_coupures;
    for (int k = 0; k < relais[i].nb_ports; ++k) {
      sockaddr_in cible = Etat::adresse(relais[i].cible);
      cible.sin_port = htons(static_cast<uint16_t>(ntohs(cible.sin_port) + k));
      e.cibles.push_back(cible);
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      e.fds.push_back(fd);
      const int un = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
      sockaddr_in a = Etat::adresse(relais[i].ecoute);
      a.sin_port = htons(static_cast<uint16_t>(ntohs(a.sin_port) + k));
      if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
        throw std::runtime_error("relay cannot listen on " + relais[i].ecoute + " (+" + std::to_string(k) + ")");
    }
  }
  for (Etat::Ecoute& e : etat_->ecoutes) {
    Etat* etat = etat_.get();
    std::lock_guard<std::mutex> l(etat_->verrou);
    etat_->fils.emplace_back([etat, &e] { etat->ecoute(e); });
  }
}

ProxyCoupure::~ProxyCoupure() {
  etat_->arret = true;
  // Threads are added while listening: join until none is left.
  for (;;) {
    std::vector<std::thread> fils;
    {
      std::lock_guard<std::mutex> l(etat_->verrou);
      fils.swap(etat_->fils);
    }
    if (fils.empty()) break;
    for (std::thread& t : fils) t.join();
  }
  for (Etat::Ecoute& e : etat_->ecoutes)
    for (int fd : e.fds) close(fd);
}

int ProxyCoupure::coupures() const { return etat_->coupures; }

}  // namespace hubtest
