// Assembler of format descriptions (".sto") and rule files (".tro") from a
// readable text, for the tests, the benchmarks and developers who make
// fixtures. The production files come from a compiler outside the system;
// this tool only writes the same binary layout.
//
// Common syntax: one item per line; '#' starts a comment; words are split at
// blanks; "quoted texts" take the escapes \r \n \t \0 \\ \" and \xHH;
// numbers are decimal or 0x hexadecimal; "octets 4F 0A ..." places raw bytes
// where it stands (to make damaged files).
//
// Description:
//   groupe <id> <status> <max>       a group; its children follow, up to "fin"
//   fin
//   segment <id> <status> <max>      a segment; its elements follow
//   element <type> <class> <length> <status> <usage> [cte "<value>"]
//           [paire "<release>" "<separator>"]...
// status 'O' is mandatory (any other letter optional), max 0 is unlimited;
// type, class, status and usage are single characters ('-' writes a zero
// byte).
//
// Rules, one instruction a line, "<name>:" a label, "@<name>" a jump to it:
//   syntaxe <var|aucun> "<set>"        descend  monte
//   suivant <id> @l   precedent <id> @l   va @l
//   ecrit_elem <elem> <fmt>   ecrit_var <var> <fmt>   ecrit_lit "<t>" <fmt>
//   ecrit_date "<pattern>"    erreur_lit <code> "<t>"  erreur_var <code> <var>
//   declare <var> <type> ["<node>"]    image <var> "<picture>"
//   affecte_elem <var> <op> <elem> <fmt>     affecte_var <var> <op> <var> <fmt>
//   affecte_lit <var> <op> "<t>" <fmt>       affecte_date <var> <op> "<p>" <fmt>
//   test_elem <elem> <cmp> "<t>" <fmt> @l    test_var_elem <var> <cmp> <elem> <fmt> @l
//   test_var_var <var> <cmp> <var> <fmt> @l  test_var_lit <var> <cmp> "<t>" <fmt> @l
//   ouvre <var>   ajoute <var>
//   coupe_elem <a> <b> <elem> <pos> @l       coupe_var <a> <b> <c> <pos> @l
//   table <opcode> <T> <K> <R> @l    lookup 60, 71..81: T a "text" or a var,
//                                    K a "text", an elem or a var by opcode
//   xml   document "<name>" @l   document_var <var> @l
//   attribut_lit <var> "<attr>" "<t>" <fmt>   attribut_var <var> "<attr>" <var> <fmt>
//   python "<script>" <var> @l   python_var <var> <var> @l
// In XML mode the node id of suivant/precedent and the elem of ecrit_elem,
// affecte_elem, test_elem, test_var_elem and coupe_elem are "quoted" names.
// <fmt> is "-" (no format) or: fmt "<left trim>" "<right trim>" <mode G|D|E|-> "<fill>" <length>
// <op> is = + - x /; <cmp> is = > < != >= <=.
#pragma once

#include <string>

namespace trad_asm {

// Each returns true and the binary, or false and "line N: cause".
bool assemble_description(const std::string& source, std::string& binaire, std::string& erreur);
bool assemble_regles(const std::string& source, std::string& binaire, std::string& erreur);
// One element description from the words after "element" (no end byte).
bool assemble_element(const std::string& texte, std::string& binaire, std::string& erreur);

// Reads source, writes the binary to destination; false with the cause.
bool assemble_fichier(bool description, const std::string& source, const std::string& destination,
                      std::string& erreur);

}  // namespace trad_asm
