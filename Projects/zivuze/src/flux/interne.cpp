// Internal depositor (DEPINT) and internal collector (COLINT).
#include "interne.h"

#include <string>
#include <vector>

#include "config.h"
#include "lignes.h"
#include "sql.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE_DEPINT = "depint";
constexpr const char* MODULE_COLINT = "colint";

std::string colonne_numero(const char* prefixe, int i) { return prefixe + std::to_string(i + 1); }

// One waiting INTERNE row, as COLINT reads it.
struct DepotInterne {
  int int_id = 0;
  int par_emet_id = 0;
  int par_dest_id = 0;
  int fic_id = 0;
  TextesInterne don_app;
};

// The waiting rows of the current input row's customer and format, oldest
// first (all engines take them in the same order, so that claims never
// cross). 0 or -1 (logged).
int lit_depots(std::vector<DepotInterne>& depots) {
  depots.clear();
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, "INTERNE", &r))
    return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_PrepaReq");
  for (const char* c : {"INT_ID", "PAR_EMET_ID", "PAR_DEST_ID", "FIC_ID"})
    if (sql_ColSelect(r, 1, c)) return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_ColSelect");
  for (int i = 0; i < NB_DEST_INTERNE; ++i)
    if (sql_ColSelect(r, 1, colonne_numero("DON_APP_", i).c_str()))
      return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "ETATTRAIT", 0) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "FOR_ID", evt_for_id()))
    return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_Where");
  if (sql_Order(r, 1, "INT_ID", 0)) return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_Order");
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) return 0;
    if (rc != 0) {
      log_erreur(MODULE_COLINT, __LINE__, TexteLocal("Err_Trt_Collecte"), sql_DerniereErreur());
      return -1;
    }
    DepotInterne d;
    bool ok = sql_LitInt(r, 1, &d.int_id) == 0 && sql_LitInt(r, 2, &d.par_emet_id) == 0 &&
              sql_LitInt(r, 3, &d.par_dest_id) == 0 && sql_LitInt(r, 4, &d.fic_id) == 0;
    for (int i = 0; ok && i < NB_DEST_INTERNE; ++i) ok = sql_LitChaine(r, 5 + i, d.don_app[i]) == 0;
    if (!ok) {
      sql_LibereReq(r);
      return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_Lecture");
    }
    depots.push_back(std::move(d));
  }
}

int insere_interne(int par_dest_id, const TextesInterne& don_app) {
  int r = 0;
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, "INTERNE", &r))
    return echec_sql(MODULE_DEPINT, __LINE__, "Err_Sql_PrepaInsert");
  const EvenementCourant& e = evenement_courant();
  bool ko = sql_ValInt(r, "CLT_ID", e.clt_id) || sql_ValInt(r, "AFX_ID", e.afx_id) ||
            (e.par_emet_id != 0 && sql_ValInt(r, "PAR_EMET_ID", e.par_emet_id)) ||
            sql_ValInt(r, "PAR_DEST_ID", par_dest_id) || sql_ValInt(r, "E_ID", e.e_id) ||
            (e.fic_id != 0 && sql_ValInt(r, "FIC_ID", e.fic_id)) ||
            (e.for_id != 0 && sql_ValInt(r, "FOR_ID", e.for_id)) ||
            (e.e_typnum != 0 && sql_ValInt(r, "TYPNUM", e.e_typnum)) ||
            (e.e_numero != 0 && sql_ValInt(r, "NUMERO", e.e_numero)) ||
            sql_ValInt(r, "ETATTRAIT", 0);
  for (int i = 0; !ko && i < NB_DEST_INTERNE; ++i)
    ko = !don_app[i].empty() && sql_ValChaine(r, colonne_numero("DON_APP_", i).c_str(), don_app[i]);
  if (ko) return echec_sql(MODULE_DEPINT, __LINE__, "Err_Sql_Insert");
  if (sql_ValDateCourante(r, "DATETRAIT")) return echec_sql(MODULE_DEPINT, __LINE__, "Err_Sql_DateInsert");
  if (sql_ExecPrepa(r) == 1) return echec_sql(MODULE_DEPINT, __LINE__, "Err_Sql_ExecReq");
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- DEPINT

