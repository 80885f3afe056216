// COLET3 and PRESET3 through the engine and MariaDB against an ETEBAC 3
// bank behind a modem and an X.25 PAD on a pseudo-terminal (banque_et3.py).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "activite.h"
#include "etebac3.h"
#include "telecom_env.h"
#include "travail.h"

namespace {

namespace fs = std::filesystem;
using reptest::lit;
using reptest::texte;
using namespace std::chrono_literals;
using telecomtest::Arret;

bool attend(const std::function<bool()>& condition, std::chrono::milliseconds limite = 60s) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A session of the test holding rows locked (verrou, a locking SELECT), and
// an engine run in a child, killed once its statement (a LIKE pattern of
// the server's process list) waits on them. The server drops the killed
// engine's session, then the lock goes. True when the engine was killed
// there.
bool tue_bloque(telecomtest::EnvTelecom& t, const std::string& verrou, const std::string& instruction,
                const std::function<int()>& activite) {
  reptest::EnvRep& env = t.env;
  const std::string delai = env.q("SELECT @@GLOBAL.innodb_lock_wait_timeout");
  env.q("SET GLOBAL innodb_lock_wait_timeout = 3600");
  std::thread session([&] { env.q("BEGIN; " + verrou + "; DO SLEEP(3600); ROLLBACK;"); });
  auto compte = [&](const std::string& motif) {
    return env.q("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '" + motif + "'");
  };
  const bool tenu = attend([&] { return compte("DO SLEEP%") == "1\n"; });
  env.arrete();
  t.accelere();
  const pid_t pid = tenu ? fork() : -1;
  if (pid == 0) _exit(env.demarre() && activite() >= 0 ? 0 : 3);
  const bool bloque = pid > 0 && attend([&] { return compte(instruction) == "1\n"; });
  int statut = 0;
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &statut, 0);
  }
  for (const auto& r : env.lignes("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '" + instruction + "'"))
    env.q("KILL " + r[0]);
  for (const auto& r : env.lignes("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO SLEEP%'"))
    env.q("KILL QUERY " + r[0]);
  session.join();
  env.q("SET GLOBAL innodb_lock_wait_timeout = " + delai);
  // The engine's instance lock goes with its session.
  const std::string libre = "SELECT IS_FREE_LOCK(CONCAT('" + env.nom() + "',':',MD5(DATABASE())))";
  attend([&] { return env.q(libre) == "1\n"; }, 10s);
  return bloque && WIFSIGNALED(statut) && WTERMSIG(statut) == SIGKILL;
}

class Etebac3 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t.demarre()) << t.env.err();
    fs::create_directories(t.dossier / "recus");
    config("{\"lgart\": 80}");
    ASSERT_TRUE(lance_banque());
  }
  void TearDown() override { ET3_reinitialise(); }

  // A bank of its own: nothing delivered yet.
  bool lance_banque() {
    return t.lance_pair("/usr/bin/python3",
                        {std::string(PAIRS_TELECOM) + "/banque_et3.py", t.loin(), (t.dossier / "banque").string(),
                         (t.dossier / "config.json").string(), (t.dossier / "recus").string()},
                        "banque");
  }
  bool raccroche() {
    return attend([&] { return journal().find("RACCROCHE") != std::string::npos; });
  }
  // A file of the bank as stored: records of 80 bytes ended by CR LF.
  static std::string enregistrements(const std::vector<std::string>& articles) {
    std::string f;
    for (const auto& a : articles) f += a + std::string(80 - a.size(), ' ') + "\r\n";
    return f;
  }
  // Contents of the files stored by the result rows of an input row.
  std::vector<std::string> stockes(int e) {
    std::vector<std::string> c;
    for (const auto& r : t.resultats("S_COLET3", e))
      if (r[0] == "1") c.push_back(t.env.contenu(std::stoi(r[3])));
    return c;
  }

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
  EXPECT_FALSE(fs::exists(fichier_travail_moteur("colet3", 1, "rec")));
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

  // The bank refuses the end of file; an answer that is neither its
  // acceptance nor a refusal says the file may have been delivered.
  for (const std::string reponse : {"NOK 0012", "OK 0012"}) {
    config(R"({"lgart": 80, "fin": ")" + reponse + "\"}");
    const int fin = ligne("E_PRESET3", {}, fic);
    ASSERT_EQ(entree_PRESET3(t.env.num()), 1);
    r = t.resultats("S_PRESET3", fin);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][1], "56005");
    EXPECT_NE(r[0][2].find(reponse), std::string::npos) << r[0][2];
    EXPECT_EQ(r[0][2].find(texte("Err_Et3_IssueInconnue")) != std::string::npos, reponse == "OK 0012") << r[0][2];
  }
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

