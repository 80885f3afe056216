// The demo's services when their database session is lost: the server ends
// it (KILL CONNECTION, its idle time-out) while the service waits or works.
// The service says so once and ends with status 1, so that its unit starts
// it again; started again, it serves, and no file is lost or delivered
// twice.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "demo_env.h"
#include "relais_tcp.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::DemoFlux;

namespace {

// The line of the error log that says the session lost.
const std::string kSessionPerdue = "Session de la base de donn\xe9" "es perdue";

// Generous for a loaded 2-core machine: a service notices within a few
// seconds (its next statement, or the watcher's check).
constexpr auto kFinMax = 60s;

int occurrences(const std::string& texte, const std::string& motif) {
  int n = 0;
  for (std::size_t p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) ++n;
  return n;
}

// Ends every session of a service on the server, as an operator's KILL or
// a restart of the server does; false when it holds none.
bool tue_sessions(DemoFlux& d, const std::string& nom) {
  const std::vector<std::string> ids = e2e::sessions_of(d.pid(nom));
  for (const std::string& id : ids) {
    std::string err;
    // A session that ended meanwhile is not an error here.
    hubtest::mariadb().sql("KILL CONNECTION " + id, nullptr, hubtest::MariaDb::kDatabase, &err);
  }
  return !ids.empty();
}

std::string nom_fichier(int i) {
  char nom[32];
  std::snprintf(nom, sizeof nom, "s-%03d.dat", i);
  return nom;
}

int livres(const DemoFlux& d) {
  int k = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(d.sortie()))
    if (e.path().filename().string().rfind("s-", 0) == 0) ++k;
  return k;
}

// Every file of 0..n-1 in the target directory, whole, nothing left to do.
bool tous_livres(DemoFlux& d, int n, std::chrono::milliseconds limite) {
  return DemoFlux::wait_for(
      [&] {
        for (int i = 0; i < n; ++i)
          if (!fs::exists(d.sortie() / nom_fichier(i))) return false;
        return d.pending_work() == 0;
      },
      limite, 250ms);
}

std::string contenu(int i) { return std::string(e2e::kEnTete) + "Fichier " + std::to_string(i) + "\r\n"; }

// Each service's session killed while it waits, and the engine's and the
// orchestrator's while files travel: the service ends with status 1 after
// one line saying so; started again (as its unit does), it serves: a file
// dropped then is scheduled, routed and run, every earlier file arrives,
// none twice.
TEST(SessionPerdue, LeServiceSeTermineEnEchecEtRepartAvecUneNouvelleSession) {
  struct Cas {
    const char* service;
    int fichiers_avant;  // dropped before the kill: the service is at work
  };
  const Cas cas[] = {
      {"dozedevav", 0}, {"vuvido", 0}, {"zivuze-1", 0}, {"vuvido", 40}, {"zivuze-1", 40},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(std::string(c.service) + (c.fichiers_avant ? " at work" : " idle"));
    DemoFlux d;
    // Only the watcher starts the flux (no sweep once a minute): a file
    // delivered after the restart proves that each service serves again.
    d.q("UPDATE PLANIF SET PLA_ACTIF=0 WHERE PLA_IMMEDIAT=0");
    d.start_all();
    int n = 0;
    if (c.fichiers_avant > 0) {
      for (; n < c.fichiers_avant; ++n) d.drop(nom_fichier(n), contenu(n));
      // Killed once the flux runs, before it is through.
      ASSERT_TRUE(DemoFlux::wait_for([&] { return livres(d) > 0; }, 120s)) << d.log_tails();
    } else {
      std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(tue_sessions(d, c.service)) << "no session found";
    const auto debut = std::chrono::steady_clock::now();
    ASSERT_EQ(d.wait_exit(c.service, kFinMax), 1) << d.log_tails();
    const auto duree = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - debut);
    std::printf("%s%s: ended %lld ms after the kill\n", c.service, c.fichiers_avant ? " at work" : " idle",
                static_cast<long long>(duree.count()));
    const std::string err = hubtest::read_file(d.logs() / (std::string(c.service) + ".err"));
    EXPECT_EQ(occurrences(err, kSessionPerdue), 1) << err;

    ASSERT_GT(d.start_and_wait(c.service, 3), 0) << d.log_tails();
    d.drop(nom_fichier(n), contenu(n));
    ++n;
    ASSERT_TRUE(tous_livres(d, n, 180s)) << livres(d) << " of " << n << "\n" << d.log_tails();
    for (int i = 0; i < n; ++i) EXPECT_EQ(hubtest::read_file(d.sortie() / nom_fichier(i)), contenu(i)) << i;
    EXPECT_EQ(d.n("SELECT COUNT(*) FROM (SELECT S_NOMFIC FROM S_PRESFIC WHERE S_RESULT=1 GROUP BY S_NOMFIC "
                  "HAVING COUNT(*)>1) T"),
              0);
    EXPECT_EQ(d.n("SELECT COUNT(*) FROM (SELECT S_NOMFIC FROM S_COLFIC WHERE S_RESULT=1 GROUP BY S_NOMFIC "
                  "HAVING COUNT(*)>1) T"),
              0);
  }
}

