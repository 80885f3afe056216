// Command texts whose outside values reach the shell only through the
// environment.
#include "ligne_commande.h"

#include <algorithm>
#include <cctype>
#include <cstring>

bool est_ligne_script(std::string_view texte) { return texte.substr(0, 8) == "#{SCRIPT"; }

bool valeur_sure_relue(std::string_view v) {
  const bool lettres = std::all_of(v.begin(), v.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+,-").find(c) != std::string_view::npos;
  });
  // Arithmetic reads a name as the variable's value: never one of ours.
  return lettres && v.find(PREFIXE_VALEUR) == std::string_view::npos;
}

// Programs that read one of their arguments (or their input) again as code.
struct Relecteur {
  const char* nom;
  // nullptr: every argument; otherwise the options whose argument is code
  // (an interpreter reads its program from a script file or from them).
  const char* options;
  // Without a script argument, reads code from its standard input.
  bool entree;
  // sed, awk: the first argument that is no option is the program; the
  // options that take the next word, and those whose word is the program.
  const char* avec_argument = nullptr;
  const char* programme = nullptr;
};

namespace {

// Builtins of the shell: never run by a path.
constexpr const char* INTERNES[] = {"eval", "trap", "let", "declare", "typeset", "local", "[["};

constexpr Relecteur RELECTEURS[] = {
    {"eval", nullptr, false},    {"su", nullptr, false},       {"runuser", nullptr, false},
    {"ssh", nullptr, false},     {"xargs", nullptr, false},    {"watch", nullptr, false},
    {"trap", nullptr, false},    {"let", nullptr, false},      {"declare", nullptr, false},
    {"typeset", nullptr, false}, {"local", nullptr, false},    {"[[", nullptr, false},
    {"sh", "cs", true},          {"bash", "cs", true},         {"dash", "cs", true},
    {"ksh", "cs", true},         {"zsh", "cs", true},          {"mksh", "cs", true},
    {"ash", "cs", true},         {"csh", "cs", true},          {"tcsh", "cs", true},
    {"python", "c", true},       {"python2", "c", true},       {"python3", "c", true},
    {"perl", "eE", true},        {"ruby", "e", true},          {"php", "rRBE", true},
    {"node", "ep", true},        {"nodejs", "ep", true},       {"lua", "e", true},
    {"tclsh", "", true},         {"printf", "v", false},
    {"sed", "", false, "efl", "ef"},      {"awk", "", false, "Fvfeil", "fei"},
    {"gawk", "", false, "Fvfeil", "fei"}, {"mawk", "", false, "Fvf", "f"},
    {"nawk", "", false, "Fvf", "f"},
};

const Relecteur* relecteur(std::string_view mot) {
  const size_t barre = mot.rfind('/');
  if (barre != std::string_view::npos) mot.remove_prefix(barre + 1);
  for (const Relecteur& r : RELECTEURS) {
    if (mot != r.nom) continue;
    if (barre != std::string_view::npos &&
        std::any_of(std::begin(INTERNES), std::end(INTERNES), [&](const char* i) { return mot == i; }))
      return nullptr;
    return &r;
  }
  return nullptr;
}

bool separe_les_mots(char c) { return std::string_view(" \t\r\n;&|()<>`{}$").find(c) != std::string_view::npos; }

// Words of a text, quotes and backslashes taken out: every place a program
// name could stand, whatever the shell's state there.
template <class F>
void chaque_mot(std::string_view texte, F f) {
  std::string mot;
  for (size_t i = 0; i <= texte.size(); ++i) {
    if (i == texte.size() || separe_les_mots(texte[i])) {
      if (!mot.empty()) f(mot);
      mot.clear();
    } else if (texte[i] != '\'' && texte[i] != '"' && texte[i] != '\\') {
      mot += texte[i];
    }
  }
}

// Whether a text, read as words whatever its quotes, names a program that
// reads its arguments again: an every-argument one, or one followed by an
// option of its code options.
bool nomme_relecteur(std::string_view texte) {
  bool trouve = false;
  const Relecteur* precedent = nullptr;
  chaque_mot(texte, [&](const std::string& m) {
    const Relecteur* r = relecteur(m);
    if (r && r->options == nullptr) trouve = true;
    const bool option = m.size() > 1 && m[0] == '-' && m[1] != '-';
    if (precedent && option && m.find_first_of(precedent->options, 1) != std::string::npos) trouve = true;
    // Options follow their program; any other word ends them.
    if (r) precedent = r->options && !r->avec_argument ? r : nullptr;
    else if (!option) precedent = nullptr;
  });
  return trouve;
}

}  // namespace

