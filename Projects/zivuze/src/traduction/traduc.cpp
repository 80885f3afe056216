#include "traduc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chaines.h"
#include "erreurs_trad.h"
#include "fichier.h"
#include "formate.h"
#include "horodate.h"
#include "lec.h"

namespace {

constexpr uint32_t AUCUN = 0xFFFFFFFFu;
constexpr size_t TAILLE_GROUPE = 15;
constexpr size_t TAILLE_SEGMENT = 19;
constexpr size_t TAILLE_ENTREE = 6;

inline uint16_t lit16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t lit32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

struct Variable {
  uint8_t type = 0;  // '1' integer, '3' text, '9' number, 'C' node
  std::string texte;
  int32_t entier = 0;
  double nombre = 0;
  std::string image;
};

// Predefined variables and their "set for the next run" marks live between
// runs.
struct Predefinie {
  std::string texte;
  bool posee = false;
};
Predefinie g_predef[NB_VARIABLES_PREDEFINIES];
uint64_t g_limite_instructions = 0;

// A file read into memory: mapped (tree and value files can be large) or,
// for an empty file, nothing.
struct Fichier {
  const uint8_t* octets = nullptr;
  size_t taille = 0;
  bool ouvre(const char* chemin) {
    int fd = FIC_ouvre(chemin, 'L');
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && st.st_size > 0) {
      void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (m == MAP_FAILED) ok = false;
      else {
        octets = static_cast<const uint8_t*>(m);
        taille = static_cast<size_t>(st.st_size);
      }
    }
    FIC_ferme(fd);
    return ok;
  }
  ~Fichier() {
    if (octets) munmap(const_cast<uint8_t*>(octets), taille);
  }
};

struct Curseur {
  uint8_t genre = 'N';
  uint16_t id = 0;
  uint32_t offset = 0;
  uint32_t fils = AUCUN;
  uint32_t suivant = 0;
  uint32_t precedent = AUCUN;
  uint32_t nb = 0;
};

// True when a path has a ".." component.
bool remonte(const std::string& chemin) {
  size_t debut = 0;
  for (;;) {
    size_t fin = chemin.find_first_of("/\\", debut);
    if (chemin.compare(debut, fin == std::string::npos ? std::string::npos : fin - debut, "..") == 0) return true;
    if (fin == std::string::npos) return false;
    debut = fin + 1;
  }
}

class Interprete {
 public:
  std::vector<uint8_t> regles;
  Fichier arbre, valeurs;
  std::string nom_arbre;
  std::string* rapport = nullptr;

  int execute();

 private:
  size_t pc = 0;
  std::vector<Variable> vars = std::vector<Variable>(NB_VARIABLES_TRAD);
  Variable predef[NB_VARIABLES_PREDEFINIES];
  Curseur cur;
  std::vector<Curseur> pile;
  int compteur = -1;  // variable counting the segments written

  // ------------------------------------------------------------ operands
  int u8(uint8_t& v) {
    if (pc + 1 > regles.size()) return TRAD_LECTURE;
    v = regles[pc++];
    return 0;
  }
  int u16(uint16_t& v) {
    if (pc + 2 > regles.size()) return TRAD_LECTURE;
    v = lit16(&regles[pc]);
    pc += 2;
    return 0;
  }
  int u32(uint32_t& v) {
    if (pc + 4 > regles.size()) return TRAD_LECTURE;
    v = lit32(&regles[pc]);
    pc += 4;
    return 0;
  }
  int texte(std::string& t) {
    uint16_t n;
    if (int rc = u16(n)) return rc;
    if (n > LONGUEUR_MAX_TEXTE_TRAD) return TRAD_TROP_GRAND;
    if (pc + n > regles.size()) return TRAD_LECTURE;
    t.assign(reinterpret_cast<const char*>(&regles[pc]), n);
    pc += n;
    return 0;
  }
  int format(FormatSortie& f) {
    if (pc + 8 > regles.size()) return TRAD_LECTURE;
    f = lit_format(&regles[pc]);
    pc += 8;
    return 0;
  }
  int cmp(uint16_t& c) { return u16(c); }
  int saut(bool sauter, uint32_t cible) {
    if (!sauter) return 0;
    if (cible > regles.size()) return TRAD_POSITION;
    pc = cible;
    return 0;
  }

