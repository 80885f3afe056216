// The file reader, phase 1 of a translation: reads a data file by a compiled
// format description (".sto"), checks it segment by segment and element by
// element, and writes the tree file (".lec") of the groups and segments
// found and the value file (".don") of the kept element values, which the
// rule interpreter walks. Module LEC. One reader at a time per process.
//
// Matching is greedy: a group or segment is repeated while its occurrences
// match, and an occurrence that fails is discarded whole (its data is read
// again by the next node of the level); nothing else is ever undone.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "erreurs_trad.h"

// Longest capture value (sender, recipient, object, reference, application
// data 1 to 5) and the capture mode's buffer of one segment's values.
inline constexpr int LONGUEUR_CAPTURE = 50;
inline constexpr int TAILLE_TAMPON_CAPTURE = 8000;
// The window an element is read through: an element that still needs more
// data after this many bytes gives 61.
inline constexpr int TAILLE_FENETRE_LECTURE = 10000;
// Deepest nesting of groups a description may have: a guard against a
// description whose groups contain themselves (the interpreter walks at
// most 19 levels below the top one).
inline constexpr int PROFONDEUR_MAX_LECTURE = 64;

// Reads data (from debut) by the description, recreates the tree and value
// files and, when a trace path is given (not null nor empty), the trace.
// *consomme receives the data bytes accepted; *resultat (when not null) the
// result text "%04d %-20.20s %-39.39s". 0 on success, else the code.
int lec_fichier(const char* donnees, int64_t debut, const char* description, const char* arbre,
                const char* valeurs, const char* trace, int64_t* consomme, std::string* resultat);

// Capture form, for cutting an application file into messages: no trace, no
// element entries; the values of elements whose usage is E, D, O, R, 1 to 5
// land in captures[0..8] (cut at 50 characters, the last occurrence wins).
// Always 0: the outcome is in message and code (code empty on success).
int lec_fichier_capture(const char* donnees, int64_t debut, const char* description,
                        const char* arbre, const char* valeurs, int64_t* consomme,
                        std::array<std::string, 9>& captures, std::string& message,
                        std::string& code);

// Releases the data file kept mapped for a call that goes on in it.
void lec_libere_donnees();

// Forgets the continuation memory (tests).
void lec_reinitialise();
