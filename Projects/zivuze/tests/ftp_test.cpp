// FTP collector and sender against real servers started once per test
// process: vsftpd in clear, explicit and implicit FTPS (default
// require_ssl_reuse; its PASV replies name an address that is not its own,
// which must not be used), OpenSSH's sshd with internal-sftp, and a relay
// that cuts connections for the resume cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "activite.h"
#include "bornes_reponse.h"
#include "ftp.h"
#include "horodate.h"
#include "mariadb.h"
#include "relais_tcp.h"
#include "repertoires_env.h"
#include "scriptserver.h"
#include "serveurs_ftp.h"
#include "sql.h"
#include "sql_interne.h"
#include "travail.h"

namespace fs = std::filesystem;
using hubtest::ServeurVsftpd;
using reptest::EnvRep;
using reptest::lit;
using reptest::texte;

namespace {

ServeurVsftpd& vsftpd(ServeurVsftpd::Mode m) {
  static std::unique_ptr<ServeurVsftpd> s[3];
  auto& p = s[static_cast<int>(m)];
  if (!p) p = std::make_unique<ServeurVsftpd>(m);
  return *p;
}

hubtest::ServeurSftp& sshd() {
  static hubtest::ServeurSftp s;
  return s;
}

// A file of n bytes that no shift or truncation leaves unchanged.
std::string motif(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Equal bytes, or a short account of the difference (never the bytes).
::testing::AssertionResult memes(const std::string& a, const std::string& b) {
  if (a == b) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size()
                                       << ", first difference at " << i;
}

// A relay of the control connection that, when the client makes a data port
// known (PORT), first connects to that port from another local address,
// 127.0.0.2, as a host watching the line could, sends bytes of its own and
// ends its sending; then it passes the command on to the server.
class IntrusActif {
 public:
  explicit IntrusActif(int port_serveur) : port_serveur_(port_serveur) {
    ecoute_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = adresse("127.0.0.1", 0);
    socklen_t l = sizeof a;
    if (bind(ecoute_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ecoute_, 4) != 0 ||
        getsockname(ecoute_, reinterpret_cast<sockaddr*>(&a), &l) != 0)
      throw std::runtime_error("relay cannot listen");
    port_ = ntohs(a.sin_port);
    fil_ = std::thread([this] { boucle(); });
  }
  ~IntrusActif() {
    arret_ = true;
    fil_.join();
    for (std::thread& t : relais_) t.join();
    for (int fd : intrus_) close(fd);
    close(ecoute_);
  }
  int port() const { return port_; }
  // Hostile connections made so far.
  size_t intrusions() {
    std::lock_guard<std::mutex> v(verrou_);
    return intrus_.size();
  }
  // Bytes that the client sent on the hostile connections before closing
  // them (-1 when one was left open).
  long recus_par_l_intrus() {
    std::lock_guard<std::mutex> v(verrou_);
    long total = 0;
    for (int fd : intrus_) {
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return -1;
        char b[4096];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        total += n;
      }
    }
    return total;
  }

 private:
  static sockaddr_in adresse(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  void boucle() {
    while (!arret_) {
      pollfd p{ecoute_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const int c = accept4(ecoute_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) relais_.emplace_back([this, c] { relaie(c); });
    }
  }
  // "port h1,h2,h3,h4,p1,p2": connects there from 127.0.0.2.
  void intrusion(const std::string& ligne) {
    int h[4], p[2];
    if (std::sscanf(ligne.c_str() + 5, "%d,%d,%d,%d,%d,%d", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6) return;
    const std::string ip = std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." +
                           std::to_string(h[3]);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in source = adresse("127.0.0.2", 0), cible = adresse(ip.c_str(), p[0] * 256 + p[1]);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&cible), sizeof cible) != 0) {
      close(fd);
      return;
    }
    const char faux[] = "DONNEES DE L'INTRUS\r\n";
    send(fd, faux, sizeof faux - 1, MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    std::lock_guard<std::mutex> v(verrou_);
    intrus_.push_back(fd);
  }
  void relaie(int client) {
    const int serveur = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = adresse("127.0.0.1", port_serveur_);
    if (connect(serveur, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      std::string ligne;
      char b[4096];
      while (!arret_) {
        pollfd p[2] = {{client, POLLIN, 0}, {serveur, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        if (p[1].revents != 0) {
          const ssize_t n = recv(serveur, b, sizeof b, 0);
          if (n <= 0 || send(client, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        if (p[0].revents != 0) {
          const ssize_t n = recv(client, b, sizeof b, 0);
          if (n <= 0) break;
          ligne.append(b, static_cast<size_t>(n));
          for (size_t fin; (fin = ligne.find("\r\n")) != std::string::npos; ligne.erase(0, fin + 2)) {
            if (strncasecmp(ligne.c_str(), "port ", 5) == 0) intrusion(ligne.substr(0, fin));
            if (send(serveur, ligne.data(), fin + 2, MSG_NOSIGNAL) != static_cast<ssize_t>(fin + 2)) break;
          }
        }
      }
    }
    close(serveur);
    close(client);
  }

  int port_serveur_, port_ = 0, ecoute_ = -1;
  std::atomic<bool> arret_{false};
  std::thread fil_;
  std::vector<std::thread> relais_;
  std::mutex verrou_;
  std::vector<int> intrus_;
};

class Ftp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.demarre()) << env.err();
    std::ofstream(env.dir() / (env.nom() + ".cnf"), std::ios::app)
        << "FtpAC=" << hubtest::pki_ftp().file("ca.pem").string() << "\r\n"
        << "SftpHotesConnus=" << sshd().hotes_connus().string() << "\r\n";
    TPS_horloge_sommeil_instantane(true);
  }
  void TearDown() override {
    reset_ftp();
    TPS_horloge_reelle();
  }

  // Columns of a row for a server.
  reptest::Valeurs ligne(int port, int mode, bool passif, const std::string& rep,
                         const std::string& type = "0") const {
    const bool sftp = mode >= 3;
    return {{"E_SERVEURFTP", "'127.0.0.1'"},
            {"E_NOMUTILFTP", lit(hubtest::FTP_UTILISATEUR)},
            {"E_MOTPASSEFTP", mode == 4 ? "''" : lit(hubtest::FTP_MOT_DE_PASSE)},
            {"E_FICHIERPPK", mode == 4 ? lit(sshd().cle().string()) : "''"},
            {"E_PORTFTP", lit(std::to_string(port))},
            {"E_MODEPASSIFFTP", passif ? "'1'" : "'0'"},
            {"E_TYPESERVFTP", lit(type)},
            {"E_MODESSL", lit(std::to_string(mode))},
            {"E_REPERT", lit(sftp ? (sshd().racine() / rep).string() : rep)},
            {"E_MODEBIN", "'1'"},
            {"E_TRACE", "0"}};
  }
  // The row's values with some added or replaced.
  static reptest::Valeurs avec(reptest::Valeurs v, const reptest::Valeurs& plus) {
    for (const auto& p : plus) {
      auto it = std::find_if(v.begin(), v.end(), [&](const auto& x) { return x.first == p.first; });
      if (it != v.end()) it->second = p.second;
      else v.push_back(p);
    }
    return v;
  }
  std::vector<std::string> resultat(const std::string& table, int e, const std::string& cols = "") {
    // Line breaks of S_LIBELLE written as \\r and \\n.
    return env.ligne("SELECT S_RESULT, S_NUMERR, REPLACE(REPLACE(S_LIBELLE, CHAR(13), '\\\\r'), CHAR(10), "
                     "'\\\\n'), IFNULL(FIC_ID, 'NULL')" +
                     (cols.empty() ? "" : ", " + cols) + " FROM " + table + " WHERE E_ID = " +
                     std::to_string(e) + " ORDER BY S_ID");
  }

  EnvRep env;
};

struct Cas {
  const char* nom;
  int mode;
  bool passif;
  ServeurVsftpd::Mode serveur;
};

// Each mode moves a file both ways: PRESFTP puts a stored file on the
// server, COLFTP takes it back (and deletes it there).
TEST_F(Ftp, DepotEtCollecteDansChaqueMode) {
  const Cas cas[] = {
      {"clair actif", 0, false, ServeurVsftpd::Mode::clair},
      {"clair passif", 0, true, ServeurVsftpd::Mode::clair},
      {"explicite protege passif", 2, true, ServeurVsftpd::Mode::explicite},
      {"explicite protege actif", 2, false, ServeurVsftpd::Mode::explicite},
      {"explicite donnees claires", 1, true, ServeurVsftpd::Mode::explicite},
      {"implicite protege passif", 2, true, ServeurVsftpd::Mode::implicite},
      {"sftp mot de passe", 3, true, ServeurVsftpd::Mode::clair},
      {"sftp cle", 4, false, ServeurVsftpd::Mode::clair},
  };
  int n = 0;
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const bool sftp = c.mode >= 3;
    const int port = sftp ? sshd().port() : vsftpd(c.serveur).port();
    const fs::path racine = sftp ? sshd().racine() : vsftpd(c.serveur).racine();
    const std::string rep = "boite" + std::to_string(++n);
    if (sftp) sshd().depose(rep + "/.garde", "");
    else vsftpd(c.serveur).depose(rep + "/.garde", "");
    const std::string octets = motif(300000 + n);
    const int fic = env.stocke(octets);

    const int e = env.entree("E_PRESFTP", avec(ligne(port, c.mode, c.passif, rep), {{"E_NOMFIC", "'releve.txt'"}}), fic);
    ASSERT_EQ(entree_PRESFTP(env.num()), 1) << env.err();
    auto r = resultat("S_PRESFTP", e, "S_NOMFIC, S_TAILFIC, S_SERVEURNOM, S_SERVEURPORT");
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0], "1") << r[2] << env.err() << (sftp ? sshd().log() : vsftpd(c.serveur).log());
    EXPECT_EQ(r[2], texte("Msg_Ftp_Depot"));
    EXPECT_EQ(r[3], std::to_string(fic));
    EXPECT_EQ(r[4], "releve.txt");
    EXPECT_EQ(r[5], std::to_string(octets.size()));
    EXPECT_EQ(r[6], "127.0.0.1");
    EXPECT_EQ(r[7], std::to_string(port));
    ASSERT_TRUE(memes(hubtest::read_file(racine / rep / "releve.txt"), octets));

    const int e2 = env.entree("E_COLFTP", avec(ligne(port, c.mode, c.passif, rep),
                                               {{"E_FILTRE", "'*.txt'"}, {"E_SUPPR", "'1'"}}));
    ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
    r = resultat("S_COLFTP", e2, "S_NOMFIC, S_TAILFIC, S_SERVEURREP");
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0], "1") << r[2] << env.err();
    EXPECT_EQ(r[2], texte("Msg_FicRecu"));
    EXPECT_EQ(r[4], "releve.txt");
    EXPECT_EQ(r[5], std::to_string(octets.size()));
    EXPECT_TRUE(memes(env.contenu(std::stoi(r[3])), octets));
    EXPECT_FALSE(fs::exists(racine / rep / "releve.txt"));
    EXPECT_FALSE(fs::exists(fichier_travail_moteur("colftp", 1, "dat")));
    EXPECT_FALSE(fs::exists(fichier_travail_moteur("presftp", 1, "dat")));
  }
  EXPECT_EQ(env.err().find(hubtest::FTP_MOT_DE_PASSE), std::string::npos);
}
// A folder in the listing is skipped, the files after it collected; a
// directory whose name holds quotes is read back from PWD's doubled quotes.
TEST_F(Ftp, DossiersDuSommaireEtGuillemetsDuPwd) {
  ServeurVsftpd& srv = vsftpd(ServeurVsftpd::Mode::clair);
  srv.depose("melange/a-dossier/dedans.txt", "D");
  srv.depose("melange/b.txt", "B");
  srv.depose("melange/c.txt", "CC");
  srv.depose("a \"b\" c/.garde", "");
  for (int passe = 0; passe < 2; ++passe) {
    SCOPED_TRACE(passe);
    const int e = env.entree("E_COLFTP", avec(ligne(srv.port(), 0, true, "melange"), {{"E_FILTRE", "'*'"}}));
    ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
    const auto r = env.lignes("SELECT S_RESULT, S_LIBELLE, S_NOMFIC FROM S_COLFTP WHERE E_ID = " +
                              std::to_string(e) + " ORDER BY S_ID");
    ASSERT_EQ(r.size(), 2u) << (r.empty() ? env.err() : r[0][1]);
    EXPECT_EQ(r[0][0] + r[0][2] + r[1][0] + r[1][2], "1b.txt1c.txt");
    EXPECT_TRUE(fs::exists(srv.racine() / "melange/a-dossier/dedans.txt"));
  }
  int code = 0;
  std::string message, pwd;
  ASSERT_EQ(FTP_ouvre_liaison(code, message, "127.0.0.1", hubtest::FTP_UTILISATEUR, hubtest::FTP_MOT_DE_PASSE, "",
                              std::to_string(srv.port()), "1", "", "", "", 0, "1", "", "", "", 0),
            0)
      << message;
  ASSERT_EQ(FTP_change_repertoire("a \"b\" c"), 0);
  ASSERT_EQ(FTP_repertoire_courant(pwd), 0);
  EXPECT_EQ(pwd.substr(pwd.rfind('/') + 1), "a \"b\" c") << pwd;
  FTP_ferme_liaison();
}

