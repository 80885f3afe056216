// The schema of db/mysql/schema.sql loaded into a real MariaDB server, and
// the private server of the tests itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mariadb.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using hubtest::MariaDb;

namespace {

// The activity types, in type-number order (1 to 63).
const std::vector<std::string> kTypes = {
    "COLP7",        "PRESP7",       "COLPOP3",        "PRESSMTP",        "COLFIC",     "PRESFIC",
    "PRETRAIT",     "POSTTRAIT",    "COLFTP",         "PRESFTP",         "DGREDI",     "GRPEDI",
    "DGRGEN",       "GRPGEN",       "DGRAPP",         "GRPAPP",          "TRAD",       "CONTROL",
    "SPECIF",       "DEPINT",       "INFORM",         "COLINT",          "CERTIF",     "COLET3",
    "PRESET3",      "VALID",        "DEMAT",          "COLPESIT",        "PRESPESIT",  "PRESFAX",
    "COLAS2",       "PRESAS2",      "PRESFSE",        "COLFSE",          "COLET5",     "PRESET5",
    "RAPPROCH",     "COLEPOP3",     "PRESESMTP",      "COLFPESIT",       "PRESFPESIT", "COLSMIME",
    "PRESSMIME",    "SIGNEET5",     "COLHTTP",        "PRESHTTP",        "COLXMO",     "PRESXMO",
    "COLAS1",       "PRESAS1",      "COLHELIOSPESIT", "PRESHELIOSPESIT", "COLEBX",     "PRESEBX",
    "SIGNNUM",      "COLEBXTS",     "PRESEBXTS",      "SIGNEEBXTS",      "COLZAVODEVID", "DEPZAVODEVID",
    "FORMULAIRE",   "APPELWS",      "DEMATPDF"};

// Common columns and their data types.
const std::vector<std::pair<std::string, std::string>> kInputColumns = {
    {"E_ID", "int"},         {"CLT_ID", "int"},      {"AFX_ID", "int"},      {"FOR_ID", "int"},
    {"PAR_EMET_ID", "int"},  {"PAR_DEST_ID", "int"}, {"E_TYPNUM", "int"},    {"E_NUMERO", "int"},
    {"E_TRACE", "int"},      {"E_TEST", "int"},      {"FIC_ID", "int"},      {"E_NUMPROC", "int"},
    {"E_ETATTRAIT", "int"},  {"E_DATECREAT", "datetime"}, {"E_DATETRAIT", "datetime"}, {"S_ID", "int"}};
const std::vector<std::pair<std::string, std::string>> kResultColumns = {
    {"S_ID", "int"},         {"CLT_ID", "int"},      {"FIC_ID", "int"},      {"AFX_ID", "int"},
    {"E_ID", "int"},         {"S_NUMPROC", "int"},   {"S_TYPNUM", "int"},    {"S_NUMERO", "int"},
    {"FOR_ID", "int"},       {"PAR_EMET_ID", "int"}, {"PAR_DEST_ID", "int"}, {"S_ETATTRAIT", "int"},
    {"S_DATECREAT", "datetime"}, {"S_DATETRAIT", "datetime"}, {"S_RESULT", "int"}, {"S_NUMERR", "int"},
    {"S_LIBELLE", "varchar"}};

using Rows = std::vector<std::vector<std::string>>;

Rows rows(const std::string& out) {
  Rows r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    size_t start = 0, tab;
    while ((tab = line.find('\t', start)) != std::string::npos) {
      cols.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    cols.push_back(line.substr(start));
    r.push_back(cols);
  }
  return r;
}

std::string db_literal() { return std::string("'") + MariaDb::kDatabase + "'"; }

// Ended processes that nobody reaped yet count as gone.
bool process_alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string stat = hubtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t p = stat.rfind(") ");
  return !stat.empty() && p != std::string::npos && stat[p + 2] != 'Z';
}

