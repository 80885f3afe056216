#include "edifact.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chaines.h"
#include "controle.h"
#include "erreurs_trad.h"
#include "fichier.h"
#include "horodate.h"
#include "vavivov.h"

namespace {

// Where an element may end: component separator, element separator,
// segment terminator (bits).
constexpr uint8_t FC = 1, FE = 2, FS = 4;

struct DefElement {
  const char* nom;
  const char* description;
  uint8_t type;  // '0' alphabetic, '1' numeric, '2' alphanumeric
  bool fixe;
  uint16_t n;
  bool obligatoire;
  uint8_t fins;
};

constexpr DefElement DEF_UNB[] = {
    {"UNB.S001.0001", "Identifiant de syntaxe", '0', true, 4, true, FC | FE | FS},
    {"UNB.S001.0002", "Numero de version de syntaxe", '1', true, 1, true, FE | FS},
    {"UNB.S002.0004", "Identification de l'emetteur", '2', false, 35, true, FC | FE | FS},
    {"UNB.S002.0007", "Qualifiant de l'identification de l'emetteur", '2', false, 4, false, FC | FE | FS},
    {"UNB.S002.0008", "Adresse de retour", '2', false, 14, false, FE | FS},
    {"UNB.S003.0010", "Identification du destinataire", '2', false, 35, true, FC | FE | FS},
    {"UNB.S003.0007", "Qualifiant de l'identification du destinataire", '2', false, 4, false, FC | FE | FS},
    {"UNB.S003.0014", "Sous adresse du destinataire", '2', false, 14, false, FE | FS},
    {"UNB.S004.0017", "Date de preparation de l'interchange", '1', true, 6, true, FC | FE | FS},
    {"UNB.S004.0019", "Heure de preparation de l'interchange", '1', true, 4, true, FE | FS},
    {"UNB.0020", "Reference de controle de l'interchange", '2', false, 14, true, FE | FS},
    {"UNB.S005.0022", "Mot de passe chez le destinataire", '2', false, 14, false, FC | FE | FS},
    {"UNB.S005.0025", "Qualifiant du mot de passe", '2', true, 2, false, FE | FS},
    {"UNB.0026", "Identification du type des messages", '2', false, 14, false, FE | FS},
    {"UNB.0029", "Priorite de traitement", '0', true, 1, false, FE | FS},
    {"UNB.0031", "Demande de confirmation", '1', true, 1, false, FE | FS},
    {"UNB.0032", "Type d'agrement de communication", '2', false, 35, false, FE | FS},
    {"UNB.0035", "Interchange de test", '1', true, 1, false, FE | FS},
};
constexpr DefElement DEF_UNZ[] = {
    {"UNZ.0036", "Nombre de messages", '1', false, 6, true, FE | FS},
    {"UNZ.0020", "Reference de controle de l'interchange", '2', false, 14, true, FE | FS},
};
constexpr DefElement DEF_UNG[] = {
    {"UNG.0038", "Type de messages", '2', false, 6, true, FE | FS},
    {"UNG.S006.0040", "Ident service emetteur", '2', false, 35, true, FC | FE | FS},
    {"UNG.S006.0007", "Qualifiant de l'ident service emetteur", '2', false, 4, false, FE | FS},
    {"UNG.S007.0044", "Ident service destinataire", '2', false, 35, true, FC | FE | FS},
    {"UNG.S007.0007", "Qualifiant de l'ident service destinataire", '2', false, 4, false, FE | FS},
    {"UNG.S004.0017", "Date de preparation du groupe fonctionnel", '1', true, 6, true, FC | FE | FS},
    {"UNG.S004.0019", "Heure de preparation du groupe fonctionnel", '1', true, 4, true, FE | FS},
    {"UNG.0048", "Reference du groupe fonctionnel", '2', false, 14, true, FE | FS},
    {"UNG.0051", "Agence de controle du type regroupe", '2', false, 2, true, FE | FS},
    {"UNG.S008.0052", "Version du type des messages regroupes", '2', false, 3, true, FC | FE | FS},
    {"UNG.S008.0054", "Release du type des messages regroupes", '2', false, 3, true, FC | FE | FS},
    {"UNG.S008.0057", "Association responsable du type regroupe", '2', false, 6, false, FE | FS},
    {"UNG.0058", "Mot de passe chez service destinataire", '2', false, 14, false, FS},
};
constexpr DefElement DEF_UNE[] = {
    {"UNE.0060", "Nombre de messages du groupe fonctionnel", '1', false, 6, true, FE | FS},
    {"UNE.0048", "Reference du groupe fonctionnel", '2', false, 14, true, FS},
};
constexpr DefElement DEF_UNH[] = {
    {"UNH.0062", "Reference du message", '2', false, 14, true, FE | FS},
    {"UNH.S009.0065", "Type du message", '2', false, 6, true, FC | FE | FS},
    {"UNH.S009.0052", "Version du type de message", '2', false, 3, true, FC | FE | FS},
    {"UNH.S009.0054", "Release du type de message", '2', false, 3, false, FC | FE | FS},
    {"UNH.S009.0051", "Agence de controle du type de message", '2', false, 2, true, FC | FE | FS},
    {"UNH.S009.0057", "Association responsable du type de message", '2', false, 6, false, FE | FS},
    {"UNH.0068", "Reference commune d'acces du message", '2', false, 35, false, FE | FS},
    {"UNH.S010.0070", "Numero de sequence", '1', false, 2, false, FC | FE | FS},
    {"UNH.S010.0073", "Premier ou dernier message", '0', true, 1, false, FS},
};
constexpr DefElement DEF_UNT[] = {
    {"UNT.0074", "Nombre de segments", '1', false, 6, true, FE | FS},
    {"UNT.0062", "Reference du message", '2', false, 14, true, FS},
};

// Positions of the values the writer and the splitter use.
enum : int {
  B_SYNTAXE, B_VERSION, B_EMET, B_EMET_QUAL, B_RETOUR, B_DEST, B_DEST_QUAL, B_ROUTAGE, B_DATE, B_HEURE,
  B_REF, B_MDP, B_MDP_QUAL, B_APPLI, B_PRIO, B_ACCUSE, B_ACCORD, B_TEST
};
enum : int { Z_NOMBRE, Z_REF };
enum : int {
  G_TYPE, G_EMET, G_EMET_QUAL, G_DEST, G_DEST_QUAL, G_DATE, G_HEURE, G_REF, G_AGENCE, G_VERSION,
  G_RELEASE, G_ASSOC, G_MDP
};
enum : int { H_REF, H_TYPE, H_VERSION, H_RELEASE, H_AGENCE, H_ASSOC, H_REF_COMMUNE, H_SEQUENCE, H_PREMIER };
enum : int { T_NOMBRE, T_REF };

struct Element {
  const DefElement* def;
  DescElement desc;
  std::string valeur;
};

struct Table {
  std::vector<Element> elements;
};

// Longest texts of the error record.
constexpr std::size_t TAILLE_TEXTE_INTERCHANGE = 150;
constexpr std::size_t TAILLE_TEXTE_MESSAGE = 153;
// Physical size of the read-ahead buffer behind the logical window.
constexpr std::size_t TAILLE_LECTURE = 1 << 20;

// The input release character of a UNA that declares none: a control
// character, which the segment reader drops before it looks for one.
constexpr char SANS_LIBERATION = '\0';

struct Etat {
  bool lecture = false;
  bool ecriture = false;
  int fic_entree = -1;
  int fic_sortie = -1;

