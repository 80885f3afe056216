// Request builder: ten request slots, the statement text of each in the
// dialect of the database type, running, fetching and reading columns.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "chaines.h"
#include "fichier.h"
#include "horodate.h"
#include "sql_interne.h"
#include "vavivov.h"

namespace {

// One request slot. requete holds the verb with its columns, and condition holds the WHERE clause,
// or the VALUES list of an INSERT. The texts stay apart until assemble joins them into requete,
// because calls may add columns, conditions and order in mixed turns.
struct RequeteSql {
  int utilise = 0;
  int assemble = 0;
  int execute = 0;
  int type = 0;
  int distinct = 0;
  int limite = 0;
  int verrou = 0;
  int nb_tables = 0;
  std::array<std::string, SQL_NB_TABLES> tables;
  std::string requete;
  std::string condition;
  std::string groupe;
  std::string ordre;

  // Room is reserved up front to the same limits that ajoute and ajoute_condition enforce, so
  // adding pieces within them needs no new allocation.
  RequeteSql() {
    requete.reserve(SQL_TAILLE_REQUETE);
    condition.reserve(SQL_TAILLE_CONDITION);
    groupe.reserve(SQL_TAILLE_GROUPE);
    ordre.reserve(SQL_TAILLE_ORDRE);
  }

