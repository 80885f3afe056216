// Answer notation: result objects printed as indented "Name=value" lines in
// braces, and the same notation read back into objects.
#include <cstring>
#include <sstream>

#include "om.h"
#include "spool_util.h"

namespace {

// Class of message-store attribute values, by the last arc n of 2.6.4.3.n.
const char* const MS_ATTRIBUTS[] = {
    "AttrInt", "Cnt", "AlgoId", nullptr, "AttrPrintString", nullptr, "AttrInt", "AttrBoolean", "AttrObjectId",
    "AttrEnum", "EIT", "AttrUtcTime", "EIT", "AttrBitString", "DlExpansionHistory", "AttrInt", "AttrInt", "ORName",
    "DelivEnvlp", "MTSId", "AttrUtcTime", nullptr, nullptr, "AttrUtcTime", nullptr, "EIT", nullptr, "ORName",
    "ORName", "AttrInt", "RptRecipFields", "AttrPrio", nullptr, nullptr, "RptDelivEnvlp", "ORName", nullptr,
    nullptr, nullptr, "AttrInt", "MTSId", "ORName"};
// Envelope extensions by type 1..35, O/R address extensions by type 1..23.
const char* const EXT_ENV[] = {nullptr,       "AttrEnum", "ORName",   "AttrEnum",      "AttrEnum",
                               "AttrUtcTime", "RequestDelivMethod",   "AttrEnum",      "AttrEnum",
                               "AttrBitString", "AttrInt", "AttrTtxString", "AttrObjectId", "ORAddr",
                               "AttrInt",     nullptr,    nullptr,    nullptr,         nullptr,
                               nullptr,       nullptr,    "AttrEnum", "AttrEnum",      nullptr,
                               nullptr,       "RedirectionHistory",   "DlExpansionHistory", "ORName",
                               nullptr,       nullptr,    "DlExpansionHistory", "ORName", nullptr,
                               nullptr,       nullptr,    nullptr};
// Entry 0 is a null filler, so type t reads entry t directly; type 8 gives "Country". A null
// entry, here as in the two tables above, makes classe_de return 0, and the value is then printed
// as an undecoded Opaque.
const char* const EXT_ADD[] = {nullptr,         "AttrPrintString", "AttrTtxString", "AttrTtxString",
                               "TtxPersonalName", "TtxOrgUnits",   "TtxDDAList",    "AttrPrintString",
                               "Country",       "PostalCode",      "PDSParam",      "PDSParam",
                               "PDSParam",      "PDSParam",        "PDSParam",      "PDSParam",
                               "UnformattedAdd", "PDSParam",       "PDSParam",      "PDSParam",
                               "PDSParam",      "PDSParam",        "ExtNetworkAdd", "AttrInt"};

// Class number for a table entry, or 0 when the entry is null, the name is unknown, or the class
// exists but has no attribute table. The last test keeps om_decode_opaque from converting to a
// class that cannot be built.
uint16_t classe_de(const char* nom) {
  if (nom == nullptr) return 0;
  uint16_t c = om_classe_par_nom(nom);
  const om_def_classe* d = om_classe_desc(c);
  return d != nullptr && d->attributs != nullptr ? c : 0;
}

// Two upper-case digits per octet with no separator, so 0x2F gives "2F". Lecteur::hex_vers is the
// inverse.
std::string hex(const std::string& o) {
  static const char c[] = "0123456789ABCDEF";
  std::string r;
  for (unsigned char b : o) {
    r += c[b >> 4];
    r += c[b & 15];
  }
  return r;
}

// Printer whose only state is the number of braces now open. Callers pass the level they want a
// line at, and va() opens or closes braces to reach it, so no method has to close what it opened;
// the entry points finish with va(0).
struct Ecrivain {
  om_session* s;
  std::FILE* f;
  int niveau = 0;

  static std::string retrait(int n) { return std::string(static_cast<size_t>(4 * n), ' '); }

