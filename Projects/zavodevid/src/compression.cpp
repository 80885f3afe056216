#include "compression.h"

#include <algorithm>
#include <array>

namespace {

constexpr unsigned char BLANC = 0x40;

// Characters of a packed byte of type 15 (code -> EBCDIC character); codes
// not listed give a blank.
constexpr std::array<unsigned char, 256> table_paquets() {
  std::array<unsigned char, 256> t{};
  for (auto& c : t) c = BLANC;
  constexpr unsigned char paires[][2] = {
      {0x0D, 0xC3}, {0x0E, 0xC4}, {0x0F, 0xC5}, {0x1D, 0xC6}, {0x1E, 0xC7}, {0x1F, 0xC8}, {0x2D, 0xC9}, {0x2E, 0xD1},
      {0x2F, 0xD2}, {0x3D, 0xD3}, {0x3E, 0xD4}, {0x3F, 0xD5}, {0x4D, 0xD6}, {0x4E, 0xD7}, {0x4F, 0xD8}, {0x5D, 0xD9},
      {0x5E, 0xE2}, {0x5F, 0xE3}, {0x6D, 0xE4}, {0x6E, 0xE5}, {0x6F, 0xE6}, {0x7D, 0xE7}, {0x7E, 0xE8}, {0x7F, 0xE9},
      {0x8D, 0x81}, {0x8E, 0x82}, {0x8F, 0x83}, {0x9D, 0x84}, {0x9E, 0x85}, {0x97, 0x86}, {0xAD, 0x87}, {0xAE, 0x88},
      {0xAF, 0x89}, {0xBD, 0x91}, {0xBE, 0x92}, {0xBF, 0x93}, {0xCD, 0x94}, {0xCE, 0x95}, {0xCF, 0x96}, {0xD0, 0xA8},
      {0xD1, 0xA9}, {0xD2, 0x4F}, {0xD3, 0x7F}, {0xD4, 0x5B}, {0xD5, 0xFF}, {0xD6, 0x6C}, {0xD7, 0x4E}, {0xD8, 0x61},
      {0xD9, 0x4D}, {0xDA, 0x5D}, {0xDB, 0x7E}, {0xDC, 0x6F}, {0xDD, 0x97}, {0xDE, 0x98}, {0xDF, 0x99}, {0xE0, 0xA1},
      {0xE1, 0xE0}, {0xE2, 0x5C}, {0xE3, 0x7B}, {0xE4, 0x6E}, {0xE5, 0x5E}, {0xE6, 0x7A}, {0xE7, 0x7D}, {0xE8, 0x50},
      {0xE9, 0x4C}, {0xEA, 0x6B}, {0xEB, 0x4B}, {0xEC, 0x60}, {0xED, 0xA2}, {0xEE, 0xA3}, {0xEF, 0xA4}, {0xF0, 0xF0},
      {0xF1, 0xF1}, {0xF2, 0xF2}, {0xF3, 0xF3}, {0xF4, 0xF4}, {0xF5, 0xF5}, {0xF6, 0xF6}, {0xF7, 0xF7}, {0xF8, 0xF8},
      {0xF9, 0xF9}, {0xFA, 0x40}, {0xFB, 0xC1}, {0xFC, 0xC2}, {0xFD, 0xA5}, {0xFE, 0xA6}, {0xFF, 0xA7}};
  for (const auto& p : paires) t[p[0]] = p[1];
  return t;
}
constexpr std::array<unsigned char, 256> PAQUETS = table_paquets();

// The record being rebuilt, never past the record length.
struct Sortie {
  std::string& out;
  std::size_t debut, limite;
  std::size_t pos() const { return out.size() - debut; }
  bool place(std::size_t n) const { return pos() + n <= limite; }
};

}  // namespace

bool type_compression_connu(int type) { return type == 1 || type == 2 || type == 3 || type == 15; }

