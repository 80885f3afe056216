// PeSIT collectors COLPESIT (28) and COLHELIOSPESIT (51): the same
// collection on the tables of either type.
#pragma once

// Runs the pending rows of type tac_num: the number of sessions run, or -1.
int lecture_colpesit(int num_proc, int tac_num);
