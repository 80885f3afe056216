// Transfer engine start-up, cycle and shutdown.
#include "moteur.h"

#include <Python.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "activite.h"
#include "bibliotheque.h"
#include "traduc.h"
#include "config.h"
#include "courrier.h"
#include "expreg.h"
#include "fichier.h"
#include "horodate.h"
#include "ligne_commande.h"
#include "p7_session.h"
#include "processus.h"
#include "processus_bd.h"
#include "reveil_services.h"
#include "reveil_moteur.h"
#include "script.h"
#include "service.h"
#include "sql.h"
#include "stockage.h"
#include "travail.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "moteur";
constexpr const char* VERSION_MOTEUR = "6.1.4";
constexpr size_t TAILLE_REPERTOIRE = 255;  // PRO_REPCOM_MOT, PRO_REP_STOCK_MOT
constexpr int DELAI_CYCLE_DEFAUT = 50;     // tenths of a second
constexpr int NB_ACTIVITES_CYCLE_DEFAUT = 10;
constexpr const char* MOTIF_NUM_PROC = "^.*-(?P<NUM_PROC>[0-9]+)$";
constexpr int SLOT_MOTIF_NUM_PROC = 1;
// The idle sleep is cut in steps: after each one a stop asked meanwhile, and
// input rows come meanwhile (one cheap query), end it.
constexpr int64_t TRANCHE_SOMMEIL_MS = 100;

struct EtatMoteur {
  int num_processus = 0;
  std::string nom_processus;
  int delai_cycle = DELAI_CYCLE_DEFAUT;
  int nb_activites_cycle = NB_ACTIVITES_CYCLE_DEFAUT;
  int lissage_charge = 0;
  std::string rep_commun;
  std::string rep_bib;
  std::string rep_stockage;
  int mode_stockage = 1;
  bool python_demarre = false;
  // The engine holds its name's lock on the database.
  bool nom_pris = false;
};

EtatMoteur& etat() {
  static EtatMoteur e;
  return e;
}

void log_cle(int ligne, const char* cle, const char* detail) {
  log_erreur(MODULE, ligne, TexteLocal(cle), detail);
}

// Program base name: the one a test fixed, else the service shell's, else
// the running program's own.
std::string nom_programme() {
  EtatMoteur& e = etat();
  if (!e.nom_processus.empty()) return e.nom_processus;
  if (!nom_service().empty()) return nom_service();
  return SYS_nom_exe();
}

// Number that ends the name after its last hyphen; 0 when there is none or
// when it does not fit an int.
int numero_depuis_nom(const std::string& nom) {
  int numero = 0;
  if (REG_compil(SLOT_MOTIF_NUM_PROC, MOTIF_NUM_PROC, 0) != 0) return 0;
  if (REG_exec(SLOT_MOTIF_NUM_PROC, SLOT_MOTIF_NUM_PROC, nom.c_str(),
               static_cast<int>(nom.size()), 0) > 0) {
    std::string valeur;
    if (REG_valeur(SLOT_MOTIF_NUM_PROC, "NUM_PROC", valeur) == 0 && !valeur.empty()) {
      errno = 0;
      char* fin = nullptr;
      long n = std::strtol(valeur.c_str(), &fin, 10);
      if (errno == 0 && fin && *fin == '\0' && n > 0 && n <= 0x7fffffffL) numero = static_cast<int>(n);
    }
  }
  REG_raz(SLOT_MOTIF_NUM_PROC);
  REG_libere(SLOT_MOTIF_NUM_PROC);
  return numero;
}

// Reads the first row of VIZIVERO: the file-store mode.
int lit_vizivero() {
  int slot = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "VIZIVERO", &slot) != 0) {
    log_cle(__LINE__, "Err_Sql_PrepaReq", sql_DerniereErreur());
    return -1;
  }
  if (sql_ColSelect(slot, 1, "NCO_MODE_STOCK") != 0) {
    log_cle(__LINE__, "Err_Sql_ColSelect", sql_DerniereErreur());
    sql_LibereReq(slot);
    return -1;
  }
  if (sql_ExecPrepa(slot) != 0) {
    log_cle(__LINE__, "Err_Fct_Config", "Table ViziVero");
    sql_LibereReq(slot);
    return -1;
  }
  std::string mode;
  if (sql_LitChaine(slot, 1, mode) != 0) {
    log_cle(__LINE__, "Err_Sql_Lecture", sql_DerniereErreur());
    sql_LibereReq(slot);
    return -1;
  }
  sql_LibereReq(slot);
  // A NULL mode keeps the default.
  if (!mode.empty()) etat().mode_stockage = std::atoi(mode.c_str());
  return 0;
}