int decompresse(const unsigned char* in, std::size_t n, int type, std::size_t long_article, std::string& precedent,
                std::string& out) {
  if (type == 0) {
    if (n > long_article) return DECOMP_TROP_LONG;
    out.append(reinterpret_cast<const char*>(in), n);
    return DECOMP_OK;
  }
  if (precedent.size() != long_article) precedent.assign(long_article, static_cast<char>(BLANC));
  Sortie s{out, out.size(), long_article};
  std::size_t i = 0;
  auto litteral = [&](std::size_t k) {
    if (n - i < k) return DECOMP_TRONQUE;
    if (!s.place(k)) return DECOMP_TROP_LONG;
    out.append(reinterpret_cast<const char*>(in + i), k);
    i += k;
    return DECOMP_OK;
  };
  auto repete = [&](std::size_t k) {
    if (i >= n) return DECOMP_TRONQUE;
    if (!s.place(k)) return DECOMP_TROP_LONG;
    out.append(k, static_cast<char>(in[i++]));
    return DECOMP_OK;
  };
  auto copie = [&](std::size_t k) {
    if (!s.place(k)) return DECOMP_TROP_LONG;
    out.append(precedent, s.pos(), k);
    return DECOMP_OK;
  };
  auto blancs = [&](std::size_t k) {
    if (!s.place(k)) return DECOMP_TROP_LONG;
    out.append(k, static_cast<char>(BLANC));
    return DECOMP_OK;
  };
  // A count given by the byte after the code (plus a base).
  auto compte = [&](std::size_t base, std::size_t& k) {
    if (i >= n) return false;
    k = base + in[i++];
    return true;
  };
  while (i < n) {
    const unsigned char c = in[i++];
    const std::size_t bas = c & 0x3F;
    int rc = DECOMP_OK;
    std::size_t k = 0;
    if (type != 15) {
      if (c >= 0x01 && c <= 0x3F) rc = litteral(bas);
      else if (c >= 0x81 && c <= 0xBF && type != 2) rc = repete(bas);
      else if (c >= 0xC1 && type != 1) rc = copie(bas);
      else return DECOMP_CODE;
    } else if (c <= 0x3F) {
      if (c == 0 && !compte(64, k)) return DECOMP_TRONQUE;
      rc = blancs(c == 0 ? k : c);
    } else if (c <= 0x5F) {
      if (c == 0x40 && !compte(32, k)) return DECOMP_TRONQUE;
      rc = repete(c == 0x40 ? k : c - 0x40u);
    } else if (c <= 0x7F) {
      if (c == 0x60 && !compte(32, k)) return DECOMP_TRONQUE;
      rc = litteral(c == 0x60 ? k : c - 0x60u);
    } else if (c <= 0xBF) {
      if (c == 0x80 && !compte(64, k)) return DECOMP_TRONQUE;
      const std::size_t m = c == 0x80 ? k : c - 0x80u;
      if (n - i < m) return DECOMP_TRONQUE;
      for (std::size_t j = 0; j < m && rc == DECOMP_OK; ++j) {
        const unsigned char p = in[i++];
        if (p < 0xCD && (p & 0x0F) < 0x0D) {
          if (!s.place(2)) return DECOMP_TROP_LONG;
          out += static_cast<char>(PAQUETS[0xF0 + (p >> 4)]);
          out += static_cast<char>(PAQUETS[0xF0 + (p & 0x0F)]);
        } else {
          if (!s.place(1)) return DECOMP_TROP_LONG;
          out += static_cast<char>(PAQUETS[p]);
        }
      }
    } else {
      if (c == 0xC0 && !compte(64, k)) return DECOMP_TRONQUE;
      rc = copie(c == 0xC0 ? k : c - 0xC0u);
    }
    if (rc != DECOMP_OK) return rc;
  }
  if (type == 2 || type == 3 || type == 15) {
    precedent.assign(out, s.debut, std::string::npos);
    precedent.resize(long_article, static_cast<char>(BLANC));
  }
  return DECOMP_OK;
}

bool compresse(const unsigned char* in, std::size_t n, int type, std::string& out) {
  if (!type_compression_connu(type)) return false;
  std::size_t i = 0;
  auto litteraux = [&](std::size_t debut, std::size_t fin, unsigned char base, std::size_t max) {
    while (debut < fin) {
      const std::size_t k = std::min(max, fin - debut);
      out += static_cast<char>(base + k);
      out.append(reinterpret_cast<const char*>(in + debut), k);
      debut += k;
    }
  };
  auto serie = [&](std::size_t p, std::size_t max) {
    std::size_t k = 1;
    while (p + k < n && k < max && in[p + k] == in[p]) ++k;
    return k;
  };
  if (type == 2) {
    litteraux(0, n, 0x00, 63);
    return true;
  }
  if (type == 1) {
    while (i < n) {
      const std::size_t bloc = std::min<std::size_t>(63, n - i);
      if (bloc == 1) {
        litteraux(i, i + 1, 0x00, 63);
        ++i;
      } else if (in[i] == in[i + 1]) {
        const std::size_t k = std::min(serie(i, 63), bloc);
        out += static_cast<char>(0x80 + k);
        out += static_cast<char>(in[i]);
        i += k;
      } else {
        std::size_t k = 0;
        while (k < std::min<std::size_t>(62, bloc) && !(k + 1 < bloc && in[i + k] == in[i + k + 1])) ++k;
        litteraux(i, i + k, 0x00, 63);
        i += k;
      }
    }
    return true;
  }
  // Types 3 and 15: runs of three or more, literals between.
  const unsigned char base_serie = type == 3 ? 0x80 : 0x40, base_lit = type == 3 ? 0x00 : 0x60;
  const std::size_t max = type == 3 ? 63 : 31;
  std::size_t debut_lit = 0;
  while (i < n) {
    const std::size_t k = serie(i, max);
    if (k >= 3) {
      litteraux(debut_lit, i, base_lit, max);
      out += static_cast<char>(base_serie + k);
      out += static_cast<char>(in[i]);
      i += k;
      debut_lit = i;
    } else {
      i += 1;
    }
  }
  litteraux(debut_lit, n, base_lit, max);
  return true;
}
