// Engine service control as the purges use it: what each call asks and
// returns, against a real service program (shelltest linked as an engine).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "config.h"
#include "pilotage.h"
#include "process_fct.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

class PiloteMoteur : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_symlink(hubtest::bin_dir() / "localisation-fr.txt", dir_ / "localisation-fr.txt");
    fs::create_symlink(hubtest::bin_dir() / "shelltest", dir_ / "zivuze-1");
    fs::create_directory(dir_ / "log");
    fs::create_directory(dir_ / "tmp");
    hubtest::write_file(dir_ / "zivuze-1.cnf",
                        "[General]\r\nFicLocalisation=localisation-fr.txt\r\n"
                        "RepLog=" + (dir_ / "log").string() + "\r\n"
                        "RepBin=" + dir_.str() + "\r\n"
                        "RepTmp=" + (dir_ / "tmp").string() + "\r\n"
                        "UrlBase=mysql:essai/secret@localhost:hub\r\n");
    fixe_pilotage_moteurs(dir_.str(), 20);
    fixe_fichier_err((dir_ / "vuvido.err").string());
    p_.rep_programmes = p_.rep_execution = dir_.str();
  }
  void TearDown() override {
    if (etat_service(p_, "zivuze-1") == SERVICE_EN_MARCHE) {
      arrete_service(p_, "zivuze-1");
      attend_fin_attente(p_, "zivuze-1");
    }
    fixe_pilotage_moteurs("", 0);
    reset_config();
  }
  int etat() const { return etat_service(p_, "zivuze-1"); }

  hubtest::TempDir dir_{"pilote"};
  PilotageServices p_;
};

TEST_F(PiloteMoteur, ArretPuisRelanceDUnMoteur) {
  // Stopped: a stop asks nothing (the purge will not start it again).
  EXPECT_EQ(arrete_moteur("zivuze-1"), 0);
  EXPECT_EQ(etat(), SERVICE_ARRETE);
  // A start of a stopped engine: 0, and it runs when the call returns.
  EXPECT_EQ(relance_moteur("zivuze-1"), 0);
  EXPECT_EQ(etat(), SERVICE_EN_MARCHE);
  // A start of a running engine changes nothing.
  pid_t avant = std::stoi(hubtest::read_file(dir_ / "zivuze-1.pid"));
  EXPECT_EQ(relance_moteur("zivuze-1"), 0);
  EXPECT_EQ(std::stoi(hubtest::read_file(dir_ / "zivuze-1.pid")), avant);
  // A stop of a running engine: 1, and it has stopped when the call returns.
  EXPECT_EQ(arrete_moteur("zivuze-1"), 1);
  EXPECT_EQ(etat(), SERVICE_ARRETE);
  EXPECT_EQ(hubtest::read_file(dir_ / "vuvido.err"), "");
}

// An engine that ended in failure waits for the manager to start it again:
// a stop takes it off that start (no engine runs beside a purge) and says
// it stopped, so that the purge starts it again after.
TEST_F(PiloteMoteur, MoteurArreteEnEchecGardeArretePuisRelance) {
  const std::string cnf = hubtest::read_file(dir_ / "zivuze-1.cnf");
  hubtest::write_file(dir_ / "zivuze-1.cnf", cnf + "TestCycles=2\r\nTestCodeCycle=-1\r\n");
  ASSERT_EQ(demarre_service(p_, "zivuze-1"), 0);
  for (int i = 0; i < 2000 && !service_en_echec(p_, "zivuze-1"); ++i) usleep(10 * 1000);
  ASSERT_TRUE(service_en_echec(p_, "zivuze-1"));
  hubtest::write_file(dir_ / "zivuze-1.cnf", cnf);
  EXPECT_EQ(arrete_moteur("zivuze-1"), 1);
  EXPECT_FALSE(service_en_echec(p_, "zivuze-1"));
  EXPECT_EQ(etat(), SERVICE_ARRETE);
  EXPECT_EQ(relance_moteur("zivuze-1"), 0);
  EXPECT_EQ(etat(), SERVICE_EN_MARCHE);
}

TEST_F(PiloteMoteur, ServiceInconnu) {
  EXPECT_EQ(arrete_moteur("zivuze-9"), -1);
  EXPECT_EQ(relance_moteur("zivuze-9"), -1);
  std::string err = hubtest::read_file(dir_ / "vuvido.err");
  EXPECT_EQ(hubtest::compte(err, "Module : process_fct"), 2u) << err;
  EXPECT_NE(err.find("Gestion des moteurs : Impossible de modifier l'\xe9tat du service."), std::string::npos)
      << err;
}

}  // namespace