// An SFTP session refused (the server's key unknown, the user's key
// refused): the row names why, as the log does.
TEST_F(Ftp, SftpRefusNommeDansLaLigne) {
  hubtest::ServeurSftp inconnu;  // a server whose key the engine does not know
  hubtest::TempDir dir("sftpcle");
  const fs::path autre = dir / "autre_cle";
  ASSERT_EQ(hubtest::run("ssh-keygen -q -t ed25519 -N '' -f '" + autre.string() + "'"), 0);
  const struct {
    const char* cas;
    reptest::Valeurs valeurs;
    std::string cause;
  } cas[] = {
      {"server key unknown", ligne(inconnu.port(), 3, true, "x"),
       "Serveur 127.0.0.1 absent de " + sshd().hotes_connus().string()},
      {"user key refused", avec(ligne(sshd().port(), 4, true, "x"), {{"E_FICHIERPPK", lit(autre.string())}}),
       std::string("Authentification par cle refusee pour ") + hubtest::FTP_UTILISATEUR},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cas);
    const int e = env.entree("E_COLFTP", avec(c.valeurs, {{"E_FILTRE", "'*'"}}));
    ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
    const auto r = resultat("S_COLFTP", e);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0] + " " + r[1], "4 74002");
    EXPECT_EQ(r[2].rfind(std::string(texte("Err_Ftp_Connexion")) + " : " + c.cause, 0), 0u) << r[2];
    EXPECT_NE(env.err().find(c.cause), std::string::npos) << env.err();
    reset_ftp();
  }
}

// Bad logins, failed listings, missing files, repeated rows: each row ends
// with its own result and the engine goes on.
TEST_F(Ftp, ErreursEtCasLimites) {
  ServeurVsftpd& srv = vsftpd(ServeurVsftpd::Mode::clair);
  const int port = srv.port();
  srv.depose("lot/a.txt", "A");
  srv.depose("lot/b.txt", "BB");
  srv.depose("lot/c.dat", "CCC");
  srv.depose("seul/x.txt", "X");
  srv.depose("vide/.garde", "");
  const auto base = ligne(port, 0, true, "lot");
  using V = reptest::Valeurs;
  struct Erreur {
    const char* nom;
    V valeurs;
    std::vector<std::string> attendu;  // S_RESULT, S_NUMERR, S_LIBELLE of the last row
  } cas[] = {
      {"mauvais mot de passe", {{"E_MOTPASSEFTP", "'faux'"}, {"E_FILTRE", "'*'"}},
       {"4", "74002", texte("Err_Ftp_Connexion")}},
      {"numerotation impossible", {{"E_CONNEXIONRAS", "'modem-essai'"}, {"E_FILTRE", "'*'"}},
       {"4", "74001", formate_texte(texte("Err_Ras_Appel"), {"modem-essai"})}},
      {"repertoire absent", {{"E_REPERT", "'absent'"}, {"E_FILTRE", "'*'"}},
       {"4", "74003", texte("Err_Ftp_Sommaire")}},
      {"nom absent", {{"E_FILTRE", "'z.txt'"}}, {"2", "0", texte("Err_Ftp_NoFile")}},
      {"repertoire vide", {{"E_REPERT", "'vide'"}, {"E_FILTRE", "'*.txt'"}}, {"2", "0", texte("Err_Ftp_NoFile")}},
      {"type 2 absent", {{"E_TYPESERVFTP", "'2'"}, {"E_FILTRE", "'z.txt'"}}, {"2", "0", texte("Err_Ftp_NoFile")}},
  };
  for (const Erreur& c : cas) {
    SCOPED_TRACE(c.nom);
    const int e = env.entree("E_COLFTP", avec(base, c.valeurs));
    ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
    const auto r = resultat("S_COLFTP", e);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 3), c.attendu);
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_COLFTP WHERE E_ID = " + std::to_string(e)), "1\n");
  }
  // The bad login was tried three times (the pauses on the test clock).
  EXPECT_EQ(hubtest::compte(srv.log(), "FAIL LOGIN"), 3u);
  EXPECT_EQ(env.err().find("faux"), std::string::npos);

  // A mask: every matching file, one committed result each; a plain name
  // is looked for in the listing; a second identical row is only marked.
  const int masque = env.entree("E_COLFTP", avec(base, {{"E_FILTRE", "'*.txt'"}}));
  const int meme = env.entree("E_COLFTP", avec(base, {{"E_FILTRE", "'*.txt'"}}));
  const int nom = env.entree("E_COLFTP", avec(base, {{"E_FILTRE", "'c.dat'"}, {"E_SUPPR", "'1'"}}));
  // Kind 2 leaves the server in the directory: the row gives it in full.
  const int type2 = env.entree("E_COLFTP", avec(ligne(port, 0, false, (srv.racine() / "seul").string(), "2"),
                                                {{"E_FILTRE", "'x.txt'"}, {"E_SUPPR", "'1'"}}));
  ASSERT_EQ(entree_COLFTP(env.num()), 3) << env.err();
  EXPECT_EQ(env.lignes("SELECT S_RESULT, S_NOMFIC, S_TAILFIC FROM S_COLFTP WHERE E_ID = " + std::to_string(masque) +
                       " ORDER BY S_NOMFIC"),
            (std::vector<std::vector<std::string>>{{"1", "a.txt", "1"}, {"1", "b.txt", "2"}}));
  EXPECT_TRUE(resultat("S_COLFTP", meme).empty());
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_COLFTP WHERE E_ID = " + std::to_string(meme)), "1\n");
  EXPECT_EQ(resultat("S_COLFTP", nom, "S_NOMFIC")[4], "c.dat");
  EXPECT_FALSE(fs::exists(srv.racine() / "lot/c.dat"));
  EXPECT_TRUE(fs::exists(srv.racine() / "lot/a.txt"));
  const auto r2 = resultat("S_COLFTP", type2);
  ASSERT_EQ(r2.size(), 4u);
  EXPECT_EQ(r2[0], "1");
  EXPECT_EQ(env.contenu(std::stoi(r2[3])), "X");
  EXPECT_FALSE(fs::exists(srv.racine() / "seul/x.txt"));

  // Sender: a missing directory, a stored file that cannot be read, a name
  // that would end the command.
  const int fic = env.stocke("contenu");
  struct Depot {
    const char* nom;
    V valeurs;
    int fic_id;
    std::vector<std::string> attendu;
  } depots[] = {
      {"repertoire absent", {{"E_REPERT", "'absent'"}, {"E_NOMFIC", "'d.txt'"}}, fic,
       {"4", "75004", formate_texte(texte("Err_Emission"), {"d.txt"})}},
      {"nom sur deux lignes", {{"E_NOMFIC", lit("d.txt\ndele a.txt")}}, fic,
       {"4", "75004", formate_texte(texte("Err_Emission"), {"d.txt\\ndele a.txt"})}},
      {"fichier stocke absent", {{"E_NOMFIC", "'d.txt'"}}, 999999, {"4", "75003", ""}},
  };
  for (const Depot& c : depots) {
    SCOPED_TRACE(c.nom);
    const int e = env.entree("E_PRESFTP", avec(base, c.valeurs), c.fic_id);
    ASSERT_EQ(entree_PRESFTP(env.num()), 1) << env.err();
    auto r = resultat("S_PRESFTP", e);
    ASSERT_EQ(r.size(), 4u);
    if (c.attendu[2].empty()) r[2].clear();
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 3), c.attendu);
  }
  EXPECT_TRUE(fs::exists(srv.racine() / "lot/a.txt"));
  EXPECT_FALSE(fs::exists(srv.racine() / "lot/d.txt"));
}

