// Command texts with quoted outside values.
#include "ligne_commande.h"

bool est_ligne_script(std::string_view texte) { return texte.substr(0, 8) == "#{SCRIPT"; }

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
    if (echappe_) {
      echappe_ = false;  // an escaped character changes nothing
    } else if (ctx_ == Contexte::Apostrophes) {
      if (c == '\'') ctx_ = Contexte::Dehors;
    } else if (c == '\\') {
      echappe_ = true;
    } else if (ctx_ == Contexte::Dehors) {
      if (c == '\'') ctx_ = Contexte::Apostrophes;
      else if (c == '"') ctx_ = Contexte::Guillemets;
    } else if (c == '"') {
      ctx_ = Contexte::Dehors;
    }
  }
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
  switch (ctx_) {
    case Contexte::Dehors:
      texte_ += '\'';
      for (const char c : valeur) texte_ += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
      texte_ += '\'';
      break;
    case Contexte::Apostrophes:
      for (const char c : valeur) texte_ += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
      break;
    case Contexte::Guillemets:
      for (const char c : valeur) {
        if (c == '\\' || c == '$' || c == '`' || c == '"') texte_ += '\\';
        texte_ += c;
      }
      break;
  }
  return true;
}
