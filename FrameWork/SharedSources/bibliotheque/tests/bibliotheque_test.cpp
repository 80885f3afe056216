/*
 * Tests the loader against real shared objects: each test copies the test library into a temporary
 * directory under the names it needs, then loads it through the public functions. The fixture
 * empties the loader before and after each test, so entry numbers start at 0 and the library's own
 * call counters start afresh. Expected error texts are built from the same localised formats as
 * the loader uses, so the assertions do not depend on their wording.
 */
#include "bibliotheque.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "testsupport.h"
#include "vavivov.h"

namespace fs = std::filesystem;

namespace {

// Formats as the loader does, with the same buffer size, so even a long name gives the same text
// on both sides.
std::string formate(const char* cle, const char* a = "", const char* b = "") {
  char t[1024];
  std::snprintf(t, sizeof t, TexteLocal(cle), a, b);
  return t;
}

class Bibliotheque : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Old texts are dropped before the French file is read, so the suite does not depend on what
    // another suite loaded.
    ReinitialiseLocalisation();
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
  }
  void SetUp() override {
    // Must come before LIB_repertoire, because it also clears the directory.
    LIB_reinitialise();
    ASSERT_EQ(LIB_repertoire(rep_.str().c_str()), 0);
  }
  void TearDown() override { LIB_reinitialise(); }

  // Puts a copy of the test library in the directory under a file name.
  void installe(const std::string& nom_fichier) {
    // Overwriting is needed by NotALibrary, which first puts a text file under the same name.
    fs::copy_file(BIBLIOTHEQUE_ESSAI, rep_ / nom_fichier, fs::copy_options::overwrite_existing);
  }
  bool chargee(const std::string& nom_fichier) {
    // RTLD_NOLOAD gives a handle only if the file is already in memory. That handle adds a
    // reference, so it is closed at once; otherwise the check itself would keep the library
    // loaded.
    void* h = dlopen((rep_ / nom_fichier).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }

  hubtest::TempDir rep_{"bibliotheque"};
};

using FonctionEntier = int (*)();

TEST_F(Bibliotheque, EitherCaseLoadsOnceAndFindsTableEntry) {
  installe("zqessai.so");
  std::string erreur;
  void* f1 = LIB_fonction("zqessai", "envoie_fichier", erreur);
  ASSERT_NE(f1, nullptr) << erreur;
  EXPECT_EQ(erreur, "");
  void* f2 = LIB_fonction("ZQESSAI", "envoie_fichier", erreur);
  EXPECT_EQ(f1, f2);
  EXPECT_EQ(reinterpret_cast<FonctionEntier>(f1)(), 42);

  // A third spelling of the name must still reach the same entry; a count above 1 would mean that
  // initialise had run again.
  auto compte = reinterpret_cast<FonctionEntier>(LIB_fonction("ZqEssai", "compte_init", erreur));
  ASSERT_NE(compte, nullptr) << erreur;
  EXPECT_EQ(compte(), 1);  // initialise ran once

  const BibliothequeProtocole* b = LIB_entree(0);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b->module, nullptr);
  EXPECT_STREQ(b->nom, "zqessai");
  // The three spellings used a single entry, so the second one is still free.
  EXPECT_EQ(LIB_entree(1)->module, nullptr);
  EXPECT_EQ(LIB_entree(LIB_NB_BIBLIOTHEQUES), nullptr);
}

TEST_F(Bibliotheque, FunctionNameCaseMatters) {
  installe("zqessai.so");
  // Filled beforehand so that a call leaving the buffer alone would be noticed.
  char erreur[512] = "x";
  EXPECT_EQ(LIB_fonction("zqessai", "Envoie_fichier", erreur, sizeof erreur), nullptr);
  // The library part is put in upper case but the function part is kept as given, which is why
  // "Envoie_fichier" misses "envoie_fichier".
  EXPECT_EQ(std::string(erreur), formate("Err_Lib_Fonction", "ZQESSAI_Envoie_fichier", "zqessai"));
  EXPECT_NE(std::string(erreur).find("ZQESSAI_Envoie_fichier"), std::string::npos);
  EXPECT_EQ(LIB_fonction("zqessai", "inconnue", erreur, sizeof erreur), nullptr);
}

