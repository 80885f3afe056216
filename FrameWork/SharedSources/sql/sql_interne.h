// Inside of the SQL layer: the back-end contract, the dialect helpers and the
// hooks the layer's own tests use. Not for callers of the layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql.h"

// One back end per database type. Every result is a CodeErreurSql value.
class BackEndSql {
 public:
  virtual ~BackEndSql() = default;

  virtual int Init() = 0;
  virtual int Connecte(const SqlConnexion& c) = 0;
  virtual int Deconnecte() = 0;
  virtual int ExecReq(int slot, std::string_view sql) = 0;
  virtual int ExecReqBinaire(std::string_view sql) = 0;
  // Runs sql, which holds exactly one parameter marker, with the marker bound
  // to the taille bytes read from the descriptor fichier. -70 when the file
  // falls short, -22 when the statement is refused.
  virtual int ExecReqBlobFic(std::string_view sql, int fichier, int64_t taille) = 0;
  virtual int FermeReq(int slot) = 0;
  virtual int Suivant(int slot) = 0;
  // Value of a column of the current row (NULL reads as empty); valeur stays
  // valid until the next call on the slot.
  virtual int LitColonne(int slot, int colonne, std::string_view& valeur) = 0;
  virtual int LitColonneNom(int slot, const char* nom, std::string_view& valeur) = 0;
  virtual int LitBlobMem(std::string_view select, int max, void* octets, int* taille) = 0;
  virtual int LitBlobFic(std::string_view select, int fichier, int64_t* taille) = 0;
  virtual int Transact() = 0;
  virtual int Commit() = 0;
  virtual int RollBack() = 0;
  virtual int64_t DerniereCle(int slot) = 0;
  virtual int64_t NbLignesModifiees() = 0;
  // Rows the last UPDATE found, changed or not: the count the other bases
  // give for a change.
  virtual int64_t NbLignesTrouvees() { return NbLignesModifiees(); }
  virtual const char* ErreurBase() = 0;
  virtual int ProchaineCle(const char* table, std::string& colonne, int64_t& valeur) = 0;
  virtual int NbLignes(int slot, int* nb, const char* sql) = 0;
  // 0 the table exists, 10 it does not, negative on failure.
  virtual int TableExiste(const char* table) = 0;
  // The last statement or commit sent changed what a later one may redo and
  // its answer did not come (see sql_IssueInconnue). Cleared by the next
  // statement, begin or commit.
  virtual bool IssueInconnue() const { return false; }
  // The last failure was a unique key refusing the row (see sql_CleEnDouble).
  virtual bool CleEnDouble() const { return false; }
  // The last failure was a deadlock (see sql_Interblocage).
  virtual bool Interblocage() const { return false; }
  // The session of the last connect is lost (see sql_SessionPerdue).
  virtual bool SessionPerdue() const { return false; }
  // Runs select on a connection made for it alone with the text of the last
  // connect, closed after: 0 with the first column of the first row in
  // valeur, 10 no row, negative on failure (error text kept).
  virtual int LitNouvelleConnexion(std::string_view, std::string&) { return SQL_ERR_DBTYPE; }
};

// Called by a back end once, when it finds the session of its last connect
// lost: one error-log line with the server's text, then the program is
// asked to end with a failure status (termine_en_echec of the service
// shell), so that its unit or the services manager starts it again. Nothing
// said nor asked when a stop was asked first: the loss is the stop's.
void sql_NoteSessionPerdue(std::string_view texte);

// Replaces the back end of a database type (tests; later back ends).
void sql_InstalleBackEnd(int type, std::unique_ptr<BackEndSql> back_end);
// The back end of a type, or null for an unknown type.
BackEndSql* sql_BackEnd(int type);

// Writes the savepoints set since the last change (sql_PointReprise): done
// before every statement that may change a row. 0 or the back end's code.
int sql_PosePoints();
// Forgets the savepoints not written (a transaction ends).
void sql_OubliePoints();

// Disconnects and drops every back end, forgets the fixed type (tests).
void sql_RazBackEnds();

std::unique_ptr<BackEndSql> sql_CreeBackEndMysql();
// SQL Server (type 2) or Oracle (type 3) back end over ODBC.
std::unique_ptr<BackEndSql> sql_CreeBackEndOdbc(int type);