int depose_interne(int num_proc, const TextesInterne& dest, const TextesInterne& don_app) {
  std::string entree, sortie;
  noms_tables_activite(TAC_DEPINT, entree, sortie);
  if (debut_transaction() != 0) return -1;
  auto echec = [] {
    annule_transaction();
    return -1;
  };

  // Every identifier is looked up before anything is deposited: one unknown
  // receiver refuses the whole deposit.
  std::vector<int> partenaires;
  int numerr = 0;
  std::string libelle;
  bool un_identifiant = false;
  for (const std::string& ident : dest) {
    if (ident.empty()) continue;
    un_identifiant = true;
    int par_id = 0;
    // An identifier longer than its field names no partner (cutting it could
    // name another one).
    const int rc = ident.size() > TAILLE_DEST_INTERNE ? 1 : recherche_part_ident(ident.c_str(), &par_id);
    if (rc < 0) return echec();
    if (rc == 1) {
      numerr = 72002;
      libelle = formate_texte(TexteLocal("Err_Trt_Destinataire"), {ident});
      break;
    }
    partenaires.push_back(par_id);
  }
  if (!un_identifiant) {
    numerr = 72001;
    libelle = TexteLocal("Err_Trt_NoDestinataireTraite");
  }
  if (numerr == 0) {
    for (int par_id : partenaires)
      if (insere_interne(par_id, don_app) != 0) return echec();
    libelle = TexteLocal("Msg_Trt_Depot");
  }

  int r = 0;
  if (prepa_sortie(sortie.c_str(), num_proc, evt_fic_id(), &r, numerr == 0 ? 1 : 4, numerr,
                   libelle.c_str()) != 0)
    return echec();
  bool ko = false;
  for (int i = 0; !ko && i < NB_DEST_INTERNE; ++i)
    ko = (!dest[i].empty() &&
          sql_ValChaine(r, colonne_numero("S_DEST_", i).c_str(), coupe(dest[i], 255))) ||
         (!don_app[i].empty() && sql_ValChaine(r, colonne_numero("S_DON_APP_", i).c_str(), don_app[i]));
  if (ko) {
    echec_sql(MODULE_DEPINT, __LINE__, "Err_Sql_Insert");
    sql_LibereReq(r);
    return echec();
  }
  return termine_sortie(MODULE_DEPINT, r, entree.c_str());
}

int entree_DEPINT(int num_proc) {
  std::string entree, sortie;
  noms_tables_activite(TAC_DEPINT, entree, sortie);
  int req = 0;
  std::vector<std::string> colonnes;
  for (const char* prefixe : {"E_DEST_", "E_DON_APP_"})
    for (int i = 0; i < NB_DEST_INTERNE; ++i) colonnes.push_back(colonne_numero(prefixe, i));
  if (ouvre_evenements_colonnes(MODULE_DEPINT, entree.c_str(), num_proc, colonnes, &req) != 0)
    return -1;
  int nb = 0;
  for (;;) {
    const int rc = sql_ExecPrepa(req);
    if (rc == 2) return nb;
    if (rc != 0) {
      log_erreur(MODULE_DEPINT, __LINE__, TexteLocal("Err_Trt_EntreeDepint"), sql_DerniereErreur());
      return -1;
    }
    int col = 0;
    TextesInterne dest, don_app;
    bool ok = lit_evenement(req, &col) == 0;
    for (int i = 0; ok && i < NB_DEST_INTERNE; ++i) ok = sql_LitChaine(req, col + i, dest[i]) == 0;
    for (int i = 0; ok && i < NB_DEST_INTERNE; ++i)
      ok = sql_LitChaine(req, col + NB_DEST_INTERNE + i, don_app[i]) == 0;
    if (!ok) {
      echec_sql(MODULE_DEPINT, __LINE__, "Err_Sql_Lecture");
      sql_LibereReq(req);
      return -1;
    }
    for (std::string& d : don_app) d = coupe(std::move(d), TAILLE_DON_APP_INTERNE);
    if (depose_interne(num_proc, dest, don_app) != 0) {
      sql_LibereReq(req);
      return -1;
    }
    ++nb;
  }
}

// ---------------------------------------------------------------- COLINT

