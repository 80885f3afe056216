// Activity-type table of the orchestrator: the types that at least one
// engine runs (an activity with an engine number above 0), with the role
// and flag of each, reloaded at start-up and at the start of every pass.
// A cursor walks the table round-robin for the routing of result rows.
#pragma once

#include <cstdint>

// Entries of the table, the ending entry included: 127 types at most.
inline constexpr int NB_ENTREES_TYPES_ACTIVITE = 128;

// Roles of TYPE_ACT.TAC_ROLE that the orchestrator gives a meaning to.
inline constexpr int ROLE_COLLECTE = 1;
inline constexpr int ROLE_IDENTIFICATION = 2;
inline constexpr int ROLE_PRESENTATION = 4;
inline constexpr int ROLE_EMISSION = 5;  // presentation and sending

struct EntreeTypeActivite {
  int32_t tac_num;   // 0 ends the table
  int32_t tac_role;
  int32_t tac_flag;
};

// Reloads the table and puts the cursor on the first entry; 0, or -1 after
// logging (the table is then empty).
int charge_types_activite();
// TAC_ROLE / TAC_FLAG of a loaded type, -1 when the type is not loaded.
int role_type_activite(int tac_num);
int flag_type_activite(int tac_num);
// TAC_NUM at the cursor, then the cursor moves on; *boucle is 1 when the
// walk went back to the first entry (at once for an empty table, which
// gives 0), else 0.
int type_activite_suivant(int* boucle);
// Number of loaded types.
int nb_types_activite();
// TAC_NUM of the loaded entry at a rank (0 from the first), 0 past the end;
// the cursor does not move.
int type_activite_rang(int rang);
// Empties the table (tests).
void reset_types_activite();
