// Daily and manual purges with a real engine service stopped and started
// around them (shelltest linked as zivuze-1).
#include <gtest/gtest.h>

#include <string>

#include "execution_purges.h"
#include "pilotage.h"
#include "process_fct.h"
#include "vuvido_env.h"

using namespace vuvidotest;

namespace {

class ExecutionPurges : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_symlink(hubtest::bin_dir() / "localisation-fr.txt", services_ / "localisation-fr.txt");
    fs::create_symlink(hubtest::bin_dir() / "shelltest", services_ / "zivuze-1");
    fs::create_directory(services_ / "tmp");
    hubtest::write_file(services_ / "zivuze-1.cnf",
                        "[General]\r\nFicLocalisation=localisation-fr.txt\r\nRepLog=" + services_.str() +
                            "\r\nRepBin=" + services_.str() + "\r\nRepTmp=" + (services_ / "tmp").string() +
                            "\r\nUrlBase=mysql:essai/secret@localhost:hub\r\n");
    fixe_pilotage_moteurs(services_.str(), 20);
    p_.rep_programmes = p_.rep_execution = services_.str();
    env_.connecte();
    env_.processus();  // the orchestrator's own row: never stopped
    env_.q("INSERT INTO PROCESSUS (PRO_NOM, PRO_TYPE_MOTEUR) VALUES ('zivuze-1', 0), ('permanent', 2)");
    ASSERT_EQ(relance_moteur("zivuze-1"), 0);
    ASSERT_EQ(etat_service(p_, "zivuze-1"), SERVICE_EN_MARCHE);
  }
  void TearDown() override {
    arrete_moteur("zivuze-1");
    fixe_pilotage_moteurs("", 0);
  }
  std::string pid() const { return hubtest::read_file(services_ / "zivuze-1.pid"); }
  // Hooks the engine ran: one "init ... fin" per run.
  size_t demarrages() const {
    return hubtest::compte(hubtest::read_file(services_ / "tmp" / "zivuze-1.etat"), "init");
  }

  hubtest::TempDir services_{"services"};
  PilotageServices p_;
  EnvOrch env_;
};

TEST_F(ExecutionPurges, PurgeQuotidienneArreteEtRelanceLesMoteurs) {
  const int clt = env_.client();
  const std::string c = std::to_string(clt);
  env_.q("UPDATE CLIENT SET CLT_HEURE_PURGE=0, CLT_DELAI_PURGE=30;"
         "INSERT INTO TYPE_DOC (CLT_ID, TDOC_NOM, TDOC_CONSERV) VALUES (" + c + ", ' TOUS', 1), (" + c +
         ", 'TOUS', 7), (" + c + ", 'FACT', 5)");
  // Nothing pending yet: no service is touched.
  const std::string avant = pid();
  ASSERT_EQ(execute_purges(), 0);
  EXPECT_EQ(pid(), avant);

  ASSERT_EQ(planifie_purges(), 0) << env_.err();
  EXPECT_EQ(env_.q("SELECT PRG_DELAI, PRG_MANUEL, PRG_DATE_TRAIT IS NOT NULL, PRG_RESULT FROM PURGES ORDER BY PRG_DELAI"),
            "5\t0\t1\t0\n7\t0\t1\t0\n");
  EXPECT_EQ(env_.q("SELECT DATE(CLT_DATE_DERNIERE_PURGE) = CURDATE() FROM CLIENT"), "1\n");
  // The engine was stopped, then started again.
  EXPECT_EQ(etat_service(p_, "zivuze-1"), SERVICE_EN_MARCHE);
  EXPECT_NE(pid(), avant);
  EXPECT_EQ(demarrages(), 2u);
  // Purged today: the next planning writes nothing.
  ASSERT_EQ(planifie_purges(), 0);
  EXPECT_EQ(env_.q("SELECT COUNT(*) FROM PURGES"), "2\n");
  EXPECT_EQ(demarrages(), 2u);
}

TEST_F(ExecutionPurges, EchecLesMoteursRedemarrentQuandMeme) {
  // A manual request for a customer without CLIENT row.
  env_.q("INSERT INTO PURGES (CLT_ID, PRG_MANUEL, PRG_DELAI) VALUES (999, 1, 3)");
  EXPECT_EQ(execute_purges(), -1);
  EXPECT_EQ(env_.q("SELECT PRG_RESULT, PRG_CPT_ERR, PRG_DATE_TRAIT IS NULL FROM PURGES"), "1\t1\t1\n");
  EXPECT_EQ(etat_service(p_, "zivuze-1"), SERVICE_EN_MARCHE);
  EXPECT_EQ(demarrages(), 2u);
  EXPECT_NE(env_.err().find("clt_delai_purge"), std::string::npos) << env_.err();
  // Taken again at the next execution, and counted again.
  EXPECT_EQ(execute_purges(), -1);
  EXPECT_EQ(env_.q("SELECT PRG_CPT_ERR FROM PURGES"), "2\n");
}

}  // namespace
