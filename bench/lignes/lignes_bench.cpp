// Coding then decoding of a 100 MB statement-like text (records of 120
// bytes) by XMO data types 1 and 3 and by the front end's compression,
// each against `gzip -1` then `gunzip` of the same file in the same run,
// runs alternated; what comes back must equal the text. Medians and spreads
// of BENCH_LIGNES_TOURS runs (10); goal: speed ratio (gzip time / ours)
// >= 1.0 for each.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "banc.h"
#include "frontal_interne.h"
#include "testsupport.h"
#include "zqxmo_interne.h"

namespace {

constexpr size_t LONGUEUR = 120;
constexpr size_t TOTAL = 100u << 20;

std::vector<std::string> releve() {
  std::vector<std::string> a;
  a.reserve(TOTAL / LONGUEUR);
  char l[LONGUEUR + 1];
  for (size_t i = 0; a.size() * LONGUEUR < TOTAL; ++i) {
    std::snprintf(l, sizeof l, "04%05zu%-8s%6zu   %-31s%014zu  %011zuE  %-24s", i % 30000, "EUR",
                  i % 997 * 11, i % 5 ? "VIREMENT SEPA RECU" : "PRELEVEMENT FRAIS TENUE COMPTE",
                  i * 7919 % 100000000, i * 104729 % 100000000, i % 3 ? "REF CLIENT" : "");
    std::string s(l);
    s.resize(LONGUEUR, ' ');
    a.push_back(s);
  }
  return a;
}

// The coded stream and the decoded text live in buffers allocated and
// touched once, before the runs, as gzip and gunzip stream through buffers
// of their own (the library itself holds no more than a block): a fresh
// 100 MB buffer per run would time the first touch of its pages (seconds on
// a loaded VM) instead of the coding.
struct Tampons {
  std::string flux, sortie;
  explicit Tampons(size_t n) {
    flux.resize(n);
    sortie.resize(n);
  }
};

bool xmo(char type, const std::vector<std::string>& articles, const std::string& clair, Tampons& t) {
  CodeurXmo c;
  c.raz(type);
  std::string& flux = t.flux;
  flux.clear();
  for (const std::string& a : articles)
    if (c.code(a, flux) != 0) return false;
  DecodeurXmo d;
  d.raz(type, static_cast<int>(LONGUEUR));
  std::string& sortie = t.sortie;
  sortie.clear();
  const std::string_view blocs(flux);
  for (size_t i = 0; i < blocs.size(); i += 128)
    if (d.decode(blocs.substr(i, 128), i + 128 >= blocs.size(), sortie) != 0) return false;
  return sortie == clair;
}

bool frontal(const std::string& clair) {
  // The front end reads and writes in pieces of at most 4096 bytes.
  size_t total = 0;
  std::string d;
  for (size_t i = 0; i < clair.size(); i += 4096) {
    if (!pesf_decomprime(pesf_comprime(clair.substr(i, 4096)), d)) return false;
    if (clair.compare(i, d.size(), d) != 0) return false;
    total += d.size();
  }
  return total == clair.size();
}

bool commande(const std::string& c) { return std::system(c.c_str()) == 0; }

}  // namespace

int main() {
  hubtest::TempDir dir("benchlignes");
  const std::vector<std::string> articles = releve();
  std::string clair;
  clair.reserve(TOTAL);
  for (const std::string& a : articles) clair += a;
  const std::string fichier = (dir.path() / "releve").string();
  std::ofstream(fichier, std::ios::binary) << clair;
  const std::string gzip = "gzip -1 -c " + fichier + " > " + fichier + ".gz && gunzip -c " + fichier +
                           ".gz > /dev/null";
  const int n = banc::tours("BENCH_LIGNES_TOURS");
  Tampons tampons(clair.size());
  struct Cas {
    const char* nom;
    std::function<bool()> f;
  } cas[] = {
      {"XMO type 1 coding and decoding, 100 MB", [&] { return xmo('1', articles, clair, tampons); }},
      {"XMO type 3 coding and decoding, 100 MB", [&] { return xmo('3', articles, clair, tampons); }},
      {"front end compression and decompression, 100 MB", [&] { return frontal(clair); }},
  };
  bool tout = true;
  for (const Cas& c : cas) {
    banc::Serie nous, ref;
    for (int i = 0; i < n; ++i) {
      banc::chrono(ref, [&] { return commande(gzip); });
      banc::chrono(nous, c.f);
    }
    banc::affiche(std::string("  ") + c.nom, nous);
    banc::affiche("  reference (gzip -1 then gunzip)", ref);
    const double r = nous.mediane() > 0 ? ref.mediane() / nous.mediane() : 0;
    tout = banc::ratio(std::string(c.nom) + ", speed against gzip -1 + gunzip", r, ">=", 1.0,
                       nous.ok && ref.ok) && tout;
  }
  return tout ? 0 : 1;
}
