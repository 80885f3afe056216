// Counters of table COMPTEUR under contention. Two processes, each with its
// own connection, take 10,000 values of one new counter at once (one
// transaction per value, as an engine does for a step); every value must be
// handed out once. The baseline is one process taking the same number of
// values alone on the same server; the goal is that two contending
// processes keep at least half of that rate in total (the row lock
// serialises them, it must not make them wait on each other much longer).
//
// The counter is also measured against a reference it can fail against:
// the durable work written by hand on the same connection (BEGIN, the
// counter row read under lock, its update, COMMIT; the engine advances and
// reads a counter it already took in one statement), 10 alternated
// repetitions of 500 values each, median and spread of each; the goal is a
// ratio of the counter's rate to the reference's of at least 0.8.
//
// Google Benchmark cases: one value in its own transaction, and an empty
// transaction (begin + commit) for the round-trip cost.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "banc.h"
#include "config.h"
#include "macro.h"
#include "mariadb.h"
#include "sql.h"
#include "testsupport.h"

namespace {

// File of the values taken by child k.
std::string fichier_valeurs(const hubtest::TempDir& dir, int k) {
  std::string nom = dir.str();
  nom += "/v";
  nom += std::to_string(k);
  return nom;
}

int g_valeurs = 10000;
std::string g_base;

int connecte() {
  sql_RazModule();
  sql_FixeTypeBase(SQL_BASE_MYSQL);
  if (sql_Init() != 0) return -1;
  return sql_Connecte(hubtest::mariadb().connection_text(g_base).c_str());
}

// Child: connects, says it is ready, waits for the start, takes n values of
// counter numero and writes them to the file.
[[noreturn]] void preneur(int numero, int n, const std::string& fichier, int pret, int depart) {
  if (connecte() != 0) _exit(2);
  if (write(pret, "x", 1) != 1) _exit(3);
  char c;
  if (read(depart, &c, 1) != 0) _exit(4);  // the parent closes the pipe to start
  std::vector<int64_t> valeurs;
  valeurs.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    int64_t v = 0;
    if (sql_DebutTransaction() != 0 || compteur_suivant(1, numero, &v) != 0 ||
        sql_ValideTransaction() != 0)
      _exit(5);
    valeurs.push_back(v);
  }
  std::ofstream out(fichier, std::ios::binary);
  out.write(reinterpret_cast<const char*>(valeurs.data()),
            static_cast<std::streamsize>(valeurs.size() * sizeof(int64_t)));
  out.close();
  sql_Deconnecte();
  _exit(out ? 0 : 6);
}

struct Course {
  double secondes = 0;
  int64_t total = 0;
  bool distinctes = false;
};

// nb processes take n values each of a new counter at the same moment.
Course course(int nb, int numero, int n, const hubtest::TempDir& dir) {
  sql_RazModule();  // no connection of ours is shared with the children
  int pret[2], depart[2];
  if (pipe(pret) != 0 || pipe(depart) != 0) throw std::runtime_error("pipe");
  std::vector<pid_t> fils;
  for (int k = 0; k < nb; ++k) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      close(pret[0]);
      close(depart[1]);
      preneur(numero, n, fichier_valeurs(dir, k), pret[1], depart[0]);
    }
    fils.push_back(pid);
  }
  close(pret[1]);
  close(depart[0]);
  for (int k = 0; k < nb; ++k) {
    char c;
    if (read(pret[0], &c, 1) != 1) throw std::runtime_error("a child did not connect");
  }
  const auto debut = std::chrono::steady_clock::now();
  close(depart[1]);
  bool ok = true;
  for (pid_t pid : fils) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) ok = false;
  }
  Course c;
  c.secondes = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
  close(pret[0]);
  std::vector<int64_t> toutes;
  for (int k = 0; k < nb; ++k) {
    std::string octets = hubtest::read_file(fichier_valeurs(dir, k));
    const auto* p = reinterpret_cast<const int64_t*>(octets.data());
    toutes.insert(toutes.end(), p, p + octets.size() / sizeof(int64_t));
  }
  c.total = static_cast<int64_t>(toutes.size());
  std::sort(toutes.begin(), toutes.end());
  c.distinctes = ok && c.total == static_cast<int64_t>(nb) * n &&
                 std::adjacent_find(toutes.begin(), toutes.end()) == toutes.end() &&
                 !toutes.empty() && toutes.front() == 1 && toutes.back() == c.total;
  return c;
}