// Interrupted transfers through a relay that cuts connections: a transfer
// cut up to three times is resumed and arrives whole; a fourth cut ends the
// row; server kind 1 is not resumed.
// Active mode: the data connection is taken from the server only. A host
// that connects first to the port made known by PORT (127.0.0.2 here) is
// closed unread and unserved, and the transfer goes on with the server's
// own connection, both ways, listing included.
TEST_F(Ftp, ActifRefuseUneConnexionDonneesEtrangere) {
  ServeurVsftpd& srv = vsftpd(ServeurVsftpd::Mode::clair);
  IntrusActif intrus(srv.port());
  const std::string octets = motif(200000);
  srv.depose("intrus/.garde", "");
  const int fic = env.stocke(octets);
  const int e = env.entree(
      "E_PRESFTP", avec(ligne(intrus.port(), 0, false, "intrus"), {{"E_NOMFIC", "'releve.txt'"}}), fic);
  ASSERT_EQ(entree_PRESFTP(env.num()), 1) << env.err();
  auto r = resultat("S_PRESFTP", e);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "1") << r[2] << env.err() << srv.log();
  EXPECT_TRUE(memes(hubtest::read_file(srv.racine() / "intrus" / "releve.txt"), octets));

  const int e2 = env.entree("E_COLFTP", avec(ligne(intrus.port(), 0, false, "intrus"), {{"E_FILTRE", "'*.txt'"}}));
  ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
  r = resultat("S_COLFTP", e2);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "1") << r[2] << env.err() << srv.log();
  EXPECT_TRUE(memes(env.contenu(std::stoi(r[3])), octets));

  // One intruder for the upload, the listing and the download: each closed
  // without a byte of ours, and logged.
  EXPECT_EQ(intrus.intrusions(), 3u);
  EXPECT_EQ(intrus.recus_par_l_intrus(), 0);
  const std::string err = env.err();
  size_t refus = 0;
  for (size_t p = 0; (p = err.find(texte("Err_Ftp_DonneesRefusees"), p)) != std::string::npos; ++p) ++refus;
  EXPECT_EQ(refus, 3u) << err;
  EXPECT_NE(err.find("127.0.0.2 / 127.0.0.1"), std::string::npos) << err;
}

// A refused server certificate (signed by itself, or made for another
// name), in explicit and implicit FTPS: the row and the log name the cause,
// and the server never sees the login.
TEST_F(Ftp, CertificatServeurRefuse) {
  const struct {
    const char* certificat;
    const char* raison;
  } certificats[] = {{"self-signed", "self-signed certificate"}, {"elsewhere", "hostname mismatch"}};
  for (const auto& c : certificats) {
    for (ServeurVsftpd::Mode m : {ServeurVsftpd::Mode::explicite, ServeurVsftpd::Mode::implicite}) {
      SCOPED_TRACE(std::string(c.certificat) + (m == ServeurVsftpd::Mode::implicite ? " implicite" : " explicite"));
      ServeurVsftpd srv(m, "127.0.0.1", c.certificat);
      srv.depose("lot/a.txt", "A");
      const std::string cause = std::string("certificat du serveur refus\xE9 : localhost : ") + c.raison;
      const reptest::Valeurs v = avec(ligne(srv.port(), 2, true, "lot"), {{"E_SERVEURFTP", "'localhost'"}});
      const int e = env.entree("E_COLFTP", avec(v, {{"E_FILTRE", "'*'"}}));
      ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
      EXPECT_EQ(env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_COLFTP WHERE E_ID = " + std::to_string(e)),
                (std::vector<std::string>{"4", "74002", std::string(texte("Err_Ftp_Connexion")) + " : " + cause}));
      const int fic = env.stocke("B");
      const int d = env.entree("E_PRESFTP", avec(v, {{"E_NOMFIC", "'b.txt'"}}), fic);
      ASSERT_EQ(entree_PRESFTP(env.num()), 1) << env.err();
      EXPECT_EQ(env.ligne("SELECT S_RESULT, S_LIBELLE FROM S_PRESFTP WHERE E_ID = " + std::to_string(d)),
                (std::vector<std::string>{"4", std::string(texte("Err_Ftp_Connexion")) + " : " + cause}));
      EXPECT_NE(env.err().find(cause), std::string::npos) << env.err();
      EXPECT_EQ(srv.log().find(hubtest::FTP_UTILISATEUR), std::string::npos) << srv.log();
      EXPECT_FALSE(fs::exists(srv.racine() / "lot" / "b.txt"));
    }
  }
}

TEST_F(Ftp, ReprisesApresCoupures) {
  // vsftpd on 127.0.0.3, reached through the relay on 127.0.0.1 (control
  // and passive port), so that the passive data connection goes through it.
  ServeurVsftpd clair(ServeurVsftpd::Mode::clair, "127.0.0.3");
  ServeurVsftpd ftps(ServeurVsftpd::Mode::explicite, "127.0.0.3");
  const std::string octets = motif(1500000);
  const long coupe = 300000;
  struct Reprise {
    const char* nom;
    int mode;
    bool depot;
    int coupures;
    std::string type;
    std::vector<std::string> attendu;  // S_RESULT, S_NUMERR, S_LIBELLE
  } cas[] = {
      {"ftp reception", 0, false, 1, "0", {"1", "0", texte("Msg_FicRecu")}},
      {"ftp depot", 0, true, 2, "0", {"1", "0", texte("Msg_Ftp_Depot")}},
      {"ftps reception", 2, false, 3, "0", {"1", "0", texte("Msg_FicRecu")}},
      {"ftps depot", 2, true, 1, "0", {"1", "0", texte("Msg_Ftp_Depot")}},
      {"sftp reception", 3, false, 1, "0", {"1", "0", texte("Msg_FicRecu")}},
      {"sftp depot", 4, true, 2, "0", {"1", "0", texte("Msg_Ftp_Depot")}},
      {"ftp reception coupee quatre fois", 0, false, 4, "0",
       {"4", "74004", formate_texte(texte("Err_Ftp_Reprise"), {"gros.bin"})}},
      {"ftp depot coupe quatre fois", 0, true, 4, "0",
       {"4", "75004", formate_texte(texte("Err_Ftp_Reprise_Em"), {"gros.bin"})}},
      {"type 1 sans reprise", 0, true, 1, "1",
       {"4", "75004", formate_texte(texte("Err_Emission"), {"gros.bin"})}},
  };
  int n = 0;
  for (const Reprise& c : cas) {
    SCOPED_TRACE(c.nom);
    const bool sftp = c.mode >= 3;
    ServeurVsftpd& srv = c.mode == 2 ? ftps : clair;
    const std::string rep = "reprise" + std::to_string(++n);
    std::vector<hubtest::ProxyCoupure::Relais> relais;
    int port = 0;
    fs::path racine;
    if (sftp) {
      port = hubtest::free_port();
      sshd().ajoute_hote("127.0.0.1", port);
      relais.push_back({"127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string(sshd().port()),
                        coupe, c.coupures});
      racine = sshd().racine();
      sshd().depose(rep + "/.garde", "");
    } else {
      port = srv.port();
      relais.push_back({"127.0.0.1:" + std::to_string(port), "127.0.0.3:" + std::to_string(port), 0, 0});
      relais.push_back({"127.0.0.1:" + std::to_string(srv.port_passif()),
                        "127.0.0.3:" + std::to_string(srv.port_passif()), coupe, c.coupures,
                        ServeurVsftpd::kPortsPassifs});
      racine = srv.racine();
      srv.depose(rep + "/.garde", "");
    }
    hubtest::ProxyCoupure proxy(relais);
    int e = 0;
    if (c.depot) {
      const int fic = env.stocke(octets);
      e = env.entree("E_PRESFTP", avec(ligne(port, c.mode, true, rep, c.type), {{"E_NOMFIC", "'gros.bin'"}}), fic);
      ASSERT_EQ(entree_PRESFTP(env.num()), 1) << env.err();
    } else {
      if (sftp) sshd().depose(rep + "/gros.bin", octets);
      else srv.depose(rep + "/gros.bin", octets);
      e = env.entree("E_COLFTP", avec(ligne(port, c.mode, true, rep, c.type), {{"E_FILTRE", "'gros.bin'"}}));
      ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
    }
    const auto r = resultat(c.depot ? "S_PRESFTP" : "S_COLFTP", e);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 3), c.attendu)
        << env.err() << (sftp ? sshd().log() : srv.log());
    EXPECT_EQ(proxy.coupures(), c.coupures) << env.err() << (sftp ? sshd().log() : srv.log());
    if (c.attendu[0] == "1") {
      if (c.depot) EXPECT_TRUE(memes(hubtest::read_file(racine / rep / "gros.bin"), octets));
      else EXPECT_TRUE(memes(env.contenu(std::stoi(r[3])), octets));
    }
    reset_ftp();
  }
}

