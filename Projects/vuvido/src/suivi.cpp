// Tracking rows, numbers, links and numbering states.
#include "suivi.h"

#include <algorithm>
#include <climits>
#include <string>
#include <unordered_map>
#include <vector>

#include "activites.h"
#include "config.h"
#include "ecritures_lot.h"
#include "gestion_flux.h"
#include "memo_passe.h"
#include "requete.h"
#include "sql.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "suivi";

// A number of a customer: the key columns of its ETAT_NUM row.
struct Numero {
  int32_t clt_id, type, numero;
  bool operator==(const Numero&) const = default;
};
struct HachageNumero {
  size_t operator()(const Numero& n) const {
    return std::hash<uint64_t>()((static_cast<uint64_t>(static_cast<uint32_t>(n.clt_id)) << 34) ^
                                 (static_cast<uint64_t>(static_cast<uint32_t>(n.type)) << 32) ^
                                 static_cast<uint32_t>(n.numero));
  }
};

// Kept ETN_IDs: a number's state is created here and its key columns never
// change, so its later updates go straight to the row.
inline constexpr size_t NB_MAX_ETATS_GARDES = 50000;

struct EtatSuivi {
  std::vector<int32_t> termines;
  std::unordered_map<Numero, int32_t, HachageNumero> gardes;
};

EtatSuivi& etat() {
  static EtatSuivi e;
  return e;
}

void garde_etn(int32_t clt_id, int32_t type, int32_t numero, int32_t etn_id) {
  auto& g = etat().gardes;
  if (g.size() >= NB_MAX_ETATS_GARDES) g.clear();
  g[Numero{clt_id, type, numero}] = etn_id;
}

void ajoute_termine(int32_t etn_id) {
  std::vector<int32_t>& t = etat().termines;
  if (std::find(t.begin(), t.end(), etn_id) != t.end()) return;
  if (t.size() >= static_cast<size_t>(NB_MAX_ETATS_TERMINES)) return;
  t.push_back(etn_id);
}

// Columns selected and counter of a numbering kind.
const char* compteur_numero(int type) {
  switch (type) {
    case NUM_DOCUMENT:
      return "NUM_NUMDOC";
    case NUM_COLLECTION:
      return "NUM_NUMCOL";
    default:
      return "NUM_NUMPRE";
  }
}

// Progress and state of a document or collection after a result.
void progression_resultat(int32_t resultat, int32_t* progression, int32_t* etat) {
  if (resultat == 1) {
    *progression = PROGRESSION_EN_COURS;
    *etat = 1;
  } else {
    *progression = PROGRESSION_TERMINEE;
    *etat = resultat;
  }
}

int maj_etn_col_interne(int32_t clt_id, int32_t etn_id, int32_t num_col, bool finit);

}  // namespace

const std::vector<int32_t>& etats_termines() { return etat().termines; }
void reset_suivi() {
  etat().termines.clear();
  etat().gardes.clear();
}
void oublie_etats_gardes() { etat().gardes.clear(); }

// ---------------------------------------------------------------- tracking rows

int type_document_format(int32_t for_id, int32_t* tdoc_id) {
  if (tdoc_id) *tdoc_id = 0;
  static Memo<int32_t, int32_t> memo;
  if (const int32_t* m = memo.cherche(for_id)) {
    if (tdoc_id) *tdoc_id = *m;
    return 0;
  }
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "FORMAT") || r.col(1, "TDOC_ID") ||
      r.where(1, SQL_OP_EGAL, "FOR_ID", for_id))
    return -1;
  const int rc = r.exec();
  if (rc == 2) {
    log_cle2(MODULE, __LINE__, "Err_NMF_LectureFormat", "Err_NMF_TypeDoc");
    return -1;
  }
  if (rc != 0) return log_sql(MODULE, __LINE__, "Err_NMF_RechercheFormat");
  int t = 0;
  if (r.lit(1, t)) return -1;
  memo.garde(for_id, t);
  if (tdoc_id) *tdoc_id = t;
  return 0;
}

