// Translation activity (type 17, TRAD): each input row's stored file is read
// by a format description (phase 1) and translated by the matching rule
// file (phase 2); the output is stored as the step's result, with the
// sender, recipient, object, reference and application data that the rules
// worked out. Module "trad".
//
// Input row E_TRAD: E_PARTRA (path of the translation without extension:
// "<path>.sto" is the description, "<path>.tro" the rules; a trailing
// ".sto"/".STO" is cut; relative to RepTmp), E_EMET, E_DEST, E_OBJ, E_REF,
// E_DON_APP_1..5 (variables 30000 to 30008 of the rules, macros expanded
// for the row's customer, 50 characters, 64 for the object).
//
// Result row S_TRAD: the stored output (FIC_ID), S_RESULT 1 or 4 and
//   0       the rules' message, or phase 1's "%06ld segments conformes"
//   100000 + the reader's number   "Phase 1 : %.39s - %.20s"
//   110000 + the interpreter's code "Phase 2 : %.80s"
//   120000 + the rules' error number, the rules' message (nothing stored)
//   130001  the output could not be stored; 130002 the input not extracted
// and, whenever phase 2 ran, S_EMET, S_DEST, S_OBJ, S_REF, S_DON_APP_1..5
// from the rules' variables after the run.
//
// Work files "trad-<process number>" with the extensions in, lec, don and
// out in RepTmp; the tables folder of a run is "tab" in the customer's
// directory. Only database, customer, extraction-call and store-call
// failures stop the engine (-1); every translation failure is a row error.
#pragma once

#include <array>
#include <string>

// The nine texts of a row, E_EMET to E_DON_APP_5.
using TextesTrad = std::array<std::string, 9>;

int entree_TRAD(int num_proc);
// The work of the current input row, ended with its result row. 0 or -1.
int trad_fichier(int num_proc, const std::string& partra, const TextesTrad& textes);

// ---------------------------------------------------------------- shared with CONTROL

// Widths of the nine result columns S_EMET .. S_DON_APP_5 (and of the
// texts given to the rules).
inline constexpr std::size_t LARGEUR_TEXTE_TRAD = 50;
inline constexpr std::size_t LARGEUR_OBJET_TRAD = 64;
inline constexpr int TRAD_CODE_SORTIE = 130001;
inline constexpr int TRAD_CODE_EXTRACTION = 130002;

// E_PARTRA without a trailing ".sto" or ".STO" (when longer than four
// characters).
std::string chemin_traduction(std::string partra);

// The four work files of the engine, deleted by the destructor.
struct FichiersTrad {
  std::string in, lec, don, out;
  explicit FichiersTrad(int num_proc);
  ~FichiersTrad();
  FichiersTrad(const FichiersTrad&) = delete;
  FichiersTrad& operator=(const FichiersTrad&) = delete;
};

// Gives the nine texts to the rules (macros expanded, cut to their width).
void pose_textes_trad(const TextesTrad& textes);

// Outcome of the two phases over the extracted input.
struct IssueTrad {
  int code = 0;         // 0 success, else base + ... as above
  std::string libelle;  // S_LIBELLE
  bool phase2 = false;  // phase 2 ran: the variable columns are written
};
// Runs both phases and judges the rules' own error. base: 100000 for TRAD,
// 140000 for CONTROL (phase 2 is base + 10000, the rules' errors base +
// 20000). tables: the tables folder ("" none).
IssueTrad traduit_travail(const FichiersTrad& f, const std::string& traduction, const std::string& tables,
                          int base);

// Adds S_EMET .. S_DON_APP_5 from the rules' variables to a prepared
// result row. 0 or -1 (logged under module).
int colonnes_variables_trad(const char* module, int requete);