  // Only forgets the texts and flags. A request that has been executed must go through libere,
  // which closes it first.
  void vide() {
    utilise = assemble = execute = type = distinct = limite = verrou = nb_tables = 0;
    for (auto& t : tables) t.clear();
    requete.clear();
    condition.clear();
    groupe.clear();
    ordre.clear();
  }
};

struct EtatRequetes {
  // Index 0 is no valid slot: ouverte and sql_LibereReq accept 1 to SQL_NB_REQUETES, hence the
  // extra element.
  std::array<RequeteSql, SQL_NB_REQUETES + 1> req;  // 1..10
  std::string derniere_erreur;
  // Kept apart from morceau because ajoute_valeur clears morceau while it still has to read the
  // value held here.
  std::string litteral;  // the value being written
  std::string morceau;   // the piece being added
  EtatRequetes() {
    derniere_erreur.reserve(SQL_TAILLE_ERREUR);
    litteral.reserve(SQL_TAILLE_VALEUR + 64);
    morceau.reserve(SQL_TAILLE_VALEUR + 256);
  }
};

// Built at first use, then shared by every request. The two work strings hold their content only
// within one call, as the next adding call overwrites them.
EtatRequetes& etat() {
  static EtatRequetes e;
  return e;
}

// ---------------------------------------------------------------- errors and slots

void erreur(const char* cle, std::string_view detail = {}) {
  std::string& t = etat().derniere_erreur;
  // The text found for the key comes first and the detail after it, so when the total passes
  // SQL_TAILLE_ERREUR it is the end of the detail that is lost.
  t = TexteLocal(cle);
  t.append(detail);
  if (t.size() > SQL_TAILLE_ERREUR) t.resize(SQL_TAILLE_ERREUR);
}

// Gives null both for a number out of range and for a slot not in use, so callers treat the two
// alike.
RequeteSql* ouverte(int slot) {
  if (slot < 1 || slot > SQL_NB_REQUETES) return nullptr;
  RequeteSql& r = etat().req[slot];
  return r.utilise ? &r : nullptr;
}

// The slot number must already be in range, as it is used as an index unchecked. The close comes
// before vide, which resets the execute flag that tells whether there is anything to close.
void libere(int slot) {
  RequeteSql& r = etat().req[slot];
  if (r.utilise && r.execute) sql_FermeReq(slot);
  r.vide();
}

// Writes the message, frees the slot, returns 1.
int echec(int slot, const char* cle, std::string_view detail = {}) {
  // The detail is copied into the message before the slot is closed, so a view of text that
  // closing would change is still read intact.
  erreur(cle, detail);
  libere(slot);
  return 1;
}

// The dialect in use, or 0 for a type the layer does not know.
int dialecte() {
  // The range test relies on the known types having consecutive numbers from SQL_BASE_MYSQL to
  // SQL_BASE_ORACLE.
  const int t = sql_TypeBase();
  return t >= SQL_BASE_MYSQL && t <= SQL_BASE_ORACLE ? t : 0;
}

// Turns a request type into one bit, so that a set of allowed types fits in an int that debut
// tests with a single &.
constexpr int bit(int kind) { return 1 << kind; }
constexpr int VALEURS = bit(SQL_INSERT) | bit(SQL_UPDATE);
constexpr int ELEMENTS = bit(SQL_SELECT);
constexpr int CONDITIONS = bit(SQL_SELECT) | bit(SQL_UPDATE) | bit(SQL_DELETE);

// Common start of every adding call: 0 with r and type set, else 1 (message
// written; an open slot of the wrong kind is freed).
int debut(int slot, int sortes, RequeteSql*& r, int& type) {
  // An unknown database type is refused before the slot is looked at, so in that case an open slot
  // stays open.
  type = dialecte();
  if (!type) {
    erreur("Err_Sql_DBType");
    return 1;
  }
  r = ouverte(slot);
  if (!r) {
    erreur("Err_Sql_ReqNoOpen");
    return 1;
  }
  // A call that does not suit the request type ends the request: its slot is freed and later calls
  // on it find it closed.
  if (!(sortes & bit(r->type))) return echec(slot, "Err_Sql_Incompatible");
  return 0;
}

// Appends piece to one of the slot's texts within its capacity; on overflow
// the request fails as a whole rather than run cut.
bool ajoute(std::string& texte, size_t capacite, std::string_view piece) {
  // The size is tested before anything is appended, so a refused piece leaves the text as it was.
  if (texte.size() + piece.size() > capacite) return false;
  texte.append(piece);
  return true;
}

int trop_long(int slot, const char* quoi) { return echec(slot, "Err_Sql_TropLong", quoi); }

// Alias of a table: T0..T5; false for a number outside the table list.
bool alias(const RequeteSql& r, int table, std::string& out) {
  // Callers number tables from 1 while aliases start at T0, so table 2 of a join gives "T1". On a
  // bad number, out is left untouched.
  if (table < 1 || table > r.nb_tables) return false;
  out += 'T';
  // A single character carries the number, which holds only while a request has at most ten
  // tables.
  out += static_cast<char>('0' + table - 1);
  return true;
}

// The position in each table is the operator code, so both must follow the order of the SQL_OP
// codes. op is not checked here; condition_valeur does that beforehand. The SQL Server words carry
// their own leading space because condition_valeur adds none for that dialect.
const char* texte_operateur(int type, int op) {
  static const char* const standard[] = {"", "=", "!=", ">", "<", ">=", "<=", "IN", "LIKE"};
  static const char* const mssql[] = {"", "=", "!=", ">", "<", ">=", "<=", " IN", " LIKE"};
  return type == SQL_BASE_MSSQL ? mssql[op] : standard[op];
}

// Column of a condition: "Tn.col" in a SELECT, the bare column otherwise.
// False for a bad table number in a SELECT.
bool colonne_condition(const RequeteSql& r, int table, const char* colonne, std::string& out) {
  // Only a SELECT declares aliases in its FROM clause. UPDATE and DELETE name a single table
  // without one, so there the table number is ignored.
  if (r.type == SQL_SELECT) {
    if (!alias(r, table, out)) return false;
    out += '.';
  }
  out += colonne;
  return true;
}

int ajoute_condition(int slot, RequeteSql& r, const std::string& cond) {
  std::string& c = r.condition;
  // The first condition opens the clause and later ones join it with AND; there is no OR. Two
  // calls give " WHERE T0.A = 1 AND T0.B = 2".
  const char* joint = c.empty() ? " WHERE " : " AND ";
  // Joint and condition are measured together, so the clause cannot end on a dangling " AND ".
  if (c.size() + std::strlen(joint) + cond.size() > SQL_TAILLE_CONDITION)
    return trop_long(slot, "WHERE");
  c += joint;
  c += cond;
  return 0;
}

// ---------------------------------------------------------------- values

// Adds a column and its value (already written in the dialect). entier: the
// first value of an INSERT opens with " VALUES (" (integers, NULL) rather
// than "VALUES (". commun: the NULL form, written alike in every dialect.
int ajoute_valeur(int slot, RequeteSql& r, int type, const char* colonne, std::string_view v,
                  bool entier, bool commun = false) {
  // v must not be a view of morceau, which is emptied here before v is read.
  std::string& m = etat().morceau;
  m.clear();
  if (r.type == SQL_INSERT) {
    // An INSERT grows two lists side by side. With A=1 then B=2, requete becomes "INSERT INTO T
    // (A,B" and condition " VALUES (1,2". Both brackets stay open until assemble, or the BLOB
    // insert, closes them.
    if (r.requete.empty()) {
      m += (type == SQL_BASE_MSSQL && !commun) ? "INSERT " : "INSERT INTO ";
      m += r.tables[0];
      m += " (";
    } else {
      m += ',';
    }
    m += colonne;
    if (!ajoute(r.requete, SQL_TAILLE_REQUETE, m)) return trop_long(slot, "INSERT");
    m.clear();
    if (r.condition.empty())
      m += entier ? " VALUES (" : "VALUES (";
    else
      m += ',';
    m += v;
    // If this second list overflows, the column is already in the first one. Freeing the slot
    // keeps the uneven pair from being run.
    if (!ajoute(r.condition, SQL_TAILLE_CONDITION, m)) return trop_long(slot, "VALUES");
    return 0;
  }
  // UPDATE
  if (r.requete.empty()) {
    m += "UPDATE";
    if (type == SQL_BASE_MSSQL && r.limite != 0 && !commun) {
      m += " TOP (";
      m += std::to_string(r.limite);
      m += ')';
    }
    m += ' ';
    m += r.tables[0];
    m += " SET ";
  } else {
    m += ',';
  }
  // Each pair goes straight into requete, giving "UPDATE T SET A=1,B=2", while the conditions wait
  // in their own text until assemble.
  m += colonne;
  m += '=';
  m += v;
  if (!ajoute(r.requete, SQL_TAILLE_REQUETE, m)) return trop_long(slot, "SET");
  return 0;
}

// ---------------------------------------------------------------- select items

// Verb and its options, written by the first selected item.
void prefixe_select(const RequeteSql& r, int type, std::string& m, bool aggregat) {
  // Oracle numbers rows before it sorts them, so the limit must apply outside the sorted query.
  // The bracket opened here is closed in assemble under the same test of type and limit; the two
  // must change together.
  if (type == SQL_BASE_ORACLE && r.limite != 0)
    m += "SELECT * from (SELECT";
  else
    m += "SELECT";
  if (r.distinct) m += (type == SQL_BASE_MYSQL && aggregat) ? " DISTINCT " : " DISTINCT";
  // Transact-SQL wants TOP after DISTINCT, as in "SELECT DISTINCT TOP 5", so the order of these
  // two tests matters.
  if (type == SQL_BASE_MSSQL && r.limite != 0) {
    m += " TOP ";
    m += std::to_string(r.limite);
  }
}

int ajoute_element(int slot, RequeteSql& r, const std::string& m) {
  if (!ajoute(r.requete, SQL_TAILLE_REQUETE, m)) return trop_long(slot, "SELECT");
  return 0;
}

// ---------------------------------------------------------------- assembling

int assemble(int slot, RequeteSql& r, int type) {
  // Collects what follows the text already in requete, so that one size check at the end covers
  // the whole tail.
  std::string& m = etat().morceau;
  m.clear();
  switch (r.type) {
    case SQL_SELECT:
      for (int i = 0; i < r.nb_tables; ++i) {
        m += i == 0 ? " FROM " : ",";
        m += r.tables[i];
        m += " T";
        m += static_cast<char>('0' + i);
        // SQL Server takes its locks as hints on each table, whereas MySQL takes one clause at the
        // end of the statement. Without a lock asked for, NOLOCK reads without waiting and may see
        // rows not yet committed.
        if (type == SQL_BASE_MSSQL) {
          m += r.verrou == SQL_VERROU_EXCLUSIF  ? " WITH (XLOCK, ROWLOCK)"
               : r.verrou == SQL_VERROU_PARTAGE ? " WITH (HOLDLOCK, ROWLOCK)"
                                                : " WITH (NOLOCK)";
        }
      }
      // SQL fixes this order of clauses, whatever the order in which the calls supplied them.
      m += r.condition;
      m += r.groupe;
      m += r.ordre;
      if (r.limite != 0) {
        if (type == SQL_BASE_MYSQL) {
          m += " LIMIT ";
          m += std::to_string(r.limite);
        } else if (type == SQL_BASE_ORACLE) {
          // Closes the subquery opened by prefixe_select. With a limit of 1 the whole reads
          // "SELECT * from (SELECT T0.A FROM X T0) where rownum<=1".
          m += ") where rownum<=";
          m += std::to_string(r.limite);
        }
      }
      // MySQL accepts the lock clause only after LIMIT, so this has to come last.
      if (type == SQL_BASE_MYSQL) {
        if (r.verrou == SQL_VERROU_EXCLUSIF) m += " FOR UPDATE";
        else if (r.verrou == SQL_VERROU_PARTAGE) m += " LOCK IN SHARE MODE";
      }
      break;
    case SQL_INSERT:
      if (type == SQL_BASE_ORACLE && r.nb_tables == 1) {
        // Oracle has no generated keys: the key column takes the next value
        // of the table's sequence.
        char colonne[128] = "";
        int64_t valeur = 0;
        // When no key is obtained, or no column name comes with it, the INSERT goes on without a
        // key column.
        if (sql_ProchaineCle(r.tables[0].c_str(), colonne, sizeof colonne, &valeur) == 0 &&
            colonne[0]) {
          const std::string v = std::to_string(valeur);
          if (!ajoute(r.requete, SQL_TAILLE_REQUETE, ",") ||
              !ajoute(r.requete, SQL_TAILLE_REQUETE, colonne) ||
              !ajoute(r.condition, SQL_TAILLE_CONDITION, ",") ||
              !ajoute(r.condition, SQL_TAILLE_CONDITION, v))
            return trop_long(slot, "INSERT");
        }
      }
      // Closes the column list, then condition brings the values, whose bracket is closed in turn.
      m += ')';
      m += r.condition;
      m += ')';
      break;
    case SQL_UPDATE:
    case SQL_DELETE:
      m += r.condition;
      if (r.limite != 0) {
        // MySQL wants ORDER BY before LIMIT; together they decide which rows are changed.
        if (type == SQL_BASE_MYSQL) {
          m += r.ordre;
          m += " LIMIT ";
          m += std::to_string(r.limite);
        } else if (type == SQL_BASE_ORACLE) {
          // The limit joins the conditions: never more rows than asked.
          m += r.condition.empty() ? " WHERE rownum<=" : " AND rownum<=";
          m += std::to_string(r.limite);
          m += r.ordre;
        } else {
          m += r.ordre;
          if (r.type == SQL_DELETE) {
            // DELETE TOP (n) FROM ...: the limit is kept, not dropped.
            const std::string debut = "DELETE TOP (" + std::to_string(r.limite) + ") FROM ";
            // 12 is the length of "DELETE FROM ", the text sql_PrepaReq wrote at the start. With a
            // limit of 5, "DELETE FROM T" becomes "DELETE TOP (5) FROM T". The new length is
            // tested before the replacement.
            if (r.requete.size() - 12 + debut.size() > SQL_TAILLE_REQUETE)
              return trop_long(slot, "DELETE");
            r.requete.replace(0, 12, debut);
          }
        }
      } else {
        m += r.ordre;
      }
      break;
  }
  if (!ajoute(r.requete, SQL_TAILLE_REQUETE, m)) return trop_long(slot, "SQL");
  // Marks the text as complete. Assembling again would add every clause a second time, so the
  // callers test this flag first.
  r.assemble = 1;
  return 0;
}

// Column value of the current row of an executed request; 0, else 1 with the
// slot freed.
int lit_valeur(int slot, int colonne, std::string_view& v) {
  // v is a view and not a copy, so each reading function copies or parses it before it returns.
  v = {};
  RequeteSql* r = ouverte(slot);
  if (!r) {
    erreur("Err_Sql_ReqNoOpen");
    return 1;
  }
  // Columns exist only once sql_ExecPrepa has run the request. Asking earlier frees the slot like
  // any other failure.
  if (!r->execute) return echec(slot, "Err_Sql_NoExecute");
  BackEndSql* b = sql_BackEnd(sql_TypeBase());
  const int rc = b ? b->LitColonne(slot, colonne, v) : SQL_ERR_DBTYPE;
  if (rc != 0) return echec(slot, "Err_Sql_Lecture", sql_TexteErreur(rc));
  return 0;
}

// A target too small counts as a failed read, so the request is closed and its other columns can
// no longer be read.
int trop_court(int slot) { return echec(slot, "Err_Sql_Lecture", sql_TexteErreur(SQL_ERR_BUFFER)); }

// Opens a request for a BLOB read: 0 with r set, else 1.
int prepare_blob(int slot, RequeteSql*& r) {
  // Only completes the text without running it. The slot stays open on success, and the caller
  // must take the text and free the slot.
  int type = 0;
  if (debut(slot, bit(SQL_SELECT), r, type) != 0) return 1;
  if (r->requete.empty()) return echec(slot, "Err_Sql_Incomplet");
  if (!r->assemble && assemble(slot, *r, type) != 0) return 1;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- set-up

int sql_Init() {
  for (auto& r : etat().req) r.vide();
  return sql_InitBase();
}

void sql_RazModule() {
  EtatRequetes& e = etat();
  // The slots are emptied without closing their requests one by one; the back ends are reset as a
  // whole just after.
  for (auto& r : e.req) r.vide();
  e.derniere_erreur.clear();
  sql_RazBackEnds();
}

// The pointer leads into the shared message, so it holds only until the next error or the next
// sql_PrepaReq changes that text.
const char* sql_DerniereErreur() { return etat().derniere_erreur.c_str(); }

// Before assembling, this shows just the verb and columns. A closed slot gives an empty text, not
// null.
const char* sql_TexteRequete(int slot) {
  RequeteSql* r = ouverte(slot);
  return r ? r->requete.c_str() : "";
}

// ---------------------------------------------------------------- preparing

int sql_PrepaReq(int type, int distinct, int limite, int verrou, const char* tables, int* slot) {
  const int d = dialecte();
  if (!d) {
    erreur("Err_Sql_DBType");
    return 1;
  }
  etat().derniere_erreur.clear();
  // On SQL Server the type decides which slots may be used, so an unknown type must be refused
  // before the choice below would take it for a change.
  if (d == SQL_BASE_MSSQL && (type < SQL_SELECT || type > SQL_DELETE)) {
    erreur("Err_Sql_Type");
    return 1;
  }
  int n = 0;
  if (d == SQL_BASE_MSSQL && type != SQL_SELECT) {
    // Every change of a service goes through slot 1, one at a time.
    if (!etat().req[1].utilise) n = 1;
  } else {
    // SQL Server searches from slot 2, since slot 1 is kept for changes; a long read therefore
    // cannot block an INSERT for want of a slot. The other dialects take the first free slot for
    // any type.
    for (int i = d == SQL_BASE_MSSQL ? 2 : 1; i <= SQL_NB_REQUETES && !n; ++i)
      if (!etat().req[i].utilise) n = i;
  }
  if (!n) {
    erreur("Err_Sql_NoReq");
    return 1;
  }
  RequeteSql& r = etat().req[n];
  r.vide();
  // Taken before the remaining checks, so that echec can free it if one of them fails.
  r.utilise = 1;
  switch (type) {
    case SQL_SELECT:
      if (distinct != 0 && distinct != 1) return echec(n, "Err_Sql_Distinct");
      [[fallthrough]];
    case SQL_UPDATE:
    case SQL_DELETE:
      if (limite < 0) return echec(n, "Err_Sql_Limit");
      break;
    // The limit is not checked for an INSERT, as nothing in its text uses it.
    case SQL_INSERT:
      break;
    default:
      return echec(n, "Err_Sql_Type");
  }
  if (type == SQL_SELECT && (verrou < 0 || verrou > 2)) return echec(n, "Err_Sql_Lock");
  r.type = type;
  r.distinct = type == SQL_SELECT ? distinct : 0;
  r.limite = limite;
  r.verrou = type == SQL_SELECT ? verrou : 0;
  // The order of the names fixes the table numbers used by later calls: "A,B" makes A table 1,
  // alias T0, and B table 2, alias T1.
  const std::vector<std::string> noms =
      STR_decoupe(std::string(tables ? tables : ""), 0, ",", false, SQL_NB_TABLES);
  if (noms.empty()) return echec(n, "Err_Sql_NoTable");
  if (noms.size() > 1 && type != SQL_SELECT) return echec(n, "Err_Sql_TropTable");
  for (size_t i = 0; i < noms.size(); ++i) {
    if (noms[i].empty()) return echec(n, "Err_Sql_NoTable");
    if (noms[i].size() > SQL_TAILLE_TABLE) return echec(n, "Err_Sql_TropLong", noms[i]);
    r.tables[i] = noms[i];
  }
  // Set once every name is accepted, because alias uses it as the upper bound for table numbers.
  r.nb_tables = static_cast<int>(noms.size());
  // A DELETE has no column to add, so its text starts here; left empty, it would be refused as
  // incomplete. assemble counts on this exact opening when it inserts a limit.
  if (type == SQL_DELETE) {
    r.requete = "DELETE FROM ";
    r.requete += r.tables[0];
  }
  // Written only on success, so after a failure the caller's variable keeps its old value.
  if (slot) *slot = n;
  return 0;
}

// Gives 0 even for a slot already free or out of range, so callers may call it after a failure
// that has freed the slot itself.
int sql_LibereReq(int slot) {
  if (slot >= 1 && slot <= SQL_NB_REQUETES) libere(slot);
  return 0;
}

// ---------------------------------------------------------------- values

int sql_ValInt(int slot, const char* colonne, int valeur) {
  RequeteSql* r;
  int type;
  if (debut(slot, VALEURS, r, type)) return 1;
  return ajoute_valeur(slot, *r, type, colonne ? colonne : "", std::to_string(valeur), true);
}

int sql_ValChaine(int slot, const char* colonne, std::string_view valeur) {
  RequeteSql* r;
  int type;
  if (debut(slot, VALEURS, r, type)) return 1;
  std::string& lit = etat().litteral;
  // A literal that cannot be written ends the request, with the column name in the message.
  if (!sql_LitteralTexte(type, valeur, lit)) return trop_long(slot, colonne ? colonne : "");
  return ajoute_valeur(slot, *r, type, colonne ? colonne : "", lit, false);
}

// A null pointer is written as an empty text and not as NULL; sql_ValNull is the call for that.
int sql_ValChaine(int slot, const char* colonne, const char* valeur) {
  return sql_ValChaine(slot, colonne, std::string_view(valeur ? valeur : ""));
}

int sql_ValDate(int slot, const char* colonne, const char* date) {
  RequeteSql* r;
  int type;
  if (debut(slot, VALEURS, r, type)) return 1;
  std::string& lit = etat().litteral;
  if (!sql_LitteralDate(type, date, lit)) return trop_long(slot, colonne ? colonne : "");
  return ajoute_valeur(slot, *r, type, colonne ? colonne : "", lit, false);
}

int sql_ValDateCourante(int slot, const char* colonne) {
  // The temporary text lives until the end of this statement, so its pointer stays valid
  // throughout the call.
  return sql_ValDate(slot, colonne, TPS_horodate().c_str());
}

int sql_ValNull(int slot, const char* colonne) {
  RequeteSql* r;
  int type;
  if (debut(slot, VALEURS, r, type)) return 1;
  return ajoute_valeur(slot, *r, type, colonne ? colonne : "", "NULL", true, true);
}

// ---------------------------------------------------------------- select items

int sql_ColSelect(int slot, int table, const char* colonne) {
  RequeteSql* r;
  int type;
  if (debut(slot, ELEMENTS, r, type)) return 1;
  std::string& m = etat().morceau;
  m.clear();
  // The first item writes the verb, so the distinct and limit options are settled from here on.
  // Later items only add a comma, such as ",T1.NOM".
  if (r->requete.empty()) {
    prefixe_select(*r, type, m, false);
    m += ' ';
  } else {
    m += ',';
  }
  // The piece is still in the work string at this point, so nothing of a bad item has reached
  // requete.
  if (!alias(*r, table, m)) return echec(slot, "Err_Sql_NumTable");
  m += '.';
  m += colonne ? colonne : "";
  return ajoute_element(slot, *r, m);
}

int sql_ColCount(int slot) {
  RequeteSql* r;
  int type;
  if (debut(slot, ELEMENTS, r, type)) return 1;
  std::string& m = etat().morceau;
  m.clear();
  if (r->requete.empty()) {
    prefixe_select(*r, type, m, false);
    m += " COUNT(*)";
  } else {
    m += ",COUNT(*)";
  }
  return ajoute_element(slot, *r, m);
}

int sql_ColMinMax(int slot, int table, const char* colonne, int quoi) {
  RequeteSql* r;
  int type;
  if (debut(slot, ELEMENTS, r, type)) return 1;
  // Tested before any text is built, since every other value would end up as MAX below.
  if (quoi != SQL_MIN && quoi != SQL_MAX) return echec(slot, "Err_Sql_Inconnu");
  std::string& m = etat().morceau;
  m.clear();
  if (r->requete.empty())
    prefixe_select(*r, type, m, true);
  else
    m += ',';
  m += quoi == SQL_MIN ? " MIN(" : " MAX(";
  if (!alias(*r, table, m)) return echec(slot, "Err_Sql_NumTable");
  m += '.';
  m += colonne ? colonne : "";
  m += ')';
  // SQL Server gives no name to the result of an aggregate, so one is supplied.
  if (type == SQL_BASE_MSSQL) m += " as NewColumn";
  return ajoute_element(slot, *r, m);
}

// ---------------------------------------------------------------- conditions

namespace {

// Condition "column op value" with the value already written.
int condition_valeur(int slot, int table, int op, const char* colonne, std::string_view v,
                     bool (*ecrit)(int, std::string_view, std::string&), bool texte) {
  RequeteSql* r;
  int type;
  if (debut(slot, CONDITIONS, r, type)) return 1;
  // Keeps op within the tables of texte_operateur, which indexes them unchecked.
  if (op < SQL_OP_EGAL || op > SQL_OP_LIKE) return echec(slot, "Err_Sql_Condition");
  std::string c;
  if (!colonne_condition(*r, table, colonne ? colonne : "", c)) return echec(slot, "Err_Sql_NumTable");
  if (texte && type == SQL_BASE_ORACLE && v.empty()) {
    // Oracle stores an empty text as NULL.
    c += " IS NULL";
    return ajoute_condition(slot, *r, c);
  }
  std::string& lit = etat().litteral;
  // The caller's function turns the raw value into a literal of the dialect, so one routine serves
  // integers, texts and dates.
  if (!ecrit(type, v, lit)) return trop_long(slot, colonne ? colonne : "");
  // SQL Server conditions are written tight, "T0.A=5", and the others spaced, "T0.A = 5".
  const bool espaces = type != SQL_BASE_MSSQL;
  if (espaces) c += ' ';
  c += texte_operateur(type, op);
  if (espaces) c += ' ';
  // IN gets its single value in brackets. Lists of several integers are built by sql_WhereListe.
  if (op == SQL_OP_IN) {
    c += '(';
    c += lit;
    c += ')';
  } else {
    c += lit;
  }
  return ajoute_condition(slot, *r, c);
}

// Digits read the same in every dialect, so the type is ignored.
bool ecrit_entier(int, std::string_view v, std::string& out) {
  out.assign(v);
  return true;
}

bool ecrit_texte(int type, std::string_view v, std::string& out) {
  return sql_LitteralTexte(type, v, out);
}

bool ecrit_date(int type, std::string_view v, std::string& out) {
  // A view need not end with a null character, which the pointer passed below requires, hence the
  // copy.
  const std::string d(v);
  return sql_LitteralDate(type, d.c_str(), out);
}

}  // namespace

int sql_WhereInt(int slot, int table, int op, const char* colonne, int valeur) {
  return condition_valeur(slot, table, op, colonne, std::to_string(valeur), ecrit_entier, false);
}

int sql_WhereChaine(int slot, int table, int op, const char* colonne, std::string_view valeur) {
  return condition_valeur(slot, table, op, colonne, valeur, ecrit_texte, true);
}

int sql_WhereChaine(int slot, int table, int op, const char* colonne, const char* valeur) {
  return sql_WhereChaine(slot, table, op, colonne, std::string_view(valeur ? valeur : ""));
}

// A null date is passed on as an empty text, because a view cannot be built from a null pointer.
int sql_WhereDate(int slot, int table, int op, const char* colonne, const char* date) {
  return condition_valeur(slot, table, op, colonne, date ? date : "", ecrit_date, false);
}

int sql_WhereNull(int slot, int table, const char* colonne) {
  RequeteSql* r;
  int type;
  if (debut(slot, CONDITIONS, r, type)) return 1;
  std::string c;
  if (!colonne_condition(*r, table, colonne ? colonne : "", c)) return echec(slot, "Err_Sql_NumTable");
  c += " IS NULL";
  return ajoute_condition(slot, *r, c);
}

int sql_WhereListe(int slot, int table, const char* colonne, const int* valeurs, int nb) {
  RequeteSql* r;
  int type;
  if (debut(slot, CONDITIONS, r, type)) return 1;
  // "IN ()" is not valid SQL, and leaving the condition out would let the request reach every row,
  // so an empty list is an error.
  if (nb <= 0 || !valeurs) return echec(slot, "Err_Sql_Liste");
  std::string c;
  if (!colonne_condition(*r, table, colonne ? colonne : "", c)) return echec(slot, "Err_Sql_NumTable");
  c += " IN (";
  for (int i = 0; i < nb; ++i) {
    if (i) c += ',';
    c += std::to_string(valeurs[i]);
    // Tested at each value, so a very long list stops early instead of being built in full and
    // then refused.
    if (c.size() > SQL_TAILLE_CONDITION) return trop_long(slot, "IN");
  }
  c += ')';
  return ajoute_condition(slot, *r, c);
}

// A join is an ordinary condition such as "T0.A = T1.B" and is tied to the others by AND. It needs
// aliases on both sides, so only a SELECT accepts it.
int sql_Jointure(int slot, int table_a, const char* colonne_a, int table_b, const char* colonne_b) {
  RequeteSql* r;
  int type;
  if (debut(slot, ELEMENTS, r, type)) return 1;
  std::string c;
  if (!alias(*r, table_a, c)) return echec(slot, "Err_Sql_NumTable");
  c += '.';
  c += colonne_a ? colonne_a : "";
  c += type == SQL_BASE_MSSQL ? "=" : " = ";
  if (!alias(*r, table_b, c)) return echec(slot, "Err_Sql_NumTable");
  c += '.';
  c += colonne_b ? colonne_b : "";
  return ajoute_condition(slot, *r, c);
}

// ---------------------------------------------------------------- order and grouping

int sql_Order(int slot, int table, const char* colonne, int descendant) {
  RequeteSql* r;
  int type;
  if (debut(slot, CONDITIONS, r, type)) return 1;
  // Transact-SQL has no ORDER BY on UPDATE or DELETE.
  if (type == SQL_BASE_MSSQL && r->type != SQL_SELECT) return echec(slot, "Err_Sql_Incompatible");
  const char* col = colonne ? colonne : "";
  std::string m = r->ordre.empty() ? " ORDER BY " : ",";
  if (!colonne_condition(*r, table, col, m)) return echec(slot, "Err_Sql_NumTable");
  // Exactly 1 asks for descending order; any other value leaves the default ascending order.
  if (descendant == 1) m += " DESC";
  if (!ajoute(r->ordre, SQL_TAILLE_ORDRE, m)) return trop_long(slot, "ORDER BY");
  if (type != SQL_BASE_MYSQL && r->type == SQL_SELECT && r->distinct &&
      r->requete.find(col) == std::string::npos) {
    // SELECT DISTINCT must also select the columns it is ordered by.
    std::string s = ",";
    // The result can be ignored, because colonne_condition has already accepted this table number
    // for a SELECT.
    alias(*r, table, s);
    s += '.';
    s += col;
    if (!ajoute(r->requete, SQL_TAILLE_REQUETE, s)) return trop_long(slot, "SELECT");
  }
  return 0;
}

int sql_GroupBy(int slot, int table, const char* colonne, int descendant) {
  RequeteSql* r;
  int type;
  if (debut(slot, ELEMENTS, r, type)) return 1;
  std::string m = r->groupe.empty() ? " GROUP BY " : ",";
  if (!alias(*r, table, m)) return echec(slot, "Err_Sql_NumTable");
  m += '.';
  m += colonne ? colonne : "";
  if (descendant == 1) m += " DESC";
  if (!ajoute(r->groupe, SQL_TAILLE_GROUPE, m)) return trop_long(slot, "GROUP BY");
  return 0;
}

// ---------------------------------------------------------------- assembling and running

int sql_TermineReq(int slot) {
  const int type = dialecte();
  if (!type) {
    erreur("Err_Sql_DBType");
    return 1;
  }
  RequeteSql* r = ouverte(slot);
  if (!r) {
    erreur("Err_Sql_ReqNoOpen");
    return 1;
  }
  if (r->requete.empty()) return echec(slot, "Err_Sql_Incomplet");
  if (r->assemble) return 0;  // written once; a second call changes nothing
  return assemble(slot, *r, type);
}

// Serves as both run and fetch. The first call runs the request and reads the first row, and each
// later call reads the next one. It gives 0 with a row ready, 2 after the last row and 1 on
// failure, so a reading loop goes on while the result is 0.
int sql_ExecPrepa(int slot) {
  RequeteSql* r = ouverte(slot);
  if (!r) {
    erreur("Err_Sql_ReqNoOpen");
    return 1;
  }
  if (r->requete.empty()) return echec(slot, "Err_Sql_Incomplet");
  if (!r->assemble && sql_TermineReq(slot) != 0) return 1;
  if (!r->execute) {
    if (sql_ExecReq(slot, std::string_view(r->requete)) != 0)
      return echec(slot, "Err_Sql_Execution", sql_ErreurBase());
    // Set only after a successful run, so that libere closes just what was really opened.
    r->execute = 1;
  }
  // A change has no rows to read, so its slot is freed at once; on SQL Server this makes slot 1
  // free for the next change.
  if (r->type != SQL_SELECT) {
    libere(slot);
    return 0;
  }
  const int rc = sql_Suivant(slot);
  if (rc == 0) return 0;
  // The end of the rows frees the slot, so the columns must be read before the call that returns
  // 2.
  if (rc == SQL_FIN) {
    libere(slot);
    return 2;
  }
  return echec(slot, "Err_Sql_ErrFetch", sql_ErreurBase());
}

// ---------------------------------------------------------------- reading columns

int sql_LitChaine(int slot, int colonne, char* out, size_t taille) {
  // Emptied before anything can fail, so the caller finds a terminated text even after an error.
  if (out && taille) out[0] = '\0';
  std::string_view v;
  if (lit_valeur(slot, colonne, v)) return 1;
  if (!out || taille == 0) return trop_court(slot);
  // One byte is kept for the terminator. With taille 4 and the value "ABCDE", out receives "ABC",
  // but the result is 1 and the slot is freed.
  const size_t n = std::min(v.size(), taille - 1);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n) std::memcpy(out, v.data(), n);
  out[n] = '\0';
  return n < v.size() ? trop_court(slot) : 0;
}

int sql_LitChaine(int slot, int colonne, std::string& out) {
  out.clear();
  std::string_view v;
  if (lit_valeur(slot, colonne, v)) return 1;
  out.assign(v);
  return 0;
}

int sql_LitInt(int slot, int colonne, int* valeur) {
  // The result is 0 after any failure, so the return code alone tells a failed read from a stored
  // zero.
  if (valeur) *valeur = 0;
  std::string_view v;
  if (lit_valeur(slot, colonne, v)) return 1;
  if (v.size() > 255) return trop_court(slot);
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || (v[i] >= '\t' && v[i] <= '\r'))) ++i;
  bool negatif = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negatif = v[i++] == '-';
  int64_t n = 0;
  // Reading stops at the first character that is not a digit: "12.7" gives 12, and a text without
  // digits gives 0.
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    // Stops as soon as n passes 2147483648, so a long row of digits cannot overflow the 64-bit n.
    // That value itself is let through, because with a minus sign it is the smallest int.
    if (n > static_cast<int64_t>(INT32_MAX) + 1) break;
  }
  if (negatif) n = -n;
  if (n > INT32_MAX || n < INT32_MIN)  // a number that int cannot hold is no value
    return echec(slot, "Err_Sql_Lecture", sql_TexteErreur(SQL_ERR_DONNEE));
  if (valeur) *valeur = static_cast<int>(n);
  return 0;
}