// Seconds to take n values of counter numero through the engine's code.
double serie_compteur(int numero, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    int64_t v = 0;
    if (sql_DebutTransaction() != 0 || compteur_suivant(1, numero, &v) != 0 ||
        sql_ValideTransaction() != 0)
      throw std::runtime_error("counter");
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool brut(const std::string& t) {
  const bool ok = sql_ExecReq(SQL_SLOT_BRUT_1, t) == 0;
  sql_FermeReq(SQL_SLOT_BRUT_1);
  return ok;
}

// The durable work by hand: the row read under lock, then updated.
double serie_reference(int numero, int n) {
  const std::string cond = " WHERE CLT_ID=1 AND COM_NUMERO=" + std::to_string(numero);
  brut("INSERT IGNORE INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES (1, " +
       std::to_string(numero) + ", 0)");
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (sql_Transact() != 0 || !brut("SELECT COM_VALEUR FROM COMPTEUR" + cond + " FOR UPDATE") ||
        !brut("UPDATE COMPTEUR SET COM_VALEUR=COM_VALEUR+1" + cond) || sql_Commit() != 0)
      throw std::runtime_error(std::string("reference: ") + sql_ErreurBase());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Mesure {
  double mediane = 0, min = 0, max = 0;
};
Mesure mesure(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

void BM_ValeurDansSaTransaction(benchmark::State& state) {
  if (connecte() != 0) {
    state.SkipWithError(sql_ErreurBase());
    return;
  }
  for (auto _ : state) {
    int64_t v = 0;
    if (sql_DebutTransaction() != 0 || compteur_suivant(1, 90, &v) != 0 ||
        sql_ValideTransaction() != 0) {
      state.SkipWithError("counter");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ValeurDansSaTransaction)->Unit(benchmark::kMicrosecond);

void BM_TransactionVide(benchmark::State& state) {
  if (connecte() != 0) {
    state.SkipWithError(sql_ErreurBase());
    return;
  }
  for (auto _ : state) {
    if (sql_DebutTransaction() != 0 || sql_ValideTransaction() != 0) {
      state.SkipWithError("transaction");
      break;
    }
  }
}
BENCHMARK(BM_TransactionVide)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* n = std::getenv("BENCH_COMPTEUR_VALEURS")) g_valeurs = std::max(1, std::atoi(n));
  hubtest::TempDir dir("bench-macro");
  fixe_fichier_err((dir / "macro.err").string());
  g_base = hubtest::mariadb().fresh_database();

  const Course seul = course(1, 1, g_valeurs, dir);
  const Course deux = course(2, 2, g_valeurs, dir);
  const double taux_seul = static_cast<double>(seul.total) / seul.secondes;
  const double taux_deux = static_cast<double>(deux.total) / deux.secondes;
  const double ratio = taux_deux / taux_seul;
  std::printf("counter alone: %lld values in %.2f s, %.0f values/s%s\n",
              static_cast<long long>(seul.total), seul.secondes, taux_seul,
              seul.distinctes ? "" : " (VALUES WRONG)");
  std::printf("counter, 2 processes at once: %lld values in %.2f s, %.0f values/s, %s\n",
              static_cast<long long>(deux.total), deux.secondes, taux_deux,
              deux.distinctes ? "all distinct" : "VALUES HANDED OUT TWICE OR LOST");
  std::printf("contention rate / rate alone: ratio %.2f (goal >= 0.5)\n", ratio);
  banc::ratio("counter: 2 processes at once / alone (rate)", ratio, ">=", 0.5, seul.distinctes && deux.distinctes);

  if (connecte() != 0) {
    std::fprintf(stderr, "connect: %s\n", sql_ErreurBase());
    return 1;
  }
  std::vector<double> compteur, reference;
  for (int i = 0; i < 10; ++i) {
    compteur.push_back(serie_compteur(91, 500));
    reference.push_back(serie_reference(92, 500));
  }
  const Mesure c = mesure(compteur), r = mesure(reference);
  std::printf("counter, 500 values a run: median %.0f ms (spread %.0f-%.0f) over 10 runs\n", c.mediane * 1e3,
              c.min * 1e3, c.max * 1e3);
  std::printf("reference (locked read + update + commit by hand): median %.0f ms (spread %.0f-%.0f)\n",
              r.mediane * 1e3, r.min * 1e3, r.max * 1e3);
  std::printf("counter rate / reference rate: ratio %.2f (goal >= 0.8)\n", r.mediane / c.mediane);
  banc::ratio("counter rate / locked read, update, commit by hand", r.mediane / c.mediane, ">=", 0.8);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sql_RazModule();
  return seul.distinctes && deux.distinctes ? 0 : 1;
}
