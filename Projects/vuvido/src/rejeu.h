// Replays: a REJEU request runs a step of a flux again for a file already
// handled. The step's work order (input row) goes back to pending, so that
// the engine runs it again, or its result row back to unhandled, so that
// the orchestrator routes it again; what the replay supersedes is marked
// replayed and a relaunched work order gets a new tracking row "Re:...".
#pragma once

#include <cstdint>

// Most document and presentation numbers one replay may supersede.
inline constexpr int NB_MAX_DOCUMENTS_REJEU = 1000;

// Carries out the due requests (REJ_ETAT 0, REJ_DATE up to now), ordered by
// SUI_ID. 1 when at least one was due, 0 when none, -1 on a failure (the
// failing request stays pending).
int traite_rejeux();
// One request in one transaction; a refused replay is no failure and
// marks the request handled like a replay. 0 or -1.
int rejoue_suivi(int32_t clt_id, int32_t sui_id, int32_t rej_id);
// Step context of a replay: the activity type of the step. 0, 1 when the
// step has no activity row any more (logged), or -1.
int lit_activite_rejeu(int32_t afx_id, int32_t* tac_num);
// Replays the input row E_ID = cle (mode 0) or the result row S_ID = cle
// (mode 1) of the step of the current context. 0 (replayed or refused) or
// -1.
int rejoue_ligne(int32_t clt_id, int32_t sui_id, int32_t typ_num, int32_t numero, int32_t cle,
                 int mode);
// Writes the relaunch's tracking row from the entry sui_id. 0 or -1.
int duplique_suivi(int32_t clt_id, int32_t sui_id);
