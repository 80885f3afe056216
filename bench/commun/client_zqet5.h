// What the benchmarks that drive zqet5.so share: its functions as the
// programs load them (from ZQET5_REPERTOIRE), and a source file of
// text-like records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bibliotheque.h"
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

// zqet5.so loaded and its session options set (plain TCP, no PAD); false
// with the reason printed.
inline bool charge_client(Client& c) {
  LIB_repertoire(ZQET5_REPERTOIRE);
  std::string version, erreur;
  if (LIB_charge("zqet5", version, erreur) != 0) {
    std::printf("zqet5: %s\n", erreur.c_str());
    return false;
  }
  c = Client{reinterpret_cast<ZQET5_param_pad_t>(LIB_fonction("zqet5", "param_pad", erreur)),
             reinterpret_cast<ZQET5_connecte_ip_t>(LIB_fonction("zqet5", "connecte_ip", erreur)),
             reinterpret_cast<ZQET5_deconnecte_t>(LIB_fonction("zqet5", "deconnecte", erreur)),
             reinterpret_cast<ZQET5_envoie_fichier_t>(LIB_fonction("zqet5", "envoie_fichier", erreur)),
             reinterpret_cast<ZQET5_recoit_fichier_t>(LIB_fonction("zqet5", "recoit_fichier", erreur))};
  char libelle[ZQET5_TAILLE_LIBELLE];
  c.pad("", "", 0, 0, 0, 2, libelle);
  return true;
}

}  // namespace bancligne
