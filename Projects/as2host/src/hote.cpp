// AS2 server host: start-up, the interpreter thread and the stop.
#include "hote.h"

#include <Python.h>
#include <sys/resource.h>

#include <chrono>
#include <mutex>
#include <string>

#include "config.h"
#include "fichier.h"
#include "module_as2host.h"
#include "moteur.h"
#include "processus_bd.h"
#include "service.h"
#include "sql.h"
#include "threads.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "as2host";

// A quiet host proves its database session this often: a session lost
// meanwhile (killed, the server restarted, its idle time-out) ends the run
// at once, not with the next message answered 500.
constexpr auto PERIODE_CONTROLE_SESSION = std::chrono::seconds(5);

struct EtatHote {
  HandleThread serveur;
  bool lance = false;
  std::chrono::steady_clock::time_point prochain_controle{};
  std::string nom, rep;
};
EtatHote& etat() {
  static EtatHote e;
  return e;
}

void log_cle(int ligne, const char* cle, const char* detail) { log_erreur(MODULE, ligne, TexteLocal(cle), detail); }

// The server holds one descriptor per connection (and one per body being
// spooled): the soft limit of open files goes up to the hard one, which
// the package reads to bound its connections.
void leve_limite_fichiers() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == l.rlim_max) return;
  l.rlim_cur = l.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &l) != 0) log_cle(__LINE__, "Err_AS2_Serveur_Demarrage", "RLIMIT_NOFILE");
}

// Sets a text of the main module as a value (never as source text).
bool pose_texte(PyObject* globaux, const char* nom, const std::string& valeur) {
  PyObject* v = PyUnicode_DecodeFSDefaultAndSize(valeur.data(), static_cast<Py_ssize_t>(valeur.size()));
  if (!v) return false;
  const int rc = PyDict_SetItemString(globaux, nom, v);
  Py_DECREF(v);
  return rc == 0;
}

// The interpreter thread: starts the package, then finalising the
// interpreter waits for the package's own threads.
int serveur(void*) {
  EtatHote& e = etat();
  declare_module_as2host();
  init_python();
  PyObject* principal = PyImport_AddModule("__main__");  // borrowed
  PyObject* globaux = principal ? PyModule_GetDict(principal) : nullptr;
  if (!globaux || !pose_texte(globaux, "nom", e.nom) || !pose_texte(globaux, "rep", e.rep) ||
      PyRun_SimpleString("import libas2\nmain_thread = libas2.start_server(nom, rep)\n") != 0) {
    if (PyErr_Occurred()) PyErr_Clear();
    log_cle(__LINE__, "Err_AS2_Serveur_Demarrage", "libas2.start_server");
  }
  if (Py_IsInitialized()) Py_FinalizeEx();
  return 0;
}

}  // namespace

int init_as2host(int, char**) {
  EtatHote& e = etat();
  REP_raz();
  e.nom = !nom_service().empty() ? nom_service() : SYS_nom_exe();
  e.rep = !rep_programme().empty() ? rep_programme() : SYS_rep_exe();
  if (SYS_change_rep(e.rep.c_str()) != 0) log_cle(__LINE__, "Err_Rep_Courant", e.rep.c_str());
  const std::string cnf = fichier_cnf_programme(e.rep, e.nom);
  if (lit_config(cnf) != 0) return -1;
  fixe_nom_processus(e.nom);
  sql_FixeTypeBase(config_type_base());
  if (connecte_service(MODULE) != 0) return -1;
  // The engine's registration: VIZIVERO, the PROCESSUS row with the
  // directories of the file store, the one-instance lock.
  if (enreg_processus() != 0) {
    sql_inline_Deconnecte();
    return -1;
  }
  leve_limite_fichiers();
  demande_arret_as2host(false);
  return 0;
}

int execute_as2host() {
  EtatHote& e = etat();
  if (!e.lance) {
    e.lance = true;
    if (lance_thread(serveur, nullptr, e.serveur) != 0) return 1;
    e.prochain_controle = std::chrono::steady_clock::now() + PERIODE_CONTROLE_SESSION;
    return 0;
  }
  if (thread_termine(e.serveur) == 1) return 1;
  if (const auto maintenant = std::chrono::steady_clock::now(); maintenant >= e.prochain_controle) {
    e.prochain_controle = maintenant + PERIODE_CONTROLE_SESSION;
    controle_session_as2host();
  }
  return 0;
}

int fin_as2host() {
  EtatHote& e = etat();
  demande_arret_as2host(true);
  if (e.serveur) attend_fin_thread(e.serveur);
  e.serveur.reset();
  e.lance = false;
  arrete_service(MODULE, e.nom);
  return 0;
}

const char* description_as2host() { return TexteLocal("Msg_AS2_Desc"); }