int sql_LitDate(int slot, int colonne, std::string& out) {
  out.clear();
  std::string_view v;
  if (lit_valeur(slot, colonne, v)) return 1;
  if (v.size() > 31) return trop_court(slot);
  // An empty value or one starting with 0, such as "0000-00-00", counts as no date: out stays
  // empty and the call succeeds.
  if (v.empty() || v[0] == '0') return 0;
  // Start and length of year, month, day, hour, minute and second. "2024-03-05 14:07:09" becomes
  // "20240305140709", whatever the separators are.
  static constexpr size_t positions[][2] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
  for (const auto& p : positions) {
    // substr throws when the start lies past the end, hence the test. Missing parts become spaces,
    // so a bare "2024-03-05" gives "20240305" and six spaces, still 14 characters.
    const std::string_view part = p[0] < v.size() ? v.substr(p[0], p[1]) : std::string_view{};
    out.append(part);
    out.append(p[1] - part.size(), ' ');
  }
  return 0;
}

int sql_LitDate(int slot, int colonne, char* out, size_t taille) {
  if (out && taille) out[0] = '\0';
  std::string d;
  if (sql_LitDate(slot, colonne, d)) return 1;
  // Needs room for the terminator too, so 15 bytes for a full date. Unlike the text version,
  // nothing is copied when the room is short.
  if (!out || taille <= d.size()) return trop_court(slot);
  std::memcpy(out, d.c_str(), d.size() + 1);
  return 0;
}

