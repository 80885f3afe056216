// Application-file grouping (activity type 16, GRPAPP): the files waiting
// for the same step, format, partners and test flag are put end to end,
// byte for byte, when their group holds E_NB_MAX rows or its oldest row is
// E_TIMEOUT seconds old.
//
// Result numbers (S_NUMERR / S_RESULT 4); with any of them the grouped file
// is not stored and the rows read so far are done with the error row:
//   68001  the file store gave no identifier
//   68002  a file could not be extracted from the store
//   68003  appending a file failed
//
// Log lines carry the module "grpapp".
#pragma once

// Handler: the number of groups handled, or -1 (the engine stops).
int entree_GRPAPP(int num_proc);
// One group of at most `limite` rows (oldest first). 0 or -1.
int traite_grpapp(int afx_id, int for_id, int par_emet_id, int par_dest_id, int e_test, int limite,
                  int num_proc);
