/*
 * Runs SQL through the ODBC C API and turns failed calls into Erreur exceptions that carry an
 * SQLSTATE and a native code. Connexion::ouvre has to succeed before execute, execute_long or a
 * Flux can get a statement handle, and the query time-out it stores is applied to those handles. A
 * Flux executes its SQL and fetches the first batch while being constructed; suivante then copies
 * one row at a time from the bound buffers into valeurs_ and nulles_. Long columns stay unbound
 * and are read from the current row, by lit_ligne or on demand, before the next suivante.
 * Diagnostics live in the ODBC handle, so echec has to run before that handle is freed.
 */
#include "odbc_kit.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace odbc {

// Compares the types themselves, not their sizes: a platform whose ODBC headers define SQLLEN as
// another type of the same width also stops here.
static_assert(std::is_same_v<SQLLEN, long>, "SQLLEN is the indicator type of the kit");

namespace {

// Widest column bound in a batch buffer; wider ones are read in pieces.
constexpr size_t LARGEUR_MAX_LIEE = 65536;
// Piece size of execute_long, 1 MiB. It caps the buffer, so a value of 2.5 MiB needs three pieces
// but never more than 1 MiB of memory here.
constexpr size_t MORCEAU = 1048576;

// The environment of the process, made on first use.
SQLHENV environnement() {
  // The local static is initialised once even when several threads arrive together. If the lambda
  // throws, it stays uninitialised and the next call tries again.
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e)))
      throw Erreur("[HY001] ODBC environment cannot be allocated", "HY001");
    // The version has to be declared before a connection handle is allocated from this
    // environment; the driver manager refuses the allocation otherwise.
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// Throws the diagnostics of a handle after a failed call.
[[noreturn]] void echec(SQLSMALLINT type, SQLHANDLE h, const char* quoi) {
  std::string message, etat;
  int natif = 0;
  SQLCHAR st[6] = {};
  SQLCHAR texte[1024];
  SQLINTEGER n = 0;
  SQLSMALLINT l = 0;
  // Diagnostic records are numbered from 1. A null handle skips the loop and ends in the generic
  // message below.
  for (SQLSMALLINT i = 1; i <= 10 && h; ++i) {
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, st, &n, texte, sizeof texte, &l))) break;
    // The state and native code come from the first record alone, since connexion_perdue and
    // reponse_perdue classify on them; later records just lengthen the message.
    if (i == 1) {
      etat.assign(reinterpret_cast<char*>(st), 5);
      natif = static_cast<int>(n);
    }
    if (!message.empty()) message += " ; ";
    message += '[';
    message.append(reinterpret_cast<char*>(st), 5);
    message += "] ";
    // The driver reports the full text length even when it had to cut the text, so the length is
    // capped at the 1023 characters the buffer can hold.
    message.append(reinterpret_cast<char*>(texte), std::min<size_t>(l, sizeof texte - 1));
  }
  if (message.empty()) {
    etat = "HY000";
    message = std::string("[HY000] ") + quoi + " failed";
  }
  throw Erreur(message, etat, natif);
}

// Success with information and SQL_NO_DATA both pass, so a caller that cares about the end of data
// tests the code itself. SQL_NEED_DATA would throw, which is why execute_long handles it first.
void verifie(SQLRETURN r, SQLSMALLINT type, SQLHANDLE h, const char* quoi) {
  if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) echec(type, h, quoi);
}

// The kind chosen here decides how a column travels: Long is left unbound and forces one row per
// fetch, the others are bound in the batch buffers.
Genre genre_de(SQLSMALLINT type, SQLULEN taille) {
  switch (type) {
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR:
    case SQL_LONGVARBINARY:
      return Genre::Long;
    case SQL_DOUBLE:
    case SQL_FLOAT:
    case SQL_REAL:
      return Genre::Reel;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
      return Genre::Horodate;
    case SQL_BINARY:
    case SQL_VARBINARY:
      // A size of 0 means the driver gives no usable maximum, so no buffer can be sized from it
      // and the column is read in pieces.
      return taille == 0 || taille >= LARGEUR_MAX_LIEE ? Genre::Long : Genre::Binaire;
    default:
      // Types not listed above, numbers included, are asked for as text. A size of 65535 is still
      // bound; 65536 becomes Long.
      return taille == 0 || taille >= LARGEUR_MAX_LIEE ? Genre::Long : Genre::Texte;
  }
}

