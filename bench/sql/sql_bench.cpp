// The request builder (build, run, fetch, read) against the bare MariaDB
// client running the same statement text, and BLOB throughput through the
// layer. Runs on a private server started for the process. After the Google
// Benchmark cases, the ratios: a SELECT and an INSERT built and run through
// the layer against the raw client call with the same text, each timed
// inside one open transaction (so that no commit's sync hides the builder),
// runs alternated, BENCH_SQL_TOURS series (10) of 200 statements, median and
// spread; goal: ratio <= 1.5.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "banc.h"
#include "mariadb.h"
#include "sql.h"
#include "testsupport.h"

namespace {

// Times the same SELECT and INSERT through the layer and through raw client connections, then BLOB
// writes and reads through the layer alone. All cases share one lazily built Banc, holding the
// table and the raw connections, while the layer's own connection is reached through its sql_
// functions. CLT_ID keeps the cases apart: 0 to 99 for the initial rows, 500 for inserts, 900 for
// BLOBs, so inserted rows never change what the SELECT returns. The Google Benchmark cases run
// first, and the ratios that decide the exit code come last.
constexpr int LIGNES = 10;  // rows of the benchmarked SELECT

// The layer connected to a fresh database with a filled table, and a bare
// client connection to the same database.
struct Banc {
  MYSQL* brut = nullptr;
  MYSQL* brut_delais = nullptr;  // with the layer's connection options
  std::string base;

  Banc() {
    hubtest::MariaDb& db = hubtest::mariadb();
    base = db.fresh_database(false);
    db.query("CREATE TABLE B_ESSAI (ID INT NOT NULL AUTO_INCREMENT PRIMARY KEY, CLT_ID INT, "
             "NOM VARCHAR(64), D DATETIME, B LONGBLOB, KEY (CLT_ID)) ENGINE=InnoDB DEFAULT CHARSET=latin1;",
             base);
    std::string ins = "INSERT INTO B_ESSAI (CLT_ID, NOM, D) VALUES ";
    // CLT_ID is i % 100, so value 42 falls on i = 42, 142, up to 942: exactly the 10 rows that
    // LIGNES expects. Changing the 1000 or the modulus means changing LIGNES too.
    for (int i = 0; i < 1000; ++i)
      ins += (i ? ",(" : "(") + std::to_string(i % 100) + ",'nom " + std::to_string(i) +
             "','2024-06-15 10:00:00')";
    db.query(ins + ";", base);
    sql_FixeTypeBase(SQL_BASE_MYSQL);
    sql_Init();
    if (sql_Connecte(db.connection_text(base).c_str()) != 0)
      throw std::runtime_error(sql_ErreurBase());
    brut = mysql_init(nullptr);
    // Options only count if set between mysql_init and mysql_real_connect. latin1 matches the
    // table's character set.
    mysql_options(brut, MYSQL_SET_CHARSET_NAME, "latin1");
    if (!mysql_real_connect(brut, "127.0.0.1", hubtest::MariaDb::kUser, hubtest::MariaDb::kPassword,
                            base.c_str(), static_cast<unsigned>(db.port()), nullptr, 0))
      throw std::runtime_error(mysql_error(brut));
    brut_delais = mysql_init(nullptr);
    mysql_options(brut_delais, MYSQL_SET_CHARSET_NAME, "latin1");
    // Both values are in seconds. This second connection differs from the first only by its
    // time-outs, so comparing the two shows what they cost apart from the request builder.
    const unsigned int t_connexion = 10, t_lecture = 1800;
    mysql_options(brut_delais, MYSQL_OPT_CONNECT_TIMEOUT, &t_connexion);
    mysql_options(brut_delais, MYSQL_OPT_READ_TIMEOUT, &t_lecture);
    mysql_options(brut_delais, MYSQL_OPT_WRITE_TIMEOUT, &t_lecture);
    if (!mysql_real_connect(brut_delais, "127.0.0.1", hubtest::MariaDb::kUser,
                            hubtest::MariaDb::kPassword, base.c_str(),
                            static_cast<unsigned>(db.port()), nullptr, 0))
      throw std::runtime_error(mysql_error(brut_delais));
  }
};

// The static is built on the first call and reused afterwards. Each benchmark calls this before
// its timed loop, which keeps server start and table filling out of the measurements.
Banc& banc() {
  static Banc b;
  return b;
}

// Only builds the request; the caller runs it with sql_ExecPrepa. The order of the sql_ColSelect
// calls fixes the column numbers used when reading: 1 is ID, 2 is NOM, 3 is D.
int prepare_select() {
  int s = 0;
  sql_PrepaReq(SQL_SELECT, 0, 0, 0, "B_ESSAI", &s);
  sql_ColSelect(s, 1, "ID");
  sql_ColSelect(s, 1, "NOM");
  sql_ColSelect(s, 1, "D");
  sql_WhereInt(s, 1, SQL_OP_EGAL, "CLT_ID", 42);
  sql_Order(s, 1, "ID", 0);
  return s;
}

// Takes the statement text from the layer without running it, so the raw client executes exactly
// what the builder produces. The text is copied into t before the request is released.
std::string texte_select() {
  const int s = prepare_select();
  sql_TermineReq(s);
  std::string t = sql_TexteRequete(s);
  sql_LibereReq(s);
  return t;
}

void BM_SelectCouche(benchmark::State& state) {
  banc();
  for (auto _ : state) {
    const int s = prepare_select();
    int n = 0;
    // Each call returning 0 gives one row to read. Any other value ends the loop, whether rows ran
    // out or an error occurred, so the count check below is what tells a complete read from a
    // broken one.
    while (sql_ExecPrepa(s) == 0) {
      int id;
      // NOM is VARCHAR(64) in a single-byte character set, hence 64 characters plus the
      // terminator; date has room for 14 digits, as in 20240615103000, plus the terminator.
      char nom[65], date[15];
      sql_LitInt(s, 1, &id);
      sql_LitChaine(s, 2, nom);
      sql_LitDate(s, 3, date);
      benchmark::DoNotOptimize(id);
      ++n;
    }
    if (n != LIGNES) state.SkipWithError("rows");
  }
}

// The bare client, without time-outs (arg 0) or with the layer's (arg 1).
void BM_SelectClientBrut(benchmark::State& state) {
  MYSQL* m = state.range(0) ? banc().brut_delais : banc().brut;
  const std::string sql = texte_select();
  for (auto _ : state) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) state.SkipWithError(mysql_error(m));
    MYSQL_RES* r = mysql_store_result(m);
    int n = 0;
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      // Converts and copies the three columns, so that the raw side also does the work of turning
      // a row into usable values.
      const int id = std::atoi(row[0]);
      std::string nom(row[1]);
      std::string date(row[2]);
      benchmark::DoNotOptimize(id);
      benchmark::DoNotOptimize(nom);
      ++n;
    }
    mysql_free_result(r);
    if (n != LIGNES) state.SkipWithError("rows");
  }
}