// Texts of the ODBC back ends. The connection text: host "{driver}server"
// gives DRIVER={driver} and the server (SQL Server: SERVER=, PORT=,
// DATABASE=; Oracle: DBQ=//server/database, or DBQ=database without braces),
// then UID= and PWD= (in braces when they hold ";", "{", "}" or "=").
std::string sql_TexteConnexionOdbc(int type, const SqlConnexion& c);
// The count of a statement's rows: lock clauses and ORDER BY removed (any
// case), wrapped in a derived table of the dialect.
std::string sql_TexteNbLignesOdbc(int type, std::string_view sql);
// The table test, with one bound parameter: the table name.
const char* sql_TexteTableExisteOdbc(int type);

// SQL trace file of the ODBC back ends (SQLTrace of the configuration):
// <RepLog>/<program>-sql.log, the previous one kept as ...-sql.log.save.
// Made once per process by the back end's initialisation (the previous
// run's file set aside), closed by its disconnect and continued by a later
// connect; no failure of the trace reaches a caller.
void sql_OuvreTrace();
// The trace file is written (SQLTrace set and the file open).
bool sql_TraceActive();
void sql_FermeTrace();
// "dd/mm/yyyy hh:mm:ss stmt=n context=c", then "\n\t" and the detail.
void sql_EcritTrace(int requete, const char* contexte, std::string_view detail);
// The same with " exception=\n\t" and the kit's message.
void sql_EcritTraceException(int requete, const char* contexte, std::string_view message);
// Closes the trace and forgets that it was opened (tests).
void sql_RazTrace();
// A column that holds a password or a PIN (PWD, MOTPASSE, MDP, PASSWORD,
// CODEPORT...).
bool sql_ColonneSecrete(std::string_view nom);
// Secrets known from the configuration, masked in the trace wherever they
// appear: the dictionary parameters (PNY_ID) whose name is secret, and the
// values held for them. Values written for such a parameter are noted too.
void sql_NoteParametreSecret(long long pny_id);
void sql_NoteValeurSecrete(std::string_view valeur);
bool sql_ValeurSecrete(std::string_view valeur);
void sql_OublieSecrets();
// The statements that read those secrets from the configuration.
std::vector<std::string> sql_RequetesSecrets();
// "NAME=value, ..." of a fetched row, its secrets written "<non affiche>".
std::string sql_LigneTrace(const std::vector<std::string>& noms, const std::vector<std::string>& valeurs);
// A statement or connection text with its secrets written "<non affiche>":
// PWD= of a connection text, the literals given to password columns
// (INSERT column lists, SET lists, conditions), the values of a secret
// parameter and any literal equal to a known secret. type: the dialect
// the text is written in (only MySQL's literals hold backslash escapes).
std::string sql_MasqueSecrets(std::string_view sql, int type);
// The database's error text for sql, which may quote it, with the secrets
// sql_MasqueSecrets hides in sql (and any known secret) written
// "<non affiche>", also where the quote ends inside one.
std::string sql_MasqueErreur(std::string_view message, std::string_view sql, int type);

// Time-outs of the MySQL connection, in seconds (tests shorten them); a
// read or write time-out of 0 is sql_DelaiRequete().
struct SqlDelaisMysql {
  int connexion = 10;
  int lecture = 0;
  int ecriture = 0;
};
void sql_FixeDelaisMysql(const SqlDelaisMysql& d);
// Tests: the statement each new MySQL session runs first, in place of the
// layer's choice of SQL modes (nullptr gives it back).
void sql_FixeCommandeConnexionMysql(const char* commande);

// How long a request may wait for the server, in seconds, whatever the kind
// of database: the configuration's DelaiRequeteSql, else 300. A dead or
// silent server then ends the statement with an error instead of holding
// the program.
int sql_DelaiRequete();
// Sets that time (tests: a silent server in seconds); 0 gives the
// configuration's back.
void sql_FixeDelaiRequete(int secondes);

// Once the program is asked to stop, a statement still waits for the server
// at most this many seconds more; its wait is then cut, as a lost session.
inline constexpr int SQL_DELAI_APRES_ARRET = 5;

// Slow-statement record of the MySQL back end: appends to "trace_req.txt" in
// the current directory when duree (tenths of a second) is over 100.
void sql_TraceRequeteLente(int64_t duree, std::string_view sql);

// Dialect helpers (type: SQL_BASE_...). The literal of a text value and of a
// date text; false when the quoted form would not fit SQL_TAILLE_VALEUR.
bool sql_LitteralTexte(int type, std::string_view valeur, std::string& out);
bool sql_LitteralDate(int type, const char* date, std::string& out);
// "YYYY-MM-DD hh:mm:ss" from an Horodate, a prefix of one or DD/MM/YYYY hh:mm:ss.
std::string sql_DateDeveloppee(const char* date);
