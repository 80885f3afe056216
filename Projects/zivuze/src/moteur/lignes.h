// Activity input and result rows: what every activity handler uses to run
// its pending input rows one by one.
//
// Handler pattern:
//   ouvre_evenements(table, num_proc, 0, &req); add its own columns;
//   while (sql_ExecPrepa(req) == 0) {
//     lit_evenement(req, &col); read its columns from col on;
//     debut_transaction(); do the work; stocke_fichier(...);
//     prepa_sortie(...); add result columns; sql_ExecPrepa(slot);
//     evenement_traite(table); valide_transaction();
//     (on a failure inside the row: annule_transaction())
//   }
//
// A transaction covers the result row, the done mark and the files stored
// for the row: a rollback removes the rows and deletes every copy that the
// file store made in its storage directory since debut_transaction (the
// transaction undo list). The copies are synced just before the commit.
//
// Within a batch (ouvre_lot .. ferme_lot, around one activity call) the
// rows share one database transaction: valide_transaction ends the row and
// commits only once NB_LIGNES_LOT rows or DUREE_MAX_LOT_MS have gone by.
// annule_transaction undoes the rows validated since the batch's last
// commit with the row, as a crash would (their copies deleted, their
// actions told), and appelle_en_lot runs the call again at once with each
// row behind a savepoint, where it undoes the row alone. A crash before the
// batch's commit leaves all its input rows pending: they run again at
// restart, as a row does whose commit was not reached. A step
// whose work may not be undone before it is committed (a source file
// removed) commits first with valide_lot, or leaves that work to an action
// run once its row is committed (apres_validation).
//
// Failures are logged here (one error-log line with the Err_Sql_ key and the
// SQL layer's last error text); the functions then return -1.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "activites.h"

// ---------------------------------------------------------------- current event

// The input row being worked on.
struct EvenementCourant {
  int e_id = 0;
  int clt_id = 0;       // the customer
  int afx_id = 0;       // the flux step (ACTFLUX)
  int for_id = 0;       // the document format
  int par_emet_id = 0;  // sending partner
  int par_dest_id = 0;  // receiving partner
  int e_typnum = 0;     // numbering kind: 1 document, 2 collection, 3 presentation
  int e_numero = 0;
  int e_trace = 0;
  int e_test = 0;
  int fic_id = 0;       // stored file the step works on
};

const EvenementCourant& evenement_courant();
int evt_e_id();
int evt_clt_id();
int evt_afx_id();
int evt_for_id();
int evt_par_emet_id();
int evt_par_dest_id();
int evt_typnum();
int evt_numero();
int evt_trace();
int evt_test();
int evt_fic_id();
// A collector that identified the partners records them before writing its
// result row.
void evt_fixe_par_emet_id(int par_id);
void evt_fixe_par_dest_id(int par_id);
// A service that works for one customer outside any input row (the PeSIT
// server) names it for the certificate table and the file store.
void evt_fixe_clt_id(int clt_id);
// A handler that ends rows after it has read others (the deposit places a
// group of files at once) makes each row the current one again.
void fixe_evenement_courant(const EvenementCourant& e);

// ---------------------------------------------------------------- input rows

// Clears the event's E_ID, CLT_ID, AFX_ID, E_TYPNUM, E_NUMERO, E_TRACE, E_TEST
// and FIC_ID and prepares, in a request slot written to *requete, a SELECT of
// the eleven standard columns (E_ID, CLT_ID, AFX_ID, FOR_ID, PAR_EMET_ID,
// PAR_DEST_ID, E_TYPNUM, E_NUMERO, E_TRACE, E_TEST, FIC_ID) of the pending
// rows (E_ETATTRAIT 0) addressed to num_proc, and of step afx_id when it is
// not 0, ordered by E_ID. The caller adds its own columns (from column 12)
// and runs it with sql_ExecPrepa. 0 or -1.
int ouvre_evenements(const char* table_entree, int num_proc, int afx_id, int* requete);
// ouvre_evenements for every step, followed by the activity's own columns
// in the order given (read from column 12 on). A refused column is logged
// under the caller's module with Err_Sql_ColSelect and the request freed.
// 0 or -1.
int ouvre_evenements_colonnes(const char* module, const char* table_entree, int num_proc,
                              const std::vector<std::string>& colonnes, int* requete);