  // A brace is indented like the lines inside it. Since braces appear only when a deeper line is
  // actually printed, an object with no filled attribute shows as its name alone, a form that
  // Lecteur::attributs accepts.
  void va(int n) {
    while (niveau < n) {
      ++niveau;
      std::fprintf(f, "%s{\r\n", retrait(niveau).c_str());
    }
    while (niveau > n) {
      std::fprintf(f, "%s}\r\n", retrait(niveau).c_str());
      --niveau;
    }
  }
  void ligne(int n, const std::string& nom, const std::string& valeur) {
    va(n);
    std::fprintf(f, "%s%s=%s\r\n", retrait(n).c_str(), nom.c_str(), valeur.c_str());
  }
  void groupe(int n, const std::string& nom) {
    va(n);
    std::fprintf(f, "%s%s\r\n", retrait(n).c_str(), nom.c_str());
  }

  // A value written into a new unique file of the working folder.
  std::string vers_fichier(const om_val& v) {
    // om_vers_fichier works on an attribute of an object, so the value is duplicated into a
    // temporary Opaque, written from there, and the Opaque destroyed. The result "<name>" is the
    // form the reader takes as a file reference; "<>" means that no file name or no temporary
    // object could be had.
    std::string nom;
    std::string prefixe = (s->repertoire.empty() ? std::string() : s->repertoire + "/") + s->prefixe;
    if (!spool_fichier_unique(prefixe, nom)) return "<>";
    uint32_t op = om_cree(s, OM_OPAQUE);
    if (op == 0) return "<>";
    om_val copie;
    om_valeur_duplique(s, v, &copie);
    s->objets[op].slots[0] = copie;
    om_vers_fichier(s, OM_OPAQUE, 0, op, nom);
    om_detruit(s, op);
    return "<" + nom + ">";
  }

  // Codes -20, -23 and -24 are printed in hexadecimal, other codes as they stand. Beyond
  // OM_MEMOIRE_MAX the other codes go to a file, while the hexadecimal ones stay inline.
  std::string texte(const om_val& v, int code, bool fichier) {
    int64_t l = om_valeur_longueur(s, v);
    if (fichier || (l > OM_MEMOIRE_MAX && !(code == -20 || code == -23 || code == -24))) return vers_fichier(v);
    std::string o(static_cast<size_t>(std::min<int64_t>(l, 200)), '\0');
    // Only hexadecimal codes get here with such a length, and only their first 200 octets are
    // shown: 600 octets give 400 digits, whereas 500 octets are printed whole as 1000 digits.
    if (l > 500) {
      om_valeur_lit(s, v, 0, 200, o.data());
      return hex(o);
    }
    o.resize(static_cast<size_t>(l));
    if (l > 0) om_valeur_lit(s, v, 0, l, o.data());
    return (code == -20 || code == -23 || code == -24) ? hex(o) : o;
  }

  std::string simple(const om_val& v, int code, bool fichier) {
    if (v.genre == OM_V_ENTIER) {
      // Code -6 is a set of bits listed by position, bit 0 being the most significant: 0xA0000000
      // prints as "0,2". With no bit set the text is empty, which the reader turns back into 0.
      if (code == -6) {
        std::string r;
        for (int i = 0; i < 32; ++i)
          if (static_cast<uint32_t>(v.entier) & (0x80000000u >> i)) r += (r.empty() ? "" : ",") + std::to_string(i);
        return r;
      }
      return std::to_string(v.entier);
    }
    return texte(v, code, fichier);
  }

  // Prints a sub-object under its attribute name. `parent` is needed because an Opaque does not
  // tell its own type: the type sits in slot 0 of the object that holds it.
  void objet_valeur(int n, const std::string& nom, uint32_t sub, uint32_t parent) {
    auto it = s->objets.find(sub);
    if (it == s->objets.end()) return;
    om_objet* o = &it->second;
    if (o->classe == OM_OPAQUE) {
      // The decoded object is a temporary that belongs to this call and is destroyed once printed.
      // When no class is known or the conversion fails, the Opaque itself is printed below as a
      // "Value" line.
      uint32_t c = om_decode_opaque(s, parent, o->slots[0], s->objets[parent].classe);
      if (c != 0) {
        groupe(n, nom);
        objet(c, n + 1);
        om_detruit(s, c);
        return;
      }
    }
    groupe(n, nom);
    objet(sub, n + 1);
  }