// A download is kept only with the size the server announced (SIZE, else
// the file's line in a LIST listing, Unix or DOS form; SFTP's file size): a
// server that cuts the data and still answers 226 gives an error row, and
// the file is neither stored nor deleted. A text transfer may grow (LF sent
// as CR LF), never shrink. A server that gives no size at all (no SIZE, a
// listing of no known form or none) has the file stored under a warning
// row (it may be cut short) and kept on the server: the next run leaves it
// there, unread.
TEST_F(Ftp, TailleAnnonceeComparee) {
  const std::string gros = motif(50000);
  const std::string texte_lf = std::string(4000, 'x') + "\nfin\n";
  // Without line ends: the same in either type (kind 1 is sent no TYPE).
  std::string plat = gros;
  std::replace(plat.begin(), plat.end(), '\n', 'x');
  enum Issue { erreur, recu, garde };
  using Reglages = std::vector<std::pair<std::string, std::string>>;
  struct Cas {
    const char* nom;
    long coupe;            // bytes the server sends of each file (0: all)
    std::string type, bin, fichier, octets;
    Reglages reglages;     // how the server takes SIZE and LIST
    Issue issue;
    std::string attendu;   // stored bytes
  } cas[] = {
      {"binaire coupe", 1000, "0", "1", "gros.bin", gros, {}, erreur, ""},
      {"type 2 coupe", 1000, "2", "1", "gros.bin", gros, {}, erreur, ""},
      {"texte coupe", 1000, "0", "0", "texte.txt", texte_lf, {}, erreur, ""},
      {"texte LF en CR LF", 0, "0", "0", "texte.txt", texte_lf, {}, recu,
       std::string(4000, 'x') + "\r\nfin\r\n"},
      {"sans SIZE, liste ls, coupe", 1000, "0", "1", "gros.bin", gros, {{"size", "non"}}, erreur, ""},
      {"SIZE refuse en texte, liste ls, coupe", 1000, "0", "0", "texte.txt", texte_lf, {{"size", "ascii"}}, erreur,
       ""},
      {"sans SIZE, liste DOS, coupe", 1000, "2", "1", "gros.bin", gros, {{"size", "non"}, {"list", "dos"}}, erreur,
       ""},
      {"sans SIZE, liste ls, entier", 0, "0", "1", "gros.bin", gros, {{"size", "non"}}, recu, gros},
      {"sans SIZE, liste illisible, coupe", 1000, "0", "1", "gros.bin", gros,
       {{"size", "non"}, {"list", "illisible"}}, garde, gros.substr(0, 1000)},
      {"type 1 sans LIST, coupe", 1000, "1", "1", "plat.bin", plat, {{"list", "non"}}, garde, plat.substr(0, 1000)},
      {"sans SIZE ni MDTM ni LIST, entier", 0, "0", "1", "gros.bin", gros,
       {{"size", "non"}, {"mdtm", "non"}, {"list", "non"}}, garde, gros},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    hubtest::ServeurFtpFautes srv(c.coupe);
    for (const auto& [commande, mode] : c.reglages) srv.regle(commande, mode);
    srv.depose("sortant/" + c.fichier, c.octets);
    const int avant = std::stoi(env.q("SELECT COUNT(*) FROM FICHIER"));
    const auto valeurs = avec(ligne(srv.port(), 0, true, "/sortant", c.type),
                              {{"E_FILTRE", lit(c.fichier)}, {"E_SUPPR", "'1'"}, {"E_MODEBIN", lit(c.bin)}});
    const int e = env.entree("E_COLFTP", valeurs);
    ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
    const auto r = resultat("S_COLFTP", e);
    ASSERT_EQ(r.size(), 4u);
    if (c.issue == erreur) {
      EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 3),
                (std::vector<std::string>{"4", "74004",
                                          formate_texte(texte("Err_Ftp_Taille"),
                                                        {c.fichier, "1000", std::to_string(c.octets.size())})}));
      EXPECT_EQ(std::stoi(env.q("SELECT COUNT(*) FROM FICHIER")), avant);
      EXPECT_EQ(hubtest::read_file(srv.racine() / "sortant" / c.fichier), c.octets);
      EXPECT_EQ(srv.commandes("DELE"), 0u) << srv.journal();
    } else if (c.issue == recu) {
      EXPECT_EQ(r[0], "1") << r[2];
      EXPECT_EQ(r[2], texte("Msg_FicRecu"));
      EXPECT_EQ(env.contenu(std::stoi(r[3])), c.attendu);
      EXPECT_FALSE(fs::exists(srv.racine() / "sortant" / c.fichier));
    } else {
      EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 3),
                (std::vector<std::string>{"3", "74004", texte("Msg_Ftp_SansTailleConserve")}));
      EXPECT_EQ(env.contenu(std::stoi(r[3])), c.attendu);
      EXPECT_EQ(hubtest::read_file(srv.racine() / "sortant" / c.fichier), c.octets);
      EXPECT_EQ(srv.commandes("DELE"), 0u) << srv.journal();
      // Kept on the server: the next run neither stores it again nor says
      // anything of it.
      reset_ftp();
      const int e2 = env.entree("E_COLFTP", valeurs);
      ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
      EXPECT_EQ(env.lignes("SELECT S_RESULT, S_LIBELLE FROM S_COLFTP WHERE E_ID = " + std::to_string(e2)),
                (std::vector<std::vector<std::string>>{{"2", texte("Err_Ftp_NoFile")}}));
      EXPECT_EQ(std::stoi(env.q("SELECT COUNT(*) FROM FICHIER")), avant + 1);
      EXPECT_EQ(hubtest::read_file(srv.racine() / "sortant" / c.fichier), c.octets);
      // Known by its time (MDTM) it is not read again; a server that gives
      // none has its bytes compared.
      const bool date = c.type != "1" && std::find(c.reglages.begin(), c.reglages.end(),
                                                   std::pair<std::string, std::string>{"mdtm", "non"}) ==
                                             c.reglages.end();
      EXPECT_EQ(srv.commandes("RETR"), date ? 1u : 2u) << srv.journal();
      env.q("DELETE FROM SUPPR_DISTANTE");
    }
    reset_ftp();
  }
  // SFTP gives a file's size too: a file that is not what its size says
  // (this one, of /proc, says 0 bytes and holds some) is not kept.
  const int e = env.entree("E_COLFTP", avec(ligne(sshd().port(), 3, true, "x"),
                                            {{"E_REPERT", "'/proc/sys/kernel'"}, {"E_FILTRE", "'ostype'"}}));
  ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
  const auto r = resultat("S_COLFTP", e);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{r[0], r[1]}), (std::vector<std::string>{"4", "74004"})) << r[2];
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM SUPPR_DISTANTE"), "0\n");
}

// Answers that never end: a listing, a download that goes on past the
// size announced, a reply of endless continuation lines. Each ends the row
// with its error soon, the file neither stored nor deleted on the server.
TEST_F(Ftp, ReponsesSansFin) {
  const std::string fichier = motif(10000);
  struct Cas {
    const char* commande;
    int numerr;
    long envoye_max;  // bytes the server may have sent before the client left
  } cas[] = {
      {"nlst", 74003, 64L << 20},
      {"retr", 74004, 16L << 20},
      {"size", 74004, 16L << 20},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.commande);
    hubtest::ServeurFtpFautes srv;
    srv.depose("sortant/a.bin", fichier);
    srv.sans_fin(c.commande);
    const int avant = std::stoi(env.q("SELECT COUNT(*) FROM FICHIER"));
    const int e = env.entree("E_COLFTP", avec(ligne(srv.port(), 0, true, "/sortant"),
                                              {{"E_FILTRE", "'*.bin'"}, {"E_SUPPR", "'1'"}}));
    ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
    const auto r = resultat("S_COLFTP", e);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{r[0], r[1]}), (std::vector<std::string>{"4", std::to_string(c.numerr)}))
        << r[2];
    EXPECT_EQ(std::stoi(env.q("SELECT COUNT(*) FROM FICHIER")), avant);
    EXPECT_TRUE(memes(hubtest::read_file(srv.racine() / "sortant/a.bin"), fichier));
    EXPECT_EQ(srv.commandes("DELE"), 0u);
    reset_ftp();
    // The server saw the client leave, long before its own bound.
    std::string j;
    for (int i = 0; i < 200 && (j = srv.journal()).find("envoye ") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(j.find("envoye "), std::string::npos) << j;
    EXPECT_LT(std::stol(j.substr(j.find("envoye ") + 7)), c.envoye_max);
  }
}