// Shortest decimal form that reads back as the same double.
std::string texte_reel(double v) {
  char b[40];
  // 0.1 already reads back at 15 digits, while the sum 0.1 + 0.2 needs 17 and gives
  // 0.30000000000000004. A NaN never compares equal, so it simply ends with the 17-digit attempt.
  for (int p = 15; p <= 17; ++p) {
    std::snprintf(b, sizeof b, "%.*g", p, v);
    if (std::strtod(b, nullptr) == v) break;
  }
  return b;
}

// Year first and zero-padded, so texts with four-digit years sort in time order. The result goes
// to whole seconds.
std::string texte_horodate(const SQL_TIMESTAMP_STRUCT& t) {
  char b[40];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return b;
}

}  // namespace

// rfind from position 0 is a prefix test: 08001 and 08S01 both match, whereas HY000 counts only
// through its native code.
bool Erreur::connexion_perdue() const {
  // Class 08: connection exceptions; HYT01: connection time-out. MariaDB
  // reports a dropped session as HY000 with its client codes 2006 and 2013.
  return etat_.rfind("08", 0) == 0 || etat_ == "HYT01" || natif_ == 2006 || natif_ == 2013;
}

// Tells whether a request may have run although its answer never came. Neither this test nor
// connexion_perdue contains the other: HYT00 counts only here, and 08001 only there unless the
// native code decides. Code 2006 is tested first, so it wins even when the state is 08S01.
bool Erreur::reponse_perdue() const {
  // 08S01: communication link failure; HYT00, HYT01: time-outs. MariaDB:
  // 2013 and 2055, the session lost during the query (its read time-out
  // too). Not 2006 (gone before the request) nor the other 08 states.
  if (natif_ == 2006) return false;
  return etat_ == "08S01" || etat_ == "HYT00" || etat_ == "HYT01" || natif_ == 2013 || natif_ == 2055;
}

// ---------------------------------------------------------------- connection

Connexion::Connexion() = default;

// Going through ferme means that a transaction still open is rolled back when the object dies.
Connexion::~Connexion() { ferme(); }

namespace {

// The MariaDB connector (libmaodbc.so, maodbc.dll).
bool pilote_mariadb(SQLHDBC dbc) {
  SQLCHAR nom[256] = {};
  SQLSMALLINT l = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DRIVER_NAME, nom, sizeof nom, &l))) return false;
  std::string n(reinterpret_cast<char*>(nom));
  // The name is lowered so that the search ignores case. The unsigned char cast is needed because
  // tolower is undefined for negative values.
  for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return n.find("maodbc") != std::string::npos;
}

// A driver that has no such attribute keeps the others: nothing to check.
void attribut_optionnel(SQLHDBC dbc, SQLINTEGER attribut, int valeur) {
  // Integer attributes travel in the pointer argument itself, not behind it, hence the widening to
  // SQLULEN before the cast.
  SQLSetConnectAttr(dbc, attribut, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(valeur)), 0);
}

}  // namespace