// Reads columns 1 to 11 of the current row into the event; *col_suivante
// becomes 12. A take refused for an earlier row is forgotten
// (oublie_refus_compteur). 0 or -1.
int lit_evenement(int requete, int* col_suivante);
// The next row of an input request opened above, as sql_ExecPrepa gives it
// (0 a row, 2 no more, 1 failure), or 2 (the request freed) once the engine
// is asked to stop: the rows not reached stay pending for the next run, so
// that a stop waits for the row in hand, not for every pending row.
int suivant_evenement(int requete);
// Runs a prepared request of input rows (ouvre_evenements...): each row
// read into the event, then traite(req, col) with the row's first own
// column (< 0 a failure that stops: the request is freed; else the number
// of rows it counts). A failed fetch is logged under module with
// cle_erreur. The rows counted, or -1.
int parcourt_evenements(const char* module, const char* cle_erreur, int req,
                        const std::function<int(int, int)>& traite);
// Reads n text columns from col on into textes. 0 or -1 (logged under
// module with Err_Sql_Lecture).
int lit_textes(const char* module, int req, int col, std::size_t n, std::vector<std::string>& textes);
// The pending input rows of an activity without columns of its own: each
// row read into the event, then traite(num_proc) run for it (0 or more
// done, < 0 a failure that stops the handler). A failed fetch is logged
// under module with cle_erreur. Number of rows run, or -1.
int traite_evenements(const char* module, const char* cle_erreur, const char* table_entree, int num_proc,
                      const std::function<int(int)>& traite);
// The pending input rows of an activity whose own columns are texts: each
// row's columns (in the order of colonnes, read from column 12 on) handed
// to traite (< 0 a failure that stops the handler; else the number of rows
// it counts). With jusqu_a (an Horodate), only the rows created by then. A
// failed fetch is logged under module with cle_erreur. The rows counted,
// or -1.
int traite_evenements_textes(const char* module, const char* cle_erreur, const char* table_entree, int num_proc,
                             const std::vector<std::string>& colonnes,
                             const std::function<int(std::vector<std::string>&)>& traite,
                             const char* jusqu_a = nullptr);
// Collectors: a row whose customer, flux step and columns all equal those
// of the row before it in the same handler call, once that one was
// collected, is only marked done.
class RepetitionCollecte {
 public:
  // True when the row repeats the previous one (and is to be skipped); the
  // row's values are kept either way.
  bool repete(const std::vector<std::string>& valeurs);
  // The row last given was collected.
  void collecte_faite() { faite_ = true; }

 private:
  std::vector<std::string> precedent_;
  int clt_ = -1, afx_ = -1;
  bool faite_ = false;
};
// Marks the current input row done in a transaction of its own. 0 or -1.
int marque_evenement_traite(const char* table_entree);
// A sender records on the current input row, just before the moment from
// which its peer may hold what it sends, that the sending went that far
// (E_ENVOI ENVOI_ENGAGE), and commits it at once (with an open batch's
// rows): a run that finds the mark on a row without its outcome knows the
// peer may have it and does not send it again. No row may be open. 0 or -1
// (logged under module).
int marque_envoi_engage(const char* module, const char* table_entree);
// True when the row's E_ENVOI (as read) is that mark.
inline bool envoi_engage(int e_envoi) { return e_envoi == ENVOI_ENGAGE; }
// Clears that mark in the open transaction, the one that records the row's
// outcome: a row set back to pending afterwards (a replay) is sent again.
// With issue_inconnue the outcome is that the peer may hold it
// (ENVOI_ISSUE_INCONNUE). 0 or -1 (logged under module).
int efface_envoi_engage(const char* module, const char* table_entree, bool issue_inconnue = false);
// A collector's pending rows: each row's text columns (in the order of
// colonnes, read from column 12 on) handed to collecte, which may change
// them (< 0 a failure that stops the handler); a repeated row
// (RepetitionCollecte) is only marked done. With jusqu_a (an Horodate),
// only the rows created by then. A failed fetch is logged under module with
// cle_erreur. Number of rows collected, or -1.
int collecte_evenements(const char* module, const char* cle_erreur, const char* table_entree, int num_proc,
                        const std::vector<std::string>& colonnes,
                        const std::function<int(std::vector<std::string>&)>& collecte,
                        const char* jusqu_a = nullptr);