int64_t sql_DerniereCleReq(int slot) {
  // The slot is not checked for being open: sql_ExecPrepa has already freed the slot of an INSERT
  // that ran, and only its number still counts here.
  const int64_t cle = sql_DerniereCle(slot);
  // No key (a table without its sequence, no identity made): the caller
  // must not write rows that point at it.
  if (cle <= 0) erreur("Err_Sql_Cle");
  return cle;
}

// ---------------------------------------------------------------- transactions

int sql_DebutTransaction() {
  const int c = sql_Transact();
  if (c == 0) return 0;
  erreur("Err_Sql_Transact", sql_TexteErreur(c));
  return 1;
}

// Result 1 covers both a commit that failed and one whose answer did not come, so it does not
// prove that the changes were dropped. Only the message separates the two.
int sql_ValideTransaction() {
  const int c = sql_Commit();
  if (c == 0) return 0;
  // An answer that did not come is said as such, with the server's text.
  erreur("Err_Sql_Commit", sql_IssueInconnue() ? sql_ErreurBase() : sql_TexteErreur(c));
  return 1;
}

// Reports 0 whatever happens, so a caller already handling an error has no second one to deal
// with.
int sql_AnnuleTransaction() {
  sql_RollBack();
  return 0;
}

// ---------------------------------------------------------------- BLOBs

