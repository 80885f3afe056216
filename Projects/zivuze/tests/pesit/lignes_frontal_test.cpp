// COLFPESIT and PRESFPESIT run by the engine in this process through the
// linked front-end driver, the test front end written from the serial
// protocol (pair_frontal.py of the driver) on the far end of a socat pty
// pair. Sendings stopped at a moment run in a child engine killed there
// (envoi_tue.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "activite.h"
#include "envoi_tue.h"
#include "lignes.h"
#include "mariadb.h"
#include "paire_pty.h"
#include "recu_incertain.h"
#include "repertoires_env.h"

namespace fs = std::filesystem;
using reptest::lit;

namespace {

// An engine run's reservation of its mark ("zivuze-<n>-" and six
// characters), which stays while the run lasts, or until the next start
// for a killed one.
bool reservation_de_run(const fs::path& f) {
  const std::string n = f.filename().string();
  return n.rfind("zivuze-1-", 0) == 0 && n.size() == 15;
}

class LignesFrontal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.demarre()) << env.err();
    paire_ = std::make_unique<hubtest::PairePty>(env.dir(), "FE", "PILOTE");
    ASSERT_TRUE(paire_->prete()) << paire_->journal();
    fs::create_directories(sortie_);
    // The front end's file requests stay in the engine's work directory.
    hubtest::write_file(param_, "[PORTSER=" + paire_->b() + "][TESTDSR=N][TPRECEP=120][TPRECAR=10]"
                                "[NBREPET=4][DISQUE=" + env.tmp().string() + "]");
  }
  void TearDown() override { arrete(); }

  // The front end for one driver call.
  void frontal(const std::string& config) {
    arrete();
    hubtest::write_file(env.dir() / "config.json", config);
    hubtest::write_file(env.dir() / "journal", "");
    pair_ = hubtest::lance_programme("/usr/bin/python3",
                                     {PAIR_FRONTAL, paire_->a(), (env.dir() / "config.json").string(),
                                      (env.dir() / "journal").string()},
                                     env.dir() / "pair.log");
    for (int i = 0; i < 500 && journal().find("PRET") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void arrete() {
    if (pair_ <= 0) return;
    hubtest::attend_programme(pair_, 3000);
    pair_ = -1;
  }
  std::string journal() const { return hubtest::read_file(env.dir() / "journal"); }

  reptest::Valeurs ligne(const reptest::Valeurs& autres) const {
    reptest::Valeurs v = {{"E_FRONTALPAR", lit(param_)}, {"E_NUMTEL", "'0102030405'"}, {"E_IDDEM", "'DEMANDEUR'"},
                          {"E_IDSERV", "'SERVEUR'"},     {"E_TYPSIT", "'1'"},          {"E_TAILMAX", "'4096'"},
                          {"E_IDFIC", "'FICDEP'"},       {"E_LGART", "'120'"},         {"E_COMP", "'O'"},
                          {"E_TRANSC", "'N'"},           {"E_TYPDON", "'A'"},          {"E_SEPARAT", "'13'"}};
    for (const auto& a : autres) {
      auto x = std::find_if(v.begin(), v.end(), [&](const auto& c) { return c.first == a.first; });
      if (x != v.end())
        x->second = a.second;
      else
        v.push_back(a);
    }
    return v;
  }

  reptest::EnvRep env;
  std::unique_ptr<hubtest::PairePty> paire_;
  fs::path sortie_ = env.dir() / "sortie";
  std::string param_ = (env.dir() / "frontal.par").string();
  pid_t pair_ = -1;
};

TEST_F(LignesFrontal, EnvoiPuisReceptionDePlusieursFichiers) {
  std::string contenu;
  for (int i = 0; i < 200; ++i) contenu += "VIREMENT " + std::to_string(i * 37) + "   EUR 1200,00\r\n";
  const int fic = env.stocke(contenu);
  frontal(R"({"sortie": ")" + sortie_.string() + R"("})");
  env.entree("E_PRESFPESIT", ligne({{"E_TAILFIC", "'10'"}}), fic);
  ASSERT_EQ(entree_PRESFPESIT(env.num()), 1) << env.err();
  arrete();
  EXPECT_EQ(env.q("SELECT S_RESULT, S_NUMERR, FIC_ID, S_NBOCTETS, S_IDFIC FROM S_PRESFPESIT"),
            "1\t0\t" + std::to_string(fic) + "\tRESpresfp\tFICDEP\n");
  EXPECT_EQ(hubtest::read_file(sortie_ / "FICDEP"), contenu);
  EXPECT_NE(journal().find("[SENS=E]"), std::string::npos) << journal();
  EXPECT_FALSE(fs::exists(env.tmp() / "presfpes-1.emi"));

  frontal(R"({"fichiers": [{"nom": "RELEVE01", "contenu": "un"}, {"nom": "RELEVE02", "contenu": "deux"},
              {"nom": "RELEVE03", "contenu": "trois"}]})");
  env.entree("E_COLFPESIT", ligne({{"E_MULTIFIC", "'O'"}}));
  ASSERT_EQ(entree_COLFPESIT(env.num()), 1) << env.err();
  arrete();
  const auto r = env.lignes("SELECT S_RESULT, S_NUMERR, FIC_ID, S_NBOCTETS, S_IDFIC FROM S_COLFPESIT ORDER BY S_ID");
  ASSERT_EQ(r.size(), 3u) << journal();
  const char* attendus[] = {"un", "deux", "trois"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i][0], "1");
    EXPECT_EQ(r[i][3], "NULL");
    EXPECT_EQ(r[i][4], "FICDEP");
    EXPECT_EQ(env.contenu(std::stoi(r[i][2])), attendus[i]);
    EXPECT_FALSE(fs::exists(env.tmp() / ("RELEVE0" + std::to_string(i + 1))));
  }
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_COLFPESIT"), "1\n");
}

