// A console program on the frame for the tests. Its hooks append to
// "journal" in the working directory; its argument says what they do:
//   un       the first cycle returns 1
//   init7    the init hook returns 7
//   arret    the third cycle creates the stop marker and returns 0
//   boucle   cycles return 0 until the stop marker appears
#include <unistd.h>

#include <cstdio>
#include <string>

#include "console.h"

namespace {

std::string g_mode;
int g_cycles = 0;

void note(const std::string& ligne) {
  if (FILE* f = std::fopen("journal", "ab")) {
    std::fprintf(f, "%s\n", ligne.c_str());
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CrochetsConsole c;
  c.init = [](int n, char** v) {
    g_mode = n > 1 ? v[1] : "";
    note("init " + std::to_string(n) + " " + g_mode);
    return g_mode == "init7" ? 7 : 0;
  };
  c.cycle = [] {
    ++g_cycles;
    const bool marche = access(console_marqueur_marche().c_str(), F_OK) == 0;
    note("cycle " + std::to_string(g_cycles) + (marche ? " run" : " sans-run"));
    if (g_mode == "un") return 1;
    if (g_mode == "arret" && g_cycles == 3) {
      if (FILE* f = std::fopen(console_marqueur_arret().c_str(), "wb")) std::fclose(f);
    }
    if (g_mode == "boucle") usleep(10000);
    return 0;
  };
  c.fin = [] { note("fin"); };
  return console_main(argc, argv, c);
}
