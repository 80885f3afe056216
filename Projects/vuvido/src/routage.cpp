// Routing of result rows.
#include "routage.h"

#include <map>
#include <set>
#include <vector>
#include <string>
#include <tuple>
#include <utility>

#include "act_flux.h"
#include "activites.h"
#include "alerte_flux.h"
#include "config.h"
#include "ecritures_lot.h"
#include "entree.h"
#include "flux.h"
#include "gestion_flux.h"
#include "identification.h"
#include "journal_flux.h"
#include "memo_passe.h"
#include "requete.h"
#include "reveil.h"
#include "sortie.h"
#include "sql.h"
#include "suivi.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "flux";

// Activity types with a rule of their own.
constexpr int TYPE_PRESP7 = 2;
constexpr int TYPE_DEMAT = 27;
constexpr int TYPE_PRESSMIME = 43;

// Results of a step.
constexpr int RESULTAT_SUCCES = 1;
constexpr int RESULTAT_RIEN = 2;
constexpr int RESULTAT_AVERTISSEMENT = 3;
constexpr int RESULTAT_ERREUR = 4;

// Tracking kind of a result without number of its own.
constexpr int SUIVI_RESULTAT = 4;
constexpr int SUIVI_DOCUMENT_SUIVI = 1;

// Result rows routed in one transaction at most; savepoint of a row routed
// on its own inside a batch.
constexpr int NB_LIGNES_LOT = 50;
constexpr const char* POINT_LIGNE = "vuvido_ligne";

// route_sortie: the row would raise an alert, which mails at once, while
// it is routed without a savepoint.
constexpr int ROUTAGE_A_ISOLER = 2;

// Rows that failed once, by type and S_ID: they fail for good only when
// they fail again at a later pass.
constexpr size_t NB_MAX_ECHECS = 10000;

std::set<std::pair<int32_t, int32_t>>& echecs() {
  static std::set<std::pair<int32_t, int32_t>> e;
  return e;
}

int annule() {
  sql_AnnuleTransaction();
  return -1;
}

int valide() {
  if (sql_ValideTransaction() != 0) {
    log_sql(MODULE, __LINE__, "Err_Sql_Commit");
    return annule();
  }
  return 0;
}

// ACTFLUX.AFX_TYPE_ALERTE of a step, 0 when it has no row. 0 or -1.
int type_alerte_etape(int32_t afx_id, int32_t* type) {
  *type = 0;
  static Memo<int32_t, int32_t> memo;
  if (const int32_t* m = memo.cherche(afx_id)) {
    *type = *m;
    return 0;
  }
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "ACTFLUX") || r.col(1, "AFX_TYPE_ALERTE") ||
      r.where(1, SQL_OP_EGAL, "AFX_ID", afx_id))
    return -1;
  const int rc = r.exec();
  if (rc == 2) {
    memo.garde(afx_id, 0);
    return 0;
  }
  if (rc != 0) return log_sql(MODULE, __LINE__, "Err_Alt_ACTFLUX");
  int t = 0;
  if (r.lit(1, t)) return -1;
  memo.garde(afx_id, t);
  *type = t;
  return 0;
}

// The current result row ends a sending whose peer may hold what it sent
// (its input row says so: E_ENVOI ENVOI_ISSUE_INCONNUE): no backup step may
// send it again. 1 so, 0 not, -1 failure.
int issue_inconnue(int32_t tac_num) {
  const SortieCourante& s = sortie_courante();
  std::string entree, sortie;
  noms_tables_activite(tac_num, entree, sortie);
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, entree.c_str()) || r.col(1, "E_ENVOI") ||
      r.where(1, SQL_OP_EGAL, "E_ID", s.e_id))
    return -1;
  const int rc = r.exec();
  if (rc == 2) return 0;
  if (rc != 0) return log_sql(MODULE, __LINE__, "Err_NMF_SortieActivite");
  int envoi = 0;
  if (r.lit(1, envoi)) return -1;
  return envoi == ENVOI_ISSUE_INCONNUE ? 1 : 0;
}