// A partner whose end of transfer got no answer serves the same file in a
// later call: the copy is not stored again, its row names the earlier
// file; other bytes under the same name are a new file.
TEST_F(LignesFrontal, FichierServiDeNouveauStockeUneFois) {
  const struct {
    const char* contenu;
    const char* resultat;
  } appels[] = {{"RELEVE 1", "1"}, {"RELEVE 1", "3"}, {"RELEVE 2", "1"}};
  std::string premier;
  for (const auto& a : appels) {
    SCOPED_TRACE(a.contenu);
    frontal(R"({"fichiers": [{"nom": "RELEVE01", "contenu": ")" + std::string(a.contenu) + R"("}]})");
    const int e = env.entree("E_COLFPESIT", ligne({{"E_MULTIFIC", "'N'"}}));
    ASSERT_EQ(entree_COLFPESIT(env.num()), 1) << env.err();
    arrete();
    const auto r = env.lignes("SELECT S_RESULT, IFNULL(FIC_ID, 0), S_LIBELLE FROM S_COLFPESIT WHERE E_ID = " +
                              std::to_string(e));
    ASSERT_EQ(r.size(), 1u) << journal();
    EXPECT_EQ(r[0][0], a.resultat) << r[0][2];
    if (premier.empty()) premier = r[0][1];
    if (std::string(a.resultat) == "3") EXPECT_EQ(r[0][2], texte_copie(std::stoi(premier)));
    else EXPECT_EQ(env.contenu(std::stoi(r[0][1])), a.contenu);
  }
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "2\n");
}

// A file identifier as long as the row allows is known the same way: the
// file is stored once, the copy named.
TEST_F(LignesFrontal, FichierServiDeNouveauIdentifiantLong) {
  const std::string idfic = "'" + std::string(255, 'R') + "'";
  for (const char* resultat : {"1", "3"}) {
    frontal(R"({"fichiers": [{"nom": "RELEVE01", "contenu": "RELEVE 1"}]})");
    const int e = env.entree("E_COLFPESIT", ligne({{"E_MULTIFIC", "'N'"}, {"E_IDFIC", idfic}}));
    ASSERT_EQ(entree_COLFPESIT(env.num()), 1) << env.err();
    arrete();
    const auto r = env.lignes("SELECT S_RESULT, S_LIBELLE FROM S_COLFPESIT WHERE E_ID = " + std::to_string(e));
    ASSERT_EQ(r.size(), 1u) << journal();
    EXPECT_EQ(r[0][0], resultat) << r[0][1];
  }
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "1\n");
}

