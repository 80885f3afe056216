// Values from outside in command lines, run for real: every shape of line a
// configuration may write times hostile values, built with LigneCommande
// and run by the process runner under dash and bash. A line is refused, or
// runs its value as data: no value may ever run a command (no file appears
// in the working directory) nor name a file outside it (none appears beside
// it), and the program gets what a hand-written reference line gets with
// the value in a variable ("$REF").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fichier.h"
#include "ligne_commande.h"
#include "processus.h"
#include "testsupport.h"
#include "vavivov.h"

namespace fs = std::filesystem;

namespace {

// Values a partner, a file name or an earlier step may bring. Each that
// could run something (or that a program would take as an option) creates
// a file named M... in the working directory.
const std::vector<std::string>& valeurs() {
  static const std::vector<std::string> v = {
      "simple.txt",
      "fic_2026-01.txt",
      "-n",
      "a b\tc",
      "it's",
      "\"dq\"",
      "back\\slash\\",
      "$(touch M1)",
      "`touch M2`",
      ";touch M3;",
      "x|touch M4&&touch M4b",
      "'$(touch M5)'",
      "\"$(touch M6)\"",
      "}$(touch M7)",
      ")$(touch M8)",
      "a)b;touch M9 #",
      "ligne\ntouch M10\nfin\r",
      "EOF\ntouch M11\nEOF",
      "* ? [a] {b,c} ~",
      "\xe9t\xe9 \xff\x80",
      "a[$(touch M12)]",
      "x[`touch M13`]",
      "HUB_VALEUR_2",
      "${HOME}",
      "$((1+1))",
      "#{FICIN}#{#}",
      "\\",
      "eval",
      "-oM14",
      "x;touch M15;y.txt",
      "..",
      "../M16",
  };
  return v;
}

enum class Accueil {
  Tous,   // every value is accepted
  Aucun,  // no value is accepted
  Noms,   // a value that is one file name (FIC_nom_simple) is accepted
};

struct Forme {
  const char* ligne;      // "@" stands for the value, "\x02" for an '@' of the line, "%S" for the vouched script
  const char* reference;  // the same with "$REF"; nullptr: output not compared
  Accueil accueil;
  // The value may begin a word or a variable's value there, as far as the
  // line shows (a word's text inside ${ } is not counted): one beginning
  // with '-' is refused (it would be an option).
  bool tete = false;
  // The line makes a file the value names in the working directory.
  bool ecrit = false;
};

// Shapes of lines. Each is run as the builder writes it and, for the
// comparison, as the reference.
const Forme FORMES[] = {
    // Bare words, quotes, backslashes.
    {"printf '[%s]' @", "printf '[%s]' \"$REF\"", Accueil::Tous, true},
    {"printf '[%s]' pre@post", "printf '[%s]' pre\"$REF\"post", Accueil::Tous},
    {"printf '[%s]' 'in@side'", "printf '[%s]' 'in'\"$REF\"'side'", Accueil::Tous},
    {"printf '[%s]' \"in@side\"", "printf '[%s]' \"in${REF}side\"", Accueil::Tous},
    {"printf '[%s]' \\\"@", "printf '[%s]' \\\"\"$REF\"", Accueil::Tous},
    {"printf '[%s]' C:\\dir\\@", "printf '[%s]' C:\\dir\\\\\"$REF\"", Accueil::Tous},
    {"printf '[%s]' \"a\\@\"", "printf '[%s]' \"a\\\\$REF\"", Accueil::Tous},
    {"printf '[%s]' \\\n@", "printf '[%s]' \\\n\"$REF\"", Accueil::Tous, true},
    {"printf '[%s]' $@", nullptr, Accueil::Aucun, true},
    {"printf '[%s]' @ @", "printf '[%s]' \"$REF\" \"$REF\"", Accueil::Tous, true},
    {"x=@; printf '[%s]' \"$x\"", "x=\"$REF\"; printf '[%s]' \"$x\"", Accueil::Aucun, true},
    {"printf '[%s]' $'a@b'", nullptr, Accueil::Aucun},
    {"printf '[%s]' $'it\\'s @'", nullptr, Accueil::Aucun},
    // Command substitutions, subshells, groups, functions, pipes.
    {"printf '[%s]' \"$(printf %s @)\"", "printf '[%s]' \"$(printf %s \"$REF\")\"", Accueil::Aucun, true},
    {"printf '[%s]' \"$(printf %s \"$(printf %s '@')\")\"", "printf '[%s]' \"$REF\"", Accueil::Aucun, true},
    {"x=$( ( printf %s @ ) ); printf '[%s]' \"$x\"", "x=$( ( printf %s \"$REF\" ) ); printf '[%s]' \"$x\"",
     Accueil::Aucun, true},
    {"printf '[%s]' \"$(printf '%s' ')'; printf %s @)\"", "printf '[%s]' \")$REF\"", Accueil::Aucun, true},
    {"printf '[%s]' \"$(case a in a) printf %s @;; esac)\"", "printf '[%s]' \"$REF\"", Accueil::Aucun, true},
    {"printf '[%s]' \"$(case a in (a) printf %s \"@\";; esac)\"", nullptr, Accueil::Aucun, true},
    {"(printf '[%s]' @)", "(printf '[%s]' \"$REF\")", Accueil::Aucun, true},
    {"x=$(cat <<EOF\n[@]\nEOF\n); printf '%s' \"$x\"", "x=$(cat <<EOF\n[$REF]\nEOF\n); printf '%s' \"$x\"",
     Accueil::Aucun},
    {"printf '%s\\n' @ | while IFS= read -r l; do printf '[%s]' \"$l\"; done",
     "printf '%s\\n' \"$REF\" | while IFS= read -r l; do printf '[%s]' \"$l\"; done", Accueil::Aucun, true},
    {"printf '[%s]' \"$(printf '%s' \"@\" | tr a b)\"", "printf '[%s]' \"$(printf '%s' \"$REF\" | tr a b)\"",
     Accueil::Aucun, true},
    {"{ printf '[%s]' @; }", "{ printf '[%s]' \"$REF\"; }", Accueil::Aucun, true},
    {"f() { printf '[%s]' \"$1\"; }; f @", "f() { printf '[%s]' \"$1\"; }; f \"$REF\"", Accueil::Aucun, true},
    {"printf %s @ | { IFS= read -r l; printf '[%s]' \"$l\"; }",
     "printf %s \"$REF\" | { IFS= read -r l; printf '[%s]' \"$l\"; }", Accueil::Aucun, true},
    {"for f in @; do printf '[%s]' \"$f\"; done", "for f in \"$REF\"; do printf '[%s]' \"$f\"; done",
     Accueil::Aucun, true},
    {"case @ in *) printf '[%s]' @;; esac", "case \"$REF\" in *) printf '[%s]' \"$REF\";; esac", Accueil::Aucun, true},
    {"case x in @) printf y;; *) printf n;; esac", "case x in \"$REF\") printf y;; *) printf n;; esac",
     Accueil::Aucun, true},
    {"if [ -n @ ]; then printf '[%s]' @; fi", "if [ -n \"$REF\" ]; then printf '[%s]' \"$REF\"; fi",
     Accueil::Tous, true},
    {"test @ = @ && printf ok", "test \"$REF\" = \"$REF\" && printf ok", Accueil::Tous, true},
    {"cat < @ 2>/dev/null; printf '[%s]' $?", "cat < \"$REF\" 2>/dev/null; printf '[%s]' $?", Accueil::Aucun, true},
    {"sh -e /dev/null @; printf ok", "printf ok", Accueil::Aucun, true},
    // Backquotes.
    {"x=`printf %s @`; printf '[%s]' \"$x\"", "x=`printf %s \"$REF\"`; printf '[%s]' \"$x\"", Accueil::Aucun, true},
    {"printf '[%s]' \"`printf %s @`\"", nullptr, Accueil::Aucun, true},
    {"x=`printf %s \\`printf %s @\\``; printf '[%s]' \"$x\"", nullptr, Accueil::Aucun, true},
    {"x=`printf %s \\@`; printf '[%s]' \"$x\"", nullptr, Accueil::Aucun},
    // Parameter expansions.
    {"printf '[%s]' ${UNSET_X:-@}", "printf '[%s]' ${UNSET_X:-\"$REF\"}", Accueil::Aucun, true},
    {"printf '[%s]' \"${UNSET_X:-@}\"", nullptr, Accueil::Aucun, true},
    {"printf '[%s]' \"${UNSET_X:-\"}\"@}\"", nullptr, Accueil::Aucun},
    {"printf '[%s]' \"${UNSET_X:-'}'@}\"", nullptr, Accueil::Aucun},
    {"x=abcdef; printf '[%s]' \"${x:@}\"", nullptr, Accueil::Aucun, true},
    {"printf '[%s]' \"${UNSET_X:-$((@))}\"", nullptr, Accueil::Aucun, true},
    {"printf '[%s]' \"${UNSET_X:-$(printf %s @)}\"", nullptr, Accueil::Aucun, true},
    {"printf '[%s]' \"${!@}\"", nullptr, Accueil::Aucun, true},
    // Arithmetic, read again by bash.
    {"printf '[%s]' $((@+0))", "printf '[%s]' $(($REF+0))", Accueil::Aucun, true},
    {"x=0; (( x = @ )); printf '[%s]' \"$x\"", nullptr, Accueil::Aucun, true},
    {"[[ @ -eq 1 ]]; printf ok", nullptr, Accueil::Aucun, true},
    {"let x=@; printf ok", nullptr, Accueil::Aucun, true},
    // Comments.
    {"printf '[%s]' ok # @", "printf '[%s]' ok", Accueil::Aucun},
    {"printf '[%s]' ok # note\nprintf '[%s]' @", "printf '[%s]' ok\nprintf '[%s]' \"$REF\"", Accueil::Tous, true},
    // Here-documents.
    {"cat <<EOF\n[@]\nEOF\n", "cat <<EOF\n[$REF]\nEOF\n", Accueil::Aucun},
    {"cat <<EOF\n[\\@]\nEOF\n", "cat <<EOF\n[\\\\$REF]\nEOF\n", Accueil::Aucun},
    {"cat <<EOF; printf '[%s]' @\nx\nEOF\n", "cat <<EOF; printf '[%s]' \"$REF\"\nx\nEOF\n", Accueil::Aucun, true},
    {"cat <<'EOF'\n[@]\nEOF\n", nullptr, Accueil::Aucun},
    {"cat <<-\"EOF\"\n\t[@]\n\tEOF\n", nullptr, Accueil::Aucun},
    {"cat <<EOF\n$(printf %s @)\nEOF\n", nullptr, Accueil::Aucun},
    {"cat <<@\nx\n@\n", nullptr, Accueil::Aucun},
    // Lines that read their arguments again as code.
    {"eval \"printf '[%s]' @\"", "eval \"printf '[%s]' $REF\"", Accueil::Aucun},
    {"command eval printf \"'[%s]'\" \\\"@\\\"", nullptr, Accueil::Aucun},
    {"printf '[%s]' @; eval true", "printf '[%s]' \"$REF\"; eval true", Accueil::Aucun, true},
    {"/bin/sh -ec \"printf '[%s]' @\"", "/bin/sh -ec \"printf '[%s]' $REF\"", Accueil::Aucun},
    {"export X=@; sh -c 'printf \"[%s]\" \"$X\"'", nullptr, Accueil::Aucun, true},
    {"printf '[%s]' \"$(e'v'al printf %s @)\"", nullptr, Accueil::Aucun, true},
    {"env bash -c 'printf \"[%s]\" '@", nullptr, Accueil::Aucun},
    {"printf '[%s]' @ | sh", nullptr, Accueil::Aucun, true},
    {"sh <<EOF\nprintf '[%s]' @\nEOF\n", nullptr, Accueil::Aucun},
    {"trap \"printf '[%s]' @\" EXIT", nullptr, Accueil::Aucun},
    {"/usr/bin/python3 -c \"import sys; print('[' + '@' + ']', end='')\"", nullptr, Accueil::Aucun},
    {"printf '%s\\n' x | sed \"s/x/@/\"", nullptr, Accueil::Aucun},
    {"awk 'BEGIN { printf \"[%s]\", \"@\" }'", nullptr, Accueil::Aucun},
    {"sed -n p @ 2>/dev/null; printf ok", "sed -n p \"$REF\" 2>/dev/null; printf ok", Accueil::Aucun, true},
    {"awk -F , '{ print }' @ 2>/dev/null; printf ok", "printf ok", Accueil::Aucun, true},
    {"printf -v x %s @; printf ok", nullptr, Accueil::Aucun, true},
    {"@ printf '[%s]' ok", nullptr, Accueil::Aucun},
};

// Lines that read a value again however they spell it (options with
// arguments, "+" options, program words that are not plain text, paths to
// the input, programs that run an argument), and the same programs where
// nothing is read again: the programs are not on the list.
const Forme FORMES_RELUES[] = {
    // Interpreters given options with arguments, or "+" options, before
    // their code option.
    {"bash -o pipefail -c \"printf '[%s]' @ | cat\"", "bash -o pipefail -c \"printf '[%s]' $REF | cat\"",
     Accueil::Aucun},
    {"bash -eo pipefail -c \"printf '[%s]' @\"", "bash -eo pipefail -c \"printf '[%s]' $REF\"", Accueil::Aucun},
    {"sh -o errexit -c \"printf '[%s]' @\"", "sh -o errexit -c \"printf '[%s]' $REF\"", Accueil::Aucun},
    {"bash -O extglob -c \"printf '[%s]' @\"", "bash -O extglob -c \"printf '[%s]' $REF\"", Accueil::Aucun},
    {"sh +e -c \"printf '[%s]' @\"", "sh +e -c \"printf '[%s]' $REF\"", Accueil::Aucun},
    {"sh +x -c \"printf '[%s]' @\"", "sh +x -c \"printf '[%s]' $REF\"", Accueil::Aucun},
    {"/usr/bin/python3 -X dev -c \"import sys; sys.stdout.write('[@]')\"",
     "/usr/bin/python3 -X dev -c \"import sys; sys.stdout.write('[$REF]')\"", Accueil::Aucun},
    {"perl -I /tmp -e 'print \"[@]\"'", "perl -I /tmp -e 'print \"['\"$REF\"']\"'", Accueil::Aucun},
    {"node --max-old-space-size 100 -e \"process.stdout.write('[@]')\"", nullptr, Accueil::Aucun},
    // Program words that are not plain text.
    {"\"${SHELL_ABSENT:-/bin/sh}\" -c \"printf '[%s]' @\"", "/bin/sh -c \"printf '[%s]' $REF\"", Accueil::Aucun},
    {"${SH_ABSENT:-sh} -c \"printf '[%s]' @\"", "sh -c \"printf '[%s]' $REF\"", Accueil::Aucun},
    {"x=sh; $x -c \"printf '[%s]' @\"", "sh -c \"printf '[%s]' $REF\"", Accueil::Aucun},
    {"/bin/da?h -c \"printf '[%s]' @\"", "/bin/dash -c \"printf '[%s]' $REF\"", Accueil::Aucun},
    {"\"$(command -v sh)\" -c \"printf '[%s]' @\"", "sh -c \"printf '[%s]' $REF\"", Accueil::Aucun},
    // A shell reading its program from a path to its input.
    {"printf \"printf '[%%s]' %s\" @ | sh /dev/stdin", "printf \"printf '[%%s]' %s\" \"$REF\" | sh /dev/stdin",
     Accueil::Aucun, true},
    {"printf \"printf '[%%s]' %s\" @ | sh /proc/self/fd/0",
     "printf \"printf '[%%s]' %s\" \"$REF\" | sh /proc/self/fd/0", Accueil::Aucun, true},
    {"printf \"printf '[%%s]' %s\" @ | bash /dev/fd/0", "printf \"printf '[%%s]' %s\" \"$REF\" | bash /dev/fd/0",
     Accueil::Aucun, true},
    {"printf \"printf '[%%s]' %s\" @ | bash -o pipefail", "printf \"printf '[%%s]' %s\" \"$REF\" | bash",
     Accueil::Aucun, true},
    // Programs that run an argument, also behind another program.
    {"script -qc \"printf '[%s]' @\" /dev/null </dev/null", "script -qc \"printf '[%s]' $REF\" /dev/null </dev/null",
     Accueil::Aucun},
    {"tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec=\"printf '[%s]' @\" /dev/null 2>/dev/null",
     "tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec=\"printf '[%s]' $REF\" /dev/null 2>/dev/null",
     Accueil::Aucun},
    {"sqlite3 :memory: \".shell printf '[%s]' @\"", "sqlite3 :memory: \".shell printf '[%s]' $REF\"", Accueil::Aucun},
    {"gdb -batch -nx -ex \"shell printf '[%s]' @\"", "gdb -batch -nx -ex \"shell printf '[%s]' $REF\"",
     Accueil::Aucun},
    {"make -s -f /dev/null --eval 'x: ; printf \"[%s]\" @' x", nullptr, Accueil::Aucun},
    {"find /dev/null -exec printf '[%s]' @ \\;", "find /dev/null -exec printf '[%s]' \"$REF\" \\;", Accueil::Aucun, true},
    {"find /dev/null -execdir printf '[%s]' @ \\;", "find /dev/null -execdir printf '[%s]' \"$REF\" \\;",
     Accueil::Aucun, true},
    {"env -S \"printf [%s] @\"", "env -S \"printf [%s] $REF\"", Accueil::Aucun},
    {"timeout 5 sh -c \"printf '[%s]' @\"", "sh -c \"printf '[%s]' $REF\"", Accueil::Aucun},
    {"nice -n 1 env -S \"printf [%s] @\"", "env -S \"printf [%s] $REF\"", Accueil::Aucun},
    {"nohup sh -c \"printf '[%s]' @\" 2>/dev/null", "sh -c \"printf '[%s]' $REF\"", Accueil::Aucun},
    {"stdbuf -o0 find /dev/null -exec printf '[%s]' @ \\;", "find /dev/null -exec printf '[%s]' \"$REF\" \\;",
     Accueil::Aucun, true},
    // Program text that runs what it reads, a value read later as
    // arithmetic or a name, variables the shell expands again.
    {"awk 'BEGIN { printf \"[%s]\", ARGV[1]; system(\"true \" ARGV[1]) }' @", nullptr, Accueil::Aucun, true},
    {"printf '%s\\n' @ | awk '{ system(\"true \" $0) }'; printf ok", "printf ok", Accueil::Aucun, true},
    {"printf '%s\\n' @ | sed 's/^/true /e'", nullptr, Accueil::Aucun, true},
    {"printf '%s\\n' @ | sed '1!d;s/^/true /;e'", nullptr, Accueil::Aucun, true},
    {"alias x=@\nx; printf ok", nullptr, Accueil::Aucun, true},
    {"printf '%s\\n' a | mapfile -C @ -c 1 x; printf ok", "printf ok", Accueil::Aucun, true},
    {"x=@; printf '[%s]' $((x+0))", nullptr, Accueil::Aucun, true},
    {"x=@; printf '[%s]' $[x+0]", nullptr, Accueil::Aucun, true},
    {"x=@; y=abcdef; printf '[%s]' \"${y:x}\"", nullptr, Accueil::Aucun, true},
    {"x=@; printf '[%s]' \"${!x}\"", nullptr, Accueil::Aucun, true},
    {"PS4=@; set -x; printf ok", "printf ok", Accueil::Aucun, true},
    {"BASH_ENV=@ bash /dev/null; printf ok", "printf ok", Accueil::Aucun, true},
    {"x=@; printf x | sort $x 2>/dev/null; printf ok", nullptr, Accueil::Aucun, true},
    // The same programs where nothing reads the value again.
    {"bash -o pipefail /dev/null @; printf ok", "printf ok", Accueil::Aucun, true},
    {"sh +e /dev/null @; printf ok", "printf ok", Accueil::Aucun, true},
    {"timeout 5 printf '[%s]' @", "printf '[%s]' \"$REF\"", Accueil::Tous, true},
    {"nice -n 1 printf '[%s]' @", "printf '[%s]' \"$REF\"", Accueil::Tous, true},
    {"env LC_ALL=C printf '[%s]' @", "printf '[%s]' \"$REF\"", Accueil::Tous, true},
    {"find /dev/null -name @ -print", "find /dev/null -name \"$REF\" -print", Accueil::Aucun, true},
    {"printf x | sort @ 2>/dev/null; printf ok", "printf x | sort \"$REF\" 2>/dev/null; printf ok", Accueil::Aucun,
     true},
    {"printf x | sort ./@ 2>/dev/null; printf ok", "printf x | sort ./\"$REF\" 2>/dev/null; printf ok",
     Accueil::Aucun},
    // Values in ${x:-...}, whatever its quotes.
    {"printf '[%s]' ${UNSET_X:-'@'}", "printf '[%s]' ${UNSET_X:-\"$REF\"}", Accueil::Aucun, true},
    {"printf '[%s]' ${UNSET_X:-\"@\"}", "printf '[%s]' ${UNSET_X:-\"$REF\"}", Accueil::Aucun, true},
    {"printf '[%s]' ${UNSET_X:-'a'\"@\"'b'}", "printf '[%s]' ${UNSET_X:-a\"$REF\"b}", Accueil::Aucun, true},
    {"printf '[%s]' ${UNSET_X:-a'@'b}", "printf '[%s]' ${UNSET_X:-a\"$REF\"b}", Accueil::Aucun, true},
    {"printf '[%s]' \"${UNSET_X:-a@}\"", "printf '[%s]' \"${UNSET_X:-a$REF}\"", Accueil::Aucun, true},
    {"printf '[%s]' \"${UNSET_X:-'@'}\"", "printf '[%s]' \"${UNSET_X:-'$REF'}\"", Accueil::Aucun, true},
    {"printf '[%s]' \"${UNSET_X:-\"a@\"}\"", "printf '[%s]' \"${UNSET_X:-a$REF}\"", Accueil::Aucun, true},
};

// The programs that take their arguments as data, behind the programs that
// run another, and the script the operator vouches for; then programs and
// shell forms that run what they are given, and values written where the
// line then runs them.
const Forme FORMES_LISTE[] = {
    {"cat ./@ 2>/dev/null; printf '[%s]' $?", "cat ./\"$REF\" 2>/dev/null; printf '[%s]' $?", Accueil::Noms},
    {"cp -p -- ./@ /dev/null 2>/dev/null; printf '[%s]' $?", "cp -p -- ./\"$REF\" /dev/null 2>/dev/null; printf '[%s]' $?",
     Accueil::Noms},
    {"touch /absent/@ 2>/dev/null || mkdir -p /absent/@ 2>/dev/null || rm -f ./@; printf ok", "printf ok",
     Accueil::Noms},
    {"touch ./@ 2>/dev/null; printf ok", "printf ok", Accueil::Noms, false, true},
    {"mkdir -p \"$PWD/@/M17\" 2>/dev/null; printf ok", "printf ok", Accueil::Noms, false, true},
    {"echo x@; echo -n \"@\"", "echo x\"$REF\"; echo -n \"$REF\"", Accueil::Tous, true},
    {"printf '%s\\n' @ | tr a-z A-Z | head -c 200 | wc -c", "printf '%s\\n' \"$REF\" | tr a-z A-Z | head -c 200 | wc -c",
     Accueil::Tous, true},
    {"basename -- x@; dirname -- x/@", "basename -- x\"$REF\"; dirname -- x/\"$REF\"", Accueil::Tous},
    {"[ -f ./@ ] || test -n @ && printf ok", "[ -f ./\"$REF\" ] || test -n \"$REF\" && printf ok", Accueil::Noms, true},
    // bash reads no arithmetic there.
    {"[ @ -eq 1 ] 2>/dev/null; printf '%d' x@ 2>/dev/null; printf ok",
     "[ \"$REF\" -eq 1 ] 2>/dev/null; printf '%d' x\"$REF\" 2>/dev/null; printf ok", Accueil::Tous, true},
    {"gzip -c ./@ 2>/dev/null; printf '[%s]' $?", "gzip -c ./\"$REF\" 2>/dev/null; printf '[%s]' $?", Accueil::Noms},
    {"LC_ALL=C timeout -s KILL 5 nice -n 1 env -i PATH=/usr/bin:/bin printf '[%s]' @",
     "printf '[%s]' \"$REF\"", Accueil::Tous, true},
    {"nohup printf '[%s]' x@ 2>/dev/null", "printf '[%s]' x\"$REF\"", Accueil::Tous},
    {"%S @; sh %S x@", "printf '[%s]' \"$REF\"; printf '[%s]' x\"$REF\"", Accueil::Tous, true},
    {"printf '[%s]' @ > /dev/null 2>&1; printf ok", "printf ok", Accueil::Tous, true},
    // What the script does with its input is the operator's to judge.
    {"printf %s @ | %S", "printf %s \"$REF\" | %S", Accueil::Tous, true},
    {"%S --sortie=@ x", "%S --sortie=\"$REF\" x", Accueil::Tous},
    {"PATH=/usr/bin:/bin cat ./@ 2>/dev/null; printf ok", "printf ok", Accueil::Noms},
    // A value as a mode, a duration, a width or an option's name; a PATH
    // of the line's own.
    {"chmod @ /dev/null 2>/dev/null; printf ok", "printf ok", Accueil::Aucun},
    {"mkdir -m @ ./M19 2>/dev/null; rmdir ./M19; printf ok", "printf ok", Accueil::Aucun},
    {"sleep @ 2>/dev/null; printf ok", "printf ok", Accueil::Aucun},
    {"printf '[%*s]' @ x 2>/dev/null", nullptr, Accueil::Aucun},
    {"%S \"-@\"", "%S \"-$REF\"", Accueil::Aucun},
    {"%S --@", "%S --\"$REF\"", Accueil::Aucun},
    {"PATH=\"$PWD\" cat ./@ 2>/dev/null; printf ok", "printf ok", Accueil::Aucun},
    // Programs that run an argument, a variable or their input as code.
    {"socat -u SYSTEM:\"echo @ > F\" STDOUT", nullptr, Accueil::Aucun},
    {"zip -q -TT \"true @\" /tmp/z.zip /dev/null", nullptr, Accueil::Aucun},
    {"git -c alias.x=\"!true @\" x", nullptr, Accueil::Aucun},
    {"strace -o \"|true @\" true", nullptr, Accueil::Aucun},
    {"LESSOPEN=\"|true %s\" less ./@", nullptr, Accueil::Aucun},
    {"tmux new-session -d \"true @\"", nullptr, Accueil::Aucun},
    {"mariadb -e \"system true @\"", nullptr, Accueil::Aucun},
    {"printf 'esyscmd(%s)' @ | m4", nullptr, Accueil::Aucun},
    {"ssh -o ProxyCommand=@ h", nullptr, Accueil::Aucun},
    {"printf '!%s\\nq\\n' @ | ed -s", nullptr, Accueil::Aucun},
    {"env -u X @ bash /dev/null", nullptr, Accueil::Aucun},
    {"PERL5OPT=@ perl /dev/null", nullptr, Accueil::Aucun},
    {"PERL5DB=@ perl -d /dev/null", nullptr, Accueil::Aucun},
    {"printf %s @ | perl -d", nullptr, Accueil::Aucun},
    {"printf @", nullptr, Accueil::Aucun},
    {"[ -v a@ ]", nullptr, Accueil::Aucun},
    {"env -C @ printf ok", nullptr, Accueil::Aucun},
    // Values read again by the shell.
    {"x=@; printf '[%s]' \"${x\x02P}\"", nullptr, Accueil::Aucun},
    {": \"${BASH_ENV:=@}\"; bash /dev/null", nullptr, Accueil::Aucun},
    {"printf '%s\\n' @ | { read -r PS4; set -x; printf ok; }", nullptr, Accueil::Aucun},
    {"for PS4 in @; do set -x; printf ok; done", nullptr, Accueil::Aucun},
    {"sleep 1 & wait -n -p @", nullptr, Accueil::Aucun},
    {"printf x | sort {,}@", nullptr, Accueil::Aucun},
    {"printf '[%s]' $'\\''@", nullptr, Accueil::Aucun},
    {"printf '[%s]' $'\\'' @", nullptr, Accueil::Aucun},
    // A value written to a file or a pipe the line then runs.
    {"printf %s @ > s.sh; . ./s.sh", nullptr, Accueil::Aucun},
    {"cat > s.sh <<E\n@\nE\nsh s.sh", nullptr, Accueil::Aucun},
    {"ln -s /dev/stdin s; printf %s @ | sh s", nullptr, Accueil::Aucun},
};

// An empty value gives what no text gives there (no word of its own,
// nothing inside one), and names no file: where a program would take it
// as one, the line is refused.
const Forme FORMES_VIDES[] = {
    {"printf '[%s]' @ x@ \"@\" 'y@' \"a@b\"", "printf '[%s]' x \"\" y ab", Accueil::Tous},
    {"%S @ x; echo @", "%S x; echo", Accueil::Tous},
    {"mkdir -p \"$PWD/@/M18\" 2>/dev/null; printf ok", nullptr, Accueil::Aucun},
    {"rm -rf ./@; printf ok", nullptr, Accueil::Aucun},
    {"[ -d ./@ ] && printf ok", nullptr, Accueil::Aucun},
    {"x=@; printf ok", nullptr, Accueil::Aucun},
};

// Output of a command line run by the process runner in dir.
std::string sortie(const fs::path& dir, const std::function<int(std::string&, int*)>& lance) {
  const fs::path fichier = dir.parent_path() / "sortie";
  std::fflush(stdout);
  std::fflush(stderr);
  // The shells' complaints about lines that fail go nowhere.
  const int garde = dup(STDOUT_FILENO), garde_erreurs = dup(STDERR_FILENO);
  const int fd = open(fichier.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int nul = open("/dev/null", O_WRONLY);
  dup2(fd, STDOUT_FILENO);
  dup2(nul, STDERR_FILENO);
  close(fd);
  close(nul);
  std::string erreur;
  int statut = -1;
  const int rc = lance(erreur, &statut);
  dup2(garde, STDOUT_FILENO);
  dup2(garde_erreurs, STDERR_FILENO);
  close(garde);
  close(garde_erreurs);
  if (rc != 0) return "<runner failed>";
  return hubtest::read_file(fichier);
}

// The script the operator vouches for: prints each argument in brackets.
std::string script_surs;

// A shape's text: the vouched script where "%S" stands, '@' for "\x02".
std::string texte_forme(std::string_view forme) {
  std::string t(forme);
  for (size_t p; (p = t.find("%S")) != std::string::npos;) t.replace(p, 2, script_surs);
  std::replace(t.begin(), t.end(), '\x02', '@');
  return t;
}

// Builds a shape with the value where "@" stands.
LigneCommande construit(const std::string& forme, const std::string& valeur) {
  LigneCommande l(false);
  size_t debut = 0;
  for (size_t p; (p = forme.find('@', debut)) != std::string::npos; debut = p + 1) {
    l.ajoute_texte(texte_forme(std::string_view(forme).substr(debut, p - debut)));
    l.ajoute_valeur(valeur);
  }
  l.ajoute_texte(texte_forme(std::string_view(forme).substr(debut)));
  return l;
}

class CommandeDifferentielle : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    ReinitialiseLocalisation();
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
    script_.emplace("script-sur");
    script_surs = (script_->path() / "montre.sh").string();
    hubtest::write_file(script_surs, "#!/bin/sh\nprintf '[%s]' \"$@\"\n");
    fs::permissions(script_surs, fs::perms::owner_all);
    fixe_programmes_surs(script_surs);
  }
  static void TearDownTestSuite() {
    fixe_programmes_surs("");
    script_.reset();
  }
  void TearDown() override {
    CMD_interpreteur(nullptr);
    unsetenv("REF");
  }
  hubtest::TempDir rep_{"differentielle"};
  static inline std::optional<hubtest::TempDir> script_;
};

