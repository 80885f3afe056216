// libFuzzer target: any bytes read as frames of the front end, with and
// without the checksum and the extra byte; each good frame's data is
// decompressed too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "frontal_interne.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ReglagesFrontal r;
  r.securite = (data[0] & 1) != 0;
  r.car_envoi = data[0] & 2;
  r.lg_max = (data[0] & 4) != 0 ? 4096 : 16;
  size_t pos = 1;
  const LecteurOctets lire = [&](char* t, int n, int) {
    const size_t k = std::min(static_cast<size_t>(n), size - pos);
    std::memcpy(t, data + pos, k);
    pos += k;
    return static_cast<int>(k);
  };
  Trame t;
  while (pos < size) {
    const int rc = pesf_lit_trame(lire, r, t);
    if (rc == TRAME_RIEN) break;
    std::string d;
    if (rc == TRAME_OK) pesf_decomprime(t.donnees, d);
  }
  std::string d;
  pesf_decomprime(std::string(reinterpret_cast<const char*>(data), size), d);
  return 0;
}
