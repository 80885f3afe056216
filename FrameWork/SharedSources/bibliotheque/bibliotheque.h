// Run-time library loader: protocol libraries (line client, XMO driver...)
// are loaded on first use from the library directory (RepBin), asked once
// for their table of named functions, then called through addresses looked
// up by name in that table. At most LIB_NB_BIBLIOTHEQUES libraries per
// process; a loaded library is never unloaded, so its initialise function
// runs once per process.
//
// A library named zqet5 is the file "zqet5.so" of the library directory. It
// exports "ZQET5_initialise" (FonctionInitialise below), which sets the
// table field to its FonctionProtocole table, ending with a null name, and
// fills the version buffer (LIB_TAILLE_VERSION bytes, terminator included).
// Table names are the library's name in upper case, "_" and the function's
// name ("ZQET5_envoie_fichier"), compared exactly, case included.
//
// Error texts are the localised texts, used as formats:
//   Err_Lib_Max         all entries in use (no argument)
//   Err_Lib_Chargement  the file cannot be loaded (library name)
//   Err_Lib_Fonction    initialise function or table entry missing
//                       (function name, library name)
// Nothing is logged here. One table per process, no lock.
#pragma once

#include <cstddef>
#include <string>

constexpr int LIB_NB_BIBLIOTHEQUES = 20;
constexpr size_t LIB_TAILLE_NOM = 255;       // characters of a library name
constexpr size_t LIB_TAILLE_REPERTOIRE = 255;
constexpr size_t LIB_TAILLE_VERSION = 512;   // version buffer, terminator included

extern "C" {

// One named function of a library's table; the table ends with nom == null.
struct FonctionProtocole {
  const char* nom;
  void* fonction;
};

// Exported by every library as "<NAME>_initialise": (address of the table
// field to set, trace-file name, version buffer of LIB_TAILLE_VERSION bytes).
// Its result is not used.
typedef int (*FonctionInitialise)(FonctionProtocole** table, char* fichier_trace,
                                  char* version);
}

// One entry of the loader's table; module == null marks a free entry.
struct BibliothequeProtocole {
  void* module = nullptr;
  FonctionInitialise initialise = nullptr;
  char nom[LIB_TAILLE_NOM + 1] = {};
  FonctionProtocole* table = nullptr;
  char version[LIB_TAILLE_VERSION] = {};
};

// Sets the directory libraries are loaded from (RepBin). A longer text than
// LIB_TAILLE_REPERTOIRE characters is refused: -1, nothing changed; else 0.
int LIB_repertoire(const char* directory);
// The directory set by LIB_repertoire ("" until set). Other libraries loaded
// at run time by file name (the VPN client library) are taken from it too.
const char* LIB_repertoire_courant();

// Loads the library (or finds it loaded) and copies its version text into
// version (at most version_size - 1 bytes). Both outputs are emptied first.
// 0, or -1 with the error text in error.
int LIB_charge(const char* name, char* version, size_t version_size, char* error,
               size_t error_size);
int LIB_charge(const char* name, std::string& version, std::string& error);

// Address of the table entry "<NAME>_<function>" of a library (name in
// either case), loading the library on first use; null with the error text.
void* LIB_fonction(const char* name, const char* function, char* error, size_t error_size);
void* LIB_fonction(const char* name, const char* function, std::string& error);

// Entry number of a library given its lower-case and upper-case names,
// loading it when needed; -1 with the error text.
int LIB_trouve(const char* lower_name, const char* upper_name, char* error,
               size_t error_size);

// Address of the entry of a table whose name equals full_name exactly; null
// with the text of Err_Lib_Fonction (full_name, library_name) when the table
// has none (or is null).
void* LIB_cherche_fonction(const FonctionProtocole* table, const char* full_name,
                           const char* library_name, char* error, size_t error_size);

// Read access to an entry (0 to LIB_NB_BIBLIOTHEQUES - 1), null outside.
const BibliothequeProtocole* LIB_entree(int number);

// Formats used in place of the three localised texts (same arguments), for
// a library that loads others without a localisation table of its own;
// null puts the localised text back.
void LIB_textes_erreur(const char* max, const char* chargement, const char* fonction);

// Unloads every library and frees every entry, directory emptied, texts
// localised again. For tests:
// programs never unload.
void LIB_reinitialise();
