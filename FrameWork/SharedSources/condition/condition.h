// Condition language of the matching rules, over the data of two sides of
// a match: A (the file sent) and R (the return).
//
// A condition is made of value macros joined by the binary operators "=",
// "<>", "<", ">", "&" (and), "|" (or), with "(" ")" and "!" (which negates
// everything that follows it). All binary operators have the same
// precedence and group to the right: a = b & c reads a = (b & c); write
// (a = b) & (c = d). Spaces are skipped before every token.
//
// Value macros (spaces allowed inside the braces):
//   #{DG_n,A}  #{DT_n,R}  #{DL_n,A}   data item n (1-5) of a side: the
//                step's data, the file head's, the current line's
//   #{DATECOUR[,+nU]}  now;  #{DATEPREC[,+nU]}  now less one day;
//   #{DATETRAIT,A[,+nU]}  the side's processing date; the optional shift is
//                a sign, one or two digits and M (30 days), J (day) or H
//                (hour); dates are 14-digit time stamps YYYYMMDDhhmmss
//   #{CONST,text}  the text itself (the spaces after the comma dropped,
//                those before the closing brace kept)
// Data values are trimmed of spaces, tabs, CR and LF at both ends.
//
// The macros are recognised with the regular-expression slots of the
// common library: pattern slots 1 to 5 and result slot 1 are overwritten.
//
// Single-threaded, like the regular-expression slots.
#pragma once

#include <array>
#include <memory>
#include <string>

// One side of a match: DG_1..DG_5, DT_1..DT_5, DL_1..DL_5 in this order,
// then the side's processing date (YYYYMMDDhhmmss; empty or invalid: the
// processing-date macro of that side gives an empty value).
struct DonneesRapprochement {
  std::array<std::string, 15> donnees;
  std::string date_trait;
};

// Kinds and codes of a node.
inline constexpr int COND_OPERANDE = 1;
inline constexpr int COND_OPERATEUR = 2;
inline constexpr int COND_EGAL = 1, COND_DIFFERENT = 2, COND_INF = 3, COND_SUP = 4, COND_ET = 5,
                     COND_OU = 6, COND_NON = 7;
inline constexpr int COND_DONNEE = 8, COND_DATETRAIT = 9, COND_DATECOUR = 10, COND_CONSTANTE = 11,
                     COND_DATEPREC = 12;

// A node of a parsed condition, owned by its tree.
struct NoeudCondition {
  int genre = 0;  // COND_OPERANDE or COND_OPERATEUR
  int code = 0;   // COND_EGAL..COND_NON, COND_DONNEE..COND_DATEPREC
  // Operand data.
  int famille = 0;  // data item: 1 DG, 2 DT, 3 DL
  int cote = 0;     // 1 A, 2 R
  int numero = 0;   // 1..5
  int signe = 1;    // date shift: 1 "+" (or none), 2 "-"
  int nombre = 0;   // 0..99
  int unite = 1;    // 1 month (or none), 2 day, 3 hour
  std::string texte;  // constant
  std::unique_ptr<NoeudCondition> gauche;
  std::unique_ptr<NoeudCondition> droite;  // also the operand of "!"
};

// Parses a condition from position debut. Returns the tree (null for an
// empty or blank text, on an error, or when nothing can be parsed there);
// fin is the position where parsing stopped: the text's length when the
// whole text is a condition, -1 after an error (message in erreur: the text
// of Err_Reg_Condition, Err_Reg_Parenthese, Err_Reg_Macro, Err_Reg_Impossible
// or Err_Reg_Execute with the position or the pattern). When parsing stops
// early without error, erreur holds the last attempt's message
// (Err_Reg_OpBinaire or Err_Reg_OpUnaire with the position). The caller owns
// the tree and frees it with cond_libere. Blanks after the last operand are
// part of the condition.
NoeudCondition* cond_analyse(const char* texte, std::string& erreur, int debut, int& fin);
// Frees a tree (null accepted). 0.
int cond_libere(NoeudCondition* arbre);

struct LibereCondition {
  void operator()(NoeudCondition* n) const { cond_libere(n); }
};
using ArbreCondition = std::unique_ptr<NoeudCondition, LibereCondition>;

// Evaluates a tree for the two sides: 1 true, 0 false (also for no tree).
// lignes is set to 1 when a DL item was read, and left as it is otherwise.
int cond_evalue(const NoeudCondition* arbre, const DonneesRapprochement& a, const DonneesRapprochement& r,
                int& lignes);

// Expands the macros of a label: 1 done; 0 for a "#{" that starts no macro
// (the output is then "Erreur pos %d : %s" with the position of the "#"
// counted from 1 and the text expanded so far); -1 when a pattern cannot be
// compiled or matched. A "#" that is not followed by "{" ends the expansion
// with the rest of the text unchanged.
int cond_valeur_macro(const char* entree, std::string& sortie, const DonneesRapprochement& a,
                      const DonneesRapprochement& r);
