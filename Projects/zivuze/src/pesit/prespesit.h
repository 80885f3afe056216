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

// Runs the pending rows of type tac_num created by the call's start (with
// volume, the volume columns too): the number of rows handled, or -1.
int lecture_prespesit(int num_proc, int tac_num, bool volume);

// Seconds a row whose transfer has an unknown outcome waits before it is
// asked for again.
inline constexpr int DELAI_ISSUE_INCONNUE = 60;
// Hours after its transfer (E_DATEPI13) past which a row whose outcome is
// still not known is no longer asked for: it ends, saying so.
inline constexpr int HEURES_ISSUE_INCONNUE = 72;
// A transfer whose outcome is not known (a sending the partner may hold, a
// file stored whose end the partner may not know): its input row (E_ID
// e_id, its identifier recorded) stays pending, its creation date moved
// DELAI_ISSUE_INCONNUE seconds on, so that a later run asks for it again
// under that identifier; E_DATEPI13 is set to now when the row has none.
// With a note (a message key), the tracking entry of the row's document
// gets state 3 and that note, once. 0; 1 when the transfer is
// HEURES_ISSUE_INCONNUE old: nothing changed, the caller ends the row; -1.
int attend_issue(const ligne::Famille& f, int e_id, const char* note = nullptr);
// A row that waits for another one (E_ID e_id): its creation date moved
// DELAI_ISSUE_INCONNUE seconds on. 0 or -1.
int differe_ligne(const ligne::Famille& f, int e_id);
// In the transaction under way: the tracking entry of the current row's
// document gets state 3 and, once, the text of the message key note in
// brackets after its label. 0 or -1 (logged under module; the caller rolls
// back).
int note_suivi(const char* module, const char* note);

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