// The same over SFTP: a listing that never ends, a download that goes on
// past the size the server gives the file.
TEST_F(Ftp, ReponsesSftpSansFin) {
  struct Cas {
    const char* sans_fin;
    int numerr;
    long envoye_max;
  } cas[] = {
      {"ls", 74003, 64L << 20},
      {"read", 74004, 16L << 20},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.sans_fin);
    hubtest::ServeurSftp srv(c.sans_fin);
    // The engine knows this server's key beside the usual one's.
    hubtest::write_file(sshd().hotes_connus(), hubtest::read_file(sshd().hotes_connus()) +
                                                   hubtest::read_file(srv.hotes_connus()));
    const int avant = std::stoi(env.q("SELECT COUNT(*) FROM FICHIER"));
    const int e = env.entree("E_COLFTP", avec(ligne(srv.port(), 3, true, "sortant"),
                                              {{"E_FILTRE", "'*.bin'"}, {"E_SUPPR", "'1'"}}));
    ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
    const auto r = resultat("S_COLFTP", e);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{r[0], r[1]}), (std::vector<std::string>{"4", std::to_string(c.numerr)}))
        << r[2];
    EXPECT_EQ(std::stoi(env.q("SELECT COUNT(*) FROM FICHIER")), avant);
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM SUPPR_DISTANTE"), "0\n");
    reset_ftp();
    std::string j;
    for (int i = 0; i < 200 && (j = srv.journal()).find("envoye ") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(j.find("envoye "), std::string::npos) << j << srv.log();
    EXPECT_LT(std::stol(j.substr(j.find("envoye ") + 7)), c.envoye_max);
  }
}

// A deletion the server refuses is one warning row beside the file's own
// row, citing the server's reply; the file is left on the server and
// neither collected again nor, while its size and time stay, downloaded.
// The same name with another time is a new file; once gone from the server
// the record goes. Kind 2 (a named file, no listing) and kind 0 from a
// server written from RFC 959, vsftpd and sshd refusing in a folder the
// user may not write. A server that gives a size but no time (no MDTM, or
// kind 1, which is sent neither SIZE nor MDTM and lists the size) has the
// bytes compared: a new version of the same size is collected.
TEST_F(Ftp, SuppressionRefuseeNeRecollectePas) {
  hubtest::ServeurFtpFautes pair0, pair2, pair_sans_mdtm, pair1;
  pair_sans_mdtm.regle("mdtm", "non");
  ServeurVsftpd& vs = vsftpd(ServeurVsftpd::Mode::clair);
  struct Cas {
    const char* nom;
    int port, mode;
    std::string type, rep;
    fs::path dossier;  // the folder on disk
    std::string raison;
    hubtest::ServeurFtpFautes* pair;
    bool date;  // the server gives the file's time: a kept file is not read again
  } cas[] = {
      {"type 0", pair0.port(), 0, "0", "/sortant", pair0.racine() / "sortant", "(550 suppression interdite)", &pair0,
       true},
      {"type 2", pair2.port(), 0, "2", "/sortant", pair2.racine() / "sortant", "(550 suppression interdite)", &pair2,
       true},
      {"sans MDTM", pair_sans_mdtm.port(), 0, "0", "/sortant", pair_sans_mdtm.racine() / "sortant",
       "(550 suppression interdite)", &pair_sans_mdtm, false},
      {"type 1", pair1.port(), 0, "1", "/sortant", pair1.racine() / "sortant", "(550 suppression interdite)", &pair1,
       false},
      {"vsftpd", vs.port(), 0, "0", "refus", vs.racine() / "refus", "(550 Delete operation failed.)", nullptr, true},
      {"sftp", sshd().port(), 3, "0", "refus", sshd().racine() / "refus", " (statut 3)", nullptr, true},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const fs::path fichier = c.dossier / "ordre.dat";
    auto depose = [&](const std::string& octets, fs::file_time_type quand) {
      fs::permissions(c.dossier, fs::perms::owner_all, fs::perm_options::add);
      if (c.pair != nullptr) c.pair->depose("sortant/ordre.dat", octets);
      else if (c.mode == 3) sshd().depose("refus/ordre.dat", octets);
      else vs.depose("refus/ordre.dat", octets);
      fs::last_write_time(fichier, quand);
      // The user may no longer delete in the folder.
      if (c.pair != nullptr) c.pair->dele("refuse");
      else fs::permissions(c.dossier, fs::perms::owner_write, fs::perm_options::remove);
    };
    const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::create_directories(c.dossier);
    depose("ORDRE DE PAIEMENT 1", t0);
    const auto valeurs = avec(ligne(c.port, c.mode, true, c.rep, c.type),
                              {{"E_FILTRE", "'ordre.dat'"}, {"E_SUPPR", "'1'"}});
    auto passe = [&]() {
      const int e = env.entree("E_COLFTP", valeurs);
      EXPECT_EQ(entree_COLFTP(env.num()), 1) << env.err();
      reset_ftp();
      return env.lignes("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_COLFTP WHERE E_ID = " + std::to_string(e) +
                        " ORDER BY S_ID");
    };
    using Lignes = std::vector<std::vector<std::string>>;
    const std::string refus = formate_texte(texte("Err_Ftp_Conserve"), {"ordre.dat", "\x01"});
    const std::string avant = refus.substr(0, refus.find('\x01')), apres = refus.substr(refus.find('\x01') + 1);
    auto recu_et_refuse = [&](const Lignes& l) {
      ASSERT_EQ(l.size(), 2u);
      EXPECT_EQ(l[0], (std::vector<std::string>{"1", "0", texte("Msg_FicRecu")}));
      EXPECT_EQ((std::vector<std::string>{l[1][0], l[1][1]}), (std::vector<std::string>{"3", "74007"}));
      // The reply to the deletion, and nothing else, is cited.
      const std::string& t = l[1][2];
      EXPECT_TRUE(t.rfind(avant, 0) == 0 && t.size() > avant.size() + apres.size() &&
                  t.compare(t.size() - apres.size(), apres.size(), apres) == 0 &&
                  t.find(c.raison) != std::string::npos)
          << t;
    };
    recu_et_refuse(passe());
    // Left alone: no row but "no file"; known by its time, not read again.
    EXPECT_EQ(passe(), (Lignes{{"2", "0", texte("Err_Ftp_NoFile")}}));
    if (c.pair != nullptr) {
      EXPECT_EQ(c.pair->commandes("RETR"), c.date ? 1u : 2u) << c.pair->journal();
    }
    // Another file under that name, of the same size: collected, whether
    // its time changed or not.
    depose("ORDRE DE PAIEMENT 2", c.date ? t0 + std::chrono::hours(1) : t0);
    recu_et_refuse(passe());
    EXPECT_EQ(passe(), (Lignes{{"2", "0", texte("Err_Ftp_NoFile")}}));
    // Gone from the server: so goes the record.
    fs::permissions(c.dossier, fs::perms::owner_all, fs::perm_options::add);
    fs::remove(fichier);
    EXPECT_EQ(passe(), (Lignes{{"2", "0", texte("Err_Ftp_NoFile")}}));
    std::vector<std::string> stockes;
    for (const auto& r : env.lignes("SELECT FIC_ID FROM S_COLFTP WHERE S_RESULT = 1 ORDER BY S_ID"))
      stockes.push_back(env.contenu(std::stoi(r[0])));
    EXPECT_EQ(stockes, (std::vector<std::string>{"ORDRE DE PAIEMENT 1", "ORDRE DE PAIEMENT 2"}));
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM SUPPR_DISTANTE"), "0\n");
    env.q("DELETE FROM S_COLFTP");
  }
}

// An SFTP upload whose last byte was written but whose status never came
// (the connection broke) may be whole at the server: when taking it up
// again fails, the row says the file may have been delivered and records
// it, so that no backup step sends it.
TEST_F(Ftp, DepotSftpCoupeApresLeDernierOctet) {
  hubtest::ServeurSftp srv("coupe");
  hubtest::write_file(sshd().hotes_connus(),
                      hubtest::read_file(sshd().hotes_connus()) + hubtest::read_file(srv.hotes_connus()));
  const std::string octets = motif(200000);
  const int e = env.entree("E_PRESFTP",
                           avec(ligne(srv.port(), 3, true, "x"),
                                {{"E_NOMFIC", "'f.bin'"}, {"E_REPERT", lit(srv.racine().string())}}),
                           env.stocke(octets));
  ASSERT_EQ(entree_PRESFTP(env.num()), 1) << env.err();
  EXPECT_EQ(srv.journal(), "coupe\n");
  EXPECT_TRUE(memes(hubtest::read_file(srv.racine() / "f.bin"), octets));
  const auto r = resultat("S_PRESFTP", e);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{r[0], r[1]}), (std::vector<std::string>{"4", "75004"}));
  EXPECT_TRUE(r[2].ends_with(std::string(" : ") + texte("Err_Ftp_IssueInconnue"))) << r[2];
  EXPECT_EQ(env.q("SELECT E_ENVOI FROM E_PRESFTP WHERE E_ID = " + std::to_string(e)), "2\n");
  reset_ftp();
}

