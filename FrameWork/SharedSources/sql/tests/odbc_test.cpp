// SQL Server and Oracle back ends through unixODBC and the MariaDB ODBC
// driver against the private MariaDB server: every back-end operation runs
// for real. The server runs in its ORACLE or MSSQL mode where it takes the
// dialect's texts; the texts it cannot run are checked as text.
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <signal.h>

#include "config.h"
#include "fichier.h"
#include "mariadb.h"
#include "odbc.h"
#include "odbc_nocount.h"
#include "outils.h"

namespace {

namespace fs = std::filesystem;

std::string texte(const char* cle) { return TexteLocal(cle); }

std::string octets(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}

// A configuration with SQLTrace on (or off), so that the trace file is the
// one a program writes: <RepLog>/<program>-sql.log.
void configure(const fs::path& dir, int type, int trace, const std::string& autres = "") {
  for (const char* d : {"log", "bin", "tmp"}) fs::create_directories(dir / d);
  const fs::path cnf = dir / "essai.cnf";
  std::ofstream(cnf) << "[General]\nRepLog=" << (dir / "log").string() << "\nRepBin="
                     << (dir / "bin").string() << "\nRepTmp=" << (dir / "tmp").string()
                     << "\nUrlBase="
                     << (type == SQL_BASE_ORACLE ? "oracle" : type == SQL_BASE_MSSQL ? "mssql" : "mysql")
                     << ":u/p@h:b\nSQLTrace=" << trace << "\n" << autres;
  ASSERT_EQ(lit_config(cnf.string()), 0);
}

fs::path fichier_trace(const fs::path& dir) {
  return dir / "log" / (std::string(SYS_nom_exe()) + "-sql.log");
}

// ---------------------------------------------------------------- texts

TEST(SqlOdbcTextes, Connexion) {
  SqlConnexion c;
  c.hote = "{SQL Server}dbhost";
  c.utilisateur = "u1";
  c.mot_de_passe = "p1";
  c.base = "base1";
  c.port = "0";
  EXPECT_EQ(sql_TexteConnexionOdbc(SQL_BASE_MSSQL, c),
            "DRIVER={SQL Server};SERVER=dbhost;PORT=0;DATABASE=base1;UID=u1;PWD=p1;");
  c.hote = "dbhost";
  EXPECT_EQ(sql_TexteConnexionOdbc(SQL_BASE_MSSQL, c), "DRIVER=;PORT=0;DATABASE=base1;UID=u1;PWD=p1;");
  c.hote = "{Oracle driver}dbhost";
  c.base = "SVC";
  EXPECT_EQ(sql_TexteConnexionOdbc(SQL_BASE_ORACLE, c), "DRIVER={Oracle driver};DBQ=//dbhost/SVC;UID=u1;PWD=p1;");
  c.hote = "dbhost";
  c.base = "TNSNAME";
  EXPECT_EQ(sql_TexteConnexionOdbc(SQL_BASE_ORACLE, c), "DRIVER=;DBQ=TNSNAME;UID=u1;PWD=p1;");
  // A password cannot add items of its own.
  c.mot_de_passe = "a;DRIVER={x}";
  EXPECT_EQ(sql_TexteConnexionOdbc(SQL_BASE_ORACLE, c), "DRIVER=;DBQ=TNSNAME;UID=u1;PWD={a;DRIVER={x}}};");
}

TEST(SqlOdbcTextes, ComptageEtTables) {
  const struct {
    int type;
    const char* sql;
    const char* attendu;
  } cas[] = {
      {SQL_BASE_MSSQL, "SELECT ID FROM JOURNAL ORDER BY ID DESC",
       "select count (*) from (SELECT ID FROM JOURNAL) as NewTab"},
      {SQL_BASE_MSSQL,
       "SELECT TOP 1 T0.E_ID FROM E_X T0 WITH (XLOCK, ROWLOCK) WHERE T0.E_ETATTRAIT=0 ORDER BY T0.E_ID",
       "select count (*) from (SELECT TOP 1 T0.E_ID FROM E_X T0 WHERE T0.E_ETATTRAIT=0) as NewTab"},
      {SQL_BASE_MSSQL, "SELECT T0.A FROM X T0 with (nolock) WHERE T0.N='order by x' GROUP BY T0.A",
       "select count (*) from (SELECT T0.A FROM X T0 WHERE T0.N='order by x' GROUP BY T0.A) as NewTab"},
      {SQL_BASE_ORACLE,
       "SELECT * from (SELECT T0.E_ID FROM E_X T0 WHERE T0.E_NUMPROC = 2 ORDER BY T0.E_ID DESC) where rownum<=1",
       "select count (*) as newtab from (SELECT * from (SELECT T0.E_ID FROM E_X T0 WHERE T0.E_NUMPROC = 2) "
       "where rownum<=1)"},
      {SQL_BASE_ORACLE, "SELECT ID FROM KEY FOR UPDATE", "select count (*) as newtab from (SELECT ID FROM KEY)"},
  };
  for (const auto& c : cas) EXPECT_EQ(sql_TexteNbLignesOdbc(c.type, c.sql), c.attendu) << c.sql;
  EXPECT_STREQ(sql_TexteTableExisteOdbc(SQL_BASE_MSSQL), "select distinct name from sys.tables where name=?");
  EXPECT_STREQ(sql_TexteTableExisteOdbc(SQL_BASE_ORACLE),
               "select * from user_tables where table_name=upper(?)");
}

TEST(SqlOdbcTextes, SecretsMasques) {
  const struct {
    const char* sql;
    const char* attendu;
  } cas[] = {
      {"DRIVER={x};SERVER=h;UID=u;PWD=secret;", "DRIVER={x};SERVER=h;UID=u;PWD=<non affiche>;"},
      {"DRIVER=;UID=u;PWD={a;b}}c};", "DRIVER=;UID=u;PWD=<non affiche>;"},
      {"INSERT INTO E_X (CLT_ID,E_MOTPASSE,E_MODEPASSIFFTP,E_PWD) VALUES (3,'s''1','oui','s,2')",
       "INSERT INTO E_X (CLT_ID,E_MOTPASSE,E_MODEPASSIFFTP,E_PWD) VALUES (3,'<non affiche>','oui','<non affiche>')"},
      {"UPDATE PART SET IDE_PWD='x',NOM='y' WHERE T0.CRT_PWD = 'z' AND A='PWD=1'",
       "UPDATE PART SET IDE_PWD='<non affiche>',NOM='y' WHERE T0.CRT_PWD = '<non affiche>' AND A='PWD=1'"},
      {"SELECT T0.E_PWD FROM E_X T0 WHERE T0.E_ID=1", "SELECT T0.E_PWD FROM E_X T0 WHERE T0.E_ID=1"},
      {"UPDATE E_CERTIF SET E_CODEPORT='1234', E_NOMDLL='x.so' WHERE E_ID=1",
       "UPDATE E_CERTIF SET E_CODEPORT='<non affiche>', E_NOMDLL='x.so' WHERE E_ID=1"},
      // Parameter 2302 is secret, 2303 is not; '9876' is held for a secret one.
      {"INSERT INTO VAL_ACT_FLUX (AFX_ID,PNY_ID,VAF_VAL) VALUES (1,2302,'s1')",
       "INSERT INTO VAL_ACT_FLUX (AFX_ID,PNY_ID,VAF_VAL) VALUES (1,2302,'<non affiche>')"},
      {"INSERT INTO VAL_ACT_FLUX (AFX_ID,PNY_ID,VAF_VAL) VALUES (1,2303,'clair')",
       "INSERT INTO VAL_ACT_FLUX (AFX_ID,PNY_ID,VAF_VAL) VALUES (1,2303,'clair')"},
      {"UPDATE VAL_ACT_FLUX SET VAF_VAL = 's2' WHERE AFX_ID=1 AND PNY_ID = 2302",
       "UPDATE VAL_ACT_FLUX SET VAF_VAL = '<non affiche>' WHERE AFX_ID=1 AND PNY_ID = 2302"},
      {"UPDATE VAL_ACT_FLUX SET VAF_VAL = 's4' WHERE AFX_ID=1 AND PNY_ID = 23021",
       "UPDATE VAL_ACT_FLUX SET VAF_VAL = 's4' WHERE AFX_ID=1 AND PNY_ID = 23021"},
      // s2 is now known: masked wherever it is written.
      {"UPDATE X SET A = 's2'", "UPDATE X SET A = '<non affiche>'"},
      {"SELECT * FROM X WHERE A='9876' OR B = 'a''9876'", "SELECT * FROM X WHERE A='<non affiche>' OR B = 'a''9876'"},
  };
  sql_OublieSecrets();
  sql_NoteParametreSecret(2302);
  sql_NoteValeurSecrete("9876");
  for (const auto& c : cas) EXPECT_EQ(sql_MasqueSecrets(c.sql, SQL_BASE_MSSQL), c.attendu) << c.sql;
  // A value written for a secret parameter is a known secret from then on.
  EXPECT_TRUE(sql_ValeurSecrete("s1"));
  EXPECT_TRUE(sql_ValeurSecrete("s2"));
  EXPECT_FALSE(sql_ValeurSecrete("clair"));
  EXPECT_EQ(sql_LigneTrace({"AFX_ID", "PNY_ID", "VAF_VAL"}, {"1", "2302", "s3"}), "AFX_ID=1, PNY_ID=2302, VAF_VAL=<non affiche>");
  EXPECT_EQ(sql_LigneTrace({"PNY_ID", "VAF_VAL"}, {"2303", "9876"}), "PNY_ID=2303, VAF_VAL=<non affiche>");
  EXPECT_EQ(sql_LigneTrace({"PNY_ID", "VAF_VAL"}, {"2303", "vu"}), "PNY_ID=2303, VAF_VAL=vu");
  sql_OublieSecrets();
}

// A password is masked whatever form the statement gives its literal or the
// space around its operator, in every kind; an error text that quotes only
// the head of a password (a value cut to its column) hides that head.
TEST(SqlOdbcTextes, SecretsMasquesSousToutesLesFormes) {
  const struct {
    const char* sql;
    const char* attendu;
  } cas[] = {
      {"UPDATE T SET E_MOTPASSE=N'sec1' WHERE X=1", "UPDATE T SET E_MOTPASSE=N'<non affiche>' WHERE X=1"},
      {"UPDATE T SET E_MOTPASSE\t=\t'sec2' WHERE X=1", "UPDATE T SET E_MOTPASSE\t=\t'<non affiche>' WHERE X=1"},
      {"UPDATE T SET E_MOTPASSE =\r\n  'sec3' WHERE X=1", "UPDATE T SET E_MOTPASSE =\r\n  '<non affiche>' WHERE X=1"},
      {"INSERT INTO T (NOM, E_MOTPASSE) VALUES ('a', n'sec4')",
       "INSERT INTO T (NOM, E_MOTPASSE) VALUES ('a', n'<non affiche>')"},
      {"SELECT A FROM T T0 WHERE T0.E_PWD IN ('sec5', N'sec6') AND B IN ('b')",
       "SELECT A FROM T T0 WHERE T0.E_PWD IN ('<non affiche>', N'<non affiche>') AND B IN ('b')"},
      {"SELECT A FROM T T0 WHERE T0.E_PWD IN('sec7')", "SELECT A FROM T T0 WHERE T0.E_PWD IN('<non affiche>')"},
      {"SELECT A FROM T T0 WHERE T0.E_PWD INSTR('x')", "SELECT A FROM T T0 WHERE T0.E_PWD INSTR('x')"},
  };
  sql_OublieSecrets();
  for (int type : {SQL_BASE_MYSQL, SQL_BASE_MSSQL, SQL_BASE_ORACLE})
    for (const auto& c : cas) EXPECT_EQ(sql_MasqueSecrets(c.sql, type), c.attendu) << type << " " << c.sql;
  const struct {
    const char* message;
    const char* sql;
    const char* attendu;
  } erreurs[] = {
      {"[SQL Server]String or binary data would be truncated in table 'd.dbo.T', column 'E_MOTPASSE'. "
       "Truncated value: 'mot-de-pa'.",
       "UPDATE T SET NOM='d.dbo.T',E_MOTPASSE='mot-de-passe-long' WHERE X=1",
       "[SQL Server]String or binary data would be truncated in table 'd.dbo.T', column 'E_MOTPASSE'. "
       "Truncated value: '<non affiche>'."},
      {"[SQL Server]String or binary data would be truncated in table 'd.dbo.T', column 'E_MOTPASSE'. "
       "Truncated value: 'l''appel'.",
       "INSERT INTO T (NOM,E_MOTPASSE) VALUES ('x','l''appel du soir')",
       "[SQL Server]String or binary data would be truncated in table 'd.dbo.T', column 'E_MOTPASSE'. "
       "Truncated value: '<non affiche>'."},
  };
  for (int type : {SQL_BASE_MSSQL, SQL_BASE_ORACLE})
    for (const auto& e : erreurs) EXPECT_EQ(sql_MasqueErreur(e.message, e.sql, type), e.attendu) << e.sql;
  sql_OublieSecrets();
}

// ---------------------------------------------------------------- trace file

class SqlTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    sqltest::charge_textes();
    sql_RazTrace();
  }
  void TearDown() override {
    sql_RazTrace();
    reset_config();
  }
  hubtest::TempDir dir_{"sqltrace"};
};

