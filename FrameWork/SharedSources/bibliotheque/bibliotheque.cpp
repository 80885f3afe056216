/*
 * Keeps the process-wide table of loaded libraries and resolves their functions by name. Loads and
 * function lookups both go through trouve, which compares the lower-case name with the used
 * entries and otherwise opens the file, runs its initialise function and fills the first free
 * entry. LIB_cherche_fonction then searches the function table that the library handed out. The
 * directory, the trace buffer and the replacement error formats sit in the same single state, so a
 * directory or format must be set before the call it is to affect.
 */
#include "bibliotheque.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "fichier.h"
#include "vavivov.h"

namespace {

struct Etat {
  std::array<BibliothequeProtocole, LIB_NB_BIBLIOTHEQUES> entrees;
  std::string repertoire;
  // Handed to every initialise function; callers switch a library's trace on
  // through the library's own functions.
  char fichier_trace[256] = {};
  // Literal formats replacing Err_Lib_Max, Err_Lib_Chargement, Err_Lib_Fonction.
  std::string textes[3];
  // Kept apart from the text because an empty string is a valid replacement; only a null argument
  // brings the localised text back.
  bool textes_fixes[3] = {};
};

// Built on the first call, so it is ready even when used from another file's static initialiser.
Etat& etat() {
  static Etat e;
  return e;
}

// Cuts the text to size - 1 bytes and always terminates it. A null or zero-size output is ignored,
// which lets callers decline a result.
void copie(const std::string& texte, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  size_t n = texte.size() < size - 1 ? texte.size() : size - 1;
  std::memcpy(out, texte.data(), n);
  out[n] = '\0';
}

// The pointer returned for a replaced text points into the state and holds only until
// LIB_textes_erreur or LIB_reinitialise changes it.
const char* format_erreur(const char* cle) {
  static const char* const cles[3] = {"Err_Lib_Max", "Err_Lib_Chargement", "Err_Lib_Fonction"};
  const Etat& e = etat();
  for (int i = 0; i < 3; ++i)
    if (std::strcmp(cle, cles[i]) == 0 && e.textes_fixes[i]) return e.textes[i].c_str();
  return TexteLocal(cle);
}

// Both arguments are passed whatever the format uses, since snprintf ignores surplus ones. Null
// becomes "" because %s needs a real string; the result is cut at 1023 bytes.
std::string texte_erreur(const char* cle, const char* a = nullptr, const char* b = nullptr) {
  char tampon[1024];
  std::snprintf(tampon, sizeof tampon, format_erreur(cle), a ? a : "", b ? b : "");
  return tampon;
}

std::string minuscules(const char* s) {
  std::string r = s ? s : "";
  // The cast matters: tolower is undefined for a negative char, which bytes from 0x80 up can be.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string majuscules(const char* s) {
  std::string r = s ? s : "";
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Finds or loads a library; the entry number, or -1 with the error text.
int trouve(const std::string& minuscule, const std::string& majuscule, std::string& erreur) {
  Etat& e = etat();
  for (int i = 0; i < LIB_NB_BIBLIOTHEQUES; ++i)
    if (e.entrees[i].module != nullptr && minuscule == e.entrees[i].nom) return i;

  // The free entry is looked for before the file is opened, so a full table refuses a new library
  // without running any of its code.
  int libre = -1;
  for (int i = 0; i < LIB_NB_BIBLIOTHEQUES && libre < 0; ++i)
    if (e.entrees[i].module == nullptr) libre = i;
  if (libre < 0) {
    erreur = texte_erreur("Err_Lib_Max");
    return -1;
  }

  // The name becomes a file name in the library directory: nothing that
  // could lead elsewhere.
  if (minuscule.size() > LIB_TAILLE_NOM || !FIC_nom_simple(minuscule)) {
    erreur = texte_erreur("Err_Lib_Chargement", minuscule.c_str());
    return -1;
  }
  // An empty directory means the current one, never the system search path.
  const char* repertoire = e.repertoire.empty() ? "." : e.repertoire.c_str();
  void* module = DLL_charge(repertoire, minuscule.c_str(), "so");
  if (module == nullptr) {
    erreur = texte_erreur("Err_Lib_Chargement", minuscule.c_str());
    return -1;
  }
  std::string nom_init = majuscule + "_initialise";
  auto initialise = reinterpret_cast<FonctionInitialise>(DLL_fonction(module, nom_init.c_str()));
  if (initialise == nullptr) {
    DLL_libere(module);
    erreur = texte_erreur("Err_Lib_Fonction", nom_init.c_str(), minuscule.c_str());
    return -1;
  }

  // The entry counts as used once module is set, before initialise runs, so a load started from
  // inside initialise would take another entry.
  BibliothequeProtocole& b = e.entrees[libre];
  b = BibliothequeProtocole{};
  b.module = module;
  b.initialise = initialise;
  initialise(&b.table, e.fichier_trace, b.version);
  // The library wrote into both buffers itself, so the terminators are forced before either is
  // read as a string.
  b.version[LIB_TAILLE_VERSION - 1] = '\0';
  e.fichier_trace[sizeof e.fichier_trace - 1] = '\0';
  std::memcpy(b.nom, minuscule.data(), minuscule.size());
  b.nom[minuscule.size()] = '\0';
  return libre;
}

}  // namespace

int LIB_repertoire(const char* directory) {
  std::string d = directory ? directory : "";
  if (d.size() > LIB_TAILLE_REPERTOIRE) return -1;
  etat().repertoire = d;
  return 0;
}

const char* LIB_repertoire_courant() { return etat().repertoire.c_str(); }

// upper_name only serves to build the initialise name, so it has no effect when the library is
// already loaded.
int LIB_trouve(const char* lower_name, const char* upper_name, char* error, size_t error_size) {
  copie("", error, error_size);
  std::string erreur;
  int n = trouve(lower_name ? lower_name : "", upper_name ? upper_name : "", erreur);
  if (n < 0) copie(erreur, error, error_size);
  return n;
}

int LIB_charge(const char* name, std::string& version, std::string& error) {
  version.clear();
  error.clear();
  int n = trouve(minuscules(name), majuscules(name), error);
  if (n < 0) return -1;
  // Read from the entry, hence the text written at the first load, however often the library is
  // asked for.
  version = etat().entrees[n].version;
  return 0;
}

int LIB_charge(const char* name, char* version, size_t version_size, char* error,
               size_t error_size) {
  std::string v, e;
  int rc = LIB_charge(name, v, e);
  copie(v, version, version_size);
  copie(e, error, error_size);
  return rc;
}

void* LIB_cherche_fonction(const FonctionProtocole* table, const char* full_name,
                           const char* library_name, char* error, size_t error_size) {
  copie("", error, error_size);
  const char* nom = full_name ? full_name : "";
  if (table != nullptr) {
    // The first match wins when a name appears twice.
    for (const FonctionProtocole* f = table; f->nom != nullptr; ++f)
      if (std::strcmp(f->nom, nom) == 0) return f->fonction;
  }
  copie(texte_erreur("Err_Lib_Fonction", nom, library_name), error, error_size);
  return nullptr;
}

void* LIB_fonction(const char* name, const char* function, std::string& error) {
  error.clear();
  std::string minuscule = minuscules(name);
  std::string majuscule = majuscules(name);
  int n = trouve(minuscule, majuscule, error);
  if (n < 0) return nullptr;
  std::string complet = majuscule + "_" + (function ? function : "");
  char tampon[1024];
  void* f = LIB_cherche_fonction(etat().entrees[n].table, complet.c_str(), minuscule.c_str(),
                                 tampon, sizeof tampon);
  if (f == nullptr) error = tampon;
  return f;
}

void* LIB_fonction(const char* name, const char* function, char* error, size_t error_size) {
  std::string e;
  void* f = LIB_fonction(name, function, e);
  copie(e, error, error_size);
  return f;
}

const BibliothequeProtocole* LIB_entree(int number) {
  if (number < 0 || number >= LIB_NB_BIBLIOTHEQUES) return nullptr;
  // Free entries are returned as well; callers test module to tell them apart.
  return &etat().entrees[number];
}

void LIB_textes_erreur(const char* max, const char* chargement, const char* fonction) {
  Etat& e = etat();
  const char* v[3] = {max, chargement, fonction};
  for (int i = 0; i < 3; ++i) {
    e.textes_fixes[i] = v[i] != nullptr;
    e.textes[i] = v[i] ? v[i] : "";
  }
}

void LIB_reinitialise() {
  Etat& e = etat();
  for (auto& b : e.entrees) {
    // Function addresses and table pointers obtained earlier must not be used after this.
    if (b.module != nullptr) DLL_libere(b.module);
    b = BibliothequeProtocole{};
  }
  e.repertoire.clear();
  std::memset(e.fichier_trace, 0, sizeof e.fichier_trace);
  LIB_textes_erreur(nullptr, nullptr, nullptr);
}
