// Activity input and result rows, the current event, transactions with the
// file store's undo list, and the customer and partner lookups.
#include "lignes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "activite.h"
#include "config.h"
#include "fichier.h"
#include "macro.h"
#include "moteur.h"
#include "partenaires.h"
#include "reveil_services.h"
#include "service.h"
#include "sql.h"
#include "vavivov.h"

int echec_sql(const char* module, int ligne, const char* cle) {
  log_erreur(module, ligne, TexteLocal(cle), sql_DerniereErreur());
  return -1;
}

bool texte_requete(const char* module, int r, std::string& texte) {
  const bool ok = sql_TermineReq(r) == 0;
  if (ok)
    texte = sql_TexteRequete(r);
  else
    echec_sql(module, __LINE__, "Err_Sql_Update");
  sql_LibereReq(r);
  return ok;
}

int execute_texte(const char* module, int ligne, const std::string& texte) {
  const int rc = sql_ExecReq(SQL_SLOT_BRUT_2, texte);
  if (rc != 0) log_erreur(module, ligne, TexteLocal("Err_Sql_ExecReq"), sql_ErreurBase());
  sql_FermeReq(SQL_SLOT_BRUT_2);
  return rc == 0 ? 0 : -1;
}

std::string coupe(std::string texte, std::size_t taille) {
  if (texte.size() > taille) texte.resize(taille);
  return texte;
}

