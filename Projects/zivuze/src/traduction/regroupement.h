// Entry shared by the grouping activities GRPEDI and GRPAPP: the pending
// input rows of the engine that share the step, the format, the two
// partners and the test flag form a group; a group is due when it holds
// E_NB_MAX rows or when E_TIMEOUT seconds have passed since its oldest row
// (at once when that date cannot be read).
#pragma once

#include <string>
#include <vector>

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

// Ends a group whose rows (E_ID in ids, not empty) were read in the open
// transaction: with code 0 the grouped file is stored (a refusal gives
// numerr_stockage and the store's message), then one result row is written
// (success: the file, S_NBRE_MSG and Msg_Trt_Regroupe; else S_RESULT 4 with
// code and libelle), every row is marked done with its S_ID, and the
// transaction is committed. 0, or -1 (logged under module; the caller rolls
// back).
int termine_groupe(const char* module, const std::string& entree, const std::string& sortie, int num_proc,
                   const std::vector<int>& ids, const std::string& fichier, int numerr_stockage, int code,
                   std::string libelle);
