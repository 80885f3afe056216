// Flux start and step selection.
#include "flux.h"

#include <tuple>
#include <utility>

#include "config.h"
#include "entree.h"
#include "memo_passe.h"
#include "requete.h"
#include "sql.h"
#include "suivi.h"
#include "vavivov.h"

namespace {

// Selects steps of a flux from the database and starts a flux by writing a work order and its
// tracking row. The step searches share one column list, one set of joins and active conditions,
// and one reader, so they fill ChoixActivite in the same way. The next-step search, the step
// settings and the file-deletion flag go through static memos, which keep successful answers and
// leave failures to be queried again. The backup-step search and the start itself query the
// database on each call.
constexpr const char* MODULE = "flux";

// Reads a step choice selected as AFX_ID, PGE_ID, TAC_NUM, ACT_NUMPROC,
// ACT_LIBEL, AFX_NUMPROC, FLX_MULTIMOTEURS.
int lit_choix(ReqSql& r, ChoixActivite& choix) {
  // Here exec gives 0 for a row, 2 for no row and anything else for an error. No row becomes 1, so
  // callers can tell "no such step" from a failure.
  const int rc = r.exec();
  if (rc == 2) return 1;
  if (rc != 0) return log_sql(MODULE, __LINE__, "Err_NMF_ActiviteSuivante");
  int act_numproc = 0, afx_numproc = 0, multi = 0;
  // Positions 1 to 7 follow the order of the columns added by colonnes_choix; change both
  // together. A failed read can leave choix partly filled.
  if (r.lit(1, choix.afx_id) || r.lit(2, choix.pge_id) || r.lit(3, choix.tac_num) ||
      r.lit(4, act_numproc) || r.lit(5, choix.act_libel) || r.lit(6, afx_numproc) ||
      r.lit(7, multi))
    return -1;
  choix.e_numproc = numproc_entree(multi, afx_numproc, act_numproc);
  return 0;
}

// Table numbers are positions in the list given to prepare: 1 is FLUX, 2 ACTFLUX, 3 ACTIVITE. A
// caller must list these tables first and in that order.
int colonnes_choix(ReqSql& r) {
  return r.col(2, "AFX_ID") || r.col(2, "PGE_ID") || r.col(3, "TAC_NUM") ||
                 r.col(3, "ACT_NUMPROC") || r.col(3, "ACT_LIBEL") || r.col(2, "AFX_NUMPROC") ||
                 r.col(1, "FLX_MULTIMOTEURS")
             ? -1
             : 0;
}

// The conditions that every chosen step meets: active flux and step, the
// tables joined.
int conditions_actives(ReqSql& r) {
  // The chain stops at the first call that returns non-zero, and that failure becomes -1.
  return r.jointure(1, "FLX_ID", 2, "FLX_ID") || r.where(1, SQL_OP_EGAL, "FLX_ACTIF", 1) ||
                 r.where(1, SQL_OP_EGAL, "FLX_ETAT", 1) ||
                 r.jointure(2, "ACT_ID", 3, "ACT_ID") ||
                 r.where(2, SQL_OP_EGAL, "AFX_ACTIF", 1)
             ? -1
             : 0;
}

int lit_activite_suivante(int32_t clt_id, int32_t flx_id, int32_t afx_num, ChoixActivite& choix);
struct DetailEtape;
int lit_detail_etape(int32_t afx_id, DetailEtape& d);

// Settings of a step's flux (detail_activite_flux).
struct DetailEtape {
  // Order shared by lit_detail_etape and detail_activite_flux: flux id, trace, test, direction,
  // presentation, step number, step tracking.
  int32_t v[7] = {};
};

}  // namespace

// With step engine 3 and activity engine 5, the result is 3; with step engine 0 it is 5; with
// FLX_MULTIMOTEURS at -2 it is 0 whatever the other two hold.
int32_t numproc_entree(int32_t flx_multimoteurs, int32_t afx_numproc, int32_t act_numproc) {
  if (flx_multimoteurs == FLUX_MULTIMOTEURS) return 0;
  return afx_numproc != 0 ? afx_numproc : act_numproc;
}