int marque_interne_collecte(int int_id) {
  int r = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, "INTERNE", &r))
    return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_PrepaUpdate");
  if (sql_ValInt(r, "ETATTRAIT", 1)) return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_Update");
  if (sql_ValDateCourante(r, "DATETRAIT")) return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_DateUpdate");
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "INT_ID", int_id) || sql_WhereInt(r, 1, SQL_OP_EGAL, "ETATTRAIT", 0))
    return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_Where");
  if (sql_ExecPrepa(r) == 1) return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_ExecReq");
  return sql_NbLignesModifiees() == 1 ? 0 : 1;
}

int ecrit_sortie_colint(int num_proc, int s_result, int s_numerr, const std::string& libelle,
                        int fic_id, int par_emet_id, int par_dest_id,
                        const TextesInterne* don_app) {
  std::string entree, sortie;
  noms_tables_activite(TAC_COLINT, entree, sortie);
  const EvenementCourant& e = evenement_courant();
  int r = 0;
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, sortie.c_str(), &r))
    return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_PrepaInsert");
  bool ko = sql_ValInt(r, "CLT_ID", e.clt_id) || sql_ValInt(r, "AFX_ID", e.afx_id) ||
            (e.for_id != 0 && sql_ValInt(r, "FOR_ID", e.for_id)) ||
            sql_ValInt(r, "S_NUMPROC", num_proc) || sql_ValInt(r, "S_TYPNUM", e.e_typnum) ||
            sql_ValInt(r, "S_NUMERO", e.e_numero) || sql_ValInt(r, "S_ETATTRAIT", 0);
  if (!ko && sql_ValDateCourante(r, "S_DATECREAT")) {
    sql_LibereReq(r);
    return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_DateInsert");
  }
  ko = ko || (fic_id != 0 && sql_ValInt(r, "FIC_ID", fic_id)) || sql_ValInt(r, "S_RESULT", s_result) ||
       sql_ValInt(r, "S_NUMERR", s_numerr) ||
       sql_ValChaine(r, "S_LIBELLE", coupe(libelle, TAILLE_S_LIBELLE)) ||
       sql_ValInt(r, "E_ID", e.e_id) || (par_dest_id != 0 && sql_ValInt(r, "PAR_DEST_ID", par_dest_id)) ||
       (par_emet_id != 0 && sql_ValInt(r, "PAR_EMET_ID", par_emet_id));
  for (int i = 0; !ko && don_app && i < NB_DEST_INTERNE; ++i)
    ko = !(*don_app)[i].empty() &&
         sql_ValChaine(r, colonne_numero("S_DON_APP_", i).c_str(), (*don_app)[i]);
  if (ko) {
    sql_LibereReq(r);
    return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_Insert");
  }
  if (sql_ExecPrepa(r) == 1) return echec_sql(MODULE_COLINT, __LINE__, "Err_Sql_ExecReq");
  return evenement_traite(entree.c_str());
}

int collecte_interne(int num_proc) {
  if (debut_transaction() != 0) return -1;
  auto echec = [] {
    annule_transaction();
    return -1;
  };
  std::vector<DepotInterne> depots;
  if (lit_depots(depots) != 0) return echec();
  const int emet = evt_par_emet_id();
  const int dest = evt_par_dest_id();
  int pris = 0;
  for (const DepotInterne& d : depots) {
    int rc = appartient_groupe(d.par_emet_id, emet);
    if (rc < 0) return echec();
    if (rc != 0) continue;
    rc = appartient_groupe(d.par_dest_id, dest);
    if (rc < 0) return echec();
    if (rc != 0) continue;
    rc = marque_interne_collecte(d.int_id);
    if (rc < 0) return echec();
    if (rc != 0) continue;  // taken by another engine meanwhile
    if (ecrit_sortie_colint(num_proc, 1, 0, TexteLocal("Msg_Trt_Collecte"), d.fic_id, emet,
                            d.par_dest_id, &d.don_app) != 0)
      return echec();
    ++pris;
  }
  if (pris == 0 && ecrit_sortie_colint(num_proc, 2, 0, TexteLocal("Err_Trt_NoData"), evt_fic_id(), emet,
                                       dest, nullptr) != 0)
    return echec();
  return valide_transaction() == 0 ? 0 : -1;
}

int entree_COLINT(int num_proc) {
  std::string entree, sortie;
  noms_tables_activite(TAC_COLINT, entree, sortie);
  return traite_evenements(MODULE_COLINT, "Err_Trt_EntreeDepint", entree.c_str(), num_proc, collecte_interne);
}