int insere_suivi(const LigneSuivi& l, int32_t* sui_id) {
  if (sui_id) *sui_id = 0;
  int32_t tdoc = l.tdoc_id;
  if (tdoc == 0 && l.for_id != 0 && type_document_format(l.for_id, &tdoc) != 0) return -1;
  ReqSql r(MODULE);
  if (r.prepare(SQL_INSERT, 0, 0, 0, "SUIVI") || r.val("CLT_ID", l.clt_id) ||
      (l.flx_id != 0 && r.val("FLX_ID", l.flx_id)) ||
      (l.afx_id != 0 && r.val("AFX_ID", l.afx_id)) || r.val_date_courante("SUI_DATE") ||
      r.val("SUI_NB_JOURS", nb_jours_depuis_1970()) ||
      (l.par_emet_id != 0 && r.val("PAR_EMET_ID", l.par_emet_id)) ||
      (l.par_dest_id != 0 && r.val("PAR_DEST_ID", l.par_dest_id)) ||
      (l.for_id != 0 && r.val("FOR_ID", l.for_id)) || (tdoc != 0 && r.val("TDOC_ID", tdoc)) ||
      r.val("SUI_TYP_NUM", l.typ_num) || r.val("SUI_NUMERO", l.numero) ||
      r.val("SUI_TYPE", l.type) || r.val("SUI_ETAT", l.etat) || r.val("SUI_REJOUE", 0) ||
      (l.e_act_id != 0 && r.val("E_ACT_ID", l.e_act_id)) ||
      (l.s_act_id != 0 && r.val("S_ACT_ID", l.s_act_id)) || r.val("SUI_ERR", l.err) ||
      r.val("SUI_LIBEL", tronque(l.libel, TAILLE_LIBELLE_SUIVI)) ||
      (l.fic_id != 0 && r.val("FIC_ID", l.fic_id)) || r.val("SUI_SENS", l.sens) ||
      (l.etn_id != 0 && r.val("ETN_ID", l.etn_id)) || r.val("SUI_DETAIL", l.detail) ||
      r.val("SUI_TDOC", l.tdoc))
    return -1;
  // A caller that needs no key lets a routing batch write the row with
  // the others.
  if (!sui_id && ecritures_gardees()) return garde_insertion(MODULE, r, "SUIVI");
  if (r.execute_cle()) return -1;
  if (sui_id) *sui_id = static_cast<int32_t>(r.cle());
  return 0;
}

// ---------------------------------------------------------------- numbers

int prochain_numero(int32_t clt_id, int32_t type, int en_transaction, int32_t* numero) {
  if (numero) *numero = 0;
  if (!en_transaction && sql_DebutTransaction() != 0)
    return log_sql(MODULE, __LINE__, "Err_Sql_Transact");
  auto echec = [&]() {
    if (!en_transaction) sql_AnnuleTransaction();
    return -1;
  };
  const char* compteur = compteur_numero(type);
  int num_id = 0, valeur = 0;
  // A routing batch that took the counter's lock already knows its value.
  const bool garde = en_transaction && ecritures_gardees();
  if (garde && compteur_suivant(clt_id, compteur, &valeur)) {
    if (valeur == INT_MAX) {
      log_cle(MODULE, __LINE__, "Err_NMF_NumeroMax", std::to_string(clt_id));
      return -1;
    }
    garde_compteur(clt_id, compteur, 0, valeur);
    if (numero) *numero = valeur;
    return 0;
  }
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_EXCLUSIF, "NUMERO") || r.col(1, "NUM_ID") ||
        r.col(1, compteur) || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id))
      return echec();
    const int rc = r.exec();
    if (rc == 2) {
      log_cle2(MODULE, __LINE__, "Err_NMF_LectureNum", "Err_NMF_ProchainNumBase");
      return echec();
    }
    if (rc != 0) {
      log_sql(MODULE, __LINE__, "Err_NMF_ProchainNum");
      return echec();
    }
    if (r.lit(1, num_id) || r.lit(2, valeur)) return echec();
  }
  // The counters only grow: one that cannot grow any more gives no number.
  if (valeur == INT_MAX) {
    log_cle(MODULE, __LINE__, "Err_NMF_NumeroMax", std::to_string(clt_id));
    return echec();
  }
  if (garde) {
    garde_compteur(clt_id, compteur, num_id, valeur);
    if (numero) *numero = valeur;
    return 0;
  }
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_UPDATE, 0, 0, 0, "NUMERO") || r.val(compteur, valeur + 1) ||
        r.where(1, SQL_OP_EGAL, "NUM_ID", num_id) || r.execute())
      return echec();
  }
  if (!en_transaction && sql_ValideTransaction() != 0) {
    log_sql(MODULE, __LINE__, "Err_Sql_Commit");
    return echec();
  }
  if (numero) *numero = valeur;
  return 0;
}