// For grouping steps: sets the event's AFX_ID, FOR_ID, PAR_EMET_ID,
// PAR_DEST_ID and E_TEST to the given values, clears the other fields, and
// prepares a SELECT (at most limite rows, 0 no limit) of E_ID, CLT_ID,
// E_TYPNUM, E_NUMERO, E_TRACE and FIC_ID of the pending rows of num_proc that
// have those five values, ordered by E_ID. 0 or -1.
int ouvre_evenements_groupe(const char* table_entree, int num_proc, int afx_id, int for_id,
                            int par_emet_id, int par_dest_id, int e_test, int limite,
                            int* requete);
// Reads those six columns into the event; *col_suivante becomes 7. 0 or -1.
int lit_evenement_groupe(int requete, int* col_suivante);

// Marks the event's input row done: E_ETATTRAIT 1, E_DATETRAIT now. 0 or -1.
int evenement_traite(const char* table_entree);
// The same for a given E_ID, also writing S_ID when it is not 0. 0 or -1.
int evenement_traite_sortie(const char* table_entree, int e_id, int s_id);

// ---------------------------------------------------------------- result rows

// Longest S_LIBELLE kept in a result row; a longer text is cut there.
inline constexpr std::size_t TAILLE_S_LIBELLE = 255;

// Prepares (does not run) the INSERT of a result row into table_sortie:
// CLT_ID and AFX_ID of the event, FOR_ID, PAR_EMET_ID and PAR_DEST_ID when
// not 0, S_NUMPROC num_proc, S_TYPNUM and S_NUMERO from the event,
// S_ETATTRAIT 0, S_DATECREAT now, FIC_ID (fic_id when not 0; else the
// event's FIC_ID when the running activity's TAC_ROLE is 3 or 5; else not
// written), S_RESULT, S_NUMERR, S_LIBELLE (cut to TAILLE_S_LIBELLE) and
// E_ID. The slot is written to *requete; the caller adds its columns, runs
// it and reads S_ID with sql_DerniereCleReq. 0 or -1.
// S_RESULT: 1 success, 2 nothing done, 3 warning, 4 error (number in S_NUMERR).
int prepa_sortie(const char* table_sortie, int num_proc, int fic_id, int* requete,
                 int s_result, int s_numerr, const char* s_libelle);

// Runs the result row prepared in requete (prepa_sortie and the caller's
// columns), marks the event's input row done in table_entree and commits.
// A failed insert is logged under module (Err_Sql_ExecReq); a failure
// before the commit is rolled back. 0 or -1.
int termine_sortie(const char* module, int requete, const char* table_entree);
// Its statements alone: runs the result row and marks the input row done,
// without commit or rollback (the caller ends the transaction). A failed
// insert is logged under module (Err_Sql_ExecReq). 0 or -1.
int ecrit_sortie(const char* module, int requete, const char* table_entree);
// The same without marking the input row (an activity that writes several
// result rows for one input row marks it with the first). 0 or -1.
int termine_sortie_seule(const char* module, int requete);
// Runs the result row prepared in requete; within a batch that is not run
// row by row it is kept back instead and written with the result rows of
// the batch's other rows, by one INSERT of several rows, just before the
// batch's commit (or envoie_sorties_gardees); the row's undoing drops it.
// For a result row whose S_ID nobody reads. A refusal at the commit undoes
// the batch as a crash would and the call runs again row by row. 0 or -1
// (logged under module).
int ecrit_sortie_gardee(const char* module, int requete);
// Runs the update of the event's input row e_id prepared in requete (its
// SET values, no WHERE); kept back as ecrit_sortie_gardee keeps result
// rows, and written with the other rows' updates of the same text but their
// E_ID by one UPDATE of the listed rows. 0 or -1 (logged under module).
int ecrit_marque_gardee(const char* module, int requete, int e_id);
// Whether the open row may keep its digest back (see enreg_empreinte); it
// then hands it to ecrit_empreinte_gardee, with FIC_MD5's and E_DATETRAIT's
// values as the request builder writes them: the digests of a batch are
// written by one UPDATE per table and customer at its commit.
bool garde_empreinte();
void ecrit_empreinte_gardee(const std::string& table, int clt_id, int fic_id, int e_id, std::string empreinte,
                            std::string date);