int sql_LitNouvelleConnexionPrepa(int slot, std::string& valeur) {
  valeur.clear();
  RequeteSql* r;
  if (prepare_blob(slot, r)) return 1;
  // Copied because freeing the slot below clears the original text.
  std::string select = r->requete;
  // The Oracle dialect writes no lock clause; a read that settles needs one.
  if (dialecte() == SQL_BASE_ORACLE && r->verrou == SQL_VERROU_EXCLUSIF) select += " FOR UPDATE";
  // The read needs only the statement, so the slot is given back before it starts and no later
  // path has to free it.
  libere(slot);
  BackEndSql* b = sql_BackEnd(sql_TypeBase());
  const int c = b ? b->LitNouvelleConnexion(select, valeur) : SQL_ERR_DBTYPE;
  if (c == 0) return 0;
  if (c == SQL_FIN) return 2;
  erreur("Err_Sql_Execution", b ? b->ErreurBase() : sql_TexteErreur(c));
  return 1;
}

int sql_LitBlobMemPrepa(int slot, int max, void* octets, int* taille) {
  RequeteSql* r;
  if (prepare_blob(slot, r)) return 1;
  const std::string select = r->requete;
  const int c = sql_LitBlobMem(select.c_str(), max, octets, taille);
  libere(slot);
  // As with sql_ExecPrepa, 2 means that there was no row, which is not an error and writes no
  // message.
  if (c == 0) return 0;
  if (c == SQL_FIN) return 2;
  // Only a failed execution has a text from the server; the other codes have their own fixed text.
  if (c == SQL_ERR_EXECREQ) erreur("Err_Sql_Blob", sql_ErreurBase());
  else erreur("Err_Sql_Blob", sql_TexteErreur(c));
  return 1;
}

