// Texts shown on a terminal.
#include "terminal.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

std::string convertit_cp1252(const std::string& texte, const std::string& jeu) {
  if (jeu.empty() || strcasecmp(jeu.c_str(), "CP1252") == 0 || strcasecmp(jeu.c_str(), "WINDOWS-1252") == 0)
    return texte;
  iconv_t cd = iconv_open((jeu + "//TRANSLIT").c_str(), "CP1252");
  if (cd == reinterpret_cast<iconv_t>(-1)) return texte;
  std::string sortie;
  char tampon[1024];
  char* entree = const_cast<char*>(texte.data());
  size_t reste = texte.size();
  while (reste > 0) {
    char* out = tampon;
    size_t place = sizeof tampon;
    const size_t rc = iconv(cd, &entree, &reste, &out, &place);
    sortie.append(tampon, static_cast<size_t>(out - tampon));
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      // A byte with no character (0x81...) or none in the target: '?'.
      sortie += '?';
      ++entree;
      --reste;
    }
  }
  char* out = tampon;
  size_t place = sizeof tampon;
  iconv(cd, nullptr, nullptr, &out, &place);
  sortie.append(tampon, static_cast<size_t>(out - tampon));
  iconv_close(cd);
  return sortie;
}

void ecrit_terminal(std::FILE* flux, const std::string& texte) {
  std::string t = texte;
  if (isatty(fileno(flux))) {
    // The locale's character set, without changing the process's locale.
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc != static_cast<locale_t>(0)) {
      t = convertit_cp1252(texte, nl_langinfo_l(CODESET, loc));
      freelocale(loc);
    }
  }
  std::fwrite(t.data(), 1, t.size(), flux);
  std::fflush(flux);
}
