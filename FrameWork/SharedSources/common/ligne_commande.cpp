// Command texts with quoted outside values.
#include "ligne_commande.h"

#include <algorithm>

bool est_ligne_script(std::string_view texte) { return texte.substr(0, 8) == "#{SCRIPT"; }

namespace {

// A value the shell reads the same in any context, even read twice.
bool simple(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+,-").find(c) != std::string_view::npos;
  });
}

void apostrophes(std::string& out, std::string_view v) {
  for (const char c : v) out += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
}

// Programs that parse one of their arguments again as code: any option
// holding one of the letters makes the line read a value twice.
struct Relecteur {
  const char* nom;
  const char* options;  // nullptr: every argument
};
constexpr Relecteur RELECTEURS[] = {
    {"eval", nullptr},  {"su", nullptr},      {"runuser", nullptr}, {"ssh", nullptr},
    {"xargs", nullptr}, {"watch", nullptr},   {"sh", "c"},          {"bash", "c"},
    {"dash", "c"},      {"ksh", "c"},         {"zsh", "c"},         {"mksh", "c"},
    {"ash", "c"},       {"busybox", "c"},     {"csh", "c"},         {"tcsh", "c"},
    {"python", "c"},    {"python3", "c"},     {"perl", "eE"},       {"ruby", "e"},
    {"php", "r"},       {"node", "ep"},       {"nodejs", "ep"},
};

}  // namespace