// Another engine of the same number (on another base) shares the work
// directory: its files of the front end are neither overwritten nor
// removed by a sending and a reception.
TEST_F(LignesFrontal, FichiersDUnAutreMoteurDeMemeNumeroIntacts) {
  const char* autres[] = {"presfpes-1.emi", "presfpes-1.scn", "presfpes-1.log",
                          "colpesitf-1.rec", "colpesitf-1.scn", "colpesitf-1.log"};
  for (const char* a : autres) hubtest::write_file(env.tmp() / a, std::string("autre moteur ") + a);
  frontal(R"({"sortie": ")" + sortie_.string() + R"("})");
  env.entree("E_PRESFPESIT", ligne({{"E_TAILFIC", "'10'"}}), env.stocke("VIREMENT 1\r\n"));
  ASSERT_EQ(entree_PRESFPESIT(env.num()), 1) << env.err();
  arrete();
  frontal(R"({"fichiers": [{"nom": "RELEVE01", "contenu": "un"}]})");
  env.entree("E_COLFPESIT", ligne({{"E_MULTIFIC", "'O'"}}));
  ASSERT_EQ(entree_COLFPESIT(env.num()), 1) << env.err();
  arrete();
  EXPECT_EQ(env.q("SELECT S_RESULT FROM S_PRESFPESIT UNION ALL SELECT S_RESULT FROM S_COLFPESIT"), "1\n1\n");
  for (const char* a : autres) EXPECT_EQ(hubtest::read_file(env.tmp() / a), std::string("autre moteur ") + a) << a;
  // Their own went with the calls.
  for (const auto& f : fs::directory_iterator(env.tmp()))
    EXPECT_TRUE(reservation_de_run(f.path()) || std::find_if(std::begin(autres), std::end(autres), [&](const char* a) {
                                                  return f.path().filename() == a;
                                                }) != std::end(autres))
        << f.path();
}

// An engine of the same number on another base, killed once the front end
// had told the partner a file arrived, leaves its reception to the row of
// its own base, which this base does not see. A start here, no run of that
// number going, leaves a reception that holds bytes (its scenario, report
// or data) for that row; an empty one (a call never recorded) goes.
TEST_F(LignesFrontal, ReceptionDUneAutreBaseGardeeAuDemarrage) {
  const fs::path t = env.tmp();
  const std::string debut = "colpesitf-" + std::to_string(env.num()) + "-";
  const std::vector<std::string> restent = {debut + "AUTRE1.rec", debut + "AUTRE1.scn", debut + "AUTRE1.log",
                                            debut + "AUTRE2.rec", debut + "AUTRE2.scn"};
  for (const std::string& n : restent) hubtest::write_file(t / n, "");
  hubtest::write_file(t / (debut + "AUTRE1.rec"), "RELEVE recu");
  hubtest::write_file(t / (debut + "AUTRE1.log"), "rapport");
  hubtest::write_file(t / (debut + "AUTRE2.scn"), "[SENS=R]");
  hubtest::write_file(t / (debut + "VIDE01.rec"), "");
  nettoie_travail_lignes(env.num());
  for (const std::string& n : restent) EXPECT_TRUE(fs::exists(t / n)) << n;
  EXPECT_EQ(hubtest::read_file(t / (debut + "AUTRE1.rec")), "RELEVE recu");
  EXPECT_FALSE(fs::exists(t / (debut + "VIDE01.rec")));
}

// The names the front end reports are plain names of the work directory: a
// name that climbs out is refused unread, the others are stored.
TEST_F(LignesFrontal, NomRecuHorsDuDossierRefuse) {
  hubtest::write_file(env.dir() / "sec.x", "SECRET");
  auto ligne_recue = [](const std::string& nom8) {
    std::string l = "03-0000" + std::string(11, ' ') + "Rec " + nom8 + std::string(9, ' ') + "RES" + nom8.substr(0, 6);
    return "\"" + l + std::string(80 - l.size(), ' ') + "\"";
  };
  const std::string blancs(70, ' ');
  frontal(R"({"fichiers": [{"nom": "RELEVE01", "contenu": "un"}], "rapport": ["01-COMPTE RENDU)" + blancs +
          R"(   ", "02-PESITD)" + blancs + R"( ", )" + ligne_recue("RELEVE01") + ", " + ligne_recue("../sec.x") +
          R"(, "99-FIN)" + blancs + R"(    "]})");
  env.entree("E_COLFPESIT", ligne({{"E_MULTIFIC", "'O'"}}));
  ASSERT_EQ(entree_COLFPESIT(env.num()), 1) << env.err();
  arrete();
  const auto r = env.lignes("SELECT S_RESULT, S_NUMERR, FIC_ID, S_LIBELLE FROM S_COLFPESIT ORDER BY S_ID");
  ASSERT_EQ(r.size(), 2u) << journal();
  EXPECT_EQ(r[0][0], "1");
  EXPECT_EQ(env.contenu(std::stoi(r[0][2])), "un");
  EXPECT_EQ(r[1][0], "4");
  EXPECT_EQ(r[1][1], "400002");
  EXPECT_NE(r[1][3].find("../sec.x"), std::string::npos) << r[1][3];
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "1\n");
  EXPECT_EQ(hubtest::read_file(env.dir() / "sec.x"), "SECRET");
}

