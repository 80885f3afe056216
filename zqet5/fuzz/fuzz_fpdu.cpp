// libFuzzer target: any bytes as a received FPDU, through the frame and
// header checks and the PI decoding of the line client. The first byte
// chooses the frame check and the PI list's capacity.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zqet5_interne.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  EtatZqet5& z = zqet5();
  z.reglages.controle = data[0] % 3;
  const size_t capacite = 1 + data[0] / 3 % 24;
  z.recu.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  ParametrePI liste[24];
  if (z.recu.size() >= PESIT_TAILLE_ENTETE + (z.reglages.controle != 0 ? 2u : 0u)) {
    uint16_t code = 0;
    if (fpdu_traite(&code) == 0) fpdu_decode_pi(liste, capacite);
  }
  // The shared decoder alone, on the whole input.
  int pi = 0;
  pesit_decode_pi(data, size, liste, capacite, &pi);
  return 0;
}
