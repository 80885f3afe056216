#include "signatures.h"

#include <utility>

#include "config.h"
#include "lignes.h"
#include "sql.h"
#include "vavivov.h"

int change_etat_signature(const char* module, const char* table, int sig_id, int etat) {
  int r = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, table, &r) != 0 || sql_ValInt(r, "SIG_ETATSIG", etat) != 0 ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "SIG_ID", sig_id) != 0) {
    if (r > 0) sql_LibereReq(r);
    return echec_sql(module, __LINE__, "Err_Sql_Condition");
  }
  if (sql_ExecPrepa(r) == 1) return echec_sql(module, __LINE__, "Err_Sql_ExecReq");
  return 0;
}

int traite_signatures(const char* module, const char* table, const std::vector<const char*>& colonnes,
                      int num_proc, bool seconde, const std::function<int(int)>& lit,
                      const std::function<int()>& traite) {
  int req = 0;
  bool ok = sql_PrepaReq(SQL_SELECT, 0, 0, 0, table, &req) == 0;
  for (const char* c : colonnes) ok = ok && sql_ColSelect(req, 1, c) == 0;
  ok = ok && sql_WhereInt(req, 1, SQL_OP_EGAL, "SIG_ETATSIG", seconde ? 3 : 1) == 0 &&
       sql_WhereInt(req, 1, SQL_OP_EGAL, "SIG_NUMPROC", num_proc) == 0 && sql_Order(req, 1, "SIG_ID", 0) == 0;
  if (!ok) {
    if (req > 0) sql_LibereReq(req);
    return echec_sql(module, __LINE__, "Err_Sql_Condition");
  }
  for (;;) {
    const int rc = sql_ExecPrepa(req);
    if (rc == 2) return 0;
    if (rc != 0) {
      log_erreur(module, __LINE__, TexteLocal("Err_Sg5_TableSignature"), sql_DerniereErreur());
      return -1;
    }
    if (lit(req) != 0) {
      sql_LibereReq(req);
      return echec_sql(module, __LINE__, "Err_Sql_Lecture");
    }
    if (debut_transaction() != 0) {
      sql_LibereReq(req);
      return -1;
    }
    if (traite() != 0 || valide_transaction() != 0) {
      annule_transaction();
      sql_LibereReq(req);
      return -1;
    }
  }
}

int ecrit_sortie_signature(const char* module, const std::string& table_sortie, const LigneSignature& s,
                           const std::function<bool(int)>& colonnes) {
  int r = 0;
  bool ok = sql_PrepaReq(SQL_INSERT, 0, 0, 0, table_sortie.c_str(), &r) == 0;
  for (const auto& [c, v] : {std::pair{"CLT_ID", s.clt_id}, std::pair{"AFX_ID", s.afx_id},
                             std::pair{"S_NUMPROC", s.num_proc}, std::pair{"S_TYPNUM", s.typnum},
                             std::pair{"S_NUMERO", s.numero}, std::pair{"FOR_ID", s.for_id},
                             std::pair{"PAR_EMET_ID", s.par_emet_id}, std::pair{"PAR_DEST_ID", s.par_dest_id},
                             std::pair{"S_ETATTRAIT", 0}, std::pair{"S_RESULT", s.s_result},
                             std::pair{"S_NUMERR", s.numerr}, std::pair{"E_ID", s.e_id}})
    ok = ok && sql_ValInt(r, c, v) == 0;
  ok = ok && sql_ValDateCourante(r, "S_DATECREAT") == 0 && sql_ValDateCourante(r, "S_DATETRAIT") == 0 &&
       sql_ValChaine(r, "S_LIBELLE", coupe(s.libelle, TAILLE_S_LIBELLE)) == 0;
  ok = ok && colonnes(r);
  if (!ok) {
    if (r > 0) sql_LibereReq(r);
    return echec_sql(module, __LINE__, "Err_Sql_Insert");
  }
  if (sql_ExecPrepa(r) == 1) return echec_sql(module, __LINE__, "Err_Sql_ExecReq");
  return 0;
}
