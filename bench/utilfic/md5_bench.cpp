// MD5 of a large file: the digest of fw_utilfic fed by 1 MiB reads, and the
// system's md5sum on the same file in the same run. The file (1 GiB unless
// BENCH_MD5_TAILLE_MO says otherwise) is written under BENCH_MD5_REP (or
// /tmp) and read once before timing, so both read it from the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "banc.h"
#include "fichier.h"
#include "utilfic.h"

namespace {

// State shared by the run: prepare() sets the path and the expected digest, which both benchmarks
// compare against, and each benchmark leaves its mean seconds per iteration for main() to turn
// into a ratio.
std::string g_fichier;
std::string g_empreinte_md5sum;
double g_secondes_utilfic = 0;
double g_secondes_md5sum = 0;

// Writes the high half of each byte first, in lower case as md5sum prints it, so the two digests
// compare as plain strings: byte 0x3f gives "3f".
std::string hex(const unsigned char* d) {
  static const char c[] = "0123456789abcdef";
  std::string r;
  for (size_t i = 0; i < MD5_TAILLE_EMPREINTE; ++i) {
    r += c[d[i] >> 4];
    r += c[d[i] & 15];
  }
  return r;
}

std::string md5_fichier(const std::string& chemin) {
  // Static, so the 1 MiB buffer is allocated on the first call and reused by the later iterations.
  static std::vector<unsigned char> tampon(1 << 20);
  int fd = FIC_ouvre(chemin.c_str(), 'L');
  // An empty string cannot equal the 32-character reference, so a failed open shows up as a digest
  // mismatch.
  if (fd < 0) return "";
  ContexteMD5 ctx;
  MD5Init(&ctx);
  int64_t n;
  while ((n = FIC_lire(fd, tampon.data(), tampon.size())) > 0)
    MD5Update(&ctx, tampon.data(), static_cast<size_t>(n));
  FIC_ferme(fd);
  unsigned char d[MD5_TAILLE_EMPREINTE];
  MD5Final(d, &ctx);
  return hex(d);
}

// Starting the shell and md5sum is part of the time measured for the reference.
std::string md5sum(const std::string& chemin) {
  std::string commande = "md5sum '" + chemin + "'";
  FILE* f = popen(commande.c_str(), "r");
  if (!f) return "";
  char ligne[256] = {};
  // With no output the line becomes empty and so does the result, which callers see as a wrong
  // length or a mismatch.
  if (!fgets(ligne, sizeof ligne, f)) ligne[0] = '\0';
  pclose(f);
  return std::string(ligne).substr(0, 32);
}

bool prepare(int64_t taille_mo) {
  const char* rep = std::getenv("BENCH_MD5_REP");
  g_fichier = std::string(rep ? rep : "/tmp") + "/bench_md5_" + std::to_string(getpid()) + ".bin";
  std::vector<char> bloc(1 << 20);
  // The fixed seed gives the same file contents on every run of a given size.
  std::mt19937_64 alea(42);
  int fd = FIC_ouvre(g_fichier.c_str(), 'E');
  if (fd < 0) return false;
  for (int64_t i = 0; i < taille_mo; ++i) {
    // The block size is a multiple of 8, so the last 8-byte copy ends exactly at the end of the
    // block.
    for (size_t j = 0; j < bloc.size(); j += 8) {
      uint64_t v = alea();
      std::memcpy(bloc.data() + j, &v, 8);
    }
    // A short write, as on a full disk, counts as a failure too.
    if (FIC_ecrire(fd, bloc.data(), bloc.size()) != static_cast<int64_t>(bloc.size())) {
      FIC_ferme(fd);
      return false;
    }
  }
  FIC_ferme(fd);
  g_empreinte_md5sum = md5sum(g_fichier);  // also warms the page cache
  return g_empreinte_md5sum.size() == 32;
}

void BM_md5_utilfic(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string e = md5_fichier(g_fichier);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (e != g_empreinte_md5sum) state.SkipWithError("digest differs from md5sum");
  }
  g_secondes_utilfic = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * FIC_taille(g_fichier.c_str()));
}

void BM_md5sum(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string e = md5sum(g_fichier);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (e != g_empreinte_md5sum) state.SkipWithError("md5sum failed");
  }
  g_secondes_md5sum = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * FIC_taille(g_fichier.c_str()));
}

// Real time is needed because md5sum works in a child process, whose CPU time is not charged to
// this one.
BENCHMARK(BM_md5sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_md5_utilfic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  const char* mo = std::getenv("BENCH_MD5_TAILLE_MO");
  int64_t taille_mo = mo ? std::atoll(mo) : 1024;
  if (!prepare(taille_mo)) {
    std::fprintf(stderr, "cannot prepare %s\n", g_fichier.c_str());
    FIC_supprime(g_fichier.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  FIC_supprime(g_fichier.c_str());
  // A mean stays at 0 when a benchmark filter leaves its benchmark out, and then there is no ratio
  // to print.
  if (g_secondes_md5sum > 0 && g_secondes_utilfic > 0) {
    double ratio = g_secondes_utilfic / g_secondes_md5sum;
    std::printf("MD5 of %lld MiB: utilfic %.3f s, md5sum %.3f s, ratio %.2f (goal <= 1.10)\n",
                static_cast<long long>(taille_mo), g_secondes_utilfic, g_secondes_md5sum, ratio);
    banc::ratio("MD5 of a file / md5sum", ratio, "<=", 1.1);
  }
  return 0;
}