// Tracking row of the current result row's document on its way v: the
// result row's customer and file, v's flux, partners, document type and
// format, the given step, number and direction.
LigneSuivi suivi_document(const ValeursRoutage& v, int32_t afx_id, int32_t typnum, int32_t numero,
                          int32_t sens) {
  const SortieCourante& s = sortie_courante();
  LigneSuivi l;
  l.clt_id = s.clt_id;
  l.flx_id = v.flux;
  l.afx_id = afx_id;
  l.par_emet_id = v.emet;
  l.par_dest_id = v.dest;
  l.tdoc_id = v.tdoc;
  l.for_id = v.format;
  l.typ_num = typnum;
  l.numero = numero;
  l.fic_id = s.fic_id;
  l.sens = sens;
  return l;
}

// Writes the work order of the chosen step and its tracking row.
int ordre_etape(const ChoixActivite& c, const ValeursRoutage& v, int32_t typnum, int32_t numero,
                int32_t trace, int32_t test, int32_t sens) {
  const SortieCourante& s = sortie_courante();
  init_entree();
  entree_clt_id(s.clt_id);
  entree_afx_id(c.afx_id);
  entree_for_id(v.format);
  entree_par_emet_id(v.emet);
  entree_par_dest_id(v.dest);
  entree_e_numproc(c.e_numproc);
  entree_e_typnum(typnum);
  entree_e_numero(numero);
  entree_e_trace(trace);
  entree_e_test(test);
  entree_fic_id(s.fic_id);
  int32_t e_id = 0;
  if (cree_entree(c.tac_num, c.pge_id, &e_id) != 0) return -1;

  LigneSuivi l = suivi_document(v, c.afx_id, typnum, numero, sens);
  l.type = SUIVI_LANCEMENT;
  l.etat = 1;
  l.e_act_id = e_id;
  l.err = 0;
  l.libel = formate_texte(TexteLocal("Msg_NMF_Lancement"), {c.act_libel});
  detail_parametres_entree(l.detail);
  return insere_suivi(l, nullptr);
}

// A routing failed: a dead database ends the pass (-1); otherwise the row
// is tried again at the next pass (0) and closed with an error when it
// fails there too (1).
int echec_routage() {
  const SortieCourante& s = sortie_courante();
  if (!base_disponible()) {
    log_cle(MODULE, __LINE__, "Err_NMF_SortieActivite", s.table + " : " + sql_ErreurBase());
    return -1;
  }
  const std::string ligne = s.table + " S_ID " + std::to_string(s.s_id);
  const std::pair<int32_t, int32_t> cle(s.tac_num, s.s_id);
  auto& e = echecs();
  if (e.erase(cle) == 0) {
    if (e.size() >= NB_MAX_ECHECS) e.clear();
    e.insert(cle);
    log_cle(MODULE, __LINE__, "Err_NMF_RoutageReporte", ligne);
    return 0;
  }
  if (rejette_sortie() != 0) {
    log_cle(MODULE, __LINE__, "Err_NMF_RoutageImpossible", ligne);
    return 0;
  }
  return 1;
}

}  // namespace



int rejette_sortie() {
  const SortieCourante& s = sortie_courante();
  const std::string libelle = TexteLocal("Err_NMF_RoutageImpossible");
  if (sql_DebutTransaction() != 0) return log_sql(MODULE, __LINE__, "Err_Sql_Transact");
  LigneSuivi l;
  l.clt_id = s.clt_id;
  l.afx_id = s.afx_id;
  l.par_emet_id = s.par_emet_id;
  l.par_dest_id = s.par_dest_id;
  l.typ_num = s.s_typnum;
  l.numero = s.s_numero;
  l.type = SUIVI_RESULTAT;
  l.etat = RESULTAT_ERREUR;
  l.s_act_id = s.s_id;
  l.err = ERREUR_ROUTAGE;
  l.libel = libelle;
  l.fic_id = s.fic_id;
  detail_sorties(l.detail);
  int32_t sui_id = 0;
  if (insere_suivi(l, &sui_id) != 0 || sortie_traitee(0, 0, 0) != 0) return annule();
  if (valide() != 0) return -1;
  // The alert has a transaction of its own: the row stays closed even when
  // no alert type can be found.
  const std::string detail = s.table + " S_ID " + std::to_string(s.s_id);
  alerte_flux(s.clt_id, s.afx_id, sui_id, ALERTE_APPLICATION, NIVEAU_ERREUR, ERREUR_ROUTAGE,
              libelle.c_str(), detail.c_str(), 0);
  return 0;
}