  // Read-ahead buffer; the logical window is [debut, debut + tenu).
  std::vector<uint8_t> tampon;
  std::size_t debut = 0, fin = 0, tenu = 0;
  bool fin_fichier = false;
  // Nothing taken from the file yet (a byte order mark may stand there).
  bool debut_fichier = true;

  std::string segment;
  std::vector<char> conversion;  // a segment being converted (2 bytes a byte at most)
  std::string sortie;  // compacted segment of the writer
  std::string tampon_message;  // message file of the splitter not yet written

  char e_comp = ':', e_elem = '+', e_term = '\'', e_lib = '?';
  char s_comp = ':', s_elem = '+', s_term = '\'', s_dec = ',', s_lib = '?';
  std::string suffixe = "\r\n";
  char niveau = 'B';
  // The strings the separator pairs point at.
  char c_lib[2] = "?", c_comp[2] = ":", c_elem[2] = "+", c_term[2] = "'";

  long nb_messages = 0;
  // Segments read in the pass, for the texts that name one.
  long nb_segments = 0;
  // What came since the open interchange's and group's headers, for their
  // trailers: messages outside groups, groups, messages of the group, and
  // the headers' references.
  long messages_hors_groupe = 0, groupes_interchange = 0, messages_groupe = 0;
  std::string reference_interchange, reference_groupe;
  int etat = 0;
  bool groupe = false;
  int controle = 0;
  bool echec_donnees = false;

  std::string texte_interchange, texte_groupe, texte_message;
  int code_interchange = 0, code_groupe = 0, code_message = 0;

  std::array<Table, 6> tables;

  Etat() {
    auto remplit = [](Table& t, const DefElement* d, std::size_t n) {
      t.elements.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        Element& e = t.elements[i];
        e.def = &d[i];
        e.desc.type = d[i].type;
        e.desc.classe = d[i].fixe ? 'F' : 'V';
        e.desc.longueur = d[i].n;
        e.desc.statut = d[i].obligatoire ? 'O' : 'C';
        e.desc.usage = 'U';
      }
    };
    remplit(tables[EDI_UNB], DEF_UNB, std::size(DEF_UNB));
    remplit(tables[EDI_UNZ], DEF_UNZ, std::size(DEF_UNZ));
    remplit(tables[EDI_UNG], DEF_UNG, std::size(DEF_UNG));
    remplit(tables[EDI_UNE], DEF_UNE, std::size(DEF_UNE));
    remplit(tables[EDI_UNH], DEF_UNH, std::size(DEF_UNH));
    remplit(tables[EDI_UNT], DEF_UNT, std::size(DEF_UNT));
    pose_paires();
  }

  // Bytes of the input that the segment reader copies as they are: no
  // control character, no input service character, no output service
  // character (which would need a release).
  std::array<bool, 256> ordinaire{};
  void pose_classes() {
    for (int c = 0; c < 256; ++c) {
      const char x = static_cast<char>(c);
      ordinaire[c] = c >= 0x20 && c != 0x7F && x != e_comp && x != e_elem && x != e_term && x != e_lib &&
                     x != s_comp && x != s_elem && x != s_term && x != s_lib;
    }
  }

  // The separator pairs follow the output characters.
  void pose_paires() {
    pose_classes();
    c_lib[0] = s_lib;
    c_comp[0] = s_comp;
    c_elem[0] = s_elem;
    c_term[0] = s_term;
    for (Table& t : tables)
      for (Element& e : t.elements) {
        e.desc.paires.clear();
        e.desc.premiers.reset();
        auto ajoute = [&](const char* sep) {
          e.desc.paires.push_back({std::string_view(c_lib, 1), std::string_view(sep, 1)});
          e.desc.premiers.set(static_cast<uint8_t>(c_lib[0]));
          e.desc.premiers.set(static_cast<uint8_t>(sep[0]));
        };
        if (e.def->fins & FC) ajoute(c_comp);
        if (e.def->fins & FE) ajoute(c_elem);
        if (e.def->fins & FS) ajoute(c_term);
      }
  }
};

Etat& etat() {
  static Etat e;
  return e;
}

std::string& valeur(TableEdi t, int i) { return etat().tables[t].elements[i].valeur; }

void raz_valeurs(TableEdi t) {
  for (Element& e : etat().tables[t].elements) e.valeur.clear();
}

std::string coupe(std::string texte, std::size_t n) {
  if (texte.size() > n) texte.resize(n);
  return texte;
}

// A message text with %s / %d filled in turn by the values.
std::string formate(const char* format, std::initializer_list<std::string_view> valeurs) {
  std::string r;
  auto it = valeurs.begin();
  for (const char* p = format; *p; ++p) {
    if (*p == '%' && p[1] == '%') {
      r += '%';
      ++p;
    } else if (*p == '%' && (p[1] == 's' || p[1] == 'd') && it != valeurs.end()) {
      r += *it++;
      ++p;
    } else {
      r += *p;
    }
  }
  return r;
}

std::string texte_element(const Element& e, int code) {
  return formate(TexteLocal("Err_Trt_Erreur"), {e.def->nom, e.def->description, texte_erreur_trad(code)});
}

void reinitialise_entree(Etat& s) {
  s.e_comp = ':';
  s.e_elem = '+';
  s.e_term = '\'';
  s.e_lib = '?';
  s.pose_classes();
}

