// shelltest: a service with hooks that only use the configuration, so that
// the shell can be run for real without a database.
//
// [General] keys read besides those of the configuration check:
//   TestCycles     number of cycles after which the cycle hook returns
//                  TestCodeCycle (0: cycle until stopped)
//   TestCodeCycle  the code returned then
//   TestFinEnEchec 1: then the cycle asks the end in failure
//                  (termine_en_echec) and returns 0
//   TestAttenteInit milliseconds the init hook takes
//   TestEchecInit  1: the init hook fails (after its wait)
//   TestAttenteFin milliseconds the end hook takes (a service busy when
//                  asked to stop)
//   TestAttendSeul 1: the loop runs its cycles without its wait (the
//                  cycle hook itself never waits)
// Each hook appends one word to <RepTmp>/<name>.etat: "init", "cycle" (first
// cycle only) and "fin".
#include <unistd.h>

#include <string>

#include "config.h"
#include "fichier.h"
#include "service.h"
#include "vavivov.h"

namespace {

int init_test(int, char**);
int cycle_test();
int fin_test();
const char* description_test();

// The loop reads attend_seul after the init hook, which sets it.
CrochetsService crochets{init_test, cycle_test, fin_test, description_test};

int g_cycles = 0;
int g_cycles_max = 0;
int g_code_cycle = 0;
bool g_fin_en_echec = false;

void marque(const char* mot) {
  std::string chemin = FIC_chemin("", config_rep_tmp(), nom_service(), "etat");
  int f = FIC_ouvre(chemin.c_str(), 'A');
  if (f < 0) return;
  std::string ligne = std::string(mot) + "\n";
  FIC_ecrire(f, ligne.data(), ligne.size());
  FIC_ferme(f);
}

int init_test(int, char**) {
  if (lit_config(chemin_fichier_cnf()) != 0) return -1;
  g_cycles_max = lit_general_nombre("TestCycles", 0);
  std::string code = lit_general("TestCodeCycle", 7);
  try {
    g_code_cycle = code.empty() ? 0 : std::stoi(code);
  } catch (...) {
    g_code_cycle = 0;
  }
  g_fin_en_echec = lit_general_nombre("TestFinEnEchec", 0) == 1;
  usleep(static_cast<useconds_t>(lit_general_nombre("TestAttenteInit", 0)) * 1000);
  if (lit_general_nombre("TestEchecInit", 0) == 1) return -1;
  crochets.attend_seul = lit_general_nombre("TestAttendSeul", 0) == 1;
  marque("init");
  return 0;
}

int cycle_test() {
  if (++g_cycles == 1) marque("cycle");
  if (g_cycles_max > 0 && g_cycles >= g_cycles_max) {
    if (!g_fin_en_echec) return g_code_cycle;
    termine_en_echec();
  }
  return 0;
}

int fin_test() {
  usleep(static_cast<useconds_t>(lit_general_nombre("TestAttenteFin", 0)) * 1000);
  marque("fin");
  return 0;
}

const char* description_test() { return TexteLocal("Msg_ShellTest_Desc"); }

}  // namespace

int main(int argc, char** argv) { return service_main(argc, argv, crochets); }
