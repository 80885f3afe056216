// Wake-up check of the orchestrator's idle wait.
#include "reveil.h"

#include <string>

#include "act_flux.h"
#include "activites.h"
#include "nyroplan.h"
#include "routage.h"
#include "sql.h"

std::string texte_reveil() {
  // One condition per loaded result table: a row more than the last walk
  // left pending. Table names come from the fixed table of activity types.
  std::string conditions;
  for (int i = 0;; ++i) {
    const int tac = type_activite_rang(i);
    if (tac == 0) break;
    const std::string nom = nom_activite(tac);
    if (nom.empty()) continue;
    const int laissees = sorties_laissees(tac);
    if (!conditions.empty()) conditions += " OR ";
    if (laissees == 0)
      conditions += "EXISTS (SELECT 1 FROM S_" + nom + " WHERE S_ETATTRAIT=0)";
    else
      conditions += "(SELECT COUNT(*) FROM S_" + nom + " WHERE S_ETATTRAIT=0) > " +
                    std::to_string(laissees);
  }
  if (!conditions.empty()) conditions += " OR ";
  conditions += "(SELECT COUNT(*) FROM PLANIF WHERE PLA_IMMEDIAT=1 AND PLA_ACTIF=1) > " +
                std::to_string(nb_immediates_laissees());
  switch (sql_TypeBase()) {
    case SQL_BASE_MSSQL:
      return "SELECT 1 WHERE " + conditions;
    default:
      return "SELECT 1 FROM DUAL WHERE " + conditions;
  }
}

int travail_en_attente() {
  if (sql_ExecReq(SQL_SLOT_BRUT_2, texte_reveil()) != 0) {
    sql_FermeReq(SQL_SLOT_BRUT_2);
    return 1;
  }
  const int rc = sql_Suivant(SQL_SLOT_BRUT_2);
  sql_FermeReq(SQL_SLOT_BRUT_2);
  return rc == SQL_FIN ? 0 : 1;
}
