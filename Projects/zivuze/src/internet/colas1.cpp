// AS1 mail collector (COLAS1): the collector of colsmime.cpp on the AS1
// tables and numbers. A mail that cannot be decrypted or verified is
// refused with S_RESULT 3 and, when the sender asked for one, gets an
// acknowledgement that says so.
#include "activite.h"
#include "courriel.h"

int entree_COLAS1(int num_proc) { return courriel::entree_collecte(courriel::Canal::as1, num_proc); }
