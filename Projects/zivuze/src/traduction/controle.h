// Checks of single data elements: character class, length discipline
// (constant, fixed, bounded, variable or dependent on a length field) and
// delimiters (separators that end an element, release sequences that make
// the next characters literal). Module LEC.
#pragma once

#include <cstddef>
#include <bitset>
#include <cstdint>
#include <string_view>
#include <vector>

// Longest element and longest pair table of a description; a value buffer
// holds one more byte (a fixed element may run one character over).
inline constexpr int LONGUEUR_MAX_ELEMENT = 601;
inline constexpr int TAILLE_MAX_PAIRES = 601;
inline constexpr int TAILLE_VALEUR = 602;

// One delimiter pair: a release sequence, then a separator (either may be
// empty, and an empty one never matches).
struct PaireDelimiteurs {
  std::string_view liberation;
  std::string_view separateur;
};

// An element description as a format description holds it. The views point
// into the description's bytes, which outlive it.
struct DescElement {
  uint8_t type = '3';      // character class
  uint8_t classe = 'V';    // 'F' fixed, 'B' bounded, other variable
  bool constante = false;  // the element is the constant `valeur`
  uint16_t longueur = 0;
  std::string_view valeur;  // the constant's bytes
  uint8_t statut = 0;       // 'O' mandatory
  uint8_t usage = 0;        // 'I' tested only, 'U' kept, E D O R 1..5 captured
  std::vector<PaireDelimiteurs> paires;
  std::bitset<256> premiers;  // first bytes of the pairs' sequences
};

// Reads one element description at p (n bytes left, the 0xFF end byte not
// included): 0 and *lu the bytes it takes, or 90 when it is cut short, a
// length or pair table is over 601 or the pair table does not hold its pairs.
int lit_desc_element(const uint8_t* p, size_t n, DescElement& desc, size_t* lu);

// Checks the element at data (dispo bytes available). value (TAILLE_VALEUR
// bytes) receives the value, *lg its length, *consomme the input bytes the
// element takes. 0, 15 (more data needed; nothing consumed), or 30 to 38.
int controle_donnee(const uint8_t* data, size_t dispo, const DescElement& desc,
                    uint8_t* valeur, int* lg, int* consomme);
// The same, but an error reports in *consomme where it lies: the bytes
// examined up to it, or for a too long element the place just past the next
// separator, so that reading can go on.
int controle_donnee_resync(const uint8_t* data, size_t dispo, const DescElement& desc,
                           uint8_t* valeur, int* lg, int* consomme);

// The dependent length shared by all checks of the process.
uint16_t longueur_dependante();
void pose_longueur_dependante(uint16_t n);

// 1 when the byte is accepted by the class, with *stocke the byte kept.
int classe_caractere(uint8_t type, uint8_t c, uint8_t* stocke);
