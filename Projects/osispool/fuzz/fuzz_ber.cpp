// The BER template decoder on any input, with every template of the
// presentation entity, the input cut into segments at a place the input
// chooses; repeated items read one at a time as the entity reads them.
#include <cstddef>
#include <cstdint>

#include "codec_ber.h"
#include "presentation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t coupe = data[0] % 8 + 1;
  Chaine c;
  for (size_t i = 1; i < size; i += coupe) c.ajoute(data + i, std::min(coupe, size - i));
  for (const GabaritBer* g : {&G_AARQ, &G_AARE, &G_LIBERATION, &G_CP, &G_CPA, &G_CPR, &G_ARU, &G_DONNEES}) {
    EnregistrementBer r;
    DecodeurBer d(*g, r, c);
    for (int n = 0; n < 100000 && d.suite() > 0; ++n) {
    }
  }
  uint8_t genre;
  int raison;
  bool avec;
  Chaine info, valeur;
  presentation_lit_liberation(c, genre, raison, avec, info);
  presentation_valeur(c, valeur);
  return 0;
}
