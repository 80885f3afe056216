// Condition language of the matching rules.
#include "condition.h"

#include <cstring>
#include <string_view>

#include "expreg.h"
#include "horodate.h"
#include "vavivov.h"

namespace {

// Macro patterns, tried in this order at a "#{", in pattern slots 1 to 5.
constexpr int NB_MACROS = 5;
// Each pattern begins with ^, so it matches only at the "#" it is given. lit_macro decides by
// index: 0 is a data macro, 1 to 3 are dates, 4 is a constant, so reordering the table means
// changing it too. In the last pattern TXT takes everything up to the "}": blanks after the comma
// are dropped, blanks before the brace stay in the text.
constexpr const char* MOTIFS[NB_MACROS] = {
    "^#\\{[ ]*(?P<TYPE_DON>D[GTL])_(?P<ID_DON>[1-5])[ ]*,[ ]*(?P<SENS_DON>[AR])[ ]*\\}",
    "^#\\{[ ]*DATECOUR([ ]*,[ ]*(?P<PM>[+-])(?P<NB>[0-9]{1,2})(?P<MJH>[MJH])){0,1}[ ]*\\}",
    "^#\\{[ ]*DATEPREC([ ]*,[ ]*(?P<PM>[+-])(?P<NB>[0-9]{1,2})(?P<MJH>[MJH])){0,1}[ ]*\\}",
    "^#\\{[ ]*DATETRAIT[ ]*,[ ]*(?P<SENS>[AR])([ ]*,[ ]*(?P<PM>[+-])(?P<NB>[0-9]{1,2})(?P<MJH>[MJH])){0,1}[ ]*\\}",
    "^#\\{[ ]*CONST[ ]*,[ ]*(?P<TXT>[^\\}]*)[ ]*\\}",
};
constexpr int PREMIER_MOTIF = 1;
// Result slot shared by lit_macro, which fills it through REG_exec, and groupe, which reads it;
// the groups of a match have to be read before the next REG_exec.
constexpr int RESULTAT = 1;

// The key's text with its first %d (or %s) replaced by the value.
std::string message(const char* cle, const std::string& valeur) {
  std::string t = TexteLocal(cle);
  // Either placeholder accepts a position or a pattern, since the value is already text here. A
  // text with neither gets the value appended after a blank.
  size_t p = t.find("%d");
  if (p == std::string::npos) p = t.find("%s");
  if (p != std::string::npos)
    t.replace(p, 2, valeur);
  else
    t += " " + valeur;
  return t;
}
std::string message(const char* cle, int position) { return message(cle, std::to_string(position)); }

// Compiles the macro patterns (the slots may have been used by others since
// the last call). 0, or -1 with the pattern that failed.
int compile_motifs(std::string& erreur) {
  for (int i = 0; i < NB_MACROS; ++i) {
    if (REG_compil(PREMIER_MOTIF + i, MOTIFS[i], 0) != 0) {
      erreur = message("Err_Reg_Impossible", MOTIFS[i]);
      return -1;
    }
  }
  return 0;
}

// Named group of the last match. lit_macro takes an empty result for PM to mean that the optional
// offset was not written.
std::string groupe(const char* nom) {
  std::string v;
  REG_valeur(RESULTAT, nom, v);
  return v;
}

// Recognises a macro at texte[pos] ("#{" expected there). Fills the operand
// node and *longueur (characters up to the first "}" after the "#").
// 0 recognised, 1 no macro, -1 pattern failure (erreur set).
int lit_macro(std::string_view texte, size_t pos, NoeudCondition& n, size_t* longueur, std::string& erreur) {
  const char* sujet = texte.data() + pos;
  const int taille = static_cast<int>(texte.size() - pos);
  for (int i = 0; i < NB_MACROS; ++i) {
    const int rc = REG_exec(RESULTAT, PREMIER_MOTIF + i, sujet, taille, 0);
    // REG_ERR_NORESULTAT only means that this pattern does not match, so the next one is tried;
    // any other error stops the search.
    if (rc < 0) {
      std::string e;
      if (REG_erreur(e) == REG_ERR_NORESULTAT) continue;
      erreur = message("Err_Reg_Execute", MOTIFS[i]);
      return -1;
    }
    n.genre = COND_OPERANDE;
    if (i == 0) {
      const std::string type = groupe("TYPE_DON");
      n.code = COND_DONNEE;
      // The second letter gives the family: DG is 1, DT is 2, DL is 3. valeur turns it into an
      // index.
      n.famille = type[1] == 'G' ? 1 : type[1] == 'T' ? 2 : 3;
      n.numero = groupe("ID_DON")[0] - '0';
      n.cote = groupe("SENS_DON") == "A" ? 1 : 2;
    } else if (i == 4) {
      n.code = COND_CONSTANTE;
      n.texte = groupe("TXT");
    } else {
      n.code = i == 1 ? COND_DATECOUR : i == 2 ? COND_DATEPREC : COND_DATETRAIT;
      if (i == 3) n.cote = groupe("SENS") == "A" ? 1 : 2;
      const std::string pm = groupe("PM");
      if (!pm.empty()) {
        n.signe = pm == "-" ? 2 : 1;
        // The pattern allows one or two digits, so stoi can neither fail nor overflow. Without an
        // offset, signe, nombre and unite keep the defaults of the node.
        n.nombre = std::stoi(groupe("NB"));
        const std::string u = groupe("MJH");
        n.unite = u == "M" ? 1 : u == "J" ? 2 : 3;
      }
    }
    // No pattern accepts a "}" inside the macro, so the first one is the end of the match. For
    // "#{DG_1,A}" at pos 0, fin is 8 and the length 9.
    const size_t fin = texte.find('}', pos);
    *longueur = fin - pos + 1;
    return 0;
  }
  return 1;
}

// ------------------------------------------------------------ parser

// Deepest nesting of parentheses, negations and chained operators: the
// parser, the evaluation and the release of the tree recurse that deep.
constexpr int PROFONDEUR_MAX = 500;

struct Analyseur {
  std::string_view texte;
  std::string& erreur;
  bool motifs_prets = false;
  int profondeur = 0;
  bool trop_profond = false;