// Connects in one or two passes, because the driver's name can be asked only once connected. With
// MariaDB and a time-out of 30, the logon text "DSN=x" becomes
// "DSN=x;READ_TIMEOUT=30;WRITE_TIMEOUT=30;" and the second pass connects with it. Any earlier
// connection of this object is closed first.
void Connexion::ouvre(const std::string& texte, bool autocommit_actif, int delai_s, int delai_requete_s) {
  std::string logon = texte;
  for (int essai = 0;; ++essai) {
    // On the second pass this drops the connection that served to identify the driver.
    ferme();
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environnement(), &dbc)))
      echec(SQL_HANDLE_ENV, environnement(), "SQLAllocHandle");
    dbc_ = dbc;
    // Has to precede SQLDriverConnect, as the login time-out applies to the logon itself.
    attribut_optionnel(dbc, SQL_ATTR_LOGIN_TIMEOUT, delai_s);
    if (delai_requete_s > 0) attribut_optionnel(dbc, SQL_ATTR_CONNECTION_TIMEOUT, delai_requete_s);
    SQLRETURN r = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(logon.c_str())),
                                   static_cast<SQLSMALLINT>(logon.size()), nullptr, 0, nullptr,
                                   SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(r)) {
      // echec must read the diagnostics while the handle is alive, so the handle is freed in the
      // catch block and the exception goes on to the caller.
      try {
        echec(SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
      } catch (...) {
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        dbc_ = nullptr;
        throw;
      }
    }
    // Tells ferme that there is a session to roll back and disconnect, not just a handle to free.
    ouverte_ = true;
    // The MariaDB connector leaves a silent server's socket unbounded
    // whatever the time-outs asked: its own read and write time-outs, given
    // at logon, bound it.
    if (essai == 0 && delai_requete_s > 0 && pilote_mariadb(dbc)) {
      const std::string d = std::to_string(delai_requete_s);
      if (!logon.empty() && logon.back() != ';') logon += ';';
      logon += "READ_TIMEOUT=" + d + ";WRITE_TIMEOUT=" + d + ";";
      continue;
    }
    break;
  }
  // Stored after the loop because ferme, called in each pass, resets it to 0. Statements created
  // later read it through delai_instruction.
  delai_requete_ = delai_requete_s;
  autocommit(autocommit_actif);
}

// May be called repeatedly: a null handle returns at once. The order matters, since a disconnect
// is refused while a transaction is open and a handle cannot be freed while connected. Return
// codes are ignored so that closing never throws, even from the destructor.
void Connexion::ferme() {
  if (!dbc_) return;
  SQLHDBC dbc = static_cast<SQLHDBC>(dbc_);
  if (ouverte_) {
    // Work not committed by the program is not committed by a disconnect.
    SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
    SQLDisconnect(dbc);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  dbc_ = nullptr;
  ouverte_ = false;
  delai_requete_ = 0;
}

// While off, work stays pending until termine(true); ferme discards what is left.
void Connexion::autocommit(bool actif) {
  SQLHDBC dbc = static_cast<SQLHDBC>(dbc_);
  const SQLULEN v = actif ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  verifie(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(v), 0),
          SQL_HANDLE_DBC, dbc, "SQLSetConnectAttr");
}

// Commits when valide is true and rolls back otherwise. A failed commit throws, so the caller must
// not take the work as stored.
void Connexion::termine(bool valide) {
  SQLHDBC dbc = static_cast<SQLHDBC>(dbc_);
  verifie(SQLEndTran(SQL_HANDLE_DBC, dbc, valide ? SQL_COMMIT : SQL_ROLLBACK), SQL_HANDLE_DBC, dbc,
          "SQLEndTran");
}

namespace {

// The statement time-out of the connection (drivers without one ignore it).
void delai_instruction(SQLHSTMT h, const Connexion& c) {
  // With 0 the attribute is not touched and the driver's own default applies.
  if (c.delai_requete() > 0)
    SQLSetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(c.delai_requete())), 0);
}

// A statement handle freed on every path.
struct Instruction {
  SQLHSTMT h = SQL_NULL_HSTMT;
  explicit Instruction(Connexion& c) {
    SQLHDBC dbc = static_cast<SQLHDBC>(c.dbc());
    // Checked before allocating, so a closed connection gives a state of class 08, which
    // connexion_perdue recognises.
    if (!dbc) throw Erreur("[08003] connection not open", "08003");
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h))) echec(SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
    delai_instruction(h, c);
  }
  ~Instruction() {
    if (h) SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
};

