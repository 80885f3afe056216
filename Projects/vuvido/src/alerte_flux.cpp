// Alerts of a flux.
#include "alerte_flux.h"

#include "alerte.h"
#include "requete.h"
#include "sql.h"

namespace {
constexpr const char* MODULE = "alerte";
}

int alerte_flux(int32_t clt_id, int32_t afx_id, int32_t sui_id, int32_t type_alerte,
                int32_t niveau, int32_t erreur, const char* texte_erreur,
                const char* texte_detail, int en_transaction) {
  int tal_id = 0;
  if (afx_id != 0) {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "FLUX,ACTFLUX") || r.col(1, "TAL_ID") ||
        r.jointure(1, "FLX_ID", 2, "FLX_ID") || r.where(2, SQL_OP_EGAL, "AFX_ID", afx_id))
      return -1;
    const int rc = r.exec();
    if (rc == 1) return log_sql(MODULE, __LINE__, "Err_Alt_TypeFlux");
    if (rc == 0 && r.lit(1, tal_id)) return -1;
  }
  if (tal_id == 0) {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "TYP_ALERTE") || r.col(1, "TAL_ID") ||
        r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
        r.where(1, SQL_OP_EGAL, "TAL_TYPE", type_alerte) ||
        r.where(1, SQL_OP_EGAL, "TAL_ETAT", 1) || r.order(1, "TAL_ID", 0))
      return -1;
    const int rc = r.exec();
    if (rc == 2) {
      log_cle2(MODULE, __LINE__, "Err_Alt_Generation", "Err_Alt_Principale");
      return -1;
    }
    if (rc != 0) return log_sql(MODULE, __LINE__, "Err_Alt_TypePrincipale");
    if (r.lit(1, tal_id)) return -1;
  }
  // The orchestrator writes no tracking text.
  return genere_alerte(tal_id, afx_id, sui_id, niveau, erreur, texte_erreur, texte_detail,
                       en_transaction, nullptr);
}