// Two files on offer; right after the engine acknowledged the first, the
// line drops or the bank refuses to go on. That file was stored before its
// acknowledgement left, with an error row after it; the next call gets the
// second file only. Each file stored once.
TEST_F(Etebac3, FichierAcquitteDejaStocke) {
  const struct {
    const char* apres;
    const char* raison;
  } cas[] = {{"coupe", ""}, {"NOK 2400", " (2400)"}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.apres);
    t.env.q("DELETE FROM S_COLET3; DELETE FROM E_COLET3; DELETE FROM FICHIER");
    ASSERT_TRUE(lance_banque());
    config(std::string(R"({"lgart": 80, "infos": ["00002"], "apres_accuse": ")") + c.apres +
           R"(", "fichiers": [["RELEVE 1 A", "RELEVE 1 B"], ["RELEVE 2"]]})");
    const int e = ligne("E_COLET3");
    ASSERT_EQ(entree_COLET3(t.env.num()), 1) << t.env.err() << journal();
    const auto r = t.resultats("S_COLET3", e, "S_NBART, IFNULL(S_MULTIFIC, '')");
    ASSERT_EQ(r.size(), 2u) << journal();
    EXPECT_EQ(std::vector<std::string>(r[0].begin(), r[0].begin() + 2), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(r[0][4], "2");
    EXPECT_EQ(r[0][5], "");  // the bank's answer did not come
    EXPECT_EQ(r[1][1], "55005");
    EXPECT_EQ(r[1][2], formate_texte(texte("Err_Reception"), {ET3_libelle(c.raison[0] ? 13 : 12)}) + c.raison);
    const int suivante = ligne("E_COLET3");
    ASSERT_EQ(entree_COLET3(t.env.num()), 1) << t.env.err() << journal();
    EXPECT_EQ(stockes(e), std::vector<std::string>{enregistrements({"RELEVE 1 A", "RELEVE 1 B"})});
    EXPECT_EQ(stockes(suivante), std::vector<std::string>{enregistrements({"RELEVE 2"})});
    EXPECT_EQ(t.env.q("SELECT COUNT(*) FROM FICHIER"), "2\n");
  }
}

// The engine killed while it stores the first file (a session holds the
// row it marks): the file was not acknowledged, and the bank presents it
// again to the next run. Each file stored once.
TEST_F(Etebac3, CollecteTueeAuStockage) {
  config(R"({"lgart": 80, "silence": 2, "fichiers": [["RELEVE 1"], ["RELEVE 2"]]})");
  const int e = ligne("E_COLET3");
  ASSERT_TRUE(tue_bloque(t, "SELECT E_ID FROM E_COLET3 WHERE E_ID = " + std::to_string(e) + " FOR UPDATE",
                         "UPDATE%E_COLET3%", [&] { return entree_COLET3(t.env.num()); }))
      << journal();
  ASSERT_TRUE(raccroche()) << journal();
  ASSERT_TRUE(t.env.demarre()) << t.env.err();
  ASSERT_EQ(entree_COLET3(t.env.num()), 1) << t.env.err() << journal();
  EXPECT_EQ(stockes(e), (std::vector<std::string>{enregistrements({"RELEVE 1"}), enregistrements({"RELEVE 2"})}))
      << journal();
  EXPECT_EQ(t.resultats("S_COLET3", e).size(), 2u);
  EXPECT_EQ(t.etat("E_COLET3", e), "1");
  EXPECT_EQ(t.env.q("SELECT COUNT(*) FROM FICHIER"), "2\n");
}

