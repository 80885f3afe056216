// Certification of interchanges (activity type 23, CERTIF): the input
// row's EDIFACT interchange is written to a work file, certified by the
// translation engine's certification service (data group followed by an
// AUTACK group signed by smart card or software key) and the certified
// interchange is stored as the step's result.
//
// E_NOMDLL names the card library, E_CODEPORT is the card holder's code
// (or the key's pass phrase): a secret, never logged, traced or copied
// into a result row.
//
// Work files in RepTmp: "certif-<process number>" with the extensions in,
// out, cert (the data group) and sign (the AUTACK group), left in place.
// Log lines carry the module "certif".
#pragma once

#include "activite.h"

inline constexpr int CERTIF_ERR_STOCKAGE = 64001;
inline constexpr int CERTIF_ERR_FICHIER = 64002;
inline constexpr int CERTIF_ERR_NOPJ = 64003;
inline constexpr int CERTIF_ERR_SERVICE = 65000;

// Handler: the number of input rows handled, or -1 (the engine stops).
int entree_CERTIF(int num_proc);
// Work for the current input row. 0 or -1.
int traite_certif(int num_proc, const char* nom_dll, const char* code_port);
