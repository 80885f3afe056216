// PeSIT senders PRESPESIT (29) and PRESHELIOSPESIT (52), and the volume
// pacing of PRESHELIOSPESIT: files of one volume identifier may not exceed
// a number of bytes within a sliding window; a file that would is deferred
// by moving its input row's creation date forward.
#pragma once

#include <cstdint>
#include <string>

namespace ligne {
struct Famille;
}

// Runs the pending rows of type tac_num (with volume, only those created
// by the call's start, and the volume columns): the number of rows
// handled, or -1.
int lecture_prespesit(int num_proc, int tac_num, bool volume);

// Bytes sent successfully in the volume within the last n seconds; -1 when
// the query fails (logged).
int64_t volume_emis(const ligne::Famille& f, const std::string& volume, int secondes);
// When the file can go: now plus the shortest wait (to 10 s) after which
// the volume's bytes still within the window leave room for it, or the
// whole window. An Horodate.
std::string date_emission_volume(const ligne::Famille& f, const std::string& volume, int64_t taille,
                                 int64_t maximum, int secondes);
// Defers the current input row (row e_id) to date_emission_volume, notes
// the deferral on its tracking entry (state 3), in one transaction; no
// result row. 0 or -1.
int differe_emission(const ligne::Famille& f, int e_id, const std::string& volume, int64_t taille,
                     int64_t maximum, int secondes);

// Another row of a sender through the line client library (not the row
// e_id of the table entree) went under that transfer identifier lately: a
// restart under it could be answered with that row's file. 1, 0, or -1
// (logged).
int identifiant_envoi_pris(const std::string& entree, int e_id, uint32_t id);
