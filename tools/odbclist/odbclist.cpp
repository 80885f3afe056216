// odbclist: prints the names of the installed ODBC drivers, as the ODBC
// installer lists them, one per line or in the format given.
//   odbclist [format]
// The format holds exactly one "%s" for the name ("%%" for a percent sign);
// without it (or with more than one argument) it is "%s\r\n". -h (--help)
// prints the usage. Exit code 0, or 1 when the driver list cannot be read or
// the format is refused (with a message on standard error, in the
// terminal's character set).
#include <odbcinst.h>

#include <cstdio>
#include <string>
#include <vector>

#include "terminal.h"

namespace {

// Text before and after the one "%s", with "%%" made "%"; false when the
// format has another conversion or not exactly one "%s".
bool decoupe_format(const std::string& format, std::string& avant, std::string& apres) {
  int noms = 0;
  std::string* cible = &avant;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      *cible += format[i];
      continue;
    }
    if (i + 1 >= format.size()) return false;
    const char c = format[++i];
    if (c == '%') {
      *cible += '%';
    } else if (c == 's' && ++noms == 1) {
      cible = &apres;
    } else {
      return false;
    }
  }
  return noms == 1;
}

}  // namespace

constexpr const char* kUsage =
    "Usage : odbclist [format]\n"
    "  Affiche le nom de chaque pilote ODBC install\xe9, suivi de CR LF, ou selon\n"
    "  le format, qui contient un seul %s pour le nom (%% pour le signe %).\n";

int main(int argc, char** argv) {
  std::string avant, apres;
  if (argc == 2) {
    const std::string argument = argv[1];
    if (argument == "-h" || argument == "--help") {
      ecrit_terminal(stdout, kUsage);
      return 0;
    }
    if (!decoupe_format(argument, avant, apres)) {
      ecrit_terminal(stderr, "Format refus\xe9 : il faut un seul %s (et %% pour le signe %).\n");
      ecrit_terminal(stderr, kUsage);
      return 1;
    }
  } else {
    apres = "\r\n";
  }

  std::vector<char> tampon(2048, '\0');
  WORD longueur = 0;
  bool lue = SQLGetInstalledDrivers(tampon.data(), static_cast<WORD>(tampon.size() - 1), &longueur);
  while (lue && longueur >= tampon.size() - 1 && tampon.size() * 2 < 32768) {
    tampon.assign(tampon.size() * 2, '\0');
    lue = SQLGetInstalledDrivers(tampon.data(), static_cast<WORD>(tampon.size() - 1), &longueur);
  }
  if (!lue) {
    ecrit_terminal(stderr, "Liste des pilotes ODBC illisible.\n");
    return 1;
  }
  // Names each ended by a NUL byte, the list by an empty name.
  for (std::size_t i = 0; i < tampon.size() && tampon[i] != '\0';) {
    const std::string nom(&tampon[i]);
    std::fwrite(avant.data(), 1, avant.size(), stdout);
    std::fwrite(nom.data(), 1, nom.size(), stdout);
    std::fwrite(apres.data(), 1, apres.size(), stdout);
    i += nom.size() + 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