  // Skips spaces only; a tab between two elements is read as an unknown operator or operand.
  size_t blancs(size_t p) const {
    while (p < texte.size() && texte[p] == ' ') ++p;
    return p;
  }

  // Result of a parse step: a node, or none; fin -1 after an error.
  struct Resultat {
    std::unique_ptr<NoeudCondition> noeud;
    // Otherwise the position where parsing stopped. It can be zero or more with no node, so
    // callers test both fields.
    long fin = 0;
  };

  Resultat echec(const char* cle, size_t position) {
    // The nesting error is the cause: the enclosing levels keep it.
    if (!trop_profond) erreur = message(cle, static_cast<int>(position));
    return {nullptr, -1};
  }

  // Parses a primary, then an operator and, by recursion, all that follows as its right side.
  // Operators have no precedence and group to the right: "a = b & c" is read as a = (b & c), and
  // other groupings need parentheses.
  Resultat condition(size_t debut) {
    // Counts the level on entry and gives it back on every return path. A chain of 500 operands
    // without parentheses reaches the limit; the 501st is refused.
    struct Niveau {
      int& n;
      explicit Niveau(int& x) : n(++x) {}
      ~Niveau() { --n; }
    } niveau(profondeur);
    if (profondeur > PROFONDEUR_MAX) {
      erreur = message("Err_Reg_Profondeur", static_cast<int>(debut));
      trop_profond = true;
      return {nullptr, -1};
    }
    const size_t p = blancs(debut);
    if (p >= texte.size()) return {nullptr, static_cast<long>(p)};
    Resultat gauche = primaire(p);
    if (gauche.fin < 0) return gauche;
    if (!gauche.noeud) return {nullptr, static_cast<long>(p)};
    const size_t q = blancs(static_cast<size_t>(gauche.fin));
    if (q >= texte.size()) return {std::move(gauche.noeud), static_cast<long>(q)};
    int code = 0;
    size_t apres = q + 1;
    switch (texte[q]) {
      case '=': code = COND_EGAL; break;
      case '<':
        // "<>" has to be tested before "<" is accepted, and its right side starts two characters
        // on instead of one.
        if (q + 1 < texte.size() && texte[q + 1] == '>') {
          code = COND_DIFFERENT;
          apres = q + 2;
        } else {
          code = COND_INF;
        }
        break;
      case '>': code = COND_SUP; break;
      case '&': code = COND_ET; break;
      case '|': code = COND_OU; break;
      default: break;
    }
    // This is also the normal way out at a ")", which the caller in primaire then consumes. The
    // left side is returned as a success although erreur is filled, so success is judged by the
    // node and fin, not by erreur.
    if (code == 0) {
      erreur = message("Err_Reg_OpBinaire", static_cast<int>(q));
      return gauche;
    }
    Resultat droite = condition(apres);
    if (droite.fin < 0) return echec("Err_Reg_Condition", apres);
    // With no right operand the left one is dropped as well and fin returns to the start:
    // "#{CONST,a} =" from 0 gives no node and fin 0.
    if (!droite.noeud) return {nullptr, static_cast<long>(debut)};
    auto op = std::make_unique<NoeudCondition>();
    op->genre = COND_OPERATEUR;
    op->code = code;
    op->gauche = std::move(gauche.noeud);
    op->droite = std::move(droite.noeud);
    return {std::move(op), droite.fin};
  }

