// Frames and the compressed coding of the front end's data.
#include <algorithm>

#include "frontal_interne.h"

namespace {

bool chiffre(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes from i equal to s[i] (at most max).
size_t meme(const std::string& s, size_t i, size_t max) {
  size_t n = 1;
  while (i + n < s.size() && n < max && s[i + n] == s[i]) ++n;
  return n;
}

size_t chiffres(const std::string& s, size_t i, size_t max) {
  size_t n = 0;
  while (i + n < s.size() && n < max && chiffre(static_cast<unsigned char>(s[i + n]))) ++n;
  return n;
}

// A literal run stops where a code of its own would start.
bool debut_code(const std::string& s, size_t i) {
  if (s[i] == ' ' && meme(s, i, 2) >= 2) return true;
  if (meme(s, i, 3) >= 3) return true;
  return chiffres(s, i, 4) >= 4;
}

uint8_t somme(const std::string& s, size_t n) {
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) v += static_cast<unsigned char>(s[i]);
  return static_cast<uint8_t>(v);
}

}  // namespace

std::string pesf_comprime(const std::string& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 63 + 1);  // at worst a count byte per 63 bytes
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c == ' ' && (n = meme(s, i, 63)) >= 2) {
      out += static_cast<char>(0x40 + n);
    } else if ((n = meme(s, i, 63)) >= 2) {
      out += static_cast<char>(0x80 + n);
      out += s[i];
    } else if ((n = chiffres(s, i, 126)) >= 2) {
      out += static_cast<char>(0xC0 + (n + 1) / 2);
      for (size_t k = 0; k < n; k += 2) {
        const int haut = s[i + k] - '0';
        const int bas = k + 1 < n ? s[i + k + 1] - '0' : 0xF;
        out += static_cast<char>(haut << 4 | bas);
      }
    } else {
      n = 1;
      while (i + n < s.size() && n < 63 && !debut_code(s, i + n)) ++n;
      out += static_cast<char>(n);
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

bool pesf_decomprime(const std::string& codes, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < codes.size()) {
    const unsigned char c = static_cast<unsigned char>(codes[i++]);
    const size_t n = c & 0x3F;
    if (n == 0) return false;
    switch (c >> 6) {
      case 0:
        if (codes.size() - i < n) return false;
        out.append(codes, i, n);
        i += n;
        break;
      case 1:
        out.append(n, ' ');
        break;
      case 2:
        if (i >= codes.size()) return false;
        out.append(n, codes[i++]);
        break;
      default: {
        if (codes.size() - i < n) return false;
        char chiffres[2 * 63];
        size_t m = 0;
        for (size_t k = 0; k < n; ++k) {
          const unsigned char b = static_cast<unsigned char>(codes[i + k]);
          const int haut = b >> 4, bas = b & 0xF;
          if (haut > 9) {
            out.append(chiffres, m);
            return false;
          }
          chiffres[m++] = static_cast<char>('0' + haut);
          if (bas == 0xF && k + 1 == n) break;
          if (bas > 9) {
            out.append(chiffres, m);
            return false;
          }
          chiffres[m++] = static_cast<char>('0' + bas);
        }
        out.append(chiffres, m);
        i += n;
      }
    }
  }
  return true;
}

std::string pesf_trame(char lettre, uint8_t poignee, const std::string& donnees, bool securite) {
  std::string t;
  t += lettre;
  t += static_cast<char>(poignee);
  t += static_cast<char>((donnees.size() >> 8) & 0x7F);
  t += static_cast<char>(donnees.size() & 0xFF);
  t += donnees;
  if (securite) t += static_cast<char>(somme(t, t.size()));
  return t;
}

int pesf_lit_trame(const LecteurOctets& lire, const ReglagesFrontal& r, Trame& t) {
  std::string tete(4, '\0');
  int n = lire(tete.data(), 1, r.delai_reception);
  if (n < 0) return TRAME_LIGNE;
  if (n == 0) return TRAME_RIEN;
  if (tete[0] == PESF_NAK) return TRAME_NAK;
  n = lire(tete.data() + 1, 3, r.delai_caractere);
  if (n < 0) return TRAME_LIGNE;
  if (n != 3) return TRAME_MAUVAISE;
  static const std::string LETTRES = "%ABCDFNORSWx";
  const unsigned char poignee = static_cast<unsigned char>(tete[1]);
  const int lg = (static_cast<unsigned char>(tete[2]) & 0x7F) << 8 | static_cast<unsigned char>(tete[3]);
  if (LETTRES.find(tete[0]) == std::string::npos || (poignee & 0x80) != 0 || lg > r.lg_max)
    return TRAME_MAUVAISE;
  const int reste = lg + (r.securite ? 1 : 0) + (r.car_envoi != 0 ? 1 : 0);
  std::string corps(static_cast<size_t>(reste), '\0');
  if (reste > 0) {
    n = lire(corps.data(), reste, r.delai_caractere);
    if (n < 0) return TRAME_LIGNE;
    if (n != reste) return TRAME_MAUVAISE;
  }
  const std::string trame = tete + corps.substr(0, static_cast<size_t>(lg));
  if (r.securite && somme(trame, trame.size()) != static_cast<uint8_t>(corps[static_cast<size_t>(lg)]))
    return TRAME_MAUVAISE;
  t.lettre = tete[0];
  t.poignee = poignee;
  t.donnees = corps.substr(0, static_cast<size_t>(lg));
  return TRAME_OK;
}
