// Replays of tracking entries.
#include "rejeu.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "act_flux.h"
#include "activites.h"
#include "horodate.h"
#include "requete.h"
#include "reveil.h"
#include "sql.h"
#include "suivi.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "rejeu";

// Tracking kinds a replay starts from.
constexpr int SUIVI_RESULTAT_COLLECTE = 2;
// The step label is kept to 51 characters.
constexpr size_t TAILLE_LIBELLE_ETAPE = 51;
// Numbers per IN list, so that statements stay well under the layer's
// text limit.
constexpr int TAILLE_LOT_IN = 200;

// Step context of the replay being carried out.
struct Contexte {
  int32_t tac_num = 0;
  std::string libel;
  std::string table_entree;
  std::string table_sortie;
};
Contexte g_contexte;

int annule() {
  sql_AnnuleTransaction();
  return -1;
}

std::string texte_detail(const char* format, int32_t valeur) {
  char b[64];
  std::snprintf(b, sizeof b, format, static_cast<int>(valeur));
  return b;
}

// The IN lists of a condition, one request per batch.
template <class F>
int par_lots(const std::vector<int>& valeurs, F f) {
  for (size_t i = 0; i < valeurs.size(); i += TAILLE_LOT_IN) {
    int nb = static_cast<int>(std::min<size_t>(TAILLE_LOT_IN, valeurs.size() - i));
    if (f(valeurs.data() + i, nb) != 0) return -1;
  }
  return 0;
}

// Distinct values of one column of rows (select built by prepare_requete),
// into out; refuses (returns 1) when the list would pass the limit. 0, 1
// or -1 (logged with cle_echec).
template <class F>
int lit_liste(F prepare_requete, const char* cle_echec, std::set<int>& out) {
  ReqSql r(MODULE);
  if (prepare_requete(r)) return -1;
  for (;;) {
    int rc = r.exec();
    if (rc == 2) return 0;
    if (rc != 0) return log_sql(MODULE, __LINE__, cle_echec);
    int v = 0;
    if (r.lit(1, v)) return -1;
    out.insert(v);
    if (out.size() > static_cast<size_t>(NB_MAX_DOCUMENTS_REJEU)) return 1;
  }
}

int refuse(const char* cle_detail) {
  log_cle2(MODULE, __LINE__, "Msg_NMF_Rejeu", cle_detail);
  return 0;
}

// UPDATE <table> SET <col_rejoue> = 1 WHERE CLT_ID, <col_liste> IN list,
// and the extra condition, per batch.
int marque_liens(const char* table, const char* col_rejoue, int32_t clt_id, const char* col_liste,
                 const std::vector<int>& liste, const char* col_egal = nullptr, int val_egal = 0) {
  return par_lots(liste, [&](const int* v, int nb) {
    ReqSql r(MODULE);
    return r.prepare(SQL_UPDATE, 0, 0, SQL_VERROU_AUCUN, table) || r.val(col_rejoue, 1) ||
           r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
           (col_egal && r.where(1, SQL_OP_EGAL, col_egal, val_egal)) ||
           r.where(1, SQL_OP_EGAL, col_rejoue, 0) || r.where_liste(1, col_liste, v, nb) || r.execute();
  });
}

int marque_suivi(int32_t clt_id, int typ_num, const std::vector<int>& numeros) {
  return par_lots(numeros, [&](const int* v, int nb) {
    ReqSql r(MODULE);
    return r.prepare(SQL_UPDATE, 0, 0, SQL_VERROU_AUCUN, "SUIVI") || r.val("SUI_REJOUE", 1) ||
           r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.where(1, SQL_OP_EGAL, "SUI_TYP_NUM", typ_num) ||
           r.where_liste(1, "SUI_NUMERO", v, nb) || r.execute();
  });
}

// The rows of a result that is no collection entry: every input row of the
// step that led to it (types whose flag is 1), or the one it answers.
struct LigneARejouer {
  int32_t typ_num, numero, e_id, sui_id;
};

