// COLP7 and PRESP7 through the P7 session, the fake spooler and its P7 store
// (magasin_p7.py: what is submitted to a mailbox is delivered to it), on the
// private MariaDB server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "activite.h"
#include "chrx400.h"
#include "commande_x400.h"
#include "lignes.h"
#include "p7_activites.h"
#include "p7_session.h"
#include "pair_p7.h"
#include "processus.h"
#include "repertoires_env.h"
#include "spool_echange.h"
#include "tedeco.h"
#include "testsupport.h"
#include "travail.h"

namespace fs = std::filesystem;
using reptest::EnvRep;
using reptest::lit;
using reptest::texte;

namespace {

// The store's mailbox "Dupont" (keyed by the surname), as the session
// writes O/R names back.
const std::string BAL = "/C=FR/A=ATLAS/P=HUB/S=Dupont";

class ActivitesP7 : public ::testing::Test {
 protected:
  void SetUp() override {
    remet();
    ASSERT_TRUE(env.demarre()) << env.err();
    journal = env.tmp() / "journal";
    programme = env.tmp() / "spooler-ok";
    hubtest::write_file(programme, "#!/bin/sh\nexec /usr/bin/python3 " FAUX_SPOOLER " ok " X400_ASN1_DIR " " +
                                       journal.string() + " \"$@\"\n");
    fs::permissions(programme, fs::perms::owner_all);
  }
  void TearDown() override { remet(); }
  static void remet() {
    ip_p7_reinitialise();
    cmd_reinitialise();
    spool_reinitialise();
    ip_p7_fixe_attente_fin(0);
    ted_fixe_taille_partie(0);
  }

  // An event of PRESP7 (step afx) sending a stored file to the mailbox.
  int envoi(int fic_id, const std::string& tedx400, const reptest::Valeurs& autres, int afx = 1,
            const std::string& programme_spool = "") {
    reptest::Valeurs v = {{"E_BAL", lit(BAL)},
                          {"E_MOTPASSE", "'secret'"},
                          {"E_NOMEXESPOOL", lit(programme_spool.empty() ? programme.string() : programme_spool)},
                          {"E_TEDX400", lit(tedx400)},
                          {"E_ADRESSE", lit(BAL)},
                          {"E_NB_MAX", "1"},
                          {"E_TIMEOUT", "0"},
                          {"E_PORTIP", "'102'"}};
    // A column given again replaces the default.
    for (const auto& a : autres) {
      bool remplace = false;
      for (auto& d : v)
        if (d.first == a.first) {
          d.second = a.second;
          remplace = true;
        }
      if (!remplace) v.push_back(a);
    }
    return env.entree("E_PRESP7", v, fic_id, afx);
  }

