// The PeSIT server and the engine from end to end, run by the real programs
// (zavodevid, zivuze-1, vuvido) on the private MariaDB server, with the
// PeSIT E caller written from the standard (client_pesit.py):
//  - a file sent by the caller, cut after a synchronisation point and
//    resumed, is collected whole by COLZAVODEVID and deposited in a
//    directory;
//  - a file collected from a directory and offered by DEPZAVODEVID is
//    fetched by the caller;
//  - a partner's file name that would climb out of the deposit folder
//    stays text and is refused by the deposit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "demo_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::DemoFlux;

namespace {

std::string hex(const std::string& s) {
  static const char* c = "0123456789abcdef";
  std::string r;
  for (unsigned char x : s) {
    r += c[x >> 4];
    r += c[x & 15];
  }
  return r;
}

// Scenario steps of the caller (see client_pesit.py).
std::string pi(int n, const std::string& h) { return "[" + std::to_string(n) + ", \"" + h + "\"]"; }
std::string pi_txt(int n, const std::string& t) { return pi(n, hex(t)); }
std::string fpdu(int code, int dest, int src, const std::string& pis, bool attend = true) {
  return "{\"code\": " + std::to_string(code) + ", \"dest\": " + std::to_string(dest) + ", \"src\": " +
         std::to_string(src) + (attend ? "" : ", \"attend\": 0") + ", \"pis\": [" + pis + "]}";
}
std::string connect(int acces) {
  return fpdu(16416, 0, 5, pi_txt(3, "CLIENT") + ", " + pi_txt(4, "SERVEUR") + ", " + pi(6, "02") + ", " +
                               pi(7, "000403") + ", " + pi(22, "0" + std::to_string(acces)) + ", " + pi(23, "00"));
}
std::string create(const std::string& nom, const std::string& extra = "") {
  return fpdu(49169, 4, 0, pi(11, "0000") + ", " + pi_txt(12, nom) + ", " + pi(13, "000051") + extra + ", " +
                               pi(17, "00") + ", " + pi(25, "1000") + ", " + pi(32, "0050") + ", " +
                               pi(42, "00000000") + ", " + pi_txt(51, "261214120000"));
}
std::string select_(const std::string& nom) {
  return fpdu(49170, 4, 0, pi(11, "0000") + ", " + pi_txt(12, nom) + ", " + pi(13, "000001") + ", " + pi(17, "00") +
                               ", " + pi(25, "1000"));
}
std::string dtf(const std::string& donnees) {
  return "{\"code\": 0, \"dest\": 4, \"src\": 0, \"attend\": 0, \"donnees\": \"" + hex(donnees) + "\"}";
}
std::string syn(int point) { return fpdu(49155, 0, 5, pi(20, "00000" + std::to_string(point))); }
const std::string ORF = fpdu(49172, 4, 0, pi(21, "0000"));
const std::string WRITE = fpdu(49154, 4, 0, "");
const std::string READ = fpdu(49153, 4, 0, pi(18, "000000"));
const std::string LIRE = "{\"lire\": 1}";
const std::string DTF_END = fpdu(49156, 4, 0, pi(2, "000000"), false);
const std::string TRANS_END = fpdu(49160, 4, 0, "");
const std::string CRF = fpdu(49173, 4, 0, pi(2, "000000"));
const std::string DESELECT = fpdu(49171, 4, 0, pi(2, "000000"));
const std::string RELEASE = fpdu(16419, 4, 5, pi(2, "000000"));

std::string appel(const fs::path& dir, int port, const std::vector<std::string>& etapes) {
  std::string sc = "{\"etapes\": [";
  for (std::size_t i = 0; i < etapes.size(); ++i) sc += (i ? ", " : "") + etapes[i];
  const fs::path f = dir / "scenario.json";
  hubtest::write_file(f, sc + "]}");
  std::string out;
  hubtest::run("/usr/bin/python3 '" CLIENT_PESIT "' " + std::to_string(port) + " '" + f.string() + "' 2>&1", &out);
  return out;
}

bool port_ouvert(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

bool contient(const std::string& t, const std::string& m) { return t.find(m) != std::string::npos; }

TEST(FluxZavodevid, ReceptionRepriseCollecteeEtDepotServi) {
  DemoFlux d;
  d.q("UPDATE PLANIF SET PLA_ACTIF=0");
  const int port = hubtest::free_port();
  const fs::path stockage = d.root() / "stockage";
  // The server partner 7, the caller 8 in group 9.
  d.q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID, PAR_TYPE) VALUES"
      " (7, 1, 'serveur pesit', 1, 0, 0), (8, 1, 'appelant', 1, 9, 0), (9, 1, 'groupe', 1, 0, 0);"
      "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL, IDE_PWD) VALUES (8, 1, 'CLIENT', 'SECRET'), (7, 1, 'SERVEUR', NULL);"
      "INSERT INTO PROCESSUS (PRO_ID, PRO_NOM, PRO_VERSION, PRO_REPCOM_MOT, PRO_REP_STOCK_MOT, PRO_LISSAGE_CHARGE,"
      " PRO_TYPE_MOTEUR) VALUES (4, 'zavodevid', '6.1.4', '" + (d.root() / "commun").string() + "', '" +
      stockage.string() + "', 0, 0);"
      "INSERT INTO ZAVODEVID_PARAM (CLT_ID, PAR_ID, PRO_ID, SPP_PORT, SPP_SSL, SPP_AUTH, SPP_METH, SPP_LOG)"
      " VALUES (1, 7, 4, " + std::to_string(port) + ", 0, 0, 0, 0)");
  fs::create_symlink(hubtest::bin_dir() / "zavodevid", d.root() / "prog" / "zavodevid");
  fs::copy_file(d.root() / "prog" / "vuvido.cnf", d.root() / "prog" / "zavodevid.cnf");
  d.start("zavodevid");
  ASSERT_TRUE(DemoFlux::wait_for([&] { return port_ouvert(port) || !d.running("zavodevid"); }, 60s, 25ms));
  ASSERT_TRUE(d.running("zavodevid")) << d.log_tails() << hubtest::read_file(d.logs() / "zavodevid.err");

