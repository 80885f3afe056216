// Fetch of 100,000 rows and a 4 MiB long value written and read, through
// the ODBC back end (SQL Server's, over unixODBC and the MariaDB ODBC
// driver) and through the native MySQL back end, on the same server in the
// same run. Each measure is repeated (BENCH_ODBC_TOURS, default 10); the
// median and the spread are shown, and the ratio ODBC / native of the medians
// is checked against its goal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "banc.h"
#include "fichier.h"
#include "mariadb.h"
#include "odbc.h"
#include "sql.h"
#include "testsupport.h"

namespace {

// This must match the seq_1_to_100000 source of the INSERT in main, since lecture_lignes throws on
// any other row count.
constexpr int LIGNES = 100000;
constexpr double BUT_LIGNES = 3.0;  // ODBC fetch at most 3x the native one
constexpr double BUT_LONG = 3.0;    // same for the 4 MiB value

double secondes(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Starts each measured block from a reset module and a new connection. The type is set before
// sql_Init, and it also decides which form of connection text is built. Any failure throws and
// ends the whole run through main's handler.
void connecte(int type, const hubtest::MariaDb& db, const std::string& base) {
  sql_RazModule();
  sql_FixeTypeBase(type);
  if (sql_Init() != 0) throw std::runtime_error("init");
  const std::string texte = type == SQL_BASE_MYSQL ? db.connection_text(base)
                                                   : hubtest::odbc_connection_text(db, type, base);
  if (sql_Connecte(texte.c_str()) != 0) throw std::runtime_error(sql_ErreurBase());
}

// Every row and column of the table, as the layer's callers read them.
double lecture_lignes() {
  // The clock starts before the query is sent, so the figure covers execution, the fetch, reading
  // each column as a string and closing the request.
  const auto t = std::chrono::steady_clock::now();
  if (sql_ExecReq(2, "SELECT ID, CLT_ID, NOM, D FROM B_LIGNES ORDER BY ID") != 0)
    throw std::runtime_error(sql_ErreurBase());
  int n = 0;
  std::string v;
  // Any non-zero return ends the loop, so the row count checked below is what tells a complete
  // fetch from one cut short.
  while (sql_Suivant(2) == 0) {
    for (int k = 1; k <= 4; ++k)
      if (sql_LitColonne(2, k, v) != 0) throw std::runtime_error("column");
    ++n;
  }
  sql_FermeReq(2);
  if (n != LIGNES) throw std::runtime_error("rows: " + std::to_string(n));
  return secondes(t);
}

// Adds one row to B_LONG on each call. Reading the source file falls inside the timing, for both
// back ends alike.
double ecriture_long(const std::string& chemin) {
  const auto t = std::chrono::steady_clock::now();
  int s = 0;
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, "B_LONG", &s) != 0 || sql_ValInt(s, "CLT_ID", 1) != 0 ||
      sql_EcritBlobFicPrepa(s, chemin.c_str(), "B") != 0)
    throw std::runtime_error(sql_DerniereErreur());
  return secondes(t);
}

// The caller must size tampon beforehand, because its size is passed as the capacity. The query
// takes the highest ID, which is the row ecriture_long has just inserted, so the write must come
// first. Only the length is checked, not the content.
double lecture_long(std::string& tampon) {
  const auto t = std::chrono::steady_clock::now();
  int taille = 0;
  if (sql_LitBlobMem("SELECT B FROM B_LONG ORDER BY ID DESC LIMIT 1", static_cast<int>(tampon.size()),
                     tampon.data(), &taille) != 0 ||
      taille != static_cast<int>(SQL_TAILLE_VALEUR_LONGUE))
    throw std::runtime_error(sql_ErreurBase());
  return secondes(t);
}

}  // namespace

