// Directory depositor (activity type 6, PRESFIC): writes the input row's
// stored file under a directory and a name built with macros, then can run
// an outside command on the delivered file and read its result file. One
// result row per input row.
//
// When the destination exists, E_MODEFCT "1" appends to it, "2" replaces
// it, anything else refuses (52001, nothing written); when it does not
// exist it is created. A created or replaced file is first written in full
// under a hidden work name ".presfic-<E_ID>.tmp" of the destination's
// directory, synced, then renamed to its name: a reader never
// sees a partial file (nor, after a crash, an empty one), a failed write
// leaves the previous file as it was, and a destination that appears
// meanwhile is never overwritten in refuse mode. The work file of a row
// that ends in error goes before its error row is committed; one left by a
// run cut short is written over, or removed, by the row's next run. An appended file is synced
// too, before the row that reports it is committed; an append that fails is
// cut back to the file's length before it. Appends to one file take turns
// (a lock on it), so that one never cuts or mixes with another's.
//
// Before the destination is touched, what is about to be done (the names,
// the work file's inode or the length before an append, the size) is
// committed on the input row (E_DEPOT), and again before the command
// starts; the commit that ends the row clears it. A row that finds it at
// its next run (the engine was killed in between) ends as delivered once
// when the destination holds the deposit as it was made, deposits it when
// nothing of it is there (an append cut halfway is taken back first; a file
// changed since at its length before the append is no such proof), and
// otherwise ends with a warning (52007 / 3, so an alert), nothing written
// or run again. Within a batch, files created or replaced without a command
// are placed in groups: one commit holds the group's records, each folder is
// synced once for the group, and the rows are committed after.
//
// Result numbers (S_NUMERR / S_RESULT):
//   0 / 1          delivered                 (Msg_Trt_Export, or lib_err)
//   52001 / 4      destination exists, refuse mode (Err_Trt_FichierExiste)
//   52002 / 4      the input row has no file (Err_Trt_NoExport)
//   52003 / 4      the file could not be written (store's message :path),
//                  or another append held it without moving on for 120 s
//   52002, 52003 / 4  command stopped at its time-out / not started (also
//                     a command line with E_MODE other than 1 or 2)
//   52004 / 4      the result file has no cod_err
//   52005 / 4      network share refused
//   cod_err / NIV_ERREUR (else 4)   the command reported an error
//   52007 / 3      a run cut short whose outcome cannot be told: the file
//                  is no longer as deposited (Err_Trt_DepotIncertain), or
//                  the command may have run (Err_Trt_CommandeIncertaine)
//   52008 / 4      a counter of the names was refused by a deadlock after
//                  the row's earlier work (Err_Mac_CptRefuse): nothing
//                  done, the row may run again as it is
// The delivered file stays in place when the command fails afterwards. A
// script line killed for the engine's stop leaves the row pending, its
// record back to the deposit alone: the next run finds the file in place
// and runs the command again.
//
// Log lines carry the module "presfic".
#pragma once

#include <string>

#include "activite.h"

// Handler: the number of input rows handled, or -1 (the engine stops). A
// stop request while it waits for another append, or during a script line,
// ends it with the rows left pending.
int entree_PRESFIC(int num_proc);

// Work for the current input row; `placement` is the row's E_DEPOT. 0 when
// the row was ended with its result row (or, within the handler's batch,
// waits in its group, ended when the group is placed), -1 on failure
// (rolled back, logged), 1 when it was left pending at a stop request
// (rolled back).
int depose_fichier(int num_proc, const std::string& repertoire, const std::string& nom_fichier,
                   const std::string& mode_fct, const std::string& commande,
                   const std::string& fic_res, int mode, int timeout, const std::string& login,
                   const std::string& mot_de_passe, const std::string& placement);