TEST_F(SqlTrace, EteinteRienNestTouche) {
  configure(dir_.path(), SQL_BASE_MSSQL, 0);
  hubtest::write_file(fichier_trace(dir_.path()), "ancien");
  sql_OuvreTrace();
  sql_EcritTrace(1, "x", "y");
  sql_FermeTrace();
  EXPECT_EQ(hubtest::read_file(fichier_trace(dir_.path())), "ancien");
  EXPECT_FALSE(fs::exists(fichier_trace(dir_.path()).string() + ".save"));
}

TEST_F(SqlTrace, RotationEtEnregistrements) {
  configure(dir_.path(), SQL_BASE_ORACLE, 1);
  const fs::path f = fichier_trace(dir_.path());
  const std::string save = f.string() + ".save";
  hubtest::write_file(f, "precedent");
  hubtest::write_file(save, "plus ancien");
  sql_OuvreTrace();
  EXPECT_EQ(hubtest::read_file(save), "precedent");
  EXPECT_EQ(hubtest::read_file(f), "");
  sql_EcritTrace(-1, "", {});
  sql_EcritTrace(3, "sql_inline_Suivant", "E_ID=12, E_NUMPROC=0");
  sql_EcritTraceException(-1, "sql_inline_Connecte", "[28000] refus");
  sql_FermeTrace();
  sql_EcritTrace(1, "apres", "perdu");  // after the close: lost, silently
  const std::string t = hubtest::read_file(f);
  const std::regex forme(
      "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d stmt=-1\r\n"
      "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d stmt=3 context=sql_inline_Suivant\r\n\tE_ID=12, E_NUMPROC=0\r\n"
      "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d stmt=-1 context=sql_inline_Connecte exception=\r\n\t\\[28000\\] refus\r\n");
  EXPECT_TRUE(std::regex_match(t, forme)) << t;
}

