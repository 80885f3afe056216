// End-to-end throughput of the demo flux (collect, identify, deposit) run by
// the real programs at the demo's settings: bursts of 4 KiB files dropped at
// once in the watched directory, each timed until its last file is in the
// target directory and every result row is routed. In the same run, on the
// same MariaDB server:
//  - the reference: the raw commit rate of a plain client loop of single-row
//    INSERT and COMMIT in one session, sampled on the drained system just
//    before each burst (never while the server still works for the flux).
//    A burst's ratio is its files/s to that sample divided by 12; the figure
//    is the median of the per-burst ratios for bursts of 300 and of 1,000
//    files. Goal: at least 2.4;
//  - the ceiling the flux's statements set: with each file taking only its
//    statements (about 27: the steps meet only in the database) at the
//    round trip of one statement sampled with the reference, the ratio it
//    would reach; printed beside the ratio;
//  - the statements, commits and database syncs per file (Questions,
//    Com_commit, Innodb_data_fsyncs and Innodb_os_log_fsyncs of the server
//    before and after each burst), and the statements per second the server
//    serves during a burst;
//  - after the timed bursts, one burst of BENCH_E2E_TRACE files (default
//    100) with the server's general log on: every statement of the burst
//    counted per file by program and by shape (values replaced by ?), so
//    that the statements a file costs are listed by step;
//  - the time from the drop of a single file to its arrival, median of 7
//    files dropped one at a time on an idle system (goal: under 0.1 s);
//  - the CPU share of each idle service afterwards (goal: under 1%);
//  - streams: files dropped one at a time at steady rates (20, 100 and 300
//    files a second, a minute each), each with the statements, commits and
//    syncs per file, the median and 99th percentile of drop-to-arrival time
//    and the CPU of each service (goals: at most 12 statements per file at
//    20 files a second, 9 at 300; p99 under 0.5 s); then a traced stream at
//    the lowest rate with the general log on, its statements per file by
//    program and shape.
//
// Each goal ends the output as a RATIO line (bench/commun/banc.h).
//
// BENCH_E2E_FICHIERS (one burst size instead of 300 and 1,000),
// BENCH_E2E_RAFALES (bursts of each size, default 10), BENCH_E2E_TAILLE
// (bytes, default 4096), BENCH_E2E_COMMITS (iterations of each reference
// sample, default 1000) and BENCH_E2E_REPOS (seconds of the idle measure,
// default 30) change the sizes; BENCH_E2E_TRACE=0 leaves the traced burst
// out. BENCH_E2E_FLUX_RYTHMES (files a second, comma-separated, default
// "20,100,300"; "0" leaves the streams out), BENCH_E2E_FLUX_SECONDES (length
// of each stream, default 60) and BENCH_E2E_FLUX_TRACE (seconds of the
// traced stream, default 20, 0 leaves it out) set the streams;
// BENCH_E2E_RAFALES=0 leaves the bursts out. --benchmark_out=<file> writes
// the figures as JSON.
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <fstream>
#include <sstream>
#include <random>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "banc.h"
#include "demo_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// A setting that may be 0; `fallback` when unset or not a number.
int setting_or_zero(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end && *end == '\0' && n >= 0 ? static_cast<int>(n) : fallback;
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

// A statement with its values left out: numbers and quoted texts become ?,
// and the rows of a multi-row VALUES list one "(?...)" followed by "..."
// with their count, so that statements of one kind read alike.
std::string forme(const std::string& sql) {
  std::string f;
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      for (; j < sql.size(); ++j) {
        if (sql[j] == '\\') {
          ++j;
          continue;
        }
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            ++j;
            continue;
          }
          break;
        }
      }
      f += '?';
      i = j + 1;
      continue;
    }
    const bool debut_mot = f.empty() || !(std::isalnum(static_cast<unsigned char>(f.back())) || f.back() == '_');
    if (std::isdigit(static_cast<unsigned char>(c)) && debut_mot) {
      std::size_t j = i;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '.')) ++j;
      f += '?';
      i = j;
      continue;
    }
    f += c;
    ++i;
  }
  // Rows of a VALUES list: "(...),(...)" -> "(...) x n".
  const std::size_t v = f.find(" VALUES ");
  if (v != std::string::npos) {
    const std::size_t debut = f.find('(', v);
    const std::size_t fin = debut == std::string::npos ? std::string::npos : f.find(')', debut);
    if (fin != std::string::npos) {
      const std::string ligne = f.substr(debut, fin - debut + 1);
      std::size_t p = fin + 1;
      int n = 1;
      while (f.compare(p, ligne.size() + 1, "," + ligne) == 0) {
        p += ligne.size() + 1;
        ++n;
      }
      if (n > 1) f = f.substr(0, fin + 1) + " x" + std::to_string(n) + f.substr(p);
    }
  }
  return f;
}