namespace {

// Routes the current result row inside the caller's transaction: 0 routed
// (the row is marked), 1 left pending (its step has no next step and does
// not send), -1 failure (the caller rolls back what the row wrote). The
// stored files that the end of its flux releases are added to a_supprimer:
// the caller deletes them after its commit, or forgets them when it rolls
// the row back. The alert is the one thing a routing does outside the
// database, and at once (its mail): without alerte_permise the routing
// stops before it with ROUTAGE_A_ISOLER, so that a batch rolled back and
// routed again never mails twice.
int route_sortie(int32_t tac_num, int32_t role, bool alerte_permise,
                 std::vector<std::string>& a_supprimer) {
  const SortieCourante& s = sortie_courante();

  ValeursRoutage v;
  v.resultat = s.s_result;
  v.numerr = s.s_numerr;
  v.libelle = s.s_libelle;
  v.etape = s.afx_id;
  v.emet = s.par_emet_id;
  v.dest = s.par_dest_id;
  v.format = s.for_id;
  int32_t trace = 0, test = 0, sens = 0, presentation = 0, afx_suivi = 0;
  if (detail_activite_flux(s.afx_id, &v.flux, &trace, &test, &sens, &presentation, &v.afx_num,
                           &afx_suivi) != 0)
    return -1;
  // A row without format belongs to a flux whose files are identified
  // later: its flux is kept aside for the search of the next step.
  int32_t flux_cote = 0;
  if (s.for_id == 0) {
    flux_cote = v.flux;
    v.flux = 0;
  }
  const int32_t afx_num_ligne = v.afx_num;
  bool force = false;

  // A sending whose peer may hold what it sent has no backup step: it
  // fails as a sending without one.
  bool sans_secours = false;
  if (role == ROLE_EMISSION && v.resultat == RESULTAT_ERREUR) {
    const int inconnue = issue_inconnue(tac_num);
    if (inconnue < 0) return -1;
    sans_secours = inconnue == 1;
  }
  // A failed sending of a flux with presentation goes to its backup step,
  // or on as a success when it has none.
  ChoixActivite secours;
  int secours_trouve = 1;
  if (role == ROLE_EMISSION && presentation > 0 && v.resultat == RESULTAT_ERREUR) {
    if (!sans_secours)
      secours_trouve = activite_secours(s.clt_id, v.flux != 0 ? v.flux : flux_cote, afx_num_ligne,
                                        s.afx_id, secours);
    if (secours_trouve < 0) return -1;
    if (secours_trouve == 1) v.resultat = RESULTAT_SUCCES;
    force = true;
  }
  if (v.resultat == RESULTAT_AVERTISSEMENT && tac_num == TYPE_DEMAT) {
    v.resultat = RESULTAT_SUCCES;
    force = true;
  }
  if (v.resultat == RESULTAT_SUCCES && role == ROLE_IDENTIFICATION &&
      identifie_collecte(tac_num, v) != 0)
    return -1;

  // Next step.
  const int32_t flux_recherche = v.flux != 0 ? v.flux : flux_cote;
  ChoixActivite suivante;
  bool trouve = false, fin_flux = false;
  if (v.resultat == RESULTAT_SUCCES) {
    const int rc = activite_suivante(s.clt_id, flux_recherche, v.afx_num, suivante);
    if (rc < 0) return -1;
    trouve = rc == 0;
    if (!trouve) {
      // Only a sending step ends its flux; any other step waits for a next
      // step to be added and is looked at again at every pass.
      if (role != ROLE_EMISSION) return 1;
      fin_flux = true;
    }
  }

  // Numbering.
  int32_t typnum = s.s_typnum, numero = s.s_numero, type_suivi = 0;
  bool nouveau = false;
  if ((v.resultat != RESULTAT_SUCCES || trouve) && role == ROLE_COLLECTE) {
    if (prochain_numero(s.clt_id, NUM_COLLECTION, 1, &numero) != 0) return -1;
    typnum = NUM_COLLECTION;
    type_suivi = NUM_COLLECTION;
    nouveau = true;
  }
  const int flag = flag_type_activite(tac_num);
  if (s.s_typnum == NUM_COLLECTION && (afx_suivi != 0 || flag == 2)) {
    int32_t doc = 0;
    if (prochain_numero(s.clt_id, NUM_DOCUMENT, 1, &doc) != 0 ||
        lie_doc_col(s.clt_id, doc, s.s_numero) != 0)
      return -1;
    typnum = NUM_DOCUMENT;
    numero = doc;
    nouveau = true;
  } else if (s.s_typnum == NUM_DOCUMENT && flag == 1) {
    int32_t pre = 0;
    if (prochain_numero(s.clt_id, NUM_PRESENTATION, 1, &pre) != 0 ||
        lie_documents_presentation(s.clt_id, s.s_id, tac_num, pre) != 0)
      return -1;
    typnum = NUM_PRESENTATION;
    numero = pre;
    type_suivi = NUM_PRESENTATION;
    nouveau = true;
  }
  std::string texte_suivi;
  if (v.resultat == RESULTAT_SUCCES) {
    if (s.s_typnum == NUM_DOCUMENT && (role == ROLE_PRESENTATION || role == ROLE_EMISSION)) {
      int32_t pre = 0;
      if (prochain_numero(s.clt_id, NUM_PRESENTATION, 1, &pre) != 0 ||
          lie_doc_pre(s.clt_id, s.s_numero, pre) != 0)
        return -1;
      typnum = NUM_PRESENTATION;
      numero = pre;
      type_suivi = NUM_PRESENTATION;
      nouveau = true;
    }
    if (identifie_adresses(tac_num, v) != 0) return -1;
  }
  if (v.resultat == RESULTAT_SUCCES && !fin_flux)
    texte_suivi = formate_texte(TexteLocal("Msg_NMF_EnCours"), {suivante.act_libel});
  else
    texte_suivi = v.libelle;

  int32_t etn_id = 0;
  if (nouveau &&
      cree_etn(s.clt_id,
               v.resultat == RESULTAT_SUCCES && !fin_flux ? PROGRESSION_EN_COURS
                                                          : PROGRESSION_TERMINEE,
               v.resultat, texte_suivi, typnum, numero, &etn_id) != 0)
    return -1;

  // Numbering states. A file without number has no state to update.
  bool sans_ordre = false;
  if (v.resultat == RESULTAT_RIEN && (tac_num == TYPE_PRESSMIME || tac_num == TYPE_PRESP7)) {
    // The receipt is still awaited: the sending counts as done.
    v.resultat = RESULTAT_SUCCES;
    sans_ordre = true;
  } else if (role == ROLE_COLLECTE) {
    // The collection's state was just created.
  } else if (fin_flux) {
    int32_t suppr = 0;
    if (lit_suppr_fic_flux(s.clt_id, flux_recherche, &suppr) != 0) return -1;
    if (typnum > 0) {
      if (maj_etn(s.clt_id, typnum, numero, v.resultat, texte_suivi, &etn_id,
                  suppr == 0 ? 1 : 2) != 0)
        return -1;
      if (suppr != 0 && vide_fichiers_termines(s.clt_id, &a_supprimer) != 0) return -1;
    }
  } else if (typnum > 0) {
    if (maj_etn(s.clt_id, typnum, numero, v.resultat, texte_suivi, &etn_id, 0) != 0)
      return -1;
  }

  // Tracking row of the result.
  LigneSuivi l = suivi_document(v, v.etape, typnum, numero, sens);
  l.type = afx_suivi != 0 ? SUIVI_DOCUMENT_SUIVI : type_suivi != 0 ? type_suivi : SUIVI_RESULTAT;
  l.etat = force ? RESULTAT_AVERTISSEMENT : v.resultat;
  l.s_act_id = s.s_id;
  l.err = v.numerr;
  l.libel = v.libelle;
  l.etn_id = etn_id;
  detail_sorties(l.detail);
  if (afx_suivi != 0) sorties_suivies(l.tdoc);
  // Its key only goes into an alert, which only a row allowed one raises.
  int32_t sui_id = 0;
  if (insere_suivi(l, alerte_permise ? &sui_id : nullptr) != 0) return -1;

  // Alert of a warning, an error or an accepted failure.
  if (v.resultat == RESULTAT_AVERTISSEMENT || v.resultat == RESULTAT_ERREUR || force) {
    int32_t type_alerte = 0;
    if (type_alerte_etape(v.etape, &type_alerte) != 0) return -1;
    int32_t niveau = 0;
    if (type_alerte == 0)
      niveau = force ? NIVEAU_AVERTISSEMENT : v.resultat;
    else if (type_alerte == 1 && v.resultat == RESULTAT_ERREUR)
      niveau = force ? NIVEAU_AVERTISSEMENT : NIVEAU_ERREUR;
    if (niveau > 0 && !alerte_permise) return ROUTAGE_A_ISOLER;
    if (niveau > 0 && alerte_flux(s.clt_id, v.etape, sui_id, ALERTE_APPLICATION, niveau, v.numerr,
                                  v.libelle.c_str(), v.detail_alerte.c_str(), 1) != 0)
      return -1;
  }

  if (sortie_traitee(typnum, numero, v.etape) != 0) return -1;

  // Next work order.
  if (v.resultat == RESULTAT_ERREUR) {
    if (role == ROLE_EMISSION && !sans_secours) {
      if (secours_trouve != 0) {
        secours_trouve =
            activite_secours(s.clt_id, flux_recherche, afx_num_ligne, s.afx_id, secours);
        if (secours_trouve < 0) return -1;
      }
      if (secours_trouve == 0 && ordre_etape(secours, v, typnum, numero, trace, test, sens) != 0)
        return -1;
    }
  } else if (v.resultat == RESULTAT_SUCCES && !fin_flux && !sans_ordre) {
    if (ordre_etape(suivante, v, typnum, numero, trace, test, sens) != 0) return -1;
  }
  return 0;
}

// Rows of one result table routed in one transaction. A row fails rarely,
// so the rows go without savepoint and a failure rolls the whole batch
// back: the walk of the table then starts again and routes its good rows
// in the same pass. A row whose routing acts outside the database (the
// alert mails at once) or that failed at an earlier pass is routed behind
// a savepoint instead, and so is every later row of its batch, so that no
// failure after it undoes it (its mail would go twice) and its own failure
// undoes it alone.
struct Lot {
  bool ouvert = false;
  bool groupe = false;           // its writes kept back and sent together (ecritures_lot.h)
  bool protege = false;          // rows routed behind a savepoint each
  int nb = 0;                    // rows taken in the batch
  int32_t dernier = 0;           // highest SUI_ID before the batch
  std::vector<int32_t> routees;  // S_ID of the rows routed
  // Customer, kind and number of the rows whose writes are kept back.
  std::set<std::tuple<int32_t, int32_t, int32_t>> numeros;
  // Stored files released by the batch's rows, deleted once it is committed.
  std::vector<std::string> a_supprimer;
};

// Whether a tracking row may give a per-flux log entry: not when no flux
// logs (the highest FLX_LOG is 0), and then SUIVI is not read back.
bool logs_a_ecrire() { return niveau_log_max() != 0; }

int ouvre_lot(Lot& lot, bool groupe) {
  if (lot.ouvert) return 0;
  lot.dernier = logs_a_ecrire() ? dernier_suivi() : 0;
  if (sql_DebutTransaction() != 0) return log_sql(MODULE, __LINE__, "Err_Sql_Transact");
  lot.ouvert = true;
  lot.groupe = groupe;
  if (groupe) garde_ecritures();
  lot.protege = false;
  lot.nb = 0;
  lot.routees.clear();
  lot.numeros.clear();
  lot.a_supprimer.clear();
  return 0;
}

// Rolls the batch back and forgets it: its rows are pending again, its
// files stay, it has no logs to write. A deadlock may have rolled the
// transaction back already; the rollback then does nothing.
void annule_lot(Lot& lot) {
  abandonne_ecritures();
  lot.groupe = false;
  sql_AnnuleTransaction();
  lot.ouvert = false;
  lot.routees.clear();
  lot.a_supprimer.clear();
}

// Sends the writes the batch kept back and keeps no more: the rows after
// go behind savepoints. 0; or, when they failed, the batch is rolled back
// and 2 (the walk starts again with each write sent at once, so that a
// failing row fails alone) or -1 when the database no longer answers.
int degroupe_lot(Lot& lot) {
  if (!lot.groupe) return 0;
  lot.groupe = false;
  // A sending that failed earlier lost writes, even when the request that
  // made it took its failure for an absent row.
  const bool perdues = envoie_ecritures() != 0 || echec_ecritures();
  abandonne_ecritures();
  if (!perdues) return 0;
  annule_lot(lot);
  return base_disponible() ? 2 : -1;
}

// Commits the batch, then deletes the stored files it released and writes
// the per-flux logs of its tracking rows. Adds the routed rows to
// *traitees. 0, -1 when the database no longer answers (a commit that
// fails otherwise leaves the rows, and their files, for the next pass), or
// 2 as degroupe_lot.
int ferme_lot(Lot& lot, int32_t tac, int* traitees) {
  if (!lot.ouvert) return 0;
  if (const int rc = degroupe_lot(lot); rc != 0) return rc;
  lot.ouvert = false;
  if (sql_ValideTransaction() != 0) {
    lot.a_supprimer.clear();
    log_sql(MODULE, __LINE__, "Err_Sql_Commit");
    sql_AnnuleTransaction();
    return base_disponible() ? 0 : -1;
  }
  reveille_moteurs();
  supprime_fichiers_stockes(lot.a_supprimer);
  for (int32_t s_id : lot.routees) echecs().erase({tac, s_id});
  *traitees += static_cast<int>(lot.routees.size());
  if (lot.dernier > 0) ecrit_logs_suivi(lot.dernier);
  return 0;
}


// Rows left pending by the last walk, by activity type.
std::map<int32_t, int>& laissees() {
  static std::map<int32_t, int> l;
  return l;
}

// What the walks of one table learn during a pass, by S_ID.
struct Parcours {
  std::set<int32_t> reportees;  // failed (left for the next pass) or closed
  std::set<int32_t> a_isoler;   // raise an alert: routed behind a savepoint
  bool une_a_une = false;       // writes kept back together failed: each goes at once
  size_t taille() const { return reportees.size() + a_isoler.size() + (une_a_une ? 1 : 0); }
};

// Result of ferme_lot or degroupe_lot inside a walk: 0 go on, else what the
// walk returns (1: start again with each write sent at once).
int suite_lot(int rc, Parcours& p) {
  if (rc == 2) {
    p.une_a_une = true;
    return 1;
  }
  return rc;
}

// One walk of a table's pending rows: 0 done, 1 a batch was rolled back
// and the walk must start again (a row was added to p), -1 the database no
// longer answers.
int parcourt_table(int32_t tac, int32_t role, Parcours& p, int* traitees) {
  ReqSql r(MODULE);
  if (ouvre_sorties(tac, r) != 0) return base_disponible() ? 0 : -1;
  Lot lot;
  int rc;
  while ((rc = r.exec()) == 0) {
    if (lit_sortie(r) != 0) continue;  // the request is closed: the loop ends
    const int32_t s_id = sortie_courante().s_id;
    if (p.reportees.count(s_id) != 0) {
      ++laissees()[tac];
      continue;
    }
    // Behind a savepoint: a warning or an error (its alert mails at once), a
    // row that failed at an earlier pass (a second failure closes it
    // without undoing the others), and every row after them in the batch.
    const int32_t s_result = sortie_courante().s_result;
    const bool isolee = lot.protege || s_result == RESULTAT_AVERTISSEMENT ||
                        s_result == RESULTAT_ERREUR || p.a_isoler.count(s_id) != 0 ||
                        echecs().count({tac, s_id}) != 0;
    if (ouvre_lot(lot, !p.une_a_une && !isolee) != 0) return -1;
    if (isolee) {
      if (const int rc_lot = suite_lot(degroupe_lot(lot), p); rc_lot != 0) return rc_lot;
      if (pose_point_reprise(POINT_LIGNE) != 0) {
        log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_ExecReq"), sql_ErreurBase());
        sql_AnnuleTransaction();
        return -1;
      }
      lot.protege = true;
    }
    ++lot.nb;
    const size_t nb_a_supprimer = lot.a_supprimer.size();
    if (lot.groupe && sortie_courante().s_numero > 0) {
      // A row of a number that an earlier row kept back writes for waits
      // until those are sent: the entries of a number keep the order they
      // were routed in, which a replay follows (the entries from its own on).
      const SortieCourante& sc = sortie_courante();
      if (!lot.numeros.insert({sc.clt_id, sc.s_typnum, sc.s_numero}).second) {
        lot.numeros.clear();
        lot.numeros.insert({sc.clt_id, sc.s_typnum, sc.s_numero});
        if (envoie_ecritures() != 0) {
          annule_lot(lot);
          if (!base_disponible()) return -1;
          p.une_a_une = true;
          return 1;
        }
      }
    }
    nouvelle_ligne_ecritures();
    const int resultat = route_sortie(tac, role, isolee, lot.a_supprimer);
    if (echec_ecritures()) {
      // Writes kept back from the rows before failed as this row sent
      // them: the batch is routed again with each write sent at once.
      annule_lot(lot);
      if (!base_disponible()) return -1;
      p.une_a_une = true;
      return 1;
    }
    if (resultat == 0) {
      lot.routees.push_back(s_id);
    } else if (resultat == 1) {
      ++laissees()[tac];
    } else if (resultat == ROUTAGE_A_ISOLER) {
      // An identification turned the row into a warning: it is routed
      // again behind a savepoint, its batch with it.
      annule_lot(lot);
      p.a_isoler.insert(s_id);
      return 1;
    } else {
      bool seule = false;
      if (isolee) {
        seule = retour_point_reprise(POINT_LIGNE) == 0;
        if (!seule) log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_ExecReq"), sql_ErreurBase());
      }
      if (seule) {
        // Only this row is undone, its files with it; the rows before it
        // are committed.
        lot.a_supprimer.resize(nb_a_supprimer);
        if (const int rc_lot = suite_lot(ferme_lot(lot, tac, traitees), p); rc_lot != 0) return rc_lot;
      } else {
        annule_lot(lot);
      }
      const int32_t dernier = logs_a_ecrire() ? dernier_suivi() : 0;
      const int e = echec_routage();
      if (dernier > 0) ecrit_logs_suivi(dernier);
      if (e < 0) return -1;
      if (e == 1) ++*traitees;
      p.reportees.insert(s_id);
      if (!seule) return 1;
      if (e == 0) ++laissees()[tac];
      continue;
    }
    // A table without tracking rows yet: the logs start after the first
    // row's ones.
    if (lot.dernier <= 0 && logs_a_ecrire()) lot.dernier = dernier_suivi();
    if (lot.nb >= NB_LIGNES_LOT)
      if (const int rc_lot = suite_lot(ferme_lot(lot, tac, traitees), p); rc_lot != 0) return rc_lot;
  }
  if (const int rc_lot = suite_lot(ferme_lot(lot, tac, traitees), p); rc_lot != 0) return rc_lot;
  if (rc != 2) {
    // A table whose columns do not match its parameters is skipped; a
    // database that no longer answers ends the pass.
    log_cle(MODULE, __LINE__, "Err_NMF_SortieActivite",
            sortie_courante().table + " : " + sql_DerniereErreur());
    if (!base_disponible()) return -1;
  }
  return 0;
}

}  // namespace

