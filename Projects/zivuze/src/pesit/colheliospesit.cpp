// PeSIT collector COLHELIOSPESIT: COLPESIT on its own tables, so that a
// flux can address either.
#include "activite.h"
#include "activites.h"
#include "colpesit.h"

int entree_COLHELIOSPESIT(int num_proc) { return lecture_colpesit(num_proc, TAC_COLHELIOSPESIT); }
