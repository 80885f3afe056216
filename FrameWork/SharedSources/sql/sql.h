// SQL layer: the only road from a service to its database.
//
// Two levels:
//  - back-end operations (sql_ExecReq, sql_Suivant, sql_LitColonne...) run a
//    raw statement on a numbered result slot and read its rows; their results
//    are CodeErreurSql values (0 success, 10 no more rows, negative failures);
//  - the request builder: ten request slots in which a caller describes a
//    SELECT, INSERT, UPDATE or DELETE piece by piece; the layer writes the
//    statement in the dialect of the database type (MySQL, SQL Server,
//    Oracle), runs it and reads the rows. Request-level calls return 0 for
//    success and 1 for failure unless said otherwise; a failing call has
//    written sql_DerniereErreur() and freed its slot.
//
// Every value reaches the database as a quoted literal of the dialect or as
// a bound parameter (file contents): no value is pasted into SQL as it is.
// Texts are bytes (Windows-1252), passed unchanged.
//
// Module state for the process, one worker thread, not re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---------------------------------------------------------------- constants

// Database types.
inline constexpr int SQL_BASE_MYSQL = 1;
inline constexpr int SQL_BASE_MSSQL = 2;
inline constexpr int SQL_BASE_ORACLE = 3;

// Request kinds.
inline constexpr int SQL_SELECT = 1;
inline constexpr int SQL_INSERT = 2;
inline constexpr int SQL_UPDATE = 3;
inline constexpr int SQL_DELETE = 4;

// Locks of a SELECT.
inline constexpr int SQL_VERROU_AUCUN = 0;
inline constexpr int SQL_VERROU_PARTAGE = 1;
inline constexpr int SQL_VERROU_EXCLUSIF = 2;

// Condition operators.
inline constexpr int SQL_OP_EGAL = 1;        // =
inline constexpr int SQL_OP_DIFFERENT = 2;   // !=
inline constexpr int SQL_OP_SUP = 3;         // >
inline constexpr int SQL_OP_INF = 4;         // <
inline constexpr int SQL_OP_SUP_EGAL = 5;    // >=
inline constexpr int SQL_OP_INF_EGAL = 6;    // <=
inline constexpr int SQL_OP_IN = 7;          // IN
inline constexpr int SQL_OP_LIKE = 8;        // LIKE

// Selector of sql_ColMinMax.
inline constexpr int SQL_MIN = 1;
inline constexpr int SQL_MAX = 2;

// Limits of the layer. A text that would not fit is refused with a clear
// error (Err_Sql_TropLong), never cut.
inline constexpr int SQL_NB_REQUETES = 10;          // request slots 1..10
inline constexpr int SQL_NB_TABLES = 6;             // tables of a request (T0..T5)
inline constexpr size_t SQL_TAILLE_TABLE = 30;      // characters of a table name
inline constexpr size_t SQL_TAILLE_REQUETE = 14096; // statement text
inline constexpr size_t SQL_TAILLE_CONDITION = 12048;  // WHERE or VALUES part
inline constexpr size_t SQL_TAILLE_GROUPE = 512;    // GROUP BY part
inline constexpr size_t SQL_TAILLE_ORDRE = 514;     // ORDER BY part
inline constexpr size_t SQL_TAILLE_VALEUR = 1021;   // one quoted value, quotes excluded
inline constexpr size_t SQL_TAILLE_ERREUR = 1023;   // last-error text (longer is cut)
inline constexpr int SQL_NB_RESULTATS = 100;        // MySQL result slots 1..100
inline constexpr int SQL_SLOT_BRUT_1 = 11;          // raw slots no request uses
inline constexpr int SQL_SLOT_BRUT_2 = 12;
// Longest long value (BLOB, long text) the SQL Server and Oracle back ends
// store or read: 4 MiB; a longer one is a clear error, never cut.
inline constexpr size_t SQL_TAILLE_VALEUR_LONGUE = 4194304;

