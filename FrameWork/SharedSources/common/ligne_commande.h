// A command text built piece by piece from configuration text and values
// from outside (file names, partner data, earlier steps' outputs).
//
// Configuration text is copied as it is and moves the quoting state of the
// line; a value is quoted for the place where it stands, so that it reaches
// the program as it is, inside one argument, whatever bytes it holds
// (quotes, '$', '`', ';', '#', line ends, 8-bit bytes). Values are never
// read as configuration afterwards.
//
// Two kinds of line:
//  - a command line, run by /bin/sh: outside quotes a value is written in
//    single quotes; inside single quotes its single quotes become '\'';
//    inside double quotes '\\', '$', '`' and '"' get a backslash;
//  - a script line ("#{SCRIPT,...} parameters"): parameters are separated by
//    blanks; one that starts with a double (single) quote runs to the next
//    double (single) quote, with no escape character. A value that cannot be
//    written there as one parameter (a blank in the middle of an unquoted
//    parameter, the closing quote inside a quoted one) makes the line
//    refused.
#pragma once

#include <string>
#include <string_view>

class LigneCommande {
 public:
  explicit LigneCommande(bool script) : script_(script) {}

  // Copies configuration text.
  void ajoute_texte(std::string_view texte);
  // Writes a value from outside, quoted for where it stands. An empty value
  // writes nothing. false when it cannot be written as one argument (script
  // line only): the line must then not be run.
  bool ajoute_valeur(std::string_view valeur);

  const std::string& texte() const { return texte_; }
  // True when a value could not be written.
  bool refusee() const { return refusee_; }

 private:
  enum class Contexte { Dehors, Apostrophes, Guillemets };
  bool script_;
  bool refusee_ = false;
  bool echappe_ = false;  // a backslash was just copied (command line)
  Contexte ctx_ = Contexte::Dehors;
  std::string texte_;
};

// Tells a script line: a text that begins with "#{SCRIPT".
bool est_ligne_script(std::string_view texte);