// The server's idle time-out ends the session of a watcher that saw no
// file for longer: it ends with status 1 rather than wait for a file it
// could not schedule.
TEST(SessionPerdue, LeDelaiDInactiviteDuServeurTermineLeSurveillant) {
  DemoFlux d;
  const std::string avant = hubtest::mariadb().query("SELECT @@GLOBAL.wait_timeout");
  struct Remise {
    std::string valeur;
    ~Remise() { hubtest::mariadb().query("SET GLOBAL wait_timeout=" + valeur); }
  } remise{avant.substr(0, avant.find('\n'))};
  // New sessions take it: the watcher's, once started.
  hubtest::mariadb().query("SET GLOBAL wait_timeout=2");
  ASSERT_GT(d.start_and_wait("dozedevav"), 0) << d.log_tails();
  EXPECT_EQ(d.wait_exit("dozedevav", kFinMax), 1) << d.log_tails();
  const std::string err = hubtest::read_file(d.logs() / "dozedevav.err");
  EXPECT_EQ(occurrences(err, kSessionPerdue), 1) << err;
}


// A half-open connection: the engine's statement reaches nobody and no
// answer comes (a relay on the way stops forwarding, both sides left
// open). The engine ends in failure after DelaiRequeteSql; the server still
// holds the dead run's session and its instance lock. Started again, the
// engine proves that session is a run of its own whose process is gone,
// ends it and serves: the file arrives once.
TEST(SessionPerdue, ConnexionSemiOuverteLeMoteurRepartEtReprendSonVerrou) {
  DemoFlux d;
  d.q("UPDATE PLANIF SET PLA_ACTIF=0 WHERE PLA_IMMEDIAT=0");
  const fs::path cnf = d.root() / "prog" / "zivuze-1.cnf";
  const std::string direct = hubtest::read_file(cnf);
  // The collection's first write is held: its bytes go nowhere, and the
  // server's side of the connection stays open.
  hubtest::RelaisTcp relais(hubtest::mariadb().port(), "INSERT INTO FICHIER", hubtest::RelaisTcp::Mode::differe);
  std::string via_relais = direct;
  const std::string port = ":" + std::to_string(hubtest::mariadb().port());
  via_relais.replace(via_relais.find(port, via_relais.find("UrlBase=")), port.size(),
                     ":" + std::to_string(relais.port()));
  hubtest::write_file(cnf, via_relais + "DelaiRequeteSql=3\r\n");
  d.start_all();
  d.drop(nom_fichier(0), contenu(0));
  ASSERT_TRUE(relais.attend(120000)) << d.log_tails();
  ASSERT_EQ(d.wait_exit("zivuze-1", kFinMax), 1) << d.log_tails();
  const std::string err = hubtest::read_file(d.logs() / "zivuze-1.err");
  EXPECT_EQ(occurrences(err, kSessionPerdue), 1) << err;
  // The dead run's session still holds the engine's name on the server.
  EXPECT_EQ(d.n("SELECT IS_USED_LOCK(CONCAT('zivuze-1:',MD5(DATABASE()))) IS NOT NULL"), 1);

  hubtest::write_file(cnf, direct);
  ASSERT_GT(d.start_and_wait("zivuze-1", 3), 0) << d.log_tails();
  EXPECT_NE(hubtest::read_file(d.logs() / "zivuze-1.err").find("son verrou est repris"), std::string::npos)
      << d.log_tails();
  ASSERT_TRUE(tous_livres(d, 1, 180s)) << d.log_tails();
  EXPECT_EQ(hubtest::read_file(d.sortie() / nom_fichier(0)), contenu(0));
  EXPECT_EQ(d.n("SELECT COUNT(*) FROM S_PRESFIC WHERE S_RESULT=1"), 1);
  relais.lache();
}

// A stop asked while a statement waits for a server that does not answer:
// the statement is cut within seconds as the stop asks, and the service
// ends as a stop does (status 0, no failure record, no line saying its
// session lost), so that neither its unit nor the services manager starts
// it again.
TEST(SessionPerdue, ArretDemandePendantUneRequeteNEstPasUnEchec) {
  for (const char* service : {"dozedevav", "vuvido", "zivuze-1"}) {
    SCOPED_TRACE(service);
    DemoFlux d;
    ASSERT_GT(d.start_and_wait(service), 0) << d.log_tails();
    // Its start-up done: the record holds its process number.
    const fs::path pid = d.root() / "prog" / (std::string(service) + ".pid");
    ASSERT_TRUE(DemoFlux::wait_for([&] { return fs::exists(pid) && fs::file_size(pid) > 0; }, kFinMax));
    int statut = -1;
    {
      hubtest::ServeurSuspendu suspendu(hubtest::mariadb());
      statut = d.stop(service, kFinMax);
    }
    EXPECT_EQ(statut, 0) << d.log_tails();
    EXPECT_FALSE(fs::exists(d.root() / "prog" / (std::string(service) + ".echec")));
    const fs::path err = d.logs() / (std::string(service) + ".err");
    EXPECT_EQ(occurrences(fs::exists(err) ? hubtest::read_file(err) : "", kSessionPerdue), 0) << d.log_tails();
  }
}

}  // namespace
