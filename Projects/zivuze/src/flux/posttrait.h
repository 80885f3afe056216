// Post-processing checks (activity type 8, POSTTRAIT): before a produced
// file goes on, tells whether the same content already went through this
// step successfully within E_DELAI days, and whether its size lies within
// the row's bounds E_TAILLEMIN and E_TAILLEMAX (0 = no bound; both
// inclusive). A failed check is a warning (S_RESULT 3, S_NUMERR 10800): the
// file goes on. The first failing check decides: duplicate, then minimum,
// then maximum.
//
// The MD5 digest of the stored file is written to FIC_MD5 of every
// E_POSTTRAIT row of that file, whatever the outcome; only rows whose
// result was a success count as earlier passages. A stored file that
// cannot be read gives a warning naming it and leaves FIC_MD5 empty.
//
// Log lines carry the module "posttrait".
#pragma once

#include "activite.h"

// Handler: the number of input rows handled, or -1 (the engine stops).
int entree_POSTTRAIT(int num_proc);

// Work for the current input row: file fic_id of customer clt_id, step
// afx_id, window in days, the row's own size bounds. 0 when the row was
// ended with its result row, -1 on failure (rolled back, logged).
int traite_posttrait(int num_proc, int clt_id, int fic_id, int afx_id, int delai, int taille_min,
                     int taille_max);