bool wait_gone(pid_t pid, const fs::path& dir, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!process_alive(pid) && !fs::exists(dir)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// column name -> {data type, nullable, key, extra} of every E_/S_ table.
std::map<std::string, std::map<std::string, std::vector<std::string>>> activity_columns() {
  MariaDb& db = hubtest::mariadb();
  std::map<std::string, std::map<std::string, std::vector<std::string>>> t;
  for (const auto& r : rows(db.query(
           "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_KEY, EXTRA "
           "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " + db_literal() +
           " AND (TABLE_NAME LIKE 'E\\_%' OR TABLE_NAME LIKE 'S\\_%')")))
    t[r[0]][r[1]] = {r[2], r[3], r[4], r[5]};
  return t;
}

TEST(Schema, EveryActivityTypeHasInputAndResultTablesWithTheCommonColumns) {
  ASSERT_EQ(kTypes.size(), 63u);
  auto t = activity_columns();
  for (const auto& type : kTypes) {
    for (const auto& [table, common, key] :
         {std::tuple{"E_" + type, &kInputColumns, std::string("E_ID")},
          std::tuple{"S_" + type, &kResultColumns, std::string("S_ID")}}) {
      SCOPED_TRACE(table);
      ASSERT_TRUE(t.count(table)) << "missing table";
      const auto& cols = t[table];
      for (const auto& [name, data_type] : *common) {
        auto c = cols.find(name);
        ASSERT_NE(c, cols.end()) << "missing column " << name;
        EXPECT_EQ(c->second[0], data_type) << name;
      }
      // The key is drawn by the database and read back after the INSERT.
      EXPECT_EQ(cols.at(key)[2], "PRI");
      EXPECT_EQ(cols.at(key)[3], "auto_increment");
      // "No file" must stay expressible as NULL (a form row is new while
      // FIC_ID is NULL).
      EXPECT_EQ(cols.at("FIC_ID")[1], "YES");
    }
  }
}

TEST(Schema, NoOtherTableNameStartsWithTheActivityPrefixes) {
  // The engine's load smoothing takes every table matching E\_% as an input
  // table, and the purge every S\_% as a result table.
  MariaDb& db = hubtest::mariadb();
  std::set<std::string> e, s, want_e, want_s;
  for (const auto& r : rows(db.query("SHOW TABLES LIKE \"E\\_%\";"))) e.insert(r[0]);
  for (const auto& r : rows(db.query("SHOW TABLES LIKE \"S\\_%\";"))) s.insert(r[0]);
  for (const auto& type : kTypes) {
    want_e.insert("E_" + type);
    want_s.insert("S_" + type);
  }
  EXPECT_EQ(e, want_e);
  EXPECT_EQ(s, want_s);
}

TEST(Schema, PendingRowsAreFoundThroughAnIndex) {
  // table -> index -> columns in order
  MariaDb& db = hubtest::mariadb();
  std::map<std::string, std::map<std::string, std::vector<std::string>>> idx;
  for (const auto& r : rows(db.query(
           "SELECT TABLE_NAME, INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS "
           "WHERE TABLE_SCHEMA = " + db_literal() + " ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX")))
    idx[r[0]][r[1]].push_back(r[2]);
  auto has = [&](const std::string& table, const std::vector<std::string>& cols) {
    for (const auto& [name, c] : idx[table])
      if (c == cols) return true;
    return false;
  };
  for (const auto& type : kTypes) {
    EXPECT_TRUE(has("E_" + type, {"E_ETATTRAIT", "E_NUMPROC", "E_ID"})) << type;
    EXPECT_TRUE(has("S_" + type, {"S_ETATTRAIT", "S_ID"})) << type;
    // Earlier steps' values of a numbered file (parameter macros).
    EXPECT_TRUE(has("E_" + type, {"CLT_ID", "E_TYPNUM", "E_NUMERO"})) << type;
    EXPECT_TRUE(has("S_" + type, {"CLT_ID", "S_TYPNUM", "S_NUMERO"})) << type;
  }
}

TEST(Schema, NewestRowOfANumberIsReadWithoutScanningTheTable) {
  // The parameter macros read the newest input or result row of one step
  // for one file's number: over a table of many files that must stay a
  // lookup of a few rows, whatever the table's size.
  MariaDb& db = hubtest::mariadb();
  const std::string base = db.fresh_database();
  db.query(
      "INSERT INTO S_COLFIC (CLT_ID, AFX_ID, S_TYPNUM, S_NUMERO) SELECT 1, 7, 2, seq FROM seq_1_to_4000;\n"
      "INSERT INTO E_PRESFIC (CLT_ID, AFX_ID, E_TYPNUM, E_NUMERO) SELECT 1, 8, 2, seq FROM seq_1_to_4000;\n"
      "ANALYZE TABLE S_COLFIC, E_PRESFIC;\n",
      base);
  for (const auto& [table, x] : {std::pair{"S_COLFIC", "S"}, std::pair{"E_PRESFIC", "E"}}) {
    SCOPED_TRACE(table);
    const std::string t(table), p(x);
    const auto plan = rows(db.query("EXPLAIN SELECT T0." + p + "_ID FROM " + t + " T0 WHERE T0.CLT_ID = 1 AND T0.AFX_ID = " +
                                        (p == "S" ? "7" : "8") + " AND T0." + p + "_TYPNUM = 2 AND T0." + p +
                                        "_NUMERO = 1234 ORDER BY T0." + p + "_ID DESC LIMIT 1;",
                                    base));
    ASSERT_EQ(plan.size(), 1u);
    ASSERT_GE(plan[0].size(), 9u);
    EXPECT_EQ(plan[0][5], t + "_NUMERO");         // key
    EXPECT_LE(std::stoi(plan[0][8]), 10) << plan[0][8];  // rows examined
  }
}

TEST(Schema, TablesAreInnoDbLatin1WithUpperCaseNamesAndNoTimestamp) {
  MariaDb& db = hubtest::mariadb();
  auto tables = rows(db.query("SELECT TABLE_NAME, ENGINE, TABLE_COLLATION FROM information_schema.TABLES "
                              "WHERE TABLE_SCHEMA = " + db_literal()));
  EXPECT_GE(tables.size(), 63u * 2 + 40);
  for (const auto& r : tables) {
    SCOPED_TRACE(r[0]);
    EXPECT_EQ(r[1], "InnoDB");
    EXPECT_EQ(r[2].rfind("latin1", 0), 0u) << r[2];
    std::string upper = r[0];
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(r[0], upper);
  }
  for (const auto& r : rows(db.query("SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, IFNULL(CHARACTER_SET_NAME, 'latin1') "
                                     "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " + db_literal()))) {
    SCOPED_TRACE(r[0] + "." + r[1]);
    std::string upper = r[1];
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(r[1], upper);
    // An empty date is written as 1970-01-01 00:00:00 local time, which a
    // TIMESTAMP refuses east of UTC.
    EXPECT_NE(r[2], "timestamp");
    EXPECT_EQ(r[3], "latin1");
  }
}

TEST(Schema, LoadSmoothingUnionRunsOverEveryInputTable) {
  // The engine lists the input tables, then unions the pending rows of all
  // of them joined to their step and activity, oldest first.
  MariaDb& db = hubtest::mariadb();
  const std::string base = db.fresh_database();
  db.query(
      "INSERT INTO ACTIVITE (ACT_ID, CLT_ID, TAC_NUM, ACT_NUMPROC) VALUES (10, 1, 5, 2), (11, 1, 61, 2);\n"
      "INSERT INTO ACTFLUX (AFX_ID, CLT_ID, FLX_ID, ACT_ID) VALUES (20, 1, 1, 10), (21, 1, 1, 11);\n"
      "INSERT INTO E_FORMULAIRE (CLT_ID, AFX_ID, E_NUMPROC, E_DATECREAT) VALUES (1, 21, 0, '2024-03-01 10:00:00');\n"
      "INSERT INTO E_COLFIC (CLT_ID, AFX_ID, E_NUMPROC, E_DATECREAT) VALUES (1, 20, 2, '2024-03-01 09:00:00');\n"
      "INSERT INTO E_COLFIC (CLT_ID, AFX_ID, E_NUMPROC, E_DATECREAT, E_ETATTRAIT) VALUES (1, 20, 2, '2024-01-01 00:00:00', 1);\n"
      "INSERT INTO E_COLFIC (CLT_ID, AFX_ID, E_NUMPROC, E_DATECREAT) VALUES (1, 20, 3, '2024-01-01 00:00:00');\n",
      base);
  std::string sql;
  for (const auto& r : rows(db.query("show tables like \"E\\_%\";", base))) {
    const std::string& t = r[0];
    if (!sql.empty()) sql += " UNION ";
    sql += "(SELECT \"" + t + "\" AS TABLE_NAME, E_ID, TAC_NUM, E_NUMPROC, E_DATECREAT FROM " + t +
           " JOIN ACTFLUX on ACTFLUX.AFX_ID=" + t +
           ".AFX_ID JOIN ACTIVITE on ACTFLUX.ACT_ID=ACTIVITE.ACT_ID WHERE E_ETATTRAIT=0 AND E_NUMPROC IN (2,0))";
  }
  sql += " ORDER BY E_DATECREAT LIMIT 10; ";
  auto got = rows(db.query(sql, base));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"E_COLFIC", "1", "5", "2", "2024-03-01 09:00:00"}));
  EXPECT_EQ(got[1], (std::vector<std::string>{"E_FORMULAIRE", "1", "61", "0", "2024-03-01 10:00:00"}));
}

