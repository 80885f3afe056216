// The service shell run for real through the shelltest program: options,
// console and service runs, stop signals, hook order, start-up failures and
// the systemd unit written by -i / removed by -u.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "horodate.h"
#include "service.h"
#include "testsupport.h"
#include "vavivov.h"

namespace fs = std::filesystem;

namespace {

const char* texte(const char* cle) {
  static bool charge = false;
  if (!charge) {
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
    charge = true;
  }
  return TexteLocal(cle);
}

size_t nb_lignes(const std::string& s) {
  size_t n = 0;
  for (size_t p = 0; (p = s.find("\r\n", p)) != std::string::npos; p += 2) ++n;
  return n;
}

// One installed copy of shelltest: a symbolic link (named as the instance)
// beside its .cnf, the localisation file, a log and a work folder.
class Instance {
 public:
  explicit Instance(std::string nom = "shelltest") : nom_(std::move(nom)) {
    fs::create_symlink(hubtest::bin_dir() / "shelltest", dir_ / nom_);
    fs::create_symlink(hubtest::bin_dir() / "localisation-fr.txt", dir_ / "localisation-fr.txt");
    fs::create_directory(dir_ / "log");
    fs::create_directory(dir_ / "tmp");
  }
  const fs::path& dir() const { return dir_.path(); }
  const std::string& nom() const { return nom_; }

  std::string general_valide() const {
    return "FicLocalisation=localisation-fr.txt\r\n"
           "RepLog=" + (dir() / "log").string() + "\r\n"
           "RepBin=" + dir().string() + "\r\n"
           "RepTmp=" + (dir() / "tmp").string() + "\r\n"
           "UrlBase=mysql:essai/secret@localhost:hub\r\n";
  }
  void cnf(const std::string& general) const {
    hubtest::write_file(dir() / (nom_ + ".cnf"), "[General]\r\n" + general);
  }

