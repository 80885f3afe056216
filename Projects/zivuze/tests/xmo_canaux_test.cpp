// COLXMO and PRESXMO through the engine and MariaDB: zqxmo.so loaded from
// the engine's RepBin, the scripted modem and PAD on a pseudo-terminal
// (pair_modem) relaying the call to the XMO test host (hote_xmo.py). The
// library keeps its own clock: these run in real time.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "activite.h"
#include "bibliotheque.h"
#include "horodate.h"
#include "moteur.h"
#include "telecom_env.h"
#include "travail.h"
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
  size_t compte(const std::string& quoi) const {
    return hubtest::compte(hubtest::read_file(dossier / "journal"), quoi);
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
  // Another engine under the same number, sharing RepTmp, receives into
  // the name the number alone would give: never touched.
  const fs::path voisin = t.env.tmp() / "colxmo-1.rec";
  hubtest::write_file(voisin, "AUTRE MOTEUR");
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
  EXPECT_FALSE(fs::exists(fichier_travail_moteur("colxmo", 1, "rec")));
  EXPECT_EQ(hubtest::read_file(voisin), "AUTRE MOTEUR");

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
  EXPECT_FALSE(fs::exists(fichier_travail_moteur("presxmo", 1, "emi")));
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

// Where a test holds the engine with a lock before it kills it: the lock
// (%d: the input row) and the engine's statement that waits for it.
struct Arret {
  const char* nom;
  const char* verrou;
  const char* attente;
};
void PrintTo(const Arret& a, std::ostream* os) { *os << a.nom; }

std::string verrou(const Arret& a, int e) {
  char v[128];
  std::snprintf(v, sizeof v, a.verrou, e);
  return v;
}

const char* const RELEVE = "RELEVE LIGNE NUMERO1\\r\\nRELEVE LIGNE NUMERO2";

class XmoCollecteTuee : public XmoCanaux, public ::testing::WithParamInterface<Arret> {};

// The host counts its file delivered once its EOT is acknowledged, and then
// serves it no more. COLXMO killed (kill -9) while it stores the file or
// writes its row, held there by a lock, has not acknowledged it: started
// again, it gets the file again and stores it once, with its row.
TEST_P(XmoCollecteTuee, FichierStockeUneFois) {
  const Arret& a = GetParam();
  const std::string id = std::string("TUE") + a.nom;
  modem();
  hote().config(std::string(R"({"une_fois": true, "longueur": 20, "contenu": ")") + RELEVE + "\"}");
  const int e = ligne("E_COLXMO", id);
  telecomtest::VerrouBase v(t.env, verrou(a, e));
  ASSERT_TRUE(telecomtest::tue_en_attente(t, v, a.attente, [this] { return entree_COLXMO(t.env.num()); }))
      << t.env.err();
  EXPECT_EQ(hote().compte("SERVI " + id), 0u);
  EXPECT_TRUE(t.resultats("S_COLXMO", e).empty());

  modem();
  ASSERT_EQ(entree_COLXMO(t.env.num()), 1) << t.env.err();
  const auto r = t.resultats("S_COLXMO", e, "S_NBART");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "1") << r[0][2];
  EXPECT_EQ(r[0][4], "2");
  EXPECT_EQ(t.env.contenu(std::stoi(r[0][3])), "RELEVE LIGNE NUMERO1\r\nRELEVE LIGNE NUMERO2\r\n");
  EXPECT_EQ(t.env.q("SELECT COUNT(*) FROM FICHIER"), "1\n");
  EXPECT_EQ(hote().compte("SERVI " + id), 1u);
}

INSTANTIATE_TEST_SUITE_P(Arrets, XmoCollecteTuee,
                         ::testing::Values(Arret{"STOCKAGE", "LOCK TABLES FICHIER WRITE", "INSERT INTO FICHIER%"},
                                           Arret{"RESULTAT", "LOCK TABLES S_COLXMO WRITE", "INSERT INTO S_COLXMO%"}),
                         [](const auto& i) { return std::string(i.param.nom); });

