// Alerts of a flux: the orchestrator chooses the alert type of the step's
// flux, or the customer's active type of the kind asked, then raises the
// alert with the shared alert code (an ALERTE row and a mail, no tracking
// text).
#pragma once

#include <cstdint>

// Alert kinds asked by the orchestrator (TYP_ALERTE.TAL_TYPE) and its
// levels (the values of S_RESULT).
inline constexpr int ALERTE_SYSTEME = 1;
inline constexpr int ALERTE_APPLICATION = 2;
inline constexpr int NIVEAU_AVERTISSEMENT = 3;
inline constexpr int NIVEAU_ERREUR = 4;

// Chooses the alert type (FLUX.TAL_ID of the step's flux when the step is
// not 0 and it names one, whatever that type's kind and state; otherwise
// the customer's first active type of the kind type_alerte) and raises the
// alert in the caller's transaction when en_transaction is not 0. 0, or -1
// when no type can be chosen or the alert fails (logged).
int alerte_flux(int32_t clt_id, int32_t afx_id, int32_t sui_id, int32_t type_alerte,
                int32_t niveau, int32_t erreur, const char* texte_erreur,
                const char* texte_detail, int en_transaction);
