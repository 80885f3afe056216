// unixODBC with the MariaDB ODBC driver (Debian odbc-mariadb) for the tests
// and benchmarks of the SQL Server and Oracle back ends: the driver is named
// in an odbcinst.ini of a private folder (ODBCSYSINI and ODBCINI point
// there), and the connection texts reach the private MariaDB server.
#pragma once

#include <string>

#include "mariadb.h"

namespace hubtest {

// Name of the driver entry, written once per process.
inline constexpr const char* kOdbcDriver = "MariaDB hub";
void odbc_prepare();

// Connection text of the SQL layer for the ODBC back end of type (2 SQL
// Server, 3 Oracle) to a database of the server:
// user/password@{MariaDB hub}127.0.0.1:<database and driver options>:<port>.
// The options after the database (as an administrator gives them) keep the
// session in latin1 and, for Oracle's DBQ form, name the server and port.
// With sql_mode, each session of the driver starts in that mode (the
// server's mode for the dialect: ORACLE, MSSQL).
std::string odbc_connection_text(const MariaDb& db, int type,
                                 const std::string& database = MariaDb::kDatabase,
                                 const std::string& password = MariaDb::kPassword,
                                 const std::string& sql_mode = "");

}  // namespace hubtest
