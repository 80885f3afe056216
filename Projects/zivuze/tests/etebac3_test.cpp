// COLET3 and PRESET3 through the engine and MariaDB against an ETEBAC 3
// bank behind a modem and an X.25 PAD on a pseudo-terminal (banque_et3.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activite.h"
#include "etebac3.h"
#include "telecom_env.h"

namespace {

namespace fs = std::filesystem;
using reptest::lit;

class Etebac3 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t.demarre()) << t.env.err();
    fs::create_directories(t.dossier / "recus");
    config("{\"lgart\": 80}");
    ASSERT_TRUE(t.lance_pair("/usr/bin/python3",
                             {std::string(PAIRS_TELECOM) + "/banque_et3.py", t.loin(), (t.dossier / "banque").string(),
                              (t.dossier / "config.json").string(), (t.dossier / "recus").string()},
                             "banque"));
  }
  void TearDown() override { ET3_reinitialise(); }

  void config(const std::string& json) { hubtest::write_file(t.dossier / "config.json", json); }
  std::string journal() { return hubtest::read_file(t.dossier / "banque"); }
  // The bank notes what it read after the engine has gone on: its journal
  // once it holds the text (or after 5 s).
  std::string journal_avec(const std::string& texte) {
    for (int i = 0; i < 500 && journal().find(texte) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return journal();
  }

  // A row of the 27 columns; changes by name.
  int ligne(const std::string& table, const reptest::Valeurs& plus = {}, int fic = 0) {
    reptest::Valeurs v = {
        {"E_NUMEROX25", "'196000123'"}, {"E_DONNEESX25", "''"},       {"E_NUMTEL", "'0836065555'"},
        {"E_PORTSER", "'COM1'"},        {"E_VITESSE", "'9600'"},      {"E_NUI", "''"},
        {"E_ENVCOM", "'N'"},            {"E_TMPENV", "'0'"},          {"E_CTRLFLUX", "'0'"},
        {"E_TESTDSR", "'N'"},           {"E_COM1", "'ATZ'"},          {"E_COM2", "''"},
        {"E_COM3", "''"},               {"E_COM4", "''"},             {"E_COM5", "''"},
        {"E_OKAPPEL", "'CONNECT'"},     {"E_NOKAPPEL", "'NO CARRIER'"}, {"E_TIMEOUTAPPEL", "'300'"},
        {"E_PADTRANS", "'N'"},          {"E_SET1", "'SET 1:0'"},      {"E_SET2", "'PROF 1'"},
        {"E_MODEPAD", "'M'"},           {"E_NBCARENVCOM", "'00'"},    {"E_CARTE", "'IDENT ACME 0001'"},
        {"E_LGART", "'80'"},            {"E_NBFINART", "'2'"},        {"E_TAILCAR", "'80'"}};
    for (const auto& [c, val] : plus)
      for (auto& p : v)
        if (p.first == c) p.second = val;
    return t.env.entree(table, v, fic);
  }

  telecomtest::EnvTelecom t;
};

// Three files in one connection: three result rows, S_MULTIFIC on the
// first two, the input row marked once.
TEST_F(Etebac3, CollecteTroisFichiers) {
  config(R"({"carte": 80, "lgart": 80, "infos": ["00002", "00003"],
             "fichiers": [["RELEVE 1 LIGNE 1", "RELEVE 1 LIGNE 2"], ["RELEVE 2"], ["A", "B", "C"]]})");
  const int e = ligne("E_COLET3");
  ASSERT_EQ(entree_COLET3(t.env.num()), 1) << t.env.err() << journal();
  const auto r = t.resultats("S_COLET3", e, "S_NBART, IFNULL(S_MULTIFIC, '')");
  ASSERT_EQ(r.size(), 3u) << journal();
  const std::vector<std::pair<std::string, std::string>> attendus = {{"2", "00002"}, {"1", "00003"}, {"3", ""}};
  const std::vector<std::vector<std::string>> contenus = {
      {"RELEVE 1 LIGNE 1", "RELEVE 1 LIGNE 2"}, {"RELEVE 2"}, {"A", "B", "C"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i][0], "1") << r[i][2];
    EXPECT_EQ(r[i][4], attendus[i].first);
    EXPECT_EQ(r[i][5], attendus[i].second);
    std::string attendu;
    for (const auto& a : contenus[i]) attendu += a + std::string(80 - a.size(), ' ') + "\r\n";
    EXPECT_EQ(t.env.contenu(std::stoi(r[i][3])), attendu) << i;
  }
  EXPECT_EQ(t.etat("E_COLET3", e), "1");
  const std::string j = journal_avec("ACK OKF");
  EXPECT_NE(j.find("CARTE IDENT ACME 0001"), std::string::npos) << j;
  EXPECT_NE(j.find("ACK OKF"), std::string::npos) << j;
  EXPECT_NE(j.find("APPEL 196000123"), std::string::npos) << j;
  EXPECT_FALSE(fs::exists(t.env.tmp() / "colet3-1.rec"));
}

