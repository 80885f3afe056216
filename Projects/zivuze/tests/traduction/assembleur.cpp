#include "assembleur.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace trad_asm {
namespace {

struct Mot {
  std::string texte;
  bool cite = false;
};

struct Echec {
  std::string cause;
};

std::vector<Mot> decoupe(const std::string& ligne) {
  std::vector<Mot> mots;
  size_t i = 0;
  while (i < ligne.size()) {
    char c = ligne[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') break;
    if (c == '"') {
      Mot m{"", true};
      ++i;
      for (;;) {
        if (i >= ligne.size()) throw Echec{"unterminated text"};
        char d = ligne[i++];
        if (d == '"') break;
        if (d != '\\') {
          m.texte += d;
          continue;
        }
        if (i >= ligne.size()) throw Echec{"bad escape"};
        char e = ligne[i++];
        switch (e) {
          case 'r': m.texte += '\r'; break;
          case 'n': m.texte += '\n'; break;
          case 't': m.texte += '\t'; break;
          case '0': m.texte += '\0'; break;
          case '\\': m.texte += '\\'; break;
          case '"': m.texte += '"'; break;
          case 'x':
            if (i + 2 > ligne.size()) throw Echec{"bad escape"};
            m.texte += static_cast<char>(std::strtol(ligne.substr(i, 2).c_str(), nullptr, 16));
            i += 2;
            break;
          default: throw Echec{std::string("bad escape \\") + e};
        }
      }
      mots.push_back(m);
      continue;
    }
    size_t j = i;
    while (j < ligne.size() && ligne[j] != ' ' && ligne[j] != '\t' && ligne[j] != '\r') ++j;
    mots.push_back({ligne.substr(i, j - i), false});
    i = j;
  }
  return mots;
}

void ajoute16(std::string& b, uint32_t v) {
  b += static_cast<char>((v >> 8) & 0xFF);
  b += static_cast<char>(v & 0xFF);
}
void ajoute32(std::string& b, uint32_t v) {
  ajoute16(b, v >> 16);
  ajoute16(b, v & 0xFFFF);
}
void pose32(std::string& b, size_t off, uint32_t v) {
  b[off] = static_cast<char>(v >> 24);
  b[off + 1] = static_cast<char>(v >> 16);
  b[off + 2] = static_cast<char>(v >> 8);
  b[off + 3] = static_cast<char>(v);
}

class Lecteur {
 public:
  explicit Lecteur(std::vector<Mot> m) : mots_(std::move(m)) {}
  bool fini() const { return i_ >= mots_.size(); }
  const Mot& mot() {
    if (fini()) throw Echec{"missing operand"};
    return mots_[i_++];
  }
  const Mot* regarde() const { return fini() ? nullptr : &mots_[i_]; }
  uint32_t nombre(uint32_t max = 0xFFFFFFFFu) {
    const Mot& m = mot();
    if (m.cite) throw Echec{"number expected"};
    char* fin = nullptr;
    unsigned long long v = std::strtoull(m.texte.c_str(), &fin, 0);
    if (m.texte.empty() || *fin || v > max) throw Echec{"bad number " + m.texte};
    return static_cast<uint32_t>(v);
  }
  char car() {
    const Mot& m = mot();
    if (m.texte.size() != 1) throw Echec{"one character expected: " + m.texte};
    return m.texte[0] == '-' && !m.cite ? '\0' : m.texte[0];
  }
  std::string texte() {
    const Mot& m = mot();
    if (!m.cite) throw Echec{"quoted text expected"};
    return m.texte;
  }
  void octets(std::string& b) {
    while (!fini()) b += static_cast<char>(nombre_hexa());
  }
  uint8_t nombre_hexa() {
    const Mot& m = mot();
    char* fin = nullptr;
    long v = std::strtol(m.texte.c_str(), &fin, 16);
    if (m.texte.empty() || *fin || v < 0 || v > 255) throw Echec{"bad byte " + m.texte};
    return static_cast<uint8_t>(v);
  }
  void termine() {
    if (!fini()) throw Echec{"extra words from " + mots_[i_].texte};
  }

 private:
  std::vector<Mot> mots_;
  size_t i_ = 0;
};

void element(Lecteur& l, std::string& b) {
  char type = l.car(), classe = l.car();
  uint32_t longueur = l.nombre(0xFFFF);
  char statut = l.car(), usage = l.car();
  std::string cte;
  bool constante = false;
  std::vector<std::pair<std::string, std::string>> paires;
  while (const Mot* m = l.regarde()) {
    std::string mot = l.mot().texte;
    if (m->cite) throw Echec{"keyword expected"};
    if (mot == "cte") {
      cte = l.texte();
      constante = true;
    } else if (mot == "paire") {
      std::string lib = l.texte();
      std::string sep = l.texte();
      paires.emplace_back(lib, sep);
    } else {
      throw Echec{"unknown word " + mot};
    }
  }
  b += type;
  b += classe;
  b += constante ? 'C' : ' ';
  ajoute16(b, longueur);
  if (constante) {
    if (cte.size() != longueur) throw Echec{"constant length differs from its value"};
    b += cte;
  }
  b += statut;
  b += usage;
  b += static_cast<char>(paires.size());
  if (!paires.empty()) {
    std::string table;
    for (auto& [lib, sep] : paires) {
      table += lib;
      table += '\0';
      table += sep;
      table += '\0';
    }
    ajoute16(b, static_cast<uint32_t>(table.size()));
    b += table;
  }
}

// A node of the description as parsed.
struct Noeud {
  bool groupe = false;
  uint32_t id = 0;
  char statut = 0;
  uint32_t max = 0;
  std::string elements;  // the element list with its end byte, segments only
  std::string avant;     // raw bytes placed before the node
  std::vector<Noeud> fils;
};

// Writes a level; returns the offset of its first node.
void emet(std::string& b, std::vector<Noeud>& niveau) {
  size_t precedent = std::string::npos;
  for (Noeud& n : niveau) {
    b += n.avant;
    const size_t off = b.size();
    if (precedent != std::string::npos) pose32(b, precedent + 7, static_cast<uint32_t>(off));
    b += n.groupe ? 'G' : 'S';
    ajoute16(b, n.id);
    ajoute32(b, 0xFFFFFFFFu);
    ajoute32(b, 0xFFFFFFFFu);
    b += n.statut;
    ajoute16(b, n.max);
    if (n.groupe) {
      if (!n.fils.empty()) {
        pose32(b, off + 3, static_cast<uint32_t>(b.size() + n.fils.front().avant.size()));
        emet(b, n.fils);
      }
    } else {
      b += n.elements;
    }
    precedent = off;
  }
}

std::string ligne_erreur(int n, const std::string& cause) { return "line " + std::to_string(n) + ": " + cause; }

uint16_t comparaison(const std::string& c) {
  if (c == "=" || c == ">" || c == "<") return static_cast<uint16_t>(c[0] << 8);
  if (c == "!=" || c == ">=" || c == "<=") return static_cast<uint16_t>((c[0] << 8) | c[1]);
  throw Echec{"bad comparison " + c};
}

void format(Lecteur& l, std::string& b) {
  const Mot& m = l.mot();
  if (!m.cite && m.texte == "-") {
    b.append(8, '\0');
    return;
  }
  if (m.cite || m.texte != "fmt") throw Echec{"format expected"};
  std::string g = l.texte(), d = l.texte();
  if (g.size() > 2 || d.size() > 2) throw Echec{"at most two trimmed characters"};
  g.resize(2, '\0');
  d.resize(2, '\0');
  char mode = l.car();
  std::string fill = l.texte();
  if (fill.size() > 1) throw Echec{"one fill character"};
  uint32_t lg = l.nombre(0xFFFF);
  b += g;
  b += d;
  b += mode;
  b += fill.empty() ? '\0' : fill[0];
  ajoute16(b, lg);
}

}  // namespace

bool assemble_element(const std::string& texte, std::string& binaire, std::string& erreur) {
  try {
    Lecteur l(decoupe(texte));
    binaire.clear();
    element(l, binaire);
    return true;
  } catch (const Echec& e) {
    erreur = e.cause;
    return false;
  }
}

bool assemble_description(const std::string& source, std::string& binaire, std::string& erreur) {
  std::istringstream in(source);
  std::string ligne;
  int numero = 0;
  std::vector<Noeud> racine;
  std::vector<std::vector<Noeud>*> pile{&racine};
  Noeud* segment = nullptr;
  std::string en_attente;  // raw bytes for the next node
  try {
    while (std::getline(in, ligne)) {
      ++numero;
      Lecteur l(decoupe(ligne));
      if (l.fini()) continue;
      const std::string mot = l.mot().texte;
      if (mot == "groupe" || mot == "segment") {
        if (segment) segment->elements += '\xFF';
        Noeud n;
        n.groupe = mot == "groupe";
        n.id = l.nombre(0xFFFF);
        n.statut = l.car();
        n.max = l.nombre(0xFFFF);
        l.termine();
        n.avant.swap(en_attente);
        pile.back()->push_back(std::move(n));
        segment = nullptr;
        if (pile.back()->back().groupe) pile.push_back(&pile.back()->back().fils);
        else segment = &pile.back()->back();
      } else if (mot == "element") {
        if (!segment) throw Echec{"element outside a segment"};
        element(l, segment->elements);
      } else if (mot == "fin") {
        if (segment) segment->elements += '\xFF';
        segment = nullptr;
        if (pile.size() < 2) throw Echec{"fin without groupe"};
        pile.pop_back();
      } else if (mot == "octets") {
        if (segment) l.octets(segment->elements);
        else l.octets(en_attente);
      } else {
        throw Echec{"unknown word " + mot};
      }
    }
    if (segment) segment->elements += '\xFF';
    if (pile.size() != 1) throw Echec{"groupe without fin"};
    binaire.clear();
    emet(binaire, racine);
    binaire += en_attente;
    return true;
  } catch (const Echec& e) {
    erreur = ligne_erreur(numero, e.cause);
    return false;
  }
}

bool assemble_regles(const std::string& source, std::string& binaire, std::string& erreur) {
  static const std::map<std::string, uint16_t> OPCODES = {
      {"syntaxe", 0x01},      {"descend", 0x11},      {"monte", 0x12},        {"suivant", 0x13},
      {"precedent", 0x14},    {"va", 0x15},           {"ecrit_elem", 0x20},   {"ecrit_var", 0x21},
      {"ecrit_lit", 0x22},    {"ecrit_date", 0x23},   {"erreur_lit", 0x24},   {"erreur_var", 0x25},
      {"declare", 0x30},      {"affecte_elem", 0x31}, {"affecte_var", 0x32},  {"affecte_lit", 0x33},
      {"affecte_date", 0x34}, {"image", 0x35},        {"test_elem", 0x42},    {"test_var_elem", 0x43},
      {"test_var_var", 0x44}, {"test_var_lit", 0x45}, {"ouvre", 0x50},        {"ajoute", 0x51},
      {"coupe_elem", 0x61},   {"coupe_var", 0x62},   {"table", 0x60},        {"xml", 0x90},
      {"document", 0x91},     {"document_var", 0x92}, {"attribut_lit", 0x93}, {"attribut_var", 0x94},
      {"python", 0xA1},       {"python_var", 0xA2},
  };
  std::istringstream in(source);
  std::string ligne;
  int numero = 0;
  std::map<std::string, uint32_t> etiquettes;
  std::vector<std::pair<size_t, std::pair<std::string, int>>> renvois;
  std::string& b = binaire;
  b.clear();
  try {
    while (std::getline(in, ligne)) {
      ++numero;
      Lecteur l(decoupe(ligne));
      if (l.fini()) continue;
      const Mot& premier = l.mot();
      std::string mot = premier.texte;
      if (!premier.cite && mot.size() > 1 && mot.back() == ':') {
        etiquettes[mot.substr(0, mot.size() - 1)] = static_cast<uint32_t>(b.size());
        l.termine();
        continue;
      }
      if (mot == "octets") {
        l.octets(b);
        continue;
      }
      auto o = OPCODES.find(mot);
      if (o == OPCODES.end()) throw Echec{"unknown instruction " + mot};
      uint16_t op = o->second;
      // "table <opcode>": the lookup's opcode (60, 71 to 81) tells its operands.
      if (op == 0x60) {
        op = static_cast<uint16_t>(l.nombre(0xFFFF));
        if (op != 0x60 && (op < 0x71 || op > 0x81 || (op > 0x79 && op < 0x80))) throw Echec{"bad table opcode"};
      }
      ajoute16(b, op);
      auto var = [&]() {
        const Mot* m = l.regarde();
        if (m && !m->cite && m->texte == "aucun") {
          l.mot();
          ajoute16(b, 0xFFFF);
        } else {
          ajoute16(b, l.nombre(0xFFFF));
        }
      };
      auto num = [&]() { ajoute16(b, l.nombre(0xFFFF)); };
      auto txt = [&]() {
        std::string t = l.texte();
        ajoute16(b, static_cast<uint32_t>(t.size()));
        b += t;
      };
      // A node id or element index; a quoted text in its place is the XML
      // form (an element or attribute name).
      auto num_xml = [&]() {
        const Mot* m = l.regarde();
        if (m && m->cite) txt();
        else num();
      };
      auto saut = [&]() {
        const Mot& m = l.mot();
        if (!m.cite && !m.texte.empty() && m.texte[0] == '@') {
          renvois.push_back({b.size(), {m.texte.substr(1), numero}});
          ajoute32(b, 0);
        } else {
          char* fin = nullptr;
          unsigned long v = std::strtoul(m.texte.c_str(), &fin, 0);
          if (m.cite || *fin) throw Echec{"jump expected"};
          ajoute32(b, static_cast<uint32_t>(v));
        }
      };
      auto operateur = [&]() {
        std::string t = l.mot().texte;
        if (t.size() != 1 || std::string("=+-x/").find(t[0]) == std::string::npos) throw Echec{"bad operator " + t};
        b += t[0];
      };
      auto cmp = [&]() { ajoute16(b, comparaison(l.mot().texte)); };
      auto fmt = [&]() { format(l, b); };
      switch (op) {
        case 0x01: var(); txt(); break;
        case 0x11: case 0x12: break;
        case 0x13: case 0x14: num_xml(); saut(); break;
        case 0x15: saut(); break;
        case 0x20: num_xml(); fmt(); break;
        case 0x21: num(); fmt(); break;
        case 0x22: txt(); fmt(); break;
        case 0x23: txt(); break;
        case 0x24: num(); txt(); break;
        case 0x25: num(); var(); break;
        case 0x30: {
          var();
          char t = l.car();
          b += t;
          if (t == 'C') txt();
          break;
        }
        case 0x31: var(); operateur(); num_xml(); fmt(); break;
        case 0x32: var(); operateur(); num(); fmt(); break;
        case 0x33: case 0x34: var(); operateur(); txt(); fmt(); break;
        case 0x35: var(); txt(); break;
        case 0x42: num_xml(); cmp(); txt(); fmt(); saut(); break;
        case 0x43: var(); cmp(); num_xml(); fmt(); saut(); break;
        case 0x44: var(); cmp(); num(); fmt(); saut(); break;
        case 0x45: var(); cmp(); txt(); fmt(); saut(); break;
        case 0x50: case 0x51: var(); break;
        case 0x61: var(); var(); num_xml(); num(); saut(); break;
        case 0x62: var(); var(); num(); num(); saut(); break;
        case 0x90: break;
        case 0x91: txt(); saut(); break;
        case 0x92: var(); saut(); break;
        case 0x93: case 0x94:
          var(); txt(); b += '\0';
          if (op == 0x93) txt();
          else var();
          fmt();
          break;
        case 0xA1: txt(); var(); saut(); break;
        case 0xA2: var(); var(); saut(); break;
        default: {
          // Lookups: the table, the key and the result by the opcode.
          const int rang = op == 0x60 ? 0 : op <= 0x79 ? op - 0x70 : op - 0x76;
          if (rang >= 6) var();
          else txt();
          const int cle = rang % 3;
          if (cle == 0) txt();
          else if (cle == 1) num_xml();
          else var();
          var();
          saut();
        }
      }
      l.termine();
    }
    for (auto& [off, cible] : renvois) {
      auto e = etiquettes.find(cible.first);
      if (e == etiquettes.end()) {
        numero = cible.second;
        throw Echec{"unknown label " + cible.first};
      }
      pose32(b, off, e->second);
    }
    return true;
  } catch (const Echec& e) {
    erreur = ligne_erreur(numero, e.cause);
    return false;
  }
}

bool assemble_fichier(bool description, const std::string& source, const std::string& destination,
                      std::string& erreur) {
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    erreur = "cannot read " + source;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string binaire;
  bool ok = description ? assemble_description(ss.str(), binaire, erreur) : assemble_regles(ss.str(), binaire, erreur);
  if (!ok) {
    erreur = source + " " + erreur;
    return false;
  }
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  out.write(binaire.data(), static_cast<std::streamsize>(binaire.size()));
  if (!out.flush()) {
    erreur = "cannot write " + destination;
    return false;
  }
  return true;
}

}  // namespace trad_asm
