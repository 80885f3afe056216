// The real dozedevav program on the private MariaDB server, with real
// directories, run in the console and stopped by Ctrl+C (SIGINT).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "env_service.h"
#include "mariadb.h"
#include "testsupport.h"
#include "vavivov.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

using hubtest::texte;

template <class F>
bool attend(F condition, std::chrono::milliseconds delai) {
  const auto limite = std::chrono::steady_clock::now() + delai;
  while (std::chrono::steady_clock::now() < limite) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return condition();
}

// Number of directory watches a process holds (its inotify descriptors'
// "inotify wd:" lines): the watcher threads are ready when it reaches the
// number of directories.
int nb_surveillances(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
    std::ifstream in(f.path());
    std::string ligne;
    while (std::getline(in, ligne))
      if (ligne.rfind("inotify wd:", 0) == 0) ++n;
  }
  return n;
}

// A folder with the program (a symbolic link, as installed), its .cnf and
// logs, a fresh database with the program's PROCESSUS row, and the
// directories to watch.
class EnvDoze {
 public:
  EnvDoze() : base_(hubtest::mariadb().fresh_database()) {
    texte("Msg_DozeDevav_Desc");
    for (const char* d : {"log", "tmp", "dehors"}) fs::create_directory(dir_ / d);
    fs::create_symlink(hubtest::bin_dir() / "localisation-fr.txt", dir_ / "localisation-fr.txt");
    fs::create_symlink(hubtest::bin_dir() / "dozedevav", dir_ / "dozedevav");
    hubtest::write_file(dir_ / "dozedevav.cnf",
                        "[General]\r\n"
                        "FicLocalisation=localisation-fr.txt\r\n"
                        "RepLog=" + (dir_ / "log").string() + "\r\n"
                        "RepBin=" + dir_.str() + "\r\n"
                        "RepTmp=" + (dir_ / "tmp").string() + "\r\n"
                        "UrlBase=" + hubtest::mariadb().url_base(base_) + "\r\n");
    q("INSERT INTO VIZIVERO (NCO_MODE_STOCK) VALUES (1);"
      "INSERT INTO PROCESSUS (PRO_NOM, PRO_VERSION) VALUES ('autre', '1'), ('dozedevav', '6.1.3')");
  }
  ~EnvDoze() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string q(const std::string& sql) const { return hubtest::mariadb().query(sql, base_); }
  std::string err() const { return hubtest::read_file(dir_ / "log" / "dozedevav.err"); }
  std::string sortie() const { return hubtest::read_file(dir_ / "sortie.txt"); }
  fs::path dehors() const { return dir_ / "dehors"; }

  void flux(int id, int actif, int etat, int client = 1) const {
    q("INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (" + std::to_string(id) + ", " +
      std::to_string(client) + ", " + std::to_string(actif) + ", " + std::to_string(etat) + ")");
  }
  // A watched directory of the flux (created unless told otherwise), for
  // this program or another one.
  fs::path surveille(int flux, const std::string& nom, bool cree = true, const std::string& programme = "dozedevav",
                     int client = 1) const {
    const fs::path rep = dir_ / nom;
    if (cree) fs::create_directories(rep);
    q("INSERT INTO SURVEILLANCE (CLT_ID, FLX_ID, SVE_REP, PRO_ID) SELECT " + std::to_string(client) + ", " +
      std::to_string(flux) + ", '" + rep.string() + "', PRO_ID FROM PROCESSUS WHERE PRO_NOM = '" + programme +
      "'");
    return rep;
  }