// A file whose size is not a multiple of the record size, sent with the
// PAD status check: records without their CR LF, the last blank-filled,
// a byte 0x10 doubled on the line.
TEST_F(Etebac3, EmissionAvecControleDuPad) {
  config(R"({"statut": 4, "lgart": 20})");
  const std::string donnees = "VIREMENT 1 \x10 DLE    \r\nVIREMENT 2 SUITE    \r\nFIN";
  const int fic = t.env.stocke(donnees);
  const int e = ligne("E_PRESET3", {{"E_ENVCOM", "'O'"}, {"E_NBCARENVCOM", "'04'"}, {"E_LGART", "'20'"},
                                    {"E_TAILCAR", "'30'"}}, fic);
  ASSERT_EQ(entree_PRESET3(t.env.num()), 1) << t.env.err() << journal();
  const auto r = t.resultats("S_PRESET3", e, "S_NBART");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "1") << r[0][2] << journal();
  EXPECT_EQ(r[0][3], std::to_string(fic));
  EXPECT_EQ(r[0][4], "3");
  EXPECT_EQ(hubtest::read_file(t.dossier / "recus" / "recu-1"),
            "VIREMENT 1 \x10 DLE    \nVIREMENT 2 SUITE    \nFIN" + std::string(17, ' ') + "\n");
  const std::string j = journal_avec("RECU 1");
  EXPECT_NE(j.find("CARTE IDENT ACME 0001"), std::string::npos) << j;
  // Card, three records and the end block, each checked with the PAD.
  EXPECT_EQ(hubtest::compte(j, "STAT STAT"), 5u) << j;
  EXPECT_EQ(t.etat("E_PRESET3", e), "1");
}

// Failing rows: one result row each, and the engine goes on.
TEST_F(Etebac3, EchecsUneLigneChacun) {
  // Nothing to collect: NOK 2400.
  config(R"({"lgart": 80, "ident": "NOK 2400"})");
  const int rien = ligne("E_COLET3");
  ASSERT_EQ(entree_COLET3(t.env.num()), 1) << t.env.err();
  auto r = t.resultats("S_COLET3", rien);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "2");
  EXPECT_NE(r[0][2].find("2400"), std::string::npos) << r[0][2];

  // Another refusal: 55004 with the reason.
  config(R"({"lgart": 80, "ident": "NOK9999"})");
  const int refus = ligne("E_COLET3", {{"E_CARTE", "'AUTRE CARTE'"}});
  ASSERT_EQ(entree_COLET3(t.env.num()), 1);
  r = t.resultats("S_COLET3", refus);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][1], "55004");
  EXPECT_NE(r[0][2].find("(9999)"), std::string::npos) << r[0][2];

  // Records or card too long for the exchange: refused before any call;
  // the good row after them is sent.
  config(R"({"lgart": 510})");
  const int appels = static_cast<int>(hubtest::compte(journal(), "APPEL"));
  const int fic = t.env.stocke("UNE LIGNE\r\n");
  const int long_ = ligne("E_PRESET3", {{"E_LGART", "'511'"}}, fic);
  const int carte = ligne("E_PRESET3", {{"E_TAILCAR", "'241'"}}, fic);
  const int bon = ligne("E_PRESET3", {{"E_LGART", "'510'"}}, fic);
  ASSERT_EQ(entree_PRESET3(t.env.num()), 3) << t.env.err();
  for (int e : {long_, carte}) {
    r = t.resultats("S_PRESET3", e);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], "4");
    EXPECT_EQ(r[0][1], "56001");
  }
  r = t.resultats("S_PRESET3", bon);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "1") << r[0][2] << journal();
  EXPECT_EQ(static_cast<int>(hubtest::compte(journal(), "APPEL")), appels + 1);

  // The bank refuses the end of file.
  config(R"({"lgart": 80, "fin": "NOK 0012"})");
  const int fin = ligne("E_PRESET3", {}, fic);
  ASSERT_EQ(entree_PRESET3(t.env.num()), 1);
  r = t.resultats("S_PRESET3", fin);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][1], "56005");
  EXPECT_NE(r[0][2].find("NOK 0012"), std::string::npos) << r[0][2];
}

// Two rows asking the same thing in one pass: one call. The same values
// for another step are a request of their own.
TEST_F(Etebac3, DemandeRepetee) {
  config(R"({"carte": 80, "lgart": 80, "fichiers": [["X"]]})");
  const int a = ligne("E_COLET3");
  const int b = ligne("E_COLET3");
  const int c = t.env.entree("E_COLET3", {}, 0, 2);  // another step, other values
  (void)c;
  t.env.q("UPDATE E_COLET3 SET E_NUMEROX25 = '196000123', E_NUMTEL = '0836065555', E_PORTSER = 'COM1', "
          "E_VITESSE = '9600', E_ENVCOM = 'N', E_TMPENV = '0', E_CTRLFLUX = '0', E_TESTDSR = 'N', E_COM1 = 'ATZ', "
          "E_OKAPPEL = 'CONNECT', E_NOKAPPEL = 'NO CARRIER', E_TIMEOUTAPPEL = '300', E_PADTRANS = 'N', "
          "E_SET1 = 'SET 1:0', E_SET2 = 'PROF 1', E_MODEPAD = 'M', E_NBCARENVCOM = '00', "
          "E_CARTE = 'IDENT ACME 0001', E_LGART = '80', E_NBFINART = '2', E_TAILCAR = '80', "
          "E_DONNEESX25 = '', E_NUI = '', E_COM2 = '', E_COM3 = '', E_COM4 = '', E_COM5 = '' WHERE AFX_ID = 2");
  ASSERT_EQ(entree_COLET3(t.env.num()), 2) << t.env.err();
  EXPECT_EQ(t.resultats("S_COLET3", a).size(), 1u);
  EXPECT_EQ(t.resultats("S_COLET3", b).size(), 0u);
  EXPECT_EQ(t.etat("E_COLET3", b), "1");
  EXPECT_EQ(hubtest::compte(journal(), "APPEL"), 2u) << journal();
}

}  // namespace
