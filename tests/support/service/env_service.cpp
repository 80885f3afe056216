#include "env_service.h"

#include "config.h"
#include "horodate.h"
#include "mariadb.h"
#include "odbc.h"
#include "sql.h"
#include "testsupport.h"
#include "vavivov.h"

namespace hubtest {

const char* texte(const char* cle) {
  static const bool charge =
      ChargementFichierLocalisation((bin_dir() / "localisation-fr.txt").c_str()) >= 0;
  (void)charge;
  return TexteLocal(cle);
}

std::string section_general(const std::filesystem::path& dir, const std::string& url,
                            const std::string& extra, bool localisation) {
  return std::string("[General]\r\n") +
         (localisation ? "FicLocalisation=localisation-fr.txt\r\n" : "") +
         "RepLog=" + (dir / "log").string() + "\r\n"
         "RepBin=" + (dir / "bin").string() + "\r\n"
         "RepTmp=" + (dir / "tmp").string() + "\r\n"
         "UrlBase=" + url + "\r\n" + extra;
}

int connecte_base(const std::string& base) {
  sql_FixeTypeBase(SQL_BASE_MYSQL);
  if (const int rc = sql_Init(); rc != 0) return rc;
  return sql_Connecte(mariadb().connection_text(base).c_str());
}

std::string url_genre(int type, const std::string& base) {
  switch (type) {
    case SQL_BASE_MSSQL:
      return "mssql:" + odbc_connection_text(mariadb(), type, base, MariaDb::kPassword, "MSSQL,NO_BACKSLASH_ESCAPES");
    case SQL_BASE_ORACLE:
      return "oracle:" + odbc_connection_text(mariadb(), type, base, MariaDb::kPassword, "ORACLE,NO_BACKSLASH_ESCAPES");
    default:
      return mariadb().url_base(base);
  }
}

void prepare_base_genre(int type, const std::string& base) {
  if (type != SQL_BASE_ORACLE) return;
  // Oracle draws keys from sequences named after their tables: one for
  // every table with a generated key, far above the keys of the rows the
  // tests write, in steps that leave room for those rows' keys (the
  // server's next key follows the highest one in the table).
  const std::string cles = mariadb().query(
      "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" + base +
      "' AND EXTRA LIKE '%auto_increment%'");
  // Engines started in parallel may prepare the same database at once: an
  // entry written twice is read once.
  std::string sql =
      "CREATE TABLE IF NOT EXISTS sequences (table_name VARCHAR(64), field_name VARCHAR(64)) DEFAULT CHARSET=latin1;";
  for (size_t debut = 0, fin; (fin = cles.find('\n', debut)) != std::string::npos; debut = fin + 1) {
    const std::string ligne = cles.substr(debut, fin - debut);
    const size_t tab = ligne.find('\t');
    const std::string table = ligne.substr(0, tab), colonne = ligne.substr(tab + 1);
    sql += "INSERT INTO sequences SELECT '" + table + "', '" + colonne + "' FROM DUAL WHERE NOT EXISTS"
           " (SELECT * FROM sequences WHERE table_name = '" + table + "');"
           "CREATE SEQUENCE IF NOT EXISTS " + table + "_seq START WITH 1000000 INCREMENT BY 1000;";
  }
  mariadb().query(sql, base);
}

int connecte_genre(int type, const std::string& base) {
  prepare_base_genre(type, base);
  sql_RazModule();
  sql_FixeTypeBase(type);
  if (const int rc = sql_Init(); rc != 0) return rc;
  const std::string url = url_genre(type, base);
  return sql_Connecte(url.c_str() + url.find(':') + 1);
}

void remet_services_a_zero() {
  reset_config();
  sql_RazModule();
  TPS_horloge_reelle();
  TPS_horloge_sur_sommeil(nullptr);
}

}  // namespace hubtest