TEST(Schema, OmittedColumnsTakeTheirDefaultsAndTextsKeepTheirBytes) {
  MariaDb& db = hubtest::mariadb();
  const std::string base = db.fresh_database();
  struct Case {
    const char* insert;
    const char* select;
    const char* want;
  } cases[] = {
      // A new form row: no file yet, pending, for any engine.
      {"INSERT INTO E_FORMULAIRE (CLT_ID) VALUES (1)",
       "SELECT E_ID, FIC_ID IS NULL, E_ETATTRAIT, E_NUMPROC FROM E_FORMULAIRE", "1\t1\t0\t0\n"},
      // A result row: key drawn, not taken yet by the orchestrator.
      {"INSERT INTO S_COLFIC (CLT_ID, S_RESULT, S_DATEFIC) VALUES (1, 1, '1970-01-01 00:00:00')",
       "SELECT S_ID, S_ETATTRAIT, FIC_ID IS NULL, S_DATEFIC FROM S_COLFIC", "1\t0\t1\t1970-01-01 00:00:00\n"},
      // Windows-1252 text is stored as its bytes.
      {"INSERT INTO S_PRESFIC (CLT_ID, S_LIBELLE) VALUES (1, _latin1 X'4578706f7274E9')",
       "SELECT HEX(S_LIBELLE) FROM S_PRESFIC", "4578706F7274E9\n"},
      // One counter per customer and number.
      {"INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES (1, 4, 5000000000)",
       "SELECT COM_VALEUR FROM COMPTEUR", "5000000000\n"},
      // Partners without a group; configuration rows are active by default.
      {"INSERT INTO PART (CLT_ID, PAR_NOM) VALUES (1, 'BANQUE')",
       "SELECT PAR_ID, GRP_ID IS NULL, PAR_ETAT FROM PART", "1\t1\t1\n"},
      // A flux step that backs up no other step.
      {"INSERT INTO ACTFLUX (CLT_ID, FLX_ID, ACT_ID) VALUES (1, 1, 1)",
       "SELECT AFX_BACKUP_FROM IS NULL, AFX_ACTIF FROM ACTFLUX", "1\t1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insert);
    db.query(std::string(c.insert) + ";", base);
    EXPECT_EQ(db.query(std::string(c.select) + ";", base), c.want);
  }
  std::string err;
  EXPECT_NE(db.sql("INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO) VALUES (1, 4);", nullptr, base, &err), 0);
  EXPECT_NE(err.find("Duplicate"), std::string::npos) << err;
}

// The configuration stamp moves with every row written to a configuration
// table or a schedule of the front end, and with none written by the flow of
// a file.
TEST(Schema, ConfigurationStampMovesWithConfigurationWritesOnly) {
  MariaDb& db = hubtest::mariadb();
  const std::string base = db.fresh_database();
  auto stamp = [&] { return std::stol(db.query("SELECT VCF_VERSION FROM VERSION_CONFIG WHERE VCF_ID = 1;", base)); };
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM VERSION_CONFIG;", base), "1\n");
  struct Case {
    const char* statement;
    long moves;
  } cases[] = {
      {"INSERT INTO FLUX (CLT_ID, FLX_LIBEL) VALUES (1, 'F')", 1},
      {"UPDATE FLUX SET FLX_ACTIF = 0", 1},
      {"INSERT INTO ACTFLUX (CLT_ID, FLX_ID, ACT_ID) VALUES (1, 1, 1), (1, 1, 2)", 2},
      {"UPDATE ACTFLUX SET AFX_LIBEL = 'x' WHERE AFX_ID = 1", 1},
      {"DELETE FROM ACTFLUX WHERE AFX_ID = 2", 1},
      {"INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES (1, 1, 'v')", 1},
      {"INSERT INTO PART (CLT_ID, PAR_NOM) VALUES (1, 'P')", 1},
      {"INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL) VALUES (1, 1, 'I')", 1},
      {"INSERT INTO PAR_CMD_LOG (CMD_ID, CMD_ETAT) VALUES (1, 1)", 1},
      // Schedules written by the front end.
      {"INSERT INTO PLANIF (FLX_ID, PLA_MINUTE) VALUES (1, '5'), (1, '7')", 2},
      {"UPDATE PLANIF SET PLA_MINUTE = '6' WHERE PLA_ID = 1", 1},
      {"UPDATE PLANIF SET PLA_ACTIF = 0 WHERE PLA_ID = 1", 1},
      {"DELETE FROM PLANIF WHERE PLA_ID = 2", 1},
      // Rows of the flow of a file: no lock shared by every file.
      {"INSERT INTO SUIVI (CLT_ID) VALUES (1)", 0},
      {"INSERT INTO PLANIF (FLX_ID, PLA_IMMEDIAT) VALUES (1, 1)", 0},
      // The orchestrator's record of a firing: the date of a schedule, the
      // one-shot row used up.
      {"UPDATE PLANIF SET PLA_DATEDER = '2024-06-12 10:05:00' WHERE PLA_ID = 1", 0},
      {"DELETE FROM PLANIF WHERE PLA_IMMEDIAT = 1", 0},
      {"INSERT INTO S_COLFIC (CLT_ID) VALUES (1)", 0},
      {"INSERT INTO FICHIER (CLT_ID) VALUES (1)", 0},
      {"INSERT INTO ETAT_NUM (CLT_ID) VALUES (1)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const long before = stamp();
    db.query(std::string(c.statement) + ";", base);
    EXPECT_EQ(stamp() - before, c.moves);
  }
}

// Splits a UrlBase the way the SQL layer does:
// kind:user/password@host:database[:port[:socket]].
struct Url {
  std::string kind, user, password, host, database, port, socket;
};
Url split(const std::string& url) {
  Url u;
  size_t c = url.find(':');
  u.kind = url.substr(0, c);
  std::string text = url.substr(c + 1);
  size_t at = text.find('@'), slash = text.find('/');
  u.user = text.substr(0, slash);
  u.password = text.substr(slash + 1, at - slash - 1);
  std::string rest = text.substr(at + 1);
  size_t colon = rest.find(':');
  u.host = rest.substr(0, colon);
  std::string after = rest.substr(colon + 1);
  colon = after.find(':');
  u.database = after.substr(0, colon);
  if (colon != std::string::npos) {
    std::string tail = after.substr(colon + 1);
    colon = tail.find(':');
    u.port = tail.substr(0, colon);
    if (colon != std::string::npos) u.socket = tail.substr(colon + 1);
  }
  return u;
}

TEST(MariaDbFixture, UrlBaseConnectsAsTheTestUser) {
  MariaDb& db = hubtest::mariadb();
  struct Case {
    std::string url;
    bool tcp;
  } cases[] = {{db.url_base(), true}, {db.url_base_socket(), false}};
  EXPECT_EQ(db.url_base(), "mysql:hubtest/hubtest-mdp@127.0.0.1:hubtest:" + std::to_string(db.port()));
  EXPECT_EQ(db.connection_text(), db.url_base().substr(6));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Url u = split(c.url);
    EXPECT_EQ(u.kind, "mysql");
    EXPECT_EQ(u.port, std::to_string(db.port()));
    std::string where = c.tcp ? "-h '" + u.host + "' -P " + u.port + " --protocol=TCP" : "--socket='" + u.socket + "'";
    for (const auto& [password, ok] : {std::pair{u.password, true}, std::pair{u.password + "x", false}}) {
      std::string out;
      int rc = hubtest::run("mariadb --no-defaults " + where + " -u '" + u.user + "' -p'" + password + "' -N -B '" +
                                u.database + "' -e 'SELECT SUBSTRING_INDEX(CURRENT_USER(), \"@\", 1), DATABASE()' 2>/dev/null",
                            &out);
      if (ok) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, "hubtest\thubtest\n");
      } else {
        EXPECT_NE(rc, 0) << "a wrong password was accepted";
      }
    }
  }
}