// The acknowledgement of a file stored does not reach the bank: it is lost
// on the line (the bank hangs up), or the engine is killed between its
// commit and the acknowledgement. The bank presents the file again at the
// next call: acknowledged, not stored again, a warning row naming the
// first; the "OK" answered to the first file's acknowledgement, and the
// bank's "nothing left" after, end the marks. Other bytes are a new file,
// and so is the same file once the mark is past its bound.
TEST_F(Etebac3, AccusePerduFichierPresenteDeNouveau) {
  const std::string a = R"(["RELEVE A"])", b = R"(["RELEVE B1", "RELEVE B2", "RELEVE B3"])";
  const struct {
    const char* nom;
    bool tue;
    std::string ensuite;  // the files of the next call
    bool vieilli;         // the mark set back past its bound
    bool copie;
  } cas[] = {
      {"ack lost", false, "[" + b + "]", false, true},
      {"killed before the ack", true, "[" + b + "]", false, true},
      {"same name, other bytes", false, R"([["RELEVE B1", "RELEVE B2", "RELEVE B4"]])", false, false},
      {"bound passed", false, "[" + b + "]", true, false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    t.env.q("DELETE FROM S_COLET3; DELETE FROM E_COLET3; DELETE FROM FICHIER; DELETE FROM ACQUIT_INCERTAIN");
    ASSERT_TRUE(lance_banque());
    config(std::string(R"({"lgart": 80, "silence": 2, "fichiers": [)") + a + ", " + b + "]" +
           (c.tue ? "" : R"(, "perd_accuse": 2)") + "}");
    const int e = ligne("E_COLET3");
    if (c.tue) {
      ASSERT_TRUE(telecomtest::tue_sous_gdb(
          t, {"break stocke_fichier", "ignore 1 1", "continue", "break ET3_envoie_bloc", "continue"},
          [&] { return entree_COLET3(t.env.num()); }))
          << journal();
    } else {
      ASSERT_EQ(entree_COLET3(t.env.num()), 1) << t.env.err() << journal();
    }
    ASSERT_TRUE(raccroche()) << journal();
    ASSERT_EQ(stockes(e), (std::vector<std::string>{enregistrements({"RELEVE A"}),
                                                    enregistrements({"RELEVE B1", "RELEVE B2", "RELEVE B3"})}))
        << journal();
    EXPECT_EQ(hubtest::compte(journal(), "ACK OKF"), 0u) << journal();
    // The bank answered the first file's "OK": only the second is marked.
    const std::string second = hubtest::sans_fin(t.env.q("SELECT MAX(FIC_ID) FROM S_COLET3"));
    EXPECT_EQ(t.env.q("SELECT FIC_ID FROM ACQUIT_INCERTAIN"), second + "\n");
    if (c.vieilli) t.env.q("UPDATE ACQUIT_INCERTAIN SET AQI_DATE = NOW() - INTERVAL 8 DAY");

    config(std::string(R"({"lgart": 80, "silence": 2, "fichiers": )") + c.ensuite + "}");
    const int f = ligne("E_COLET3");
    ASSERT_EQ(entree_COLET3(t.env.num()), 1) << t.env.err() << journal();
    const auto r = t.resultats("S_COLET3", f);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(t.etat("E_COLET3", f), "1");
    EXPECT_NE(hubtest::compte(journal_avec("ACK OKF"), "ACK OKF"), 0u) << journal();
    if (c.copie) {
      EXPECT_EQ(std::vector<std::string>(r[0].begin(), r[0].begin() + 4),
                (std::vector<std::string>{"3", "0", formate_texte(texte("Msg_RecuCopie"), {second}), "0"}));
      EXPECT_EQ(t.env.q("SELECT COUNT(*) FROM FICHIER"), "2\n");
    } else {
      EXPECT_EQ(r[0][0], "1") << r[0][2];
      EXPECT_EQ(t.env.q("SELECT COUNT(*) FROM FICHIER"), "3\n");
    }
    if (!c.copie) continue;
    // The next call finds nothing left: the bank had the acknowledgement.
    ASSERT_TRUE(attend([&] { return hubtest::compte(journal(), "RACCROCHE") == 2; })) << journal();
    const int g = ligne("E_COLET3");
    ASSERT_EQ(entree_COLET3(t.env.num()), 1) << t.env.err() << journal();
    EXPECT_EQ(t.resultats("S_COLET3", g)[0][0], "2");
    EXPECT_EQ(t.env.q("SELECT COUNT(*) FROM ACQUIT_INCERTAIN"), "0\n");
  }
}

// A file the store refuses is not acknowledged: its error row, and the
// bank presents it again to the next call, which stores it.
TEST_F(Etebac3, FichierRefuseParLeStockageNonAcquitte) {
  config(R"({"lgart": 80, "silence": 2, "fichiers": [["RELEVE 1"]]})");
  const std::string stock = rep_stockage_moteur();
  hubtest::write_file(t.dossier / "pas-un-dossier", "x");
  fixe_rep_stockage_moteur((t.dossier / "pas-un-dossier").string());
  const int e = ligne("E_COLET3");
  ASSERT_EQ(entree_COLET3(t.env.num()), 1) << t.env.err() << journal();
  fixe_rep_stockage_moteur(stock);
  const auto r = t.resultats("S_COLET3", e);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][1], "55006");
  ASSERT_TRUE(raccroche()) << journal();
  EXPECT_EQ(hubtest::compte(journal(), "ACK "), 0u) << journal();
  const int suivante = ligne("E_COLET3");
  ASSERT_EQ(entree_COLET3(t.env.num()), 1) << t.env.err() << journal();
  EXPECT_EQ(stockes(suivante), std::vector<std::string>{enregistrements({"RELEVE 1"})});
}

