// Whether a file is still being written by another process.
#pragma once

#include <string>

// True while another process holds the file open for writing: a read lease
// (F_SETLEASE F_RDLCK, released at once) is refused then. Where no lease can
// be taken at all (not the owner, no CAP_LEASE, a network file system),
// nothing can be told: false. SIGIO is caught (a writer that opens the file
// while the lease is held signals the process).
bool FIC_ouvert_en_ecriture(const std::string& chemin);

// Takes a file for this process: moves it to cible, never replacing, so that
// of two takers only one wins; a writer that opened it just before the move
// gets it back under its name. 1 taken (it is at cible); 0 not taken (gone,
// already taken, cible exists, held by a writer: errno says which, EBUSY for
// a writer); -1 a writer holds it and its name was taken meanwhile: it stays
// at cible.
int FIC_prend(const std::string& chemin, const std::string& cible);
