// Engine cycle costs on a private MariaDB server.
//
//  - Load-smoothing pass: one pass (listing of the input tables, the query
//    over all 63 of them, the handler calls) with BENCH_LIGNES_ATTENTE
//    pending rows (default 10,000) spread over the tables, against a
//    "SELECT 1" round trip to the same server. The rows are this engine's
//    and the handlers do nothing, so every pass finds the same work.
//  - Idle engine: a real zivuze-1 process with its default 5-second idle
//    sleep and the 63 activities configured, in rotation mode and in
//    load-smoothing mode, watched for
//    BENCH_INACTIF_SECONDES (default 60) seconds: CPU time (user + system,
//    from /proc) over elapsed time. Goal: under 1%.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "banc.h"
#include "activite.h"
#include "mariadb.h"
#include "moteur.h"
#include "sql.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

hubtest::MariaDb* g_db = nullptr;
double g_secondes_base = 0, g_secondes_passe = 0;
double g_cpu_rotation = -1, g_cpu_lissage = -1;
long g_lignes = 10000;
int g_secondes_inactif = 60;

int rien(int) { return 0; }

bool executer(const std::string& sql) {
  std::string err;
  if (g_db->sql(sql, nullptr, hubtest::MariaDb::kDatabase, &err) != 0) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return false;
  }
  return true;
}

// One activity and one step per type, and the pending rows, oldest spread
// over every table.
bool preparer() {
  std::string sql;
  for (int t = 1; t <= NB_TYPES_ACTIVITE; ++t) {
    const std::string n = std::to_string(t);
    sql += "INSERT INTO TYPE_ACT (TAC_NUM) VALUES (" + n + ");"
           "INSERT INTO ACTIVITE (ACT_ID, CLT_ID, TAC_NUM) VALUES (" + n + ", 1, " + n + ");"
           "INSERT INTO ACTFLUX (AFX_ID, CLT_ID, ACT_ID) VALUES (" + n + ", 1, " + n + ");";
  }
  if (!executer(sql)) return false;
  const long par_table = (g_lignes + NB_TYPES_ACTIVITE - 1) / NB_TYPES_ACTIVITE;
  long reste = g_lignes;
  for (int t = 1; t <= NB_TYPES_ACTIVITE && reste > 0; ++t) {
    const long n = std::min(par_table, reste);
    reste -= n;
    std::string ins = "INSERT INTO E_" + std::string(nom_activite(t)) +
                      " (CLT_ID, AFX_ID, E_NUMPROC, E_ETATTRAIT, E_DATECREAT) VALUES ";
    for (long i = 0; i < n; ++i) {
      if (i) ins += ",";
      ins += "(1, " + std::to_string(t) + ", 1, 0, '2024-01-01 00:00:00' + INTERVAL " +
             std::to_string(i * NB_TYPES_ACTIVITE + t) + " SECOND)";
    }
    if (!executer(ins)) return false;
  }
  return true;
}

bool connecter() {
  sql_FixeTypeBase(SQL_BASE_MYSQL);
  if (sql_Init() != 0 || sql_Connecte(g_db->connection_text().c_str()) != 0) {
    std::fprintf(stderr, "connexion: %s\n", sql_ErreurBase());
    return false;
  }
  fixe_num_processus(1);
  for (int t = 1; t <= NB_TYPES_ACTIVITE; ++t) remplace_fonction_activite(t, rien);
  return charge_activites(1) == NB_TYPES_ACTIVITE;
}

void BM_aller_retour(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (sql_ExecReq(SQL_SLOT_BRUT_1, "SELECT 1") != 0 || sql_Suivant(SQL_SLOT_BRUT_1) != 0) {
      state.SkipWithError(sql_ErreurBase());
      break;
    }
    sql_FermeReq(SQL_SLOT_BRUT_1);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  if (state.iterations() > 0) g_secondes_base = total / static_cast<double>(state.iterations());
}

void BM_passe_lissage(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    int fin = 0;
    auto t0 = std::chrono::steady_clock::now();
    const int r = lissage_charge(1, fin);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r != 0 || fin != 1) {
      state.SkipWithError("load-smoothing pass failed");
      break;
    }
  }
  if (state.iterations() > 0) g_secondes_passe = total / static_cast<double>(state.iterations());
}

// ---------------------------------------------------------------- idle process

// utime + stime of a process, in clock ticks; -1 when unreadable.
long long ticks_cpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t p = s.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(s.substr(p + 2));
  std::string champ;
  long long utime = 0, stime = 0;
  // Fields after the name start at field 3 (state); utime is 14, stime 15.
  for (int i = 3; i <= 15 && in >> champ; ++i) {
    if (i == 14) utime = std::atoll(champ.c_str());
    if (i == 15) stime = std::atoll(champ.c_str());
  }
  return utime + stime;
}