  // Expects p inside the text; condition checks this before calling, and texte[p] below depends on
  // it.
  Resultat primaire(size_t p) {
    if (texte.compare(p, 2, "#{") == 0) {
      // The patterns are compiled at the first macro met and then kept for the rest of this
      // analysis.
      if (!motifs_prets) {
        if (compile_motifs(erreur) != 0) return {nullptr, -1};
        motifs_prets = true;
      }
      auto n = std::make_unique<NoeudCondition>();
      size_t longueur = 0;
      const int rc = lit_macro(texte, p, *n, &longueur, erreur);
      if (rc < 0) return {nullptr, -1};
      if (rc == 1) return echec("Err_Reg_Macro", p);
      return {std::move(n), static_cast<long>(p + longueur)};
    }
    if (texte[p] == '(') {
      Resultat dedans = condition(p + 1);
      if (dedans.fin < 0) return dedans;
      if (!dedans.noeud) return echec("Err_Reg_Condition", p + 1);
      // After an unknown operator fin sits right behind the last operand, so the blanks before the
      // ")" are still to be skipped.
      const size_t q = blancs(static_cast<size_t>(dedans.fin));
      if (q >= texte.size() || texte[q] != ')') return echec("Err_Reg_Parenthese", q);
      return {std::move(dedans.noeud), static_cast<long>(q + 1)};
    }
    if (texte[p] == '!') {
      // The negation covers the whole condition that follows, not just the next operand: "!a = b"
      // is !(a = b).
      Resultat suite = condition(p + 1);
      if (suite.fin < 0) return suite;
      if (!suite.noeud) return echec("Err_Reg_Condition", p + 1);
      auto non = std::make_unique<NoeudCondition>();
      non->genre = COND_OPERATEUR;
      non->code = COND_NON;
      // The single operand goes to the right and gauche stays null, which is why evalue handles
      // COND_NON before it requires both children.
      non->droite = std::move(suite.noeud);
      return {std::move(non), suite.fin};
    }
    erreur = message("Err_Reg_OpUnaire", static_cast<int>(p));
    // A fin of 0 rather than -1 means that no condition starts here. condition passes this on as
    // "no node", and the "(" and "!" cases turn it into an error.
    return {nullptr, 0};
  }
};

// ------------------------------------------------------------ values

std::string_view sans_blancs(std::string_view v) {
  const char* blancs = " \t\r\n";
  const size_t d = v.find_first_not_of(blancs);
  if (d == std::string_view::npos) return {};
  const size_t f = v.find_last_not_of(blancs);
  return v.substr(d, f - d + 1);
}

// The date shifted by the node's offset; empty for an invalid date.
std::string date_decalee(const std::string& date, const NoeudCondition& n) {
  int64_t s = 0;
  if (date.size() != 14 || DATE_secondes(date.c_str(), &s) != 0) return {};
  // A month counts as 30 days: "-2M" moves the date back by 5184000 seconds, whatever the calendar
  // says.
  const int64_t pas = n.unite == 1 ? 2592000 : n.unite == 2 ? 86400 : 3600;
  s += (n.signe == 2 ? -1 : 1) * static_cast<int64_t>(n.nombre) * pas;
  return DATE_de_secondes(s);
}

// Value of an operand; `tampon` holds values that are made, not read.
std::string_view valeur(const NoeudCondition& n, const DonneesRapprochement& a, const DonneesRapprochement& r,
                        int& lignes, std::string& tampon) {
  switch (n.code) {
    case COND_DONNEE: {
      const DonneesRapprochement& cote = n.cote == 1 ? a : r;
      // Raised as soon as a DL value is read and not lowered anywhere here, so the caller of
      // cond_evalue has to initialise it.
      if (n.famille == 3) lignes = 1;
      // Five values per family, one family after the other: DT_3 is at (2 - 1) * 5 + 3 - 1 = 7,
      // and DL_5, the last, at 14.
      return sans_blancs(cote.donnees[static_cast<size_t>((n.famille - 1) * 5 + n.numero - 1)]);
    }
    case COND_CONSTANTE:
      return n.texte;
    case COND_DATECOUR:
      tampon = date_decalee(TPS_horodate_decale(0), n);
      return tampon;
    case COND_DATEPREC:
      tampon = date_decalee(TPS_horodate_decale(-86400), n);
      return tampon;
    case COND_DATETRAIT:
      tampon = date_decalee((n.cote == 1 ? a : r).date_trait, n);
      return tampon;
    default:
      return {};
  }
}

bool que_des_chiffres(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

// Compares two values: as whole numbers when both are digits only (any
// length), else as bytes. <0, 0, >0.
int compare(std::string_view g, std::string_view d) {
  if (que_des_chiffres(g) && que_des_chiffres(d)) {
    auto zeros = [](std::string_view v) {
      const size_t p = v.find_first_not_of('0');
      return p == std::string_view::npos ? std::string_view() : v.substr(p);
    };
    g = zeros(g);
    d = zeros(d);
    // Without leading zeros the longer number is the larger, and equal lengths compare correctly
    // as bytes. So "10" is above "9", where byte order would put it below, and nothing can
    // overflow.
    if (g.size() != d.size()) return g.size() < d.size() ? -1 : 1;
  }
  return g.compare(d);
}

int evalue(const NoeudCondition* n, const DonneesRapprochement& a, const DonneesRapprochement& r, int& lignes);

// An operand is true when its value is not empty; a data value made of blanks and an invalid date
// therefore count as false.
int verite(const NoeudCondition* n, const DonneesRapprochement& a, const DonneesRapprochement& r, int& lignes) {
  if (!n) return 0;
  if (n->genre == COND_OPERANDE) {
    std::string tampon;
    return valeur(*n, a, r, lignes, tampon).empty() ? 0 : 1;
  }
  return evalue(n, a, r, lignes);
}

int evalue(const NoeudCondition* n, const DonneesRapprochement& a, const DonneesRapprochement& r, int& lignes) {
  if (!n) return 0;
  if (n->genre == COND_OPERANDE) return verite(n, a, r, lignes);
  if (n->code == COND_NON) return verite(n->droite.get(), a, r, lignes) ? 0 : 1;
  const NoeudCondition* g = n->gauche.get();
  const NoeudCondition* d = n->droite.get();
  if (!g || !d) return 0;
  // One operator side is enough to switch both to truth values: in a = (b & c), a counts only as
  // empty or not. Both sides are computed before the switch so that lignes also reflects a DL
  // value on the side that does not decide.
  if (g->genre == COND_OPERATEUR || d->genre == COND_OPERATEUR) {
    // Truth values of the two sides, both evaluated.
    const int vg = verite(g, a, r, lignes);
    const int vd = verite(d, a, r, lignes);
    switch (n->code) {
      case COND_EGAL: return vg == vd;
      case COND_DIFFERENT: return vg != vd;
      case COND_INF: return vg < vd;
      case COND_SUP: return vg > vd;
      case COND_ET: return vg && vd;
      case COND_OU: return vg || vd;
      default: return 0;
    }
  }
  // One buffer per side: the views may point into them, and with a shared buffer a second date
  // would overwrite the first.
  std::string tg, td;
  const std::string_view vg = valeur(*g, a, r, lignes, tg);
  const std::string_view vd = valeur(*d, a, r, lignes, td);
  switch (n->code) {
    // Equality and difference look at the exact bytes; only "<" and ">" go through compare and its
    // numeric rule.
    case COND_EGAL: return vg == vd;
    case COND_DIFFERENT: return vg != vd;
    case COND_INF: return compare(vg, vd) < 0;
    case COND_SUP: return compare(vg, vd) > 0;
    case COND_ET: return !vg.empty() && !vd.empty();
    case COND_OU: return !vg.empty() || !vd.empty();
    default: return 0;
  }
}

}  // namespace

// Returns a tree that the caller owns and hands to cond_libere. fin is -1 on error, otherwise the
// position where parsing stopped, which may lie before the end of the text. A null text is treated
// as empty and gives no node.
NoeudCondition* cond_analyse(const char* texte, std::string& erreur, int debut, int& fin) {
  const std::string_view t = texte ? texte : "";
  if (debut < 0 || static_cast<size_t>(debut) > t.size()) {
    fin = -1;
    erreur = message("Err_Reg_Condition", debut);
    return nullptr;
  }
  Analyseur a{t, erreur};
  Analyseur::Resultat res = a.condition(static_cast<size_t>(debut));
  fin = static_cast<int>(res.fin);
  return res.noeud.release();
}

int cond_libere(NoeudCondition* arbre) {
  delete arbre;  // children are owned by their parent
  return 0;
}

int cond_evalue(const NoeudCondition* arbre, const DonneesRapprochement& a, const DonneesRapprochement& r,
                int& lignes) {
  return evalue(arbre, a, r, lignes);
}

// Replaces the macros of the text from left to right. Returns 1 when done, 0 for a macro that is
// not recognised, with the message placed in front of the text in sortie, and -1 when the patterns
// fail.
int cond_valeur_macro(const char* entree, std::string& sortie, const DonneesRapprochement& a,
                      const DonneesRapprochement& r) {
  sortie = entree ? entree : "";
  bool motifs_prets = false;
  size_t pos = 0;
  for (;;) {
    pos = sortie.find('#', pos);
    if (pos == std::string::npos) return 1;
    if (pos + 1 >= sortie.size() || sortie[pos + 1] != '{') return 1;
    std::string erreur;
    if (!motifs_prets) {
      if (compile_motifs(erreur) != 0) return -1;
      motifs_prets = true;
    }
    NoeudCondition n;
    size_t longueur = 0;
    const int rc = lit_macro(sortie, pos, n, &longueur, erreur);
    if (rc < 0) return -1;
    if (rc == 1) {
      // The position counts from 1 and refers to the text as already expanded, not to entree.
      sortie = "Erreur pos " + std::to_string(pos + 1) + " : " + sortie;
      return 0;
    }
    int lignes = 0;
    std::string tampon;
    // Copied because the view may point into n or tampon, which live for one turn of the loop
    // only.
    const std::string v(valeur(n, a, r, lignes, tampon));
    sortie.replace(pos, longueur, v);
    // Resumes behind the inserted value, so a "#{" that comes from the data is not expanded in its
    // turn and the loop always advances through the text.
    pos += v.size();
  }
}
