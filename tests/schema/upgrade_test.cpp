// db/mysql/upgrade.sql run by the mariadb client, as an operator runs it, on
// databases made by earlier schemas (tests/schema/schema-ancien.sql, the
// oldest): the result has every table, column and key of schema.sql, a
// second run changes nothing, the data steps touch only the rows they are
// meant for, and the demo flux runs on an upgraded database.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "demo_env.h"
#include "mariadb.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hubtest::MariaDb;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// Runs db/mysql/upgrade.sql on base through the mariadb client; its exit
// status, out its messages.
int upgrade(const std::string& base, std::string* out) {
  const MariaDb& db = hubtest::mariadb();
  const fs::path script = hubtest::source_dir() / "db" / "mysql" / "upgrade.sql";
  return hubtest::run("mariadb --no-defaults --socket='" + db.socket() + "' -uroot --default-character-set=latin1 '" +
                          base + "' < '" + script.string() + "' 2>&1",
                      out);
}

// A new database made by the oldest schema.
std::string old_base() {
  MariaDb& db = hubtest::mariadb();
  const std::string base = db.fresh_database(false);
  const std::string old = hubtest::read_file(hubtest::source_dir() / "tests" / "schema" / "schema-ancien.sql");
  if (old.empty()) throw std::runtime_error("cannot read tests/schema/schema-ancien.sql");
  db.query(old, base);
  return base;
}

// Everything the server tells of a database's structure, one line per
// table, column (its place included), key, constraint, trigger, view and
// routine, without the database's name.
std::set<std::string> structure(const std::string& base) {
  const MariaDb& db = hubtest::mariadb();
  const std::string s = "'" + base + "'";
  std::set<std::string> d;
  auto add = [&](const std::string& kind, const std::string& sql) {
    for (const std::string& l : lines(db.query(sql + ";", ""))) d.insert(kind + "\t" + l);
  };
  add("table", "SELECT TABLE_NAME, TABLE_TYPE, ENGINE, TABLE_COLLATION, CREATE_OPTIONS, TABLE_COMMENT "
               "FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + s);
  add("column", "SELECT CONCAT(TABLE_NAME, '.', COLUMN_NAME), ORDINAL_POSITION, COLUMN_TYPE, IS_NULLABLE, "
                "IFNULL(COLUMN_DEFAULT, '(none)'), EXTRA, IFNULL(COLLATION_NAME, ''), COLUMN_COMMENT, "
                "IFNULL(GENERATION_EXPRESSION, '') FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " + s);
  add("key", "SELECT CONCAT(TABLE_NAME, '.', INDEX_NAME), NON_UNIQUE, INDEX_TYPE, "
             "GROUP_CONCAT(CONCAT(COLUMN_NAME, IFNULL(CONCAT('(', SUB_PART, ')'), ''), IF(COLLATION = 'D', ' DESC', '')) "
             "ORDER BY SEQ_IN_INDEX), MAX(INDEX_COMMENT) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = " + s +
             " GROUP BY TABLE_NAME, INDEX_NAME, NON_UNIQUE, INDEX_TYPE");
  add("constraint", "SELECT CONCAT(TABLE_NAME, '.', CONSTRAINT_NAME), CONSTRAINT_TYPE "
                    "FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = " + s);
  add("check", "SELECT CONCAT(TABLE_NAME, '.', CONSTRAINT_NAME), CHECK_CLAUSE "
               "FROM information_schema.CHECK_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = " + s);
  add("reference", "SELECT CONCAT(TABLE_NAME, '.', CONSTRAINT_NAME), REFERENCED_TABLE_NAME, UPDATE_RULE, DELETE_RULE "
                   "FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = " + s);
  add("trigger", "SELECT TRIGGER_NAME, EVENT_MANIPULATION, EVENT_OBJECT_TABLE, ACTION_TIMING, ACTION_STATEMENT "
                 "FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = " + s);
  add("view", "SELECT TABLE_NAME, REPLACE(VIEW_DEFINITION, CONCAT('`', TABLE_SCHEMA, '`.'), '') "
              "FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " + s);
  add("routine", "SELECT ROUTINE_NAME, ROUTINE_TYPE, ROUTINE_DEFINITION "
                 "FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " + s);
  return d;
}

// The structure and a checksum of every table's rows.
std::set<std::string> state(const std::string& base) {
  MariaDb& db = hubtest::mariadb();
  std::set<std::string> d = structure(base);
  std::string tables;
  for (const std::string& t : lines(db.query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                                             base + "';", "")))
    tables += (tables.empty() ? "" : ", ") + t;
  for (const std::string& l : lines(db.query("CHECKSUM TABLE " + tables + " EXTENDED;", base))) d.insert("rows\t" + l);
  return d;
}