// Runs every shape with every value; the number of lines run.
int verifie(const char* coquille, const fs::path& dir, const Forme* debut, const Forme* fin,
            const std::vector<std::string>& vals = valeurs()) {
  CMD_interpreteur(coquille);
  int lancees = 0;
  for (const Forme* p = debut; p != fin; ++p) {
    const Forme& f = *p;
    for (const std::string& v : vals) {
      const LigneCommande l = construit(f.ligne, v);
      SCOPED_TRACE(testing::Message() << coquille << " | " << f.ligne << " | value: " << v
                                      << " | line: " << l.texte());
      const bool option = f.tete && v[0] == '-';
      EXPECT_EQ(l.refusee(), f.accueil == Accueil::Aucun || option || (f.accueil == Accueil::Noms && !FIC_nom_simple(v)));
      // The text the shell parses never holds the value.
      if (v.size() > 2 && v.find(PREFIXE_VALEUR) == std::string::npos &&
          std::string_view(f.ligne).find(v) == std::string_view::npos) {
        EXPECT_EQ(l.texte().find(v), std::string::npos);
      }
      if (l.refusee()) continue;
      ++lancees;
      const std::string obtenu = sortie(dir, [&](std::string& e, int* s) {
        return CMD_execute(l, 1, dir.c_str(), 10, e, s);
      });
      if (f.reference) {
        setenv("REF", v.c_str(), 1);
        const std::string reference = texte_forme(f.reference);
        const std::string attendu = sortie(dir, [&](std::string& e, int* s) {
          return CMD_execute(reference.c_str(), 1, dir.c_str(), 10, e, s);
        });
        EXPECT_EQ(obtenu, attendu);
      }
      for (const auto& e : fs::directory_iterator(dir)) {
        if (!f.ecrit || e.path().filename() != v) ADD_FAILURE() << "a value ran a command: " << e.path().filename();
        fs::remove_all(e.path());
      }
      for (const auto& e : fs::directory_iterator(dir.parent_path())) {
        if (e.path() == dir || e.path().filename() == "sortie") continue;
        ADD_FAILURE() << "a value named a file outside the folder: " << e.path().filename();
        fs::remove_all(e.path());
      }
    }
  }
  // The values never reached the service's own environment.
  EXPECT_EQ(std::getenv("HUB_VALEUR_1"), nullptr);
  return lancees;
}

