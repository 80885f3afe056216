// What the benchmarks that drive zqet5.so share: its functions as the
// programs load them, and a source file of text-like records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "zqet5.h"

namespace bancligne {

struct Client {
  ZQET5_param_pad_t pad;
  ZQET5_connecte_ip_t connecte;
  ZQET5_deconnecte_t deconnecte;
  ZQET5_envoie_fichier_t envoie;
  ZQET5_recoit_fichier_t recoit;
};

// Writes nb records of `longueur` bytes of text-like data with runs of
// blanks.
inline void ecrit_source(const std::filesystem::path& chemin, int64_t nb, int longueur) {
  std::string rec(static_cast<size_t>(longueur), ' ');
  for (int i = 0; i < longueur; ++i) rec[i] = static_cast<char>(i % 80 < 60 ? 'A' + i % 26 : ' ');
  std::string bloc;
  for (int i = 0; i < 256; ++i) bloc += rec;
  FILE* f = std::fopen(chemin.c_str(), "wb");
  if (f == nullptr) return;
  for (int64_t k = 0; k < nb; k += 256)
    std::fwrite(bloc.data(), 1, static_cast<size_t>(std::min<int64_t>(256, nb - k)) * longueur, f);
  std::fclose(f);
}

}  // namespace bancligne