// The programs' connections: thread id of the server -> service name, from
// the statement each service runs as it records its start.
std::map<long long, std::string> connexions_services(const e2e::DemoFlux& d) {
  std::map<long long, std::string> m;
  const std::string out =
      d.q("SELECT thread_id, CONVERT(argument USING latin1) FROM mysql.general_log WHERE command_type='Query'"
          " AND argument LIKE 'UPDATE PROCESSUS SET PRO_DATE_START%' AND argument NOT LIKE '%START=NULL%'");
  std::istringstream lignes(out);
  for (std::string l; std::getline(lignes, l);) {
    const std::size_t tab = l.find('\t'), nom = l.find("PRO_NOM");
    const std::size_t q1 = nom == std::string::npos ? nom : l.find('\'', nom);
    const std::size_t q2 = q1 == std::string::npos ? q1 : l.find('\'', q1 + 1);
    if (tab != std::string::npos && q2 != std::string::npos)
      m[std::atoll(l.c_str())] = l.substr(q1 + 1, q2 - q1 - 1);
  }
  return m;
}

// Statements of the general log by service and shape: count per file.
struct Forme {
  std::string service, texte;
  double par_fichier = 0;
};

std::vector<Forme> formes_du_journal(const e2e::DemoFlux& d, const std::map<long long, std::string>& services,
                                     int fichiers) {
  const std::string out = d.q(
      "SELECT thread_id, REPLACE(REPLACE(REPLACE(CONVERT(argument USING latin1), '\\n', ' '), '\\r', ' '),"
      " '\\t', ' ') FROM mysql.general_log WHERE command_type IN ('Query', 'Execute')");
  std::map<std::pair<std::string, std::string>, long long> n;
  std::istringstream lignes(out);
  for (std::string l; std::getline(lignes, l);) {
    const std::size_t tab = l.find('\t');
    if (tab == std::string::npos) continue;
    const auto it = services.find(std::atoll(l.c_str()));
    ++n[{it == services.end() ? std::string("(other)") : it->second, forme(l.substr(tab + 1))}];
  }
  std::vector<Forme> v;
  for (const auto& [cle, compte] : n) v.push_back({cle.first, cle.second, static_cast<double>(compte) / fichiers});
  std::sort(v.begin(), v.end(), [](const Forme& a, const Forme& b) {
    return a.service != b.service ? a.service < b.service : a.par_fichier > b.par_fichier;
  });
  return v;
}

