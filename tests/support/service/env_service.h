// Test set-up shared by the programs that use the service layer.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace hubtest {

// Text of a message key; the build's localisation-fr.txt is loaded on the
// first call.
const char* texte(const char* cle);

// [General] section of a program's .cnf for a test folder: FicLocalisation
// (when asked), RepLog, RepBin and RepTmp (dir's log, bin and tmp), UrlBase;
// extra lines are added as they are.
std::string section_general(const std::filesystem::path& dir, const std::string& url,
                            const std::string& extra = "", bool localisation = true);

// The SQL layer of this process connected to a database of the private
// MariaDB server as a program connects. 0, or the failing call's code.
int connecte_base(const std::string& base);

// The three kinds of database the SQL layer speaks, all served here by the
// private MariaDB server: natively, and through MariaDB's ODBC driver for the
// SQL Server and Oracle back ends, the session in the dialect's mode.
struct GenreBase {
  int type;         // SQL_BASE_...
  const char* nom;  // for the names of parameterised tests
};
inline constexpr GenreBase kGenresBase[] = {{1, "MariaDb"}, {2, "SqlServer"}, {3, "Oracle"}};
// The kinds whose every statement this server runs, for whole activities:
// SQL Server's table hints, TOP and date conversions are not MariaDB's, so
// its texts are checked as text and its back end on plain statements.
inline constexpr GenreBase kGenresBaseExecutes[] = {{1, "MariaDb"}, {3, "Oracle"}};
// Name of a test parameterised by kind, and the kind as a failure shows it.
inline std::string nom_genre(const auto& info) { return info.param.nom; }
inline void PrintTo(const GenreBase& g, std::ostream* os) { *os << g.nom; }

// What a database needs for a kind: for Oracle, the sequences of the tables
// whose keys the database generates.
void prepare_base_genre(int type, const std::string& base);
// The SQL layer of this process connected to a database through the back
// end of a kind (the database prepared, the layer's module state reset
// first). 0, or the failing call's code.
int connecte_genre(int type, const std::string& base);
// UrlBase of a program's configuration for that kind and database.
std::string url_genre(int type, const std::string& base);

// Configuration, SQL layer and clock (real time, no sleep hook) back to the
// start.
void remet_services_a_zero();

}  // namespace hubtest