// What is in want and not in got and the reverse, one line each.
std::string difference(const std::set<std::string>& got, const std::set<std::string>& want) {
  std::string s;
  for (const std::string& x : want)
    if (!got.count(x)) s += "missing:    " + x + "\n";
  for (const std::string& x : got)
    if (!want.count(x)) s += "unexpected: " + x + "\n";
  return s;
}

const std::set<std::string>& current_structure() {
  static const std::set<std::string> s = structure(hubtest::mariadb().fresh_database(true));
  return s;
}

// The PeSIT and ETEBAC 5 senders, and the column their E_PI13 follows.
const std::vector<std::pair<std::string, std::string>> kSenders = {
    {"E_PRESPESIT", "E_SSL_VERSION"}, {"E_PRESHELIOSPESIT", "E_VOLUMEDELAI"}, {"E_PRESET5", "E_MOTPASSEVPN"}};

using Expected = std::vector<std::pair<std::string, std::string>>;  // query -> rows

struct Case {
  std::string name;
  bool old;           // made by schema-ancien.sql, else by schema.sql
  std::string setup;  // run on it before the upgrade
  Expected after;     // after the upgrade, run twice
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back(
      {"oldest schema", true,
       "INSERT INTO PROCESSUS (PRO_ID, PRO_NOM, PRO_VERSION, PRO_TYPE_MOTEUR) VALUES (7, 'zivuze-1', '5.0', 2);\n"
       "INSERT INTO FICHIER (FIC_ID, CLT_ID, CONTENU, FIC_NOM) VALUES (3, 1, X'00FF80', 'facture.txt');\n"
       "INSERT INTO E_PRESPESIT (E_ID, CLT_ID, E_ETATTRAIT) VALUES (11, 1, 0), (12, 1, 1);\n"
       "INSERT INTO S_COLFIC (S_ID, CLT_ID, S_NUMERR, S_NOMFIC) VALUES (1, 1, 50004, 'x.tmp');\n"
       // Counters of one address made twice by engines at once (the key
       // compares without case and trailing spaces).
       "INSERT INTO CPTTED (CTD_ID, CLT_ID, CTD_ADRESSE, CTD_IDLOT) VALUES (1, 1, 'ADR1', 5), (2, 1, 'adr1 ', 9),"
       " (3, 1, 'ADR2', 3), (4, 2, 'ADR1', 4), (5, 1, 'ADR1', 7), (6, 1, NULL, 8), (7, 1, NULL, 2);\n",
       {{"SELECT PRO_ID, PRO_NOM, PRO_VERSION, PRO_TYPE_MOTEUR, PRO_ARRET_PURGE, PRO_HOTE, PRO_PID, PRO_CONNEXION "
         "FROM PROCESSUS",
         "7\tzivuze-1\t5.0\t2\t0\tNULL\tNULL\tNULL\n"},
        {"SELECT FIC_ID, HEX(CONTENU), FIC_NOM, FIC_DATE FROM FICHIER", "3\t00FF80\tfacture.txt\tNULL\n"},
        {"SELECT E_ID, E_ETATTRAIT, E_PI13, E_ENVOI FROM E_PRESPESIT WHERE E_ID > 10 ORDER BY E_ID",
         "11\t0\t0\t0\n12\t1\t0\t0\n"},
        {"SELECT S_ID, S_NUMERR, S_NOMFIC FROM S_COLFIC", "1\t50004\tx.tmp\n"},
        // The oldest row of an address stays, with the highest next number.
        {"SELECT CTD_ID, CLT_ID, IFNULL(CTD_ADRESSE, '-'), CTD_IDLOT FROM CPTTED ORDER BY CTD_ID",
         "1\t1\tADR1\t9\n3\t1\tADR2\t3\n4\t2\tADR1\t4\n6\t1\t-\t8\n7\t1\t-\t2\n"}}});