  // ------------------------------------------------------------ variables
  Variable* var(uint16_t n) {
    if (n < NB_VARIABLES_TRAD) return &vars[n];
    if (n >= PREMIERE_VARIABLE_PREDEFINIE && n < PREMIERE_VARIABLE_PREDEFINIE + NB_VARIABLES_PREDEFINIES)
      return &predef[n - PREMIERE_VARIABLE_PREDEFINIE];
    return nullptr;
  }
  // The text of a variable; `autre` for a type that has none.
  int texte_var(const Variable& v, std::string& t, int autre) {
    switch (v.type) {
      case '1': {
        char b[16];
        std::snprintf(b, sizeof b, "%ld", static_cast<long>(v.entier));
        t = b;
        return 0;
      }
      case '3':
        t = v.texte;
        return 0;
      case '9':
        formate_nombre(v.nombre, v.image, t);
        return 0;
      default:
        return autre;
    }
  }

  // ------------------------------------------------------------ tree
  int lit_enreg(uint32_t off, Curseur& c) {
    if (off >= arbre.taille) return TRAD_POSITION;
    if (static_cast<size_t>(off) + TAILLE_GROUPE > arbre.taille) return TRAD_LECTURE;
    const uint8_t* p = arbre.octets + off;
    c.genre = p[0];
    c.id = lit16(p + 1);
    c.offset = off;
    c.fils = lit32(p + 3);
    c.precedent = lit32(p + 7);
    c.suivant = lit32(p + 11);
    c.nb = 0;
    if (c.genre == 'S') {
      if (static_cast<size_t>(off) + TAILLE_SEGMENT > arbre.taille) return TRAD_LECTURE;
      c.nb = lit32(p + 15);
    }
    return 0;
  }
  int element(uint16_t index, std::string_view& v) {
    if (cur.genre != 'S' || index >= cur.nb) return TRAD_PARAMETRE;
    const uint64_t e = uint64_t(cur.offset) + TAILLE_SEGMENT + TAILLE_ENTREE * uint64_t(index);
    if (e + TAILLE_ENTREE > arbre.taille) return TRAD_LECTURE;
    const uint16_t lg = lit16(arbre.octets + e);
    const uint32_t off = lit32(arbre.octets + e + 2);
    if (lg > LONGUEUR_MAX_TEXTE_TRAD) return TRAD_TROP_GRAND;
    if (uint64_t(off) + lg > valeurs.taille) return TRAD_LECTURE;
    v = std::string_view(reinterpret_cast<const char*>(valeurs.octets) + off, lg);
    return 0;
  }
  // Walks the next (or previous) links for a record with the id.
  int cherche(uint16_t id, bool suivant, bool& trouve) {
    trouve = false;
    if (!suivant && cur.genre == 'N') return 0;
    uint32_t off = suivant ? cur.suivant : cur.precedent;
    size_t pas = 0, max_pas = arbre.taille / TAILLE_GROUPE + 1;
    while (off != AUCUN && off < arbre.taille) {
      if (++pas > max_pas) return TRAD_LECTURE;  // links that loop
      Curseur c;
      if (int rc = lit_enreg(off, c)) return rc;
      if (c.id == id) {
        cur = c;
        trouve = true;
        return 0;
      }
      off = suivant ? c.suivant : c.precedent;
    }
    return 0;
  }

  // ------------------------------------------------------------ values
  int affecte(Variable& v, uint8_t op, const std::string& t);
  int instruction(uint16_t op);
  int ecrit_formate(std::string_view v, const FormatSortie& f, const std::string& jeu) {
    std::string out;
    if (int rc = formate_valeur(v.data(), v.size(), f, jeu, out)) return rc;
    return ecrit_sortie(out.data(), out.size());
  }
  int rapporte(uint16_t code, const std::string& message) {
    if (rapport)
      *rapport = texte_resultat_trad(code, "Tra " + std::string(STR_nom_court(nom_arbre.c_str())).substr(0, 12), message);
    return 0;
  }
  int teste(std::string_view a, std::string_view b, uint16_t c, const FormatSortie& f, uint32_t cible);
  int coupe(uint16_t na, uint16_t nb, std::string_view t, uint16_t position, uint32_t cible);

