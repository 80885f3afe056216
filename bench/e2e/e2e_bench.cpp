// End-to-end throughput of the demo flux (collect, identify, deposit) run by
// the real programs at the demo's settings: 1,000 files of 4 KiB dropped at
// once in the watched directory, timed until the last one is in the target
// directory and every result row is routed. In the same run, on the same
// MariaDB server:
//  - the reference: the raw commit rate of a plain client loop of single-row
//    INSERT and COMMIT, as the median of 5 samples taken before and 5 after
//    the run, divided by 6, the commits per file the flux made when it
//    committed every routed row on its own: a fixed ceiling in files/s, so
//    that fewer commits per file show as a gain. Goal: a ratio of at least
//    0.5 to that ceiling;
//  - the commits and statements per file (Com_commit and Questions of the
//    server before and after; the InnoDB log syncs are shown beside them);
//  - the time from the drop of a single file to its arrival, median of 7
//    files dropped one at a time on an idle system (goal: under 2 s);
//  - the CPU share of each idle service afterwards (goal: under 1%).
//
// BENCH_E2E_FICHIERS (default 1000), BENCH_E2E_TAILLE (bytes, default 4096),
// BENCH_E2E_COMMITS (iterations of each reference sample, default 400) and
// BENCH_E2E_REPOS (seconds of the idle measure, default 30) change the
// sizes. --benchmark_out=<file> writes the figures as JSON.
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "demo_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A global status counter of the server.
long long status(const e2e::DemoFlux& d, const char* name) {
  const std::string out = d.q(std::string("SHOW GLOBAL STATUS LIKE '") + name + "'");
  const std::size_t tab = out.find('\t');
  return tab == std::string::npos ? -1 : std::atoll(out.c_str() + tab + 1);
}

// The baseline: single-row INSERT + COMMIT in a loop through the client
// library, on the flux's database. Commits per second.
double raw_commit_rate(const e2e::DemoFlux& d, int iterations) {
  hubtest::MariaDb& db = hubtest::mariadb();
  MYSQL* c = mysql_init(nullptr);
  if (!c) throw std::runtime_error("mysql_init");
  if (!mysql_real_connect(c, "127.0.0.1", hubtest::MariaDb::kUser, hubtest::MariaDb::kPassword,
                          d.database().c_str(), static_cast<unsigned>(db.port()), nullptr, 0)) {
    std::string e = mysql_error(c);
    mysql_close(c);
    throw std::runtime_error("connect: " + e);
  }
  auto exec = [&](const std::string& sql) {
    if (mysql_query(c, sql.c_str()) != 0) throw std::runtime_error(sql + ": " + mysql_error(c));
  };
  exec("CREATE TABLE BENCH_COMMIT (ID INT NOT NULL AUTO_INCREMENT, VAL VARCHAR(64), PRIMARY KEY (ID)) "
       "ENGINE=InnoDB");
  exec("SET autocommit=0");
  const auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    exec("INSERT INTO BENCH_COMMIT (VAL) VALUES ('ligne " + std::to_string(i) + "')");
    if (mysql_commit(c) != 0) throw std::runtime_error(std::string("commit: ") + mysql_error(c));
  }
  const double s = seconds_since(t);
  exec("DROP TABLE BENCH_COMMIT");
  mysql_close(c);
  return iterations / s;
}

// Median, lowest and highest of a set of samples.
struct Mesure {
  double mediane = 0, min = 0, max = 0;
};
Mesure mesure(std::vector<double> v) {
  Mesure m;
  if (v.empty()) return m;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  m.mediane = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  m.min = v.front();
  m.max = v.back();
  return m;
}

// CPU seconds (user + system) of a process from /proc; -1 when gone.
double cpu_processus(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::size_t p = s.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(s.substr(p + 2));
  std::string champ;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> champ; ++i) {
    if (i == 14) utime = std::stod(champ);
    if (i == 15) stime = std::stod(champ);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Commits per file of the flux when every routed row had its own commit:
// the reference's fixed divisor.
constexpr double kCommitsParFichierReference = 6.0;

}  // namespace