  // A base of the versions in between: E_PRESP7.E_ENVOI counting the
  // attempts, the transfer identifier on the PeSIT senders without their
  // E_ENVOI, the directory collector's key on two columns.
  Case between{"version in between", true,
               "ALTER TABLE E_PRESP7 ADD E_ENVOI INT DEFAULT 0 AFTER E_REFAPP,"
               " ADD E_IDLOT VARCHAR(6) DEFAULT NULL AFTER E_ENVOI;\n"
               "ALTER TABLE S_COLFIC ADD KEY S_COLFIC_NUMERR (S_NUMERR, CLT_ID);\n"
               "INSERT INTO E_PRESP7 (E_ID, CLT_ID, E_ETATTRAIT, E_ENVOI, E_IDLOT)"
               " VALUES (1, 1, 1, 3, '000042'), (2, 1, 0, 2, NULL);\n",
               // A finished row's count goes; a pending row keeps it.
               {{"SELECT E_ID, E_ENVOI, IFNULL(E_IDLOT, '-') FROM E_PRESP7 ORDER BY E_ID", "1\t0\t000042\n2\t2\t-\n"}}};
  for (const auto& [table, previous] : kSenders) {
    between.setup += "ALTER TABLE " + table + " ADD E_PI13 INT DEFAULT 0 AFTER " + previous +
                     ", ADD E_PI12 VARCHAR(1024) DEFAULT NULL AFTER E_PI13;\n"
                     "INSERT INTO " + table + " (E_ID, CLT_ID, E_ETATTRAIT, E_PI13) VALUES (1, 1, 0, 77), (2, 1, 0, 0), (3, 1, 1, 55);\n";
    // Only the pending row that holds an identifier gets the mark.
    between.after.push_back({"SELECT E_ID, E_PI13, E_ENVOI FROM " + table + " WHERE E_ID < 10 ORDER BY E_ID", "1\t77\t1\n2\t0\t0\n3\t55\t0\n"});
  }
  c.push_back(between);

  // A base of this version: marks its rows hold are this version's own.
  Case current{"current schema", false,
               "INSERT INTO E_PRESP7 (E_ID, CLT_ID, E_ETATTRAIT, E_ENVOI) VALUES (1, 1, 1, 2), (2, 1, 0, 1);\n"
               "INSERT INTO CPTTED (CTD_ID, CLT_ID, CTD_ADRESSE, CTD_IDLOT) VALUES (1, 1, 'ADR1', 5);\n",
               {{"SELECT E_ID, E_ENVOI FROM E_PRESP7 ORDER BY E_ID", "1\t2\n2\t1\n"},
                {"SELECT CTD_ID, CTD_IDLOT FROM CPTTED", "1\t5\n"}}};
  for (const auto& [table, previous] : kSenders) {
    current.setup += "INSERT INTO " + table + " (E_ID, CLT_ID, E_ETATTRAIT, E_PI13, E_ENVOI) VALUES (1, 1, 0, 77, 0), (2, 1, 0, 78, 1);\n";
    current.after.push_back({"SELECT E_ID, E_PI13, E_ENVOI FROM " + table + " ORDER BY E_ID", "1\t77\t0\n2\t78\t1\n"});
  }
  c.push_back(current);
  return c;
}

TEST(Upgrade, BringsEveryEarlierBaseToTheSchemaAndChangesNothingTheSecondTime) {
  MariaDb& db = hubtest::mariadb();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string base = c.old ? old_base() : db.fresh_database(true);
    db.query(c.setup, base);
    const std::set<std::string> before = state(base);

    std::string out;
    ASSERT_EQ(upgrade(base, &out), 0) << out;
    EXPECT_EQ(difference(structure(base), current_structure()), "");
    const std::set<std::string> once = state(base);
    if (!c.old) {
      EXPECT_EQ(difference(once, before), "") << "a base already up to date was changed";
    }
    for (const auto& [query, rows] : c.after) EXPECT_EQ(db.query(query + ";", base), rows) << query;

    ASSERT_EQ(upgrade(base, &out), 0) << out;
    EXPECT_EQ(difference(state(base), once), "") << "the second run changed the base";
  }
}