int lie_doc_col(int32_t clt_id, int32_t num_doc, int32_t num_col) {
  ReqSql r(MODULE);
  return r.prepare(SQL_INSERT, 0, 0, 0, "NUM_DOC_COL") || r.val("CLT_ID", clt_id) ||
                 r.val("NDC_NUMDOC", num_doc) || r.val("NDC_NUMCOL", num_col) ||
                 r.val("NDC_REJOUE", 0) || r.execute()
             ? -1
             : 0;
}

int lie_doc_pre(int32_t clt_id, int32_t num_doc, int32_t num_pre) {
  ReqSql r(MODULE);
  return r.prepare(SQL_INSERT, 0, 0, 0, "NUM_DOC_PRE") || r.val("CLT_ID", clt_id) ||
                 r.val("NDP_NUMDOC", num_doc) || r.val("NDP_NUMPRE", num_pre) ||
                 r.val("NDP_REJOUE", 0) || r.execute()
             ? -1
             : 0;
}

int lie_documents_presentation(int32_t clt_id, int32_t s_id, int32_t tac_num, int32_t num_pre) {
  std::string table_e, table_s;
  noms_tables_activite(tac_num, table_e, table_s);
  std::vector<int> documents;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, table_e.c_str()) ||
        r.col(1, "E_NUMERO") || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
        r.where(1, SQL_OP_EGAL, "S_ID", s_id) || r.where(1, SQL_OP_EGAL, "E_TYPNUM", NUM_DOCUMENT))
      return -1;
    int rc;
    while ((rc = r.exec()) == 0) {
      int n = 0;
      if (r.lit(1, n)) return -1;
      documents.push_back(n);
    }
    if (rc != 2) return log_sql(MODULE, __LINE__, "Err_NMF_LectureEntree");
  }
  for (int d : documents)
    if (lie_doc_pre(clt_id, d, num_pre) != 0) return -1;
  return 0;
}

// ---------------------------------------------------------------- numbering states

int cree_etn(int32_t clt_id, int32_t progression, int32_t etat_etn, const std::string& libel,
             int32_t type, int32_t numero, int32_t* etn_id) {
  if (etn_id) *etn_id = 0;
  ReqSql r(MODULE);
  if (r.prepare(SQL_INSERT, 0, 0, 0, "ETAT_NUM") || r.val("CLT_ID", clt_id) ||
      r.val("ETN_TYPNUM", type) || r.val("ETN_NUMERO", numero) ||
      r.val("ETN_PROGRESS", progression) || r.val("ETN_ETAT", etat_etn) ||
      r.val("ETN_LIBEL", tronque(libel, TAILLE_LIBELLE_ETN)) ||
      r.val_date_courante("ETN_DATE") || r.val("ETN_NB_JOURS", nb_jours_depuis_1970()) ||
      r.execute_cle())
    return -1;
  const int32_t id = static_cast<int32_t>(r.cle());
  garde_etn(clt_id, type, numero, id);
  if (etn_id) *etn_id = id;
  return 0;
}

int cherche_etn(int32_t clt_id, int32_t type, int32_t numero, int32_t* etn_id) {
  if (etn_id) *etn_id = 0;
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "ETAT_NUM") || r.col(1, "ETN_ID") ||
      r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.where(1, SQL_OP_EGAL, "ETN_TYPNUM", type) ||
      r.where(1, SQL_OP_EGAL, "ETN_NUMERO", numero))
    return -1;
  const int rc = r.exec();
  if (rc == 2) return 1;
  if (rc != 0) return log_sql(MODULE, __LINE__, "Err_NMF_RechercheEtn");
  int id = 0;
  if (r.lit(1, id)) return -1;
  garde_etn(clt_id, type, numero, id);
  if (etn_id) *etn_id = id;
  return 0;
}

