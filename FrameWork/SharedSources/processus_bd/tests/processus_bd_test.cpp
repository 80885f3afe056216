// Registration of a service in its PROCESSUS row, on the private MariaDB
// server, with the clock set.
#include "processus_bd.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "config.h"
#include "env_service.h"
#include "horodate.h"
#include "mariadb.h"
#include "sql.h"
#include "testsupport.h"
#include "vavivov.h"

namespace {

using hubtest::texte;

class ProcessusBd : public ::testing::Test {
 protected:
  void SetUp() override {
    texte("Err_Fct_Config");
    base_ = hubtest::mariadb().fresh_database();
    reset_config();
    sql_RazModule();
    fixe_fichier_err((dir_ / "test.err").string());
    TPS_horloge_fixe(1710000000);  // 2024-03-09 17:00:00 in Paris
    ASSERT_EQ(hubtest::connecte_base(base_), 0) << sql_ErreurBase();
  }
  void TearDown() override {
    sql_RazModule();
    reset_config();
    TPS_horloge_reelle();
  }
  std::string q(const std::string& sql) const { return hubtest::mariadb().query(sql, base_); }
  std::string err() const { return hubtest::read_file(dir_ / "test.err"); }

  hubtest::TempDir dir_{"processus_bd"};
  std::string base_;
};

TEST_F(ProcessusBd, EnregistreVersionEtDatesDuService) {
  q("INSERT INTO VIZIVERO (NCO_MODE_STOCK) VALUES (1);"
    "INSERT INTO PROCESSUS (PRO_NOM, PRO_VERSION) VALUES ('dozedevav', '6.1.3'), ('autre', '1.0')");
  ASSERT_EQ(enreg_processus_service("essai", "dozedevav", "6.1.4"), 0) << err();
  EXPECT_EQ(q("SELECT PRO_NOM, PRO_VERSION, PRO_DATE_START, PRO_DATE_END FROM PROCESSUS ORDER BY PRO_NOM"),
            "autre\t1.0\tNULL\tNULL\n"
            "dozedevav\t6.1.4\t2024-03-09 17:00:00\tNULL\n");

  TPS_horloge_fixe(1710003600);
  EXPECT_EQ(fin_processus_service("essai", "dozedevav"), 0);
  EXPECT_EQ(q("SELECT PRO_DATE_END FROM PROCESSUS WHERE PRO_NOM = 'dozedevav'"), "2024-03-09 18:00:00\n");
  EXPECT_EQ(q("SELECT PRO_DATE_END FROM PROCESSUS WHERE PRO_NOM = 'autre'"), "NULL\n");
  EXPECT_EQ(err(), "");

  EXPECT_EQ(sql_inline_Deconnecte(), 0);
  // The connection is gone: the next change fails and says so.
  EXPECT_EQ(fin_processus_service("essai", "dozedevav"), -1);
  EXPECT_NE(err().find("essai"), std::string::npos);
}

TEST_F(ProcessusBd, LignesAbsentesRefusees) {
  struct Cas {
    const char* donnees;
    const char* detail;
  } cas[] = {
      {"INSERT INTO PROCESSUS (PRO_NOM) VALUES ('dozedevav')", "Table ViziVero"},
      {"INSERT INTO VIZIVERO (NCO_MODE_STOCK) VALUES (1);"
       "INSERT INTO PROCESSUS (PRO_NOM) VALUES ('dozedevav-2')",
       "dozedevav"},
  };
  for (const Cas& c : cas) {
    q("DELETE FROM VIZIVERO; DELETE FROM PROCESSUS;");
    q(c.donnees);
    hubtest::write_file(dir_ / "test.err", "");
    EXPECT_EQ(enreg_processus_service("essai", "dozedevav", "6.1.4"), -1) << c.detail;
    EXPECT_NE(err().find(std::string(texte("Err_Fct_Config")) + " : " + c.detail + "\r\n"), std::string::npos)
        << err();
    EXPECT_EQ(q("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_DATE_START IS NOT NULL"), "0\n");
  }
}

// A service's connection from its configuration, its registration, and its
// stop: the end date written, the connection closed.
TEST_F(ProcessusBd, ConnexionEtArretDuService) {
  q("INSERT INTO VIZIVERO (NCO_MODE_STOCK) VALUES (1);"
    "INSERT INTO PROCESSUS (PRO_NOM, PRO_VERSION) VALUES ('dozedevav', '6.1.4')");
  sql_RazModule();
  hubtest::write_file(dir_ / "s.cnf", hubtest::section_general(dir_.path(), hubtest::mariadb().url_base(base_), "", false));
  ASSERT_EQ(lit_config((dir_ / "s.cnf").string()), 0);
  sql_FixeTypeBase(config_type_base());
  ASSERT_EQ(connecte_service("essai"), 0) << err();
  ASSERT_EQ(enreg_processus_service("essai", "dozedevav", "6.1.4"), 0) << err();
  TPS_horloge_fixe(1710003600);
  arrete_service("essai", "dozedevav");
  EXPECT_EQ(q("SELECT PRO_DATE_START, PRO_DATE_END FROM PROCESSUS"), "2024-03-09 17:00:00\t2024-03-09 18:00:00\n");
  EXPECT_EQ(err(), "");
  // Disconnected: the next change fails.
  EXPECT_EQ(fin_processus_service("essai", "dozedevav"), -1);
}

// A connection refused by the server, or a malformed connection text: one
// line under the caller's module with what went wrong.
TEST_F(ProcessusBd, ConnexionImpossibleDite) {
  std::string url = hubtest::mariadb().url_base(base_);
  url.insert(url.find('/'), "_inconnu");
  struct Cas {
    std::string url, detail;
  } cas[] = {{url, "Access denied"}, {"mysql:sans_arobase", sql_TexteErreur(-1)}};
  for (const Cas& c : cas) {
    sql_RazModule();
    hubtest::write_file(dir_ / "test.err", "");
    hubtest::write_file(dir_ / "s.cnf", hubtest::section_general(dir_.path(), c.url, "", false));
    ASSERT_EQ(lit_config((dir_ / "s.cnf").string()), 0);
    EXPECT_EQ(connecte_service("essai"), -1) << c.url;
    const std::string e = err();
    EXPECT_NE(e.find("essai"), std::string::npos) << e;
    EXPECT_NE(e.find(std::string(texte("Err_Daru_Base")) + " : "), std::string::npos) << e;
    EXPECT_NE(e.find(c.detail), std::string::npos) << e;
  }
}

}  // namespace