int lignes_du_resultat(int32_t clt_id, int32_t afx_id, int32_t s_act_id, std::vector<LigneARejouer>& out) {
  ReqSql r(MODULE);
  const bool toutes = flag_type_activite(g_contexte.tac_num) == 1;
  if (toutes) {
    std::string tables = g_contexte.table_entree + ",SUIVI";
    if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, tables.c_str()) || r.col(2, "SUI_TYP_NUM") ||
        r.col(2, "SUI_NUMERO") || r.col(1, "E_ID") || r.col(2, "SUI_ID") ||
        r.jointure(1, "E_ID", 2, "E_ACT_ID") || r.where(1, SQL_OP_EGAL, "S_ID", s_act_id) ||
        r.where(1, SQL_OP_EGAL, "AFX_ID", afx_id) || r.where(2, SQL_OP_EGAL, "CLT_ID", clt_id) ||
        r.where(2, SQL_OP_EGAL, "AFX_ID", afx_id) || r.where(2, SQL_OP_EGAL, "SUI_REJOUE", 0))
      return -1;
  } else {
    std::string tables = g_contexte.table_entree + "," + g_contexte.table_sortie + ",SUIVI";
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, tables.c_str()) || r.col(3, "SUI_TYP_NUM") ||
        r.col(3, "SUI_NUMERO") || r.col(1, "E_ID") || r.col(3, "SUI_ID") ||
        r.where(2, SQL_OP_EGAL, "S_ID", s_act_id) || r.where(2, SQL_OP_EGAL, "AFX_ID", afx_id) ||
        r.jointure(2, "E_ID", 1, "E_ID") || r.where(1, SQL_OP_EGAL, "AFX_ID", afx_id) ||
        r.jointure(1, "E_ID", 3, "E_ACT_ID") || r.where(3, SQL_OP_EGAL, "CLT_ID", clt_id) ||
        r.where(3, SQL_OP_EGAL, "AFX_ID", afx_id) || r.where(3, SQL_OP_EGAL, "SUI_REJOUE", 0))
      return -1;
  }
  for (;;) {
    int rc = r.exec();
    if (rc == 2) return 0;
    if (rc != 0) return log_sql(MODULE, __LINE__, "Err_NMF_LectureSuivi");
    LigneARejouer l{};
    if (r.lit(1, l.typ_num) || r.lit(2, l.numero) || r.lit(3, l.e_id) || r.lit(4, l.sui_id)) return -1;
    out.push_back(l);
    if (!toutes) return 0;
  }
}

}  // namespace

int lit_activite_rejeu(int32_t afx_id, int32_t* tac_num) {
  g_contexte = Contexte{};
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "ACTFLUX,ACTIVITE") || r.col(2, "TAC_NUM") ||
      r.col(1, "AFX_LIBEL") || r.where(1, SQL_OP_EGAL, "AFX_ID", afx_id) ||
      r.jointure(1, "ACT_ID", 2, "ACT_ID"))
    return -1;
  int rc = r.exec();
  if (rc == 2) {
    log_cle(MODULE, __LINE__, "Err_NMF_NoActiviteRejeu", texte_detail("afx_id=%d", afx_id));
    return 1;
  }
  if (rc != 0) return log_sql(MODULE, __LINE__, "Err_NMF_LectureActivite");
  int t = 0;
  if (r.lit(1, t) || r.lit(2, g_contexte.libel)) return -1;
  if (g_contexte.libel.size() > TAILLE_LIBELLE_ETAPE) g_contexte.libel.resize(TAILLE_LIBELLE_ETAPE);
  g_contexte.tac_num = t;
  noms_tables_activite(t, g_contexte.table_entree, g_contexte.table_sortie);
  if (tac_num) *tac_num = t;
  return 0;
}