  std::string journal_texte() const { return hubtest::read_file(journal); }

#ifdef OSISPOOL_PROGRAMME
  // The real spooler, beside its own .cnf, working in the engine's folder.
  std::string spooler_osi() {
    const fs::path rep = env.dir() / "spool";
    if (!fs::exists(rep / "osispool")) {
      fs::create_directories(rep);
      fs::create_symlink(OSISPOOL_PROGRAMME, rep / "osispool");
      hubtest::write_file(rep / "osispool.cnf", "[General]\r\nFicLocalisation=" +
                                                     (hubtest::bin_dir() / "localisation-fr.txt").string() +
                                                     "\r\nRepLog=" + (env.dir() / "log").string() +
                                                     "\r\nRepTmp=" + env.tmp().string() + "\r\n");
    }
    cmd_fixe_delai(30);
    return (rep / "osispool").string();
  }
  // The line columns that reach the P7 store over OSI.
  static reptest::Valeurs ligne_osi(reptest::Valeurs v) {
    for (const auto& c : reptest::Valeurs{{"E_MODEPAD", "'T'"}, {"E_PADTRANS", "'O'"}, {"E_ADRESSEIP", "'127.0.0.1'"},
                                          {"E_PORTIP", lit(std::to_string(pair_p7().port))}, {"E_TSAP", "'TP7'"},
                                          {"E_SSAP", "'SP7'"}, {"E_PSAP", "'PP7'"}})
      v.push_back(c);
    return v;
  }
  int collecte_osi(const std::string& bal, const char* tedx400, int afx) {
    return env.entree("E_COLP7", ligne_osi({{"E_BAL", lit(bal)},
                                            {"E_MOTPASSE", "'secret'"},
                                            {"E_NOMEXESPOOL", lit(spooler_osi())},
                                            {"E_SUPPR", "'1'"},
                                            {"E_TEDX400", tedx400}}),
                      0, afx);
  }
  // The run record of the engine's run (the only one here): "x400-<mark of
  // the run>.pid"; empty when there is none.
  fs::path chemin_fiche() const {
    const std::string debut = "x400-" + std::to_string(env.num()) + "-";
    for (const auto& e : fs::directory_iterator(env.tmp())) {
      const std::string n = e.path().filename().string();
      if (n.size() == debut.size() + 10 && n.rfind(debut, 0) == 0 && n.compare(n.size() - 4, 4, ".pid") == 0)
        return e.path();
    }
    return {};
  }
  // The spooler's run record: its process group and the request file that
  // its command line names.
  std::pair<int, std::string> fiche_spooler() const {
    const fs::path chemin = chemin_fiche();
    if (chemin.empty()) return {0, ""};
    const std::string f = hubtest::read_file(chemin);
    const size_t n = f.find('\n');
    if (n == std::string::npos) return {0, ""};
    const size_t m = f.find('\n', n + 1);
    return {std::atoi(f.c_str()), f.substr(n + 1, m == std::string::npos ? std::string::npos : m - n - 1)};
  }
  // An engine in a child process, which runs travail after its start and
  // stays for the test to kill; this process must hold no connection
  // meanwhile.
  pid_t moteur_fils(const std::function<int()>& travail) {
    env.arrete();
    const pid_t pid = fork();
    if (pid == 0) _exit(env.demarre() ? travail() : 10);
    return pid;
  }
  // Starts the engine here again, once the server has let the killed one's
  // instance lock go with its session.
  bool redemarre() {
    const std::string libre = "SELECT IS_FREE_LOCK(CONCAT('" + env.nom() + "',':',MD5(DATABASE())))";
    for (int i = 0; i < 200 && env.q(libre) != "1\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return env.demarre();
  }
#endif

  EnvRep env;
  fs::path journal, programme;
};

#ifdef OSISPOOL_PROGRAMME
// Processes whose command line holds the text.
std::vector<int> processus_avec(const std::string& texte) {
  std::vector<int> r;
  if (texte.empty()) return r;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    if (hubtest::read_file(e.path() / "cmdline").find(texte) != std::string::npos) r.push_back(std::stoi(n));
  }
  return r;
}

// Waits (at most a minute) for the store's journal to hold the text past
// `depuis`.
bool attend_journal(const PairP7& pair, size_t depuis, const std::string& texte) {
  for (int i = 0; i < 1200; ++i) {
    if (pair.journal().find(texte, depuis) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool attend_fin(const std::string& texte, int ms) {
  for (int i = 0; i < ms / 50 && !processus_avec(texte).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return processus_avec(texte).empty();
}
#endif

// PRESP7 sends a plain message asking a receipt notification and a file as
// TEDECO in three parts; the step's collection brings both back to the
// mailbox with the notification, which is matched. COLP7 of the mailbox
// then collects the plain message and regroups, expands and acknowledges
// the TEDECO file; the acknowledgement coming back is matched with the
// sent file.
TEST_F(ActivitesP7, EnvoiPuisCollecte) {
  std::mt19937 alea(56);
  std::string fichier(600000, '\0');
  for (char& c : fichier) c = static_cast<char>(alea() & 0xFF);
  const int simple = envoi(env.stocke("Corps du message simple\r\n"), "X",
                           {{"E_OBJET", "'Releve'"}, {"E_REFERENCE", "'REF-SIMPLE'"}, {"E_ACCRECEP", "'T'"},
                            {"E_PRIORITE", "'U'"}, {"E_MODEBIN", "'N'"}});
  const int ted = envoi(env.stocke(fichier), "T",
                        {{"E_TYPDON", "'F'"}, {"E_FORMATDON", "'O'"}, {"E_TYPCOMP", "'Z'"}, {"E_TYPACC", "'O'"},
                         {"E_CODAPPLI", "'APP'"}, {"E_REFAPP", "'REF#{DATECOUR,AAAA}'"}, {"E_ACCRECEP", "'A'"},
                         {"E_MODEBIN", "'O'"}});
  ASSERT_EQ(entree_PRESP7(env.num()), 2) << env.err() << journal_texte();
  const auto envois = env.lignes(
      "SELECT E_ID, S_RESULT, S_NUMERR, S_LIBELLE, FIC_ID IS NOT NULL, S_ADRESSE, S_IDLOT, S_NBSEG, S_IDMTS <> ''"
      " FROM S_PRESP7 WHERE S_RESULT = 1 ORDER BY S_ID");
  ASSERT_EQ(envois.size(), 2u) << env.err() << env.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_PRESP7") << journal_texte();
  EXPECT_EQ(envois[0], (std::vector<std::string>{std::to_string(simple), "1", "0", texte("Msg_P7_X400Emis"), "1",
                                                 BAL, "NULL", "NULL", "1"}));
  EXPECT_EQ(envois[1], (std::vector<std::string>{std::to_string(ted), "1", "0", texte("Msg_P7_TedecoEmis"), "1",
                                                 BAL, "000001", "03", "1"}));
  const std::string j = journal_texte();
  EXPECT_EQ(hubtest::compte(j, "SOUMET ipm Dupont corps=1 objet=FICHIER   TEDECO02"), 3u) << j;
  EXPECT_EQ(hubtest::compte(j, "SOUMET ipm Dupont corps=1 objet=Releve"), 1u) << j;
  // The receipt notification of the plain message, matched by reference.
  EXPECT_EQ(env.ligne("SELECT S_RESULT, S_LIBELLE, E_ID, S_DATELECTURE <> '' FROM S_PRESP7 WHERE S_RESULT = 2"),
            (std::vector<std::string>{"2", texte("Msg_P7_X400Positif"), std::to_string(simple), "1"}));
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM CHRX400 WHERE CX_TYPEIPM = '1' AND CX_ETATTRAIT = 0"), "3\n");

  // COLP7 of the same mailbox.
  const int col = env.entree("E_COLP7", {{"E_BAL", lit(BAL)},
                                         {"E_MOTPASSE", "'secret'"},
                                         {"E_NOMEXESPOOL", lit(programme.string())},
                                         {"E_SUPPR", "'1'"},
                                         {"E_TEDX400", "''"}});
  ASSERT_EQ(entree_COLP7(env.num()), 1) << env.err() << journal_texte();
  const auto recus = env.lignes("SELECT S_RESULT, S_LIBELLE, FIC_ID, S_OBJET, S_REFERENCE, S_IDLOT, S_NBSEG, E_ID"
                                " FROM S_COLP7 ORDER BY S_ID");
  bool vu_simple = false, vu_ted = false;
  for (const auto& r : recus) {
    EXPECT_EQ(r[7], std::to_string(col));
    if (r[4] == "REF-SIMPLE") {
      vu_simple = true;
      EXPECT_EQ(r[1], texte("Msg_P7_X400Recu"));
      EXPECT_EQ(env.contenu(std::stoi(r[2])), "Corps du message simple\r\n");
    }
    if (r[1] == texte("Msg_P7_TedecoRecu")) {
      vu_ted = true;
      EXPECT_EQ(r[5], "000001");
      EXPECT_EQ(r[6], "03");
      EXPECT_TRUE(env.contenu(std::stoi(r[2])) == fichier);
    }
  }
  EXPECT_TRUE(vu_simple && vu_ted) << env.err();
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_COLP7 WHERE E_ID = " + std::to_string(col)), "1\n");
  // The acknowledgement was submitted back to the sender's mailbox.
  const auto ar = env.ligne("SELECT CX_ETATTRAIT, CX_NUMERR, CX_OBJET, CX_REFERENCE, FIC_ID, CX_IDMTS <> ''"
                            " FROM CHRX400 WHERE CX_SENS = 'E' AND CX_TYPEIPM = '2'");
  ASSERT_EQ(ar.size(), 6u) << env.err();
  EXPECT_EQ(ar[0], "1") << journal_texte();
  EXPECT_EQ(ar[1], "0");
  EXPECT_EQ(ar[5], "1");
  EXPECT_NE(journal_texte().find("SOUMET ipm Dupont corps=1 objet=ACCUSE    TEDECO02"), std::string::npos);
  // The store of the fake spooler lives for one session: the delivered
  // acknowledgement is received here as the next fetch would store it.
  env.q("INSERT INTO CHRX400 (CLT_ID, CX_NUMPROC, CX_ETATTRAIT, CX_SENS, CX_BAL, CX_DATECREAT, FIC_ID, CX_ADRESSE,"
        " CX_OBJET, CX_REFERENCE, CX_CNT, CX_TYPEIPM) VALUES (1, " + std::to_string(env.num()) + ", 0, 'R', " +
        lit(BAL) + ", NOW(), " + ar[4] + ", " + lit(BAL) + ", " + lit(ar[2]) + ", " + lit(ar[3]) + ", '0', '2')");
  ASSERT_EQ(ted_accuses(env.num(), BAL, "S_PRESP7"), 0) << env.err();
  EXPECT_EQ(env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE, E_ID, S_DATEACCTED <> '' FROM S_PRESP7"
                      " WHERE S_LIBELLE = " + lit(texte("Msg_P7_ARTedeco"))),
            (std::vector<std::string>{"2", "0", texte("Msg_P7_ARTedeco"), std::to_string(ted), "1"}));
}

// A stop asked while a row ends (its result row held by a lock): that row
// ends as it would, the next one is not begun and stays pending, unsent,
// for the next run.
TEST_F(ActivitesP7, ArretEntreDeuxLignes) {
  const int premiere = envoi(env.stocke("Premier\r\n"), "X", {{"E_OBJET", "'Premier'"}, {"E_REFERENCE", "'R1'"}});
  const int seconde = envoi(env.stocke("Second\r\n"), "X", {{"E_OBJET", "'Second'"}, {"E_REFERENCE", "'R2'"}});
  {
    std::optional<reptest::VerrouTenu> verrou(std::in_place, env, "LOCK TABLES S_PRESP7 WRITE", "INSERT INTO S_PRESP7");
    ASSERT_TRUE(verrou->tenu());
    reptest::Arret arret;
    std::thread arreteur([&] {
      EXPECT_TRUE(verrou->bloques(1));
      arret.demande();
      verrou.reset();
    });
    EXPECT_EQ(entree_PRESP7(env.num()), 1) << env.err();
    arreteur.join();
  }
  const std::string j = journal_texte();
  EXPECT_EQ(hubtest::compte(j, "objet=Premier"), 1u) << j;
  EXPECT_EQ(hubtest::compte(j, "objet=Second"), 0u) << j;
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESP7 WHERE S_RESULT = 1 AND E_ID = " + std::to_string(premiere)), "1\n");
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESP7 WHERE E_ID = " + std::to_string(seconde)), "0\t0\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESP7 WHERE E_ID = " + std::to_string(seconde)), "0\n");
}

// A submission is marked on its row (E_ENVOI, committed) before it leaves,
// and the outcome's commit clears the mark. A row found marked (its engine
// died while it sent) is not sent again: it ends in error and says what
// may have reached the partner, a TEDECO file under the batch number
// recorded with the mark; the counter does not move. Its row records that
// (E_ENVOI 2), and a replay of it sends the message again.
TEST_F(ActivitesP7, EnvoiMarqueSansIssue) {
  const reptest::Valeurs message = {{"E_OBJET", "'O'"}, {"E_REFERENCE", "'R'"}};
  const reptest::Valeurs ted = {{"E_TYPDON", "'F'"}, {"E_FORMATDON", "'O'"}, {"E_TYPCOMP", "'N'"},
                                {"E_TYPACC", "'A'"}, {"E_ACCRECEP", "'A'"}, {"E_MODEBIN", "'O'"}};
  auto avec = [](reptest::Valeurs v, const reptest::Valeurs& plus) {
    v.insert(v.end(), plus.begin(), plus.end());
    return v;
  };
  struct Cas {
    const char* nom;
    std::string tedx400;
    reptest::Valeurs colonnes;
    std::vector<std::string> sortie, entree;  // S_RESULT, S_NUMERR, S_IDLOT, S_ADRESSE; E_ENVOI, E_IDLOT
    size_t soumis;                            // submissions
    std::string texte;                        // in S_LIBELLE (empty: none)
  };
  const Cas cas[] = {
      {"message, first attempt", "X", message, {"1", "0", "NULL", BAL}, {"0", "NULL"}, 1, ""},
      {"message, marked", "X", avec(message, {{"E_ENVOI", "1"}}), {"4", "59008", "NULL", "NULL"}, {"2", "NULL"}, 0,
       texte("Msg_P7_X400Interrompu")},
      // Replayed after it ended so: sent again.
      {"message, may have been delivered", "X", avec(message, {{"E_ENVOI", "2"}}), {"1", "0", "NULL", BAL},
       {"0", "NULL"}, 1, ""},
      {"TEDECO, first attempt", "T", ted, {"1", "0", "000001", BAL}, {"0", "000001"}, 1, ""},
      {"TEDECO, marked under batch 7", "T", avec(ted, {{"E_ENVOI", "1"}, {"E_IDLOT", "'000007'"}}),
       {"4", "59008", "000007", BAL}, {"2", "000007"}, 0, "000007"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const size_t avant = hubtest::compte(journal_texte(), "SOUMET ipm Dupont");
    const std::string e = std::to_string(envoi(env.stocke(std::string("corps ") + c.nom), c.tedx400, c.colonnes));
    ASSERT_EQ(entree_PRESP7(env.num()), 1) << env.err() << journal_texte();
    const auto s =
        env.ligne("SELECT S_RESULT, S_NUMERR, S_IDLOT, S_ADRESSE, S_LIBELLE FROM S_PRESP7 WHERE E_ID = " + e);
    ASSERT_EQ(s.size(), 5u) << env.err();
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 4), c.sortie);
    if (!c.texte.empty()) {
      EXPECT_NE(s[4].find(texte("Err_P7_EnvoiInterrompu")), std::string::npos) << s[4];
      EXPECT_NE(s[4].find(c.texte), std::string::npos) << s[4];
    }
    EXPECT_EQ(env.ligne("SELECT E_ENVOI, E_IDLOT FROM E_PRESP7 WHERE E_ID = " + e), c.entree);
    EXPECT_EQ(hubtest::compte(journal_texte(), "SOUMET ipm Dupont") - avant, c.soumis) << journal_texte();
  }
  // Only the first attempt took a number.
  EXPECT_EQ(env.q("SELECT CTD_IDLOT FROM CPTTED"), "2\n");
}

// X.420 makes the user-relative identifier of an IPM identifier
// mandatory, empty or not: the receipt notifications of received messages
// whose reference is empty, and a message sent with an empty reference,
// carry an empty one. The store reads contents with the X.420 types of
// pyasn1 and refuses one without it.
TEST_F(ActivitesP7, ReferenceVide) {
  const fs::path refvide = env.tmp() / "spooler-refvide";
  hubtest::write_file(refvide, "#!/bin/sh\nexec /usr/bin/python3 " FAUX_SPOOLER " refvide " X400_ASN1_DIR " " +
                                   journal.string() + " \"$@\"\n");
  fs::permissions(refvide, fs::perms::owner_all);
  env.entree("E_COLP7", {{"E_BAL", lit(BAL)},
                         {"E_MOTPASSE", "'secret'"},
                         {"E_NOMEXESPOOL", lit(refvide.string())},
                         {"E_SUPPR", "'1'"},
                         {"E_TEDX400", "'X'"}});
  ASSERT_EQ(entree_COLP7(env.num()), 1) << env.err() << journal_texte();
  // Two bodies each.
  EXPECT_EQ(env.lignes("SELECT S_RESULT, S_NUMERR, S_OBJET, S_REFERENCE FROM S_COLP7 ORDER BY S_ID"),
            (std::vector<std::vector<std::string>>{{"1", "0", "Releve 100", ""},
                                                   {"1", "0", "Releve 100", ""},
                                                   {"1", "0", "Releve 101", ""},
                                                   {"1", "0", "Releve 101", ""}}))
      << journal_texte();
  EXPECT_EQ(hubtest::compte(journal_texte(), "SOUMET ipn Martin"), 2u) << journal_texte();

  const int e = envoi(env.stocke("Corps\r\n"), "X", {{"E_OBJET", "'Sans reference'"}, {"E_REFERENCE", "''"}});
  ASSERT_EQ(entree_PRESP7(env.num()), 1) << env.err() << journal_texte();
  EXPECT_EQ(env.ligne("SELECT S_RESULT, S_NUMERR FROM S_PRESP7 WHERE E_ID = " + std::to_string(e)),
            (std::vector<std::string>{"1", "0"}))
      << env.q("SELECT S_LIBELLE FROM S_PRESP7") << journal_texte();
  EXPECT_EQ(hubtest::compte(journal_texte(), "SOUMET ipm Dupont corps=1 objet=Sans reference"), 1u) << journal_texte();
}

// A missing spooler program: 59006 for every event of the step, no
// session.
TEST_F(ActivitesP7, SpoolerAbsent) {
  const std::string absent = (env.tmp() / "absent").string();
  for (const char* t : {"X", "T"})
    envoi(env.stocke("x"), t, {{"E_TYPDON", "'F'"}, {"E_FORMATDON", "'O'"}, {"E_TYPCOMP", "'N'"}, {"E_TYPACC", "'A'"}},
          1, absent);
  ASSERT_EQ(entree_PRESP7(env.num()), 2) << env.err();
  EXPECT_EQ(env.lignes("SELECT S_RESULT, S_NUMERR, FIC_ID FROM S_PRESP7 ORDER BY S_ID"),
            (std::vector<std::vector<std::string>>{{"4", "59006", "NULL"}, {"4", "59006", "NULL"}}));
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_PRESP7 WHERE E_ETATTRAIT = 1"), "2\n");
  EXPECT_FALSE(fs::exists(journal));
}

// A group waits until it is large or old enough; bad TEDECO parameters end
// their event alone.
TEST_F(ActivitesP7, GroupesEtParametres) {
  reptest::Valeurs grand = {{"E_NB_MAX", "5"}, {"E_TIMEOUT", "2"}, {"E_REFERENCE", "'R'"}, {"E_OBJET", "'O'"}};
  for (int i = 0; i < 3; ++i) envoi(env.stocke("x"), "X", grand, 7);
  EXPECT_EQ(entree_PRESP7(env.num()), 0);
  env.q("UPDATE E_PRESP7 SET E_DATECREAT = NOW() - INTERVAL 2 DAY WHERE E_ID = 1");
  envoi(env.stocke("y"), "T", {{"E_TYPDON", "'Q'"}, {"E_FORMATDON", "'O'"}, {"E_TYPCOMP", "'N'"}, {"E_TYPACC", "'A'"}},
        8);
  ASSERT_EQ(entree_PRESP7(env.num()), 4) << env.err() << journal_texte();
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESP7 WHERE S_RESULT = 1 AND AFX_ID = 7"), "3\n")
      << env.q("SELECT AFX_ID, S_RESULT, S_NUMERR, S_LIBELLE FROM S_PRESP7") << env.err() << journal_texte();
  const auto r = env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_PRESP7 WHERE AFX_ID = 8");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "4");
  EXPECT_EQ(r[1], "59901");
  EXPECT_NE(r[2].find("\"Q\""), std::string::npos) << r[2];
}

// A connection failure of the collector: 57100 + code in the output row.
TEST_F(ActivitesP7, CollecteurConnexionImpossible) {
  const fs::path muet = env.tmp() / "spooler-fin";
  hubtest::write_file(muet, "#!/bin/sh\nexec /usr/bin/python3 " FAUX_SPOOLER " fin " X400_ASN1_DIR " " +
                                journal.string() + " \"$@\"\n");
  fs::permissions(muet, fs::perms::owner_all);
  const reptest::Valeurs v = {{"E_BAL", lit(BAL)}, {"E_NOMEXESPOOL", lit(muet.string())}};
  const int e = env.entree("E_COLP7", v);
  env.entree("E_COLP7", v);
  // The same parameters for another flux step are collected again.
  const int autre = env.entree("E_COLP7", v, 0, 2);
  ASSERT_EQ(entree_COLP7(env.num()), 2) << env.err();
  const auto r = env.lignes("SELECT S_RESULT, S_NUMERR, S_LIBELLE, E_ID FROM S_COLP7 ORDER BY S_ID");
  ASSERT_EQ(r.size(), 2u) << env.err();
  EXPECT_EQ(r[0][0], "4");
  EXPECT_GT(std::stoi(r[0][1]), 57100);
  EXPECT_EQ(r[0][2], texte("Err_P7_Connexion"));
  EXPECT_EQ(r[0][3], std::to_string(e));
  EXPECT_EQ(r[1][3], std::to_string(autre));
  // The second, identical event was closed by the first's collection.
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLP7 WHERE E_ETATTRAIT = 1"), "3\n");
}

#ifdef OSISPOOL_PROGRAMME
// Through the real spooler and the P7 store over OSI, whose mailboxes last
// from one session to the next. PRESP7 of the first flux sends, from the
// mailbox Dupont to Leroy, a plain message asking a delivery report and a
// file as TEDECO in three parts; the report, delivered to Dupont at once,
// is matched by the step's own collection. COLP7 of the second flux
// (mailbox Leroy) collects both, regrouping, expanding and acknowledging
// the TEDECO file; the collection of Dupont's mailbox matches the
// acknowledgement with the sent file.
TEST_F(ActivitesP7, EchangeParOsispool) {
  PairP7& pair = pair_p7();
  ASSERT_GT(pair.port, 0) << hubtest::read_file(pair.dossier / "log");
  const std::string spool = spooler_osi();
  const std::string leroy = "/C=FR/A=ATLAS/P=HUB/S=Leroy";
  const auto ligne = ligne_osi;
  auto journal_pair = [&] { return pair.journal() + env.err(); };

  std::mt19937 alea(5602);
  std::string fichier(600000, '\0');
  for (char& c : fichier) c = static_cast<char>(alea() & 0xFF);
  const int simple = envoi(env.stocke("Corps du message simple\r\n"), "X",
                           ligne({{"E_ADRESSE", lit(leroy)}, {"E_OBJET", "'Releve'"}, {"E_REFERENCE", "'REF-OSI'"},
                                  {"E_ACCRECEP", "'A'"}, {"E_AVISREM", "'T'"}, {"E_MODEBIN", "'N'"}}),
                           1, spool);
  const int ted = envoi(env.stocke(fichier), "T",
                        ligne({{"E_ADRESSE", lit(leroy)}, {"E_TYPDON", "'F'"}, {"E_FORMATDON", "'O'"},
                               {"E_TYPCOMP", "'Z'"}, {"E_TYPACC", "'O'"}, {"E_CODAPPLI", "'APP'"},
                               {"E_REFAPP", "'OSI'"}, {"E_ACCRECEP", "'A'"}, {"E_AVISREM", "'A'"},
                               {"E_MODEBIN", "'O'"}}),
                        1, spool);
  ASSERT_EQ(entree_PRESP7(env.num()), 2) << journal_pair();
  EXPECT_EQ(env.lignes("SELECT E_ID, S_RESULT, S_NUMERR, S_ADRESSE, S_IDLOT, S_NBSEG FROM S_PRESP7"
                       " WHERE S_RESULT = 1 ORDER BY S_ID"),
            (std::vector<std::vector<std::string>>{{std::to_string(simple), "1", "0", leroy, "NULL", "NULL"},
                                                   {std::to_string(ted), "1", "0", leroy, "000001", "03"}}))
      << journal_pair();
  std::string j = pair.journal();
  EXPECT_EQ(hubtest::compte(j, "SOUMET ipm Leroy corps=1 objet=FICHIER   TEDECO02"), 3u) << j;
  EXPECT_EQ(hubtest::compte(j, "RAPPORT Dupont Leroy"), 1u) << j;
  // The delivery report of the plain message, matched by its MTS identifier.
  EXPECT_EQ(env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE, E_ID, S_DATEREMISE <> '' FROM S_PRESP7"
                      " WHERE S_RESULT = 2"),
            (std::vector<std::string>{"2", "0", texte("Msg_P7_RemiseX400Positif"), std::to_string(simple), "1"}))
      << journal_pair();

  // COLP7 of the second flux, on Leroy's mailbox.
  const auto collecte = [&](const std::string& bal, const char* tedx400, int afx) {
    return collecte_osi(bal, tedx400, afx);
  };
  const int col = collecte(leroy, "''", 2);
  ASSERT_EQ(entree_COLP7(env.num()), 1) << journal_pair();
  const auto recus = env.lignes("SELECT S_RESULT, S_LIBELLE, FIC_ID, S_REFERENCE, S_IDLOT, S_NBSEG, E_ID"
                                " FROM S_COLP7 ORDER BY S_ID");
  bool vu_simple = false, vu_ted = false;
  for (const auto& r : recus) {
    EXPECT_EQ(r[6], std::to_string(col));
    if (r[3] == "REF-OSI") {
      vu_simple = true;
      EXPECT_EQ(r[1], texte("Msg_P7_X400Recu"));
      EXPECT_EQ(env.contenu(std::stoi(r[2])), "Corps du message simple\r\n");
    }
    if (r[1] == texte("Msg_P7_TedecoRecu")) {
      vu_ted = true;
      EXPECT_EQ(r[4], "000001");
      EXPECT_EQ(r[5], "03");
      EXPECT_TRUE(env.contenu(std::stoi(r[2])) == fichier);
    }
  }
  EXPECT_TRUE(vu_simple && vu_ted) << journal_pair();
  j = pair.journal();
  EXPECT_NE(j.find("SOUMET ipm Dupont corps=1 objet=ACCUSE    TEDECO02"), std::string::npos) << j;

  // The acknowledgement waits in Dupont's mailbox: its collection matches
  // it with the sent file.
  collecte(BAL, "'T'", 1);
  ASSERT_EQ(entree_COLP7(env.num()), 1) << journal_pair();
  EXPECT_EQ(env.ligne("SELECT S_RESULT, S_NUMERR, E_ID, S_DATEACCTED <> '' FROM S_PRESP7"
                      " WHERE S_LIBELLE = " + lit(texte("Msg_P7_ARTedeco"))),
            (std::vector<std::string>{"2", "0", std::to_string(ted), "1"}))
      << journal_pair();
  EXPECT_EQ(env.q("SELECT CX_BAL, CX_CNT, CX_TYPEIPM FROM CHRX400 WHERE CX_SENS = 'R' AND CX_ETATTRAIT = 0"), "");
  EXPECT_EQ(pair.journal().find("ERREUR"), std::string::npos) << pair.journal();
}
// An engine killed during a session through the real spooler: the spooler
// (and the shell that runs it) ends with it. One that neither sees its
// engine end nor is reached by the engine's end (the fake spooler here,
// which also sheds the mark of what the engine started) is ended by the
// next start of the engine, which knows it by its run record; the killed
// run's work files go. The next session then works.
TEST_F(ActivitesP7, SpoolerFiniAvecSonMoteur) {
  PairP7& pair = pair_p7();
  ASSERT_GT(pair.port, 0) << hubtest::read_file(pair.dossier / "log");
  const std::string spool = spooler_osi();
  const auto p = pair.parametres<parametres_p7>();
  const fs::path echappe = env.tmp() / "spooler-echappe";
  hubtest::write_file(echappe, "#!/bin/sh\nexec prlimit --locks=unlimited " + programme.string() + " \"$@\"\n");
  fs::permissions(echappe, fs::perms::owner_all);
  for (const bool reste : {false, true}) {
    SCOPED_TRACE(reste ? "a spooler that stays, ended by the next start" : "the spooler ends with its engine");
    const size_t depuis = pair.journal().size();
    const pid_t moteur = moteur_fils([&] {
      spool_fixe_parametres(p);
      const std::string ini = fichier_travail_p7("colp7", env.num(), "ini");
      const std::string prog = reste ? echappe.string() : spool;
      if (ecrit_ini_p7(ini) != 0 || ip_p7_connecte(env.num(), BAL, "secret", prog, ini) != 0) return 20;
      raise(SIGKILL);
      return 30;
    });
    int st = 0;
    ASSERT_EQ(waitpid(moteur, &st, 0), moteur);
    ASSERT_TRUE(WIFSIGNALED(st)) << WEXITSTATUS(st) << env.err() << pair.journal().substr(depuis);
    const auto [groupe, requete] = fiche_spooler();
    ASSERT_GT(groupe, 1);
    // Named after the killed run's mark and its process.
    ASSERT_NE(requete.find("/x400-" + std::to_string(env.num()) + "-"), std::string::npos) << requete;
    ASSERT_NE(requete.find("-" + std::to_string(moteur) + "-"), std::string::npos) << requete;
    if (reste) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_FALSE(processus_avec(requete).empty());
    } else {
      EXPECT_TRUE(attend_fin(requete, 5000));
    }

    ASSERT_TRUE(redemarre()) << env.err();
    EXPECT_TRUE(processus_avec(requete).empty());
    EXPECT_EQ(chemin_fiche(), fs::path());
    for (const auto& e : fs::directory_iterator(env.tmp())) {
      const std::string n = e.path().filename().string();
      EXPECT_FALSE(n.rfind("x400-", 0) == 0 || n.rfind("colp7-", 0) == 0) << n;
    }
    EXPECT_EQ(env.err().find(texte("Err_P7_SpoolerPrecedent")) != std::string::npos, reste) << env.err();

    // The next session on the mailbox.
    env.q("DELETE FROM S_COLP7");
    collecte_osi(BAL, "'X'", 1);
    ASSERT_EQ(entree_COLP7(env.num()), 1) << env.err() << pair.journal().substr(depuis);
    const auto r = env.ligne("SELECT S_RESULT, S_NUMERR FROM S_COLP7");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0], "4") << r[1] << pair.journal().substr(depuis);
  }
}