void reinitialise_caracteres(Etat& s) {
  reinitialise_entree(s);
  s.s_comp = ':';
  s.s_elem = '+';
  s.s_term = '\'';
  s.s_dec = ',';
  s.s_lib = '?';
  s.suffixe = "\r\n";
  s.pose_paires();
}

void vide_fenetre(Etat& s) {
  s.debut = s.fin = s.tenu = 0;
  s.fin_fichier = false;
  s.debut_fichier = true;
}

void alloue(Etat& s) {
  s.tampon.assign(TAILLE_LECTURE + EDI_TAILLE_FENETRE, 0);
  s.segment.clear();
  s.segment.reserve(2 * EDI_TAILLE_FENETRE + 16);
  s.conversion.resize(2 * EDI_TAILLE_FENETRE + 16);
  s.sortie.clear();
  s.sortie.reserve(2 * EDI_TAILLE_FENETRE + 16);
  vide_fenetre(s);
}

void libere(Etat& s) {
  std::vector<uint8_t>().swap(s.tampon);
  std::string().swap(s.segment);
  std::vector<char>().swap(s.conversion);
  std::string().swap(s.sortie);
  std::string().swap(s.tampon_message);
  vide_fenetre(s);
}

void ferme_fichier(int& f) {
  if (f >= 0) FIC_ferme(f);
  f = -1;
}

// Fills the window up to EDI_TAILLE_FENETRE bytes. 0 or -1.
int remplit_fenetre(Etat& s) {
  while (s.fin - s.debut < static_cast<std::size_t>(EDI_TAILLE_FENETRE) && !s.fin_fichier) {
    if (s.tampon.size() - s.fin < static_cast<std::size_t>(EDI_TAILLE_FENETRE)) {
      std::memmove(s.tampon.data(), s.tampon.data() + s.debut, s.fin - s.debut);
      s.fin -= s.debut;
      s.debut = 0;
    }
    const int64_t n = FIC_lire(s.fic_entree, s.tampon.data() + s.fin, s.tampon.size() - s.fin);
    if (n < 0) return -1;
    if (n == 0) s.fin_fichier = true;
    s.fin += static_cast<std::size_t>(n);
  }
  s.tenu = std::min<std::size_t>(s.fin - s.debut, EDI_TAILLE_FENETRE);
  return 0;
}

// The message file being written by the splitter is filled through a
// buffer written out at 64 KiB and at the end of the message.
constexpr std::size_t TAILLE_TAMPON_MESSAGE = 1 << 16;

int ecrit(int f, std::string_view octets) {
  if (f < 0) return -1;
  return FIC_ecrire(f, octets.data(), octets.size()) == static_cast<int64_t>(octets.size()) ? 0 : -1;
}

inline char majuscule(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The segment writer: drops trailing empty elements and components, and
// upper-cases letters under syntax level A. 0 or -1.
int ecrit_segment() {
  Etat& s = etat();
  const bool maj = s.niveau == 'A';
  std::string& o = s.sortie;
  o.clear();
  int pe = 0, pc = 0;
  auto vide = [&] {
    o.append(pe, s.s_elem);
    o.append(pc, s.s_comp);
    pe = pc = 0;
  };
  const std::string& g = s.segment;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const char c = g[i];
    if (c == s.s_elem) {
      ++pe;
      pc = 0;
    } else if (c == s.s_comp) {
      ++pc;
    } else if (c == s.s_term) {
      pe = pc = 0;
      o.push_back(c);
    } else if (c == s.s_lib) {
      vide();
      o.push_back(c);
      if (i + 1 < g.size()) o.push_back(maj ? majuscule(g[++i]) : g[++i]);
    } else {
      vide();
      o.push_back(maj ? majuscule(c) : c);
    }
  }
  return ecrit(s.fic_sortie, o);
}

}  // namespace

// ------------------------------------------------------------ reading

int EDI_ferme_lecture() {
  Etat& s = etat();
  if (!s.lecture) return 0;
  ferme_fichier(s.fic_entree);
  ferme_fichier(s.fic_sortie);
  libere(s);
  s.lecture = false;
  return 0;
}

int EDI_ouvre_lecture(const char* chemin) {
  Etat& s = etat();
  if (s.lecture || s.ecriture) {
    if (s.lecture) EDI_ferme_lecture();
    if (s.ecriture) EDI_ferme_ecriture();
    return -1;
  }
  reinitialise_caracteres(s);
  s.niveau = 'B';
  s.nb_messages = 0;
  s.nb_segments = 0;
  s.etat = 0;
  s.controle = 0;
  s.echec_donnees = false;
  s.texte_interchange.clear();
  s.texte_groupe.clear();
  s.texte_message.clear();
  s.code_interchange = s.code_groupe = s.code_message = 0;
  alloue(s);
  s.fic_entree = chemin ? FIC_ouvre(chemin, 'L') : -1;
  if (s.fic_entree < 0) {
    libere(s);
    return -1;
  }
  s.lecture = true;
  return 0;
}

