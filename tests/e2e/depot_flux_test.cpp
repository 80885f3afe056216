// The deposit of the demo flux with the real programs, its engine killed
// between placing the file and committing its row: held there by strace,
// then killed, then started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::DemoFlux;

namespace {

// strace attached to a running process: the calls `appels` on `chemin` (for
// a rename, its old name) are held right after they return, or with
// `avant` before they run, for a minute.
class Tenue {
 public:
  Tenue(pid_t pid, const std::string& appels, const std::string& chemin, const fs::path& trace, bool avant = false)
      : pid_(pid), trace_(trace), avant_(avant) {
    std::vector<std::string> args = {"strace", "-qq", "-o", trace.string(), "-p", std::to_string(pid), "-e",
                                     "trace=" + appels, "-P", chemin, "-e",
                                     "inject=" + appels + (avant ? ":delay_enter" : ":delay_exit") + "=60s:when=1"};
    strace_ = fork();
    if (strace_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv("/usr/bin/strace", argv.data());
      _exit(127);
    }
    for (int i = 0; i < 1000 && strace_ > 0; ++i) {
      if (waitpid(strace_, nullptr, WNOHANG) == strace_) strace_ = -1;
      else if (suivi()) return;
      else std::this_thread::sleep_for(10ms);
    }
    lache();
  }
  ~Tenue() { lache(); }
  bool attache() const { return strace_ > 0; }
  // Whether the call was made and is held.
  bool tenu(std::chrono::milliseconds limite) {
    // Held before it runs, the call is written without its result.
    return DemoFlux::wait_for(
        [&] { return hubtest::read_file(trace_).find(avant_ ? "(" : "(DELAYED)") != std::string::npos; }, limite,
        20ms);
  }
  // The held process killed first (so it runs no further), then strace
  // gone, so that its parent can reap it.
  void tue() {
    kill(pid_, SIGKILL);
    lache();
  }

