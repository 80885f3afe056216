// Compiled into every test executable: the folders of the build and the
// time zone, so a test behaves the same under ctest and when run by hand.
#include <cstdlib>
#include <ctime>

namespace {
struct Environnement {
  Environnement() {
    setenv("HUB_SOURCE_DIR", HUB_SOURCE_DIR, 0);
    setenv("HUB_BIN_DIR", HUB_BIN_DIR, 0);
    setenv("TZ", "Europe/Paris", 0);
    tzset();
  }
} environnement;
}  // namespace