int EDI_lit_segment() {
  Etat& s = etat();
  if (s.fic_entree < 0 || s.tampon.empty()) return -1;
  const std::size_t avant = s.tenu;
  if (remplit_fenetre(s) != 0) return -1;
  const bool lu = s.tenu > avant;
  // The segment is converted into the work buffer (a released character
  // takes two bytes), then copied once into the segment buffer.
  char* o = s.conversion.data();
  std::size_t lg = 0;
  const uint8_t* p = s.tampon.data() + s.debut;
  const std::size_t n = s.tenu;
  enum { CHERCHE, ETIQUETTE, DONNEES } e = CHERCHE;
  bool libere_suivant = false;
  std::size_t fin_segment = 0;  // bytes taken, 0 while incomplete
  // A segment starts with its tag, upper-case letters and digits: anything
  // else between segments, or inside a tag, would make part of a segment
  // read as another one. The segment is refused rather than read changed.
  auto refuse = [&](std::size_t i) {
    o[lg++] = static_cast<char>(p[i]);
    s.segment.assign(o, lg);
    s.debut += i + 1;
    s.tenu -= i + 1;
    ++s.nb_segments;
    return EDI_ETIQUETTE_REFUSEE;
  };
  // A UTF-8 byte order mark before the first segment is no data.
  std::size_t i0 = 0;
  if (s.debut_fichier && n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) i0 = 3;
  s.debut_fichier = false;
  auto litteral = [&](char c) {
    if (c == s.s_lib || c == s.s_comp || c == s.s_elem || c == s.s_term) o[lg++] = s.s_lib;
    o[lg++] = c;
  };
  for (std::size_t i = i0; i < n && fin_segment == 0; ++i) {
    const char c = static_cast<char>(p[i]);
    if (p[i] < 0x20 || p[i] == 0x7F) continue;
    switch (e) {
      case CHERCHE:
        if (c >= 'A' && c <= 'Z') {
          o[lg++] = c;
          e = ETIQUETTE;
        } else if (c != ' ') {
          return refuse(i);
        }
        break;
      case ETIQUETTE:
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
          // A tag is three characters at most.
          if (lg == 3) return refuse(i);
          o[lg++] = c;
          if (lg == 3 && o[0] == 'U' && o[1] == 'N' && o[2] == 'A' && n - (i + 1) >= 6) {
            const char* u = reinterpret_cast<const char*>(p + i + 1);
            if (u[4] == ' ') {
              std::memcpy(o + lg, u, 6);
              lg += 6;
              fin_segment = i + 7;
            } else {
              std::memcpy(o + lg, u, 4);
              lg += 4;
              o[lg++] = ' ';
              o[lg++] = u[4];
              fin_segment = i + 6;
            }
          }
        } else if (c == s.e_elem) {
          o[lg++] = s.s_elem;
          e = DONNEES;
        } else if (c == s.e_term) {
          o[lg++] = s.s_term;
          fin_segment = i + 1;
        } else {
          return refuse(i);
        }
        break;
      case DONNEES:
        // A released character is data whatever it is: the release is
        // checked before the ordinary bytes, or "?A" would leave it pending
        // for the next separator.
        if (libere_suivant) {
          libere_suivant = false;
          litteral(c);
        } else if (s.ordinaire[p[i]]) {
          // A run of plain bytes is copied at once.
          std::size_t j = i + 1;
          while (j < n && s.ordinaire[p[j]]) ++j;
          std::memcpy(o + lg, p + i, j - i);
          lg += j - i;
          i = j - 1;
        } else if (c == s.e_lib) {
          libere_suivant = true;
        } else if (c == s.e_comp) {
          o[lg++] = s.s_comp;
        } else if (c == s.e_elem) {
          o[lg++] = s.s_elem;
        } else if (c == s.e_term) {
          o[lg++] = s.s_term;
          fin_segment = i + 1;
        } else {
          litteral(c);
        }
        break;
    }
  }
  s.segment.assign(o, lg);
  if (fin_segment == 0) {
    // No terminator in the window: the partial segment goes with the bytes.
    s.debut += s.tenu;
    s.tenu = 0;
    return lu ? 2 : 1;
  }
  s.debut += fin_segment;
  s.tenu -= fin_segment;
  s.segment += s.suffixe;
  ++s.nb_segments;
  return 0;
}

std::string EDI_texte_etiquette() {
  const Etat& s = etat();
  std::string vue;
  for (const char c : s.segment) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      vue += c;
    } else {
      char hexa[8];
      std::snprintf(hexa, sizeof hexa, "<%02X>", u);
      vue += hexa;
    }
  }
  return formate(TexteLocal("Err_Trt_Etiquette"), {std::to_string(s.nb_segments), vue});
}

std::string_view EDI_segment() { return etat().segment; }

std::string_view EDI_etiquette() { return std::string_view(etat().segment).substr(0, 3); }

int EDI_analyse_segment(TableEdi t, char mode, std::string& texte, int& code) {
  Etat& s = etat();
  raz_valeurs(t);
  texte.clear();
  code = 0;
  const std::string& g = s.segment;
  const uint8_t* d = reinterpret_cast<const uint8_t*>(g.data()) + std::min<std::size_t>(4, g.size());
  std::size_t dispo = g.size() > 4 ? g.size() - 4 : 0;
  uint8_t v[TAILLE_VALEUR];
  for (Element& el : s.tables[t].elements) {
    int lg = 0, pris = 0;
    const int rc = s.controle ? controle_donnee_resync(d, dispo, el.desc, v, &lg, &pris)
                              : controle_donnee(d, dispo, el.desc, v, &lg, &pris);
    if (rc == TRAD_SEGMENT_TROP_GRAND) {
      code = rc;
      texte = texte_element(el, rc);
      return -1;
    }
    if (rc == 0) el.valeur.assign(reinterpret_cast<const char*>(v), static_cast<std::size_t>(lg));
    pris = std::clamp<int>(pris, 0, static_cast<int>(dispo));
    d += pris;
    dispo -= static_cast<std::size_t>(pris);
    const bool obligatoire = el.def->obligatoire;
    if (!s.controle) {
      if (obligatoire && el.valeur.empty() && (mode != 'N' || rc != 0)) {
        code = rc != 0 ? rc : TRAD_OBLIGATOIRE_VIDE;
        texte = texte_element(el, code);
        return 1;
      }
      continue;
    }
    // Control mode: every element is read, the first error is kept.
    if (code == 0 && (rc != 0 || (obligatoire && el.valeur.empty()))) {
      code = rc != 0 ? rc : TRAD_OBLIGATOIRE_VIDE;
      texte = el.def->description;
    }
    if (code == 0 && std::strcmp(el.def->nom, "UNB.S004.0017") == 0) {
      const std::string& x = el.valeur;
      const std::string annee = TPS_horodate().substr(0, 2) + x.substr(0, 2);
      const int jour = x.size() >= 6 ? std::atoi(x.substr(4, 2).c_str()) : 0;
      const int mois = x.size() >= 4 ? std::atoi(x.substr(2, 2).c_str()) : 0;
      if (x.size() != 6 || DATE_jma_invalide(jour, mois, std::atoi(annee.c_str()))) {
        code = rc != 0 ? rc : TRAD_OBLIGATOIRE_VIDE;
        texte = "date interchange erron\xe9" "e";
      }
    }
  }
  return 0;
}

std::string_view EDI_valeur(std::string_view nom) {
  for (const Table& t : etat().tables)
    for (const Element& e : t.elements)
      if (nom == e.def->nom) return e.valeur;
  return {};
}