  // Prints the filled attributes of an object at level n, recursing through objet_valeur for
  // object syntaxes. Slot i belongs to attribute i of the class table; an Opaque has a single slot
  // and is handled apart.
  void objet(uint32_t num, int n) {
    auto it = s->objets.find(num);
    if (it == s->objets.end()) return;
    if (it->second.classe == OM_OPAQUE) {
      ligne(n, "Value", hex_ou_fichier(it->second.slots[0]));
      return;
    }
    uint16_t classe = it->second.classe;
    const om_def_classe* c = om_classe_desc(classe);
    for (int i = 0; i < c->nb_attributs; ++i) {
      // Copied, not referenced: printing a value may create and destroy objects in the same map,
      // through vers_fichier or a decoded Opaque. The list members below are copied for the same
      // reason.
      om_val v = s->objets[num].slots[static_cast<size_t>(i)];
      if (v.genre == OM_V_VIDE) continue;
      const om_attribut& a = c->attributs[i];
      int code = om_code_syntaxe(a.syntaxe);
      // These values go to a file whatever their length. The flag only matters for values that
      // reach texte(); integers ignore it.
      bool fichier = std::strcmp(a.nom, "Data") == 0 || (classe == om_classe_par_nom("AttrTtxString"));
      if (om_multiple(a.syntaxe)) {
        // A multiple attribute's slot holds the number of a List object, whose slots are the
        // values. Each is printed as its own line or group under the same name, and the reader
        // adds them back one by one with om_ajoute.
        auto l = s->objets.find(static_cast<uint32_t>(v.entier));
        if (l == s->objets.end()) continue;
        std::vector<om_val> membres = l->second.slots;
        for (const om_val& m : membres) {
          if (code > 0)
            objet_valeur(n, a.nom, static_cast<uint32_t>(m.entier), num);
          else
            ligne(n, a.nom, simple(m, code, fichier));
        }
      } else if (code > 0) {
        objet_valeur(n, a.nom, static_cast<uint32_t>(v.entier), num);
      } else {
        ligne(n, a.nom, simple(v, code, fichier));
      }
    }
  }

  // Stricter than texte() for code -23: anything over OM_MEMOIRE_MAX goes to a file, so a "Value"
  // line is never cut short and stays within the length the reader accepts inline.
  std::string hex_ou_fichier(const om_val& v) {
    if (om_valeur_longueur(s, v) > OM_MEMOIRE_MAX) return vers_fichier(v);
    return texte(v, -23, false);
  }
};

}  // namespace

