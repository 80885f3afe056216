// MySQL back end over the MariaDB client library: one connection, results
// stored whole on up to 100 slots, a transaction flag, the last error, and a
// record of every statement slower than ten seconds.
#include <errmsg.h>
#include <mysql.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fichier.h"
#include "horodate.h"
#include "service.h"
#include "sql_interne.h"
#include "vavivov.h"

namespace {

SqlDelaisMysql g_delais;
const char* g_commande_modes = nullptr;  // tests: another command at connect

constexpr size_t MORCEAU_BLOB = 1048576;  // file pieces of a BLOB insert

// Watches the statement waiting for the server: once the program is asked to
// stop, a wait that lasts SQL_DELAI_APRES_ARRET seconds more has its socket
// shut, so that the client call ends at once as on a lost session (its
// outcome unknown) and the program can stop. One thread for the process,
// started by the first wait; it looks every tenth of a second, at the stop
// only while a statement waits. A statement that starts does not wake it:
// the many short ones would each cost two thread switches.
class VeilleArret {
 public:
  static VeilleArret& instance() {
    // Never destroyed: its thread runs until the process ends. Its lock is
    // held across every fork, so that a copy never starts with it taken;
    // a copy starts a thread of its own at its first wait.
    static VeilleArret* v = [] {
      VeilleArret* n = new VeilleArret;
      ::pthread_atfork([] { instance().m_.lock(); }, [] { instance().m_.unlock(); },
                       [] {
                         VeilleArret& c = instance();
                         c.m_.unlock();
                         c.processus_ = 0;
                         c.socket_ = -1;
                       });
      return n;
    }();
    return *v;
  }

  void debut(int socket) {
    std::lock_guard<std::mutex> l(m_);
    if (processus_ != ::getpid()) {
      processus_ = ::getpid();
      std::thread([this] { veille(); }).detach();
    }
    socket_ = socket;
    arret_vu_.reset();
  }

  void fin() {
    std::lock_guard<std::mutex> l(m_);
    socket_ = -1;
  }

 private:
  VeilleArret() = default;

  void veille() {
    using horloge = std::chrono::steady_clock;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard<std::mutex> l(m_);
      if (socket_ < 0) continue;
      const bool arret = arret_signale() != 0;
      if (arret && !arret_vu_) arret_vu_ = horloge::now();
      // The socket is shut under the lock: the statement cannot end and
      // its connection close meanwhile.
      if (arret_vu_ && horloge::now() - *arret_vu_ >= std::chrono::seconds(SQL_DELAI_APRES_ARRET)) {
        ::shutdown(socket_, SHUT_RDWR);
        socket_ = -1;
      }
    }
  }

  std::mutex m_;
  pid_t processus_ = 0;  // the process whose thread watches
  int socket_ = -1;      // of the statement waiting, -1 none
  std::optional<std::chrono::steady_clock::time_point> arret_vu_;
};

// A statement's wait on a connection, watched for a stop while it lasts.
class Attente {
 public:
  explicit Attente(MYSQL* c) {
    if (c) VeilleArret::instance().debut(static_cast<int>(mysql_get_socket(c)));
  }
  ~Attente() { VeilleArret::instance().fin(); }
  Attente(const Attente&) = delete;
  Attente& operator=(const Attente&) = delete;
};

// Decimal value of a port text; 0 for a text without leading digits.
unsigned int valeur_port(const std::string& t) {
  unsigned long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return 0;
  }
  return static_cast<unsigned int>(v);
}

// Reads exactly n bytes unless the file ends or fails.
bool lit_tout(int fichier, char* buf, size_t n) {
  size_t lu = 0;
  while (lu < n) {
    const int64_t r = FIC_lire(fichier, buf + lu, n - lu);
    if (r <= 0) return false;
    lu += static_cast<size_t>(r);
  }
  return true;
}

bool ecrit_tout(int fichier, const char* buf, size_t n) {
  size_t ecrit = 0;
  while (ecrit < n) {
    const int64_t r = FIC_ecrire(fichier, buf + ecrit, n - ecrit);
    if (r <= 0) return false;
    ecrit += static_cast<size_t>(r);
  }
  return true;
}

class BackEndMysql final : public BackEndSql {
 public:
  ~BackEndMysql() override { Deconnecte(); }