int EDI_pose_una(std::string_view una) {
  Etat& s = etat();
  if (una.size() < 9) return 0;
  // A space where the release character goes means none is used.
  const char lib = una[6] == ' ' ? SANS_LIBERATION : una[6];
  // One character with two roles would be read into other data than the
  // sender wrote: the decimal mark counts, the reserved position does not.
  const char roles[] = {una[3], una[4], una[5], lib, una[8]};
  for (std::size_t i = 0; i < std::size(roles); ++i)
    for (std::size_t j = i + 1; j < std::size(roles); ++j)
      if (roles[i] == roles[j] && roles[i] != SANS_LIBERATION) return EDI_CODE_UNA;
  // The segment reader drops control characters: one declared in a role
  // would never be seen as such.
  for (const char c : roles)
    if (c != SANS_LIBERATION && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)) return EDI_CODE_UNA;
  // Segments are handed over in the output characters, beside UNAs that
  // keep this decimal mark: it may not be one of those either.
  const char decimale = una[5];
  if (decimale == s.s_comp || decimale == s.s_elem || decimale == s.s_lib || decimale == s.s_term)
    return EDI_CODE_UNA;
  s.e_comp = una[3];
  s.e_elem = una[4];
  s.e_lib = lib;
  s.e_term = una[8];
  s.pose_classes();
  return 0;
}

std::string EDI_libere(std::string_view valeur) {
  std::string r;
  r.reserve(valeur.size());
  for (const char c : valeur) {
    if (c == '?' || c == ':' || c == '+' || c == '\'') r += '?';
    r += c;
  }
  return r;
}

std::string_view SegmentEdi::composant(std::size_t e, std::size_t c) const {
  if (e == 0 || e > elements.size() || c >= elements[e - 1].size()) return {};
  return elements[e - 1][c];
}

std::size_t EDI_decoupe_segment(std::string_view texte, std::size_t debut, SegmentEdi& segment) {
  segment.etiquette.clear();
  segment.elements.clear();
  std::size_t i = debut;
  while (i < texte.size() && static_cast<unsigned char>(texte[i]) < 0x20) ++i;
  std::string* valeur = &segment.etiquette;
  for (; i < texte.size(); ++i) {
    const char c = texte[i];
    if (c == '?') {
      if (++i < texte.size()) valeur->push_back(texte[i]);
    } else if (c == '+') {
      segment.elements.emplace_back(1);
      valeur = &segment.elements.back().back();
    } else if (c == ':' && !segment.elements.empty()) {
      segment.elements.back().emplace_back();
      valeur = &segment.elements.back().back();
    } else if (c == '\'') {
      return i + 1;
    } else {
      valeur->push_back(c);
    }
  }
  return texte.size();
}

std::string EDI_verifie_fin(std::string_view segment, long numero, long compte, std::string_view reference) {
  SegmentEdi lu;
  EDI_decoupe_segment(segment, 0, lu);
  // A trailer holds its count and its reference, two simple elements: any
  // other data is no trailer that this interchange's sender wrote.
  if (lu.elements.size() > 2 ||
      std::any_of(lu.elements.begin(), lu.elements.end(), [](const auto& e) { return e.size() > 1; }))
    return formate(TexteLocal("Err_Trt_FormeEnveloppe"), {lu.etiquette, std::to_string(numero)});
  const std::string_view annonce = lu.composant(1);
  const bool chiffres =
      !annonce.empty() && annonce.size() <= 6 && annonce.find_first_not_of("0123456789") == std::string_view::npos;
  if (!chiffres || std::atol(std::string(annonce).c_str()) != compte)
    return formate(TexteLocal("Err_Trt_CompteEnveloppe"),
                   {lu.etiquette, std::to_string(numero), annonce, std::to_string(compte)});
  if (lu.composant(2) != reference)
    return formate(TexteLocal("Err_Trt_ReferenceEnveloppe"),
                   {lu.etiquette, std::to_string(numero), lu.composant(2), reference});
  return {};
}

void EDI_pose_suffixe(std::string_view suffixe) { etat().suffixe.assign(suffixe); }

void EDI_pose_controle(int controle) { etat().controle = controle ? 1 : 0; }

long EDI_nb_messages() { return etat().nb_messages; }

int EDI_etat_lecteur() { return etat().etat; }

bool EDI_echec_donnees() { return etat().echec_donnees; }

namespace {

int vide_message(Etat& s) {
  const int r = ecrit(s.fic_sortie, s.tampon_message);
  s.tampon_message.clear();
  return r;
}

// Appends the segment in the buffer to the message file. 0 or -1.
int ecrit_message(Etat& s) {
  if (s.fic_sortie < 0) return -1;
  s.tampon_message += s.segment;
  return s.tampon_message.size() >= TAILLE_TAMPON_MESSAGE ? vide_message(s) : 0;
}

// Whether the segment in the buffer has that tag.
bool est(std::string_view tag) {
  const Etat& s = etat();
  if (s.segment.size() < 4 || s.segment.compare(0, 3, tag) != 0) return false;
  const char c = s.segment[3];
  return c == s.s_elem || c == s.s_term || (tag == "UNA");
}

// A table read that failed on the data: its code and text are kept for the
// caller (the slot's hundreds as for an element error).
int echec_table(int base, const std::string& texte_table, int code_table, int& code, std::string& texte) {
  Etat& s = etat();
  s.echec_donnees = true;
  code = base + code_table;
  texte = texte_table;
  return -1;
}

// A segment refused for its tag: the reading stops on the data's fault.
int refus_etiquette(int& code, std::string& texte) {
  etat().echec_donnees = true;
  code = EDI_CODE_ETIQUETTE;
  texte = EDI_texte_etiquette();
  return -1;
}

// Copies the message whose UNH is in the segment buffer. 0 (the message
// error slot tells whether it is sound) or -1.
int copie_message(long& nb_segments, int& code, std::string& texte) {
  Etat& s = etat();
  if (ecrit_message(s) != 0) return -1;
  std::string t;
  int c = 0;
  if (EDI_analyse_segment(EDI_UNH, 'O', t, c) < 0) return echec_table(400, t, c, code, texte);
  s.texte_message = coupe(t, TAILLE_TEXTE_MESSAGE);
  s.code_message = c;
  long n = 2;
  // A header or trailer of an envelope inside the message: it lost its UNT
  // there, and what follows is not its content, whatever the UNT says.
  std::string hors_place;
  for (;;) {
    const int r = EDI_lit_segment();
    if (r < 0) return -1;
    if (r == EDI_ETIQUETTE_REFUSEE) return refus_etiquette(code, texte);
    if (r == 0 || r == 2) {
      if (ecrit_message(s) != 0) return -1;
    }
    if (r != 0) {
      nb_segments = n - 1;
      s.texte_message = coupe(TexteLocal("Err_Trt_UNT"), TAILLE_TEXTE_MESSAGE);
      s.code_message = 502;
      return 0;
    }
    if (est("UNT")) break;
    if (hors_place.empty())
      for (const char* tag : {"UNA", "UNB", "UNG", "UNE", "UNZ", "UNH"})
        if (est(tag)) hors_place = formate(TexteLocal("Err_Trt_Structure"), {tag, std::to_string(n)});
    ++n;
  }
  nb_segments = n;
  if (!hors_place.empty()) {
    s.code_message = 502;
    s.texte_message = coupe(hors_place, TAILLE_TEXTE_MESSAGE);
    return 0;
  }
  if (s.code_message != 0) {
    s.code_message += 400;
    return 0;
  }
  if (EDI_analyse_segment(EDI_UNT, 'O', t, c) < 0) return echec_table(400, t, c, code, texte);
  if (c != 0) {
    s.code_message = 400 + c;
    s.texte_message = coupe(t, TAILLE_TEXTE_MESSAGE);
  } else if (std::strtol(valeur(EDI_UNT, T_NOMBRE).c_str(), nullptr, 10) != n) {
    s.code_message = 504;
    s.texte_message = coupe(TexteLocal("Err_Trt_CompteurUNT"), TAILLE_TEXTE_MESSAGE);
  } else if (valeur(EDI_UNT, T_REF) != valeur(EDI_UNH, H_REF)) {
    s.code_message = 505;
    s.texte_message = coupe(TexteLocal("Err_Trt_Reference"), TAILLE_TEXTE_MESSAGE);
  }
  return 0;
}

}  // namespace