// A stop asked while the bank holds its answer to the engine's "OK": the
// engine hangs up at once instead of waiting out the answer and starts no
// other transfer. The file it acknowledged is stored, no error row; the
// next run gets the second file.
TEST_F(Etebac3, ArretPendantLaCollecte) {
  config(R"({"lgart": 80, "retient": 3, "silence": 2, "fichiers": [["RELEVE 1"], ["RELEVE 2"]]})");
  const int e = ligne("E_COLET3");
  std::atomic<int64_t> debut{0};
  int64_t duree = 0;
  {
    Arret arret;
    std::thread arreteur([&] {
      attend([&] { return journal().find("ACK OK") != std::string::npos; });
      debut = TPS_monotone_ms();
      arret.demande();
    });
    EXPECT_EQ(entree_COLET3(t.env.num()), 1) << t.env.err();
    duree = TPS_monotone_ms() - debut;
    arreteur.join();
  }
  EXPECT_LT(duree, 10000) << "ms of the program clock";
  EXPECT_EQ(stockes(e), std::vector<std::string>{enregistrements({"RELEVE 1"})});
  EXPECT_EQ(t.resultats("S_COLET3", e).size(), 1u);
  EXPECT_EQ(t.etat("E_COLET3", e), "1");
  ASSERT_TRUE(raccroche()) << journal();
  EXPECT_EQ(hubtest::compte(journal(), "ACK "), 1u) << journal();
  const int suivante = ligne("E_COLET3");
  ASSERT_EQ(entree_COLET3(t.env.num()), 1) << t.env.err() << journal();
  EXPECT_EQ(stockes(suivante), std::vector<std::string>{enregistrements({"RELEVE 2"})});
}

