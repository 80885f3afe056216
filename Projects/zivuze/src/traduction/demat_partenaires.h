// Invoicing parties of the dematerialisation: who sent the interchange, who
// bills whom, the registered partner pair of each invoice and the one
// partner (or common group) that owns the flux on each side.
//
// "Outcome in the error" functions return 0 and leave the error number and
// message in erreur/message (erreur 0: found); -1 is a database failure,
// logged under module demat.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "demat.h"

// Longest group chain: the partner and 29 groups.
inline constexpr int DEMAT_CHAINE_MAX = 30;

// A query of the first row of one table: columns and integer equalities,
// built by the SQL layer in the dialect of the database.
struct RequeteDemat {
  const char* table;
  std::vector<const char*> colonnes;
  std::vector<std::pair<const char*, int>> egalites;
};
// Runs it and reads the first row's columns. 0 a row, 1 none, -1 failure
// (logged with detail).
int demat_premiere_ligne(const RequeteDemat& requete, std::vector<std::string>& cols, const char* detail);
// Its statement text for the current database kind ("" when it cannot be built).
std::string demat_texte_requete(const RequeteDemat& requete);
// "2026-12-14 16:00:00" -> "20261214160000"; empty stays empty.
std::string demat_chiffres(const std::string& date);

// PAR_NOM of an active partner of the customer. 0 found, 1 not, -1.
int demat_nom_partenaire(int clt_id, int par_id, std::string& nom);
// GRP_ID of a partner whatever its customer (a missing row: no group). 0 or -1.
int demat_groupe(int par_id, int* grp_id);

// Partner pair of a and b (PART_TO_PART, PTP_HISTO 0, either direction),
// climbing the group chains of both. 0 found (*pa, *pb the pair's partners
// standing for a and b; the pair's status and dates in the state), 1 not
// found, -1.
int determine_part_2_part(EtatDemat& etat, int a, int b, int* pa, int* pb);

// First entry of x's group chain that is in y's chain: *x becomes it;
// none: 187001. 0 (outcome in erreur) or -1 (missing partner, endless chain).
int groupe_commun(int* x, int y, int& erreur, std::string& message);

// The flux's partner of side 1 (billed-to) or 2 (billed-by). 0 or -1.
int determine_partenaire(const EtatDemat& etat, int cote, int* partenaire, int& erreur,
                         std::string& message);

// Identifies the interchange's parties, reads [RECAP] of each entry's
// parameter file and finds each invoice's partner pair. 0 (outcome in
// erreur) or -1.
int lecture_recap(EtatDemat& etat, int& erreur, std::string& message);
