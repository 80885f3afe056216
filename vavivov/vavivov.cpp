#include "vavivov.h"

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// One loaded file. Entries are kept in a map from key to text; the first
// line of a key wins, as a walk of the file from its top would find it.
// Map nodes never move, so the texts handed out stay put.
struct Table {
  std::unordered_map<std::string, std::string> textes;
};

// Table heads and the index of the last table loaded (-1: none yet).
std::vector<std::unique_ptr<Table>> g_tables;
int g_compteur = -1;

struct Fichier {
  FILE* f;
  ~Fichier() {
    if (f) std::fclose(f);
  }
};

// Reads one piece: up to and including '\n', at most VAVIVOV_TAILLE_MORCEAU
// characters. False at end of file with nothing read.
bool lit_morceau(FILE* f, std::string& morceau) {
  morceau.clear();
  int c;
  while (morceau.size() < VAVIVOV_TAILLE_MORCEAU && (c = std::getc(f)) != EOF) {
    morceau.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !morceau.empty();
}

}  // namespace

extern "C" int ChargementFichierLocalisation(const char* path) {
  if (!path) return g_compteur;
  Fichier fichier{std::fopen(path, "r")};
  if (!fichier.f) return g_compteur;

  std::unique_ptr<Table> table;
  std::string ligne;
  while (lit_morceau(fichier.f, ligne)) {
    if (ligne[0] == '#') continue;
    while (!ligne.empty() && (ligne.back() == '\r' || ligne.back() == '\n')) ligne.pop_back();
    if (ligne.empty()) continue;
    const size_t egal = ligne.find('=');
    if (egal == std::string::npos) continue;
    if (egal > VAVIVOV_TAILLE_CLE_MAX) continue;
    if (!table) table = std::make_unique<Table>();
    table->textes.try_emplace(ligne.substr(0, egal), ligne.substr(egal + 1));
  }
  if (!table) return g_compteur;

  ++g_compteur;
  if (g_tables.size() <= static_cast<size_t>(g_compteur)) g_tables.resize(g_compteur + 1);
  g_tables[g_compteur] = std::move(table);
  return g_compteur;
}

extern "C" const char* TexteLocal(const char* key) {
  if (!key || g_tables.empty() || !g_tables[0]) return "";
  const auto& textes = g_tables[0]->textes;
  auto it = textes.find(key);
  return it == textes.end() ? "" : it->second.c_str();
}

extern "C" void LibereMemLocalisation(int index) {
  if (index < 0 || static_cast<size_t>(index) >= g_tables.size()) return;
  g_tables[index].reset();
}

extern "C" void ReinitialiseLocalisation(void) {
  g_tables.clear();
  g_compteur = -1;
}