int EDI_message_suivant(const char* chemin, IdentMessageEdi& ident, int& code, std::string& texte) {
  Etat& s = etat();
  code = 0;
  texte = TexteLocal("Err_Trt_Eclatement");
  s.echec_donnees = false;
  if (!s.lecture) return -1;
  ferme_fichier(s.fic_sortie);
  // A new file rather than an emptied one: file systems that flush a file
  // emptied and written again on its close (ext4) would wait on every message.
  if (chemin) FIC_supprime(chemin);
  s.tampon_message.clear();
  s.fic_sortie = FIC_ouvre(chemin, 'E');
  if (s.fic_sortie < 0) return -1;
  auto echec = [&] {
    ferme_fichier(s.fic_sortie);
    return -1;
  };
  long inattendus = 0;
  // A trailer that is wrong ends the reading with its code, no message.
  auto fin_fausse = [&](int code_fin, const std::string& texte_fin) {
    if (vide_message(s) != 0) return echec();
    ferme_fichier(s.fic_sortie);
    code = code_fin;
    texte = texte_fin;
    return 0;
  };
  // A reference of a header as its trailer repeats it (element 5).
  auto reference_entete = [&] {
    SegmentEdi lu;
    EDI_decoupe_segment(s.segment, 0, lu);
    return std::string(lu.composant(5));
  };
  for (;;) {
    const int r = EDI_lit_segment();
    if (r < 0) return echec();
    if (r == EDI_ETIQUETTE_REFUSEE) {
      refus_etiquette(code, texte);
      return echec();
    }
    if (r == 1) {
      // A segment cut by the end of the file is not dropped: outside an
      // interchange it is one more unexpected segment.
      if (s.etat == 0 && !s.segment.empty()) ++inattendus;
      if (vide_message(s) != 0) return echec();
      ferme_fichier(s.fic_sortie);
      if (inattendus > 0) {
        code = 102;
        texte = formate(TexteLocal("Err_Trt_InattenduNoMessage"), {std::to_string(inattendus)});
        return 0;
      }
      if (s.etat != 0) {
        // The interchange was cut off: its messages may be incomplete.
        s.etat = 0;
        code = 503;
        texte = TexteLocal("Err_Trt_UNZ");
        return 0;
      }
      return 1;
    }
    std::string t;
    int c = 0;
    if (s.etat == 0 && est("UNA")) {
      if (EDI_pose_una(s.segment) != 0) {
        s.echec_donnees = true;
        code = EDI_CODE_UNA;
        texte = TexteLocal("Err_Trt_UNA");
        return echec();
      }
      continue;
    }
    if (s.etat == 0 && est("UNB")) {
      if (EDI_analyse_segment(EDI_UNB, 'O', t, c) < 0) {
        echec_table(300, t, c, code, texte);
        return echec();
      }
      s.texte_interchange = coupe(t, TAILLE_TEXTE_INTERCHANGE);
      s.code_interchange = c;
      s.etat = 1;
      s.messages_hors_groupe = s.groupes_interchange = 0;
      s.reference_interchange = reference_entete();
      continue;
    }
    if (s.etat == 1 && est("UNG")) {
      if (EDI_analyse_segment(EDI_UNG, 'O', t, c) < 0) {
        echec_table(200, t, c, code, texte);
        return echec();
      }
      s.texte_groupe = coupe(t, TAILLE_TEXTE_INTERCHANGE);
      s.code_groupe = c;
      s.etat = 2;
      ++s.groupes_interchange;
      s.messages_groupe = 0;
      s.reference_groupe = reference_entete();
      continue;
    }
    if (s.etat == 1 && est("UNZ")) {
      if (EDI_analyse_segment(EDI_UNZ, 'O', t, c) < 0) {
        echec_table(300, t, c, code, texte);
        return echec();
      }
      s.texte_interchange = coupe(t, TAILLE_TEXTE_INTERCHANGE);
      s.code_interchange = c;
      s.etat = 0;
      // The service characters of a UNA hold for its interchange only.
      reinitialise_entree(s);
      if (c != 0) return fin_fausse(300 + c, s.texte_interchange);
      // It counts the groups when there are, else the messages: a message
      // beside groups is one more that it must account for.
      const std::string faute = EDI_verifie_fin(s.segment, s.nb_segments,
                                                s.groupes_interchange + s.messages_hors_groupe, s.reference_interchange);
      if (!faute.empty()) return fin_fausse(EDI_CODE_FIN, faute);
      continue;
    }
    if (s.etat == 2 && est("UNE")) {
      if (EDI_analyse_segment(EDI_UNE, 'O', t, c) < 0) {
        echec_table(200, t, c, code, texte);
        return echec();
      }
      s.texte_groupe = coupe(t, TAILLE_TEXTE_INTERCHANGE);
      s.code_groupe = c;
      s.etat = 1;
      if (c != 0) return fin_fausse(200 + c, s.texte_groupe);
      const std::string faute = EDI_verifie_fin(s.segment, s.nb_segments, s.messages_groupe, s.reference_groupe);
      if (!faute.empty()) return fin_fausse(EDI_CODE_FIN, faute);
      continue;
    }
    if (s.etat != 0 && est("UNH")) {
      ++(s.etat == 2 ? s.messages_groupe : s.messages_hors_groupe);
      break;
    }
    ++inattendus;
    if (ecrit_message(s) != 0) return echec();
  }

  ++s.nb_messages;
  s.texte_message.clear();
  s.code_message = 0;
  long nb = 0;
  if (copie_message(nb, code, texte) != 0 || vide_message(s) != 0) return echec();
  if (FIC_ferme(s.fic_sortie) != 0) {
    s.fic_sortie = -1;
    return -1;
  }
  s.fic_sortie = -1;
  ident.emetteur = valeur(EDI_UNB, B_EMET);
  ident.destinataire = valeur(EDI_UNB, B_DEST);
  ident.reference = valeur(EDI_UNB, B_REF);
  ident.test = valeur(EDI_UNB, B_TEST);
  ident.date = valeur(EDI_UNB, B_DATE);
  ident.heure = valeur(EDI_UNB, B_HEURE);
  ident.type = valeur(EDI_UNH, H_TYPE);
  ident.version = valeur(EDI_UNH, H_VERSION);
  ident.release = valeur(EDI_UNH, H_RELEASE);
  ident.agence = valeur(EDI_UNH, H_AGENCE);
  ident.code_association = valeur(EDI_UNH, H_ASSOC);
  ident.reference_message = valeur(EDI_UNH, H_REF);
  ident.reference_commune = valeur(EDI_UNH, H_REF_COMMUNE);
  ident.nb_segments = nb;
  if (s.code_message != 0) {
    code = s.code_message;
    texte = s.texte_message;
  } else if (inattendus > 0) {
    code = 101;
    texte = formate(TexteLocal("Err_Trt_Inattendu"), {std::to_string(inattendus)});
  } else if (s.code_groupe != 0) {
    code = s.code_groupe + 200;
    texte = s.texte_groupe;
  } else if (s.code_interchange != 0) {
    code = s.code_interchange + 300;
    texte = s.texte_interchange;
  }
  return 0;
}