int main(int argc, char** argv) {
  std::string json_out;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_out=", 16) == 0) json_out = argv[i] + 16;
  const int files = setting("BENCH_E2E_FICHIERS", 1000);
  const int size = setting("BENCH_E2E_TAILLE", 4096);
  const int iterations = setting("BENCH_E2E_COMMITS", 400);
  const int repos = setting("BENCH_E2E_REPOS", 30);
  setenv("TZ", "Europe/Paris", 1);

  try {
    // The demo's settings (scripts/run.sh): the engine looks for work every
    // half second when idle.
    e2e::DemoFlux d("DelaiCycleActivites=5\r\n");
    d.start_all();
    // The regular schedule fires at start: let that collection of nothing
    // end before anything is measured.
    e2e::DemoFlux::wait_for([&] { return d.pending_work() == 0; }, 60s);
    std::this_thread::sleep_for(1s);

    std::vector<double> echantillons;
    for (int i = 0; i < 5; ++i) echantillons.push_back(raw_commit_rate(d, iterations));

    // The files are written aside first, then moved in at once.
    std::mt19937 alea(1);
    const fs::path aside = d.root() / "lot";
    fs::create_directory(aside);
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "b-%05d.dat", i);
      std::string bytes = e2e::kEnTete;
      while (bytes.size() < static_cast<std::size_t>(size)) bytes += static_cast<char>('A' + alea() % 26);
      bytes.resize(static_cast<std::size_t>(size));
      hubtest::write_file(aside / name, bytes);
      names.push_back(name);
    }
    const long long questions0 = status(d, "Questions");
    const long long commits0 = status(d, "Com_commit");
    const long long syncs0 = status(d, "Innodb_data_fsyncs");
    const long long waits0 = status(d, "Innodb_row_lock_waits");
    const long long wait_ms0 = status(d, "Innodb_row_lock_time");
    const auto t = std::chrono::steady_clock::now();
    for (const std::string& n : names) fs::rename(aside / n, d.entree() / n);
    const bool done = e2e::DemoFlux::wait_for(
        [&] {
          for (const std::string& n : names)
            if (!fs::exists(d.sortie() / n)) return false;
          return d.pending_work() == 0;
        },
        1800s, 50ms);
    const double elapsed = seconds_since(t);
    const long long commits = status(d, "Com_commit") - commits0;
    const long long questions = status(d, "Questions") - questions0;
    const long long syncs = status(d, "Innodb_data_fsyncs") - syncs0;
    std::printf("row lock waits during the run: %lld, %lld ms in all\n",
                status(d, "Innodb_row_lock_waits") - waits0, status(d, "Innodb_row_lock_time") - wait_ms0);
    // Where the time went: when each step wrote its first and last result
    // row, and when the orchestrator routed the first and last one (seconds
    // from the first collected file).
    std::printf("step timings (s from the first collection: first/last result, first/last routed):\n%s",
                d.q("SELECT T, TIMESTAMPDIFF(SECOND, @t0, C0), TIMESTAMPDIFF(SECOND, @t0, C1), "
                    "TIMESTAMPDIFF(SECOND, @t0, R0), TIMESTAMPDIFF(SECOND, @t0, R1) FROM ("
                    "SELECT 'COLFIC' T, MIN(S_DATECREAT) C0, MAX(S_DATECREAT) C1, MIN(S_DATETRAIT) R0, "
                    "MAX(S_DATETRAIT) R1 FROM S_COLFIC WHERE S_RESULT=1 UNION ALL "
                    "SELECT 'PRETRAIT', MIN(S_DATECREAT), MAX(S_DATECREAT), MIN(S_DATETRAIT), MAX(S_DATETRAIT) "
                    "FROM S_PRETRAIT UNION ALL "
                    "SELECT 'PRESFIC', MIN(S_DATECREAT), MAX(S_DATECREAT), MIN(S_DATETRAIT), MAX(S_DATETRAIT) "
                    "FROM S_PRESFIC) X, (SELECT @t0 := MIN(S_DATECREAT) FROM S_COLFIC WHERE S_RESULT=1) Y")
                    .c_str());
    if (!done) {
      std::fprintf(stderr, "the files did not all arrive within 30 minutes\n%s\n", d.log_tails().c_str());
      return 1;
    }
    for (int i = 0; i < 5; ++i) echantillons.push_back(raw_commit_rate(d, iterations));
    const Mesure raw = mesure(echantillons);

    // One file at a time on the drained system: drop to arrival.
    std::vector<double> latences;
    for (int i = 0; i < 7; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "seul-%d.dat", i);
      std::string bytes = e2e::kEnTete;
      bytes.resize(static_cast<std::size_t>(size), 'x');
      std::this_thread::sleep_for(std::chrono::milliseconds(700 + 300 * i));  // lands anywhere in a wait
      const auto t1 = std::chrono::steady_clock::now();
      d.drop(name, bytes);
      if (!e2e::DemoFlux::wait_for([&] { return fs::exists(d.sortie() / name); }, 60s, 5ms)) {
        std::fprintf(stderr, "a single file did not arrive within 60 s\n%s\n", d.log_tails().c_str());
        return 1;
      }
      latences.push_back(seconds_since(t1));
    }
    const Mesure latence = mesure(latences);

    // The idle services at the demo's settings.
    e2e::DemoFlux::wait_for([&] { return d.pending_work() == 0; }, 60s);
    std::vector<std::pair<std::string, double>> cpu;
    {
      std::vector<double> avant;
      for (const std::string& n : e2e::kServices) avant.push_back(cpu_processus(d.pid(n)));
      const auto t2 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(repos));
      const double duree = seconds_since(t2);
      for (std::size_t i = 0; i < e2e::kServices.size(); ++i)
        cpu.emplace_back(e2e::kServices[i], (cpu_processus(d.pid(e2e::kServices[i])) - avant[i]) / duree);
    }
    d.stop_all();

    const double rate = files / elapsed;
    const double per_file = static_cast<double>(commits) / files;
    const double statements = static_cast<double>(questions) / files;
    const double ceiling = raw.mediane / kCommitsParFichierReference;
    const double ratio = ceiling > 0 ? rate / ceiling : 0;
    std::printf("end-to-end: %d files of %d bytes in %.1f s: %.1f files/s\n", files, size, elapsed, rate);
    std::printf("reference: raw commit rate (INSERT + COMMIT, %d rows a sample, 5 samples before and 5 after): "
                "median %.0f commits/s (spread %.0f-%.0f)\n",
                iterations, raw.mediane, raw.min, raw.max);
    std::printf("commits per file: %.2f (Com_commit %lld; InnoDB fsyncs per file %.2f); statements per file %.1f\n",
                per_file, commits, static_cast<double>(syncs) / files, statements);
    std::printf("ceiling %.1f files/s (raw median / %.0f), ratio %.2f (goal >= 0.5)\n", ceiling,
                kCommitsParFichierReference, ratio);
    std::printf("single file, drop to arrival: median %.2f s (spread %.2f-%.2f over %zu files; goal < 2 s)\n",
                latence.mediane, latence.min, latence.max, latences.size());
    for (const auto& [n, part] : cpu)
      std::printf("idle %s over %d s: %.2f%% of one core (goal < 1%%)\n", n.c_str(), repos, part * 100);
    if (!json_out.empty()) {
      std::ofstream j(json_out);
      j << "{\n  \"files\": " << files << ",\n  \"file_bytes\": " << size << ",\n  \"seconds\": " << elapsed
        << ",\n  \"files_per_second\": " << rate << ",\n  \"raw_commits_per_second_median\": " << raw.mediane
        << ",\n  \"raw_commits_per_second_min\": " << raw.min << ",\n  \"raw_commits_per_second_max\": " << raw.max
        << ",\n  \"statements_per_file\": " << statements
        << ",\n  \"single_file_seconds_median\": " << latence.mediane
        << ",\n  \"commits_per_file\": " << per_file << ",\n  \"innodb_fsyncs_per_file\": "
        << static_cast<double>(syncs) / files << ",\n  \"ceiling_files_per_second\": " << ceiling
        << ",\n  \"ratio\": " << ratio << ",\n  \"goal_ratio\": 0.5\n}\n";
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_e2e: %s\n", e.what());
    return 1;
  }
}
