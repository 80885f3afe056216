// FTP collector and sender against real servers started once per test
// process: vsftpd in clear, explicit and implicit FTPS (default
// require_ssl_reuse; its PASV replies name an address that is not its own,
// which must not be used), OpenSSH's sshd with internal-sftp, and a relay
// that cuts connections for the resume cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "activite.h"
#include "ftp.h"
#include "horodate.h"
#include "repertoires_env.h"
#include "serveurs_ftp.h"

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
  static reptest::Valeurs avec(reptest::Valeurs v, const reptest::Valeurs& plus) {
    for (const auto& p : plus) v.push_back(p);
    return v;
  }
  std::vector<std::string> resultat(const std::string& table, int e, const std::string& cols = "") {
    return env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE, IFNULL(FIC_ID, 'NULL')" +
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
    EXPECT_FALSE(fs::exists(env.tmp() / "colftp-1.dat"));
    EXPECT_FALSE(fs::exists(env.tmp() / "presftp-1.dat"));
  }
  EXPECT_EQ(env.err().find(hubtest::FTP_MOT_DE_PASSE), std::string::npos);
}
}  // namespace
