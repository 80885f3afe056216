// Service control run for real: shelltest instances started, watched and
// stopped through their run records, a second instance refused, and the
// systemd back end through a recording systemctl.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pilotage.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// A folder of installed services: shelltest linked under each name, with
// its .cnf, log and work folders.
class Installation {
 public:
  Installation() {
    fs::create_symlink(hubtest::bin_dir() / "localisation-fr.txt", dir_ / "localisation-fr.txt");
    fs::create_directory(dir_ / "log");
    fs::create_directory(dir_ / "tmp");
    p_.rep_programmes = dir_.str();
    p_.rep_execution = dir_.str();
    p_.attente_max_s = 20;
  }
  ~Installation() {
    for (const auto& nom : {"svc1", "svc2"})
      if (etat_service(p_, nom) == SERVICE_EN_MARCHE) {
        arrete_service(p_, nom);
        attend_fin_attente(p_, nom);
      }
  }
  void ajoute(const std::string& nom, bool cnf = true) {
    fs::create_symlink(hubtest::bin_dir() / "shelltest", dir_ / nom);
    if (!cnf) return;
    hubtest::write_file(dir_ / (nom + ".cnf"),
                        "[General]\r\nFicLocalisation=localisation-fr.txt\r\n"
                        "RepLog=" + (dir_ / "log").string() + "\r\n"
                        "RepBin=" + dir_.str() + "\r\n"
                        "RepTmp=" + (dir_ / "tmp").string() + "\r\n"
                        "UrlBase=mysql:essai/secret@localhost:hub\r\n");
  }
  const PilotageServices& p() const { return p_; }
  const hubtest::TempDir& dir() const { return dir_; }
  std::string etat_hooks(const std::string& nom) const {
    return hubtest::read_file(dir_ / "tmp" / (nom + ".etat"));
  }

 private:
  hubtest::TempDir dir_{"pilotage"};
  PilotageServices p_;
};

// Keeps the environment variables of the back ends out of the other tests.
class Pilotage : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(PILOTAGE_ENV_REP_EXECUTION);
    setenv(PILOTAGE_ENV_REP_UNITES, unites_.str().c_str(), 1);
    unsetenv(PILOTAGE_ENV_SYSTEMCTL);
  }
  void TearDown() override {
    unsetenv(PILOTAGE_ENV_REP_UNITES);
    unsetenv(PILOTAGE_ENV_SYSTEMCTL);
  }
  hubtest::TempDir unites_{"unites"};
};

