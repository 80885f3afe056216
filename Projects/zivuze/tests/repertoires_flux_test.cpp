// Whole fluxes through the directory and internal activities, one engine
// against the private MariaDB server; a test router writes each next step's
// input row from the previous step's result rows, as the orchestrator does.
#include <gtest/gtest.h>

#include <string>

#include "colfic.h"
#include "interne.h"
#include "posttrait.h"
#include "presfic.h"
#include "pretrait.h"
#include "repertoires_env.h"

namespace fs = std::filesystem;
using reptest::EnvRep;
using reptest::lit;
using reptest::texte;

namespace {

class FluxRepertoires : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.demarre()) << env.err();
    fs::create_directories(in());
    fs::create_directories(out());
    hubtest::write_file(env.bin() / "pretrait.cnf",
                        "[MSG0]\r\nACTIF=1\r\nNORME=EDIFACT\r\nVERSION=D96A\r\n"
                        "REG0=UNB\\+UNOA:[0-9]\\+(?P<EMET>[^+]+)\\+(?P<DEST>[^']+)'UNH\\+[0-9]+\\+(?P<MESSAGE>[A-Z]+)\r\n");
  }

  fs::path in() const { return env.dir() / "in"; }
  fs::path out() const { return env.dir() / "out"; }

  // Collection of the input directory, then identification and checks;
  // returns the E_IDs of the post-processing rows.
  std::vector<int> collecte_et_controle() {
    env.entree("E_COLFIC", {{"E_REPERT", lit(in().string())}, {"E_FILTRE", "'*.edi'"}, {"E_SUPPR", "'1'"}}, 0, 10);
    EXPECT_EQ(entree_COLFIC(env.num()), 1) << env.err();
    const auto pre = env.route("S_COLFIC", "E_PRETRAIT", 11, {{"E_DELAI", "0"}});
    EXPECT_EQ(entree_PRETRAIT(env.num()), static_cast<int>(pre.size())) << env.err();
    const auto post = env.route("S_PRETRAIT", "E_POSTTRAIT", 12, {{"E_TAILLEMAX", "1000"}});
    EXPECT_EQ(entree_POSTTRAIT(env.num()), static_cast<int>(post.size())) << env.err();
    return post;
  }

  EnvRep env;
};

TEST_F(FluxRepertoires, DuRepertoireDEntreeAuRepertoireCible) {
  const fs::path dest = out() / "factures.edi";
  const struct {
    std::string mode;
    std::string contenu;  // dropped in the input directory
    std::string attendu;  // destination afterwards
    const char* result;
    const char* numerr;
  } etapes[] = {
      {"0", "UNB+UNOA:3+EMET1+DEST1'UNH+1+INVOIC'1", "UNB+UNOA:3+EMET1+DEST1'UNH+1+INVOIC'1", "1", "0"},
      {"1", "UNB+UNOA:3+EMET2+DEST2'UNH+2+INVOIC'2",
       "UNB+UNOA:3+EMET1+DEST1'UNH+1+INVOIC'1UNB+UNOA:3+EMET2+DEST2'UNH+2+INVOIC'2", "1", "0"},
      {"2", "UNB+UNOA:3+EMET3+DEST3'UNH+3+ORDERS'3", "UNB+UNOA:3+EMET3+DEST3'UNH+3+ORDERS'3", "1", "0"},
      {"0", "UNB+UNOA:3+EMET4+DEST4'UNH+4+INVOIC'4", "UNB+UNOA:3+EMET3+DEST3'UNH+3+ORDERS'3", "4", "52001"},
  };
  int n = 0;
  for (const auto& e : etapes) {
    SCOPED_TRACE("mode " + e.mode);
    hubtest::write_file(in() / ("entr\xe9" "e " + std::to_string(++n) + ".edi"), e.contenu);
    ASSERT_EQ(collecte_et_controle().size(), 1u);
    const auto depots = env.route("S_POSTTRAIT", "E_PRESFIC", 13,
                                  {{"E_REPERT", lit(out().string())}, {"E_NOMFIC", "'factures.edi'"},
                                   {"E_MODEFCT", lit(e.mode)}});
    ASSERT_EQ(depots.size(), 1u);
    ASSERT_EQ(entree_PRESFIC(env.num()), 1) << env.err();
    EXPECT_EQ(env.q("SELECT S_RESULT, S_NUMERR FROM S_PRESFIC WHERE E_ID = " + std::to_string(depots[0])),
              std::string(e.result) + "\t" + e.numerr + "\n");
    EXPECT_EQ(hubtest::read_file(dest), e.attendu);
    EXPECT_TRUE(fs::is_empty(in()));
  }
  // Identification as the rules say, checks passed, every row handled.
  EXPECT_EQ(env.q("SELECT S_NORME, S_MESSAGE, S_VERSION, S_EMET, S_DEST FROM S_PRETRAIT ORDER BY S_ID"),
            "EDIFACT\tINVOIC\tD96A\tEMET1\tDEST1\n"
            "EDIFACT\tINVOIC\tD96A\tEMET2\tDEST2\n"
            "EDIFACT\tORDERS\tD96A\tEMET3\tDEST3\n"
            "EDIFACT\tINVOIC\tD96A\tEMET4\tDEST4\n");
  EXPECT_EQ(env.q("SELECT DISTINCT S_RESULT FROM S_POSTTRAIT"), "1\n");
  for (const char* t : {"E_COLFIC", "E_PRETRAIT", "E_POSTTRAIT", "E_PRESFIC"})
    EXPECT_EQ(env.q(std::string("SELECT COUNT(*) FROM ") + t + " WHERE E_ETATTRAIT = 0"), "0\n") << t;
  EXPECT_EQ(env.err(), "");
}

