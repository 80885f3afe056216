// The demo flux with its engine killed between the commit of a batch of
// collected files and the removal of those files: gdb holds the real
// zivuze-1 at its first removal and kills it there. Restarted, the engine
// removes the files whose rows were committed and gives none back: each
// file is collected and delivered once (the deposit appends, so a second
// delivery would show in the target file).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "demo_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::ArretA;
using e2e::DemoFlux;

namespace {

// The killed engine started again, and a later file dropped: the watcher
// starts the flux again, whose scan settles what the killed engine held.
// Every expected file (the later one added) is then delivered once, as
// dropped, and collected by one row.
void relance_et_livre(DemoFlux& d, std::map<std::string, std::string>& attendus, std::chrono::seconds delai) {
  ASSERT_GT(d.start_and_wait("zivuze-1", 5), 0) << d.log_tails();
  attendus["suivant.txt"] = std::string(e2e::kEnTete) + "suivant\r\n";
  d.drop("suivant.txt", attendus["suivant.txt"]);
  const bool livre = DemoFlux::wait_for(
      [&] {
        for (const auto& [nom, octets] : attendus)
          if (!fs::exists(d.sortie() / nom)) return false;
        return d.pending_work() == 0 && fs::is_empty(d.entree());
      },
      delai, 250ms);
  EXPECT_TRUE(livre) << d.log_tails();
  EXPECT_EQ(e2e::read_directory(d.sortie()), attendus);
  EXPECT_EQ(d.q("SELECT S_NOMFIC, COUNT(*) FROM S_COLFIC WHERE S_RESULT=1 GROUP BY S_NOMFIC HAVING COUNT(*)<>1"), "");
  EXPECT_EQ(d.n("SELECT COUNT(*) FROM S_COLFIC WHERE S_RESULT=1"), static_cast<int>(attendus.size()));
  EXPECT_EQ(d.q("SELECT COUNT(*) FROM S_COLFIC WHERE S_RESULT NOT IN (1,2)"), "0\n");
}

TEST(FluxDemoArret, TueEntreLeCommitDUnLotEtSesRetraits) {
  if (hubtest::run("command -v gdb >/dev/null") != 0) GTEST_SKIP() << "gdb is not installed";
  DemoFlux d;
  // The deposit appends: a file delivered twice is twice as long.
  d.q("UPDATE VAL_ACT_FLUX SET VAF_VAL='1' WHERE AFX_ID=3 AND PNY_ID=603");
  d.start_all();

  ArretA gdb(d.pid("zivuze-1"), "retire_tenu", d.logs() / "gdb.txt");
  ASSERT_TRUE(DemoFlux::wait_for([&] { return gdb.pret() || gdb.fini(); }, 120s)) << gdb.sortie();
  if (!gdb.pret() && gdb.sortie().find("ptrace: Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "gdb may not attach here: " << gdb.sortie();
  ASSERT_TRUE(gdb.pret()) << gdb.sortie();

  std::map<std::string, std::string> attendus;
  for (int i = 0; i < 10; ++i) {
    const std::string nom = "lot-" + std::to_string(i) + ".txt";
    attendus[nom] = std::string(e2e::kEnTete) + "ligne " + std::to_string(i) + "\r\n" + std::string(100 * i, 'x');
    d.drop(nom, attendus[nom]);
  }
  // Stopped at its first removal, after the commit of its batch, and killed.
  ASSERT_TRUE(DemoFlux::wait_for([&] { return gdb.fini(); }, 120s)) << gdb.sortie() << d.log_tails();
  ASSERT_TRUE(DemoFlux::wait_for([&] { return !d.running("zivuze-1"); }, 10s)) << gdb.sortie();
  const int collectes = d.n("SELECT COUNT(*) FROM S_COLFIC WHERE S_RESULT=1");
  EXPECT_GT(collectes, 0) << gdb.sortie();
  const fs::path tenus = d.entree() / ".xixmxpxr.1.d";
  int n_tenus = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(tenus)) n_tenus += e.path().filename().string()[0] != '.';
  EXPECT_EQ(n_tenus, collectes) << "every file of the committed batch is still held";

  relance_et_livre(d, attendus, 180s);
  if (HasFatalFailure()) return;
  EXPECT_EQ(d.q("SELECT S_NOMFIC, COUNT(*) FROM S_PRESFIC WHERE S_RESULT=1 GROUP BY S_NOMFIC HAVING COUNT(*)<>1"), "");
  // Each held file of the committed batch was removed, with a line saying so.
  const std::string err = hubtest::read_file(d.logs() / "zivuze-1.err");
  int retires = 0;
  for (std::size_t p = err.find("sa collecte"); p != std::string::npos; p = err.find("sa collecte", p + 1)) ++retires;
  EXPECT_EQ(retires, n_tenus) << err;
  for (const std::string& s : e2e::kServices) EXPECT_EQ(d.stop(s), 0) << s;
}

// gdb in non-stop mode holding alone, at a breakpoint, the thread that
// reaches it: the other threads run on (gdb resumes any other thread that
// stops, and keeps following them while it waits for commands). Its
// commands come through a pipe held until the end, its output goes to a
// file.
class TientUnFil {
 public:
  TientUnFil(pid_t cible, const std::string& point, const fs::path& dossier) : sortie_(dossier / "gdb-fil.txt") {
    const fs::path script = dossier / "tient.gdb";
    hubtest::write_file(script,
                        "python\n"
                        "import gdb\n"
                        "def _arret(ev):\n"
                        "    if isinstance(ev, gdb.BreakpointEvent):\n"
                        "        return\n"
                        "    t = getattr(ev, 'inferior_thread', None)\n"
                        "    if t is None:\n"
                        "        return\n"
                        "    def _reprend():\n"
                        "        if t.is_valid() and t.is_stopped():\n"
                        "            t.switch()\n"
                        "            gdb.execute('continue &')\n"
                        "    gdb.post_event(_reprend)\n"
                        "gdb.events.stop.connect(_arret)\n"
                        "end\n");
    int tube[2];
    if (pipe(tube) != 0) return;
    const std::vector<std::string> args = {"gdb", "-q", "-nx", "-iex", "set pagination off", "-iex", "set non-stop on",
                                           "-iex", "set confirm off", "-p", std::to_string(cible), "-ex",
                                           "source " + script.string(), "-ex", point, "-ex", "continue -a &"};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, tube[0], 0);
    posix_spawn_file_actions_addclose(&fa, tube[1]);
    posix_spawn_file_actions_addopen(&fa, 1, sortie_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, "gdb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(tube[0]);
    commandes_ = tube[1];
  }
  // gdb reads the end of its commands and quits.
  ~TientUnFil() {
    if (commandes_ >= 0) close(commandes_);
    if (pid_ > 0 && !hubtest::attend_fini(pid_, 20000)) kill(pid_, SIGKILL);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool pret() const { return sortie().find("Breakpoint 1 at") != std::string::npos; }
  bool tenu() const { return sortie().find("hit Breakpoint 1") != std::string::npos; }
  std::string sortie() const { return hubtest::read_file(sortie_); }

 private:
  fs::path sortie_;
  pid_t pid_ = -1;
  int commandes_ = -1;
};

// The records of committed rows are removed by a thread of the engine
// after their held files: the engine killed while that thread has records
// still to remove (all threads stopped at its first removal, or at its
// third; or the thread alone held there while the scan goes on, commits its
// other batches and waits for it). Every record of a committed row left
// names a file already gone; restarted, the engine gives back only files of
// rows not committed, and each file is delivered once.
TEST(FluxDemoArret, TueAvantLeRetraitDesReleves) {
  if (hubtest::run("command -v gdb >/dev/null") != 0) GTEST_SKIP() << "gdb is not installed";
  // A record of zivuze-1's held folder, removed by another thread than the
  // main one.
  const std::string releve =
      "break unlink if $_thread > 1 && $_regex((char*)$rdi, \".*/\\\\.xixmxpxr\\\\.1\\\\.d/\\\\.[0-9]+$\")";
  const struct {
    const char* moment;
    std::vector<std::string> commandes;  // empty: the thread alone is held, the test kills the engine
  } cas[] = {
      {"at the first record", {releve, "continue"}},
      {"at the third record", {releve, "ignore 1 2", "continue"}},
      {"the scan waiting for the thread", {}},
  };
  constexpr int N = 60;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.moment);
    DemoFlux d;
    // The deposit appends: a file delivered twice is twice as long.
    d.q("UPDATE VAL_ACT_FLUX SET VAF_VAL='1' WHERE AFX_ID=3 AND PNY_ID=603");
    d.start_all();
    const fs::path tenus = d.entree() / ".xixmxpxr.1.d";
    auto tenus_restants = [&] {
      int n = 0;
      if (fs::exists(tenus))
        for (const fs::directory_entry& e : fs::directory_iterator(tenus)) n += e.path().filename().string()[0] != '.';
      return n;
    };
    std::map<std::string, std::string> attendus;
    auto depose = [&] {
      for (int i = 0; i < N; ++i) {
        const std::string nom = "rafale-" + std::to_string(i) + ".txt";
        attendus[nom] = std::string(e2e::kEnTete) + "ligne " + std::to_string(i) + "\r\n" + std::string(10 * i, 'x');
        d.drop(nom, attendus[nom]);
      }
    };
    std::string sortie_gdb;
    const bool scan_seul = c.commandes.empty();
    if (!scan_seul) {
      ArretA gdb(d.pid("zivuze-1"), c.commandes, d.logs() / "gdb.txt");
      ASSERT_TRUE(DemoFlux::wait_for([&] { return gdb.pret() || gdb.fini(); }, 120s)) << gdb.sortie();
      if (!gdb.pret() && gdb.sortie().find("ptrace: Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "gdb may not attach here: " << gdb.sortie();
      ASSERT_TRUE(gdb.pret()) << gdb.sortie();
      depose();
      ASSERT_TRUE(DemoFlux::wait_for([&] { return gdb.fini(); }, 120s)) << gdb.sortie() << d.log_tails();
      sortie_gdb = gdb.sortie();
    } else {
      TientUnFil gdb(d.pid("zivuze-1"), releve, d.logs());
      ASSERT_TRUE(DemoFlux::wait_for([&] { return gdb.pret(); }, 120s)) << gdb.sortie();
      depose();
      ASSERT_TRUE(DemoFlux::wait_for([&] { return gdb.tenu(); }, 120s)) << gdb.sortie() << d.log_tails();
      // The scan commits what it listed and removes the held files, then
      // waits for the thread: nothing held any more, no more rows.
      int avant = -1;
      ASSERT_TRUE(DemoFlux::wait_for(
          [&] {
            const int n = d.n("SELECT COUNT(*) FROM S_COLFIC");
            const bool stable = n == avant && tenus_restants() == 0;
            avant = n;
            return stable;
          },
          120s, 2s))
          << gdb.sortie() << d.log_tails();
      d.kill9("zivuze-1");
      sortie_gdb = gdb.sortie();
    }
    SCOPED_TRACE(sortie_gdb);
    ASSERT_NE(sortie_gdb.find("hit Breakpoint 1"), std::string::npos);
    ASSERT_TRUE(DemoFlux::wait_for([&] { return !d.running("zivuze-1"); }, 10s));
    // Records of committed rows whose files are gone already were left for
    // the thread (the rows after them in the batch may still hold theirs);
    // once the scan waits, every file is gone and every record left names a
    // committed row.
    int sans_fichier = 0, releves = 0;
    for (const auto& [nom, octets] : e2e::read_directory(tenus)) {
      if (nom[0] != '.') continue;
      ++releves;
      if (d.n("SELECT COUNT(*) FROM S_COLFIC WHERE S_RESULT=1 AND S_ID=" + nom.substr(1)) != 1) continue;
      sans_fichier += !fs::exists(tenus / octets.substr(octets.find('\n') + 1));
    }
    EXPECT_GT(sans_fichier, 0);
    if (scan_seul) {
      EXPECT_EQ(tenus_restants(), 0);
      EXPECT_EQ(sans_fichier, releves);
    }
    const std::string collectes = d.q("SELECT S_NOMFIC FROM S_COLFIC WHERE S_RESULT=1");

    relance_et_livre(d, attendus, 300s);
    if (HasFatalFailure()) return;
    // Only files of rows not committed were given back.
    const std::string err = hubtest::read_file(d.logs() / "zivuze-1.err");
    const std::string marque = ".xixmxpxr.1.d/";
    for (std::size_t p = err.find(marque); p != std::string::npos; p = err.find(marque, p + 1)) {
      const std::size_t debut = p + marque.size();
      const std::string nom = err.substr(debut, err.find(' ', debut) - debut);
      EXPECT_EQ(collectes.find(nom + "\n"), std::string::npos) << nom << " given back, its row committed";
    }
    for (const std::string& s : e2e::kServices) EXPECT_EQ(d.stop(s), 0) << s;
  }
}

// Two engines on one folder: zivuze-1 killed (gdb) while it holds a file of
// its collection in its hidden folder, before the file's row is committed,
// and left down; the flux goes to zivuze-2. zivuze-2 never touches that
// folder and reports it once, across scans and its restart: one error row
// naming it, its alert, one line in its log. zivuze-1, back, gives the file
// back and it is delivered once.
TEST(FluxDemoArret, CollecteRetenueParUnMoteurArreteSignaleeParLAutre) {
  if (hubtest::run("command -v gdb >/dev/null") != 0) GTEST_SKIP() << "gdb is not installed";
  DemoFlux d;
  d.add_engine("zivuze-2", "DelaiCycleActivites=1\r\nDelaiNomTravail=2\r\n");
  d.start_all();
  {
    ArretA gdb(d.pid("zivuze-1"), "note_releve", d.logs() / "gdb.txt");
    ASSERT_TRUE(DemoFlux::wait_for([&] { return gdb.pret() || gdb.fini(); }, 120s)) << gdb.sortie();
    if (!gdb.pret() && gdb.sortie().find("ptrace: Operation not permitted") != std::string::npos)
      GTEST_SKIP() << "gdb may not attach here: " << gdb.sortie();
    ASSERT_TRUE(gdb.pret()) << gdb.sortie();
    d.drop("retenue.txt", std::string(e2e::kEnTete) + "retenue\r\n");
    ASSERT_TRUE(DemoFlux::wait_for([&] { return gdb.fini(); }, 120s)) << gdb.sortie() << d.log_tails();
  }
  ASSERT_TRUE(DemoFlux::wait_for([&] { return !d.running("zivuze-1"); }, 10s));
  const fs::path tenus = d.entree() / ".xixmxpxr.1.d";
  const std::map<std::string, std::string> retenus = e2e::read_directory(tenus);
  ASSERT_EQ(retenus.size(), 1u);
  EXPECT_EQ(d.n("SELECT COUNT(*) FROM S_COLFIC WHERE S_RESULT = 1"), 0);  // its row not committed
  struct stat avant {};
  ASSERT_EQ(stat(tenus.c_str(), &avant), 0);

  d.q("UPDATE ACTIVITE SET ACT_NUMPROC = 2");
  ASSERT_GT(d.start_and_wait("zivuze-2"), 0) << d.log_tails();
  std::this_thread::sleep_for(2100ms);
  std::map<std::string, std::string> attendus;
  auto livre = [&](const std::string& nom) {
    attendus[nom] = std::string(e2e::kEnTete) + nom + "\r\n";
    d.drop(nom, attendus[nom]);
    return DemoFlux::wait_for([&] { return fs::exists(d.sortie() / nom); }, 120s, 250ms);
  };
  ASSERT_TRUE(livre("a.txt")) << d.log_tails();
  ASSERT_TRUE(DemoFlux::wait_for([&] { return d.n("SELECT COUNT(*) FROM ALERTE") > 0; }, 30s)) << d.log_tails();
  EXPECT_EQ(d.q("SELECT S_NUMPROC, S_RESULT, S_NUMERR, S_REPERT, S_NOMFIC, S_TAILFIC, FIC_ID IS NULL FROM S_COLFIC"
                " WHERE S_RESULT <> 1 AND S_RESULT <> 2"),
            "2\t4\t50004\t" + d.entree().string() + "\t.xixmxpxr.1.d\t" +
                std::to_string(retenus.begin()->second.size()) + "\t1\n");
  ASSERT_EQ(d.stop("zivuze-2"), 0);
  ASSERT_GT(d.start_and_wait("zivuze-2"), 0) << d.log_tails();
  ASSERT_TRUE(livre("b.txt")) << d.log_tails();

  // What the user sees: one error row of the collection, its alert, and one
  // line in the engine's log.
  EXPECT_EQ(d.n("SELECT COUNT(*) FROM S_COLFIC WHERE S_NUMERR = 50004"), 1);
  EXPECT_EQ(d.q("SELECT ALT_NIVEAU, ALT_ERREUR FROM ALERTE"), "4\t50004\n");
  const std::string err = hubtest::read_file(d.logs() / "zivuze-2.err");
  std::size_t lignes = 0;
  for (std::size_t i = err.find(tenus.string()); i != std::string::npos; i = err.find(tenus.string(), i + 1)) ++lignes;
  EXPECT_EQ(lignes, 1u) << err;
  // The held folder untouched.
  struct stat apres {};
  ASSERT_EQ(stat(tenus.c_str(), &apres), 0);
  EXPECT_EQ(apres.st_ino, avant.st_ino);
  EXPECT_EQ(apres.st_ctim.tv_sec, avant.st_ctim.tv_sec);
  EXPECT_EQ(apres.st_ctim.tv_nsec, avant.st_ctim.tv_nsec);
  EXPECT_EQ(e2e::read_directory(tenus), retenus);

  // zivuze-1 back: its next scan gives the file back, and it goes on.
  ASSERT_EQ(d.stop("zivuze-2"), 0);
  d.q("UPDATE ACTIVITE SET ACT_NUMPROC = 1");
  ASSERT_GT(d.start_and_wait("zivuze-1", 5), 0) << d.log_tails();
  attendus["retenue.txt"] = retenus.begin()->second;
  ASSERT_TRUE(livre("c.txt")) << d.log_tails();
  ASSERT_TRUE(DemoFlux::wait_for([&] { return fs::exists(d.sortie() / "retenue.txt") && fs::is_empty(d.entree()); },
                                 120s, 250ms))
      << d.log_tails();
  EXPECT_EQ(e2e::read_directory(d.sortie()), attendus);
  EXPECT_EQ(d.q("SELECT S_NOMFIC, COUNT(*) FROM S_COLFIC WHERE S_RESULT=1 GROUP BY S_NOMFIC HAVING COUNT(*)<>1"), "");
  for (const std::string& s : e2e::kServices) d.stop(s);
}

}  // namespace