int lance_flux(int32_t clt_id, int32_t flx_id, int32_t afx_id, int32_t tac_num) {
  int trace = 0, test = 0, sens = 0, collecte = 0, pge_id = 0, act_numproc = 0,
      afx_numproc = 0, multi = 0, emet = 0, dest = 0, for_id = 0;
  {
    ReqSql r(MODULE);
    // The row is found by afx_id alone. flx_id is used later for the tracking row, so the caller
    // must pass the flux that owns the step.
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "FLUX,ACTFLUX,ACTIVITE") ||
        r.col(1, "FLX_TRACE") || r.col(1, "FLX_TEST") || r.col(1, "FLX_SENS") ||
        r.col(1, "FLX_COLLECTE") || r.col(2, "PGE_ID") || r.col(3, "ACT_NUMPROC") ||
        r.col(2, "AFX_NUMPROC") || r.col(1, "FLX_MULTIMOTEURS") || r.col(1, "PAR_EMET_ID") ||
        r.col(1, "PAR_DEST_ID") || r.col(1, "FOR_ID") || conditions_actives(r) ||
        r.where(2, SQL_OP_EGAL, "AFX_ID", afx_id))
      return -1;
    const int rc = r.exec();
    // Leaves before anything is written, so a result of 1 has no work order or tracking row behind
    // it.
    if (rc == 2) return 1;
    if (rc != 0) return log_sql(MODULE, __LINE__, "Err_NMF_Flux");
    if (r.lit(1, trace) || r.lit(2, test) || r.lit(3, sens) || r.lit(4, collecte) ||
        r.lit(5, pge_id) || r.lit(6, act_numproc) || r.lit(7, afx_numproc) || r.lit(8, multi) ||
        r.lit(9, emet) || r.lit(10, dest) || r.lit(11, for_id))
      return -1;
  }
  // Files of a collecting flux are identified later: the flux they belong
  // to is not known yet.
  const int32_t flux_suivi = collecte == 1 ? 0 : flx_id;
  const int32_t format = collecte == 1 ? 0 : for_id;

  init_entree();
  entree_clt_id(clt_id);
  entree_afx_id(afx_id);
  entree_for_id(format);
  entree_par_emet_id(emet);
  entree_par_dest_id(dest);
  entree_e_numproc(numproc_entree(multi, afx_numproc, act_numproc));
  entree_e_typnum(0);
  entree_e_numero(0);
  entree_e_trace(trace);
  entree_e_test(test);
  entree_fic_id(0);
  int32_t e_id = 0;
  // The work order comes first because the tracking row carries its id in e_act_id.
  if (cree_entree(tac_num, pge_id, &e_id) != 0) return -1;

  LigneSuivi l;
  l.clt_id = clt_id;
  l.flx_id = flux_suivi;
  l.afx_id = afx_id;
  l.par_emet_id = emet;
  l.par_dest_id = dest;
  l.for_id = format;
  l.typ_num = NUM_COLLECTION;
  l.numero = 0;
  l.type = SUIVI_LANCEMENT;
  l.etat = 1;
  l.e_act_id = e_id;
  l.err = 0;
  l.libel = TexteLocal("Msg_NMF_Collecte");
  l.sens = sens;
  detail_parametres_entree(l.detail);
  int32_t sui_id = 0;
  // A failure here comes after the work order was created, so the caller must roll back its
  // transaction on -1.
  return insere_suivi(l, &sui_id) == 0 ? 0 : -1;
}

int activite_suivante(int32_t clt_id, int32_t flx_id, int32_t afx_num, ChoixActivite& choix) {
  choix = ChoixActivite{};
  // The next step of a step, kept for the pass: 0 found, 1 none.
  using Cle = std::tuple<int32_t, int32_t, int32_t>;
  static Memo<Cle, std::pair<int, ChoixActivite>> memo;
  // The key drops the argument its query ignores, so equivalent calls share one entry: flux 7
  // after step 20 gives (0, 7, 20) for any customer, and flux 0 for customer 4 gives (4, 0, 0) for
  // any step number.
  const Cle cle(flx_id != 0 ? 0 : clt_id, flx_id, flx_id != 0 ? afx_num : 0);
  if (const auto* m = memo.cherche(cle)) {
    choix = m->second;
    return m->first;
  }
  const int rc = lit_activite_suivante(clt_id, flx_id, afx_num, choix);
  // "None" is kept as well as "found", which spares repeated searches at the end of a flux.
  if (rc >= 0) memo.garde(cle, {rc, choix});
  return rc;
}

namespace {

int lit_activite_suivante(int32_t clt_id, int32_t flx_id, int32_t afx_num, ChoixActivite& choix) {
  ReqSql r(MODULE);
  if (flx_id != 0) {
    // Backup steps are left out by the null test on AFX_BACKUP_FROM. With ordinary steps 10 and 30
    // and a backup step 20, the search after 10 gives 30.
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "FLUX,ACTFLUX,ACTIVITE") ||
        colonnes_choix(r) || r.where(1, SQL_OP_EGAL, "FLX_ID", flx_id) ||
        conditions_actives(r) || r.where_null(2, "AFX_BACKUP_FROM") ||
        r.where(2, SQL_OP_SUP, "AFX_NUM", afx_num) || r.order(2, "AFX_NUM", 0))
      return -1;
  } else {
    // afx_num plays no part here: the step is chosen by customer and by the role of its activity
    // type, which needs TYPE_ACT as fourth table.
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "FLUX,ACTFLUX,ACTIVITE,TYPE_ACT") ||
        colonnes_choix(r) || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
        conditions_actives(r) || r.where_null(2, "AFX_BACKUP_FROM") ||
        r.jointure(3, "TAC_NUM", 4, "TAC_NUM") || r.where(4, SQL_OP_EGAL, "TAC_ROLE", 2))
      return -1;
  }
  return lit_choix(r, choix);
}

}  // namespace