// The engine killed while a session holds what it writes. At its mark,
// before the end of the file: the bank kept nothing and the next run sends
// the file. At its result row, once the bank accepted the file: the next
// run does not send it again, the row says it may have been delivered.
// The bank has the file once either way; the mark is cleared, or records
// that the file may have been delivered.
TEST_F(Etebac3, EmissionTuee) {
  const struct {
    const char* moment;
    const char* verrou;
    const char* instruction;
    std::vector<std::string> resultat;
  } cas[] = {
      {"mark", "SELECT E_ID FROM E_PRESET3 FOR UPDATE", "UPDATE%E_PRESET3%", {"1", "0", texte("Msg_FicEmis")}},
      {"result row", "SELECT S_ID FROM S_PRESET3 FOR UPDATE", "INSERT%S_PRESET3%",
       {"4", "56005", texte("Err_Et3_EnvoiInterrompu")}},
  };
  const std::string virements =
      "VIREMENT 1" + std::string(70, ' ') + "\r\nVIREMENT 2" + std::string(70, ' ') + "\r\n";
  for (const auto& c : cas) {
    SCOPED_TRACE(c.moment);
    t.env.q("DELETE FROM S_PRESET3; DELETE FROM E_PRESET3");
    config(R"({"lgart": 80, "silence": 2})");
    ASSERT_TRUE(lance_banque());
    const int e = ligne("E_PRESET3", {}, t.env.stocke(virements));
    ASSERT_TRUE(tue_bloque(t, c.verrou, c.instruction, [&] { return entree_PRESET3(t.env.num()); }))
        << journal();
    ASSERT_TRUE(raccroche()) << journal();
    ASSERT_TRUE(t.env.demarre()) << t.env.err();
    ASSERT_EQ(entree_PRESET3(t.env.num()), 1) << t.env.err() << journal();
    const auto r = t.resultats("S_PRESET3", e);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(r[0].begin(), r[0].begin() + 3), c.resultat);
    EXPECT_EQ(t.env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESET3"), c.resultat[0] == "1" ? "1\t0\n" : "1\t2\n");
    EXPECT_EQ(hubtest::compte(journal(), "RECU "), 1u) << journal();
    EXPECT_EQ(hubtest::read_file(t.dossier / "recus" / "recu-1"),
              "VIREMENT 1" + std::string(70, ' ') + "\nVIREMENT 2" + std::string(70, ' ') + "\n");
  }
}

// The end of the file left and the bank's answer did not come: the line
// dropped, or the engine was asked to stop (it hangs up at once). The row
// says the file may have been delivered, and its row records that: an
// operator's replay of the row sends the file again.
TEST_F(Etebac3, EmissionSansReponse) {
  for (const bool arret : {false, true}) {
    SCOPED_TRACE(arret ? "stop" : "line dropped");
    t.env.q("DELETE FROM S_PRESET3; DELETE FROM E_PRESET3");
    config(arret ? R"({"lgart": 80, "retient": 3})" : R"({"lgart": 80, "apres_fin": "coupe"})");
    ASSERT_TRUE(lance_banque());
    const int e = ligne("E_PRESET3", {}, t.env.stocke("VIREMENT 1\r\n"));
    std::atomic<int64_t> debut{0};
    int64_t duree = 0;
    {
      Arret a;
      std::thread arreteur([&] {
        if (!arret) return;
        attend([&] { return journal().find("RECU 1") != std::string::npos; });
        debut = TPS_monotone_ms();
        a.demande();
      });
      EXPECT_EQ(entree_PRESET3(t.env.num()), 1) << t.env.err();
      duree = TPS_monotone_ms() - debut;
      arreteur.join();
    }
    if (arret) {
      EXPECT_LT(duree, 10000) << "ms of the program clock";
    }
    auto r = t.resultats("S_PRESET3", e);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][1], "56005");
    EXPECT_EQ(r[0][2], formate_texte(texte("Err_Emission"), {ET3_libelle(12)}) + " : " +
                           texte("Err_Et3_IssueInconnue"));
    EXPECT_EQ(t.env.q("SELECT E_ENVOI FROM E_PRESET3"), "2\n");
    ASSERT_TRUE(raccroche()) << journal();
    config(R"({"lgart": 80})");
    t.env.q("UPDATE E_PRESET3 SET E_ETATTRAIT = 0");
    ASSERT_EQ(entree_PRESET3(t.env.num()), 1) << t.env.err();
    r = t.resultats("S_PRESET3", e);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1][0], "1") << r[1][2];
    EXPECT_EQ(hubtest::compte(journal(), "RECU "), 2u) << journal();
  }
}

}  // namespace
