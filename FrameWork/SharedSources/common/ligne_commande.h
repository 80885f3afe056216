// A command text built piece by piece from configuration text and values
// from outside (file names, partner data, earlier steps' outputs).
//
// Configuration text is copied as it is and moves the parsing state of the
// line; a value is quoted for the place where it stands, so that it reaches
// the program as it is, inside one argument, whatever bytes it holds
// (quotes, '$', '`', ';', '#', line ends, 8-bit bytes). Values are never
// read as configuration afterwards.
//
// Two kinds of line:
//  - a command line, run by /bin/sh. The state follows what the shell
//    parses: bare words, '...', "...", command substitutions $( ) (a new
//    bare context, also inside "..."), backquotes, ${ }, $(( )), comments
//    and here-documents. Bare: a value is written in single quotes; inside
//    single quotes its single quotes become '\''; inside double quotes '\\',
//    '$', '`' and '"' get a backslash; directly inside backquotes (not
//    within "..."), single quotes with '\\', '$' and '`' escaped once more;
//    in a here-document body (not a line end, not its delimiter) '\\', '$'
//    and '`' get a backslash (none when the delimiter is quoted). Where the
//    shell reads the text twice or as something else than words (nested or
//    double-quoted backquotes, ${ }, $(( )), comments, and lines that run
//    eval, "sh -c" and the like, which parse their arguments again) only a
//    plain value (letters, digits, 8-bit bytes and "_./:@%+,-") is written;
//    any other makes the line refused;
//  - a script line ("#{SCRIPT,...} parameters"): parameters are separated by
//    blanks; one that starts with a double (single) quote runs to the next
//    double (single) quote, with no escape character. A value that cannot be
//    written there as one parameter (a blank in the middle of an unquoted
//    parameter, the closing quote inside a quoted one) makes the line
//    refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class LigneCommande {
 public:
  explicit LigneCommande(bool script) : script_(script) {}

  // Copies configuration text.
  void ajoute_texte(std::string_view texte);
  // Writes a value from outside, quoted for where it stands. An empty value
  // writes nothing. false when it cannot be written as one argument: the
  // line must then not be run.
  bool ajoute_valeur(std::string_view valeur);
  // Marks the line refused (a value was refused where the text was made).
  void refuse() { refusee_ = true; }

  const std::string& texte() const { return texte_; }
  // True when a value could not be written, or a later part of the line
  // makes the shell read again a value already written.
  bool refusee() const { return refusee_; }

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
    int parentheses = 0;   // open ( inside a substitution or an arithmetic expansion
    bool complexe = false; // backquotes holding a backslash: read more than once
  };
  struct DocumentAttendu {
    std::string fin;
    bool cite = false;
    bool tabulations = false;
  };

  void caractere_commande(char c);
  void fin_mot();
  Contexte haut() const { return pile_.back().ctx; }
  bool mots() const {
    const Contexte h = haut();
    return h == Contexte::Dehors || h == Contexte::Substitution || h == Contexte::Accents;
  }
  bool valeur_commande(std::string_view valeur);

  bool script_;
  bool refusee_ = false;
  bool echappe_ = false;  // a backslash was just copied (command line)
  Contexte ctx_ = Contexte::Dehors;  // script line only
  std::string texte_;

  // Command line state.
  std::vector<Cadre> pile_{Cadre{Contexte::Dehors}};
  bool dollar_ = false;          // an unescaped '$' was just copied
  bool dollar_parenthese_ = false;  // "$(" was just copied
  bool chevron_ = false;         // an unescaped '<' was just copied
  int delimiteur_ = 0;           // 1: reading a here-document delimiter; 2: in it
  DocumentAttendu lu_;           // delimiter being read
  std::vector<DocumentAttendu> documents_;  // here-documents that start at the next line end
  std::string ligne_document_;   // current line of a here-document body
  std::string mot_;              // current bare word
  bool coquille_ = false;        // a shell program is the command word seen last
  bool relecture_ = false;       // the line parses some of its arguments again
  bool valeur_non_simple_ = false;
  std::string relecteur_options_;  // options of the shell seen last that read code
  bool document_expansion_ = false;  // an unquoted here-document holds $ or ` so far
};

// Tells a script line: a text that begins with "#{SCRIPT".
bool est_ligne_script(std::string_view texte);