// A deletion that got no answer (the connection lost at DELE, as when the
// engine dies there), or was never asked, is warned about and done by the
// next run, which does not collect the file again. A file that is back
// under that name with other bytes is a new file; one that is gone ends
// the record.
TEST_F(Ftp, SuppressionDueFaiteAuPassageSuivant) {
  hubtest::ServeurFtpFautes srv;
  const auto valeurs = avec(ligne(srv.port(), 0, true, "/sortant"), {{"E_FILTRE", "'*.dat'"}, {"E_SUPPR", "'1'"}});
  auto passe = [&](const std::string& dele) {
    srv.dele(dele);
    const int e = env.entree("E_COLFTP", valeurs);
    EXPECT_EQ(entree_COLFTP(env.num()), 1) << env.err();
    reset_ftp();
    return env.lignes("SELECT S_RESULT, S_NUMERR, IFNULL(S_NOMFIC, '') FROM S_COLFTP WHERE E_ID = " + std::to_string(e) +
                      " ORDER BY S_ID");
  };
  using Lignes = std::vector<std::vector<std::string>>;
  srv.depose("sortant/a.dat", "A1");
  EXPECT_EQ(passe("coupe"), (Lignes{{"1", "0", "a.dat"}, {"3", "74007", "a.dat"}}));
  EXPECT_EQ(env.q("SELECT S_LIBELLE FROM S_COLFTP WHERE S_RESULT = 3 AND S_NOMFIC = 'a.dat'"),
            formate_texte(texte("Err_Ftp_Nonsuppr"), {"a.dat", texte("Msg_Ftp_SansReponse")}) + "\n");
  EXPECT_EQ(passe(""), (Lignes{{"2", "0", ""}}));
  EXPECT_FALSE(fs::exists(srv.racine() / "sortant/a.dat"));

  // Owed again, then replaced by other bytes: collected as a new file.
  srv.depose("sortant/b.dat", "B1");
  passe("coupe");
  srv.depose("sortant/b.dat", "B2 nouveau");
  EXPECT_EQ(passe(""), (Lignes{{"1", "0", "b.dat"}}));
  // Owed again, then gone.
  srv.depose("sortant/c.dat", "C1");
  passe("coupe");
  fs::remove(srv.racine() / "sortant/c.dat");
  EXPECT_EQ(passe(""), (Lignes{{"2", "0", ""}}));
  // Never asked (the folder cannot be entered once the file is read): said
  // so, without the reply of a command that is not the deletion, and owed.
  srv.depose("sortant/d.dat", "D1");
  srv.regle("cwd", "apres_retr");
  const size_t deles = srv.commandes("DELE");
  EXPECT_EQ(passe(""), (Lignes{{"1", "0", "d.dat"}, {"3", "74007", "d.dat"}}));
  EXPECT_EQ(srv.commandes("DELE"), deles) << srv.journal();
  EXPECT_EQ(env.q("SELECT S_LIBELLE FROM S_COLFTP WHERE S_RESULT = 3 AND S_NOMFIC = 'd.dat'"),
            formate_texte(texte("Err_Ftp_Nonsuppr"), {"d.dat", texte("Msg_Ftp_NonDemandee")}) + "\n");
  srv.regle("cwd", "");
  EXPECT_EQ(passe(""), (Lignes{{"2", "0", ""}}));

  std::vector<std::string> stockes;
  for (const auto& r : env.lignes("SELECT FIC_ID FROM S_COLFTP WHERE S_RESULT = 1 ORDER BY S_ID"))
    stockes.push_back(env.contenu(std::stoi(r[0])));
  EXPECT_EQ(stockes, (std::vector<std::string>{"A1", "B1", "B2 nouveau", "C1", "D1"}));
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM SUPPR_DISTANTE"), "0\n");
  EXPECT_TRUE(fs::is_empty(srv.racine() / "sortant"));
}

// The commit that stores a collected file and records its deletion gets no
// answer (held on its way past the read time-out): nothing is deleted on a
// guess. When the server carries it out afterwards, the next run deletes
// the file it finds recorded instead of storing it again; when it never
// does, the next run collects the file once.
TEST_F(Ftp, CommitSansReponseNiSupprimeNiRecollecte) {
  // Short enough to wait out, long enough for the other statements on a
  // loaded machine of two cores.
  sql_FixeDelaisMysql({10, 5, 5});
  struct Remise {
    ~Remise() { sql_FixeDelaisMysql({}); }
  } remise;
  hubtest::ServeurFtpFautes srv;
  const auto valeurs = avec(ligne(srv.port(), 0, true, "/sortant"), {{"E_FILTRE", "'*.dat'"}, {"E_SUPPR", "'1'"}});
  const std::string directe = env.moteur().url().substr(env.moteur().url().find(':') + 1);
  using Lignes = std::vector<std::vector<std::string>>;
  for (const bool arrive : {true, false}) {
    SCOPED_TRACE(arrive ? "the commit lands afterwards" : "the commit never lands");
    env.q("DELETE FROM S_COLFTP");
    fs::remove(env.moteur().fichier_err(env.nom()));
    srv.depose("sortant/a.dat", arrive ? "A1" : "A2");
    const size_t deles = srv.commandes("DELE");
    {
      const std::string packet_commit("\x07\x00\x00\x00\x03" "COMMIT", 11);
      hubtest::RelaisTcp relais(hubtest::mariadb().port(), packet_commit, hubtest::RelaisTcp::Mode::differe);
      std::string url = directe;
      const std::string port = std::to_string(hubtest::mariadb().port());
      for (size_t p; (p = url.find(port)) != std::string::npos;) url.replace(p, port.size(), std::to_string(relais.port()));
      ASSERT_EQ(sql_Deconnecte(), 0);
      ASSERT_EQ(sql_Connecte(url.c_str()), 0) << sql_ErreurBase();
      env.entree("E_COLFTP", valeurs);
      EXPECT_EQ(entree_COLFTP(env.num()), -1);
      reset_ftp();
      EXPECT_TRUE(relais.arrete());
      EXPECT_NE(env.err().find(texte("Err_Sql_IssueInconnue")), std::string::npos) << env.err();
      EXPECT_EQ(srv.commandes("DELE"), deles) << srv.journal();
      EXPECT_TRUE(fs::exists(srv.racine() / "sortant/a.dat"));
      if (arrive) {
        relais.lache();
        for (int i = 0; i < 200 && env.q("SELECT COUNT(*) FROM S_COLFTP") != "1\n"; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_EQ(sql_Deconnecte(), 0);
    }
    // Once the held session is gone on the server (a restarted engine waits
    // for it with its service lock).
    for (int i = 0; i < 200 && env.q("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = " +
                                     lit(env.moteur().base()) + " AND ID <> CONNECTION_ID()") != "0\n";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(sql_Connecte(directe.c_str()), 0) << sql_ErreurBase();
    env.entree("E_COLFTP", valeurs);
    EXPECT_GE(entree_COLFTP(env.num()), 1) << env.err();
    reset_ftp();
    // The row left pending collects the file, the next one is the same
    // collection; a row ended by the late commit leaves the deletion only.
    EXPECT_EQ(env.lignes("SELECT S_RESULT, S_NUMERR, IFNULL(S_NOMFIC, '') FROM S_COLFTP ORDER BY S_ID"),
              arrive ? (Lignes{{"1", "0", "a.dat"}, {"2", "0", ""}}) : (Lignes{{"1", "0", "a.dat"}}));
    std::vector<std::string> stockes;
    for (const auto& r : env.lignes("SELECT FIC_ID FROM S_COLFTP WHERE S_RESULT = 1"))
      stockes.push_back(env.contenu(std::stoi(r[0])));
    EXPECT_EQ(stockes, (std::vector<std::string>{arrive ? "A1" : "A2"}));
    EXPECT_EQ(srv.commandes("DELE"), deles + 1) << srv.journal();
    EXPECT_FALSE(fs::exists(srv.racine() / "sortant/a.dat"));
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM SUPPR_DISTANTE"), "0\n");
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFTP WHERE E_ETATTRAIT = 0"), "0\n");
  }
}


// A folder or name of the row with a line end or a NUL never reaches the
// control connection: it would end the command and start another one (a
// DELE of a file nobody asked to delete), or name another file. The row
// ends in error; nothing else is asked of the server.
TEST_F(Ftp, ValeurAvecFinDeLigneRefusee) {
  hubtest::ServeurFtpFautes srv;
  const struct {
    const char* cas;
    std::string type, repert, filtre;  // SQL expressions
  } cas[] = {
      {"named file", "'2'", "'/sortant'", "CONCAT('a.dat', CHAR(13), CHAR(10), 'DELE b.dat')"},
      {"named file, bare LF", "'2'", "'/sortant'", "CONCAT('a.dat', CHAR(10), 'DELE b.dat')"},
      {"folder", "'0'", "CONCAT('/sortant', CHAR(13), CHAR(10), 'DELE b.dat')", "'*.dat'"},
      {"named file cut by a NUL", "'2'", "'/sortant'", "CONCAT('b.dat', CHAR(0), '.bis')"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cas);
    env.q("DELETE FROM S_COLFTP");
    srv.depose("sortant/a.dat", "A");
    srv.depose("sortant/b.dat", "B");
    const size_t deles = srv.commandes("DELE"), retrs = srv.commandes("RETR");
    const int e = env.entree("E_COLFTP", avec(ligne(srv.port(), 0, true, "/sortant", ""),
                                              {{"E_TYPESERVFTP", c.type}, {"E_REPERT", c.repert},
                                               {"E_FILTRE", c.filtre}, {"E_SUPPR", "'0'"}}));
    EXPECT_GE(entree_COLFTP(env.num()), 0) << env.err();
    reset_ftp();
    EXPECT_EQ(srv.commandes("DELE"), deles) << srv.journal();
    EXPECT_EQ(srv.commandes("RETR"), retrs) << srv.journal();
    EXPECT_TRUE(fs::exists(srv.racine() / "sortant/b.dat"));
    EXPECT_EQ(env.q("SELECT S_RESULT FROM S_COLFTP WHERE E_ID = " + std::to_string(e)), "4\n");
  }
}


// The client's word on a deletion is the reply to DELE alone: a DELE never
// sent (the folder refused) has none, not the reply of the folder change
// made around it.
TEST_F(Ftp, SuppressionNeCiteQueLaReponseADele) {
  hubtest::ServeurFtpFautes srv;
  srv.depose("sortant/a.dat", "A");
  srv.regle("cwd", "apres_retr");
  int code = 0;
  std::string message;
  ASSERT_EQ(FTP_ouvre_liaison(code, message, "127.0.0.1", hubtest::FTP_UTILISATEUR, hubtest::FTP_MOT_DE_PASSE, "",
                              std::to_string(srv.port()), "1", "", "", "", 0, "1", "", "", "", 0),
            0)
      << message;
  ASSERT_EQ(FTP_recupere_passif((env.tmp() / "a.dat").string(), "/sortant", "a.dat", 1, 0), 0);
  EXPECT_EQ(FTP_supprime("/sortant", "a.dat"), FTP_NON_ENVOYE);
  EXPECT_EQ(session_ftp().reponse, "");
  srv.regle("cwd", "");
  srv.dele("refuse");
  EXPECT_EQ(FTP_supprime("/sortant", "a.dat"), FTP_REFUSE);
  EXPECT_EQ(session_ftp().reponse, "550 suppression interdite");
  EXPECT_EQ(srv.commandes("DELE"), 1u) << srv.journal();
}

// A file written anew under its name while it is collected. Once read,
// before its deletion: the new version is not deleted with the one stored,
// and the next run collects it (and deletes it). Between a cut and its
// resume: the new version's bytes are not put after the old one's, the
// file is taken again from its start, also when the new version has the
// same size and the server gives no time.
TEST_F(Ftp, FichierRemplacePendantLaCollecte) {
  using Lignes = std::vector<std::vector<std::string>>;
  struct Cas {
    const char* nom;
    std::string retr, type;
    bool mdtm;
    Lignes seconde;                 // rows of the second run
    std::vector<std::string> stockes;
  } cas[] = {
      {"lu puis remplace", "remplace", "0", true, {{"1", "a.dat"}}, {"VERSION 1", "NOUVELLE VERSION 1"}},
      {"lu puis remplace, type 2", "remplace", "2", true, {{"1", "a.dat"}}, {"VERSION 1", "NOUVELLE VERSION 1"}},
      {"remplace avant la reprise", "interrompt", "0", true, {{"2", "NULL"}}, {"NOUVELLE VERSION 1"}},
      {"remplace avant la reprise, meme taille, sans MDTM", "interrompt_meme_taille", "0", false, {{"2", "NULL"}},
       {"1 NOISREV"}},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    hubtest::ServeurFtpFautes srv;
    srv.depose("sortant/a.dat", "VERSION 1");
    srv.regle("retr", c.retr);
    if (!c.mdtm) srv.regle("mdtm", "non");
    const auto valeurs =
        avec(ligne(srv.port(), 0, true, "/sortant", c.type), {{"E_FILTRE", "'a.dat'"}, {"E_SUPPR", "'1'"}});
    for (int passe = 0; passe < 2; ++passe) {
      const int e = env.entree("E_COLFTP", valeurs);
      ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
      reset_ftp();
      EXPECT_EQ(env.lignes("SELECT S_RESULT, IFNULL(S_NOMFIC, 'NULL') FROM S_COLFTP WHERE E_ID = " + std::to_string(e)),
                (passe == 0 ? Lignes{{"1", "a.dat"}} : c.seconde));
    }
    EXPECT_EQ(srv.commandes("DELE"), 1u) << srv.journal();
    std::vector<std::string> stockes;
    for (const auto& r : env.lignes("SELECT FIC_ID FROM S_COLFTP WHERE S_RESULT = 1 ORDER BY S_ID"))
      stockes.push_back(env.contenu(std::stoi(r[0])));
    EXPECT_EQ(stockes, c.stockes);
    EXPECT_FALSE(fs::exists(srv.racine() / "sortant/a.dat"));
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM SUPPR_DISTANTE"), "0\n");
    env.q("DELETE FROM S_COLFTP");
  }
}

// A control reply that never ends (continuation lines every 10 ms, or one
// line trickled a byte at a time) ends each of the three tries at the
// reply's bounds (here 50 lines or 1 s), and the row says why.
TEST_F(Ftp, AccueilSansFinBorne) {
  const BornesReponse garde = bornes_reponse();
  bornes_reponse() = BornesReponse{50, 256L * 1024, 10};
  const auto sans_arret = [](hubtest::ScriptConn& c, const std::string& debut, const std::string& texte, int pause_ms) {
    c.send(debut);
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < fin && c.send(texte)) usleep(pause_ms * 1000);
  };
  // Over TLS, the head of a 16 KiB record, then its bytes one by one.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, hubtest::pki_ftp().file("server.pem").c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, hubtest::pki_ftp().file("server.key").c_str(), SSL_FILETYPE_PEM), 1);
  const auto record_goutte = [&](hubtest::ScriptConn& c) {
    c.send("220 bienvenue\r\n");
    // The tries after the first one start TLS at once: no AUTH comes.
    if (c.line(2000).rfind("AUTH", 0) != 0) return;
    c.send("234 allons-y\r\n");
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c.fd());
    if (SSL_accept(ssl) == 1) sans_arret(c, std::string("\x17\x03\x03\x40\x00", 5), "x", 50);
    SSL_free(ssl);
  };
  struct Cas {
    const char* nom;
    int mode;
    hubtest::ScriptServer::Handler serveur;
    const char* cause;
  } cas[] = {
      {"lignes", 0, [&](hubtest::ScriptConn& c) { sans_arret(c, "", "220-bienvenue\r\n", 10); }, "sans fin"},
      {"goutte", 0, [&](hubtest::ScriptConn& c) { sans_arret(c, "220 bien", "v", 50); }, "d\xE9lai"},
      {"goutte TLS", 2, record_goutte, "d\xE9lai"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    hubtest::ScriptServer srv(c.serveur, c.mode == 0 ? 3 : 6);
    const int e = env.entree("E_COLFTP", ligne(srv.port(), c.mode, true, "/"));
    const auto debut = std::chrono::steady_clock::now();
    ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(20));
    const auto r = resultat("S_COLFTP", e);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0] + " " + r[1], "4 74002");
    EXPECT_NE(r[2].find(c.cause), std::string::npos) << r[2];
    srv.join();
    EXPECT_EQ(srv.received().find("user"), std::string::npos) << srv.received();
    reset_ftp();
  }
  SSL_CTX_free(ctx);
  bornes_reponse() = garde;
}

}  // namespace