int duplique_suivi(int32_t clt_id, int32_t sui_id) {
  LigneSuivi l;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "SUIVI") || r.col(1, "FLX_ID") ||
        r.col(1, "AFX_ID") || r.col(1, "PAR_EMET_ID") || r.col(1, "PAR_DEST_ID") || r.col(1, "TDOC_ID") ||
        r.col(1, "FOR_ID") || r.col(1, "SUI_TYP_NUM") || r.col(1, "SUI_NUMERO") || r.col(1, "E_ACT_ID") ||
        r.col(1, "SUI_LIBEL") || r.col(1, "FIC_ID") || r.col(1, "SUI_SENS") || r.col(1, "ETN_ID") ||
        r.col(1, "SUI_DETAIL") || r.col(1, "SUI_TDOC") || r.where(1, SQL_OP_EGAL, "SUI_ID", sui_id))
      return -1;
    int rc = r.exec();
    if (rc == 2) {
      log_cle(MODULE, __LINE__, "Err_NMF_NoSuivi", texte_detail("sui_id=%d", sui_id));
      return -1;
    }
    if (rc != 0) return log_sql(MODULE, __LINE__, "Err_NMF_Duplication");
    int v[13] = {};
    std::string libel;
    if (r.lit(1, v[0]) || r.lit(2, v[1]) || r.lit(3, v[2]) || r.lit(4, v[3]) || r.lit(5, v[4]) ||
        r.lit(6, v[5]) || r.lit(7, v[6]) || r.lit(8, v[7]) || r.lit(9, v[8]) || r.lit(10, libel) ||
        r.lit(11, v[9]) || r.lit(12, v[10]) || r.lit(13, v[11]) || r.lit(14, l.detail) || r.lit(15, l.tdoc))
      return -1;
    l.clt_id = clt_id;
    l.flx_id = v[0];
    l.afx_id = v[1];
    l.par_emet_id = v[2];
    l.par_dest_id = v[3];
    l.tdoc_id = v[4];
    l.for_id = v[5];
    l.typ_num = v[6];
    l.numero = v[7];
    l.e_act_id = v[8];
    l.fic_id = v[9];
    l.sens = v[10];
    l.etn_id = v[11];
    l.libel = "Re:" + libel;
    if (l.libel.size() > TAILLE_LIBELLE_SUIVI) l.libel.resize(TAILLE_LIBELLE_SUIVI);
  }
  l.type = SUIVI_LANCEMENT;
  l.etat = 1;
  l.s_act_id = 0;
  l.err = 0;
  int32_t nouveau = 0;
  return insere_suivi(l, &nouveau);
}

