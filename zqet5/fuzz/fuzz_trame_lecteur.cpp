// libFuzzer target: any bytes as the answer of the serial card reader, read
// by the frame reader (device byte, length, data) with reads of 1 byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lecteur.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  auto lit = [&](uint8_t* b, int n, int) {
    int k = 0;
    while (k < n && pos < size) b[k++] = data[pos++];
    return k;
  };
  std::string d;
  const int r = lecteur_lit_trame(lit, size > 0 ? data[0] : 0x15, 10, d);
  if (r == 0 && (d.empty() || d.size() > 261)) __builtin_trap();
  return 0;
}