namespace {

// The facts of names a LIST of one name answers for (no SIZE nor MDTM: the
// RFC 959 server told to give neither, whose listing is GNU ls -l, and
// vsftpd asked as kind 1): names with blanks, a size past 4 GiB, a link, a
// folder listed in place of a file. A size is only a plain file's, read
// from a line that is the only plain entry of the listing; a link is there
// without a size (vsftpd lists nothing for it).
TEST_F(Ftp, FaitsDUnNomParSaLigneDeListe) {
  hubtest::ServeurFtpFautes pair;
  pair.regle("size", "non");
  pair.regle("mdtm", "non");
  ServeurVsftpd& vs = vsftpd(ServeurVsftpd::Mode::clair);
  struct Serveur {
    const char* nom;
    int port;
    fs::path racine;
    std::string type, rep;
    bool vsftpd;
  } serveurs[] = {{"rfc 959, ls -l", pair.port(), pair.racine(), "0", "/faits", false},
                  // Kind 1 changes folders without coming back: a full path.
                  {"vsftpd, type 1", vs.port(), vs.racine(), "1", (vs.racine() / "faits").string(), true}};
  for (const Serveur& s : serveurs) {
    SCOPED_TRACE(s.nom);
    const fs::path d = s.racine / "faits";
    fs::remove_all(d);
    fs::create_directories(d / "dossier");
    hubtest::write_file(d / "a b.dat", "12345");
    hubtest::write_file(d / "  blancs.dat", "12345");
    hubtest::write_file(d / "gros.bin", "");
    fs::resize_file(d / "gros.bin", 5368709120ULL);
    fs::create_symlink("a b.dat", d / "lien.dat");
    hubtest::write_file(d / "dossier" / "dossier", "12345");
    hubtest::write_file(d / "dossier" / "autre", "123");
    struct Cas {
      const char* nom;
      int present, present_vsftpd;  // 1 there, 0 not, -1 not known
      int64_t taille;
    } cas[] = {
        {"a b.dat", 1, 1, 5}, {"gros.bin", 1, 1, 5368709120LL}, {"lien.dat", 1, 0, -1},
        {"dossier", 1, 1, -1}, {"  blancs.dat", 1, 1, 5},        {"absent.dat", 0, 0, -1},
    };
    int code = 0;
    std::string message;
    ASSERT_EQ(FTP_ouvre_liaison(code, message, "127.0.0.1", hubtest::FTP_UTILISATEUR, hubtest::FTP_MOT_DE_PASSE, "",
                                std::to_string(s.port), "1", "", "", "", 0, "1", "", "", "", 0),
              0)
        << message;
    FTP_type_serveur(s.type);
    for (const Cas& c : cas) {
      SCOPED_TRACE(c.nom);
      FaitsDistants f;
      EXPECT_EQ(FTP_faits(s.rep, c.nom, 1, true, f), s.vsftpd ? c.present_vsftpd : c.present);
      EXPECT_EQ(f.taille, c.taille);
    }
    reset_ftp();
    fs::remove_all(d);
  }
}

// A file the server sends but does not list by its name (vsftpd asked as
// kind 1: a link, whose LIST is empty as for no file) is not taken for gone
// after its download: it is neither deleted unchecked nor collected again.
TEST_F(Ftp, FichierNonListeCollecteUneFois) {
  ServeurVsftpd& vs = vsftpd(ServeurVsftpd::Mode::clair);
  const fs::path d = vs.racine() / "lien";
  fs::remove_all(d);
  vs.depose("lien/cible.dat", "VIREMENT 1");
  fs::create_symlink("cible.dat", d / "lien.dat");
  const auto valeurs = avec(ligne(vs.port(), 0, true, d.string(), "1"), {{"E_FILTRE", "'lien.dat'"}, {"E_SUPPR", "'1'"}});
  for (int passe = 0; passe < 3; ++passe) {
    env.entree("E_COLFTP", valeurs);
    ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
    reset_ftp();
  }
  EXPECT_EQ(env.q("SELECT S_RESULT, S_NUMERR FROM S_COLFTP ORDER BY S_ID"), "1\t0\n3\t74007\n3\t74007\n2\t0\n")
      << env.q("SELECT S_LIBELLE FROM S_COLFTP");
  EXPECT_EQ(hubtest::read_file(d / "lien.dat"), "VIREMENT 1");
  env.q("DELETE FROM SUPPR_DISTANTE");
  fs::remove_all(d);
}

// Files the server refuses to send (vsftpd's 550 for a file its user may
// not read; SFTP's permission denied) end neither the row nor the files
// after them: each has an error row naming it and stays on the server; the
// others are collected and deleted.
TEST_F(Ftp, FichierRefuseNArretePasLesAutres) {
  const struct {
    const char* nom;
    int mode;
  } cas[] = {{"vsftpd", 0}, {"sftp", 3}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const bool sftp = c.mode >= 3;
    ServeurVsftpd& vs = vsftpd(ServeurVsftpd::Mode::clair);
    const fs::path racine = sftp ? sshd().racine() : vs.racine();
    const std::string rep = std::string("refus-") + c.nom;
    const std::vector<std::string> noms = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
    for (const std::string& n : noms) {
      if (sftp) sshd().depose(rep + "/" + n, "contenu " + n);
      else vs.depose(rep + "/" + n, "contenu " + n);
    }
    for (const char* n : {"b.txt", "d.txt"}) fs::permissions(racine / rep / n, fs::perms::none);
    const int e = env.entree("E_COLFTP", avec(ligne(sftp ? sshd().port() : vs.port(), c.mode, true, rep),
                                              {{"E_FILTRE", "'*.txt'"}, {"E_SUPPR", "'1'"}}));
    ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
    const auto r = env.lignes("SELECT S_NOMFIC, S_RESULT, S_NUMERR, S_LIBELLE FROM S_COLFTP WHERE E_ID = " +
                              std::to_string(e) + " ORDER BY S_NOMFIC");
    ASSERT_EQ(r.size(), noms.size()) << env.q("SELECT S_RESULT, S_LIBELLE FROM S_COLFTP WHERE E_ID = " +
                                               std::to_string(e));
    for (size_t i = 0; i < noms.size(); ++i) {
      SCOPED_TRACE(noms[i]);
      const bool refuse = noms[i] == "b.txt" || noms[i] == "d.txt";
      EXPECT_EQ(r[i][0], noms[i]);
      EXPECT_EQ(r[i][1] + " " + r[i][2], refuse ? "4 74004" : "1 0") << r[i][3];
      // The row cites the server's own refusal.
      if (refuse) {
        const std::string t = formate_texte(texte("Err_Ftp_Refuse"), {noms[i], "@"});
        EXPECT_EQ(r[i][3].rfind(t.substr(0, t.find('@')) + (sftp ? "Fichier distant refuse" : "550 "), 0), 0u)
            << r[i][3];
      }
      EXPECT_EQ(fs::exists(racine / rep / noms[i]), refuse);
    }
    for (const char* n : {"b.txt", "d.txt"}) fs::permissions(racine / rep / n, fs::perms::owner_all);
    reset_ftp();
  }
}

// Names a server lists are taken only as plain names of its folder: one
// that climbs out of it, names a path, or holds a control byte (a NUL
// included) is neither fetched nor deleted; each has an error row naming
// it, and the plain names around them are collected and deleted. The
// server is written from RFC 959 and lists what the test gives.
TEST_F(Ftp, NomsHorsDuDossierRefuses) {
  hubtest::TempDir dir("ftpnoms");
  const int port = hubtest::free_port();
  std::vector<std::string> args = {"/usr/bin/python3",
                                   (hubtest::source_dir() / "tests/support/serveur_ftp_noms.py").string(),
                                   std::to_string(port), "sortant", (dir / "journal").string()};
  const struct {
    std::string nom, vu;  // as listed, as the row shows it
  } refuses[] = {{"../haut.txt", "../haut.txt"},   {"sous/x.txt", "sous/x.txt"},
                 {"/etc/hub-x.txt", "/etc/hub-x.txt"}, {"..", ".."},
                 {"a\\..\\..\\b.txt", "a\\..\\..\\b.txt"}, {std::string("nul\0.txt", 8), "nul?.txt"},
                 {"tab\t.txt", "tab?.txt"}};
  auto hexa = [](const std::string& s) {
    static const char* c = "0123456789abcdef";
    std::string h;
    for (unsigned char x : s) h += std::string{c[x >> 4], c[x & 15]};
    return h;
  };
  args.push_back(hexa("a-simple.txt"));
  for (const auto& n : refuses) args.push_back(hexa(n.nom));
  args.push_back(hexa("z-simple.txt"));
  hubtest::ChildProcess serveur(args, dir / "log");
  ASSERT_TRUE(hubtest::wait_port(port)) << hubtest::read_file(dir / "log");

  const int e = env.entree("E_COLFTP", avec(ligne(port, 0, true, "sortant"), {{"E_FILTRE", "'*'"}, {"E_SUPPR", "'1'"}}));
  ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
  std::vector<std::vector<std::string>> attendu = {{"a-simple.txt", "1", "0", texte("Msg_FicRecu")}};
  for (const auto& n : refuses)
    attendu.push_back({n.vu, "4", "74004", formate_texte(texte("Err_Ftp_NomRefuse"), {n.vu})});
  attendu.push_back({"z-simple.txt", "1", "0", texte("Msg_FicRecu")});
  EXPECT_EQ(env.lignes("SELECT S_NOMFIC, S_RESULT, S_NUMERR, S_LIBELLE FROM S_COLFTP WHERE E_ID = " +
                       std::to_string(e) + " ORDER BY S_ID"),
            attendu);
  // No command named a refused name; the plain ones were fetched and
  // deleted.
  std::string faits;
  const std::string journal = hubtest::read_file(dir / "journal");
  for (size_t p = 0, f; (f = journal.find('\n', p)) != std::string::npos; p = f + 1) {
    const std::string l = journal.substr(p, f - p);
    const std::string argument = l.substr(std::min(l.size(), l.find(' ') + 1));
    for (const auto& n : refuses) EXPECT_NE(argument, n.nom) << l;
    if (strncasecmp(l.c_str(), "retr ", 5) == 0 || strncasecmp(l.c_str(), "dele ", 5) == 0) faits += l + "\n";
  }
  EXPECT_EQ(faits, "retr a-simple.txt\ndele a-simple.txt\nretr z-simple.txt\ndele z-simple.txt\n") << journal;
}

// A listed name longer than a record can hold (the record of a deletion
// owed) is refused as the names outside the folder are: it has its error
// row and is neither fetched nor deleted, and the names around it are
// collected; the collection does not stop on it, run after run.
TEST_F(Ftp, NomTropLongRefuse) {
  hubtest::TempDir dir("ftplong");
  const int port = hubtest::free_port();
  const std::string long_nom = std::string(1500, 'n') + ".txt";
  std::vector<std::string> args = {"/usr/bin/python3",
                                   (hubtest::source_dir() / "tests/support/serveur_ftp_noms.py").string(),
                                   std::to_string(port), "sortant", (dir / "journal").string()};
  for (const std::string& n : {std::string("a-simple.txt"), long_nom, std::string("z-simple.txt")}) {
    std::string h;
    for (unsigned char x : n) h += std::string{"0123456789abcdef"[x >> 4], "0123456789abcdef"[x & 15]};
    args.push_back(h);
  }
  hubtest::ChildProcess serveur(args, dir / "log");
  ASSERT_TRUE(hubtest::wait_port(port)) << hubtest::read_file(dir / "log");
  const int e = env.entree("E_COLFTP", avec(ligne(port, 0, true, "sortant"), {{"E_FILTRE", "'*'"}, {"E_SUPPR", "'1'"}}));
  ASSERT_EQ(entree_COLFTP(env.num()), 1) << env.err();
  EXPECT_EQ(env.lignes("SELECT S_RESULT, S_NUMERR, LEFT(S_NOMFIC, 12) FROM S_COLFTP WHERE E_ID = " +
                       std::to_string(e) + " ORDER BY S_ID"),
            (std::vector<std::vector<std::string>>{
                {"1", "0", "a-simple.txt"}, {"4", "74004", std::string(12, 'n')}, {"1", "0", "z-simple.txt"}}));
  EXPECT_EQ(hubtest::read_file(dir / "journal").find("retr nnn"), std::string::npos);
  reset_ftp();
}

// A row found marked as sent as far as its last byte (its engine stopped
// before it recorded the outcome) is not sent again, and nothing of its
// sending is done again either: its macros are not run, so that a counter
// gives no number to a file that does not go (nor a script runs).
TEST_F(Ftp, EnvoiInterrompuNePrendPasDeNumero) {
  env.q("INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES (1, 41, 7)");
  const int fic = env.stocke("X");
  const struct {
    std::string table;
    reptest::Valeurs valeurs;
    int (*entree)(int);
  } cas[] = {
      {"E_PRESFTP", avec(ligne(hubtest::free_port(), 0, true, "d"), {{"E_NOMFIC", "'f#{CPT41}.txt'"}, {"E_ENVOI", "1"}}),
       entree_PRESFTP},
      {"E_PRESHTTP",
       {{"E_URL", "'https://127.0.0.1:1'"}, {"E_URI", "'d#{CPT41}'"}, {"E_METHODEHTTP", "'PUT'"},
        {"E_CONTENTTYPE", "'xml'"}, {"E_ENVOI", "1"}},
       entree_PRESHTTP},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.table);
    const int e = env.entree(c.table, c.valeurs, fic);
    ASSERT_EQ(c.entree(env.num()), 1) << env.err();
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_ENVOI FROM " + c.table + " WHERE E_ID = " + std::to_string(e)), "1\t2\n");
    EXPECT_EQ(env.q("SELECT COM_VALEUR FROM COMPTEUR WHERE COM_NUMERO = 41"), "7\n");
  }
}

}  // namespace