void BM_InsertCouche(benchmark::State& state) {
  banc();
  for (auto _ : state) {
    int s = 0;
    sql_PrepaReq(SQL_INSERT, 0, 0, 0, "B_ESSAI", &s);
    sql_ValInt(s, "CLT_ID", 500);
    // The apostrophes are deliberate input for the layer's quoting; the raw statement has them
    // already doubled.
    sql_ValChaine(s, "NOM", "l'insert d'essai");
    sql_ValDate(s, "D", "20240615103000");
    if (sql_ExecPrepa(s) != 0) state.SkipWithError(sql_DerniereErreur());
    benchmark::DoNotOptimize(sql_DerniereCleReq(s));
  }
}

void BM_InsertClientBrut(benchmark::State& state) {
  MYSQL* m = state.range(0) ? banc().brut_delais : banc().brut;
  // Holds the same values as BM_InsertCouche, already escaped and formatted: the date
  // 20240615103000 becomes '2024-06-15 10:30:00'. The text is built once, outside the timed loop.
  const std::string sql =
      "INSERT INTO B_ESSAI (CLT_ID,NOM,D)VALUES (500,'l''insert d''essai','2024-06-15 10:30:00')";
  for (auto _ : state) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) state.SkipWithError(mysql_error(m));
    benchmark::DoNotOptimize(mysql_insert_id(m));
  }
}