// Rows processed, -1 when the driver keeps no count. Also asked after "no
// data": a driver that counts then says 0, one that keeps no count (a SQL
// Server session under NOCOUNT) gives none, and that is no proof that
// nothing changed.
int64_t nb_lignes(SQLHSTMT h) {
  // Starts at -1 so that a driver that writes nothing is still read as having no count.
  SQLLEN n = -1;
  if (!SQL_SUCCEEDED(SQLRowCount(h, &n)) || n < 0) return -1;
  return n;
}

}  // namespace

// Returns the rows changed, or -1 when unknown. ODBC 3 reports an UPDATE or DELETE that touches no
// row as SQL_NO_DATA, which is a success here. The length is passed with the text, so the view
// needs no terminator.
int64_t Connexion::execute(std::string_view sql) {
  Instruction st(*this);
  const SQLRETURN r = SQLExecDirect(st.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                                    static_cast<SQLINTEGER>(sql.size()));
  if (r == SQL_NO_DATA) return nb_lignes(st.h);
  verifie(r, SQL_HANDLE_STMT, st.h, "SQLExecDirect");
  return nb_lignes(st.h);
}

// Sends one long binary value, the statement's single parameter, without holding it whole in
// memory. lit must fill exactly the number of bytes asked; returning false cancels the statement,
// and the method then returns false with *lignes untouched. lignes may be null.
bool Connexion::execute_long(std::string_view sql, int64_t taille,
                             const std::function<bool(char*, size_t)>& lit, int64_t* lignes) {
  Instruction st(*this);
  // The macro encodes the length as a negative indicator: 5000 bytes give -5100. The driver reads
  // it during execution, so ind has to outlive the call.
  SQLLEN ind = taille > 0 ? SQL_LEN_DATA_AT_EXEC(static_cast<SQLLEN>(taille)) : 0;
  char vide = 0;
  // For a value sent in pieces the pointer is just a token handed back by SQLParamData; with one
  // parameter, any non-null token will do. An empty value is bound directly, with length 0 and a
  // declared size of 1, as a size of 0 may be refused.
  verifie(SQLBindParameter(st.h, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY,
                           static_cast<SQLULEN>(std::max<int64_t>(taille, 1)), 0,
                           taille > 0 ? reinterpret_cast<SQLPOINTER>(1) : &vide, 0, &ind),
          SQL_HANDLE_STMT, st.h, "SQLBindParameter");
  SQLRETURN r = SQLExecDirect(st.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                              static_cast<SQLINTEGER>(sql.size()));
  if (r == SQL_NEED_DATA) {
    SQLPOINTER jeton = nullptr;
    // This first call makes the driver ready to receive the parameter; SQLPutData is out of
    // sequence before it.
    r = SQLParamData(st.h, &jeton);
    std::vector<char> tampon(static_cast<size_t>(std::min<int64_t>(taille, MORCEAU)));
    while (r == SQL_NEED_DATA) {
      // A value of 2500000 bytes goes as 1048576, 1048576 and 402848.
      int64_t reste = taille;
      while (reste > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(reste, MORCEAU));
        if (!lit(tampon.data(), n)) {
          // Ends the send sequence, leaving the statement handle in a state where it can be freed.
          SQLCancel(st.h);
          return false;
        }
        verifie(SQLPutData(st.h, tampon.data(), static_cast<SQLLEN>(n)), SQL_HANDLE_STMT, st.h,
                "SQLPutData");
        reste -= static_cast<int64_t>(n);
      }
      // Called after the last piece, this completes the execution, so its return code is the
      // result of the statement itself.
      r = SQLParamData(st.h, &jeton);
    }
  }
  if (r != SQL_NO_DATA) verifie(r, SQL_HANDLE_STMT, st.h, "SQLExecDirect");
  if (lignes) *lignes = nb_lignes(st.h);
  return true;
}

// ---------------------------------------------------------------- result stream