namespace {

// Rewrites a state; with a number, only while the row still holds it.
int ecrit_etat_etn(int32_t etn_id, const Numero* numero, int32_t progression, int32_t etat_etn,
                   const std::string& libel) {
  ReqSql r(MODULE);
  return r.prepare(SQL_UPDATE, 0, 0, 0, "ETAT_NUM") || r.val("ETN_PROGRESS", progression) ||
                 r.val("ETN_ETAT", etat_etn) ||
                 r.val("ETN_LIBEL", tronque(libel, TAILLE_LIBELLE_ETN)) ||
                 r.val_date_courante("ETN_DATE") ||
                 r.val("ETN_NB_JOURS", nb_jours_depuis_1970()) ||
                 r.where(1, SQL_OP_EGAL, "ETN_ID", etn_id) ||
                 (numero && (r.where(1, SQL_OP_EGAL, "CLT_ID", numero->clt_id) ||
                             r.where(1, SQL_OP_EGAL, "ETN_TYPNUM", numero->type) ||
                             r.where(1, SQL_OP_EGAL, "ETN_NUMERO", numero->numero))) ||
                 r.execute()
             ? -1
             : 0;
}

// Finds the state of a number and rewrites it: 0 done (*etn_id set), 1 the
// number has no state, -1 failure.
//
// A kept id is written to with the number among the conditions, so an id
// that no longer holds that number changes nothing: its row purged, or its
// creation undone by the routing's savepoint or a batch whose commit
// failed (the number is then given again and its new state replaces the
// kept id). Entries are therefore not dropped on those paths. When nothing
// changed (MySQL counts changed rows: identical values in the same second
// give 0 too), the id is forgotten and the number looked up as without it.
// In a routing batch that keeps its writes back, a kept id's rewrite is
// kept back too; a sending that does not find its row routes the batch
// again without keeping writes back, so through the lookup here.
int ecrit_etat_numero(int32_t clt_id, int32_t type, int32_t numero, int32_t progression,
                      int32_t etat_etn, const std::string& libel, int32_t* etn_id) {
  *etn_id = 0;
  const Numero n{clt_id, type, numero};
  auto& gardes = etat().gardes;
  if (auto it = gardes.find(n); it != gardes.end()) {
    const int32_t id = it->second;
    // In a routing batch, written with the batch's other writes; a key
    // that no longer holds the number fails that sending (ecritures_lot.h).
    if (ecritures_gardees() && garde_etat_numero(id, clt_id, type, numero, progression, etat_etn,
                                                 tronque(libel, TAILLE_LIBELLE_ETN), nb_jours_depuis_1970()) == 0) {
      *etn_id = id;
      return 0;
    }
    if (ecrit_etat_etn(id, &n, progression, etat_etn, libel) != 0) return -1;
    if (sql_NbLignesModifiees() > 0) {
      *etn_id = id;
      return 0;
    }
    gardes.erase(n);
  }
  int32_t id = 0;
  const int t = cherche_etn(clt_id, type, numero, &id);
  if (t != 0) return t;
  if (ecrit_etat_etn(id, nullptr, progression, etat_etn, libel) != 0) return -1;
  *etn_id = id;
  return 0;
}

}  // namespace

int maj_etat_etn(int32_t etn_id, int32_t progression, int32_t etat_etn, const std::string& libel) {
  return ecrit_etat_etn(etn_id, nullptr, progression, etat_etn, libel);
}

