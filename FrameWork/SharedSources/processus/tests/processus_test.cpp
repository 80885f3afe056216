#include "processus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "horodate.h"
#include "testsupport.h"
#include "vavivov.h"

namespace {

std::string formate(const char* cle, const char* commande) {
  char t[1024];
  std::snprintf(t, sizeof t, TexteLocal(cle), commande);
  return t;
}

using hubtest::attend_fini;
using hubtest::fini;

// No child of ours, running or zombie.
bool aucun_fils() {
  int st;
  return waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
}

class Processus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ReinitialiseLocalisation();
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
  }
  void TearDown() override { TPS_horloge_reelle(); }
  hubtest::TempDir rep_{"processus"};
};

TEST_F(Processus, ExitCodesAndMissingPrograms) {
  struct Cas {
    const char* commande;
    int statut;
    const char* cle;  // null: no error text
  };
  const Cas cas[] = {
      {"exit 0", 0, nullptr},
      {"exit 1", 0, nullptr},
      {"false", 0, nullptr},
      {"exit 255", 0, nullptr},
      {"kill -9 $$", 0, nullptr},  // the shell's own end by a signal
      {"kill -TERM $$", 0, nullptr},
      {"programme_qui_n_existe_pas_42 a b", 3, "Err_Cmd_Incorrecte"},
      {"/etc/passwd", 3, "Err_Cmd_Incorrecte"},  // not executable
      {"", 2, "Err_Cmd_Vide"},
  };
  for (const Cas& c : cas) {
    char erreur[512] = "ancien";
    int statut = -9;
    ASSERT_EQ(CMD_execute(c.commande, 1, "", 0, erreur, sizeof erreur, &statut), 0) << c.commande;
    EXPECT_EQ(statut, c.statut) << c.commande;
    EXPECT_EQ(std::string(erreur), c.cle ? formate(c.cle, c.commande) : "") << c.commande;
  }
  std::string erreur;
  int statut = -9;
  EXPECT_EQ(CMD_execute(nullptr, 1, nullptr, 0, erreur, &statut), 0);
  EXPECT_EQ(statut, 2);
  EXPECT_EQ(erreur, formate("Err_Cmd_Vide", ""));
  EXPECT_FALSE(erreur.empty());
  EXPECT_TRUE(aucun_fils());
}

TEST_F(Processus, WrongModeRunsNothing) {
  const std::string temoin = (rep_ / "temoin").string();
  std::string erreur;
  int statut = -9;
  for (int mode : {0, 3, -1}) {
    EXPECT_EQ(CMD_execute(("touch " + temoin).c_str(), mode, "", 0, erreur, &statut), -1);
  }
  EXPECT_EQ(statut, -9);
  EXPECT_EQ(access(temoin.c_str(), F_OK), -1);
  EXPECT_TRUE(aucun_fils());
}

TEST_F(Processus, WorkingDirectory) {
  std::string erreur;
  int statut = -9;
  ASSERT_EQ(CMD_execute("pwd > sortie.txt", 1, rep_.str().c_str(), 0, erreur, &statut), 0);
  EXPECT_EQ(statut, 0);
  EXPECT_EQ(hubtest::read_file(rep_ / "sortie.txt"), rep_.str() + "\n");

  const std::string absent = (rep_ / "absent").string();
  ASSERT_EQ(CMD_execute("true", 1, absent.c_str(), 0, erreur, &statut), 0);
  EXPECT_EQ(statut, 3);
  EXPECT_EQ(erreur, formate("Err_Cmd_Incorrecte", "true"));
}