TEST_F(Pilotage, DemarreEtArreteUnServiceParSonEnregistrement) {
  Installation inst;
  inst.ajoute("svc1");
  ASSERT_TRUE(service_connu(inst.p(), "svc1"));
  EXPECT_EQ(etat_service(inst.p(), "svc1"), SERVICE_ARRETE);

  ASSERT_EQ(demarre_service(inst.p(), "svc1"), 0);
  ASSERT_EQ(attend_fin_attente(inst.p(), "svc1"), SERVICE_EN_MARCHE);
  std::string pid = hubtest::read_file(inst.dir() / "svc1.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(kill(std::stoi(pid), 0), 0);

  // A second instance started by hand refuses to run beside the first.
  std::string sortie;
  int rc = hubtest::run("cd " + inst.dir().str() + " && ./svc1 -c 2>&1", &sortie);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(sortie.find("svc1 (pid " + std::to_string(std::stoi(pid)) + ")"), std::string::npos) << sortie;

  ASSERT_EQ(arrete_service(inst.p(), "svc1"), 0);
  EXPECT_EQ(attend_fin_attente(inst.p(), "svc1"), SERVICE_ARRETE);
  EXPECT_EQ(inst.etat_hooks("svc1"), "init\ncycle\nfin\n");
  EXPECT_FALSE(fs::exists(inst.dir() / "svc1.pid"));
}

TEST_F(Pilotage, ServiceQuiNeDemarrePasEstVuArrete) {
  Installation inst;
  inst.ajoute("svc2");
  // No [General] at all: the configuration check fails and the service ends.
  hubtest::write_file(inst.dir() / "svc2.cnf", "[Autre]\r\n");
  ASSERT_EQ(demarre_service(inst.p(), "svc2"), 0);
  EXPECT_EQ(attend_fin_attente(inst.p(), "svc2"), SERVICE_ARRETE);
}

TEST_F(Pilotage, EnDemarrageJusquALaFinDeSonInitialisation) {
  // A slow start-up is pending, never running, until it has succeeded: a
  // start-up that then fails is never seen running.
  for (bool echec : {false, true}) {
    SCOPED_TRACE(echec ? "echec" : "reussite");
    Installation inst;
    inst.ajoute("svc1");
    std::string cnf = hubtest::read_file(inst.dir() / "svc1.cnf");
    hubtest::write_file(inst.dir() / "svc1.cnf",
                        cnf + "TestAttenteInit=1500\r\nTestEchecInit=" + (echec ? "1" : "0") + "\r\n");
    ASSERT_EQ(demarre_service(inst.p(), "svc1"), 0);
    for (int i = 0; i < 100 && !fs::exists(inst.dir() / "svc1.pid"); ++i) usleep(10 * 1000);
    EXPECT_EQ(etat_service(inst.p(), "svc1"), SERVICE_DEMARRAGE);
    EXPECT_EQ(attend_fin_attente(inst.p(), "svc1"), echec ? SERVICE_ARRETE : SERVICE_EN_MARCHE);
  }
}

// A run that ended on a failure leaves its record, which the next start
// removes; a stop asked leaves none, nor does a systemd unit (systemd
// starts it again itself).
TEST_F(Pilotage, EchecDUnServiceVuJusquASonProchainDemarrage) {
  struct Cas {
    const char* nom;
    const char* reglages;  // of shelltest; empty: runs until stopped
    bool echec;
  } cas[] = {
      {"cycle en echec", "TestCycles=3\r\nTestCodeCycle=-1\r\n", true},
      {"session perdue", "TestCycles=3\r\nTestFinEnEchec=1\r\n", true},
      {"initialisation en echec", "TestEchecInit=1\r\n", true},
      {"arret demande", "", false},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    Installation inst;
    inst.ajoute("svc1");
    const std::string cnf = hubtest::read_file(inst.dir() / "svc1.cnf");
    hubtest::write_file(inst.dir() / "svc1.cnf", cnf + c.reglages);
    EXPECT_FALSE(service_en_echec(inst.p(), "svc1"));
    ASSERT_EQ(demarre_service(inst.p(), "svc1"), 0);
    if (*c.reglages == '\0') {
      ASSERT_EQ(attend_fin_attente(inst.p(), "svc1"), SERVICE_EN_MARCHE);
      EXPECT_FALSE(service_en_echec(inst.p(), "svc1"));
      ASSERT_EQ(arrete_service(inst.p(), "svc1"), 0);
    }
    for (int i = 0; i < 500 && etat_service(inst.p(), "svc1") != SERVICE_ARRETE; ++i) usleep(10 * 1000);
    ASSERT_EQ(etat_service(inst.p(), "svc1"), SERVICE_ARRETE);
    EXPECT_EQ(service_en_echec(inst.p(), "svc1"), c.echec);
    if (!c.echec) continue;
    // Started again, running: the failure is behind it.
    hubtest::write_file(inst.dir() / "svc1.cnf", cnf);
    ASSERT_EQ(demarre_service(inst.p(), "svc1"), 0);
    ASSERT_EQ(attend_fin_attente(inst.p(), "svc1"), SERVICE_EN_MARCHE);
    EXPECT_FALSE(fs::exists(inst.dir() / "svc1.echec"));
    EXPECT_FALSE(service_en_echec(inst.p(), "svc1"));
    // The same service as a systemd unit is systemd's to start again.
    ASSERT_EQ(arrete_service(inst.p(), "svc1"), 0);
    ASSERT_EQ(attend_fin_attente(inst.p(), "svc1"), SERVICE_ARRETE);
    hubtest::write_file(inst.dir() / "svc1.echec", "");
    EXPECT_TRUE(service_en_echec(inst.p(), "svc1"));
    hubtest::write_file(unites_.path() / "svc1.service", "[Service]\n");
    EXPECT_FALSE(service_en_echec(inst.p(), "svc1"));
    fs::remove(unites_.path() / "svc1.service");
  }
}

// A stop asked during a start-up that then fails is a stop: the service
// stays stopped, no failure record is left for the manager. (The start-up
// lasts long enough for the stop to come during it on a loaded machine.)
TEST_F(Pilotage, ArretPendantUnDemarrageQuiEchoueNEstPasUnEchec) {
  Installation inst;
  inst.ajoute("svc1");
  const std::string cnf = hubtest::read_file(inst.dir() / "svc1.cnf");
  hubtest::write_file(inst.dir() / "svc1.cnf", cnf + "TestAttenteInit=4000\r\nTestEchecInit=1\r\n");
  ASSERT_EQ(demarre_service(inst.p(), "svc1"), 0);
  for (int i = 0; i < 500 && !fs::exists(inst.dir() / "svc1.pid"); ++i) usleep(10 * 1000);
  ASSERT_EQ(etat_service(inst.p(), "svc1"), SERVICE_DEMARRAGE);
  ASSERT_EQ(arrete_service(inst.p(), "svc1"), 0);
  for (int i = 0; i < 500 && etat_service(inst.p(), "svc1") != SERVICE_ARRETE; ++i) usleep(10 * 1000);
  ASSERT_EQ(etat_service(inst.p(), "svc1"), SERVICE_ARRETE);
  EXPECT_FALSE(fs::exists(inst.dir() / "svc1.echec"));
  EXPECT_FALSE(service_en_echec(inst.p(), "svc1"));
}

// A service that ended in failure and is then asked to stop (an operator
// who wants it down) is not started again by the manager.
TEST_F(Pilotage, ArretDUnServiceEnEchecLeGardeArrete) {
  Installation inst;
  inst.ajoute("svc1");
  const std::string cnf = hubtest::read_file(inst.dir() / "svc1.cnf");
  hubtest::write_file(inst.dir() / "svc1.cnf", cnf + "TestCycles=2\r\nTestCodeCycle=-1\r\n");
  ASSERT_EQ(demarre_service(inst.p(), "svc1"), 0);
  for (int i = 0; i < 2000 && !service_en_echec(inst.p(), "svc1"); ++i) usleep(10 * 1000);
  ASSERT_TRUE(service_en_echec(inst.p(), "svc1"));
  EXPECT_EQ(arrete_service(inst.p(), "svc1"), 0);
  EXPECT_FALSE(service_en_echec(inst.p(), "svc1"));
  EXPECT_FALSE(fs::exists(inst.dir() / "svc1.echec"));
}

TEST_F(Pilotage, NomsInconnusOuHorsDuRepertoire) {
  Installation inst;
  inst.ajoute("svc1");
  for (const std::string nom : {"absent", "", "../svc1", "-c", ".", "svc1/x"}) {
    SCOPED_TRACE(nom);
    EXPECT_FALSE(service_connu(inst.p(), nom));
    EXPECT_EQ(etat_service(inst.p(), nom), -1);
    EXPECT_EQ(demarre_service(inst.p(), nom), -1);
    EXPECT_EQ(arrete_service(inst.p(), nom), -1);
  }
}

TEST_F(Pilotage, BackEndSystemdQuandUneUniteEstInstallee) {
  Installation inst;
  inst.ajoute("svc1");
  // A systemctl that records its arguments and keeps the unit's state in a
  // file: start -> active, stop -> inactive.
  hubtest::TempDir outils("systemctl");
  std::string script = (outils / "systemctl").string();
  std::string etat = (outils / "etat").string();
  std::string appels = (outils / "appels").string();
  hubtest::write_file(script,
                      "#!/bin/sh\necho \"$@\" >> " + appels + "\n"
                      "case \"$1\" in\n"
                      "  is-active) cat " + etat + " 2>/dev/null || echo inactive ;;\n"
                      "  start) echo active > " + etat + " ;;\n"
                      "  stop) echo inactive > " + etat + " ;;\n"
                      "esac\n");
  chmod(script.c_str(), 0755);
  setenv(PILOTAGE_ENV_SYSTEMCTL, script.c_str(), 1);
  hubtest::write_file(unites_ / "unite1.service", "[Unit]\n");

  EXPECT_TRUE(service_connu(inst.p(), "unite1"));
  EXPECT_EQ(etat_service(inst.p(), "unite1"), SERVICE_ARRETE);
  EXPECT_EQ(demarre_service(inst.p(), "unite1"), 0);
  EXPECT_EQ(attend_fin_attente(inst.p(), "unite1"), SERVICE_EN_MARCHE);
  EXPECT_EQ(arrete_service(inst.p(), "unite1"), 0);
  EXPECT_EQ(etat_service(inst.p(), "unite1"), SERVICE_ARRETE);
  std::string a = hubtest::read_file(appels);
  EXPECT_NE(a.find("start --no-block unite1.service"), std::string::npos) << a;
  EXPECT_NE(a.find("stop --no-block unite1.service"), std::string::npos) << a;

  // The installed services: units and programs with their configuration.
  inst.ajoute("sanscnf", false);
  std::vector<std::string> attendus{"svc1", "unite1"};
  EXPECT_EQ(liste_services(inst.p()), attendus);
}

}  // namespace

