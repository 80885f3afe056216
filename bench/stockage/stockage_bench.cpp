// File store against `cp` of the same files in the same run, on a private
// MariaDB server:
//  - mode 2 (storage directory): one 1 GiB file; 10,000 files of 4 KiB;
//  - mode 1 (content in the database) and mode 2: 1 MiB files.
// Every store is one transaction (begin, store, commit), as a handler runs
// one row. A stored copy is made durable (fdatasync) before its row is
// written, so the fair baseline is `cp` followed by `sync` of the copied
// files; plain `cp` (page cache only) is measured too.
//
// Sizes: BENCH_STOCKAGE_GRAND_MO (1024), BENCH_STOCKAGE_NB_PETITS (10000),
// BENCH_STOCKAGE_NB_MO (200); folder BENCH_STOCKAGE_REP (/tmp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "banc.h"
#include "fichier.h"
#include "lignes.h"
#include "mariadb.h"
#include "moteur.h"
#include "sql.h"
#include "stockage.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// Filled once by prepare() and then only read by the benchmarks. Everything on disk, sources,
// store, copies and extracted file, lives under racine, so main cleans up with a single removal.
struct Donnees {
  fs::path racine;
  fs::path grand;                  // one large file
  fs::path rep_petits, rep_moyens;  // folders of small and 1 MiB files
  std::vector<std::string> petits, moyens;
  int64_t taille_grand = 0;
  std::string base;
};

Donnees g;
// mesure adds an entry only after all iterations succeeded. A benchmark that was filtered out or
// failed has none, and its ratios are then skipped. The key is the name passed to mesure, not the
// registered benchmark name.
std::map<std::string, double> g_secondes;  // mean seconds per iteration, by benchmark

// An unset or empty variable gives the default, but text that is not a number gives 0, as atoll
// does.
int64_t env_nombre(const char* nom, int64_t defaut) {
  const char* v = std::getenv(nom);
  return v && *v ? std::atoll(v) : defaut;
}

// Random content keeps compression from favouring any contender. The generator is passed by
// reference so that it moves on from file to file; a copy would give every file the same bytes.
void ecrit_aleatoire(const fs::path& p, int64_t taille, std::mt19937_64& alea) {
  std::vector<char> bloc(1 << 20);
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + p.string());
  for (int64_t reste = taille; reste > 0;) {
    // The last block may be shorter than 1 MiB: a 4096-byte file takes one pass with n = 4096,
    // filled by 512 draws of 8 bytes.
    const size_t n = static_cast<size_t>(std::min<int64_t>(reste, static_cast<int64_t>(bloc.size())));
    for (size_t j = 0; j + 8 <= n; j += 8) {
      const uint64_t v = alea();
      std::memcpy(bloc.data() + j, &v, 8);
    }
    if (std::fwrite(bloc.data(), 1, n, f) != n) throw std::runtime_error("short write");
    reste -= static_cast<int64_t>(n);
  }
  std::fclose(f);
}

// Puts files and FICHIER rows back to empty together, so that each iteration starts from the same
// state. The "stock" folder is made again at once, while "copie" is left absent because cp()
// creates it itself.
void vide_stockage() {
  std::error_code ec;
  fs::remove_all(g.racine / "stock", ec);
  fs::create_directories(g.racine / "stock");
  fs::remove_all(g.racine / "copie", ec);
  hubtest::mariadb().query("DELETE FROM FICHIER", g.base);
}