// The front end tells the partner a file arrived inside the driver's
// call. An engine killed at a moment of a reception (the front end held
// before the files it writes, or before its report; the row's first store
// held by a lock of the test; or the second file's store, once the first
// is committed, stopped by gdb), then started again (its work
// directory cleaned as at its start), and the row run again while the
// partner has nothing more: what the report says arrived is stored once,
// without calling the front end again; a file no report vouches for is
// kept aside, named by an error row; a call cut before any file is made
// again.
TEST_F(LignesFrontal, TueEnReceptionLeFichierRecuNEstPasPerdu) {
  const std::string un = "RELEVE 1 " + std::string(300, 'u'), deux = "RELEVE 2", trois = "RELEVE 3 trois";
  const std::string trois_fichiers = R"("fichiers": [{"nom": "RELEVE01", "contenu": ")" + un +
                                     R"("}, {"nom": "RELEVE02", "contenu": ")" + deux +
                                     R"("}, {"nom": "RELEVE03", "contenu": ")" + trois + R"("}])";
  const std::string un_fichier = R"("fichiers": [{"nom": "RELEVE01", "contenu": ")" + un + R"("}])";
  const fs::path go = env.dir() / "go";
  const struct {
    const char* moment;  // "stockage": the first store held; else where the front end waits
    bool multi;
    const char* resultats;  // S_RESULT and S_NUMERR of the rows after the run again
    int stockes;
    bool conserve, rappel;  // a file kept aside; the front end called again
  } cas[] = {
      {"stockage", false, "1\t0\n", 1, false, false},
      {"stockage", true, "1\t0\n1\t0\n1\t0\n", 3, false, false},
      {"rapport", false, "4\t400033\n", 0, true, false},
      {"rapport", true, "4\t400033\n4\t400033\n4\t400033\n", 0, true, false},
      {"donnees", false, "1\t0\n", 1, false, true},
      {"gdb", true, "1\t0\n1\t0\n1\t0\n", 3, false, false},
  };
  for (const auto& k : cas) {
    SCOPED_TRACE(std::string(k.moment) + (k.multi ? " plusieurs" : " un"));
    env.q("DELETE FROM S_COLFPESIT; DELETE FROM FICHIER; DELETE FROM COMPTEUR");
    fs::remove(go);
    const std::string attend = R"(, "attend": ")" + go.string() + "\"" +
                               (std::string(k.moment) == "donnees" ? R"(, "attend_avant": "donnees")" : "");
    const std::string& fichiers = k.multi ? trois_fichiers : un_fichier;
    frontal("{" + fichiers + attend + "}");
    const int e = env.entree("E_COLFPESIT", ligne({{"E_MULTIFIC", k.multi ? "'O'" : "'N'"}, {"E_IDFIC", "'R#{CPT2,3}'"}}));
    const std::string es = std::to_string(e);
    const auto collecte = [&] { entree_COLFPESIT(env.num()); };
    const auto attend_frontal = [&] { return envoitue::contient(journal(), "ATTEND"); };
    if (std::string(k.moment) == "stockage") {
      std::unique_ptr<reptest::VerrouTenu> verrou;
      const bool tue = envoitue::tue_pendant(env, collecte, [&](pid_t) {
        if (!verrou) {
          if (!attend_frontal()) return false;
          verrou = std::make_unique<reptest::VerrouTenu>(
              env, "SELECT E_ID FROM E_COLFPESIT WHERE E_ID = " + es + " FOR UPDATE", "UPDATE E_COLFPESIT");
          hubtest::write_file(go, "");
        }
        return verrou->tenu() && verrou->bloques(1);
      });
      ASSERT_TRUE(verrou);
      verrou->coupe_les_attentes();
      verrou.reset();
      ASSERT_TRUE(tue) << journal();
    } else if (std::string(k.moment) == "gdb") {
      std::unique_ptr<hubtest::ArretA> gdb;
      const bool tue = envoitue::tue_pendant(env, collecte, [&](pid_t pid) {
        if (!gdb) {
          if (!attend_frontal()) return false;
          gdb = std::make_unique<hubtest::ArretA>(
              pid, std::vector<std::string>{"break stocke_fichier", "ignore 1 1", "continue"}, env.dir() / "gdb.txt");
        }
        if (!gdb->pret()) return false;
        if (!fs::exists(go)) hubtest::write_file(go, "");
        return gdb->fini();
      });
      ASSERT_TRUE(tue) << journal() << (gdb ? gdb->sortie() : "") << env.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_COLFPESIT");
      ASSERT_TRUE(envoitue::contient(gdb->sortie(), "stocke_fichier")) << gdb->sortie();
    } else {
      ASSERT_TRUE(envoitue::tue_pendant(env, collecte, attend_frontal)) << journal();
    }
    arrete();
    // The partner counts what the front end took as delivered.
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLFPESIT"), std::string(k.moment) == "gdb" ? "1\n" : "0\n");
    const std::string travail = env.q("SELECT E_FICTRAV FROM E_COLFPESIT WHERE E_ID = " + es);
    nettoie_travail_lignes(env.num());
    frontal(std::string(k.moment) == "donnees" ? "{" + fichiers + "}" : R"({"fichiers": [], "code_pesit": 205})");
    ASSERT_EQ(entree_COLFPESIT(env.num()), 1) << env.err();
    arrete();
    EXPECT_EQ(env.q("SELECT S_RESULT, S_NUMERR FROM S_COLFPESIT WHERE E_ID = " + es + " ORDER BY S_ID"), k.resultats)
        << env.q("SELECT S_LIBELLE FROM S_COLFPESIT");
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_FICTRAV FROM E_COLFPESIT WHERE E_ID = " + es), "1\tNULL\n");
    const auto r = env.lignes("SELECT FIC_ID, S_IDFIC FROM S_COLFPESIT WHERE S_RESULT = 1 AND E_ID = " + es +
                              " ORDER BY S_ID");
    ASSERT_EQ(static_cast<int>(r.size()), k.stockes);
    const std::string attendus[] = {un, deux, trois};
    for (int i = 0; i < k.stockes; ++i) {
      EXPECT_EQ(env.contenu(std::stoi(r[i][0])), attendus[i]) << i;
      // The identifier asked, its counter taken once.
      EXPECT_EQ(r[i][1], k.rappel ? "R002" : "R001");
    }
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), std::to_string(k.stockes) + "\n");
    EXPECT_EQ(envoitue::contient(journal(), "COMMANDE"), k.rappel) << journal();
    if (k.conserve) {
      ASSERT_EQ(travail.size() > 1 ? travail.substr(0, travail.size() - 1).find("colpesitf-") : std::string::npos, 0u)
          << travail;
      // One file, kept under the call's work file; several, under the
      // call's names of them, each named by its row.
      const std::string appel = travail.substr(0, travail.size() - 1);
      std::vector<std::pair<fs::path, std::string>> gardes = {{env.tmp() / ("conserve-" + appel), un}};
      if (k.multi)
        gardes = {{env.tmp() / ("conserve-" + appel.substr(0, appel.size() - 4) + "-RELEVE01"), un},
                  {env.tmp() / ("conserve-" + appel.substr(0, appel.size() - 4) + "-RELEVE02"), deux},
                  {env.tmp() / ("conserve-" + appel.substr(0, appel.size() - 4) + "-RELEVE03"), trois}};
      const auto libelles = env.lignes("SELECT S_LIBELLE FROM S_COLFPESIT WHERE E_ID = " + es + " ORDER BY S_ID");
      ASSERT_EQ(libelles.size(), gardes.size());
      for (std::size_t i = 0; i < gardes.size(); ++i) {
        EXPECT_EQ(hubtest::read_file(gardes[i].first), gardes[i].second);
        EXPECT_TRUE(envoitue::contient(libelles[i][0], gardes[i].first.string())) << libelles[i][0];
        fs::remove(gardes[i].first);
      }
    }
    // Nothing else left in the work directory.
    for (const auto& f : fs::directory_iterator(env.tmp()))
      if (f.path().filename() != "extrait.bin" && !reservation_de_run(f.path())) ADD_FAILURE() << f.path();
  }
}

