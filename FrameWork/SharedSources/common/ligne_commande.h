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
//    inside '...'. A line holding a value then runs only in the few forms
//    both dash and bash read alike and that keep the value data, judged on
//    the text the shell will parse (a doubt is a refusal): every value
//    stands in a double-quoted "${V}" as the whole or part of an argument
//    of a simple command, never assigned to a variable, never in another
//    ${ } form, an arithmetic, a substitution, a brace word, a
//    here-document or a redirection's target (a file name the engine made
//    and checked may be one), never beginning an argument with '-' nor
//    naming an option; and every program of the line (also the one env,
//    nice, nohup or timeout runs) takes its arguments as data: one of a
//    short built-in list found in the system's folders (no PATH but those
//    on the line), with the options listed for it (any other is refused,
//    and some may not take a value: a mode, a duration, a width), a value
//    in a word that names a file being one file name (FIC_nom_simple)
//    whose path, read where the program reads it (an option's argument in
//    a cluster, the folder a cd or env -C went to, cp's and mv's
//    destination), stays in its folder, links followed, and never next to
//    a pattern or another variable; or one the operator vouches for
//    (fixe_programmes_surs), never a shell, an interpreter, a program
//    that runs another or what it reads, nor a shell's own command that
//    may evaluate its arguments (trap, let, read...). A bare name is found
//    as the shell or the program that runs it finds it: after a relative
//    PATH folder it is none known. cd to a fixed folder may move the line.
//    Lines without values are run as they are.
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
  // Writes a value from outside (see above). An empty value of a command
  // line is written bare: it gives what nothing would give, and the line is
  // judged as one holding a value (an empty name is no file's). An empty
  // file name of the engine's, or value of a script line, writes nothing.
  // false when it cannot be written: the line must then not be run.
  // chemin: a file name the engine made and checked to stay in its folder
  // (its work files), which may also be a redirection's target.
  bool ajoute_valeur(std::string_view valeur, bool chemin = false);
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
  // True when a value could not be written, or the line holds a value and
  // is not of the forms above.
  bool refusee() const;
  // Why a line is refused: a message key whose text takes the subject (the
  // program, option or construct) as its argument; null key when it is not.
  struct Motif {
    const char* cle = nullptr;
    std::string sujet;
  };
  Motif motif() const;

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

 public:
  // One word of a simple command, as far as the line shows it.
  struct Mot {
    std::string texte;             // quotes and backslashes taken out, each value as "_"
    bool present = false;      // begun (even as "")
    bool litteral = true;      // no expansion, substitution or pattern of the configuration
    bool valeur = false;       // holds a value
    bool redirection = false;  // the target of a redirection (or its descriptor)
  };
  // A simple command being read.
  struct Commande {
    std::vector<Mot> mots;
    Mot mot;                   // the word being read
    bool redirection = false;  // the next word is a redirection's target
  };

 private:
  struct Cadre {
    explicit Cadre(Contexte c, size_t d = 0) : ctx(c), debut(d) {}
    Contexte ctx;
    int parentheses = 0;  // open ( inside a substitution or an arithmetic expansion
    size_t debut = 0;     // ${ }: where its text starts in texte_
    bool guillemets = false;  // ${ } inside "...": its quotes are plain characters
    bool dans_mot = true;     // '...', "...": part of a word of the command
    std::vector<Commande> englobante;  // $( ), ` `: the command around (one)
  };
  struct DocumentAttendu {
    std::string fin;
    bool cite = false;
    bool tabulations = false;
  };

  void caractere_commande(char c);
  void caractere_mot(char c);
  void fin_mot();
  void fin_commande();
  bool en_tete_de_case() const;
  void ouvre_commande(Contexte ctx);
  void ferme_commande();
  void termine();
  Contexte haut() const { return pile_.back().ctx; }
  bool dans_mot() const;
  bool accolade_calculee(const Cadre& cadre) const;
  bool valeur_commande(std::string_view valeur);

  bool script_;
  bool refusee_ = false;
  bool echappe_ = false;  // a backslash was just copied (command line)
  Contexte ctx_ = Contexte::Dehors;  // script line only
  std::string texte_;
  std::string affichage_;
  std::vector<std::string> environnement_;
  std::vector<std::string> valeurs_;
  std::vector<bool> chemins_;  // each value: a file name the engine checked

  // Command line state.
  std::vector<Cadre> pile_{Cadre{Contexte::Dehors}};
  Commande cmd_;                    // simple command being read
  bool dollar_ = false;             // an unescaped '$' was just copied
  int nom_dollar_ = 0;              // 1: after '$'; 2: in the name that follows it
  bool dollar_parenthese_ = false;  // "$(" was just copied
  bool chevron_ = false;            // an unescaped '<' was just copied
  bool redirige_ = false;           // an unescaped '<' or '>' was just copied
  bool esperluette_ = false;        // a bare '&' waits for what follows ("&>")
  bool point_virgule_ = false;      // a bare ';' was just copied
  bool motifs_ = false;             // case: the next command up to ')' is patterns
  int delimiteur_ = 0;              // 1: reading a here-document delimiter; 2: in it
  DocumentAttendu lu_;              // delimiter being read
  std::vector<DocumentAttendu> documents_;  // here-documents that start at the next line end
  std::string ligne_document_;      // current line of a here-document body
  bool document_expansion_ = false;  // an unquoted here-document holds $ or ` so far
};

// The programs and scripts the operator vouches for (engine setting
// PARAMETRE_PROGRAMMES_SURS): names (the program of that name found
// through PATH) or paths (that file; a script given to sh, bash, dash,
// python3 or perl without options too), separated by ';', blanks around
// them ignored. A shell, an interpreter, a program that runs another or
// runs what it reads is never taken, by its name (with a version or build
// suffix too, or any '-' or '_' suffix for a system program) or through a
// link, nor the name of a shell's own command: the entries left out so are
// returned. Replaces the previous list.
inline constexpr const char* PARAMETRE_PROGRAMMES_SURS = "ProgrammesSurs";
std::vector<std::string> fixe_programmes_surs(std::string_view liste);

// Tells a script line: a text that begins with "#{SCRIPT".
bool est_ligne_script(std::string_view texte);

// A value the shell reads the same in any place, even read again as code or
// as arithmetic (what a macro the engine expands may take from a value): letters, digits, 8-bit bytes and "_./:@%+,-", and no name
// beginning with PREFIXE_VALEUR.
bool valeur_sure_relue(std::string_view valeur);

// A value written into a command text that is expanded later (the
// orchestrator's work orders, expanded by the engine when the step runs):
// "#{VALEUR:", the value with '%', '#', '{' and '}' written %25, %23, %7B
// and %7D, and "}". The expansion hands the value to ajoute_valeur: it never
// becomes command text. An empty value is one too ("#{VALEUR:}").
inline constexpr std::string_view MACRO_VALEUR = "VALEUR:";
std::string macro_valeur(std::string_view valeur);
// The value of a macro name (between "#{" and "}") that macro_valeur wrote;
// false when the name is not one.
bool lit_macro_valeur(std::string_view nom, std::string& valeur);