// The order matters: sources are written and synced first, so their disk writes do not fall into
// the timings, and vide_stockage comes last because it needs both g.racine and the database named
// in g.base.
void prepare() {
  const char* rep = std::getenv("BENCH_STOCKAGE_REP");
  // The process number keeps two runs at the same time from sharing a folder.
  g.racine = fs::path(rep ? rep : "/tmp") / ("bench_stockage_" + std::to_string(getpid()));
  fs::create_directories(g.racine);
  // The fixed seed gives the same file contents on every run with the same sizes.
  std::mt19937_64 alea(42);
  g.grand = g.racine / "grand.bin";
  // The shift turns MiB into bytes: 1024 << 20 is 1,073,741,824.
  g.taille_grand = env_nombre("BENCH_STOCKAGE_GRAND_MO", 1024) << 20;
  ecrit_aleatoire(g.grand, g.taille_grand, alea);
  g.rep_petits = g.racine / "petits";
  fs::create_directories(g.rep_petits);
  for (int64_t i = 0, n = env_nombre("BENCH_STOCKAGE_NB_PETITS", 10000); i < n; ++i) {
    g.petits.push_back((g.rep_petits / ("p" + std::to_string(i) + ".bin")).string());
    ecrit_aleatoire(g.petits.back(), 4096, alea);
  }
  g.rep_moyens = g.racine / "moyens";
  fs::create_directories(g.rep_moyens);
  for (int64_t i = 0, n = env_nombre("BENCH_STOCKAGE_NB_MO", 200); i < n; ++i) {
    g.moyens.push_back((g.rep_moyens / ("m" + std::to_string(i) + ".bin")).string());
    ecrit_aleatoire(g.moyens.back(), 1 << 20, alea);
  }
  // Sources in the page cache for every contender, already on disk.
  hubtest::run("cat '" + g.grand.string() + "' > /dev/null; sync");

  hubtest::MariaDb& db = hubtest::mariadb();
  g.base = db.fresh_database();
  sql_FixeTypeBase(SQL_BASE_MYSQL);
  if (sql_Init() != 0 || sql_Connecte(db.connection_text(g.base).c_str()) != 0)
    throw std::runtime_error(sql_ErreurBase());
  fixe_num_processus(1);
  fixe_rep_stockage_moteur((g.racine / "stock").string());
  vide_stockage();
}

// Stores the files, one transaction each, in the given mode.
bool stocke_tout(benchmark::State& state, int mode, const std::vector<std::string>& fichiers) {
  fixe_mode_stockage(mode);
  for (const std::string& f : fichiers) {
    int fic_id = 0;
    std::string message;
    // A zero fic_id counts as a failure even when stocke_fichier returns 0. The tests stop at the
    // first failure, so a file that could not be stored is never committed here.
    if (debut_transaction() != 0 || stocke_fichier(f.c_str(), 1, &fic_id, message) != 0 || fic_id == 0 ||
        valide_transaction() != 0) {
      state.SkipWithError(("store failed: " + message).c_str());
      return false;
    }
  }
  return true;
}

// Runs one contender: each iteration timed alone, the store emptied between.
template <typename F>
void mesure(benchmark::State& state, const std::string& nom, int64_t octets, F&& travail) {
  // The sum is kept here, beside the library's own figures, because the ratios printed by main
  // need the times after the benchmarks have ended.
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Emptying comes before t0 is read, so its cost is not counted. Without it, files and rows
    // would pile up from one iteration to the next.
    vide_stockage();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = travail(state);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += s;
    // The benchmarks that come through here are registered with UseManualTime, so this value is
    // the time the library reports.
    state.SetIterationTime(s);
    // The travail function has already called SkipWithError. Leaving here records no mean, so no
    // ratio is built on a failed run.
    if (!ok) return;
  }
  g_secondes[nom] = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * octets);
}

std::string liste(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += " '" + x + "'";
  return s;
}

// Copies a file or a whole folder with one shell command, whose start-up is part of the measured
// time. mkdir is needed because vide_stockage removes the destination before each iteration.
bool cp(benchmark::State& state, const std::string& source, bool synchro) {
  const std::string dest = (g.racine / "copie").string();
  std::string cmd = "mkdir -p '" + dest + "' && cp -r '" + source + "' '" + dest + "/'";
  // Given file names, sync flushes those files instead of every file system. The null-separated
  // list lets xargs split thousands of names over as few commands as possible.
  if (synchro) cmd += " && cd '" + dest + "' && find . -type f -print0 | xargs -0 sync --";
  if (hubtest::run(cmd) == 0) return true;
  state.SkipWithError("cp failed");
  return false;
}

