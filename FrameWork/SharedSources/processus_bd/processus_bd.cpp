// PROCESSUS row of a database service: start and end dates, version.
#include "processus_bd.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

#include "config.h"
#include "fichier.h"
#include "sql.h"
#include "vavivov.h"

namespace {

int echec(const char* module, int ligne, const char* cle, const char* detail, int slot) {
  log_erreur(module, ligne, TexteLocal(cle), detail);
  if (slot > 0) sql_LibereReq(slot);
  return -1;
}

int echec_sql(const char* module, int ligne, const char* cle, int slot) {
  return echec(module, ligne, cle, sql_DerniereErreur(), slot);
}

// UPDATE PROCESSUS SET colonne = valeur (now when null) WHERE PRO_NOM = nom.
int maj_processus(const char* module, const std::string& nom, const char* colonne,
                  const char* valeur) {
  int slot = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, "PROCESSUS", &slot) != 0)
    return echec_sql(module, __LINE__, "Err_Sql_PrepaUpdate", 0);
  const int rc = valeur ? sql_ValChaine(slot, colonne, valeur) : sql_ValDateCourante(slot, colonne);
  if (rc != 0)
    return echec_sql(module, __LINE__, valeur ? "Err_Sql_Update" : "Err_Sql_DateUpdate", slot);
  if (sql_WhereChaine(slot, 1, SQL_OP_EGAL, "PRO_NOM", nom) != 0)
    return echec_sql(module, __LINE__, "Err_Sql_Where", slot);
  if (sql_ExecPrepa(slot) != 0) return echec_sql(module, __LINE__, "Err_Sql_ExecReq", slot);
  return 0;
}

}  // namespace

int connecte_service(const char* module) {
  if (sql_Init() != 0) return echec(module, __LINE__, "Err_Daru_Base", sql_ErreurBase(), 0);
  const int rc = sql_Connecte(config_connexion().c_str());
  if (rc != 0)
    return echec(module, __LINE__, "Err_Daru_Base", rc == SQL_ERR_CONNEXION ? sql_ErreurBase() : sql_TexteErreur(rc),
                 0);
  return 0;
}

void arrete_service(const char* module, const std::string& nom) {
  fin_processus_service(module, nom);
  sql_inline_Deconnecte();
}

int enreg_processus_service(const char* module, const std::string& nom, const char* version) {
  int slot = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "VIZIVERO", &slot) != 0)
    return echec_sql(module, __LINE__, "Err_Sql_PrepaReq", 0);
  if (sql_ColSelect(slot, 1, "NCO_MODE_STOCK") != 0)
    return echec_sql(module, __LINE__, "Err_Sql_ColSelect", slot);
  int rc = sql_ExecPrepa(slot);
  if (rc == 2) return echec(module, __LINE__, "Err_Fct_Config", "Table ViziVero", 0);
  if (rc != 0) return echec_sql(module, __LINE__, "Err_Sql_Lecture", slot);
  sql_LibereReq(slot);

  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "PROCESSUS", &slot) != 0)
    return echec_sql(module, __LINE__, "Err_Sql_PrepaReq", 0);
  if (sql_ColSelect(slot, 1, "PRO_VERSION") != 0 || sql_ColSelect(slot, 1, "PRO_NOM") != 0)
    return echec_sql(module, __LINE__, "Err_Sql_ColSelect", slot);
  if (sql_WhereChaine(slot, 1, SQL_OP_EGAL, "PRO_NOM", nom) != 0)
    return echec_sql(module, __LINE__, "Err_Sql_Where", slot);
  rc = sql_ExecPrepa(slot);
  if (rc == 2) return echec(module, __LINE__, "Err_Fct_Config", nom.c_str(), 0);
  if (rc != 0) return echec_sql(module, __LINE__, "Err_Sql_Lecture", slot);
  std::string lue, nom_ligne;
  if (sql_LitChaine(slot, 1, lue) != 0 || sql_LitChaine(slot, 2, nom_ligne) != 0)
    return echec_sql(module, __LINE__, "Err_Sql_Lecture", slot);
  sql_LibereReq(slot);
  // The database may find the row under another letter case (zivuze-1 for
  // ZIVUZE-1): the lock is the row's, named as the row is, so that one
  // instance runs per row whatever case the program is called with.
  return demarre_processus_service(module, nom_ligne, std::move(lue), version);
}

