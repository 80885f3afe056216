// Application-file splitting (activity type 15, DGRAPP): an application
// file holding several documents is cut into one stored file per message by
// a compiled format description (E_PARECL, ".sto" added when missing); each
// message gets a result row of S_DGRAPP with the emitter, receiver, object,
// reference and five application values captured while it was read. All or
// nothing for one input row.
//
// Result numbers (S_NUMERR / S_RESULT 4):
//   66001  the file store gave no identifier
//   66002  the application file could not be extracted from the store
//   66003  the reader took no byte of message n (it would never end)
//   67000  no message in the file (10 bytes or fewer)
//   67000 + c  the format reader stopped message n with code c (code
//          times 100 plus sub-code)
//
// Log lines carry the module "dgrapp".
#pragma once

#include <string>

// Handler: the number of input rows handled, or -1 (the engine stops).
int entree_DGRAPP(int num_proc);
// Splits the file of the current input row by the description parecl.
// 0 the row was ended, -1 failure (rolled back, the row stays pending).
int traite_dgrapp(int num_proc, const std::string& parecl);
