// Activity types: the number (TAC_NUM) and name of each of the 63 types.
// The name gives the type's input table "E_" + name and its result table
// "S_" + name. The same table serves the transfer engine and the flux
// orchestrator, so both always agree on the table of a type.
#pragma once

#include <string>

inline constexpr int NB_TYPES_ACTIVITE = 63;

// One activity type: number and name.
struct TypeActivite {
  int tac_num;
  const char* nom;
};
// The 63 types in TAC_NUM order, ended by {0, nullptr}.
extern const TypeActivite types_activite[NB_TYPES_ACTIVITE + 1];

// Name of a type; "" for a number the table does not hold.
const char* nom_activite(int tac_num);
// Input and result table names of a type ("E_" and "S_" alone for an
// unknown number).
void noms_tables_activite(int tac_num, std::string& table_entree, std::string& table_sortie);
void nom_table_sortie(int tac_num, std::string& table_sortie);