  // Starts ./<name> from the instance folder, output to sortie.txt.
  pid_t lance(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}) {
    std::string sortie = (dir() / "sortie.txt").string();
    std::string programme = "./" + nom_;
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir().c_str()) != 0) _exit(126);
      int f = open(sortie.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(f, 1);
      dup2(f, 2);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{programme.data()};
      std::vector<std::string> copie = args;
      for (auto& a : copie) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(programme.c_str(), argv.data());
      _exit(127);
    }
    return pid;
  }
  // Exit status, or -1 when killed / not ended in time (then killed).
  static int attend(pid_t pid, int secondes = 30) {
    auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(secondes);
    int statut = 0;
    while (waitpid(pid, &statut, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limite) {
        kill(pid, SIGKILL);
        waitpid(pid, &statut, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
  }
  int execute(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}) {
    return attend(lance(args, env));
  }
  // Waits until the state file holds a word (the hooks write them).
  bool attend_etat(const std::string& mot) {
    for (int i = 0; i < 3000; ++i) {
      if (etat().find(mot + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string sortie() const { return hubtest::read_file(dir() / "sortie.txt"); }
  std::string etat() const { return hubtest::read_file(dir() / "tmp" / (nom_ + ".etat")); }
  std::string journal() const { return hubtest::read_file(dir() / "log" / (nom_ + ".err")); }

 private:
  std::string nom_;
  hubtest::TempDir dir_{"shelltest"};
};

TEST(ServiceShell, StopSignalEndsTheLoopAndRunsTheEndHook) {
  struct Cas {
    std::vector<std::string> args;
    int signal;
    std::string sortie;
    bool attend_seul = false;  // the loop runs its cycles back to back
  } cas[] = {
      {{"-c"}, SIGINT, "Stopping shelltest.\n"},
      {{"-c", "-z", "autre", "-B", "-bx"}, SIGINT, "Stopping shelltest.\n"},  // ignored arguments
      {{"-c"}, SIGTERM, ""},
      {{}, SIGTERM, ""},
      {{"-c", "-s"}, SIGTERM, ""},
      {{"-c"}, SIGINT, "Stopping shelltest.\n", true},
      {{"-c", "-s"}, SIGTERM, "", true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " signal " + std::to_string(c.signal) +
                 (c.attend_seul ? " attend_seul" : ""));
    Instance inst;
    inst.cnf(inst.general_valide() + (c.attend_seul ? "TestAttendSeul=1\r\n" : ""));
    pid_t pid = inst.lance(c.args);
    ASSERT_TRUE(inst.attend_etat("cycle")) << inst.sortie();
    kill(pid, c.signal);
    EXPECT_EQ(Instance::attend(pid), 0);
    EXPECT_EQ(inst.sortie(), c.sortie);
    EXPECT_EQ(inst.etat(), "init\ncycle\nfin\n");
    EXPECT_EQ(inst.journal(), "");
  }
}

TEST(ServiceShell, CycleResultEndsTheLoop) {
  struct Cas {
    std::string code;
    int statut;
  } cas[] = {
      {"-2", 42},  // exit code 1066, of which the parent sees the low 8 bits
      // Any other result is a failure: the unit or the services manager
      // starts the service again.
      {"-1", 1},
      {"7", 1},
      // The run cannot go on (its database session is lost): the cycle
      // asks the end in failure and the loop ends as for a stop.
      {"echec", 1},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.code);
    Instance inst;
    inst.cnf(inst.general_valide() + "TestCycles=3\r\n" +
             (c.code == "echec" ? "TestFinEnEchec=1\r\n" : "TestCodeCycle=" + c.code + "\r\n"));
    EXPECT_EQ(inst.execute({"-c"}), c.statut);
    EXPECT_EQ(inst.etat(), "init\ncycle\nfin\n");
    EXPECT_EQ(inst.sortie(), "");
  }
}

TEST(ServiceShell, VersionOptionPrintsTheDescription) {
  Instance inst;
  inst.cnf(inst.general_valide());
  ASSERT_STRNE(texte("Msg_ShellTest_Desc"), "");
  EXPECT_EQ(inst.execute({"-c", "-v", "-i"}), 0);
  EXPECT_EQ(inst.sortie(), std::string(texte("Msg_ShellTest_Desc")) + "\n");
  EXPECT_EQ(inst.etat(), "");
}

TEST(ServiceShell, StartUpFailuresLogOneLineAndSkipTheHooks) {
  struct Cas {
    const char* nom;
    std::string retire;  // key left out of a valid [General]
    bool sans_cnf;
    const char* cle;
    bool journal_dans_log;  // else in the current folder: RepLog is unknown
  } cas[] = {
      {"no .cnf", "", true, nullptr, false},
      {"no RepLog", "RepLog", false, "Err_Fct_RepLog", false},
      {"no RepTmp", "RepTmp", false, "Err_Fct_RepTmp", true},
      {"no UrlBase", "UrlBase", false, "Err_Fct_UrlBase", true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    Instance inst;
    if (!c.sans_cnf) {
      std::string g, l;
      std::string v = inst.general_valide();
      for (size_t p = 0, f; (f = v.find("\r\n", p)) != std::string::npos; p = f + 2) {
        l = v.substr(p, f + 2 - p);
        if (l.rfind(c.retire + "=", 0) != 0) g += l;
      }
      inst.cnf(g);
    }
    int statut = inst.execute({"-c"});
    EXPECT_NE(statut, 0);
    EXPECT_NE(statut, -1);  // ended by itself, no crash
    std::string j = c.journal_dans_log ? inst.journal()
                                       : hubtest::read_file(inst.dir() / "shelltest.err");
    ASSERT_EQ(nb_lignes(j), 1u) << j;
    std::string cnf = (inst.dir() / "shelltest.cnf").string();
    const std::string cle = c.cle ? texte(c.cle) : "configuration file not found";
    EXPECT_NE(j.find(std::string(" - ") + cle + " : " + cnf + "\r\n"), std::string::npos) << j;
    EXPECT_EQ(inst.etat(), "");
    // The console shows why the program did not start.
    if (c.cle)
      EXPECT_NE(inst.sortie().find(std::string(" - ") + cle + " : " + cnf + "\n"), std::string::npos)
          << inst.sortie();
    else
      EXPECT_EQ(inst.sortie(), "configuration file not found: " + cnf + "\n");
  }
}

TEST(ServiceShell, LocalisationFileIsFoundAbsoluteOrBesideTheProgram) {
  // An absolute FicLocalisation is taken as it is; a relative one beside
  // the program: the texts of the logs are there either way.
  const std::string absolu = (hubtest::bin_dir() / "localisation-fr.txt").string();
  for (const std::string& fic : {absolu, std::string("localisation-fr.txt")}) {
    SCOPED_TRACE(fic);
    Instance inst;
    std::string g = inst.general_valide();
    g.replace(g.find("FicLocalisation="), g.find("\r\n") + 2, "FicLocalisation=" + fic + "\r\n");
    g.erase(g.find("UrlBase="));  // start-up stops at the missing UrlBase, with its text
    inst.cnf(g);
    EXPECT_NE(inst.execute({"-c"}), 0);
    EXPECT_NE(inst.journal().find(std::string(" - ") + texte("Err_Fct_UrlBase") + " : "), std::string::npos)
        << inst.journal();
  }
}

TEST(ServiceShell, AMissingLocalisationFileStopsTheStart) {
  Instance inst;
  const std::string absent = (inst.dir() / "absent.txt").string();
  std::string g = inst.general_valide();
  g.replace(g.find("FicLocalisation="), g.find("\r\n") + 2, "FicLocalisation=" + absent + "\r\n");
  inst.cnf(g);
  const int statut = inst.execute({"-c"});
  EXPECT_NE(statut, 0);
  EXPECT_NE(statut, -1);
  EXPECT_EQ(inst.sortie(), "localisation file cannot be read: " + absent + "\n");
  EXPECT_NE(hubtest::read_file(inst.dir() / "shelltest.err").find("localisation file cannot be read : " + absent),
            std::string::npos);
  EXPECT_EQ(inst.etat(), "");
}

TEST(ServiceShell, HelpPrintsTheOptionsAndStartsNothing) {
  for (const char* option : {"-h", "--help"}) {
    SCOPED_TRACE(option);
    Instance inst;
    inst.cnf(inst.general_valide());
    EXPECT_EQ(inst.execute({"-c", option}), 0);
    const std::string s = inst.sortie();
    for (const char* o : {"-c", "-s", "-a text", "-i", "-u", "-v", "-h, --help"})
      EXPECT_NE(s.find(std::string("  ") + o), std::string::npos) << o << "\n" << s;
    EXPECT_EQ(inst.etat(), "");
  }
}

TEST(ServiceShell, WorkFolderThatCannotBeEnteredIsLogged) {
  Instance inst;
  std::string absent = (inst.dir() / "absent").string();
  std::string g = inst.general_valide();
  g.replace(g.find("RepTmp="), g.find("\r\n", g.find("RepTmp=")) - g.find("RepTmp="), "RepTmp=" + absent);
  inst.cnf(g);
  pid_t pid = inst.lance({"-c"});
  // The run record is written once the shell is past the working folder,
  // with its stop handlers in place: a loaded machine may take a while.
  for (int i = 0; i < 200 && !fs::exists(inst.dir() / "shelltest.pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, SIGTERM);
  EXPECT_EQ(Instance::attend(pid), 0);
  std::string j = inst.journal();
  ASSERT_EQ(nb_lignes(j), 1u) << j;
  EXPECT_NE(j.find(std::string(" - ") + texte("Err_Rep_Courant") + " : " + absent + "\r\n"), std::string::npos);
}

TEST(ServiceShell, StartUpFailureWithoutLogFolderStillReachesTheConsole) {
  Instance inst;
  const std::string absent = (inst.dir() / "absent").string();
  inst.cnf("RepLog=" + absent + "\r\nRepBin=/b\r\nRepTmp=" + (inst.dir() / "tmp").string() + "\r\n");
  const int statut = inst.execute({"-c"});
  EXPECT_NE(statut, 0);
  EXPECT_NE(statut, -1);
  EXPECT_FALSE(fs::exists(absent));
  EXPECT_NE(inst.sortie().find(std::string(" - ") + texte("Err_Fct_UrlBase") + " : "), std::string::npos)
      << inst.sortie();
}

TEST(ServiceShell, LogFolderIsCutAt255Characters) {
  Instance inst;
  std::string base = inst.dir().string() + "/";
  std::string rep255 = base + std::string(255 - base.size(), 'r');
  fs::create_directory(rep255);
  for (const std::string& rep_log : {rep255, rep255 + "X"}) {
    SCOPED_TRACE(rep_log.size());
    fs::remove(rep255 + "/shelltest.err");
    inst.cnf("RepLog=" + rep_log + "\r\nRepBin=/b\r\nRepTmp=" + (inst.dir() / "tmp").string() + "\r\n");
    EXPECT_NE(inst.execute({"-c"}), 0);
    EXPECT_EQ(nb_lignes(hubtest::read_file(rep255 + "/shelltest.err")), 1u);
  }
}

// A stand-in for systemctl: records its arguments and answers is-active from
// a state file; "stop" makes the unit inactive.
class Systemd {
 public:
  explicit Systemd(const Instance& inst)
      : units_(inst.dir() / "units"), journal_(inst.dir() / "systemctl.log"),
        etat_(inst.dir() / "etat-unite") {
    fs::create_directory(units_);
    fs::path script = inst.dir() / "systemctl";
    hubtest::write_file(script,
                        "#!/bin/sh\n"
                        "echo \"$*\" >> '" + journal_.string() + "'\n"
                        "e=$(cat '" + etat_.string() + "' 2>/dev/null || echo inactive)\n"
                        "case \"$1\" in\n"
                        "  is-active) echo \"$e\"; [ \"$e\" = active ] && exit 0; exit 3;;\n"
                        "  stop) echo inactive > '" + etat_.string() + "';;\n"
                        "esac\n"
                        "exit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    env_ = {{SERVICE_ENV_REP_UNITES, units_.string()}, {SERVICE_ENV_SYSTEMCTL, script.string()}};
  }
  const std::map<std::string, std::string>& env() const { return env_; }
  fs::path unite(const std::string& nom) const { return units_ / (nom + ".service"); }
  std::string appels() const { return hubtest::read_file(journal_); }
  void actif() const { hubtest::write_file(etat_, "active\n"); }
  const fs::path& units() const { return units_; }

 private:
  fs::path units_, journal_, etat_;
  std::map<std::string, std::string> env_;
};

TEST(ServiceShell, InstallWritesTheUnit) {
  struct Cas {
    std::string nom;
    std::vector<std::string> args;
    std::string suite;  // what follows -s in ExecStart
  } cas[] = {
      {"shelltest", {"-i"}, ""},
      {"shelltest", {"-a", "-c extra", "-i", "-u"}, " -c extra"},
      {"shelltest", {"-a-c", "-i"}, " -c"},
      {"shelltest", {"-c", "-aun 100%", "-i"}, " un 100%%"},
      {"shelltest-2", {"-s", "-i"}, ""},  // an instance keeps its own name
      {"shelltest.x", {"-i"}, ""},       // the name stops at the first dot
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom + " " + testing::PrintToString(c.args));
    Instance inst(c.nom);
    Systemd sd(inst);
    std::string service = c.nom.substr(0, c.nom.find('.'));
    EXPECT_EQ(inst.execute(c.args, sd.env()), 0);
    EXPECT_EQ(inst.sortie(), service + " installed.\n");
    std::string unite = hubtest::read_file(sd.unite(service));
    EXPECT_NE(unite.find("\nExecStart=\"" + (inst.dir() / c.nom).string() + "\" -s" + c.suite + "\n"),
              std::string::npos) << unite;
    EXPECT_NE(unite.find("Description=" + service + "\n"), std::string::npos);
    // A run that ended on a failure is started again, after a pause.
    EXPECT_NE(unite.find("\nRestart=on-failure\nRestartSec=5\n"), std::string::npos) << unite;
    EXPECT_EQ(sd.appels(), "daemon-reload\n");
    EXPECT_EQ(inst.etat(), "");  // the program itself did not run
  }
}

TEST(ServiceShell, InstallFailures) {
  Instance inst;
  Systemd sd(inst);
  ASSERT_EQ(inst.execute({"-i"}, sd.env()), 0);
  std::string avant = hubtest::read_file(sd.unite("shelltest"));

  EXPECT_EQ(inst.execute({"-i"}, sd.env()), 0);
  EXPECT_EQ(inst.sortie(), "CreateService failed - File exists (0x11)\n");
  EXPECT_EQ(hubtest::read_file(sd.unite("shelltest")), avant);

  auto env = sd.env();
  env[SERVICE_ENV_REP_UNITES] = (inst.dir() / "absent").string();
  EXPECT_EQ(inst.execute({"-i"}, env), 0);
  EXPECT_EQ(inst.sortie(), "OpenSCManager failed - No such file or directory (0x2)\n");

  // A line break in the install text would add lines to the unit.
  Instance autre("shelltest-3");
  Systemd sd3(autre);
  EXPECT_EQ(autre.execute({"-a", "x\nExecStartPre=/bin/false", "-i"}, sd3.env()), 0);
  EXPECT_EQ(autre.sortie(), "CreateService failed - Invalid argument (0x16)\n");
  EXPECT_FALSE(fs::exists(sd3.unite("shelltest-3")));
}

TEST(ServiceShell, RemoveStopsARunningUnitThenDeletesIt) {
  Instance inst;
  Systemd sd(inst);
  EXPECT_EQ(inst.execute({"-u"}, sd.env()), 0);
  EXPECT_EQ(inst.sortie(), "OpenService failed - No such file or directory (0x2)\n");

  // Not running: no stop messages.
  ASSERT_EQ(inst.execute({"-i"}, sd.env()), 0);
  EXPECT_EQ(inst.execute({"-u"}, sd.env()), 0);
  EXPECT_EQ(inst.sortie(), "shelltest removed.\n");
  EXPECT_FALSE(fs::exists(sd.unite("shelltest")));
  EXPECT_EQ(sd.appels(), "daemon-reload\nis-active shelltest.service\ndaemon-reload\n");

  // Running: stopped first.
  ASSERT_EQ(inst.execute({"-i"}, sd.env()), 0);
  sd.actif();
  EXPECT_EQ(inst.execute({"-c", "-u", "-i"}, sd.env()), 0);
  EXPECT_EQ(inst.sortie(), "Stopping shelltest.\nshelltest stopped.\nshelltest removed.\n");
  EXPECT_FALSE(fs::exists(sd.unite("shelltest")));
  EXPECT_NE(sd.appels().find("stop --no-block shelltest.service\n"), std::string::npos);
}

TEST(ServiceShell, StopEventBeforeTheShellRuns) {
  // Nothing to signal yet: harmless, and no stop is seen.
  signale_arret();
  EXPECT_EQ(arret_demande(), 0);
}

// A pause gives way to a stop asked before or during it, on the real clock
// (woken by the stop event) and on a test clock (slices of the program's
// clock); with no stop it lasts its whole length.
TEST(ServiceShell, PauseCoupeeParLArret) {
  int arret[2];
  ASSERT_EQ(pipe2(arret, O_CLOEXEC), 0);
  setenv("HUB_EVENEMENT_ARRET", (std::to_string(getpid()) + ":" + std::to_string(arret[0])).c_str(), 1);
  const auto debut = std::chrono::steady_clock::now();
  EXPECT_EQ(dort_sauf_arret(150), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - debut, std::chrono::milliseconds(150));
  for (const bool horloge_essai : {false, true}) {
    SCOPED_TRACE(horloge_essai ? "horloge des essais" : "horloge reelle");
    if (horloge_essai) TPS_horloge_sommeil_instantane(true);
    int64_t demande = 0;
    std::thread arreteur([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      demande = TPS_monotone_ms();
      EXPECT_EQ(write(arret[1], "1", 1), 1);
    });
    // The test clock's sleeps are instant: a slice there takes real time
    // only through this hook.
    if (horloge_essai) TPS_horloge_sur_sommeil([](int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    const int64_t avant = TPS_monotone_ms();
    EXPECT_EQ(dort_sauf_arret(600000), 1);
    arreteur.join();
    EXPECT_LT(TPS_monotone_ms() - std::max(avant, demande), 1500) << "ms of the program's clock";
    // Asked already: no sleep at all.
    const int64_t deja = TPS_monotone_ms();
    EXPECT_EQ(dort_sauf_arret(600000), 1);
    EXPECT_LT(TPS_monotone_ms() - deja, 200);
    TPS_horloge_reelle();
    char vide[8];
    while (read(arret[0], vide, sizeof vide) == sizeof vide) {
    }
  }
  unsetenv("HUB_EVENEMENT_ARRET");
  close(arret[0]);
  close(arret[1]);
}

// A second instance refuses to start and says so once on its console.
TEST(ServiceShell, SecondInstanceSaysSoOnce) {
  Instance inst;
  inst.cnf(inst.general_valide());
  pid_t premier = inst.lance({"-c"});
  ASSERT_TRUE(inst.attend_etat("cycle")) << inst.sortie();
  const int statut = inst.execute({"-c"});
  kill(premier, SIGTERM);
  EXPECT_EQ(Instance::attend(premier), 0);
  EXPECT_NE(statut, 0);
  const std::string s = inst.sortie();
  size_t n = 0;
  for (size_t p = 0; (p = s.find("(une seule instance par service) : shelltest (pid ", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 1u) << s;
}

}  // namespace
