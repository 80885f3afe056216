// A command text built piece by piece from configuration text and values
// from outside (file names, partner data, earlier steps' outputs).
//
// Two kinds of line:
//  - a command line, run by /bin/sh. A value never becomes text the shell
//    parses: it is handed to the command in an environment variable of its
//    own (PREFIXE_VALEUR and a number) and the line refers to it. The state
//    of the line (bare words, '...', "...", $( ), backquotes, ${ }, $(( )),
//    comments, here-documents) only chooses the best form of the reference:
//    "${V}" bare, ${V} inside "..." or an unquoted here-document, '"${V}"'
//    inside '...'. Whatever the state really is, the shell expands the
//    variable once and never reads its value as code: a wrong guess gives at
//    worst a wrong argument. What remains are the places that read a value
//    again as code: lines that run eval, "sh -c", su, ssh, an interpreter's
//    -c/-e, a shell reading its standard input, and the arithmetic of $(( )),
//    (( )), ${x:n}, ${a[i]}, let, [[ ]]. There only a value that stays the
//    same read any number of times (letters, digits, 8-bit bytes and
//    "_./:@%+,-", not naming one of the value variables) is accepted; any
//    other makes the line refused. A here-document whose delimiter is quoted
//    (its text is never expanded) and a here-document's delimiter take no
//    value.
//  - a script line ("#{SCRIPT,...} parameters"), read by the script runner,
//    not a shell: parameters are separated by blanks; one that starts with a
//    double (single) quote runs to the next double (single) quote, with no
//    escape character. The value is written into the line. A value that
//    cannot be written there as one parameter (a blank in the middle of an
//    unquoted parameter, the closing quote inside a quoted one) makes the
//    line refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Names of the environment variables that carry the values of a command
// line: the prefix and the value's number, from 1. Reserved: the process
// runner never passes on a variable of the engine's own environment that
// begins so.
inline constexpr const char* PREFIXE_VALEUR = "HUB_VALEUR_";

class LigneCommande {
 public:
  explicit LigneCommande(bool script) : script_(script) {}

  // Copies configuration text.
  void ajoute_texte(std::string_view texte);
  // Writes a value from outside (see above). An empty value writes nothing.
  // false when it cannot be written: the line must then not be run.
  bool ajoute_valeur(std::string_view valeur);
  // Marks the line refused (a value was refused where the text was made).
  void refuse() { refusee_ = true; }

  // The text to run: for a command line, the configuration text with a
  // reference in place of each value.
  const std::string& texte() const { return texte_; }
  // The line with each value written in, as it stands: for logs and
  // messages, and for the length limits users set (never run).
  const std::string& affichage() const { return affichage_; }
  // "NAME=value" for each value of a command line, for the command's own
  // environment only. Empty for a script line.
  const std::vector<std::string>& environnement() const { return environnement_; }
  bool script() const { return script_; }
  // True when a value could not be written, or the line reads again as code
  // a value that would not stay the same.
  bool refusee() const;

 private:
  enum class Contexte {
    Dehors,        // bare words (top level, or inside $( ))
    Apostrophes,   // '...'
    Guillemets,    // "..."
    Substitution,  // $( ... ), bare words inside
    Accents,       // ` ... `
    Accolade,      // ${ ... }
    Arithmetique,  // $(( ... ))
    Commentaire,   // # ... to the line end
    Document,      // here-document body
  };
  struct Cadre {
    Contexte ctx;
    int parentheses = 0;  // open ( inside a substitution or an arithmetic expansion
    size_t debut = 0;     // ${ }: where its text starts in texte_
  };
  struct DocumentAttendu {
    std::string fin;
    bool cite = false;
    bool tabulations = false;
  };

  void caractere_commande(char c);
  void fin_mot();
  void fin_commande();
  bool relit() const;
  Contexte haut() const { return pile_.back().ctx; }
  bool mots() const {
    const Contexte h = haut();
    return h == Contexte::Dehors || h == Contexte::Substitution || h == Contexte::Accents;
  }
  bool accolade_calculee() const;
  bool valeur_commande(std::string_view valeur);

  bool script_;
  bool refusee_ = false;
  bool echappe_ = false;  // a backslash was just copied (command line)
  Contexte ctx_ = Contexte::Dehors;  // script line only
  std::string texte_;
  std::string affichage_;
  std::vector<std::string> environnement_;

  // Command line state.
  std::vector<Cadre> pile_{Cadre{Contexte::Dehors}};
  bool dollar_ = false;             // an unescaped '$' was just copied
  bool dollar_parenthese_ = false;  // "$(" was just copied
  bool chevron_ = false;            // an unescaped '<' was just copied
  bool parenthese_ = false;         // a bare '(' was just copied
  int delimiteur_ = 0;              // 1: reading a here-document delimiter; 2: in it
  DocumentAttendu lu_;              // delimiter being read
  std::vector<DocumentAttendu> documents_;  // here-documents that start at the next line end
  std::string ligne_document_;      // current line of a here-document body
  std::string mot_;                 // current bare word
  const struct Relecteur* coquille_ = nullptr;  // program seen last that may read code
  bool programme_donne_ = false;    // sed, awk: their program was given
  bool argument_ = false;           // sed, awk: the next word is an option's argument
  bool argument_code_ = false;      // sed, awk: the next word may be code
  bool relecture_ = false;          // the line reads some of its arguments again as code
  bool valeur_non_sure_ = false;    // a value that would not stay the same read again
  bool document_expansion_ = false;  // an unquoted here-document holds $ or ` so far
};

// Tells a script line: a text that begins with "#{SCRIPT".
bool est_ligne_script(std::string_view texte);

// A value the shell reads the same in any place, even read again as code or
// as arithmetic: letters, digits, 8-bit bytes and "_./:@%+,-", and no name
// beginning with PREFIXE_VALEUR.
bool valeur_sure_relue(std::string_view valeur);

// A value written into a command text that is expanded later (the
// orchestrator's work orders, expanded by the engine when the step runs):
// "#{VALEUR:", the value with '%', '#', '{' and '}' written %25, %23, %7B
// and %7D, and "}". The expansion hands the value to ajoute_valeur: it never
// becomes command text. An empty value gives an empty text.
inline constexpr std::string_view MACRO_VALEUR = "VALEUR:";
std::string macro_valeur(std::string_view valeur);
// The value of a macro name (between "#{" and "}") that macro_valeur wrote;
// false when the name is not one.
bool lit_macro_valeur(std::string_view nom, std::string& valeur);
