/*
 * Runs a console program from start to end: finds its folder and name, reads its settings,
 * prepares texts, log and working directory, then calls the hooks between creating and removing
 * the run marker. The paths are kept in one static state, empty until console_main fills it.
 */
#include "console.h"

#include <unistd.h>

#include <cstdio>

#include "config.h"
#include "fichier.h"
#include "service.h"
#include "terminal.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "main_fct";

struct EtatConsole {
  std::string dbg, marche, arret;
};

EtatConsole& etat() {
  static EtatConsole e;
  return e;
}

// An empty path counts as absent, so arret_demande gives 0 before the stop path is fixed.
bool existe(const std::string& chemin) { return !chemin.empty() && access(chemin.c_str(), F_OK) == 0; }

}  // namespace

const std::string& console_chemin_dbg() { return etat().dbg; }
const std::string& console_marqueur_marche() { return etat().marche; }
const std::string& console_marqueur_arret() { return etat().arret; }

int console::arret_demande() { return existe(etat().arret) ? 1 : 0; }

int console_main(int argc, char** argv, const CrochetsConsole& crochets) {
  EtatConsole& e = etat();
  // The name as invoked, links not resolved; the directory is copied before
  // the name is asked for (both share one buffer).
  SYS_init_exe(argc > 0 ? argv[0] : nullptr);
  const std::string rep = SYS_rep_exe();
  const std::string nom = SYS_nom_exe();
  const std::string cnf = FIC_chemin("", rep, nom, "cnf");
  fixe_fichier_cnf(cnf);

  const std::string localisation = chemin_localisation(rep, lit_general(cnf, "FicLocalisation"));
  const int textes = ChargementFichierLocalisation(localisation.c_str());

  const std::string rep_log = lit_general(cnf, "RepLog");
  // Has to come before the test of textes, so that a failed load reaches this log.
  fixe_fichier_err(FIC_chemin("", rep_log, nom, "err"));
  e.dbg = FIC_chemin("", rep_log, nom, "dbg");
  if (textes < 0) {
    // Every log line would be empty: the program does not start.
    log_erreur(MODULE, __LINE__, "localisation file cannot be read", localisation.c_str());
    ecrit_terminal(stderr, "localisation file cannot be read: " + localisation + "\n");
    return -1;
  }

  const std::string rep_tmp = lit_general(cnf, "RepTmp");
  if (SYS_change_rep(rep_tmp.c_str()) != 0)
    log_erreur(MODULE, 92, TexteLocal("Err_Rep_Courant"), rep_tmp.c_str());
  e.marche = FIC_chemin("", rep_tmp, nom, "run");
  e.arret = FIC_chemin("", rep_tmp, nom, "stp");

  FILE* f = std::fopen(e.marche.c_str(), "wb");
  if (!f) {
    // 109, like 92 above, is a fixed number that the tests look for in the log; __LINE__ would
    // move with the code.
    log_erreur(MODULE, 109, TexteLocal("Err_Fic_Creation"), e.marche.c_str());
    return -1;
  }
  std::fclose(f);

  int rc = crochets.init ? crochets.init(argc, argv) : 0;
  if (rc == 0) {
    // The cycle comes before the look at the stop marker, so one cycle runs even when the marker
    // is already there.
    do {
      rc = crochets.cycle ? crochets.cycle() : 1;
    } while (rc == 0 && !console::arret_demande());
    if (crochets.fin) crochets.fin();
  }
  std::remove(e.marche.c_str());
  // Left in place, the stop marker would end the next run after one cycle.
  std::remove(e.arret.c_str());
  if (textes >= 0) LibereMemLocalisation(textes);
  return rc;
}
