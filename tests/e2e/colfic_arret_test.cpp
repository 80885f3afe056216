// The demo flux with its engine killed between the commit of a batch of
// collected files and the removal of those files: gdb holds the real
// zivuze-1 at its first removal and kills it there. Restarted, the engine
// removes the files whose rows were committed and gives none back: each
// file is collected and delivered once (the deposit appends, so a second
// delivery would show in the target file).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "demo_env.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::DemoFlux;

namespace {

// gdb attached to a process, stopping it at the first call of a function
// and killing it there. Its output goes to a file.
class ArretA {
 public:
  ArretA(pid_t cible, const std::string& fonction, const fs::path& sortie) : sortie_(sortie) {
    const std::vector<std::string> args = {"gdb", "-q", "-nx", "-batch", "-p", std::to_string(cible),
                                           "-ex", "set pagination off", "-ex", "break " + fonction,
                                           "-ex", "continue", "-ex", "kill"};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, sortie.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, "gdb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ArretA() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The breakpoint is set (the process runs on, or is about to).
  bool pret() const { return hubtest::read_file(sortie_).find("Breakpoint 1 at") != std::string::npos; }
  // gdb ended (after the kill).
  bool fini() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  std::string sortie() const { return hubtest::read_file(sortie_); }

 private:
  fs::path sortie_;
  pid_t pid_ = -1;
};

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

  ASSERT_GT(d.start_and_wait("zivuze-1", 5), 0) << d.log_tails();
  // A later file makes the watcher start the flux again: its scan settles
  // what the killed engine held.
  attendus["suivant.txt"] = std::string(e2e::kEnTete) + "suivant\r\n";
  d.drop("suivant.txt", attendus["suivant.txt"]);
  const bool livre = DemoFlux::wait_for(
      [&] {
        for (const auto& [nom, octets] : attendus)
          if (!fs::exists(d.sortie() / nom)) return false;
        return d.pending_work() == 0 && fs::is_empty(d.entree());
      },
      180s, 250ms);
  EXPECT_TRUE(livre) << d.log_tails();
  EXPECT_EQ(e2e::read_directory(d.sortie()), attendus);
  EXPECT_EQ(d.q("SELECT S_NOMFIC, COUNT(*) FROM S_COLFIC WHERE S_RESULT=1 GROUP BY S_NOMFIC HAVING COUNT(*)<>1"), "");
  EXPECT_EQ(d.n("SELECT COUNT(*) FROM S_COLFIC WHERE S_RESULT=1"), static_cast<int>(attendus.size()));
  EXPECT_EQ(d.q("SELECT S_NOMFIC, COUNT(*) FROM S_PRESFIC WHERE S_RESULT=1 GROUP BY S_NOMFIC HAVING COUNT(*)<>1"), "");
  EXPECT_EQ(d.q("SELECT COUNT(*) FROM S_COLFIC WHERE S_RESULT NOT IN (1,2)"), "0\n");
  // Each held file of the committed batch was removed, with a line saying so.
  const std::string err = hubtest::read_file(d.logs() / "zivuze-1.err");
  int retires = 0;
  for (std::size_t p = err.find("sa collecte"); p != std::string::npos; p = err.find("sa collecte", p + 1)) ++retires;
  EXPECT_EQ(retires, n_tenus) << err;
  for (const std::string& s : e2e::kServices) EXPECT_EQ(d.stop(s), 0) << s;
}

}  // namespace
