// TEDECO file coder: compacts a file into numbered parts ("T" run-length,
// "Z" 12-bit dictionary, any other method a plain copy) and expands the
// parts back. Both compacted forms are the partners' wire formats.
//
// Files are named from a base name (directory included) and an extension:
// the source "base.in", the parts "base.s01" to "base.s99", the expanded
// file "base.out". The coders take blocks of 512 bytes and hand over blocks
// of at most 1536 bytes (plus the strings of two "Z" codes); files are read
// and written through 64 KiB buffers, so memory does not grow with the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Return codes (also reported by the TEDECO exchanges).
inline constexpr int TED_OK = 0;
inline constexpr int TED_CODE_HORS_DICO = 99;     // a dictionary code out of range
inline constexpr int TED_FLUX_INVALIDE = 301;     // compacted data that cannot be expanded
inline constexpr int TED_TAILLE_DIFFERENTE = 302; // expanded size differs from the announced one
inline constexpr int TED_ECHAPPEMENT_V = 630;     // format "V": bad escape
inline constexpr int TED_ENREG_LONG_V = 631;      // format "V": record too long
inline constexpr int TED_TAILLE_M = 632;          // format "M": size not a multiple of the record length
inline constexpr int TED_TROP_PARTIES = 633;      // more than 99 parts
inline constexpr int TED_ALLOCATION = 650;
inline constexpr int TED_OUVERTURE = 651;         // source or part cannot be opened
inline constexpr int TED_LECTURE = 652;
inline constexpr int TED_CREATION = 653;          // part or expanded file cannot be created
inline constexpr int TED_ECRITURE = 654;

inline constexpr int TED_NB_MAX_PARTIES = 99;

// Path of part n (1 to 99) of a base name: "base.sNN".
std::string ted_nom_partie(const std::string& base, int partie);

// Compacts "base.in" into parts of at most taille_max_partie bytes. The
// kind "E" forces the format "O"; format "V" checks the CR LF records
// (0xFF escapes) against the record length, format "M" checks that the
// size is a multiple of it. On 0 the source size is given as "%010ld" and
// the number of parts as "%02d".
int ted_compacte(const std::string& base, const std::string& methode, const std::string& format,
                 const std::string& nature, const std::string& lg_enreg, int64_t taille_max_partie,
                 std::string& taille_source, std::string& nb_parties);

// Joins parts 1 to nb_parties of base, expands them into "base.out" and
// checks the written size against the announced one: 302 as soon as the
// expansion would pass it (nothing is written beyond), or at the end when
// it falls short.
int ted_decompacte(const std::string& base, const std::string& methode, const std::string& taille_annoncee,
                   const std::string& nb_parties);

// Stream coders, for the two functions above, the fuzz target and the
// benchmark. A coder is fed blocks and hands full output blocks to the sink;
// it returns 0 or a code of the table.
class TedSortie {
 public:
  virtual ~TedSortie() = default;
  // 0 or a code (653, 654, 633).
  virtual int ecrit(const uint8_t* octets, size_t n) = 0;
};

class TedCodeur {
 public:
  virtual ~TedCodeur() = default;
  virtual int code(const uint8_t* bloc, size_t n, TedSortie& sortie) = 0;
  // End of the input: what waits is written and the last block handed over.
  virtual int fin(TedSortie& sortie) = 0;
};

// Factories; they throw std::bad_alloc when memory is short.
// compacte: true for the compactor of the method, false for its expander.
std::unique_ptr<TedCodeur> ted_codeur(const std::string& methode, bool compacte);