int rejoue_ligne(int32_t clt_id, int32_t sui_id, int32_t typ_num, int32_t numero, int32_t cle, int mode) {
  const std::string& table = mode == 0 ? g_contexte.table_entree : g_contexte.table_sortie;
  const char* col_cle = mode == 0 ? "E_ID" : "S_ID";
  const char* col_etat = mode == 0 ? "E_ETATTRAIT" : "S_ETATTRAIT";
  const char* col_date = mode == 0 ? "E_DATECREAT" : "S_DATECREAT";

  // The row must still be there (a purge may have removed it).
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, table.c_str()) || r.col(1, col_etat) ||
        r.where(1, SQL_OP_EGAL, col_cle, cle))
      return -1;
    int rc = r.exec();
    if (rc == 2) return refuse("Err_NMF_DocAncien");
    if (rc != 0) return log_sql(MODULE, __LINE__, "Err_NMF_LectureSuivi");
  }

  // What the replay supersedes, every list checked before anything changes.
  std::set<int> documents, presentations;
  if (typ_num == NUM_COLLECTION && numero > 0) {
    int rc = lit_liste(
        [&](ReqSql& r) {
          return r.prepare(SQL_SELECT, 1, 0, SQL_VERROU_AUCUN, "NUM_DOC_COL") || r.col(1, "NDC_NUMDOC") ||
                 r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.where(1, SQL_OP_EGAL, "NDC_NUMCOL", numero) ||
                 r.where(1, SQL_OP_EGAL, "NDC_REJOUE", 0);
        },
        "Err_NMF_NumDocCol", documents);
    if (rc < 0) return -1;
    if (rc == 1) return refuse("Err_NMF_TropDoc");
    std::vector<int> docs(documents.begin(), documents.end());
    if (par_lots(docs, [&](const int* v, int nb) {
          int rl = lit_liste(
              [&](ReqSql& r) {
                return r.prepare(SQL_SELECT, 1, 0, SQL_VERROU_AUCUN, "NUM_DOC_PRE") ||
                       r.col(1, "NDP_NUMPRE") || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
                       r.where_liste(1, "NDP_NUMDOC", v, nb) || r.where(1, SQL_OP_EGAL, "NDP_REJOUE", 0);
              },
              "Err_NMF_NumDocPre", presentations);
          return rl == 1 ? 1 : rl;
        }) != 0) {
      if (presentations.size() > static_cast<size_t>(NB_MAX_DOCUMENTS_REJEU)) return refuse("Err_NMF_TropDoc");
      return -1;
    }
    {
      ReqSql r(MODULE);
      if (r.prepare(SQL_UPDATE, 0, 0, SQL_VERROU_AUCUN, "NUM_DOC_COL") || r.val("NDC_REJOUE", 1) ||
          r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.where(1, SQL_OP_EGAL, "NDC_NUMCOL", numero) ||
          r.where(1, SQL_OP_EGAL, "NDC_REJOUE", 0) || r.execute())
        return -1;
    }
    if (!presentations.empty() && marque_liens("NUM_DOC_PRE", "NDP_REJOUE", clt_id, "NDP_NUMDOC", docs) != 0)
      return -1;
  } else if (typ_num == NUM_DOCUMENT) {
    int rc = lit_liste(
        [&](ReqSql& r) {
          return r.prepare(SQL_SELECT, 1, 0, SQL_VERROU_AUCUN, "NUM_DOC_PRE") || r.col(1, "NDP_NUMPRE") ||
                 r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.where(1, SQL_OP_EGAL, "NDP_NUMDOC", numero) ||
                 r.where(1, SQL_OP_EGAL, "NDP_REJOUE", 0);
        },
        "Err_NMF_NumDocPre", presentations);
    if (rc < 0) return -1;
    if (rc == 1) return refuse("Err_NMF_TropDoc");
    if (!presentations.empty()) {
      ReqSql r(MODULE);
      if (r.prepare(SQL_UPDATE, 0, 0, SQL_VERROU_AUCUN, "NUM_DOC_PRE") || r.val("NDP_REJOUE", 1) ||
          r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.where(1, SQL_OP_EGAL, "NDP_NUMDOC", numero) ||
          r.where(1, SQL_OP_EGAL, "NDP_REJOUE", 0) || r.execute())
        return -1;
    }
  }

  // A presentation that still holds documents not replayed keeps its entry.
  if (!presentations.empty()) {
    std::vector<int> pres(presentations.begin(), presentations.end());
    std::set<int> encore;
    if (par_lots(pres, [&](const int* v, int nb) {
          return lit_liste(
              [&](ReqSql& r) {
                return r.prepare(SQL_SELECT, 1, 0, SQL_VERROU_AUCUN, "NUM_DOC_PRE") ||
                       r.col(1, "NDP_NUMPRE") || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
                       r.where_liste(1, "NDP_NUMPRE", v, nb) || r.where(1, SQL_OP_EGAL, "NDP_REJOUE", 0);
              },
              "Err_NMF_NumDocPre", encore);
        }) != 0)
      return -1;
    std::vector<int> restantes;
    for (int p : pres)
      if (!encore.count(p)) restantes.push_back(p);
    if (!restantes.empty() && marque_suivi(clt_id, NUM_PRESENTATION, restantes) != 0) return -1;
  }
  if (!documents.empty() &&
      marque_suivi(clt_id, NUM_DOCUMENT, std::vector<int>(documents.begin(), documents.end())) != 0)
    return -1;
  if (numero > 0) {
    ReqSql r(MODULE);
    if (r.prepare(SQL_UPDATE, 0, 0, SQL_VERROU_AUCUN, "SUIVI") || r.val("SUI_REJOUE", 1) ||
        r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.where(1, SQL_OP_EGAL, "SUI_TYP_NUM", typ_num) ||
        r.where(1, SQL_OP_EGAL, "SUI_NUMERO", numero) || r.where(1, SQL_OP_SUP_EGAL, "SUI_ID", sui_id) ||
        r.execute())
      return -1;
  }

  // The row back to pending (the engine runs it) or unhandled (routed again).
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_UPDATE, 0, 0, SQL_VERROU_AUCUN, table.c_str()) || r.val(col_etat, 0) ||
        r.val_date_courante(col_date) || r.where(1, SQL_OP_EGAL, col_cle, cle) || r.execute())
      return -1;
  }
  if (mode == 0 && duplique_suivi(clt_id, sui_id) != 0) return -1;

  if (numero > 0) {
    int32_t etn = 0;
    std::string libel = formate_texte(TexteLocal("Msg_NMF_EnCours"), {g_contexte.libel});
    if (maj_etn(clt_id, typ_num, numero, 1, libel, &etn, 0) != 0) return -1;
  }
  return 0;
}

