// End-to-end throughput of the demo flux (collect, identify, deposit) run by
// the real programs: 1,000 files of 4 KiB dropped at once in the watched
// directory, timed until the last one is in the target directory and every
// result row is routed. In the same run, on the same MariaDB server:
//  - the raw commit rate of a plain client loop of single-row INSERT and
//    COMMIT (the baseline);
//  - the commits the flux makes per file (Com_commit before and after; the
//    InnoDB log syncs are shown beside it).
// The ceiling is the raw rate divided by the commits per file; the goal is
// a throughput of at least half of that ceiling.
//
// BENCH_E2E_FICHIERS (default 1000), BENCH_E2E_TAILLE (bytes, default 4096)
// and BENCH_E2E_COMMITS (iterations of the baseline loop, default 2000)
// change the sizes. --benchmark_out=<file> writes the figures as JSON.
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
  std::string json_out;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_out=", 16) == 0) json_out = argv[i] + 16;
  const int files = setting("BENCH_E2E_FICHIERS", 1000);
  const int size = setting("BENCH_E2E_TAILLE", 4096);
  const int iterations = setting("BENCH_E2E_COMMITS", 2000);
  setenv("TZ", "Europe/Paris", 1);

  try {
    e2e::DemoFlux d("DelaiCycleActivites=1\r\n");
    d.start_all();
    // The regular schedule fires at start: let that collection of nothing
    // end before anything is measured.
    e2e::DemoFlux::wait_for([&] { return d.pending_work() == 0; }, 60s);
    std::this_thread::sleep_for(1s);

    const double raw = raw_commit_rate(d, iterations);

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
    d.stop_all();
    if (!done) {
      std::fprintf(stderr, "the files did not all arrive within 30 minutes\n%s\n", d.log_tails().c_str());
      return 1;
    }

    const double rate = files / elapsed;
    const double per_file = static_cast<double>(commits) / files;
    const double ceiling = per_file > 0 ? raw / per_file : 0;
    const double ratio = ceiling > 0 ? rate / ceiling : 0;
    std::printf("end-to-end: %d files of %d bytes in %.1f s: %.1f files/s\n", files, size, elapsed, rate);
    std::printf("raw commit rate (INSERT + COMMIT loop, %d rows): %.0f commits/s\n", iterations, raw);
    std::printf("commits per file: %.2f (Com_commit %lld; InnoDB fsyncs per file %.2f)\n", per_file,
                commits, static_cast<double>(syncs) / files);
    std::printf("ceiling %.1f files/s, ratio %.2f (goal >= 0.5)\n", ceiling, ratio);
    if (!json_out.empty()) {
      std::ofstream j(json_out);
      j << "{\n  \"files\": " << files << ",\n  \"file_bytes\": " << size << ",\n  \"seconds\": " << elapsed
        << ",\n  \"files_per_second\": " << rate << ",\n  \"raw_commits_per_second\": " << raw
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
