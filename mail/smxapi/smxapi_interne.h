// Helpers shared by the smxapi sources.
#pragma once

#include <string>

namespace smxapi {

// Writes the text into the caller's result buffer (cut to its size) and
// returns code.
int resultat(char* out, int code, const std::string& texte);
// Copies a text into a caller's field of SMXAPI_TAILLE_CHAMP bytes.
void champ(char* out, const std::string& texte);

}  // namespace smxapi