// Reads the engine's PROCESSUS row; *version gets PRO_VERSION.
int lit_processus(std::string* version) {
  EtatMoteur& e = etat();
  const std::string nom = nom_programme();
  int slot = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "PROCESSUS", &slot) != 0) {
    log_cle(__LINE__, "Err_Sql_PrepaReq", sql_DerniereErreur());
    return -1;
  }
  if (sql_ColSelect(slot, 1, "PRO_REPCOM_MOT") != 0 ||
      sql_ColSelect(slot, 1, "PRO_REP_STOCK_MOT") != 0 ||
      sql_ColSelect(slot, 1, "PRO_VERSION") != 0 ||
      sql_ColSelect(slot, 1, "PRO_LISSAGE_CHARGE") != 0) {
    log_cle(__LINE__, "Err_Sql_ColSelect", sql_DerniereErreur());
    sql_LibereReq(slot);
    return -1;
  }
  if (sql_WhereChaine(slot, 1, SQL_OP_EGAL, "PRO_NOM", nom) != 0) {
    log_cle(__LINE__, "Err_Sql_Where", sql_DerniereErreur());
    sql_LibereReq(slot);
    return -1;
  }
  const int rc = sql_ExecPrepa(slot);
  if (rc == 2) {
    log_cle(__LINE__, "Err_Fct_Processus", nom.c_str());
    return -1;
  }
  if (rc != 0) {
    log_cle(__LINE__, "Err_Fct_Config", "Table Processus");
    sql_LibereReq(slot);
    return -1;
  }
  // Directory fields hold 255 characters: a longer value is refused by the
  // bounded read rather than cut into another path.
  char rep_commun[TAILLE_REPERTOIRE + 1];
  char rep_stockage[TAILLE_REPERTOIRE + 1];
  std::string lue;
  int lissage = 0;
  if (sql_LitChaine(slot, 1, rep_commun) != 0 || sql_LitChaine(slot, 2, rep_stockage) != 0 ||
      sql_LitChaine(slot, 3, lue) != 0 || sql_LitInt(slot, 4, &lissage) != 0) {
    log_cle(__LINE__, "Err_Sql_Lecture", sql_DerniereErreur());
    sql_LibereReq(slot);
    return -1;
  }
  sql_LibereReq(slot);
  e.rep_commun = rep_commun;
  e.rep_stockage = rep_stockage;
  e.lissage_charge = lissage;
  *version = lue;
  return 0;
}

void dort_dixiemes(int dixiemes) {
  int64_t reste = static_cast<int64_t>(dixiemes) * 100;
  while (reste > 0) {
    const int64_t tranche = reste < TRANCHE_SOMMEIL_MS ? reste : TRANCHE_SOMMEIL_MS;
    // The orchestrator wakes the engine once it has committed work orders
    // for it: the check then runs at once.
    attend_reveil(tranche);
    reste -= tranche;
    // The stop looked at without waiting: a wake-up's work starts at once.
    if (reste > 0 && (arret_signale() || lignes_nouvelles_en_attente() > 0)) break;
  }
}

}  // namespace

// ---------------------------------------------------------------- state

const char* version_moteur() { return VERSION_MOTEUR; }

int num_processus() { return etat().num_processus; }
void fixe_num_processus(int num) { etat().num_processus = num; }

const std::string& nom_processus() {
  EtatMoteur& e = etat();
  if (e.nom_processus.empty()) e.nom_processus = nom_programme();
  return e.nom_processus;
}
void fixe_nom_processus(const std::string& nom) { etat().nom_processus = nom; }

int delai_cycle() { return etat().delai_cycle; }
void fixe_delai_cycle(int dixiemes) {
  if (dixiemes > 0) etat().delai_cycle = dixiemes;
}

int nb_activites_cycle() { return etat().nb_activites_cycle; }
void fixe_nb_activites_cycle(int nb) {
  if (nb > 0) etat().nb_activites_cycle = nb;
}

int lissage_charge_actif() { return etat().lissage_charge; }
void fixe_lissage_charge(int actif) { etat().lissage_charge = actif; }

const std::string& rep_commun_moteur() { return etat().rep_commun; }
const std::string& rep_bib_moteur() { return etat().rep_bib; }
const std::string& rep_stockage_moteur() { return etat().rep_stockage; }
int mode_stockage() { return etat().mode_stockage; }

