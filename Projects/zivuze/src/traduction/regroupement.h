// Entry shared by the grouping activities GRPEDI and GRPAPP: the pending
// input rows of the engine that share the step, the format, the two
// partners and the test flag form a group; a group is due when it holds
// E_NB_MAX rows or when E_TIMEOUT seconds have passed since its oldest row
// (at once when that date cannot be read).
#pragma once

#include <string>

// Largest group: the list of the grouped rows' E_ID.
inline constexpr int NB_MAX_LIGNES_GROUPE = 10000;

// Handles one group of at most `limite` rows: 0 finished (result row
// written), -1 failure (its rows stay pending).
using TraiteGroupe = int (*)(int afx_id, int for_id, int par_emet_id, int par_dest_id, int e_test,
                             int limite, int num_proc);

// Reads the groups of the table, then hands each due one to traite with
// E_NB_MAX as the row limit (kept within 1..10000), again while the rows
// left are at least that limit. SQL failures are logged under module with
// the key cle_entree for the fetch. The number of groups handled, or -1.
int entree_regroupement(const char* module, int tac_num, const char* cle_entree, int num_proc,
                        TraiteGroupe traite);

// The row limit of a group: E_NB_MAX kept within 1..10000 (0 or less would
// never shrink the remainder, more would overrun the E_ID list).
int limite_groupe(int nb_max);
