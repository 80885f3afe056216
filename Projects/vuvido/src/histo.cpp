// Audit journal and trigger check.
#include "histo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "horodate.h"
#include "sql.h"
#include "utilfic.h"

namespace {

constexpr const char* MODULE = "histo";
constexpr const char* ERREUR = "ERREUR :";

struct TableAuditee {
  const char* table;
  std::vector<const char*> colonnes;  // lower case
  bool insertion;                     // has an insert trigger
};

// The audited tables, in the order of the trigger texts.
const std::vector<TableAuditee>& tables_auditees() {
  static const std::vector<TableAuditee> t = {
      {"CERTIFICAT", {"crt_alias", "par_id"}, true},
      {"FLUX", {"flx_libel", "flx_actif", "par_emet_id", "par_dest_id", "for_id", "flx_sens"}, true},
      {"FORMAT", {"for_nom", "for_norme", "for_version"}, true},
      {"IDENT", {"par_id", "ide_val"}, true},
      {"PAR_GEN", {"pge_libel"}, true},
      {"PART", {"par_type", "par_nom"}, true},
      {"TYPE_DOC", {"tdoc_nom", "tdoc_conserv"}, true},
      {"VAL_ACT_FLUX", {"afx_id", "vaf_val"}, true},
      {"VAL_PAR_GEN", {"vpg_id", "pge_id", "vpg_val"}, true},
      {"VAL_PAR_ADR", {"vpa_val"}, true},
      {"PART_TO_PART",
       {"ptp_nom_emet", "ptp_nom_dest", "ptp_adresse_emet", "ptp_adresse_dest", "ptp_qualite_emet",
        "ptp_qualite_dest", "ptp_date_entree", "ptp_date_sortie"},
       true},
      {"JOURNAL", {"date", "action", "table", "champ", "old", "new", "user"}, false},
      {"KEY", {}, false},
  };
  return t;
}

std::string minuscules(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
std::string majuscules(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The value columns of dictionary parameters: a parameter whose name is
// that of a password or a PIN is journaled "<non affiche>".
bool valeur_parametre(const std::string& c) { return c == "vaf_val" || c == "vpg_val" || c == "vpa_val"; }

std::string parametre_secret(const std::string& pny_id) {
  return "EXISTS (SELECT 1 FROM PAR_DARU P WHERE P.PNY_ID = " + pny_id + " AND " + sql_ConditionNomSecret("P.PNY_NOM") +
         ")";
}

std::string champ(const TableAuditee& t) {
  std::string c;
  for (const char* col : t.colonnes) c += (c.empty() ? "" : "::") + std::string(col);
  return c;
}

// MySQL: the values of a row joined by "::". A NULL column would make the
// whole text NULL and lose the other values: it is written empty.
std::string valeurs_mysql(const TableAuditee& t, const char* prefixe) {
  auto valeur = [&](const char* c) {
    const std::string v = std::string(prefixe) + "." + majuscules(c);
    if (!valeur_parametre(c)) return v;
    return "IF(" + parametre_secret(std::string(prefixe) + ".PNY_ID") + ",'<non affiche>'," + v + ")";
  };
  if (t.colonnes.size() == 1) return valeur(t.colonnes[0]);
  std::string v = "concat(";
  for (size_t i = 0; i < t.colonnes.size(); ++i) {
    if (i) v += ",'::',";
    v += "IFNULL(" + valeur(t.colonnes[i]) + ",'')";
  }
  return v + ")";
}

std::string corps_mysql(const TableAuditee& t, const std::string& evenement) {
  if (std::string(t.table) == "KEY")
    return "INSERT INTO `KEY` (`CKEY_J`,`MKEY_J`,`CKEY_T`,`MKEY_T`) VALUES (NULL,NULL,NULL,NULL)";
  std::string ancien = evenement == "INSERT" ? "''" : valeurs_mysql(t, "OLD");
  std::string nouveau = evenement == "DELETE" ? "''" : valeurs_mysql(t, "NEW");
  // The user is read by a sub-select, so that a change is recorded even
  // when no account row exists.
  return "INSERT INTO JOURNAL (`DATE`,`ACTION`,`TABLE`,`CHAMP`,`OLD`,`NEW`,`USER`) VALUES (now(),'" + evenement +
         "','" + minuscules(t.table) + "','" + champ(t) + "'," + ancien + "," + nouveau +
         ",(SELECT CPT_LOGIN FROM COMPTE ORDER BY CPT_LAST_ACT DESC LIMIT 1))";
}

bool colonne_texte(const std::string& c) {
  static const char* entiers[] = {"par_id", "par_emet_id", "par_dest_id", "for_id", "tdoc_conserv", "afx_id",
                                  "vpg_id", "pge_id", "flx_actif", "flx_sens", "par_type", "ptp_date_entree",
                                  "ptp_date_sortie", "date"};
  for (const char* e : entiers)
    if (c == e) return false;
  return true;
}

std::string type_mssql(const std::string& c, const std::string& evenement) {
  if (c == "flx_actif" || c == "flx_sens") return "tinyint";
  if (c == "par_type") return evenement == "UPDATE" ? "tinyint" : "int";
  if (c == "ptp_date_entree" || c == "ptp_date_sortie" || c == "date") return "datetime";
  return colonne_texte(c) ? "varchar(4096)" : "int";
}

std::string colonne_mssql(const TableAuditee& t, const std::string& c) {
  if (std::string(t.table) == "JOURNAL" && (c == "date" || c == "table" || c == "user")) return "[" + c + "]";
  return c;
}

std::string corps_mssql(const TableAuditee& t, const std::string& nom, const std::string& evenement) {
  const std::string table = minuscules(t.table);
  if (table == "key")
    return "CREATE TRIGGER " + nom + " ON [KEY] AFTER " + evenement +
           " AS\tINSERT INTO [KEY] ([CKEY_J],[MKEY_J],[CKEY_T],[MKEY_T])\tvalues (NULL, NULL, NULL, NULL)";
  // A secret parameter's value is read masked from the changed rows.
  auto lue = [&](const char* c, const std::string& source) {
    if (!valeur_parametre(c)) return colonne_mssql(t, c);
    return "CASE WHEN " + parametre_secret(source + ".pny_id") + " THEN '<non affiche>' ELSE " + std::string(c) +
           " END";
  };
  auto colonnes = [&](const std::string& source) {
    std::string r;
    for (const char* c : t.colonnes) r += (r.empty() ? "" : ", ") + lue(c, source);
    return r;
  };
  auto joint = [&](const std::string& suffixe) {
    std::string j;
    for (const char* c : t.colonnes) {
      std::string v = "@" + std::string(c) + suffixe;
      j += (j.empty() ? "" : "+'::'+") + (colonne_texte(c) ? v : "convert(varchar, " + v + ")");
    }
    return j;
  };
  auto journal = [&](const std::string& ancien, const std::string& nouveau) {
    return "\tINSERT INTO JOURNAL ([DATE],[ACTION],[TABLE],[CHAMP],[OLD],[NEW],[USER])\tSELECT top 1 getdate(), '" +
           evenement + "', '" + table + "', '" + champ(t) + "', " + ancien + ", " + nouveau +
           ", CPT_LOGIN FROM COMPTE ORDER BY CPT_LAST_ACT DESC";
  };
  std::string s = "CREATE TRIGGER " + nom + " ON " + std::string(t.table) + " AFTER " + evenement + " AS";
  if (evenement == "INSERT") {
    std::string j;
    for (const char* c : t.colonnes)
      j += (j.empty() ? "" : "+'::'+") + (colonne_texte(c) ? lue(c, "inserted") : "convert(varchar, " + std::string(c) + ")");
    return s + "\tDECLARE @param_new as varchar(4096)\tSET @param_new = (select " + j + " from inserted)" +
           journal("''", "@param_new");
  }
  auto curseur = [&](const std::string& nom_curseur, const std::string& source, const std::string& suffixe) {
    std::string vars;
    for (const char* c : t.colonnes) vars += (vars.empty() ? "" : ", ") + ("@" + std::string(c) + suffixe);
    return std::make_pair("\tDECLARE " + nom_curseur + " CURSOR FOR SELECT " + colonnes(source) + " FROM " + source,
                          "\tFETCH NEXT FROM " + nom_curseur + " INTO " + vars);
  };
  std::string declarations;
  auto declare = [&](const std::string& suffixe) {
    for (const char* c : t.colonnes)
      declarations += "\tDECLARE @" + std::string(c) + suffixe + " as " + type_mssql(c, evenement);
  };
  if (evenement == "DELETE") {
    auto [decl, fetch] = curseur(nom + "_cursor", "Deleted", "_deleted");
    declare("_deleted");
    return s + decl + "\tDECLARE @param_old as varchar(4096)" + declarations + "\tOPEN " + nom + "_cursor" + fetch +
           "\tWHILE @@FETCH_STATUS = 0\tBEGIN\tSET @param_old = " + joint("_deleted") + journal("@param_old", "''") +
           fetch + "\tEND\tCLOSE " + nom + "_cursor\tDEALLOCATE " + nom + "_cursor";
  }
  auto [decl_i, fetch_i] = curseur(nom + "_cursor_inserted", "Inserted", "_inserted");
  auto [decl_d, fetch_d] = curseur(nom + "_cursor_deleted", "Deleted", "_deleted");
  declare("_inserted");
  declare("_deleted");
  return s + decl_i + decl_d + "\tDECLARE @param_new as varchar(4096)\tDECLARE @param_old as varchar(4096)" +
         declarations + "\tOPEN " + nom + "_cursor_inserted\tOPEN " + nom + "_cursor_deleted" + fetch_i + fetch_d +
         "\tWHILE @@FETCH_STATUS = 0\tBEGIN\tSET @param_new = " + joint("_inserted") + "\tSET @param_old = " +
         joint("_deleted") + journal("@param_old", "@param_new") + fetch_i + fetch_d + "\tEND\tCLOSE " + nom +
         "_cursor_inserted\tCLOSE " + nom + "_cursor_deleted\tDEALLOCATE " + nom + "_cursor_inserted\tDEALLOCATE " +
         nom + "_cursor_deleted";
}

std::string corps_oracle(const TableAuditee& t, const std::string& nom, const std::string& evenement) {
  const std::string table = minuscules(t.table);
  const bool journal = table == "journal";
  std::string s = "CREATE TRIGGER " + nom + " AFTER " + evenement + " ON " + std::string(t.table) + " FOR EACH ROW ";
  if (table == "key")
    return s + "declare PRAGMA AUTONOMOUS_TRANSACTION; begin INSERT INTO KEY values (key_seq.nextval, NULL, NULL, "
               "NULL, NULL); commit; end;";
  const bool parametre = std::any_of(t.colonnes.begin(), t.colonnes.end(),
                                     [](const char* c) { return valeur_parametre(c); });
  // A secret parameter's value: counted first, PL/SQL takes no EXISTS in
  // an expression.
  auto joint = [&](const std::string& cote) {
    std::string j;
    for (const char* c : t.colonnes) {
      const std::string v = ":" + cote + "." + c;
      j += (j.empty() ? "" : "||'::'||") +
           (valeur_parametre(c) ? "case when secret_" + cote + " > 0 then '<non affiche>' else " + v + " end" : v);
    }
    return j;
  };
  auto compte = [&](const std::string& cote) {
    return "select count(*) into secret_" + cote + " from PAR_DARU P where P.PNY_ID = :" + cote + ".pny_id and " +
           sql_ConditionNomSecret("P.PNY_NOM") + "; ";
  };
  s += "declare ";
  if (journal) s += "PRAGMA AUTONOMOUS_TRANSACTION; ";
  if (evenement != "INSERT") s += std::string("param_old long; ") + (parametre ? "secret_old integer; " : "");
  if (evenement != "DELETE") s += std::string("param_new long; ") + (parametre ? "secret_new integer; " : "");
  s += "param_log long; begin ";
  if (evenement != "INSERT") s += (parametre ? compte("old") : "") + "param_old := " + joint("old") + "; ";
  if (evenement != "DELETE") s += (parametre ? compte("new") : "") + "param_new := " + joint("new") + "; ";
  s += "select CPT_LOGIN into param_log from (select CPT_LOGIN FROM COMPTE ORDER BY CPT_LAST_ACT DESC) WHERE "
       "rownum <= 1; INSERT INTO JOURNAL values (journal_seq.nextval, sysdate, '" +
       evenement + "', '" + table + "', '" + champ(t) + "', " + (evenement == "INSERT" ? "''" : "param_old") + ", " +
       (evenement == "DELETE" ? "''" : "param_new") + ", param_log); ";
  if (journal) s += "commit; ";
  return s + "end;";
}

std::string texte_trigger(int type_base, const TableAuditee& t, const std::string& evenement) {
  const std::string nom = minuscules(t.table) + "_" + minuscules(evenement);
  if (type_base == SQL_BASE_MSSQL) return corps_mssql(t, nom, evenement);
  if (type_base == SQL_BASE_ORACLE) return corps_oracle(t, nom, evenement);
  std::string table = std::string(t.table) == "KEY" ? "`KEY`" : std::string(t.table);
  return "CREATE TRIGGER " + nom + " AFTER " + evenement + " ON " + table + " FOR EACH ROW " +
         corps_mysql(t, evenement);
}

int erreur(const char* detail) {
  log_erreur(MODULE, __LINE__, ERREUR, detail);
  return -1;
}

// Runs a statement on a raw slot and closes it: 0 or the layer's code.
int execute(int slot, const std::string& texte) {
  int rc = sql_ExecReq(slot, texte);
  sql_FermeReq(slot);
  return rc;
}

// Rows of a query on a raw slot, -1 when it fails.
int nb_lignes(int slot, const std::string& texte) {
  if (sql_ExecReq(slot, texte) != 0) return -1;
  int nb = 0;
  int rc = sql_NbLignes(slot, &nb, texte.c_str());
  sql_FermeReq(slot);
  return rc == 0 ? nb : -1;
}

const char* const COLONNES_KEY[] = {"CKEY_J", "MKEY_J", "CKEY_T", "MKEY_T"};

std::string md5_hexa(const std::string& texte) {
  ContexteMD5 c;
  unsigned char e[MD5_TAILLE_EMPREINTE];
  if (MD5Init(&c) != 0 || MD5Update(&c, texte.data(), texte.size()) != 0 || MD5Final(e, &c) != 0) return {};
  char h[2 * MD5_TAILLE_EMPREINTE + 1];
  for (size_t i = 0; i < MD5_TAILLE_EMPREINTE; ++i) std::snprintf(h + 2 * i, 3, "%02x", e[i]);
  return h;
}

// Connection account: MySQL lists only the triggers it defined.
std::string compte_connexion() {
  SqlConnexion c;
  if (sql_DecoupeConnexion(config_connexion().c_str(), c) != 0) return {};
  return c.utilisateur;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> textes_triggers(int type_base) {
  std::vector<std::pair<std::string, std::string>> t;
  auto ajoute = [&](const TableAuditee& a, const char* ev) {
    t.emplace_back(minuscules(a.table) + "_" + minuscules(ev), texte_trigger(type_base, a, ev));
  };
  for (const auto& a : tables_auditees()) ajoute(a, "DELETE");
  for (const auto& a : tables_auditees())
    if (std::string(a.table) != "JOURNAL") ajoute(a, "UPDATE");
  for (const auto& a : tables_auditees())
    if (a.insertion) ajoute(a, "INSERT");
  ajoute(tables_auditees()[11], "UPDATE");
  return t;
}

std::string texte_suppression_trigger(int type_base, const std::string& nom) {
  if (type_base == SQL_BASE_MSSQL)
    return "IF EXISTS (SELECT * FROM SYSOBJECTS WHERE NAME='" + nom + "' AND XTYPE='TR') drop trigger " + nom;
  if (type_base == SQL_BASE_ORACLE)
    return "declare c integer; begin select count(*) into c from USER_SOURCE where type = 'TRIGGER' and NAME = "
           "UPPER('" + nom + "'); if c > 0 then execute immediate 'drop trigger " + nom + "'; end if; end;";
  return "drop trigger if exists " + nom + ";";
}

std::string empreinte_triggers_attendue() {
  // SHOW TRIGGERS gives each trigger's body; the check joins them in the
  // order of the trigger names.
  std::map<std::string, std::string> corps;
  for (const auto& [nom, texte] : textes_triggers(SQL_BASE_MYSQL))
    corps[nom] = texte.substr(texte.find(" FOR EACH ROW ") + 14);
  std::string joint;
  for (const auto& [nom, c] : corps) joint += c;
  return md5_hexa(joint);
}

int cree_tables_journal() {
  const int type = sql_TypeBase();
  std::string journal, key;
  if (type == SQL_BASE_MSSQL) {
    journal = "IF NOT EXISTS (SELECT * FROM SYSOBJECTS WHERE NAME='JOURNAL' AND XTYPE='U') CREATE TABLE JOURNAL ("
              "[ID] [int] IDENTITY(1,1) NOT NULL, [DATE] [datetime] NOT NULL, [ACTION] [varchar](20) NOT NULL, "
              "[TABLE] [varchar](20) NULL, [CHAMP] [varchar](255) NULL, [OLD] [varchar](4096) NULL, [NEW] "
              "[varchar](4096) NULL, [USER] [varchar](20) NULL, CONSTRAINT [PK_JOURNAL] PRIMARY KEY CLUSTERED ([ID] "
              "ASC))";
    key = "IF NOT EXISTS (SELECT * FROM SYSOBJECTS WHERE NAME='KEY' AND XTYPE='U') CREATE TABLE [KEY] ([ID] [int] "
          "IDENTITY(1,1) NOT NULL, [CKEY_J] [datetime] NULL, [MKEY_J] [datetime] NULL, [CKEY_T] [datetime] NULL, "
          "[MKEY_T] [datetime] NULL, CONSTRAINT [PK_KEY] PRIMARY KEY CLUSTERED ([ID] ASC))";
  } else if (type == SQL_BASE_ORACLE) {
    auto bloc = [](const std::string& table, const std::string& creation) {
      return "declare c integer; begin select count(*) into c from USER_TABLES where table_name='" + table +
             "'; if c = 0 then execute immediate '" + creation + "'; execute immediate 'ALTER TABLE " + table +
             " ADD CONSTRAINT PK_" + table + " PRIMARY KEY (ID)'; execute immediate 'CREATE SEQUENCE " + table +
             "_SEQ INCREMENT BY 1 START WITH 1 NOMAXVALUE NOCYCLE NOCACHE ORDER'; execute immediate 'INSERT INTO "
             "SEQUENCES (TABLE_NAME, FIELD_NAME, INIT_VALUE) VALUES (''" + table + "'', ''ID'', 0)'; end if; end;";
    };
    journal = bloc("JOURNAL",
                   "CREATE TABLE JOURNAL (ID NUMBER(10), \"DATE\" TIMESTAMP NOT NULL, \"ACTION\" NVARCHAR2(20) NOT "
                   "NULL, \"TABLE\" NVARCHAR2(20) NULL, \"CHAMP\" NVARCHAR2(255) NULL, \"OLD\" CLOB NULL, \"NEW\" "
                   "CLOB NULL, \"USER\" NVARCHAR2(20) NULL)");
    key = bloc("KEY",
               "CREATE TABLE KEY (ID NUMBER(10), CKEY_J TIMESTAMP default NULL, MKEY_J TIMESTAMP default NULL, "
               "CKEY_T TIMESTAMP default NULL, MKEY_T TIMESTAMP default NULL)");
  } else {
    journal = "CREATE TABLE IF NOT EXISTS `JOURNAL` (`ID` int(11) NOT NULL auto_increment,`DATE` datetime default "
              "NULL,`ACTION` varchar(20) default NULL,`TABLE` varchar(20) default NULL,`CHAMP` varchar(255) default "
              "NULL,`OLD` blob,`NEW` blob,`USER` varchar(20) default NULL,PRIMARY KEY  (`ID`)) ENGINE=InnoDB "
              "DEFAULT CHARSET=latin1;";
    key = "CREATE TABLE IF NOT EXISTS `KEY` (`ID` int(11) NOT NULL auto_increment,`CKEY_J` datetime default "
          "NULL,`MKEY_J` datetime default NULL,`CKEY_T` datetime default NULL,`MKEY_T` datetime default NULL,PRIMARY "
          "KEY  (`ID`)) ENGINE=InnoDB DEFAULT CHARSET=latin1;";
  }
  if (execute(SQL_SLOT_BRUT_1, journal) != 0) return erreur("ERREUR EXECUTION CREATE TABLE IF NOT EXIST JOURNAL");
  if (execute(SQL_SLOT_BRUT_1, key) != 0) return erreur("ERREUR EXECUTION CREATE TABLE IF NOT EXIST KEY");
  return 1;
}

// A half-second pause follows each trigger statement on SQL Server and
// Oracle; MariaDB has the trigger in place when the statement returns.
static void pause_trigger() {
  if (sql_TypeBase() != SQL_BASE_MYSQL) TPS_attente(5);
}

void cree_triggers() {
  for (const auto& [nom, texte] : textes_triggers(sql_TypeBase())) {
    execute(SQL_SLOT_BRUT_1, texte);
    pause_trigger();
  }
}

void supprime_trigger(const std::string& nom) {
  execute(SQL_SLOT_BRUT_1, texte_suppression_trigger(sql_TypeBase(), nom));
  pause_trigger();
}


void supprime_triggers() {
  for (const auto& [nom, texte] : textes_triggers(sql_TypeBase())) supprime_trigger(nom);
}

int key_positionnee(const char* colonne) {
  const std::string c = colonne;
  std::string q;
  if (sql_TypeBase() == SQL_BASE_MSSQL)
    q = "SELECT TOP 1 [" + c + "] FROM [KEY] WHERE [" + c + "] IS NOT NULL ORDER BY ID DESC";
  else if (sql_TypeBase() == SQL_BASE_ORACLE)
    q = "SELECT * from (SELECT " + c + " FROM KEY WHERE " + c + " IS NOT NULL ORDER BY ID DESC) where rownum <=1";
  else
    q = "SELECT " + c + " FROM `KEY` WHERE " + c + " IS NOT NULL AND " + c +
        " <> '0000-00-00 00:00:00' ORDER BY ID DESC LIMIT 1;";
  int n = nb_lignes(SQL_SLOT_BRUT_2, q);
  if (n < 0) return erreur("ERREUR EXECUTION KEY EXIST");
  return n > 0 ? 1 : -1;
}

int marque_key(int n) {
  if (n < 1 || n > 4) return 1;
  const std::string h = TPS_horodate();
  char date[32];
  std::snprintf(date, sizeof date, "%-4.4s-%-2.2s-%-2.2s %-2.2s:%-2.2s:%-2.2s", h.c_str(), h.c_str() + 4,
                h.c_str() + 6, h.c_str() + 8, h.c_str() + 10, h.c_str() + 12);
  const int type = sql_TypeBase();
  const char* select_id = type == SQL_BASE_MSSQL ? "SELECT TOP 1 [ID] FROM [KEY]"
                          : type == SQL_BASE_ORACLE ? "SELECT ID FROM KEY WHERE ROWNUM <= 1"
                                                    : "SELECT `ID` FROM `KEY` LIMIT 1;";
  int lignes = nb_lignes(SQL_SLOT_BRUT_2, select_id);
  if (lignes < 0) return erreur("ERREUR EXECUTION SELECT ID FROM KEY");
  auto cle_suivante = [](int64_t* v) {
    char col[64];
    return sql_ProchaineCle("KEY", col, sizeof col, v);
  };
  if (lignes == 0) {
    // Empty time stamps are NULL: a strict server refuses zero dates.
    std::string init;
    if (type == SQL_BASE_ORACLE) {
      int64_t id = 0;
      if (cle_suivante(&id) != 0) return erreur("ERREUR EXECUTION INIT KEY");
      init = "INSERT INTO KEY (ID, CKEY_J,MKEY_J,CKEY_T,MKEY_T) VALUES (" + std::to_string(id) +
             ", NULL, NULL, NULL, NULL)";
    } else if (type == SQL_BASE_MSSQL) {
      init = "INSERT INTO [KEY] ([CKEY_J],[MKEY_J],[CKEY_T],[MKEY_T]) VALUES (NULL, NULL, NULL, NULL)";
    } else {
      init = "INSERT INTO `KEY` (`CKEY_J`,`MKEY_J`,`CKEY_T`,`MKEY_T`) VALUES (NULL,NULL,NULL,NULL);";
    }
    if (execute(SQL_SLOT_BRUT_2, init) != 0) return erreur("ERREUR EXECUTION INIT KEY");
  }
  if (key_positionnee(COLONNES_KEY[n - 1]) == 1) return 1;
  std::string valeurs;
  for (int i = 0; i < 4; ++i) {
    std::string v = i == n - 1 ? (type == SQL_BASE_ORACLE
                                      ? "TO_DATE('" + std::string(date) + "','YYYY-MM-DD HH24:MI:SS')"
                                      : "'" + std::string(date) + "'")
                               : std::string(COLONNES_KEY[i]);
    valeurs += (i ? "," : "") + v;
  }
  std::string ajout;
  if (type == SQL_BASE_MSSQL) {
    ajout = "INSERT INTO [KEY] ([CKEY_J],[MKEY_J],[CKEY_T],[MKEY_T]) SELECT TOP 1 " + valeurs +
            " FROM [KEY] ORDER BY [ID] DESC";
  } else if (type == SQL_BASE_ORACLE) {
    int64_t id = 0;
    if (cle_suivante(&id) != 0) return erreur("ERREUR EXECUTION INIT KEY");
    ajout = "INSERT INTO KEY (ID,CKEY_J,MKEY_J,CKEY_T,MKEY_T) SELECT * FROM (SELECT " + std::to_string(id) + "," +
            valeurs + " FROM KEY ORDER BY ID DESC) WHERE ROWNUM <= 1";
  } else {
    ajout = "INSERT INTO `KEY` (`CKEY_J`,`MKEY_J`,`CKEY_T`,`MKEY_T`) SELECT " + valeurs +
            " FROM `KEY` ORDER BY `ID` DESC LIMIT 1;";
  }
  if (execute(SQL_SLOT_BRUT_2, ajout) != 0) return erreur("ERREUR EXECUTION INSERT KEY");
  return 1;
}

int journal_demarrage() {
  const int type = sql_TypeBase();
  std::string q;
  if (type == SQL_BASE_MSSQL) {
    q = "INSERT INTO JOURNAL ([DATE],[ACTION],[TABLE],[CHAMP],[OLD],[NEW],[USER]) values (getdate(),'EVENT', "
        "'journal', '', '', 'start', 'SYSTEM')";
  } else if (type == SQL_BASE_ORACLE) {
    char col[64];
    int64_t id = 0;
    if (sql_ProchaineCle("JOURNAL", col, sizeof col, &id) != 0) return erreur("ERREUR EXECUTION INIT JOURNAL");
    q = "INSERT INTO JOURNAL (ID, \"DATE\", ACTION, \"TABLE\", CHAMP, OLD, NEW, \"USER\") values (" +
        std::to_string(id) + ", sysdate, 'EVENT', 'journal', '', '', 'start', 'SYSTEM')";
  } else {
    q = "INSERT INTO JOURNAL (`DATE`,`ACTION`,`TABLE`,`CHAMP`,`OLD`,`NEW`,`USER`) SELECT "
        "now(),'EVENT','journal','','','start','SYSTEM';";
  }
  if (execute(SQL_SLOT_BRUT_2, q) != 0) return erreur("ERREUR EXECUTION INIT JOURNAL");
  return 1;
}

int controle_journal() {
  const int type = sql_TypeBase();
  // Whether the journal is empty: one row tells, the server never sends
  // the whole journal.
  const char* q = type == SQL_BASE_MSSQL ? "SELECT TOP 1 [ID] FROM [JOURNAL]"
                  : type == SQL_BASE_ORACLE ? "SELECT ID FROM JOURNAL WHERE ROWNUM <= 1"
                                            : "SELECT ID FROM JOURNAL LIMIT 1;";
  int n = nb_lignes(SQL_SLOT_BRUT_1, q);
  if (n < 0) return erreur("ERREUR EXECUTION SELECT ID FROM JOURNAL");
  if (n == 0) {
    marque_key(key_positionnee("CKEY_J") == 1 ? 2 : 1);
    journal_demarrage();
  } else if (key_positionnee("CKEY_J") != 1) {
    marque_key(2);
    marque_key(1);
  }
  return 1;
}

namespace {

// A trigger of the configuration stamp as the schema makes it: named after
// its table and event, run after the write, and moving the stamp only.
// The schedules' triggers leave the watcher's one-shot rows and the record
// of a firing aside (db/mysql/schema.sql, word for word).
std::string texte_tampon_planif(const std::string& evenement) {
  const std::string debut = "UPDATE VERSION_CONFIG SET VCF_VERSION = VCF_VERSION + 1\n  WHERE VCF_ID = 1 AND ";
  if (evenement == "insert") return debut + "NOT (NEW.PLA_IMMEDIAT <=> 1)";
  if (evenement == "delete") return debut + "NOT (OLD.PLA_IMMEDIAT <=> 1)";
  return debut +
         "NOT (OLD.PLA_IMMEDIAT <=> 1 AND NEW.PLA_IMMEDIAT <=> 1)\n"
         "    AND NOT (OLD.PLA_ID <=> NEW.PLA_ID AND OLD.CLT_ID <=> NEW.CLT_ID AND OLD.FLX_ID <=> NEW.FLX_ID\n"
         "             AND OLD.PLA_MOIS <=> NEW.PLA_MOIS AND OLD.PLA_JOUR <=> NEW.PLA_JOUR\n"
         "             AND OLD.PLA_JOURSEM <=> NEW.PLA_JOURSEM AND OLD.PLA_HEURE <=> NEW.PLA_HEURE\n"
         "             AND OLD.PLA_MINUTE <=> NEW.PLA_MINUTE AND OLD.PLA_DELAIDEM <=> NEW.PLA_DELAIDEM\n"
         "             AND OLD.PLA_ACTIF <=> NEW.PLA_ACTIF AND OLD.PLA_IMMEDIAT <=> NEW.PLA_IMMEDIAT)";
}

bool trigger_du_tampon(const std::string& nom, const std::string& texte) {
  std::string table, evenement, moment;
  sql_LitColonneNom(SQL_SLOT_BRUT_1, "Table", table);
  sql_LitColonneNom(SQL_SLOT_BRUT_1, "Event", evenement);
  sql_LitColonneNom(SQL_SLOT_BRUT_1, "Timing", moment);
  return !table.empty() && !evenement.empty() && moment == "AFTER" &&
         nom == "vcf_" + minuscules(table) + "_" + minuscules(evenement) &&
         (texte == "UPDATE VERSION_CONFIG SET VCF_VERSION = VCF_VERSION + 1 WHERE VCF_ID = 1" ||
          (minuscules(table) == "planif" && texte == texte_tampon_planif(minuscules(evenement))));
}

}  // namespace

int controle_triggers() {
  const int type = sql_TypeBase();
  std::string q = type == SQL_BASE_MSSQL
                      ? "SELECT SYSCOMMENTS.TEXT AS Statement, SYSUSERS.NAME AS Definer FROM SYSCOMMENTS, SYSOBJECTS, "
                        "SYSUSERS WHERE SYSCOMMENTS.ID = SYSOBJECTS.ID AND SYSOBJECTS.UID = SYSUSERS.UID AND "
                        "SYSOBJECTS.XTYPE = 'TR'"
                  : type == SQL_BASE_ORACLE
                      ? "SELECT TEXT AS Statement FROM USER_SOURCE WHERE TYPE = 'TRIGGER' and substr(name, 1, 3)!='BIN'"
                      : "SHOW TRIGGERS;";
  if (sql_ExecReq(SQL_SLOT_BRUT_1, q) != 0) {
    sql_FermeReq(SQL_SLOT_BRUT_1);
    return erreur(q.c_str());
  }
  const std::string compte = compte_connexion();
  std::map<std::string, std::string> listes;  // by trigger name (MySQL)
  std::string joint;
  int lignes = 0;
  while (sql_Suivant(SQL_SLOT_BRUT_1) == 0) {
    std::string texte, definer, nom;
    if (sql_LitColonneNom(SQL_SLOT_BRUT_1, "Statement", texte) != 0) continue;
    if (type == SQL_BASE_MYSQL) {
      sql_LitColonneNom(SQL_SLOT_BRUT_1, "Definer", definer);
      sql_LitColonneNom(SQL_SLOT_BRUT_1, "Trigger", nom);
      if (compte.empty() || definer.compare(0, compte.size() + 1, compte + "@") != 0) continue;
      // The schema's own triggers of the configuration stamp are no
      // journal triggers; anything else under their name is counted.
      if (trigger_du_tampon(nom, texte)) continue;
      listes[nom] = texte;
    } else {
      joint += texte;
    }
    ++lignes;
  }
  sql_FermeReq(SQL_SLOT_BRUT_1);
  for (const auto& [nom, texte] : listes) joint += texte;
  const bool installes = lignes == NB_TRIGGERS_JOURNAL &&
                         (type != SQL_BASE_MYSQL || md5_hexa(joint) == empreinte_triggers_attendue());
  const bool ckey_t = key_positionnee("CKEY_T") == 1;
  if (installes && !ckey_t) {
    marque_key(4);
    marque_key(3);
  } else if (!installes && ckey_t) {
    marque_key(4);
  } else if (!installes) {
    marque_key(3);
    if (lignes > 0) supprime_triggers();
    cree_triggers();
  }
  return 1;
}
