// Byte and text routines: code tables, record fields, searches, splitting,
// replacement, base 26, display names and escapes.
#include "chaines.h"

#include <cctype>
#include <cstring>

// ASCII to EBCDIC: bytes 80 to FF are left as they are. EBCDIC to ASCII:
// 3F marks a byte without counterpart, 2D most control bytes. The tables are
// deliberately not inverse to each other (the partners' hosts expect them).
const unsigned char STR_table_ascii_ebcdic[256] = {
    0x00, 0x01, 0x02, 0x03, 0x37, 0x2D, 0x2E, 0x2F, 0x16, 0x05, 0x15, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x3C, 0x3D, 0x32, 0x26, 0x18, 0x19, 0x3F, 0x27, 0x22, 0x00, 0x35, 0x00,
    0x40, 0x5A, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0x40, 0xE0, 0x40, 0x40, 0x6D,
    0x40, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x6A, 0xD0, 0xA1, 0x07,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

// Indexed by the byte itself, like the table above, so position matters: an entry left out would
// shift all those after it and leave a zero at the end.
const unsigned char STR_table_ebcdic_ascii[256] = {
    0x00, 0x01, 0x02, 0x03, 0x2D, 0x09, 0x2D, 0x7F, 0x2D, 0x2D, 0x2D, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x2D, 0x0A, 0x08, 0x2D, 0x18, 0x19, 0x2D, 0x2D, 0x1C, 0x1D, 0x1E, 0x1F,
    0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x17, 0x1B, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x05, 0x06, 0x07,
    0x2D, 0x2D, 0x16, 0x2D, 0x2D, 0x2D, 0x2D, 0x04, 0x2D, 0x2D, 0x2D, 0x2D, 0x14, 0x15, 0x2D, 0x1A,
    0x20, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x9B, 0x2E, 0x3C, 0x28, 0x2B, 0x21,
    0x26, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3A, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x27, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0x3F, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x8B,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x5C, 0x3F, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0xFF,
};

namespace {

// Reads as unsigned so that bytes from 0x80 up compare as 128 to 255 and not as negative numbers.
// The pointer is not checked here.
inline unsigned char octet(const void* p, size_t i) {
  return static_cast<const unsigned char*>(p)[i];
}

inline bool est_chiffre(unsigned char c) { return c >= '0' && c <= '9'; }

// Changes a to z only, whatever the locale; accented bytes pass unchanged.
inline unsigned char majuscule_ascii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// The terminating zero also gives -1, which is what stops STR_car_echappe at the end of a string.
int valeur_hexa(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------- code tables

void STR_ascii_ebcdic(void* buffer, size_t n) {
  if (buffer == nullptr) return;
  auto* p = static_cast<unsigned char*>(buffer);
  // The byte is unsigned, so it always falls within the 256 entries.
  for (size_t i = 0; i < n; ++i) p[i] = STR_table_ascii_ebcdic[p[i]];
}

void STR_ebcdic_ascii(void* buffer, size_t n) {
  if (buffer == nullptr) return;
  auto* p = static_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < n; ++i) p[i] = STR_table_ebcdic_ascii[p[i]];
}

// Clears the top bit in place: 0xC1 becomes 0x41.
void STR_7bits(void* buffer, size_t n) {
  if (buffer == nullptr) return;
  auto* p = static_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < n; ++i) p[i] &= 0x7F;
}

// Returns a position counted from 1, with 0 for not found, unlike STR_cherche. The top bit is
// ignored in the buffer but not in the pattern, which must therefore hold 7-bit bytes. Bytes 41 C2
// 43 searched for "BC" match at i = 1 and give 2.
int64_t STR_cherche7(const void* buffer, int64_t length, const void* pattern,
                     int64_t pattern_length) {
  if (buffer == nullptr || pattern == nullptr || pattern_length < 1 ||
      length < pattern_length)
    return 0;
  for (int64_t i = 0; i + pattern_length <= length; ++i) {
    int64_t j = 0;
    while (j < pattern_length &&
           (octet(buffer, static_cast<size_t>(i + j)) & 0x7F) == octet(pattern, static_cast<size_t>(j)))
      ++j;
    if (j == pattern_length) return i + 1;
  }
  return 0;
}

// Exact comparison, with a position counted from 0 and -1 for not found. A test written for
// STR_cherche7 would take a match at the very start for a failure.
int64_t STR_cherche(const void* buffer, int64_t length, const void* pattern,
                    int64_t pattern_length) {
  if (buffer == nullptr || pattern == nullptr || pattern_length < 1 ||
      length < pattern_length)
    return -1;
  for (int64_t i = 0; i + pattern_length <= length; ++i) {
    if (std::memcmp(static_cast<const char*>(buffer) + i, pattern,
                    static_cast<size_t>(pattern_length)) == 0)
      return i;
  }
  return -1;
}

// ---------------------------------------------------------------- fields

int STR_chiffres(const void* field, int64_t n) {
  // An empty field passes as all digits, since the loop never runs. The top bit is not masked
  // here, so a digit carrying it is refused although STR_valeur accepts it.
  for (int64_t i = 0; i < n; ++i)
    if (!est_chiffre(octet(field, static_cast<size_t>(i)))) return 0;
  return 1;
}

// The top bit of each byte is dropped first: B1 32 is read as "12" and gives 12. An empty or null
// field gives 0, and any other character, blanks included, gives -2. Up to 18 digits always fit in
// the result.
int64_t STR_valeur(const void* field, int64_t n) {
  if (n < 1 || field == nullptr) return 0;
  uint64_t v = 0;
  for (int64_t i = 0; i < n; ++i) {
    unsigned char c = octet(field, static_cast<size_t>(i)) & 0x7F;
    if (!est_chiffre(c)) return -2;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return static_cast<int64_t>(v);
}

// Works back from the end and stops at the first non-zero byte, so zeros inside the field stay:
// "AB" followed by two zeros becomes "AB" and two blanks.
void STR_complete_blancs(void* field, int64_t n) {
  if (field == nullptr) return;
  auto* p = static_cast<unsigned char*>(field);
  for (int64_t i = n - 1; i >= 0 && p[i] == 0; --i) p[i] = ' ';
}

// The reverse of STR_complete_blancs. A field with no trailing blank gets no zero, so the result
// is not necessarily a terminated string.
void STR_supprime_blancs(void* field, int64_t n) {
  if (field == nullptr) return;
  auto* p = static_cast<unsigned char*>(field);
  for (int64_t i = n - 1; i >= 0 && p[i] == ' '; --i) p[i] = 0;
}

// Gives 1 as soon as one byte is not c; an empty field gives 0.
int STR_different(const void* field, int64_t n, char c) {
  for (int64_t i = 0; i < n; ++i)
    if (octet(field, static_cast<size_t>(i)) != static_cast<unsigned char>(c)) return 1;
  return 0;
}

// Writes the leading decimal digits in base 26, A standing for 0, padded on the left with A to the
// width. "27" in width 3: 27 % 26 = 1 gives B, then 27 / 26 = 1 gives B again, so "BB" becomes
// "ABB". Reading stops at the first non-digit, and no digits at all count as 0. out needs width +
// 1 bytes.
int STR_base26(const char* digits, int length, char* out, int width) {
  if (out == nullptr || width < 0) return -1;
  out[0] = 0;
  if (width < 1) return -1;
  // At most 19 digits: the value always fits in 64 bits, and dividing it by
  // 26 is the same as the long division over the digit string.
  uint64_t v = 0;
  int nb = 0;
  if (digits != nullptr) {
    for (; nb < length && est_chiffre(static_cast<unsigned char>(digits[nb])); ++nb) {
      // Reached on the twentieth digit; leading zeros count too.
      if (nb == 19) return -1;
      v = v * 10 + static_cast<uint64_t>(digits[nb] - '0');
    }
  }
  std::string lettres;
  // The body runs once even for 0, which must still give one letter.
  do {
    lettres.insert(lettres.begin(), static_cast<char>('A' + v % 26));
    v /= 26;
  } while (v != 0);
  // A value too wide is refused and not cut; out has held an empty string since the start.
  if (lettres.size() > static_cast<size_t>(width)) return -1;
  std::memset(out, 'A', static_cast<size_t>(width) - lettres.size());
  std::memcpy(out + width - lettres.size(), lettres.data(), lettres.size());
  out[width] = 0;
  return 0;
}

// The two areas may overlap.
void STR_deplace(void* out, const void* in, size_t n) {
  if (out == nullptr || in == nullptr || n == 0) return;
  std::memmove(out, in, n);
}

// ---------------------------------------------------------------- texts

size_t STR_copie(char* out, const char* in, size_t size) {
  if (out == nullptr || in == nullptr || size == 0) return 0;
  // Reads at most size - 1 bytes, so a longer input needs no terminator within reach.
  size_t n = strnlen(in, size - 1);
  std::memmove(out, in, n);
  out[n] = 0;
  return n + 1;
}

// Empty and null texts give 0 as well, so 0 does not prove that there is a number.
int STR_non_numerique(const char* text) {
  if (text == nullptr) return 0;
  for (const char* p = text; *p; ++p)
    if (!est_chiffre(static_cast<unsigned char>(*p))) return 1;
  return 0;
}

// Only the space counts as blank; a tab gives 1.
int STR_non_blanc(const char* text) {
  if (text == nullptr) return 0;
  for (const char* p = text; *p; ++p)
    if (*p != ' ') return 1;
  return 0;
}

// Handles exactly n bytes, going past any zero byte, and changes ASCII letters only.
// STR_majuscule_chaine stops at the terminator and follows the locale.
char* STR_majuscule(char* buffer, size_t n) {
  if (buffer == nullptr) return buffer;
  for (size_t i = 0; i < n; ++i)
    buffer[i] = static_cast<char>(majuscule_ascii(static_cast<unsigned char>(buffer[i])));
  return buffer;
}

char* STR_majuscule_chaine(char* text) {
  if (text == nullptr) return text;
  for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

char* STR_minuscule_chaine(char* text) {
  if (text == nullptr) return text;
  for (char* p = text; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return text;
}

// Ignores the case of ASCII letters and treats null as "". A text that is the start of the other
// sorts first: "ab" against "ABC" meets 0 against C and gives -1.
int STR_compare(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (;; ++a, ++b) {
    unsigned char x = majuscule_ascii(static_cast<unsigned char>(*a));
    unsigned char y = majuscule_ascii(static_cast<unsigned char>(*b));
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

// Cuts the text at any of the separators. With ';' and backslash as escape, "a;b\;c" gives "a" and
// "b;c". Two separators in a row give an empty field, but one at the very end adds none: "a;"
// gives only "a". With keep, the separator stays at the end of its field.
std::vector<std::string> STR_decoupe(const std::string& text, char escape,
                                     const std::string& separators, bool keep,
                                     int max) {
  std::vector<std::string> champs;
  std::string courant;
  bool ouvert = false;  // the current field holds something not yet given
  // The count is tested before each character, so whatever follows the last allowed field is
  // dropped and not joined to it.
  for (size_t i = 0; i < text.size() && static_cast<int>(champs.size()) < max; ++i) {
    char c = text[i];
    if (separators.find(c) != std::string::npos) {
      // The escape is recognised afterwards, as the last character gathered, and is then
      // overwritten by the separator. Before any other character it stays in the field.
      if (escape != 0 && !courant.empty() && courant.back() == escape) {
        courant.back() = c;
        ouvert = true;
      } else {
        if (keep) courant += c;
        champs.push_back(courant);
        courant.clear();
        ouvert = false;
      }
    } else {
      courant += c;
      ouvert = true;
      // The last field has no separator after it, so it is given on the last character.
      if (i + 1 == text.size()) {
        champs.push_back(courant);
        courant.clear();
        ouvert = false;
      }
    }
  }
  // A text ending with an escaped separator still gives its last field.
  if (ouvert && static_cast<int>(champs.size()) < max) champs.push_back(courant);
  return champs;
}

int STR_decoupe(const char* text, char escape, const char* separators, int keep,
                int max, char* const* fields, size_t field_size) {
  if (text == nullptr || fields == nullptr || max < 1) return 0;
  std::vector<std::string> champs =
      STR_decoupe(std::string(text), escape, separators ? separators : "", keep != 0, max);
  for (size_t i = 0; i < champs.size(); ++i) {
    // Fields before the one that does not fit have already been written when -1 is returned.
    // fields needs a pointer for every field found, up to max.
    if (fields[i] == nullptr || champs[i].size() + 1 > field_size) return -1;
    std::memcpy(fields[i], champs[i].c_str(), champs[i].size() + 1);
  }
  return static_cast<int>(champs.size());
}

// Takes the first field off the front of text: "a;b" gives "a" and leaves "b". Without a
// separator, the whole text is taken and text becomes empty. The length 0 can mean an empty field
// as well as an empty text. text and out must be different strings.
int STR_premier_champ(char separator, std::string& text, std::string& out) {
  size_t pos = text.find(separator);
  if (pos == std::string::npos) {
    out = text;
    text.clear();
  } else {
    out = text.substr(0, pos);
    text.erase(0, pos + 1);
  }
  return static_cast<int>(out.size());
}

int STR_premier_champ(char separator, char* text, char* out, size_t size) {
  if (text == nullptr || out == nullptr) return -1;
  const char* p = std::strchr(text, separator);
  // strchr would find the terminator for a zero separator, and the move below would then start
  // beyond the string.
  if (separator == 0) p = nullptr;
  size_t n = p ? static_cast<size_t>(p - text) : std::strlen(text);
  // Tested before anything is written, so on -1 both buffers are unchanged.
  if (n + 1 > size) return -1;
  std::memmove(out, text, n);
  out[n] = 0;
  // Source and destination overlap, hence memmove; the length includes the terminator.
  if (p) std::memmove(text, p + 1, std::strlen(p + 1) + 1);
  else text[0] = 0;
  return static_cast<int>(n);
}

// Takes the last field off the end: "a;b;c" gives "c" and leaves "a;b". Without a separator text
// is copied but kept, unlike STR_premier_champ, so a loop cannot wait for it to become empty.
int STR_dernier_champ(char separator, std::string& text, std::string& out) {
  size_t pos = text.rfind(separator);
  if (pos == std::string::npos) {
    out = text;
  } else {
    out = text.substr(pos + 1);
    text.erase(pos);
  }
  return static_cast<int>(out.size());
}

int STR_dernier_champ(char separator, char* text, char* out, size_t size) {
  if (text == nullptr || out == nullptr) return -1;
  char* p = separator ? std::strrchr(text, separator) : nullptr;
  const char* debut = p ? p + 1 : text;
  size_t n = std::strlen(debut);
  if (n + 1 > size) return -1;
  std::memmove(out, debut, n + 1);
  // Cut only once the copy has succeeded, so a field that is too long leaves text whole.
  if (p) *p = 0;
  return static_cast<int>(n);
}

std::string STR_remplace(const std::string& text, const std::string& search,
                         const std::string& replacement) {
  // An empty search would match at the same place for ever.
  if (search.empty()) return text;
  std::string r;
  r.reserve(text.size());
  size_t debut = 0;
  for (;;) {
    size_t pos = text.find(search, debut);
    if (pos == std::string::npos) break;
    r.append(text, debut, pos - debut);
    r += replacement;
    // Resumes after the match in the original text, so matches do not overlap and the replacement
    // is not searched again: "aaa" with "aa" replaced by "b" gives "ba".
    debut = pos + search.size();
  }
  r.append(text, debut, std::string::npos);
  return r;
}

// length is the byte count on entry and on return, and capacity includes the terminator. The work
// is done on a copy, so when the result does not fit, null is returned with buffer and length
// unchanged.
char* STR_remplace(char* buffer, size_t* length, size_t capacity,
                   const char* search, const char* replacement) {
  if (buffer == nullptr || length == nullptr || search == nullptr ||
      replacement == nullptr || *length >= capacity)
    return nullptr;
  std::string r = STR_remplace(std::string(buffer, *length), search, replacement);
  if (r.size() + 1 > capacity) return nullptr;
  std::memcpy(buffer, r.data(), r.size());
  buffer[r.size()] = 0;
  *length = r.size();
  return buffer;
}

// Looks for a separator in the last 12 characters only and returns a pointer into path.
// "/tmp/abc.txt" gives "abc.txt", while a longer name is cut to its end: "abcdefghijklmnop" gives
// "efghijklmnop". A path ending with a separator gives "".
const char* STR_nom_court(const char* path) {
  if (path == nullptr) return path;
  size_t n = std::strlen(path);
  size_t limite = n < 12 ? n : 12;
  for (size_t k = 1; k <= limite; ++k) {
    char c = path[n - k];
    if (c == '/' || c == '\\') return path + n - k + 1;
  }
  return path + n - limite;
}

char* STR_nom_court(char* path) {
  return const_cast<char*>(STR_nom_court(static_cast<const char*>(path)));
}

// Bytes outside 0x20 to 0x7E become \x and two digits, so 0x0A gives "\x0a". A backslash is
// printable and copied as it is, so an escape already written in the input looks the same as one
// made here.
std::string STR_echappe(const std::string& in) {
  static const char hexa[] = "0123456789abcdef";
  std::string r;
  r.reserve(in.size());
  for (unsigned char c : in) {
    if (c >= 0x20 && c <= 0x7E) {
      r += static_cast<char>(c);
    } else {
      r += "\\x";
      r += hexa[c >> 4];
      r += hexa[c & 0x0F];
    }
  }
  return r;
}

// Each byte may need four characters, plus the terminator. When the result does not fit, out is
// left as an empty string.
int STR_echappe(const void* in, size_t n, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  out[0] = 0;
  if (in == nullptr && n > 0) return -1;
  std::string r = STR_echappe(std::string(static_cast<const char*>(in), in ? n : 0));
  if (r.size() + 1 > size) return -1;
  std::memcpy(out, r.c_str(), r.size() + 1);
  return 0;
}

// Reads one character, plain or escaped, and returns its value from 0 to 255. used receives the
// bytes consumed and is 0 only at the end of the text or on null; the value 0 alone does not mean
// the end, since an escape can produce it.
int STR_car_echappe(const char* position, int* used) {
  int dummy;
  if (used == nullptr) used = &dummy;
  if (position == nullptr || position[0] == 0) {
    *used = 0;
    return 0;
  }
  auto c0 = static_cast<unsigned char>(position[0]);
  if (c0 != '\\') {
    *used = 1;
    return c0;
  }
  auto c1 = static_cast<unsigned char>(position[1]);
  // A lone backslash at the end stands for itself; consuming two bytes would step over the
  // terminator.
  if (c1 == 0) {
    *used = 1;
    return '\\';
  }
  // Letters are accepted in either case.
  switch (std::tolower(c1)) {
    case 'b': *used = 2; return 8;
    case 'f': *used = 2; return 12;
    case 'n': *used = 2; return 10;
    case 'r': *used = 2; return 13;
    case 't': *used = 2; return 9;
    case 'v': *used = 2; return 11;
    case 'x': {
      int v = 0, nb = 0;
      // At most two digits are taken: "\x4a1" gives 0x4A with four bytes used, leaving "1" for the
      // next call. With no digit, the letter itself is returned.
      while (nb < 2) {
        int h = valeur_hexa(static_cast<unsigned char>(position[2 + nb]));
        if (h < 0) break;
        v = v * 16 + h;
        ++nb;
      }
      *used = 2 + nb;
      return nb == 0 ? c1 : v;
    }
    default:
      break;
  }
  if (est_chiffre(c1)) {
    int v = 0, nb = 0;
    // Up to three digits read in decimal, not octal: "\065" gives 65. Larger values wrap, so
    // "\300" gives 300 % 256 = 44.
    while (nb < 3 && est_chiffre(static_cast<unsigned char>(position[1 + nb]))) {
      v = v * 10 + (position[1 + nb] - '0');
      ++nb;
    }
    *used = 1 + nb;
    return v % 256;
  }
  *used = 2;
  // Any other escaped character stands for itself, which is how a doubled backslash gives one.
  return c1;
}

std::string STR_desechappe(const std::string& in) {
  std::string r;
  // Read as a C string, so a zero byte in the input ends the decoding.
  const char* p = in.c_str();
  for (;;) {
    int used = 0;
    int c = STR_car_echappe(p, &used);
    // The end is known from used and not from c, so an escaped zero is stored and decoding goes
    // on.
    if (used == 0) break;
    r += static_cast<char>(c);
    p += used;
  }
  return r;
}

int STR_desechappe(const char* in, void* out, size_t size, size_t* count) {
  if (count) *count = 0;
  if (in == nullptr || out == nullptr) return -1;
  std::string r = STR_desechappe(std::string(in));
  // No terminator is added, so the result may fill out completely. It can contain zero bytes, and
  // count is the only reliable length.
  if (r.size() > size) return -1;
  std::memcpy(out, r.data(), r.size());
  if (count) *count = r.size();
  return 0;
}

// "abc" becomes " ab ". The buffer must hold the length plus two bytes; otherwise null is returned
// and the text is unchanged.
char* STR_entoure_blancs(char* text, size_t size) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  if (n + 2 > size) return nullptr;
  // One place to the right, a blank first, and the last character replaced
  // by a blank: the FTP resume path keeps the part after the last quote.
  std::memmove(text + 1, text, n + 1);
  text[0] = ' ';
  // After the shift, index n holds the original last character. An empty text has none and simply
  // becomes one blank.
  if (n > 0) text[n] = ' ';
  text[n + 1] = 0;
  if (n == 0) text[1] = 0;
  return text;
}
