// Matching of returns on a private MariaDB server.
//
// A return of 100 lines is recorded and matched (one E_RAPPROCH row run by
// the handler) against N open outgoing files of 100 lines each, for N = 100,
// 1,000 and 10,000 (BENCH_RAPPROCH_MAX lowers the largest), with two rules:
//  - a header rule "#{DT_1,A} = #{DT_1,R}" (the batch reference; one
//    outgoing file matches);
//  - a line rule "#{DL_1,A} = #{DL_1,R}" (every pair of lines of every open
//    file is compared: 10,000 evaluations per file; run for N <= 1,000).
// Each figure is the median of BENCH_RAPPROCH_REPETITIONS runs (default 5)
// with its spread (min-max). The baseline of the same run is one read of
// every line of the open files in a single SELECT (the least a matching
// must read); the goals are that a return costs a bounded multiple of that
// read and that its time does not grow faster than N: for a tenfold N a
// ratio <= 13, or no more than 1.3 times the growth of that read (the
// server's cache stops holding the table somewhere between 1,000 and 10,000
// files of 100 lines, and every read of it slows down).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "banc.h"
#include "config.h"
#include "lignes.h"
#include "mariadb.h"
#include "moteur.h"
#include "rapproch.h"
#include "sql.h"
#include "stockage.h"
#include "testsupport.h"
#include "vavivov.h"

namespace fs = std::filesystem;

namespace {

hubtest::MariaDb* g_db = nullptr;
std::string g_base;
hubtest::TempDir* g_dir = nullptr;
int g_repetitions = 5;

bool executer(const std::string& sql) {
  std::string err;
  if (g_db->sql(sql, nullptr, g_base, &err) != 0) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return false;
  }
  return true;
}

