#include "formate.h"

#include <cstdio>
#include <cstring>

#include "erreurs_trad.h"
#include "fichier.h"

namespace {

constexpr size_t SEUIL_ECRITURE = 1 << 20;

struct Sortie {
  int fd = -1;
  std::string tampon;  // bytes waiting to be written to the file
  std::string jeu;     // escape set
  std::string segment;
  std::function<void()> segment_ecrit;
  bool erreur = false;
  bool libere = false;  // the last byte given was R: the next one goes with it
} g_sortie;

bool vide() {
  Sortie& s = g_sortie;
  if (s.tampon.empty()) return !s.erreur;
  if (s.fd < 0 || FIC_ecrire(s.fd, s.tampon.data(), s.tampon.size()) != static_cast<int64_t>(s.tampon.size()))
    s.erreur = true;
  s.tampon.clear();
  return !s.erreur;
}

int ecrit_fichier(const char* p, size_t n) {
  Sortie& s = g_sortie;
  if (s.fd < 0 || s.erreur) return TRAD_ECRITURE;
  s.tampon.append(p, n);
  if (s.tampon.size() >= SEUIL_ECRITURE && !vide()) return TRAD_ECRITURE;
  return 0;
}

inline bool dans(uint8_t c, uint8_t a, uint8_t b) { return (a && c == a) || (b && c == b); }

}  // namespace

FormatSortie lit_format(const uint8_t* p) {
  FormatSortie f;
  f.gauche1 = p[0];
  f.gauche2 = p[1];
  f.droite1 = p[2];
  f.droite2 = p[3];
  f.mode = p[4];
  f.remplissage = p[5];
  f.longueur = static_cast<uint16_t>((p[6] << 8) | p[7]);
  return f;
}

int formate_valeur(const void* valeur, size_t n, const FormatSortie& f, const std::string& jeu, std::string& out) {
  const uint8_t* v = static_cast<const uint8_t*>(valeur);
  size_t debut = 0, fin = n;
  while (debut < fin && dans(v[debut], f.gauche1, f.gauche2)) ++debut;
  while (fin > debut && dans(v[fin - 1], f.droite1, f.droite2)) --fin;
  out.clear();
  size_t k = 0;
  if (!jeu.empty()) {
    const char R = jeu[0];
    for (size_t i = debut; i < fin; ++i) {
      if (std::memchr(jeu.data(), v[i], jeu.size())) {
        out += R;
        ++k;
      }
      out += static_cast<char>(v[i]);
    }
  } else {
    out.assign(reinterpret_cast<const char*>(v + debut), fin - debut);
  }
  if (out.size() > LONGUEUR_MAX_TEXTE_TRAD) return TRAD_TROP_GRAND;
  if (f.mode == 'E' && out.empty()) {
    if (f.remplissage) out.assign(1, static_cast<char>(f.remplissage));
    return 0;
  }
  const size_t L = f.longueur;
  if (L == 0 || (f.remplissage == 0 && out.size() < L + k)) return 0;
  if (out.size() >= L + k) {
    if (f.mode == 'D') out.erase(0, out.size() - (L + k));
    else out.resize(L + k);
    return 0;
  }
  const size_t manque = L + k - out.size();
  if (manque > LONGUEUR_MAX_TEXTE_TRAD) return TRAD_TROP_GRAND;
  if (f.mode == 'G') out.append(manque, static_cast<char>(f.remplissage));
  else if (f.mode == 'D') out.insert(0, manque, static_cast<char>(f.remplissage));
  else return TRAD_PARAMETRE;
  return 0;
}