// An engine of the same number on another base, sharing the folder, runs
// a session (its spooler with it): what an engine's start does about the
// runs of its number that ended ends no spooler and removes no file of
// that live run. Once that run has ended, the next start ends the spooler
// it left (the fake one does not see its engine end) and removes its files.
TEST_F(ActivitesP7, DemarrageLaisseLeRunDUnAutreMoteur) {
  PairP7& pair = pair_p7();
  ASSERT_GT(pair.port, 0) << hubtest::read_file(pair.dossier / "log");
  const auto p = pair.parametres<parametres_p7>();
  int pret[2], fin[2];
  ASSERT_EQ(pipe(pret), 0);
  ASSERT_EQ(pipe(fin), 0);
  const pid_t autre = moteur_fils([&] {
    spool_fixe_parametres(p);
    const std::string ini = fichier_travail_p7("colp7", env.num(), "ini");
    if (ecrit_ini_p7(ini) != 0 || ip_p7_connecte(env.num(), BAL, "secret", programme.string(), ini) != 0) return 20;
    char c = 'x';
    if (write(pret[1], &c, 1) != 1) return 21;
    return read(fin[0], &c, 1) >= 0 ? 0 : 22;
  });
  char c = 0;
  ASSERT_EQ(read(pret[0], &c, 1), 1) << env.err();
  const auto [groupe, requete] = fiche_spooler();
  ASSERT_GT(groupe, 1);
  std::vector<fs::path> siens;
  for (const auto& e : fs::directory_iterator(env.tmp())) {
    const std::string n = e.path().filename().string();
    if (n.rfind("x400-", 0) == 0 || n.rfind("colp7-", 0) == 0) siens.push_back(e.path());
  }
  ASSERT_FALSE(siens.empty());
  p7_nettoie_precedents(env.num());
  nettoie_travail(env.num(), p7_termine_run);
  EXPECT_FALSE(processus_avec(requete).empty());
  for (const fs::path& f : siens) EXPECT_TRUE(fs::exists(f)) << f;

  kill(autre, SIGKILL);
  waitpid(autre, nullptr, 0);
  for (int f : {pret[0], pret[1], fin[0], fin[1]}) close(f);
  ASSERT_TRUE(redemarre()) << env.err();
  EXPECT_TRUE(processus_avec(requete).empty());
  for (const fs::path& f : siens) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(chemin_fiche(), fs::path());
}

