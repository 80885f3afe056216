// The services manager run for real: DuriRUV starts the demo's services
// (orchestrator, engine, directory watcher) in its configured order against
// the private MariaDB server, names an entry that matches no service, stops
// its pass at a service that cannot run, and then starts again a service
// that ended in failure, never one stopped on purpose.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "demo_env.h"
#include "pilotage.h"

namespace fs = std::filesystem;

namespace {

class Gestionnaire : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_symlink(hubtest::bin_dir() / "DuriRUV", prog() / "DuriRUV");
    p_.rep_programmes = prog().string();
    p_.rep_execution = prog().string();
    p_.attente_max_s = 30;
  }
  void TearDown() override {
    for (const std::string& nom : e2e::kServices) {
      if (etat_service(p_, nom) == SERVICE_EN_MARCHE) {
        arrete_service(p_, nom);
        attend_fin_attente(p_, nom);
      }
    }
  }
  fs::path prog() const { return demo_.root() / "prog"; }

  // Writes DuriRUV.cnf with the given service texts.
  void configure(const std::vector<std::string>& textes) {
    std::string cnf = "[General]\r\nFicLocalisation=localisation-fr.txt\r\n"
                      "RepLog=" + demo_.logs().string() + "\r\n"
                      "RepTmp=" + (demo_.root() / "tmp").string() + "\r\n"
                      "[Services]\r\nNombre=" + std::to_string(textes.size()) + "\r\n";
    for (size_t i = 0; i < textes.size(); ++i)
      cnf += "Service" + std::to_string(i + 1) + "=" + textes[i] + "\r\n";
    hubtest::write_file(prog() / "DuriRUV.cnf", cnf);
  }
  // Runs the manager until it ends (a failed pass ends it).
  int lance(const std::vector<std::string>& textes) {
    configure(textes);
    return hubtest::run("cd " + prog().string() + " && ./DuriRUV -c > /dev/null 2>&1");
  }
  pid_t pid(const std::string& nom) const {
    std::string s = hubtest::read_file(prog() / (nom + ".pid"));
    return s.empty() ? 0 : std::stoi(s);
  }
  std::string erreurs() const { return hubtest::read_file(demo_.logs() / "DuriRUV.err"); }

  e2e::DemoFlux demo_;
  PilotageServices p_;
};

TEST_F(Gestionnaire, DemarreLesServicesDansLOrdreConfigure) {
  // Texts in capitals or partial still find the installed names.
  configure({"VUVIDO", "zivuze-1", "DOZE"});
  demo_.start("DuriRUV");
  for (const std::string& nom : e2e::kServices) {
    SCOPED_TRACE(nom);
    EXPECT_TRUE(e2e::DemoFlux::wait_for([&] { return etat_service(p_, nom) == SERVICE_EN_MARCHE; },
                                        std::chrono::seconds(60)))
        << erreurs() << demo_.log_tails();
    EXPECT_TRUE(e2e::DemoFlux::wait_for(
        [&] {
          return demo_.n("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_NOM='" + nom +
                         "' AND PRO_DATE_START IS NOT NULL") == 1;
        },
        std::chrono::seconds(30)))
        << demo_.log_tails();
  }
  // Started one after the other, each once running.
  EXPECT_LT(pid("vuvido"), pid("zivuze-1"));
  EXPECT_LT(pid("zivuze-1"), pid("dozedevav"));
  EXPECT_EQ(erreurs(), "");
  // The manager stays, watching its services.
  EXPECT_TRUE(demo_.running("DuriRUV"));

  // A service that ends in failure (its database session killed) is
  // started again by the manager, which says so.
  const pid_t avant = pid("zivuze-1");
  for (const std::string& id : e2e::sessions_of(avant)) hubtest::mariadb().sql("KILL CONNECTION " + id);
  EXPECT_TRUE(e2e::DemoFlux::wait_for(
      [&] { return pid("zivuze-1") != avant && pid("zivuze-1") != 0 && etat_service(p_, "zivuze-1") == SERVICE_EN_MARCHE; },
      std::chrono::seconds(60)))
      << erreurs() << demo_.log_tails();
  EXPECT_NE(erreurs().find("Service arr\xea" "t\xe9 en \xe9" "chec, d\xe9marr\xe9 de nouveau : zivuze-1"),
            std::string::npos)
      << erreurs();

  // The same control stops the engine: it records its end, and the manager
  // leaves a service stopped on purpose stopped.
  ASSERT_EQ(arrete_service(p_, "zivuze-1"), 0);
  EXPECT_EQ(attend_fin_attente(p_, "zivuze-1"), SERVICE_ARRETE);
  EXPECT_EQ(demo_.n("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_NOM='zivuze-1' AND PRO_DATE_END IS NOT NULL"), 1);
  // Two of its looks (5 s apart) and a margin.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_EQ(etat_service(p_, "zivuze-1"), SERVICE_ARRETE);
  EXPECT_EQ(erreurs().find("d\xe9marr\xe9 de nouveau", erreurs().find("de nouveau : zivuze-1") + 1), std::string::npos)
      << erreurs();

  // Stopped, the manager ends as a stop does.
  EXPECT_EQ(demo_.stop("DuriRUV"), 0);
}

TEST_F(Gestionnaire, UneEntreeInconnueEstSignaleeUnServiceQuiNeDemarrePasArreteLaPasse) {
  struct Cas {
    const char* nom;
    std::vector<std::string> textes;
    int etat_dozedevav;
    std::string dans_le_journal;
  };
  // An unknown entry is named and passed over, the services after it start;
  // a service that does not run stops the pass (the engine's configuration
  // is broken for the second case: it ends at start-up). Both end the
  // manager with an error code.
  for (const Cas& c : {Cas{"introuvable", {"vuvido", "inexistant", "dozedevav"}, SERVICE_EN_MARCHE,
                           "Aucun service install\xe9 ne correspond \xe0 l'entr\xe9" "e de la configuration : Service2=inexistant"},
                       Cas{"ne demarre pas", {"vuvido", "zivuze-1", "dozedevav"}, SERVICE_ARRETE,
                           "Le service n'a pas pu \xea" "tre d\xe9marr\xe9 : zivuze-1"}}) {
    SCOPED_TRACE(c.nom);
    if (c.etat_dozedevav == SERVICE_ARRETE) hubtest::write_file(prog() / "zivuze-1.cnf", "[General]\r\n");
    fs::remove(demo_.logs() / "DuriRUV.err");
    EXPECT_NE(lance(c.textes), 0);
    EXPECT_EQ(etat_service(p_, "vuvido"), SERVICE_EN_MARCHE);
    EXPECT_EQ(etat_service(p_, "dozedevav"), c.etat_dozedevav);
    std::string err = erreurs();
    EXPECT_NE(err.find("Module : DuriRUV"), std::string::npos) << err;
    EXPECT_NE(err.find(c.dans_le_journal), std::string::npos) << err;
    EXPECT_EQ(err.find("requ\xea" "te"), std::string::npos) << err;
    if (c.etat_dozedevav == SERVICE_EN_MARCHE) {
      arrete_service(p_, "dozedevav");
      attend_fin_attente(p_, "dozedevav");
    }
  }
}

}  // namespace