void formate_nombre(double v, const std::string& image_complete, std::string& out) {
  const std::string image = image_complete.substr(0, LONGUEUR_MAX_IMAGE);
  size_t point = image.find_first_of(".,");
  std::string pic_ent = image.substr(0, point);
  std::string pic_frac = point == std::string::npos ? "" : image.substr(point + 1);
  char dec = point == std::string::npos ? 0 : image[point];

  char texte[512];
  int decimales = static_cast<int>(pic_frac.size());
  if (decimales < 15) std::snprintf(texte, sizeof texte, "%.*f", decimales, v + 0.0000001);
  else std::snprintf(texte, sizeof texte, "%.15f", v + 0.0000001);
  std::string t = texte;
  size_t p = t.find('.');
  std::string ent = t.substr(0, p);
  std::string frac = p == std::string::npos ? "" : t.substr(p + 1);

  // Integer part, right to left.
  std::string r;
  long i = static_cast<long>(ent.size()) - 1;
  long j = static_cast<long>(pic_ent.size()) - 1;
  while (i >= 0) {
    if (j >= 0) {
      char c = pic_ent[j--];
      if (c == '#' || c == '0') r += ent[i--];
      else r += c;
    } else {
      r += ent[i--];
    }
  }
  for (; j >= 0; --j)
    if (pic_ent[j] != '#') r += pic_ent[j];
  std::string resultat(r.rbegin(), r.rend());

  if (!pic_frac.empty()) {
    resultat += dec;
    size_t d = 0;
    for (char c : pic_frac) {
      if (d < frac.size()) {
        if (c == '#' || c == '0') resultat += frac[d++];
        else resultat += c;
      } else if (c != '#') {
        resultat += c;
      }
    }
  }
  if (!resultat.empty() && (resultat.back() == '.' || resultat.back() == ',')) resultat.pop_back();
  size_t moins = resultat.find('-');
  if (moins != std::string::npos) {
    resultat.erase(moins, 1);
    resultat.insert(0, 1, '-');
  }
  out = resultat;
}