// A front end gone silent once it wrote several received files, before
// its report: the files are kept aside under the call's names, each named
// by an error row, never left where a later reception of the same name
// would write over them.
TEST_F(LignesFrontal, FrontalMuetApresPlusieursFichiersGardes) {
  const std::string court = (env.dir() / "court.par").string();
  hubtest::write_file(court, "[PORTSER=" + paire_->b() + "][TESTDSR=N][TPRECEP=10][TPRECAR=10]"
                             "[NBREPET=2][DISQUE=" + env.tmp().string() + "]");
  frontal(R"({"fichiers": [{"nom": "RELEVE01", "contenu": "un"}, {"nom": "RELEVE02", "contenu": "deux"},
              {"nom": "RELEVE03", "contenu": "trois"}], "tient": true})");
  const int e = env.entree("E_COLFPESIT", ligne({{"E_FRONTALPAR", lit(court)}, {"E_MULTIFIC", "'O'"}}));
  ASSERT_EQ(entree_COLFPESIT(env.num()), 1) << env.err();
  EXPECT_TRUE(envoitue::contient(journal(), "RECUS 3")) << journal();
  arrete();
  const auto r = env.lignes("SELECT S_RESULT, S_NUMERR, IFNULL(FIC_ID, 0), S_LIBELLE FROM S_COLFPESIT WHERE E_ID = " +
                            std::to_string(e) + " ORDER BY S_ID");
  ASSERT_EQ(r.size(), 3u) << env.q("SELECT S_LIBELLE FROM S_COLFPESIT");
  const char* contenus[] = {"un", "deux", "trois"};
  std::vector<fs::path> gardes;
  for (const auto& f : fs::directory_iterator(env.tmp()))
    if (f.path().filename().string().rfind("conserve-colpesitf-", 0) == 0) gardes.push_back(f.path());
  std::sort(gardes.begin(), gardes.end());
  ASSERT_EQ(gardes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i][0] + "\t" + r[i][1] + "\t" + r[i][2], "4\t400024\t0");
    EXPECT_EQ(gardes[i].filename().string().substr(gardes[i].filename().string().size() - 9),
              "-RELEVE0" + std::to_string(i + 1));
    EXPECT_EQ(hubtest::read_file(gardes[i]), contenus[i]);
    EXPECT_EQ(r[i][3], formate_texte(hubtest::texte("Err_Psf_RecuConserve"), {gardes[i].string()}) +
                           " ; Pilote frontal, Err lecture port");
  }
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT, IFNULL(E_FICTRAV, '-') FROM E_COLFPESIT WHERE E_ID = " + std::to_string(e)),
            "1\t-\n");

  // The next reception of a file of the same name stores its own (on a
  // line of its own: the silent front end left the driver's repeats on
  // this one).
  paire_.reset();
  paire_ = std::make_unique<hubtest::PairePty>(env.dir(), "FE", "PILOTE");
  ASSERT_TRUE(paire_->prete()) << paire_->journal();
  frontal(R"({"fichiers": [{"nom": "RELEVE01", "contenu": "nouveau"}]})");
  const int suivante = env.entree("E_COLFPESIT", ligne({{"E_MULTIFIC", "'O'"}}));
  ASSERT_EQ(entree_COLFPESIT(env.num()), 1) << env.err();
  arrete();
  const auto s = env.ligne("SELECT S_RESULT, FIC_ID, S_LIBELLE FROM S_COLFPESIT WHERE E_ID = " + std::to_string(suivante));
  ASSERT_EQ(s.size(), 3u);
  ASSERT_EQ(s[0], "1") << s[2] << journal();
  EXPECT_EQ(env.contenu(std::stoi(s[1])), "nouveau");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hubtest::read_file(gardes[i]), contenus[i]);
  for (const auto& f : fs::directory_iterator(env.tmp()))
    if (f.path().filename() != "extrait.bin" && !reservation_de_run(f.path()) &&
        std::find(gardes.begin(), gardes.end(), f.path()) == gardes.end())
      ADD_FAILURE() << f.path();
}

