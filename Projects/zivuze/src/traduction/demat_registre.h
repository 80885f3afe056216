// Invoice register (TABLE_MATIERE) and the recapitulative list "demat.xml"
// of the archive, sealed by the MD5 in "sceau.txt" beside it; the register
// also serves the duplicate check.
#pragma once

#include <string>

#include "demat.h"

// Marks duplicates among the good invoices of FONC 9: a number met earlier
// in the interchange, or registered in the same direction without error
// with an invoice date of the same year. 0 or -1.
int controle_unicite(EtatDemat& etat, int& erreur);

// Checks the list's seal; a list changed outside the system gets an alarm
// row and element. 0, or -1 (seal unreadable: erreur 1; alarm not written).
int controle_sceau(EtatDemat& etat, int& erreur, std::string& message);

// Register rows, list elements and new seal of the interchange. 0 or -1
// (a file failure sets erreur 1 and its message).
int maj_recap(EtatDemat& etat, int& erreur, std::string& message);

// Paths of the list and its seal in the current archive.
std::string demat_chemin_liste(const EtatDemat& etat);
std::string demat_chemin_sceau(const EtatDemat& etat);

// Records a rejected reception: one summary row, committed at once so that
// it survives the rollback of the row, and one element in the list of the
// billed-to (else billed-by) party's archive. 0 (erreur 185009 when neither
// has an archive), or -1 (a file failure sets erreur 1 and its message).
int maj_recap_interchange(EtatDemat& etat, int& erreur, std::string& message);