void fixe_rep_commun_moteur(const std::string& rep) {
  EtatMoteur& e = etat();
  e.rep_commun = rep;
  e.rep_bib = rep.empty() ? std::string() : FIC_chemin("", rep, "bin", "");
}
void fixe_rep_stockage_moteur(const std::string& rep) { etat().rep_stockage = rep; }
void fixe_mode_stockage(int mode) { etat().mode_stockage = mode; }

void reset_moteur() {
  // A running interpreter is left up: init_python takes it as it is.
  etat() = EtatMoteur{};
  reset_activites();
  oublie_attente();
  oublie_noms_stockes();
}

// ---------------------------------------------------------------- hooks

// Longest ProgrammesSurs setting read.
constexpr std::size_t TAILLE_PROGRAMMES_SURS = 4000;

const char* description_service() { return TexteLocal("Msg_ZivuZE_Desc"); }

int init_moteur(int, char**) {
  EtatMoteur& e = etat();
  REP_raz();

  const std::string nom = nom_programme();
  const std::string cnf =
      fichier_cnf_programme(rep_programme().empty() ? std::string(SYS_rep_exe()) : rep_programme(), nom);
  fixe_fichier_cnf(cnf);
  if (lit_config(cnf) != 0) return -1;

  fixe_delai_cycle(lit_general_nombre("DelaiCycleActivites", 0, 7));
  fixe_nb_activites_cycle(lit_general_nombre("NombreActivitesParCycle", 0, 7));
  traduit_limite_instructions(static_cast<uint64_t>(lit_general_nombre("MaxInstructionsTrad", 0, 7)) * 1000000u);
  script_fixe_delai(lit_general_nombre("DelaiMaxScript", 0, 7));
  // The programs and scripts the operator vouches for on command lines
  // holding outside values. Past its room only whole entries count: one
  // cut short would name another program.
  std::string surs = lit_general(PARAMETRE_PROGRAMMES_SURS, TAILLE_PROGRAMMES_SURS + 60);
  if (surs.size() > TAILLE_PROGRAMMES_SURS) {
    const std::size_t fin = surs.rfind(';', TAILLE_PROGRAMMES_SURS);
    const std::size_t reste = fin == std::string::npos ? 0 : fin + 1;
    log_cle(__LINE__, "Err_Cmd_ProgrammesSursTropLong", surs.substr(reste, 60).c_str());
    surs.resize(reste);
  }
  for (const std::string& ecarte : fixe_programmes_surs(surs))
    log_cle(__LINE__, "Err_Cmd_ProgrammeEcarte", ecarte.c_str());
  fixe_limites_courrier();

  LIB_repertoire(config_rep_bin().c_str());

  e.num_processus = numero_depuis_nom(nom);
  if (e.num_processus < 1) {
    log_cle(__LINE__, "Err_Daru_Process", nom.c_str());
    return -1;
  }
  e.nom_processus = nom;

  if (connecte_service(MODULE) != 0) return -1;
  if (enreg_processus() != 0) {
    sql_Deconnecte();
    return -1;
  }
  // One engine per number on a base, whatever its name (zivuze-1 and
  // zivuze-01 are both engine 1): the number names its input rows, its
  // work files and its spooler, which its start cleans up.
  if (verrou_service(MODULE, "zivuze#" + std::to_string(e.num_processus), nom_programme()) != 0) {
    sql_Deconnecte();
    return -1;
  }
  // Without its box (the name taken) the engine only checks.
  ouvre_reveil(reveil_moteur(e.num_processus));
  // The engine's name is now taken. This run's mark first, so that another
  // engine of this number starting beside it sees it going; then an X.400
  // spooler an ended run left is ended, and the work files of this
  // engine's ended runs go, never those of a run still going.
  marque_travail(e.num_processus);
  p7_nettoie_precedents(e.num_processus);
  nettoie_travail_lignes(e.num_processus);
  nettoie_travail(e.num_processus, p7_termine_run);
  // Nothing its commands and scripts started outlives the engine. The
  // engine's program also reaps what they leave orphaned; the engine run
  // inside another program (tests) leaves that program's orphans to it.
  const int veille = nom_service().empty() ? PROC_veille_fin() : PROC_devient_faucheur();
  if (veille != 0) log_cle(__LINE__, "Err_Cmd_Faucheur", std::strerror(errno));
  init_python();
  return 0;
}