namespace {

// (ETN_ID, number) pairs of a query with those two columns.
int lit_etats(ReqSql& r, const char* cle_erreur, std::vector<std::pair<int, int>>& out) {
  int rc;
  while ((rc = r.exec()) == 0) {
    int id = 0, num = 0;
    if (r.lit(1, id) || r.lit(2, num)) return -1;
    out.emplace_back(id, num);
  }
  if (rc != 2) return log_sql(MODULE, __LINE__, cle_erreur);
  return 0;
}

int maj_etn_col_interne(int32_t clt_id, int32_t etn_id, int32_t num_col, bool finit) {
  // Documents of the collection: states of kind 1 linked to it.
  int nb[3] = {0, 0, 0};        // progress: [1] under way, [2] finished
  int etats[5] = {0, 0, 0, 0, 0};  // state 1..4
  int nb_docs = 0;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "ETAT_NUM,NUM_DOC_COL") ||
        r.col(1, "ETN_PROGRESS") || r.col(1, "ETN_ETAT") ||
        r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
        r.where(1, SQL_OP_EGAL, "ETN_TYPNUM", NUM_DOCUMENT) ||
        r.jointure(1, "ETN_NUMERO", 2, "NDC_NUMDOC") ||
        r.where(2, SQL_OP_EGAL, "CLT_ID", clt_id) ||
        r.where(2, SQL_OP_EGAL, "NDC_NUMCOL", num_col) ||
        r.where(2, SQL_OP_EGAL, "NDC_REJOUE", 0))
      return -1;
    int rc;
    while ((rc = r.exec()) == 0) {
      int p = 0, e = 0;
      if (r.lit(1, p) || r.lit(2, e)) return -1;
      if (p < 1 || p > 2 || e < 1 || e > 4) {
        log_erreur(MODULE, __LINE__, "maj_etn_col", TexteLocal("Err_NMF_ProgressionInconnue"));
        return -1;
      }
      ++nb[p];
      ++etats[e];
      ++nb_docs;
    }
    if (rc != 2) return log_sql(MODULE, __LINE__, "Err_NMF_RechercheCol");
  }
  if (nb_docs == 0) return 1;

  const int progression = nb[1] > 0 ? PROGRESSION_EN_COURS : PROGRESSION_TERMINEE;
  int e;
  if (etats[4] > 0)
    e = etats[1] > 0 ? 3 : 4;
  else if (etats[3] > 0)
    e = 3;
  else if (etats[2] > 0)
    e = 2;
  else
    e = 1;

  std::string libel;
  struct Phrase {
    int nb;
    const char* un;
    const char* plusieurs;
  } phrases[] = {{etats[4], "Err_NMF_DocErreur", "Err_NMF_DocErreurN"},
                 {etats[3], "Err_NMF_Avertissement", "Err_NMF_AvertissementN"},
                 {etats[2], "Err_NMF_Information", "Err_NMF_InformationN"},
                 {etats[1], "Msg_NMF_DocCorrect", "Msg_NMF_DocCorrectN"}};
  for (const Phrase& p : phrases) {
    if (p.nb <= 0) continue;
    if (p.nb == 1)
      libel += TexteLocal(p.un);
    else
      libel += formate_texte(TexteLocal(p.plusieurs), {std::to_string(p.nb)});
  }
  if (libel.size() > 2) libel.resize(libel.size() - 2);
  libel += TexteLocal(progression == PROGRESSION_TERMINEE ? "Msg_NMF_Termine" : "Msg_NMF_NoTermine");

  if (finit && progression == PROGRESSION_TERMINEE && e == 1) ajoute_termine(etn_id);
  return maj_etat_etn(etn_id, progression, e, libel);
}

}  // namespace

int maj_etn_col(int32_t clt_id, int32_t etn_id, int32_t num_col) {
  return maj_etn_col_interne(clt_id, etn_id, num_col, false);
}

