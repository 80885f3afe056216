// Helpers of the fax tests: pages decoded by netpbm's g3topbm and by
// libtiff's fax2tiff (independent T.4 decoders), bitmaps made by netpbm.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace faxtest {

namespace fs = std::filesystem;

inline constexpr int OCTETS_LIGNE = 216;  // 1728 pixels

// Rows of a raw PBM (P4) image; empty when it is not one.
struct Image {
  int largeur = 0, hauteur = 0;
  std::vector<std::string> rangs;
};

inline Image lit_pbm(const std::string& octets) {
  Image im;
  std::istringstream in(octets);
  std::string magie;
  in >> magie;
  if (magie != "P4") return im;
  auto nombre = [&in]() {
    int n = 0;
    in >> std::ws;
    while (in.peek() == '#') {
      std::string c;
      std::getline(in, c);
      in >> std::ws;
    }
    in >> n;
    return n;
  };
  im.largeur = nombre();
  im.hauteur = nombre();
  in.get();
  const size_t pas = static_cast<size_t>((im.largeur + 7) / 8);
  for (int r = 0; r < im.hauteur; ++r) {
    std::string rang(pas, '\0');
    in.read(rang.data(), static_cast<std::streamsize>(pas));
    im.rangs.push_back(rang);
  }
  return im;
}

// Coded lines decoded by g3topbm.
inline Image decode_g3topbm(const fs::path& dossier, const std::string& g3) {
  hubtest::write_file(dossier / "page.g3", g3);
  std::string pbm;
  hubtest::run("g3topbm '" + (dossier / "page.g3").string() + "' 2>/dev/null", &pbm);
  return lit_pbm(pbm);
}

// The same by fax2tiff (bits most significant first), back to PBM by
// netpbm's tifftopnm; a PNG beside it for whoever looks at the test folder.
inline Image decode_fax2tiff(const fs::path& dossier, const std::string& g3, const std::string& nom = "page") {
  const fs::path g = dossier / (nom + ".g3"), t = dossier / (nom + ".tif");
  hubtest::write_file(g, g3);
  if (hubtest::run("fax2tiff -M -1 -o '" + t.string() + "' '" + g.string() + "' >/dev/null 2>&1") != 0) return {};
  std::string pbm;
  hubtest::run("tifftopnm '" + t.string() + "' 2>/dev/null", &pbm);
  hubtest::write_file(dossier / (nom + ".pbm"), pbm);
  hubtest::run("pnmtopng '" + (dossier / (nom + ".pbm")).string() + "' > '" + (dossier / (nom + ".png")).string() +
               "' 2>/dev/null");
  return lit_pbm(pbm);
}

// A pixel row of n pixels completed with white to 1728.
inline std::string rang_fax(const std::string& pixels, int n) {
  std::string r(OCTETS_LIGNE, '\0');
  for (int i = 0; i < n; ++i)
    if (static_cast<unsigned char>(pixels[static_cast<size_t>(i / 8)]) >> (7 - i % 8) & 1)
      r[static_cast<size_t>(i / 8)] = static_cast<char>(r[static_cast<size_t>(i / 8)] | 1 << (7 - i % 8));
  return r;
}

inline bool pixel(const std::string& rang, int i) {
  return static_cast<unsigned char>(rang[static_cast<size_t>(i / 8)]) >> (7 - i % 8) & 1;
}

// A PBM image (1 = black) as text for netpbm.
inline std::string pbm(int largeur, const std::vector<std::string>& rangs) {
  std::string s = "P4\n" + std::to_string(largeur) + " " + std::to_string(rangs.size()) + "\n";
  for (const auto& r : rangs) s += r;
  return s;
}

}  // namespace faxtest
