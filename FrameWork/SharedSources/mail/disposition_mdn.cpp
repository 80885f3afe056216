#include "disposition_mdn.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

char minuscule(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string en_minuscules(std::string_view t) {
  std::string r(t);
  for (char& c : r) c = minuscule(c);
  return r;
}

bool blanc(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A character of a token: atext less "/", the separator of the field.
bool de_jeton(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 128 && (std::isalnum(u) || std::strchr("!#$%&'*+-=?^_`{|}~.", c) != nullptr) && c != '\0';
}

// The value of the one field nom of the block, unfolded. false when the
// block holds none or more than one.
bool valeur_champ(std::string_view bloc, std::string_view nom, std::string& valeur) {
  int trouves = 0;
  bool dedans = false;
  for (std::size_t l = 0; l < bloc.size();) {
    std::size_t e = bloc.find('\n', l);
    if (e == std::string_view::npos) e = bloc.size();
    std::string_view ligne = bloc.substr(l, e - l);
    l = e + 1;
    if (!ligne.empty() && ligne.back() == '\r') ligne.remove_suffix(1);
    if (!ligne.empty() && (ligne[0] == ' ' || ligne[0] == '\t')) {
      if (dedans) valeur.append(ligne);
      continue;
    }
    dedans = false;
    const std::size_t deux_points = ligne.find(':');
    if (deux_points == std::string_view::npos) continue;
    std::string_view n = ligne.substr(0, deux_points);
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
    if (en_minuscules(n) != en_minuscules(nom)) continue;
    if (++trouves > 1) return false;
    valeur.assign(ligne.substr(deux_points + 1));
    dedans = true;
  }
  return trouves == 1;
}

// Reads the value, token by token, comments and blanks skipped.
class Lecteur {
 public:
  explicit Lecteur(std::string_view v) : v_(v) {}

  // Blanks and comments (nested, with quoted pairs). false on a comment
  // left open.
  bool saute() {
    if (ouvert_) return false;
    for (;;) {
      while (p_ < v_.size() && blanc(v_[p_])) ++p_;
      if (p_ >= v_.size() || v_[p_] != '(') return true;
      int profondeur = 0;
      do {
        if (p_ >= v_.size()) {
          ouvert_ = true;
          return false;
        }
        const char c = v_[p_++];
        if (c == '\\') ++p_;
        else if (c == '(') ++profondeur;
        else if (c == ')') --profondeur;
      } while (profondeur > 0);
    }
  }
  bool jeton(std::string& t) {
    if (!saute()) return false;
    const std::size_t a = p_;
    while (p_ < v_.size() && de_jeton(v_[p_])) ++p_;
    t.assign(v_.substr(a, p_ - a));
    return !t.empty();
  }
  // The separator c comes next (after blanks and comments).
  bool separateur(char c) {
    if (!saute() || p_ >= v_.size() || v_[p_] != c) return false;
    ++p_;
    return true;
  }
  bool fini() { return saute() && p_ >= v_.size(); }
  // The rest of the value, its runs of blanks made one space, trimmed.
  std::string reste() {
    std::string r;
    for (; p_ < v_.size(); ++p_) {
      if (blanc(v_[p_])) {
        if (!r.empty() && r.back() != ' ') r += ' ';
      } else {
        r += v_[p_];
      }
    }
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
  }

 private:
  std::string_view v_;
  std::size_t p_ = 0;
  bool ouvert_ = false;
};

}  // namespace

DispositionMdn MDN_lit_disposition(std::string_view champs) {
  DispositionMdn d;
  std::string valeur;
  if (!valeur_champ(champs, "Disposition", valeur)) return d;
  Lecteur l(valeur);
  std::string action, envoi, type;
  if (!l.jeton(action) || !l.separateur('/') || !l.jeton(envoi) || !l.separateur(';') || !l.jeton(type)) return d;
  type = en_minuscules(type);
  IssueMdn issue;
  if (type == "failed") issue = IssueMdn::echec;
  else if (type == "processed" || type == "displayed" || type == "dispatched" || type == "deleted" || type == "denied")
    issue = IssueMdn::remis;
  else
    return d;
  std::string texte = type;
  if (l.separateur('/')) {
    for (bool premier = true;; premier = false) {
      std::string m;
      if (!l.jeton(m)) return d;
      m = en_minuscules(m);
      if (m == "error" || m == "failure") issue = IssueMdn::echec;
      // A warning: processed all the same; the others of RFC 2298 say what
      // became of a message that was delivered.
      else if (m != "warning" && m != "superseded" && m != "expired" && m != "mailbox-terminated")
        return d;
      texte += (premier ? "/" : ",") + m;
      if (l.separateur(':')) {
        const std::string description = l.reste();
        if (description.empty()) return d;
        texte += ": " + description;
        break;
      }
      if (!l.separateur(',')) break;
    }
  }
  if (!l.fini()) return d;
  d.issue = issue;
  d.mode = action + "/" + envoi;
  d.texte = std::move(texte);
  return d;
}
