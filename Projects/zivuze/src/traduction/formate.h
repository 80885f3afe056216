// Output side of the rule interpreter: output formats (trimming, release
// characters, justification, padding, cutting), number pictures, date
// patterns, and the output file written directly or, when an escape set is
// declared, segment by segment with the trailing empty data elements and
// components of each segment removed. Module TRADUC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

inline constexpr size_t LONGUEUR_MAX_TEXTE_TRAD = 600;
inline constexpr size_t TAILLE_SEGMENT_SORTIE = 10000;
inline constexpr size_t LONGUEUR_MAX_IMAGE = 103;

// The 8-byte output format of an instruction.
struct FormatSortie {
  uint8_t gauche1 = 0, gauche2 = 0;  // characters trimmed on the left
  uint8_t droite1 = 0, droite2 = 0;  // characters trimmed on the right
  uint8_t mode = 0;                  // 'G' left-aligned, 'D' right-aligned, 'E' empty -> fill
  uint8_t remplissage = 0;           // fill character, 0 none
  uint16_t longueur = 0;             // target length, 0 none
};
FormatSortie lit_format(const uint8_t* p);

// Applies a format to n bytes; echappement is the escape set in force (empty:
// no release characters). 0, 5 (unknown mode for padding) or 13 (over 600).
int formate_valeur(const void* valeur, size_t n, const FormatSortie& f, const std::string& echappement,
                   std::string& out);
// A number written by a picture ('#' optional digit, '0' digit, the first
// '.' or ',' the decimal point, anything else a literal).
void formate_nombre(double v, const std::string& image, std::string& out);
// A date pattern over an Horodate (YYYYMMDDhhmmss): SS century, AA year, MM
// month, JJ day, hh hour, mm minute, ss second, QQQ day of the year; the
// rest is copied.
void formate_date(const char* horodate, const char* motif, size_t lg, std::string& out);
// Removes, in place, the trailing empty parts of a complete segment.
void compacte_segment(std::string& segment, const std::string& echappement);

// The output file of the run (one at a time per process).
// Opens (new, or for appending); 0, 4 (positioning) or 12 (open).
int sortie_ouvre(const char* chemin, bool ajout);
// Writes what is held in memory and closes; 0 or 3. Bytes of an unfinished
// segment are dropped.
int sortie_ferme();
// Declares the escape set and the action run at each segment written.
void sortie_echappement(const std::string& jeu, std::function<void()> segment_ecrit);
const std::string& sortie_jeu();
// Writes n bytes through the escape set; 0, 3 or 18.
int ecrit_sortie(const void* p, size_t n);
// Appends n bytes to the file as they are, outside the escape set (before
// the bytes of an unfinished segment). 0 or 3.
int ecrit_sortie_brut(const void* p, size_t n);
// Whether an output file is open.
bool sortie_ouverte();
// Writes what is held for the file and closes it, keeping the escape set
// and the unfinished segment (a script is to see the output written so
// far). 0 or 3.
int sortie_suspend();
// Opens chemin again for reading and writing at its end after
// sortie_suspend. 0, 4 or 12.
int sortie_reprend(const char* chemin);
// Forgets the escape set and the segment being written.
void sortie_reinitialise();