TEST_F(Bibliotheque, ChargeCopiesVersionOfFirstLoad) {
  installe("zqessai.so");
  char version[LIB_TAILLE_VERSION] = "vieux";
  char erreur[512] = "vieux";
  ASSERT_EQ(LIB_charge("ZQESSAI", version, sizeof version, erreur, sizeof erreur), 0);
  EXPECT_STREQ(version, "ZQESSAI 1.1");
  EXPECT_STREQ(erreur, "");
  ASSERT_EQ(LIB_charge("zqessai", version, sizeof version, erreur, sizeof erreur), 0);
  EXPECT_STREQ(version, "ZQESSAI 1.1");  // a second initialise would say 1.2

  // Five bytes leave room for four characters and the terminator, so "ZQESSAI 1.1" becomes "ZQES".
  char court[5];
  ASSERT_EQ(LIB_charge("zqessai", court, sizeof court, erreur, sizeof erreur), 0);
  EXPECT_STREQ(court, "ZQES");
}

TEST_F(Bibliotheque, MissingFileLeavesEntryFree) {
  std::string version = "x", erreur;
  EXPECT_EQ(LIB_charge("absente", version, erreur), -1);
  EXPECT_EQ(version, "");
  EXPECT_EQ(erreur, formate("Err_Lib_Chargement", "absente"));
  EXPECT_NE(erreur.find("absente"), std::string::npos);
  EXPECT_EQ(LIB_entree(0)->module, nullptr);

  // A later call tries again and succeeds once the file is there.
  installe("zqessai.so");
  EXPECT_EQ(LIB_charge("zqessai", version, erreur), 0);
  EXPECT_EQ(LIB_entree(0)->module != nullptr, true);
}

TEST_F(Bibliotheque, FixedTextsReplaceTheLocalisedOnes) {
  // Same argument order as the localised formats: the function name first, then the library name.
  LIB_textes_erreur("Plus de place", "Pas de %s", "Pas de %s dans %s");
  std::string version, erreur;
  EXPECT_EQ(LIB_charge("absente", version, erreur), -1);
  EXPECT_EQ(erreur, "Pas de absente");
  installe("zqessai.so");
  EXPECT_EQ(LIB_fonction("zqessai", "inconnue", erreur), nullptr);
  EXPECT_EQ(erreur, "Pas de ZQESSAI_inconnue dans zqessai");
  // Back to the localised texts.
  LIB_textes_erreur(nullptr, nullptr, nullptr);
  EXPECT_EQ(LIB_charge("absente", version, erreur), -1);
  EXPECT_EQ(erreur, formate("Err_Lib_Chargement", "absente"));
}

TEST_F(Bibliotheque, LibraryWithoutInitialiseIsUnloaded) {
  installe("zqsans.so");  // exports no ZQSANS_initialise
  std::string version, erreur;
  // The second round shows that a failed load leaves nothing behind: the file is tried again, with
  // the same error, and entry 0 is still free.
  for (int essai = 0; essai < 2; ++essai) {
    EXPECT_EQ(LIB_charge("zqsans", version, erreur), -1);
    EXPECT_EQ(erreur, formate("Err_Lib_Fonction", "ZQSANS_initialise", "zqsans"));
    EXPECT_FALSE(chargee("zqsans.so")) << essai;
    EXPECT_EQ(LIB_entree(0)->module, nullptr);
  }
}

