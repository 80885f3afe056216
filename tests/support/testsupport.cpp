#include "testsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace hubtest {

fs::path source_dir() {
  const char* s = std::getenv("HUB_SOURCE_DIR");
  return s ? fs::path(s) : fs::current_path();
}

fs::path bin_dir() {
  const char* s = std::getenv("HUB_BIN_DIR");
  return s ? fs::path(s) : fs::current_path();
}

TempDir::TempDir(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int run(const std::string& command, std::string* out) {
  FILE* f = popen(command.c_str(), "r");
  if (!f) return -1;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
    if (out) out->append(buf.data(), n);
  int st = pclose(f);
  if (st == -1) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A port below the kernel's ephemeral range: a port the kernel hands out
// (bind to 0) may be taken as the local port of any outgoing connection of
// the machine before the server of the test binds it, and a client of the
// test then meets "connection refused". Chosen at random so that test
// programs running together rarely pick the same one, and checked free.
int free_port() {
  int bas = 32768;
  if (std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range"); f) f >> bas;
  const int premier = 10000, nombre = bas - premier;
  static std::mt19937 aleatoire(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  for (int essai = 0; nombre > 0 && essai < 200; ++essai) {
    const int port = premier + static_cast<int>(aleatoire() % static_cast<unsigned>(nombre));
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // No SO_REUSEADDR: a port still in TIME_WAIT is skipped too.
    const bool libre = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (libre) return port;
  }
  throw std::runtime_error("no free port");
}

int64_t secondes_locales(int an, int mois, int jour, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = an - 1900;
  t.tm_mon = mois - 1;
  t.tm_mday = jour;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

std::size_t compte(const std::string& texte, const std::string& motif) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = texte.find(motif, p)) != std::string::npos; p += motif.size()) ++n;
  return n;
}

std::string sans_fin(std::string ligne) {
  while (!ligne.empty() && (ligne.back() == '\n' || ligne.back() == '\r')) ligne.pop_back();
  return ligne;
}

std::vector<std::string> sous_strace(const fs::path& trace, const std::string& appels,
                                     const std::function<void()>& f, bool fils) {
  const std::string tid = std::to_string(syscall(SYS_gettid));
  const std::string liste = "trace=" + appels;
  int feu[2];
  if (pipe(feu) != 0) return {};
  const pid_t s = fork();
  if (s == 0) {
    // Attaches only once allowed to (below).
    close(feu[1]);
    char c;
    if (read(feu[0], &c, 1) != 1) _exit(126);
    if (fils)
      execl("/usr/bin/strace", "strace", "-qq", "-f", "-y", "-o", trace.c_str(), "-s", "200", "-e", liste.c_str(),
            "-p", tid.c_str(), static_cast<char*>(nullptr));
    else
      execl("/usr/bin/strace", "strace", "-qq", "-o", trace.c_str(), "-s", "200", "-e", liste.c_str(), "-p",
            tid.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(feu[0]);
  if (s < 0) {
    close(feu[1]);
    return {};
  }
  // Where only ancestors may trace (Yama), this process names its tracer.
  prctl(PR_SET_PTRACER, s, 0, 0, 0);
  const bool parti = write(feu[1], "x", 1) == 1;
  close(feu[1]);
  auto suivi = [&] {
    std::ifstream st("/proc/self/task/" + tid + "/status");
    for (std::string l; std::getline(st, l);)
      if (l.rfind("TracerPid:", 0) == 0) return std::atoi(l.c_str() + 10) != 0;
    return false;
  };
  bool fini = false;
  for (int i = 0; parti && i < 1000 && !suivi(); ++i) {
    if (waitpid(s, nullptr, WNOHANG) == s) {
      fini = true;  // strace could not attach
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool attache = !fini && suivi();
  if (attache) f();
  if (!fini) {
    kill(s, SIGINT);
    waitpid(s, nullptr, 0);
  }
  prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  std::vector<std::string> lignes;
  if (!attache) return lignes;
  std::istringstream in(read_file(trace));
  for (std::string l; std::getline(in, l);) {
    if (fils) {
      const std::size_t n = l.find_first_not_of("0123456789");
      if (n != std::string::npos && n > 0) l.erase(0, l.find_first_not_of(' ', n));
    }
    lignes.push_back(l);
  }
  return lignes;
}

bool fini(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string ligne;
  if (!stat || !std::getline(stat, ligne)) return true;
  const size_t p = ligne.rfind(')');
  return p != std::string::npos && p + 2 < ligne.size() && ligne[p + 2] == 'Z';
}

bool attend_fini(int pid, int ms) {
  for (int i = 0; i < ms / 20 && !fini(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fini(pid);
}

ArretA::ArretA(pid_t cible, const std::string& fonction, const fs::path& sortie)
    : ArretA(cible, std::vector<std::string>{"break " + fonction, "continue"}, sortie) {}

ArretA::ArretA(pid_t cible, const std::vector<std::string>& commandes, const fs::path& sortie) : sortie_(sortie) {
  std::vector<std::string> args = {"gdb", "-q", "-nx", "-batch", "-p", std::to_string(cible), "-ex", "set pagination off"};
  for (const std::string& c : commandes) {
    args.push_back("-ex");
    args.push_back(c);
  }
  args.push_back("-ex");
  args.push_back("kill");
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

ArretA::~ArretA() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ArretA::pret() const { return read_file(sortie_).find("Breakpoint 1 at") != std::string::npos; }

bool ArretA::fini() {
  if (pid_ <= 0) return true;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

std::string ArretA::sortie() const { return read_file(sortie_); }

}  // namespace hubtest