void LigneCommande::ajoute_texte(std::string_view texte) {
  affichage_.append(texte);
  for (const char c : texte) {
    texte_ += c;
    if (script_) {
      // A quote opens a parameter only at its start; it closes at the same quote.
      const bool debut = texte_.size() == 1 || texte_[texte_.size() - 2] == ' ';
      if (ctx_ == Contexte::Dehors && debut && c == '"') ctx_ = Contexte::Guillemets;
      else if (ctx_ == Contexte::Dehors && debut && c == '\'') ctx_ = Contexte::Apostrophes;
      else if ((ctx_ == Contexte::Guillemets && c == '"') || (ctx_ == Contexte::Apostrophes && c == '\''))
        ctx_ = Contexte::Dehors;
      continue;
    }
    caractere_commande(c);
  }
}

void LigneCommande::fin_mot() {
  if (mot_.empty()) return;
  std::string m;
  for (const char c : mot_)
    if (c != '\'' && c != '"' && c != '\\') m += c;
  mot_.clear();
  if (const Relecteur* r = relecteur(m)) {
    if (r->options == nullptr) relecture_ = true;
    coquille_ = r->options ? r : nullptr;
    programme_donne_ = false;
    argument_code_ = r->avec_argument != nullptr;
    argument_ = false;
    return;
  }
  if (coquille_ == nullptr) return;
  const Relecteur& r = *coquille_;
  if (r.avec_argument) {
    // sed, awk: which word holds the program.
    if (argument_) {
      argument_ = false;
    } else if (m.size() > 1 && m[0] == '-') {
      if (m.size() == 2 && std::strchr(r.avec_argument, m[1])) {
        argument_ = true;
        if (std::strchr(r.programme, m[1])) programme_donne_ = true;
      }
    } else {
      programme_donne_ = true;
    }
    argument_code_ = !programme_donne_ || argument_;
    return;
  }
  if (m.size() > 1 && m[0] == '-' && m[1] != '-' && m.find_first_of(r.options, 1) != std::string::npos)
    relecture_ = true;
  else if (m.empty() || m[0] != '-')
    coquille_ = nullptr;  // a script name: what follows is its own arguments
}

void LigneCommande::fin_commande() {
  fin_mot();
  // A shell or an interpreter given no script reads its program from its input.
  if (coquille_ && coquille_->entree) relecture_ = true;
  coquille_ = nullptr;
  argument_code_ = argument_ = programme_donne_ = false;
}

