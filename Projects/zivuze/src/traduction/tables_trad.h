// Correspondence tables of the rule interpreter: text files that translate
// a code into another, one entry a line "left;right" ended by CR or LF (the
// first ';' splits; a line without ';' is ignored, and so is a last line
// without a line end). At most 1 MB of a file is read; a column has at
// most 600 characters.
//
// A table is read once and kept, indexed both ways, until its file changes
// (size or modification time): a rule that looks up every line of a file
// does not read the table again for each.
#pragma once

#include <cstddef>
#include <string>

inline constexpr std::size_t TAILLE_MAX_TABLE = 1048576;
inline constexpr std::size_t LONGUEUR_MAX_COLONNE = 600;

// Looks key up in the table file at chemin: left to right (the first line
// whose left column is the key gives its right column) or right to left.
// 0 found (valeur set); 1 no file, or no line matches; 5 a line met before
// the match (or, without a match, any line) has a column over 600
// characters.
int cherche_dans_table(const std::string& chemin, const std::string& cle, bool gauche_droite,
                       std::string& valeur);

// Forgets every table kept (tests).
void oublie_tables_trad();
