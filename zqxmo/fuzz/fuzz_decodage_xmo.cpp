// libFuzzer target: any bytes decoded as data types 1 and 3 (the first
// byte picks the type and the record length), cut into blocks of 128 bytes
// like the line delivers them, the last one with the end flag.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zqxmo_interne.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  DecodeurXmo d;
  d.raz((data[0] & 1) != 0 ? '3' : '1', 1 + (data[0] >> 1) * 8);
  const std::string octets(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string sortie;
  for (size_t i = 0; i < octets.size() || i == 0; i += 128) {
    const bool fin = i + 128 >= octets.size();
    if (d.decode(octets.substr(i, 128), fin, sortie) != 0) break;
    if (sortie.size() > 1 << 20) sortie.clear();
    if (fin) break;
  }
  return 0;
}
