// Helpers of the EDIFACT tests: the independent parser run by Node.
#pragma once

#include <string>

namespace editest {

// Parses the file with the npm "edifact" parser and checks the envelope
// counts and references. True when it parsed with no error; `sortie` gets
// the parser's JSON (segments and errors).
bool verifie_npm(const std::string& chemin, std::string* sortie = nullptr);

// Names of the segments the parser found, joined by spaces.
std::string noms_segments(const std::string& json);

}  // namespace editest