// The ACK of the EOT that ends a file stored does not reach the host: lost
// on the line, or the engine killed between its commit and the ACK. The
// host serves the file again at the next call: acknowledged, not stored
// again, a warning row naming the first. The host's "no file" after that
// ends the mark.
class XmoAckPerdu : public XmoCanaux, public ::testing::WithParamInterface<bool> {};

TEST_P(XmoAckPerdu, FichierServiDeNouveauStockeUneFois) {
  const bool tue = GetParam();
  const std::string id = tue ? "ACKTUE" : "ACKPERDU";
  const std::string config = std::string(R"({"une_fois": true, "longueur": 20, "contenu": ")") + RELEVE + "\"";
  modem();
  hote().config(config + (tue ? "}" : R"(, "perd_ack": true})"));
  const int e = ligne("E_COLXMO", id);
  if (tue) {
    ASSERT_TRUE(telecomtest::tue_sous_gdb(t, {"break avant_acquittement", "continue", "finish"},
                                          [this] { return entree_COLXMO(t.env.num()); }))
        << hubtest::read_file(t.dossier / "gdb.txt");
  } else {
    ASSERT_EQ(entree_COLXMO(t.env.num()), 1) << t.env.err();
  }
  const auto r = t.resultats("S_COLXMO", e);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "1") << r[0][2];
  const std::string fic = r[0][3];
  EXPECT_EQ(hote().compte("SERVI " + id), 0u);

  modem();
  hote().config(config + "}");
  const int f = ligne("E_COLXMO", id);
  ASSERT_EQ(entree_COLXMO(t.env.num()), 1) << t.env.err();
  const auto s = t.resultats("S_COLXMO", f);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(s[0].begin(), s[0].begin() + 4),
            (std::vector<std::string>{"3", "0", formate_texte(reptest::texte("Msg_RecuCopie"), {fic}), "0"}));
  EXPECT_EQ(t.env.q("SELECT COUNT(*) FROM FICHIER WHERE FIC_ID >= " + fic), "1\n");
  EXPECT_EQ(hote().compte("SERVI " + id), 1u);
  if (tue) return;

  modem();
  const int g = ligne("E_COLXMO", id);
  ASSERT_EQ(entree_COLXMO(t.env.num()), 1) << t.env.err();
  EXPECT_EQ(t.resultats("S_COLXMO", g)[0][0], "2");
  EXPECT_EQ(t.env.q("SELECT COUNT(*) FROM ACQUIT_INCERTAIN"), "0\n");
}

INSTANTIATE_TEST_SUITE_P(Acquits, XmoAckPerdu, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "TueAvantLAck" : "AckPerdu"); });

// File identifiers are the host's, compared byte for byte: one that
// differs only by letter case from a file whose ACK was lost is another
// file (stored), and the host's "no file" for it leaves the first one's
// mark, so that the first served again is still not stored twice.
TEST_F(XmoCanaux, AckPerduIdentifiantsDeCasseDifferente) {
  const std::string config = std::string(R"({"une_fois": true, "longueur": 20, "contenu": ")") + RELEVE + "\"";
  modem();
  hote().config(config + R"(, "perd_ack": true})");
  const int e = ligne("E_COLXMO", "ACKCASSE");
  ASSERT_EQ(entree_COLXMO(t.env.num()), 1) << t.env.err();
  const auto r = t.resultats("S_COLXMO", e);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0][0], "1") << r[0][2];
  const std::string fic = r[0][3];

  // Same bytes under another identifier: a new file, acknowledged.
  modem();
  hote().config(config + "}");
  const int f = ligne("E_COLXMO", "ackcasse");
  ASSERT_EQ(entree_COLXMO(t.env.num()), 1) << t.env.err();
  const auto s = t.resultats("S_COLXMO", f);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0][0], "1") << s[0][2];
  EXPECT_EQ(hote().compte("SERVI ackcasse"), 1u);
  // Nothing left under it.
  modem();
  const int g = ligne("E_COLXMO", "ackcasse");
  ASSERT_EQ(entree_COLXMO(t.env.num()), 1) << t.env.err();
  EXPECT_EQ(t.resultats("S_COLXMO", g)[0][0], "2");

  // The first file served again: its mark still holds.
  modem();
  const int h = ligne("E_COLXMO", "ACKCASSE");
  ASSERT_EQ(entree_COLXMO(t.env.num()), 1) << t.env.err();
  const auto u = t.resultats("S_COLXMO", h);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(u[0].begin(), u[0].begin() + 4),
            (std::vector<std::string>{"3", "0", formate_texte(reptest::texte("Msg_RecuCopie"), {fic}), "0"}));
  EXPECT_EQ(t.env.q("SELECT COUNT(*) FROM FICHIER WHERE FIC_ID >= " + fic), "2\n");
}

