// Regular-expression slots: compiled patterns kept in numbered pattern slots,
// the named groups of a match kept in numbered result slots, so that callers
// handle small numbers and read values by group name, for example
// NUM_PROC from "^.*-(?P<NUM_PROC>[0-9]+)$".
//
// Option bits are those stored in configuration, with their historical PCRE
// values; they are translated to PCRE2 here. Their names carry REG_OPT_ so as
// not to meet the POSIX <regex.h> macros (REG_EXTENDED, REG_NOTBOL...).
// Subjects are bytes (Windows-1252), never UTF-8 unless REG_OPT_UTF8 is asked.
//
// Last error: a code and a localised text (at most 259 characters) shared by
// every slot, read with REG_erreur:
//   10 Err_Reg_Compil      the pattern does not compile (also: unknown option
//                          bits, more than REG_NB_GROUPES named groups, or a
//                          pattern slot outside the table)
//   11 Err_Reg_NoCompil    REG_exec on a pattern slot that is not in use (or
//                          outside the table)
//   12 Err_Reg_NoResultat  no match (REG_exec_all: code only, empty text)
//   13 Err_Reg_Syntaxe     any other match error (unknown match option bits)
//   14 Err_Reg_Resultat    more than 99 groups in the match (argument 99 for
//                          REG_exec, -1 for REG_exec_all)
//   15 Err_Reg_NoExiste    REG_valeur on a result slot not in use, or any
//                          call with a result slot outside the table
//   17 Err_Reg_NoVal       REG_valeur on a result slot without named group
//   18 Err_Reg_NoName      REG_valeur with a name the slot lacks (argument:
//                          the name); REG_exec_all on a pattern slot without
//                          compiled pattern or outside the table (text of
//                          Err_Reg_NoExiste)
//
// Module state per process, no lock: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int REG_NB_MOTIFS = 200;       // pattern slots 0..199
constexpr int REG_NB_RESULTATS = 20;     // result slots 0..19
constexpr int REG_NB_GROUPES = 20;       // named groups kept per result slot
constexpr size_t REG_TAILLE_NOM = 255;   // characters of a group name
constexpr size_t REG_TAILLE_VALEUR = 1024;      // characters of a value (REG_exec)
constexpr size_t REG_TAILLE_VALEUR_ALL = 255;   // characters of a value (REG_exec_all)
constexpr size_t REG_TAILLE_ERREUR = 259;       // characters of the error text

// Error codes.
constexpr int32_t REG_ERR_COMPIL = 10;
constexpr int32_t REG_ERR_NOCOMPIL = 11;
constexpr int32_t REG_ERR_NORESULTAT = 12;
constexpr int32_t REG_ERR_SYNTAXE = 13;
constexpr int32_t REG_ERR_RESULTAT = 14;
constexpr int32_t REG_ERR_NOEXISTE = 15;
constexpr int32_t REG_ERR_NOVAL = 17;
constexpr int32_t REG_ERR_NONAME = 18;

// Option bits as stored in configuration (historical PCRE values).
// Compile options:
constexpr int32_t REG_OPT_CASELESS = 0x00000001;
constexpr int32_t REG_OPT_MULTILINE = 0x00000002;
constexpr int32_t REG_OPT_DOTALL = 0x00000004;
constexpr int32_t REG_OPT_EXTENDED = 0x00000008;
constexpr int32_t REG_OPT_ANCHORED = 0x00000010;        // compile and match
constexpr int32_t REG_OPT_DOLLAR_ENDONLY = 0x00000020;
constexpr int32_t REG_OPT_EXTRA = 0x00000040;           // always on with PCRE2
constexpr int32_t REG_OPT_UNGREEDY = 0x00000200;
constexpr int32_t REG_OPT_UTF8 = 0x00000800;
constexpr int32_t REG_OPT_NO_AUTO_CAPTURE = 0x00001000;
constexpr int32_t REG_OPT_NO_UTF8_CHECK = 0x00002000;   // compile and match
constexpr int32_t REG_OPT_AUTO_CALLOUT = 0x00004000;
constexpr int32_t REG_OPT_NEVER_UTF = 0x00010000;
constexpr int32_t REG_OPT_NO_AUTO_POSSESS = 0x00020000;
constexpr int32_t REG_OPT_FIRSTLINE = 0x00040000;
constexpr int32_t REG_OPT_DUPNAMES = 0x00080000;
constexpr int32_t REG_OPT_NEWLINE_CR = 0x00100000;      // newline field (3 bits)
constexpr int32_t REG_OPT_NEWLINE_LF = 0x00200000;
constexpr int32_t REG_OPT_NEWLINE_CRLF = 0x00300000;
constexpr int32_t REG_OPT_NEWLINE_ANY = 0x00400000;
constexpr int32_t REG_OPT_NEWLINE_ANYCRLF = 0x00500000;
constexpr int32_t REG_OPT_BSR_ANYCRLF = 0x00800000;
constexpr int32_t REG_OPT_BSR_UNICODE = 0x01000000;
constexpr int32_t REG_OPT_JAVASCRIPT_COMPAT = 0x02000000;
constexpr int32_t REG_OPT_NO_START_OPTIMIZE = 0x04000000;
constexpr int32_t REG_OPT_UCP = 0x20000000;
// Match options:
constexpr int32_t REG_OPT_NOTBOL = 0x00000080;
constexpr int32_t REG_OPT_NOTEOL = 0x00000100;
constexpr int32_t REG_OPT_NOTEMPTY = 0x00000400;
constexpr int32_t REG_OPT_PARTIAL_SOFT = 0x00008000;
constexpr int32_t REG_OPT_PARTIAL_HARD = 0x08000000;
constexpr int32_t REG_OPT_NOTEMPTY_ATSTART = 0x10000000;

// Compiles pattern into a pattern slot (released first when in use) with the
// compile options. 0; -1 with code 10 (the slot is then free).
int REG_compil(int motif, const char* pattern, int32_t options);

// Releases a pattern slot: no pattern, options 0, not in use.
void REG_libere(int motif);

// Matches the first length bytes of subject once, from its start, and keeps
// the named groups (name and value, value cut to 1024 characters, empty for a
// group that did not take part) in a result slot. Returns the number of named
// groups stored (0 when the pattern has none), or -1 (the result slot is then
// cleared; codes 11 to 15).
int REG_exec(int resultat, int motif, const char* subject, int length,
             int32_t options);

// Next match at or after *offset. Returns the number of named groups stored
// (values cut to 255 characters) and moves *offset to the end of the match;
// 0 when the match ends where *offset stood (an empty match: stop or move
// on); -1 when there is no further match (code 12; when *offset had reached
// length it is set back to 0); -2 on error (the result slot is cleared).
int REG_exec_all(int resultat, int motif, const char* subject, int length,
                 int32_t options, int* offset);

// Clears a result slot: not in use, count and options 0, names and values
// empty.
void REG_raz(int resultat);

// Copies the value of the named group (name compared exactly, case included)
// into out, at most size - 1 bytes and a terminator. 0, or -1 with code 15,
// 17 or 18.
int REG_valeur(int resultat, const char* name, char* out, size_t size);
int REG_valeur(int resultat, const char* name, std::string& out);

// Copies the last error text into out (at most size - 1 bytes) and returns
// the last error code.
int32_t REG_erreur(char* out, size_t size);
int32_t REG_erreur(std::string& out);

// Releases every pattern, clears every result slot and the last error.
// For tests and program end.
void REG_reinitialise();