// The baseline: single-row INSERT + COMMIT in a loop through the client
// library, on the flux's database. Commits per second; *statement: the
// seconds of one statement round trip (an UPDATE of one row by its key, the
// same number in one transaction), for the ceiling the flux's statements
// set.
double raw_commit_rate(const e2e::DemoFlux& d, int iterations, double* statement) {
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
  const auto t2 = std::chrono::steady_clock::now();
  for (int i = 1; i <= iterations; ++i)
    exec("UPDATE BENCH_COMMIT SET VAL = 'ligne " + std::to_string(i) + "' WHERE ID = " + std::to_string(i));
  if (mysql_commit(c) != 0) throw std::runtime_error(std::string("commit: ") + mysql_error(c));
  *statement = seconds_since(t2) / (iterations + 1);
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

// The reference's divisor: a burst should run at a twelfth of the raw
// commit rate or better.
constexpr double kDiviseurReference = 12.0;
// Goals: the burst's ratio, the statements a file costs, the seconds from a
// single file's drop to its arrival.
constexpr double kButRatio = 2.4;
constexpr double kButRequetes = 15;
constexpr double kButLatence = 0.1;

// One burst: its figures and the reference sampled just before it.
struct Rafale {
  int files = 0;
  double seconds = 0, rate = 0, raw = 0, ratio = 0, first = 0;
  // The ratio the flux's statements alone allow: each file taking only its
  // statements' round trips, nothing else.
  double statement = 0, ceiling = 0;
  double statements = 0, commits = 0, data_syncs = 0, log_syncs = 0;
  // Statements the server served per second during the burst.
  double statements_per_second = 0;
};

// Goals of the streams: statements per file at the lowest and the highest
// rate, and the 99th percentile of drop-to-arrival time.
constexpr double kButRequetesFlotLent = 12;
constexpr double kButRequetesFlotRapide = 9;
constexpr double kButP99Flot = 0.5;

// One stream: files dropped one at a time at a steady rate.
struct Flot {
  int rate = 0, files = 0;
  double seconds = 0;  // from the first drop until every file arrived and every row is routed
  double statements = 0, commits = 0, data_syncs = 0, log_syncs = 0;
  double median = 0, p99 = 0, slowest = 0;        // drop to arrival, seconds
  std::vector<std::pair<std::string, double>> cpu;  // share of one core over the stream
};

double centile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Drops `rate` files a second for `seconds`, each at its own time, while a
// watcher thread notes when each arrives in the target directory (listing it
// every 2 ms and moving what arrived aside). Only the status queries before
// and after reach the server from the benchmark.
Flot flot(const e2e::DemoFlux& d, int rate, int seconds, int size, const fs::path& aside, const fs::path& livres,
          const std::string& prefix, std::mt19937& alea) {
  Flot x;
  x.rate = rate;
  x.files = rate * seconds;
  std::vector<std::string> names;
  for (int i = 0; i < x.files; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "%s-%06d.dat", prefix.c_str(), i);
    std::string bytes = e2e::kEnTete;
    while (bytes.size() < static_cast<std::size_t>(size)) bytes += static_cast<char>('A' + alea() % 26);
    bytes.resize(static_cast<std::size_t>(size));
    hubtest::write_file(aside / name, bytes);
    names.push_back(name);
  }
  // The deposit's work files pass through the target directory under other
  // names: only the stream's own names are looked at.
  const std::set<std::string> attendus(names.begin(), names.end());
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> deposes(names.size()), arrivees(names.size());
  std::mutex m;
  bool fin = false;
  std::thread guetteur([&] {
    for (;;) {
      bool dernier;
      {
        std::lock_guard<std::mutex> l(m);
        dernier = fin;
      }
      std::error_code ec;
      for (const fs::directory_entry& e : fs::directory_iterator(d.sortie(), ec)) {
        const auto t = std::chrono::steady_clock::now();
        const std::string n = e.path().filename().string();
        if (!attendus.count(n)) continue;
        fs::rename(e.path(), livres / n, ec);
        std::lock_guard<std::mutex> l(m);
        arrivees.emplace(n, t);
      }
      if (dernier) return;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<double> cpu0;
  for (const std::string& n : e2e::kServices) cpu0.push_back(cpu_processus(d.pid(n)));
  const long long questions0 = status(d, "Questions");
  const long long commits0 = status(d, "Com_commit");
  const long long data0 = status(d, "Innodb_data_fsyncs");
  const long long log0 = status(d, "Innodb_os_log_fsyncs");
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < x.files; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<long long>(1e6 * i / rate)));
    const auto t = std::chrono::steady_clock::now();
    fs::rename(aside / names[i], d.entree() / names[i]);
    deposes.emplace(names[i], t);
  }
  const bool done = e2e::DemoFlux::wait_for(
      [&] {
        {
          std::lock_guard<std::mutex> l(m);
          if (arrivees.size() < names.size()) return false;
        }
        return d.pending_work() == 0;
      },
      std::chrono::seconds(600 + seconds), 20ms);
  x.seconds = seconds_since(t0);
  {
    std::lock_guard<std::mutex> l(m);
    fin = true;
  }
  guetteur.join();
  if (!done) throw std::runtime_error("a stream's files did not all arrive within 10 minutes of its end\n" +
                                      d.log_tails());
  x.statements = static_cast<double>(status(d, "Questions") - questions0) / x.files;
  x.commits = static_cast<double>(status(d, "Com_commit") - commits0) / x.files;
  x.data_syncs = static_cast<double>(status(d, "Innodb_data_fsyncs") - data0) / x.files;
  x.log_syncs = static_cast<double>(status(d, "Innodb_os_log_fsyncs") - log0) / x.files;
  for (std::size_t i = 0; i < e2e::kServices.size(); ++i)
    x.cpu.emplace_back(e2e::kServices[i], (cpu_processus(d.pid(e2e::kServices[i])) - cpu0[i]) / x.seconds);
  std::vector<double> latences;
  for (const std::string& n : names)
    latences.push_back(std::chrono::duration<double>(arrivees.at(n) - deposes.at(n)).count());
  x.median = centile(latences, 0.5);
  x.p99 = centile(latences, 0.99);
  x.slowest = centile(latences, 1);
  return x;
}