 public:
  void prepare() {
    for (int i = 0; i < NB_VARIABLES_PREDEFINIES; ++i) {
      predef[i].type = '3';
      if (i < NB_VARIABLES_PREDEFINIES - 1) {
        if (g_predef[i].posee) predef[i].texte = g_predef[i].texte;
        g_predef[i].posee = false;
      }
    }
  }
  void recopie_predefinies() {
    for (int i = 0; i < NB_VARIABLES_PREDEFINIES; ++i)
      g_predef[i].texte = predef[i].texte.substr(0, LONGUEUR_MAX_TEXTE_TRAD);
  }
  void pose_sortie(const char* s) { predef[NB_VARIABLES_PREDEFINIES - 1].texte = s ? s : ""; }
};

int Interprete::affecte(Variable& v, uint8_t op, const std::string& t) {
  switch (v.type) {
    case '1': {
      if (t.size() >= 11) return TRAD_PARAMETRE;
      const int64_t x = std::strtol(t.c_str(), nullptr, 10);
      int64_t r = v.entier;
      switch (op) {
        case '=': r = x; break;
        case '+': r += x; break;
        case '-': r -= x; break;
        case 'x': r *= x; break;
        case '/':
          if (x == 0) return TRAD_EXECUTION;
          r /= x;
          break;
        default: return TRAD_PARAMETRE;
      }
      v.entier = static_cast<int32_t>(static_cast<uint32_t>(r));
      return 0;
    }
    case '9': {
      std::string n;
      for (char c : t) {
        if (c == ' ') continue;
        if (c == '.' || c == ',') n += '.';
        else if ((c >= '0' && c <= '9') || c == '+' || c == '-') n += c;
        else return TRAD_CTE_VALEUR;
      }
      const double x = n.empty() ? 0.0 : std::strtod(n.c_str(), nullptr);
      switch (op) {
        case '=': v.nombre = x; break;
        case '+': v.nombre += x; break;
        case '-': v.nombre -= x; break;
        case 'x': v.nombre *= x; break;
        case '/':
          if (x == 0) return TRAD_EXECUTION;
          v.nombre /= x;
          break;
        default: return TRAD_PARAMETRE;
      }
      return 0;
    }
    case '3':
      switch (op) {
        case '=':
          if (t.size() > LONGUEUR_MAX_TEXTE_TRAD) return TRAD_PARAMETRE;
          v.texte = t;
          return 0;
        case '+':
          if (v.texte.size() + t.size() > LONGUEUR_MAX_TEXTE_TRAD) return TRAD_PARAMETRE;
          v.texte += t;
          return 0;
        case '-':
          if (v.texte.size() >= t.size() && v.texte.compare(v.texte.size() - t.size(), t.size(), t) == 0)
            v.texte.resize(v.texte.size() - t.size());
          return 0;
        case 'x':
        case '/': return TRAD_NON_IMPLEMENTE;
        default: return TRAD_PARAMETRE;
      }
    case 'C': return TRAD_NON_IMPLEMENTE;  // XML nodes
    default: return TRAD_PARAMETRE;
  }
}

int Interprete::teste(std::string_view a, std::string_view b, uint16_t c, const FormatSortie& f, uint32_t cible) {
  std::string x, y;
  const std::string& jeu = sortie_jeu();
  if (int rc = formate_valeur(a.data(), a.size(), f, jeu, x)) return rc;
  if (int rc = formate_valeur(b.data(), b.size(), f, jeu, y)) return rc;
  int ordre = x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : std::memcmp(x.data(), y.data(), x.size());
  bool vrai;
  switch (c) {
    case ('=' << 8): vrai = ordre == 0; break;
    case ('>' << 8): vrai = ordre > 0; break;
    case ('<' << 8): vrai = ordre < 0; break;
    case ('!' << 8) | '=': vrai = ordre != 0; break;
    case ('>' << 8) | '=': vrai = ordre >= 0; break;
    case ('<' << 8) | '=': vrai = ordre <= 0; break;
    default: return TRAD_PARAMETRE;
  }
  return saut(!vrai, cible);
}

