// Form input (activity type 61, FORMULAIRE): every new input row (FIC_ID
// still empty) gets an empty form document from the file store; the user
// fills it in the administration front end. No result row is written and
// the input row stays pending.
#pragma once

#include "activite.h"  // entree_FORMULAIRE(int num_proc)

// The empty form document, 59 bytes, no line end, no byte-order mark.
inline constexpr char DOCUMENT_FORMULAIRE[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><databind></databind>";

// Sets FIC_ID of the current input row (evenement_courant()) in
// E_FORMULAIRE, when that row still has none, inside the caller's
// transaction. 0 attached; 1 the row no longer waits for a document (given
// one or removed meanwhile): nothing changed; -1 SQL failure (logged).
int attache_formulaire(int fic_id);