// Writes the result rows and updates kept back now: before a read of their
// tables in the batch's transaction. 0, or -1 (logged) with the batch
// undone, as a crash would, to run again row by row.
int envoie_sorties_gardees();
// The input row ends in error instead: what its transaction did is rolled
// back, then in a transaction of its own one result row (S_RESULT 4,
// FIC_ID as prepa_sortie gives for 0, numerr, libelle) is written and the
// input row marked done. 0 or -1.
int termine_en_erreur(const char* module, const char* table_entree, const char* table_sortie, int num_proc,
                      int numerr, const std::string& libelle);

// ---------------------------------------------------------------- transactions

// Begins a database transaction and empties the undo list. 0 or -1
// (Err_Sql_Transact logged).
int debut_transaction();
// Commits and empties the undo list. 0 or -1 (Err_Sql_Commit logged). After
// a failed commit the copies are left on disk: whether the database kept
// the rows is unknown, and an unreferenced copy is harmless where a missing
// one would lose a file.
int valide_transaction();
// Rolls back (a failed rollback is not reported), deletes every file of the
// undo list and empties it. Returns 0.
int annule_transaction();
// True between debut_transaction and the commit or rollback.
bool transaction_en_cours();

// Batches of rows (see the top of this file).
inline constexpr int NB_LIGNES_LOT = 50;
inline constexpr int DUREE_MAX_LOT_MS = 1000;
// par_ligne: each row behind a savepoint (annule_transaction undoes it alone).
void ouvre_lot(bool par_ligne = false);
// Commits the rows validated so far (their copies synced first) and keeps
// the batch going. 0, or -1 when they were not committed (logged).
int valide_lot();
// A row still open is undone, the rest committed, and the batch ended.
// 0 or -1 as valide_lot.
int ferme_lot();
// True when the batch last closed lost rows it had validated to a row's
// failure (they are pending again).
bool lot_defait();
// From here on, each row of the batch is behind its own savepoint and its
// result rows are written at once (those kept back first): a step calls it
// between rows, before it acts outside the database for the next one (runs
// a script line, sends a mail), so that the failure of a later row never
// undoes this one and has that done again. 0, or -1 (logged) when the rows
// kept back could not be written: the batch is undone as a crash would,
// before anything was done outside.
int lot_par_ligne();
// One activity call in a batch (ouvre_lot(par_ligne), appel, ferme_lot);
// when a row's failure undid rows of it, the call runs again at once row by
// row. The call's result (rows, or -1), -1 too when a commit failed.
int appelle_en_lot(const std::function<int()>& appel, bool par_ligne = false);
// True while the batch holds an open database transaction.
bool lot_en_cours();
// True between ouvre_lot and ferme_lot.
bool lot_actif();
// While held, valide_transaction never commits the batch by itself: the
// rows wait for valide_lot (the deposit syncs each folder once for a group
// of files before their rows may be committed); each row is then behind a
// savepoint. Without points (in a batch run row by row too), the rows'
// statements are kept back as in a batch not held, and a row's undoing
// undoes the batch as a crash would.
void retient_lot(bool retenu, bool points = true);
// Runs travail(0) to travail(n - 1) on a few threads, this one included,
// and returns once all are done: for waits on the disk (syncs), which the
// file system then serves together.
void synchronise_en_parallele(std::size_t n, const std::function<void(std::size_t)>& travail);
// Undoes the open row and the rows validated since the batch's last
// commit, as a crash would (their copies deleted, their actions told).
void annule_lot();
// Work for once the open row is committed: the action runs with true right
// after the commit that holds the row (at once outside a batch, at the
// batch's commit inside one), with false when the row is undone, alone or
// with its batch, or its commit fails. Actions run in the order given.
// -1 (nothing kept) without an open row.
int apres_validation(std::function<void(bool)> action);
// True while those actions run with false after a commit whose answer did
// not come (sql_IssueInconnue): the database may have kept the rows, and
// may still. An action then undoes nothing the commit may have kept: it
// asks the database with a locking read on a new connection
// (sql_LitNouvelleConnexionPrepa), which waits for that commit to end, or
// leaves the work for the next start.
bool validation_incertaine();