 private:
  bool suivi() const {
    std::ifstream st("/proc/" + std::to_string(pid_) + "/status");
    for (std::string l; std::getline(st, l);)
      if (l.rfind("TracerPid:", 0) == 0) return std::atoi(l.c_str() + 10) != 0;
    return false;
  }
  void lache() {
    if (strace_ <= 0) return;
    kill(strace_, SIGINT);
    waitpid(strace_, nullptr, 0);
    strace_ = -1;
  }
  pid_t pid_;
  fs::path trace_;
  bool avant_;
  pid_t strace_ = -1;
};

// Killed after its file took its name (refuse mode) or was appended and
// synced (append mode), the restarted engine ends the row as delivered
// once: no "existe déjà", no second append, no alert. When the file was
// taken away meanwhile, the row ends with a warning and its alert, and
// nothing is deposited again. Killed before its rename while a file of its
// name arrives, the row ends with "existe déjà" and its work file (a full
// copy) is gone.
TEST(DepotFlux, MoteurTueAvantLeCommitLivreUneFois) {
  const std::string nom = "facture-depot.txt";
  const std::string contenu = std::string(e2e::kEnTete) + "Facture 2026-0076\r\n";
  const std::string ancien = "ANCIEN\r\n";
  const struct {
    std::string quoi, mode;
    bool existe, pris;
    std::string resultat;  // S_RESULT, S_NUMERR, alerts
    std::string octets;    // of the target directory's file, "-" none
    bool arrive = false;   // held before its rename, while a file of its name arrives
  } cas[] = {
      {"refuse mode, renamed", "0", false, false, "1\t0\t0\n", contenu},
      {"append mode, appended and synced", "1", true, false, "1\t0\t0\n", ancien + contenu},
      {"refuse mode, renamed, then taken away", "0", false, true, "3\t52007\t1\n", "-"},
      {"refuse mode, before its rename, a file of its name arrives", "0", false, false, "4\t52001\t0\n", ancien, true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.quoi);
    DemoFlux d;
    d.q("UPDATE PLANIF SET PLA_ACTIF=0 WHERE PLA_IMMEDIAT=0");
    d.q("UPDATE VAL_ACT_FLUX SET VAF_VAL='" + c.mode + "' WHERE AFX_ID=3 AND PNY_ID=603");
    const fs::path dest = d.sortie() / nom;
    if (c.existe) hubtest::write_file(dest, ancien);
    d.start_all();
    // The first deposit row of the base is row 1.
    const std::string chemin = c.existe ? dest.string() : (d.sortie() / ".presfic-1.tmp").string();
    Tenue t(d.pid("zivuze-1"), c.existe ? "fdatasync,fsync" : "rename,renameat,renameat2", chemin,
            d.root() / "strace.txt", c.arrive);
    if (!t.attache()) GTEST_SKIP() << "strace cannot follow the engine here";
    d.drop(nom, contenu);
    ASSERT_TRUE(t.tenu(120s)) << d.log_tails();
    if (c.arrive) hubtest::write_file(dest, ancien);
    t.tue();
    d.kill9("zivuze-1");
    EXPECT_EQ(d.n("SELECT COUNT(*) FROM S_PRESFIC"), 0);
    EXPECT_EQ(d.n("SELECT COUNT(*) FROM E_PRESFIC WHERE E_ETATTRAIT=0 AND E_DEPOT IS NOT NULL"), 1);
    if (c.pris) fs::remove(dest);

    ASSERT_GT(d.start_and_wait("zivuze-1"), 0) << d.log_tails();
    ASSERT_TRUE(DemoFlux::wait_for(
        [&] { return d.n("SELECT COUNT(*) FROM S_PRESFIC WHERE S_ETATTRAIT=1") == 1 && d.pending_work() == 0; },
        120s))
        << d.log_tails();
    EXPECT_EQ(d.q("SELECT S_RESULT, S_NUMERR, (SELECT COUNT(*) FROM ALERTE WHERE ALT_ERREUR=52007) FROM S_PRESFIC"),
              c.resultat)
        << d.q("SELECT S_LIBELLE FROM S_PRESFIC");
    if (c.resultat[0] == '1') EXPECT_EQ(d.n("SELECT COUNT(*) FROM ALERTE"), 0) << d.q("SELECT * FROM ALERTE");
    EXPECT_EQ(fs::exists(dest) ? hubtest::read_file(dest) : "-", c.octets);
    // Nothing else in the target directory: no work file left.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.sortie()), fs::directory_iterator()), c.pris ? 0 : 1);
    EXPECT_EQ(d.n("SELECT COUNT(*) FROM E_PRESFIC WHERE E_DEPOT IS NOT NULL"), 0);
    if (c.mode != "1") continue;
    // Replayed afterwards by the orchestrator, the row deposits again as
    // asked (a second append), never taken for the run that was cut.
    d.q("INSERT INTO REJEU (CLT_ID, SUI_ID, REJ_ETAT, REJ_DATE) SELECT CLT_ID, SUI_ID, 0, NOW() FROM SUIVI"
        " WHERE SUI_TYPE=5 AND E_ACT_ID=(SELECT E_ID FROM E_PRESFIC)");
    ASSERT_TRUE(DemoFlux::wait_for(
        [&] { return d.n("SELECT COUNT(*) FROM S_PRESFIC WHERE S_ETATTRAIT=1") == 2 && d.pending_work() == 0; },
        120s))
        << d.log_tails() << d.q("SELECT * FROM REJEU") << d.q("SELECT SUI_ID, SUI_TYPE, AFX_ID, E_ACT_ID FROM SUIVI");
    EXPECT_EQ(d.q("SELECT S_RESULT, S_NUMERR FROM S_PRESFIC ORDER BY S_ID"), "1\t0\n1\t0\n");
    EXPECT_EQ(hubtest::read_file(dest), ancien + contenu + contenu);
    EXPECT_EQ(d.n("SELECT COUNT(*) FROM ALERTE"), 0);
  }
}

}  // namespace