// Finds the class of an open value from the type in slot 0 of `objet`, then converts the Opaque to
// it. Returns a new object that the caller must destroy, or 0 when the type is not in the tables
// or the conversion fails.
uint32_t om_decode_opaque(om_session* s, uint32_t objet, const om_val& valeur, uint16_t classe) {
  (void)valeur;
  auto it = s->objets.find(objet);
  if (it == s->objets.end()) return 0;
  const om_objet& o = it->second;
  const char* nom = om_classe_nom(classe);
  if (nom == nullptr || o.slots.empty()) return 0;
  uint16_t cible = 0;
  std::string n = nom;
  // In these four classes the type is an object identifier, held as its encoded octets; in the two
  // extension classes further down it is an integer.
  if (n == "Attr" || n == "AttrAssert" || n == "HeadingExt" || n == "External") {
    std::string type;
    if (o.slots[0].genre == OM_V_VIDE || om_valeur_octets(s, o.slots[0], &type) != 0) return 0;
    // 0x56 is 2*40+6, the first two arcs 2.6 packed in one octet, so the prefix is 2.6.4.3. The
    // fourth octet is the table index: 56 04 03 01 gives entry 1, "Cnt". The bare three-octet
    // prefix is given entry 0.
    if (type.size() == 4 && type.compare(0, 3, "\x56\x04\x03", 3) == 0) {
      unsigned arc = static_cast<unsigned char>(type[3]);
      if (arc < sizeof MS_ATTRIBUTS / sizeof *MS_ATTRIBUTS) cible = classe_de(MS_ATTRIBUTS[arc]);
    } else if (type == std::string("\x56\x04\x03", 3)) {
      cible = classe_de(MS_ATTRIBUTS[0]);
    }
  } else if (n == "ExtEnv" || n == "ExtAdd") {
    if (o.slots[0].genre != OM_V_ENTIER) return 0;
    int t = o.slots[0].entier;
    if (n == "ExtEnv" && t >= 1 && t <= 35) cible = classe_de(EXT_ENV[t]);
    if (n == "ExtAdd" && t >= 1 && t <= 23) cible = classe_de(EXT_ADD[t]);
  }
  if (cible == 0) return 0;
  // The value's own Opaque object is the one to read.
  for (size_t i = 0; i < o.slots.size(); ++i) {
    const om_attribut* a = om_attribut_desc(classe, static_cast<int>(i));
    // Looks for the first filled attribute of Opaque syntax; its slot holds an object number, not
    // the octets themselves.
    if (a == nullptr || om_code_syntaxe(a->syntaxe) != OM_OPAQUE || o.slots[i].genre != OM_V_ENTIER) continue;
    uint32_t op = static_cast<uint32_t>(o.slots[i].entier);
    if (om_multiple(a->syntaxe)) {
      auto l = s->objets.find(op);
      if (l == s->objets.end() || l->second.slots.empty()) return 0;
      op = static_cast<uint32_t>(l->second.slots[0].entier);
    }
    // The last error is put back because a failed conversion is an ordinary outcome here: the
    // printer falls back to the raw value.
    int erreur = s->erreur;
    uint32_t r = om_convertit(s, op, cible);
    s->erreur = erreur;
    return r;
  }
  return 0;
}

// Writes the attributes alone, without a "Class=" line or outer braces, so this output by itself
// is not enough for om_lit_notation.
void om_ecrit_objet(om_session* s, uint32_t objet, std::FILE* f) {
  Ecrivain e{s, f};
  e.objet(objet, 0);
  e.va(0);
}

void om_ecrit_reponse(om_session* s, uint32_t objet, std::FILE* f, int code_reponse, int code_resultat) {
  Ecrivain e{s, f};
  e.ligne(0, "TypeResult", std::to_string(code_reponse));
  e.ligne(0, "Result", std::to_string(code_resultat));
  auto it = s->objets.find(objet);
  if (it != s->objets.end()) {
    const char* nom = om_classe_nom(it->second.classe);
    if (nom != nullptr) e.ligne(0, "Class", nom);
  }
  // The outer braces are written by hand and not counted in `niveau`, which is why the object is
  // printed at level 0 inside them. va(0) must come before the last brace to close the nested
  // ones. An unknown object number gives an empty pair.
  std::fprintf(f, "{\r\n");
  if (it != s->objets.end()) e.objet(objet, 0);
  e.va(0);
  std::fprintf(f, "}\r\n");
}

// ------------------------------------------------------------- reading

namespace {

// Recursive reader over trimmed lines. The cursor `i` is shared by the nested calls: attributs()
// must find it on "{" and leaves it just after the matching "}".
struct Lecteur {
  om_session* s;
  std::vector<std::string> lignes;
  size_t i = 0;
  std::string erreur;

  // Keeps only the first message, so the innermost cause survives while outer calls report their
  // own failure. The number counts the lines kept in `lignes`, not those of the source text.
  // Returns false so that callers can return it directly.
  bool faux(const std::string& m) {
    if (erreur.empty()) erreur = "line " + std::to_string(i + 1) + ": " + m;
    return false;
  }

  static bool hex_vers(const std::string& h, std::string* o) {
    // Accepts either case; an empty string is valid and gives no octets. On failure `o` may
    // already hold the first octets decoded.
    if (h.size() % 2) return false;
    o->clear();
    for (size_t k = 0; k < h.size(); k += 2) {
      auto v = [](char c) { return isdigit(static_cast<unsigned char>(c)) ? c - '0' : (toupper(c) - 'A' + 10); };
      if (!isxdigit(static_cast<unsigned char>(h[k])) || !isxdigit(static_cast<unsigned char>(h[k + 1]))) return false;
      o->push_back(static_cast<char>(v(h[k]) * 16 + v(h[k + 1])));
    }
    return true;
  }