TEST_F(Bibliotheque, NotALibrary) {
  // The file exists but is not a shared object, so opening it fails with the same text as a
  // missing file.
  hubtest::write_file(rep_ / "zqessai.so", "pas une bibliotheque");
  std::string version, erreur;
  EXPECT_EQ(LIB_charge("zqessai", version, erreur), -1);
  EXPECT_EQ(erreur, formate("Err_Lib_Chargement", "zqessai"));
  installe("zqessai.so");
  EXPECT_EQ(LIB_charge("zqessai", version, erreur), 0) << erreur;
}

TEST_F(Bibliotheque, TwentyFirstLibraryIsRefused) {
  std::string version, erreur;
  for (int i = 0; i < LIB_NB_BIBLIOTHEQUES; ++i) {
    char nom[8];
    std::snprintf(nom, sizeof nom, "b%02d", i);
    installe(std::string(nom) + ".so");
    ASSERT_EQ(LIB_charge(nom, version, erreur), 0) << nom << " " << erreur;
    // An empty upper-case name and a null error buffer are enough here, since the library is
    // already loaded. The number equals i because free entries are taken from the lowest up.
    EXPECT_EQ(LIB_trouve(nom, "", nullptr, 0), i);
  }
  // The file is valid and exports B20_initialise, so only the full table can explain the refusal.
  installe("b20.so");
  EXPECT_EQ(LIB_charge("b20", version, erreur), -1);
  EXPECT_EQ(erreur, TexteLocal("Err_Lib_Max"));
  EXPECT_FALSE(erreur.empty());
  EXPECT_FALSE(chargee("b20.so"));
  // Loaded ones are still found.
  EXPECT_NE(LIB_fonction("B19", "envoie_fichier", erreur), nullptr);
}

TEST_F(Bibliotheque, NullTableAnswersFunctionError) {
  installe("zqvide.so");
  std::string version, erreur;
  // Loading succeeds without a table; the error only appears when a function is asked for.
  ASSERT_EQ(LIB_charge("zqvide", version, erreur), 0);
  EXPECT_EQ(version, "vide");
  EXPECT_EQ(LIB_fonction("zqvide", "envoie_fichier", erreur), nullptr);
  EXPECT_EQ(erreur, formate("Err_Lib_Fonction", "ZQVIDE_envoie_fichier", "zqvide"));
}

TEST_F(Bibliotheque, ChercheFonctionInTable) {
  int a = 0, b = 0;
  // "X_b" appears twice with different addresses to show that the first entry is the one returned.
  const FonctionProtocole table[] = {{"X_a", &a}, {"X_b", &b}, {"X_b", &a}, {nullptr, nullptr}};
  char erreur[512];
  EXPECT_EQ(LIB_cherche_fonction(table, "X_b", "x", erreur, sizeof erreur), &b);
  EXPECT_STREQ(erreur, "");
  EXPECT_EQ(LIB_cherche_fonction(table, "X_B", "x", erreur, sizeof erreur), nullptr);
  EXPECT_EQ(std::string(erreur), formate("Err_Lib_Fonction", "X_B", "x"));
  EXPECT_EQ(LIB_cherche_fonction(nullptr, "X_a", "x", erreur, sizeof erreur), nullptr);
}

TEST_F(Bibliotheque, NamesCannotLeaveTheDirectory) {
  fs::create_directories(rep_ / "sous");
  // The file really exists in the subdirectory, so "sous/zqessai" is refused for its name and not
  // because nothing is there.
  installe("sous/zqessai.so");
  std::string version, erreur;
  // One character over the limit, 256 in all.
  const std::string long_nom(LIB_TAILLE_NOM + 1, 'a');
  for (const char* nom : {"sous/zqessai", "../zqessai", "zq\nessai", "", long_nom.c_str()}) {
    EXPECT_EQ(LIB_charge(nom, version, erreur), -1) << nom;
    EXPECT_EQ(erreur, formate("Err_Lib_Chargement", std::string(nom).c_str())) << nom;
  }
  EXPECT_EQ(LIB_repertoire(std::string(LIB_TAILLE_REPERTOIRE + 1, 'd').c_str()), -1);
}

}  // namespace