TEST(Upgrade, ARunCutShortIsFinishedByRunningTheScriptAgain) {
  // Cut after the statement that holds each mark: the data steps and the
  // column added with its first values before its default is set.
  MariaDb& db = hubtest::mariadb();
  const std::vector<Case> all = cases();
  Case between = all[1];
  between.setup = all[0].setup + between.setup;
  between.after.insert(between.after.end(), all[0].after.begin(), all[0].after.end());
  const std::string script = hubtest::read_file(hubtest::source_dir() / "db" / "mysql" / "upgrade.sql");
  ASSERT_FALSE(script.empty());
  hubtest::TempDir dir("upgrade");
  for (const char* mark : {"UPDATE E_PRESP7 SET E_ENVOI = 0", "ALTER TABLE E_PRESPESIT ADD COLUMN IF NOT EXISTS E_ENVOI",
                           "DELETE C FROM CPTTED"}) {
    SCOPED_TRACE(mark);
    const std::size_t at = script.find(mark);
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = script.find(";\n", at);
    ASSERT_NE(end, std::string::npos);
    const fs::path cut = dir.path() / "cut.sql";
    hubtest::write_file(cut, script.substr(0, end + 2));

    const std::string base = old_base();
    db.query(between.setup, base);
    std::string out;
    ASSERT_EQ(hubtest::run("mariadb --no-defaults --socket='" + db.socket() + "' -uroot '" + base + "' < '" +
                               cut.string() + "' 2>&1",
                           &out),
              0)
        << out;
    ASSERT_EQ(upgrade(base, &out), 0) << out;
    EXPECT_EQ(difference(structure(base), current_structure()), "");
    for (const auto& [query, rows] : between.after) EXPECT_EQ(db.query(query + ";", base), rows) << query;
  }
}

// A run cut before the last trigger of the configuration stamp leaves no
// stamp to read: a service that found one would keep its configuration
// while writes to the tables still without their trigger leave it still.
TEST(Upgrade, TheConfigurationStampIsReadableOnlyOnceAllItsTriggersExist) {
  MariaDb& db = hubtest::mariadb();
  const std::string script = hubtest::read_file(hubtest::source_dir() / "db" / "mysql" / "upgrade.sql");
  ASSERT_FALSE(script.empty());
  hubtest::TempDir dir("upgrade");
  for (const char* mark : {"CREATE TABLE IF NOT EXISTS VERSION_CONFIG", "CREATE TRIGGER IF NOT EXISTS vcf_type_act_insert",
                           "CREATE TRIGGER IF NOT EXISTS vcf_par_cmd_log_update"}) {
    SCOPED_TRACE(mark);
    const std::size_t at = script.find(mark);
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = script.find(";\n", at);
    ASSERT_NE(end, std::string::npos);
    const fs::path cut = dir.path() / "cut.sql";
    hubtest::write_file(cut, script.substr(0, end + 2));
    const std::string base = old_base();
    std::string out;
    ASSERT_EQ(hubtest::run("mariadb --no-defaults --socket='" + db.socket() + "' -uroot '" + base + "' < '" +
                               cut.string() + "' 2>&1",
                           &out),
              0)
        << out;
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM VERSION_CONFIG;", base), "0\n");
    ASSERT_EQ(upgrade(base, &out), 0) << out;
    EXPECT_EQ(db.query("SELECT VCF_ID, VCF_VERSION FROM VERSION_CONFIG;", base), "1\t0\n");
    db.query("INSERT INTO PAR_CMD_LOG (CMD_ID, CMD_ETAT) VALUES (1, 1);", base);
    EXPECT_EQ(db.query("SELECT VCF_VERSION FROM VERSION_CONFIG;", base), "1\n");
  }
}

TEST(Upgrade, TheDemoFluxRunsOnAnUpgradedBase) {
  const std::string base = old_base();
  std::string out;
  ASSERT_EQ(upgrade(base, &out), 0) << out;

  e2e::DemoFlux d("DelaiCycleActivites=1\r\n", base);
  // Only the watcher starts the flux here (no sweep once a minute).
  d.q("UPDATE PLANIF SET PLA_ACTIF=0 WHERE PLA_IMMEDIAT=0");
  d.start_all();
  const std::string name = "facture-0001.txt";
  const std::string content = std::string(e2e::kEnTete) + "Facture 2026-0001\r\nTotal;84,80 \x80\r\n";
  d.drop(name, content);
  ASSERT_TRUE(e2e::DemoFlux::wait_for(
      [&] { return fs::exists(d.sortie() / name) && d.pending_work() == 0; }, 120s, 250ms))
      << d.log_tails();
  EXPECT_EQ(hubtest::read_file(d.sortie() / name), content);
  EXPECT_EQ(d.q("SELECT S_NOMFIC, S_RESULT, S_ETATTRAIT FROM S_PRESFIC"), name + "\t1\t1\n");
  EXPECT_EQ(d.q("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_HOTE IS NOT NULL AND PRO_CONNEXION IS NOT NULL"), "3\n")
      << d.q("SELECT PRO_NOM, PRO_HOTE, PRO_PID, PRO_CONNEXION FROM PROCESSUS");
}

}  // namespace