namespace {

std::string en_hexa(const std::string& nom) {
  static const char* const HEXA = "0123456789ABCDEF";
  std::string hexa;
  for (const unsigned char c : nom) {
    hexa += HEXA[c >> 4];
    hexa += HEXA[c & 15];
  }
  return hexa;
}

// MySQL: the name of the service's lock, as an expression. A lock name
// holds 64 characters: the service's name (hashed when long) and the
// database's, hashed.
std::string nom_verrou_mysql(const std::string& nom) {
  const std::string octets = nom.empty() ? "''" : "X'" + en_hexa(nom) + "'";
  const std::string service = nom.size() <= 31 ? octets : "LEFT(MD5(" + octets + "),31)";
  return "CONCAT(" + service + ",':',MD5(DATABASE()))";
}

// MySQL: the lock a run of the service of row ligne holds from its start on
// host hote as process pid: a session that holds it is that run's. Named
// after this machine too (identite_machine): a run of another machine or
// of another process namespace under the same host name holds another
// one, so its pid is never looked for here.
std::string nom_jeton_mysql(const std::string& ligne, const std::string& hote, const std::string& pid) {
  return "CONCAT('run:',LEFT(MD5(CONCAT(X'" + en_hexa(ligne) + "',':',X'" + en_hexa(hote) + "',':','" + pid +
         "',':',X'" + en_hexa(identite_machine()) + "')),26),':',MD5(DATABASE()))";
}

std::string nom_machine() {
  char b[256] = "";
  return SYS_nom_machine(b, sizeof b) == 0 ? std::string(b) : std::string();
}

bool chiffres(const std::string& t) {
  return !t.empty() && t.size() <= 20 && t.find_first_not_of("0123456789") == std::string::npos;
}

// The first column of the first row of a raw query, "" for none or NULL;
// false after a line Err_Sql_ExecReq.
bool valeur(const char* module, const std::string& sql, std::string& v) {
  v.clear();
  int rc = sql_ExecReq(SQL_SLOT_BRUT_1, sql);
  if (rc == 0 && sql_Suivant(SQL_SLOT_BRUT_1) == 0) rc = sql_LitColonne(SQL_SLOT_BRUT_1, 1, v);
  const std::string erreur = rc == 0 ? std::string() : sql_ErreurBase();
  sql_FermeReq(SQL_SLOT_BRUT_1);
  if (rc != 0) echec(module, __LINE__, "Err_Sql_ExecReq", erreur.c_str(), 0);
  return rc == 0;
}

// A localised format whose %s take the values in order.
std::string remplit(const char* cle, std::initializer_list<std::string> valeurs) {
  const std::string format = TexteLocal(cle);
  std::string r;
  auto v = valeurs.begin();
  for (size_t p = 0; p < format.size(); ++p) {
    if (format.compare(p, 2, "%s") == 0 && v != valeurs.end()) {
      r += *v++;
      ++p;
    } else {
      r += format[p];
    }
  }
  return r;
}

// The process pid of this host may still be the run: it exists. Its
// program's name proves nothing (a service runs under a link of its own
// name, a test inside another program), so a pid taken again by another
// program keeps the lock refused, with the process named.
bool vivant(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// MySQL: the run of row nom is noted in its row (host, process, session)
// and holds its own lock, proof for a later start that a session is its.
int note_execution(const char* module, const std::string& nom) {
  const std::string hote = nom_machine(), pid = std::to_string(::getpid());
  std::string v;
  if (!valeur(module, "SELECT CONCAT(CONNECTION_ID(),' ',GET_LOCK(" + nom_jeton_mysql(nom, hote, pid) + ",0))", v))
    return -1;
  const std::string connexion = v.substr(0, v.find(' '));
  int slot = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, "PROCESSUS", &slot) != 0)
    return echec_sql(module, __LINE__, "Err_Sql_PrepaUpdate", 0);
  if (sql_ValChaine(slot, "PRO_HOTE", hote) != 0 || sql_ValChaine(slot, "PRO_PID", pid) != 0 ||
      sql_ValChaine(slot, "PRO_CONNEXION", connexion) != 0)
    return echec_sql(module, __LINE__, "Err_Sql_Update", slot);
  if (sql_WhereChaine(slot, 1, SQL_OP_EGAL, "PRO_NOM", nom) != 0)
    return echec_sql(module, __LINE__, "Err_Sql_Where", slot);
  if (sql_ExecPrepa(slot) != 0) return echec_sql(module, __LINE__, "Err_Sql_ExecReq", slot);
  return 0;
}

}  // namespace