int main(int argc, char** argv) {
  std::string json_out;
  // 16 is the length of "--benchmark_out=", so what follows is the path. Other arguments are
  // ignored, and the last such option wins.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_out=", 16) == 0) json_out = argv[i] + 16;
  try {
    hubtest::MariaDb& db = hubtest::mariadb();
    const std::string base = db.fresh_database(false);
    // seq_1_to_100000 is a virtual table of MariaDB's SEQUENCE engine, so one statement makes all
    // the rows. For example, seq 250 gives CLT_ID 50 and NOM 'nom 250'.
    db.query("CREATE TABLE B_LIGNES (ID INT NOT NULL AUTO_INCREMENT PRIMARY KEY, CLT_ID INT, NOM VARCHAR(64),"
             " D DATETIME) ENGINE=InnoDB DEFAULT CHARSET=latin1;"
             "CREATE TABLE B_LONG (ID INT NOT NULL AUTO_INCREMENT PRIMARY KEY, CLT_ID INT, B LONGBLOB)"
             " ENGINE=InnoDB DEFAULT CHARSET=latin1;"
             "INSERT INTO B_LIGNES (CLT_ID, NOM, D) SELECT seq % 100, CONCAT('nom ', seq), '2024-06-15 10:00:00'"
             " FROM seq_1_to_100000;",
             base);
    hubtest::TempDir dir("benchodbc");
    const std::string chemin = (dir / "long").string();
    {
      std::string contenu(SQL_TAILLE_VALEUR_LONGUE, '\0');
      // Since 7 is odd, each run of 256 bytes holds every byte value once, zero and quotes
      // included, and i / 256 shifts the next run by one: byte 0 is 0 and byte 256 is 1793 & 0xFF
      // = 1.
      for (size_t i = 0; i < contenu.size(); ++i) contenu[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
      hubtest::write_file(chemin, contenu);
    }
    std::string tampon(SQL_TAILLE_VALEUR_LONGUE, '\0');
    const int tours = banc::tours("BENCH_ODBC_TOURS");
    banc::Serie lignes[2], ecrit[2], lit[2];  // 0 native, 1 ODBC
    for (int r = 0; r < tours; ++r) {
      // Both back ends run within each tour, so a slow drift of the machine or server weighs on
      // both series.
      for (int i = 0; i < 2; ++i) {
        // Connecting is outside the three timings.
        connecte(i == 0 ? SQL_BASE_MYSQL : SQL_BASE_MSSQL, db, base);
        lignes[i].ajoute(lecture_lignes());
        ecrit[i].ajoute(ecriture_long(chemin));
        lit[i].ajoute(lecture_long(tampon));
        sql_Deconnecte();
      }
    }
    sql_RazModule();
    std::printf("%d runs of each, alternated\n", tours);
    const bool ok_lignes = banc::compare("ODBC / native: fetch 100000 rows", lignes[1], "native MySQL back end",
                                         lignes[0], "<=", BUT_LIGNES);
    const bool ok_ecrit =
        banc::compare("ODBC / native: write a 4 MiB long value", ecrit[1], "native MySQL back end", ecrit[0], "<=", BUT_LONG);
    const bool ok_lit =
        banc::compare("ODBC / native: read a 4 MiB long value", lit[1], "native MySQL back end", lit[0], "<=", BUT_LONG);
    const double r_lignes = lignes[1].mediane() / lignes[0].mediane();
    const double r_ecrit = ecrit[1].mediane() / ecrit[0].mediane();
    const double r_lit = lit[1].mediane() / lit[0].mediane();
    // The file is written even when a goal is missed; all times in it are medians in seconds.
    if (!json_out.empty()) {
      std::ofstream j(json_out);
      j << "{\n  \"rows\": " << LIGNES << ",\n  \"repetitions\": " << tours
        << ",\n  \"fetch_native_s\": " << lignes[0].mediane() << ",\n  \"fetch_odbc_s\": " << lignes[1].mediane()
        << ",\n  \"write_native_s\": " << ecrit[0].mediane() << ",\n  \"write_odbc_s\": " << ecrit[1].mediane()
        << ",\n  \"read_native_s\": " << lit[0].mediane() << ",\n  \"read_odbc_s\": " << lit[1].mediane()
        << ",\n  \"ratio_fetch\": " << r_lignes << ",\n  \"ratio_write\": " << r_ecrit
        << ",\n  \"ratio_read\": " << r_lit << "\n}\n";
    }
    // The three comparisons were stored first, so each one is run and shown even if an earlier one
    // fails. A missed goal gives exit status 1.
    return ok_lignes && ok_lit && ok_ecrit ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sql_odbc: %s\n", e.what());
    return 1;
  }
}