// CodeErreurSql: results of the back-end operations.
inline constexpr int SQL_OK = 0;
inline constexpr int SQL_FIN = 10;               // Err_Sql_FinFetch: no more rows
inline constexpr int SQL_ERR_URL = -1;           // Err_Sql_URL (MySQL ExecReq failure too)
inline constexpr int SQL_ERR_ENV = -3;           // Err_Sql_Env
inline constexpr int SQL_ERR_HANDLE = -5;        // Err_Sql_Handle: slot without result
inline constexpr int SQL_ERR_CONNEXION = -6;     // Err_Sql_Connexion
inline constexpr int SQL_ERR_DECONNEXION = -7;   // Err_Sql_Deconnexion
inline constexpr int SQL_ERR_RESSOURCE = -8;     // Err_Sql_Ressource
inline constexpr int SQL_ERR_NUMSTMT = -9;       // Err_Sql_NumSTMT: slot out of range
inline constexpr int SQL_ERR_STMT = -11;         // Err_Sql_STMT
inline constexpr int SQL_ERR_FREEHANDLE = -14;   // Err_Sql_FreeHandle
inline constexpr int SQL_ERR_ATTRSTMT = -15;     // Err_Sql_AttrSTMT
inline constexpr int SQL_ERR_FETCH = -16;        // Err_Sql_Fetch: no row / no such column
inline constexpr int SQL_ERR_FERMEREQ = -17;     // Err_Sql_FermeReq
inline constexpr int SQL_ERR_EXECREQ = -22;      // Err_Sql_ExecReq
inline constexpr int SQL_ERR_DONNEE = -28;       // Err_Sql_Donnee
inline constexpr int SQL_ERR_OUVREFICHIER = -43; // Err_Sql_OuvreFichier
inline constexpr int SQL_ERR_ALLOCGUID = -47;    // Err_Sql_AllocGUID
inline constexpr int SQL_ERR_FREEGUID = -48;     // Err_Sql_FreeGUID
inline constexpr int SQL_ERR_BEGIN = -62;        // MySQL BEGIN failed (no key of its own)
inline constexpr int SQL_ERR_COMMIT = -63;       // Err_Sql_Commit
inline constexpr int SQL_ERR_ROLLBACK = -64;     // Err_Sql_Rollback
inline constexpr int SQL_ERR_IMAGE = -66;        // Err_Sql_Image
inline constexpr int SQL_ERR_FERMEFICHIER = -67; // Err_Sql_FermeFichier
inline constexpr int SQL_ERR_ECRITFICHIER = -68; // BLOB did not reach its file (no key)
inline constexpr int SQL_ERR_BUFFER = -69;       // Err_Sql_Buffer: value longer than the caller's buffer
inline constexpr int SQL_ERR_LITFICHIER = -70;   // file to store could not be read (no key)
inline constexpr int SQL_ERR_DBTYPE = -80;       // Err_Sql_DBType
inline constexpr int SQL_ERR_INIT = -81;         // Err_Sql_Init
inline constexpr int SQL_ERR_SEQUENCE = -82;     // no sequence for this type (no key)

// The SQL condition "the name in colonne is that of a password or a PIN"
// (PWD, MOTPASSE, CODEPORT...), as the trace masks them.
std::string sql_ConditionNomSecret(std::string_view colonne);

// ---------------------------------------------------------------- set-up

// The database type used by every operation. Programs take it from the
// configuration check (config_type_base() of config.h); sql_FixeTypeBase sets
// it directly (tests, tools) until sql_RazModule.
void sql_FixeTypeBase(int type);
int sql_TypeBase();

// Marks the ten request slots free, then returns sql_InitBase().
int sql_Init();
// The back end's initialisation: 0 (the ODBC back ends open the SQL trace
// file when SQLTrace is set); -80 for another type.
int sql_InitBase();
// Connects with the text user/password@host:database[:port[:socket]].
// 0 connected; -1 malformed text; -80 another type; else the back end's
// failure code (MySQL -6, with the server's text in sql_ErreurBase).
// Connection and read time-outs apply: a dead or silent server never hangs.
int sql_Connecte(const char* texte);
// The back end's disconnect; 0, or -80 for another type.
int sql_Deconnecte();

// Parts of a connection text, as split by sql_Connecte.
struct SqlConnexion {
  std::string utilisateur, mot_de_passe, hote, base, port, socket;
};
// Splits a connection text: 0, or -1 when it is malformed.
int sql_DecoupeConnexion(const char* texte, SqlConnexion& parts);