namespace {

// Another machine's services through systemctl -H, with a systemctl that
// records its arguments and answers as systemd does.
TEST_F(Pilotage, ServicesDistantsParSystemctlH) {
  hubtest::TempDir outils("systemctl");
  const std::string script = (outils / "systemctl").string();
  const std::string appels = (outils / "appels").string();
  const std::string etat = (outils / "etat").string();
  hubtest::write_file(script,
                      "#!/bin/sh\necho \"$@\" >> " + appels + "\n"
                      "[ \"$2\" = srv ] || exit 1\n"
                      "case \"$3\" in\n"
                      "  list-units) printf 'hub-a.service loaded active running A\\n"
                      "hub-b.service loaded failed failed B\\nhub-c.service loaded activating start C\\n"
                      "getty@tty1.service loaded active running G\\n' ;;\n"
                      "  list-unit-files) printf 'hub-a.service enabled enabled\\nhub-d.service disabled enabled\\n"
                      "hub@.service static -\\n' ;;\n"
                      "  is-active) cat " + etat + " 2>/dev/null || echo inactive; exit 3 ;;\n"
                      "  start) echo active > " + etat + " ;;\n"
                      "  stop) echo inactive > " + etat + " ;;\n"
                      "esac\n");
  chmod(script.c_str(), 0755);
  setenv(PILOTAGE_ENV_SYSTEMCTL, script.c_str(), 1);

  std::vector<ServiceDistant> s;
  ASSERT_EQ(liste_services_distants("srv", s), 0);
  std::string vu;
  for (const auto& x : s) vu += x.nom + "=" + std::to_string(x.etat) + " ";
  EXPECT_EQ(vu, "getty@tty1=4 hub-a=4 hub-b=1 hub-c=2 hub-d=1 ");
  EXPECT_EQ(liste_services_distants("injoignable", s), -1);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(etat_service_distant("injoignable", "hub-b"), -1);

  EXPECT_EQ(etat_service_distant("srv", "hub-b"), SERVICE_ARRETE);
  EXPECT_EQ(demarre_service_distant("srv", "hub-b"), 0);
  EXPECT_EQ(attend_fin_attente_distant("srv", "hub-b", 5), SERVICE_EN_MARCHE);
  EXPECT_EQ(arrete_service_distant("srv", "hub-b"), 0);
  EXPECT_EQ(etat_service_distant("srv", "hub-b"), SERVICE_ARRETE);
  // A host or a name that would be an option never reaches systemctl.
  const std::string avant = hubtest::read_file(appels);
  EXPECT_EQ(demarre_service_distant("--force", "hub-b"), -1);
  EXPECT_EQ(demarre_service_distant("srv", "-x"), -1);
  EXPECT_EQ(demarre_service_distant("srv", "../x"), -1);
  EXPECT_EQ(liste_services_distants("a b", s), -1);
  const std::string a = hubtest::read_file(appels);
  EXPECT_EQ(a, avant);
  EXPECT_NE(a.find("-H srv list-units --type=service --all --plain --no-legend --no-pager"), std::string::npos) << a;
  EXPECT_NE(a.find("-H srv start --no-block hub-b.service"), std::string::npos) << a;
  EXPECT_NE(a.find("-H srv stop --no-block hub-b.service"), std::string::npos) << a;
}

}  // namespace