Flux::Flux(Connexion& cnx, std::string_view sql, int lot, size_t max_long,
           const std::vector<std::string>& params)
    : params_(params), max_long_(max_long) {
  SQLHDBC dbc = static_cast<SQLHDBC>(cnx.dbc());
  if (!dbc) throw Erreur("[08003] connection not open", "08003");
  SQLHSTMT h = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h))) echec(SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
  // Set before prepare, which takes the handle from this member.
  stmt_ = h;
  delai_instruction(h, cnx);
  // The destructor does not run for an object whose constructor throws, so the handle is freed
  // here.
  try {
    prepare(sql, lot);
  } catch (...) {
    SQLFreeHandle(SQL_HANDLE_STMT, h);
    stmt_ = nullptr;
    throw;
  }
}

// Binds the parameters, executes, describes the columns, binds their buffers and fetches the first
// batch, in that order: buffer widths depend on the description.
void Flux::prepare(std::string_view sql, int lot) {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  // Sized once before the loop, because the driver keeps the address of each element until
  // execution and a later growth would move them.
  ind_params_.resize(params_.size());
  for (size_t i = 0; i < params_.size(); ++i) {
    ind_params_[i] = static_cast<SQLLEN>(params_[i].size());
    // Parameters count from 1. An empty string is declared with size 1 and indicator 0, which
    // keeps it an empty value and not a NULL.
    verifie(SQLBindParameter(h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                             SQL_VARCHAR, std::max<size_t>(params_[i].size(), 1), 0,
                             params_[i].data(), static_cast<SQLLEN>(params_[i].size()),
                             &ind_params_[i]),
            SQL_HANDLE_STMT, h, "SQLBindParameter");
  }
  const SQLRETURN r = SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                                    static_cast<SQLINTEGER>(sql.size()));
  if (r == SQL_NO_DATA) {
    lignes_traitees_ = nb_lignes(h);
    fini_ = true;
    return;
  }
  verifie(r, SQL_HANDLE_STMT, h, "SQLExecDirect");
  SQLSMALLINT nb = 0;
  verifie(SQLNumResultCols(h, &nb), SQL_HANDLE_STMT, h, "SQLNumResultCols");
  // No result columns, as after an INSERT: colonnes_ stays empty and suivante returns false from
  // the start.
  if (nb <= 0) {
    lignes_traitees_ = nb_lignes(h);
    fini_ = true;
    return;
  }
  colonnes_.resize(static_cast<size_t>(nb));
  decrit();
  // SQLGetData reads from the current row, so one Long column brings the batch down to a single
  // row: a lot of 500 becomes 1. A lot of 0 or less also becomes 1.
  lot_ = a_long_ ? 1 : static_cast<size_t>(std::max(lot, 1));
  if (lot_ > 1) {
    verifie(SQLSetStmtAttr(h, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(lot_)), 0),
            SQL_HANDLE_STMT, h, "SQLSetStmtAttr");
  }
  // The driver keeps this address and writes there at each fetch, so the object must not move
  // while the statement lives.
  verifie(SQLSetStmtAttr(h, SQL_ATTR_ROWS_FETCHED_PTR, &lues_lot_, 0), SQL_HANDLE_STMT, h, "SQLSetStmtAttr");
  tampons_.resize(colonnes_.size());
  indicateurs_.resize(colonnes_.size());
  valeurs_.resize(colonnes_.size());
  nulles_.assign(colonnes_.size(), true);
  for (size_t i = 0; i < colonnes_.size(); ++i) {
    Colonne& c = colonnes_[i];
    if (c.genre == Genre::Long) continue;
    // One contiguous array per column, row r starting at r * largeur. A VARCHAR(20) has a width of
    // 23, so 100 rows take 2300 bytes. These arrays must not be resized once bound.
    tampons_[i].resize(c.largeur * lot_);
    indicateurs_[i].resize(lot_);
    SQLSMALLINT type_c = SQL_C_CHAR;
    if (c.genre == Genre::Binaire) type_c = SQL_C_BINARY;
    else if (c.genre == Genre::Reel) type_c = SQL_C_DOUBLE;
    else if (c.genre == Genre::Horodate) type_c = SQL_C_TYPE_TIMESTAMP;
    verifie(SQLBindCol(h, static_cast<SQLUSMALLINT>(i + 1), type_c, tampons_[i].data(),
                       static_cast<SQLLEN>(c.largeur), indicateurs_[i].data()),
            SQL_HANDLE_STMT, h, "SQLBindCol");
  }
  // Errors that a driver raises only at the first fetch therefore come out of the constructor.
  charge_lot();
}