int sql_LitBlobFicPrepa(int slot, const char* chemin, char mode, int64_t* taille) {
  RequeteSql* r;
  if (prepare_blob(slot, r)) return 1;
  // The file is opened only once the request is complete, so a faulty request does not touch it.
  const int f = FIC_ouvre(chemin ? chemin : "", mode);
  if (f < 0) {
    // echec returns 1, but file trouble must reach the caller as 3, so its result is dropped.
    echec(slot, "Err_Sql_Open", chemin ? chemin : "");
    return 3;
  }
  const std::string select = r->requete;
  int c = sql_LitBlobFic(select.c_str(), f, taille);
  // The close stands first in the test so that it runs in every case. Its failure can mean bytes
  // that were not written, so it turns a success into a write error, but it does not hide an
  // earlier error.
  if (FIC_ferme(f) != 0 && c == 0) c = SQL_ERR_ECRITFICHIER;
  libere(slot);
  if (c == 0) return 0;
  if (c == SQL_FIN) return 2;
  if (c == SQL_ERR_ECRITFICHIER) {
    erreur("Err_Sql_Ecriture", chemin ? chemin : "");
    return 3;
  }
  if (c == SQL_ERR_EXECREQ) erreur("Err_Sql_Blob", sql_ErreurBase());
  else erreur("Err_Sql_Blob", sql_TexteErreur(c));
  return 1;
}