int enreg_processus() {
  EtatMoteur& e = etat();
  e.rep_commun.clear();
  e.rep_bib.clear();
  e.rep_stockage.clear();
  e.mode_stockage = 1;
  oublie_noms_stockes();

  if (lit_vizivero() != 0) return -1;
  std::string version;
  if (lit_processus(&version) != 0) return -1;
  e.rep_bib = FIC_chemin("", e.rep_commun, "bin", "");
  if (demarre_processus_service(MODULE, nom_programme(), version, VERSION_MOTEUR) != 0) return -1;
  e.nom_pris = true;
  return 0;
}

int init_python() {
  EtatMoteur& e = etat();
  if (!Py_IsInitialized()) {
    // No signal handlers: the service shell owns SIGINT and SIGTERM.
    Py_InitializeEx(0);
  }
  e.python_demarre = true;

  const std::string rep_python_cnf = lit_general("RepPython");
  const std::string rep_python = rep_python_cnf.empty()
                                     ? (rep_programme().empty() ? std::string(SYS_rep_exe()) : rep_programme())
                                     : rep_python_cnf;
  std::string zip = lit_general("NomPythonZip");
  if (zip.empty()) zip = "python26.zip";

  const std::string chemin_zip = FIC_chemin("", rep_python, zip, "");
  const std::string pythonpath = chemin_zip + ":" + rep_python + ":" + e.rep_bib;
  setenv("PYTHONPATH", pythonpath.c_str(), 1);
  // Only a configured Python directory can be a Python home: the program's
  // directory is not one, and pointing the interpreters the engine starts at
  // it would make them fail at start-up.
  if (!rep_python_cnf.empty()) setenv("PYTHONHOME", rep_python.c_str(), 1);

  // Paths go into sys.path as objects, never through source text.
  PyObject* chemin = PySys_GetObject("path");  // borrowed
  if (chemin && PyList_Check(chemin)) {
    for (const std::string* p : std::initializer_list<const std::string*>{&chemin_zip, &rep_python, &e.rep_bib}) {
      PyObject* s = PyUnicode_DecodeFSDefaultAndSize(p->data(), static_cast<Py_ssize_t>(p->size()));
      if (s) {
        PyList_Append(chemin, s);
        Py_DECREF(s);
      } else {
        PyErr_Clear();
      }
    }
  }
  return 0;
}

int cycle_moteur() {
  EtatMoteur& e = etat();
  // Counted before any handler looks at its rows: a row that comes while
  // they run wakes the idle sleep that may follow. The configuration stamp
  // comes with it, read before the list of activities, which is read
  // again only when the stamp moved.
  releve_attente(e.num_processus, e.lissage_charge != 0);
  const int nb = charge_activites_version(e.num_processus, version_releve());
  if (nb < 0) return -1;
  releve_apres_chargement();

  int traites = 0;
  // A stop asked meanwhile ends the cycle at the next activity: the service
  // shell then ends the engine.
  if (e.lissage_charge != 0) {
    int fin = 0;
    do {
      const int r = lissage_charge(e.num_processus, fin);
      if (r < 0) return r;
      traites += r;
    } while (!fin && !arret_signale());
  } else if (nb_activites() > 0) {
    int fin = 0;
    do {
      const int r = lance_activite_suivante(e.num_processus, fin);
      if (r < 0) return r;
      traites += r;
    } while (!fin && !arret_signale());
  }
  if (traites > 0) return 0;
  dort_dixiemes(e.delai_cycle);
  return 0;
}

int fin_moteur() {
  EtatMoteur& e = etat();
  ferme_reveil();
  // The name goes back before the session ends: the server frees a
  // session's locks only once it has seen it end, and the engine started
  // again at once would find its own name taken.
  if (fin_processus_service(MODULE, nom_programme()) == 0 && e.nom_pris) {
    libere_verrou_service(MODULE, nom_programme());
    libere_verrou_service(MODULE, "zivuze#" + std::to_string(e.num_processus));
  }
  e.nom_pris = false;
  // The interpreter is finalised also when the update failed (database
  // lost): that flushes what scripts printed and releases its memory.
  if (e.python_demarre) {
    if (Py_IsInitialized()) Py_FinalizeEx();
    e.python_demarre = false;
  }
  const int rc = sql_Deconnecte();
  if (rc != 0) log_cle(__LINE__, "Err_Sql_Deconnexion", sql_TexteErreur(rc));
  return rc;
}
