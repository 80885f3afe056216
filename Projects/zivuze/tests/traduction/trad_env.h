// Helpers of the translation engine tests: assembling sources and running
// the reader and the interpreter in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "assembleur.h"
#include "lec.h"
#include "testsupport.h"
#include "traduc.h"

namespace tradtest {

inline std::string description(const std::string& source) {
  std::string b, e;
  EXPECT_TRUE(trad_asm::assemble_description(source, b, e)) << e;
  return b;
}

inline std::string regles(const std::string& source) {
  std::string b, e;
  EXPECT_TRUE(trad_asm::assemble_regles(source, b, e)) << e;
  return b;
}

// A working folder with the files of one translation.
struct Atelier {
  hubtest::TempDir dir{"trad"};
  std::string donnees = (dir / "entree.dat").string();
  std::string sto = (dir / "format.sto").string();
  std::string tro = (dir / "regles.tro").string();
  std::string lec = (dir / "arbre.lec").string();
  std::string don = (dir / "valeurs.don").string();
  std::string trace = (dir / "lecture.trc").string();
  std::string sortie = (dir / "sortie.txt").string();
  std::string resultat;  // the reader's result text
  std::string rapport;   // the interpreter's error report
  int64_t consomme = 0;

  Atelier() { lec_reinitialise(); }
  // Reads data by the description (binary forms).
  int lit(const std::string& desc_binaire, const std::string& data, bool avec_trace = false) {
    hubtest::write_file(sto, desc_binaire);
    hubtest::write_file(donnees, data);
    return lec_fichier(donnees.c_str(), 0, sto.c_str(), lec.c_str(), don.c_str(),
                       avec_trace ? trace.c_str() : nullptr, &consomme, &resultat);
  }
  int traduit(const std::string& regles_binaire) {
    hubtest::write_file(tro, regles_binaire);
    return traduit_sans_table(tro.c_str(), lec.c_str(), don.c_str(), sortie.c_str(), &rapport);
  }
  std::string sortie_texte() const { return hubtest::read_file(sortie); }
};

}  // namespace tradtest
