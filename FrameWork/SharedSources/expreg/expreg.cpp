/*
 * Matches regular expressions with PCRE2 through two fixed sets of numbered slots, one for
 * patterns and one for results. REG_compil fills a pattern slot, REG_exec or REG_exec_all runs it
 * and copies the named groups into a result slot, and REG_valeur reads them back by name, so
 * results outlive both pattern and subject. The slots, the last error and the block of match
 * offsets are static and shared without a lock, so calls must come from one thread at a time. A
 * failed call leaves its code and text for REG_erreur.
 */
#include "expreg.h"

// Must stand before pcre2.h, which uses the width to map names such as pcre2_match to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "vavivov.h"

namespace {

struct LibereCode {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct LibereMatch {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
struct LibereContexte {
  void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
};

// Outside REG_compil an occupied slot holds a compiled code: a compilation that fails frees the
// slot again.
struct Motif {
  std::unique_ptr<pcre2_code, LibereCode> code;
  int32_t options = 0;
  bool occupe = false;
};

// noms[i] and valeurs[i] go together for i below nombre. Entries beyond it may be left from an
// earlier match and must not be read.
struct Resultat {
  int32_t options = 0;
  int32_t nombre = 0;
  std::array<std::string, REG_NB_GROUPES> noms;
  std::array<std::string, REG_NB_GROUPES> valeurs;
  bool occupe = false;
};

// Room for the whole match and 99 groups, as the stored options expect.
constexpr uint32_t NB_PAIRES = 100;

struct Etat {
  std::array<Motif, REG_NB_MOTIFS> motifs;
  std::array<Resultat, REG_NB_RESULTATS> resultats;
  int32_t code = 0;
  std::string texte;
};

Etat& etat() {
  static Etat e;
  return e;
}

// Replaces the last error. A successful call does not clear it, so REG_erreur tells something only
// right after a failure.
void erreur(int32_t code, const char* cle) {
  Etat& e = etat();
  e.code = code;
  e.texte = TexteLocal(cle);
  if (e.texte.size() > REG_TAILLE_ERREUR) e.texte.resize(REG_TAILLE_ERREUR);
}

// The key's text is a format taking one argument.
template <typename T>
void erreur_arg(int32_t code, const char* cle, T argument) {
  // The type of the argument has to suit the conversion in the localised text, which the compiler
  // cannot check: an int for Err_Reg_Resultat, a string for Err_Reg_NoName.
  Etat& e = etat();
  e.code = code;
  char tampon[REG_TAILLE_ERREUR + 1];
  std::snprintf(tampon, sizeof tampon, TexteLocal(cle), argument);
  e.texte = tampon;
}

bool motif_valide(int m) { return m >= 0 && m < REG_NB_MOTIFS; }
bool resultat_valide(int r) { return r >= 0 && r < REG_NB_RESULTATS; }

// Historical option bits and their PCRE2 equivalents.
struct Traduction {
  int32_t ancien;
  uint32_t nouveau;
};

// An entry with 0 on the right is accepted and has no effect; if it were taken out, traduit would
// refuse the option.
constexpr Traduction kCompilation[] = {
    {REG_OPT_CASELESS, PCRE2_CASELESS},
    {REG_OPT_MULTILINE, PCRE2_MULTILINE},
    {REG_OPT_DOTALL, PCRE2_DOTALL},
    {REG_OPT_EXTENDED, PCRE2_EXTENDED},
    {REG_OPT_ANCHORED, PCRE2_ANCHORED},
    {REG_OPT_DOLLAR_ENDONLY, PCRE2_DOLLAR_ENDONLY},
    {REG_OPT_EXTRA, 0},  // unknown escapes are always errors in PCRE2
    {REG_OPT_UNGREEDY, PCRE2_UNGREEDY},
    {REG_OPT_UTF8, PCRE2_UTF},
    {REG_OPT_NO_AUTO_CAPTURE, PCRE2_NO_AUTO_CAPTURE},
    {REG_OPT_NO_UTF8_CHECK, PCRE2_NO_UTF_CHECK},
    {REG_OPT_AUTO_CALLOUT, PCRE2_AUTO_CALLOUT},
    {REG_OPT_NEVER_UTF, PCRE2_NEVER_UTF},
    {REG_OPT_NO_AUTO_POSSESS, PCRE2_NO_AUTO_POSSESS},
    {REG_OPT_FIRSTLINE, PCRE2_FIRSTLINE},
    {REG_OPT_DUPNAMES, PCRE2_DUPNAMES},
    {REG_OPT_JAVASCRIPT_COMPAT,
     PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF},
    {REG_OPT_NO_START_OPTIMIZE, PCRE2_NO_START_OPTIMIZE},
    {REG_OPT_UCP, PCRE2_UCP},
};

constexpr Traduction kExecution[] = {
    {REG_OPT_ANCHORED, PCRE2_ANCHORED},
    {REG_OPT_NOTBOL, PCRE2_NOTBOL},
    {REG_OPT_NOTEOL, PCRE2_NOTEOL},
    {REG_OPT_NOTEMPTY, PCRE2_NOTEMPTY},
    {REG_OPT_NO_UTF8_CHECK, PCRE2_NO_UTF_CHECK},
    {REG_OPT_PARTIAL_SOFT, PCRE2_PARTIAL_SOFT},
    {REG_OPT_NO_START_OPTIMIZE, 0},  // a compile-time choice in PCRE2
    {REG_OPT_PARTIAL_HARD, PCRE2_PARTIAL_HARD},
    {REG_OPT_NOTEMPTY_ATSTART, PCRE2_NOTEMPTY_ATSTART},
};

// The newline choice is one value held in three bits, not three flags, so it is compared whole and
// kept out of the table.
constexpr int32_t kMasqueNewline = 0x00700000;
constexpr int32_t kMasqueBsr = REG_OPT_BSR_ANYCRLF | REG_OPT_BSR_UNICODE;

// Translates through a table; false when a bit is left unknown.
template <size_t N>
bool traduit(const Traduction (&table)[N], int32_t options, uint32_t& sortie) {
  // Each known bit is removed once translated, so whatever remains at the end is unknown to the
  // table. sortie is written even when the result is false.
  sortie = 0;
  for (const Traduction& t : table) {
    if (options & t.ancien) {
      sortie |= t.nouveau;
      options &= ~t.ancien;
    }
  }
  return options == 0;
}

struct OptionsCompil {
  uint32_t bits = 0;
  uint32_t newline = 0;  // 0: library default
  uint32_t bsr = 0;      // 0: library default
};

bool traduit_compil(int32_t options, OptionsCompil& sortie) {
  switch (options & kMasqueNewline) {
    case 0: break;
    case REG_OPT_NEWLINE_CR: sortie.newline = PCRE2_NEWLINE_CR; break;
    case REG_OPT_NEWLINE_LF: sortie.newline = PCRE2_NEWLINE_LF; break;
    case REG_OPT_NEWLINE_CRLF: sortie.newline = PCRE2_NEWLINE_CRLF; break;
    case REG_OPT_NEWLINE_ANY: sortie.newline = PCRE2_NEWLINE_ANY; break;
    case REG_OPT_NEWLINE_ANYCRLF: sortie.newline = PCRE2_NEWLINE_ANYCRLF; break;
    // Three bits allow eight values and six are handled above; the other two are refused.
    default: return false;
  }
  switch (options & kMasqueBsr) {
    case 0: break;
    case REG_OPT_BSR_ANYCRLF: sortie.bsr = PCRE2_BSR_ANYCRLF; break;
    case REG_OPT_BSR_UNICODE: sortie.bsr = PCRE2_BSR_UNICODE; break;
    // Reached when both bits are set, which asks for two opposite things.
    default: return false;
  }
  // PCRE2 takes newline and \R settings through the compile context, not through option bits. They
  // are removed here because the table would report them as unknown.
  return traduit(kCompilation, options & ~(kMasqueNewline | kMasqueBsr), sortie.bits);
}

uint32_t nombre_noms(const pcre2_code* code) {
  uint32_t n = 0;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &n);
  return n;
}

// One block, created at the first call, serves every match. Its offsets are valid until the next
// match, so they have to be read straight after pcre2_match.
pcre2_match_data* donnees_match() {
  static std::unique_ptr<pcre2_match_data, LibereMatch> donnees(
      pcre2_match_data_create(NB_PAIRES, nullptr));
  return donnees.get();
}

// Stores the named groups of the last match into the slot; returns their
// number. Values are cut to taille_max characters.
int stocke_groupes(Resultat& r, const pcre2_code* code, int rc, const char* sujet,
                   size_t taille_max) {
  uint32_t nombre = nombre_noms(code);
  uint32_t taille_entree = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &taille_entree);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  if (nombre > REG_NB_GROUPES) nombre = REG_NB_GROUPES;  // refused at compile
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(donnees_match());
  for (uint32_t i = 0; i < nombre; ++i) {
    // An entry of the name table is the group number in two bytes, high byte first, then the name
    // ended by a zero: bytes 0 and 3 mean group 3, bytes 1 and 2 mean group 258. PCRE2 sorts the
    // table by name, so the slot follows that order and not the pattern's.
    PCRE2_SPTR entree = table + i * taille_entree;
    int groupe = (entree[0] << 8) | entree[1];
    const char* nom = reinterpret_cast<const char*>(entree + 2);
    // A longer name is stored cut, and REG_valeur then finds it under the cut form only.
    r.noms[i].assign(nom, strnlen(nom, REG_TAILLE_NOM));
    r.valeurs[i].clear();
    // rc is the highest group set plus one. With (?<a>x)|(?<b>y), the subject "x" gives rc 2, so b
    // (group 2) stays empty; "y" gives rc 3 and a is PCRE2_UNSET, so a stays empty. The last test
    // keeps the unsigned subtraction from wrapping.
    if (groupe < rc && ov[2 * groupe] != PCRE2_UNSET && ov[2 * groupe + 1] >= ov[2 * groupe]) {
      size_t longueur = ov[2 * groupe + 1] - ov[2 * groupe];
      if (longueur > taille_max) longueur = taille_max;
      r.valeurs[i].assign(sujet + ov[2 * groupe], longueur);
    }
  }
  r.nombre = static_cast<int32_t>(nombre);
  return static_cast<int>(nombre);
}

}  // namespace

