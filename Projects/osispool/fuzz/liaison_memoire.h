// A link held in memory for the fuzz targets: writes are dropped, reads are
// what the target hands to the network entity.
#pragma once

#include <cstring>

#include "pile_osi.h"

struct LiaisonMemoire : Liaison {
  uint8_t* tampon = nullptr;
  size_t taille = 0;
  void ouvre() override {}
  void ferme() override {}
  void demande_lecture(uint8_t* t, size_t n) override {
    tampon = t;
    taille = n;
  }
  void ecrit(const uint8_t*, size_t) override {}
  // Hands up to n bytes to the network entity as one read; false when no
  // read is pending (the connection is gone).
  bool lit(PileOsi& p, const uint8_t* d, size_t n) {
    if (!tampon) return false;
    n = std::min(n, taille);
    std::memcpy(tampon, d, n);
    tampon = nullptr;
    p.reseau.lien_lu(n);
    return true;
  }
};

inline const uint8_t kCcFuzz[] = {3, 0, 0, 11, 6, 0xD0, 0, 1, 0x42, 0x42, 0};
