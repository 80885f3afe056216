// A pair of connected pseudo-terminals made by socat
// (socat -d -d pty,raw,echo=0,link=A pty,raw,echo=0,link=B): what is written
// on one end is read on the other, like two serial ports joined by a cable.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hubtest {

class PairePty {
 public:
  // Links a and b are made in the folder dossier; waits until both exist.
  PairePty(const std::filesystem::path& dossier, const std::string& a = "A",
           const std::string& b = "B");
  ~PairePty();
  PairePty(const PairePty&) = delete;
  PairePty& operator=(const PairePty&) = delete;
  bool prete() const { return prete_; }
  std::string a() const { return a_.string(); }
  std::string b() const { return b_.string(); }
  // Messages of socat (its -d -d log).
  std::string journal() const;

 private:
  std::filesystem::path a_, b_, journal_;
  pid_t pid_ = -1;
  bool prete_ = false;
};

// Starts a program with its arguments (no shell), standard output and error
// appended to journal; the process id, or -1.
pid_t lance_programme(const std::string& programme, const std::vector<std::string>& arguments,
                      const std::filesystem::path& journal);
// Waits up to ms milliseconds for the process to end; its exit status, or
// -1 when it still runs (it is then killed and reaped).
int attend_programme(pid_t pid, int ms);

}  // namespace hubtest
