// Every engine cycle looks for the pending input rows of its process in the
// activity input tables, where done rows stay until the purge. That lookup
// must remain an index seek whatever the number of done rows: its time is
// compared with a trivial round trip ("SELECT 1") to the same server, in the
// same run, and, for contrast, with the same query made to ignore the index.
// BENCH_LIGNES_FAITES sets the number of done rows (default 20000).
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "banc.h"
#include "mariadb.h"

namespace {

hubtest::MariaDb* g_db = nullptr;
MYSQL* g_cnx = nullptr;
double g_secondes_base = 0, g_secondes_attente = 0, g_secondes_balayage = 0;

const char* const kBase = "SELECT 1";
const char* const kAttente =
    "SELECT T0.E_ID, T0.CLT_ID, T0.AFX_ID, T0.FOR_ID, T0.PAR_EMET_ID, T0.PAR_DEST_ID, T0.E_TYPNUM, "
    "T0.E_NUMERO, T0.E_TRACE, T0.E_TEST, T0.FIC_ID FROM E_COLFIC T0 "
    "WHERE T0.E_ETATTRAIT = 0 AND T0.E_NUMPROC = 2 ORDER BY T0.E_ID";
const char* const kBalayage =
    "SELECT T0.E_ID, T0.CLT_ID, T0.AFX_ID, T0.FOR_ID, T0.PAR_EMET_ID, T0.PAR_DEST_ID, T0.E_TYPNUM, "
    "T0.E_NUMERO, T0.E_TRACE, T0.E_TEST, T0.FIC_ID FROM E_COLFIC T0 IGNORE INDEX (E_COLFIC_ATTENTE) "
    "WHERE T0.E_ETATTRAIT = 0 AND T0.E_NUMPROC = 2 ORDER BY T0.E_ID";

// Runs a statement and returns the number of rows it gave, -1 on failure.
long executer(const std::string& sql) {
  if (mysql_query(g_cnx, sql.c_str()) != 0) {
    std::fprintf(stderr, "%s\n", mysql_error(g_cnx));
    return -1;
  }
  MYSQL_RES* r = mysql_store_result(g_cnx);
  if (!r) return 0;
  long n = static_cast<long>(mysql_num_rows(r));
  mysql_free_result(r);
  return n;
}

bool preparer(long faites) {
  g_db = new hubtest::MariaDb(true);
  g_cnx = mysql_init(nullptr);
  if (!mysql_real_connect(g_cnx, "127.0.0.1", hubtest::MariaDb::kUser, hubtest::MariaDb::kPassword,
                          hubtest::MariaDb::kDatabase, static_cast<unsigned>(g_db->port()), nullptr, 0)) {
    std::fprintf(stderr, "%s\n", mysql_error(g_cnx));
    return false;
  }
  // Done rows of four engines, with parameter texts of a realistic size.
  for (long i = 0; i < faites;) {
    std::string sql =
        "INSERT INTO E_COLFIC (CLT_ID, AFX_ID, E_NUMPROC, E_ETATTRAIT, E_DATECREAT, E_DATETRAIT, "
        "E_REPERT, E_FILTRE, E_CMD) VALUES ";
    for (int k = 0; k < 1000 && i < faites; ++k, ++i) {
      if (k) sql += ",";
      sql += "(1, 1, " + std::to_string(i % 4 + 1) +
             ", 1, NOW(), NOW(), REPEAT('r', 120), '*.*', REPEAT('c', 400))";
    }
    if (executer(sql) < 0) return false;
  }
  if (executer("INSERT INTO E_COLFIC (CLT_ID, AFX_ID, E_NUMPROC, E_DATECREAT, E_REPERT, E_FILTRE) VALUES "
               "(1, 1, 2, NOW(), '/in', '*.*'), (1, 1, 2, NOW(), '/in', '*.*'), (1, 1, 2, NOW(), '/in', '*.*')") < 0)
    return false;
  return executer("ANALYZE TABLE E_COLFIC") >= 0;
}

void mesurer(benchmark::State& state, const char* sql, long lignes, double* secondes) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    long n = executer(sql);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (n != lignes) {
      state.SkipWithError("unexpected row count");
      break;
    }
  }
  if (state.iterations() > 0) *secondes = total / static_cast<double>(state.iterations());
}

void BM_aller_retour(benchmark::State& state) { mesurer(state, kBase, 1, &g_secondes_base); }
void BM_lignes_en_attente(benchmark::State& state) { mesurer(state, kAttente, 3, &g_secondes_attente); }
void BM_lignes_en_attente_sans_index(benchmark::State& state) {
  mesurer(state, kBalayage, 3, &g_secondes_balayage);
}

BENCHMARK(BM_aller_retour)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_lignes_en_attente)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_lignes_en_attente_sans_index)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("BENCH_LIGNES_FAITES");
  long faites = env ? std::atol(env) : 20000;
  int rc = 0;
  try {
    if (!preparer(faites)) {
      rc = 1;
    } else {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      if (g_secondes_base > 0 && g_secondes_attente > 0) {
        std::printf("pending rows among %ld done rows: %.1f us, round trip %.1f us, ratio %.2f (goal <= 3.0)\n",
                    faites, g_secondes_attente * 1e6, g_secondes_base * 1e6, g_secondes_attente / g_secondes_base);
        banc::ratio("pending-row query / SELECT 1", g_secondes_attente / g_secondes_base, "<=", 3);
        if (g_secondes_balayage > 0)
          std::printf("the same query without its index: ratio %.2f\n", g_secondes_balayage / g_secondes_base);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  if (g_cnx) mysql_close(g_cnx);
  delete g_db;
  mysql_library_end();
  return rc;
}