// Back to the start state (tests): frees every slot, disconnects, forgets the
// type set by sql_FixeTypeBase and the texts.
void sql_RazModule();

// ---------------------------------------------------------------- raw statements

// Runs a statement on back-end slot (MySQL: 1..100); a result set stays on
// the slot for sql_Suivant. 0, or a failure code (MySQL: -9 slot out of
// range, -1 refused, reason in sql_ErreurBase).
int sql_ExecReq(int slot, const char* sql);
int sql_ExecReq(int slot, std::string_view sql);
// Runs a statement text of the given length that may hold any byte value.
// 0, or -22 (reason in sql_ErreurBase).
int sql_ExecReqBinaire(const char* sql, int longueur);
// Makes the next row current: 0, 10 when there is none, -5 no result, -9.
int sql_Suivant(int slot);
// Column (1-based) of the current row as text; NULL reads as the empty text.
// At most taille - 1 bytes and a terminator are written: a longer value is
// cut and -69 returned. -28 column < 1, -9 slot, -16 no current row or a
// column beyond the row.
int sql_LitColonne(int slot, int colonne, char* out, size_t taille);
int sql_LitColonne(int slot, int colonne, std::string& out);
// The column of that exact name (case counts) of the current row; -16 when
// no column has it. Same bounds as sql_LitColonne.
int sql_LitColonneNom(int slot, const char* nom, char* out, size_t taille);
int sql_LitColonneNom(int slot, const char* nom, std::string& out);
// Releases the slot's result; 0 or -9.
int sql_FermeReq(int slot);
// Runs select and copies the first column of its first row into octets, at
// most its first max bytes (a caller that reads a file's head): 0
// (*taille = bytes copied), 10 no row, -22 query refused.
int sql_LitBlobMem(const char* select, int max, void* octets, int* taille);
// The same, written to an open file descriptor; *taille = the column's
// length. -68 when the file write falls short.
int sql_LitBlobFic(const char* select, int fichier, int64_t* taille);
// Begin, commit, roll back the connection's transaction (MySQL: -63 already
// open / commit failed or none open, -62 BEGIN failed, -64 rollback).
int sql_Transact();
int sql_Commit();
int sql_RollBack();
// Nothing was sent in the open transaction, nor a savepoint asked for,
// since sql_Transact began it: a deadlock that rolls it back while its
// first work runs takes nothing of its caller's with it.
bool sql_TransactionVierge();
// Key generated by the last INSERT (slot: the slot it ran on); 0 for another
// type.
int64_t sql_DerniereCle(int slot);
// Oracle only: key column of a table and next value of its sequence.
// -82 for MySQL and SQL Server; 0 with nothing written for another type.
int sql_ProchaineCle(const char* table, char* colonne, int taille_colonne, int64_t* valeur);
// Rows changed by the last statement; -1 for another type.
int64_t sql_NbLignesModifiees();
// Rows the last UPDATE found by its WHERE, whether their values changed or
// not (MySQL counts only changed ones in sql_NbLignesModifiees); -1 as there.
int64_t sql_NbLignesTrouvees();
// The literal of a text value, and of the current date, as the request
// builder writes them for the connected base (a statement built by hand
// takes values only so); false when the text is too long for a value.
bool sql_LitteralChaine(std::string_view valeur, std::string& out);
bool sql_LitteralDateCourante(std::string& out);
// The back end's last error text; "-1" while it has none.
const char* sql_ErreurBase();
// The last statement, or commit, that failed was sent and its answer did
// not come (the session was lost, or a time-out such as DelaiRequeteSql
// ended the wait): the server may have carried it out, and may still. Only
// what stands on its own is said so: a commit, or a statement outside a
// transaction (one inside goes with its lost session). The error text then
// starts with the text of Err_Sql_IssueInconnue. Cleared by the next
// statement, begin or commit, not by a rollback. Whoever would redo the work
// reads first what the database kept, with a locking read on a new
// connection (sql_LitNouvelleConnexionPrepa): it waits for that session's
// statement to end.
bool sql_IssueInconnue();
// The last statement that failed was refused by a unique key, and by
// nothing else: its transaction stands. Any other failure (a deadlock,
// which rolls the whole transaction back, a lost session) is not.
bool sql_CleEnDouble();
// The last statement that failed was a deadlock's victim: the server rolled
// its whole transaction back. Only work that began with that transaction
// may be done again, in a new one.
bool sql_Interblocage();
// The session of the last connect is lost: the server ended it (KILL, a
// restart, wait_timeout), or an answer did not come (a half-open
// connection, DelaiRequeteSql). The layer never reconnects by itself:
// nothing more can run until the next sql_Connecte, which clears it. The
// back end said so once in the error log and asked the program to end with
// a failure status (termine_en_echec), so that it is started again with a
// new session: a service never stays alive refusing work.
bool sql_SessionPerdue();
// "ERR_REZI :" and the localized text of a code's key, in a static buffer
// that the next call overwrites.
const char* sql_TexteErreur(int code);
// 1-based position of pattern in text at or after index debut; 0 if absent.
int sql_PositionChaine(const char* texte, int debut, const char* motif);