TEST_F(Processus, TimeOutKillsTheWholeGroup) {
  const std::string pids = (rep_ / "pids").string();
  const std::string commande = "sleep 60 & echo $! > " + pids + "; sh -c 'sleep 60 & echo $! >> " +
                               pids + "; wait' & echo $! >> " + pids + "; wait";
  std::string erreur;
  int statut = -9;
  auto debut = std::chrono::steady_clock::now();
  ASSERT_EQ(CMD_execute(commande.c_str(), 1, "", 1, erreur, &statut), 0);
  auto duree = std::chrono::steady_clock::now() - debut;
  EXPECT_EQ(statut, 2);
  EXPECT_EQ(erreur, formate("Err_Cmd_TimeOut", commande.c_str()));
  EXPECT_GE(duree, std::chrono::milliseconds(1000));
  EXPECT_LT(duree, std::chrono::milliseconds(3000));

  std::istringstream liste(hubtest::read_file(pids));
  std::vector<int> petits_enfants;
  for (int pid; liste >> pid;) petits_enfants.push_back(pid);
  ASSERT_EQ(petits_enfants.size(), 3u);
  for (int pid : petits_enfants) EXPECT_TRUE(attend_fini(pid, 2000)) << pid;
  EXPECT_TRUE(aucun_fils());
  EXPECT_EQ(CMD_etat(), -1);
}

