// What the directory activities read of an outside command: the outcome in
// section `specif` of its result file, and the numbers of their parameter
// texts.
#pragma once

#include <string>

// Usual decimal conversion of a parameter text: leading blanks, an optional
// sign, then the leading digits; no digit gives 0. Bounded to int.
int nombre_parametre(const std::string& texte);

// A whole decimal integer (blanks around allowed); false for anything else.
bool entier_strict(const std::string& texte, int& valeur);

// Outcome read from a result file.
struct ResultatCommande {
  int cod_err = 0;        // 0 success, else the error number
  std::string lib_err;    // text of the outcome ("" when absent)
  int niveau = 4;         // S_RESULT for an error: NIV_ERREUR 1 to 4, else 4
};

// Reads cod_err, lib_err and NIV_ERREUR of section `section`. false when the
// file has no valid cod_err (absent, empty or not a number).
bool lit_resultat_specif(const std::string& fichier, const char* section, ResultatCommande& r);