void reset_routage() {
  echecs().clear();
  laissees().clear();
  oublie_releve();
}

int traite_sortie(int32_t tac_num, int32_t role) {
  if (sql_DebutTransaction() != 0) return log_sql(MODULE, __LINE__, "Err_Sql_Transact");
  std::vector<std::string> a_supprimer;
  if (route_sortie(tac_num, role, true, a_supprimer) < 0) return annule();
  if (valide() != 0) return -1;
  supprime_fichiers_stockes(a_supprimer);
  return 0;
}

int sorties_laissees(int32_t tac_num) {
  auto it = laissees().find(tac_num);
  return it == laissees().end() ? 0 : it->second;
}

int traite_sorties() {
  // Tables without work since the last check are not read. The check
  // comes first: it gives the pass its configuration stamp.
  std::vector<int> types;
  for (int i = 0; type_activite_rang(i) != 0; ++i) types.push_back(type_activite_rang(i));
  const std::set<int> a_parcourir = sorties_a_parcourir(types);
  MemoPasse passe;
  laissees().clear();
  int traitees = 0;
  int boucle = 0;
  do {
    const int32_t tac = type_activite_suivant(&boucle);
    if (tac == 0) break;
    if (!a_parcourir.count(tac)) continue;
    const int32_t role = role_type_activite(tac);
    const int laissees_avant = sorties_laissees(tac);
    Parcours p;
    // Each new walk follows a row added to p, which the walk no longer
    // rolls back: at most one walk more than the table has pending rows.
    for (;;) {
      laissees()[tac] = laissees_avant;
      const size_t avant = p.taille();
      const int rc = parcourt_table(tac, role, p, &traitees);
      if (rc < 0) return -1;
      if (rc == 0 || p.taille() == avant) break;
    }
  } while (!boucle);
  return traitees;
}