int sql_EcritBlobFicPrepa(int slot, const char* chemin, const char* colonne) {
  RequeteSql* r;
  int type;
  if (debut(slot, bit(SQL_INSERT), r, type)) return 1;
  // The file's column is added after a comma, so the request must already hold at least one
  // ordinary value.
  if (r->requete.empty()) return echec(slot, "Err_Sql_Incomplet");
  // Assembling closes both brackets, after which no column could be added to the lists.
  if (r->assemble) return echec(slot, "Err_Sql_Incompatible");
  const char* ch = chemin ? chemin : "";
  // Measured before opening, since the back end is given the length along with the open file.
  const int64_t taille = FIC_taille(ch);
  if (taille < 0) {
    echec(slot, "Err_Sql_TailleFichier", ch);
    return 3;
  }
  const int f = FIC_ouvre(ch, 'L');
  if (f < 0) {
    echec(slot, "Err_Sql_Open", ch);
    return 3;
  }
  // Oracle: the key column takes the next value of the table's sequence,
  // as in an assembled INSERT, so that sql_DerniereCleReq gives it back.
  std::string cle_colonne, cle_valeur;
  if (type == SQL_BASE_ORACLE && r->nb_tables == 1) {
    char nom_cle[128] = "";
    int64_t valeur = 0;
    if (sql_ProchaineCle(r->tables[0].c_str(), nom_cle, sizeof nom_cle, &valeur) == 0 && nom_cle[0]) {
      cle_colonne = nom_cle;
      cle_valeur = std::to_string(valeur);
    }
  }
  // The file's bytes go as a bound parameter: no escaping, no size doubling.
  std::string sql;
  try {
    sql.reserve(r->requete.size() + r->condition.size() + 256);
    sql = r->requete;
    // Key and file column must take the same places in both lists: "INSERT INTO D (A,ID,DOC)
    // VALUES (1,42,?)". The two lists start out open, as ajoute_valeur left them.
    if (!cle_colonne.empty()) sql += "," + cle_colonne;
    sql += ',';
    sql += colonne ? colonne : "";
    sql += ')';
    sql += r->condition;
    if (!cle_valeur.empty()) sql += "," + cle_valeur;
    sql += ",?)";
  } catch (const std::bad_alloc&) {
    // From the opening on, every way out has to close the file, including those taken when memory
    // runs out.
    FIC_ferme(f);
    return echec(slot, "Err_AllocMem");
  }
  BackEndSql* b = sql_BackEnd(type);
  // A failure here skips the insert but still passes through the common closing and freeing below.
  int c = sql_PosePoints();
  try {
    if (c == 0) c = b ? b->ExecReqBlobFic(sql, f, taille) : SQL_ERR_DBTYPE;
  } catch (const std::bad_alloc&) {
    FIC_ferme(f);
    return echec(slot, "Err_AllocMem");
  }
  FIC_ferme(f);
  libere(slot);
  if (c == 0) return 0;
  if (c == SQL_ERR_LITFICHIER) {
    erreur("Err_Fct_Lecture", ch);
    return 3;
  }
  erreur("Err_Sql_Execution", sql_ErreurBase());
  return 1;
}