void affiche_flot(const Flot& x, const char* quoi) {
  std::printf("stream%s of %d files/s, %d files: %.1f s; per file %.1f statements, %.2f commits, %.2f data + %.2f "
              "log syncs; drop to arrival median %.3f s, p99 %.3f s, slowest %.3f s; CPU",
              quoi, x.rate, x.files, x.seconds, x.statements, x.commits, x.data_syncs, x.log_syncs, x.median, x.p99,
              x.slowest);
  for (const auto& [n, part] : x.cpu) std::printf(" %s %.1f%%", n.c_str(), part * 100);
  std::printf(" of one core\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string json_out;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_out=", 16) == 0) json_out = argv[i] + 16;
  std::vector<int> sizes = {300, 1000};
  if (std::getenv("BENCH_E2E_FICHIERS")) sizes = {setting("BENCH_E2E_FICHIERS", 1000)};
  const int bursts = setting_or_zero("BENCH_E2E_RAFALES", 10);
  std::vector<int> rythmes;
  {
    const char* r = std::getenv("BENCH_E2E_FLUX_RYTHMES");
    std::istringstream in(r && *r ? r : "20,100,300");
    for (std::string v; std::getline(in, v, ',');)
      if (std::atoi(v.c_str()) > 0) rythmes.push_back(std::atoi(v.c_str()));
  }
  const int flot_secondes = setting("BENCH_E2E_FLUX_SECONDES", 60);
  const int flot_trace = rythmes.empty() ? 0 : setting_or_zero("BENCH_E2E_FLUX_TRACE", 20);
  const int size = setting("BENCH_E2E_TAILLE", 4096);
  const int iterations = setting("BENCH_E2E_COMMITS", 1000);
  const int repos = setting("BENCH_E2E_REPOS", 30);
  const char* trace_env = std::getenv("BENCH_E2E_TRACE");
  const int trace = (trace_env && std::atoi(trace_env) <= 0) || bursts == 0 ? 0 : setting("BENCH_E2E_TRACE", 100);
  setenv("TZ", "Europe/Paris", 1);

  try {
    // The demo's settings (scripts/run.sh): the engine looks for work every
    // half second when idle.
    e2e::DemoFlux d("DelaiCycleActivites=5\r\n");
    // The general log names each service's connection as it starts; it is
    // then off until the traced burst.
    d.q("SET GLOBAL log_output='TABLE'; SET GLOBAL general_log=1");
    d.start_all();
    const std::map<long long, std::string> services = connexions_services(d);
    d.q("SET GLOBAL general_log=0; TRUNCATE TABLE mysql.general_log");
    auto drained = [&] {
      if (!e2e::DemoFlux::wait_for([&] { return d.pending_work() == 0; }, 120s))
        throw std::runtime_error("the flux did not drain within 2 minutes\n" + d.log_tails());
    };
    // The regular schedule fires at start: let that collection of nothing
    // end before anything is measured.
    drained();
    std::this_thread::sleep_for(1s);

    std::mt19937 alea(1);
    const fs::path aside = d.root() / "lot";
    fs::create_directory(aside);
    const fs::path livres = d.root() / "livres";
    fs::create_directory(livres);
    std::vector<std::vector<Rafale>> runs(sizes.size());
    int serial = 0;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const int files = sizes[k];
      for (int r = 0; r < bursts; ++r) {
        // The files are written aside first, then moved in at once.
        std::vector<std::string> names;
        for (int i = 0; i < files; ++i) {
          char name[48];
          std::snprintf(name, sizeof name, "b%d-%05d.dat", serial, i);
          std::string bytes = e2e::kEnTete;
          while (bytes.size() < static_cast<std::size_t>(size)) bytes += static_cast<char>('A' + alea() % 26);
          bytes.resize(static_cast<std::size_t>(size));
          hubtest::write_file(aside / name, bytes);
          names.push_back(name);
        }
        ++serial;
        // The reference on the drained server, right before the burst.
        drained();
        Rafale x;
        x.files = files;
        x.raw = raw_commit_rate(d, iterations, &x.statement);
        const long long questions0 = status(d, "Questions");
        const long long commits0 = status(d, "Com_commit");
        const long long data0 = status(d, "Innodb_data_fsyncs");
        const long long log0 = status(d, "Innodb_os_log_fsyncs");
        const std::string collectes0 = d.q("SELECT COUNT(*) FROM S_COLFIC");
        const auto t = std::chrono::steady_clock::now();
        for (const std::string& n : names) fs::rename(aside / n, d.entree() / n);
        // The wait before the first file is collected (the services waking
        // one another, then the first batch of collected files committed):
        // printed apart.
        double avant_collecte = -1;
        const bool done = e2e::DemoFlux::wait_for(
            [&] {
              if (avant_collecte < 0 && d.q("SELECT COUNT(*) FROM S_COLFIC") != collectes0)
                avant_collecte = seconds_since(t);
              for (const std::string& n : names)
                if (!fs::exists(d.sortie() / n)) return false;
              return d.pending_work() == 0;
            },
            1800s, 20ms);
        x.seconds = seconds_since(t);
        x.first = avant_collecte;
        if (!done) {
          std::fprintf(stderr, "the files did not all arrive within 30 minutes\n%s\n", d.log_tails().c_str());
          return 1;
        }
        // The status queries of this loop count too: a few per burst.
        x.statements = static_cast<double>(status(d, "Questions") - questions0) / files;
        x.commits = static_cast<double>(status(d, "Com_commit") - commits0) / files;
        x.data_syncs = static_cast<double>(status(d, "Innodb_data_fsyncs") - data0) / files;
        x.log_syncs = static_cast<double>(status(d, "Innodb_os_log_fsyncs") - log0) / files;
        x.rate = files / x.seconds;
        x.statements_per_second = x.statements * files / x.seconds;
        x.ratio = x.raw > 0 ? x.rate / (x.raw / kDiviseurReference) : 0;
        x.ceiling = x.raw > 0 && x.statements > 0 && x.statement > 0
                        ? 1 / (x.statements * x.statement) / (x.raw / kDiviseurReference)
                        : 0;
        std::printf("burst %d of %d files: %.2f s (first collected after %.2f s), %.1f files/s; raw %.0f commits/s "
                    "just before: ratio %.2f; per file %.1f statements, %.2f commits, %.2f data + %.2f log syncs;"
                    " %.0f statements/s\n",
                    r + 1, files, x.seconds, avant_collecte, x.rate, x.raw, x.ratio, x.statements, x.commits,
                    x.data_syncs, x.log_syncs, x.statements_per_second);
        std::fflush(stdout);
        runs[k].push_back(x);
        // Delivered files are moved aside, not deleted: on ext4 without a
        // journal, creating a file skips every inode freed in the last
        // minute, so deleting a burst's files would slow the next burst's
        // deposits with work of the benchmark's own. Freed with the fixture.
        for (const std::string& n : names) fs::rename(d.sortie() / n, livres / n);
      }
    }

    // The traced burst: every statement in the general log, by service.
    std::vector<Forme> formes;
    if (trace > 0) {
      std::vector<std::string> names;
      for (int i = 0; i < trace; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "t-%05d.dat", i);
        std::string bytes = e2e::kEnTete;
        bytes.resize(static_cast<std::size_t>(size), 'x');
        hubtest::write_file(aside / name, bytes);
        names.push_back(name);
      }
      drained();
      d.q("TRUNCATE TABLE mysql.general_log; SET GLOBAL general_log=1");
      for (const std::string& n : names) fs::rename(aside / n, d.entree() / n);
      const bool done = e2e::DemoFlux::wait_for(
          [&] {
            for (const std::string& n : names)
              if (!fs::exists(d.sortie() / n)) return false;
            return d.pending_work() == 0;
          },
          600s, 50ms);
      d.q("SET GLOBAL general_log=0");
      if (!done) {
        std::fprintf(stderr, "the traced burst did not end within 10 minutes\n%s\n", d.log_tails().c_str());
        return 1;
      }
      formes = formes_du_journal(d, services, trace);
      d.q("TRUNCATE TABLE mysql.general_log");
      for (const std::string& n : names) fs::rename(d.sortie() / n, livres / n);
    }

    // Streams: one file at a time at steady rates.
    std::vector<Flot> flots;
    for (int rate : rythmes) {
      drained();
      std::this_thread::sleep_for(1s);
      flots.push_back(flot(d, rate, flot_secondes, size, aside, livres, "f" + std::to_string(rate), alea));
      affiche_flot(flots.back(), "");
    }
    // The lowest rate again with the general log on: every statement a file
    // costs, by program.
    std::vector<Forme> formes_flot;
    Flot flot_trace_x;
    if (flot_trace > 0) {
      const int rate = *std::min_element(rythmes.begin(), rythmes.end());
      drained();
      std::this_thread::sleep_for(1s);
      d.q("TRUNCATE TABLE mysql.general_log; SET GLOBAL general_log=1");
      flot_trace_x = flot(d, rate, flot_trace, size, aside, livres, "ft", alea);
      d.q("SET GLOBAL general_log=0");
      affiche_flot(flot_trace_x, " (traced, general log on)");
      formes_flot = formes_du_journal(d, services, flot_trace_x.files);
      d.q("TRUNCATE TABLE mysql.general_log");
    }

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

    auto pick = [](const std::vector<Rafale>& v, double Rafale::*f) {
      std::vector<double> x;
      for (const Rafale& r : v) x.push_back(r.*f);
      return mesure(x);
    };
    std::vector<Mesure> ratios;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const std::vector<Rafale>& v = runs[k];
      const Mesure ratio = pick(v, &Rafale::ratio), rate = pick(v, &Rafale::rate), raw = pick(v, &Rafale::raw);
      ratios.push_back(ratio);
      if (v.empty()) continue;
      std::printf("end-to-end, bursts of %d files of %d bytes (%zu bursts): median %.1f files/s (spread %.1f-%.1f)\n",
                  sizes[k], size, v.size(), rate.mediane, rate.min, rate.max);
      std::printf("  reference: raw commit rate (%d INSERT + COMMIT in one session before each burst): "
                  "median %.0f commits/s (spread %.0f-%.0f)\n",
                  iterations, raw.mediane, raw.min, raw.max);
      std::printf("  per file: %.1f statements, %.2f commits, %.2f data syncs, %.2f log syncs (medians)\n",
                  pick(v, &Rafale::statements).mediane, pick(v, &Rafale::commits).mediane,
                  pick(v, &Rafale::data_syncs).mediane, pick(v, &Rafale::log_syncs).mediane);
      const Mesure qps = pick(v, &Rafale::statements_per_second);
      std::printf("  statements the server served during a burst: median %.0f/s (spread %.0f-%.0f)\n", qps.mediane,
                  qps.min, qps.max);
      const Mesure first = pick(v, &Rafale::first);
      std::printf("  wait before the first collection: median %.2f s (spread %.2f-%.2f)\n", first.mediane, first.min,
                  first.max);
      std::printf("  ratio to raw/%.0f: median of per-burst ratios %.2f (spread %.2f-%.2f; goal >= %.1f)\n",
                  kDiviseurReference, ratio.mediane, ratio.min, ratio.max, kButRatio);
      const Mesure statement = pick(v, &Rafale::statement), ceiling = pick(v, &Rafale::ceiling);
      std::printf("  ceiling: one statement round trip %.3f ms (median); the flux's statements alone, nothing else"
                  " per file, would give a ratio of %.2f (spread %.2f-%.2f); the flux reaches %.2f of it\n",
                  statement.mediane * 1e3, ceiling.mediane, ceiling.min, ceiling.max,
                  ceiling.mediane > 0 ? ratio.mediane / ceiling.mediane : 0);
    }
    auto affiche_formes = [](const std::vector<Forme>& formes, const std::string& quoi) {
      if (formes.empty()) return;
      std::printf("statements per file by service (%s, general log; values as ?):\n", quoi.c_str());
      std::map<std::string, double> totaux;
      for (const Forme& f : formes) {
        std::printf("  %-10s %6.2f  %s\n", f.service.c_str(), f.par_fichier,
                    f.texte.size() > 240 ? (f.texte.substr(0, 237) + "...").c_str() : f.texte.c_str());
        totaux[f.service] += f.par_fichier;
      }
      double total = 0;
      for (const auto& [service, n] : totaux) {
        std::printf("  total %-10s %6.2f\n", service.c_str(), n);
        if (service != "(other)") total += n;
      }
      std::printf("  total of the services: %.2f statements per file (the bench's own queries, (other), apart)\n",
                  total);
    };
    affiche_formes(formes, "traced burst of " + std::to_string(trace) + " files");
    if (!formes_flot.empty())
      affiche_formes(formes_flot, "traced stream of " + std::to_string(flot_trace_x.rate) + " files/s, " +
                                      std::to_string(flot_trace_x.files) + " files");
    for (const Flot& x : flots) affiche_flot(x, "");
    std::printf("single file, drop to arrival: median %.2f s (spread %.2f-%.2f over %zu files; goal < %.1f s)\n",
                latence.mediane, latence.min, latence.max, latences.size(), kButLatence);
    for (const auto& [n, part] : cpu)
      std::printf("idle %s over %d s: %.2f%% of one core (goal < 1%%)\n", n.c_str(), repos, part * 100);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      if (runs[k].empty()) continue;
      banc::ratio("bursts of " + std::to_string(sizes[k]) + " files, files/s / (raw commits/s / 12), median of " +
                      std::to_string(runs[k].size()) + " bursts",
                  ratios[k].mediane, ">=", kButRatio);
      banc::ratio("bursts of " + std::to_string(sizes[k]) + " files, statements per file, median of " +
                      std::to_string(runs[k].size()) + " bursts",
                  pick(runs[k], &Rafale::statements).mediane, "<=", kButRequetes);
    }
    for (const Flot& x : flots) {
      const int lent = *std::min_element(rythmes.begin(), rythmes.end());
      const int rapide = *std::max_element(rythmes.begin(), rythmes.end());
      if (x.rate == lent || x.rate == rapide)
        banc::ratio("stream of " + std::to_string(x.rate) + " files/s, statements per file", x.statements, "<=",
                    x.rate == lent ? kButRequetesFlotLent : kButRequetesFlotRapide);
      banc::ratio("stream of " + std::to_string(x.rate) + " files/s, drop to arrival p99, seconds", x.p99, "<=",
                  kButP99Flot);
    }
    banc::ratio("single file, drop to arrival, seconds (median of " + std::to_string(latences.size()) + ")",
                latence.mediane, "<=", kButLatence);
    for (const auto& [n, part] : cpu)
      banc::ratio("idle " + n + ", % of one core over " + std::to_string(repos) + " s", part * 100, "<=", 1);
    if (!json_out.empty()) {
      std::ofstream j(json_out);
      j << "{\n  \"file_bytes\": " << size << ",\n  \"bursts\": [";
      for (std::size_t k = 0; k < sizes.size(); ++k) {
        const std::vector<Rafale>& v = runs[k];
        j << (k ? "," : "") << "\n    {\"files\": " << sizes[k] << ", \"count\": " << v.size()
          << ", \"files_per_second_median\": " << pick(v, &Rafale::rate).mediane
          << ", \"raw_commits_per_second_median\": " << pick(v, &Rafale::raw).mediane
          << ", \"statements_per_file\": " << pick(v, &Rafale::statements).mediane
          << ", \"commits_per_file\": " << pick(v, &Rafale::commits).mediane
          << ", \"data_syncs_per_file\": " << pick(v, &Rafale::data_syncs).mediane
          << ", \"log_syncs_per_file\": " << pick(v, &Rafale::log_syncs).mediane
          << ", \"statements_per_second_median\": " << pick(v, &Rafale::statements_per_second).mediane
          << ", \"ratio_median\": " << ratios[k].mediane << ", \"ratio_min\": " << ratios[k].min
          << ", \"ratio_max\": " << ratios[k].max << ", \"goal_ratio\": " << kButRatio << "}";
      }
      j << "\n  ],\n  \"single_file_seconds_median\": " << latence.mediane << "\n}\n";
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_e2e: %s\n", e.what());
    return 1;
  }
}