// ------------------------------------------------------------ writing

namespace {

// "UNB" e ... t s built from the values, then written by the segment writer.
struct Constructeur {
  Etat& s;
  explicit Constructeur(const char* tag) : s(etat()) {
    s.segment.assign(tag);
  }
  Constructeur& e(std::string_view v) {
    s.segment.push_back(s.s_elem);
    s.segment.append(v);
    return *this;
  }
  Constructeur& c(std::string_view v) {
    s.segment.push_back(s.s_comp);
    s.segment.append(v);
    return *this;
  }
  int ecrit() {
    s.segment.push_back(s.s_term);
    s.segment.append(s.suffixe);
    return ecrit_segment();
  }
};

int ecrit_unb() {
  auto v = [](int i) -> const std::string& { return valeur(EDI_UNB, i); };
  return Constructeur("UNB")
      .e(v(B_SYNTAXE)).c(v(B_VERSION))
      .e(v(B_EMET)).c(v(B_EMET_QUAL)).c(v(B_RETOUR))
      .e(v(B_DEST)).c(v(B_DEST_QUAL)).c(v(B_ROUTAGE))
      .e(v(B_DATE)).c(v(B_HEURE))
      .e(v(B_REF))
      .e(v(B_MDP)).c(v(B_MDP_QUAL))
      .e(v(B_APPLI)).e(v(B_PRIO)).e(v(B_ACCUSE)).e(v(B_ACCORD)).e(v(B_TEST))
      .ecrit();
}

int ecrit_ung() {
  auto v = [](int i) -> const std::string& { return valeur(EDI_UNG, i); };
  return Constructeur("UNG")
      .e(v(G_TYPE))
      .e(v(G_EMET)).c(v(G_EMET_QUAL))
      .e(v(G_DEST)).c(v(G_DEST_QUAL))
      .e(v(G_DATE)).c(v(G_HEURE))
      .e(v(G_REF))
      .e(v(G_AGENCE))
      .e(v(G_VERSION)).c(v(G_RELEASE)).c(v(G_ASSOC))
      .e(v(G_MDP))
      .ecrit();
}

int ecrit_unh() {
  auto v = [](int i) -> const std::string& { return valeur(EDI_UNH, i); };
  return Constructeur("UNH")
      .e(v(H_REF))
      .e(v(H_TYPE)).c(v(H_VERSION)).c(v(H_RELEASE)).c(v(H_AGENCE)).c(v(H_ASSOC))
      .e(v(H_REF_COMMUNE))
      .e(v(H_SEQUENCE)).c(v(H_PREMIER))
      .ecrit();
}

// First mandatory element of a table without a value, or null.
const Element* verifie_obligatoires(TableEdi t) {
  for (const Element& e : etat().tables[t].elements)
    if (e.def->obligatoire && e.valeur.empty()) return &e;
  return nullptr;
}

}  // namespace

int EDI_ferme_ecriture() {
  Etat& s = etat();
  if (!s.ecriture) return 0;
  int r = 0;
  ferme_fichier(s.fic_entree);
  if (s.fic_sortie >= 0) {
    const std::string nombre = std::to_string(s.nb_messages);
    if (s.groupe && Constructeur("UNE").e(nombre).e(valeur(EDI_UNG, G_REF)).ecrit() != 0) r = -1;
    if (r == 0 && Constructeur("UNZ").e(s.groupe ? "1" : nombre).e(valeur(EDI_UNB, B_REF)).ecrit() != 0)
      r = -1;
    if (FIC_ferme(s.fic_sortie) != 0) r = -1;
    s.fic_sortie = -1;
  }
  libere(s);
  s.ecriture = false;
  return r;
}