// A collector killed once a fetched message is committed and before the
// store has deleted it (here while the store holds its answer to the
// receipt notification that comes between): the restarted collector finds
// the message in the store again and does not collect it a second time; it
// deletes it there.
TEST_F(ActivitesP7, CollecteCoupeeAvantLaSuppression) {
  PairP7& pair = pair_p7();
  ASSERT_GT(pair.port, 0) << hubtest::read_file(pair.dossier / "log");
  const std::string spool = spooler_osi();
  const std::string girard = "/C=FR/A=ATLAS/P=HUB/S=Girard", moreau = "/C=FR/A=ATLAS/P=HUB/S=Moreau";
  envoi(env.stocke("Paiement 42\r\n"), "X",
        ligne_osi({{"E_BAL", lit(girard)}, {"E_ADRESSE", lit(moreau)}, {"E_OBJET", "'Virement'"},
                   {"E_REFERENCE", "'REF-COUPE'"}, {"E_ACCRECEP", "'T'"}, {"E_AVISREM", "'A'"}}),
        1, spool);
  ASSERT_EQ(entree_PRESP7(env.num()), 1) << env.err();
  const size_t depuis = pair.journal().size();
  const fs::path retenue = pair.dossier / "retenue";
  hubtest::write_file(retenue, "IPN");
  collecte_osi(moreau, "'X'", 2);
  const pid_t moteur = moteur_fils([&] { return entree_COLP7(env.num()) >= 0 ? 0 : 20; });
  bool retenu = false;
  for (int i = 0; i < 1200 && !retenu; ++i) {
    retenu = pair.journal().find("RETENU IPN", depuis) != std::string::npos;
    if (!retenu) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(moteur, SIGKILL);
  waitpid(moteur, nullptr, 0);
  fs::remove(retenue);
  ASSERT_TRUE(retenu) << env.err() << pair.journal().substr(depuis);
  EXPECT_TRUE(attend_fin(fiche_spooler().second, 5000));
  EXPECT_EQ(pair.journal().find("SUPPRIME", depuis), std::string::npos) << pair.journal().substr(depuis);

  ASSERT_TRUE(redemarre()) << env.err();
  ASSERT_EQ(entree_COLP7(env.num()), 1) << env.err() << pair.journal().substr(depuis);
  EXPECT_EQ(env.lignes("SELECT S_RESULT, S_REFERENCE FROM S_COLP7"),
            (std::vector<std::vector<std::string>>{{"1", "REF-COUPE"}}))
      << env.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_COLP7");
  EXPECT_EQ(env.q("SELECT COUNT(*), SUM(CX_ETATTRAIT) FROM CHRX400 WHERE CX_SENS = 'R' AND CX_BAL = " + lit(moreau)),
            "1\t1\n");
  EXPECT_EQ(hubtest::compte(pair.journal().substr(depuis), "SUPPRIME"), 1u) << pair.journal().substr(depuis);
  // Nothing is left in the store for a third collection.
  collecte_osi(moreau, "'X'", 2);
  ASSERT_EQ(entree_COLP7(env.num()), 1) << env.err();
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLP7 WHERE S_RESULT = 1"), "1\n");
}

// A collector killed in the middle of a fetch, held with SIGSTOP while the
// store's answer (the whole message) reaches the spooler's file: what the
// run left in the working folder is readable by its owner only, and the
// next start of the engine removes it; another engine's files stay.
TEST_F(ActivitesP7, FichiersDUneCollecteCoupee) {
  PairP7& pair = pair_p7();
  ASSERT_GT(pair.port, 0) << hubtest::read_file(pair.dossier / "log");
  const std::string spool = spooler_osi();
  const std::string roux = "/C=FR/A=ATLAS/P=HUB/S=Roux";
  const std::string secret = "Bulletin de paie 4217, confidentiel\r\n";
  envoi(env.stocke(secret), "X",
        ligne_osi({{"E_ADRESSE", lit(roux)}, {"E_OBJET", "'Paie'"}, {"E_REFERENCE", "'REF-PAIE'"},
                   {"E_ACCRECEP", "'A'"}, {"E_AVISREM", "'A'"}, {"E_MODEBIN", "'N'"}}),
        1, spool);
  ASSERT_EQ(entree_PRESP7(env.num()), 1) << env.err();
  const fs::path autre = env.tmp() / ("x400-" + std::to_string(env.num() + 1) + "-1-X0000001");
  hubtest::write_file(autre, "autre moteur");
  // A dead run of this engine under the process id the next start gets
  // (a container gives the same one at each start).
  const fs::path meme_processus =
      env.tmp() / ("x400-" + std::to_string(env.num()) + "-" + std::to_string(getpid()) + "-2-X0000001");
  hubtest::write_file(meme_processus, "run mort");
  // Files of the folder that hold the message.
  const auto avec_message = [&] {
    std::vector<fs::path> r;
    for (const auto& e : fs::directory_iterator(env.tmp()))
      if (e.is_regular_file() && hubtest::read_file(e.path()).find("Bulletin de paie 4217") != std::string::npos)
        r.push_back(e.path());
    return r;
  };
  const size_t depuis = pair.journal().size();
  const fs::path retenue = pair.dossier / "retenue";
  hubtest::write_file(retenue, "LIT");
  collecte_osi(roux, "'X'", 2);
  const pid_t moteur = moteur_fils([&] { return entree_COLP7(env.num()) >= 0 ? 0 : 20; });
  const bool retenu = attend_journal(pair, depuis, "RETENU LIT");
  kill(moteur, SIGSTOP);
  fs::remove(retenue);
  // The spooler writes the answer; the held engine never takes it.
  for (int i = 0; i < 200 && avec_message().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<fs::path> laisses = avec_message();
  kill(moteur, SIGKILL);
  waitpid(moteur, nullptr, 0);
  ASSERT_TRUE(retenu) << env.err() << pair.journal().substr(depuis);
  ASSERT_FALSE(laisses.empty());
  for (const fs::path& f : laisses)
    EXPECT_EQ(fs::status(f).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << f;
  EXPECT_TRUE(attend_fin(fiche_spooler().second, 5000));

  ASSERT_TRUE(redemarre()) << env.err();
  EXPECT_EQ(avec_message(), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(meme_processus));
  EXPECT_TRUE(fs::exists(autre));
  // The message is still in the store: the next collection takes it.
  ASSERT_EQ(entree_COLP7(env.num()), 1) << env.err() << pair.journal().substr(depuis);
  EXPECT_EQ(env.lignes("SELECT S_RESULT, S_REFERENCE FROM S_COLP7"),
            (std::vector<std::vector<std::string>>{{"1", "REF-PAIE"}}));
}

// A session of the test holding the E_PRESP7 rows locked, and the engine
// seen waiting there to write a column of its row (by its statement, which
// the server lists as it runs): the mark of its submission begun, unless
// another column is named.
class VerrouEntrees {
 public:
  explicit VerrouEntrees(EnvRep& env, std::string colonne = "E_ENVOI") : env_(env), colonne_(std::move(colonne)) {
    session_ = std::thread([this] { env_.q("BEGIN; SELECT E_ID FROM E_PRESP7 FOR UPDATE; DO SLEEP(600); ROLLBACK;"); });
    tenu_ = attend("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO SLEEP%'");
  }
  ~VerrouEntrees() { libere(); }
  bool tenu() const { return tenu_; }
  bool marque_attend() { return attend("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE " + marque()); }
  // The killed engine's session goes with its statement; then the lock.
  void libere() {
    if (!session_.joinable()) return;
    for (const auto& r : env_.lignes("SELECT ID FROM information_schema.PROCESSLIST WHERE " + marque()))
      env_.q("KILL " + r[0]);
    for (const auto& r : env_.lignes("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO SLEEP%'"))
      env_.q("KILL QUERY " + r[0]);
    session_.join();
  }

 private:
  std::string marque() const { return "INFO LIKE 'UPDATE%E_PRESP7%" + colonne_ + "%'"; }
  bool attend(const std::string& sql) {
    for (int i = 0; i < 1200; ++i) {
      if (env_.q(sql) == "1\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  EnvRep& env_;
  std::string colonne_;
  std::thread session_;
  bool tenu_ = false;
};

// The engine killed at a sending's point of no return and just before it:
// while the store holds its answer to the submission of a message, or of
// part 5 of 8 of a TEDECO file (the mark of the submission begun was
// committed before it left, with the four parts taken before it), once the
// store answered part 2 of 8 but before that is recorded (the record waits
// on a row lock held here), and while the mark itself waits on such a
// lock. Restarted, the engine never submits a marked row again: the row
// ends in error 59008 saying that the message, or the file under its batch
// number, may have been delivered. A row cut before its mark is still
// pending, and is sent once.
TEST_F(ActivitesP7, EnvoiCoupeParLArretDuMoteur) {
  PairP7& pair = pair_p7();
  ASSERT_GT(pair.port, 0) << hubtest::read_file(pair.dossier / "log");
  const std::string spool = spooler_osi();
  ted_fixe_taille_partie(4000);
  std::mt19937 alea(7601);
  std::string fichier(30000, '\0');
  for (char& c : fichier) c = static_cast<char>(alea() & 0xFF);
  struct Cas {
    const char* nom;
    std::string tedx400, destinataire, retenue;  // the answer held (empty: none)
    const char* tenue;                           // the write to the row held by a row lock (once the answer came)
    reptest::Valeurs colonnes;
    size_t soumis_au_coup, soumis_en_tout;  // submissions seen by the store
    std::string e_envoi;                    // E_ENVOI, E_SEGSOUMIS after the kill
    std::vector<std::string> sortie;        // S_RESULT, S_NUMERR, S_IDLOT
    std::string texte;                      // in S_LIBELLE (empty: a success)
  };
  const Cas cas[] = {
      {"message, its answer held", "X", "Faure", "Ordre-tue", nullptr,
       {{"E_OBJET", "'Ordre-tue'"}, {"E_REFERENCE", "'R'"}}, 1, 1, "1\t0", {"4", "59008", "NULL"},
       texte("Msg_P7_X400Interrompu")},
      {"TEDECO file, the answer to part 5 of 8 held", "T", "Garnier", "0000010508", nullptr,
       {{"E_TYPDON", "'F'"}, {"E_FORMATDON", "'O'"}, {"E_TYPCOMP", "'N'"}, {"E_TYPACC", "'O'"}}, 5, 5, "1\t4",
       {"4", "59008", "000001"}, "000001"},
      // Part 2 is there; part 3 never left, but nothing proves it.
      {"TEDECO file, part 2 of 8 answered and not yet recorded", "T", "Lefort", "0000010208", "E_SEGSOUMIS",
       {{"E_TYPDON", "'F'"}, {"E_FORMATDON", "'O'"}, {"E_TYPCOMP", "'N'"}, {"E_TYPACC", "'O'"}}, 2, 2, "1\t1",
       {"4", "59008", "000001"}, "000001"},
      {"message, its mark held", "X", "Henry", "", "E_ENVOI", {{"E_OBJET", "'Ordre-avant'"}, {"E_REFERENCE", "'R'"}},
       0, 1, "0\t0", {"1", "0", "NULL"}, ""},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    reptest::Valeurs v = c.colonnes;
    for (const auto& x : reptest::Valeurs{{"E_ADRESSE", lit("/C=FR/A=ATLAS/P=HUB/S=" + c.destinataire)},
                                          {"E_ACCRECEP", "'A'"}, {"E_AVISREM", "'A'"}, {"E_MODEBIN", "'O'"}})
      v.push_back(x);
    const std::string e = std::to_string(envoi(env.stocke(fichier), c.tedx400, ligne_osi(v), 1, spool));
    const size_t depuis = pair.journal().size();
    const auto soumis = [&] {
      return hubtest::compte(pair.journal().substr(depuis), "SOUMET ipm " + c.destinataire + " ");
    };
    const fs::path retenue = pair.dossier / "retenue";
    std::unique_ptr<VerrouEntrees> verrou;
    if (c.retenue.empty()) {
      verrou = std::make_unique<VerrouEntrees>(env, c.tenue);
      ASSERT_TRUE(verrou->tenu());
    } else {
      hubtest::write_file(retenue, c.retenue);
    }
    const pid_t moteur = moteur_fils([&] { return entree_PRESP7(env.num()) >= 0 ? 0 : 20; });
    bool tenu = c.retenue.empty() || attend_journal(pair, depuis, "RETENU");
    if (tenu && !c.retenue.empty() && c.tenue != nullptr) {
      // The rows held, then the answer let go.
      verrou = std::make_unique<VerrouEntrees>(env, c.tenue);
      tenu = verrou->tenu();
      fs::remove(retenue);
    }
    if (tenu && verrou) tenu = verrou->marque_attend();
    kill(moteur, SIGKILL);
    waitpid(moteur, nullptr, 0);
    if (verrou) verrou->libere();
    fs::remove(retenue);
    ASSERT_TRUE(tenu) << env.err() << pair.journal().substr(depuis);
    EXPECT_EQ(soumis(), c.soumis_au_coup) << pair.journal().substr(depuis);
    EXPECT_TRUE(attend_fin(fiche_spooler().second, 5000));
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_ENVOI, E_SEGSOUMIS FROM E_PRESP7 WHERE E_ID = " + e),
              "0\t" + c.e_envoi + "\n");
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESP7 WHERE E_ID = " + e), "0\n");

    ASSERT_TRUE(redemarre()) << env.err();
    ASSERT_EQ(entree_PRESP7(env.num()), 1) << env.err() << pair.journal().substr(depuis);
    EXPECT_EQ(soumis(), c.soumis_en_tout) << pair.journal().substr(depuis);
    const auto s = env.ligne("SELECT S_RESULT, S_NUMERR, S_IDLOT, S_LIBELLE FROM S_PRESP7 WHERE E_ID = " + e);
    ASSERT_EQ(s.size(), 4u) << env.err();
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 3), c.sortie);
    if (!c.texte.empty()) EXPECT_NE(s[3].find(c.texte), std::string::npos) << s[3];
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_ENVOI, E_SEGSOUMIS FROM E_PRESP7 WHERE E_ID = " + e),
              std::string("1\t") + (c.texte.empty() ? "0" : "2") + "\t0\n");
  }
  // Each TEDECO file took one batch number.
  EXPECT_EQ(env.q("SELECT CTD_ADRESSE, CTD_IDLOT FROM CPTTED ORDER BY CTD_ADRESSE"),
            "/C=FR/A=ATLAS/P=HUB/S=Garnier\t2\n/C=FR/A=ATLAS/P=HUB/S=Lefort\t2\n");
}

// A stop while the store holds the answer to part 2 of 3 of a TEDECO file
// for a second: that answer is awaited (it comes within the line's
// time-out), then the engine stops without sending part 3, the row left
// pending with the two parts the store took. The next run sends part 3
// alone, under the same batch number: the partner holds each part once and
// regroups the file.
TEST_F(ActivitesP7, ArretPendantUnePartieTedeco) {
  PairP7& pair = pair_p7();
  ASSERT_GT(pair.port, 0) << hubtest::read_file(pair.dossier / "log");
  const std::string spool = spooler_osi();
  ted_fixe_taille_partie(4000);
  std::mt19937 alea(7602);
  std::string fichier(10000, '\0');
  for (char& c : fichier) c = static_cast<char>(alea() & 0xFF);
  const std::string joly = "/C=FR/A=ATLAS/P=HUB/S=Joly";
  const std::string e = std::to_string(
      envoi(env.stocke(fichier), "T",
            ligne_osi({{"E_TYPDON", "'F'"}, {"E_FORMATDON", "'O'"}, {"E_TYPCOMP", "'N'"}, {"E_TYPACC", "'A'"},
                       {"E_ADRESSE", lit(joly)}, {"E_ACCRECEP", "'A'"}, {"E_AVISREM", "'A'"}, {"E_MODEBIN", "'O'"}}),
            1, spool));
  const size_t depuis = pair.journal().size();
  // Submissions of the part (batch, part, number of parts in the subject).
  const auto soumis = [&](const std::string& partie) {
    size_t n = 0;
    for (const std::string& l : decoupe_chaine(pair.journal().substr(depuis), "\n", 0))
      if (l.find("SOUMET ipm Joly ") != std::string::npos && l.find(partie) != std::string::npos) ++n;
    return n;
  };
  const fs::path retenue = pair.dossier / "retenue";
  hubtest::write_file(retenue, "0000010203");
  {
    reptest::Arret arret;
    std::thread arreteur([&] {
      EXPECT_TRUE(attend_journal(pair, depuis, "RETENU"));
      arret.demande();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      fs::remove(retenue);
    });
    EXPECT_EQ(entree_PRESP7(env.num()), 0) << env.err();
    arreteur.join();
  }
  fs::remove(retenue);
  EXPECT_EQ(soumis("TEDECO"), 2u) << pair.journal().substr(depuis);
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_ENVOI, E_IDLOT, E_SEGSOUMIS FROM E_PRESP7 WHERE E_ID = " + e),
            "0\t0\t000001\t2\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESP7 WHERE E_ID = " + e), "0\n");

  ASSERT_TRUE(redemarre()) << env.err();
  EXPECT_EQ(entree_PRESP7(env.num()), 1) << env.err();
  for (const char* partie : {"0000010103", "0000010203", "0000010303"})
    EXPECT_EQ(soumis(partie), 1u) << partie << pair.journal().substr(depuis);
  EXPECT_EQ(env.ligne("SELECT S_RESULT, S_NUMERR, S_IDLOT, S_NBSEG FROM S_PRESP7 WHERE E_ID = " + e),
            (std::vector<std::string>{"1", "0", "000001", "03"}))
      << env.err();
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_ENVOI, E_SEGSOUMIS FROM E_PRESP7 WHERE E_ID = " + e), "1\t0\t0\n");
  EXPECT_EQ(env.q("SELECT CTD_IDLOT FROM CPTTED WHERE CTD_ADRESSE = " + lit(joly)), "2\n");
  // The partner regroups the file.
  collecte_osi(joly, "'T'", 2);
  ASSERT_EQ(entree_COLP7(env.num()), 1) << env.err() << pair.journal().substr(depuis);
  const auto r = env.ligne("SELECT S_RESULT, S_NUMERR, S_IDLOT, S_NBSEG, FIC_ID FROM S_COLP7");
  ASSERT_EQ(r.size(), 5u) << env.err();
  EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 4), (std::vector<std::string>{"1", "0", "000001", "03"}));
  EXPECT_TRUE(env.contenu(std::stoi(r[4])) == fichier);
}