namespace {

constexpr const char* MODULE = "lignes";

EvenementCourant evt;
std::vector<std::string> annulations;
bool en_transaction = false;

// Rows of one activity call committed together in the batch's
// transaction, the stored copies of every row synced once just before the
// commit. A row is behind a savepoint only in a batch opened or run again
// row by row, or held back: elsewhere a row's failure undoes the batch, as
// a crash would, and the call runs again row by row (appelle_en_lot).
constexpr const char* POINT_LIGNE = "zivuze_ligne";
// An input row's update kept back: its statement up to its WHERE, and the
// row.
struct MarqueGardee {
  std::string debut;
  int e_id = 0;
};
// A digest kept back: FIC_MD5 on the customer's rows of a file, and the
// input row done; the values as the request builder writes them.
struct EmpreinteGardee {
  std::string table;
  int clt_id = 0, fic_id = 0, e_id = 0;
  std::string empreinte, date;
};
struct Lot {
  bool actif = false;   // between ouvre_lot and ferme_lot
  bool ouvert = false;  // the batch's database transaction is open
  bool retenu = false;  // retient_lot: no commit but by valide_lot
  bool points = true;   // retient_lot: each row of the held batch behind a savepoint
  bool par_ligne = false;  // each row behind a savepoint
  bool point = false;      // the open row is behind one
  bool defait = false;     // a row's failure undid rows validated in it
  int lignes = 0;       // rows validated in it
  std::chrono::steady_clock::time_point debut;
  std::vector<std::string> copies;  // stored copies of the validated rows
  std::vector<std::function<void(bool)>> actions;  // of the validated rows
  std::vector<std::string> sorties;  // result rows kept back (ecrit_sortie_gardee)
  std::vector<MarqueGardee> marques;  // input rows' updates kept back (ecrit_marque_gardee)
  std::vector<EmpreinteGardee> empreintes;  // digests kept back (ecrit_empreinte_gardee)
};
Lot lot;
// Result rows of the open row kept back.
std::vector<std::string> sorties_ligne;
// Updates of the open row's input row kept back.
std::vector<MarqueGardee> marques_ligne;
std::vector<EmpreinteGardee> empreintes_ligne;

// Bounds of one statement of kept-back result rows: SQL Server takes at
// most 1000 rows in a VALUES list; a text stays far below packet limits.
constexpr std::size_t NB_MAX_SORTIES_ENVOI = 1000;
constexpr std::size_t TAILLE_MAX_SORTIES_ENVOI = 1 << 20;
constexpr std::string_view VALEURS = " VALUES (";

// Sends the updates kept back: those of one text but their E_ID, in the
// order they came, by one UPDATE of the listed rows. 0 or -1 (logged).
int envoie_marques(std::vector<MarqueGardee>& marques) {
  std::vector<MarqueGardee> a;
  a.swap(marques);
  std::size_t i = 0;
  while (i < a.size()) {
    std::string texte = a[i].debut + " WHERE E_ID IN (" + std::to_string(a[i].e_id);
    std::size_t n = 1;
    for (++i; i < a.size() && n < NB_MAX_SORTIES_ENVOI && a[i].debut == a[i - 1].debut; ++i, ++n)
      texte += "," + std::to_string(a[i].e_id);
    texte += ")";
    if (execute_texte(MODULE, __LINE__, texte) != 0) return -1;
  }
  return 0;
}

// Sends the digests kept back: those of one table and customer, in the
// order they came, by one UPDATE of their files' rows. 0 or -1 (logged).
int envoie_empreintes(std::vector<EmpreinteGardee>& empreintes) {
  std::vector<EmpreinteGardee> a;
  a.swap(empreintes);
  std::size_t i = 0;
  while (i < a.size()) {
    const std::size_t debut = i;
    for (++i; i < a.size() && i - debut < NB_MAX_SORTIES_ENVOI && a[i].table == a[debut].table &&
              a[i].clt_id == a[debut].clt_id;
         ++i) {
    }
    std::string md5, etat, date, fichiers;
    for (std::size_t k = debut; k < i; ++k) {
      md5 += " WHEN " + std::to_string(a[k].fic_id) + " THEN " + a[k].empreinte;
      etat += (k == debut ? "" : ",") + std::to_string(a[k].e_id);
      date += " WHEN " + std::to_string(a[k].e_id) + " THEN " + a[k].date;
      fichiers += (k == debut ? "" : ",") + std::to_string(a[k].fic_id);
    }
    const std::string texte = "UPDATE " + a[debut].table + " SET FIC_MD5=CASE FIC_ID" + md5 +
                              " ELSE FIC_MD5 END,E_ETATTRAIT=CASE WHEN E_ID IN (" + etat +
                              ") THEN 1 ELSE E_ETATTRAIT END,E_DATETRAIT=CASE E_ID" + date +
                              " ELSE E_DATETRAIT END WHERE CLT_ID = " + std::to_string(a[debut].clt_id) +
                              " AND FIC_ID IN (" + fichiers + ")";
    if (execute_texte(MODULE, __LINE__, texte) != 0) return -1;
  }
  return 0;
}

// Sends the result rows kept back, the rows of one table and columns by one
// INSERT of several rows, in the order they came. 0 or -1 (logged).
int envoie_sorties(std::vector<std::string>& sorties) {
  std::vector<std::string> a;
  a.swap(sorties);
  std::size_t i = 0;
  while (i < a.size()) {
    const std::size_t v = a[i].find(VALEURS);
    const std::string debut = a[i].substr(0, v + VALEURS.size() - 1);
    std::string texte = a[i];
    std::size_t n = 1;
    for (++i; i < a.size() && n < NB_MAX_SORTIES_ENVOI && texte.size() < TAILLE_MAX_SORTIES_ENVOI; ++i, ++n) {
      if (a[i].compare(0, debut.size(), debut) != 0) break;
      texte += ',';
      texte.append(a[i], debut.size());
    }
    if (execute_texte(MODULE, __LINE__, texte) != 0) return -1;
  }
  return 0;
}
// Actions of the open row (apres_validation).
std::vector<std::function<void(bool)>> actions_ligne;
// Actions run after a commit whose answer did not come.
bool incertaine = false;

// Runs the actions taken out of the list (an action may open rows).
void execute_actions(std::vector<std::function<void(bool)>>& actions, bool valide) {
  std::vector<std::function<void(bool)>> a;
  a.swap(actions);
  for (auto& f : a) f(valide);
}

// Data of the copies on disk before the row that names them is committed.
// The copies of a batch are synced side by side: the file system then
// writes their metadata in a few journal commits instead of one each.
// -1 when one cannot be synced.
int synchronise_copies(const std::vector<std::string>& copies) {
  std::vector<int> echec(copies.size(), 0);  // errno of a copy that failed
  synchronise_en_parallele(copies.size(), [&](std::size_t i) {
    const int fd = open(copies[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fdatasync(fd) != 0) echec[i] = errno ? errno : EIO;
    if (fd >= 0) close(fd);
  });
  int rc = 0;
  const auto signale = [&](int ligne, const std::string& chemin, int erreur) {
    log_erreur(MODULE, ligne, formate_texte(TexteLocal("Err_Fct_SynchroCopie"), {std::strerror(erreur)}).c_str(),
               chemin.c_str());
    rc = -1;
  };
  for (std::size_t i = 0; i < copies.size(); ++i)
    if (echec[i]) signale(__LINE__, copies[i], echec[i]);
  // Their names too: a file's sync need not carry its new name (a link
  // made into the store carries none), its directory's does.
  std::set<std::string> dossiers;
  for (const std::string& c : copies) dossiers.insert(REP_parent(c));
  for (const std::string& d : dossiers) {
    errno = 0;
    if (REP_synchronise(d.c_str()) != 0) signale(__LINE__, d, errno ? errno : EIO);
  }
  return rc;
}

void supprime_copies(std::vector<std::string>& copies) {
  for (const std::string& c : copies) FIC_supprime(c.c_str());
  copies.clear();
}

// The batch's transaction is gone: its rows and their copies with it.
void batch_perdu() {
  sql_AnnuleTransaction();
  lot.sorties.clear();
  lot.marques.clear();
  lot.empreintes.clear();
  supprime_copies(lot.copies);
  lot.ouvert = false;
  lot.lignes = 0;
  execute_actions(lot.actions, false);
}

int echec_sql(int ligne, const char* cle) { return ::echec_sql(MODULE, ligne, cle); }

void efface_evenement() {
  evt.e_id = evt.clt_id = evt.afx_id = 0;
  evt.e_typnum = evt.e_numero = evt.e_trace = evt.e_test = 0;
  evt.fic_id = 0;
}

// Columns 1 to 11 of an input request, in the order lit_evenement reads them.
constexpr const char* COLONNES_EVENEMENT[] = {"E_ID",        "CLT_ID",      "AFX_ID",   "FOR_ID",
                                              "PAR_EMET_ID", "PAR_DEST_ID", "E_TYPNUM", "E_NUMERO",
                                              "E_TRACE",     "E_TEST",      "FIC_ID"};

int marque_traite(const char* table, int e_id, int s_id) {
  int r = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, table, &r)) return echec_sql(__LINE__, "Err_Sql_PrepaUpdate");
  if (sql_ValInt(r, "E_ETATTRAIT", 1)) return echec_sql(__LINE__, "Err_Sql_Update");
  if (sql_ValDateCourante(r, "E_DATETRAIT")) return echec_sql(__LINE__, "Err_Sql_DateUpdate");
  if (s_id != 0 && sql_ValInt(r, "S_ID", s_id)) return echec_sql(__LINE__, "Err_Sql_Update");
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", e_id)) return echec_sql(__LINE__, "Err_Sql_Where");
  if (sql_ExecPrepa(r) == 1) return echec_sql(__LINE__, "Err_Sql_ExecReq");
  return 0;
}