Flux::~Flux() {
  if (stmt_) SQLFreeHandle(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(stmt_));
}

// Needs colonnes_ already sized. Besides the names and widths it sets a_long_, from which prepare
// derives the batch size.
void Flux::decrit() {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  for (size_t i = 0; i < colonnes_.size(); ++i) {
    SQLCHAR nom[256];
    SQLSMALLINT l = 0, type = 0, decimales = 0, nullable = 0;
    SQLULEN taille = 0;
    verifie(SQLDescribeCol(h, static_cast<SQLUSMALLINT>(i + 1), nom, sizeof nom, &l, &type, &taille,
                           &decimales, &nullable),
            SQL_HANDLE_STMT, h, "SQLDescribeCol");
    Colonne& c = colonnes_[i];
    // The reported length is that of the full name, even if it was cut, so it is capped at 255.
    c.nom.assign(reinterpret_cast<char*>(nom), std::min<size_t>(l, sizeof nom - 1));
    c.type_sql = type;
    c.genre = genre_de(type, taille);
    switch (c.genre) {
      case Genre::Reel: c.largeur = sizeof(double); break;
      case Genre::Horodate: c.largeur = sizeof(SQL_TIMESTAMP_STRUCT); break;
      case Genre::Binaire: c.largeur = std::max<size_t>(taille, 1); break;
      // DECIMAL(10,2) has size 10; "-12345678.90" takes 12 characters and the terminator makes 13.
      case Genre::Texte: c.largeur = taille + 3; break;  // sign, point, terminator
      case Genre::Long: a_long_ = true; break;
    }
  }
}

// Replaces the current batch and returns false at the end of the data. fini_ then prevents any
// further SQLFetch.
bool Flux::charge_lot() {
  position_ = 0;
  lues_lot_ = 0;
  if (fini_ || colonnes_.empty()) return false;
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  const SQLRETURN r = SQLFetch(h);
  if (r == SQL_NO_DATA) {
    fini_ = true;
    return false;
  }
  verifie(r, SQL_HANDLE_STMT, h, "SQLFetch");
  // With single rows, a successful fetch counts as one row whatever the driver wrote in the
  // counter.
  if (lot_ == 1) lues_lot_ = 1;
  lignes_lues_ += static_cast<int64_t>(lues_lot_);
  if (lues_lot_ == 0) fini_ = true;
  return lues_lot_ > 0;
}

// position_ is the next row to read, so a batch is fetched once it reaches lues_lot_. With a lot
// of 100, 250 rows come as 100, 100 and 50, and a fourth fetch finds the end. Calling again after
// false gives false again.
bool Flux::suivante() {
  if (colonnes_.empty()) return false;
  if (position_ >= lues_lot_ && !charge_lot()) return false;
  lit_ligne();
  ++position_;
  return true;
}