// A file of n bytes in /tmp (the caller removes it).
std::string fichier(int64_t n) {
  const std::string p = "/tmp/bench_sql_" + std::to_string(n) + ".bin";
  // A file of the right size is reused; one with another size, such as a partial write, is
  // rebuilt.
  if (!std::filesystem::exists(p) || static_cast<int64_t>(std::filesystem::file_size(p)) != n) {
    std::string s(static_cast<size_t>(n), '\0');
    // As 31 is odd, the pattern runs through all 256 byte values before repeating (0, 31, 62, ...
    // then 23 at i = 9), so zero bytes, quotes and backslashes are all present. The 64-bit index
    // matters: at 100 MB, i * 31 passes the 32-bit range.
    for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>((i * 31) & 0xFF);
    hubtest::write_file(p, s);
  }
  return p;
}

// Deletes every row with CLT_ID 900, the value reserved for BLOB cases, and leaves the rows used
// by the SELECT alone.
void vide_blobs() {
  int s = 0;
  sql_PrepaReq(SQL_DELETE, 0, 0, 0, "B_ESSAI", &s);
  sql_WhereInt(s, 1, SQL_OP_EGAL, "CLT_ID", 900);
  sql_ExecPrepa(s);
}

void BM_BlobEcriture(benchmark::State& state) {
  banc();
  const std::string f = fichier(state.range(0));
  for (auto _ : state) {
    int s = 0;
    sql_PrepaReq(SQL_INSERT, 0, 0, 0, "B_ESSAI", &s);
    sql_ValInt(s, "CLT_ID", 900);
    // This one call replaces sql_ExecPrepa: it runs the prepared INSERT with the file's content
    // going into column B.
    if (sql_EcritBlobFicPrepa(s, f.c_str(), "B") != 0) state.SkipWithError(sql_DerniereErreur());
    // The delete is kept off the clock, yet has to happen at each turn: five iterations at 100 MB
    // would otherwise leave 500 MB in the table.
    state.PauseTiming();
    vide_blobs();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  std::filesystem::remove(f);
}

void BM_BlobLectureMemoire(benchmark::State& state) {
  banc();
  const int64_t n = state.range(0);
  const std::string f = fichier(n);
  int s = 0;
  sql_PrepaReq(SQL_INSERT, 0, 0, 0, "B_ESSAI", &s);
  sql_ValInt(s, "CLT_ID", 900);
  sql_EcritBlobFicPrepa(s, f.c_str(), "B");
  // The generated key lets the timed loop read back precisely this row, whatever else is in the
  // table.
  const int id = static_cast<int>(sql_DerniereCleReq(s));
  // Allocated once before the loop, so the measurement leaves out its cost. The largest size used,
  // 104857600 bytes, fits the int length passed to the layer.
  std::string buf(static_cast<size_t>(n), '\0');
  for (auto _ : state) {
    sql_PrepaReq(SQL_SELECT, 0, 0, 0, "B_ESSAI", &s);
    sql_ColSelect(s, 1, "B");
    sql_WhereInt(s, 1, SQL_OP_EGAL, "ID", id);
    int taille = 0;
    // The returned length is compared with n as well, so a truncated read counts as a failure even
    // when the call reports success.
    if (sql_LitBlobMemPrepa(s, static_cast<int>(n), buf.data(), &taille) != 0 || taille != n)
      state.SkipWithError(sql_DerniereErreur());
  }
  state.SetBytesProcessed(state.iterations() * n);
  vide_blobs();
  std::filesystem::remove(f);
}

void BM_BlobLectureFichier(benchmark::State& state) {
  banc();
  const int64_t n = state.range(0);
  const std::string f = fichier(n);
  int s = 0;
  sql_PrepaReq(SQL_INSERT, 0, 0, 0, "B_ESSAI", &s);
  sql_ValInt(s, "CLT_ID", 900);
  sql_EcritBlobFicPrepa(s, f.c_str(), "B");
  const int id = static_cast<int>(sql_DerniereCleReq(s));
  // Every iteration writes to this same path, so only one output file exists at a time; it is
  // removed after the loop.
  const std::string sortie = "/tmp/bench_sql_sortie.bin";
  for (auto _ : state) {
    sql_PrepaReq(SQL_SELECT, 0, 0, 0, "B_ESSAI", &s);
    sql_ColSelect(s, 1, "B");
    sql_WhereInt(s, 1, SQL_OP_EGAL, "ID", id);
    int64_t taille = 0;
    if (sql_LitBlobFicPrepa(s, sortie.c_str(), 'E', &taille) != 0 || taille != n)
      state.SkipWithError(sql_DerniereErreur());
  }
  state.SetBytesProcessed(state.iterations() * n);
  std::filesystem::remove(sortie);
  vide_blobs();
  std::filesystem::remove(f);
}

constexpr int64_t MO = 1048576;

BENCHMARK(BM_SelectCouche)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectClientBrut)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertCouche)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertClientBrut)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// Five fixed iterations bound the volume moved, 500 MB for the larger size. Real time is used
// because much of the work happens in the server process, which this process's CPU time would not
// show.
BENCHMARK(BM_BlobEcriture)->Arg(MO)->Arg(100 * MO)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BlobLectureMemoire)->Arg(MO)->Arg(100 * MO)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BlobLectureFichier)->Arg(MO)->Arg(100 * MO)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

