// A status counter of the program's own database session (Questions,
// Com_select, ...), the query that reads it included: the server's global
// counters also take in other sessions, and those that have just ended only
// once their thread is gone. For the tests of programs built on the SQL
// layer.
#pragma once

#include <string>

#include "sql.h"

namespace hubtest {

inline long long statut_session(const std::string& variable) {
  long long n = -1;
  if (sql_ExecReq(SQL_SLOT_BRUT_1, "SHOW SESSION STATUS LIKE '" + variable + "'") == 0 &&
      sql_Suivant(SQL_SLOT_BRUT_1) == 0) {
    std::string v;
    if (sql_LitColonne(SQL_SLOT_BRUT_1, 2, v) == 0) n = std::stoll(v);
  }
  sql_FermeReq(SQL_SLOT_BRUT_1);
  return n;
}

}  // namespace hubtest