  // Reads the attributes of `objet` up to the closing brace.
  bool attributs(uint32_t objet) {
    if (i >= lignes.size() || lignes[i] != "{") return faux("\"{\" expected");
    ++i;
    uint16_t classe = om_classe(s, objet);
    while (i < lignes.size() && lignes[i] != "}") {
      std::string l = lignes[i];
      // Only the first "=" separates, so a value may itself contain "=". Without one, substr takes
      // the whole line as the name and the attribute must be a sub-object.
      size_t eg = l.find('=');
      std::string nom = l.substr(0, eg);
      int a = om_attribut_par_nom(classe, nom);
      // Tested before the check for unknown attributes, so an Opaque's "Value" does not depend on
      // being found by name in the class table.
      if (classe == OM_OPAQUE && nom == "Value" && eg != std::string::npos) {
        std::string v = l.substr(eg + 1);
        if (v.size() >= 2 && v.front() == '<' && v.back() == '>') {
          // Octets too long for memory, in a file.
          if (om_depuis_fichier(s, OM_OPAQUE, 0, objet, true, v.substr(1, v.size() - 2)) != 0)
            return faux("cannot read " + v);
          ++i;
          continue;
        }
        std::string o;
        if (!hex_vers(v, &o)) return faux("hexadecimal expected");
        om_val val;
        if (o.size() > static_cast<size_t>(OM_MEMOIRE_MAX)) return faux("value too long");
        if (om_valeur_cree(s, o, true, &val) != 0) return faux("store full");
        s->objets[objet].slots[0] = val;
        ++i;
        continue;
      }
      if (a < 0) return faux("unknown attribute " + nom);
      const om_attribut* d = om_attribut_desc(classe, a);
      int code = om_code_syntaxe(d->syntaxe);
      bool multiple = om_multiple(d->syntaxe);
      ++i;
      // A bare name announces a sub-object. Only positive syntax codes allow this, and the code is
      // then also the class number of the object to create.
      if (eg == std::string::npos) {
        if (code <= 0) return faux(nom + " needs a value");
        uint16_t sous = static_cast<uint16_t>(code);
        // An Opaque value may be given as an object of a named class.
        if (sous == OM_OPAQUE && i + 1 < lignes.size() && lignes[i] == "{" && lignes[i + 1].rfind("Class=", 0) == 0) {
          uint16_t c = om_classe_par_nom(lignes[i + 1].substr(6));
          if (c == 0) return faux("unknown class");
          // With the "Class=" line removed, the "{" under the cursor is followed directly by the
          // attributes, the layout attributs() expects.
          lignes.erase(lignes.begin() + static_cast<long>(i) + 1);
          uint32_t o = om_cree(s, c);
          if (o == 0 || !attributs(o)) return faux("bad object");
          uint32_t op = 0;
          // The named object serves only to produce the encoding: om_aplatit puts it in a new
          // Opaque, and that Opaque is what gets attached.
          int r = om_aplatit(s, o, &op);
          om_detruit(s, o);
          if (r != 0) return faux("cannot encode " + nom);
          if (!pose_objet(classe, a, objet, op, multiple)) return false;
          continue;
        }
        uint32_t o = om_cree(s, sous);
        if (o == 0) return faux("cannot create " + nom);
        // An object without attributes prints as its name alone.
        bool vide = i >= lignes.size() || lignes[i] != "{";
        if (!vide && !attributs(o)) {
          om_detruit(s, o);
          return false;
        }
        if (!pose_objet(classe, a, objet, o, multiple)) return false;
        continue;
      }
      std::string v = l.substr(eg + 1);
      int r;
      if (v.size() >= 2 && v.front() == '<' && v.back() == '>' && !multiple) {
        r = om_depuis_fichier(s, classe, a, objet, true, v.substr(1, v.size() - 2));
      } else if (code == -6) {
        // Inverse of the list written by simple(): "0,2" gives 0x80000000 | 0x20000000 =
        // 0xA0000000. Empty items are skipped, so an empty value means no bit set.
        uint32_t bits = 0;
        std::stringstream ss(v);
        std::string n;
        while (std::getline(ss, n, ','))
          if (!n.empty()) {
            int b = std::atoi(n.c_str());
            if (b < 0 || b > 31) return faux("bit out of range");
            bits |= 0x80000000u >> b;
          }
        r = multiple ? om_ajoute(s, classe, a, objet, static_cast<int32_t>(bits))
                     : om_ecrit(s, classe, a, objet, static_cast<int32_t>(bits));
      } else if (code < 0 && code != -6 && (code == -1 || code == -3 || code == -7 || code == -18)) {
        // These four codes take a decimal integer; the remaining ones take octets.
        int32_t n = static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 10));
        r = multiple ? om_ajoute(s, classe, a, objet, n) : om_ecrit(s, classe, a, objet, n);
      } else {
        std::string o = v;
        // Must name the same codes as texte(), otherwise printed values would not read back as the
        // same octets.
        if ((code == -20 || code == -23 || code == -24) && !hex_vers(v, &o)) return faux("hexadecimal expected");
        r = multiple ? om_ajoute(s, classe, a, objet, o) : om_ecrit(s, classe, a, objet, o);
      }
      if (r != 0) return faux("cannot set " + nom + " (" + std::to_string(r) + ")");
    }
    if (i >= lignes.size()) return faux("\"}\" expected");
    ++i;
    return true;
  }

  // Hands `sous` over to the attribute, as its value or as one more value of a multiple one. On
  // failure `sous` is destroyed here, so the caller must not touch it again in either case.
  bool pose_objet(uint16_t classe, int a, uint32_t objet, uint32_t sous, bool multiple) {
    int r = multiple ? om_ajoute(s, classe, a, objet, static_cast<int32_t>(sous))
                     : om_ecrit(s, classe, a, objet, static_cast<int32_t>(sous));
    if (r != 0) {
      om_detruit(s, sous);
      return faux("cannot set attribute (" + std::to_string(r) + ")");
    }
    return true;
  }
};

}  // namespace