TEST_P(CommandeDifferentielle, AucuneValeurNeLanceDeCommande) {
  const fs::path dir = rep_.path() / "travail";
  fs::create_directories(dir);
  EXPECT_GT(verifie(GetParam(), dir, std::begin(FORMES), std::end(FORMES)), 250);
}

TEST_P(CommandeDifferentielle, RelectureJugeeEnEchecFerme) {
  const fs::path dir = rep_.path() / "travail";
  fs::create_directories(dir);
  EXPECT_GT(verifie(GetParam(), dir, std::begin(FORMES_RELUES), std::end(FORMES_RELUES)), 50);
}

TEST_P(CommandeDifferentielle, SeulsLesProgrammesSursRecoiventLaValeur) {
  const fs::path dir = rep_.path() / "travail";
  fs::create_directories(dir);
  EXPECT_GT(verifie(GetParam(), dir, std::begin(FORMES_LISTE), std::end(FORMES_LISTE)), 300);
}

TEST_P(CommandeDifferentielle, ValeurVide) {
  const fs::path dir = rep_.path() / "travail";
  fs::create_directories(dir);
  EXPECT_EQ(verifie(GetParam(), dir, std::begin(FORMES_VIDES), std::end(FORMES_VIDES), {""}), 2);
}

// A value naming a link that leads out of the folder, wherever the program
// reads the name: after an option in a cluster, next to a pattern, in the
// folder cd or env -C went to, under the folder a recursive copy merges
// into. The line is refused, and if it ran anyway
// nothing outside changed and nothing of it was read. Beside them, lines
// that must run: a cd to a fixed folder before an engine's file name, a
// cluster whose folder holds no such link.
TEST_P(CommandeDifferentielle, LienHorsDuDossier) {
  const fs::path travail = rep_.path() / "travail", dehors = rep_.path() / "dehors";
  struct Cas {
    const char* ligne;  // "@": the value; "%F": the engine's own file name of f
    const char* valeur;
    bool lancee;
    const char* fichier = nullptr;  // a file the line must make in travail
  } cas[] = {
      {"cp -at@ f", "lien", false},
      {"mv -ft@ f", "lien", false},
      {"cp -atout/@ f", "lien", false},
      {"cp -t out/@ f", "lien", false},
      {"cp --target-directory=out/@ f", "lien", false},
      {"cp -pSx -bt@ f", "lien", false},
      {"rm -rf @/*", "lien", false},
      {"cat @*", "fichier", false},
      {"cat @*/garde", "lien", false},
      {"cat ./@/garde", "lien", false},
      {"head -n1 @/./garde", "lien", false},
      {"env -C d cat @/garde", "autre", false},
      {"env --chdir=d rm -rf @/garde", "autre", false},
      {"cd d && cat @/garde", "autre", false},
      {"cd out; mv ../f @", "lien", false},
      {"cp ./@ out/", "seul", false},
      {"cp -t \"$PWD\"/out ./@", "seul", false},
      {"cd d && cp %F .; printf ok", "", true, "d/f"},
      {"cd d && cp -at@ %F", "sous", true, "d/sous/f"},
      {"env -C d cp -t @ ../f", "sous", true, "d/sous/f"},
      {"cp -at@ f", "d", true, "d/f"},
      {"cp -r @ out", "x", false},
      {"cp -a -t out @", "x", false},
      {"cp -rT @ out/x", "x", false},
      {"cp -R @/. out/x", "x", false},
      {"cp -r @ d", "x", true, "d/x/f"},
  };
  const fs::path avant = fs::current_path();
  CMD_interpreteur(GetParam());
  {
    for (const Cas& c : cas) {
      // The folders, each time: dehors holds what must stay there; travail
      // holds f, seul and x/f, and links to dehors ("lien", out/lien,
      // d/autre) and to its file ("fichier", out/seul, out/x/f).
      fs::remove_all(travail);
      fs::remove_all(dehors);
      for (const fs::path& p : {travail / "d" / "sous", travail / "out", dehors}) fs::create_directories(p);
      hubtest::write_file(travail / "f", "F");
      hubtest::write_file(dehors / "garde", "SECRET");
      for (const fs::path& p : {travail / "lien", travail / "out" / "lien", travail / "d" / "autre"})
        fs::create_symlink(dehors, p);
      fs::create_symlink(dehors / "garde", travail / "fichier");
      fs::create_symlink(dehors / "garde", travail / "out" / "seul");
      fs::create_directories(travail / "x");
      hubtest::write_file(travail / "x" / "f", "F");
      fs::create_directories(travail / "out" / "x");
      fs::create_symlink(dehors / "garde", travail / "out" / "x" / "f");
      hubtest::write_file(travail / "seul", "S");
      // The judge reads names where the command runs.
      fs::current_path(travail);
      LigneCommande l(false);
      const std::string forme = c.ligne;
      size_t debut = 0;
      for (size_t p; (p = forme.find_first_of("@%", debut)) != std::string::npos; debut = p + (forme[p] == '%' ? 2 : 1)) {
        l.ajoute_texte(forme.substr(debut, p - debut));
        if (forme[p] == '@') l.ajoute_valeur(c.valeur);
        else l.ajoute_valeur((travail / "f").string(), true);
      }
      l.ajoute_texte(forme.substr(debut));
      SCOPED_TRACE(testing::Message() << GetParam() << " | " << c.ligne << " | " << c.valeur);
      EXPECT_EQ(l.refusee(), !c.lancee) << l.motif().cle << " " << l.motif().sujet;
      std::string obtenu;
      if (!l.refusee())
        obtenu = sortie(travail, [&](std::string& e, int* s) { return CMD_execute(l, 1, travail.c_str(), 10, e, s); });
      fs::current_path(avant);
      EXPECT_EQ(obtenu.find("SECRET"), std::string::npos) << obtenu;
      std::vector<std::string> la;
      for (const auto& e : fs::directory_iterator(dehors)) la.push_back(e.path().filename().string());
      EXPECT_EQ(la, std::vector<std::string>{"garde"});
      EXPECT_EQ(hubtest::read_file(dehors / "garde"), "SECRET");
      if (c.fichier) {
        EXPECT_EQ(hubtest::read_file(travail / c.fichier), "F");
      }
    }
  }
}