// What the slot held is lost even when the new pattern is refused: after a failure the slot is
// free, and REG_exec on it reports that nothing is compiled. A slot number out of range changes
// nothing but the error.
int REG_compil(int motif, const char* pattern, int32_t options) {
  if (!motif_valide(motif)) {
    erreur(REG_ERR_COMPIL, "Err_Reg_Compil");
    return -1;
  }
  Motif& m = etat().motifs[motif];
  REG_libere(motif);
  m.occupe = true;
  m.options = options;

  OptionsCompil traduites;
  bool ok = pattern != nullptr && traduit_compil(options, traduites);
  if (ok) {
    std::unique_ptr<pcre2_compile_context, LibereContexte> contexte(
        pcre2_compile_context_create(nullptr));
    if (traduites.newline) pcre2_set_newline(contexte.get(), traduites.newline);
    if (traduites.bsr) pcre2_set_bsr(contexte.get(), traduites.bsr);
    int code_erreur = 0;
    PCRE2_SIZE position = 0;
    m.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                               traduites.bits, &code_erreur, &position, contexte.get()));
    // A result slot keeps at most REG_NB_GROUPES names: refuse more rather
    // than lose some silently.
    ok = m.code && nombre_noms(m.code.get()) <= REG_NB_GROUPES;
  }
  if (!ok) {
    REG_libere(motif);
    erreur(REG_ERR_COMPIL, "Err_Reg_Compil");
    return -1;
  }
  return 0;
}

