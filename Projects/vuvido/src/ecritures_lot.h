// Writes of a routing batch kept back and sent together: the tracking rows
// it inserts (one INSERT of several rows for the rows of the same columns)
// and the marks of its handled result rows (one UPDATE per result table).
// They are sent before any request of the orchestrator that names one of
// their tables (ReqSql::prepare), before a savepoint and before the
// commit, so that within the batch's transaction every request sees them
// as if they had run at once; a rollback drops them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class ReqSql;

// Keeps writes back from now until envoie_ecritures or abandonne_ecritures
// (a transaction must be open).
void garde_ecritures();
// True while writes are kept back.
bool ecritures_gardees();
// Sends every write kept back and goes on keeping them. 0, or -1 after
// logging (the transaction must then be rolled back: echec_ecritures()
// stays true until the next garde_ecritures).
int envoie_ecritures();
// Sends what is kept back when it touches one of the tables (a comma-
// separated list, as ReqSql::prepare takes). 0 or -1 as envoie_ecritures.
int envoie_ecritures_tables(const char* tables);
// Drops what is kept back and keeps nothing more (rollback, end of batch).
void abandonne_ecritures();
// A sending of kept-back writes failed since garde_ecritures.
bool echec_ecritures();
// The routing of another result row begins: its writes keep their order.
void nouvelle_ligne_ecritures();
// Keeps back the INSERT built in r into table (the request is ended and its
// slot freed). 0, or -1 after logging.
int garde_insertion(const char* module, ReqSql& r, const std::string& table);
// Keeps back the mark of a handled result row (see sortie_traitee).
void garde_marque(const std::string& table, int32_t s_id, int32_t type_num, int32_t numero,
                  int32_t afx_id);
// Keeps back the rewrite of the numbering state etn_id (progress, state,
// label, today's date and day count), limited to the row while it holds
// that customer's number of that kind: the states of a sending go by one
// UPDATE. When it finds fewer rows than it names (a key that no longer
// holds its number), the sending fails as a refused one does, and the batch
// is routed again with each write sent at once, which looks the number up.
// 0, or -1 when the label has no literal (nothing kept: write it at once).
int garde_etat_numero(int32_t etn_id, int32_t clt_id, int32_t type, int32_t numero, int32_t progression,
                      int32_t etat, const std::string& libel, int32_t nb_jours);
// Counters of NUMERO read under their row lock in the batch: the next
// number of the customer's counter column, taken from memory while the
// batch holds the lock, the counter's new value written when the batch's
// writes are sent. compteur_suivant: true and *valeur the number to give
// (the counter then counts it) when the batch holds the counter.
bool compteur_suivant(int32_t clt_id, const std::string& colonne, int32_t* valeur);
// The counter as just read under its lock: num_id its row, valeur the
// number given; the counter's value after it is kept back.
void garde_compteur(int32_t clt_id, const std::string& colonne, int32_t num_id, int32_t valeur);
// Writes kept back (tests).
int nb_ecritures_gardees();

// Values of earlier steps' rows read ahead for the batch's work orders
// (macros that name a value written for the same number): a column of
// the rows of one table, step, customer and numbering kind, by number,
// each the value of the number's last row (nullopt: the number has no
// row). They live while writes are kept back, and a table's are forgotten
// as soon as the orchestrator writes to it or returns to a savepoint, so
// that a value read ahead is always the one the batch's transaction would
// read now.
struct CleLecture {
  std::string table;  // upper case
  std::string colonne;
  int32_t clt_id, afx_id, type_num;
  auto operator<=>(const CleLecture&) const = default;
};
// True when values may be read ahead in this batch: its transaction reads
// one snapshot (MySQL or MariaDB at REPEATABLE READ), so that a value read
// earlier is the one it reads now but for its own writes, which forget it.
// At READ COMMITTED, as on SQL Server's reads without locks (they read
// others' changes at once, on a connection of their own), another engine's
// commit shows at the next read: each value is then read when asked. The
// server is asked once per batch; when it cannot say, nothing is read ahead.
bool lecture_en_avance_permise();
// True when the number's value was read ahead (*valeur set).
bool valeur_lue(const CleLecture& cle, int32_t numero, std::optional<std::string>* valeur);
// Keeps the value read for a number (nothing when writes are not kept back).
void garde_valeur_lue(const CleLecture& cle, int32_t numero, std::optional<std::string> valeur);
// The orchestrator writes to these tables (a comma-separated list, as
// ReqSql::prepare takes; null: to any table): their values read ahead go.
void oublie_valeurs_lues(const char* tables);