int activite_secours(int32_t clt_id, int32_t flx_id, int32_t afx_num, int32_t afx_id_echec,
                     ChoixActivite& choix) {
  choix = ChoixActivite{};
  ReqSql r(MODULE);
  // afx_id_echec is a step id, while afx_num is a position in the flux. If step id 40 has backups
  // numbered 15 and 25, afx_num 10 gives 15, and afx_num 15 with the same id gives 25.
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "FLUX,ACTFLUX,ACTIVITE") ||
      colonnes_choix(r) || r.where(1, SQL_OP_EGAL, "FLX_ID", flx_id) || conditions_actives(r) ||
      r.where(2, SQL_OP_EGAL, "AFX_BACKUP_FROM", afx_id_echec) ||
      r.where(2, SQL_OP_SUP, "AFX_NUM", afx_num) || r.order(2, "AFX_NUM", 0))
    return -1;
  return lit_choix(r, choix);
}

// Any output pointer may be null when the caller doesn't need that value. On -1 the outputs are
// left untouched.
int detail_activite_flux(int32_t afx_id, int32_t* flx_id, int32_t* flx_trace, int32_t* flx_test,
                         int32_t* flx_sens, int32_t* flx_presentation, int32_t* afx_num,
                         int32_t* afx_suivi) {
  static Memo<int32_t, DetailEtape> memo;
  DetailEtape d;
  if (const DetailEtape* m = memo.cherche(afx_id)) {
    d = *m;
  } else {
    if (lit_detail_etape(afx_id, d) != 0) return -1;
    memo.garde(afx_id, d);
  }
  // Must stay in the column order of lit_detail_etape, since values are matched by index alone.
  int32_t* sorties[7] = {flx_id, flx_trace, flx_test, flx_sens, flx_presentation, afx_num, afx_suivi};
  for (int i = 0; i < 7; ++i)
    if (sorties[i]) *sorties[i] = d.v[i];
  return 0;
}

namespace {

int lit_detail_etape(int32_t afx_id, DetailEtape& d) {
  ReqSql r(MODULE);
  // ACTFLUX is table 1 and FLUX table 2 here, the reverse of the step searches, so
  // conditions_actives can't be reused on this request.
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "ACTFLUX,FLUX") || r.col(2, "FLX_ID") ||
      r.col(2, "FLX_TRACE") || r.col(2, "FLX_TEST") || r.col(2, "FLX_SENS") ||
      r.col(2, "FLX_PRESENTATION") || r.col(1, "AFX_NUM") || r.col(1, "AFX_SUIVI") ||
      r.where(1, SQL_OP_EGAL, "AFX_ID", afx_id) || r.jointure(1, "FLX_ID", 2, "FLX_ID"))
    return -1;
  const int rc = r.exec();
  // Unlike the step searches, a missing row is an error here: the caller already holds a step id
  // that should exist.
  if (rc == 2) {
    log_erreur(MODULE, __LINE__, "detail_activite_flux", TexteLocal("Err_NMF_NoActivite"));
    return -1;
  }
  if (rc != 0) return log_sql(MODULE, __LINE__, "Err_NMF_DetailActivite");
  for (int i = 0; i < 7; ++i) {
    int v = 0;
    // Columns count from 1 and the array from 0: column 5, FLX_PRESENTATION, goes to v[4].
    if (r.lit(i + 1, v)) return -1;
    d.v[i] = v;
  }
  return 0;
}

}  // namespace

int lit_suppr_fic_flux(int32_t clt_id, int32_t flx_id, int32_t* suppr_fic) {
  // Set before any query, so the caller reads 0 even when the call returns -1.
  if (suppr_fic) *suppr_fic = 0;
  static Memo<std::pair<int32_t, int32_t>, int32_t> memo;
  if (const int32_t* m = memo.cherche({clt_id, flx_id})) {
    if (suppr_fic) *suppr_fic = *m;
    return 0;
  }
  ReqSql r(MODULE);
  // Both ids must match, so a flux belonging to another customer counts as missing and gives 0.
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "FLUX") || r.col(1, "FLX_SUPPR_FIC") ||
      r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.where(1, SQL_OP_EGAL, "FLX_ID", flx_id))
    return -1;
  const int rc = r.exec();
  if (rc == 2) {
    // The missing row is remembered as 0, so later lookups served by the memo don't query again.
    memo.garde({clt_id, flx_id}, 0);
    return 0;
  }
  if (rc != 0) return log_sql(MODULE, __LINE__, "Err_NMF_LectureFlux");
  int v = 0;
  if (r.lit(1, v)) return -1;
  memo.garde({clt_id, flx_id}, v);
  if (suppr_fic) *suppr_fic = v;
  return 0;
}
