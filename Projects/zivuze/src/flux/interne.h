// Internal hand-over of files between fluxes, through table INTERNE:
//   DEPINT (type 20) deposits the input row's file for one to five receiving
//   partners named by their identifiers (one INTERNE row per receiver,
//   ETATTRAIT 0 waiting);
//   COLINT (type 22) collects the waiting rows of its customer and format
//   whose sender and receiver belong to the partners (or partner groups) of
//   its input row, one result row per file.
// The file stays in the file store: only its FIC_ID and the routing data
// travel.
//
// A waiting row is collected by one engine only: it is claimed by an UPDATE
// of ETATTRAIT from 0 to 1, and its result row is written only when that
// update changed exactly one row (another engine that claimed it first keeps
// it).
//
// Log lines carry the module "depint" or "colint".
#pragma once

#include <array>
#include <string>

#include "activite.h"

// Handlers: the number of input rows handled, or -1 (the engine stops).
int entree_DEPINT(int num_proc);
int entree_COLINT(int num_proc);

// Identifiers of receivers (E_DEST_1..5) and application data
// (E_DON_APP_1..5) of a DEPINT row.
inline constexpr int NB_DEST_INTERNE = 5;
// Longest identifier and application data kept; longer values are cut.
inline constexpr std::size_t TAILLE_DEST_INTERNE = 50;
inline constexpr std::size_t TAILLE_DON_APP_INTERNE = 255;
using TextesInterne = std::array<std::string, NB_DEST_INTERNE>;

// DEPINT work for the current input row (evenement_courant()), in one
// transaction: every non-empty identifier must name an active partner of
// the customer (else error row 72002 and nothing deposited; none at all:
// 72001); then one INTERNE row per partner and the success row. 0 when the
// row was ended with its result row, -1 on failure (rolled back, logged).
int depose_interne(int num_proc, const TextesInterne& dest, const TextesInterne& don_app);

// COLINT work for the current input row, in one transaction. 0 or -1.
int collecte_interne(int num_proc);

// Writes one S_COLINT row for the current input row and marks that input row
// done. fic_id, par_emet_id, par_dest_id are written when not 0, the
// application data when given and not empty. 0 or -1 (logged).
int ecrit_sortie_colint(int num_proc, int s_result, int s_numerr, const std::string& libelle,
                        int fic_id, int par_emet_id, int par_dest_id,
                        const TextesInterne* don_app);

// Claims a waiting INTERNE row: ETATTRAIT 1 and DATETRAIT now, only when it
// is still waiting. 0 claimed, 1 no longer waiting (collected by another
// engine), -1 failure (logged).
int marque_interne_collecte(int int_id);