int rejoue_suivi(int32_t clt_id, int32_t sui_id, int32_t rej_id) {
  if (sql_DebutTransaction() != 0) return log_sql(MODULE, __LINE__, "Err_Sql_Transact");

  int32_t afx_id = 0, typ_num = 0, numero = 0, type = 0, e_act_id = 0, s_act_id = 0;
  bool trouve = false;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "SUIVI") || r.col(1, "AFX_ID") ||
        r.col(1, "SUI_TYP_NUM") || r.col(1, "SUI_NUMERO") || r.col(1, "SUI_TYPE") || r.col(1, "E_ACT_ID") ||
        r.col(1, "S_ACT_ID") || r.where(1, SQL_OP_EGAL, "SUI_ID", sui_id) ||
        r.where(1, SQL_OP_EGAL, "SUI_REJOUE", 0))
      return annule();
    int rc = r.exec();
    if (rc == 0) {
      if (r.lit(1, afx_id) || r.lit(2, typ_num) || r.lit(3, numero) || r.lit(4, type) ||
          r.lit(5, e_act_id) || r.lit(6, s_act_id))
        return annule();
      trouve = true;
    } else if (rc == 2) {
      log_cle(MODULE, __LINE__, "Err_NMF_NoEnreg", texte_detail("sui_id=%d", sui_id));
    } else {
      log_sql(MODULE, __LINE__, "Err_NMF_LectureSuivi");
      return annule();
    }
  }

  // A step deleted since is refused like a purged row: the request is
  // marked handled instead of failing (and stopping the orchestrator) at
  // every pass.
  int contexte = trouve && afx_id != 0 ? lit_activite_rejeu(afx_id, nullptr) : 1;
  if (contexte < 0) return annule();
  if (contexte == 0) {
    if (type == SUIVI_LANCEMENT) {
      if (rejoue_ligne(clt_id, sui_id, typ_num, numero, e_act_id, 0) != 0) return annule();
    } else if (type == SUIVI_RESULTAT_COLLECTE) {
      if (rejoue_ligne(clt_id, sui_id, typ_num, numero, s_act_id, 1) != 0) return annule();
    } else {
      std::vector<LigneARejouer> lignes;
      if (lignes_du_resultat(clt_id, afx_id, s_act_id, lignes) != 0) return annule();
      if (lignes.empty()) log_cle(MODULE, __LINE__, "Err_NMF_NoEnreg", texte_detail("sui_id=%d", sui_id));
      for (const auto& l : lignes)
        if (rejoue_ligne(clt_id, l.sui_id, l.typ_num, l.numero, l.e_id, 0) != 0) return annule();
    }
  }

  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_UPDATE, 0, 0, SQL_VERROU_AUCUN, "REJEU") || r.val("REJ_ETAT", 1) ||
        r.val_date_courante("REJ_DATE_TRAIT") || r.where(1, SQL_OP_EGAL, "REJ_ID", rej_id) || r.execute())
      return annule();
  }
  if (sql_ValideTransaction() != 0) {
    log_sql(MODULE, __LINE__, "Err_Sql_Commit");
    return annule();
  }
  return 0;
}

int traite_rejeux() {
  struct Demande {
    int32_t clt_id, sui_id, rej_id;
  };
  std::vector<Demande> demandes;
  if (!rejeux_a_traiter()) return 0;
  {
    const std::string maintenant = TPS_horodate();
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "REJEU") || r.col(1, "CLT_ID") || r.col(1, "SUI_ID") ||
        r.col(1, "REJ_ID") || r.where(1, SQL_OP_EGAL, "REJ_ETAT", 0) ||
        r.where_date(1, SQL_OP_INF_EGAL, "REJ_DATE", maintenant.c_str()) || r.order(1, "SUI_ID", 0))
      return -1;
    for (;;) {
      int rc = r.exec();
      if (rc == 2) break;
      if (rc != 0) return log_sql(MODULE, __LINE__, "Err_NMF_TableRejeu");
      Demande d{};
      if (r.lit(1, d.clt_id) || r.lit(2, d.sui_id) || r.lit(3, d.rej_id)) return -1;
      demandes.push_back(d);
    }
  }
  for (const Demande& d : demandes)
    if (rejoue_suivi(d.clt_id, d.sui_id, d.rej_id) != 0) return -1;
  return demandes.empty() ? 0 : 1;
}