// Runs zivuze-1 idle for the watch time; CPU percentage, or -1.
double cpu_inactif(int lissage) {
  hubtest::TempDir dir("zivuze-bench");
  for (const char* d : {"log", "tmp"}) fs::create_directory(dir / d);
  const fs::path bin = hubtest::bin_dir();
  fs::create_symlink(bin / "zivuze", dir / "zivuze-1");
  fs::create_symlink(bin / "localisation-fr.txt", dir / "localisation-fr.txt");
  hubtest::write_file(dir / "zivuze-1.cnf",
                      "[General]\r\nFicLocalisation=localisation-fr.txt\r\n"
                      "RepLog=" + (dir / "log").string() + "\r\nRepBin=" + dir.str() +
                          "\r\nRepTmp=" + (dir / "tmp").string() + "\r\nUrlBase=" + g_db->url_base() +
                          // the demo's idle cycle (scripts/run.sh): half a second
                          "\r\nDelaiCycleActivites=5\r\n");
  // The activities of all 63 types stay configured: the rotation calls each
  // handler every cycle, and the load-smoothing pass lists the tables every
  // cycle. The rows the load-smoothing pass was timed on go: an engine with
  // rows to handle is not idle (it would spend the measure on them, or
  // asleep between a row's attempts to reach its partner).
  std::string vide;
  for (int t = 1; t <= NB_TYPES_ACTIVITE; ++t) vide += "DELETE FROM E_" + std::string(nom_activite(t)) + ";";
  if (!executer(vide)) return -1;
  if (!executer("DELETE FROM PROCESSUS; INSERT INTO PROCESSUS (PRO_NOM, PRO_LISSAGE_CHARGE) VALUES ('zivuze-1', " +
                std::to_string(lissage) + "); DELETE FROM VIZIVERO; INSERT INTO VIZIVERO (NCO_MODE_STOCK) VALUES (1)"))
    return -1;
  const std::string prog = (dir / "zivuze-1").string();
  const std::string sortie = (dir / "sortie.txt").string();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.str().c_str()) != 0) _exit(126);
    if (!freopen(sortie.c_str(), "w", stdout)) _exit(126);
    execl(prog.c_str(), prog.c_str(), "-s", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up done
  const long long avant = ticks_cpu(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(g_secondes_inactif));
  const long long apres = ticks_cpu(pid);
  const double ecoule = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  if (avant < 0 || apres < 0) return -1;
  return 100.0 * static_cast<double>(apres - avant) / static_cast<double>(sysconf(_SC_CLK_TCK)) / ecoule;
}

void BM_moteur_inactif(benchmark::State& state) {
  const int lissage = static_cast<int>(state.range(0));
  double cpu = -1;
  for (auto _ : state) cpu = cpu_inactif(lissage);
  if (cpu < 0) state.SkipWithError("idle engine could not be watched");
  state.counters["cpu_pct"] = cpu;
  (lissage ? g_cpu_lissage : g_cpu_rotation) = cpu;
}

BENCHMARK(BM_aller_retour)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_passe_lissage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_moteur_inactif)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (const char* e = std::getenv("BENCH_LIGNES_ATTENTE")) g_lignes = std::atol(e);
  if (const char* e = std::getenv("BENCH_INACTIF_SECONDES")) g_secondes_inactif = std::atoi(e);
  int rc = 0;
  try {
    g_db = new hubtest::MariaDb(true);
    if (!preparer() || !connecter()) {
      rc = 1;
    } else {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      if (g_secondes_base > 0 && g_secondes_passe > 0)
        std::printf("load-smoothing pass, 63 tables, %ld pending rows: %.2f ms, round trip %.1f us, ratio %.0f\n",
                    g_lignes, g_secondes_passe * 1e3, g_secondes_base * 1e6, g_secondes_passe / g_secondes_base);
      if (g_cpu_rotation >= 0)
        std::printf("idle engine, rotation: %.3f%% CPU over %d s (goal < 1%%)\n", g_cpu_rotation, g_secondes_inactif);
      if (g_cpu_rotation >= 0) banc::ratio("idle engine, rotation, % of one core", g_cpu_rotation, "<=", 1);
      if (g_cpu_lissage >= 0)
        std::printf("idle engine, load smoothing: %.3f%% CPU over %d s (goal < 1%%)\n", g_cpu_lissage, g_secondes_inactif);
      if (g_cpu_lissage >= 0) banc::ratio("idle engine, load smoothing, % of one core", g_cpu_lissage, "<=", 1);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  sql_Deconnecte();
  delete g_db;
  return rc;
}