uint32_t om_lit_notation(om_session* s, const std::string& texte, std::string* erreur) {
  Lecteur l{s, {}, 0, {}};
  std::stringstream ss(texte);
  std::string ligne;
  while (std::getline(ss, ligne)) {
    while (!ligne.empty() && (ligne.back() == '\r' || ligne.back() == ' ' || ligne.back() == '\t')) ligne.pop_back();
    // Indentation and blank lines are dropped: nesting comes from the braces alone, and the later
    // comparisons with "{" and "}" need the bare character.
    size_t d = ligne.find_first_not_of(" \t");
    if (d == std::string::npos) continue;
    ligne.erase(0, d);
    // Skipping these two header lines lets the output of om_ecrit_reponse be read as it is. They
    // are dropped wherever they stand, not just at the top.
    if (ligne.rfind("TypeResult=", 0) == 0 || ligne.rfind("Result=", 0) == 0) continue;
    l.lignes.push_back(ligne);
  }
  if (l.lignes.empty() || l.lignes[0].rfind("Class=", 0) != 0) {
    if (erreur) *erreur = "\"Class=\" expected";
    return 0;
  }
  uint16_t c = om_classe_par_nom(l.lignes[0].substr(6));
  uint32_t o = c == 0 ? 0 : om_cree(s, c);
  if (o == 0) {
    if (erreur) *erreur = "unknown or unsupported class " + l.lignes[0].substr(6);
    return 0;
  }
  l.i = 1;
  // The closing brace must be the last kept line. If attributs() itself failed, faux() keeps its
  // earlier message, so "text after the object" is reported only when the object was read in full.
  if (!l.attributs(o) || l.i != l.lignes.size()) {
    l.faux("text after the object");
    om_detruit(s, o);
    if (erreur) *erreur = l.erreur;
    return 0;
  }
  // The new object now belongs to the caller; on the failure paths above it has been destroyed or
  // was never created.
  return o;
}
