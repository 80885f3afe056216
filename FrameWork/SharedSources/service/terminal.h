// Texts shown on a terminal: the system's texts are Windows-1252 bytes; a
// terminal shows them in its own character set (the locale's, from
// LC_ALL / LC_CTYPE / LANG).
#pragma once

#include <cstdio>
#include <string>

// The text converted from Windows-1252 to a character set (an iconv name,
// characters it lacks approximated or '?'); unchanged when the set is
// Windows-1252 itself or cannot be used.
std::string convertit_cp1252(const std::string& texte, const std::string& jeu);

// Writes a text to a stream, converted to the locale's character set when
// the stream is a terminal (as it is otherwise), and flushes it.
void ecrit_terminal(std::FILE* flux, const std::string& texte);