// ---------------------------------------------------------------- one large file

void BM_grand_mode2(benchmark::State& st) {
  // The list holds a single path, so the whole large file is one transaction. The lambda needs no
  // capture because g is a global.
  mesure(st, "grand_mode2", g.taille_grand, [](auto& s) { return stocke_tout(s, 2, {g.grand.string()}); });
}
void BM_grand_cp(benchmark::State& st) {
  mesure(st, "grand_cp", g.taille_grand, [](auto& s) { return cp(s, g.grand.string(), false); });
}
void BM_grand_cp_sync(benchmark::State& st) {
  mesure(st, "grand_cp_sync", g.taille_grand, [](auto& s) { return cp(s, g.grand.string(), true); });
}

// ---------------------------------------------------------------- many small files

void BM_petits_mode2(benchmark::State& st) {
  // 4096 must stay equal to the size prepare() writes for each small file, or the reported
  // throughput is wrong. It does not affect the times or ratios.
  mesure(st, "petits_mode2", 4096 * static_cast<int64_t>(g.petits.size()),
         [](auto& s) { return stocke_tout(s, 2, g.petits); });
}
void BM_petits_cp(benchmark::State& st) {
  mesure(st, "petits_cp", 4096 * static_cast<int64_t>(g.petits.size()),
         [](auto& s) { return cp(s, g.rep_petits.string(), false); });
}
void BM_petits_cp_sync(benchmark::State& st) {
  mesure(st, "petits_cp_sync", 4096 * static_cast<int64_t>(g.petits.size()),
         [](auto& s) { return cp(s, g.rep_petits.string(), true); });
}

// The floor of any store that commits one row per file: the same number of
// transactions, each inserting its FICHIER row, without any file.
bool transactions_seules(benchmark::State& state, size_t nb) {
  for (size_t i = 0; i < nb; ++i) {
    int r = 0;
    // For sql_ExecPrepa only a return of 1 is taken as failure, whereas the other calls fail on
    // any non-zero value. Each row gets the same FIC_NOM, as no file stands behind it.
    if (debut_transaction() != 0 || sql_PrepaReq(SQL_INSERT, 0, 0, 0, "FICHIER", &r) ||
        sql_ValInt(r, "CLT_ID", 1) || sql_ValChaine(r, "FIC_NOM", "20240101\\daru_1_202401010000000010000.blob") ||
        sql_ExecPrepa(r) == 1 || valide_transaction() != 0) {
      state.SkipWithError("transaction failed");
      return false;
    }
  }
  return true;
}

void BM_petits_transactions(benchmark::State& st) {
  // Zero bytes are declared because no file content is moved; only the time matters, and main adds
  // it to that of cp+sync.
  mesure(st, "petits_transactions", 0, [](auto& s) { return transactions_seules(s, g.petits.size()); });
}

// ---------------------------------------------------------------- 1 MiB files

void BM_moyens_mode1(benchmark::State& st) {
  // The cast makes the product 64-bit: 200 files give 209,715,200 bytes, and a few thousand would
  // overflow an int.
  mesure(st, "moyens_mode1", (1 << 20) * static_cast<int64_t>(g.moyens.size()),
         [](auto& s) { return stocke_tout(s, 1, g.moyens); });
}
void BM_moyens_mode2(benchmark::State& st) {
  mesure(st, "moyens_mode2", (1 << 20) * static_cast<int64_t>(g.moyens.size()),
         [](auto& s) { return stocke_tout(s, 2, g.moyens); });
}
void BM_moyens_cp_sync(benchmark::State& st) {
  mesure(st, "moyens_cp_sync", (1 << 20) * static_cast<int64_t>(g.moyens.size()),
         [](auto& s) { return cp(s, g.rep_moyens.string(), true); });
}