void LigneCommande::caractere_commande(char c) {
  Cadre& h = pile_.back();
  if (h.ctx == Contexte::Document) {
    const DocumentAttendu& d = documents_.front();
    if (c == '\n') {
      echappe_ = false;
      std::string l = ligne_document_;
      if (d.tabulations) l.erase(0, l.find_first_not_of('\t') == std::string::npos ? l.size() : l.find_first_not_of('\t'));
      ligne_document_.clear();
      if (l == d.fin) {
        pile_.pop_back();
        documents_.erase(documents_.begin());
        document_expansion_ = false;
        if (!documents_.empty()) pile_.push_back(Cadre{Contexte::Document});
      }
    } else {
      ligne_document_ += c;
      if (!d.cite && !echappe_ && (c == '$' || c == '`')) document_expansion_ = true;
      echappe_ = !d.cite && !echappe_ && c == '\\';
    }
    return;
  }
  if (echappe_) {
    echappe_ = false;  // an escaped character changes nothing
    if (mots() && c != '\n') mot_ += c;
    return;
  }
  if (delimiteur_ != 0) {
    const bool separateur = std::string_view(" \t\n;&|<>()").find(c) != std::string_view::npos;
    if (delimiteur_ == 1 && c == '-' && !lu_.tabulations && lu_.fin.empty()) {
      lu_.tabulations = true;
      return;
    }
    if (delimiteur_ == 1 && (c == ' ' || c == '\t')) return;
    if (!separateur) {
      if (c == '\'' || c == '"' || c == '\\') lu_.cite = true;
      else lu_.fin += c;
      delimiteur_ = 2;
      return;
    }
    documents_.push_back(lu_);
    delimiteur_ = 0;
  }
  switch (h.ctx) {
    case Contexte::Apostrophes:
      if (c == '\'') pile_.pop_back();
      return;
    case Contexte::Commentaire:
      if (c == '\n') {
        pile_.pop_back();
        if (!documents_.empty()) pile_.push_back(Cadre{Contexte::Document});
      }
      return;
    default:
      break;
  }
  const bool dollar = dollar_;
  const bool dollar_parenthese = dollar_parenthese_;
  const bool chevron = chevron_;
  const bool parenthese = parenthese_;
  dollar_ = dollar_parenthese_ = chevron_ = parenthese_ = false;
  if (dollar_parenthese && c == '(') {
    h.ctx = Contexte::Arithmetique;
    h.parentheses = 2;
    return;
  }
  if (c == '\\') {
    echappe_ = true;
    return;
  }
  if (h.ctx != Contexte::Accolade && h.ctx != Contexte::Arithmetique) {
    if (dollar && c == '(') {
      pile_.push_back(Cadre{Contexte::Substitution});
      dollar_parenthese_ = true;
      return;
    }
    if (dollar && c == '{') {
      pile_.push_back(Cadre{Contexte::Accolade, 0, texte_.size()});
      return;
    }
    if (c == '$') {
      dollar_ = true;
      if (mots()) mot_ += c;
      return;
    }
    if (c == '`') {
      if (h.ctx == Contexte::Accents) {
        fin_commande();
        pile_.pop_back();
      } else {
        pile_.push_back(Cadre{Contexte::Accents});
      }
      return;
    }
  }
  switch (h.ctx) {
    case Contexte::Guillemets:
      if (c == '"') pile_.pop_back();
      return;
    case Contexte::Accolade:
      if (c == '}') pile_.pop_back();
      return;
    case Contexte::Arithmetique:
      if (c == '(') ++h.parentheses;
      else if (c == ')' && --h.parentheses == 0) pile_.pop_back();
      return;
    default:
      break;
  }
  // Bare words.
  if (c == '\'' || c == '"') {
    // Quoted text is part of the word, even when nothing else is.
    mot_ += c;
    pile_.push_back(Cadre{c == '\'' ? Contexte::Apostrophes : Contexte::Guillemets});
  } else if (c == '#' && mot_.empty() &&
             (texte_.size() == 1 ||
              std::string_view(" \t\n;&|()<>`").find(texte_[texte_.size() - 2]) != std::string_view::npos)) {
    pile_.push_back(Cadre{Contexte::Commentaire});
  } else if (std::string_view(" \t\n;&|()<>").find(c) != std::string_view::npos) {
    if (c == ' ' || c == '\t' || c == '<' || c == '>') fin_mot();
    else fin_commande();
    if (c == '<') {
      if (chevron) {
        delimiteur_ = 1;
        lu_ = DocumentAttendu{};
      } else {
        chevron_ = true;
      }
    } else if (c == '(') {
      // "((": arithmetic for bash.
      if (parenthese) relecture_ = true;
      parenthese_ = true;
      if (h.ctx == Contexte::Substitution) ++h.parentheses;
    } else if (c == ')' && h.ctx == Contexte::Substitution) {
      if (h.parentheses > 0) --h.parentheses;
      else pile_.pop_back();
    } else if (c == '\n' && !documents_.empty()) {
      pile_.push_back(Cadre{Contexte::Document});
    }
  } else {
    mot_ += c;
  }
}

// ${ } that reads its text as arithmetic or as a name (${x:n}, ${a[i]},
// ${!x}), or whose text holds expansions not followed here.
bool LigneCommande::accolade_calculee() const {
  const std::string_view t = std::string_view(texte_).substr(pile_.back().debut);
  if (t.empty() || t[0] == '!' || t[0] == '#') return true;
  size_t i = 0;
  if (std::string_view("@*?-$!0123456789").find(t[0]) != std::string_view::npos) {
    i = 1;
  } else {
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
  }
  if (i == 0 || i == t.size()) return true;
  if (t[i] == ':') {
    if (i + 1 >= t.size() || std::string_view("-=?+").find(t[i + 1]) == std::string_view::npos) return true;
  } else if (std::string_view("-=?+#%/^,").find(t[i]) == std::string_view::npos) {
    return true;
  }
  return t.find_first_of("$`[", i) != std::string_view::npos;
}

