// Result codes of the translation engine, shared by the file reader, the
// element checks, the rule interpreter and their callers, and the layout of
// their result texts ("%04d %-20.20s %-39.39s": a number, a place, a cause).
#pragma once

#include <cstdint>
#include <string>

enum CodeTrad : uint16_t {
  TRAD_OK = 0,
  TRAD_MEMOIRE = 1,
  TRAD_LECTURE = 2,
  TRAD_ECRITURE = 3,
  TRAD_POSITION = 4,
  TRAD_PARAMETRE = 5,
  TRAD_DONNEE_NON_TROUVEE = 6,
  TRAD_SEGMENT_NON_TROUVE = 7,
  TRAD_ELEMENT_NON_TROUVE = 10,
  TRAD_FIN_FICHIER = 11,
  TRAD_OUVERTURE = 12,
  TRAD_TROP_GRAND = 13,
  TRAD_LONGUEUR_PARAMETRE = 14,
  TRAD_SEGMENT_TROP_GRAND = 15,  // also "more data needed" inside the checks
  TRAD_SYNTAXE = 16,
  TRAD_NON_IMPLEMENTE = 17,
  TRAD_DESC_SEGMENT = 18,
  TRAD_EXECUTION = 19,
  TRAD_NIVEAUX = 20,
  TRAD_ETIQUETTE = 21,
  TRAD_XML = 22,
  TRAD_PYTHON = 23,
  TRAD_DEPLONG = 30,
  TRAD_FIXE_TYPE = 31,
  TRAD_FIXE_COURT = 32,
  TRAD_FIXE_LONG = 33,
  TRAD_CTE_VALEUR = 34,
  TRAD_CTE_COURT = 35,
  TRAD_CTE_LONG = 36,
  TRAD_VAR_TYPE = 37,
  TRAD_VAR_LONG = 38,
  TRAD_OBLIGATOIRE_VIDE = 39,
  TRAD_FIN_MANQUANTE = 40,
  TRAD_GROUPE_VIDE = 50,
  TRAD_TROP_GROUPES = 51,
  TRAD_TROP_SEGMENTS = 52,
  TRAD_STRUCTURE = 60,
  TRAD_TAMPON = 61,
  TRAD_OUV_ENTREE = 70,
  TRAD_OUV_DESCRIPTION = 71,
  TRAD_OUV_INDEX = 72,
  TRAD_OUV_DONNEES = 73,
  TRAD_OUV_TRACES = 74,
  TRAD_SYSTEME = 90,
  TRAD_INCONNU = 65535,
};

// Rows of the code table (44 codes and the row of any other code).
inline constexpr int NB_CODES_TRAD = 45;
// The system error number and text that every system failure carries.
inline constexpr int ERR_SYS_FICHIER = 40;
inline constexpr const char* TEXTE_ERR_SYS_FICHIER = "Erreur fichier";

// The message of a code (the text of 65535 for a code not listed).
const char* texte_erreur_trad(int code);
// The index-th row of the table: 0, or -1 when index is outside 0..44.
int code_erreur_trad(int index, int* code, std::string* message);

// "%04d %-20.20s %-39.39s".
std::string texte_resultat_trad(int nombre, const std::string& lieu, const std::string& cause);