std::string identite_machine() {
  // The installation's id stays across reboots (a run cut by one is taken
  // back after it); the process namespace tells apart the containers of
  // one kernel, whose pids are not seen from each other.
  std::string id;
  for (const char* f : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(f);
    if (in && std::getline(in, id) && !id.empty()) break;
    id.clear();
  }
  char ns[64] = "";
  const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
  return id + "/" + std::string(ns, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string texte_verrou_service(int type, const std::string& nom, int attente_s) {
  // The name goes in as hexadecimal bytes: no quoting to get right.
  const std::string hexa = en_hexa(nom);
  const std::string attente = std::to_string(attente_s > 0 ? attente_s : 0);
  switch (type) {
    case SQL_BASE_MSSQL:
      // An application lock owned by the session, named after the service
      // and the database.
      return "DECLARE @r int, @n nvarchar(255); "
             "SET @n = LEFT(CONVERT(varchar(200), 0x" + hexa + ") + ':' + DB_NAME(), 255); "
             "EXEC @r = sp_getapplock @Resource=@n, @LockMode='Exclusive', @LockOwner='Session', "
             "@LockTimeout=" + (attente == "0" ? attente : attente + "000") + "; "
             "IF @r = -1 RAISERROR('SERVICE_ACTIF', 16, 1) "
             "ELSE IF @r < 0 RAISERROR('sp_getapplock %d', 16, 1, @r)";
    case SQL_BASE_ORACLE:
      // A user lock kept across commits, released with the session.
      return "DECLARE h VARCHAR2(128); r INTEGER; BEGIN "
             "DBMS_LOCK.ALLOCATE_UNIQUE(SUBSTR(UTL_RAW.CAST_TO_VARCHAR2(HEXTORAW('" + hexa + "')) || ':' || "
             "SYS_CONTEXT('USERENV','CURRENT_SCHEMA'), 1, 128), h); "
             "r := DBMS_LOCK.REQUEST(h, DBMS_LOCK.X_MODE, " + attente + ", FALSE); "
             "IF r = 1 THEN RAISE_APPLICATION_ERROR(-20001, 'SERVICE_ACTIF'); "
             "ELSIF r NOT IN (0, 4) THEN RAISE_APPLICATION_ERROR(-20002, 'DBMS_LOCK.REQUEST ' || r); "
             "END IF; END;";
    default:
      // SQL Server and Oracle give a dead session's locks back once they see
      // it gone; MySQL keeps an idle session until its wait_timeout, which
      // prend_verrou_instance deals with.
      return "SELECT GET_LOCK(" + nom_verrou_mysql(nom) + "," + attente + ")";
  }
}

std::string texte_libere_verrou_service(int type, const std::string& nom) {
  // The lock's name is built as texte_verrou_service builds it.
  const std::string hexa = en_hexa(nom);
  switch (type) {
    case SQL_BASE_MSSQL:
      return "DECLARE @r int, @n nvarchar(255); "
             "SET @n = LEFT(CONVERT(varchar(200), 0x" + hexa + ") + ':' + DB_NAME(), 255); "
             "EXEC @r = sp_releaseapplock @Resource=@n, @LockOwner='Session'";
    case SQL_BASE_ORACLE:
      return "DECLARE h VARCHAR2(128); r INTEGER; BEGIN "
             "DBMS_LOCK.ALLOCATE_UNIQUE(SUBSTR(UTL_RAW.CAST_TO_VARCHAR2(HEXTORAW('" + hexa + "')) || ':' || "
             "SYS_CONTEXT('USERENV','CURRENT_SCHEMA'), 1, 128), h); "
             "r := DBMS_LOCK.RELEASE(h); END;";
    default:
      return "DO RELEASE_LOCK(" + nom_verrou_mysql(nom) + ")";
  }
}

int libere_verrou_service(const char* module, const std::string& nom) {
  const int rc = sql_ExecReq(SQL_SLOT_BRUT_1, texte_libere_verrou_service(sql_TypeBase(), nom));
  const std::string erreur = rc == 0 ? std::string() : sql_ErreurBase();
  sql_FermeReq(SQL_SLOT_BRUT_1);
  return rc == 0 ? 0 : echec(module, __LINE__, "Err_Sql_ExecReq", erreur.c_str(), 0);
}

int prend_verrou_service(const char* module, const std::string& nom, int attente_s) {
  const int type = sql_TypeBase();
  const std::string sql = texte_verrou_service(type, nom, attente_s);
  if (type == SQL_BASE_MSSQL || type == SQL_BASE_ORACLE) {
    // The lock lives as long as the session of the transaction's
    // connection, where the raw slot runs.
    const int rc = sql_ExecReq(SQL_SLOT_BRUT_1, sql);
    // Read before the slot is closed, which clears it.
    const std::string erreur = rc == 0 ? std::string() : sql_ErreurBase();
    sql_FermeReq(SQL_SLOT_BRUT_1);
    if (rc == 0) return 0;
    if (erreur.find("SERVICE_ACTIF") != std::string::npos) return 1;
    return echec(module, __LINE__, "Err_Sql_ExecReq", erreur.c_str(), 0);
  }
  std::string v;
  int rc = sql_ExecReq(SQL_SLOT_BRUT_1, sql);
  if (rc == 0) rc = sql_Suivant(SQL_SLOT_BRUT_1) == 0 ? sql_LitColonne(SQL_SLOT_BRUT_1, 1, v) : -1;
  const std::string erreur = rc == 0 ? std::string() : sql_ErreurBase();
  sql_FermeReq(SQL_SLOT_BRUT_1);
  if (rc != 0) return echec(module, __LINE__, "Err_Sql_ExecReq", erreur.c_str(), 0);
  if (v == "1") return 0;
  if (v == "0") return 1;
  return echec(module, __LINE__, "Err_Sql_ExecReq", v.c_str(), 0);
}

int prend_verrou_instance(const char* module, const std::string& nom, const std::string& ligne,
                          std::string& explication) {
  explication.clear();
  const int rc = prend_verrou_service(module, nom);
  if (rc != 1 || sql_TypeBase() != SQL_BASE_MYSQL) return rc;
  std::string tenant;
  if (!valeur(module, "SELECT IS_USED_LOCK(" + nom_verrou_mysql(nom) + ")", tenant)) return -1;
  if (tenant.empty()) return prend_verrou_service(module, nom);  // given back meanwhile
  if (!chiffres(tenant)) return echec(module, __LINE__, "Err_Sql_ExecReq", tenant.c_str(), 0);
  // The run noted in the row: the holder must be its session on this host,
  // and hold that run's own lock (a session number alone may be another's
  // after the server started again).
  std::string hote, pid, connexion;
  int slot = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "PROCESSUS", &slot) != 0)
    return echec_sql(module, __LINE__, "Err_Sql_PrepaReq", 0);
  if (sql_ColSelect(slot, 1, "PRO_HOTE") != 0 || sql_ColSelect(slot, 1, "PRO_PID") != 0 ||
      sql_ColSelect(slot, 1, "PRO_CONNEXION") != 0)
    return echec_sql(module, __LINE__, "Err_Sql_ColSelect", slot);
  if (sql_WhereChaine(slot, 1, SQL_OP_EGAL, "PRO_NOM", ligne) != 0)
    return echec_sql(module, __LINE__, "Err_Sql_Where", slot);
  const int lu = sql_ExecPrepa(slot);
  if (lu == 1) return echec_sql(module, __LINE__, "Err_Sql_Lecture", 0);
  if (lu == 0) {
    if (sql_LitChaine(slot, 1, hote) != 0 || sql_LitChaine(slot, 2, pid) != 0 || sql_LitChaine(slot, 3, connexion) != 0)
      return echec_sql(module, __LINE__, "Err_Sql_Lecture", slot);
    sql_LibereReq(slot);
  }
  std::string jeton;
  const bool notre = lu == 0 && connexion == tenant && !hote.empty() && hote == nom_machine() && chiffres(pid) &&
                     pid.size() < 10 && std::stol(pid) > 0;
  if (notre && !valeur(module, "SELECT IS_USED_LOCK(" + nom_jeton_mysql(ligne, hote, pid) + ")", jeton)) return -1;
  if (!notre || jeton != tenant) {
    explication = remplit("Msg_Verrou_TenuAilleurs", {tenant, tenant});
    return 1;
  }
  if (vivant(static_cast<pid_t>(std::stol(pid)))) {
    explication = remplit("Msg_Verrou_TenuVivant", {tenant, pid});
    return 1;
  }
  // A dead run of this service on this host: its session goes, and with
  // it its locks, once the server has ended it.
  if (sql_ExecReq(SQL_SLOT_BRUT_1, "KILL CONNECTION " + tenant) != 0) {
    const std::string erreur = sql_ErreurBase();
    sql_FermeReq(SQL_SLOT_BRUT_1);
    explication = remplit("Msg_Verrou_KillRefuse", {tenant, pid, erreur, tenant});
    return 1;
  }
  sql_FermeReq(SQL_SLOT_BRUT_1);
  log_erreur(module, __LINE__, remplit("Msg_Verrou_Repris", {tenant, pid}).c_str(), nom.c_str());
  std::string pris;
  if (!valeur(module, "SELECT GET_LOCK(" + nom_verrou_mysql(nom) + ",30)", pris)) return -1;
  if (pris == "1") return 0;
  explication = remplit("Msg_Verrou_TenuAilleurs", {tenant, tenant});
  return 1;
}