void LigneCommande::ajoute_texte(std::string_view texte) {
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
  const size_t barre = m.rfind('/');
  const std::string nom = barre == std::string::npos ? m : m.substr(barre + 1);
  bool programme = false;
  for (const Relecteur& r : RELECTEURS) {
    if (nom != r.nom) continue;
    programme = true;
    if (r.options == nullptr) relecture_ = true;
    else coquille_ = true;
    relecteur_options_ = r.options ? r.options : "";
  }
  if (!programme && coquille_) {
    if (m.size() > 1 && m[0] == '-' && m[1] != '-' &&
        m.find_first_of(relecteur_options_, 1) != std::string::npos)
      relecture_ = true;
    else if (m[0] != '-')
      coquille_ = false;  // a script name: what follows is its own arguments
  }
  if (relecture_ && valeur_non_simple_) refusee_ = true;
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
  dollar_ = dollar_parenthese_ = chevron_ = false;
  if (dollar_parenthese && c == '(') {
    h.ctx = Contexte::Arithmetique;
    h.parentheses = 2;
    return;
  }
  if (c == '\\') {
    echappe_ = true;
    if (h.ctx == Contexte::Accents) h.complexe = true;
    return;
  }
  if (h.ctx != Contexte::Accolade && h.ctx != Contexte::Arithmetique) {
    if (dollar && c == '(') {
      pile_.push_back(Cadre{Contexte::Substitution});
      dollar_parenthese_ = true;
      return;
    }
    if (dollar && c == '{') {
      pile_.push_back(Cadre{Contexte::Accolade});
      return;
    }
    if (c == '$') {
      dollar_ = true;
      if (mots()) mot_ += c;
      return;
    }
    if (c == '`') {
      if (h.ctx == Contexte::Accents) {
        fin_mot();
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
  if (c == '\'') {
    pile_.push_back(Cadre{Contexte::Apostrophes});
  } else if (c == '"') {
    pile_.push_back(Cadre{Contexte::Guillemets});
  } else if (c == '#' && mot_.empty() &&
             (texte_.size() == 1 ||
              std::string_view(" \t\n;&|()<>`").find(texte_[texte_.size() - 2]) != std::string_view::npos)) {
    pile_.push_back(Cadre{Contexte::Commentaire});
  } else if (std::string_view(" \t\n;&|()<>").find(c) != std::string_view::npos) {
    fin_mot();
    if (c != ' ' && c != '\t' && c != '<' && c != '>') coquille_ = false;
    if (c == '<') {
      if (chevron) {
        delimiteur_ = 1;
        lu_ = DocumentAttendu{};
      } else {
        chevron_ = true;
      }
    } else if (c == '(' && h.ctx == Contexte::Substitution) {
      ++h.parentheses;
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

bool LigneCommande::valeur_commande(std::string_view valeur) {
  const bool plat = simple(valeur);
  if (!plat) valeur_non_simple_ = true;
  if (!plat && relecture_) return false;
  if (delimiteur_ != 0) return false;  // a value never chooses where a here-document ends
  // Backquotes: read once more after their own backslashes are taken.
  size_t accents = 0;
  bool double_lecture = false;
  for (const Cadre& c : pile_) {
    if (c.ctx == Contexte::Accents) {
      ++accents;
      double_lecture = double_lecture || c.complexe;
    } else if (c.ctx == Contexte::Guillemets && accents == 0) {
      double_lecture = true;  // "`...`": unsettled quoting
    }
  }
  if (accents > 0 && !plat && (accents > 1 || haut() != Contexte::Accents || double_lecture)) return false;
  switch (haut()) {
    case Contexte::Dehors:
    case Contexte::Substitution:
      texte_ += '\'';
      apostrophes(texte_, valeur);
      texte_ += '\'';
      break;
    case Contexte::Apostrophes:
      apostrophes(texte_, valeur);
      break;
    case Contexte::Guillemets:
      for (const char c : valeur) {
        if (c == '\\' || c == '$' || c == '`' || c == '"') texte_ += '\\';
        texte_ += c;
      }
      break;
    case Contexte::Accents: {
      std::string q = "'";
      apostrophes(q, valeur);
      q += '\'';
      for (const char c : q) {
        if (c == '\\' || c == '$' || c == '`') texte_ += '\\';
        texte_ += c;
      }
      break;
    }
    case Contexte::Document: {
      const DocumentAttendu& d = documents_.front();
      if (valeur.find('\n') != std::string_view::npos || valeur.find('\r') != std::string_view::npos ||
          (!d.fin.empty() && valeur.find(d.fin) != std::string_view::npos))
        return false;
      if (d.cite) {
        texte_.append(valeur);
      } else {
        if (!plat && document_expansion_) return false;
        for (const char c : valeur) {
          if (c == '\\' || c == '$' || c == '`') texte_ += '\\';
          texte_ += c;
        }
      }
      ligne_document_.append(valeur);
      break;
    }
    case Contexte::Accolade:
    case Contexte::Arithmetique:
    case Contexte::Commentaire:
      if (!plat) return false;
      texte_.append(valeur);
      break;
  }
  return true;
}

bool LigneCommande::ajoute_valeur(std::string_view valeur) {
  if (valeur.empty()) return true;
  if (script_) {
    const bool debut = texte_.empty() || texte_.back() == ' ';
    bool ok = true;
    if (ctx_ == Contexte::Guillemets) {
      ok = valeur.find('"') == std::string_view::npos;
      if (ok) texte_.append(valeur);
    } else if (ctx_ == Contexte::Apostrophes) {
      ok = valeur.find('\'') == std::string_view::npos;
      if (ok) texte_.append(valeur);
    } else if (valeur.find(' ') == std::string_view::npos &&
               (!debut || (valeur[0] != '"' && valeur[0] != '\''))) {
      texte_.append(valeur);
    } else if (!debut) {
      ok = false;  // a blank would split the parameter it stands in
    } else if (valeur.find('"') == std::string_view::npos) {
      texte_ += '"';
      texte_.append(valeur);
      texte_ += '"';
    } else if (valeur.find('\'') == std::string_view::npos) {
      texte_ += '\'';
      texte_.append(valeur);
      texte_ += '\'';
    } else {
      ok = false;
    }
    if (!ok) refusee_ = true;
    return ok;
  }
  echappe_ = false;
  dollar_ = dollar_parenthese_ = chevron_ = false;
  const bool ok = valeur_commande(valeur);
  if (!ok) refusee_ = true;
  return ok;
}