namespace {

int ratios() {
  // The connection with time-outs is the fair opponent here, since the layer's connection has them
  // too.
  MYSQL* m = banc().brut_delais;
  // Here banc before :: means the namespace, as name lookup ignores functions in that position;
  // banc() alone is the function above.
  const int tours = banc::tours("BENCH_SQL_TOURS");
  constexpr int N = 200;
  const std::string select = texte_select();
  const std::string insert =
      "INSERT INTO B_ESSAI (CLT_ID,NOM,D)VALUES (500,'l''insert d''essai','2024-06-15 10:30:00')";
  auto brut = [&](const std::string& sql, bool lignes) {
    for (int i = 0; i < N; ++i) {
      if (mysql_real_query(m, sql.data(), sql.size()) != 0) return false;
      // A SELECT's result must be fetched and freed before the next query on the connection, or
      // the client refuses it as out of sync. The INSERT returns no result set, so it passes
      // false.
      if (lignes) {
        MYSQL_RES* r = mysql_store_result(m);
        int n = 0;
        while (MYSQL_ROW row = mysql_fetch_row(r)) {
          const int id = std::atoi(row[0]);
          std::string nom(row[1]), date(row[2]);
          benchmark::DoNotOptimize(id);
          benchmark::DoNotOptimize(nom);
          ++n;
        }
        mysql_free_result(r);
        if (n != LIGNES) return false;
      }
    }
    return true;
  };
  auto couche_select = [&] {
    for (int i = 0; i < N; ++i) {
      const int s = prepare_select();
      int n = 0;
      while (sql_ExecPrepa(s) == 0) {
        int id;
        char nom[65], date[15];
        sql_LitInt(s, 1, &id);
        sql_LitChaine(s, 2, nom);
        sql_LitDate(s, 3, date);
        benchmark::DoNotOptimize(id);
        ++n;
      }
      if (n != LIGNES) return false;
    }
    return true;
  };
  // Builds the request afresh for each of the 200 statements, so the builder's cost is weighed
  // against a raw text prepared once.
  auto couche_insert = [&] {
    for (int i = 0; i < N; ++i) {
      int s = 0;
      sql_PrepaReq(SQL_INSERT, 0, 0, 0, "B_ESSAI", &s);
      sql_ValInt(s, "CLT_ID", 500);
      sql_ValChaine(s, "NOM", "l'insert d'essai");
      sql_ValDate(s, "D", "20240615103000");
      if (sql_ExecPrepa(s) != 0) return false;
    }
    return true;
  };
  // Both sides inside an open transaction, rolled back at the end.
  if (sql_DebutTransaction() != 0 || mysql_query(m, "BEGIN") != 0) return 1;
  std::printf("%d statements per run, inside one transaction on each side\n", N);
  const bool a = banc::alterne("SELECT of 10 rows built and run by the layer / raw client", tours, couche_select,
                               "mysql_real_query, same text", [&] { return brut(select, true); }, "<=", 1.5);
  // Runs even if the SELECT comparison missed its goal, so both ratios are reported before the
  // exit code is chosen.
  const bool c = banc::alterne("INSERT built and run by the layer / raw client", tours, couche_insert,
                               "mysql_real_query, same text", [&] { return brut(insert, false); }, "<=", 1.5);
  // Undoes the rows added by both sides, each on its own connection.
  sql_AnnuleTransaction();
  mysql_query(m, "ROLLBACK");
  return a && c ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // ratios() calls banc() itself, so it also works when a command-line filter has excluded every
  // benchmark above.
  return ratios();
}
