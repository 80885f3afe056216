// The vuvido program itself, run in a console as a user would run it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "serveur_http.h"
#include "vuvido_env.h"

extern char** environ;

using namespace vuvidotest;

namespace {

// Starts dir/vuvido -c with its output in a file; the pid or -1.
pid_t lance(const fs::path& programme, const fs::path& sortie) {
  posix_spawn_file_actions_t a;
  posix_spawn_file_actions_init(&a);
  posix_spawn_file_actions_addopen(&a, STDOUT_FILENO, sortie.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&a, STDOUT_FILENO, STDERR_FILENO);
  std::string p = programme.string();
  std::string c = "-c";
  char* argv[] = {p.data(), c.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, p.c_str(), &a, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&a);
  return rc == 0 ? pid : -1;
}

// Waits at most ms for the process; its exit status, or -1 when it still
// runs.
int attend(pid_t pid, int ms) {
  for (int i = 0; i < ms / 20; ++i) {
    int statut = 0;
    if (waitpid(pid, &statut, WNOHANG) == pid) return WIFEXITED(statut) ? WEXITSTATUS(statut) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

template <class F>
bool attend_que(F condition, int ms) {
  for (int i = 0; i < ms / 50; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace

TEST(Programme, DemarreSEnregistreAlerteEtSArreteSurCtrlC) {
  EnvOrch env;
  ServeurHttp muet(true);  // the web service never answers
  env.processus("vuvido", "6.0.0");
  env.q("UPDATE VIZIVERO SET NCO_BDD_SIZE=0, NCO_URL_WS='" + muet.url("/ws") + "';"
        "INSERT INTO TYP_ALERTE (TAL_ID, CLT_ID, TAL_LIBEL, TAL_TYPE) VALUES (1, 1, 'taille', 1)");
  env.cnf();
  const fs::path programme = env.dir() / "vuvido";
  fs::create_symlink(hubtest::bin_dir() / "vuvido", programme);

  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = lance(programme, env.dir() / "sortie.txt");
  ASSERT_GT(pid, 0);
  const bool demarre = attend_que(
      [&] {
        return env.q("SELECT PRO_DATE_START IS NOT NULL FROM PROCESSUS") == "1\n" &&
               env.q("SELECT COUNT(*) FROM ALERTE") == "1\n";
      },
      20000);
  if (!demarre) kill(pid, SIGKILL);
  ASSERT_TRUE(demarre) << env.err() << hubtest::read_file(env.dir() / "sortie.txt");
  // The silent web service held nothing up.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
                .count(),
            10);
  EXPECT_TRUE(attend_que([&] { return muet.connexions() == 1; }, 10000));
  EXPECT_EQ(env.q("SELECT PRO_VERSION, PRO_DATE_END FROM PROCESSUS"), "6.1.4\tNULL\n");
  EXPECT_EQ(env.q("SELECT ALT_TXTERREUR FROM ALERTE"),
            std::string(texte("Msg_Daru_Taille_BDD")) + "\n");

  // A second orchestrator on the same database, installed elsewhere,
  // refuses to start.
  const fs::path ailleurs = env.dir() / "ailleurs";
  fs::create_directory(ailleurs);
  fs::create_symlink(hubtest::bin_dir() / "vuvido", ailleurs / "vuvido");
  fs::copy_file(env.dir() / "vuvido.cnf", ailleurs / "vuvido.cnf");
  fs::create_symlink(hubtest::bin_dir() / "localisation-fr.txt", ailleurs / "localisation-fr.txt");
  const pid_t second = lance(ailleurs / "vuvido", env.dir() / "second.txt");
  ASSERT_GT(second, 0);
  const int rc_second = attend(second, 20000);
  if (rc_second == -1) kill(second, SIGKILL);
  EXPECT_NE(rc_second, 0);
  EXPECT_NE(rc_second, -1);
  EXPECT_NE(env.err().find(texte("Err_NMF_DejaLance")), std::string::npos) << env.err();

  // Ctrl+C: the stop line, the end date, a clean exit.
  ASSERT_EQ(kill(pid, SIGINT), 0);
  const int rc = attend(pid, 15000);
  if (rc == -1) kill(pid, SIGKILL);
  EXPECT_EQ(rc, 0) << hubtest::read_file(env.dir() / "sortie.txt");
  EXPECT_NE(hubtest::read_file(env.dir() / "sortie.txt").find("Stopping vuvido."),
            std::string::npos);
  EXPECT_EQ(env.q("SELECT PRO_DATE_END IS NOT NULL FROM PROCESSUS"), "1\n");
  EXPECT_EQ(env.q("SELECT IS_FREE_LOCK(CONCAT('vuvido:',MD5(DATABASE())))"), "1\n");
  // Only the refused start was logged.
  std::string err = env.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}