// A file the store refuses (its day folder cannot be made) ends the row in
// error 90002 and is not acknowledged: the host serves it to the next call,
// which stores it.
TEST_F(XmoCanaux, FichierRefuseResteChezLHote) {
  const fs::path jour = fs::path(rep_stockage_moteur()) / TPS_horodate().substr(0, 8);
  const fs::path cote = jour.string() + ".cote";
  if (fs::exists(jour)) fs::rename(jour, cote);
  hubtest::write_file(jour, "pas un dossier");
  modem();
  hote().config(std::string(R"({"une_fois": true, "longueur": 20, "contenu": ")") + RELEVE + "\"}");
  const int refuse = ligne("E_COLXMO", "REFUSE");
  ASSERT_EQ(entree_COLXMO(t.env.num()), 1) << t.env.err();
  fs::remove(jour);
  if (fs::exists(cote)) fs::rename(cote, jour);
  const auto r = t.resultats("S_COLXMO", refuse);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "4");
  EXPECT_EQ(r[0][1], "90002");
  EXPECT_EQ(hote().compte("SERVI REFUSE"), 0u);

  modem();
  const int encore = ligne("E_COLXMO", "REFUSE");
  ASSERT_EQ(entree_COLXMO(t.env.num()), 1) << t.env.err();
  const auto s = t.resultats("S_COLXMO", encore);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0][0], "1") << s[0][2];
  EXPECT_EQ(t.env.contenu(std::stoi(s[0][3])), "RELEVE LIGNE NUMERO1\r\nRELEVE LIGNE NUMERO2\r\n");
  EXPECT_EQ(hote().compte("SERVI REFUSE"), 1u);
}

class XmoEmissionTuee : public XmoCanaux, public ::testing::WithParamInterface<Arret> {};

