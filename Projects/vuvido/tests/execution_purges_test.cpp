// Daily and manual purges with a real engine service stopped and started
// around them (shelltest linked as zivuze-1).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "execution_purges.h"
#include "pilotage.h"
#include "process_fct.h"
#include "vuvido_env.h"

extern char** environ;

using namespace vuvidotest;

namespace {

template <class F>
bool attend_que(F condition, int ms) {
  for (int i = 0; i < ms / 50; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// The engine's configuration; attente_fin, attente_init: milliseconds its
// end and init hooks take.
void cnf_moteur(const fs::path& dir, int attente_fin, int attente_init = 0) {
  hubtest::write_file(dir / "zivuze-1.cnf",
                      "[General]\r\nFicLocalisation=localisation-fr.txt\r\nRepLog=" + dir.string() +
                          "\r\nRepBin=" + dir.string() + "\r\nRepTmp=" + (dir / "tmp").string() +
                          "\r\nUrlBase=mysql:essai/secret@localhost:hub\r\nTestAttenteFin=" +
                          std::to_string(attente_fin) + "\r\nTestAttenteInit=" + std::to_string(attente_init) +
                          "\r\n");
}

class ExecutionPurges : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_symlink(hubtest::bin_dir() / "localisation-fr.txt", services_ / "localisation-fr.txt");
    fs::create_symlink(hubtest::bin_dir() / "shelltest", services_ / "zivuze-1");
    fs::create_directory(services_ / "tmp");
    cnf_moteur(services_.path(), 0);
    fixe_pilotage_moteurs(services_.str(), 20);
    p_.rep_programmes = p_.rep_execution = services_.str();
    env_.connecte();
    env_.processus();  // the orchestrator's own row: never stopped
    env_.q("INSERT INTO PROCESSUS (PRO_NOM, PRO_TYPE_MOTEUR) VALUES ('zivuze-1', 0), ('permanent', 2)");
    ASSERT_EQ(relance_moteur("zivuze-1"), 0);
    ASSERT_EQ(etat_service(p_, "zivuze-1"), SERVICE_EN_MARCHE);
  }
  void TearDown() override {
    cnf_moteur(services_.path(), 0);
    fixe_pilotage_moteurs(services_.str(), 20);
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

// A PROCESSUS row naming a service not installed here is that row's
// configuration: an alert, and the purge runs.
TEST_F(ExecutionPurges, ServiceInconnuUneAlerte) {
  const int clt = env_.client();
  env_.q("UPDATE CLIENT SET CLT_DELAI_PURGE=3; INSERT INTO PROCESSUS (PRO_NOM) VALUES ('absent');"
         "INSERT INTO PURGES (CLT_ID, PRG_MANUEL, PRG_DELAI) VALUES (" + std::to_string(clt) + ", 1, 3)");
  ASSERT_EQ(execute_purges(), 0) << env_.err();
  EXPECT_EQ(env_.q("SELECT PRG_RESULT, PRG_DATE_TRAIT IS NULL FROM PURGES"), "0\t0\n");
  EXPECT_EQ(env_.q("SELECT ALT_TXTDETAIL FROM ALERTE"), "absent\n");
  EXPECT_EQ(env_.q("SELECT SUM(PRO_ARRET_PURGE) FROM PROCESSUS"), "0\n");
  EXPECT_EQ(etat_service(p_, "zivuze-1"), SERVICE_EN_MARCHE);
  EXPECT_EQ(demarrages(), 2u);
}

// An engine still busy when the wait ends: no rule runs beside it, the
// request says so and stays pending, and the engine runs again.
TEST_F(ExecutionPurges, MoteurOccupeAuDelaDeLAttente) {
  const int clt = env_.client();
  const std::string c = std::to_string(clt);
  env_.q("UPDATE CLIENT SET CLT_DELAI_PURGE=3;"
         "INSERT INTO PURGES (CLT_ID, PRG_MANUEL, PRG_DELAI) VALUES (" + c + ", 1, 3);"
         "INSERT INTO E_SPECIF (CLT_ID, E_ETATTRAIT, E_DATETRAIT) VALUES (" + c + ", 1, NOW() - INTERVAL 9 DAY)");
  env_.etape(env_.flux(clt), 19, 0, 1);
  ASSERT_EQ(charge_types_activite(), 0);
  // The engine takes 3 s to stop; the purge waits 1 s.
  cnf_moteur(services_.path(), 3000);
  fixe_pilotage_moteurs(services_.str(), 1);
  ASSERT_EQ(execute_purges(), 0) << env_.err();
  EXPECT_EQ(env_.q("SELECT PRG_RESULT, PRG_CPT_ERR, PRG_DATE_TRAIT IS NULL, PRG_LIBEL_LOG FROM PURGES"),
            "1\t1\t1\tErreur arr\xeat processus pour purge\n");
  EXPECT_EQ(env_.q("SELECT COUNT(*) FROM E_SPECIF"), "1\n");
  EXPECT_EQ(env_.q("SELECT COUNT(*) FROM ALERTE"), "1\n");
  EXPECT_EQ(etat_service(p_, "zivuze-1"), SERVICE_EN_MARCHE);
  EXPECT_EQ(env_.q("SELECT PRO_ARRET_PURGE FROM PROCESSUS WHERE PRO_NOM='zivuze-1'"), "0\n");
  // Taken again once the engine stops in time.
  cnf_moteur(services_.path(), 0);
  fixe_pilotage_moteurs(services_.str(), 20);
  ASSERT_EQ(execute_purges(), 0) << env_.err();
  EXPECT_EQ(env_.q("SELECT PRG_RESULT, PRG_DATE_TRAIT IS NULL FROM PURGES"), "0\t0\n");
  EXPECT_EQ(env_.q("SELECT COUNT(*) FROM E_SPECIF"), "0\n");
  EXPECT_EQ(etat_service(p_, "zivuze-1"), SERVICE_EN_MARCHE);
}

// An engine still starting when the purge begins is stopped like a running
// one once started, and started again after the rules; one that is still
// starting when the wait ends makes the purge wait for a later pass.
TEST_F(ExecutionPurges, MoteurEnCoursDeDemarrage) {
  const int clt = env_.client();
  const std::string c = std::to_string(clt);
  env_.etape(env_.flux(clt), 19, 0, 1);
  ASSERT_EQ(charge_types_activite(), 0);
  struct Cas {
    const char* nom;
    int attente_init_ms, attente_max_s;
    bool purge;
  } cas[] = {{"started within the wait", 1500, 20, true}, {"still starting after it", 4000, 1, false}};
  for (const Cas& k : cas) {
    SCOPED_TRACE(k.nom);
    ASSERT_EQ(arrete_moteur("zivuze-1"), 1);
    env_.q("DELETE FROM PURGES; DELETE FROM ALERTE; UPDATE CLIENT SET CLT_DELAI_PURGE=3;"
           "INSERT INTO PURGES (CLT_ID, PRG_MANUEL, PRG_DELAI) VALUES (" + c + ", 1, 3);"
           "INSERT INTO E_SPECIF (CLT_ID, E_ETATTRAIT, E_DATETRAIT) VALUES (" + c + ", 1, NOW() - INTERVAL 9 DAY)");
    cnf_moteur(services_.path(), 0, k.attente_init_ms);
    const size_t avant = demarrages();
    ASSERT_EQ(demarre_service(p_, "zivuze-1"), 0);
    ASSERT_TRUE(attend_que([&] { return etat_service(p_, "zivuze-1") == SERVICE_DEMARRAGE; }, 5000));
    fixe_pilotage_moteurs(services_.str(), k.attente_max_s);
    ASSERT_EQ(execute_purges(), 0) << env_.err();
    fixe_pilotage_moteurs(services_.str(), 20);
    if (k.purge) {
      EXPECT_EQ(env_.q("SELECT PRG_RESULT, PRG_DATE_TRAIT IS NULL FROM PURGES"), "0\t0\n");
      EXPECT_EQ(env_.q("SELECT COUNT(*) FROM E_SPECIF"), "0\n");
      // Its start, then the purge's.
      EXPECT_EQ(demarrages(), avant + 2);
    } else {
      EXPECT_EQ(env_.q("SELECT PRG_RESULT, PRG_DATE_TRAIT IS NULL, PRG_LIBEL_LOG FROM PURGES"),
                "1\t1\tErreur arr\xeat processus pour purge\n");
      EXPECT_EQ(env_.q("SELECT COUNT(*) FROM E_SPECIF"), "1\n");
      EXPECT_EQ(env_.q("SELECT COUNT(*) FROM ALERTE"), "1\n");
    }
    ASSERT_TRUE(attend_que([&] { return etat_service(p_, "zivuze-1") == SERVICE_EN_MARCHE; }, 10000));
    EXPECT_EQ(env_.q("SELECT PRO_ARRET_PURGE FROM PROCESSUS WHERE PRO_NOM='zivuze-1'"), "0\n");
    env_.q("DELETE FROM E_SPECIF");
  }
  cnf_moteur(services_.path(), 0);
}

// The orchestrator killed while a purge waits for an engine's stop: the
// next orchestrator finishes the purge and starts the engine again.
TEST(ExecutionPurgesProgramme, OrchestrateurTueEnPleinePurge) {
  EnvOrch env;
  const fs::path dir = env.dir();
  env.processus("vuvido", "6.1.3");
  const int clt = env.client();
  env.q("UPDATE VIZIVERO SET NCO_BDD_SIZE=0; UPDATE CLIENT SET CLT_DELAI_PURGE=3, CLT_HEURE_PURGE=99;"
        "INSERT INTO PROCESSUS (PRO_NOM, PRO_TYPE_MOTEUR) VALUES ('zivuze-1', 0);"
        "INSERT INTO PURGES (CLT_ID, PRG_MANUEL, PRG_DELAI) VALUES (" + std::to_string(clt) + ", 1, 3)");
  env.cnf("AttenteMoteurs=60\r\n");
  fs::create_symlink(hubtest::bin_dir() / "vuvido", dir / "vuvido");
  fs::create_symlink(hubtest::bin_dir() / "shelltest", dir / "zivuze-1");
  cnf_moteur(dir, 3000);
  PilotageServices p;
  p.rep_programmes = p.rep_execution = dir.string();
  ASSERT_EQ(demarre_service(p, "zivuze-1"), 0);
  ASSERT_EQ(attend_fin_attente(p, "zivuze-1"), SERVICE_EN_MARCHE);

  auto lance = [&](const char* sortie) {
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_addopen(&a, STDOUT_FILENO, (dir / sortie).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&a, STDOUT_FILENO, STDERR_FILENO);
    std::string prog = (dir / "vuvido").string(), opt = "-c";
    char* argv[] = {prog.data(), opt.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, prog.c_str(), &a, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&a);
    return pid;
  };
  auto fin = [](pid_t pid, int sig) {
    kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
  };
  const pid_t premier = lance("premier.txt");
  ASSERT_GT(premier, 0);
  // Killed while it waits for the engine's stop.
  const bool en_purge = attend_que(
      [&] { return env.q("SELECT PRO_ARRET_PURGE FROM PROCESSUS WHERE PRO_NOM='zivuze-1'") == "1\n"; }, 60000);
  fin(premier, SIGKILL);
  ASSERT_TRUE(en_purge) << env.err() << hubtest::read_file(dir / "premier.txt")
                        << env.q("SELECT PRO_NOM, PRO_DATE_START, PRO_ARRET_PURGE FROM PROCESSUS")
                        << env.q("SELECT * FROM PURGES") << etat_service(p, "zivuze-1");
  EXPECT_EQ(env.q("SELECT PRG_DATE_TRAIT FROM PURGES"), "NULL\n");
  // The engine ends its stop on its own, and nobody starts it again.
  ASSERT_TRUE(attend_que([&] { return etat_service(p, "zivuze-1") == SERVICE_ARRETE; }, 20000));

  cnf_moteur(dir, 0);
  const pid_t second = lance("second.txt");
  ASSERT_GT(second, 0);
  const bool fini = attend_que(
      [&] { return env.q("SELECT PRG_RESULT, PRG_DATE_TRAIT IS NOT NULL FROM PURGES") == "0\t1\n" &&
                   env.q("SELECT PRO_ARRET_PURGE FROM PROCESSUS WHERE PRO_NOM='zivuze-1'") == "0\n"; },
      60000);
  fin(second, SIGINT);
  EXPECT_TRUE(fini) << env.err() << hubtest::read_file(dir / "second.txt");
  EXPECT_EQ(etat_service(p, "zivuze-1"), SERVICE_EN_MARCHE);
  arrete_service(p, "zivuze-1");
  attend_fin_attente(p, "zivuze-1");
}

}  // namespace
