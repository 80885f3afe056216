// COLFPESIT and PRESFPESIT run by the engine in this process through the
// linked front-end driver, the test front end written from the serial
// protocol (pair_frontal.py of the driver) on the far end of a socat pty
// pair.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "activite.h"
#include "paire_pty.h"
#include "repertoires_env.h"

namespace fs = std::filesystem;
using reptest::lit;

namespace {

class LignesFrontal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.demarre()) << env.err();
    paire_ = std::make_unique<hubtest::PairePty>(env.dir(), "FE", "PILOTE");
    ASSERT_TRUE(paire_->prete()) << paire_->journal();
    fs::create_directories(sortie_);
    // The front end's file requests stay in the engine's work directory.
    hubtest::write_file(param_, "[PORTSER=" + paire_->b() + "][TESTDSR=N][TPRECEP=30][TPRECAR=10]"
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
    v.insert(v.end(), autres.begin(), autres.end());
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

}  // namespace