// ---------------------------------------------------------------- table test

int sql_TableExiste(const char* table) {
  BackEndSql* b = sql_BackEnd(sql_TypeBase());
  int c = SQL_ERR_DBTYPE;
  // An empty name gives an error without asking the server, so it is not mistaken for a missing
  // table, which returns 2.
  if (b) c = (table && table[0]) ? b->TableExiste(table) : SQL_ERR_EXECREQ;
  if (c == 0) return 0;
  if (c == SQL_FIN) return 2;
  erreur("Err_Sql_TableExiste", b ? sql_ErreurBase() : "-1");
  return 1;
}

// Gives the version as a number from 0 up, or -1 for every failure, a missing row included.
int64_t version_configuration() {
  int s = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "VERSION_CONFIG", &s) != 0) return -1;
  std::string v;
  // The chain stops at the first call that does not return 0, and that covers the 2 of
  // sql_ExecPrepa when no row is found.
  if (sql_ColSelect(s, 1, "VCF_VERSION") != 0 || sql_WhereInt(s, 1, SQL_OP_EGAL, "VCF_ID", 1) != 0 ||
      sql_ExecPrepa(s) != 0 || sql_LitChaine(s, 1, v) != 0) {
    sql_LibereReq(s);
    return -1;
  }
  // Only one row is read, so the end that would free the slot is not reached and it must be freed
  // here.
  sql_LibereReq(s);
  char* fin = nullptr;
  const long long n = std::strtoll(v.c_str(), &fin, 10);
  // The whole text must be a number: "12" gives 12, while "12a" gives -1. The empty text needs its
  // own test, because strtoll would read it as 0 with nothing left over.
  return v.empty() || *fin != '\0' || n < 0 ? -1 : static_cast<int64_t>(n);
}