// ---------------------------------------------------------------- back ends, for real

class SqlOdbc : public ::testing::TestWithParam<int> {
 protected:
  int type() const { return GetParam(); }
  bool oracle() const { return type() == SQL_BASE_ORACLE; }

  static void q(const std::string& sql) {
    ASSERT_EQ(hubtest::mariadb().sql("SET SESSION sql_mode='NO_ENGINE_SUBSTITUTION';" + sql), 0) << sql;
  }
  static std::string lit(const std::string& sql) {
    return hubtest::mariadb().query("SET SESSION sql_mode='NO_ENGINE_SUBSTITUTION';" + sql);
  }

  void SetUp() override {
    sqltest::charge_textes();
    sql_RazModule();
    configure(dir_.path(), type(), 1);
    q("DROP TABLE IF EXISTS T_ESSAI; DROP TABLE IF EXISTS sequences; DROP SEQUENCE IF EXISTS T_ESSAI_seq;"
      "CREATE TABLE T_ESSAI (ID INT NOT NULL AUTO_INCREMENT PRIMARY KEY, CLT_ID INT DEFAULT 0,"
      " NOM VARCHAR(2000), D DATETIME NULL, F DOUBLE NULL, G BIGINT NULL, E_MOTPASSE VARCHAR(50),"
      " B LONGBLOB) ENGINE=InnoDB DEFAULT CHARSET=latin1;"
      "CREATE TABLE sequences (table_name VARCHAR(64), field_name VARCHAR(64)) DEFAULT CHARSET=latin1;"
      "INSERT INTO sequences VALUES ('T_ESSAI', 'ID');"
      "CREATE SEQUENCE T_ESSAI_seq START WITH 100;"
      // The catalogs the table test reads, as views of this database.
      "CREATE OR REPLACE VIEW sys.tables AS SELECT table_name AS name FROM information_schema.tables"
      " WHERE table_schema='hubtest';"
      "CREATE OR REPLACE VIEW user_tables AS SELECT UPPER(table_name) AS table_name FROM"
      " information_schema.tables WHERE table_schema='hubtest';");
    if (type() != SQL_BASE_MYSQL)
      q(std::string("SET GLOBAL sql_mode='") + (oracle() ? "ORACLE" : "MSSQL") + ",NO_BACKSLASH_ESCAPES';");
    sql_FixeTypeBase(type());
    ASSERT_EQ(sql_Init(), 0);
    ASSERT_EQ(connecte(), 0) << sql_ErreurBase();
  }
  void TearDown() override {
    sql_RazModule();
    hubtest::mariadb().sql("SET GLOBAL sql_mode='NO_ENGINE_SUBSTITUTION';");
    reset_config();
  }

  int connecte(const std::string& mdp = hubtest::MariaDb::kPassword) {
    if (type() == SQL_BASE_MYSQL) return sql_Connecte(hubtest::mariadb().connection_text().c_str());
    return sql_Connecte(hubtest::odbc_connection_text(hubtest::mariadb(), type(), hubtest::MariaDb::kDatabase, mdp).c_str());
  }

  int64_t insere(int clt, std::string_view nom) {
    int s = 0;
    EXPECT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "T_ESSAI", &s), 0);
    EXPECT_EQ(sql_ValInt(s, "CLT_ID", clt), 0);
    EXPECT_EQ(sql_ValChaine(s, "NOM", nom), 0) << sql_DerniereErreur();
    EXPECT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur();
    return sql_DerniereCleReq(s);
  }

  // Every value of a raw SELECT on a slot, rows joined by '\n', columns by '|'.
  static std::string tout(int slot, const std::string& sql) {
    EXPECT_EQ(sql_ExecReq(slot, sql), 0) << sql_ErreurBase();
    std::string r;
    int rc;
    while ((rc = sql_Suivant(slot)) == 0) {
      for (int k = 1;; ++k) {
        std::string v;
        if (sql_LitColonne(slot, k, v) != 0) break;
        if (k > 1) r += '|';
        r += v;
      }
      r += '\n';
    }
    EXPECT_EQ(rc, 10);
    return r;
  }

  std::string trace() const { return hubtest::read_file(fichier_trace(dir_.path())); }

  hubtest::TempDir dir_{"sqlodbc"};
};

TEST_P(SqlOdbc, InsertionsClesEtLectureParLots) {
  // Keys: Oracle draws them from the table's sequence, SQL Server reads the
  // identity made on the transaction's connection.
  const int64_t k1 = insere(1, "un");
  const int64_t k2 = insere(2, "deux");
  EXPECT_EQ(k1, oracle() ? 100 : 1);
  EXPECT_EQ(k2, k1 + 1);
  EXPECT_EQ(lit("SELECT ID, NOM FROM T_ESSAI ORDER BY ID"),
            std::to_string(k1) + "\tun\n" + std::to_string(k2) + "\tdeux\n");
  // 120 rows: three batches of 50.
  std::string ins = "INSERT INTO T_ESSAI (ID, CLT_ID, NOM) VALUES ";
  for (int i = 0; i < 120; ++i)
    ins += (i ? ",(" : "(") + std::to_string(1000 + i) + ",5,'n" + std::to_string(i) + "')";
  ASSERT_EQ(sql_ExecReq(11, ins), 0) << sql_ErreurBase();
  EXPECT_EQ(sql_NbLignesModifiees(), 120);
  ASSERT_EQ(sql_ExecReq(7, "SELECT NOM FROM T_ESSAI WHERE CLT_ID = 5 ORDER BY ID"), 0);
  EXPECT_EQ(sql_NbLignesModifiees(), 50);  // the first batch
  for (int i = 0; i < 120; ++i) {
    ASSERT_EQ(sql_Suivant(7), 0) << i;
    std::string v;
    ASSERT_EQ(sql_LitColonneNom(7, "nom", v), 0);
    EXPECT_EQ(v, "n" + std::to_string(i));
  }
  EXPECT_EQ(sql_Suivant(7), 10);
  EXPECT_EQ(sql_Suivant(7), 10);
  // Counting the rows of a slot, once.
  ASSERT_EQ(sql_ExecReq(8, "SELECT ID FROM T_ESSAI ORDER BY ID DESC"), 0);
  int nb = 0;
  ASSERT_EQ(sql_NbLignes(8, &nb, "x"), 0) << sql_ErreurBase();
  EXPECT_EQ(nb, 122);
  insere(1, "trois");
  ASSERT_EQ(sql_NbLignes(8, &nb, "x"), 0);
  EXPECT_EQ(nb, 122);
  EXPECT_EQ(sql_NbLignes(9, &nb, "x"), -22);  // nothing ran there
  // The first statement on request number 7 opened connection 7.
  EXPECT_NE(trace().find("stmt=7 context=connection\r\n"), std::string::npos);
  if (oracle()) {
    // The Oracle texts run as they are: rownum wrapper, TIMESTAMP literals.
    int s = 0;
    ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 1, SQL_VERROU_EXCLUSIF, "T_ESSAI", &s), 0);
    sql_ColSelect(s, 1, "NOM");
    sql_WhereInt(s, 1, SQL_OP_EGAL, "CLT_ID", 5);
    sql_WhereDate(s, 1, SQL_OP_INF, "D", "2100");
    sql_Order(s, 1, "ID", 1);
    EXPECT_EQ(sql_ExecPrepa(s), 2) << sql_DerniereErreur();  // D is NULL everywhere
    ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 1, 0, "T_ESSAI", &s), 0);
    sql_ColSelect(s, 1, "NOM");
    sql_WhereInt(s, 1, SQL_OP_EGAL, "CLT_ID", 5);
    sql_Order(s, 1, "ID", 1);
    ASSERT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur() << "\n" << trace();
    std::string v;
    ASSERT_EQ(sql_LitChaine(s, 1, v), 0);
    EXPECT_EQ(v, "n119");
    EXPECT_EQ(sql_ExecPrepa(s), 2);
  }
}