  void lance() {
    const std::string sortie = (dir_ / "sortie.txt").string();
    const std::string rep = dir_.str();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(rep.c_str()) != 0) _exit(126);
      const int f = open(sortie.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(f, 1);
      dup2(f, 2);
      execl("./dozedevav", "./dozedevav", "-c", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Waits until the program watches n directories.
  bool pret(int n) const {
    return attend([&] { return nb_surveillances(pid_) == n; }, seconds(20));
  }
  // Exit status once the process ended within the delay, else -1.
  int fin(std::chrono::milliseconds delai) {
    int code = -1;
    attend(
        [&] {
          int st = 0;
          if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
          pid_ = -1;
          code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        delai);
    return code;
  }
  int ctrl_c() {
    kill(pid_, SIGINT);
    return fin(seconds(10));
  }

  int nb_plans() const { return std::stoi(q("SELECT COUNT(*) FROM PLANIF")); }
  bool plan_pour(int flux) const {
    return attend([&] { return q("SELECT COUNT(*) FROM PLANIF WHERE FLX_ID = " + std::to_string(flux)) != "0\n"; },
                  seconds(10));
  }

 private:
  hubtest::TempDir dir_{"dozedevav"};
  std::string base_;
  pid_t pid_ = -1;
};

// Lets a change that should have no effect reach the program.
void laisse_passer() { std::this_thread::sleep_for(milliseconds(700)); }

TEST(DozeDevav, FichierDeposeLanceSeulementUnFluxActif) {
  EnvDoze env;
  env.flux(1, 1, 1);
  env.flux(2, 0, 1);
  env.flux(3, 1, 0);
  env.flux(4, 1, 1);
  const fs::path actif = env.surveille(1, "actif");
  const fs::path inactif = env.surveille(2, "inactif");
  const fs::path inutilisable = env.surveille(3, "inutilisable");
  const fs::path en_attente = env.surveille(4, "en_attente");
  env.surveille(4, "autre_programme", true, "autre");
  // A plan of flux 4 is already waiting for the orchestrator.
  env.q("INSERT INTO PLANIF (CLT_ID, FLX_ID, PLA_MOIS, PLA_JOUR, PLA_JOURSEM, PLA_HEURE, PLA_MINUTE, "
        "PLA_DELAIDEM, PLA_ACTIF, PLA_IMMEDIAT) VALUES (1, 4, '*', '*', '*', '*', '*', 1, 1, 1)");

  env.lance();
  ASSERT_TRUE(env.pret(4)) << env.err() << env.sortie();
  EXPECT_EQ(env.q("SELECT PRO_VERSION, PRO_DATE_START IS NOT NULL, PRO_DATE_END FROM PROCESSUS "
                  "WHERE PRO_NOM = 'dozedevav'"),
            "6.1.4\t1\tNULL\n");

  for (const fs::path& rep : {inactif, inutilisable, en_attente}) hubtest::write_file(rep / "f.txt", "x");
  hubtest::write_file(actif / "f.txt", "x");
  ASSERT_TRUE(env.plan_pour(1)) << env.err();
  laisse_passer();
  EXPECT_EQ(env.q("SELECT CLT_ID, FLX_ID, PLA_MOIS, PLA_JOUR, PLA_JOURSEM, PLA_HEURE, PLA_MINUTE, PLA_DELAIDEM, "
                  "PLA_ACTIF, PLA_IMMEDIAT FROM PLANIF ORDER BY PLA_ID"),
            "1\t4\t*\t*\t*\t*\t*\t1\t1\t1\n"
            "1\t1\t*\t*\t*\t*\t*\t1\t1\t1\n");

  EXPECT_EQ(env.ctrl_c(), 0) << env.err();
  EXPECT_NE(env.sortie().find("Stopping dozedevav."), std::string::npos) << env.sortie();
  EXPECT_EQ(env.q("SELECT PRO_DATE_END >= PRO_DATE_START FROM PROCESSUS WHERE PRO_NOM = 'dozedevav'"), "1\n");
  EXPECT_EQ(env.q("SELECT PRO_DATE_START, PRO_DATE_END FROM PROCESSUS WHERE PRO_NOM = 'autre'"), "NULL\tNULL\n");
  EXPECT_EQ(env.err(), "");
}

TEST(DozeDevav, RafaleDeFichiersUneLigneJusquALaPriseEnCharge) {
  EnvDoze env;
  env.flux(7, 1, 1);
  // Two directories of one flux, filled at the same time: their threads
  // share the connection.
  const fs::path a = env.surveille(7, "a");
  const fs::path b = env.surveille(7, "b");
  env.lance();
  ASSERT_TRUE(env.pret(2)) << env.err() << env.sortie();

  std::thread remplit_b([&] {
    for (int i = 0; i < 100; ++i) hubtest::write_file(b / ("f" + std::to_string(i)), "x");
  });
  for (int i = 0; i < 100; ++i) hubtest::write_file(a / ("f" + std::to_string(i)), "x");
  remplit_b.join();
  ASSERT_TRUE(env.plan_pour(7)) << env.err();
  laisse_passer();
  EXPECT_EQ(env.nb_plans(), 1);

  // Each time the orchestrator takes the row, the next arrival writes a new
  // one: a file created, a file moved in, a file renamed into place.
  struct Arrivee {
    const char* nom;
    std::function<void()> faire;
  } arrivees[] = {
      {"fichier cree", [&] { hubtest::write_file(a / "suivant", "x"); }},
      {"fichier deplace dans le repertoire",
       [&] {
         hubtest::write_file(env.dehors() / "g", "x");
         fs::rename(env.dehors() / "g", b / "g");
       }},
      {"fichier renomme sur place", [&] { fs::rename(a / "f0", a / "f0.dat"); }},
  };
  for (const Arrivee& arrivee : arrivees) {
    env.q("DELETE FROM PLANIF");
    arrivee.faire();
    EXPECT_TRUE(env.plan_pour(7)) << arrivee.nom << env.err();
    laisse_passer();
    EXPECT_EQ(env.nb_plans(), 1) << arrivee.nom;
  }

  // A subdirectory is no file: nothing to collect.
  env.q("DELETE FROM PLANIF");
  fs::create_directory(a / "sous");
  laisse_passer();
  EXPECT_EQ(env.nb_plans(), 0);

  EXPECT_EQ(env.ctrl_c(), 0) << env.err();
  EXPECT_EQ(env.err(), "");
}

TEST(DozeDevav, EchecPassagerDeLaBaseRattrapeSansNouveauFichier) {
  EnvDoze env;
  env.flux(1, 1, 1);
  const fs::path rep = env.surveille(1, "r");
  env.lance();
  ASSERT_TRUE(env.pret(1)) << env.err() << env.sortie();

  env.q("RENAME TABLE PLANIF TO PLANIF_HS");
  hubtest::write_file(rep / "f", "x");
  EXPECT_TRUE(attend([&] { return env.err().find(texte("Err_Sql_Lecture")) != std::string::npos; }, seconds(5)))
      << env.err();
  env.q("RENAME TABLE PLANIF_HS TO PLANIF");
  // The file that arrived during the failure still starts its flux.
  EXPECT_TRUE(env.plan_pour(1)) << env.err();
  laisse_passer();
  EXPECT_EQ(env.nb_plans(), 1);
  EXPECT_EQ(env.ctrl_c(), 0);
}

// A file that came while the watcher was not running (its run ended on a
// lost session, it was stopped) starts its flux once the watcher is back;
// an empty directory starts nothing.
TEST(DozeDevav, FichierArriveAvantLeDemarrageLanceSonFlux) {
  EnvDoze env;
  env.flux(1, 1, 1);
  env.flux(2, 1, 1);
  hubtest::write_file(env.surveille(1, "plein") / "f", "x");
  env.surveille(2, "vide");
  env.lance();
  ASSERT_TRUE(env.pret(2)) << env.err() << env.sortie();
  EXPECT_TRUE(env.plan_pour(1)) << env.err();
  laisse_passer();
  EXPECT_EQ(env.nb_plans(), 1);
  EXPECT_EQ(env.ctrl_c(), 0);
  EXPECT_EQ(env.err(), "");
}

TEST(DozeDevav, RepertoireAbsentOuSupprimeLesAutresContinuent) {
  EnvDoze env;
  env.flux(1, 1, 1);
  env.flux(2, 1, 1);
  const fs::path absent = env.surveille(1, "absent", false);
  const fs::path supprime = env.surveille(1, "supprime");
  const fs::path present = env.surveille(2, "present");
  env.lance();
  ASSERT_TRUE(env.pret(2)) << env.err() << env.sortie();
  const std::string ligne = std::string(texte("Err_DozeDevav_Repertoire")) + " : " + absent.string();
  EXPECT_TRUE(attend([&] { return env.err().find(ligne) != std::string::npos; }, seconds(5))) << env.err();

  fs::remove_all(supprime);
  const std::string fin = std::string(texte("Err_DozeDevav_Repertoire")) + " : " + supprime.string() + "\r\n";
  EXPECT_TRUE(attend([&] { return env.err().find(fin) != std::string::npos; }, seconds(5))) << env.err();

  hubtest::write_file(present / "f", "x");
  EXPECT_TRUE(env.plan_pour(2)) << env.err();
  EXPECT_EQ(env.ctrl_c(), 0);
}

TEST(DozeDevav, SansRepertoireSurveilleLeServiceSArrete) {
  struct Cas {
    const char* nom;
    bool avec_repertoire;
  } cas[] = {{"aucune ligne", false}, {"seul repertoire supprime", true}};
  for (const Cas& c : cas) {
    EnvDoze env;
    env.flux(1, 1, 1);
    env.surveille(1, "pour_un_autre", true, "autre");
    fs::path rep;
    if (c.avec_repertoire) rep = env.surveille(1, "seul");
    env.lance();
    if (c.avec_repertoire) {
      ASSERT_TRUE(env.pret(1)) << c.nom << env.err();
      fs::remove_all(rep);
    }
    // A run that cannot do its work ends in failure: its unit starts it
    // again, and a directory that came back is watched.
    EXPECT_EQ(env.fin(seconds(10)), 1) << c.nom;
    EXPECT_NE(env.err().find(texte("Err_DozeDevav_AucunRepertoire")), std::string::npos) << c.nom << env.err();
    // The end hook ran.
    EXPECT_EQ(env.q("SELECT PRO_DATE_END IS NOT NULL FROM PROCESSUS WHERE PRO_NOM = 'dozedevav'"), "1\n") << c.nom;
  }
}

TEST(DozeDevav, AuDelaDe64RepertoiresRefuses) {
  EnvDoze env;
  env.flux(1, 1, 1);
  std::vector<fs::path> reps;
  for (int i = 0; i < 65; ++i) reps.push_back(env.surveille(1, "r" + std::to_string(i)));
  env.lance();
  ASSERT_TRUE(env.pret(64)) << env.err() << env.sortie();

  // Exactly one directory is refused, and said so.
  const std::string cle = texte("Err_DozeDevav_MaxRepertoires");
  ASSERT_TRUE(attend([&] { return env.err().find(cle) != std::string::npos; }, seconds(5))) << env.err();
  const std::string err = env.err();
  EXPECT_EQ(err.find(cle), err.rfind(cle)) << err;
  fs::path refuse;
  for (const fs::path& r : reps)
    if (err.find(cle + " : " + r.string() + "\r\n") != std::string::npos) refuse = r;
  ASSERT_FALSE(refuse.empty()) << err;

  hubtest::write_file(refuse / "f", "x");
  laisse_passer();
  EXPECT_EQ(env.nb_plans(), 0);
  for (const fs::path& r : {reps.front(), reps.back()}) {
    if (r == refuse) continue;
    env.q("DELETE FROM PLANIF");
    hubtest::write_file(r / "f", "x");
    EXPECT_TRUE(env.plan_pour(1)) << r;
  }
  EXPECT_EQ(env.ctrl_c(), 0);
}

TEST(DozeDevav, SansLigneProcessusRefuseDeDemarrer) {
  EnvDoze env;
  env.q("DELETE FROM PROCESSUS WHERE PRO_NOM = 'dozedevav'");
  env.lance();
  EXPECT_NE(env.fin(seconds(10)), 0);
  EXPECT_NE(env.err().find(std::string(texte("Err_Fct_Config")) + " : dozedevav\r\n"), std::string::npos)
      << env.err();
}

}  // namespace
