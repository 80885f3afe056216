// Small helpers shared by every test executable.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace hubtest {

// Source tree and build/bin folder, from the environment CTest sets
// (falls back to the current directory when run by hand).
std::filesystem::path source_dir();
std::filesystem::path bin_dir();

// A fresh folder under /tmp, removed with its contents when the object dies.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "hubtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole file as bytes; empty when absent.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// Runs a shell command, returns its exit status (-1 when it could not run)
// and, when out is given, what it wrote on standard output.
int run(const std::string& command, std::string* out = nullptr);

// A free TCP port on 127.0.0.1 at the time of the call.
int free_port();

// Seconds since 1970 of a local date and time (daylight saving worked out
// by the C library), for the programs' settable clock.
int64_t secondes_locales(int an, int mois, int jour, int h, int mi, int s);

// Runs f with strace following the calling thread, tracing the system
// calls named in `appels` (strace's trace= list) into the file `trace`:
// the lines of the trace, empty when strace could not follow (f did not
// run then: a system that forbids tracing). For tests of what reaches the
// disk before what. With `fils`, the threads it starts are followed too,
// and each descriptor is shown with its path ("fsync(5</a/b>)"); the
// lines then lose strace's leading thread number.
std::vector<std::string> sous_strace(const std::filesystem::path& trace, const std::string& appels,
                                     const std::function<void()>& f, bool fils = false);

// True when the process is gone (or only a zombie waiting for its parent);
// attend_fini waits for that at most ms milliseconds.
bool fini(int pid);
bool attend_fini(int pid, int ms);

// Occurrences of motif in texte, not overlapping.
std::size_t compte(const std::string& texte, const std::string& motif);
// The line without its trailing CR and LF bytes.
std::string sans_fin(std::string ligne);

// gdb attached to a process, stopping it at the first call of a function
// (or where its commands lead it: "break", "continue", "finish"...) and
// killing it there. Its output goes to a file.
class ArretA {
 public:
  ArretA(pid_t cible, const std::string& fonction, const std::filesystem::path& sortie);
  ArretA(pid_t cible, const std::vector<std::string>& commandes, const std::filesystem::path& sortie);
  ~ArretA();
  ArretA(const ArretA&) = delete;
  ArretA& operator=(const ArretA&) = delete;
  // The breakpoint is set (the process runs on, or is about to).
  bool pret() const;
  // gdb ended (after the kill).
  bool fini();
  std::string sortie() const;

 private:
  std::filesystem::path sortie_;
  pid_t pid_ = -1;
};

}  // namespace hubtest