// Results already stored are not affected, since they are copies.
void REG_libere(int motif) {
  if (!motif_valide(motif)) return;
  Motif& m = etat().motifs[motif];
  m.code.reset();
  m.options = 0;
  m.occupe = false;
}

// Clears all the entries and not just the first nombre, because an earlier match may have filled
// more.
void REG_raz(int resultat) {
  if (!resultat_valide(resultat)) return;
  Resultat& r = etat().resultats[resultat];
  r.occupe = false;
  r.nombre = 0;
  r.options = 0;
  for (auto& n : r.noms) n.clear();
  for (auto& v : r.valeurs) v.clear();
}

// Returns the number of named groups stored, which is 0 when a pattern without names matches.
// Every failure gives -1, a subject that does not match included, and empties the result slot;
// REG_erreur tells the cases apart.
int REG_exec(int resultat, int motif, const char* subject, int length, int32_t options) {
  if (!resultat_valide(resultat)) {
    erreur(REG_ERR_NOEXISTE, "Err_Reg_NoExiste");
    return -1;
  }
  Etat& e = etat();
  Resultat& r = e.resultats[resultat];
  if (r.occupe) REG_raz(resultat);
  r.occupe = true;
  r.options = options;

  auto echec = [&](int32_t code, const char* cle) {
    erreur(code, cle);
    REG_raz(resultat);
    return -1;
  };

  if (!motif_valide(motif) || !e.motifs[motif].occupe || !e.motifs[motif].code)
    return echec(REG_ERR_NOCOMPIL, "Err_Reg_NoCompil");
  const pcre2_code* code = e.motifs[motif].code.get();

  uint32_t bits = 0;
  if (!traduit(kExecution, options, bits) || length < 0 || (subject == nullptr && length > 0))
    return echec(REG_ERR_SYNTAXE, "Err_Reg_Syntaxe");
  // A null subject is accepted with length 0 and stands for the empty text, which a pattern such
  // as a* still matches.
  const char* sujet = subject ? subject : "";

  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(sujet), static_cast<PCRE2_SIZE>(length),
                       0, bits, donnees_match(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return echec(REG_ERR_NORESULTAT, "Err_Reg_NoResultat");
  if (rc < 0) return echec(REG_ERR_SYNTAXE, "Err_Reg_Syntaxe");
  // Here 0 means that the text matched but that the groups do not fit in the 100 pairs: one for
  // the whole match and 99 for groups.
  if (rc == 0) {
    erreur_arg(REG_ERR_RESULTAT, "Err_Reg_Resultat", 99);
    REG_raz(resultat);
    return -1;
  }
  return stocke_groupes(r, code, rc, sujet, REG_TAILLE_VALEUR);
}

// Gives one match per call, from *offset on, and moves *offset to its end; -1 means no further
// match and -2 a failure. With (?<n>\d) on "1a2", length 3, the calls leave *offset at 1, then 3;
// the third finds 3 >= 3, sets it back to 0 and returns -1.
int REG_exec_all(int resultat, int motif, const char* subject, int length, int32_t options,
                 int* offset) {
  if (!resultat_valide(resultat)) {
    erreur(REG_ERR_NOEXISTE, "Err_Reg_NoExiste");
    return -2;
  }
  Etat& e = etat();
  Resultat& r = e.resultats[resultat];
  r.occupe = true;
  r.options = options;
  r.nombre = 0;

  auto echec = [&](int32_t code, const char* cle) {
    erreur(code, cle);
    REG_raz(resultat);
    return -2;
  };

  if (!motif_valide(motif) || !e.motifs[motif].code)
    return echec(REG_ERR_NONAME, "Err_Reg_NoExiste");
  const pcre2_code* code = e.motifs[motif].code.get();

  uint32_t bits = 0;
  if (offset == nullptr || *offset < 0 || !traduit(kExecution, options, bits) || length < 0 ||
      (subject == nullptr && length > 0))
    return echec(REG_ERR_SYNTAXE, "Err_Reg_Syntaxe");

  if (*offset >= length) {
    // End of this subject: the offset is ready for the next one.
    *offset = 0;
    e.code = REG_ERR_NORESULTAT;
    e.texte.clear();
    return -1;
  }
  const char* sujet = subject ? subject : "";

  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(sujet), static_cast<PCRE2_SIZE>(length),
                       static_cast<PCRE2_SIZE>(*offset), bits, donnees_match(), nullptr);
  // Unlike the end of the subject above, this leaves *offset where it was: on "1a2b" the third
  // call searches from 3 and leaves 3. The caller has to set it to 0 before another subject.
  if (rc == PCRE2_ERROR_NOMATCH) {
    e.code = REG_ERR_NORESULTAT;
    e.texte.clear();
    return -1;
  }
  if (rc < 0) return echec(REG_ERR_SYNTAXE, "Err_Reg_Syntaxe");
  if (rc == 0) {
    erreur_arg(REG_ERR_RESULTAT, "Err_Reg_Resultat", -1);
    REG_raz(resultat);
    return -2;
  }
  int nombre = stocke_groupes(r, code, rc, sujet, REG_TAILLE_VALEUR_ALL);
  PCRE2_SIZE fin = pcre2_get_ovector_pointer(donnees_match())[1];
  // A match that ends where the search began would be found again for ever, so 0 is returned and
  // *offset stays: a* on "b" does this. A pattern without names also gives 0, but its *offset
  // moves on.
  if (fin == static_cast<PCRE2_SIZE>(*offset)) return 0;
  *offset = static_cast<int>(fin);
  return nombre;
}

