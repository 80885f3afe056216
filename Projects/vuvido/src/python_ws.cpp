// Embedded Python and the web-service call.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python_ws.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "config.h"
#include "fichier.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "vuvido";

// The call: the address and the time-out are names of the namespace.
constexpr const char* SCRIPT_APPEL =
    "import urllib.request\n"
    "try:\n"
    "    urllib.request.urlopen(adresse, timeout=delai).close()\n"
    "except Exception:\n"
    "    pass\n";

struct EtatPython {
  bool demarre = false;
  PyThreadState* principal = nullptr;
  std::shared_ptr<std::atomic<bool>> appel_en_cours;
  int delai = 30;
  int nb_appels = 0;
};

EtatPython& etat() {
  static EtatPython e;
  return e;
}

bool appel_actif() {
  const auto& f = etat().appel_en_cours;
  return f && f->load();
}

void execute_appel(const std::string& adresse, int delai) {
  PyGILState_STATE g = PyGILState_Ensure();
  PyObject* espace = PyDict_New();
  if (espace) {
    PyDict_SetItemString(espace, "__builtins__", PyEval_GetBuiltins());
    PyObject* a = PyUnicode_DecodeLatin1(adresse.data(), static_cast<Py_ssize_t>(adresse.size()),
                                         "replace");
    PyObject* d = PyLong_FromLong(delai);
    if (a && d && PyDict_SetItemString(espace, "adresse", a) == 0 &&
        PyDict_SetItemString(espace, "delai", d) == 0) {
      PyObject* r = PyRun_String(SCRIPT_APPEL, Py_file_input, espace, espace);
      Py_XDECREF(r);
    }
    Py_XDECREF(a);
    Py_XDECREF(d);
    Py_DECREF(espace);
  }
  if (PyErr_Occurred()) PyErr_Clear();
  PyGILState_Release(g);
}

}  // namespace

int init_python() {
  EtatPython& e = etat();
  if (e.demarre) return 0;
  if (e.principal) {
    // Left running by a stop that could not finish it: still usable.
    e.demarre = true;
    return 0;
  }
  const std::string rep = lit_general("RepPython");
  std::string zip = lit_general("NomPythonZip");
  if (zip.empty()) zip = "python26.zip";

  PyConfig config;
  // Isolated: no environment variables, no user site, and the signal
  // handlers stay the service shell's.
  PyConfig_InitIsolatedConfig(&config);
  PyStatus s = PyStatus_Ok();
  if (!rep.empty()) s = PyConfig_SetBytesString(&config, &config.home, rep.c_str());
  if (!PyStatus_Exception(s)) s = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(s)) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_NMF_Python"), s.err_msg ? s.err_msg : "");
    return -1;
  }
  if (!rep.empty()) {
    const std::string archive = FIC_chemin("", rep, zip, "");
    if (FIC_inexistant(archive.c_str()) == 0) {
      PyObject* chemin = PySys_GetObject("path");  // borrowed
      PyObject* a = PyUnicode_DecodeFSDefault(archive.c_str());
      if (chemin && a) PyList_Insert(chemin, 0, a);
      Py_XDECREF(a);
      if (PyErr_Occurred()) PyErr_Clear();
    }
  }
  e.principal = PyEval_SaveThread();
  e.demarre = true;
  return 0;
}

void fin_python() {
  EtatPython& e = etat();
  if (!e.demarre) return;
  e.demarre = false;
  // A call that is still waiting for its server keeps the interpreter: it
  // ends with the process.
  if (!attend_appel_url(2000)) return;
  PyEval_RestoreThread(e.principal);
  e.principal = nullptr;
  Py_FinalizeEx();
}

void appel_url(const char* adresse) {
  EtatPython& e = etat();
  ++e.nb_appels;
  if (!e.demarre || appel_actif()) return;
  auto drapeau = std::make_shared<std::atomic<bool>>(true);
  const std::string a = adresse ? adresse : "";
  const int delai = e.delai;
  try {
    std::thread([drapeau, a, delai]() {
      execute_appel(a, delai);
      drapeau->store(false);
    }).detach();
    e.appel_en_cours = drapeau;
  } catch (const std::system_error& ex) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_NMF_Python"), ex.what());
  }
}

void fixe_delai_appel_url(int secondes) { etat().delai = secondes > 0 ? secondes : 30; }
int nb_appels_url() { return etat().nb_appels; }
void reset_appels_url() { etat().nb_appels = 0; }

bool attend_appel_url(int ms) {
  // A wait for a real thread: real time, whatever the program's clock says.
  const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (appel_actif()) {
    if (std::chrono::steady_clock::now() >= fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

#if defined(__SANITIZE_ADDRESS__)
// The interpreter keeps some of its own allocations past its finalization,
// and all of them, those of its ssl module included, when a call still runs
// at the stop: the interpreter's objects live in arenas that the leak
// checker does not scan. Not ours to report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython3\nleak:libcrypto.so\nleak:libssl.so\n";
}
#endif