TEST_F(FluxRepertoires, DepotInterneVersUnAutreFlux) {
  auto partenaire = [&](const std::string& nom, const std::string& grp) {
    env.q("INSERT INTO PART (CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID) VALUES (1, " + lit(nom) + ", 1, " + grp + ")");
    return std::to_string(std::stoi(env.q("SELECT MAX(PAR_ID) FROM PART")));
  };
  const std::string groupe = partenaire("groupe", "NULL");
  const std::string emetteur = partenaire("emetteur", groupe);
  const int banque = std::stoi(partenaire("banque", "NULL"));
  env.q("INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL) VALUES (" + std::to_string(banque) + ", 1, 'BANQUE-1')");

  const std::string contenu = "UNB+UNOA:3+X+Y'UNH+1+PAYMUL'\x01\xfe";
  hubtest::write_file(in() / "virement.edi", contenu);
  ASSERT_EQ(collecte_et_controle().size(), 1u);
  // The first flux ends by depositing its file for the bank.
  env.q("UPDATE S_POSTTRAIT SET PAR_EMET_ID = " + emetteur + ", FOR_ID = 8");
  const int fic = std::stoi(env.q("SELECT FIC_ID FROM S_POSTTRAIT"));
  const int dep = env.entree("E_DEPINT", {{"FOR_ID", "8"}, {"PAR_EMET_ID", emetteur}, {"E_DEST_1", "'BANQUE-1'"},
                                          {"E_DON_APP_1", "'lot 42'"}},
                             fic, 14);
  ASSERT_EQ(entree_DEPINT(env.num()), 1) << env.err();
  EXPECT_EQ(env.q("SELECT S_RESULT FROM S_DEPINT WHERE E_ID = " + std::to_string(dep)), "1\n");

  // The second flux starts by collecting what was deposited for the bank by
  // any partner of the group, then delivers it.
  env.entree("E_COLINT", {{"FOR_ID", "8"}, {"PAR_EMET_ID", groupe}, {"PAR_DEST_ID", std::to_string(banque)}}, 0, 20);
  ASSERT_EQ(entree_COLINT(env.num()), 1) << env.err();
  EXPECT_EQ(env.q("SELECT S_RESULT, FIC_ID, PAR_DEST_ID, S_DON_APP_1 FROM S_COLINT"),
            "1\t" + std::to_string(fic) + "\t" + std::to_string(banque) + "\tlot 42\n");
  const auto depots = env.route("S_COLINT", "E_PRESFIC", 21,
                                {{"E_REPERT", lit(out().string())}, {"E_NOMFIC", "'vers-banque.edi'"},
                                 {"E_MODEFCT", "'0'"}});
  ASSERT_EQ(depots.size(), 1u);
  ASSERT_EQ(entree_PRESFIC(env.num()), 1) << env.err();
  EXPECT_EQ(hubtest::read_file(out() / "vers-banque.edi"), contenu);
  // Collected once: a second collection finds nothing.
  env.entree("E_COLINT", {{"FOR_ID", "8"}, {"PAR_EMET_ID", groupe}, {"PAR_DEST_ID", std::to_string(banque)}}, 0, 20);
  ASSERT_EQ(entree_COLINT(env.num()), 1);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLINT WHERE S_RESULT = 1"), "1\n");
}

}  // namespace