// Customer row: one column of CLIENT for clt_id. 0 read, 1 no row, -1 failure
// (logged with Err_Act_Client and the text of Err_Act_TableClt).
int lit_client(int clt_id, const char* colonne, std::string& valeur) {
  valeur.clear();
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "CLIENT", &r)) return echec_sql(__LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(r, 1, colonne)) return echec_sql(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", clt_id)) return echec_sql(__LINE__, "Err_Sql_Where");
  const int rc = sql_ExecPrepa(r);
  if (rc == 2) return 1;
  if (rc == 1 || sql_LitChaine(r, 1, valeur)) {
    sql_LibereReq(r);
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Act_Client"), TexteLocal("Err_Act_TableClt"));
    return -1;
  }
  sql_LibereReq(r);
  return 0;
}

// A customer name becomes one directory level: it may not climb or hold a
// separator, or the directory would be somebody else's.
bool nom_repertoire_sur(const std::string& nom) { return FIC_nom_simple(nom); }

// How the partner look-ups log: the client form logs every failure with
// Err_DUZ_PartenaireIdent; the others with their step's key, and a failed
// run of the identifier query with its fixed text.
JournalPartenaires journal_partenaires(bool cle_client, const char* texte_execution) {
  return {MODULE, texte_execution, cle_client ? "Err_DUZ_PartenaireIdent" : nullptr};
}

int cherche_part_ident(int clt_id, const char* identifiant, int* par_id, bool cle_client) {
  int32_t id = 0;
  const int rc = PART_recherche_ident(
      clt_id, identifiant, &id,
      journal_partenaires(cle_client, "Erreur recherche_part_ident (ident, par_id)"));
  if (par_id) *par_id = id;
  return rc;
}

}  // namespace

// ---------------------------------------------------------------- current event

const EvenementCourant& evenement_courant() { return evt; }
int evt_e_id() { return evt.e_id; }
int evt_clt_id() { return evt.clt_id; }
int evt_afx_id() { return evt.afx_id; }
int evt_for_id() { return evt.for_id; }
int evt_par_emet_id() { return evt.par_emet_id; }
int evt_par_dest_id() { return evt.par_dest_id; }
int evt_typnum() { return evt.e_typnum; }
int evt_numero() { return evt.e_numero; }
int evt_trace() { return evt.e_trace; }
int evt_test() { return evt.e_test; }
int evt_fic_id() { return evt.fic_id; }
void evt_fixe_par_emet_id(int par_id) { evt.par_emet_id = par_id; }
void evt_fixe_par_dest_id(int par_id) { evt.par_dest_id = par_id; }
void evt_fixe_clt_id(int clt_id) { evt.clt_id = clt_id; }
void fixe_evenement_courant(const EvenementCourant& e) { evt = e; }

// ---------------------------------------------------------------- input rows

int ouvre_evenements(const char* table_entree, int num_proc, int afx_id, int* requete) {
  efface_evenement();
  int r = 0;
  if (requete) *requete = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, table_entree, &r)) return echec_sql(__LINE__, "Err_Sql_PrepaReq");
  for (const char* c : COLONNES_EVENEMENT)
    if (sql_ColSelect(r, 1, c)) return echec_sql(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ETATTRAIT", 0) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "E_NUMPROC", num_proc) ||
      (afx_id != 0 && sql_WhereInt(r, 1, SQL_OP_EGAL, "AFX_ID", afx_id)))
    return echec_sql(__LINE__, "Err_Sql_Where");
  if (sql_Order(r, 1, "E_ID", 0)) return echec_sql(__LINE__, "Err_Sql_Order");
  if (requete) *requete = r;
  return 0;
}

int ouvre_evenements_colonnes(const char* module, const char* table_entree, int num_proc,
                              const std::vector<std::string>& colonnes, int* requete) {
  int r = 0;
  if (requete) *requete = 0;
  if (ouvre_evenements(table_entree, num_proc, 0, &r) != 0) return -1;
  for (const std::string& c : colonnes)
    if (sql_ColSelect(r, 1, c.c_str())) {
      log_erreur(module, __LINE__, TexteLocal("Err_Sql_ColSelect"), sql_DerniereErreur());
      sql_LibereReq(r);
      return -1;
    }
  if (requete) *requete = r;
  return 0;
}

