// Command texts whose outside values reach the shell only through the
// environment.
#include "ligne_commande.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

// Programs that may read an argument, a file or their input as code.
enum class Genre {
  Tout,         // every argument (eval, ssh, sqlite3, make, ...)
  Coquille,     // a shell: -c, its input without a script; each letter an option, o takes a word
  Interprete,   // python, perl, ...: options in getopt's way, any long option may be code
  Filtre,       // sed, awk: their program is an argument, or a file named by -f
  Lanceur,      // runs the program named by a later word (env, nice, timeout, sudo, ...)
  Declencheur,  // runs what some of its options name (find -exec, tar --to-command)
  Commande,     // reads again as code the names it is given (read, unset, test -v)
};

struct Programme {
  const char* nom;
  Genre genre;
  // Option letters that make it read code; letters whose option takes a
  // word; long options that make it read code (abbreviations included),
  // "|"-separated.
  const char* code = "";
  const char* avec_argument = "";
  const char* longues = "";
  // Without a script, reads code from its standard input.
  bool entree = false;
  // A shell builtin: only its own name, never a path.
  bool interne = false;
  // Only as the command's program (".", "source", "read", "unset").
  bool programme_seulement = false;
  // sed, awk: options that name a program file.
  const char* fichier = "";
};

namespace {

using Mot = LigneCommande::Mot;
using Commande = LigneCommande::Commande;

constexpr Programme PROGRAMMES[] = {
    // Every argument is code, or a command line.
    {"eval", Genre::Tout, "", "", "", false, true},
    {"trap", Genre::Tout, "", "", "", false, true},
    {"let", Genre::Tout, "", "", "", false, true},
    {"declare", Genre::Tout, "", "", "", false, true},
    {"typeset", Genre::Tout, "", "", "", false, true},
    {"local", Genre::Tout, "", "", "", false, true},
    {"[[", Genre::Tout, "", "", "", false, true},
    {"su", Genre::Tout},
    {"runuser", Genre::Tout},
    {"ssh", Genre::Tout},
    {"xargs", Genre::Tout},
    {"parallel", Genre::Tout},
    {"watch", Genre::Tout},
    {"script", Genre::Tout},
    {"sqlite3", Genre::Tout},
    {"gdb", Genre::Tout},
    {"make", Genre::Tout},
    {"gmake", Genre::Tout},
    {"capsh", Genre::Tout},
    {"sg", Genre::Tout},
    {"unbuffer", Genre::Tout},
    {"scp", Genre::Tout},
    {"sftp", Genre::Tout},
    {"lftp", Genre::Tout},
    // Read commands (some of which run a shell) from their input or
    // arguments; short names that are common words count only as a program.
    {"ed", Genre::Tout, "", "", "", false, false, true},
    {"red", Genre::Tout, "", "", "", false, false, true},
    {"ex", Genre::Tout, "", "", "", false, false, true},
    {"vi", Genre::Tout, "", "", "", false, false, true},
    {"vim", Genre::Tout, "", "", "", false, false, true},
    {"m4", Genre::Tout, "", "", "", false, false, true},
    {"dc", Genre::Tout, "", "", "", false, false, true},
    {"at", Genre::Tout, "", "", "", false, false, true},
    {"batch", Genre::Tout, "", "", "", false, false, true},
    {"crontab", Genre::Tout, "", "", "", false, false, true},
    {"ftp", Genre::Tout, "", "", "", false, false, true},
    // Builtins that define code or run a callback.
    {"alias", Genre::Tout, "", "", "", false, true, true},
    {"compgen", Genre::Tout, "", "", "", false, true, true},
    {"complete", Genre::Tout, "", "", "", false, true, true},
    {"mapfile", Genre::Tout, "", "", "", false, true, true},
    {"readarray", Genre::Tout, "", "", "", false, true, true},
    // Shells.
    {"sh", Genre::Coquille, "cis", "oO", "", true},
    {"bash", Genre::Coquille, "cis", "oO", "rcfile|init-file", true},
    {"rbash", Genre::Coquille, "cis", "oO", "rcfile|init-file", true},
    {"dash", Genre::Coquille, "cis", "o", "", true},
    {"ash", Genre::Coquille, "cis", "o", "", true},
    {"ksh", Genre::Coquille, "cis", "oT", "", true},
    {"mksh", Genre::Coquille, "cis", "oT", "", true},
    {"zsh", Genre::Coquille, "cis", "o", "", true},
    {"yash", Genre::Coquille, "cis", "o", "", true},
    {"posh", Genre::Coquille, "cis", "o", "", true},
    {"csh", Genre::Coquille, "cis", "", "", true},
    {"tcsh", Genre::Coquille, "cis", "", "", true},
    {"fish", Genre::Coquille, "cCi", "", "command|init-command", true},
    {".", Genre::Coquille, "", "", "", true, true, true},
    {"source", Genre::Coquille, "", "", "", true, true, true},
    // Interpreters.
    {"python", Genre::Interprete, "cmi", "cmWXQ", "", true},
    {"pypy", Genre::Interprete, "cmi", "cmWXQ", "", true},
    {"perl", Genre::Interprete, "eEMmx", "eEI", "", true},
    {"ruby", Genre::Interprete, "ex", "eIrCEF", "", true},
    {"php", Genre::Interprete, "rRBEadcf", "rRBEcdfFzt", "", true},
    {"node", Genre::Interprete, "epir", "eprC", "", true},
    {"nodejs", Genre::Interprete, "epir", "eprC", "", true},
    {"lua", Genre::Interprete, "eil", "el", "", true},
    {"luajit", Genre::Interprete, "eilj", "elj", "", true},
    {"tclsh", Genre::Interprete, "", "", "", true},
    {"wish", Genre::Interprete, "", "", "", true},
    {"expect", Genre::Interprete, "cif", "cfD", "", true},
    {"Rscript", Genre::Interprete, "e", "e", "", true},
    {"R", Genre::Tout},
    {"julia", Genre::Interprete, "eELi", "eELJpt", "", true},
    // Their program is an argument.
    {"sed", Genre::Filtre, "", "efl", "", false, false, false, "f"},
    {"awk", Genre::Filtre, "", "FvfeilE", "", false, false, false, "fiE"},
    {"gawk", Genre::Filtre, "", "FvfeilE", "", false, false, false, "fiE"},
    {"mawk", Genre::Filtre, "", "FvfW", "", false, false, false, "f"},
    {"nawk", Genre::Filtre, "", "Fvf", "", false, false, false, "f"},
    // Run the program a later word names.
    {"busybox", Genre::Lanceur},
    {"env", Genre::Lanceur, "S", "", "split-string"},
    {"sudo", Genre::Lanceur, "si", "", "shell|login"},
    {"doas", Genre::Lanceur, "s", "", ""},
    {"flock", Genre::Lanceur, "c", "", "command"},
    {"command", Genre::Lanceur, "", "", "", false, true},
    {"builtin", Genre::Lanceur, "", "", "", false, true},
    {"exec", Genre::Lanceur, "", "", "", false, true},
    {"time", Genre::Lanceur},
    {"nice", Genre::Lanceur},
    {"nohup", Genre::Lanceur},
    {"timeout", Genre::Lanceur},
    {"stdbuf", Genre::Lanceur},
    {"setsid", Genre::Lanceur},
    {"chroot", Genre::Lanceur},
    {"ionice", Genre::Lanceur},
    {"chrt", Genre::Lanceur},
    {"taskset", Genre::Lanceur},
    {"unshare", Genre::Lanceur},
    {"nsenter", Genre::Lanceur},
    {"strace", Genre::Lanceur},
    {"ltrace", Genre::Lanceur},
    {"valgrind", Genre::Lanceur},
    {"setpriv", Genre::Lanceur},
    {"systemd-run", Genre::Lanceur},
    {"fakeroot", Genre::Lanceur},
    {"faketime", Genre::Lanceur},
    {"prlimit", Genre::Lanceur},
    {"sshpass", Genre::Lanceur},
    {"ssh-agent", Genre::Lanceur},
    {"dbus-run-session", Genre::Lanceur},
    {"dbus-launch", Genre::Lanceur},
    {"xvfb-run", Genre::Lanceur},
    {"runcon", Genre::Lanceur},
    {"numactl", Genre::Lanceur},
    {"cgexec", Genre::Lanceur},
    {"firejail", Genre::Lanceur},
    {"bwrap", Genre::Lanceur},
    {"pkexec", Genre::Lanceur},
    {"chpst", Genre::Lanceur},
    {"setuidgid", Genre::Lanceur},
    {"start-stop-daemon", Genre::Lanceur},
    {"eatmydata", Genre::Lanceur},
    {"torsocks", Genre::Lanceur},
    {"proxychains", Genre::Lanceur},
    {"rlwrap", Genre::Lanceur},
    {"catchsegv", Genre::Lanceur},
    // Run what some options name.
    {"find", Genre::Declencheur},
    {"tar", Genre::Declencheur, "IF", "", "checkpoint-action|to-command|use-compress-program|info-script|new-volume-script|rsh-command|rmt-command"},
    {"printf", Genre::Declencheur, "v", "", ""},
    // Read again the names they are given.
    {"read", Genre::Commande, "", "", "", false, true, true},
    {"unset", Genre::Commande, "", "", "", false, true, true},
    {"test", Genre::Commande, "v", "", ""},
    {"[", Genre::Commande, "v", "", ""},
};

// The program a word names: its last path component, also without a
// version ("python3.11", "perl5.36").
const Programme* programme(std::string_view mot) {
  const size_t barre = mot.rfind('/');
  std::string_view nom = mot;
  if (barre != std::string_view::npos && mot.size() > 1) nom.remove_prefix(barre + 1);
  std::string_view sans_version = nom;
  while (!sans_version.empty() && (std::isdigit(static_cast<unsigned char>(sans_version.back())) || sans_version.back() == '.'))
    sans_version.remove_suffix(1);
  for (const std::string_view n : {nom, sans_version}) {
    if (n.empty()) continue;
    for (const Programme& p : PROGRAMMES) {
      if (n != p.nom) continue;
      // Shells and interpreters are installed with their version in the name.
      if (n.size() != nom.size() && p.genre != Genre::Coquille && p.genre != Genre::Interprete) continue;
      // A builtin is never run by a path.
      if (p.interne && barre != std::string_view::npos && mot.size() > 1) return nullptr;
      return &p;
    }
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

bool option(const std::string& t) { return t.size() > 1 && (t[0] == '-' || t[0] == '+'); }
bool option_longue(const std::string& t) { return t.size() > 2 && t[0] == '-' && t[1] == '-'; }

// A long option ("--name" or "--name=value") among names, or an
// abbreviation of one of them.
bool longue_parmi(const std::string& t, std::string_view noms) {
  if (!option_longue(t) || noms.empty()) return false;
  const std::string_view nom = std::string_view(t).substr(2, t.find('=') == std::string::npos ? std::string::npos : t.find('=') - 2);
  if (nom.empty()) return false;
  size_t debut = 0;
  for (;;) {
    const size_t fin = noms.find('|', debut);
    const std::string_view n = noms.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut);
    if (n.substr(0, nom.size()) == nom) return true;
    if (fin == std::string_view::npos) return false;
    debut = fin + 1;
  }
}

// A path from which a program would read its input (or any other open
// file), whatever its spelling: "-", /dev/stdin, /dev/fd/0, /proc/self/fd/0.
bool lit_entree(const std::string& chemin) {
  if (chemin == "-") return true;
  std::vector<std::string_view> parties;
  size_t debut = 0;
  while (debut <= chemin.size()) {
    const size_t fin = std::min(chemin.find('/', debut), chemin.size());
    const std::string_view c = std::string_view(chemin).substr(debut, fin - debut);
    if (!c.empty() && c != ".") parties.push_back(c);
    debut = fin + 1;
  }
  if (parties.empty() || (chemin[0] == '/' && parties.size() == 2 && parties[0] == "dev" && parties[1] == "null"))
    return false;
  auto systeme = [](std::string_view c) { return c == "dev" || c == "proc" || c == "fd" || c == "stdin"; };
  if (systeme(parties[0])) return true;
  // Climbing out of a folder may lead there too.
  return std::find(parties.begin(), parties.end(), "..") != parties.end() &&
         std::any_of(parties.begin(), parties.end(), systeme);
}

// A script or program file named by plain text of the configuration, that
// is not the program's input.
bool chemin_sur(const Mot& m) { return m.litteral && !m.valeur && !lit_entree(m.texte); }

// Option letters of a cluster ("-abc") in getopt's way: true when one reads
// code before a letter whose option takes the rest (or the next word:
// *suivant).
bool grappe_code(const std::string& t, const Programme& p, bool* suivant) {
  for (size_t k = 1; k < t.size(); ++k) {
    if (std::strchr(p.code, t[k])) return true;
    if (std::strchr(p.avec_argument, t[k])) {
      if (suivant) *suivant = k + 1 == t.size();
      return false;
    }
  }
  return false;
}

bool reserve(const std::string& t) {
  for (const char* r : {"if", "then", "else", "elif", "fi", "do", "done", "while", "until", "!", "{", "}"})
    if (t == r) return true;
  return false;
}

bool affectation(const Mot& m) {
  const std::string& t = m.texte;
  size_t i = 0;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
  return i > 0 && !std::isdigit(static_cast<unsigned char>(t[0])) && i < t.size() &&
         (t[i] == '=' || (t[i] == '+' && i + 1 < t.size() && t[i + 1] == '='));
}

// "NAME=" (or "NAME+="), a variable's value about to begin.
bool affectation_ouverte(const std::string& t) {
  if (t.empty() || t.back() != '=') return false;
  Mot m;
  m.texte = t + "x";
  return affectation(m);
}

enum class Relecture { Aucune, Commande, Ligne };

// Whether a shell or an interpreter, named by word i, may read code: a code
// option anywhere in the command, no script, or a script that is its input
// or not plain text.
bool interpreteur_relit(const std::vector<Mot>& mots, size_t i, const Programme& p) {
  const bool coquille = p.genre == Genre::Coquille;
  bool options = true, script = false;
  int a_sauter = 0;
  for (size_t j = i + 1; j < mots.size(); ++j) {
    const Mot& w = mots[j];
    if (w.redirection) continue;
    if (a_sauter > 0) {
      --a_sauter;
      continue;
    }
    const std::string& t = w.texte;
    // A value may choose the options.
    if (option(t) && w.valeur) return true;
    if (options && option(t)) {
      if (t == "--") {
        options = false;
      } else if (option_longue(t)) {
        if (!coquille || longue_parmi(t, p.longues)) return true;
      } else if (coquille) {
        for (size_t k = 1; k < t.size(); ++k) {
          if (std::strchr(p.code, t[k])) return true;
          if (std::strchr(p.avec_argument, t[k])) ++a_sauter;
        }
      } else {
        bool suivant = false;
        if (grappe_code(t, p, &suivant)) return true;
        if (suivant) a_sauter = 1;
      }
      continue;
    }
    if (!script) {
      script = true;
      options = false;
      if (!chemin_sur(w)) return true;
      continue;
    }
    // The script's own arguments; an option that reads code is still looked for.
    if (option(t) && !option_longue(t) && (coquille ? t.find_first_of(p.code, 1) != std::string::npos
                                                    : grappe_code(t, p, nullptr)))
      return true;
  }
  return !script && p.entree;
}

// A sed program that runs a command: the e command, or an s command's e
// flag. A program not understood here counts as one.
bool sed_lance(std::string_view s) {
  size_t i = 0;
  auto expression = [&](char d) {  // from after the opening delimiter
    while (i < s.size() && s[i] != d && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
    if (i >= s.size() || s[i] != d) return false;
    ++i;
    return true;
  };
  auto fin_ligne = [&] {  // a\ text goes on over lines ending with a backslash
    while (i < s.size() && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
  };
  for (;;) {
    while (i < s.size() && std::string_view(" \t\n;{}").find(s[i]) != std::string_view::npos) ++i;
    if (i >= s.size()) return false;
    // The address.
    for (;;) {
      if (i >= s.size()) return true;
      const char c = s[i];
      if (std::isdigit(static_cast<unsigned char>(c)) || std::string_view("$,~+! \t").find(c) != std::string_view::npos) {
        ++i;
      } else if (c == '/' || c == '\\') {
        const char d = c == '/' ? '/' : (i + 1 < s.size() ? s[i + 1] : '\n');
        i += c == '/' ? 1 : 2;
        if (!expression(d)) return true;
        while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
      } else {
        break;
      }
    }
    const char c = s[i++];
    switch (c) {
      case 'e':
        return true;
      case 's':
      case 'y': {
        if (i >= s.size() || s[i] == '\n' || s[i] == '\\') return true;
        const char d = s[i++];
        if (!expression(d) || !expression(d)) return true;
        while (c == 's' && i < s.size() && std::string_view(" \t\n;}").find(s[i]) == std::string_view::npos) {
          if (s[i] == 'e') return true;
          if (s[i] == 'w') break;  // the rest of the line names a file
          if (!std::isdigit(static_cast<unsigned char>(s[i])) && std::string_view("gpiImM").find(s[i]) == std::string_view::npos)
            return true;
          ++i;
        }
        if (i < s.size() && s[i] == 'w') fin_ligne();
        break;
      }
      case 'a': case 'i': case 'c': case 'r': case 'R': case 'w': case 'W': case '#':
        fin_ligne();
        break;
      case 'b': case 't': case 'T': case ':':
        while (i < s.size() && s[i] != '\n' && s[i] != ';') ++i;
        break;
      case 'l': case 'L': case 'q': case 'Q':
        while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == ' ')) ++i;
        break;
      default:
        if (std::string_view("=dDgGhHnNpPxzFv").find(c) == std::string_view::npos) return true;
    }
  }
}

// An awk program that runs a command: system(), a pipe to or from one
// ("||" is a logical or), or gawk's indirect call (@f() may be system).
bool awk_lance(std::string_view s) {
  if (s.find("system") != std::string_view::npos || s.find('@') != std::string_view::npos) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '|') continue;
    if (i + 1 < s.size() && s[i + 1] == '|') {
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

// sed, awk: the texts of their program given on the line (-e, --expression,
// --source, or their first word that is no option when neither -e nor a
// program file is given).
std::vector<std::string> programmes_filtre(const std::vector<Mot>& mots, size_t i, const Programme& p) {
  std::vector<std::string> r;
  bool donne = false;  // -e or a program file
  const Mot* premier = nullptr;
  for (size_t j = i + 1; j < mots.size(); ++j) {
    const Mot& w = mots[j];
    if (w.redirection) continue;
    const std::string& t = w.texte;
    const std::string suivant = j + 1 < mots.size() ? mots[j + 1].texte : std::string();
    if (t == "--") {
      if (!premier && j + 1 < mots.size()) premier = &mots[j + 1];
      break;
    }
    if (!option(t) || t[0] != '-') {
      if (!premier) premier = &w;
      continue;
    }
    if (option_longue(t)) {
      const size_t egal = t.find('=');
      const bool texte = longue_parmi(t, "expression|source"), fichier = longue_parmi(t, "file|exec|include");
      if (!texte && !fichier) continue;
      donne = true;
      if (texte) r.push_back(egal != std::string::npos ? t.substr(egal + 1) : suivant);
      if (egal == std::string::npos) ++j;
      continue;
    }
    for (size_t k = 1; k < t.size(); ++k) {
      if (!std::strchr(p.avec_argument, t[k])) continue;
      const std::string argument = k + 1 < t.size() ? t.substr(k + 1) : suivant;
      if (k + 1 == t.size()) ++j;
      if (t[k] == 'e') r.push_back(argument);
      if (t[k] == 'e' || std::strchr(p.fichier, t[k])) donne = true;
      break;
    }
  }
  if (!donne && premier) r.push_back(premier->texte);
  return r;
}

// sed, awk: a program file that is their input or not plain text, or a word
// not plain text (it may be their program; only where the quotes were
// followed: '$1' is plain text).
bool filtre_relit(const std::vector<Mot>& mots, size_t i, const Programme& p, bool guillemets_suivis) {
  // Their program runs what it reads (only where the quotes were followed:
  // elsewhere its words are not known).
  if (guillemets_suivis) {
    const bool sed = std::string_view(p.nom) == "sed";
    for (const std::string& t : programmes_filtre(mots, i, p))
      if (sed ? sed_lance(t) : awk_lance(t)) return true;
  }
  for (size_t j = i + 1; j < mots.size(); ++j) {
    const Mot& w = mots[j];
    if (w.redirection) continue;
    if (!w.litteral && guillemets_suivis) return true;
    const std::string& t = w.texte;
    if (!option(t) || t[0] != '-') continue;
    const Mot* fichier = nullptr;
    Mot attache;
    if (option_longue(t)) {
      if (!longue_parmi(t, "file|exec|include")) continue;
      const size_t egal = t.find('=');
      if (egal != std::string::npos) {
        attache = w;
        attache.texte = t.substr(egal + 1);
        fichier = &attache;
      } else if (j + 1 < mots.size()) {
        fichier = &mots[j + 1];
      } else {
        return true;
      }
    } else {
      for (size_t k = 1; k < t.size(); ++k) {
        if (std::strchr(p.fichier, t[k])) {
          if (k + 1 < t.size()) {
            attache = w;
            attache.texte = t.substr(k + 1);
            fichier = &attache;
          } else if (j + 1 < mots.size()) {
            fichier = &mots[j + 1];
          } else {
            return true;
          }
          break;
        }
        if (std::strchr(p.avec_argument, t[k])) break;
      }
    }
    if (fichier && !chemin_sur(*fichier)) return true;
  }
  return false;
}

// What a simple command reads again as code. guillemets_suivis: the words
// were read with their quotes followed (otherwise a quoted '$' counts as an
// expansion).
Relecture analyse(const std::vector<Mot>& mots, bool guillemets_suivis) {
  // Variables whose value the shell expands again (prompts, the trace's
  // prefix, the file a shell reads first), set anywhere in the command.
  for (const Mot& m : mots) {
    const std::string& t = m.texte;
    const size_t egal = t.find('=');
    if (m.redirection || egal == std::string::npos || egal == 0) continue;
    const std::string nom = t.substr(0, t[egal - 1] == '+' ? egal - 1 : egal);
    for (const char* v : {"PS0", "PS1", "PS2", "PS4", "PROMPT_COMMAND", "BASH_ENV", "ENV"})
      if (nom == v) return Relecture::Ligne;
  }
  // The program: after assignments, reserved words and redirections.
  size_t k = 0;
  while (k < mots.size() && (mots[k].redirection || reserve(mots[k].texte) || affectation(mots[k]))) ++k;
  if (k == mots.size()) return Relecture::Aucune;
  // A program named by an expansion, a substitution or a pattern may be any.
  if (!mots[k].litteral) return Relecture::Ligne;
  const bool valeur_non_sure =
      std::any_of(mots.begin(), mots.end(), [](const Mot& m) { return m.valeur_non_sure; });
  Relecture r = Relecture::Aucune;
  bool lanceur = false;  // a word may be the program of a program that runs another
  for (size_t i = k; i < mots.size(); ++i) {
    const Mot& m = mots[i];
    if (m.redirection) continue;
    if (lanceur && !m.litteral && guillemets_suivis) return Relecture::Ligne;
    // A value as a whole word of env, export or readonly may be an
    // assignment of its own choosing (BASH_ENV=...).
    const std::string_view base = std::string_view(m.texte).substr(m.texte.rfind('/') == std::string::npos ? 0 : m.texte.rfind('/') + 1);
    if (base == "env" || base == "export" || base == "readonly")
      for (size_t j = i + 1; j < mots.size(); ++j) {
        const Mot& w = mots[j];
        if (w.redirection) continue;
        if (w.valeur_non_sure && !w.texte.empty() && w.texte[0] == '_') return Relecture::Ligne;
        // env: up to the program it runs.
        if (base == "env" && !option(w.texte) && !affectation(w)) break;
      }
    const Programme* p = programme(m.texte);
    if (p == nullptr) continue;
    if (p->programme_seulement && i != k && !(i > k && programme(mots[i - 1].texte) &&
                                              programme(mots[i - 1].texte)->genre == Genre::Lanceur))
      continue;
    switch (p->genre) {
      case Genre::Tout:
        return Relecture::Ligne;
      case Genre::Coquille:
      case Genre::Interprete:
        if (interpreteur_relit(mots, i, *p)) return Relecture::Ligne;
        break;
      case Genre::Filtre:
        if (filtre_relit(mots, i, *p, guillemets_suivis)) return Relecture::Ligne;
        break;
      case Genre::Lanceur:
        lanceur = true;
        for (size_t j = i + 1; j < mots.size(); ++j) {
          const std::string& t = mots[j].texte;
          if (mots[j].redirection || !option(t)) continue;
          if (option_longue(t) ? longue_parmi(t, p->longues) : t.find_first_of(p->code, 1) != std::string::npos)
            return Relecture::Ligne;
        }
        break;
      case Genre::Declencheur:
        for (size_t j = i + 1; j < mots.size(); ++j) {
          const std::string& t = mots[j].texte;
          if (mots[j].redirection) continue;
          if (p->nom == std::string_view("find")) {
            if (t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") return Relecture::Ligne;
          } else if (option_longue(t)) {
            if (longue_parmi(t, p->longues)) return Relecture::Ligne;
          } else if ((option(t) || (j == i + 1 && p->nom == std::string_view("tar"))) &&
                     t.find_first_of(p->code, t[0] == '-' ? 1 : 0) != std::string::npos) {
            return Relecture::Ligne;
          }
        }
        break;
      case Genre::Commande:
        if (valeur_non_sure) {
          if (*p->code == '\0') r = Relecture::Commande;
          for (size_t j = i + 1; j < mots.size(); ++j)
            if (option(mots[j].texte) && mots[j].texte.find_first_of(p->code, 1) != std::string::npos)
              r = Relecture::Commande;
        }
        break;
    }
  }
  return r;
}

// The words of a text whatever its quotes, grouped in simple commands at
// every character that may end one: every place a program name could
// stand, whatever the shell's state there. Each value reference is a value
// word part.
Relecture analyse_sans_guillemets(std::string_view texte, const std::vector<bool>& sures) {
  Relecture r = Relecture::Aucune;
  std::vector<Mot> mots;
  Mot mot;
  bool redirection = false;
  auto fin_mot = [&] {
    if (mot.present) {
      mot.redirection = mot.redirection || redirection;
      redirection = false;
      mots.push_back(std::move(mot));
    }
    mot = Mot{};
  };
  auto fin_commande = [&] {
    fin_mot();
    const Relecture a = analyse(mots, false);
    if (a > r) r = a;
    mots.clear();
    redirection = false;
  };
  const std::string_view debut_ref = "${";
  for (size_t i = 0; i < texte.size(); ++i) {
    const char c = texte[i];
    if (texte.substr(i, debut_ref.size() + std::strlen(PREFIXE_VALEUR)) == std::string(debut_ref) + PREFIXE_VALEUR) {
      const size_t fin = texte.find('}', i);
      const size_t num = i + debut_ref.size() + std::strlen(PREFIXE_VALEUR);
      const size_t n = static_cast<size_t>(std::atoi(std::string(texte.substr(num, fin - num)).c_str()));
      mot.present = mot.valeur = true;
      if (n >= 1 && n <= sures.size() && !sures[n - 1]) mot.valeur_non_sure = true;
      mot.texte += '_';
      i = fin == std::string_view::npos ? texte.size() : fin;
      continue;
    }
    if (std::string_view(";&|()`\n").find(c) != std::string_view::npos) {
      fin_commande();
    } else if (c == ' ' || c == '\t' || c == '\r') {
      fin_mot();
    } else if (c == '<' || c == '>') {
      if (mot.present && mot.litteral &&
          std::all_of(mot.texte.begin(), mot.texte.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)); }))
        mot.redirection = true;
      fin_mot();
      redirection = true;
    } else if (c == '\'' || c == '"' || c == '\\') {
      mot.present = true;
    } else {
      mot.present = true;
      // "$(": the command that follows is read on its own; the '$' ends a
      // word around it, not a program word.
      if (c == '$' && (i + 1 == texte.size() || texte[i + 1] != '(')) mot.litteral = false;
      mot.texte += c;
    }
  }
  fin_commande();
  return r;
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

bool LigneCommande::dans_mot() const {
  const Cadre& h = pile_.back();
  switch (h.ctx) {
    case Contexte::Dehors:
    case Contexte::Substitution:
    case Contexte::Accents:
      return true;
    case Contexte::Apostrophes:
    case Contexte::Guillemets:
      return h.dans_mot;
    default:
      return false;
  }
}

// A character of the current word; contenu: it is surely in the word.
void LigneCommande::caractere_mot(char c, bool contenu) {
  Mot& m = cmd_.mot;
  m.present = true;
  // "$name": the name is no text of the word.
  if (nom_dollar_ != 0) {
    const bool nom = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    if (nom_dollar_ == 1 && !nom) {
      nom_dollar_ = 0;
      if (std::string_view("@*#?-$!").find(c) != std::string_view::npos) return;
    } else if (nom) {
      nom_dollar_ = 2;
      return;
    } else {
      nom_dollar_ = 0;
    }
  }
  m.texte += c;
  if (contenu) m.contenu = true;
}

void LigneCommande::fin_mot() {
  nom_dollar_ = 0;
  Mot& m = cmd_.mot;
  if (!m.present) return;
  m.redirection = m.redirection || cmd_.redirection;
  cmd_.redirection = false;
  // A bare '{' anywhere but alone: a brace expansion may make words of it.
  if (m.accolade && m.texte != "{") m.litteral = false;
  const std::string& t = m.texte;
  if (const Programme* p = programme(t)) {
    cmd_.filtre = p->genre == Genre::Filtre ? p : nullptr;
    cmd_.programme_donne = cmd_.argument = false;
    cmd_.argument_code = cmd_.filtre != nullptr;
  } else if (cmd_.filtre != nullptr) {
    // sed, awk: which word holds the program.
    const Programme& r = *cmd_.filtre;
    if (cmd_.argument) {
      cmd_.argument = false;
    } else if (t.size() > 1 && t[0] == '-') {
      if (option_longue(t)) {
        // Its word may be the program.
        cmd_.argument = t.find('=') == std::string::npos;
        if (longue_parmi(t, "expression|file|source|exec|include")) cmd_.programme_donne = true;
      } else {
        for (size_t k = 1; k < t.size(); ++k) {
          if (!std::strchr(r.avec_argument, t[k])) continue;
          if (k + 1 == t.size()) cmd_.argument = true;
          if (std::strchr("efE", t[k]) || std::strchr(r.fichier, t[k])) cmd_.programme_donne = true;
          break;
        }
      }
    } else {
      cmd_.programme_donne = true;
    }
    cmd_.argument_code = !cmd_.programme_donne || cmd_.argument;
  }
  cmd_.mots.push_back(std::move(m));
  cmd_.mot = Mot{};
}

void LigneCommande::fin_commande() {
  fin_mot();
  esperluette_ = false;
  if (cmd_.mots.empty()) {
    cmd_ = Commande{};
    return;
  }
  const std::string& premier = cmd_.mots.front().texte;
  if (premier == "esac") motifs_ = false;
  else if (en_tete_de_case()) motifs_ = true;
  const Relecture r = analyse(cmd_.mots, true);
  if (r == Relecture::Ligne) relecture_ = true;
  if (r == Relecture::Commande) relecture_commande_ = true;
  cmd_ = Commande{};
}

// "case word in": the patterns follow.
bool LigneCommande::en_tete_de_case() const {
  return cmd_.mots.size() == 3 && cmd_.mots[0].texte == "case" && cmd_.mots[2].texte == "in";
}

// $( ) or ` `: a command of its own, inside the word around.
void LigneCommande::ouvre_commande(Contexte ctx) {
  cmd_.mot.present = true;
  cmd_.mot.litteral = false;
  Cadre c{ctx};
  c.englobante.push_back(std::move(cmd_));
  cmd_ = Commande{};
  pile_.push_back(std::move(c));
}

void LigneCommande::ferme_commande() {
  fin_commande();
  if (!pile_.back().englobante.empty()) cmd_ = std::move(pile_.back().englobante.front());
  pile_.pop_back();
}

// The line as if it ended here: every command still open is ended.
void LigneCommande::termine() {
  fin_commande();
  while (pile_.size() > 1) {
    if (!pile_.back().englobante.empty()) {
      cmd_ = std::move(pile_.back().englobante.front());
      fin_commande();
    }
    pile_.pop_back();
  }
}

void LigneCommande::caractere_commande(char c) {
  if (pile_.back().ctx == Contexte::Document) {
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
  // "&>" redirects; any other '&' ends the command.
  if (esperluette_) {
    esperluette_ = false;
    if (c == '>') {
      fin_mot();
      cmd_.redirection = true;
      return;
    }
    fin_commande();
  }
  const bool point_virgule = point_virgule_;
  point_virgule_ = false;
  if (echappe_) {
    echappe_ = false;  // an escaped character changes nothing
    if (c != '\n' && dans_mot()) caractere_mot(c, true);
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
  switch (haut()) {
    case Contexte::Apostrophes:
      if (c == '\'') pile_.pop_back();
      else if (dans_mot()) caractere_mot(c, true);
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
  const bool redirige = redirige_;
  const bool parenthese = parenthese_;
  dollar_ = dollar_parenthese_ = chevron_ = redirige_ = parenthese_ = false;
  if (dollar_parenthese && c == '(') {
    // "$((": arithmetic, part of the word around.
    Cadre& h = pile_.back();
    if (!h.englobante.empty()) cmd_ = std::move(h.englobante.front());
    h.englobante.clear();
    h.ctx = Contexte::Arithmetique;
    h.parentheses = 2;
    h.debut = texte_.size();
    return;
  }
  if (c == '\\') {
    echappe_ = true;
    return;
  }
  const Contexte ctx = haut();
  if (ctx != Contexte::Accolade && ctx != Contexte::Arithmetique) {
    if (dollar && c == '(') {
      nom_dollar_ = 0;
      ouvre_commande(Contexte::Substitution);
      dollar_parenthese_ = true;
      return;
    }
    // "$[ ]": bash's old arithmetic.
    if (dollar && c == '[') relecture_ = true;
    if (dollar && c == '{') {
      nom_dollar_ = 0;
      Cadre a{Contexte::Accolade, texte_.size()};
      a.guillemets = ctx == Contexte::Guillemets;
      pile_.push_back(std::move(a));
      return;
    }
    if (c == '$') {
      dollar_ = true;
      cmd_.mot.present = true;
      cmd_.mot.litteral = false;
      nom_dollar_ = 1;
      return;
    }
    if (c == '`') {
      nom_dollar_ = 0;
      if (ctx == Contexte::Accents) ferme_commande();
      else ouvre_commande(Contexte::Accents);
      return;
    }
  }
  switch (ctx) {
    case Contexte::Guillemets:
      if (c == '"') {
        nom_dollar_ = 0;
        pile_.pop_back();
      } else if (pile_.back().dans_mot) {
        caractere_mot(c, true);
      }
      return;
    case Contexte::Accolade: {
      const bool guillemets = pile_.back().guillemets;
      if (c == '}') {
        if (accolade_relue(pile_.back())) relecture_ = true;
        pile_.pop_back();
      } else if (!guillemets && (c == '\'' || c == '"')) {
        // Bare: its word's quotes are quotes.
        Cadre q{c == '\'' ? Contexte::Apostrophes : Contexte::Guillemets};
        q.dans_mot = false;
        pile_.push_back(std::move(q));
      }
      return;
    }
    case Contexte::Arithmetique: {
      Cadre& h = pile_.back();
      if (c == '(') {
        ++h.parentheses;
      } else if (c == ')' && --h.parentheses == 0) {
        // bash reads a variable's value there as arithmetic again (a[$(...)]
        // runs): a name or an expansion in it reads the line's values again.
        const std::string_view a = std::string_view(texte_).substr(h.debut);
        if (std::any_of(a.begin(), a.end(), [](char d) { return std::isalpha(static_cast<unsigned char>(d)) || d == '_' || d == '$' || d == '`'; }))
          relecture_ = true;
        pile_.pop_back();
      }
      return;
    }
    default:
      break;
  }
  // Bare words.
  if (c == '\'' || c == '"') {
    // Quoted text is part of the word, even when nothing else is.
    cmd_.mot.present = true;
    nom_dollar_ = 0;
    pile_.push_back(Cadre{c == '\'' ? Contexte::Apostrophes : Contexte::Guillemets});
  } else if (c == '#' && !cmd_.mot.present &&
             (texte_.size() == 1 ||
              std::string_view(" \t\n;&|()<>`").find(texte_[texte_.size() - 2]) != std::string_view::npos)) {
    pile_.push_back(Cadre{Contexte::Commentaire});
  } else if (std::string_view(" \t\n;&|()<>").find(c) != std::string_view::npos) {
    if (c == '<' || c == '>') {
      // A descriptor's number before it is no word of the command.
      const Mot& m = cmd_.mot;
      if (m.present && m.litteral && !m.valeur && !m.texte.empty() &&
          std::all_of(m.texte.begin(), m.texte.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)); }))
        cmd_.mot.redirection = true;
      fin_mot();
      cmd_.redirection = true;
      redirige_ = true;
      if (chevron && c == '<') {
        delimiteur_ = 1;
        lu_ = DocumentAttendu{};
        cmd_.redirection = false;
      } else {
        chevron_ = c == '<';
      }
      return;
    }
    if (c == '&' && redirige) {
      cmd_.redirection = true;  // ">&2", "<&0"
      return;
    }
    if (c == ' ' || c == '\t') {
      fin_mot();
      return;
    }
    if (c == '&') {
      fin_mot();
      esperluette_ = true;
      return;
    }
    if (c == ';' && point_virgule) motifs_ = true;  // ";;": patterns follow
    if (c == '(' || c == ')') {
      fin_mot();
      // case: a pattern's parentheses are no subshell, and the patterns no
      // command.
      const bool esac = !cmd_.mots.empty() && cmd_.mots.front().texte == "esac";
      const bool entete = cmd_.mots.size() >= 3 && cmd_.mots[0].texte == "case" && cmd_.mots[2].texte == "in";
      if ((c == '(' && (en_tete_de_case() || (motifs_ && cmd_.mots.empty()))) ||
          (c == ')' && ((motifs_ && !esac) || entete))) {
        cmd_ = Commande{};
        motifs_ = c == '(';
        return;
      }
    }
    if (c == ')' && ctx == Contexte::Substitution && pile_.back().parentheses == 0) {
      ferme_commande();
      return;
    }
    fin_commande();
    if (c == ';') point_virgule_ = true;
    if (c == '(') {
      // "((": arithmetic for bash.
      if (parenthese) relecture_ = true;
      parenthese_ = true;
      if (ctx == Contexte::Substitution) ++pile_.back().parentheses;
    } else if (c == ')' && ctx == Contexte::Substitution) {
      --pile_.back().parentheses;
    } else if (c == '\n' && !documents_.empty()) {
      pile_.push_back(Cadre{Contexte::Document});
    }
  } else {
    if (c == '{') cmd_.mot.accolade = true;
    if (c == '[') cmd_.mot.crochet = true;
    // A pattern, or "~" at a word's start, is expanded.
    if (c == '*' || c == '?' || (c == ']' && cmd_.mot.crochet) || (c == '~' && !cmd_.mot.present))
      cmd_.mot.litteral = false;
    caractere_mot(c, true);
  }
}

// ${ } that reads its text as arithmetic or as a name (${x:n}, ${a[i]},
// ${!x}), or whose text holds expansions not followed here.
bool LigneCommande::accolade_calculee(const Cadre& cadre) const {
  const std::string_view t = std::string_view(texte_).substr(cadre.debut);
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

// ${ } that reads a variable's value as arithmetic or as a name (${x:n},
// ${a[i]}, ${!x}), where bash runs what a value holds (a[$(...)]).
bool LigneCommande::accolade_relue(const Cadre& cadre) const {
  std::string_view t = std::string_view(texte_).substr(cadre.debut);
  if (!t.empty() && t.back() == '}') t.remove_suffix(1);
  if (t.empty() || t[0] == '!') return true;
  if (t.find("((") != std::string_view::npos || t.find("$[") != std::string_view::npos) return true;
  size_t i = t[0] == '#' ? 1 : 0;
  const size_t nom = i;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
  if (i == nom) return false;  // $@, $*, $?, ...
  if (i < t.size() && t[i] == '[') return t.substr(i, 3) != "[@]" && t.substr(i, 3) != "[*]";
  return i + 1 < t.size() && t[i] == ':' && std::string_view("-=?+").find(t[i + 1]) == std::string_view::npos;
}

bool LigneCommande::valeur_commande(std::string_view valeur) {
  if (esperluette_) {
    esperluette_ = false;
    fin_commande();
  }
  point_virgule_ = false;
  const bool sure = valeur_sure_relue(valeur);
  if (!sure) valeur_non_sure_ = true;
  // A value naming a program that reads code makes the line one that does
  // (it would be one, if a misread place split it into words).
  chaque_mot(valeur, [&](const std::string& m) {
    const Programme* p = programme(m);
    if (p && p->genre != Genre::Lanceur && p->genre != Genre::Commande && !p->programme_seulement)
      relecture_ = true;
  });
  if (!sure && (relecture_ || relit())) return false;
  if (delimiteur_ != 0) return false;  // a value never chooses where a here-document ends
  // sed, awk: a value in the program or in an option.
  if (cmd_.filtre && !sure &&
      (cmd_.argument_code || (!cmd_.mot.texte.empty() && cmd_.mot.texte[0] == '-')))
    return false;
  const Contexte ctx = haut();
  const bool mot = ctx != Contexte::Document && ctx != Contexte::Commentaire;
  // A value that would begin a word with '-' is an option to the program.
  // So it is where it begins a variable's value (x=V; sort $x).
  if (mot && valeur[0] == '-' && !echappe_ && (!cmd_.mot.contenu || affectation_ouverte(cmd_.mot.texte))) return false;
  // Arithmetic, or a ${ } read as a name or arithmetic, around the value.
  for (const Cadre& c : pile_) {
    if (sure) break;
    if (c.ctx == Contexte::Arithmetique) return false;
    if (c.ctx == Contexte::Accolade && accolade_calculee(c)) return false;
  }

  const std::string nom = PREFIXE_VALEUR + std::to_string(environnement_.size() + 1);
  const std::string reference = "${" + nom + "}";
  const std::string entre_guillemets = "\"" + reference + "\"";
  // A backslash of the configuration just before the value: with one more
  // it stands for itself and leaves the reference whole.
  const std::string barre = echappe_ ? "\\" : "";
  switch (ctx) {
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
      // Inside "${x:-...}" the quotes around make it one word.
      texte_ += barre + (pile_.back().guillemets ? reference : entre_guillemets);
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
  if (mot) {
    Mot& m = cmd_.mot;
    nom_dollar_ = 0;
    m.present = m.valeur = m.contenu = true;
    if (!sure) m.valeur_non_sure = true;
    m.texte += '_';
  }
  environnement_.push_back(nom + "=" + std::string(valeur));
  sures_.push_back(sure);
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
  dollar_ = dollar_parenthese_ = chevron_ = redirige_ = parenthese_ = false;
  if (!ok) refusee_ = true;
  return ok;
}

bool LigneCommande::relit() const {
  // The state at the end of the line, as if it ended here.
  LigneCommande fin = *this;
  fin.termine();
  if (fin.relecture_ || fin.relecture_commande_) return true;
  // Words the state did not follow (quoted text, misread places) are read
  // as program names too.
  return analyse_sans_guillemets(texte_, sures_) != Relecture::Aucune;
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
