// Throughput of the translation engine on a large flat invoice (50 MB unless
// BENCH_TRAD_TAILLE_MO says otherwise, written under BENCH_TRAD_REP or
// /tmp): the file reader in MB/s of data read, the rule interpreter in MB/s
// of EDIFACT written, and `cat` of the same file to /dev/null as the I/O
// floor, each the median of BENCH_TRAD_TOURS runs (default 5) with its
// spread. Goal: the reader at least 100 MB/s on one core.
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assembleur.h"
#include "lec.h"
#include "traduc.h"

namespace {

std::string lit(const std::string& chemin) {
  std::ifstream in(chemin, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long taille(const std::string& chemin) {
  std::ifstream in(chemin, std::ios::binary | std::ios::ate);
  return static_cast<long>(in.tellg());
}

// Wall time, and the CPU time of this process (user and system), which is
// what "per core" means on a machine shared with other work.
struct Mesure {
  double mediane, min, max;
  double cpu;  // median CPU seconds
};

double cpu_secondes() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

template <class F>
Mesure mesure(int tours, F f) {
  std::vector<double> s, c;
  for (int i = 0; i < tours; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpu_secondes();
    f();
    c.push_back(cpu_secondes() - c0);
    s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(s.begin(), s.end());
  std::sort(c.begin(), c.end());
  return {s[s.size() / 2], s.front(), s.back(), c[c.size() / 2]};
}

}  // namespace

int main() {
  const long mo = getenv("BENCH_TRAD_TAILLE_MO") ? atol(getenv("BENCH_TRAD_TAILLE_MO")) : 50;
  const int tours = getenv("BENCH_TRAD_TOURS") ? atoi(getenv("BENCH_TRAD_TOURS")) : 5;
  const std::string rep = std::string(getenv("BENCH_TRAD_REP") ? getenv("BENCH_TRAD_REP") : "/tmp") + "/bench_trad_" +
                          std::to_string(getpid());
  if (system(("mkdir -p '" + rep + "'").c_str()) != 0) return 1;
  const std::string fx = TRAD_FIXTURES;
  const std::string sto = rep + "/facture.sto", tro = rep + "/facture.tro", dat = rep + "/facture.dat",
                    lec = rep + "/facture.lec", don = rep + "/facture.don", edi = rep + "/facture.edi";
  std::string erreur;
  if (!trad_asm::assemble_fichier(true, fx + "/facture.sto.txt", sto, erreur) ||
      !trad_asm::assemble_fichier(false, fx + "/facture.tro.txt", tro, erreur)) {
    std::fprintf(stderr, "%s\n", erreur.c_str());
    return 1;
  }
  // The sample invoice with its lines repeated up to the size asked.
  const std::string modele = lit(fx + "/facture.dat");
  const size_t debut_lignes = modele.find("LIG"), fin_lignes = modele.find("PIE");
  const std::string lignes = modele.substr(debut_lignes, fin_lignes - debut_lignes);
  {
    std::ofstream out(dat, std::ios::binary | std::ios::trunc);
    out << modele.substr(0, debut_lignes);
    for (long n = 0; n < mo * 1000000; n += static_cast<long>(lignes.size())) out << lignes;
    out << modele.substr(fin_lignes);
  }
  const double taille_mo = taille(dat) / 1e6;

  // Warm the page cache, then the three measures.
  if (system(("cat '" + dat + "' > /dev/null").c_str()) != 0) return 1;
  Mesure cat = mesure(tours, [&] { (void)!system(("cat '" + dat + "' > /dev/null").c_str()); });
  cat.cpu = 0;  // spent in the child, not measured here
  int rc = 0;
  Mesure lecture = mesure(tours, [&] {
    lec_reinitialise();
    int64_t consomme = 0;
    std::string resultat;
    rc |= lec_fichier(dat.c_str(), 0, sto.c_str(), lec.c_str(), don.c_str(), nullptr, &consomme, &resultat);
  });
  Mesure traduction = mesure(tours, [&] {
    std::string rapport;
    rc |= traduit_sans_table(tro.c_str(), lec.c_str(), don.c_str(), edi.c_str(), &rapport);
  });
  const double sortie_mo = taille(edi) / 1e6;
  if (rc != 0) {
    std::fprintf(stderr, "translation failed: %d\n", rc);
    return 1;
  }
  auto ligne = [&](const char* nom, double volume, const Mesure& m) {
    std::printf("%-28s %8.1f MB/s  (median of %d, %.1f .. %.1f MB/s)", nom, volume / m.mediane, tours,
                volume / m.max, volume / m.min);
    if (m.cpu > 0) std::printf("  %8.1f MB/s of CPU time", volume / m.cpu);
    std::printf("\n");
  };
  std::printf("flat invoice %.1f MB, tree %.1f MB, values %.1f MB, EDIFACT %.1f MB\n", taille_mo, taille(lec) / 1e6,
              taille(don) / 1e6, sortie_mo);
  ligne("cat (I/O floor)", taille_mo, cat);
  ligne("reader, data read", taille_mo, lecture);
  ligne("interpreter, output written", sortie_mo, traduction);
  ligne("interpreter, data translated", taille_mo, traduction);
  const double lecteur = taille_mo / lecture.mediane, lecteur_cpu = taille_mo / lecture.cpu;
  std::printf("reader %.1f MB/s wall = %.2f x cat, %.1f MB/s per core of CPU time (goal >= 100 MB/s per core): %s\n",
              lecteur, lecteur / (taille_mo / cat.mediane), lecteur_cpu, lecteur_cpu >= 100 ? "met" : "NOT MET");
  (void)!system(("rm -rf '" + rep + "'").c_str());
  return 0;
}