// The collector killed while the store holds its answer to the submission
// of a TEDECO acknowledgement (delivered): restarted, it does not submit
// that acknowledgement again; its row ends in error 59008 saying it may
// have been delivered.
TEST_F(ActivitesP7, AccuseCoupeParLArretDuMoteur) {
  PairP7& pair = pair_p7();
  ASSERT_GT(pair.port, 0) << hubtest::read_file(pair.dossier / "log");
  const std::string spool = spooler_osi();
  const std::string blanc = "/C=FR/A=ATLAS/P=HUB/S=Blanc";
  envoi(env.stocke("Facture 17\r\n"), "T",
        ligne_osi({{"E_ADRESSE", lit(blanc)}, {"E_TYPDON", "'F'"}, {"E_FORMATDON", "'O'"}, {"E_TYPCOMP", "'N'"},
                   {"E_TYPACC", "'O'"}, {"E_ACCRECEP", "'A'"}, {"E_AVISREM", "'A'"}, {"E_MODEBIN", "'O'"}}),
        1, spool);
  ASSERT_EQ(entree_PRESP7(env.num()), 1) << env.err();
  const size_t depuis = pair.journal().size();
  const auto accuses = [&] {
    return hubtest::compte(pair.journal().substr(depuis), "SOUMET ipm Dupont corps=1 objet=ACCUSE");
  };
  const fs::path retenue = pair.dossier / "retenue";
  hubtest::write_file(retenue, "ACCUSE");
  collecte_osi(blanc, "'T'", 2);
  const pid_t moteur = moteur_fils([&] { return entree_COLP7(env.num()) >= 0 ? 0 : 20; });
  const bool retenu = attend_journal(pair, depuis, "RETENU ACCUSE");
  kill(moteur, SIGKILL);
  waitpid(moteur, nullptr, 0);
  fs::remove(retenue);
  ASSERT_TRUE(retenu) << env.err() << pair.journal().substr(depuis);
  EXPECT_TRUE(attend_fin(fiche_spooler().second, 5000));
  EXPECT_EQ(accuses(), 1u);
  EXPECT_EQ(env.q("SELECT CX_ETATTRAIT FROM CHRX400 WHERE CX_SENS = 'E'"), "0\n");

  ASSERT_TRUE(redemarre()) << env.err();
  collecte_osi(blanc, "'T'", 2);
  ASSERT_EQ(entree_COLP7(env.num()), 1) << env.err() << pair.journal().substr(depuis);
  EXPECT_EQ(accuses(), 1u) << pair.journal().substr(depuis);
  const auto r = env.ligne("SELECT CX_ETATTRAIT, CX_NUMERR, CX_LIBELLE FROM CHRX400 WHERE CX_SENS = 'E'");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "1");
  EXPECT_EQ(r[1], "59008");
  EXPECT_NE(r[2].find(texte("Msg_P7_X400Interrompu")), std::string::npos) << r[2];
  EXPECT_NE(env.err().find(texte("Err_P7_EnvoiInterrompu")), std::string::npos) << env.err();
}