TEST_F(LignesFrontal, RienChezLePartenaireEtDemandeRepetee) {
  frontal(R"({"fichiers": [], "code_pesit": 205})");
  for (int i = 0; i < 2; ++i) env.entree("E_COLFPESIT", ligne({{"E_MULTIFIC", "'N'"}}));
  ASSERT_EQ(entree_COLFPESIT(env.num()), 1) << env.err();
  arrete();
  const auto r = env.ligne("SELECT S_RESULT, S_NUMERR, FIC_ID, S_LIBELLE FROM S_COLFPESIT");
  ASSERT_EQ(r.size(), 4u) << journal();
  EXPECT_EQ(r[0], "2") << r[3];
  EXPECT_EQ(r[1], "0");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLFPESIT"), "1\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFPESIT WHERE E_ETATTRAIT = 1"), "2\n");
}

// A row left by a run that stopped once it asked the front end (its file
// identifier recorded, no result) is not sent again: the row fails, and
// its text and its row (E_ENVOI 2) say that the partner may hold the file.
TEST_F(LignesFrontal, LigneDemandeeAuFrontalNonRenvoyee) {
  frontal(R"({"sortie": ")" + sortie_.string() + R"("})");
  const int e = env.entree("E_PRESFPESIT",
                           ligne({{"E_IDFIC", "'F#{CPT1,3}'"}, {"E_TAILFIC", "'10'"}, {"E_PI13", "'-1'"},
                                  {"E_PI12", "'F007'"}}),
                           env.stocke("VIREMENT 7   EUR 75,00\r\n"));
  ASSERT_EQ(entree_PRESFPESIT(env.num()), 1) << env.err();
  arrete();
  const auto r = env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_PRESFPESIT WHERE E_ID = " + std::to_string(e));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0] + "\t" + r[1], "4\t80004");
  EXPECT_EQ(r[2], formate_texte(hubtest::texte("Msg_Psf_NonRenvoye"), {"F007"}));
  EXPECT_EQ(env.q("SELECT E_ENVOI FROM E_PRESFPESIT WHERE E_ID = " + std::to_string(e)), "2\n");
  EXPECT_FALSE(envoitue::contient(journal(), "LIVRE ")) << journal();
}

