// SQL Server session counts over the MariaDB driver.
//
// The MariaDB driver always counts. A SQL Server session whose server or
// login default is SET NOCOUNT ON does not: its driver answers a change with
// SQL_NO_DATA and a row count of -1 (Microsoft's ODBC driver), and takes
// SET NOCOUNT ON|OFF as a session setting. These calls of the driver manager
// give the sessions of this program that behaviour, over the real driver,
// when a test asks for it; otherwise they only pass the calls on.
#include "odbc_nocount.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace nocount {

std::mutex verrou;
bool defaut_session = false;             // NOCOUNT of a session at its logon
std::map<SQLHDBC, bool> sessions;        // NOCOUNT of each session
std::map<SQLHSTMT, SQLHDBC> instructions;
std::map<SQLHSTMT, bool> sans_compte;    // the statement's last run kept no count

template <typename F>
F suivante(const char* nom) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, nom));
}

// "set nocount on|off", any case and blanks: 1 on, 0 off, -1 another text.
int reglage(std::string_view sql) {
  std::string mots;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!mots.empty() && mots.back() != ' ') mots += ' ';
    } else {
      mots += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  while (!mots.empty() && mots.back() == ' ') mots.pop_back();
  return mots == "set nocount on" ? 1 : mots == "set nocount off" ? 0 : -1;
}

}  // namespace nocount

void odbc_nocount_par_defaut(bool actif) {
  std::lock_guard l(nocount::verrou);
  nocount::defaut_session = actif;
}

extern "C" {

SQLRETURN SQL_API SQLDriverConnect(SQLHDBC dbc, SQLHWND f, SQLCHAR* in, SQLSMALLINT lin, SQLCHAR* out,
                                   SQLSMALLINT lout, SQLSMALLINT* lres, SQLUSMALLINT mode) {
  static auto vrai = nocount::suivante<decltype(&SQLDriverConnect)>("SQLDriverConnect");
  const SQLRETURN r = vrai(dbc, f, in, lin, out, lout, lres, mode);
  std::lock_guard l(nocount::verrou);
  nocount::sessions[dbc] = nocount::defaut_session;
  return r;
}

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE parent, SQLHANDLE* h) {
  static auto vrai = nocount::suivante<decltype(&SQLAllocHandle)>("SQLAllocHandle");
  const SQLRETURN r = vrai(type, parent, h);
  if (type == SQL_HANDLE_STMT && SQL_SUCCEEDED(r)) {
    std::lock_guard l(nocount::verrou);
    nocount::instructions[*h] = parent;
    nocount::sans_compte[*h] = false;
  }
  return r;
}

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT h, SQLCHAR* sql, SQLINTEGER longueur) {
  static auto vrai = nocount::suivante<decltype(&SQLExecDirect)>("SQLExecDirect");
  const std::string_view texte(reinterpret_cast<const char*>(sql),
                               longueur == SQL_NTS ? std::strlen(reinterpret_cast<const char*>(sql))
                                                   : static_cast<size_t>(longueur));
  bool* session = nullptr;
  {
    std::lock_guard l(nocount::verrou);
    nocount::sans_compte[h] = false;
    auto it = nocount::sessions.find(nocount::instructions[h]);
    if (it != nocount::sessions.end()) session = &it->second;
  }
  if (const int v = nocount::reglage(texte); v >= 0 && session) {
    std::lock_guard l(nocount::verrou);
    *session = v == 1;
    nocount::sans_compte[h] = true;  // a setting counts nothing
    // The statement still runs, as a statement that does nothing.
    static char rien[] = "SET @nocount_session = 0";
    return vrai(h, reinterpret_cast<SQLCHAR*>(rien), SQL_NTS);
  }
  const SQLRETURN r = vrai(h, sql, longueur);
  SQLSMALLINT colonnes = 0;
  if (session && *session && (SQL_SUCCEEDED(r) || r == SQL_NO_DATA) &&
      (r == SQL_NO_DATA || (SQL_SUCCEEDED(SQLNumResultCols(h, &colonnes)) && colonnes == 0))) {
    std::lock_guard l(nocount::verrou);
    nocount::sans_compte[h] = true;
    return SQL_NO_DATA;
  }
  return r;
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT h, SQLLEN* n) {
  static auto vrai = nocount::suivante<decltype(&SQLRowCount)>("SQLRowCount");
  {
    std::lock_guard l(nocount::verrou);
    if (nocount::sans_compte[h]) {
      *n = -1;
      return SQL_SUCCESS;
    }
  }
  return vrai(h, n);
}

}  // extern "C"