// Reading back: a stored 1 MiB file extracted to a file, per mode.
void BM_moyens_extrait(benchmark::State& st, int mode) {
  // Does not go through mesure: the store is emptied and filled once, then the same file is
  // extracted over and over. Nothing enters g_secondes, so no ratio uses it.
  vide_stockage();
  fixe_mode_stockage(mode);
  int fic_id = 0;
  std::string message;
  if (stocke_fichier(g.moyens[0].c_str(), 1, &fic_id, message) != 0 || fic_id == 0) {
    st.SkipWithError("store failed");
    return;
  }
  const std::string dest = (g.racine / "extrait.bin").string();
  for (auto _ : st) {
    int64_t n = 0;
    // Three things must hold: a zero return, an empty message and exactly 1 MiB extracted.
    if (extrait_fichier(1, fic_id, dest.c_str(), 'E', &n, message) != 0 || !message.empty() || n != (1 << 20))
      st.SkipWithError("extract failed");
  }
  st.SetBytesProcessed(st.iterations() * (1 << 20));
}

// Iteration counts are fixed because the library would otherwise choose them itself, and each pass
// here handles a large volume of data.
BENCHMARK(BM_grand_cp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_grand_cp_sync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_grand_mode2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_petits_cp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_petits_cp_sync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_petits_transactions)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_petits_mode2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_moyens_cp_sync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_moyens_mode2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_moyens_mode1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
// The count is left to the library here, and its own clock is used, since the loop needs no
// emptying between passes. The last argument is the storage mode.
BENCHMARK_CAPTURE(BM_moyens_extrait, mode1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_moyens_extrait, mode2, 2)->Unit(benchmark::kMillisecond);

// A goal of 0 or less means the ratio is only printed for information; a positive one is also
// handed to banc::ratio. For example, 3 s against 2 s gives 1.50, which just meets a goal of 1.5.
void ratio_secondes(const char* quoi, double a, double b, double but) {
  const double r = a / b;
  if (but > 0) {
    std::printf("%-44s %8.3f s vs %8.3f s  ratio %6.2f (goal <= %.1f)\n", quoi, a, b, r, but);
    banc::ratio(quoi, r, "<=", but);
  } else {
    std::printf("%-44s %8.3f s vs %8.3f s  ratio %6.2f (information)\n", quoi, a, b, r);
  }
}

void ratio(const char* quoi, const std::string& a, const std::string& b, double but) {
  // Presence is tested with count first, because operator[] would insert a missing name with 0
  // seconds. The last test keeps the division from having a zero divisor.
  if (!g_secondes.count(a) || !g_secondes.count(b) || g_secondes[b] <= 0) return;
  ratio_secondes(quoi, g_secondes[a], g_secondes[b], but);
}


}  // namespace

int main(int argc, char** argv) {
  try {
    prepare();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot prepare: %s\n", e.what());
    return 1;
  }
  // The library takes its own options from argv, such as a filter, which can leave some names out
  // of g_secondes.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The files can go before the ratios are computed, since those use only the times held in
  // memory.
  fs::remove_all(g.racine, ec);
  ratio("1 large file, mode 2 / cp+sync", "grand_mode2", "grand_cp_sync", 1.5);
  ratio("1 large file, mode 2 / cp", "grand_mode2", "grand_cp", 0);
  ratio("small files, mode 2 / cp+sync", "petits_mode2", "petits_cp_sync", 0);
  // One committed row per file is the design; what the store adds on top of
  // it is compared to cp+sync of the same files.
  if (g_secondes.count("petits_mode2") && g_secondes.count("petits_transactions") &&
      g_secondes.count("petits_cp_sync"))
    ratio_secondes("small files, mode 2 / (transactions + cp+sync)", g_secondes["petits_mode2"],
                   g_secondes["petits_transactions"] + g_secondes["petits_cp_sync"], 1.5);
  ratio("small files, mode 2 / cp", "petits_mode2", "petits_cp", 0);
  ratio("1 MiB files, mode 2 / cp+sync", "moyens_mode2", "moyens_cp_sync", 2.0);
  ratio("1 MiB files, mode 1 / cp+sync", "moyens_mode1", "moyens_cp_sync", 0);
  return 0;
}