TEST_P(SqlOdbc, ValeursEtTypes) {
  std::string tous;
  for (int c = 1; c < 256; ++c) tous += static_cast<char>(c);
  for (const std::string& v : {std::string("o'k\\z"), std::string("x' OR '1'='1"), std::string("\xE9t\xE9 \x80\xFF"), tous}) {
    const int64_t id = insere(7, v);
    std::string lu;
    ASSERT_EQ(sql_ExecReq(2, "SELECT NOM FROM T_ESSAI WHERE ID = " + std::to_string(id)), 0);
    ASSERT_EQ(sql_Suivant(2), 0);
    ASSERT_EQ(sql_LitColonne(2, 1, lu), 0);
    EXPECT_TRUE(lu == v);
  }
  q("INSERT INTO T_ESSAI (ID, CLT_ID, NOM, D, F, G) VALUES (900, 8, NULL, '2014-05-06 16:16:14', 1234567, 9000000000),"
    " (901, 8, '', NULL, 0.1, -1)");
  EXPECT_EQ(tout(3, "SELECT NOM, D, F, G FROM T_ESSAI WHERE CLT_ID = 8 ORDER BY ID"),
            "|2014-05-06 16:16:14|1234567|9000000000\n||0.1|-1\n");
  ASSERT_EQ(sql_ExecReq(12, "SELECT D, G FROM T_ESSAI WHERE ID = 900"), 0);
  ASSERT_EQ(sql_Suivant(12), 0);
  char b[8];
  EXPECT_EQ(sql_LitColonne(12, 0, b, sizeof b), -16);
  EXPECT_EQ(sql_LitColonne(12, 3, b, sizeof b), -16);
  EXPECT_EQ(sql_LitColonne(12, 1, b, sizeof b), -69);  // cut and said
  EXPECT_EQ(sql_LitColonne(40, 1, b, sizeof b), -9);   // never used
}

TEST_P(SqlOdbc, TransactionSurLaConnexionDeLaTransaction) {
  EXPECT_EQ(sql_Commit(), -63);
  EXPECT_EQ(sql_RollBack(), -64);
  ASSERT_EQ(sql_Transact(), 0);
  EXPECT_EQ(sql_Transact(), -62);
  // A SELECT keeps request 1 busy, so the change runs on another request
  // number: it still belongs to the transaction.
  int s1 = 0;
  if (oracle()) {
    ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s1), 0);
    sql_ColCount(s1);
    ASSERT_EQ(sql_ExecPrepa(s1), 0) << sql_DerniereErreur();
  }
  insere(1, "annule");
  ASSERT_EQ(sql_ExecReq(5, "UPDATE T_ESSAI SET NOM = 'change'"), 0);
  EXPECT_EQ(lit("SELECT COUNT(*) FROM T_ESSAI"), "0\n");  // not committed yet
  // A locking read sees and holds what the transaction wrote.
  EXPECT_EQ(tout(6, "SELECT NOM FROM T_ESSAI FOR UPDATE"), "change\n");
  ASSERT_EQ(sql_RollBack(), 0);
  sql_LibereReq(s1);
  EXPECT_EQ(lit("SELECT COUNT(*) FROM T_ESSAI"), "0\n");
  ASSERT_EQ(sql_DebutTransaction(), 0);
  insere(1, "garde");
  ASSERT_EQ(sql_ValideTransaction(), 0);
  EXPECT_EQ(lit("SELECT NOM FROM T_ESSAI"), "garde\n");
  const std::string t = trace();
  for (const char* c : {"stmt=1 context=sql_inline_Transact\r\n", "stmt=1 context=sql_inline_RollBack\r\n",
                        "stmt=1 context=sql_inline_Commit\r\n"})
    EXPECT_NE(t.find(c), std::string::npos) << c;
}

TEST_P(SqlOdbc, ValeursLonguesDansLesDeuxSens) {
  hubtest::TempDir dir("sqlodbcblob");
  const struct {
    const char* nom;
    std::string contenu;
  } fichiers[] = {{"vide", ""}, {"tous", octets(256) + "'\\\"\0"}, {"quatre_mo", octets(SQL_TAILLE_VALEUR_LONGUE)}};
  int64_t cle_attendue = oracle() ? 100 : 1;
  for (const auto& f : fichiers) {
    const std::string chemin = (dir / f.nom).string();
    hubtest::write_file(chemin, f.contenu);
    int s = 0;
    ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "T_ESSAI", &s), 0);
    sql_ValChaine(s, "NOM", f.nom);
    ASSERT_EQ(sql_EcritBlobFicPrepa(s, chemin.c_str(), "B"), 0) << sql_DerniereErreur();
    const int64_t id = sql_DerniereCleReq(s);
    EXPECT_EQ(id, cle_attendue++) << f.nom;
    const std::string select = "SELECT B FROM T_ESSAI WHERE ID = " + std::to_string(id);
    std::string lu(f.contenu.size() + 1, 'x');
    int taille = -1;
    ASSERT_EQ(sql_LitBlobMem(select.c_str(), static_cast<int>(lu.size()), lu.data(), &taille), 0) << sql_ErreurBase();
    lu.resize(static_cast<size_t>(taille));
    EXPECT_TRUE(lu == f.contenu) << f.nom;
    const std::string sortie = chemin + ".out";
    const int fd = FIC_ouvre(sortie.c_str(), 'E');
    int64_t t64 = -1;
    ASSERT_EQ(sql_LitBlobFic(select.c_str(), fd, &t64), 0);
    FIC_ferme(fd);
    EXPECT_EQ(t64, static_cast<int64_t>(f.contenu.size()));
    EXPECT_TRUE(hubtest::read_file(sortie) == f.contenu) << f.nom;
  }
  // Read by a fetch too (long column, one row per batch).
  EXPECT_EQ(tout(4, "SELECT LENGTH(B), NOM FROM T_ESSAI ORDER BY ID"), "0|vide\n259|tous\n4194304|quatre_mo\n");
  // A buffer too small: refused, nothing copied.
  std::string petit(10, 'x');
  int taille = -1;
  EXPECT_EQ(sql_LitBlobMem("SELECT B FROM T_ESSAI WHERE NOM = 'tous'", 10, petit.data(), &taille), -69);
  EXPECT_EQ(petit, std::string(10, 'x'));
  EXPECT_EQ(sql_LitBlobMem("SELECT B FROM T_ESSAI WHERE NOM = 'aucun'", 10, petit.data(), &taille), 10);

  // Over 4 MiB: a clear error both ways, and no row stored.
  const std::string gros = (dir / "gros").string();
  hubtest::write_file(gros, octets(SQL_TAILLE_VALEUR_LONGUE + 1));
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ValChaine(s, "NOM", "gros");
  EXPECT_EQ(sql_EcritBlobFicPrepa(s, gros.c_str(), "B"), 1);
  const std::string attendu = texte("Err_Sql_Execution") + texte("Err_Sql_ValeurLongue") + "4194304";
  EXPECT_EQ(sql_DerniereErreur(), attendu);
  EXPECT_EQ(lit("SELECT COUNT(*) FROM T_ESSAI WHERE NOM = 'gros'"), "0\n");
  q("INSERT INTO T_ESSAI (NOM, B) VALUES ('gros', REPEAT('x', 4194305))");
  std::string buf(SQL_TAILLE_VALEUR_LONGUE + 10, '\0');
  EXPECT_EQ(sql_LitBlobMem("SELECT B FROM T_ESSAI WHERE NOM = 'gros'", static_cast<int>(buf.size()), buf.data(), &taille), -22);
  EXPECT_EQ(sql_ErreurBase(), texte("Err_Sql_ValeurLongue") + "4194304");
  ASSERT_EQ(sql_ExecReq(4, "SELECT B FROM T_ESSAI WHERE NOM = 'gros'"), 0);
  EXPECT_EQ(sql_Suivant(4), -16);
  EXPECT_EQ(sql_ErreurBase(), texte("Err_Sql_ValeurLongue") + "4194304");
}

