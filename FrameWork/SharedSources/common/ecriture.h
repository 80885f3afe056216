// Whether a file is still being written by another process.
#pragma once

#include <string>

// True while another process holds the file open for writing: a read lease
// (F_SETLEASE F_RDLCK, released at once) is refused then. Where no lease can
// be taken at all (not the owner, no CAP_LEASE, a network file system),
// nothing can be told: false. SIGIO is caught (a writer that opens the file
// while the lease is held signals the process).
bool FIC_ouvert_en_ecriture(const std::string& chemin);