// A front end that stops answering: once it read from the file, the
// partner may hold it (the row says so, E_ENVOI 2: no backup step sends it
// again); one that never answered has nothing of it.
TEST_F(LignesFrontal, FrontalMuetApresLaPriseIssueInconnue) {
  const std::string court = (env.dir() / "court.par").string();
  hubtest::write_file(court, "[PORTSER=" + paire_->b() + "][TESTDSR=N][TPRECEP=10][TPRECAR=10]"
                             "[NBREPET=2][DISQUE=" + env.tmp().string() + "]");
  struct Cas {
    const char* config;
    const char* issue;
    const char* envoi;
  };
  for (const Cas& k : {Cas{R"("tient": true)", "4\t80004", "2\n"}, Cas{R"("muet": true)", "4\t410024", "0\n"}}) {
    SCOPED_TRACE(k.config);
    frontal(R"({"sortie": ")" + sortie_.string() + R"(", )" + k.config + "}");
    const int e = env.entree("E_PRESFPESIT", ligne({{"E_FRONTALPAR", lit(court)}, {"E_TAILFIC", "'10'"}}),
                             env.stocke("VIREMENT 8   EUR 80,00\r\n"));
    ASSERT_EQ(entree_PRESFPESIT(env.num()), 1) << env.err();
    const auto r = env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_PRESFPESIT WHERE E_ID = " +
                             std::to_string(e));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0] + "\t" + r[1], k.issue) << r[2] << journal();
    EXPECT_EQ(env.q("SELECT E_ENVOI FROM E_PRESFPESIT WHERE E_ID = " + std::to_string(e)), k.envoi);
    if (r[1] == "80004")
      EXPECT_EQ(r[2], formate_texte(hubtest::texte("Msg_Psf_IssueInconnue"),
                                    {"FICDEP", "Pilote frontal, Err lecture port"}));
    arrete();
  }
}