TEST_P(SqlOdbc, RefusAvecLeTexteDuPilote) {
  // A refused SELECT is an error with the driver's text, never an empty result.
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ABSENTE", &s), 0);
  sql_ColSelect(s, 1, "X");
  EXPECT_EQ(sql_ExecPrepa(s), 1);
  const std::string e = sql_DerniereErreur();
  EXPECT_EQ(e.rfind(texte("Err_Sql_Execution"), 0), 0u) << e;
  // (SQL Server's table hints are a syntax error for MariaDB.)
  EXPECT_NE(e.find(oracle() ? "T_ABSENTE' doesn't exist" : "[42000]"), std::string::npos) << e;
  EXPECT_EQ(sql_ExecReq(2, "Select * FROM T_ABSENTE"), -22);
  EXPECT_NE(std::string(sql_ErreurBase()).find("[42S02]"), std::string::npos) << sql_ErreurBase();
  EXPECT_EQ(sql_Suivant(2), 10);
  EXPECT_EQ(sql_ExecReq(2, ""), -69);
  EXPECT_EQ(sql_ExecReqBinaire("UPDATE T_ABSENTE SET A=1", 24), -22);
  EXPECT_NE(trace().find("context=sql_inline_ExecReq exception=\r\n\t[42S02]"), std::string::npos);
  // The table test.
  EXPECT_EQ(sql_TableExiste("T_ESSAI"), 0);
  EXPECT_EQ(sql_TableExiste(oracle() ? "t_essai" : "T_ESSAI"), 0);
  EXPECT_EQ(sql_TableExiste("T_ABSENTE"), 2);
  EXPECT_EQ(sql_TableExiste("x' OR '1'='1"), 2);
  EXPECT_EQ(sql_TableExiste(""), 1);
  // Sequence keys: a table without an entry, a sequence that is missing.
  if (oracle()) {
    char col[8] = "z";
    int64_t v = 5;
    EXPECT_EQ(sql_ProchaineCle("T_ABSENTE", col, sizeof col, &v), -82);
    EXPECT_STREQ(col, "");
    q("INSERT INTO sequences VALUES ('T_SANS', 'S_ID')");
    EXPECT_EQ(sql_ProchaineCle("T_SANS", col, sizeof col, &v), -82);
    EXPECT_NE(std::string(sql_ErreurBase()).find("T_SANS_seq"), std::string::npos) << sql_ErreurBase();
    // An INSERT into a table that draws no key never reports the key drawn
    // for an earlier one as its own.
    EXPECT_GT(insere(1, "cle"), 0);
    q("DROP TABLE IF EXISTS T_SANS_SEQ; CREATE TABLE T_SANS_SEQ (ID INT NOT NULL AUTO_INCREMENT PRIMARY KEY, N INT);");
    ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "T_SANS_SEQ", &s), 0);
    sql_ValInt(s, "N", 1);
    ASSERT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur();
    EXPECT_EQ(sql_DerniereCleReq(s), 0);
    EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_Cle"));  // said, for the caller's log
    q("DROP TABLE T_SANS_SEQ");
  }
}

TEST_P(SqlOdbc, ConnexionPerdueEtReconnexion) {
  ASSERT_EQ(sql_ExecReq(11, "SELECT CONNECTION_ID()"), 0);
  ASSERT_EQ(sql_Suivant(11), 0);
  std::string id;
  ASSERT_EQ(sql_LitColonne(11, 1, id), 0);
  ASSERT_EQ(sql_FermeReq(11), 0);
  EXPECT_FALSE(sql_SessionPerdue());
  q("KILL CONNECTION " + id);
  // The first statement fails with the driver's text, later ones say that
  // the connection is gone; the session is said lost, so that the program
  // ends and starts again with a new one.
  EXPECT_EQ(sql_ExecReq(1, "UPDATE T_ESSAI SET NOM = 'x'"), -22);
  EXPECT_NE(std::string(sql_ErreurBase()), "");
  EXPECT_TRUE(sql_SessionPerdue());
  EXPECT_EQ(sql_ExecReq(12, "SELECT 1"), -6);
  EXPECT_EQ(sql_ErreurBase(), texte("Err_Sql_NonConnecte"));
  EXPECT_EQ(sql_Transact(), -6);
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ValInt(s, "CLT_ID", 1);
  EXPECT_EQ(sql_ExecPrepa(s), 1);
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_Execution") + texte("Err_Sql_NonConnecte"));
  // Connecting again logs every context on again.
  ASSERT_EQ(sql_Deconnecte(), 0);
  ASSERT_EQ(connecte(), 0) << sql_ErreurBase();
  EXPECT_FALSE(sql_SessionPerdue());
  insere(1, "revenu");
  EXPECT_EQ(lit("SELECT NOM FROM T_ESSAI"), "revenu\n");
}

