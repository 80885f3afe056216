// Fax page coding: modified Huffman coder, BMP reader, fax file reader and
// text renderer (see pages_fax.h).
#include "pages_fax.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern const unsigned char g_polices_fax[3][256][16];

namespace {

// ---------------------------------------------------------------- code table

struct Code {
  uint16_t valeur;
  uint8_t longueur;
};

constexpr Code bits(std::string_view b) {
  uint16_t v = 0;
  for (char c : b) v = static_cast<uint16_t>(v << 1 | (c == '1' ? 1 : 0));
  return Code{v, static_cast<uint8_t>(b.size())};
}

// T.4 codes: entries 0-63 terminating codes, 64-90 make-up codes of 64 to
// 1728 (entry 63 + run / 64).
constexpr std::array<std::string_view, 91> BLANCS = {
    "00110101", "000111", "0111", "1000", "1011", "1100", "1110", "1111", "10011", "10100",
    "00111", "01000", "001000", "000011", "110100", "110101", "101010", "101011", "0100111",
    "0001100", "0001000", "0010111", "0000011", "0000100", "0101000", "0101011", "0010011",
    "0100100", "0011000", "00000010", "00000011", "00011010", "00011011", "00010010",
    "00010011", "00010100", "00010101", "00010110", "00010111", "00101000", "00101001",
    "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101",
    "01011000", "01011001", "01011010", "01011011", "01001010", "01001011", "00110010",
    "00110011", "00110100",
    // 64 .. 1728
    "11011", "10010", "010111", "0110111", "00110110", "00110111", "01100100", "01100101",
    "01101000", "01100111", "011001100", "011001101", "011010010", "011010011", "011010100",
    "011010101", "011010110", "011010111", "011011000", "011011001", "011011010", "011011011",
    "010011000", "010011001", "010011010", "011000", "010011011"};

constexpr std::array<std::string_view, 91> NOIRS = {
    "0000110111", "010", "11", "10", "011", "0011", "0010", "00011", "000101", "000100",
    "0000100", "0000101", "0000111", "00000100", "00000111", "000011000", "0000010111",
    "0000011000", "0000001000", "00001100111", "00001101000", "00001101100", "00000110111",
    "00000101000", "00000010111", "00000011000", "000011001010", "000011001011",
    "000011001100", "000011001101", "000001101000", "000001101001", "000001101010",
    "000001101011", "000011010010", "000011010011", "000011010100", "000011010101",
    "000011010110", "000011010111", "000001101100", "000001101101", "000011011010",
    "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100",
    "000000110111", "000000111000", "000000100111", "000000101000", "000001011000",
    "000001011001", "000000101011", "000000101100", "000001011010", "000001100110",
    "000001100111",
    // 64 .. 1728
    "0000001111", "000011001000", "000011001001", "000001011011", "000000110011",
    "000000110100", "000000110101", "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101"};

struct Entree {
  Code noir, blanc;
};

constexpr std::array<Entree, 91> table_codes() {
  std::array<Entree, 91> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = Entree{bits(NOIRS[i]), bits(BLANCS[i])};
  return t;
}
constexpr std::array<Entree, 91> CODES = table_codes();

int ecrit_code(Code c, unsigned char* buffer, size_t taille, int* octet, int* bit) {
  for (int i = c.longueur - 1; i >= 0; --i) {
    if (*octet < 0 || static_cast<size_t>(*octet) >= taille) return -1;
    if (c.valeur >> i & 1) buffer[*octet] = static_cast<unsigned char>(buffer[*octet] | 1 << *bit);
    if (--*bit < 0) {
      *bit = 7;
      ++*octet;
    }
  }
  return 0;
}

// Bits of a byte spread over two (bit 7 becomes bits 15 and 14...).
constexpr std::array<uint16_t, 256> table_double() {
  std::array<uint16_t, 256> t{};
  for (int v = 0; v < 256; ++v) {
    uint16_t r = 0;
    for (int b = 0; b < 8; ++b)
      if (v >> b & 1) r = static_cast<uint16_t>(r | 3 << (2 * b));
    t[v] = r;
  }
  return t;
}
constexpr std::array<uint16_t, 256> DOUBLE = table_double();

uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Reads up to n bytes at offset (all of them unless the file ends). The
// count, or -1.
ssize_t lit_a(int fd, void* buffer, size_t n, off_t position) {
  size_t lu = 0;
  while (lu < n) {
    ssize_t r = pread(fd, static_cast<char*>(buffer) + lu, n - lu, position + static_cast<off_t>(lu));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    lu += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(lu);
}

ssize_t lit_suite(int fd, void* buffer, size_t n) {
  size_t lu = 0;
  while (lu < n) {
    ssize_t r = read(fd, static_cast<char*>(buffer) + lu, n - lu);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    lu += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(lu);
}

// ---------------------------------------------------------------- BMP state

struct EtatBmp {
  int fd = -1;
  int64_t largeur = 0, hauteur = 0, pas = 0;
  int64_t position = 0, lues = 0;
  bool inverse = true;  // pixel value 0 is black
  std::vector<unsigned char> source, brute;
  std::array<unsigned char, BMP_TAILLE_LIGNE_CODEE> codee{};
};

std::optional<EtatBmp>& bmp() {
  static std::optional<EtatBmp> e;
  return e;
}

// ---------------------------------------------------------------- fax file state

struct EtatHuf {
  int fd = -1;
  bool document = false;
  int nb_pages = 0, page = 0;
  int64_t reste_page = 0;
  std::vector<unsigned char> fenetre;
  size_t derniere = 0;  // bytes of the line returned last
};

std::optional<EtatHuf>& huf() {
  static std::optional<EtatHuf> e;
  return e;
}

// ---------------------------------------------------------------- text state

struct Style {
  int police = POLICE_NORMALE;
  int pas = 16;
  int hauteur = 16;
  bool souligne = false;
  bool inverse = false;
};

struct EtatTxt {
  int fd = -1;
  bool fin_fichier = false;
  std::string avance;  // look-ahead characters
  Style style;
  std::array<std::array<unsigned char, TXT_OCTETS_LIGNE>, 32> trame{};
  int hauteur_ligne = 16;
  int colonne = TXT_MARGE;
  int rang = 32;  // next row handed out; 32 = the line is used up
  int code_fin = 0;
  std::string parametre;
};

std::optional<EtatTxt>& txt() {
  static std::optional<EtatTxt> e;
  return e;
}

}  // namespace

// ---------------------------------------------------------------- coder

int MH_code_plage(int couleur, int plage, unsigned char* buffer, size_t taille, int* octet, int* bit) {
  if (plage < 0) return 0;
  auto code = [couleur](int i) { return couleur == 1 ? CODES[i].noir : CODES[i].blanc; };
  while (plage >= 64) {
    const int m = std::min(plage / 64, 27);  // 1728 is the largest make-up code
    if (ecrit_code(code(63 + m), buffer, taille, octet, bit) != 0) return -1;
    plage -= m * 64;
  }
  return ecrit_code(code(plage), buffer, taille, octet, bit);
}

int MH_code_ligne(const unsigned char* row, int n, unsigned char* out, size_t taille, int* longueur) {
  if (longueur) *longueur = 0;
  if (n < 0 || n > FAX_LARGEUR_PIXELS || out == nullptr || taille < 2 || (n > 0 && row == nullptr)) return -1;
  out[0] = 0x00;
  out[1] = 0x10;
  int octet = 1, bit = 3;
  auto pixel = [row](int i) { return row[i >> 3] >> (7 - (i & 7)) & 1; };
  int couleur = 0, debut = 0, i = 0;
  if (n > 0 && pixel(0) == 1) {
    if (MH_code_plage(0, 0, out, taille, &octet, &bit) != 0) return -1;
    couleur = 1;
  }
  while (i < n) {
    // Whole bytes of one colour, eight pixels at a time.
    if ((i & 7) == 0 && i + 8 <= n) {
      const unsigned char b = row[i >> 3];
      if ((b == 0x00 && couleur == 0) || (b == 0xFF && couleur == 1)) {
        i += 8;
        continue;
      }
    }
    if (pixel(i) != couleur) {
      if (MH_code_plage(couleur, i - debut, out, taille, &octet, &bit) != 0) return -1;
      couleur ^= 1;
      debut = i;
    }
    ++i;
  }
  const int blanc_fin = FAX_LARGEUR_PIXELS - n;
  if (couleur == 0) {
    if (MH_code_plage(0, n - debut + blanc_fin, out, taille, &octet, &bit) != 0) return -1;
  } else {
    if (MH_code_plage(1, n - debut, out, taille, &octet, &bit) != 0) return -1;
    if (MH_code_plage(0, blanc_fin, out, taille, &octet, &bit) != 0) return -1;
  }
  if (longueur) *longueur = octet + (bit == 7 ? 0 : 1);
  return 0;
}

// ---------------------------------------------------------------- BMP

int BMP_ouvre(int fd, int* syserr) {
  if (syserr) *syserr = 0;
  if (bmp()) {
    BMP_ferme();
    return -2;
  }
  auto systeme = [syserr] {
    if (syserr) *syserr = 1;
    return -1;
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) return systeme();
  unsigned char entete[54];
  const ssize_t lu = lit_a(fd, entete, sizeof entete, 0);
  if (lu < 0) return systeme();
  if (lu < static_cast<ssize_t>(sizeof entete) || entete[0] != 'B' || entete[1] != 'M' || le32(entete + 14) != 40)
    return -3;
  const unsigned char* info = entete + 14;
  if (le16(info + 12) != 1 || le16(info + 14) != 1) return -4;
  if (le32(info + 16) != 0) return -5;
  const int64_t largeur = static_cast<int32_t>(le32(info + 4));
  const int64_t hauteur = static_cast<int32_t>(le32(info + 8));
  if (largeur > BMP_LARGEUR_MAX) return -6;
  const int64_t taille_champ = le32(entete + 2), decalage = le32(entete + 10);
  // A bitmap without rows, or whose rows do not lie in the file, is no
  // bitmap this reader can send.
  if (largeur < 0 || hauteur <= 0 || taille_champ < decalage) return -3;
  const int64_t pas = (taille_champ - decalage) / hauteur;
  const int64_t reste = static_cast<int64_t>(st.st_size) - hauteur * pas - decalage;
  if (pas < largeur / 8 || pas <= 0 || reste < 0 || reste % 4 != 0) return -3;
  // Pixel value 0 is black (Windows tools write that palette) unless the
  // palette's first colour is the lighter one, as netpbm writes it.
  unsigned char palette[8];
  const ssize_t lp = lit_a(fd, palette, sizeof palette, 54);
  if (lp < 0) return systeme();
  const bool zero_blanc = lp == static_cast<ssize_t>(sizeof palette) && 54 + 8 <= decalage &&
                          palette[0] + palette[1] + palette[2] > palette[4] + palette[5] + palette[6];
  EtatBmp e;
  e.fd = fd;
  e.inverse = !zero_blanc;
  e.largeur = largeur;
  e.hauteur = hauteur;
  e.pas = pas;
  e.position = static_cast<int64_t>(st.st_size) - pas;
  try {
    e.source.resize(static_cast<size_t>(pas));
    e.brute.resize(static_cast<size_t>(TXT_MARGE + 2 * (largeur / 8)));
  } catch (const std::bad_alloc&) {
    return systeme();
  }
  bmp() = std::move(e);
  return 0;
}

int BMP_ligne_brute(const unsigned char** ligne, int* longueur, int* syserr) {
  if (syserr) *syserr = 0;
  if (!bmp()) return -1;
  EtatBmp& e = *bmp();
  if (e.lues >= e.hauteur) return -3;
  const ssize_t lu = lit_a(e.fd, e.source.data(), e.source.size(), static_cast<off_t>(e.position));
  if (lu < 0) {
    if (syserr) *syserr = 1;
    return -1;
  }
  if (lu < static_cast<ssize_t>(e.source.size())) return -3;
  std::fill(e.brute.begin(), e.brute.begin() + TXT_MARGE, 0);
  for (int64_t i = 0; i < e.largeur / 8; ++i) {
    const unsigned char octet = e.source[static_cast<size_t>(i)];
    const uint16_t d = DOUBLE[static_cast<unsigned char>(e.inverse ? ~octet : octet)];
    e.brute[static_cast<size_t>(TXT_MARGE + 2 * i)] = static_cast<unsigned char>(d >> 8);
    e.brute[static_cast<size_t>(TXT_MARGE + 2 * i + 1)] = static_cast<unsigned char>(d & 0xFF);
  }
  ++e.lues;
  if (e.lues < e.hauteur) e.position -= e.pas;
  if (ligne) *ligne = e.brute.data();
  if (longueur) *longueur = static_cast<int>(e.brute.size());
  return e.lues < e.hauteur ? 2 : 1;
}

int BMP_ligne_codee(const unsigned char** ligne, int* longueur, int* syserr) {
  const unsigned char* brute = nullptr;
  int lg = 0;
  const int r = BMP_ligne_brute(&brute, &lg, syserr);
  if (r < 0) return r;
  EtatBmp& e = *bmp();
  e.codee.fill(0);
  int codee = 0;
  if (MH_code_ligne(brute, lg * 8, e.codee.data(), e.codee.size(), &codee) != 0) return -3;
  if (ligne) *ligne = e.codee.data();
  if (longueur) *longueur = codee;
  return r;
}

void BMP_ferme() { bmp().reset(); }

// ---------------------------------------------------------------- fax file

int HUF_ouvre(int fd, int* syserr) {
  if (syserr) *syserr = 0;
  if (huf()) {
    HUF_ferme();
    return -2;
  }
  EtatHuf e;
  e.fd = fd;
  unsigned char entete[30];
  const ssize_t lu = lit_suite(fd, entete, sizeof entete);
  if (lu < 0) {
    if (syserr) *syserr = 1;
    return -1;
  }
  if (lu < 23 || !std::all_of(entete + 20, entete + 23, [](unsigned char c) { return c >= '0' && c <= '9'; }))
    return -16;
  if (lu == 30 && std::memcmp(entete + 23, " Pages", 6) == 0) {
    e.document = true;
    e.nb_pages = (entete[20] - '0') * 100 + (entete[21] - '0') * 10 + (entete[22] - '0');
  } else {
    e.fenetre.assign(entete, entete + lu);  // plain mode: the file from its first byte
  }
  e.fenetre.reserve(HUF_TAILLE_FENETRE);
  huf() = std::move(e);
  return 0;
}

int HUF_ligne(const unsigned char** ligne, int* longueur, int* syserr) {
  if (syserr) *syserr = 0;
  if (!huf()) return -1;
  EtatHuf& e = *huf();
  e.fenetre.erase(e.fenetre.begin(), e.fenetre.begin() + static_cast<std::ptrdiff_t>(e.derniere));
  e.derniere = 0;
  if (e.document && e.reste_page == 0 && e.fenetre.empty()) {
    char entete[22] = {};
    const ssize_t lu = lit_suite(e.fd, entete, 21);
    if (lu < 0) {
      if (syserr) *syserr = 1;
      return -1;
    }
    if (lu < 21 || std::memcmp(entete, "Page ", 5) != 0) return -17;
    std::string taille(entete + 11, 9);
    taille.erase(0, taille.find_first_not_of(' '));
    if (taille.empty() || !std::all_of(taille.begin(), taille.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return -17;
    e.reste_page = std::stoll(taille);
    ++e.page;
  }
  // Refill, in document mode never beyond the page.
  size_t place = HUF_TAILLE_FENETRE - e.fenetre.size();
  if (e.document) place = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(place), e.reste_page));
  if (place > 0) {
    const size_t avant = e.fenetre.size();
    e.fenetre.resize(avant + place);
    const ssize_t lu = lit_suite(e.fd, e.fenetre.data() + avant, place);
    if (lu < 0) {
      e.fenetre.resize(avant);
      if (syserr) *syserr = 1;
      return -1;
    }
    e.fenetre.resize(avant + static_cast<size_t>(lu));
    if (e.document) e.reste_page -= lu;
    // A page cut short by the end of the file has no more bytes to give.
    if (e.document && static_cast<size_t>(lu) < place) e.reste_page = 0;
  }
  size_t fin = 0;
  for (size_t i = 2; i + 1 < e.fenetre.size(); ++i) {
    if (e.fenetre[i] == 0x00 && (e.fenetre[i + 1] & 0xF0) == 0x10) {
      fin = i;
      break;
    }
  }
  int code = 3;
  if (fin == 0) {
    if (e.document && e.reste_page == 0 && e.page < e.nb_pages) {
      code = 2;
    } else if (e.fenetre.size() >= HUF_TAILLE_FENETRE) {
      return -3;
    } else {
      code = 1;
    }
    fin = e.fenetre.size();
  }
  e.derniere = fin;
  if (ligne) *ligne = e.fenetre.data();
  if (longueur) *longueur = static_cast<int>(fin);
  return code;
}

void HUF_ferme() { huf().reset(); }

// ---------------------------------------------------------------- text

namespace {

struct Commande {
  std::string_view texte;
  int code;
};

// The first entry whose text matches wins.
constexpr Commande COMMANDES[] = {
    {"\r\n", 10},     {"\n", 10},       {"\f", 11},       {"\x1b@", 24},    {"\x1b" "E", 12},
    {"\x1b" "F", 13}, {"\x1b" "4", 16}, {"\x1b" "5", 17}, {"\x1b-1", 14},   {"\x1b-0", 15},
    {"\x1bV1", 18},   {"\x1bV0", 19},   {"\x1bW1", 20},   {"\x1bW0", 21},   {"\x1bw1", 22},
    {"\x1bw0", 23},   {"\x0f", 25},     {"\x12", 26},     {"\x1bp1", 27},   {"\x1bp0", 28},
    {"[HUF=", 30},    {"[BMP=", 31},    {"[FONDBMP=", 32}};

bool commande_style(int code) { return code >= 12 && code <= 28; }

void applique_style(EtatTxt& e, int code) {
  Style& s = e.style;
  switch (code) {
    case 12: s.police = POLICE_GRASSE; break;
    case 13: s.police = POLICE_NORMALE; break;
    case 16: s.police = POLICE_ITALIQUE; break;
    case 17: s.police = POLICE_NORMALE; break;
    case 14: s.souligne = true; break;
    case 15: s.souligne = false; break;
    case 18: s.inverse = true; break;
    case 19: s.inverse = false; break;
    case 20: s.pas = 32; break;
    case 21: s.pas = 16; break;
    case 22:
      s.hauteur = 32;
      e.hauteur_ligne = 32;
      break;
    case 23: s.hauteur = 16; break;
    case 24: s = Style{}; break;
    case 25: s.pas = 8; break;
    case 26: s.pas = 16; break;
    case 27: s.pas = 12; break;
    case 28: s.pas = 16; break;
    default: break;
  }
}

// Puts the bits of a glyph row widened to the pitch at raster row r.
void dessine_rang(EtatTxt& e, int r, unsigned char g, int pas, int indice) {
  auto& rang = e.trame[static_cast<size_t>(r)];
  const int c = e.colonne;
  switch (pas) {
    case 8: rang[static_cast<size_t>(c)] = g; break;
    case 16: {
      const uint16_t d = DOUBLE[g];
      rang[static_cast<size_t>(c)] = static_cast<unsigned char>(d >> 8);
      rang[static_cast<size_t>(c + 1)] = static_cast<unsigned char>(d);
      break;
    }
    case 32: {
      const uint16_t hi = DOUBLE[g >> 4], lo = DOUBLE[g & 0x0F];
      // Each pixel four times: the doubled half-bytes doubled again.
      const uint16_t h2 = DOUBLE[hi & 0xFF], l2 = DOUBLE[lo & 0xFF];
      rang[static_cast<size_t>(c)] = static_cast<unsigned char>(h2 >> 8);
      rang[static_cast<size_t>(c + 1)] = static_cast<unsigned char>(h2);
      rang[static_cast<size_t>(c + 2)] = static_cast<unsigned char>(l2 >> 8);
      rang[static_cast<size_t>(c + 3)] = static_cast<unsigned char>(l2);
      break;
    }
    default: {  // 12: pixels 1, 3, 5 and 7 doubled
      uint16_t v = 0;
      for (int p = 0; p < 8; ++p) {
        const int b = g >> (7 - p) & 1;
        v = static_cast<uint16_t>(v << 1 | b);
        if (p % 2 == 0) v = static_cast<uint16_t>(v << 1 | b);
      }
      // v holds 12 pixels in its low bits.
      if (indice % 2 == 0) {
        rang[static_cast<size_t>(c)] = static_cast<unsigned char>(v >> 4);
        rang[static_cast<size_t>(c + 1)] = static_cast<unsigned char>((v & 0x0F) << 4);
      } else {
        rang[static_cast<size_t>(c - 1)] = static_cast<unsigned char>(rang[static_cast<size_t>(c - 1)] | v >> 8);
        rang[static_cast<size_t>(c)] = static_cast<unsigned char>(v);
      }
      break;
    }
  }
}

void dessine(EtatTxt& e, const std::string& piece) {
  const Style& s = e.style;
  for (size_t i = 0; i < piece.size(); ++i) {
    const unsigned char* glyphe = glyphe_fax(s.police, static_cast<unsigned char>(piece[i]));
    for (int r = 0; r < 16; ++r) {
      unsigned char g = glyphe[r];
      if (s.souligne && r == 14) g = 0xFF;
      if (s.inverse) g = static_cast<unsigned char>(~g);
      if (e.hauteur_ligne == 16) {
        dessine_rang(e, 16 + r, g, s.pas, static_cast<int>(i));
      } else {
        dessine_rang(e, 2 * r, g, s.pas, static_cast<int>(i));
        dessine_rang(e, 2 * r + 1, g, s.pas, static_cast<int>(i));
      }
    }
    switch (s.pas) {
      case 8: e.colonne += 1; break;
      case 16: e.colonne += 2; break;
      case 32: e.colonne += 4; break;
      default: e.colonne += i % 2 == 0 ? 2 : 1; break;
    }
  }
}

// Refills the look-ahead. 0 or -1.
int remplit(EtatTxt& e) {
  while (!e.fin_fichier && e.avance.size() < TXT_AVANCE) {
    char tampon[TXT_AVANCE];
    const size_t voulu = TXT_AVANCE - e.avance.size();
    ssize_t r = read(e.fd, tampon, voulu);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) e.fin_fichier = true;
    e.avance.append(tampon, static_cast<size_t>(r));
  }
  return 0;
}

// One piece of at most max characters: its characters and ending code.
int lit_piece(EtatTxt& e, int max, std::string& piece, int* syserr) {
  piece.clear();
  if (remplit(e) != 0) {
    if (syserr) *syserr = 1;
    return -1;
  }
  size_t pos = 0;
  std::optional<size_t> blanc;
  const std::string& a = e.avance;
  while (true) {
    if (pos >= a.size()) {
      e.avance.clear();
      return TXT_FIN_TEXTE;
    }
    for (const Commande& c : COMMANDES) {
      if (a.compare(pos, c.texte.size(), c.texte) != 0) continue;
      size_t suite = pos + c.texte.size();
      if (c.code >= 30) {
        const size_t fin = a.find(']', suite);
        if (fin == std::string::npos || fin - suite > TXT_TAILLE_PARAMETRE) return -3;
        e.parametre = a.substr(suite, fin - suite);
        suite = fin + 1;
      }
      e.avance.erase(0, suite);
      return c.code;
    }
    if (static_cast<int>(piece.size()) >= max) {
      // Wrapped at the last blank after the first character, which is
      // consumed and not drawn; else at the maximum.
      if (blanc) {
        piece.resize(*blanc);
        e.avance.erase(0, *blanc + 1);
      } else {
        e.avance.erase(0, pos);
      }
      return TXT_COUPURE;
    }
    if (a[pos] == ' ' && pos > 0) blanc = pos;
    piece += a[pos];
    ++pos;
  }
}

int compose_ligne(EtatTxt& e, int* syserr) {
  for (auto& r : e.trame) r.fill(0);
  e.colonne = TXT_MARGE;
  e.hauteur_ligne = e.style.hauteur;
  std::string piece;
  while (true) {
    const int max = (TXT_COLONNE_MAX - e.colonne) * 8 / e.style.pas;
    const int code = lit_piece(e, std::max(max, 0), piece, syserr);
    if (code < 0) return code;
    dessine(e, piece);
    if (commande_style(code)) {
      applique_style(e, code);
      continue;
    }
    switch (code) {
      case TXT_FIN_TEXTE:
      case TXT_COUPURE:
      case TXT_FIN_LIGNE:
      case TXT_FIN_PAGE:
      case TXT_HUF:
      case TXT_BMP:
      case TXT_FONDBMP:
        e.code_fin = code;
        e.rang = e.hauteur_ligne == 16 ? 16 : 0;
        return 0;
      default: return -4;
    }
  }
}

}  // namespace

const unsigned char* glyphe_fax(int police, unsigned char caractere) {
  if (police < 0 || police > 2) police = POLICE_NORMALE;
  return g_polices_fax[police][caractere];
}

int TXT_ouvre(int fd, int* syserr) {
  if (syserr) *syserr = 0;
  if (txt()) {
    TXT_ferme();
    return -2;
  }
  try {
    txt().emplace();
  } catch (const std::bad_alloc&) {
    if (syserr) *syserr = 1;
    return -1;
  }
  txt()->fd = fd;
  return 0;
}

int TXT_ligne(const unsigned char** ligne, int* longueur, char* parametre, int* syserr) {
  if (syserr) *syserr = 0;
  if (!txt()) return -1;
  EtatTxt& e = *txt();
  if (e.rang >= 32) {
    const int r = compose_ligne(e, syserr);
    if (r < 0) return r;
  }
  const int rang = e.rang++;
  if (ligne) *ligne = e.trame[static_cast<size_t>(rang)].data();
  if (longueur) *longueur = e.colonne;
  if (e.rang < 32) return TXT_LIGNE_SUIVANTE;
  if (parametre) {
    if (e.code_fin >= TXT_HUF) {
      std::memcpy(parametre, e.parametre.c_str(), e.parametre.size() + 1);
    } else {
      parametre[0] = '\0';
    }
  }
  return e.code_fin;
}

void TXT_ferme() { txt().reset(); }

void reinitialise_pages_fax() {
  BMP_ferme();
  HUF_ferme();
  TXT_ferme();
}
