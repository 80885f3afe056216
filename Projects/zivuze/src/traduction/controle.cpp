#include "controle.h"

#include <algorithm>
#include <cstring>

#include "chaines.h"
#include "erreurs_trad.h"

namespace {

uint16_t g_longueur_dependante = 0;

int classe_lente(uint8_t type, uint8_t c, uint8_t* stocke);

// The byte kept for each type and input byte, or -1 when it is rejected.
struct TableClasses {
  int16_t t[256][256];
  TableClasses() {
    for (int type = 0; type < 256; ++type)
      for (int c = 0; c < 256; ++c) {
        uint8_t s = 0;
        t[type][c] = classe_lente(static_cast<uint8_t>(type), static_cast<uint8_t>(c), &s) ? s : -1;
      }
  }
};
// Built once at start-up, so that the checks read it without a guard.
const TableClasses g_classes;
inline const TableClasses& classes() { return g_classes; }

inline uint16_t lit16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline bool lettre(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool chiffre(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool imprimable(uint8_t c) { return c >= 32 && c <= 126; }

// What stands at a position of the data, delimiters first.
enum class Place { caractere, liberation, separateur, manque };

struct Delimiteur {
  Place place = Place::caractere;
  size_t longueur = 0;  // of the release sequence or separator
  size_t paire = 0;     // index of the separator's pair
};

// Whether the data at p starts with s: 1 yes, 0 no, -1 the data ends inside s.
inline int commence(const uint8_t* data, size_t dispo, size_t p, std::string_view s) {
  if (s.empty()) return 0;
  if (s.size() == 1) return data[p] == static_cast<uint8_t>(s[0]);
  size_t reste = dispo - p;
  size_t n = std::min(reste, s.size());
  if (std::memcmp(data + p, s.data(), n) != 0) return 0;
  return n == s.size() ? 1 : -1;
}

Delimiteur delimiteur(const uint8_t* data, size_t dispo, size_t p, const DescElement& d) {
  Delimiteur r;
  if (!d.premiers.test(data[p])) return r;
  bool manque = false;
  for (size_t i = 0; i < d.paires.size(); ++i) {
    int m = commence(data, dispo, p, d.paires[i].liberation);
    if (m > 0) return {Place::liberation, d.paires[i].liberation.size(), i};
    if (m < 0) manque = true;
  }
  for (size_t i = 0; i < d.paires.size(); ++i) {
    int m = commence(data, dispo, p, d.paires[i].separateur);
    if (m > 0) return {Place::separateur, d.paires[i].separateur.size(), i};
    if (m < 0) manque = true;
  }
  if (manque) r.place = Place::manque;
  return r;
}

// Bytes the separator takes along: the first pair's separator goes with the
// element, the others stay for what follows.
inline size_t pris(const Delimiteur& dl) { return dl.paire == 0 ? dl.longueur : 0; }

// A result of a check: the code and, for the resynchronising form, where the
// error lies; "long" marks a too long element.
struct Issue {
  int code;
  size_t position;
  bool trop_long;
};

inline Issue succes(size_t consomme) { return {0, consomme, false}; }
inline Issue erreur(int code, size_t p) { return {code, p, false}; }
inline Issue trop_long(int code, size_t p) { return {code, p, true}; }
inline Issue encore() { return {TRAD_SEGMENT_TROP_GRAND, 0, false}; }

Issue fixe(const uint8_t* data, size_t dispo, const DescElement& d, uint8_t* v, int* lg) {
  const size_t L = d.longueur;
  const bool paires = !d.paires.empty();
  if (!paires) {
    const int16_t* t = classes().t[d.type];
    const size_t n = std::min(L, dispo);
    for (size_t i = 0; i < n; ++i) {
      int16_t c = t[data[i]];
      if (c < 0) return erreur(TRAD_FIXE_TYPE, i);
      v[i] = static_cast<uint8_t>(c);
    }
    if (n < L) return encore();
    *lg = static_cast<int>(L);
    return succes(L);
  }
  size_t n = 0, p = 0;
  for (;;) {
    if (!paires && n == L) break;
    if (p >= dispo) return encore();
    Delimiteur dl = delimiteur(data, dispo, p, d);
    if (dl.place == Place::manque) return encore();
    if (dl.place == Place::separateur) {
      if (n != L && n != 0) return erreur(TRAD_FIXE_COURT, p);
      *lg = static_cast<int>(n);
      return succes(p + pris(dl));
    }
    size_t nb = 1, debut = p;
    if (dl.place == Place::liberation) {
      nb = dl.longueur;
      debut = p + dl.longueur;
      if (debut + nb > dispo) return encore();
    }
    for (size_t i = 0; i < nb; ++i) {
      if (n > L) return trop_long(TRAD_FIXE_LONG, p);
      if (!classe_caractere(d.type, data[debut + i], &v[n])) return erreur(TRAD_FIXE_TYPE, debut + i);
      ++n;
    }
    p = debut + nb;
  }
  *lg = static_cast<int>(n);
  return succes(p);
}

Issue variable(const uint8_t* data, size_t dispo, const DescElement& d, uint8_t* v, int* lg) {
  const size_t L = d.longueur;
  size_t n = 0, p = 0;
  if (d.paires.empty()) {
    const int16_t* t = classes().t[d.type];
    while (n < L) {
      if (p >= dispo) return encore();
      int16_t c = t[data[p]];
      if (c < 0) break;
      v[n] = static_cast<uint8_t>(c);
      ++n;
      ++p;
    }
    *lg = static_cast<int>(n);
    return succes(p);
  }
  const int16_t* t = classes().t[d.type];
  for (;;) {
    // Plain bytes up to the next byte that may start a delimiter.
    while (p < dispo && !d.premiers.test(data[p])) {
      if (n >= L) return trop_long(TRAD_VAR_LONG, p);
      const int16_t c = t[data[p]];
      if (c < 0) return erreur(TRAD_VAR_TYPE, p);
      v[n++] = static_cast<uint8_t>(c);
      ++p;
    }
    if (p >= dispo) return encore();
    Delimiteur dl = delimiteur(data, dispo, p, d);
    if (dl.place == Place::manque) return encore();
    if (dl.place == Place::separateur) {
      *lg = static_cast<int>(n);
      return succes(p + pris(dl));
    }
    size_t nb = 1, debut = p;
    if (dl.place == Place::liberation) {
      nb = dl.longueur;
      debut = p + dl.longueur;
      if (debut + nb > dispo) return encore();
    }
    for (size_t i = 0; i < nb; ++i) {
      if (n >= L) return trop_long(TRAD_VAR_LONG, p);
      const int16_t c = t[data[debut + i]];
      if (c < 0) return erreur(TRAD_VAR_TYPE, debut + i);
      v[n++] = static_cast<uint8_t>(c);
    }
    p = debut + nb;
  }
}

// Bounded by the element's length and by the dependent length, counted in
// input bytes.
Issue dependant(const uint8_t* data, size_t dispo, const DescElement& d, uint8_t* v, int* lg) {
  const size_t borne = std::min<size_t>(d.longueur, g_longueur_dependante);
  size_t n = 0, p = 0;
  Issue r{0, 0, false};
  for (;;) {
    if (p >= borne) {
      r = succes(p);
      break;
    }
    if (p >= dispo) return encore();
    Delimiteur dl = delimiteur(data, dispo, p, d);
    if (dl.place == Place::manque) return encore();
    if (dl.place == Place::separateur) {
      r = succes(p + pris(dl));
      break;
    }
    size_t nb = 1, debut = p;
    if (dl.place == Place::liberation) {
      nb = dl.longueur;
      debut = p + dl.longueur;
      if (debut + nb > borne) {  // the release does not fit the bound: the element ends
        r = succes(p);
        break;
      }
      if (debut + nb > dispo) return encore();
    }
    for (size_t i = 0; i < nb; ++i) {
      if (n >= static_cast<size_t>(TAILLE_VALEUR)) return trop_long(TRAD_DEPLONG, p);
      if (!classe_caractere(d.type, data[debut + i], &v[n])) return erreur(TRAD_DEPLONG, debut + i);
      ++n;
    }
    p = debut + nb;
  }
  *lg = static_cast<int>(n);
  g_longueur_dependante = static_cast<uint16_t>(g_longueur_dependante - std::min<size_t>(r.position, g_longueur_dependante));
  return r;
}

Issue constante(const uint8_t* data, size_t dispo, const DescElement& d, uint8_t* v, int* lg) {
  const size_t L = std::min<size_t>(d.longueur, d.valeur.size());
  const bool paires = !d.paires.empty();
  size_t m = 0, p = 0;
  auto fin = [&](size_t consomme) {
    std::memcpy(v, d.valeur.data(), m);
    *lg = static_cast<int>(m);
    return succes(consomme);
  };
  if (!paires) {
    const size_t n = std::min(L, dispo);
    for (size_t i = 0; i < n; ++i)
      if (data[i] != static_cast<uint8_t>(d.valeur[i])) return erreur(TRAD_CTE_VALEUR, i);
    if (n < L) return encore();
    m = L;
    return fin(L);
  }
  for (;;) {
    if (!paires && m == L) return fin(p);
    if (p >= dispo) return encore();
    Delimiteur dl = delimiteur(data, dispo, p, d);
    if (dl.place == Place::manque) return encore();
    if (dl.place == Place::separateur) {
      if (m != L && m != 0) return erreur(TRAD_CTE_COURT, p);
      return fin(p + pris(dl));
    }
    size_t nb = 1, debut = p;
    if (dl.place == Place::liberation) {
      nb = dl.longueur;
      debut = p + dl.longueur;
      if (debut + nb > dispo) return encore();
    }
    for (size_t i = 0; i < nb; ++i) {
      if (m >= L) return trop_long(TRAD_CTE_LONG, p);
      if (data[debut + i] != static_cast<uint8_t>(d.valeur[m])) return erreur(TRAD_CTE_VALEUR, debut + i);
      ++m;
    }
    p = debut + nb;
  }
}

Issue controle(const uint8_t* data, size_t dispo, const DescElement& d, uint8_t* v, int* lg) {
  *lg = 0;
  if (d.constante) return constante(data, dispo, d, v, lg);
  if (d.classe == 'F') {
    Issue r = fixe(data, dispo, d, v, lg);
    if (r.code == 0 && d.type == '7') {
      int64_t n = STR_valeur(v, *lg);
      g_longueur_dependante = static_cast<uint16_t>(std::clamp<int64_t>(n, 0, 65535));
    }
    return r;
  }
  if (d.type == '8') return dependant(data, dispo, d, v, lg);
  if (d.classe == 'B') {
    g_longueur_dependante = d.longueur;
    return dependant(data, dispo, d, v, lg);
  }
  return variable(data, dispo, d, v, lg);
}

}  // namespace

int classe_caractere(uint8_t type, uint8_t c, uint8_t* stocke) {
  int16_t r = classes().t[type][c];
  *stocke = r < 0 ? c : static_cast<uint8_t>(r);
  return r >= 0;
}

namespace {

int classe_lente(uint8_t type, uint8_t c, uint8_t* stocke) {
  *stocke = c;
  switch (type) {
    case '0':
      return lettre(c) || c == ' ' || c == '\'' || c == ',';
    case '4':
      if (!(lettre(c) || c == ' ' || c == '\'' || c == ',')) *stocke = ' ';
      return 1;
    case '1':
    case '7':
      return chiffre(c) || c == ' ';
    case '5':
      if (!(chiffre(c) || c == ' ')) *stocke = '0';
      return 1;
    case '2':
    case '8':
      return imprimable(c);
    case '6':
      if (!imprimable(c)) *stocke = ' ';
      return 1;
    case '3':
      return 1;
    case '9':
      return chiffre(c) || c == ' ' || c == ',' || c == '.' || c == '+' || c == '-';
    case 'B':
      return imprimable(c) || c >= 160;
    default:
      return 0;
  }
}

}  // namespace

uint16_t longueur_dependante() { return g_longueur_dependante; }
void pose_longueur_dependante(uint16_t n) { g_longueur_dependante = n; }

int lit_desc_element(const uint8_t* p, size_t n, DescElement& d, size_t* lu) {
  size_t i = 0;
  auto reste = [&](size_t k) { return i + k <= n; };
  if (!reste(5)) return TRAD_SYSTEME;
  d.type = p[0];
  d.classe = p[1];
  d.constante = p[2] == 'C';
  d.longueur = lit16(p + 3);
  i = 5;
  if (d.longueur > LONGUEUR_MAX_ELEMENT) return TRAD_SYSTEME;
  d.valeur = {};
  if (d.constante) {
    if (!reste(d.longueur)) return TRAD_SYSTEME;
    d.valeur = std::string_view(reinterpret_cast<const char*>(p + i), d.longueur);
    i += d.longueur;
  }
  if (!reste(3)) return TRAD_SYSTEME;
  d.statut = p[i];
  d.usage = p[i + 1];
  const uint8_t nb_paires = p[i + 2];
  i += 3;
  d.paires.clear();
  d.premiers.reset();
  if (nb_paires > 0) {
    if (!reste(2)) return TRAD_SYSTEME;
    const uint16_t taille = lit16(p + i);
    i += 2;
    if (taille > TAILLE_MAX_PAIRES || !reste(taille)) return TRAD_SYSTEME;
    const char* t = reinterpret_cast<const char*>(p + i);
    size_t k = 0;
    auto chaine = [&](std::string_view& s) {
      const void* z = std::memchr(t + k, 0, taille - k);
      if (!z) return false;
      size_t lg = static_cast<const char*>(z) - (t + k);
      s = std::string_view(t + k, lg);
      k += lg + 1;
      return true;
    };
    d.paires.resize(nb_paires);
    for (auto& paire : d.paires) {
      if (k >= taille || !chaine(paire.liberation) || k >= taille || !chaine(paire.separateur))
        return TRAD_SYSTEME;
      if (!paire.liberation.empty()) d.premiers.set(static_cast<uint8_t>(paire.liberation[0]));
      if (!paire.separateur.empty()) d.premiers.set(static_cast<uint8_t>(paire.separateur[0]));
    }
    i += taille;
  }
  *lu = i;
  return 0;
}

int controle_donnee(const uint8_t* data, size_t dispo, const DescElement& d, uint8_t* v, int* lg,
                    int* consomme) {
  Issue r = controle(data, dispo, d, v, lg);
  if (r.code != 0) *lg = 0;
  *consomme = r.code == 0 ? static_cast<int>(r.position) : 0;
  return r.code;
}

int controle_donnee_resync(const uint8_t* data, size_t dispo, const DescElement& d, uint8_t* v,
                           int* lg, int* consomme) {
  Issue r = controle(data, dispo, d, v, lg);
  if (r.code == 0) {
    *consomme = static_cast<int>(r.position);
    return 0;
  }
  *lg = 0;
  *consomme = 0;
  if (r.code == TRAD_SEGMENT_TROP_GRAND) return r.code;
  if (!r.trop_long) {
    *consomme = static_cast<int>(r.position);
    return r.code;
  }
  // Skip the over-long element up to the next separator.
  for (size_t p = r.position; p < dispo; ++p) {
    Delimiteur dl = delimiteur(data, dispo, p, d);
    if (dl.place == Place::manque) return TRAD_SEGMENT_TROP_GRAND;
    if (dl.place == Place::liberation) {
      p += 2 * dl.longueur - 1;
      continue;
    }
    if (dl.place == Place::separateur) {
      *consomme = static_cast<int>(p + 1);
      return r.code;
    }
  }
  return TRAD_SEGMENT_TROP_GRAND;
}