int lit_evenement(int requete, int* col_suivante) {
  // A take refused for an earlier row is not this row's: a handler that
  // ended that row goes on, and a later failure is its own.
  oublie_refus_compteur();
  int* champs[] = {&evt.e_id,        &evt.clt_id,   &evt.afx_id,   &evt.for_id,
                   &evt.par_emet_id, &evt.par_dest_id, &evt.e_typnum, &evt.e_numero,
                   &evt.e_trace,     &evt.e_test,   &evt.fic_id};
  for (int i = 0; i < 11; ++i)
    if (sql_LitInt(requete, i + 1, champs[i])) return echec_sql(__LINE__, "Err_Sql_Lecture");
  if (col_suivante) *col_suivante = 12;
  return 0;
}

int suivant_evenement(int requete) {
  if (arret_signale()) {
    sql_LibereReq(requete);
    return 2;
  }
  return sql_ExecPrepa(requete);
}

int parcourt_evenements(const char* module, const char* cle_erreur, int req,
                        const std::function<int(int, int)>& traite) {
  int nb = 0;
  for (;;) {
    const int rc = suivant_evenement(req);
    if (rc == 2) return nb;
    if (rc != 0) {
      log_erreur(module, __LINE__, TexteLocal(cle_erreur), sql_DerniereErreur());
      return -1;
    }
    int col = 0;
    const int n = lit_evenement(req, &col) != 0 ? -1 : traite(req, col);
    if (n < 0) {
      sql_LibereReq(req);
      return -1;
    }
    nb += n;
  }
}

int lit_textes(const char* module, int req, int col, std::size_t n, std::vector<std::string>& textes) {
  textes.assign(n, std::string());
  for (std::size_t i = 0; i < n; ++i)
    if (sql_LitChaine(req, col + static_cast<int>(i), textes[i]) != 0)
      return ::echec_sql(module, __LINE__, "Err_Sql_Lecture");
  return 0;
}

int traite_evenements(const char* module, const char* cle_erreur, const char* table_entree, int num_proc,
                      const std::function<int(int)>& traite) {
  int req = 0;
  if (ouvre_evenements(table_entree, num_proc, 0, &req) != 0) return -1;
  return parcourt_evenements(module, cle_erreur, req, [&](int, int) { return traite(num_proc) < 0 ? -1 : 1; });
}

bool RepetitionCollecte::repete(const std::vector<std::string>& valeurs) {
  // The customer and the flux step count too: a row of another flux is
  // never answered by a collection made for this one.
  const bool meme = faite_ && valeurs == precedent_ && evt_clt_id() == clt_ && evt_afx_id() == afx_;
  if (!meme) faite_ = false;
  precedent_ = valeurs;
  clt_ = evt_clt_id();
  afx_ = evt_afx_id();
  return meme;
}

int marque_evenement_traite(const char* table_entree) {
  if (debut_transaction() != 0 || evenement_traite(table_entree) != 0 || valide_transaction() != 0) {
    annule_transaction();
    return -1;
  }
  return 0;
}

int marque_envoi_engage(const char* module, const char* table_entree) {
  if (debut_transaction() != 0) return -1;
  auto echec = [&](int ligne, const char* cle) {
    echec_sql(module, ligne, cle);
    annule_transaction();
    return -1;
  };
  int r = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, table_entree, &r)) return echec(__LINE__, "Err_Sql_PrepaUpdate");
  if (sql_ValInt(r, "E_ENVOI", ENVOI_ENGAGE) || sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", evt.e_id)) {
    sql_LibereReq(r);
    return echec(__LINE__, "Err_Sql_Update");
  }
  if (sql_ExecPrepa(r) != 0) return echec(__LINE__, "Err_Sql_ExecReq");
  return valide_transaction() == 0 && valide_lot() == 0 ? 0 : -1;
}

int efface_envoi_engage(const char* module, const char* table_entree, bool issue_inconnue) {
  int r = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, table_entree, &r)) return ::echec_sql(module, __LINE__, "Err_Sql_PrepaUpdate");
  if (sql_ValInt(r, "E_ENVOI", issue_inconnue ? ENVOI_ISSUE_INCONNUE : 0) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", evt.e_id)) {
    sql_LibereReq(r);
    return ::echec_sql(module, __LINE__, "Err_Sql_Update");
  }
  if (sql_ExecPrepa(r) == 1) return ::echec_sql(module, __LINE__, "Err_Sql_ExecReq");
  return 0;
}

int traite_evenements_textes(const char* module, const char* cle_erreur, const char* table_entree, int num_proc,
                             const std::vector<std::string>& colonnes,
                             const std::function<int(std::vector<std::string>&)>& traite, const char* jusqu_a) {
  int req = 0;
  if (ouvre_evenements_colonnes(module, table_entree, num_proc, colonnes, &req) != 0) return -1;
  if (jusqu_a != nullptr && sql_WhereDate(req, 1, SQL_OP_INF_EGAL, "E_DATECREAT", jusqu_a) != 0) {
    log_erreur(module, __LINE__, TexteLocal("Err_Sql_Where"), sql_DerniereErreur());
    sql_LibereReq(req);
    return -1;
  }
  return parcourt_evenements(module, cle_erreur, req, [&](int r, int col) {
    std::vector<std::string> v;
    if (lit_textes(module, r, col, colonnes.size(), v) != 0) return -1;
    return traite(v);
  });
}