// A server that falls silent mid-statement (stopped) ends the statement
// with the driver's error within DelaiRequeteSql, instead of holding the
// program until it wakes; a statement shorter than the time-out is not cut.
TEST_P(SqlOdbc, ServeurMuetFinitEnErreurAuDelai) {
  ASSERT_EQ(sql_Deconnecte(), 0);
  configure(dir_.path(), type(), 1, "DelaiRequeteSql=3\n");
  EXPECT_EQ(sql_DelaiRequete(), 3);
  ASSERT_EQ(connecte(), 0) << sql_ErreurBase();
  EXPECT_EQ(tout(1, "SELECT SLEEP(1), 7"), "0|7\n");

  const pid_t serveur = hubtest::mariadb().server_pid();
  struct Reveil {
    pid_t pid;
    ~Reveil() { kill(pid, SIGCONT); }
  } reveil{serveur};
  std::thread muet([serveur] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(serveur, SIGSTOP);
  });
  const auto debut = std::chrono::steady_clock::now();
  const int rc = sql_ExecReq(1, "SELECT SLEEP(1), 8");
  const auto duree = std::chrono::steady_clock::now() - debut;
  muet.join();
  kill(serveur, SIGCONT);
  EXPECT_EQ(rc, -22);
  EXPECT_NE(std::string(sql_ErreurBase()), "");
  EXPECT_GE(duree, std::chrono::seconds(2));
  EXPECT_LT(duree, std::chrono::seconds(15));
  EXPECT_NE(trace().find("stmt=1 context=sql_inline_ExecReq exception="), std::string::npos);

  // Awake again, a new connection works.
  ASSERT_EQ(sql_Deconnecte(), 0);
  ASSERT_EQ(connecte(), 0) << sql_ErreurBase();
  EXPECT_EQ(tout(2, "SELECT 9"), "9\n");
}

TEST_P(SqlOdbc, CleEnDouble) {
  sqltest::verifie_cle_en_double(insere(1, "a"), [this] { return connecte(); });
}

TEST_P(SqlOdbc, Interblocage) { sqltest::verifie_interblocage(insere(1, "a"), insere(2, "b")); }

// A statement or commit cut at DelaiRequeteSql whose server carries it out
// afterwards is said of unknown outcome; a locking read on a new connection
// settles it (SQL Server's lock hints do not run on the test server).
TEST_P(SqlOdbc, ReponsePerdueIssueInconnue) {
  ASSERT_EQ(sql_Deconnecte(), 0);
  configure(dir_.path(), type(), 1, "DelaiRequeteSql=2\n");
  ASSERT_EQ(connecte(), 0) << sql_ErreurBase();
  insere(1, "a");
  sqltest::verifie_issues_inconnues([this] { return connecte(); }, oracle());
  if (oracle()) EXPECT_NE(trace().find("context=sql_inline_LitNouvelleConnexion"), std::string::npos);
}

// The setting, for every kind of database: seconds, absent or not a
// positive number gives the default.
TEST(SqlOdbcTextes, DelaiRequete) {
  hubtest::TempDir dir("sqldelai");
  const struct {
    int type;
    const char* ligne;
    int attendu;
  } cas[] = {
      {SQL_BASE_MSSQL, "", 300},
      {SQL_BASE_ORACLE, "DelaiRequeteSql=45\n", 45},
      {SQL_BASE_MYSQL, "DelaiRequeteSql=45\n", 45},
      {SQL_BASE_MSSQL, "DelaiRequeteSql=0\n", 300},
      {SQL_BASE_MSSQL, "DelaiRequeteSql=-5\n", 300},
      {SQL_BASE_MSSQL, "DelaiRequeteSql=abc\n", 300},
  };
  for (const auto& c : cas) {
    configure(dir.path(), c.type, 0, c.ligne);
    EXPECT_EQ(sql_DelaiRequete(), c.attendu) << c.ligne;
  }
  reset_config();
}

TEST_P(SqlOdbc, ConnexionsRefuseesSansSecret) {
  sql_Deconnecte();
  EXPECT_EQ(connecte("mauvais-mdp"), -6);
  const std::string e = sql_ErreurBase();
  EXPECT_NE(e.find("Access denied"), std::string::npos) << e;
  EXPECT_EQ(e.find("mauvais-mdp"), std::string::npos);
  EXPECT_EQ(sql_Connecte("u/@{MariaDB hub}h:b"), -6);  // empty password
  EXPECT_EQ(sql_Connecte("u/p@{Pilote absent}h:b"), -6);
  EXPECT_NE(std::string(sql_ErreurBase()).find("Pilote absent"), std::string::npos) << sql_ErreurBase();
  EXPECT_EQ(sql_ExecReq(1, "SELECT 1"), -6);
  ASSERT_EQ(connecte(), 0);
  // A password column and the connection's password never reach the trace.
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ValChaine(s, "E_MOTPASSE", "tres-secret");
  ASSERT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur();
  EXPECT_EQ(tout(2, "SELECT E_MOTPASSE, ID FROM T_ESSAI").substr(0, 12), "tres-secret|");
  const std::string t = trace();
  EXPECT_EQ(t.find("tres-secret"), std::string::npos) << t;
  EXPECT_EQ(t.find(hubtest::MariaDb::kPassword), std::string::npos);
  EXPECT_EQ(t.find("mauvais-mdp"), std::string::npos);
  EXPECT_NE(t.find("PWD=<non affiche>;"), std::string::npos);
  EXPECT_NE(t.find("E_MOTPASSE=<non affiche>, ID="), std::string::npos) << t;
  EXPECT_NE(t.find("stmt=-1 context=sql_inline_Connecte exception=\r\n\t[28000]"), std::string::npos) << t;
}

// A backslash ends nothing in these dialects' literals: a password written
// after a value that ends with one (a Windows folder), or holding one before
// a quote, is masked whole.
TEST_P(SqlOdbc, SecretApresUneBarreObliqueMasque) {
  const struct {
    const char* nom;
    const char* mdp;
    const char* secret;  // the part that must never reach the trace
  } cas[] = {
      {"C:\\depot\\", "mdp-apres-barre", "mdp-apres-barre"},
      {"DOM\\", "x\\'mdp-cite", "mdp-cite"},
      {"clair", "y\\'mdp-seul", "mdp-seul"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.mdp);
    int s = 0;
    ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "T_ESSAI", &s), 0);
    sql_ValInt(s, "CLT_ID", 5);
    sql_ValChaine(s, "NOM", c.nom);
    sql_ValChaine(s, "E_MOTPASSE", c.mdp);
    ASSERT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur();
    ASSERT_EQ(sql_PrepaReq(SQL_UPDATE, 0, 0, 0, "T_ESSAI", &s), 0);
    sql_ValChaine(s, "NOM", c.nom);
    sql_ValChaine(s, "E_MOTPASSE", std::string(c.mdp) + "2");
    sql_WhereInt(s, 1, SQL_OP_EGAL, "CLT_ID", 5);
    ASSERT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur();
    EXPECT_EQ(lit("SELECT NOM, E_MOTPASSE FROM T_ESSAI WHERE CLT_ID = 5"),
              std::string(c.nom) + "\t" + c.mdp + "2\n");
    q("DELETE FROM T_ESSAI WHERE CLT_ID = 5");
  }
  const std::string t = trace();
  for (const auto& c : cas) EXPECT_EQ(t.find(c.secret), std::string::npos) << c.secret << "\n" << t;
  EXPECT_NE(t.find("E_MOTPASSE='<non affiche>' WHERE"), std::string::npos) << t;
}

