// A small protocol library for the loader's tests. Copied under several
// file names: each name finds its own "<NAME>_initialise" here.
#include <cstdio>

#include "bibliotheque.h"

// Defines one complete library per name: # turns the name into text and ## pastes it into
// identifiers. The counter goes up at each initialise call and is visible both through the
// compte_init function and in the version, "ZQESSAI 1.1" after the first. The entry point is
// extern "C" with default visibility so that it can be found under its plain name, while the rest
// stays private to this file.
#define ESSAI_BIBLIOTHEQUE(NOM)                                                       \
  namespace {                                                                         \
  int NOM##_appels = 0;                                                               \
  int NOM##_compte_init() { return NOM##_appels; }                                    \
  int NOM##_envoie_fichier() { return 42; }                                           \
  FonctionProtocole NOM##_table[] = {                                                 \
      {#NOM "_envoie_fichier", reinterpret_cast<void*>(&NOM##_envoie_fichier)},       \
      {#NOM "_compte_init", reinterpret_cast<void*>(&NOM##_compte_init)},             \
      {nullptr, nullptr}};                                                            \
  }                                                                                   \
  extern "C" __attribute__((visibility("default"))) int NOM##_initialise(             \
      FonctionProtocole** table, char*, char* version) {                              \
    ++NOM##_appels;                                                                   \
    *table = NOM##_table;                                                             \
    std::snprintf(version, LIB_TAILLE_VERSION, "%s 1.%d", #NOM, NOM##_appels);        \
    return 0;                                                                         \
  }

// Names are in upper case because the loader builds the initialise name that way. B00 to B19 fill
// the 20 entries, and B20 is the one too many.
ESSAI_BIBLIOTHEQUE(ZQESSAI)
ESSAI_BIBLIOTHEQUE(B00)
ESSAI_BIBLIOTHEQUE(B01)
ESSAI_BIBLIOTHEQUE(B02)
ESSAI_BIBLIOTHEQUE(B03)
ESSAI_BIBLIOTHEQUE(B04)
ESSAI_BIBLIOTHEQUE(B05)
ESSAI_BIBLIOTHEQUE(B06)
ESSAI_BIBLIOTHEQUE(B07)
ESSAI_BIBLIOTHEQUE(B08)
ESSAI_BIBLIOTHEQUE(B09)
ESSAI_BIBLIOTHEQUE(B10)
ESSAI_BIBLIOTHEQUE(B11)
ESSAI_BIBLIOTHEQUE(B12)
ESSAI_BIBLIOTHEQUE(B13)
ESSAI_BIBLIOTHEQUE(B14)
ESSAI_BIBLIOTHEQUE(B15)
ESSAI_BIBLIOTHEQUE(B16)
ESSAI_BIBLIOTHEQUE(B17)
ESSAI_BIBLIOTHEQUE(B18)
ESSAI_BIBLIOTHEQUE(B19)
ESSAI_BIBLIOTHEQUE(B20)

// A library whose initialise function hands out no table.
extern "C" __attribute__((visibility("default"))) int ZQVIDE_initialise(FonctionProtocole**,
                                                                       char*, char* version) {
  // The table address is left untouched, so the loader's field keeps the null it was reset to.
  std::snprintf(version, LIB_TAILLE_VERSION, "vide");
  return 0;
}