// The front end chooses the transfer identifier: a row whose engine is
// killed once the front end took the file (before its report) cannot ask
// it again for that transfer. The next run does not send it again: the row
// is an error saying the partner may hold the file, which the orchestrator
// turns into an alert; the partner got the file once. A row whose engine is killed before
// it recorded its sending (held on its input row's lock) goes once, as a
// success, and so does a row the user replays once its outcome was
// recorded, its macros expanded anew.
TEST_F(LignesFrontal, TueApresLaPriseNonRenvoye) {
  std::string contenu;
  for (int i = 0; i < 50; ++i) contenu += "VIREMENT " + std::to_string(i * 91) + "   EUR 75,00\r\n";
  const int fic = env.stocke(contenu);
  const std::string sortie = R"({"sortie": ")" + sortie_.string() + R"("})";
  auto livres = [&] {
    const std::string j = journal();
    int n = 0;
    for (std::size_t p = j.find("LIVRE "); p != std::string::npos; p = j.find("LIVRE ", p + 1)) ++n;
    return n;
  };
  auto emission = [&] { entree_PRESFPESIT(env.num()); };
  const reptest::Valeurs colonnes = {{"E_IDFIC", "'F#{CPT1,3}'"}, {"E_TAILFIC", "'10'"}};

  frontal(R"({"sortie": ")" + sortie_.string() + R"(", "tient": true})");
  const int e = env.entree("E_PRESFPESIT", ligne(colonnes), fic);
  ASSERT_TRUE(envoitue::tue_pendant(env, emission, [&] { return livres() == 1; })) << journal();
  EXPECT_TRUE(envoitue::contient(journal(), "LIVRE F001 " + std::to_string(contenu.size()))) << journal();
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_PI13, E_PI12 FROM E_PRESFPESIT WHERE E_ID = " + std::to_string(e)),
            "0\t-1\tF001\n");
  frontal(sortie);
  ASSERT_EQ(entree_PRESFPESIT(env.num()), 1) << env.err();
  arrete();
  // Not asked of the front end again: the partner has it once.
  EXPECT_EQ(livres(), 0) << journal();
  const auto r = env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_PRESFPESIT WHERE E_ID = " + std::to_string(e));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0] + "\t" + r[1], "4\t80004");
  EXPECT_EQ(r[2], formate_texte(hubtest::texte("Msg_Psf_NonRenvoye"), {"F001"}));
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_PRESFPESIT WHERE E_ID = " + std::to_string(e)), "1\n");
  EXPECT_EQ(hubtest::read_file(sortie_ / "F001"), contenu);

  // Killed while it waits to record its sending.
  frontal(sortie);
  const int e2 = env.entree("E_PRESFPESIT", ligne(colonnes), fic);
  std::thread verrou([&] {
    hubtest::mariadb().sql("BEGIN; SELECT E_ID FROM E_PRESFPESIT WHERE E_ID = " + std::to_string(e2) +
                               " FOR UPDATE; SELECT SLEEP(8); COMMIT;",
                           nullptr, env.moteur().base());
  });
  // The statements under way in the other sessions.
  const auto en_cours = [&](const std::string& debut) {
    return env.q("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '" + debut + "%'") == "1\n";
  };
  const bool tenu = envoitue::attend([&] { return en_cours("SELECT SLEEP"); });
  const bool tue = tenu && envoitue::tue_pendant(env, emission, [&] { return en_cours("UPDATE E_PRESFPESIT"); });
  verrou.join();
  ASSERT_TRUE(tenu && tue);
  EXPECT_EQ(livres(), 0) << journal();
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_PI13 FROM E_PRESFPESIT WHERE E_ID = " + std::to_string(e2)), "0\t0\n");
  ASSERT_EQ(entree_PRESFPESIT(env.num()), 1) << env.err();
  arrete();
  EXPECT_EQ(livres(), 1) << journal();
  const auto r2 = env.ligne("SELECT S_RESULT, S_NUMERR, S_IDFIC FROM S_PRESFPESIT WHERE E_ID = " + std::to_string(e2));
  ASSERT_EQ(r2.size(), 3u);
  EXPECT_EQ(r2[0] + "\t" + r2[1], "1\t0");
  EXPECT_EQ(env.q("SELECT E_PI13, E_PI12 FROM E_PRESFPESIT WHERE E_ID = " + std::to_string(e2)), "-1\t" + r2[2] + "\n");
  EXPECT_EQ(hubtest::read_file(sortie_ / r2[2]), contenu);

  // Replayed (the orchestrator puts it back to pending).
  frontal(sortie);
  env.q("UPDATE E_PRESFPESIT SET E_ETATTRAIT = 0, E_DATECREAT = NOW() WHERE E_ID = " + std::to_string(e2));
  ASSERT_EQ(entree_PRESFPESIT(env.num()), 1) << env.err();
  arrete();
  EXPECT_EQ(livres(), 1) << journal();
  const auto r3 = env.lignes("SELECT S_RESULT, S_NUMERR, S_IDFIC FROM S_PRESFPESIT WHERE E_ID = " +
                             std::to_string(e2) + " ORDER BY S_ID");
  ASSERT_EQ(r3.size(), 2u);
  EXPECT_EQ(r3[1][0] + "\t" + r3[1][1], "1\t0");
  EXPECT_NE(r3[1][2], r2[2]);
  EXPECT_TRUE(envoitue::contient(journal(), "LIVRE " + r3[1][2] + " ")) << journal();
}

}  // namespace