namespace {

// A localised format whose %s take the values in order.
std::string remplit(const char* cle, std::initializer_list<std::string> valeurs) {
  std::string r = texte(cle);
  for (const std::string& v : valeurs) {
    const size_t p = r.find("%s");
    if (p != std::string::npos) r.replace(p, 2, v);
  }
  return r;
}

// A session of the mariadb client that holds a named lock for 3 seconds.
FILE* tient_verrou(const std::string& base, const std::string& nom_sql) {
  const std::string cmd = "mariadb --no-defaults -uroot --socket=" + hubtest::mariadb().socket() + " " + base +
                          " -e \"SELECT GET_LOCK(" + nom_sql + ",0), SLEEP(3)\"";
  return popen(cmd.c_str(), "r");
}

}  // namespace

// One instance per service: a second one on the same database refuses to
// start and leaves the first one's row alone.
TEST_F(ProcessusBd, UneSeuleInstanceParServiceEtParBase) {
  const std::string longue(40, 'z');
  q("INSERT INTO VIZIVERO (NCO_MODE_STOCK) VALUES (1);"
    "INSERT INTO PROCESSUS (PRO_NOM, PRO_VERSION) VALUES ('zivuze-1', '1'), ('zivuze-2', '1'), ('" + longue +
    "', '1')");
  const std::string verrou = "CONCAT('zivuze-1:',MD5(DATABASE()))";
  FILE* autre = tient_verrou(base_, verrou);
  ASSERT_NE(autre, nullptr);
  for (int i = 0; i < 100 && q("SELECT IS_FREE_LOCK(" + verrou + ")") != "0\n"; ++i) usleep(50000);
  EXPECT_EQ(enreg_processus_service("essai", "zivuze-1", "1"), -1);
  // Held by a session that no run noted: which one, and what to do.
  const std::string tenant = q("SELECT IS_USED_LOCK(" + verrou + ")");
  EXPECT_NE(err().find(std::string(texte("Err_Fct_DejaLance")) + " : zivuze-1 - " +
                       remplit("Msg_Verrou_TenuAilleurs", {tenant.substr(0, tenant.size() - 1),
                                                           tenant.substr(0, tenant.size() - 1)}) +
                       "\r\n"),
            std::string::npos)
      << err();
  EXPECT_EQ(q("SELECT PRO_DATE_START FROM PROCESSUS WHERE PRO_NOM = 'zivuze-1'"), "NULL\n");
  // Called under another letter case, the database finds the same row: the
  // same service, refused too.
  EXPECT_EQ(enreg_processus_service("essai", "ZIVUZE-1", "1"), -1);
  EXPECT_EQ(q("SELECT PRO_DATE_START FROM PROCESSUS WHERE PRO_NOM = 'zivuze-1'"), "NULL\n");
  // Another service of the same database is not concerned; a long name is
  // hashed into the lock's name.
  EXPECT_EQ(enreg_processus_service("essai", "zivuze-2", "1"), 0) << err();
  EXPECT_EQ(enreg_processus_service("essai", longue, "1"), 0) << err();
  EXPECT_EQ(q("SELECT IS_FREE_LOCK(CONCAT(LEFT(MD5('" + longue + "'),31),':',MD5(DATABASE())))"), "0\n");
  pclose(autre);
  // The server drops a closed session's locks on its own time.
  for (int i = 0; i < 100 && q("SELECT IS_FREE_LOCK(" + verrou + ")") != "1\n"; ++i) usleep(50000);
  // Free again: it starts and holds the lock as long as it is connected.
  EXPECT_EQ(enreg_processus_service("essai", "zivuze-1", "1"), 0) << err();
  EXPECT_EQ(q("SELECT IS_FREE_LOCK(" + verrou + ")"), "0\n");
  EXPECT_EQ(sql_inline_Deconnecte(), 0);
  EXPECT_EQ(q("SELECT IS_FREE_LOCK(" + verrou + ")"), "1\n");
  // Stopped and started again at once, time after time: a stop frees the
  // lock before it goes, so the next start never finds it held.
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(hubtest::connecte_base(base_), 0) << sql_ErreurBase();
    ASSERT_EQ(enreg_processus_service("essai", "zivuze-1", "1"), 0) << err();
    ASSERT_EQ(sql_inline_Deconnecte(), 0);
  }
}

