#include "odbc.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "testsupport.h"

namespace hubtest {

void odbc_prepare() {
  static bool fait = false;
  if (fait) return;
  const char* pilote = "/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so";
  if (!std::filesystem::exists(pilote))
    throw std::runtime_error(std::string("MariaDB ODBC driver missing: ") + pilote);
  static TempDir dir("odbcini");
  std::ofstream(dir / "odbcinst.ini") << "[" << kOdbcDriver << "]\nDriver=" << pilote << "\n";
  std::ofstream(dir / "odbc.ini") << "";
  setenv("ODBCSYSINI", dir.path().c_str(), 1);
  setenv("ODBCINI", (dir / "odbc.ini").c_str(), 1);
  fait = true;
}

std::string odbc_connection_text(const MariaDb& db, int type, const std::string& database,
                                 const std::string& password, const std::string& sql_mode) {
  odbc_prepare();
  const std::string port = std::to_string(db.port());
  std::string base = database;
  if (type == 3) base += ";SERVER=127.0.0.1;PORT=" + port + ";DATABASE=" + database;
  base += ";CHARSET=latin1";
  if (!sql_mode.empty()) base += ";INITSTMT=SET SESSION sql_mode='" + sql_mode + "'";
  return std::string(MariaDb::kUser) + "/" + password + "@{" + kOdbcDriver + "}127.0.0.1:" + base +
         ":" + port;
}

}  // namespace hubtest