void Flux::lit_ligne() {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  for (size_t i = 0; i < colonnes_.size(); ++i) {
    const Colonne& c = colonnes_[i];
    std::string& v = valeurs_[i];
    v.clear();
    // The value stays in the driver, and the null flag is provisional until long_dans or
    // long_par_morceaux finds a NULL. Either must be called before the next suivante moves to
    // another row.
    if (c.genre == Genre::Long && longs_a_la_demande_) {
      nulles_[i] = false;
      continue;
    }
    if (c.genre == Genre::Long) {
      // In pieces, as bytes; the limit is checked before anything is kept.
      char morceau[65536];
      SQLLEN ind = 0;
      nulles_[i] = false;
      for (;;) {
        const SQLRETURN r = SQLGetData(h, static_cast<SQLUSMALLINT>(i + 1), SQL_C_BINARY, morceau,
                                       sizeof morceau, &ind);
        if (r == SQL_NO_DATA) break;
        verifie(r, SQL_HANDLE_STMT, h, "SQLGetData");
        if (ind == SQL_NULL_DATA) {
          nulles_[i] = true;
          break;
        }
        // ind is what was left before this call. The subtraction cannot wrap below zero thanks to
        // std::min, so an oversized value is refused as soon as its length is known.
        if (ind != SQL_NO_TOTAL && static_cast<size_t>(ind) > max_long_ - std::min(max_long_, v.size()))
          throw ValeurTropLongue(max_long_);
        // For 200000 bytes the first call reports 200000 and delivers 65536; the remaining 134464
        // are then read in one call.
        const size_t n = (ind == SQL_NO_TOTAL || ind > static_cast<SQLLEN>(sizeof morceau))
                             ? sizeof morceau
                             : static_cast<size_t>(ind);
        // Still needed when the driver gives no total, since the check above is then skipped.
        if (v.size() + n > max_long_) throw ValeurTropLongue(max_long_);
        v.append(morceau, n);
        // Plain success marks the last piece; success with information means that more follows.
        if (r == SQL_SUCCESS) break;
        if (ind != SQL_NO_TOTAL && static_cast<size_t>(ind) > n) {
          // The length is known: the rest in one call, straight into place.
          const size_t deja = v.size();
          const size_t reste = static_cast<size_t>(ind) - n;
          v.resize(deja + reste);
          SQLLEN ind2 = 0;
          const SQLRETURN r2 = SQLGetData(h, static_cast<SQLUSMALLINT>(i + 1), SQL_C_BINARY, v.data() + deja,
                                          static_cast<SQLLEN>(reste), &ind2);
          verifie(r2, SQL_HANDLE_STMT, h, "SQLGetData");
          // The rest must arrive complete and with exactly the length announced; otherwise the
          // string would hold bytes the driver never wrote.
          if (r2 == SQL_SUCCESS_WITH_INFO || ind2 == SQL_NO_TOTAL || static_cast<size_t>(ind2) != reste)
            throw Erreur("[01004] long value of column " + c.nom + " changed length while read", "01004");
          break;
        }
      }
      continue;
    }
    const SQLLEN ind = indicateurs_[i][position_];
    const char* p = tampons_[i].data() + position_ * c.largeur;
    nulles_[i] = ind == SQL_NULL_DATA;
    if (nulles_[i]) continue;
    switch (c.genre) {
      case Genre::Reel: {
        double d;
        // Copied out because a char buffer offers no alignment guarantee for a double.
        std::memcpy(&d, p, sizeof d);
        v = texte_reel(d);
        break;
      }
      case Genre::Horodate: {
        SQL_TIMESTAMP_STRUCT t;
        std::memcpy(&t, p, sizeof t);
        v = texte_horodate(t);
        break;
      }
      case Genre::Binaire:
      case Genre::Texte: {
        // Text loses one byte to the terminator. ind is the full length, so a value beyond this
        // room was cut by the driver: with a width of 23, 22 bytes pass and 23 throw.
        const size_t place = c.genre == Genre::Texte ? c.largeur - 1 : c.largeur;
        if (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > place)
          throw Erreur("[01004] value of column " + c.nom + " longer than its described size", "01004");
        v.assign(p, static_cast<size_t>(ind));
        break;
      }
      case Genre::Long:
        break;
    }
  }
}