int collecte_evenements(const char* module, const char* cle_erreur, const char* table_entree, int num_proc,
                        const std::vector<std::string>& colonnes,
                        const std::function<int(std::vector<std::string>&)>& collecte, const char* jusqu_a) {
  RepetitionCollecte repetition;
  return traite_evenements_textes(
      module, cle_erreur, table_entree, num_proc, colonnes,
      [&](std::vector<std::string>& v) {
        if (repetition.repete(v)) return marque_evenement_traite(table_entree);
        if (collecte(v) < 0) return -1;
        repetition.collecte_faite();
        return 1;
      },
      jusqu_a);
}

int ouvre_evenements_groupe(const char* table_entree, int num_proc, int afx_id, int for_id,
                            int par_emet_id, int par_dest_id, int e_test, int limite,
                            int* requete) {
  evt = EvenementCourant{};
  evt.afx_id = afx_id;
  evt.for_id = for_id;
  evt.par_emet_id = par_emet_id;
  evt.par_dest_id = par_dest_id;
  evt.e_test = e_test;
  int r = 0;
  if (requete) *requete = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, limite, 0, table_entree, &r))
    return echec_sql(__LINE__, "Err_Sql_PrepaReq");
  for (const char* c : {"E_ID", "CLT_ID", "E_TYPNUM", "E_NUMERO", "E_TRACE", "FIC_ID"})
    if (sql_ColSelect(r, 1, c)) return echec_sql(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ETATTRAIT", 0) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "E_NUMPROC", num_proc) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "AFX_ID", afx_id) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "FOR_ID", for_id) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "PAR_EMET_ID", par_emet_id) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "PAR_DEST_ID", par_dest_id) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "E_TEST", e_test))
    return echec_sql(__LINE__, "Err_Sql_Where");
  if (sql_Order(r, 1, "E_ID", 0)) return echec_sql(__LINE__, "Err_Sql_Order");
  if (requete) *requete = r;
  return 0;
}

int lit_evenement_groupe(int requete, int* col_suivante) {
  oublie_refus_compteur();
  int* champs[] = {&evt.e_id, &evt.clt_id, &evt.e_typnum, &evt.e_numero, &evt.e_trace, &evt.fic_id};
  for (int i = 0; i < 6; ++i)
    if (sql_LitInt(requete, i + 1, champs[i])) return echec_sql(__LINE__, "Err_Sql_Lecture");
  if (col_suivante) *col_suivante = 7;
  return 0;
}

int evenement_traite(const char* table_entree) { return marque_traite(table_entree, evt.e_id, 0); }

int evenement_traite_sortie(const char* table_entree, int e_id, int s_id) {
  return marque_traite(table_entree, e_id, s_id);
}

// ---------------------------------------------------------------- result rows

int prepa_sortie(const char* table_sortie, int num_proc, int fic_id, int* requete,
                 int s_result, int s_numerr, const char* s_libelle) {
  int r = 0;
  if (requete) *requete = 0;
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, table_sortie, &r))
    return echec_sql(__LINE__, "Err_Sql_PrepaInsert");
  int fichier = fic_id;
  if (fichier == 0) {
    const int role = activite_courante().tac_role;
    if (role == 3 || role == 5) fichier = evt.fic_id;
  }
  std::string_view libelle = s_libelle ? s_libelle : "";
  if (libelle.size() > TAILLE_S_LIBELLE) libelle = libelle.substr(0, TAILLE_S_LIBELLE);
  if (sql_ValInt(r, "CLT_ID", evt.clt_id) || sql_ValInt(r, "AFX_ID", evt.afx_id) ||
      (evt.for_id != 0 && sql_ValInt(r, "FOR_ID", evt.for_id)) ||
      (evt.par_emet_id != 0 && sql_ValInt(r, "PAR_EMET_ID", evt.par_emet_id)) ||
      (evt.par_dest_id != 0 && sql_ValInt(r, "PAR_DEST_ID", evt.par_dest_id)) ||
      sql_ValInt(r, "S_NUMPROC", num_proc) || sql_ValInt(r, "S_TYPNUM", evt.e_typnum) ||
      sql_ValInt(r, "S_NUMERO", evt.e_numero) || sql_ValInt(r, "S_ETATTRAIT", 0))
    return echec_sql(__LINE__, "Err_Sql_Insert");
  if (sql_ValDateCourante(r, "S_DATECREAT")) return echec_sql(__LINE__, "Err_Sql_DateInsert");
  if ((fichier != 0 && sql_ValInt(r, "FIC_ID", fichier)) || sql_ValInt(r, "S_RESULT", s_result) ||
      sql_ValInt(r, "S_NUMERR", s_numerr) || sql_ValChaine(r, "S_LIBELLE", libelle) ||
      sql_ValInt(r, "E_ID", evt.e_id))
    return echec_sql(__LINE__, "Err_Sql_Insert");
  if (requete) *requete = r;
  return 0;
}

int ecrit_sortie(const char* module, int requete, const char* table_entree) {
  if (sql_ExecPrepa(requete) == 1) return ::echec_sql(module, __LINE__, "Err_Sql_ExecReq");
  return evenement_traite(table_entree) != 0 ? -1 : 0;
}

