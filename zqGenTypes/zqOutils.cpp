/*
 * Converts and examines short texts and byte fields for C callers: characters, numbers,
 * fixed-width fields, words, escapes, checksums and times. Results go mainly to buffers the caller
 * supplies, which must have room for them, with the closing zero where one is written.
 * STR_ecrit_binaire16, STR_montant and STR_somme8 return static storage instead, so a result lasts
 * until the next call and threads must not share it. Work done in steps (words, STR_suite, the
 * running sums) keeps its state in variables the caller passes back. Character tables, blank
 * padding, escape decoding and some clock readings come from zq_commun.
 */
#include "zqOutils.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "pont_commun.h"

namespace {

// A negative int converted directly to size_t would become a huge count. Here it becomes 0, so the
// memset, memcpy or loop that uses it does nothing.
size_t taille(int n) { return n > 0 ? static_cast<size_t>(n) : 0; }

// char may be signed: 0xE9 would then be -23, and a test such as <= 32 would take an accented
// letter for a blank.
unsigned char octet(char c) { return static_cast<unsigned char>(c); }

// Value of a hexadecimal digit already known to be one (either case).
int valeur_chiffre_hexa(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool est_chiffre_hexa(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bounded search of a text in the length bytes of buffer; -1 when absent.
int cherche(const char* buffer, int length, const std::string& motif) {
  // The size test must come before the subtraction below, which would wrap to a huge value for a
  // buffer shorter than motif and send the loop far past its end.
  if (length < 0 || motif.empty() || static_cast<size_t>(length) < motif.size()) return -1;
  const size_t fin = static_cast<size_t>(length) - motif.size();
  for (size_t i = 0; i <= fin; ++i)
    if (std::memcmp(buffer + i, motif.data(), motif.size()) == 0) return static_cast<int>(i);
  return -1;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- characters

char* STR_ascii_ebcdic(char* buffer, int n) {
  if (buffer) zq_commun::ascii_ebcdic(buffer, taille(n));
  return buffer;
}

char* STR_ebcdic_ascii(char* buffer, int n) {
  if (buffer) zq_commun::ebcdic_ascii(buffer, taille(n));
  return buffer;
}

char* STR_7bits(char* buffer, int n) {
  if (!buffer) return buffer;
  // The end of the treated bytes is returned here, whereas the two converters above return the
  // start.
  zq_commun::sept_bits(buffer, taille(n));
  return buffer + taille(n);
}

char* STR_imprimable(char* out, const char* in, int n) {
  for (size_t i = 0; i < taille(n); ++i) {
    // Bytes from 128 up are kept, as accented letters lie there. No closing zero is added. Each
    // byte is read before its place is written, so out may be the same buffer as in.
    const unsigned char c = octet(in[i]);
    out[i] = (c < 32 || c == 127) ? ' ' : in[i];
  }
  return out;
}

char* STR_minuscule(char* text) {
  if (!text) return text;
  // Tests the range A to Z directly instead of calling tolower, so the result does not depend on
  // the locale and accented capitals stay.
  for (char* p = text; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return text;
}

const char* STR_oui_non(int flag) { return flag ? "OUI" : "NON"; }

// ---------------------------------------------------------------- numbers

int STR_ecrit_entier(int value, char* out) { return std::snprintf(out, 12, "%d", value); }

int STR_ecrit_hexa(int value, char* out) {
  // Nine bytes hold the eight digits of a 32-bit value and the zero. The cast prints the bit
  // pattern, so -1 gives ffffffff.
  return std::snprintf(out, 9, "%x", static_cast<unsigned>(value));
}

int STR_valeur_hexa(const char* field, int n) {
  uint32_t valeur = 0;
  uint32_t poids = 1;
  // Goes from the last digit to the first with weights 1, 16, 256: "1aF" gives 15 + 160 + 256 =
  // 431. Past eight digits the weight has shifted out to 0, so the digits further left are still
  // checked but add nothing.
  for (int i = n - 1; i >= 0; --i) {
    // Bit 8 is dropped before the test, so 0xB1 reads as '1'. STR_hexa_valeur and STR_est_hexa
    // refuse that same byte.
    const unsigned char c = octet(field[i]) & 0x7F;
    if (!est_chiffre_hexa(c)) return -2;
    valeur += static_cast<uint32_t>(valeur_chiffre_hexa(c)) * poids;
    poids <<= 4;
  }
  return static_cast<int>(valeur);
}

// Stores through value only once the whole field has been accepted, so a refused field leaves the
// caller's variable unchanged. An empty field is accepted and gives 0.
int STR_hexa_valeur(const char* field, int n, int* value) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = octet(field[i]);
    if (!std::isxdigit(c)) return -1;
    v = (v << 4) + static_cast<uint32_t>(valeur_chiffre_hexa(c));
  }
  *value = static_cast<int>(v);
  return 0;
}

int STR_est_hexa(const char* field, int n) {
  for (int i = 0; i < n; ++i)
    if (!est_chiffre_hexa(octet(field[i]))) return 0;
  return 1;
}

// '0' is 48 and 'A' is 65, so 65 - 55 = 10. Nothing is checked: the argument must be 0-9 or an
// upper-case A-F, as 'a' would give 97 - 55 = 42.
int STR_chiffre_hexa(int c) { return c > '9' ? c - 55 : c - 48; }

int STR_minimum(int a, int b) { return a < b ? a : b; }
int STR_min(int a, int b) { return a < b ? a : b; }
int STR_maximum(int a, int b) { return a > b ? a : b; }
// a is not compared with either bound: it comes back whenever b <= c, and c + 1 otherwise, so (7,
// 5, 4) gives 5.
int STR_borne(int a, int b, int c) { return b <= c ? a : c + 1; }

int STR_decimal_binaire(const char* text, unsigned char* out, int n) {
  if (n < 1 || n > 4 || !text) return -1;
  uint32_t v = 0;  // the true value modulo 2^32, enough for 4 bytes
  for (const char* p = text; *p; ++p) {
    // All characters are checked before the first byte is stored, so a refused text leaves out
    // untouched.
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
  }
  // In the 4-byte form the top bit is cleared, so the field also reads as a signed number that is
  // not negative: 2147483648 becomes four zero bytes. Narrower fields keep all their bits.
  if (n == 4) v &= 0x7FFFFFFFu;
  // Filled from the right, low byte first, which gives big-endian order: for 258, 0x02 goes last
  // and 0x01 before it.
  for (int i = n - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
  return 0;
}

int STR_binaire_decimal(char* out, int width, const unsigned char* field, int n) {
  // Four bytes are what the 32-bit v can hold; a fifth would push the first one out.
  if (n < 0 || n > 4) return -1;
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | field[i];
  const std::string chiffres = std::to_string(v);
  const size_t w = taille(width);
  // Digits that do not fit are dropped from the right: 258 in width 2 gives "25". Otherwise zeros
  // fill the left, and 258 in width 5 gives "00258".
  if (chiffres.size() >= w) {
    std::memcpy(out, chiffres.data(), w);
  } else {
    std::memset(out, '0', w - chiffres.size());
    std::memcpy(out + (w - chiffres.size()), chiffres.data(), chiffres.size());
  }
  // The zero comes after the full width, so out needs width + 1 bytes.
  out[w] = 0;
  return 0;
}

unsigned char* STR_ecrit_binaire16(int n, int value) {
  static unsigned char champ[78];
  if (n > 78) return nullptr;
  const uint16_t v = static_cast<uint16_t>(value) & 0x7FFF;
  const size_t w = taille(n);
  // The whole field is cleared because an earlier call with another width may have left its two
  // bytes elsewhere in it.
  std::memset(champ, 0, sizeof champ);
  // The two separate tests keep a field of one or zero bytes from writing before the start of
  // champ. With one byte only the low half of the value is kept.
  if (w >= 1) champ[w - 1] = static_cast<unsigned char>(v & 0xFF);
  if (w >= 2) champ[w - 2] = static_cast<unsigned char>(v >> 8);
  return champ;
}

int STR_lit_binaire16(const unsigned char* field, int n) {
  if (n > 78) return -1;
  if (n < 1) return 0;
  int v = field[n - 1];
  // The byte before the last is the high half, and anything further left is ignored. The top bit
  // is cleared on return, as the writer does: 0xFF 0x81 gives 0x7F81.
  if (n >= 2) v |= field[n - 2] << 8;
  return v & 0x7FFF;
}

int STR_ecrit_reel(double value, char* out) {
  // With a null buffer snprintf only returns the length needed. "%f" writes the whole integer part
  // in digits, so a value such as 1e300 takes over 300 characters, and out must be sized for the
  // largest value expected.
  const int n = std::snprintf(nullptr, 0, "%f", value);
  return std::snprintf(out, static_cast<size_t>(n) + 1, "%f", value);
}

const char* STR_montant(int width, double value) {
  static std::string resultat;
  const int n = std::snprintf(nullptr, 0, "%f", value);
  std::string texte(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(texte.data(), texte.size(), "%f", value);
  texte.resize(static_cast<size_t>(n));
  // "%f" always writes six decimals: dropping four leaves two.
  texte.resize(texte.size() > 4 ? texte.size() - 4 : 0);
  const size_t point = texte.find('.');
  if (point != std::string::npos) texte[point] = ',';
  const bool negatif = !texte.empty() && texte[0] == '-';
  if (negatif) texte.erase(0, 1);
  // The sign is removed before the padding, so that zeros go between it and the digits. For -12.5
  // in width 8, "12,50" is padded to 7 characters, "0012,50", and then gets its '-'. The test on
  // width keeps 0 - 1 from wrapping.
  const size_t w = taille(width) - (negatif && width > 0 ? 1 : 0);
  if (texte.size() < w) texte.insert(0, w - texte.size(), '0');
  resultat = negatif ? "-" + texte : texte;
  return resultat.c_str();
}

double STR_lit_montant(const char* field, int n) {
  std::string texte;
  // Stops at the length, at 67 characters or at a zero byte, whichever comes first, so the field
  // needs no closing zero when n is exact.
  for (int i = 0; i < n && i < 67 && field[i]; ++i) texte.push_back(field[i]);
  const size_t virgule = texte.find(',');
  if (virgule != std::string::npos) texte[virgule] = '.';
  size_t debut = 0;
  while (debut < texte.size() && std::isspace(octet(texte[debut]))) ++debut;
  // from_chars accepts neither leading blanks nor a '+', so both are skipped by hand. It ignores
  // the locale, hence the comma turned into a point above.
  if (debut < texte.size() && texte[debut] == '+') ++debut;
  double v = 0;
  const auto r = std::from_chars(texte.data() + debut, texte.data() + texte.size(), v);
  // Characters after the number are ignored ("-3.25xyz" gives -3.25). A text that does not start
  // with a number, or a value out of range, gives 0.
  return r.ec == std::errc() ? v : 0.0;
}

// ---------------------------------------------------------------- fields

int STR_complete_blancs(char* field, int n) {
  // The last non-zero index has to be found before the padding, which replaces the zero bytes that
  // mark the end of the text. It is -1 when the field holds only zeros.
  int dernier = n - 1;
  while (dernier >= 0 && field[dernier] == 0) --dernier;
  if (n > 0) zq_commun::complete_blancs(field, n);
  return dernier;
}

int STR_supprime_blancs(char* field, int n) {
  // Likewise searched before the change: once the trailing blanks have been replaced, the loop
  // would stop on the last byte.
  int dernier = n - 1;
  while (dernier >= 0 && field[dernier] == ' ') --dernier;
  if (n > 0) zq_commun::supprime_blancs(field, n);
  return dernier;
}

char* STR_blancs(char* out, int n) {
  std::memset(out, ' ', taille(n));
  // The zero goes after the n blanks, so out needs n + 1 bytes; a negative n gives an empty text.
  out[taille(n)] = 0;
  return out;
}

char* STR_zeros(char* out, int n) {
  std::memset(out, '0', taille(n));
  out[taille(n)] = 0;
  return out;
}

char* STR_cadre_droite(char* text, int length, char fill, int width) {
  const size_t w = taille(width);
  const size_t l = std::min(taille(length), w);
  // The move comes first, since the fill would wipe out the start of the text, and it is a memmove
  // because the two places can overlap. "abc" in width 6 goes to positions 3-5, then 0-2 are
  // filled. No closing zero is written.
  std::memmove(text + (w - l), text, l);
  std::memset(text, fill, w - l);
  return text;
}

// *end is the inclusive index of the last character, and the text needs no closing zero. It must
// be a valid index or negative on entry, and comes back as -1 when only blanks were found.
void STR_fin_sans_blancs(const char* text, int* end) {
  while (*end >= 0 && text[*end] == ' ') --*end;
}

void STR_fin_sans_arobases(const char* text, int* end) {
  while (*end >= 0 && text[*end] == '@') --*end;
}

int STR_centre(char* out, int width, const char* format, const char* value1,
               const char* value2) {
  char texte[132];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  // Both values are passed whatever the format uses, because printf ignores extra arguments. The
  // format may therefore hold at most two conversions, both of them %s.
  int n = std::snprintf(texte, sizeof texte, format ? format : "", value1 ? value1 : "",
                        value2 ? value2 : "");
#pragma GCC diagnostic pop
  if (n < 0) n = 0;
  // snprintf returns the length the full text would have had, 200 for 200 characters, while texte
  // holds only 131 and the zero. Without this cap the copy below would read past it.
  if (n > 131) n = 131;
  const size_t w = taille(width);
  std::memset(out, ' ', w);
  out[w] = 0;
  // The strict test asks for at least one blank on each side: 4 characters are centred in width 6
  // (4 < 5) but not in width 5. It compares ints so that a width of 0 or less also fails it.
  if (n < width - 1) {
    std::memcpy(out + (width - n) / 2, texte, static_cast<size_t>(n));
    return n;
  }
  // n is at least width - 1 here, so the copy stays within the formatted text. The last column
  // keeps its blank, and the 0 returned says the text was not centred.
  if (width > 1) std::memcpy(out, texte, static_cast<size_t>(width - 1));
  return 0;
}

int STR_centre0(char* out, int width, const char* format) {
  return STR_centre(out, width, format, "", "");
}

int STR_centre1(char* out, int width, const char* format, const char* value1) {
  return STR_centre(out, width, format, value1, "");
}

int STR_sans_blancs(const char* text, int length, int* start, int* end, char* out) {
  int debut = 0;
  int fin = length - 1;
  while (debut <= fin && octet(text[debut]) <= 32) ++debut;
  while (fin >= debut && octet(text[fin]) <= 32) --fin;
  // Start 0 and end -1 describe an empty range, so end - start + 1 equals the returned length in
  // this case too.
  if (debut > fin) {
    *start = 0;
    *end = -1;
    out[0] = 0;
    return 0;
  }
  *start = debut;
  *end = fin;
  const int n = fin - debut + 1;
  std::memcpy(out, text + debut, static_cast<size_t>(n));
  out[n] = 0;
  return n;
}

char* STR_ote_blancs(char* text) {
  if (!text) return text;
  // The trailing blanks go first. In a text of blanks only, n falls to 0, the second loop does not
  // run and the result is empty.
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  size_t debut = 0;
  while (debut < n && text[debut] == ' ') ++debut;
  // Source and destination overlap in the same buffer, hence memmove. The zero is set afterwards,
  // at the new length.
  std::memmove(text, text + debut, n - debut);
  text[n - debut] = 0;
  return text;
}

int STR_mot_suivant(const char* text, int length, int* position, int* end, char* word) {
  int p = *position < 0 ? 0 : *position;
  while (p < length && octet(text[p]) <= 32) ++p;
  const int debut = p;
  while (p < length && octet(text[p]) > 32) ++p;
  // A length of 0 means that the end of the text was reached, because leading blanks have been
  // skipped. *position ends just past the word, so that passing it back continues the scan; word
  // needs room for the longest word and a zero.
  const int n = p - debut;
  std::memcpy(word, text + debut, taille(n));
  word[taille(n)] = 0;
  *position = p;
  *end = n > 0 ? p - 1 : -1;
  return n;
}

int STR_mots(const char* text, int length, char quote, int keep, char* work, char** list) {
  // An item takes at least one character, and a blank separates it from the next, so 5 characters
  // hold at most 3 items. list needs that many entries.
  const int maximum = (length + 1) / 2;
  std::vector<char> mot(taille(length) + 1);
  int position = 0;
  int fin = -1;
  int nombre = 0;
  char* ecrit = work;
  while (nombre < maximum) {
    int n = STR_mot_suivant(text, length, &position, &fin, mot.data());
    if (n == 0) break;
    // fin is the inclusive end of the word in text, so its start is recovered from its length.
    // Positions are needed because items are cut from text, not from mot.
    int debut = fin - n + 1;
    if (mot[0] == quote) {
      // Joined up to the word that ends with the quote; the item is the text
      // as written from the opening quote to the closing one.
      bool ferme = n >= 2 && mot[static_cast<size_t>(n) - 1] == quote;
      // A word made of a single quote character only opens the item, hence the n >= 2 above.
      // derniere remembers the end of the last word joined, because the call that finds no more
      // words sets fin to -1.
      int derniere = fin;
      while (!ferme) {
        const int m = STR_mot_suivant(text, length, &position, &fin, mot.data());
        if (m == 0) break;
        derniere = fin;
        ferme = mot[static_cast<size_t>(m) - 1] == quote;
      }
      int d = debut, f = derniere;
      // The closing quote is removed only if it was found, so the unclosed "c d gives c d in full.
      if (keep != 1) {
        ++d;
        if (ferme) --f;
      }
      // For an empty pair of quotes the start has passed the end, and the item becomes an empty
      // text that still counts.
      n = f >= d ? f - d + 1 : 0;
      debut = d;
    }
    // Copying from text keeps the blanks between joined words as written. Items lie one after
    // another in work, each with its zero, and list points into work, which must therefore outlive
    // it.
    std::memcpy(ecrit, text + debut, taille(n));
    ecrit[taille(n)] = 0;
    list[nombre++] = ecrit;
    ecrit += taille(n) + 1;
  }
  return nombre;
}

void STR_sans_guillemets(char* out, const char* text, char quote) {
  const size_t n = std::strlen(text);
  // The length test keeps a single quote character from matching as both the opening and the
  // closing one, which would make n - 2 wrap.
  if (n >= 2 && text[0] == quote && text[n - 1] == quote) {
    std::memmove(out, text + 1, n - 2);
    out[n - 2] = 0;
  } else {
    std::memmove(out, text, n + 1);
  }
}

char* STR_nettoie(char* text) {
  if (!text) return text;
  std::string s(text);
  std::string r;
  // The three passes depend on their order. CR LF pairs go first, so blanks on either side of a
  // line break meet and are reduced by the second pass. Single control characters go last, so two
  // blanks around a tab both stay.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    r.push_back(s[i]);
  }
  s.clear();
  for (size_t i = 0; i < r.size(); ++i) {
    s.push_back(r[i]);
    // Skips only one blank after each blank kept: two become one, and three become two.
    if (r[i] == ' ' && i + 1 < r.size() && r[i + 1] == ' ') ++i;
  }
  r.clear();
  for (char c : s)
    if (c != '\t' && c != '\b' && c != '\f' && c != '\n' && c != '\r' && c != '\a') r.push_back(c);
  // No pass adds characters, so the result and its zero fit in the original buffer.
  std::memcpy(text, r.c_str(), r.size() + 1);
  return text;
}

int STR_liste_octets(const char* text, unsigned char* out) {
  out[0] = 0;
  const size_t longueur = text ? std::strlen(text) : 0;
  if (longueur < 2) return 0;
  // The first character is skipped without being looked at; parsing starts at index 1.
  if (text[1] == ')') return 0;
  int nombre = 0;
  size_t i = 1;
  while (i < longueur) {
    size_t fin = i;
    while (fin < longueur && text[fin] != ',' && text[fin] != ')') ++fin;
    const int64_t v = zq_commun::valeur(text + i, static_cast<int64_t>(fin - i));
    if (v < 0) {
      // Only the first byte is reset: values stored before the bad one remain further on in out,
      // so callers must go by the returned -1.
      out[0] = 0;
      return -1;
    }
    // Only the low 8 bits are kept, so 256 is stored as 0.
    out[nombre++] = static_cast<unsigned char>(v & 0xFF);
    if (fin >= longueur || text[fin] == ')') break;
    i = fin + 1;
    if (i == longueur) {  // a ',' that ends the text announces an empty value
      // "(1," therefore gives the two values 1 and 0.
      out[nombre++] = 0;
      break;
    }
  }
  // The closing zero is not counted, so out needs one byte more than the number of values. As a
  // value may itself be 0, the length is known from the result only.
  out[nombre] = 0;
  return nombre;
}

void STR_cherche_cle(const char* buffer, int length, const char* key, char* value, int* position,
                     int* size) {
  // The results describe an absent key from the start, so the early returns below need set
  // nothing.
  value[0] = 0;
  *position = -1;
  *size = 0;
  if (!key || std::strlen(key) > 100) return;
  // The bracket and the '=' belong to the search, so key A does not match inside "[BA=1]" or
  // "[AB=1]".
  const std::string ouvre = "[" + std::string(key) + "=";
  // The form with a value is searched through the whole buffer first, so it wins over a bare
  // "[key]" even when that one stands earlier.
  int p = cherche(buffer, length, ouvre);
  if (p >= 0) {
    const int debut = p + static_cast<int>(ouvre.size());
    int f = debut;
    while (f < length && buffer[f] != ']') ++f;
    if (f >= length) return;  // no ']': not an element
    std::memcpy(value, buffer + debut, static_cast<size_t>(f - debut));
    // value receives part of the buffer and a zero, so length bytes are enough for it here. The
    // reported size covers the brackets, which lets a caller cut out the whole element.
    value[f - debut] = 0;
    *position = p;
    *size = f - p + 1;
    return;
  }
  const std::string seul = "[" + std::string(key) + "]";
  p = cherche(buffer, length, seul);
  if (p >= 0) {
    *position = p;
    *size = static_cast<int>(seul.size());
  }
}

int STR_suite(char c, const char* text, int* count) {
  const int n = static_cast<int>(std::strlen(text));
  int k = *count;
  // A count equal to n means the previous call completed an occurrence. Starting again from 0
  // means that occurrences do not overlap.
  if (k < 0 || k >= n) k = 0;
  if (n > 0 && text[k] == c) {
    ++k;
  } else {
    // Longest prefix of text that ends the characters seen so far
    // (text[0..k) followed by c): a restart at the next character could miss
    // an occurrence that began inside the broken match.
    std::string vu(text, static_cast<size_t>(k));
    vu.push_back(c);
    k = 0;
    // With text "aab", k at 2 and another 'a', vu is "aaa"; its last two characters equal the
    // first two of text, so k stays at 2. The full length is not tried, since the comparison above
    // has just failed for it.
    for (int l = static_cast<int>(vu.size()) - 1; l > 0; --l) {
      if (l <= n && vu.compare(vu.size() - static_cast<size_t>(l), static_cast<size_t>(l), text,
                               static_cast<size_t>(l)) == 0) {
        k = l;
        break;
      }
    }
  }
  *count = k;
  return k;
}

// ---------------------------------------------------------------- copy, compare

void STR_copie_n(char* out, const char* in, int n) {
  // Copies the zero byte and stops there, without filling the rest as strncpy would. If the source
  // is n characters or longer, out gets no closing zero.
  for (int i = 0; i < n; ++i) {
    out[i] = in[i];
    if (in[i] == 0) break;
  }
}

int STR_egal_n(const char* a, const char* b, int n) {
  if (n < 1) return 0;
  return std::strncmp(a, b, static_cast<size_t>(n)) == 0 ? 0 : -1;
}

int STR_egal_casse(const char* a, const char* b, int n) {
  for (int i = 0; i < n; ++i) {
    const unsigned char x = octet(a[i]);
    const unsigned char y = octet(b[i]);
    if (x == y) continue;
    // Setting bit 0x20 folds the case of letters but also makes '[' (0x5B) equal to '{' (0x7B), so
    // both characters must be letters before the folded values count.
    const bool lettres = ((x | 0x20) >= 'a' && (x | 0x20) <= 'z') && ((y | 0x20) >= 'a' && (y | 0x20) <= 'z');
    if (!lettres || (x | 0x20) != (y | 0x20)) return -1;
  }
  return 0;
}

int STR_compare_joker(const char* pattern, const char* text) {
  size_t i = 0;
  for (; pattern[i] && text[i]; ++i)
    if (pattern[i] != '*' && pattern[i] != text[i]) return -1;
  // Both texts must end at the same index: since '*' consumes exactly one character, the lengths
  // have to be equal.
  return pattern[i] == 0 && text[i] == 0 ? 0 : -1;
}

int STR_position_car(const char* text, int length, char c, int backwards) {
  if (backwards) {
    for (int i = length - 1; i >= 0; --i)
      if (text[i] == c) return i;
  } else {
    for (int i = 0; i < length; ++i)
      if (text[i] == c) return i;
  }
  return -1;
}

void STR_echange(char* out, const char* in, int a, int b, int length, int n) {
  std::memmove(out, in, taille(n));
  // The first range must end before the second begins, and the second must end within n. Otherwise
  // out keeps the plain copy made just above.
  if (a < 0 || length < 1 || b < a + length || n < b + length) return;
  for (int i = 0; i < length; ++i) std::swap(out[a + i], out[b + i]);
}

// ---------------------------------------------------------------- escapes

int STR_car_echappe(const char* text, int* used) { return zq_commun::car_echappe(text, used); }

int STR_echappe_suivant(const char* text, int length, int* prefix, int* used,
                        unsigned char* byte) {
  const int p = STR_position_car(text, length, '\\', 0);
  // A backslash on the last counted byte has nothing to introduce, so it is reported like an
  // absent one and the outputs stay unchanged.
  if (p < 0 || p == length - 1) return -1;
  // The longest escape is a backslash and three digits: decode a bounded
  // copy so that nothing past length is read.
  char copie[5] = {};
  // At most 4 of the 5 zero-filled bytes are overwritten, so the copy ends with a zero that stops
  // the decoder when the text is cut short.
  const int n = std::min(4, length - p);
  std::memcpy(copie, text + p, static_cast<size_t>(n));
  int u = 0;
  const int v = zq_commun::car_echappe(copie, &u);
  *prefix = p;
  *used = u;
  *byte = static_cast<unsigned char>(v);
  return 0;
}

void STR_desechappe(const char* in, int length, char* out, int* count) {
  size_t n = 0;
  while (n < taille(length) && in[n]) ++n;
  const std::string octets = zq_commun::desechappe(std::string(in, n));
  // Copied by size rather than as a zero-terminated text, so a zero among the decoded bytes would
  // not cut the result; count gives the true length.
  std::memcpy(out, octets.data(), octets.size());
  out[octets.size()] = 0;
  *count = static_cast<int>(octets.size());
}

// ---------------------------------------------------------------- checksums

unsigned char* STR_somme8(const unsigned char* data, int n) {
  static unsigned char somme[2];
  unsigned s = 0;
  for (int i = 0; i < n; ++i) s += data[i];
  somme[0] = static_cast<unsigned char>(s & 0xFF);
  // The second byte stays 0, so the result also reads as a text of one character.
  somme[1] = 0;
  return somme;
}

int STR_verifie_somme8(const unsigned char* data, int n) {
  if (n < 1) return -1;
  unsigned s = 0;
  for (int i = 0; i < n - 1; ++i) s += data[i];
  // The difference is taken modulo 256 and then read as signed: 200 + 100 - 44 = 256 gives 0, and
  // a single byte 5 gives -5. A result of -1 can thus be a difference as well as an empty block.
  return static_cast<signed char>(static_cast<unsigned char>((s - data[n - 1]) & 0xFF));
}

int STR_crc16(const unsigned char* data, int n, unsigned short* crc) {
  uint16_t c = *crc;
  for (int i = 0; i < n; ++i) {
    // Each byte enters at the top of the register and its bits leave from the left, highest first.
    // The starting value comes from the caller, which lets a long block be treated in pieces.
    c = static_cast<uint16_t>(c ^ (data[i] << 8));
    for (int b = 0; b < 8; ++b)
      c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
  }
  *crc = c;
  return 0;
}

int STR_somme16(const unsigned char* data, int n, unsigned short* sum) {
  uint16_t s = *sum;
  // The cast wraps the sum at 16 bits: 65535 followed by two bytes of 255 gives 509.
  for (int i = 0; i < n; ++i) s = static_cast<uint16_t>(s + data[i]);
  *sum = s;
  return 0;
}

// ---------------------------------------------------------------- dates, files, time

int STR_horodate12_valide(const char* text) {
  if (!text) return 0;
  int champs[6];
  // Reads one character at a time and leaves at the first non-digit. The zero of a short text is
  // one, so nothing behind it is read. Characters after the twelfth are not looked at.
  for (int i = 0; i < 6; ++i) {
    const char a = text[2 * i];
    if (a < '0' || a > '9') return 0;
    const char b = text[2 * i + 1];
    if (b < '0' || b > '9') return 0;
    champs[i] = (a - '0') * 10 + (b - '0');
  }
  // The year, champs[0], may be any two digits, and the day is compared with 31 whatever the
  // month. The upper limits are inclusive, so 24:60:60 passes.
  return champs[1] >= 1 && champs[1] <= 12 && champs[2] >= 1 && champs[2] <= 31 &&
         champs[3] <= 24 && champs[4] <= 60 && champs[5] <= 60;
}

int FIC_absent(const char* path) {
  // Only a file that cannot be examined is absent: a file that is there,
  // whatever its times say, must never be reported absent, since callers
  // delete on that answer.
  struct stat st;
  return (!path || ::stat(path, &st) != 0) ? 1 : 0;
}

void TPS_horodate_time(time_t t, char* out) {
  struct tm tm {};
  // localtime_r fills the local struct, unlike localtime, which shares one. It fails when the year
  // cannot be represented, and out then gets fourteen zeros.
  if (!localtime_r(&t, &tm)) {
    std::memcpy(out, "00000000000000", 15);
    return;
  }
  char texte[64];
  std::snprintf(texte, sizeof texte, "%04d%02d%02d%02d%02d%02d", (tm.tm_year + 1900) % 10000,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Exactly 14 characters are copied from the larger buffer, so out needs 15 bytes with the zero.
  std::memcpy(out, texte, 14);
  out[14] = 0;
}

long TPS_ecoule(void) { return static_cast<long>(zq_commun::ecoule()); }
long TPS_tops(void) { return static_cast<long>(zq_commun::tops()); }
// std::clock counts the processor time used by the program, so it hardly moves while the program
// sleeps.
long TPS_horloge(void) { return static_cast<long>(std::clock()); }

void* STR_identite(void* p) { return p; }
int STR_vrai(void) { return 1; }

}  // extern "C"