struct Mesure {
  double mediane = 0, min = 0, max = 0;
};
Mesure mesure(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

double secondes_depuis(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A fresh database with n open outgoing files of 100 lines, the return type
// and the rule; the engine connected to it.
bool prepare(int n, const std::string& regle, int* fic_retour) {
  sql_Deconnecte();
  g_base = g_db->fresh_database(true);
  const fs::path dir = g_dir->path();
  const std::string desc = (dir / "retour.xml").string();
  hubtest::write_file(desc,
                      "<TRAD_RAPPROCHE><TETE CAPTION=\"^RETOUR;(?P&lt;DT_1&gt;[^;\\r\\n]+)\"/>"
                      "<LIGNES CAPTION=\"^R;(?P&lt;DL_1&gt;[^;]+);[A-Z]+\" OPTION=\"2\"/></TRAD_RAPPROCHE>");
  const int cible = n / 2 + 1;  // the outgoing file the return answers
  std::string retour = "RETOUR;LOT" + std::to_string(cible) + "\r\n";
  for (int i = 1; i <= 100; ++i) retour += "R;REF" + std::to_string(cible) + "-" + std::to_string(i) + ";OK\r\n";
  hubtest::write_file(dir / "retour.txt", retour);
  if (!executer("INSERT INTO VIZIVERO (NCO_MODE_STOCK) VALUES (2);"
                "INSERT INTO TYPE_RAPPROCH (TRAP_ID, TRAP_SENS, TRAP_LIBELLE, TRAP_DELAI_MAX) VALUES (1, 1, 'Envois', 30);"
                "INSERT INTO TYPE_RAPPROCH (TRAP_ID, TRAP_SENS, TRAP_LIBELLE, TRAP_FIC_TRAD) VALUES (2, 2, 'Retours', '" +
                desc + "');"
                "INSERT INTO REGLE_RAPPROCH (RRAP_ID_RET, RRAP_ID_ALLER, RRAP_REGLE_1, RRAP_LIB_1, RRAP_ETAT_1) VALUES "
                "(2, 1, '" + regle + "', 'Rapproche #{DL_1,R}', 2);"
                "INSERT INTO SUI_RAPPROCH (SRAP_TYPE, TRAP_ID, CLT_ID, SRAP_ETAT, SRAP_LAST_ETAT, SRAP_DON_1, SRAP_DON_6, "
                "SRAP_DATECREAT, SRAP_DATETRAIT) SELECT 1, 1, 1, 0, 1, CONCAT('VIR', seq), CONCAT('LOT', seq), NOW(), NOW() "
                "FROM seq_1_to_" + std::to_string(n) + ";"
                "INSERT INTO SUI_RAPPROCH (SRAP_TYPE, SRAP_ID_SRAP, TRAP_ID, CLT_ID, SRAP_DON_1, SRAP_DON_2, SRAP_DATECREAT, "
                "SRAP_DATETRAIT) SELECT 2, h.SRAP_ID, 1, 1, CONCAT('REF', h.SRAP_ID, '-', s.seq), s.seq, NOW(), NOW() "
                "FROM SUI_RAPPROCH h, seq_1_to_100 s WHERE h.SRAP_TYPE = 1;"))
    return false;
  if (sql_Init() != 0 || sql_Connecte(g_db->connection_text(g_base).c_str()) != 0) {
    std::fprintf(stderr, "connexion: %s\n", sql_ErreurBase());
    return false;
  }
  std::string msg;
  if (stocke_fichier((dir / "retour.txt").c_str(), 1, fic_retour, msg) != 0 || *fic_retour == 0) {
    std::fprintf(stderr, "stockage: %s\n", msg.c_str());
    return false;
  }
  return true;
}

// One return recorded and matched; seconds.
double un_retour(int fic) {
  if (!executer("INSERT INTO E_RAPPROCH (CLT_ID, AFX_ID, E_NUMPROC, E_ETATTRAIT, E_DATECREAT, FIC_ID, E_TYPE_RAPPROCH) "
                "VALUES (1, 1, 1, 0, NOW(), " + std::to_string(fic) + ", '2')"))
    return -1;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = entree_RAPPROCH(1);
  const double s = secondes_depuis(t0);
  return rc == 1 ? s : -1;
}

// Every line of the open files in one SELECT; seconds.
double lecture_lignes() {
  const auto t0 = std::chrono::steady_clock::now();
  if (sql_ExecReq(SQL_SLOT_BRUT_1, "SELECT L.SRAP_ID, L.SRAP_DON_1, L.SRAP_DON_2, L.SRAP_DON_3, L.SRAP_DON_4, "
                                   "L.SRAP_DON_5 FROM SUI_RAPPROCH L, SUI_RAPPROCH H WHERE L.SRAP_ID_SRAP = "
                                   "H.SRAP_ID AND H.TRAP_ID = 1 AND H.SRAP_TYPE = 1 AND H.SRAP_ETAT = 0") != 0)
    return -1;
  while (sql_Suivant(SQL_SLOT_BRUT_1) == 0) {
  }
  sql_FermeReq(SQL_SLOT_BRUT_1);
  return secondes_depuis(t0);
}

struct Resultat {
  int n;
  Mesure retour, base;
};

bool mesure_taille(int n, const std::string& regle, Resultat& r) {
  int fic = 0;
  if (!prepare(n, regle, &fic)) return false;
  std::vector<double> t, b;
  for (int i = 0; i < g_repetitions; ++i) {
    const double s = un_retour(fic);
    const double l = lecture_lignes();
    if (s < 0 || l < 0) {
      std::fprintf(stderr, "matching failed for %d open files (see %s)\n", n, (g_dir->path() / "log").c_str());
      return false;
    }
    t.push_back(s);
    b.push_back(l);
  }
  r = {n, mesure(t), mesure(b)};
  return true;
}

void BM_vide(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_vide)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (const char* e = std::getenv("BENCH_RAPPROCH_REPETITIONS")) g_repetitions = std::max(1, std::atoi(e));
  int max = 10000;
  if (const char* e = std::getenv("BENCH_RAPPROCH_MAX")) max = std::atoi(e);
  int rc = 0;
  try {
    g_db = new hubtest::MariaDb(true);
    g_dir = new hubtest::TempDir("bench-rapproch");
    const fs::path dir = g_dir->path();
    for (const char* d : {"log", "tmp", "stock"}) fs::create_directories(dir / d);
    ReinitialiseLocalisation();
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
    const fs::path cnf = dir / "zivuze-1.cnf";
    hubtest::write_file(cnf, "[General]\r\nRepLog=" + (dir / "log").string() + "\r\nRepBin=" + dir.string() +
                                 "\r\nRepTmp=" + (dir / "tmp").string() + "\r\nUrlBase=" + g_db->url_base() + "\r\n");
    fixe_fichier_err((dir / "log" / "zivuze-1.err").string());
    if (lit_config(cnf.string()) != 0) throw std::runtime_error("configuration");
    sql_FixeTypeBase(SQL_BASE_MYSQL);
    fixe_num_processus(1);
    fixe_rep_stockage_moteur((dir / "stock").string());
    fixe_mode_stockage(2);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const struct {
      const char* nom;
      std::string regle;
      int max;
    } regles[] = {{"header rule", "#{DT_1,A} = #{DT_1,R}", max}, {"line rule", "#{DL_1,A} = #{DL_1,R}", std::min(max, 1000)}};
    for (const auto& rg : regles) {
      std::vector<Resultat> res;
      for (int n = 100; n <= rg.max; n *= 10) {
        Resultat r;
        if (!mesure_taille(n, rg.regle, r)) throw std::runtime_error("measure");
        res.push_back(r);
        std::printf("%s, 100-line return against %5d open files of 100 lines: %9.2f ms (%.2f-%.2f), "
                    "reading their lines %8.2f ms, ratio %.1f\n",
                    rg.nom, n, r.retour.mediane * 1e3, r.retour.min * 1e3, r.retour.max * 1e3, r.base.mediane * 1e3,
                    r.retour.mediane / r.base.mediane);
      }
      // The server's own read of the same rows is the yardstick: when it
      // grows faster than tenfold (its cache no longer holds the table), the
      // matching may grow as much, not more.
      for (size_t i = 1; i < res.size(); ++i) {
        const double g = res[i].retour.mediane / res[i - 1].retour.mediane;
        const double gb = res[i].base.mediane / res[i - 1].base.mediane;
        const bool ok = g <= 13 || g <= 1.3 * gb;
        std::printf("%s, growth from %d to %d open files: x%.1f, reading their lines x%.1f "
                    "(goal: <= 13, or <= 1.3 x the read's growth) %s\n",
                    rg.nom, res[i - 1].n, res[i].n, g, gb, ok ? "ok" : "ABOVE GOAL");
        banc::ratio(std::string(rg.nom) + ": growth " + std::to_string(res[i - 1].n) + " to " +
                        std::to_string(res[i].n) + " open files",
                    g, "<=", std::max(13.0, 1.3 * gb));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  sql_Deconnecte();
  delete g_dir;
  delete g_db;
  return rc;
}