int termine_sortie(const char* module, int requete, const char* table_entree) {
  if (ecrit_sortie(module, requete, table_entree) != 0) {
    annule_transaction();
    return -1;
  }
  return valide_transaction() == 0 ? 0 : -1;
}

int termine_sortie_seule(const char* module, int requete) {
  if (sql_ExecPrepa(requete) == 1) {
    ::echec_sql(module, __LINE__, "Err_Sql_ExecReq");
    annule_transaction();
    return -1;
  }
  return valide_transaction() == 0 ? 0 : -1;
}

int termine_en_erreur(const char* module, const char* table_entree, const char* table_sortie, int num_proc,
                      int numerr, const std::string& libelle) {
  annule_transaction();
  if (debut_transaction() != 0) return -1;
  int r = 0;
  if (prepa_sortie(table_sortie, num_proc, 0, &r, 4, numerr, libelle.c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  return termine_sortie(module, r, table_entree);
}

// ---------------------------------------------------------------- transactions

int debut_transaction() {
  if (lot.actif && en_transaction) {
    // As the database refuses a begin inside a transaction.
    echec_sql(__LINE__, "Err_Sql_Transact");
    return -1;
  }
  annulations.clear();
  actions_ligne.clear();
  sorties_ligne.clear();
  marques_ligne.clear();
  empreintes_ligne.clear();
  lot.point = false;
  if (lot.actif && lot.ouvert) {
    lot.point = lot.retenu ? lot.points : lot.par_ligne;
    if (lot.point && sql_PointReprise(POINT_LIGNE) != 0) {
      // The batch's transaction is in doubt: undone whole, its rows are
      // still pending and run again.
      echec_sql(__LINE__, "Err_Sql_Transact");
      batch_perdu();
      return -1;
    }
  } else {
    if (sql_DebutTransaction()) return echec_sql(__LINE__, "Err_Sql_Transact");
    if (lot.actif) {
      lot.ouvert = true;
      lot.lignes = 0;
      lot.debut = std::chrono::steady_clock::now();
    }
  }
  en_transaction = true;
  return 0;
}

namespace {

// Syncs the copies, then commits, then runs the rows' actions. A copy that
// cannot be synced undoes the transaction (its rows stay pending). 0 or -1.
int commit_copies(std::vector<std::string>& copies, std::vector<std::function<void(bool)>>& actions) {
  if (synchronise_copies(copies) != 0) {
    sql_AnnuleTransaction();
    supprime_copies(copies);
    execute_actions(actions, false);
    return -1;
  }
  copies.clear();
  if (sql_ValideTransaction()) {
    echec_sql(__LINE__, "Err_Sql_Commit");
    const bool inconnue = sql_IssueInconnue();
    // Closes the connection's transaction so that the next begin is not
    // refused; the copies stay (see the header).
    sql_AnnuleTransaction();
    incertaine = inconnue;
    execute_actions(actions, false);
    incertaine = false;
    return -1;
  }
  execute_actions(actions, true);
  // Result rows for the orchestrator to route: woken if it waits here.
  reveille(REVEIL_ORCHESTRATEUR);
  return 0;
}

}  // namespace

int valide_transaction() {
  if (lot.actif && !en_transaction) {
    // As the database refuses a commit without a transaction.
    echec_sql(__LINE__, "Err_Sql_Commit");
    return -1;
  }
  en_transaction = false;
  if (lot.actif && lot.ouvert) {
    lot.copies.insert(lot.copies.end(), annulations.begin(), annulations.end());
    annulations.clear();
    for (auto& s : sorties_ligne) lot.sorties.push_back(std::move(s));
    sorties_ligne.clear();
    for (auto& m : marques_ligne) lot.marques.push_back(std::move(m));
    marques_ligne.clear();
    for (auto& m : empreintes_ligne) lot.empreintes.push_back(std::move(m));
    empreintes_ligne.clear();
    for (auto& a : actions_ligne) lot.actions.push_back(std::move(a));
    actions_ligne.clear();
    ++lot.lignes;
    const bool plein = lot.lignes >= NB_LIGNES_LOT ||
                       std::chrono::steady_clock::now() - lot.debut >= std::chrono::milliseconds(DUREE_MAX_LOT_MS);
    if (lot.retenu || !plein) return 0;
    return valide_lot();
  }
  std::vector<std::string> copies;
  copies.swap(annulations);
  std::vector<std::function<void(bool)>> actions;
  actions.swap(actions_ligne);
  return commit_copies(copies, actions);
}

int annule_transaction() {
  if (lot.actif && lot.ouvert && lot.lignes > 0) {
    // Only this row is undone; a savepoint that is gone means the whole
    // batch was (its rows are still pending). Without one the batch goes
    // with the row: its rows run again, each behind a savepoint.
    if (!lot.point) {
      lot.defait = true;
      lot.par_ligne = true;
      batch_perdu();
    } else if (sql_RetourPointReprise(POINT_LIGNE) != 0) {
      batch_perdu();
    }
  } else {
    sql_AnnuleTransaction();
    if (lot.actif) lot.ouvert = false;
  }
  for (const std::string& chemin : annulations) FIC_supprime(chemin.c_str());
  annulations.clear();
  sorties_ligne.clear();
  marques_ligne.clear();
  empreintes_ligne.clear();
  en_transaction = false;
  execute_actions(actions_ligne, false);
  return 0;
}

void ouvre_lot(bool par_ligne) {
  lot = Lot{};
  lot.actif = true;
  lot.par_ligne = par_ligne;
}

int valide_lot() {
  if (!lot.actif || !lot.ouvert) return 0;
  if (envoie_empreintes(lot.empreintes) != 0 || envoie_marques(lot.marques) != 0 ||
      envoie_sorties(lot.sorties) != 0) {
    // Undone whole, as a crash would: the call runs again row by row.
    lot.defait = true;
    lot.par_ligne = true;
    batch_perdu();
    return -1;
  }
  lot.ouvert = false;
  lot.lignes = 0;
  return commit_copies(lot.copies, lot.actions);
}

int ferme_lot() {
  if (!lot.actif) return 0;
  // A row left open by its handler is undone, as it would be without a
  // batch at the next begin.
  if (en_transaction) annule_transaction();
  const int rc = valide_lot();
  const bool defait = lot.defait;
  lot = Lot{};
  lot.defait = defait;
  return rc;
}

bool lot_defait() { return lot.defait; }

int lot_par_ligne() {
  if (!lot.actif || lot.par_ligne) return 0;
  lot.par_ligne = true;
  return envoie_sorties_gardees();
}

namespace {

// Whether the open row's statements may be kept back for the batch's
// commit.
bool garde_possible() {
  return lot.actif && lot.ouvert && (lot.retenu ? !lot.points : !lot.par_ligne) && en_transaction &&
         sql_TypeBase() != SQL_BASE_ORACLE;
}

}  // namespace

namespace {

// The text of the request to keep back (its slot freed), which must hold
// `doit` and not `jamais`; cle names the statement's kind in the log.
// 0 or -1 (logged under module).
int texte_garde(const char* module, int requete, const char* cle, std::string_view doit, std::string_view jamais,
                std::string& texte) {
  if (sql_TermineReq(requete) != 0) {
    sql_LibereReq(requete);
    return ::echec_sql(module, __LINE__, cle);
  }
  texte = sql_TexteRequete(requete);
  sql_LibereReq(requete);
  if ((!doit.empty() && texte.find(doit) == std::string::npos) ||
      (!jamais.empty() && texte.find(jamais) != std::string::npos)) {
    log_erreur(module, __LINE__, TexteLocal(cle), texte.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int ecrit_sortie_gardee(const char* module, int requete) {
  if (!garde_possible()) {
    if (sql_ExecPrepa(requete) == 1) return ::echec_sql(module, __LINE__, "Err_Sql_ExecReq");
    return 0;
  }
  std::string texte;
  if (texte_garde(module, requete, "Err_Sql_Insert", VALEURS, "", texte) != 0) return -1;
  sorties_ligne.push_back(std::move(texte));
  return 0;
}

int ecrit_marque_gardee(const char* module, int requete, int e_id) {
  if (!garde_possible()) {
    if (sql_WhereInt(requete, 1, SQL_OP_EGAL, "E_ID", e_id)) {
      sql_LibereReq(requete);
      return ::echec_sql(module, __LINE__, "Err_Sql_Update");
    }
    if (sql_ExecPrepa(requete) == 1) return ::echec_sql(module, __LINE__, "Err_Sql_ExecReq");
    return 0;
  }
  // Its WHERE is the list of the kept rows, added when sent.
  std::string texte;
  if (texte_garde(module, requete, "Err_Sql_Update", "", " WHERE ", texte) != 0) return -1;
  marques_ligne.push_back({std::move(texte), e_id});
  return 0;
}

bool garde_empreinte() { return garde_possible(); }

void ecrit_empreinte_gardee(const std::string& table, int clt_id, int fic_id, int e_id, std::string empreinte,
                            std::string date) {
  empreintes_ligne.push_back({table, clt_id, fic_id, e_id, std::move(empreinte), std::move(date)});
}

int envoie_sorties_gardees() {
  if (sorties_ligne.empty() && lot.sorties.empty() && marques_ligne.empty() && lot.marques.empty() &&
      empreintes_ligne.empty() && lot.empreintes.empty())
    return 0;
  // The open row's come after those of the rows validated before it.
  std::vector<std::string> a;
  a.swap(lot.sorties);
  for (auto& s : sorties_ligne) a.push_back(std::move(s));
  sorties_ligne.clear();
  std::vector<MarqueGardee> m;
  m.swap(lot.marques);
  for (auto& x : marques_ligne) m.push_back(std::move(x));
  marques_ligne.clear();
  std::vector<EmpreinteGardee> d;
  d.swap(lot.empreintes);
  for (auto& x : empreintes_ligne) d.push_back(std::move(x));
  empreintes_ligne.clear();
  if (envoie_empreintes(d) == 0 && envoie_marques(m) == 0 && envoie_sorties(a) == 0) return 0;
  // Rows marked done without their result rows may never be committed:
  // the batch is undone, as a crash would, and runs again row by row.
  if (lot.actif && lot.ouvert) {
    lot.defait = true;
    lot.par_ligne = true;
    batch_perdu();
  }
  return -1;
}

int appelle_en_lot(const std::function<int()>& appel, bool par_ligne) {
  ouvre_lot(par_ligne);
  int r = appel();
  int c = ferme_lot();
  if (lot_defait()) {
    // The rows it undid are pending again: they run now, each alone
    // undone by its own failure, so that a row that keeps failing never
    // holds the others back.
    ouvre_lot(true);
    const int r2 = appel();
    const int c2 = ferme_lot();
    r = r < 0 || r2 < 0 ? -1 : r + r2;
    c = c != 0 ? c : c2;
  }
  lot = Lot{};
  return r >= 0 && c != 0 ? -1 : r;
}

bool lot_en_cours() { return lot.actif && lot.ouvert; }

bool lot_actif() { return lot.actif; }

void synchronise_en_parallele(std::size_t n, const std::function<void(std::size_t)>& travail) {
  constexpr std::size_t NB_FILS = 8;
  std::atomic<std::size_t> suivant{0};
  auto fil = [&] {
    for (std::size_t i; (i = suivant++) < n;) travail(i);
  };
  std::vector<std::thread> fils;
  for (std::size_t k = 1; k < std::min(NB_FILS, n); ++k) {
    try {
      fils.emplace_back(fil);
    } catch (const std::system_error&) {
      break;  // the threads started so far and this one share the work
    }
  }
  fil();
  for (std::thread& f : fils) f.join();
}

void retient_lot(bool retenu, bool points) {
  lot.retenu = retenu;
  lot.points = !retenu || points;
}

void annule_lot() {
  if (en_transaction) annule_transaction();
  if (lot.actif && lot.ouvert) batch_perdu();
}

int apres_validation(std::function<void(bool)> action) {
  if (!en_transaction) return -1;
  actions_ligne.push_back(std::move(action));
  return 0;
}

bool transaction_en_cours() { return en_transaction; }

bool validation_incertaine() { return incertaine; }

int note_copie_transaction(const std::string& chemin) {
  if (!en_transaction) return 0;
  if (chemin.size() > TAILLE_MAX_CHEMIN_ANNULATION) return -1;
  if (annulations.size() >= static_cast<size_t>(NB_MAX_ANNULATIONS)) return -1;
  annulations.push_back(chemin);
  return 0;
}

const std::vector<std::string>& copies_transaction() { return annulations; }

// ---------------------------------------------------------------- lookups

int rep_client(std::string& repertoire) {
  repertoire.clear();
  std::string nom;
  const int rc = lit_client(evt.clt_id, "CLT_NOM", nom);
  if (rc < 0) return -1;
  if (rc == 1) {
    const std::string detail = "clt_id=" + std::to_string(evt.clt_id);
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Act_NoClient"), detail.c_str());
    return -1;
  }
  if (!nom_repertoire_sur(nom)) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Act_Client"),
               formate_texte(TexteLocal("Err_Act_NomClient"), {nom}).c_str());
    return -1;
  }
  repertoire = FIC_chemin("", FIC_chemin("", rep_commun_moteur(), "..", ""), nom, "");
  return 0;
}

int lit_rep_client_ihm(int clt_id, std::string& texte) {
  const int rc = lit_client(clt_id, "CLT_REPCLI_IHM", texte);
  if (rc < 0) return -1;
  if (rc == 1) {
    const std::string detail = "clt_id=" + std::to_string(clt_id);
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Act_NoClient"), detail.c_str());
    return -1;
  }
  return 0;
}

int recherche_part_ident(const char* identifiant, int* par_id) {
  return cherche_part_ident(evt.clt_id, identifiant, par_id, false);
}

int recherche_part_ident_client(int clt_id, const char* identifiant, int* par_id) {
  return cherche_part_ident(clt_id, identifiant, par_id, true);
}

int appartient_groupe(int par_id, int grp_id) {
  return PART_appartient_groupe(par_id, grp_id,
                                journal_partenaires(false, TexteLocal("Err_Sql_ExecReq")));
}

std::vector<std::string> decoupe_chaine(std::string_view texte, std::string_view separateur,
                                        int garde_vides) {
  std::vector<std::string> morceaux;
  if (separateur.empty()) {
    if (!texte.empty() || garde_vides == 1) morceaux.emplace_back(texte);
    return morceaux;
  }
  size_t debut = 0;
  for (;;) {
    const size_t pos = texte.find(separateur, debut);
    if (pos == std::string_view::npos) break;
    if (pos > debut || garde_vides == 1) morceaux.emplace_back(texte.substr(debut, pos - debut));
    debut = pos + separateur.size();
  }
  if (debut < texte.size() || garde_vides == 1) morceaux.emplace_back(texte.substr(debut));
  return morceaux;
}

// ---------------------------------------------------------------- texts

std::string formate_texte(const char* format, std::initializer_list<std::string_view> valeurs) {
  std::string out;
  const std::string_view f = format ? format : "";
  auto v = valeurs.begin();
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '%' && i + 1 < f.size()) {
      const char c = f[i + 1];
      if (c == '%') {
        out += '%';
        ++i;
        continue;
      }
      if ((c == 's' || c == 'd') && v != valeurs.end()) {
        out.append(*v++);
        ++i;
        continue;
      }
    }
    out += f[i];
  }
  return out;
}

void reset_lignes() {
  evt = EvenementCourant{};
  annulations.clear();
  actions_ligne.clear();
  sorties_ligne.clear();
  en_transaction = false;
  incertaine = false;
  lot = Lot{};
}