// PRESXMO killed (kill -9) while a lock of the test holds it. Before the EOT
// that ends the file (its mark waits): the host dropped the blocks of a file
// that never ended, the row stays pending and the next run sends it once.
// After the host ended the exchange (the result row waits): the next run
// does not call again, the row ends in error saying the file may have been
// delivered.
TEST_P(XmoEmissionTuee, FichierRemisUneFois) {
  const Arret& a = GetParam();
  const bool apres = std::string(a.nom) == "RESULTAT";
  const std::string id = std::string("EMIS") + a.nom;
  const std::string contenu = "VIREMENT NUMERO 0001\r\nVIREMENT NUMERO 0002\r\n";
  modem();
  hote().config("{}");
  const int e = ligne("E_PRESXMO", id, t.env.stocke(contenu));
  telecomtest::VerrouBase v(t.env, verrou(a, e));
  ASSERT_TRUE(telecomtest::tue_en_attente(t, v, a.attente, [this] { return entree_PRESXMO(t.env.num()); }))
      << t.env.err();
  EXPECT_EQ(hote().compte("articles " + id), apres ? 1u : 0u);
  EXPECT_EQ(t.env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESXMO WHERE E_ID = " + std::to_string(e)),
            apres ? "0\t1\n" : "0\t0\n");

  modem();
  ASSERT_EQ(entree_PRESXMO(t.env.num()), 1) << t.env.err();
  const auto r = t.resultats("S_PRESXMO", e);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(hote().compte("articles " + id), 1u);
  EXPECT_EQ(hote().compte("secret-xmo " + id), apres ? 1u : 2u);
  EXPECT_EQ(hubtest::read_file(hote().dossier / "recus" / id), contenu);
  if (apres) {
    EXPECT_EQ(r[0][0], "4");
    EXPECT_EQ(r[0][1], "479998");
    EXPECT_NE(r[0][2].find("il a pu \xEAtre remis"), std::string::npos) << r[0][2];
  } else {
    EXPECT_EQ(r[0][0], "1") << r[0][2];
  }
  // The outcome clears the mark, or records that the file may have
  // been delivered: a replay sends the file.
  EXPECT_EQ(t.env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESXMO WHERE E_ID = " + std::to_string(e)),
            apres ? "1\t2\n" : "1\t0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Arrets, XmoEmissionTuee,
    ::testing::Values(
        Arret{"MARQUE", "BEGIN; SELECT E_ID FROM E_PRESXMO WHERE E_ID = %d FOR UPDATE", "UPDATE E_PRESXMO%"},
        Arret{"RESULTAT", "LOCK TABLES S_PRESXMO WRITE", "INSERT INTO S_PRESXMO%"}),
    [](const auto& i) { return std::string(i.param.nom); });

// The line cut once the host has the whole file, before it ends the
// exchange: the row says the file may have been delivered, and records it.
TEST_F(XmoCanaux, CoupureApresLaFinDuFichier) {
  modem();
  hote().config(R"({"silence_fin": true})");
  const int e = ligne("E_PRESXMO", "COUPE", t.env.stocke("VIREMENT NUMERO 0001\r\n"));
  std::thread coupe([this] {
    for (int i = 0; i < 6000 && hote().compte("SILENCE") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t.coupe_ligne();
  });
  const int n = entree_PRESXMO(t.env.num());
  coupe.join();
  ASSERT_EQ(n, 1) << t.env.err();
  const auto r = t.resultats("S_PRESXMO", e);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "4");
  EXPECT_EQ(r[0][1], "480080");
  EXPECT_NE(r[0][2].find("Emission - Coupure liaison physique ; la fin du fichier \xE9tait partie : il a pu \xEAtre remis"),
            std::string::npos)
      << r[0][2];
  EXPECT_EQ(t.env.q("SELECT E_ENVOI FROM E_PRESXMO WHERE E_ID = " + std::to_string(e)), "2\n");
  EXPECT_EQ(hote().compte("articles COUPE"), 1u);
}

// A stop asked while the host keeps silent, before the end of the file:
// the engine hangs up within seconds instead of running out the library's
// time-outs, writes no result row and leaves the row pending; the next run
// exchanges the file once.
TEST_F(XmoCanaux, ArretAvantLaFinDuFichier) {
  for (const bool emission : {true, false}) {
    const std::string id = emission ? "ARRETE" : "ARRETR";
    SCOPED_TRACE(id);
    auto passe = [&] { return emission ? entree_PRESXMO(t.env.num()) : entree_COLXMO(t.env.num()); };
    const std::string config = std::string(R"({"une_fois": true, "longueur": 20, "contenu": ")") + RELEVE + "\"";
    modem();
    hote().config(config + R"(, "silence": true})");
    const int e = ligne(emission ? "E_PRESXMO" : "E_COLXMO", id, emission ? t.env.stocke("VIREMENT NUMERO 0001\r\n") : 0);
    std::atomic<int64_t> debut{0};
    int64_t duree = 0;
    {
      telecomtest::Arret arret;
      std::thread arreteur([&] {
        for (int i = 0; i < 6000 && hote().compte("SILENCE") == 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        debut = TPS_monotone_ms();
        arret.demande();
      });
      EXPECT_EQ(passe(), 1) << t.env.err();
      duree = TPS_monotone_ms() - debut;
      arreteur.join();
    }
    EXPECT_LT(duree, 10000);
    const std::string sortie = emission ? "S_PRESXMO" : "S_COLXMO";
    EXPECT_TRUE(t.resultats(sortie, e).empty());
    EXPECT_EQ(t.etat(emission ? "E_PRESXMO" : "E_COLXMO", e), "0");
    const std::string livre = (emission ? "articles " : "SERVI ") + id;
    EXPECT_EQ(hote().compte(livre), 0u);

    modem();
    hote().config(config + "}");
    ASSERT_EQ(passe(), 1) << t.env.err();
    const auto r = t.resultats(sortie, e);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], "1") << r[0][2];
    EXPECT_EQ(hote().compte(livre), 1u);
  }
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
