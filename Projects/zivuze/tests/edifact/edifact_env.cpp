#include "edifact_env.h"

#include <regex>

#include "testsupport.h"

namespace editest {

bool verifie_npm(const std::string& chemin, std::string* sortie) {
  std::string out;
  const int rc = hubtest::run("EDIFACT_NPM='" EDIFACT_NPM "' node '" EDIFACT_VERIFIE "' '" + chemin + "' 2>&1", &out);
  if (sortie) *sortie = out;
  return rc == 0;
}

std::string noms_segments(const std::string& json) {
  static const std::regex nom("\"name\":\"([A-Z0-9]+)\"");
  std::string r;
  for (std::sregex_iterator it(json.begin(), json.end(), nom), fin; it != fin; ++it) {
    if (!r.empty()) r += ' ';
    r += (*it)[1].str();
  }
  return r;
}

}  // namespace editest