// A run of the service whose process is gone, its session still holding
// the lock (the server keeps it until its wait_timeout): the next start
// ends that session and starts. A run whose process lives, one noted on
// another host, or a session this user may not end, is left alone, and the
// refusal says which session holds the lock and what to do.
TEST_F(ProcessusBd, ExecutionTermineeQuiTientEncoreLeVerrou) {
  q("INSERT INTO VIZIVERO (NCO_MODE_STOCK) VALUES (1);"
    "INSERT INTO PROCESSUS (PRO_NOM, PRO_VERSION) VALUES ('zivuze-1', '1')");
  ASSERT_EQ(q("CREATE USER IF NOT EXISTS 'hubsimple'@'%' IDENTIFIED BY 'simple-mdp';"
              "GRANT ALL ON " + base_ + ".* TO 'hubsimple'@'%'"),
            "");
  const pid_t mort = fork();
  ASSERT_GE(mort, 0);
  if (mort == 0) {
    execl("/bin/true", "true", nullptr);
    _exit(127);
  }
  ASSERT_EQ(waitpid(mort, nullptr, 0), mort);
  char hote[256] = "";
  ASSERT_EQ(gethostname(hote, sizeof hote), 0);
  const std::string ici = hote;
  const std::string verrou = "CONCAT('zivuze-1:',MD5(DATABASE()))";
  const struct {
    const char* cas;
    std::string hote;
    pid_t pid;
    bool sans_droit;
    const char* refus;  // nullptr: taken back
    std::string machine = identite_machine();  // of the run's own lock
  } cas[] = {
      {"process gone", ici, mort, false, nullptr},
      {"process alive", ici, getpid(), false, "Msg_Verrou_TenuVivant"},
      {"noted on another host", "ailleurs", mort, false, "Msg_Verrou_TenuAilleurs"},
      {"user may not end it", ici, mort, true, "Msg_Verrou_KillRefuse"},
      // Another machine (or container) under this host's name: its pid
      // says nothing here, whatever its run's lock names besides.
      {"another machine of the same name", ici, mort, false, "Msg_Verrou_TenuAilleurs", "autre/pid:[1]"},
      {"a lock naming the host alone", ici, mort, false, "Msg_Verrou_TenuAilleurs", ""},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cas);
    sql_RazModule();
    hubtest::write_file(dir_ / "test.err", "");
    const std::string pid = std::to_string(c.pid);
    hubtest::SessionTenue tenue(hubtest::mariadb(), base_);
    // The waits let the server free the locks of the previous case's
    // holder, which it does once it has seen that session end.
    ASSERT_TRUE(tenue.execute("DO GET_LOCK(" + verrou + ",30), GET_LOCK(CONCAT('run:',LEFT(MD5('zivuze-1:" + c.hote +
                              ":" + pid + (c.machine.empty() ? "" : ":" + c.machine) + "'),26),':',MD5(DATABASE())),30);"
                              "UPDATE PROCESSUS SET PRO_HOTE='" + c.hote + "', PRO_PID=" + pid +
                              ", PRO_CONNEXION=CONNECTION_ID() WHERE PRO_NOM='zivuze-1'"));
    std::string tenant = q("SELECT IS_USED_LOCK(" + verrou + ")");
    tenant.pop_back();
    ASSERT_EQ(q("SELECT " + tenant + " = (SELECT ID FROM information_schema.PROCESSLIST WHERE ID=" + tenant +
                " AND INFO IS NULL AND USER='root')"),
              "1\n");
    sql_FixeTypeBase(SQL_BASE_MYSQL);
    ASSERT_EQ(sql_Init(), 0);
    if (c.sans_droit)
      ASSERT_EQ(sql_Connecte(("hubsimple/simple-mdp@127.0.0.1:" + base_ + ":" +
                              std::to_string(hubtest::mariadb().port())).c_str()),
                0)
          << sql_ErreurBase();
    else
      ASSERT_EQ(hubtest::connecte_base(base_), 0) << sql_ErreurBase();
    const int rc = enreg_processus_service("essai", "zivuze-1", "1");
    const std::string session = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + tenant;
    if (!c.refus) {
      EXPECT_EQ(rc, 0) << err();
      EXPECT_NE(err().find(remplit("Msg_Verrou_Repris", {tenant, pid}) + " : zivuze-1\r\n"), std::string::npos)
          << err();
      EXPECT_EQ(q(session), "0\n");
      // This run noted in its turn.
      EXPECT_EQ(q("SELECT PRO_HOTE, PRO_PID, PRO_CONNEXION = IS_USED_LOCK(" + verrou +
                  "), PRO_DATE_START IS NOT NULL FROM PROCESSUS"),
                ici + "\t" + std::to_string(getpid()) + "\t1\t1\n");
    } else {
      EXPECT_EQ(rc, -1);
      // The server's reason, when it refuses the KILL, is not the test's.
      const std::string refus = remplit(c.refus, {tenant, std::string(c.refus) == "Msg_Verrou_TenuAilleurs" ? tenant : pid});
      EXPECT_NE(err().find(std::string(texte("Err_Fct_DejaLance")) + " : zivuze-1 - " +
                           refus.substr(0, refus.find("%s"))),
                std::string::npos)
          << err();
      if (std::string(c.refus) != "Msg_Verrou_TenuVivant")
        EXPECT_NE(err().find("(KILL " + tenant + ")"), std::string::npos) << err();
      EXPECT_EQ(q(session), "1\n");
      EXPECT_EQ(q("SELECT IS_USED_LOCK(" + verrou + ")"), tenant + "\n");
    }
    sql_inline_Deconnecte();
    q("UPDATE PROCESSUS SET PRO_DATE_START = NULL");
  }
}