// Returns the length of the value and sets *tient when it is entirely in dest. If a known length
// exceeds place, nothing has been consumed and the caller can call again with a larger buffer.
// NULL and empty both return 0 with *tient true; nulles_ tells them apart.
size_t Flux::long_dans(size_t i, char* dest, size_t place, bool* tient) {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  const SQLUSMALLINT col = static_cast<SQLUSMALLINT>(i + 1);
  *tient = false;
  // The length first (an empty read), so that a value that does not fit
  // leaves dest untouched; then the whole value in one call.
  char rien = 0;
  SQLLEN ind = 0;
  SQLRETURN r = SQLGetData(h, col, SQL_C_BINARY, &rien, 0, &ind);
  if (r == SQL_NO_DATA) {
    *tient = true;
    return 0;
  }
  verifie(r, SQL_HANDLE_STMT, h, "SQLGetData");
  if (ind == SQL_NULL_DATA || ind == 0) {  // some drivers warn even for an empty value
    nulles_[i] = ind == SQL_NULL_DATA;
    *tient = true;
    return 0;
  }
  if (ind == SQL_NO_TOTAL) {
    // The driver cannot tell: in pieces into a buffer of the limit's size.
    std::string v;
    const bool ok = long_par_morceaux(i, 1 << 20, [&](const char* p, size_t n) {
      v.append(p, n);
      return true;
    });
    if (!ok) return 0;
    if (v.size() <= place) {
      if (!v.empty()) std::memcpy(dest, v.data(), v.size());
      *tient = true;
    }
    return v.size();
  }
  const size_t n = static_cast<size_t>(ind);
  // Comes before the test on place, so a value over the limit throws even if dest could hold it.
  if (n > max_long_) throw ValeurTropLongue(max_long_);
  if (n > place) return n;
  SQLLEN ind2 = 0;
  r = SQLGetData(h, col, SQL_C_BINARY, dest, static_cast<SQLLEN>(n), &ind2);
  verifie(r, SQL_HANDLE_STMT, h, "SQLGetData");
  if (r == SQL_SUCCESS_WITH_INFO || ind2 == SQL_NO_TOTAL || static_cast<size_t>(ind2) != n)
    throw Erreur("[01004] long value of column " + colonnes_[i].nom + " changed length while read", "01004");
  *tient = true;
  return n;
}

// Hands the value to puits in order, and returns false only if puits refuses a piece. A NULL or
// empty value returns true without calling puits. When the driver gives no total, ValeurTropLongue
// may come after some pieces were already delivered.
bool Flux::long_par_morceaux(size_t i, size_t morceau, const std::function<bool(const char*, size_t)>& puits) {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  const SQLUSMALLINT col = static_cast<SQLUSMALLINT>(i + 1);
  std::vector<char> tampon;  // sized once, from the first answer
  size_t total = 0;
  // A request of 0 becomes 1; a read of no bytes would never advance.
  size_t taille = std::max<size_t>(morceau, 1);
  char premier[65536];
  char* p = premier;
  size_t place = std::min(sizeof premier, taille);
  for (;;) {
    SQLLEN ind = 0;
    const SQLRETURN r = SQLGetData(h, col, SQL_C_BINARY, p, static_cast<SQLLEN>(place), &ind);
    if (r == SQL_NO_DATA) return true;
    verifie(r, SQL_HANDLE_STMT, h, "SQLGetData");
    if (ind == SQL_NULL_DATA) {
      nulles_[i] = true;
      return true;
    }
    if (ind != SQL_NO_TOTAL && static_cast<size_t>(ind) > max_long_ - std::min(max_long_, total))
      throw ValeurTropLongue(max_long_);
    const size_t n = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > place) ? place : static_cast<size_t>(ind);
    total += n;
    if (total > max_long_) throw ValeurTropLongue(max_long_);
    if (n && !puits(p, n)) return false;
    if (r == SQL_SUCCESS) return true;
    // Done at most once; if the size asked is no larger than the first buffer, that buffer serves
    // to the end. Asking for 1 MiB pieces of a 3000000-byte value gives 65536, 1048576, 1048576
    // and 837312.
    if (tampon.empty() && taille > place) {
      // More to come: the rest in pieces of the size asked (or what is left).
      const size_t reste = ind == SQL_NO_TOTAL ? taille : static_cast<size_t>(ind) - n;
      // With a known rest the buffer is no larger than needed: a 100000-byte value leaves 34464
      // after the first piece.
      tampon.resize(std::min(taille, std::max<size_t>(reste, 1)));
      p = tampon.data();
      place = tampon.size();
    }
  }
}

}  // namespace odbc