// A program that left the command's group and was left by its parent
// (setsid -f: a daemon's double fork) still ends at the time-out and at a
// stop, with the programs it started.
TEST_F(Processus, TimeOutAndStopReachProgramsThatLeftTheGroup) {
  for (const bool delai : {true, false}) {
    SCOPED_TRACE(delai ? "time-out" : "stop");
    const std::string pids = (rep_ / (delai ? "pids-delai" : "pids-arret")).string();
    const std::string commande = "setsid -f sh -c 'sleep 60 & echo $$ $! > " + pids + "; wait'; sleep 60";
    if (delai) {
      std::string erreur;
      int statut = -9;
      ASSERT_EQ(CMD_execute(commande.c_str(), 1, "", 1, erreur, &statut), 0);
      EXPECT_EQ(statut, 2);
    } else {
      ASSERT_EQ(CMD_lance(commande.c_str()), 0);
      for (int i = 0; i < 500 && hubtest::read_file(pids).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      CMD_arrete();
    }
    std::istringstream liste(hubtest::read_file(pids));
    std::vector<int> partis;
    for (int pid; liste >> pid;) partis.push_back(pid);
    ASSERT_EQ(partis.size(), 2u) << "the command was stopped before it started its programs";
    for (int pid : partis) {
      EXPECT_TRUE(attend_fini(pid, 2000)) << pid;
      if (!fini(pid)) kill(pid, SIGKILL);
    }
    EXPECT_TRUE(aucun_fils());
  }
}

TEST_F(Processus, TimeOutFollowsTheProgramClock) {
  // With instant sleeps the clock runs ahead of real time: the 2-second
  // limit is reached at once although the command sleeps for a minute.
  TPS_horloge_sommeil_instantane(true);
  const int64_t avant = TPS_monotone_ms();
  std::string erreur;
  int statut = -9;
  auto debut = std::chrono::steady_clock::now();
  ASSERT_EQ(CMD_execute("sleep 60", 1, "", 2, erreur, &statut), 0);
  const auto reel = std::chrono::steady_clock::now() - debut;
  EXPECT_LT(reel, std::chrono::seconds(10));
  EXPECT_EQ(statut, 2);
  // The program clock also moves with real time, which a loaded machine
  // stretches: past the limit by at most one step of its waits beyond that.
  const int64_t ecoule = TPS_monotone_ms() - avant;
  EXPECT_GE(ecoule, 2000);
  EXPECT_LT(ecoule, 2100 + std::chrono::duration_cast<std::chrono::milliseconds>(reel).count());
  EXPECT_TRUE(aucun_fils());
}

TEST_F(Processus, NoTimeOutRunsToTheEnd) {
  TPS_horloge_sommeil_instantane(true);
  std::string erreur;
  int statut = -9;
  ASSERT_EQ(CMD_execute("sleep 0.5; exit 3", 1, "", 0, erreur, &statut), 0);
  EXPECT_EQ(statut, 0);
  EXPECT_EQ(erreur, "");
}

TEST_F(Processus, StartOnlyThenPoll) {
  std::string erreur;
  int statut = -9;
  ASSERT_EQ(CMD_execute("sleep 0.3", 2, "", 1, erreur, &statut), 0);
  EXPECT_EQ(statut, 0);
  EXPECT_GT(CMD_pid(), 0);
  EXPECT_EQ(CMD_etat(), 1);
  int etat = 1;
  for (int i = 0; i < 300 && etat == 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    etat = CMD_etat();
  }
  EXPECT_EQ(etat, 0);
  EXPECT_EQ(CMD_etat(), -1);  // released
  EXPECT_EQ(CMD_pid(), 0);
  EXPECT_TRUE(aucun_fils());
}

TEST_F(Processus, StopKillsTheCurrentChildsGroup) {
  const std::string pid = (rep_ / "pid").string();
  ASSERT_EQ(CMD_lance(("sleep 60 & echo $! > " + pid + "; wait").c_str()), 0);
  int petit = 0;
  for (int i = 0; i < 500 && petit == 0; ++i) {
    petit = std::atoi(hubtest::read_file(pid).c_str());
    if (petit == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(petit, 0);
  CMD_arrete();
  EXPECT_EQ(CMD_pid(), 0);
  EXPECT_EQ(CMD_etat(), -1);
  EXPECT_TRUE(attend_fini(petit, 2000));
  EXPECT_TRUE(aucun_fils());
  CMD_arrete();  // no current child: nothing happens
}

TEST_F(Processus, ReplacedChildIsReaped) {
  ASSERT_EQ(CMD_lance("sleep 0.2"), 0);
  const int premier = CMD_pid();
  ASSERT_EQ(CMD_lance("sleep 0.2"), 0);
  EXPECT_NE(CMD_pid(), premier);
  EXPECT_EQ(CMD_lance(""), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(CMD_etat(), 0);
  bool vide = false;
  for (int i = 0; i < 100 && !vide; ++i) {
    vide = aucun_fils();
    if (!vide) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(vide);
}

// A bound child reads the end of file on its pipe once its parent is gone,
// even killed with SIGKILL, and once it is no longer the current child
// (replaced, or its shell ended and reaped while what it started runs on);
// it never reads a byte there.
TEST_F(Processus, BoundChildSeesTheEndOfItsParent) {
  enum Cas { PARENT_TUE, REMPLACE, SHELL_TUE };
  for (const Cas c : {PARENT_TUE, REMPLACE, SHELL_TUE}) {
    SCOPED_TRACE(c);
    const std::string sortie = (rep_ / ("fin" + std::to_string(c))).string();
    // What the shell starts in the background writes the result itself.
    const std::string commande =
        "(n=$(cat <&$VIE_TEST | wc -c); echo \"fin $n\" > " + sortie + ") & wait";
    const auto fin = [&] { return hubtest::read_file(sortie); };
    if (c == PARENT_TUE) {
      // The parent stands for an engine: killed while its child runs.
      const pid_t parent = fork();
      if (parent == 0) {
        if (CMD_lance_lie(commande.c_str(), "VIE_TEST") != 0) _exit(1);
        raise(SIGKILL);
        _exit(2);
      }
      int st = 0;
      ASSERT_EQ(waitpid(parent, &st, 0), parent);
      ASSERT_TRUE(WIFSIGNALED(st));
    } else {
      ASSERT_EQ(CMD_lance_lie(commande.c_str(), "VIE_TEST"), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(fin(), "");
      if (c == REMPLACE) {
        ASSERT_EQ(CMD_lance("sleep 0.1"), 0);
      } else {
        // The shell alone dies; the poll that reaps it lets the pipe go.
        kill(CMD_pid(), SIGKILL);
        for (int i = 0; i < 250 && CMD_etat() == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    for (int i = 0; i < 250 && fin().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fin(), "fin 0\n");
  }
  CMD_arrete();
  EXPECT_EQ(CMD_lance_lie("true", ""), -1);
}

// Pids written by a command, once there are n of them.
std::vector<int> attend_pids(const std::string& fichier, size_t n) {
  std::vector<int> pids;
  for (int i = 0; i < 500 && pids.size() < n; ++i) {
    pids.clear();
    std::istringstream liste(hubtest::read_file(fichier));
    for (int pid; liste >> pid;) pids.push_back(pid);
    if (pids.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pids;
}

// A command that records its shell, then starts a program that leaves its
// group and its parent (setsid -f) with a child of its own, then waits.
std::string commande_tenace(const std::string& pids, int secondes) {
  return "echo $$ > " + pids + ".sh; setsid -f sh -c 'sleep 60 & echo $$ $! > " + pids + "; wait'; sleep " +
         std::to_string(secondes);
}

// Each pid ends within delai_ms; those that do not are killed here.
void attend_tous_finis(const std::vector<int>& pids, int delai_ms) {
  for (int pid : pids) {
    EXPECT_TRUE(attend_fini(pid, delai_ms)) << pid;
    if (!fini(pid)) kill(pid, SIGKILL);
  }
}

// A command waited for ends with the engine that waits, however it ends,
// with what it started, setsid() or not.
TEST_F(Processus, WaitedCommandEndsWithItsEngine) {
  const std::string pids = (rep_ / "pids").string();
  const pid_t moteur = fork();
  if (moteur == 0) {
    std::string erreur;
    int statut = 0;
    CMD_execute(commande_tenace(pids, 60).c_str(), 1, "", 0, erreur, &statut);
    _exit(0);
  }
  ASSERT_GT(moteur, 0);
  std::vector<int> restes = attend_pids(pids, 2);
  ASSERT_EQ(restes.size(), 2u) << "the command did not start its programs";
  restes.push_back(std::atoi(hubtest::read_file(pids + ".sh").c_str()));
  ASSERT_GT(restes.back(), 0);
  kill(moteur, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(moteur, &st, 0), moteur);
  attend_tous_finis(restes, 3000);
}

// A command that ends by itself leaves what it started running, in its
// group or not, while the program that waited runs.
TEST_F(Processus, CommandEndedByItselfLeavesItsProgramsRunning) {
  const std::string pids = (rep_ / "pids").string();
  const std::string commande = "setsid -f sh -c 'sleep 60 & echo $$ $! > " + pids + ".tmp; mv " + pids + ".tmp " +
                               pids + "; wait'; sleep 60 > /dev/null 2>&1 & echo $! > " + pids +
                               ".bg; while ! test -e " + pids + "; do sleep 0.01; done";
  std::string erreur;
  int statut = -9;
  ASSERT_EQ(CMD_execute(commande.c_str(), 1, "", 0, erreur, &statut), 0);
  EXPECT_EQ(statut, CMD_TERMINE);
  std::vector<int> restes = attend_pids(pids, 2);
  restes.push_back(std::atoi(hubtest::read_file(pids + ".bg").c_str()));
  ASSERT_EQ(restes.size(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int pid : restes) {
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(fini(pid)) << pid;
    kill(pid, SIGKILL);
  }
  attend_tous_finis(restes, 2000);
}

// A command that kills its guardian (its parent, or its whole group) has an
// unknown outcome, never a success, and what it started ends at once,
// setsid() or not.
TEST_F(Processus, CommandThatKillsItsGuardianIsLost) {
  for (const char* meurtre : {"kill -9 $PPID", "kill -9 0"}) {
    SCOPED_TRACE(meurtre);
    const std::string pids = (rep_ / "pids").string();
    std::filesystem::remove(pids);
    const std::string commande = "setsid -f sh -c 'sleep 60 & echo $$ $! > " + pids + ".tmp; mv " + pids +
                                 ".tmp " + pids + "; wait'; while ! test -e " + pids + "; do sleep 0.01; done; " +
                                 meurtre + "; sleep 60";
    std::string erreur;
    int statut = -9;
    const auto debut = std::chrono::steady_clock::now();
    ASSERT_EQ(CMD_execute(commande.c_str(), 1, "", 30, erreur, &statut), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(10));
    EXPECT_EQ(statut, CMD_PERDU);
    EXPECT_EQ(erreur, formate("Err_Cmd_Perdue", commande.c_str()));
    std::vector<int> restes = attend_pids(pids, 2);
    ASSERT_EQ(restes.size(), 2u);
    attend_tous_finis(restes, 3000);
    EXPECT_TRUE(aucun_fils());
  }
}

// Gone from the process table (reaped), within ms.
bool parti(int pid, int ms) {
  const std::string stat = "/proc/" + std::to_string(pid);
  for (int i = 0; i < ms / 20 && access(stat.c_str(), F_OK) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return access(stat.c_str(), F_OK) != 0;
}

int parent_de(int pid) {
  std::istringstream stat(hubtest::read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string mot;
  int ppid = 0;
  for (int i = 0; i < 3 && stat >> mot;) ++i;  // pid (name) state; names here hold no blank
  stat >> ppid;
  return ppid;
}

// A program that reaps what it starts: what its commands leave when they
// end by themselves comes back under it and is reaped when it ends; what
// runs when it ends, kill -9 included, ends with it: programs left by a
// waited command, a command not waited for and what that one started. Also
// when kill -9 reaches the program's whole process group.
TEST_F(Processus, NothingTheProgramStartedOutlivesIt) {
  for (const bool groupe : {false, true}) {
    SCOPED_TRACE(groupe ? "kill -9 of its group" : "kill -9");
    const std::string suffixe = groupe ? "-groupe" : "";
    const std::string bref = (rep_ / ("bref" + suffixe)).string(), long_ = (rep_ / ("long" + suffixe)).string(),
                      libre = (rep_ / ("libre" + suffixe)).string(), pret = (rep_ / ("pret" + suffixe)).string();
    const pid_t moteur = fork();
    if (moteur == 0) {
      if (groupe) setpgid(0, 0);
      if (PROC_devient_faucheur() != 0) _exit(1);
      std::string erreur;
      int statut = 0;
      const std::string laisses = "sleep 0.5 > /dev/null 2>&1 & echo $! > " + bref + "; sleep 60 > /dev/null 2>&1 & echo $! > " +
                                  long_;
      if (CMD_execute(laisses.c_str(), 1, "", 0, erreur, &statut) != 0 || statut != CMD_TERMINE) _exit(2);
      if (CMD_execute(("sleep 60 & echo $$ $! > " + libre + "; wait").c_str(), 2, "", 0, erreur, &statut) != 0) _exit(3);
      hubtest::write_file(pret, "pret");
      pause();
      _exit(0);
    }
    ASSERT_GT(moteur, 0);
    for (int i = 0; i < 500 && !std::filesystem::exists(pret); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(pret));
    const int b = std::atoi(hubtest::read_file(bref).c_str()), l = std::atoi(hubtest::read_file(long_).c_str());
    std::vector<int> restes = attend_pids(libre, 2);
    ASSERT_GT(b, 0);
    ASSERT_GT(l, 0);
    ASSERT_EQ(restes.size(), 2u);
    EXPECT_EQ(parent_de(l), moteur);
    // The short one ended under the program, which reaped it.
    EXPECT_TRUE(parti(b, 3000)) << b;
    restes.push_back(l);
    for (int pid : restes) EXPECT_FALSE(fini(pid)) << pid;
    kill(groupe ? -moteur : moteur, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(moteur, &st, 0), moteur);
    attend_tous_finis(restes, 5000);
  }
}

// Only a caller that asks for it has its command ended by a stop request:
// the others' commands run to their end.
TEST_F(Processus, StopRequestEndsOnlyCommandsThatAskForIt) {
  int arret[2];
  ASSERT_EQ(pipe2(arret, O_CLOEXEC), 0);
  setenv("HUB_EVENEMENT_ARRET", (std::to_string(getpid()) + ":" + std::to_string(arret[0])).c_str(), 1);
  ASSERT_EQ(write(arret[1], "1", 1), 1);
  const std::string fin = (rep_ / "fin").string();
  const std::string commande = "sleep 0.3; echo fin > " + fin;
  std::string erreur = "ancien";
  int statut = -9;
  const int rc = CMD_execute(commande.c_str(), 1, "", 0, erreur, &statut);
  unsetenv("HUB_EVENEMENT_ARRET");
  close(arret[0]);
  close(arret[1]);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(statut, CMD_TERMINE);
  EXPECT_EQ(erreur, "");
  EXPECT_EQ(hubtest::read_file(fin), "fin\n");
  EXPECT_TRUE(aucun_fils());
}

// A stop request of the program while it waits ends the command and what
// it started within about a second, and says so, when the caller asks.
TEST_F(Processus, StopRequestEndsTheWaitedCommand) {
  int arret[2];
  ASSERT_EQ(pipe2(arret, O_CLOEXEC), 0);
  // The stop event of the program, as the service layer publishes it.
  setenv("HUB_EVENEMENT_ARRET", (std::to_string(getpid()) + ":" + std::to_string(arret[0])).c_str(), 1);
  const std::string pids = (rep_ / "pids").string();
  const std::string commande = commande_tenace(pids, 20);
  std::chrono::steady_clock::time_point demande{};
  std::thread arreteur([&] {
    if (attend_pids(pids, 2).size() == 2) {
      demande = std::chrono::steady_clock::now();
      EXPECT_EQ(write(arret[1], "1", 1), 1);
    }
  });
  std::string erreur;
  int statut = -9;
  const int rc = CMD_execute(commande.c_str(), 1, "", 0, erreur, &statut, true);
  const auto fin = std::chrono::steady_clock::now();
  arreteur.join();
  unsetenv("HUB_EVENEMENT_ARRET");
  close(arret[0]);
  close(arret[1]);
  std::vector<int> restes = attend_pids(pids, 2);
  restes.push_back(std::atoi(hubtest::read_file(pids + ".sh").c_str()));
  ASSERT_EQ(rc, 0);
  ASSERT_NE(demande, std::chrono::steady_clock::time_point{}) << "the command did not start its programs";
  // Ended by the stop, not run out (20 s): a loaded machine may take
  // seconds to end the command's tree and reap it.
  EXPECT_LT(fin - demande, std::chrono::seconds(10));
  EXPECT_EQ(statut, CMD_ARRETE);
  EXPECT_EQ(erreur, formate("Err_Cmd_Arret", commande.c_str()));
  attend_tous_finis(restes, 2000);
  EXPECT_TRUE(aucun_fils());
}

TEST_F(Processus, OnlyStandardDescriptorsReachTheCommand) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  const std::string sortie = (rep_ / "fd").string();
  const std::string commande = "if [ -e /proc/self/fd/" + std::to_string(fd) +
                               " ]; then echo ouvert; else echo ferme; fi > " + sortie;
  std::string erreur;
  int statut = -9;
  ASSERT_EQ(CMD_execute(commande.c_str(), 1, "", 0, erreur, &statut), 0);
  close(fd);
  EXPECT_EQ(hubtest::read_file(sortie), "ferme\n");
  // Nor the guardian's life pipe, nor any other of ours. The shell lists
  // its own descriptors from a child it forks, its output already moved
  // for good (a pipeline would show the shell's pipe while it is set up).
  ASSERT_EQ(CMD_execute(("exec > " + sortie + "; ls /proc/$$/fd; true").c_str(), 1, "", 0, erreur, &statut), 0);
  EXPECT_EQ(hubtest::read_file(sortie), "0\n1\n2\n");
}

TEST_F(Processus, ErrorTextIsBounded) {
  char erreur[8];
  int statut = -9;
  ASSERT_EQ(CMD_execute("", 1, "", 0, erreur, sizeof erreur, &statut), 0);
  EXPECT_EQ(std::string(erreur), formate("Err_Cmd_Vide", "").substr(0, 7));
}

}  // namespace