// SQL Server and Oracle: a lock of the session named after the service (as
// bytes, never as quoted text) and the database.
TEST(VerrouService, SqlServerEtOracle) {
  EXPECT_EQ(texte_verrou_service(SQL_BASE_MSSQL, "zivuze-1"),
            "DECLARE @r int, @n nvarchar(255); "
            "SET @n = LEFT(CONVERT(varchar(200), 0x7A6976757A652D31) + ':' + DB_NAME(), 255); "
            "EXEC @r = sp_getapplock @Resource=@n, @LockMode='Exclusive', @LockOwner='Session', @LockTimeout=0; "
            "IF @r = -1 RAISERROR('SERVICE_ACTIF', 16, 1) "
            "ELSE IF @r < 0 RAISERROR('sp_getapplock %d', 16, 1, @r)");
  EXPECT_EQ(texte_verrou_service(SQL_BASE_ORACLE, "a'b"),
            "DECLARE h VARCHAR2(128); r INTEGER; BEGIN "
            "DBMS_LOCK.ALLOCATE_UNIQUE(SUBSTR(UTL_RAW.CAST_TO_VARCHAR2(HEXTORAW('612762')) || ':' || "
            "SYS_CONTEXT('USERENV','CURRENT_SCHEMA'), 1, 128), h); "
            "r := DBMS_LOCK.REQUEST(h, DBMS_LOCK.X_MODE, 0, FALSE); "
            "IF r = 1 THEN RAISE_APPLICATION_ERROR(-20001, 'SERVICE_ACTIF'); "
            "ELSIF r NOT IN (0, 4) THEN RAISE_APPLICATION_ERROR(-20002, 'DBMS_LOCK.REQUEST ' || r); "
            "END IF; END;");
  EXPECT_EQ(texte_verrou_service(SQL_BASE_MYSQL, "zivuze-1"),
            "SELECT GET_LOCK(CONCAT(X'7A6976757A652D31',':',MD5(DATABASE())),0)");
  // Given back under the same name.
  EXPECT_EQ(texte_libere_verrou_service(SQL_BASE_MSSQL, "zivuze-1"),
            "DECLARE @r int, @n nvarchar(255); "
            "SET @n = LEFT(CONVERT(varchar(200), 0x7A6976757A652D31) + ':' + DB_NAME(), 255); "
            "EXEC @r = sp_releaseapplock @Resource=@n, @LockOwner='Session'");
  EXPECT_EQ(texte_libere_verrou_service(SQL_BASE_ORACLE, "a'b"),
            "DECLARE h VARCHAR2(128); r INTEGER; BEGIN "
            "DBMS_LOCK.ALLOCATE_UNIQUE(SUBSTR(UTL_RAW.CAST_TO_VARCHAR2(HEXTORAW('612762')) || ':' || "
            "SYS_CONTEXT('USERENV','CURRENT_SCHEMA'), 1, 128), h); "
            "r := DBMS_LOCK.RELEASE(h); END;");
  EXPECT_EQ(texte_libere_verrou_service(SQL_BASE_MYSQL, "zivuze-1"),
            "DO RELEASE_LOCK(CONCAT(X'7A6976757A652D31',':',MD5(DATABASE())))");
  // A long name is hashed alike on both sides.
  std::string z40;
  for (int i = 0; i < 40; ++i) z40 += "7A";
  const std::string nom = "LEFT(MD5(X'" + z40 + "'),31)";
  EXPECT_NE(texte_verrou_service(SQL_BASE_MYSQL, std::string(40, 'z')).find(nom), std::string::npos);
  EXPECT_NE(texte_libere_verrou_service(SQL_BASE_MYSQL, std::string(40, 'z')).find(nom), std::string::npos);
}
