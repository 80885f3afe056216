// Table-driven BER codec of the presentation entity (X.690). A template is
// an array of ber_regle entries mirroring an ASN.1 type (the entry format and
// flags are those of the X.400 object layer); a value record holds one value
// per entry, by index. The encoder writes a record into a buffer chain,
// linking large contents rather than copying them; the decoder walks a chain
// segment by segment without flattening it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ber.h"
#include "tampon.h"

// Contents given with this length (or longer) are written in the indefinite
// form, and so is every element that encloses them.
inline constexpr size_t BER_MARQUE_INDEFINIE = 65536;
// Constructed elements open at once in a decoded PDU.
inline constexpr int BER_PROFONDEUR_MAX = 32;

// Results of the decoder besides 0 (decoded) and a positive entry index (one
// item of a repeated member delivered, call again).
inline constexpr int BER_MEMOIRE = -1;
inline constexpr int BER_MALFORME = -2;

struct GabaritBer {
  const ber_regle* regles;
  int nombre;
};

struct ValeurBer {
  bool present = false;
  int32_t entier = 0;   // INTEGER; for a CHOICE, the alternative's index
  Chaine octets;        // contents of a string or raw entry; for a structured
                        // entry (encoder), its members already encoded
  bool longueur_inconnue = false;  // encoder: write as of unknown length
};
using EnregistrementBer = std::vector<ValeurBer>;

inline EnregistrementBer ber_enregistrement(const GabaritBer& g) {
  return EnregistrementBer(static_cast<size_t>(g.nombre));
}
inline void ber_entier(EnregistrementBer& e, int i, int32_t v) {
  e[static_cast<size_t>(i)].present = true;
  e[static_cast<size_t>(i)].entier = v;
}
inline void ber_octets(EnregistrementBer& e, int i, Chaine c, bool inconnue = false) {
  e[static_cast<size_t>(i)].present = true;
  e[static_cast<size_t>(i)].octets = std::move(c);
  e[static_cast<size_t>(i)].longueur_inconnue = inconnue;
}

// Length octets of a definite length below the indefinite mark.
std::string ber_longueur(size_t n);

// Encodes the record; false when memory ran out (nothing to send).
bool ber_encode(const GabaritBer& g, const EnregistrementBer& valeurs, Chaine& sortie);

class DecodeurBer {
 public:
  // The record is sized to the template and cleared; the input must live as
  // long as the decoder.
  DecodeurBer(const GabaritBer& g, EnregistrementBer& valeurs, const Chaine& entree);
  // 0 decoded; > 0 the index of the entry of which one item of a repeated
  // member was just delivered (read it, then call again); BER_MEMOIRE;
  // BER_MALFORME for an encoding that is malformed or does not match.
  int suite();

 private:
  struct Cadre {
    int regle;        // entry whose contents are read
    int genre;        // its kind
    int64_t fin;      // end position, -1 indefinite
    int curseur;      // SEQUENCE: next member that may come
  };
  int correspond(int regle, uint8_t etiquette, int profondeur) const;
  int membre(Cadre& c, uint8_t etiquette);
  int en_tete(uint8_t& etiquette, int64_t& longueur, bool* numero_long = nullptr);
  int saute_contenu(int64_t longueur, int profondeur);
  int ferme();
  void efface(int regle, int profondeur);
  bool complet(int regle) const;

  const GabaritBer& g_;
  EnregistrementBer& v_;
  const Chaine& entree_;
  CurseurChaine c_;
  std::vector<Cadre> pile_;
  bool commence_ = false;
  bool fini_ = false;
};

// Decodes to the end, every repeated item but the last being dropped.
int ber_decode(const GabaritBer& g, EnregistrementBer& valeurs, const Chaine& entree);