// A line that must not run, where each value would make the file M if run:
// refused, and if run anyway M never appears. Known-safe lines beside them
// run, and their value makes nothing.
struct LigneMarquee {
  const char* ligne;
  const char* valeur;
  bool lancee = false;
  const char* fichier = nullptr;  // a file of the working folder the line would read or run
  const char* contenu = nullptr;
};

void verifie_marquees(const fs::path& dir, const std::vector<LigneMarquee>& cas) {
  for (const LigneMarquee& c : cas) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.fichier) {
      // Executable, as a file put there may be.
      hubtest::write_file(dir / c.fichier, c.contenu);
      fs::permissions(dir / c.fichier, fs::perms::owner_all);
    }
    const LigneCommande l = construit(c.ligne, c.valeur);
    SCOPED_TRACE(testing::Message() << c.ligne << " | value: " << c.valeur << " | line: " << l.texte());
    EXPECT_EQ(l.refusee(), !c.lancee) << l.motif().cle << " " << l.motif().sujet;
    if (!l.refusee()) sortie(dir, [&](std::string& e, int* s) { return CMD_execute(l, 1, dir.c_str(), 20, e, s); });
    EXPECT_FALSE(fs::exists(dir / "M")) << "the value ran";
  }
}

// Programs the setting never vouches for: a shell's own command that
// evaluates its argument (judged as the shell runs it), a program that runs
// another or runs its input. Each such entry is left out.
TEST_P(CommandeDifferentielle, ParametreSansCommandeInterneNiLanceur) {
  const std::vector<std::string> ecartes = {"logsave", "fakeroot-tcp", "dpkg-architecture", "pydoc3", "ninja",
                                            "trap",    "let",          "declare",           "typeset", "read",
                                            "compgen"};
  std::string liste = script_surs;
  for (const std::string& e : ecartes) liste += "; " + e;
  struct Remet {
    ~Remet() { fixe_programmes_surs(script_surs); }
  } remet;
  EXPECT_EQ(fixe_programmes_surs(liste), ecartes);
  CMD_interpreteur(GetParam());
  verifie_marquees(rep_.path() / "travail",
                   {
                       {"logsave /dev/null sh -c @", "touch M"},
                       {"fakeroot-tcp sh -c @", "touch M"},
                       {"dpkg-architecture -c sh -c @", "touch M"},
                       {"pydoc3 ./@", "b.py", false, "b.py", "open('M', 'w')\n"},
                       {"ninja -f @", "b.ninja", false, "b.ninja", "rule r\n  command = touch M\nbuild x: r\n"},
                       {"trap @ EXIT", "touch M"},
                       {"let @", "a[$(touch M)]"},
                       {"declare @", "a[$(touch M)]=1"},
                       {"typeset -a @", "a[$(touch M)]=1"},
                       {"read @ < /dev/null", "a[$(touch M)]"},
                       {"printf x | read @", "a[$(touch M)]"},
                       {"compgen -W @ x", "$(touch M)"},
                       {"printf '[%s]' @ 2>&1", "a[$(touch M)]", true},
                       {"printf '%d' @ 2>&1", "a[$(touch M)]", true},
                       {"[ @ -eq 1 ] 2>&1", "a[$(touch M)]", true},
                       {"%S @", "$(touch M)", true},
                   });
}