bool LigneCommande::valeur_commande(std::string_view valeur) {
  const bool sure = valeur_sure_relue(valeur);
  if (!sure) valeur_non_sure_ = true;
  // A value naming a program that reads code makes the line one that does.
  chaque_mot(valeur, [&](const std::string& m) {
    if (relecteur(m)) relecture_ = true;
  });
  if (!sure && relecture_) return false;
  if (delimiteur_ != 0) return false;  // a value never chooses where a here-document ends
  // sed, awk: a value in the program or in an option.
  if (coquille_ && coquille_->avec_argument && !sure &&
      (argument_code_ || (!mot_.empty() && mot_[0] == '-')))
    return false;

  const std::string nom = PREFIXE_VALEUR + std::to_string(environnement_.size() + 1);
  const std::string reference = "${" + nom + "}";
  const std::string entre_guillemets = "\"" + reference + "\"";
  // A backslash of the configuration just before the value: with one more
  // it stands for itself and leaves the reference whole.
  const std::string barre = echappe_ ? "\\" : "";
  switch (haut()) {
    case Contexte::Dehors:
    case Contexte::Substitution:
    case Contexte::Commentaire:
      texte_ += barre + entre_guillemets;
      break;
    case Contexte::Apostrophes:
      texte_ += "'" + entre_guillemets + "'";
      break;
    case Contexte::Guillemets:
      texte_ += barre + reference;
      break;
    case Contexte::Accents:
      if (echappe_) return false;
      texte_ += entre_guillemets;
      break;
    case Contexte::Accolade:
      if (!sure && accolade_calculee()) return false;
      texte_ += barre + entre_guillemets;
      break;
    case Contexte::Arithmetique:
      if (!sure || echappe_) return false;
      texte_ += reference;
      break;
    case Contexte::Document: {
      // A quoted delimiter: the body is never expanded.
      if (documents_.front().cite) return false;
      // $( ) or $(( )) in the body are not followed here.
      if (!sure && document_expansion_) return false;
      texte_ += barre + reference;
      ligne_document_ += barre + reference;
      break;
    }
  }
  if (mots()) mot_ += '_';
  environnement_.push_back(nom + "=" + std::string(valeur));
  return true;
}

bool LigneCommande::ajoute_valeur(std::string_view valeur) {
  if (valeur.empty()) return true;
  if (script_) {
    const bool debut = texte_.empty() || texte_.back() == ' ';
    std::string ecrit;
    bool ok = true;
    if (ctx_ == Contexte::Guillemets) {
      ok = valeur.find('"') == std::string_view::npos;
      ecrit = valeur;
    } else if (ctx_ == Contexte::Apostrophes) {
      ok = valeur.find('\'') == std::string_view::npos;
      ecrit = valeur;
    } else if (valeur.find(' ') == std::string_view::npos &&
               (!debut || (valeur[0] != '"' && valeur[0] != '\''))) {
      ecrit = valeur;
    } else if (!debut) {
      ok = false;  // a blank would split the parameter it stands in
    } else if (valeur.find('"') == std::string_view::npos) {
      ecrit = "\"" + std::string(valeur) + "\"";
    } else if (valeur.find('\'') == std::string_view::npos) {
      ecrit = "'" + std::string(valeur) + "'";
    } else {
      ok = false;
    }
    if (!ok) {
      refusee_ = true;
      return false;
    }
    texte_ += ecrit;
    affichage_ += ecrit;
    return true;
  }
  affichage_.append(valeur);
  const bool ok = valeur_commande(valeur);
  echappe_ = false;
  dollar_ = dollar_parenthese_ = chevron_ = parenthese_ = false;
  if (!ok) refusee_ = true;
  return ok;
}

bool LigneCommande::relit() const {
  // The state at the end of the line, as if it ended here.
  LigneCommande fin = *this;
  fin.fin_commande();
  // Words the state did not follow (quoted text, misread places) are read
  // as program names too.
  return fin.relecture_ || nomme_relecteur(texte_);
}

bool LigneCommande::refusee() const {
  if (refusee_) return true;
  return !script_ && valeur_non_sure_ && relit();
}

std::string macro_valeur(std::string_view valeur) {
  if (valeur.empty()) return {};
  std::string r = "#{";
  r += MACRO_VALEUR;
  for (const char c : valeur) {
    switch (c) {
      case '%': r += "%25"; break;
      case '#': r += "%23"; break;
      case '{': r += "%7B"; break;
      case '}': r += "%7D"; break;
      default: r += c;
    }
  }
  return r + "}";
}

bool lit_macro_valeur(std::string_view nom, std::string& valeur) {
  if (nom.substr(0, MACRO_VALEUR.size()) != MACRO_VALEUR) return false;
  nom.remove_prefix(MACRO_VALEUR.size());
  std::string v;
  for (size_t i = 0; i < nom.size(); ++i) {
    if (nom[i] != '%') {
      v += nom[i];
      continue;
    }
    const std::string_view code = nom.substr(i + 1, 2);
    if (code == "25") v += '%';
    else if (code == "23") v += '#';
    else if (code == "7B") v += '{';
    else if (code == "7D") v += '}';
    else return false;
    i += 2;
  }
  valeur = std::move(v);
  return true;
}
