// 10,000 look-ups in a 1 MB correspondence table (left to right, keys spread
// over the whole table): the interpreter's table look-up (which checks the
// file's size and time at every look-up and keeps the table indexed) against
// a plain std::unordered_map look-up of the same keys in the same run, and
// the first look-up of a table (read and indexed). Each figure is the median
// of BENCH_TABLES_TOURS runs (default 15) with its spread.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "banc.h"
#include "tables_trad.h"

namespace {

struct Mesure {
  double mediane, min, max;
};

template <class F>
Mesure mesure(int tours, F f) {
  std::vector<double> s;
  for (int i = 0; i < tours; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(s.begin(), s.end());
  return {s[s.size() / 2], s.front(), s.back()};
}

}  // namespace

int main() {
  const int tours = getenv("BENCH_TABLES_TOURS") ? atoi(getenv("BENCH_TABLES_TOURS")) : 15;
  constexpr int NB_RECHERCHES = 10000;
  const std::string chemin = "/tmp/bench_tables_" + std::to_string(getpid()) + ".txt";

  // About 1 MB of "CODE0000123;Libelle du code 123 ...\r\n" lines.
  std::vector<std::pair<std::string, std::string>> lignes;
  std::string texte;
  for (int i = 0; texte.size() < 1000000; ++i) {
    char g[32], d[64];
    std::snprintf(g, sizeof g, "CODE%07d", i);
    std::snprintf(d, sizeof d, "Libelle du code %d de la table", i);
    lignes.emplace_back(g, d);
    texte += std::string(g) + ";" + d + "\r\n";
  }
  std::ofstream(chemin, std::ios::binary) << texte;
  std::unordered_map<std::string, std::string> reference(lignes.begin(), lignes.end());

  std::mt19937 alea(42);
  std::vector<std::string> cles;
  for (int i = 0; i < NB_RECHERCHES; ++i) cles.push_back(lignes[alea() % lignes.size()].first);

  std::size_t controle = 0;
  std::string valeur;
  const Mesure table = mesure(tours, [&] {
    for (const std::string& c : cles)
      if (cherche_dans_table(chemin, c, true, valeur) == 0) controle += valeur.size();
  });
  const Mesure hash = mesure(tours, [&] {
    for (const std::string& c : cles) {
      auto it = reference.find(c);
      if (it != reference.end()) {
        valeur = it->second;
        controle += valeur.size();
      }
    }
  });
  const Mesure chargement = mesure(tours, [&] {
    oublie_tables_trad();
    if (cherche_dans_table(chemin, cles[0], true, valeur) == 0) controle += valeur.size();
  });
  unlink(chemin.c_str());

  auto us = [](double s) { return s * 1e6 / NB_RECHERCHES; };
  std::printf("table de %zu octets, %zu lignes, %d recherches, %d tours (controle %zu)\n", texte.size(),
              lignes.size(), NB_RECHERCHES, tours, controle);
  std::printf("recherche en table      : %.3f us/recherche (min %.3f, max %.3f)\n", us(table.mediane), us(table.min),
              us(table.max));
  std::printf("hash en memoire (base)  : %.3f us/recherche (min %.3f, max %.3f)\n", us(hash.mediane), us(hash.min),
              us(hash.max));
  // A look-up checks the file on disk (one stat) before its hash look-up.
  std::printf("rapport table / base    : %.1f (objectif <= 100)\n", table.mediane / hash.mediane);
  banc::ratio("correspondence table look-up / in-memory hash", table.mediane / hash.mediane, "<=", 100);
  std::printf("premiere recherche      : %.2f ms (lecture et index; min %.2f, max %.2f)\n", chargement.mediane * 1e3,
              chargement.min * 1e3, chargement.max * 1e3);
  return 0;
}