  // Sent, cut after point 2 (a record past it is lost), then resumed there.
  const std::string a(80, 'a'), b(80, 'b'), c(40, 'c');
  std::string out = appel(d.root(), port, {connect(0), create("FACTPESIT"), ORF, WRITE, dtf(a), syn(1), dtf(b), syn(2),
                                           dtf(std::string(80, 'z'))});
  ASSERT_TRUE(contient(out, "20=000002")) << out;
  EXPECT_EQ(d.q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'FACTPESIT'"), "0\n");
  out = appel(d.root(), port, {connect(0), create("FACTPESIT", ", " + pi(15, "01") + ", " + pi(18, "000002")), ORF, WRITE,
                               dtf(c), DTF_END, TRANS_END, CRF, DESELECT, RELEASE});
  ASSERT_TRUE(contient(out, "FPDU C036 dest=5 src=0 ctl=1 2=000000 18=000002")) << out;
  ASSERT_EQ(d.q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'FACTPESIT'"), "1\n");

  // Flux 2: COLZAVODEVID for the caller's group, then PRESFIC. Flux 3:
  // COLFIC of a directory, then DEPZAVODEVID for the caller's group.
  const fs::path publies = d.root() / "a-publier";
  fs::create_directories(publies);
  std::string publie;
  for (int i = 0; i < 2500; ++i) publie += static_cast<char>('A' + i % 26);
  hubtest::write_file(publies / "publie.txt", publie);
  d.q("INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_LIBEL, PNY_TYPE, PNY_LONGUEUR, PNY_AFFIC, PNY_AVANCE,"
      " PNY_ROLE, PNY_ADR, PNY_NUM) VALUES (5901, 59, 'FIC_NOM', 'Nom', 1, 14, 1, 0, 1, 0, 1),"
      " (6001, 60, 'FIC_NOM', 'Nom', 1, 14, 1, 0, 1, 0, 1), (6002, 60, 'NB_ARTICLE', 'Articles', 2, 10, 1, 0, 1, 0, 2),"
      " (6003, 60, 'LONG_ARTICLE', 'Longueur', 2, 10, 1, 0, 1, 0, 3), (6004, 60, 'PI99', 'PI 99', 1, 254, 1, 0, 1, 0, 4);"
      "INSERT INTO ACTIVITE (ACT_ID, CLT_ID, TAC_NUM, ACT_NUMPROC, ACT_LIBEL, ACT_ETAT) VALUES"
      " (4, 1, 59, 1, 'Collecte PeSIT', 1), (5, 1, 6, 1, 'Depot', 1), (6, 1, 5, 1, 'Collecte', 1),"
      " (7, 1, 60, 1, 'Depot PeSIT', 1);"
      "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_LIBEL, FLX_ACTIF, FLX_ETAT, FLX_TRACE, FLX_TEST, FLX_SENS, FLX_COLLECTE,"
      " FLX_PRESENTATION, FLX_MULTIMOTEURS, FLX_SUPPR_FIC, FLX_LOG, FLX_LOG_DETAIL, PAR_EMET_ID, PAR_DEST_ID, FOR_ID,"
      " TAL_ID) VALUES (2, 1, 'recus-pesit', 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 7, 1, 2),"
      " (3, 1, 'servis-pesit', 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7, 9, 1, 2);"
      "INSERT INTO ACTFLUX (AFX_ID, CLT_ID, FLX_ID, ACT_ID, PGE_ID, AFX_NUM, AFX_ACTIF, AFX_NUMPROC, AFX_BACKUP_FROM,"
      " AFX_SUIVI, AFX_TYPE_ALERTE, AFX_LIBEL) VALUES (4, 1, 2, 4, 0, 10, 1, 0, NULL, 0, 0, 'Collecte'),"
      " (5, 1, 2, 5, 0, 20, 1, 0, NULL, 0, 0, 'Depot'), (6, 1, 3, 6, 0, 10, 1, 0, NULL, 0, 0, 'Collecte'),"
      " (7, 1, 3, 7, 0, 20, 1, 0, NULL, 0, 0, 'Publication');"
      "INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES (5, 601, '" + d.sortie().string() + "'),"
      " (5, 602, 'recu-pesit.txt'), (5, 603, '2'), (6, 501, '" + publies.string() + "'), (6, 502, '*'), (6, 503, '1'),"
      " (7, 6001, 'PUBLIE'), (7, 6002, '3'), (7, 6003, '1024'), (7, 6004, 'publie par le flux');"
      "INSERT INTO PLANIF (PLA_ID, CLT_ID, FLX_ID, PLA_MOIS, PLA_JOUR, PLA_JOURSEM, PLA_HEURE, PLA_MINUTE,"
      " PLA_DELAIDEM, PLA_DATEDER, PLA_ACTIF, PLA_IMMEDIAT) VALUES (2, 1, 2, '*', '*', '*', '*', '*', 0, NULL, 1, 1),"
      " (3, 1, 3, '*', '*', '*', '*', '*', 0, NULL, 1, 1)");
  d.start_and_wait("zivuze-1");
  d.start_and_wait("vuvido");

  const bool fini = DemoFlux::wait_for(
      [&] {
        return d.n("SELECT COUNT(*) FROM S_PRESFIC WHERE S_RESULT = 1") > 0 &&
               d.n("SELECT COUNT(*) FROM S_DEPZAVODEVID") > 0;
      },
      180s, 250ms);
  ASSERT_TRUE(fini) << d.log_tails() << d.q("SELECT * FROM S_COLZAVODEVID") << d.q("SELECT * FROM S_DEPZAVODEVID");
  // Received whole and handed on once; the row is collected.
  EXPECT_EQ(hubtest::read_file(d.sortie() / "recu-pesit.txt"), a + b + c);
  EXPECT_EQ(d.q("SELECT S_RESULT, S_FIC_NOM, PAR_EMET_ID, PAR_DEST_ID, S_TAILLE_FICHIER FROM S_COLZAVODEVID"
                " WHERE S_RESULT = 1"),
            "1\tFACTPESIT\t8\t7\t200\n");
  EXPECT_EQ(d.q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'FACTPESIT'"), "2\n");

  // Offered, then fetched by the caller: three records and the end.
  EXPECT_EQ(d.q("SELECT S_RESULT, S_FIC_NOM, S_TAILLE_FICHIER, S_PI99 FROM S_DEPZAVODEVID"),
            "1\tPUBLIE\t2500\tpublie par le flux\n");
  out = appel(d.root(), port, {connect(1), select_("PUBLIE"), ORF, READ, LIRE, LIRE, LIRE, LIRE, TRANS_END, CRF, DESELECT,
                               RELEASE});
  EXPECT_TRUE(contient(out, "99=" + hex("publie par le flux"))) << out;
  std::string recu;
  for (std::size_t p = out.find("donnees="); p != std::string::npos; p = out.find("donnees=", p + 1))
    recu += out.substr(p + 8, out.find('\n', p) - p - 8);
  EXPECT_EQ(recu, hex(publie)) << out;
  EXPECT_TRUE(contient(out, "FPDU C037 dest=5 src=0 ctl=1 2=000000 27=00000000000009c4")) << out;
  EXPECT_TRUE(contient(out, "FPDU 4024")) << out;
  EXPECT_EQ(d.q("SELECT SPF_ETAT FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'PUBLIE'"), "2\n");
}

// A partner names its file "../pwned.txt" (PI 12) and the flux deposits
// received files under their PeSIT names: the name stays text in the
// collector's row, the deposit refuses it with an error row and an alert,
// nothing is written beside the target folder; a plain name of the same
// partner goes through. A name holding a NUL is refused by the server.
TEST(FluxZavodevid, NomDuPartenaireResteDansLeDossier) {
  DemoFlux d;
  d.q("UPDATE PLANIF SET PLA_ACTIF=0");
  const int port = hubtest::free_port();
  const fs::path cible = d.root() / "recus" / "depot";
  fs::create_directories(cible);
  d.q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID, PAR_TYPE) VALUES"
      " (7, 1, 'serveur pesit', 1, 0, 0), (8, 1, 'appelant', 1, 9, 0), (9, 1, 'groupe', 1, 0, 0);"
      "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL, IDE_PWD) VALUES (8, 1, 'CLIENT', 'SECRET'), (7, 1, 'SERVEUR', NULL);"
      "INSERT INTO PROCESSUS (PRO_ID, PRO_NOM, PRO_VERSION, PRO_REPCOM_MOT, PRO_REP_STOCK_MOT, PRO_LISSAGE_CHARGE,"
      " PRO_TYPE_MOTEUR) VALUES (4, 'zavodevid', '6.1.4', '" + (d.root() / "commun").string() + "', '" +
      (d.root() / "stockage").string() + "', 0, 0);"
      "INSERT INTO ZAVODEVID_PARAM (CLT_ID, PAR_ID, PRO_ID, SPP_PORT, SPP_SSL, SPP_AUTH, SPP_METH, SPP_LOG)"
      " VALUES (1, 7, 4, " + std::to_string(port) + ", 0, 0, 0, 0)");
  fs::create_symlink(hubtest::bin_dir() / "zavodevid", d.root() / "prog" / "zavodevid");
  fs::copy_file(d.root() / "prog" / "vuvido.cnf", d.root() / "prog" / "zavodevid.cnf");
  d.start("zavodevid");
  ASSERT_TRUE(DemoFlux::wait_for([&] { return port_ouvert(port) || !d.running("zavodevid"); }, 60s, 25ms));
  ASSERT_TRUE(d.running("zavodevid")) << d.log_tails() << hubtest::read_file(d.logs() / "zavodevid.err");

  const auto envoi = [&](const std::string& nom, const std::string& donnees) {
    return appel(d.root(), port, {connect(0), create(nom), ORF, WRITE, dtf(donnees), DTF_END, TRANS_END, CRF,
                                  DESELECT, RELEASE});
  };
  std::string out = envoi("../pwned.txt", "PIRATE");
  ASSERT_TRUE(contient(out, "FPDU 4024")) << out;
  out = envoi("bon.txt", "BON");
  ASSERT_TRUE(contient(out, "FPDU 4024")) << out;
  out = envoi(std::string("NUL\0/../x", 9), "NUL");
  EXPECT_TRUE(contient(out, "FPDU 4025 dest=5 src=4 ctl=1 2=03013e")) << out;
  EXPECT_EQ(d.n("SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_NOM LIKE 'NUL%'"), 0);

  // COLZAVODEVID, then PRESFIC under the collected name (S_FIC_NOM).
  d.q("INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_LIBEL, PNY_TYPE, PNY_LONGUEUR, PNY_AFFIC, PNY_AVANCE,"
      " PNY_ROLE, PNY_ADR, PNY_NUM) VALUES (5901, 59, 'FIC_NOM', 'Nom', 1, 14, 1, 0, 1, 0, 1),"
      " (5921, 59, 'FIC_NOM', 'Nom recu', 1, 14, 2, 0, 4, 0, 1)");
  d.q(e2e::flux_collecte_depot(59, "recus-pesit", 9, 7, "", cible, "#{4.5921}"));
  d.start_and_wait("zivuze-1");
  d.start_and_wait("vuvido");
  ASSERT_TRUE(DemoFlux::wait_for(
      [&] { return d.n("SELECT COUNT(*) FROM S_PRESFIC WHERE S_ETATTRAIT = 1") >= 2 && d.pending_work() == 0; },
      180s, 250ms))
      << d.log_tails() << d.q("SELECT * FROM S_COLZAVODEVID") << d.q("SELECT * FROM S_PRESFIC");

  EXPECT_EQ(d.q("SELECT S_RESULT, S_FIC_NOM FROM S_COLZAVODEVID WHERE S_RESULT = 1 ORDER BY S_FIC_NOM"),
            "1\t../pwned.txt\n1\tbon.txt\n");
  EXPECT_EQ(d.q("SELECT S_RESULT, S_NUMERR, S_NOMFIC FROM S_PRESFIC ORDER BY S_NOMFIC"),
            "4\t52006\t../pwned.txt\n1\t0\tbon.txt\n");
  EXPECT_EQ(d.n("SELECT COUNT(*) FROM ALERTE WHERE ALT_ERREUR = 52006 AND ALT_TXTERREUR LIKE '%../pwned.txt%'"), 1)
      << d.q("SELECT ALT_ERREUR, ALT_TXTERREUR FROM ALERTE");
  EXPECT_EQ(e2e::read_directory(cible), (std::map<std::string, std::string>{{"bon.txt", "BON"}}));
  EXPECT_FALSE(fs::exists(d.root() / "recus" / "pwned.txt"));
  for (const auto& e : fs::recursive_directory_iterator(d.root()))
    EXPECT_NE(e.path().filename(), "pwned.txt") << e.path();
}

}  // namespace
