// COLXMO and PRESXMO through the engine and MariaDB: zqxmo.so loaded from
// the engine's RepBin, the scripted modem and PAD on a pseudo-terminal
// (pair_modem) relaying the call to the XMO test host (hote_xmo.py). The
// library keeps its own clock: these run in real time.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "activite.h"
#include "bibliotheque.h"
#include "telecom_env.h"
#include "xmo_ligne.h"

namespace {

namespace fs = std::filesystem;
using reptest::lit;

// The host, once for the program.
struct Hote {
  hubtest::TempDir dossier{"hotexmo"};
  pid_t pid = -1;
  int port = 0;
  Hote() {
    fs::create_directories(dossier / "recus");
    config("{}");
    pid = hubtest::lance_programme("/usr/bin/python3",
                                   {HOTE_XMO, (dossier / "port").string(), (dossier / "config.json").string(),
                                    (dossier / "journal").string(), (dossier / "recus").string()},
                                   dossier / "log");
    for (int i = 0; i < 1000 && !fs::exists(dossier / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = std::atoi(hubtest::read_file(dossier / "port").c_str());
  }
  ~Hote() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      hubtest::attend_programme(pid, 2000);
    }
  }
  void config(const std::string& json) {
    hubtest::write_file(dossier / "config.json", json);
    hubtest::write_file(dossier / "journal", "");
  }
};

Hote& hote() {
  static Hote h;
  return h;
}

class XmoCanaux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(hote().port, 0);
    LIB_reinitialise();  // loaded again from this engine's RepBin
    ASSERT_TRUE(t.demarre()) << t.env.err();
    fs::create_symlink(hubtest::bin_dir() / "zqxmo.so", t.env.bin() / "zqxmo.so");
  }
  void TearDown() override { LIB_reinitialise(); }

  // A fresh modem and PAD for each call: it stays on the line after one.
  void modem() {
    ASSERT_TRUE(t.lance_pair(PAIR_MODEM, {t.loin(), (t.dossier / "modem").string(),
                                          "relais=" + std::to_string(hote().port)},
                             "modem"));
  }
  int ligne(const std::string& table, const std::string& idfic, int fic = 0,
            const std::string& tmpenv = "0") {
    return t.env.entree(table,
                        {{"E_NUMEROX25", "'196000123'"}, {"E_DONNEESX25", "''"},   {"E_NUMTEL", "'0836065555'"},
                         {"E_PORTSER", lit((t.dossier / "COM1").string())},        {"E_VITESSE", "'9600'"},
                         {"E_NUI", "''"},                 {"E_TMPENV", lit(tmpenv)}, {"E_CTRLFLUX", "'0'"},
                         {"E_TESTDSR", "'Non'"},          {"E_COM1", "'ATZ'"},      {"E_COM2", "''"},
                         {"E_COM3", "''"},                {"E_COM4", "''"},         {"E_COM5", "''"},
                         {"E_OKAPPEL", "'CONNECT'"},      {"E_NOKAPPEL", "'NO CARRIER'"},
                         {"E_TIMEOUTAPPEL", "'300'"},     {"E_PADTRANS", "'N'"},    {"E_SET1", "'SET 1:0'"},
                         {"E_SET2", "'PROF 1'"},          {"E_IDDEM", "'CLIENT42'"}, {"E_PWD", "'secret-xmo'"},
                         {"E_IDFIC", lit(idfic)},         {"E_LGART", "'20'"},      {"E_IDAPPLI", "'REL'"},
                         {"E_TYPDON", "'0'"},             {"E_SEPARAT", "'(13,10)'"}},
                        fic);
  }

  telecomtest::EnvTelecom t{1};
};

// A file received and stored; the same request again in the pass makes no
// second call.
TEST_F(XmoCanaux, ReceptionPuisDemandeRepetee) {
  modem();
  hote().config(R"({"longueur": 20, "contenu": "RELEVE LIGNE NUMERO1\r\nRELEVE LIGNE NUMERO2"})");
  const int a = ligne("E_COLXMO", "RELEVE0");
  const int b = ligne("E_COLXMO", "RELEVE0");
  ASSERT_EQ(entree_COLXMO(t.env.num()), 1) << t.env.err();
  const auto r = t.resultats("S_COLXMO", a, "S_NBART");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "1") << r[0][2];
  EXPECT_EQ(r[0][4], "2");
  EXPECT_EQ(t.env.contenu(std::stoi(r[0][3])), "RELEVE LIGNE NUMERO1\r\nRELEVE LIGNE NUMERO2\r\n");
  EXPECT_TRUE(t.resultats("S_COLXMO", b).empty());
  EXPECT_EQ(t.etat("E_COLXMO", b), "1");
  EXPECT_FALSE(fs::exists(t.env.tmp() / "colxmo-1.rec"));

  // "No file": S_RESULT 2, nothing stored.
  modem();
  hote().config(R"({"code": 6})");
  const int rien = ligne("E_COLXMO", "RELEVE9");
  ASSERT_EQ(entree_COLXMO(t.env.num()), 1) << t.env.err();
  const auto n = t.resultats("S_COLXMO", rien);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0][0], "2");
  EXPECT_EQ(n[0][1], "0");
  EXPECT_EQ(n[0][3], "0");
  EXPECT_NE(n[0][2].find("Pas de fichier"), std::string::npos) << n[0][2];
}

TEST_F(XmoCanaux, Emission) {
  modem();
  hote().config("{}");
  const std::string contenu = "VIREMENT NUMERO 0001\r\nVIREMENT NUMERO 0002\r\n";
  const int fic = t.env.stocke(contenu);
  const int e = ligne("E_PRESXMO", "VIREMENTS", fic);
  ASSERT_EQ(entree_PRESXMO(t.env.num()), 1) << t.env.err();
  const auto r = t.resultats("S_PRESXMO", e, "S_NBART");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "1") << r[0][2];
  EXPECT_EQ(r[0][3], std::to_string(fic));
  EXPECT_EQ(r[0][4], "2");
  EXPECT_EQ(hubtest::read_file(hote().dossier / "recus" / "VIREMENTS"), contenu);
  EXPECT_FALSE(fs::exists(t.env.tmp() / "presxmo-1.emi"));
}

// Without the library: one error row, no call.
TEST_F(XmoCanaux, BibliothequeAbsente) {
  fs::remove(t.env.bin() / "zqxmo.so");
  const int e = ligne("E_PRESXMO", "X", t.env.stocke("x"));
  ASSERT_EQ(entree_PRESXMO(t.env.num()), 1);
  const auto r = t.resultats("S_PRESXMO", e);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "4");
  EXPECT_EQ(r[0][1], "480001");
  EXPECT_NE(r[0][2].find("zqxmo"), std::string::npos) << r[0][2];
}

TEST(XmoReglages, DelaisEtDrapeaux) {
  const struct {
    int tmpenv, envoi, coupure;
  } cas[] = {{1500, 0, 500}, {200, 200, 0}, {1000, 1000, 0}, {0, 0, 0}};
  for (const auto& c : cas) {
    int envoi = -1, coupure = -1;
    xmo::delais_pad(c.tmpenv, &envoi, &coupure);
    EXPECT_EQ(envoi, c.envoi) << c.tmpenv;
    EXPECT_EQ(coupure, c.coupure) << c.tmpenv;
  }
  EXPECT_EQ(xmo::drapeau("Oui"), 1);
  EXPECT_EQ(xmo::drapeau("Non"), 0);
  EXPECT_EQ(xmo::drapeau("o"), 0);
  EXPECT_EQ(xmo::drapeau(""), 0);
}

}  // namespace