  int Init() override { return 0; }

  int Connecte(const SqlConnexion& c) override {
    Deconnecte();
    session_perdue_ = false;
    conn_ = nouvelle_connexion(c);
    if (!conn_) return SQL_ERR_CONNEXION;
    params_ = c;
    return 0;
  }

  int Deconnecte() override {
    for (int s = 1; s <= SQL_NB_RESULTATS; ++s) libere(s);
    if (conn_) mysql_close(conn_);
    conn_ = nullptr;
    transaction_fermee_ = 1;
    session_perdue_ = false;
    return 0;
  }

  int ExecReq(int slot, std::string_view sql) override {
    lignes_ = -1;  // no count until this statement has run
    trouvees_ = -1;
    issue_inconnue_ = false;
    numero_ = 0;  // the server's number of this statement's failure only
    if (!slot_valide(slot)) return SQL_ERR_NUMSTMT;
    if (!conn_) return non_connecte();
    const int64_t debut = TPS_ecoule();
    Attente attente(conn_);
    const int rc = mysql_real_query(conn_, sql.data(), sql.size());
    sql_TraceRequeteLente(TPS_ecoule() - debut, sql);
    if (rc != 0) {
      note_erreur(sql);
      note_reponse_perdue(transaction_fermee_ == 1);
      return SQL_ERR_URL;
    }
    libere(slot);
    MYSQL_RES* res = mysql_store_result(conn_);
    if (!res && mysql_field_count(conn_) > 0) {
      note_erreur(sql);
      return SQL_ERR_URL;
    }
    res_[slot] = res;
    note_compteurs(sql);
    return 0;
  }