// ---------------------------------------------------------------- requests

// Takes a slot for a request and records its frame: kind, distinct (SELECT:
// 0 or 1), row limit (0 none; never negative for SELECT/UPDATE/DELETE), lock
// (SELECT: 0, 1 shared, 2 exclusive), comma-separated table list (up to six
// for a SELECT, one otherwise). Writes the slot number to *slot.
// MySQL/Oracle take the first free slot; SQL Server gives a SELECT the first
// free slot of 2..10 and every change slot 1 (refused while it is taken).
int sql_PrepaReq(int type, int distinct, int limite, int verrou, const char* tables, int* slot);
// Frees a slot (releasing its result when it ran); other numbers ignored.
int sql_LibereReq(int slot);

// Values of an INSERT or UPDATE.
int sql_ValInt(int slot, const char* colonne, int valeur);
int sql_ValChaine(int slot, const char* colonne, const char* valeur);
int sql_ValChaine(int slot, const char* colonne, std::string_view valeur);
int sql_ValDateCourante(int slot, const char* colonne);
// date: an Horodate YYYYMMDDhhmmss, a shorter prefix of one, or DD/MM/YYYY hh:mm:ss.
int sql_ValDate(int slot, const char* colonne, const char* date);
// NULL value of an INSERT or UPDATE.
int sql_ValNull(int slot, const char* colonne);

// Items of a SELECT; table is the 1-based place in the table list.
int sql_ColSelect(int slot, int table, const char* colonne);
int sql_ColCount(int slot);
int sql_ColMinMax(int slot, int table, const char* colonne, int quoi);

// Conditions of a SELECT, UPDATE or DELETE, joined by AND (op: SQL_OP_...).
int sql_WhereInt(int slot, int table, int op, const char* colonne, int valeur);
int sql_WhereChaine(int slot, int table, int op, const char* colonne, const char* valeur);
int sql_WhereChaine(int slot, int table, int op, const char* colonne, std::string_view valeur);
int sql_WhereDate(int slot, int table, int op, const char* colonne, const char* date);
int sql_WhereNull(int slot, int table, const char* colonne);
// column IN (v1,...,vn); nb must be at least 1 (Err_Sql_Liste).
int sql_WhereListe(int slot, int table, const char* colonne, const int* valeurs, int nb);
// SELECT only: equality of two columns.
int sql_Jointure(int slot, int table_a, const char* colonne_a, int table_b, const char* colonne_b);
// ORDER BY (SELECT, UPDATE, DELETE) and GROUP BY (SELECT); descendant 1 adds DESC.
int sql_Order(int slot, int table, const char* colonne, int descendant);
int sql_GroupBy(int slot, int table, const char* colonne, int descendant);

// Writes the whole statement (done once; sql_ExecPrepa does it when needed).
int sql_TermineReq(int slot);
// The statement text of a slot as it stands ("" for a free slot).
const char* sql_TexteRequete(int slot);

// Runs the request and, for a SELECT, fetches a row: 0 a row is current (the
// slot stays taken) or the change ran (slot freed); 2 no (more) rows (slot
// freed); 1 failure. Call again for each further row.
int sql_ExecPrepa(int slot);