TEST_P(SqlOdbc, SecretsDeLaConfigurationMasques) {
  // The dictionary marks CODEPORT and PWD secret; the values held for them
  // never reach the trace, whatever the column that carries them.
  q("DROP TABLE IF EXISTS PAR_DARU; DROP TABLE IF EXISTS VAL_ACT_FLUX; DROP TABLE IF EXISTS VAL_PAR_GEN;"
    "DROP TABLE IF EXISTS E_CERTIF; DROP TABLE IF EXISTS VAL_PAR_ADR;"
    "CREATE TABLE PAR_DARU (PNY_ID INT, TAC_NUM INT, PNY_NOM VARCHAR(30)) DEFAULT CHARSET=latin1;"
    "CREATE TABLE VAL_ACT_FLUX (AFX_ID INT, PNY_ID INT, VAF_VAL VARCHAR(1024)) DEFAULT CHARSET=latin1;"
    "CREATE TABLE VAL_PAR_GEN (VPG_ID INT, PGE_ID INT, PNY_ID INT, VPG_VAL VARCHAR(1024)) DEFAULT CHARSET=latin1;"
    "CREATE TABLE E_CERTIF (E_ID INT, E_NOMDLL VARCHAR(255), E_CODEPORT VARCHAR(255)) DEFAULT CHARSET=latin1;"
    "INSERT INTO PAR_DARU VALUES (2302, 23, 'CODEPORT'), (1501, 15, 'PWD'), (1502, 15, 'HOTE');"
    "INSERT INTO VAL_ACT_FLUX VALUES (7, 1501, 'mdp-ancien'), (7, 1502, 'hote-visible');"
    "CREATE TABLE VAL_PAR_ADR (ADR_ID INT, PNY_ID INT, VPA_VAL VARCHAR(1024)) DEFAULT CHARSET=latin1;"
    "INSERT INTO VAL_PAR_GEN VALUES (1, 1, 2302, 'pin-general');"
    "INSERT INTO VAL_PAR_ADR VALUES (1, 1501, 'mdp-adresse');");
  sql_Deconnecte();
  ASSERT_EQ(connecte(), 0) << sql_ErreurBase();
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "E_CERTIF", &s), 0);
  sql_ValInt(s, "E_ID", 1);
  sql_ValChaine(s, "E_CODEPORT", "pin-4321");
  ASSERT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur();
  ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "VAL_ACT_FLUX", &s), 0);
  sql_ValInt(s, "AFX_ID", 8);
  sql_ValInt(s, "PNY_ID", 1501);
  sql_ValChaine(s, "VAF_VAL", "mdp-insere");
  ASSERT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur();
  ASSERT_EQ(sql_ExecReq(1, "UPDATE VAL_ACT_FLUX SET VAF_VAL='mdp-nouveau' WHERE AFX_ID=7 AND PNY_ID=1501"), 0);
  sql_FermeReq(1);
  // Read back, with and without the parameter in the row.
  EXPECT_EQ(tout(2, "SELECT E_CODEPORT FROM E_CERTIF"), "pin-4321\n");
  EXPECT_EQ(tout(2, "SELECT VAF_VAL FROM VAL_ACT_FLUX WHERE AFX_ID=8"), "mdp-insere\n");
  EXPECT_EQ(tout(2, "SELECT VAF_VAL FROM VAL_ACT_FLUX WHERE AFX_ID=7 ORDER BY PNY_ID"), "mdp-nouveau\nhote-visible\n");
  EXPECT_EQ(tout(2, "SELECT VPG_VAL FROM VAL_PAR_GEN"), "pin-general\n");
  EXPECT_EQ(tout(2, "SELECT VPA_VAL FROM VAL_PAR_ADR"), "mdp-adresse\n");
  EXPECT_EQ(tout(2, "SELECT 1 FROM VAL_ACT_FLUX WHERE VAF_VAL='mdp-ancien'"), "");
  const std::string t = trace();
  for (const char* secret : {"pin-4321", "mdp-ancien", "mdp-insere", "mdp-nouveau", "pin-general", "mdp-adresse"})
    EXPECT_EQ(t.find(secret), std::string::npos) << secret << "\n" << t;
  EXPECT_NE(t.find("hote-visible"), std::string::npos) << t;
  EXPECT_NE(t.find("E_CODEPORT=<non affiche>"), std::string::npos) << t;
  EXPECT_NE(t.find("VAF_VAL='<non affiche>'"), std::string::npos) << t;
  q("DROP TABLE PAR_DARU; DROP TABLE VAL_ACT_FLUX; DROP TABLE VAL_PAR_GEN; DROP TABLE E_CERTIF; DROP TABLE "
    "VAL_PAR_ADR;");
}

// A SQL Server whose sessions start under NOCOUNT (a server or login
// default): every change still says how many rows it changed, and a session
// set to keep no count gives an unknown count, never "no row".
TEST_P(SqlOdbc, ComptesVraisSousNocountParDefaut) {
  if (oracle()) GTEST_SKIP() << "a SQL Server session setting";
  struct Defaut {
    Defaut() { odbc_nocount_par_defaut(true); }
    ~Defaut() { odbc_nocount_par_defaut(false); }
  } defaut;
  sql_Deconnecte();
  ASSERT_EQ(connecte(), 0) << sql_ErreurBase();
  for (int clt : {1, 1, 2}) insere(clt, "n");
  // A claim: the row moves from state 2 to 3 once.
  auto reclame = [] {
    int s = 0;
    EXPECT_EQ(sql_PrepaReq(SQL_UPDATE, 0, 0, 0, "T_ESSAI", &s), 0);
    sql_ValInt(s, "CLT_ID", 3);
    sql_WhereInt(s, 1, SQL_OP_EGAL, "CLT_ID", 2);
    return sql_ExecPrepa(s);
  };
  const struct {
    const char* cas;
    std::function<int()> fait;
    int64_t lignes;
  } cas[] = {
      {"reclamee", reclame, 1},
      {"deja prise", reclame, 0},
      {"deux lignes", [] { return sql_ExecReq(SQL_SLOT_BRUT_1, "UPDATE T_ESSAI SET G = 1 WHERE CLT_ID = 1"); }, 2},
      {"binaire", [] { return sql_ExecReqBinaire("DELETE FROM T_ESSAI WHERE CLT_ID = 3", 36); }, 1},
      // A session told to keep no count: unknown.
      {"sans compte", [] {
         EXPECT_EQ(sql_ExecReq(1, "SET NOCOUNT ON"), 0) << sql_ErreurBase();
         return sql_ExecReq(1, "UPDATE T_ESSAI SET G = 2 WHERE CLT_ID = 1");
       }, -1},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cas);
    EXPECT_EQ(c.fait(), 0) << sql_DerniereErreur() << sql_ErreurBase();
    EXPECT_EQ(sql_NbLignesModifiees(), c.lignes);
  }
  EXPECT_EQ(lit("SELECT COUNT(*) FROM T_ESSAI WHERE G = 2"), "2\n");
}

// What the three kinds share: the same statements on the same server.
class SqlTroisBases : public SqlOdbc {};