int Interprete::coupe(uint16_t na, uint16_t nb, std::string_view t, uint16_t position, uint32_t cible) {
  Variable* a = var(na);
  Variable* b = var(nb);
  if (!a || !b || a->type != '3' || b->type != '3') return TRAD_PARAMETRE;
  if (position > LONGUEUR_MAX_TEXTE_TRAD || position < a->texte.size()) return TRAD_PARAMETRE;
  if (a->texte.size() + t.size() < position) {
    a->texte += t;
    return 0;
  }
  const size_t pris = position - a->texte.size();
  a->texte += t.substr(0, pris);
  b->texte = t.substr(pris);
  return saut(true, cible);
}

int Interprete::instruction(uint16_t op) {
  int rc = 0;
  uint16_t n1 = 0, n2 = 0, n3 = 0, c = 0;
  uint8_t o = 0;
  uint32_t cible = 0;
  std::string t;
  FormatSortie f;
  std::string_view e;
  switch (op) {
    case 0x01: {
      if ((rc = u16(n1)) || (rc = texte(t))) return rc;
      compteur = -1;
      if (n1 != 0xFFFF) {
        if (n1 >= NB_VARIABLES_TRAD) return TRAD_PARAMETRE;
        compteur = n1;
      }
      Variable* cv = compteur >= 0 ? &vars[compteur] : nullptr;
      sortie_echappement(t, [cv]() {
        if (cv && cv->type == '1') cv->entier = static_cast<int32_t>(static_cast<uint32_t>(cv->entier) + 1u);
      });
      return 0;
    }
    case 0x11:
      if (pile.size() >= PROFONDEUR_MAX_TRAD || cur.genre != 'G' || cur.fils == AUCUN) return TRAD_PARAMETRE;
      pile.push_back(cur);
      cur = Curseur{};
      cur.suivant = pile.back().fils;
      return 0;
    case 0x12:
      if (pile.empty()) return TRAD_PARAMETRE;
      cur = pile.back();
      pile.pop_back();
      return 0;
    case 0x13:
    case 0x14: {
      if ((rc = u16(n1)) || (rc = u32(cible))) return rc;
      bool trouve = false;
      if ((rc = cherche(n1, op == 0x13, trouve))) return rc;
      return saut(!trouve, cible);
    }
    case 0x15:
      if ((rc = u32(cible))) return rc;
      return saut(true, cible);
    case 0x20:
      if ((rc = u16(n1)) || (rc = format(f)) || (rc = element(n1, e))) return rc;
      return ecrit_formate(e, f, sortie_jeu());
    case 0x21: {
      if ((rc = u16(n1)) || (rc = format(f))) return rc;
      Variable* v = var(n1);
      if (!v) return TRAD_PARAMETRE;
      if ((rc = texte_var(*v, t, TRAD_NON_IMPLEMENTE))) return rc;
      return ecrit_formate(t, f, sortie_jeu());
    }
    case 0x22:
      if ((rc = texte(t)) || (rc = format(f))) return rc;
      return ecrit_formate(t, f, std::string());
    case 0x23: {
      if ((rc = texte(t))) return rc;
      std::string d;
      formate_date(TPS_horodate().c_str(), t.data(), t.size(), d);
      return ecrit_sortie(d.data(), d.size());
    }
    case 0x24:
      if ((rc = u16(n1)) || (rc = texte(t))) return rc;
      return rapporte(n1, t);
    case 0x25: {
      if ((rc = u16(n1)) || (rc = u16(n2))) return rc;
      Variable* v = var(n2);
      if (!v) return TRAD_PARAMETRE;
      if ((rc = texte_var(*v, t, TRAD_PARAMETRE))) return rc;
      return rapporte(n1, t);
    }
    case 0x30: {
      if ((rc = u16(n1)) || (rc = u8(o))) return rc;
      if (o == 'C' && (rc = texte(t))) return rc;
      if (n1 >= NB_VARIABLES_TRAD) return TRAD_PARAMETRE;
      if (o == 'C') return TRAD_NON_IMPLEMENTE;  // XML nodes
      vars[n1].type = o;
      vars[n1].image = "#,##";
      return 0;
    }
    case 0x31:
    case 0x32:
    case 0x33:
    case 0x34: {
      if ((rc = u16(n1)) || (rc = u8(o))) return rc;
      Variable* v = var(n1);
      std::string valeur;
      if (op == 0x31) {
        if ((rc = u16(n2)) || (rc = format(f))) return rc;
        if (!v) return TRAD_PARAMETRE;
        if ((rc = element(n2, e)) || (rc = formate_valeur(e.data(), e.size(), f, std::string(), valeur))) return rc;
      } else if (op == 0x32) {
        if ((rc = u16(n2)) || (rc = format(f))) return rc;
        Variable* s = var(n2);
        if (!v || !s) return TRAD_PARAMETRE;
        if (s->type == 'C') return TRAD_NON_IMPLEMENTE;
        if ((rc = texte_var(*s, t, TRAD_PARAMETRE))) return rc;
        const bool nombre = s->type == '1' || s->type == '9';
        if ((rc = formate_valeur(t.data(), t.size(), f, nombre ? sortie_jeu() : std::string(), valeur))) return rc;
      } else {
        if ((rc = texte(t)) || (rc = format(f))) return rc;
        if (!v) return TRAD_PARAMETRE;
        if (op == 0x34) {
          std::string d;
          formate_date(TPS_horodate().c_str(), t.data(), t.size(), d);
          t.swap(d);
        }
        if ((rc = formate_valeur(t.data(), t.size(), f, std::string(), valeur))) return rc;
      }
      return affecte(*v, o, valeur);
    }
    case 0x35: {
      if ((rc = u16(n1)) || (rc = texte(t))) return rc;
      Variable* v = var(n1);
      if (!v || v->type != '9') return TRAD_PARAMETRE;
      if (t.size() > LONGUEUR_MAX_IMAGE) return TRAD_TROP_GRAND;
      v->image = t;
      return 0;
    }
    case 0x42:
    case 0x43:
    case 0x44:
    case 0x45: {
      std::string a, b;
      if (op == 0x42) {
        if ((rc = u16(n1)) || (rc = cmp(c)) || (rc = texte(b)) || (rc = format(f)) || (rc = u32(cible))) return rc;
        if ((rc = element(n1, e))) return rc;
        a = e;
      } else {
        if ((rc = u16(n1)) || (rc = cmp(c))) return rc;
        if (op == 0x45) rc = texte(b);
        else rc = u16(n2);
        if (rc || (rc = format(f)) || (rc = u32(cible))) return rc;
        Variable* v = var(n1);
        if (!v) return TRAD_PARAMETRE;
        if ((rc = texte_var(*v, a, TRAD_PARAMETRE))) return rc;
        if (op == 0x43) {
          if ((rc = element(n2, e))) return rc;
          b = e;
        } else if (op == 0x44) {
          Variable* w = var(n2);
          if (!w) return TRAD_PARAMETRE;
          if ((rc = texte_var(*w, b, TRAD_PARAMETRE))) return rc;
        }
      }
      return teste(a, b, c, f, cible);
    }
    case 0x50:
    case 0x51: {
      if ((rc = u16(n1))) return rc;
      Variable* v = var(n1);
      if (!v) return TRAD_PARAMETRE;
      if ((rc = texte_var(*v, t, TRAD_NON_IMPLEMENTE))) return rc;
      if (t.size() > 601) t.resize(601);
      t = t.c_str();  // a name ends at its first zero byte
      // A name may be built from partner data: it never climbs out of a
      // directory.
      if (remonte(t)) return TRAD_OUVERTURE;
      return sortie_ouvre(t.c_str(), op == 0x51);
    }
    case 0x61:
    case 0x62: {
      if ((rc = u16(n1)) || (rc = u16(n2)) || (rc = u16(n3)) || (rc = u16(c)) || (rc = u32(cible))) return rc;
      if (op == 0x61) {
        if ((rc = element(n3, e))) return rc;
        return coupe(n1, n2, e, c, cible);
      }
      Variable* v = var(n3);
      if (!v || v->type != '3') return TRAD_PARAMETRE;
      t = v->texte;
      return coupe(n1, n2, t, c, cible);
    }
    default:
      // 40, 41, and the instructions of XML mode, correspondence tables and
      // scripts (60, 71 to 81, 90 to 94, A1, A2), which this engine lacks.
      return TRAD_NON_IMPLEMENTE;
  }
}

