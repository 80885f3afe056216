// libFuzzer target: any bytes expanded as a "T" or "Z" stream (the first
// byte picks the method), block by block like the parts are read.
#include <cstddef>
#include <cstdint>

#include "tedeco_codage.h"

namespace {

class Rien : public TedSortie {
 public:
  int ecrit(const uint8_t*, size_t) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto codeur = ted_codeur((data[0] & 1) ? "Z" : "T", false);
  Rien sortie;
  for (size_t i = 1; i < size; i += 512) {
    const size_t n = size - i < 512 ? size - i : 512;
    if (codeur->code(data + i, n, sortie) != 0) return 0;
  }
  codeur->fin(sortie);
  return 0;
}