void formate_date(const char* h, const char* motif, size_t lg, std::string& out) {
  out.clear();
  auto deux = [&](int pos) {
    out += h[pos];
    out += h[pos + 1];
  };
  for (size_t i = 0; i < lg; ++i) {
    const char c = motif[i];
    if (c == 'Q' && i + 2 < lg && motif[i + 1] == 'Q' && motif[i + 2] == 'Q') {
      char q[8];
      int jour = 0;
      {
        // Day of the year of the Horodate.
        int a = (h[0] - '0') * 1000 + (h[1] - '0') * 100 + (h[2] - '0') * 10 + (h[3] - '0');
        int m = (h[4] - '0') * 10 + (h[5] - '0');
        int d = (h[6] - '0') * 10 + (h[7] - '0');
        static const int cumul[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
        bool bis = (a % 4 == 0 && a % 100 != 0) || a % 400 == 0;
        jour = (m >= 1 && m <= 12 ? cumul[m - 1] : 0) + d + (bis && m > 2 ? 1 : 0);
      }
      std::snprintf(q, sizeof q, "%03d", jour);
      out += q;
      i += 2;
      continue;
    }
    if (i + 1 < lg && motif[i + 1] == c) {
      int pos = -1;
      switch (c) {
        case 'S': pos = 0; break;
        case 'A': pos = 2; break;
        case 'M': pos = 4; break;
        case 'J': pos = 6; break;
        case 'h': pos = 8; break;
        case 'm': pos = 10; break;
        case 's': pos = 12; break;
      }
      if (pos >= 0) {
        deux(pos);
        ++i;
        continue;
      }
    }
    out += c;
  }
}

void compacte_segment(std::string& seg, const std::string& jeu) {
  if (jeu.size() < 2) return;
  const char R = jeu.front(), T = jeu.back();
  const std::string seps = jeu.substr(1, jeu.size() - 2);
  std::string out;
  out.reserve(seg.size());
  auto rang = [&](char c) -> int {
    size_t p = seps.find(c);
    return p == std::string::npos ? -1 : static_cast<int>(p);
  };
  if (jeu.size() == 4) {
    const char comp = jeu[1], elem = jeu[2];
    size_t comps = 0, elems = 0;
    auto donnees = [&]() {
      out.append(elems, elem);
      out.append(comps, comp);
      elems = comps = 0;
    };
    for (size_t i = 0; i < seg.size(); ++i) {
      char c = seg[i];
      if (c == R) {
        donnees();
        out += c;
        if (i + 1 < seg.size()) out += seg[++i];
      } else if (c == T) {
        elems = comps = 0;
        out += c;
      } else if (c == comp) {
        ++comps;
      } else if (c == elem) {
        comps = 0;
        ++elems;
      } else {
        donnees();
        out += c;
      }
    }
    seg.swap(out);
    return;
  }
  // One held run: that of the highest-ranked separator since the last data.
  int rang_tenu = -1;
  size_t nb = 0;
  auto ecrit_tenu = [&]() {
    if (rang_tenu >= 0) out.append(nb, seps[rang_tenu]);
    rang_tenu = -1;
    nb = 0;
  };
  for (size_t i = 0; i < seg.size(); ++i) {
    char c = seg[i];
    int rg = c == R || c == T ? -1 : rang(c);
    if (c == R) {
      ecrit_tenu();
      out += c;
      if (i + 1 < seg.size()) out += seg[++i];
    } else if (c == T) {
      rang_tenu = -1;
      nb = 0;
      out += c;
    } else if (rg >= 0) {
      if (rg > rang_tenu) {
        rang_tenu = rg;
        nb = 1;
      } else if (rg == rang_tenu) {
        ++nb;
      } else {
        ecrit_tenu();
        out += c;
      }
    } else {
      ecrit_tenu();
      out += c;
    }
  }
  seg.swap(out);
}

int sortie_ouvre(const char* chemin, bool ajout) {
  sortie_ferme();
  Sortie& s = g_sortie;
  s.erreur = false;
  if (!ajout) FIC_supprime(chemin);
  s.fd = FIC_ouvre(chemin, ajout ? 'M' : 'E');
  if (s.fd < 0) return TRAD_OUVERTURE;
  if (ajout && FIC_positionne(s.fd, '2', 0) < 0) {
    FIC_ferme(s.fd);
    s.fd = -1;
    return TRAD_POSITION;
  }
  return 0;
}

int sortie_ferme() {
  Sortie& s = g_sortie;
  bool ok = vide();
  if (s.fd >= 0 && FIC_ferme(s.fd) != 0) ok = false;
  s.fd = -1;
  s.tampon.clear();
  s.erreur = false;
  return ok ? 0 : TRAD_ECRITURE;
}

void sortie_echappement(const std::string& jeu, std::function<void()> segment_ecrit) {
  g_sortie.jeu = jeu;
  g_sortie.segment_ecrit = std::move(segment_ecrit);
}

const std::string& sortie_jeu() { return g_sortie.jeu; }

int ecrit_sortie(const void* p, size_t n) {
  Sortie& s = g_sortie;
  const char* o = static_cast<const char*>(p);
  if (n == 0) return 0;
  if (s.jeu.empty()) return ecrit_fichier(o, n);
  const char R = s.jeu.front(), T = s.jeu.back();
  size_t i = 0;
  if (s.libere) {
    s.libere = false;
    if (s.segment.size() + 1 > TAILLE_SEGMENT_SORTIE) return TRAD_DESC_SEGMENT;
    s.segment += o[i++];
  }
  for (; i < n; ++i) {
    const char c = o[i];
    if (c == R) {
      if (s.segment.size() + 2 > TAILLE_SEGMENT_SORTIE) return TRAD_DESC_SEGMENT;
      s.segment += c;
      if (i + 1 < n) s.segment += o[++i];
      else s.libere = true;
      continue;
    }
    if (s.segment.size() + 1 > TAILLE_SEGMENT_SORTIE) return TRAD_DESC_SEGMENT;
    s.segment += c;
    if (c == T) {
      compacte_segment(s.segment, s.jeu);
      int rc = ecrit_fichier(s.segment.data(), s.segment.size());
      s.segment.clear();
      if (rc != 0) return rc;
      if (s.segment_ecrit) s.segment_ecrit();
    }
  }
  return 0;
}

int ecrit_sortie_brut(const void* p, size_t n) {
  if (n == 0) return 0;
  return ecrit_fichier(static_cast<const char*>(p), n);
}

bool sortie_ouverte() { return g_sortie.fd >= 0; }

int sortie_suspend() {
  Sortie& s = g_sortie;
  bool ok = vide();
  if (s.fd >= 0 && FIC_ferme(s.fd) != 0) ok = false;
  s.fd = -1;
  return ok ? 0 : TRAD_ECRITURE;
}

int sortie_reprend(const char* chemin) {
  Sortie& s = g_sortie;
  s.erreur = false;
  s.fd = FIC_ouvre(chemin, 'M');
  if (s.fd < 0) return TRAD_OUVERTURE;
  if (FIC_positionne(s.fd, '2', 0) < 0) {
    FIC_ferme(s.fd);
    s.fd = -1;
    return TRAD_POSITION;
  }
  return 0;
}

void sortie_reinitialise() {
  g_sortie.jeu.clear();
  g_sortie.segment.clear();
  g_sortie.segment_ecrit = nullptr;
  g_sortie.libere = false;
}
