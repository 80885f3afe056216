#include "paire_pty.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testsupport.h"

extern char** environ;

namespace hubtest {

pid_t lance_programme(const std::string& programme, const std::vector<std::string>& arguments,
                      const std::filesystem::path& journal) {
  std::vector<std::string> args{programme};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, journal.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, programme.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int attend_programme(pid_t pid, int ms) {
  if (pid <= 0) return -1;
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= fin) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

PairePty::PairePty(const std::filesystem::path& dossier, const std::string& a,
                   const std::string& b)
    : a_(dossier / a), b_(dossier / b), journal_(dossier / ("socat-" + a + b + ".log")) {
  pid_ = lance_programme("socat",
                         {"-d", "-d", "pty,raw,echo=0,link=" + a_.string(),
                          "pty,raw,echo=0,link=" + b_.string()},
                         journal_);
  for (int i = 0; i < 500 && pid_ > 0; ++i) {
    if (std::filesystem::exists(a_) && std::filesystem::exists(b_)) {
      prete_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

PairePty::~PairePty() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    attend_programme(pid_, 2000);
  }
}

std::string PairePty::journal() const { return read_file(journal_); }

}  // namespace hubtest