int REG_valeur(int resultat, const char* name, std::string& out) {
  // Emptied first, so that a failed call does not leave an older value in out.
  out.clear();
  if (!resultat_valide(resultat) || !etat().resultats[resultat].occupe) {
    erreur(REG_ERR_NOEXISTE, "Err_Reg_NoExiste");
    return -1;
  }
  const Resultat& r = etat().resultats[resultat];
  // A slot in use can hold no group: the pattern had no names, or REG_exec_all found no further
  // match.
  if (r.nombre < 1) {
    erreur(REG_ERR_NOVAL, "Err_Reg_NoVal");
    return -1;
  }
  const char* nom = name ? name : "";
  for (int i = 0; i < r.nombre && i < REG_NB_GROUPES; ++i) {
    if (r.noms[i] == nom) {
      out = r.valeurs[i];
      return 0;
    }
  }
  erreur_arg(REG_ERR_NONAME, "Err_Reg_NoName", nom);
  return -1;
}

// Copies at most size - 1 characters and adds the zero: "150,00" with size 4 gives "150". The
// return code does not show the cut. After a failure out is the empty string.
int REG_valeur(int resultat, const char* name, char* out, size_t size) {
  std::string valeur;
  int rc = REG_valeur(resultat, name, valeur);
  if (out && size > 0) {
    size_t n = valeur.size() < size - 1 ? valeur.size() : size - 1;
    std::memcpy(out, valeur.data(), n);
    out[n] = '\0';
  }
  return rc;
}

// Reading the error does not clear it; a second call gives the same code and text.
int32_t REG_erreur(std::string& out) {
  out = etat().texte;
  return etat().code;
}

int32_t REG_erreur(char* out, size_t size) {
  const std::string& t = etat().texte;
  if (out && size > 0) {
    size_t n = t.size() < size - 1 ? t.size() : size - 1;
    std::memcpy(out, t.data(), n);
    out[n] = '\0';
  }
  return etat().code;
}

// Frees every slot and forgets the last error. The shared match block is kept, as it holds nothing
// that a later call reads before a new match.
void REG_reinitialise() {
  for (int i = 0; i < REG_NB_MOTIFS; ++i) REG_libere(i);
  for (int i = 0; i < REG_NB_RESULTATS; ++i) REG_raz(i);
  etat().code = 0;
  etat().texte.clear();
}
