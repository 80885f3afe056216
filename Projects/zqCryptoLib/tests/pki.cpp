/*
 * Builds the test PKI folder when needed and gives out paths in it and the output of openssl run
 * there. The first call in a process takes a file lock, compares the saved stamp with the script
 * and reruns the script only if they differ; later calls return the remembered path.
 */
#include "pki.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "testsupport.h"

namespace zqcltest {

std::string pki() {
  static std::string dir;
  if (!dir.empty()) return dir;
  namespace fs = std::filesystem;
  fs::path base = fs::path(HUB_BIN_DIR).parent_path() / "tests" / "zqcl-pki";
  fs::create_directories(base.parent_path());
  std::string script = hubtest::read_file(ZQCL_PKI_SCRIPT);
  // The lock lies beside the folder, since remove_all would delete it inside.
  int lock = open((base.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("PKI lock");
  if (hubtest::read_file(base / "ok") != script) {
    fs::remove_all(base);
    std::string cmd = "bash '" + std::string(ZQCL_PKI_SCRIPT) + "' '" + base.string() + "' >/dev/null 2>&1";
    if (hubtest::run(cmd) != 0) {
      close(lock);
      throw std::runtime_error("pki.sh failed");
    }
    // Written last, so a build that stopped halfway leaves no matching stamp and is done again.
    hubtest::write_file(base / "ok", script);
  }
  close(lock);
  dir = base.string();
  return dir;
}

std::string pki(std::string const& name) { return pki() + "/" + name; }

std::string openssl(std::string const& args, int* status) {
  std::string out;
  int rc = hubtest::run("cd '" + pki() + "' && openssl " + args, &out);
  if (status) *status = rc;
  return out;
}

}  // namespace zqcltest