// Column (1-based, order of the selected items) of the current row.
// A value longer than the caller's buffer is a failure (Err_Sql_Lecture with
// the text of -69); the buffer then holds the cut value.
int sql_LitChaine(int slot, int colonne, char* out, size_t taille);
template <size_t N>
int sql_LitChaine(int slot, int colonne, char (&out)[N]) {
  return sql_LitChaine(slot, colonne, out, N);
}
int sql_LitChaine(int slot, int colonne, std::string& out);
// Decimal integer (leading blanks, optional sign, digits; no digit gives 0).
int sql_LitInt(int slot, int colonne, int* valeur);
// Date column as an Horodate YYYYMMDDhhmmss; empty (and success) for an
// empty value or one starting with "0".
int sql_LitDate(int slot, int colonne, char* out, size_t taille);
template <size_t N>
int sql_LitDate(int slot, int colonne, char (&out)[N]) {
  return sql_LitDate(slot, colonne, out, N);
}
int sql_LitDate(int slot, int colonne, std::string& out);

// sql_DerniereCle of the slot on which an INSERT ran (valid after the slot
// was freed by sql_ExecPrepa). A key <= 0 is no key: the layer's last error
// says so (Err_Sql_Cle) and the caller treats the INSERT as failed.
int64_t sql_DerniereCleReq(int slot);

// Transactions: 0 or 1 (Err_Sql_Transact / Err_Sql_Commit); cancel is always 0.
int sql_DebutTransaction();
int sql_ValideTransaction();
int sql_AnnuleTransaction();
// Savepoint of the open transaction, and the return to it: what was done
// since is undone, the transaction stays open. 0 or -1. The savepoint is
// written just before the next statement that may change a row (any but a
// SELECT): a return to it before that has nothing to undo and sends
// nothing. A savepoint that could not be written shows as the failure of
// that statement, and a return to it then gives -1.
int sql_PointReprise(const char* nom);
int sql_RetourPointReprise(const char* nom);

// Reads the one BLOB column selected by the request, at most its first max
// bytes: 0 read, 2 no row, 1 failure. The slot is freed.
int sql_LitBlobMemPrepa(int slot, int max, void* octets, int* taille);
// The same into the file at chemin opened with mode letter ('E', 'A'...):
// 0 written, 2 no row, 3 file error, 1 other failure.
int sql_LitBlobFicPrepa(int slot, const char* chemin, char mode, int64_t* taille);
// Completes an INSERT prepared with its other values with one BLOB column
// filled from a file (bound as a parameter, read in 1 MiB pieces) and runs
// it: 0 done, 3 file error, 1 other failure (a value above the server's
// packet limit included: no row is written). The slot is freed.
int sql_EcritBlobFicPrepa(int slot, const char* chemin, const char* colonne);

// Runs a prepared SELECT on a connection made for it alone (the text of the
// last sql_Connecte, time-outs included) and closed after, and reads the
// first selected column of its first row: 0 read, 2 no row, 1 failure
// (Err_Sql_Execution and the back end's text). The slot is freed. With an
// exclusive lock (Oracle: then without a row limit) it settles a statement
// of unknown outcome: it waits for the session that sent it, whose
// connection is gone, to end its work.
int sql_LitNouvelleConnexionPrepa(int slot, std::string& valeur);

// The last-error text of the request level.
const char* sql_DerniereErreur();

// ---------------------------------------------------------------- orchestrator additions

// Number of rows of the result held by a raw slot (after sql_ExecReq):
// 0 with *nb written, or a negative code (-9 slot, -5 no result, -80 type).
int sql_NbLignes(int slot, int* nb, const char* sql);
// 0 the table exists, 2 it does not, 1 failure (Err_Sql_TableExiste and the
// back end's text in sql_DerniereErreur). On MySQL the name is a LIKE
// pattern: "_" and "%" match any character.
int sql_TableExiste(const char* table);

// ---------------------------------------------------------------- configuration stamp

// VERSION_CONFIG.VCF_VERSION of row 1: it grows with every write to a
// configuration table that a service keeps between its passes, so that
// a service that read the same value before need not read them again. -1
// when it cannot be read (the table or its row missing included); the
// caller then keeps nothing.
int64_t version_configuration();