int Interprete::execute() {
  uint64_t nb = 0;
  for (;;) {
    if (pc + 2 > regles.size()) return 0;
    const uint16_t op = lit16(&regles[pc]);
    pc += 2;
    if (g_limite_instructions && ++nb > g_limite_instructions) return TRAD_EXECUTION;
    if (int rc = instruction(op)) return rc;
  }
}

bool lit_tout(const char* chemin, std::vector<uint8_t>& out) {
  int fd = FIC_ouvre(chemin, 'L');
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t fait = 0;
    while (ok && fait < out.size()) {
      int64_t n = FIC_lire(fd, out.data() + fait, out.size() - fait);
      if (n <= 0) ok = false;
      else fait += static_cast<size_t>(n);
    }
  }
  FIC_ferme(fd);
  return ok;
}

}  // namespace

int traduit(const char* regles, const char* arbre, const char* valeurs, const char* sortie, std::string* rapport,
            const char* tables) {
  (void)tables;  // correspondence tables are not part of this engine
  if (rapport) rapport->clear();
  Interprete it;
  it.rapport = rapport;
  it.nom_arbre = arbre ? arbre : "";
  it.prepare();
  it.pose_sortie(sortie);
  sortie_reinitialise();
  int rc = 0;
  if (!regles || !lit_tout(regles, it.regles)) rc = TRAD_OUVERTURE;
  else if (arbre && *arbre && !it.arbre.ouvre(arbre)) rc = TRAD_OUVERTURE;
  else if (valeurs && *valeurs && !it.valeurs.ouvre(valeurs)) rc = TRAD_OUVERTURE;
  else if (sortie && *sortie) rc = sortie_ouvre(sortie, false);
  if (rc == 0) rc = it.execute();
  sortie_reinitialise();
  int fermeture = sortie_ferme();
  if (rc == 0) rc = fermeture;
  it.recopie_predefinies();
  if (rc != 0 && rapport)
    *rapport = texte_resultat_trad(rc, "Tra " + std::string(STR_nom_court(it.nom_arbre.c_str())).substr(0, 12),
                                   texte_erreur_trad(rc));
  return rc;
}