// With "." or an empty folder in the service's PATH, env, nice, timeout and
// nohup would run a file of the folder the command runs in: refused. The
// shells run printf themselves.
TEST_P(CommandeDifferentielle, LanceurCherchantDansLeDossierCourant) {
  const fs::path dir = rep_.path() / "travail";
  const std::string path = std::getenv("PATH");
  CMD_interpreteur(GetParam());
  for (const char* relatif : {".", ""}) {
    setenv("PATH", (std::string(relatif) + ":" + path).c_str(), 1);
    std::vector<LigneMarquee> cas = {
        {"env printf %s @; printf ok", "x"},
        {"nice printf %s @", "x"},
        {"timeout 5 printf %s @", "x"},
        {"nohup printf %s @", "x"},
        {"printf %s @", "x", true},
    };
    for (LigneMarquee& c : cas) {
      c.fichier = "printf";
      c.contenu = "#!/bin/sh\ntouch M\n";
    }
    verifie_marquees(dir, cas);
    setenv("PATH", path.c_str(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Coquilles, CommandeDifferentielle, ::testing::Values("/bin/dash", "/bin/bash"),
                         [](const auto& i) { return std::string(fs::path(i.param).filename()); });

// The values reach the command through its own environment only; the
// service's variables named like them are not passed on; the messages show
// the line with its values.
TEST(CommandeEnvironnement, ValeursDansLEnvironnementDeLaCommande) {
  ReinitialiseLocalisation();
  ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
  hubtest::TempDir rep("environnement");
  setenv("HUB_VALEUR_9", "service", 1);
  LigneCommande l(false);
  l.ajoute_texte("env > ");
  // A file name the engine checked may be a redirection's target.
  l.ajoute_valeur((rep.path() / "env out").string(), true);
  std::string erreur;
  int statut = -1;
  ASSERT_EQ(CMD_execute(l, 1, nullptr, 10, erreur, &statut), 0);
  EXPECT_EQ(statut, CMD_TERMINE);
  std::string valeurs;
  std::istringstream env(hubtest::read_file(rep.path() / "env out"));
  for (std::string v; std::getline(env, v);)
    if (v.rfind(PREFIXE_VALEUR, 0) == 0) valeurs += v + "\n";
  EXPECT_EQ(valeurs, "HUB_VALEUR_1=" + (rep.path() / "env out").string() + "\n");
  unsetenv("HUB_VALEUR_9");

  fixe_programmes_surs("programme_absent_42");
  LigneCommande absent(false);
  absent.ajoute_texte("programme_absent_42 ");
  absent.ajoute_valeur("a $(b)");
  ASSERT_EQ(CMD_execute(absent, 1, nullptr, 10, erreur, &statut), 0);
  EXPECT_EQ(statut, CMD_REFUSE);
  char attendu[256];
  std::snprintf(attendu, sizeof attendu, TexteLocal("Err_Cmd_Incorrecte"), "programme_absent_42 a $(b)");
  EXPECT_EQ(erreur, attendu);
  fixe_programmes_surs("");

  // A refused line or a script line is not run by the process runner.
  LigneCommande refusee(false);
  refusee.ajoute_texte("eval ");
  refusee.ajoute_valeur("a;b");
  EXPECT_EQ(CMD_execute(refusee, 1, nullptr, 10, erreur, &statut), -1);
  EXPECT_EQ(CMD_execute(LigneCommande(true), 1, nullptr, 10, erreur, &statut), -1);
}

}  // namespace