TEST(MariaDbFixture, TwoServersRunSideBySideAndStopClean) {
  MariaDb a(false), b(false);
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(a.dir(), b.dir());
  EXPECT_EQ(a.query("SELECT @@port;", ""), std::to_string(a.port()) + "\n");
  EXPECT_EQ(b.query("SELECT @@port, @@character_set_server, @@sql_mode;", ""),
            std::to_string(b.port()) + "\tlatin1\tNO_ENGINE_SUBSTITUTION\n");
  const pid_t pa = a.server_pid(), pb = b.server_pid();
  const fs::path da = a.dir(), db = b.dir();
  EXPECT_TRUE(process_alive(pa));
  a.stop();
  EXPECT_FALSE(process_alive(pa));
  EXPECT_FALSE(fs::exists(da));
  EXPECT_EQ(b.query("SELECT 1;", ""), "1\n") << "stopping one server touched the other";
  b.stop();
  EXPECT_FALSE(process_alive(pb));
  EXPECT_FALSE(fs::exists(db));
}

// A server that went during a test (killed, as the kernel does when memory
// runs out) is told as such by the failure of the next call, with the room
// left for its data and the end of its log.
TEST(MariaDbFixture, AServerThatWentIsToldInTheError) {
  MariaDb a(false);
  const pid_t pid = a.server_pid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  for (int i = 0; i < 200 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  try {
    a.query("SELECT 1;", "");
    ADD_FAILURE() << "a query reached a killed server";
  } catch (const std::runtime_error& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("server " + std::to_string(pid) + " gone"), std::string::npos) << m;
    EXPECT_NE(m.find(" MB free for its data"), std::string::npos) << m;
    EXPECT_NE(m.find("ready for connections"), std::string::npos) << m;
  }
}

TEST(MariaDbFixture, ServerDoesNotOutliveAProcessThatDies) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string msg;
    try {
      auto* db = new MariaDb(false);  // never destroyed: the process dies first
      msg = std::to_string(db->server_pid()) + " " + db->dir().string();
    } catch (const std::exception& e) {
      msg = std::string("0 ") + e.what();
    }
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(0);  // no destructor, no atexit handler
  }
  close(fds[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st;
  waitpid(child, &st, 0);
  pid_t server = static_cast<pid_t>(std::atoi(msg.c_str()));
  ASSERT_GT(server, 0) << msg;
  fs::path dir = msg.substr(msg.find(' ') + 1);
  EXPECT_TRUE(wait_gone(server, dir, 30)) << "server " << server << " or " << dir << " left behind";
}

}  // namespace
