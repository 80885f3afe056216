// The PROCESSUS row of a service that uses the database: registration at
// start (VIZIVERO present, own row found, version and start date written),
// end date at stop, and the closing of the connection.
//
// Every failure writes one error-log line under the caller's module name
// (the request layer's last error as the detail) before returning.
#pragma once

#include <cstddef>
#include <string>

// Longest PRO_VERSION value.
inline constexpr std::size_t PROCESSUS_TAILLE_VERSION = 11;

// Opens the database connection of a service whose configuration is read:
// sql_Init, then sql_Connecte with config_connexion(). 0, or -1 after one
// line Err_Daru_Base under module (the server's text, or the SQL layer's for
// its own codes). The database type is the caller's to fix first.
int connecte_service(const char* module);

// The stop of a service: PRO_DATE_END of its row (fin_processus_service, a
// failure logged), then sql_inline_Deconnecte.
void arrete_service(const char* module, const std::string& nom);

// Reads the first VIZIVERO row and the PROCESSUS row whose PRO_NOM is nom,
// takes the service's lock (verrou_service, named as the row is: a second
// instance refuses to start, under whatever letter case the database finds
// the row), rewrites PRO_VERSION when it differs from version and sets
// PRO_DATE_START to now. 0, or -1: a missing VIZIVERO row or PROCESSUS row gives
// Err_Fct_Config (detail "Table ViziVero", or the name), other failures the
// Err_Sql_ key of the failing step.
int enreg_processus_service(const char* module, const std::string& nom, const char* version);

// One instance per service: takes the database server's named lock of the
// service nom (named after the service and the database; held as long as
// the connection lives). 0 held; 1 another process holds it (one line
// Err_Fct_DejaLance, detail: the name); -1 failure (Err_Sql_ExecReq, with the
// server's text). On SQL Server an application lock of the session, on
// Oracle a user lock (DBMS_LOCK), on MySQL GET_LOCK.
// MySQL: a lock found held by the session of a run of the service of
// PROCESSUS row ligne (empty: nom) that is gone (noted in the row by
// demarre_processus_service on this host, its process ended) has that
// session ended and is taken; otherwise the line's detail says which
// session holds it and what to do.
int verrou_service(const char* module, const std::string& nom, const std::string& ligne = {});
// The same without the line: 0 held, 1 held elsewhere (explication: why it
// was not taken back and what to do, empty when not said), -1 failure.
int prend_verrou_instance(const char* module, const std::string& nom, const std::string& ligne,
                          std::string& explication);
// This machine and process namespace, as a run's own lock names them: its
// installation id (kept across reboots) and the pid namespace's link.
std::string identite_machine();
// The statement that takes the lock on a database type (SQL_BASE_...),
// waiting at most attente_s seconds for another session to give it back.
std::string texte_verrou_service(int type, const std::string& nom, int attente_s = 0);
// The same without the line of a lock held elsewhere (a service that says
// so in its own words): 0 held, 1 held by another process (still after
// attente_s seconds), -1 failure (Err_Sql_ExecReq).
int prend_verrou_service(const char* module, const std::string& nom, int attente_s = 0);

// Gives back a lock taken by prend_verrou_service on this connection:
// the statement by database type, and its run (0, or -1 after a line
// Err_Sql_ExecReq with the server's text).
std::string texte_libere_verrou_service(int type, const std::string& nom);
int libere_verrou_service(const char* module, const std::string& nom);

// The writes of the registration, for a service that reads its own row:
// rewrites PRO_VERSION of the row whose PRO_NOM is nom when version_lue (the
// stored value, compared cut to PROCESSUS_TAILLE_VERSION) differs from
// version, then sets PRO_DATE_START to now; the lock of verrou_service is
// taken first, and on MySQL the run is noted in the row (PRO_HOTE, PRO_PID,
// PRO_CONNEXION) with a lock of its own. 0, or -1 after a line under the
// Err_Sql_ key of the failing step.
int demarre_processus_service(const char* module, const std::string& nom, std::string version_lue,
                              const char* version);

// Sets PRO_DATE_END of the PROCESSUS row whose PRO_NOM is nom to now. 0, or
// -1 at once when the session is lost (sql_SessionPerdue said it), or -1
// after a line under Err_Sql_PrepaUpdate, Err_Sql_Where,
// Err_Sql_DateUpdate or Err_Sql_ExecReq.
int fin_processus_service(const char* module, const std::string& nom);

// Closes the process's database connection (the services that use it open
// no transaction of their own). 0, or -7 after a line under
// Err_Sql_Deconnexion with the module name "sql_inline_Deconnecte".
int sql_inline_Deconnecte();
