// Compiled into every test executable: the folders of the build and the
// time zone, so a test behaves the same under ctest and when run by hand.
// The private database servers of the tests keep their data in memory
// (/dev/shm): their data goes with the test, and syncing it to disk would only
// slow the tests down.
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace {
struct Environnement {
  Environnement() {
    setenv("HUB_SOURCE_DIR", HUB_SOURCE_DIR, 0);
    setenv("HUB_BIN_DIR", HUB_BIN_DIR, 0);
    setenv("TZ", "Europe/Paris", 0);
    if (access("/dev/shm", W_OK) == 0) setenv("HUB_MARIADB_ROOT", "/dev/shm", 0);
    // A table in the shared tablespace is made without a file of its own:
    // the many databases made afresh by the tests load faster.
    setenv("HUB_MARIADB_ARGS", "--innodb-file-per-table=OFF", 0);
    tzset();
  }
} environnement;
}  // namespace