// An entry of the mailbox that cannot be collected (the store refuses its
// fetch, or its body is too large for the base in storage mode 1) gets its
// error row and stays in the store; the entry after it is collected. Once
// the cause is gone, the next collection takes it.
TEST_F(ActivitesP7, EntreeIllisibleLaisseeDansLaBoite) {
  PairP7& pair = pair_p7();
  ASSERT_GT(pair.port, 0) << hubtest::read_file(pair.dossier / "log");
  const std::string spool = spooler_osi();
  struct Remise {
    ~Remise() {
      fixe_mode_stockage(2);
      hubtest::mariadb().sql("SET GLOBAL max_allowed_packet = 268435456;");
    }
  } remise;
  const struct {
    const char* nom;
    std::string destinataire;
    int code;  // of the entry left (S_NUMERR - 57100)
    bool trop_grand;
  } cas[] = {{"fetch refused", "Lambert", 124, false}, {"body too large for the base", "Lefevre", 99, true}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    env.q("DELETE FROM S_COLP7");
    const std::string bal = "/C=FR/A=ATLAS/P=HUB/S=" + c.destinataire;
    for (const std::string& objet : {"Poison", "Bon"})
      envoi(env.stocke(objet == "Bon" ? std::string("petit\r\n") : std::string(2200000, 'p')), "X",
            ligne_osi({{"E_ADRESSE", lit(bal)}, {"E_OBJET", lit(objet)}, {"E_REFERENCE", lit(objet)},
                       {"E_ACCRECEP", "'A'"}, {"E_AVISREM", "'A'"}, {"E_MODEBIN", "'N'"}}),
            1, spool);
    ASSERT_EQ(entree_PRESP7(env.num()), 2) << env.err();
    const size_t depuis = pair.journal().size();
    if (c.trop_grand) {
      hubtest::mariadb().sql("SET GLOBAL max_allowed_packet = 2097152;");
      env.arrete();
      ASSERT_TRUE(env.demarre()) << env.err();
      fixe_mode_stockage(1);
    } else {
      hubtest::write_file(pair.dossier / "illisible", "Poison");
    }
    collecte_osi(bal, "'X'", 2);
    ASSERT_EQ(entree_COLP7(env.num()), 1) << env.err() << pair.journal().substr(depuis);
    const auto r = env.lignes("SELECT S_RESULT, S_NUMERR, S_REFERENCE FROM S_COLP7 ORDER BY S_ID");
    ASSERT_EQ(r.size(), 2u) << env.err() << pair.journal().substr(depuis);
    EXPECT_EQ(r[0][0], "4");
    EXPECT_EQ(r[0][1], std::to_string(57100 + c.code));
    EXPECT_EQ(r[1], (std::vector<std::string>{"1", "0", "Bon"}));
    EXPECT_EQ(hubtest::compte(pair.journal().substr(depuis), "SUPPRIME"), 1u) << pair.journal().substr(depuis);
    EXPECT_NE(env.err().find(texte("Err_P7_EntreeLaissee")), std::string::npos) << env.err();
    // No copy of the entry left in the work folder: it stays in the store.
    for (const auto& f : fs::recursive_directory_iterator(env.tmp()))
      EXPECT_FALSE(f.is_regular_file() && f.file_size() >= 2200000) << f.path();

    fs::remove(pair.dossier / "illisible");
    fixe_mode_stockage(2);
    env.q("DELETE FROM S_COLP7");
    collecte_osi(bal, "'X'", 2);
    ASSERT_EQ(entree_COLP7(env.num()), 1) << env.err() << pair.journal().substr(depuis);
    EXPECT_EQ(env.lignes("SELECT S_RESULT, S_NUMERR, S_REFERENCE FROM S_COLP7"),
              (std::vector<std::vector<std::string>>{{"1", "0", "Poison"}}))
        << env.err() << pair.journal().substr(depuis);
  }
}