int EDI_ouvre_ecriture(const char* chemin, const EnteteInterchangeEdi& x) {
  Etat& s = etat();
  if (s.lecture || s.ecriture) {
    if (s.lecture) EDI_ferme_lecture();
    if (s.ecriture) EDI_ferme_ecriture();
    return -1;
  }
  reinitialise_caracteres(s);
  s.nb_messages = 0;
  s.groupe = x.groupe_pres == "1";
  s.controle = 0;
  alloue(s);
  s.ecriture = true;
  s.fic_sortie = chemin ? FIC_ouvre(chemin, 'E') : -1;
  if (s.fic_sortie < 0) {
    EDI_ferme_ecriture();
    return -1;
  }
  const std::string& u = x.una;
  if (u.size() >= 5) {
    s.s_comp = u[0];
    s.s_elem = u[1];
    s.s_dec = u[2];
    s.s_lib = u[3];
    std::string reste;
    if (u[4] == ' ') {
      if (u.size() >= 6) {
        s.s_term = u[5];
        reste = u.substr(6);
      }
    } else {
      s.s_term = u[4];
      reste = u.substr(5);
    }
    s.suffixe = STR_desechappe(reste);
    s.pose_paires();
  }
  auto echec = [&] {
    EDI_ferme_ecriture();
    return -1;
  };
  if (x.una_pres == "1") {
    std::string una = "UNA";
    una += s.s_comp;
    una += s.s_elem;
    una += s.s_dec;
    una += s.s_lib;
    una += ' ';
    una += s.s_term;
    una += s.suffixe;
    if (ecrit(s.fic_sortie, una) != 0) return echec();
  }
  const std::string maintenant = TPS_horodate();
  const std::string date = maintenant.size() >= 12 ? maintenant.substr(2, 6) : std::string();
  const std::string heure = maintenant.size() >= 12 ? maintenant.substr(8, 4) : std::string();
  const std::string syntaxe = x.syntaxe.empty() ? std::string("UNOA") : x.syntaxe;
  s.niveau = syntaxe.size() >= 4 ? syntaxe[3] : '\0';

  raz_valeurs(EDI_UNB);
  const std::string* b[] = {&syntaxe,
                            x.version_syntaxe.empty() ? nullptr : &x.version_syntaxe,
                            &x.emetteur, &x.qualifiant_emetteur, &x.adresse_retour,
                            &x.destinataire, &x.qualifiant_destinataire, &x.adresse_routage,
                            x.date.empty() ? &date : &x.date,
                            x.heure.empty() ? &heure : &x.heure,
                            &x.reference, &x.mot_de_passe, &x.qualifiant_mot_de_passe,
                            &x.reference_application, &x.priorite, &x.accuse, &x.accord, &x.test};
  for (int i = 0; i < static_cast<int>(std::size(b)); ++i) valeur(EDI_UNB, i) = b[i] ? *b[i] : "1";
  if (ecrit_unb() != 0) return echec();

  raz_valeurs(EDI_UNG);
  if (s.groupe) {
    const std::string* g[] = {&x.g_type, &x.g_emetteur, &x.g_qualifiant_emetteur, &x.g_destinataire,
                              &x.g_qualifiant_destinataire, x.g_date.empty() ? &date : &x.g_date,
                              x.g_heure.empty() ? &heure : &x.g_heure, &x.g_reference, &x.g_agence,
                              &x.g_version, &x.g_release, &x.g_association, &x.g_mot_de_passe};
    for (int i = 0; i < static_cast<int>(std::size(g)); ++i) valeur(EDI_UNG, i) = *g[i];
    if (ecrit_ung() != 0) return echec();
  }
  return 0;
}

int EDI_ajoute_message(const char* chemin, const EnteteMessageEdi& d, int& code, std::string& texte) {
  Etat& s = etat();
  code = 0;
  texte.clear();
  if (!s.ecriture || s.fic_sortie < 0) return -1;
  if (s.fic_entree >= 0) {
    ferme_fichier(s.fic_entree);
    return -1;
  }
  s.fic_entree = chemin ? FIC_ouvre(chemin, 'L') : -1;
  if (s.fic_entree < 0) return -1;
  auto echec = [&] {
    ferme_fichier(s.fic_entree);
    return -1;
  };
  auto rejet = [&](int c, std::string t) {
    ferme_fichier(s.fic_entree);
    code = c;
    texte = std::move(t);
    return 1;
  };
  auto trop_long = [&] {
    return rejet(300, formate(TexteLocal("Err_Trt_SegmentLong"), {std::to_string(EDI_TAILLE_FENETRE)}));
  };
  raz_valeurs(EDI_UNH);
  vide_fenetre(s);
  auto etiquette = [&] { return rejet(301, EDI_texte_etiquette()); };
  int r = EDI_lit_segment();
  if (r < 0) return echec();
  if (r == 1) return rejet(200, TexteLocal("Err_Trt_NoSegment"));
  if (r == 2) return trop_long();
  if (r == EDI_ETIQUETTE_REFUSEE) return etiquette();
  long contenu = 0;
  const bool unh_propre = est("UNH");
  if (unh_propre) {
    std::string t;
    int c = 0;
    const int a = EDI_analyse_segment(EDI_UNH, 'N', t, c);
    if (a < 0) return echec();
    if (a > 0) return rejet(500 + c, t);
  } else {
    contenu = 1;
  }
  const std::string* defauts[] = {&d.reference, &d.type,    &d.version,          &d.release,
                                  &d.agence,    &d.code_association, &d.reference_commune};
  for (int i = 0; i < static_cast<int>(std::size(defauts)); ++i)
    if (valeur(EDI_UNH, i).empty()) valeur(EDI_UNH, i) = *defauts[i];
  if (const Element* e = verifie_obligatoires(EDI_UNH))
    return rejet(400 + TRAD_OBLIGATOIRE_VIDE, texte_element(*e, TRAD_OBLIGATOIRE_VIDE));

  // The content segments up to UNT or the end of the file.
  for (;;) {
    r = EDI_lit_segment();
    if (r < 0) return echec();
    if (r == 1) break;
    if (r == 2) return trop_long();
    if (r == EDI_ETIQUETTE_REFUSEE) return etiquette();
    if (est("UNT")) break;
    ++contenu;
  }
  if (contenu == 0) return rejet(200, TexteLocal("Err_Trt_NoSegment"));

  if (FIC_positionne(s.fic_entree, '0', 0) != 0) return echec();
  vide_fenetre(s);
  if (ecrit_unh() != 0) return echec();
  if (unh_propre && EDI_lit_segment() != 0) return echec();
  for (long i = 0; i < contenu; ++i) {
    if (EDI_lit_segment() != 0) return echec();
    if (ecrit_segment() != 0) return echec();
  }
  if (Constructeur("UNT").e(std::to_string(contenu + 2)).e(valeur(EDI_UNH, H_REF)).ecrit() != 0)
    return echec();
  ferme_fichier(s.fic_entree);
  ++s.nb_messages;
  return 0;
}