// The count is that of the last statement run, kept until the next one
// whatever is freed in between: a built UPDATE or DELETE frees its request
// before the caller reads how many rows it changed.
TEST_P(SqlTroisBases, LignesModifieesGardeesJusquALaRequeteSuivante) {
  for (int clt : {1, 1, 2, 3, 3}) insere(clt, "n");
  auto modifie = [](int sorte, int clt, const char* colonne) {
    int s = 0;
    EXPECT_EQ(sql_PrepaReq(sorte, 0, 0, 0, "T_ESSAI", &s), 0);
    if (sorte == SQL_UPDATE) sql_ValInt(s, colonne, 7);
    sql_WhereInt(s, 1, SQL_OP_EGAL, "CLT_ID", clt);
    return sql_ExecPrepa(s);
  };
  auto direct = [](const char* sql) {
    const int rc = sql_ExecReq(1, sql);
    sql_FermeReq(1);
    return rc == 0 ? 0 : 1;
  };
  const struct {
    const char* cas;
    std::function<int()> fait;
    int rc;
    int64_t lignes;
  } cas[] = {
      {"UPDATE d'une ligne", [&] { return modifie(SQL_UPDATE, 2, "G"); }, 0, 1},
      {"UPDATE de deux lignes", [&] { return modifie(SQL_UPDATE, 1, "G"); }, 0, 2},
      {"UPDATE sans ligne", [&] { return modifie(SQL_UPDATE, 9, "G"); }, 0, 0},
      {"UPDATE refuse", [&] { return modifie(SQL_UPDATE, 1, "ABSENTE"); }, 1, -1},
      {"DELETE d'une ligne", [&] { return modifie(SQL_DELETE, 2, nullptr); }, 0, 1},
      {"DELETE sans ligne", [&] { return modifie(SQL_DELETE, 2, nullptr); }, 0, 0},
      {"direct puis libere", [&] { return direct("UPDATE T_ESSAI SET G = 8 WHERE CLT_ID = 1"); }, 0, 2},
      {"direct refuse", [&] { return direct("UPDATE T_ESSAI SET ABSENTE = 1"); }, 1, -1},
      {"binaire", [&] {
         return sql_ExecReqBinaire("DELETE FROM T_ESSAI WHERE CLT_ID = 9", 36) == 0 ? 0 : 1;
       }, 0, 0},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cas);
    // The count of an earlier statement never passes for this one's.
    ASSERT_EQ(direct("UPDATE T_ESSAI SET F = COALESCE(F, 0) + 1"), 0);
    ASSERT_GE(sql_NbLignesModifiees(), 4);
    EXPECT_EQ(c.fait(), c.rc) << sql_DerniereErreur();
    EXPECT_EQ(sql_NbLignesModifiees(), c.lignes);
    EXPECT_EQ(sql_NbLignesModifiees(), c.lignes);  // reading it changes nothing
  }
  // A change made while a read is open, the read closed after it: the
  // count is still the change's.
  ASSERT_EQ(sql_ExecReq(2, "SELECT ID FROM T_ESSAI"), 0) << sql_ErreurBase();
  ASSERT_EQ(sql_Suivant(2), 0);
  ASSERT_EQ(modifie(SQL_UPDATE, 1, "CLT_ID"), 0) << sql_DerniereErreur();
  ASSERT_EQ(sql_FermeReq(2), 0);
  EXPECT_EQ(sql_NbLignesModifiees(), 2);
  EXPECT_EQ(lit("SELECT COUNT(*) FROM T_ESSAI WHERE CLT_ID = 7"), "2\n");
}

// The database's error text quotes the refused statement: a password in it
// is hidden as in the trace, by the kind's own literals (a value ending with
// a backslash ends its literal on SQL Server and Oracle, not on MySQL), also
// where the quote is cut inside the password.
TEST_P(SqlTroisBases, ErreurDeLaBaseSansSecret) {
  std::string dossier;
  ASSERT_TRUE(sql_LitteralTexte(type(), "C:\\depot\\", dossier));
  std::string bourrage;
  for (int i = 0; i < 7; ++i) bourrage += "F = 1, ";
  const struct {
    std::string sql;
    const char* secret;
  } cas[] = {
      {"UPDATE T_ESSAI SET NOM = " + dossier + " E_MOTPASSE = 'mdp-update' WHERE CLT_ID = 1", "mdp-update"},
      {"SELECT ID FROM T_ESSAI WHERE NOM = " + dossier + " AND AND E_MOTPASSE = 'mdp-where'", "mdp-where"},
      {"INSERT INTO T_ESSAI (NOM, E_MOTPASSE) VALUES (" + dossier + " + +, 'mdp-insert')", "mdp-insert"},
      // The server quotes 80 characters: the password is cut in its quote.
      {"UPDATE T_ESSAI SET NOM = " + dossier + " G = 1, " + bourrage + "E_MOTPASSE = 'mdp-coupe'", "mdp"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.sql);
    EXPECT_NE(sql_ExecReq(1, c.sql), 0);
    const std::string e = sql_ErreurBase();
    EXPECT_EQ(e.find(c.secret), std::string::npos) << e;
    EXPECT_NE(e.find("<non affiche>"), std::string::npos) << e;  // the quote is still there
    sql_FermeReq(1);
  }
  if (type() != SQL_BASE_MYSQL) {
    const std::string t = trace();
    for (const char* secret : {"mdp-update", "mdp-where", "mdp-insert", "mdp-coupe", "'mdp"})
      EXPECT_EQ(t.find(secret), std::string::npos) << secret << "\n" << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Bases, SqlTroisBases, ::testing::Values(SQL_BASE_MYSQL, SQL_BASE_MSSQL, SQL_BASE_ORACLE),
                         [](const auto& i) {
                           return std::string(i.param == SQL_BASE_MYSQL   ? "MariaDb"
                                              : i.param == SQL_BASE_MSSQL ? "SqlServer"
                                                                          : "Oracle");
                         });

// The kinds whose SELECT texts run here.
class SqlLectures : public SqlOdbc {};

// A read open on a request keeps its rows while the raw slots run a
// savepoint and a change on the transaction.
TEST_P(SqlLectures, LectureOuverteGardeeSousLesSlotsBruts) {
  for (int clt : {1, 2, 3}) insere(clt, "n");
  ASSERT_EQ(sql_DebutTransaction(), 0);
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ColSelect(s, 1, "CLT_ID");
  sql_Order(s, 1, "CLT_ID", 0);
  std::string lus;
  int rc;
  while ((rc = sql_ExecPrepa(s)) == 0) {
    std::string v;
    ASSERT_EQ(sql_LitChaine(s, 1, v), 0);
    lus += v;
    ASSERT_EQ(sql_PointReprise("P"), 0) << sql_ErreurBase();
    ASSERT_EQ(sql_ExecReq(SQL_SLOT_BRUT_1, "UPDATE T_ESSAI SET G = 1"), 0) << sql_ErreurBase();
    sql_FermeReq(SQL_SLOT_BRUT_1);
  }
  EXPECT_EQ(rc, 2) << sql_DerniereErreur();
  EXPECT_EQ(lus, "123");
  // They still run in the transaction: undone with it.
  EXPECT_EQ(sql_AnnuleTransaction(), 0);
  EXPECT_EQ(lit("SELECT COUNT(*) FROM T_ESSAI WHERE G = 1"), "0\n");
}

INSTANTIATE_TEST_SUITE_P(Bases, SqlLectures, ::testing::Values(SQL_BASE_MYSQL, SQL_BASE_ORACLE),
                         [](const auto& i) { return std::string(i.param == SQL_BASE_MYSQL ? "MariaDb" : "Oracle"); });

INSTANTIATE_TEST_SUITE_P(Bases, SqlOdbc, ::testing::Values(SQL_BASE_MSSQL, SQL_BASE_ORACLE),
                         [](const auto& i) { return std::string(i.param == SQL_BASE_MSSQL ? "SqlServer" : "Oracle"); });

}  // namespace