int verrou_service(const char* module, const std::string& nom, const std::string& ligne) {
  std::string explication;
  const int rc = prend_verrou_instance(module, nom, ligne.empty() ? nom : ligne, explication);
  if (rc == 1)
    log_erreur(module, __LINE__, TexteLocal("Err_Fct_DejaLance"),
               (explication.empty() ? nom : nom + " - " + explication).c_str());
  return rc;
}

int demarre_processus_service(const char* module, const std::string& nom, std::string version_lue,
                              const char* version) {
  if (verrou_service(module, nom) != 0) return -1;
  if (sql_TypeBase() == SQL_BASE_MYSQL && note_execution(module, nom) != 0) return -1;
  // The column holds 11 characters: a longer stored value is compared cut,
  // as it would be read back.
  if (version_lue.size() > PROCESSUS_TAILLE_VERSION) version_lue.resize(PROCESSUS_TAILLE_VERSION);
  if (version_lue != version && maj_processus(module, nom, "PRO_VERSION", version) != 0) return -1;
  return maj_processus(module, nom, "PRO_DATE_START", nullptr);
}

int fin_processus_service(const char* module, const std::string& nom) {
  // A lost session was said once already: no line per statement that
  // would fail after it.
  if (sql_SessionPerdue()) return -1;
  return maj_processus(module, nom, "PRO_DATE_END", nullptr);
}

int sql_inline_Deconnecte() {
  // The server frees a session's locks only once it has seen the session
  // go, after the client has moved on: a service started again at once
  // would find its own lock still held and refuse to start.
  if (sql_TypeBase() == SQL_BASE_MYSQL && !sql_SessionPerdue()) {
    sql_ExecReq(SQL_SLOT_BRUT_1, "DO RELEASE_ALL_LOCKS()");
    sql_FermeReq(SQL_SLOT_BRUT_1);
  }
  const int rc = sql_Deconnecte();
  if (rc != 0) {
    log_erreur("sql_inline_Deconnecte", __LINE__, TexteLocal("Err_Sql_Deconnexion"),
               rc == SQL_ERR_DBTYPE ? sql_TexteErreur(rc) : sql_ErreurBase());
    return SQL_ERR_DECONNEXION;
  }
  return 0;
}