// Undo list: at most NB_MAX_ANNULATIONS paths of at most
// TAILLE_MAX_CHEMIN_ANNULATION characters.
inline constexpr int NB_MAX_ANNULATIONS = 10000;
inline constexpr std::size_t TAILLE_MAX_CHEMIN_ANNULATION = 255;
// Records a file that the file store copied into its storage directory.
// Outside a transaction the store is committed at once and nothing is
// recorded (a later rollback must not delete it): returns 0. Returns -1
// when the list is full or the path too long (nothing recorded).
int note_copie_transaction(const std::string& chemin);
// Paths recorded since the transaction began.
const std::vector<std::string>& copies_transaction();

// ---------------------------------------------------------------- lookups

// Directory of the event's customer: engine common directory, "..", then
// CLIENT.CLT_NOM. 0 or -1 (Err_Act_NoClient when the customer has no row,
// Err_Act_Client when it cannot be read or its name is no directory name).
int rep_client(std::string& repertoire);
// CLIENT.CLT_REPCLI_IHM of a customer. 0 or -1.
int lit_rep_client_ihm(int clt_id, std::string& texte);
// The active partner (PAR_ETAT 1) of the event's customer that has an IDENT
// row of that customer with IDE_VAL equal to identifiant. 0 found (*par_id
// set), 1 none, -1 failure.
int recherche_part_ident(const char* identifiant, int* par_id);
// The same for a given customer (failures: Err_DUZ_PartenaireIdent).
int recherche_part_ident_client(int clt_id, const char* identifiant, int* par_id);
// 0 when par_id is the group grp_id or one of its chain of parent groups
// (PART.GRP_ID) is; 1 when not (also for par_id 0 and for a chain that comes
// back on itself); -1 when a partner of the chain has no PART row or the
// read fails.
int appartient_groupe(int par_id, int grp_id);

// Cuts texte at every occurrence of separateur, left to right. Empty pieces
// are kept only when garde_vides is 1 (an empty rest after the last
// separator too). An empty separator gives the whole text as one piece.
std::vector<std::string> decoupe_chaine(std::string_view texte, std::string_view separateur,
                                        int garde_vides);

// ---------------------------------------------------------------- texts

// One error-log line under module: the key's text and the SQL layer's last
// error. Returns -1.
int echec_sql(const char* module, int ligne, const char* cle);

// The text of a request built in r, the slot freed: for a statement that
// joins several built ones. False when it cannot be ended (logged under
// module).
bool texte_requete(const char* module, int r, std::string& texte);
// Runs a statement joined from built ones (texte_requete) on the raw slot.
// 0, or -1 after logging Err_Sql_ExecReq and the base's reason under module.
int execute_texte(const char* module, int ligne, const std::string& texte);

// The text cut to at most taille bytes.
std::string coupe(std::string texte, std::size_t taille);

// Fills a message format (a localised text): each %s or %d takes the next
// value in turn, "%%" gives "%"; a conversion without a value left is
// written as it is. Safe for any format text.
std::string formate_texte(const char* format, std::initializer_list<std::string_view> valeurs);

// Back to the start state (tests): event cleared, undo list emptied, no
// transaction marked open (the database is not touched).
void reset_lignes();