int maj_etn(int32_t clt_id, int32_t type, int32_t numero, int32_t resultat,
            const std::string& libel, int32_t* etn_id, int mode) {
  if (etn_id) *etn_id = 0;
  // The list holds what this update finishes, nothing older: a release
  // after a document or collection update then releases nothing.
  etat().termines.clear();
  int32_t id = 0;
  switch (type) {
    case NUM_DOCUMENT: {
      int32_t p, e;
      progression_resultat(resultat, &p, &e);
      const int t = ecrit_etat_numero(clt_id, NUM_DOCUMENT, numero, p, e, libel, &id);
      if (t < 0) return -1;
      if (t == 1) return 0;
      if (etn_id) *etn_id = id;
      std::vector<std::pair<int, int>> cols;
      {
        ReqSql r(MODULE);
        if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "ETAT_NUM,NUM_DOC_COL") ||
            r.col(1, "ETN_ID") || r.col(1, "ETN_NUMERO") ||
            r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
            r.where(1, SQL_OP_EGAL, "ETN_TYPNUM", NUM_COLLECTION) ||
            r.jointure(1, "ETN_NUMERO", 2, "NDC_NUMCOL") ||
            r.where(2, SQL_OP_EGAL, "CLT_ID", clt_id) ||
            r.where(2, SQL_OP_EGAL, "NDC_NUMDOC", numero) ||
            r.where(2, SQL_OP_EGAL, "NDC_REJOUE", 0) ||
            lit_etats(r, "Err_NMF_RechercheEtnCol", cols))
          return -1;
      }
      if (cols.empty()) return 0;
      return maj_etn_col_interne(clt_id, cols[0].first, cols[0].second, false) < 0 ? -1 : 0;
    }
    case NUM_COLLECTION: {
      int32_t p, e;
      progression_resultat(resultat, &p, &e);
      const int t = ecrit_etat_numero(clt_id, NUM_COLLECTION, numero, p, e, libel, &id);
      if (t < 0) return -1;
      if (t == 0 && etn_id) *etn_id = id;
      return 0;
    }
    case NUM_PRESENTATION: {
      const int32_t p = (mode > 0 || resultat != 1) ? PROGRESSION_TERMINEE : PROGRESSION_EN_COURS;
      const bool finit = mode == 2 && resultat == 1;
      const int t = ecrit_etat_numero(clt_id, NUM_PRESENTATION, numero, p, resultat, libel, &id);
      if (t < 0) return -1;
      if (t == 1) return 0;
      if (etn_id) *etn_id = id;
      if (finit) ajoute_termine(id);

      std::vector<std::pair<int, int>> docs;
      {
        ReqSql r(MODULE);
        if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "ETAT_NUM,NUM_DOC_PRE") ||
            r.col(1, "ETN_ID") || r.col(1, "ETN_NUMERO") ||
            r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
            r.where(1, SQL_OP_EGAL, "ETN_TYPNUM", NUM_DOCUMENT) ||
            r.jointure(1, "ETN_NUMERO", 2, "NDP_NUMDOC") ||
            r.where(2, SQL_OP_EGAL, "CLT_ID", clt_id) ||
            r.where(2, SQL_OP_EGAL, "NDP_NUMPRE", numero) ||
            r.where(2, SQL_OP_EGAL, "NDP_REJOUE", 0) ||
            lit_etats(r, "Err_NMF_RechercheEtnPre", docs))
          return -1;
      }
      for (const auto& d : docs) {
        if (finit) ajoute_termine(d.first);
        if (maj_etat_etn(d.first, p, resultat, libel) != 0) return -1;
      }

      std::vector<std::pair<int, int>> cols;
      {
        ReqSql r(MODULE);
        if (r.prepare(SQL_SELECT, 1, 0, SQL_VERROU_AUCUN,
                      "ETAT_NUM,NUM_DOC_COL,NUM_DOC_PRE,ETAT_NUM") ||
            r.col(1, "ETN_ID") || r.col(1, "ETN_NUMERO") ||
            r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
            r.where(1, SQL_OP_EGAL, "ETN_TYPNUM", NUM_COLLECTION) ||
            r.jointure(1, "ETN_NUMERO", 2, "NDC_NUMCOL") ||
            r.where(2, SQL_OP_EGAL, "CLT_ID", clt_id) ||
            r.where(2, SQL_OP_EGAL, "NDC_REJOUE", 0) ||
            r.jointure(2, "NDC_NUMDOC", 3, "NDP_NUMDOC") ||
            r.where(3, SQL_OP_EGAL, "CLT_ID", clt_id) ||
            r.where(3, SQL_OP_EGAL, "NDP_NUMPRE", numero) ||
            r.where(3, SQL_OP_EGAL, "NDP_REJOUE", 0) ||
            r.jointure(3, "NDP_NUMDOC", 4, "ETN_NUMERO") ||
            r.where(4, SQL_OP_EGAL, "CLT_ID", clt_id) ||
            r.where(4, SQL_OP_EGAL, "ETN_TYPNUM", NUM_DOCUMENT) ||
            lit_etats(r, "Err_NMF_RechercheEtnColPre", cols))
          return -1;
      }
      for (const auto& c : cols)
        if (maj_etn_col_interne(clt_id, c.first, c.second, finit) < 0) return -1;
      return 0;
    }
    default:
      log_erreur(MODULE, __LINE__, "Fonction maj_etn", TexteLocal("Err_NMF_TypeNum"));
      return -1;
  }
}

int vide_fichiers_termines(int32_t clt_id, std::vector<std::string>* a_supprimer) {
  const std::vector<int32_t> liste = etat().termines;
  if (liste.empty()) return 0;
  std::vector<int> fichiers;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 1, 0, SQL_VERROU_AUCUN, "SUIVI") || r.col(1, "FIC_ID") ||
        r.where_liste(1, "ETN_ID", liste.data(), static_cast<int>(liste.size())))
      return -1;
    int rc;
    while ((rc = r.exec()) == 0) {
      int f = 0;
      if (r.lit(1, f)) return -1;
      if (f != 0) fichiers.push_back(f);
    }
    if (rc != 2) return log_sql(MODULE, __LINE__, "Err_NMF_LectureSuiviEtnId");
  }
  for (int f : fichiers)
    if (maj_contenu_fichier(clt_id, f, a_supprimer) != 0) return -1;
  return 0;
}