// The spooler killed while the store holds its answer to a submission (the
// message, or part 5 of 8 of a TEDECO file, was delivered): the event ends
// in error, and its row says that the outcome is unknown and what may have
// reached the partner (the batch number of the cut TEDECO file), never that
// the store refused it.
TEST_F(ActivitesP7, SpoolerTueAuMilieuDUnEnvoi) {
  PairP7& pair = pair_p7();
  ASSERT_GT(pair.port, 0) << hubtest::read_file(pair.dossier / "log");
  const std::string spool = spooler_osi();
  const std::string dest = "/C=FR/A=ATLAS/P=HUB/S=Bernard";
  ted_fixe_taille_partie(4000);
  std::string fichier(30000, '\0');
  for (size_t i = 0; i < fichier.size(); ++i) fichier[i] = static_cast<char>(i * 7 + i / 251);
  const struct {
    const char* nom;
    std::string tedx400, retenue;
    reptest::Valeurs colonnes;
    std::string idlot, texte;
  } cas[] = {
      {"message", "X", "Ordre-coupe", {{"E_OBJET", "'Ordre-coupe'"}, {"E_REFERENCE", "'R'"}}, "NULL",
       texte("Msg_P7_X400Interrompu")},
      {"TEDECO file", "T", "0000010508",
       {{"E_TYPDON", "'F'"}, {"E_FORMATDON", "'O'"}, {"E_TYPCOMP", "'N'"}, {"E_TYPACC", "'O'"}}, "000001",
       "000001"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    env.q("DELETE FROM S_PRESP7");
    reptest::Valeurs v = c.colonnes;
    for (const auto& x : reptest::Valeurs{
             {"E_ADRESSE", lit(dest)}, {"E_ACCRECEP", "'A'"}, {"E_AVISREM", "'A'"}, {"E_MODEBIN", "'O'"}})
      v.push_back(x);
    const int e = envoi(env.stocke(fichier), c.tedx400, ligne_osi(v), 1, spool);
    const size_t depuis = pair.journal().size();
    const fs::path retenue = pair.dossier / "retenue";
    hubtest::write_file(retenue, c.retenue);
    std::thread tueur([&] {
      for (int i = 0; i < 1200 && pair.journal().find("RETENU", depuis) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (const int pid : processus_avec(fiche_spooler().second)) kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      fs::remove(retenue);
    });
    EXPECT_EQ(entree_PRESP7(env.num()), 1) << env.err();
    tueur.join();
    ASSERT_NE(pair.journal().find("RETENU", depuis), std::string::npos) << pair.journal().substr(depuis);
    const auto r = env.ligne("SELECT S_RESULT, S_NUMERR, S_IDLOT, S_LIBELLE FROM S_PRESP7 WHERE E_ID = " +
                             std::to_string(e));
    ASSERT_EQ(r.size(), 4u) << env.err();
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 3), (std::vector<std::string>{"4", "59702", c.idlot}));
    EXPECT_EQ(r[3].find(texte("Err_P7_Emission")), std::string::npos) << r[3];
    EXPECT_NE(r[3].find(c.texte), std::string::npos) << r[3];
  }
}

#endif

}  // namespace