int traduit_sans_table(const char* regles, const char* arbre, const char* valeurs, const char* sortie,
                       std::string* rapport) {
  return traduit(regles, arbre, valeurs, sortie, rapport, "");
}

void pose_variable_texte(int index, const char* texte, size_t longueur) {
  if (!texte || index < 0 || index >= NB_VARIABLES_PREDEFINIES - 1) return;
  // The text alone: the zero bytes that pad it to the activity's width are
  // not part of the value (they would reach the output).
  g_predef[index].texte.assign(texte, strnlen(texte, std::min(longueur, LONGUEUR_MAX_TEXTE_TRAD)));
  g_predef[index].posee = true;
}

const char* valeur_variable(int index) {
  if (index < 0 || index >= NB_VARIABLES_PREDEFINIES) return "";
  return g_predef[index].texte.c_str();
}

void traduit_limite_instructions(uint64_t n) { g_limite_instructions = n; }

int lecture_format(const char* entree, int64_t debut, const char* description, const char* arbre,
                   const char* valeurs, const char* trace, int64_t* nombre, std::string* erreur) {
  return lec_fichier(entree, debut, description, arbre, valeurs, trace, nombre, erreur);
}

int traduction(const char* regles, const char* arbre, const char* valeurs, const char* sortie, std::string* erreur) {
  return traduit_sans_table(regles, arbre, valeurs, sortie, erreur);
}

const char* texte_erreur_traduction(int code) { return texte_erreur_trad(code); }

const char* valeur_traduction(int n) { return valeur_variable(n); }