  int ExecReqBinaire(std::string_view sql) override {
    lignes_ = -1;
    trouvees_ = -1;
    issue_inconnue_ = false;
    numero_ = 0;
    if (!conn_) return non_connecte();
    Attente attente(conn_);
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
      note_erreur(sql);
      note_reponse_perdue(transaction_fermee_ == 1);
      return SQL_ERR_EXECREQ;
    }
    MYSQL_RES* res = mysql_store_result(conn_);
    if (res) mysql_free_result(res);
    note_compteurs(sql);
    return 0;
  }

  int ExecReqBlobFic(std::string_view sql, int fichier, int64_t taille) override {
    lignes_ = -1;
    trouvees_ = -1;
    issue_inconnue_ = false;
    if (!conn_) return non_connecte();
    Attente attente(conn_);
    MYSQL_STMT* st = mysql_stmt_init(conn_);
    if (!st) {
      note_erreur(sql);
      return SQL_ERR_EXECREQ;
    }
    struct Fermeture {
      MYSQL_STMT* st;
      ~Fermeture() { mysql_stmt_close(st); }
    } fermeture{st};
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) return erreur_stmt(st, sql);
    if (mysql_stmt_param_count(st) != 1) {
      erreur_ = TexteLocal("Err_Sql_STMT");
      numero_ = 0;
      a_erreur_ = true;
      return SQL_ERR_EXECREQ;
    }
    MYSQL_BIND b{};
    unsigned long vide = 0;
    char rien = 0;
    b.buffer_type = MYSQL_TYPE_LONG_BLOB;
    b.buffer = &rien;
    b.buffer_length = 0;
    b.length = &vide;
    if (mysql_stmt_bind_param(st, &b) != 0) return erreur_stmt(st, sql);
    if (taille > 0) {
      std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(taille, MORCEAU_BLOB)));
      int64_t reste = taille;
      while (reste > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(reste, MORCEAU_BLOB));
        if (!lit_tout(fichier, buf.data(), n)) return SQL_ERR_LITFICHIER;
        if (mysql_stmt_send_long_data(st, 0, buf.data(), n) != 0) return erreur_stmt(st, sql);
        reste -= static_cast<int64_t>(n);
      }
    }
    if (mysql_stmt_execute(st) != 0) {
      erreur_stmt(st, sql);
      note_reponse_perdue(transaction_fermee_ == 1);
      return SQL_ERR_EXECREQ;
    }
    derniere_cle_ = static_cast<int64_t>(mysql_stmt_insert_id(st));
    lignes_ = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    trouvees_ = lignes_;
    return 0;
  }

  int FermeReq(int slot) override {
    if (!slot_valide(slot)) return SQL_ERR_NUMSTMT;
    libere(slot);
    return 0;
  }

  int Suivant(int slot) override {
    if (!slot_valide(slot)) return SQL_ERR_NUMSTMT;
    if (!res_[slot]) return SQL_ERR_HANDLE;
    ligne_[slot] = mysql_fetch_row(res_[slot]);
    return ligne_[slot] ? 0 : SQL_FIN;
  }

  int LitColonne(int slot, int colonne, std::string_view& v) override {
    v = {};
    if (colonne < 1) return SQL_ERR_DONNEE;
    if (!slot_valide(slot)) return SQL_ERR_NUMSTMT;
    if (!ligne_[slot]) return SQL_ERR_FETCH;
    if (static_cast<unsigned int>(colonne) > mysql_num_fields(res_[slot])) return SQL_ERR_FETCH;
    return valeur(slot, static_cast<unsigned int>(colonne - 1), v);
  }

  int LitColonneNom(int slot, const char* nom, std::string_view& v) override {
    v = {};
    if (!slot_valide(slot)) return SQL_ERR_NUMSTMT;
    if (!ligne_[slot]) return SQL_ERR_FETCH;
    const unsigned int n = mysql_num_fields(res_[slot]);
    const MYSQL_FIELD* champs = mysql_fetch_fields(res_[slot]);
    for (unsigned int i = 0; i < n; ++i)
      if (std::strcmp(champs[i].name, nom) == 0) return valeur(slot, i, v);
    return SQL_ERR_FETCH;
  }

  int LitBlobMem(std::string_view select, int max, void* octets, int* taille) override {
    *taille = 0;
    MYSQL_RES* res = nullptr;
    MYSQL_ROW ligne = nullptr;
    const int rc = premiere_ligne(select, res, ligne);
    if (rc != 0) return rc;
    // A caller that reads a head asks for its first max bytes.
    const unsigned long n = std::min(mysql_fetch_lengths(res)[0], static_cast<unsigned long>(max > 0 ? max : 0));
    if (n) std::memcpy(octets, ligne[0], n);
    *taille = static_cast<int>(n);
    mysql_free_result(res);
    return 0;
  }

  int LitBlobFic(std::string_view select, int fichier, int64_t* taille) override {
    *taille = 0;
    MYSQL_RES* res = nullptr;
    MYSQL_ROW ligne = nullptr;
    const int rc = premiere_ligne(select, res, ligne);
    if (rc != 0) return rc;
    const unsigned long n = mysql_fetch_lengths(res)[0];
    *taille = static_cast<int64_t>(n);
    const bool ok = n == 0 || ecrit_tout(fichier, ligne[0], n);
    mysql_free_result(res);
    return ok ? 0 : SQL_ERR_ECRITFICHIER;
  }

  int Transact() override {
    issue_inconnue_ = false;
    if (transaction_fermee_ == 0) return SQL_ERR_COMMIT;
    if (!conn_) return non_connecte();
    Attente attente(conn_);
    if (mysql_query(conn_, "BEGIN") != 0) {
      note_erreur();
      return SQL_ERR_BEGIN;
    }
    transaction_fermee_ = 0;
    return 0;
  }

  int Commit() override {
    issue_inconnue_ = false;
    if (transaction_fermee_ == 1) return SQL_ERR_COMMIT;
    if (!conn_) return non_connecte();
    Attente attente(conn_);
    if (mysql_query(conn_, "COMMIT") != 0) {
      note_erreur();
      note_reponse_perdue(true);
      return SQL_ERR_COMMIT;
    }
    transaction_fermee_ = 1;
    return 0;
  }

  int RollBack() override {
    if (transaction_fermee_ == 1) return SQL_ERR_ROLLBACK;
    if (!conn_) return non_connecte();
    Attente attente(conn_);
    if (mysql_query(conn_, "ROLLBACK") != 0) {
      note_erreur();
      return SQL_ERR_ROLLBACK;
    }
    transaction_fermee_ = 1;
    return 0;
  }

  int64_t DerniereCle(int) override { return derniere_cle_; }
  int64_t NbLignesModifiees() override { return lignes_; }
  int64_t NbLignesTrouvees() override { return trouvees_; }
  const char* ErreurBase() override { return a_erreur_ ? erreur_.c_str() : "-1"; }
  bool IssueInconnue() const override { return issue_inconnue_; }
  bool CleEnDouble() const override {
    return a_erreur_ && (numero_ == 1022 || numero_ == 1062 || numero_ == 1586);
  }
  bool Interblocage() const override { return a_erreur_ && numero_ == 1213; }
  bool SessionPerdue() const override { return session_perdue_; }

  int LitNouvelleConnexion(std::string_view select, std::string& valeur) override {
    valeur.clear();
    if (params_.utilisateur.empty()) return non_connecte();  // never connected
    MYSQL* c = nouvelle_connexion(params_);
    if (!c) return SQL_ERR_CONNEXION;
    struct Fermeture {
      MYSQL* c;
      ~Fermeture() { mysql_close(c); }
    } fermeture{c};
    Attente attente(c);
    if (mysql_real_query(c, select.data(), select.size()) != 0) {
      note_erreur(c, select);
      return SQL_ERR_EXECREQ;
    }
    MYSQL_RES* res = mysql_store_result(c);
    if (!res) {
      note_erreur(c, select);
      return SQL_ERR_EXECREQ;
    }
    const MYSQL_ROW ligne = mysql_fetch_row(res);
    int rc = SQL_FIN;
    if (ligne && mysql_num_fields(res) > 0) {
      if (ligne[0]) valeur.assign(ligne[0], mysql_fetch_lengths(res)[0]);
      rc = 0;
    }
    mysql_free_result(res);
    return rc;
  }
  int ProchaineCle(const char*, std::string&, int64_t&) override { return SQL_ERR_SEQUENCE; }

  int NbLignes(int slot, int* nb, const char*) override {
    if (!slot_valide(slot)) return SQL_ERR_NUMSTMT;
    if (!res_[slot]) return SQL_ERR_HANDLE;
    if (!nb) return SQL_ERR_BUFFER;
    *nb = static_cast<int>(mysql_num_rows(res_[slot]));
    return 0;
  }

  int TableExiste(const char* table) override {
    if (!conn_) return non_connecte();
    // The name is the list's pattern ("_" and "%" match any character), but
    // it goes in as a quoted literal: a quote in it cannot change the query.
    std::string motif;
    if (!sql_LitteralTexte(SQL_BASE_MYSQL, table, motif)) {
      erreur_ = TexteLocal("Err_Sql_TropLong");
      numero_ = 0;
      a_erreur_ = true;
      return SQL_ERR_EXECREQ;
    }
    const std::string sql = "SHOW TABLES LIKE " + motif;
    Attente attente(conn_);
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
      note_erreur();
      return SQL_ERR_EXECREQ;
    }
    MYSQL_RES* res = mysql_store_result(conn_);
    if (!res) {
      note_erreur();
      return SQL_ERR_EXECREQ;
    }
    const bool trouve = mysql_num_rows(res) > 0;
    mysql_free_result(res);
    return trouve ? 0 : SQL_FIN;
  }

 private:
  static bool slot_valide(int slot) { return slot >= 1 && slot <= SQL_NB_RESULTATS; }

  void libere(int slot) {
    if (res_[slot]) mysql_free_result(res_[slot]);
    res_[slot] = nullptr;
    ligne_[slot] = nullptr;
  }

  int valeur(int slot, unsigned int i, std::string_view& v) {
    const char* p = ligne_[slot][i];
    if (!p) return 0;  // NULL reads as the empty text
    v = std::string_view(p, mysql_fetch_lengths(res_[slot])[i]);
    return 0;
  }

  // Runs select, stores its result and fetches the first row. 0 with res and
  // ligne set (the caller frees res), 10 no row, -22 refused.
  int premiere_ligne(std::string_view select, MYSQL_RES*& res, MYSQL_ROW& ligne) {
    if (!conn_) return non_connecte();
    Attente attente(conn_);
    if (mysql_real_query(conn_, select.data(), select.size()) != 0) {
      note_erreur(select);
      return SQL_ERR_EXECREQ;
    }
    res = mysql_store_result(conn_);
    if (!res) {
      if (mysql_field_count(conn_) == 0) return SQL_FIN;  // not a query with rows
      note_erreur(select);
      return SQL_ERR_EXECREQ;
    }
    ligne = mysql_fetch_row(res);
    if (!ligne || mysql_num_fields(res) < 1) {
      mysql_free_result(res);
      res = nullptr;
      return SQL_FIN;
    }
    return 0;
  }

  // The server's text, which may quote the statement sql: its secrets are
  // hidden before callers log it.
  void note_erreur(std::string_view sql = {}) { note_erreur(conn_, sql); }
  void note_erreur(MYSQL* c, std::string_view sql) {
    numero_ = c ? mysql_errno(c) : 0;
    erreur_ = sql_MasqueErreur(c ? mysql_error(c) : "", sql, SQL_BASE_MYSQL);
    a_erreur_ = true;
    if (c != nullptr && c == conn_ && !session_perdue_ && session_finie(numero_)) {
      session_perdue_ = true;
      sql_NoteSessionPerdue(erreur_);
    }
  }

  // Failures after which the session cannot serve again: gone before the
  // request (2006), lost during it or its answer late past the read
  // time-out (2013, 2055), killed (1927), or the server shutting down (1053),
  // MySQL's own idle time-out (4031; MariaDB's 4031 refuses a statement: a
  // trigger ordered after one that does not exist).
  bool session_finie(unsigned int numero) const {
    if (numero == 4031) return conn_ != nullptr && !mariadb_connection(conn_);
    return numero == CR_SERVER_GONE_ERROR || numero == CR_SERVER_LOST || numero == CR_SERVER_LOST_EXTENDED ||
           numero == 1927 || numero == 1053;
  }

  // After a noted failure: the session was lost while the server had the
  // statement (its read time-out too). Said for what stands on its own (a
  // commit, a statement outside a transaction).
  void note_reponse_perdue(bool seule) {
    if (!seule || (numero_ != CR_SERVER_LOST && numero_ != CR_SERVER_LOST_EXTENDED)) return;
    issue_inconnue_ = true;
    erreur_ = TexteLocal("Err_Sql_IssueInconnue") + erreur_;
  }

  // A connection with the back end's options and time-outs; null when it
  // cannot be made (error noted).
  MYSQL* nouvelle_connexion(const SqlConnexion& c) {
    unsigned int port = valeur_port(c.port);
    if (port == 0) port = 3306;
    MYSQL* m = mysql_init(nullptr);
    if (!m) {
      erreur_ = TexteLocal("Err_Sql_Ressource");
      numero_ = 0;
      a_erreur_ = true;
      return nullptr;
    }
    // Texts are Windows-1252 bytes end to end: latin1 on the connection keeps
    // them unchanged, and keeps the quoting safe (no multi-byte charset).
    // The handshake's set is the first word only: the server's init_connect
    // runs after it (for every user without SUPER) and may change it.
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "latin1");
    const unsigned int t_connexion = static_cast<unsigned int>(g_delais.connexion);
    // DelaiRequeteSql unless a test sets its own.
    const unsigned int t_lecture = static_cast<unsigned int>(g_delais.lecture > 0 ? g_delais.lecture : sql_DelaiRequete());
    const unsigned int t_ecriture =
        static_cast<unsigned int>(g_delais.ecriture > 0 ? g_delais.ecriture : sql_DelaiRequete());
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &t_connexion);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &t_lecture);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &t_ecriture);
    const unsigned long paquet = 1UL << 30;  // the server's own limit decides
    mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &paquet);
    const unsigned int sans_fichier_local = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &sans_fichier_local);
    // The commands run in turn once the server's init_connect has run; a
    // failing one fails the connect. latin1 again, whatever init_connect
    // set; a statement outside BEGIN ... COMMIT stands on its own (the
    // callers count on it), whatever autocommit the server gives a new
    // session. Then the statements' texts are read as written only under
    // the modes of commande_modes_session().
    mysql_options(m, MYSQL_INIT_COMMAND, "SET NAMES latin1, SESSION autocommit=1");
    mysql_options(m, MYSQL_INIT_COMMAND, g_commande_modes ? g_commande_modes : commande_modes_session().c_str());
    if (!mysql_real_connect(m, c.hote.c_str(), c.utilisateur.c_str(), c.mot_de_passe.c_str(), c.base.c_str(),
                            port, c.socket.empty() ? nullptr : c.socket.c_str(), 0)) {
      note_erreur(m, {});
      mysql_close(m);
      return nullptr;
    }
    // Proof rather than trust: every answer of the server says whether its
    // texts take backslashes as plain bytes. Such a session would store
    // every backslash of a text twice: refused.
    unsigned int etat = 0;
    if (mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_STATUS, &etat) != 0 ||
        (etat & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0) {
      erreur_ = TexteLocal("Err_Sql_ModeSession");
      numero_ = 0;
      a_erreur_ = true;
      mysql_close(m);
      return nullptr;
    }
    // And the session's character sets, read back in one round trip: a
    // session that would take the texts' bytes as another set (a name
    // stored with '?' for its accents, a comparison refused) is refused.
    std::string autre;
    if (!jeux_latin1(m, autre)) {
      erreur_ = TexteLocal("Err_Sql_JeuSession") + autre;
      numero_ = 0;
      a_erreur_ = true;
      mysql_close(m);
      return nullptr;
    }
    return m;
  }

  // true when the client library and the session's client, connection and
  // results sets are all latin1; else autre names those that are not
  // (variable=value, NULL for none) or the server's error.
  static bool jeux_latin1(MYSQL* m, std::string& autre) {
    static constexpr const char* variables[] = {"character_set_client", "character_set_connection",
                                                "character_set_results"};
    autre.clear();
    const char* client = mysql_character_set_name(m);
    if (!client || std::strcmp(client, "latin1") != 0) autre = std::string("mysql_character_set_name()=") + (client ? client : "");
    static const std::string select = [] {
      std::string t = "SELECT ";
      for (const char* v : variables) t += std::string(t.size() > 7 ? "," : "") + "@@SESSION." + v;
      return t;
    }();
    Attente attente(m);
    MYSQL_RES* res = nullptr;
    if (mysql_real_query(m, select.data(), select.size()) != 0 || !(res = mysql_store_result(m))) {
      autre = mysql_error(m);
      return false;
    }
    const MYSQL_ROW ligne = mysql_fetch_row(res);
    if (!ligne || mysql_num_fields(res) != std::size(variables)) {
      mysql_free_result(res);
      autre = select;
      return false;
    }
    for (size_t i = 0; i < std::size(variables); ++i) {
      if (ligne[i] && std::strcmp(ligne[i], "latin1") == 0) continue;
      autre += std::string(autre.empty() ? "" : ", ") + variables[i] + "=" + (ligne[i] ? ligne[i] : "NULL");
    }
    mysql_free_result(res);
    return autre.empty();
  }

  // The session's SQL modes: of the server's own, only those known to leave
  // the statements' texts read as the layer writes them, which at most
  // refuse more. Every other one goes, including any added later:
  // NO_BACKSLASH_ESCAPES (literals carry backslash escapes, sql_LitteralTexte),
  // ANSI_QUOTES (a double-quoted text becomes a name), EMPTY_STRING_IS_NULL
  // ('' becomes NULL: "X > ''" finds nothing), PIPES_AS_CONCAT,
  // HIGH_NOT_PRECEDENCE, ORACLE and the like.
  static const std::string& commande_modes_session() {
    static const std::string texte = [] {
      static constexpr const char* gardes[] = {"STRICT_TRANS_TABLES",    "STRICT_ALL_TABLES",
                                               "NO_ZERO_IN_DATE",        "NO_ZERO_DATE",
                                               "ERROR_FOR_DIVISION_BY_ZERO", "NO_ENGINE_SUBSTITUTION",
                                               "NO_AUTO_CREATE_USER",    "ONLY_FULL_GROUP_BY"};
      // CASE rather than IF: the command is read under the server's modes,
      // ORACLE's grammar too.
      std::string t = "SET SESSION sql_mode=CONCAT_WS(','";
      for (const char* m : gardes)
        t += std::string(",CASE WHEN FIND_IN_SET('") + m + "',@@SESSION.sql_mode)>0 THEN '" + m + "' END";
      return t + ")";
    }();
    return texte;
  }

  int erreur_stmt(MYSQL_STMT* st, std::string_view sql) {
    numero_ = mysql_stmt_errno(st);
    erreur_ = sql_MasqueErreur(mysql_stmt_error(st), sql, SQL_BASE_MYSQL);
    a_erreur_ = true;
    if (!session_perdue_ && session_finie(numero_)) {
      session_perdue_ = true;
      sql_NoteSessionPerdue(erreur_);
    }
    return SQL_ERR_EXECREQ;
  }

  int non_connecte() {
    erreur_ = TexteLocal("Err_Sql_NonConnecte");
    numero_ = 0;  // no server failure: nothing of an earlier one stands
    a_erreur_ = true;
    return SQL_ERR_CONNEXION;
  }

  // Counts of the statement sql just run.
  void note_compteurs(std::string_view sql) {
    derniere_cle_ = static_cast<int64_t>(mysql_insert_id(conn_));
    lignes_ = static_cast<int64_t>(mysql_affected_rows(conn_));
    // MySQL counts the rows an UPDATE changed; the rows it found are the
    // first number of its info text, which the server writes in its own
    // language ("Rows matched: 3  Changed: 2  Warnings: 0", or
    // "Enregistrements correspondants: 3 ..." under lc_messages=fr_FR).
    // Another statement's info text (an INSERT's "Records: ...") is no
    // count of found rows.
    // The text is believed only when its second number is the changed
    // count the server gave apart: a text of another shape (a custom
    // message file) leaves the changed count, which never overstates.
    trouvees_ = lignes_;
    const char* info = mysql_info(conn_);
    if (!info || !est_update(sql)) return;
    std::string_view texte(info);
    long long n[2] = {0, 0};
    for (long long& v : n) {
      const size_t debut = texte.find_first_of("0123456789");
      if (debut == std::string_view::npos) return;
      const auto [fin, ec] = std::from_chars(texte.data() + debut, texte.data() + texte.size(), v);
      if (ec != std::errc()) return;
      texte.remove_prefix(static_cast<size_t>(fin - texte.data()));
    }
    if (n[1] == lignes_ && n[0] >= n[1]) trouvees_ = n[0];
  }

  static bool est_update(std::string_view sql) {
    while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
    constexpr std::string_view mot = "UPDATE";
    if (sql.size() <= mot.size()) return false;
    for (size_t i = 0; i < mot.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(sql[i])) != mot[i]) return false;
    const unsigned char suite = static_cast<unsigned char>(sql[mot.size()]);
    return !std::isalnum(suite) && suite != '_';
  }

  MYSQL* conn_ = nullptr;
  std::array<MYSQL_RES*, SQL_NB_RESULTATS + 1> res_{};
  std::array<MYSQL_ROW, SQL_NB_RESULTATS + 1> ligne_{};
  int transaction_fermee_ = 1;
  SqlConnexion params_;  // of the last connect, for a connection of its own
  bool issue_inconnue_ = false;
  bool session_perdue_ = false;  // of conn_, until the next connect
  unsigned int numero_ = 0;
  std::string erreur_;
  bool a_erreur_ = false;
  int64_t derniere_cle_ = 0;
  int64_t lignes_ = 0;
  int64_t trouvees_ = 0;  // rows the last UPDATE found (lignes_ for another statement)
};

}  // namespace

std::unique_ptr<BackEndSql> sql_CreeBackEndMysql() { return std::make_unique<BackEndMysql>(); }

void sql_FixeDelaisMysql(const SqlDelaisMysql& d) { g_delais = d; }

void sql_FixeCommandeConnexionMysql(const char* commande) { g_commande_modes = commande; }

void sql_TraceRequeteLente(int64_t duree, std::string_view sql) {
  if (duree <= 100) return;
  const int f = FIC_ouvre("trace_req.txt", 'A');
  if (f < 0) return;
  std::string r = "dur\xE9" "e req: ";
  r += std::to_string(duree);
  r += " dixiemes de secondes\r\n";
  r += "requ\xEA" "te  : ";
  r += sql_MasqueSecrets(sql, SQL_BASE_MYSQL);
  r += "\r\n\r\n";
  ecrit_tout(f, r.data(), r.size());
  FIC_ferme(f);
}
