// BER building blocks of the X.400 object layer: grammar entries, encoding
// elements with their headers, and the resumable table-driven reader that
// checks input against a class grammar.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Grammar entry: tag byte (0 matches any), flags, link.
struct ber_regle {
  uint8_t etiquette;
  uint8_t drapeaux;
  int16_t lien;
};
static_assert(sizeof(ber_regle) == 4);

enum : uint8_t {
  BER_SEQ = 0,
  BER_SET = 1,
  BER_DE = 2,       // SEQUENCE OF / SET OF
  BER_CHOIX = 3,
  BER_SCALAIRE = 4,
  BER_CHAINE = 5,
  BER_BITS = 6,
  BER_TOUT = 7,     // ANY
  BER_GENRE = 0x07,
  BER_STRUCTURE = 0x08,  // read through, not reported
  BER_PASSE = 0x10,      // unknown members are passed over
  BER_SUITE = 0x20,      // the next entry belongs to the same list
  BER_OPTION = 0x80,
};
// Length rules of scalar entries.
constexpr int16_t BER_LONG_BOOLEEN = -3, BER_LONG_NUL = -2, BER_LONG_ENTIER = -1;

// ---- Encoding ----

// An encoding element: header and value of one tag-length-value, chained.
// Value modes: 0 none, 1 bytes in memory, 2 + pool: a segment chain in that
// pool of the record store.
struct ber_element {
  uint32_t suivant = 0;        // element number (index + 1) in the session, 0 none
  int64_t total = 0;           // header + value + end-of-contents bytes
  int32_t fins = 0;            // end-of-contents pairs owed after this element
  uint8_t entete_longueur = 0;
  uint8_t entete[6] = {};
  int16_t mode = 0;
  int64_t valeur_longueur = 0;
  uint32_t chaine = 0;         // mode >= 2
  std::string octets;          // mode 1
};

// Elements of one encoding; numbers are indexes + 1.
struct ber_session {
  std::vector<ber_element> elements;
  uint32_t nouveau() {
    elements.emplace_back();
    return static_cast<uint32_t>(elements.size());
  }
  ber_element& operator[](uint32_t n) { return elements[n - 1]; }
};

// Lengths from this one up are written indefinite.
constexpr int64_t BER_LONG_INDEFINIE = 0x10000000;

void ber_entete(ber_session& s, uint8_t etiquette, int64_t longueur, uint32_t element, int16_t mode,
                uint32_t chaine);
int ber_entier(uint8_t sortie[5], int32_t valeur);
void ber_element_entier(ber_session& s, uint8_t etiquette, int32_t valeur, uint32_t element);

// Builds the element tree of one object from the chains placed at the
// grammar's entries (chaines has one slot per entry; taken slots are cleared).
// The first element of every chain carries the chain's total length.
// Returns the chain of the start entry (0 when nothing was placed).
uint32_t ber_assemble(ber_session& s, const ber_regle* grammaire, std::vector<uint32_t>& chaines, int debut);

// Writes the chain element by element: header bytes, value (bytes in memory
// through `octets`, a value held elsewhere through `valeur`), then two zero
// bytes per end-of-contents pair owed. 0, or -1 when a writer fails.
int ber_serialise(ber_session& s, uint32_t chaine, const std::function<bool(const void*, size_t)>& octets,
                  const std::function<bool(const ber_element&)>& valeur);

// Cuts the chain into groups so that the bytes held in memory leave it: a
// group runs up to the first element whose value is held elsewhere (or the
// last). `ecrit` is called first with the group's last element, the group's
// size and no bytes (it places that element's own value and end-of-contents
// pairs), then with the group's bytes in order (a negative size: that many
// zero bytes). The last element then stands for its group (header length 0,
// value the whole group). 0 with the first group's element, or -1 when the
// writer fails (the chain is left as it was before the failed group).
int ber_regroupe(ber_session& s, uint32_t* premier, uint32_t chaine,
                 const std::function<int(uint32_t element, int64_t taille, const void* octets)>& ecrit);

// ---- Decoding ----

constexpr int BER_CADRES_MAX = 32;

struct ber_cadre {
  uint8_t identifiant = 0;
  uint8_t nb_longueur = 0;   // further length bytes still to read
  uint8_t drapeaux = 0;      // BER_CADRE_*
  int32_t decompte = 0;      // length or scalar bytes still to read
  int16_t regle = -1;        // matched entry, -1 none
  int16_t curseur = -1;      // next member (sequence) or the entry's link
  int64_t longueur = 0;      // content length, -1 indefinite
  int64_t mot = 0;           // consumed / value / bytes still to pass over
};
enum : uint8_t {
  BER_CADRE_RAPPORTE = 1,
  BER_CADRE_SEGMENT = 2,
  BER_CADRE_DANS_TOUT = 4,
  BER_CADRE_FIN_CONTENU = 8,
  BER_CADRE_ENFANTS = 16,  // content read element by element
};

struct ber_contexte {
  int maximum = 21;          // open elements allowed
  int ouverts = 0;
  int etat = 0;
  const uint8_t* entree = nullptr;
  int64_t reste = 0;
  ber_cadre cadres[BER_CADRES_MAX];
  ber_cadre& courant() { return cadres[ouverts - 1]; }
};

int ber_lit(ber_contexte& c, const ber_regle* grammaire, int nb_regles, uint8_t* marques);
int ber_correspond(const ber_regle* grammaire, int nb_regles, uint8_t etiquette, int regle);
