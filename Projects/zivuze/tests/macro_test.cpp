// Parameter macros against the private MariaDB server: dates from the
// program clock, counters of table COMPTEUR (taken by several processes at
// once, rolled back, locked until the commit), partners and script lines.
#include "macro.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "env_service.h"
#include "expreg.h"
#include "horodate.h"
#include "lignes.h"
#include "mariadb.h"
#include "odbc.h"
#include "moteur.h"
#include "sql.h"
#include "testsupport.h"
#include "vavivov.h"

namespace {

namespace fs = std::filesystem;


// Connects the SQL layer of this process to a database; 0 or the failure.
int connecte(const std::string& base) {
  sql_RazModule();
  return hubtest::connecte_base(base);
}

// The same database through the SQL Server or Oracle back end (ODBC).
int connecte_odbc(const std::string& base, int type) {
  sql_RazModule();
  sql_FixeTypeBase(type);
  if (sql_Init() != 0) return -1;
  return sql_Connecte(hubtest::odbc_connection_text(hubtest::mariadb(), type, base).c_str());
}

class Macro : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ReinitialiseLocalisation();
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
  }
  void SetUp() override {
    base_ = hubtest::mariadb().fresh_database();
    ASSERT_EQ(connecte(base_), 0) << sql_ErreurBase();
    fixe_fichier_err((dir_ / "macro.err").string());
    fixe_rep_commun_moteur(dir_.str());
    fs::create_directories(dir_ / "bin");
    reset_lignes();
    TPS_horloge_fixe(hubtest::secondes_locales(2024, 12, 13, 10, 20, 30));
  }
  void TearDown() override {
    sql_RazModule();
    TPS_horloge_reelle();
    reset_config();
    reset_moteur();
    REG_reinitialise();
  }
  std::string q(const std::string& sql) { return hubtest::mariadb().query(sql, base_); }
  std::string journal() { return hubtest::read_file(dir_ / "macro.err"); }

  std::string developpe(const std::string& texte, int script = 0, size_t taille = 1025,
                        int clt_id = 1) {
    std::string t = texte;
    EXPECT_EQ(remplace_macros(clt_id, t, taille, script), 0) << texte << "\n" << journal();
    return t;
  }

  std::string base_;
  hubtest::TempDir dir_{"macro"};
};

// ---------------------------------------------------------------- expansion

TEST_F(Macro, DatesEtTexte) {
  const std::string long50(50, 'J');
  const struct {
    const char* texte;
    std::string attendu;
  } cas[] = {
      {"F#{DATECOUR,JJMMAA}.txt", "F131224.txt"},
      {"#{DATECOUR,AAQQQ}", "24348"},
      {"#{DATECOUR}", "20241213102030"},
      {"#{DATEPREC}", "20241212102030"},
      {"#{DATEPREC,JJ/MM/SSAA}", "12/12/2024"},
      {"#{DATECOUR,SSAA-MM-JJ hh:mm:ss}", "2024-12-13 10:20:30"},
      {"#{DATECOUR,AAAA}", "2424"},
      {"#{DATECOUR,S A M J h m s}", "0 4 2 3 0 0 0"},
      {"#{DATECOUR,QQ Q QQQQ xyz}", "QQ Q 348Q xyz"},
      {"#{DATECOUR,}", "20241213102030"},
      {"#{datecour}", "#{datecour}"},
      {"#{XYZ}", "#{XYZ}"},
      {"#{XYZ,a,b,c}", "#{XYZ,a,b,c}"},
      {"a#{}b", "ab"},
      {"a#b #", "a#b #"},
      {"##{DATECOUR}", "##{DATECOUR}"},
      {"x#{DATECOUR", "x#{DATECOUR"},
      {"#{SCRIPT,PYTHON,s.py} #{DATECOUR}", "#{SCRIPT,PYTHON,s.py} 20241213102030"},
      {"#{CPT}", "#{CPT}"},
      {"#{CPTx,3}", "#{CPTx,3}"},
  };
  for (const auto& c : cas) EXPECT_EQ(developpe(c.texte), c.attendu) << c.texte;
  // A field beyond 49 characters keeps the macro as it is.
  std::string trop = "#{DATECOUR," + long50 + "}";
  EXPECT_EQ(developpe(trop), trop);
  std::string juste = "#{DATECOUR," + std::string(49, 'J') + "}";
  std::string jours;
  for (int i = 0; i < 24; ++i) jours += "13";
  EXPECT_EQ(developpe(juste), jours + "3");
}

TEST_F(Macro, VeilleEnChangeantDAnnee) {
  TPS_horloge_fixe(hubtest::secondes_locales(2025, 1, 1, 0, 30, 0));
  EXPECT_EQ(developpe("#{DATEPREC,SSAAMMJJ QQQ}"), "20241231 366");
  EXPECT_EQ(developpe("#{DATECOUR,QQQ}"), "001");
}

TEST_F(Macro, ResultatCoupeALaTaille) {
  // 14 + 5 characters fit a 20-byte buffer; the rest is dropped.
  EXPECT_EQ(developpe("#{DATECOUR}CDEFGHIJ", 0, 20), "20241213102030CDEFG");
  // A value that does not fit stops the scan where it stands.
  EXPECT_EQ(developpe("AB#{DATECOUR}CD", 0, 12), "AB");
  EXPECT_EQ(developpe("AB#{DATECOUR}CD", 0, 17), "AB20241213102030");

  char tampon[16] = "#{DATECOUR}xyz";
  EXPECT_EQ(remplace_macros(1, tampon, sizeof tampon, 0), 0);
  EXPECT_STREQ(tampon, "20241213102030x");
  char vide[1] = {'#'};
  EXPECT_EQ(remplace_macros(1, vide, 0, 0), 0);
  EXPECT_EQ(vide[0], '#');
  EXPECT_EQ(remplace_macros(1, vide, 1, 0), 0);
  EXPECT_EQ(vide[0], '\0');
}

// ---------------------------------------------------------------- counters

TEST_F(Macro, Compteurs) {
  q("INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES "
    "(1, 1, 12345), (1, 2, 7), (2, 1, 500), (1, 3, 5000000000)");
  const struct {
    const char* texte;
    const char* attendu;
  } cas[] = {
      {"#{CPT1,4}", "2345"},   {"#{CPT1}", "12346"},     {"#{CPT2,0}", "7"},
      {"#{CPT2,6}", "000008"}, {"#{CPT9,4}", "0001"},    {"#{CPT9}", "2"},
      {"#{CPT3}", "5000000000"}, {"F#{CPT2,2}-#{CPT2,2}", "F09-10"}, {"#{CPT3}", "5000000001"},
  };
  for (const auto& c : cas) EXPECT_EQ(developpe(c.texte), c.attendu) << c.texte;
  EXPECT_EQ(q("SELECT CLT_ID, COM_NUMERO, COM_VALEUR FROM COMPTEUR ORDER BY CLT_ID, COM_NUMERO"),
            "1\t1\t12347\n1\t2\t11\n1\t3\t5000000002\n1\t9\t3\n2\t1\t500\n");
  // Another customer has counters of its own.
  EXPECT_EQ(developpe("#{CPT1}", 0, 1025, 2), "500");
  EXPECT_EQ(developpe("#{CPT9}", 0, 1025, 3), "1");
}

TEST_F(Macro, RetourArriereRendLaValeur) {
  ASSERT_EQ(sql_DebutTransaction(), 0);
  EXPECT_EQ(developpe("#{CPT4}"), "1");
  EXPECT_EQ(developpe("#{CPT4}"), "2");
  ASSERT_EQ(sql_AnnuleTransaction(), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM COMPTEUR"), "0\n");
  ASSERT_EQ(sql_DebutTransaction(), 0);
  EXPECT_EQ(developpe("#{CPT4}"), "1");
  ASSERT_EQ(sql_ValideTransaction(), 0);
  EXPECT_EQ(q("SELECT COM_VALEUR FROM COMPTEUR"), "2\n");
}

TEST_F(Macro, EchecDuCompteurLaisseLeTexte) {
  q("DROP TABLE COMPTEUR");
  std::string t = "A#{DATECOUR}#{CPT1}";
  EXPECT_EQ(remplace_macros(1, t, 1025, 0), -1);
  EXPECT_EQ(t, "A#{DATECOUR}#{CPT1}");
  EXPECT_EQ(execute_macros(1, t, 1025), -1);
  char tampon[32] = "x#{CPT1,3}";
  EXPECT_EQ(execute_macros(1, tampon, sizeof tampon), -1);
  EXPECT_STREQ(tampon, "x#{CPT1,3}");
  EXPECT_NE(journal().find(TexteLocal("Err_Mac_Cpt")), std::string::npos) << journal();
}

// Takes n values of counter numero in n transactions; writes them to the
// file, one a line. Runs in a child process; exit code 0 when all went well.
[[noreturn]] void preneur(const std::string& base, int numero, int n, const fs::path& sortie) {
  sql_RazModule();
  if (connecte(base) != 0) _exit(2);
  std::ofstream out(sortie);
  for (int i = 0; i < n; ++i) {
    int64_t v = 0;
    if (sql_DebutTransaction() != 0) _exit(3);
    if (compteur_suivant(1, numero, &v) != 0) _exit(4);
    if (sql_ValideTransaction() != 0) _exit(5);
    out << v << '\n';
  }
  out.close();
  sql_Deconnecte();
  _exit(0);
}

TEST_F(Macro, ProcessusConcurrentsValeursDistinctes) {
  // Counter 5 exists, counter 6 is created by whichever process comes first.
  q("INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES (1, 5, 1)");
  sql_RazModule();
  const int n = 200;
  const int nb = 3;
  for (int numero : {5, 6}) {
    std::vector<pid_t> fils;
    for (int k = 0; k < nb; ++k) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) preneur(base_, numero, n, dir_ / ("v" + std::to_string(k)));
      fils.push_back(pid);
    }
    for (pid_t pid : fils) {
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "statut " << st << "\n" << journal();
    }
    std::set<int64_t> valeurs;
    size_t total = 0;
    for (int k = 0; k < nb; ++k) {
      std::istringstream in(hubtest::read_file(dir_ / ("v" + std::to_string(k))));
      for (int64_t v; in >> v; ++total) valeurs.insert(v);
    }
    EXPECT_EQ(total, static_cast<size_t>(nb * n));
    EXPECT_EQ(valeurs.size(), static_cast<size_t>(nb * n)) << "a value was handed out twice";
    ASSERT_FALSE(valeurs.empty());
    EXPECT_EQ(*valeurs.begin(), 1);
    EXPECT_EQ(*valeurs.rbegin(), nb * n);
    EXPECT_EQ(q("SELECT COM_VALEUR FROM COMPTEUR WHERE COM_NUMERO = " + std::to_string(numero)),
              std::to_string(nb * n + 1) + "\n");
  }
}

TEST_F(Macro, VerrouTenuJusquALaValidation) {
  q("INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES (1, 8, 40)");
  // The child gets a connection of its own: fork while this process has none.
  sql_RazModule();
  int tube[2];
  ASSERT_EQ(pipe(tube), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(tube[1]);
    if (connecte(base_) != 0) _exit(2);
    char c;
    if (read(tube[0], &c, 1) != 1) _exit(5);
    int64_t w = 0;
    if (sql_DebutTransaction() != 0 || compteur_suivant(1, 8, &w) != 0 ||
        sql_ValideTransaction() != 0)
      _exit(3);
    _exit(w == 41 ? 0 : 4);
  }
  close(tube[0]);
  ASSERT_EQ(connecte(base_), 0);
  ASSERT_EQ(sql_DebutTransaction(), 0);
  int64_t v = 0;
  ASSERT_EQ(compteur_suivant(1, 8, &v), 0);
  EXPECT_EQ(v, 40);
  ASSERT_EQ(write(tube[1], "x", 1), 1);
  close(tube[1]);
  // The child waits on the row while this transaction is open.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "the counter row was not locked";
  ASSERT_EQ(sql_ValideTransaction(), 0);
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(q("SELECT COM_VALEUR FROM COMPTEUR WHERE COM_NUMERO = 8"), "42\n");
}

// SQL Server and Oracle: one UPDATE on the transaction's connection takes
// the value; a rollback gives it back; concurrent engines never share one.
TEST_F(Macro, CompteurSqlServerEtOracle) {
  EXPECT_EQ(texte_increment_compteur(4, 7),
            "UPDATE COMPTEUR SET COM_VALEUR=COM_VALEUR+1 WHERE CLT_ID=4 AND COM_NUMERO=7");
  for (int type : {SQL_BASE_MSSQL, SQL_BASE_ORACLE}) {
    q("DELETE FROM COMPTEUR");
    ASSERT_EQ(connecte_odbc(base_, type), 0) << sql_ErreurBase();
    int64_t v = 0;
    // Without a transaction of the caller: one of its own.
    ASSERT_EQ(compteur_suivant(1, 3, &v), 0) << journal();
    EXPECT_EQ(v, 1);
    ASSERT_EQ(compteur_suivant(1, 3, &v), 0);
    EXPECT_EQ(v, 2);
    ASSERT_EQ(sql_DebutTransaction(), 0);
    ASSERT_EQ(compteur_suivant(1, 3, &v), 0);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(q("SELECT COM_VALEUR FROM COMPTEUR"), "3\n");  // not committed yet
    ASSERT_EQ(sql_AnnuleTransaction(), 0);
    ASSERT_EQ(sql_DebutTransaction(), 0);
    ASSERT_EQ(compteur_suivant(1, 3, &v), 0);
    EXPECT_EQ(v, 3);
    ASSERT_EQ(sql_ValideTransaction(), 0);
    EXPECT_EQ(q("SELECT COM_VALEUR FROM COMPTEUR"), "4\n");
  }
  q("INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES (1, 5, 1)");
  sql_RazModule();
  const int n = 60, nb = 3;
  std::vector<pid_t> fils;
  for (int k = 0; k < nb; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      sql_RazModule();
      if (connecte_odbc(base_, k % 2 ? SQL_BASE_ORACLE : SQL_BASE_MSSQL) != 0) _exit(2);
      std::ofstream out(dir_ / ("v" + std::to_string(k)));
      for (int i = 0; i < n; ++i) {
        int64_t w = 0;
        if (sql_DebutTransaction() != 0 || compteur_suivant(1, 5, &w) != 0 || sql_ValideTransaction() != 0)
          _exit(3);
        out << w << '\n';
      }
      out.close();
      sql_Deconnecte();
      _exit(0);
    }
    fils.push_back(pid);
  }
  for (pid_t pid : fils) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << journal();
  }
  std::set<int64_t> valeurs;
  for (int k = 0; k < nb; ++k) {
    std::istringstream in(hubtest::read_file(dir_ / ("v" + std::to_string(k))));
    for (int64_t w; in >> w;) valeurs.insert(w);
  }
  EXPECT_EQ(valeurs.size(), static_cast<size_t>(nb * n)) << "a value was handed out twice";
  EXPECT_EQ(q("SELECT COM_VALEUR FROM COMPTEUR WHERE COM_NUMERO = 5"), std::to_string(nb * n + 1) + "\n");
}

// Waits for a child process: true when it ended with code 0.
bool fini_bien(pid_t pid) {
  int st = 0;
  return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Engines taking counters at once, through each kind of database access,
// with and without a transaction of their own around each take (macros are
// expanded outside a row's transaction too). Each process takes counters
// 1 to NOUVEAUX of a customer of its own to the case, none of which exists,
// once each in the same order, so that all create them together, then
// counter 0 FOIS times. No value is given twice, and a plain race to create
// a counter is no failure.
TEST_F(Macro, PrisesConcurrentesValeursUniquesSansEchec) {
  constexpr int NOUVEAUX = 150, FOIS = 100;
  const struct {
    const char* cas;
    int type;
    bool transaction;
    int processus;
  } cas[] = {
      {"MySQL", SQL_BASE_MYSQL, false, 3},         {"MySQL, transaction", SQL_BASE_MYSQL, true, 2},
      {"SQL Server", SQL_BASE_MSSQL, false, 3},    {"SQL Server, transaction", SQL_BASE_MSSQL, true, 2},
      {"Oracle", SQL_BASE_ORACLE, false, 3},       {"Oracle, transaction", SQL_BASE_ORACLE, true, 2},
  };
  sql_RazModule();
  int client = 100;
  for (const auto& k : cas) {
    SCOPED_TRACE(k.cas);
    ++client;
    std::vector<pid_t> fils;
    for (int p = 0; p < k.processus; ++p) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        const int rc = k.type == SQL_BASE_MYSQL ? connecte(base_) : connecte_odbc(base_, k.type);
        if (rc != 0) _exit(2);
        std::ofstream out(dir_ / ("v" + std::to_string(p)));
        auto prend = [&](int numero) {
          int64_t v = 0;
          if (k.transaction && sql_DebutTransaction() != 0) _exit(3);
          if (compteur_suivant(client, numero, &v) != 0) _exit(4);
          if (k.transaction && sql_ValideTransaction() != 0) _exit(5);
          out << numero << ' ' << v << '\n';
        };
        for (int n = 1; n <= NOUVEAUX; ++n) prend(n);
        for (int i = 0; i < FOIS; ++i) prend(0);
        out.close();
        sql_Deconnecte();
        _exit(0);
      }
      fils.push_back(pid);
    }
    for (const pid_t pid : fils) EXPECT_TRUE(fini_bien(pid)) << journal();
    std::map<int, std::multiset<int64_t>> pris;
    for (int p = 0; p < k.processus; ++p) {
      std::istringstream in(hubtest::read_file(dir_ / ("v" + std::to_string(p))));
      int numero = 0;
      for (int64_t v = 0; in >> numero >> v;) pris[numero].insert(v);
    }
    std::multiset<int64_t> attendus;
    for (int v = 1; v <= k.processus; ++v) attendus.insert(v);
    int doubles = 0;
    for (int n = 1; n <= NOUVEAUX; ++n) doubles += pris[n] != attendus;
    EXPECT_EQ(doubles, 0) << "counters of which a value went twice or was not given";
    attendus.clear();
    for (int v = 1; v <= k.processus * FOIS; ++v) attendus.insert(v);
    EXPECT_EQ(pris[0], attendus);
    EXPECT_EQ(q("SELECT COUNT(*), SUM(COM_VALEUR) FROM COMPTEUR WHERE CLT_ID = " + std::to_string(client)),
              std::to_string(NOUVEAUX + 1) + "\t" +
                  std::to_string(NOUVEAUX * (k.processus + 1) + k.processus * FOIS + 1) + "\n");
  }
}

// The server's isolation level for the sessions opened while it lives.
struct Isolation {
  explicit Isolation(const std::string& niveau) {
    hubtest::mariadb().query("SET GLOBAL TRANSACTION ISOLATION LEVEL " + niveau);
  }
  ~Isolation() { hubtest::mariadb().query("SET GLOBAL TRANSACTION ISOLATION LEVEL REPEATABLE READ"); }
};

// Engines taking one counter, each take the first work of its caller's
// transaction, on a server that is not at REPEATABLE READ: there reads lock
// too, and two takes deadlock. The victim's take is taken again in a new
// transaction, which its caller goes on in: every take gives a value of its
// own and none is lost.
TEST_F(Macro, PrisesDansLesTransactionsDesAppelantsSelonLIsolement) {
  constexpr int FOIS = 150, PROCESSUS = 3;
  const struct {
    const char* niveau;
    int type;
  } cas[] = {
      {"SERIALIZABLE", SQL_BASE_MYSQL},
      {"SERIALIZABLE", SQL_BASE_MSSQL},
      {"READ COMMITTED", SQL_BASE_MYSQL},
      {"READ COMMITTED", SQL_BASE_MSSQL},
  };
  sql_RazModule();
  int client = 200;
  for (const auto& k : cas) {
    SCOPED_TRACE(std::string(k.niveau) + (k.type == SQL_BASE_MYSQL ? " MySQL" : " SQL Server"));
    ++client;
    const Isolation isolation(k.niveau);
    std::vector<pid_t> fils;
    for (int p = 0; p < PROCESSUS; ++p) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if ((k.type == SQL_BASE_MYSQL ? connecte(base_) : connecte_odbc(base_, k.type)) != 0) _exit(2);
        std::ofstream out(dir_ / ("v" + std::to_string(p)));
        for (int i = 0; i < FOIS; ++i) {
          int64_t v = 0;
          // A take still refused after its own tries (a loaded machine)
          // leaves the caller's work to run again, as the engine runs the
          // row again at its next cycle: what is checked is that no value
          // goes twice and none is lost.
          int essais = 0;
          for (;; ++essais) {
            if (essais == 50) _exit(4);
            if (sql_DebutTransaction() != 0) _exit(3);
            if (compteur_suivant(client, 1, &v) == 0) break;
            if (!refus_compteur()) _exit(6);
            sql_AnnuleTransaction();
          }
          // The caller's transaction goes on after the take.
          if (sql_ValideTransaction() != 0) _exit(5);
          out << v << '\n';
        }
        out.close();
        sql_Deconnecte();
        _exit(0);
      }
      fils.push_back(pid);
    }
    for (const pid_t pid : fils) EXPECT_TRUE(fini_bien(pid)) << journal();
    std::multiset<int64_t> pris, attendus;
    for (int p = 0; p < PROCESSUS; ++p) {
      std::istringstream in(hubtest::read_file(dir_ / ("v" + std::to_string(p))));
      for (int64_t v = 0; in >> v;) pris.insert(v);
    }
    for (int v = 1; v <= PROCESSUS * FOIS; ++v) attendus.insert(v);
    EXPECT_EQ(pris, attendus);
    EXPECT_EQ(q("SELECT COM_VALEUR FROM COMPTEUR WHERE CLT_ID = " + std::to_string(client)),
              std::to_string(PROCESSUS * FOIS + 1) + "\n");
  }
}

// Three engines create one counter at once, each inside a transaction of
// its caller: the first holds the new row uncommitted while the other two
// wait on it. Once it commits, both take a value of their own; a plain
// race to create a counter rolls no caller's transaction back.
TEST_F(Macro, CreationATroisDansLesTransactionsDesAppelantsSansEchec) {
  sql_RazModule();
  int go[2], valeurs[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(valeurs), 0);
  std::vector<pid_t> fils;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char c;
      int64_t v = 0;
      if (connecte(base_) != 0 || read(go[0], &c, 1) != 1) _exit(2);
      if (sql_DebutTransaction() != 0 || compteur_suivant(1, 7, &v) != 0 || sql_ValideTransaction() != 0) _exit(3);
      const char octet = static_cast<char>(v);
      _exit(write(valeurs[1], &octet, 1) == 1 ? 0 : 4);
    }
    fils.push_back(pid);
  }
  ASSERT_EQ(connecte(base_), 0) << sql_ErreurBase();
  // This engine's session, whose own take a loaded server may still list
  // after it answered it.
  std::string session;
  ASSERT_EQ(sql_ExecReq(SQL_SLOT_BRUT_1, "SELECT CONNECTION_ID()"), 0);
  ASSERT_EQ(sql_Suivant(SQL_SLOT_BRUT_1), 0);
  ASSERT_EQ(sql_LitColonne(SQL_SLOT_BRUT_1, 1, session), 0);
  sql_FermeReq(SQL_SLOT_BRUT_1);
  ASSERT_EQ(sql_DebutTransaction(), 0);
  int64_t v = 0;
  ASSERT_EQ(compteur_suivant(1, 7, &v), 0) << journal();
  EXPECT_EQ(v, 1);
  ASSERT_EQ(write(go[1], "xx", 2), 2);
  // Both takes wait inside their statement on the uncommitted row; the
  // server shows such a wait as a lock wait or, for the counter's insert,
  // as a statement still running, depending on the lock it waits for. Left
  // out: that session, and this look and the earlier ones (their text names
  // those statements), which the server too may list after it answered.
  const std::string attente =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> " + session +
      " AND INFO NOT LIKE '%PROCESSLIST%' AND (INFO LIKE 'INSERT INTO COMPTEUR%' OR INFO LIKE "
      "'SELECT%COMPTEUR%FOR UPDATE%' OR INFO LIKE 'UPDATE COMPTEUR%')";
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (q(attente) != "2\n" && std::chrono::steady_clock::now() < fin)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(q(attente), "2\n");
  ASSERT_EQ(sql_ValideTransaction(), 0);
  for (const pid_t pid : fils) EXPECT_TRUE(fini_bien(pid)) << journal();
  close(valeurs[1]);
  std::multiset<int> pris;
  char c;
  while (read(valeurs[0], &c, 1) == 1) pris.insert(c);
  EXPECT_EQ(pris, (std::multiset<int>{2, 3})) << journal();
  EXPECT_EQ(q("SELECT COM_VALEUR FROM COMPTEUR WHERE CLT_ID = 1 AND COM_NUMERO = 7"), "4\n");
  close(valeurs[0]);
  close(go[0]);
  close(go[1]);
}

// A deadlock that makes the caller's transaction its victim ends the take
// with no value: the caller's earlier work is gone, and a take that went on
// in a new transaction would hand out a value the caller then takes for
// one of its transaction. Another engine holds counter 2 in a heavier
// transaction and waits for counter 1, which the caller holds.
TEST_F(Macro, InterblocageDeLaTransactionDeLAppelantFinitLaPrise) {
  for (int type : {SQL_BASE_MYSQL, SQL_BASE_MSSQL}) {
    SCOPED_TRACE(type);
    q("DELETE FROM COMPTEUR; INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES (1, 1, 10), (1, 2, 20)");
    sql_RazModule();
    int vers_fils[2], vers_pere[2];
    ASSERT_EQ(pipe(vers_fils), 0);
    ASSERT_EQ(pipe(vers_pere), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char c;
      int64_t v = 0;
      if (connecte(base_) != 0 || read(vers_fils[0], &c, 1) != 1) _exit(2);
      if (sql_DebutTransaction() != 0 || compteur_suivant(1, 2, &v) != 0) _exit(3);
      // Heavier than the caller's: the server rolls the caller's back.
      std::string lignes;
      for (int i = 0; i < 100; ++i) lignes += std::string(i ? "," : "") + "(2, " + std::to_string(i) + ", 0)";
      if (sql_ExecReq(SQL_SLOT_BRUT_1, "INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES " + lignes) != 0)
        _exit(4);
      if (write(vers_pere[1], "x", 1) != 1) _exit(5);
      if (compteur_suivant(1, 1, &v) != 0 || sql_ValideTransaction() != 0) _exit(6);
      _exit(v == 10 ? 0 : 7);
    }
    ASSERT_EQ(type == SQL_BASE_MYSQL ? connecte(base_) : connecte_odbc(base_, type), 0) << sql_ErreurBase();
    ASSERT_EQ(sql_DebutTransaction(), 0);
    int64_t v = 0;
    ASSERT_EQ(compteur_suivant(1, 1, &v), 0);
    EXPECT_EQ(v, 10);
    char c;
    ASSERT_EQ(write(vers_fils[1], "x", 1), 1);
    ASSERT_EQ(read(vers_pere[0], &c, 1), 1);
    const std::string attente =
        "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'";
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (q(attente) != "1\n" && std::chrono::steady_clock::now() < fin)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    v = -1;
    EXPECT_EQ(compteur_suivant(1, 2, &v), -1);
    EXPECT_EQ(v, -1);
    // Told apart from a failure of the engine: the caller's row may run again.
    EXPECT_TRUE(refus_compteur());
    sql_AnnuleTransaction();
    EXPECT_TRUE(fini_bien(pid)) << journal();
    // The caller's take of counter 1 went with its transaction.
    EXPECT_EQ(q("SELECT COM_NUMERO, COM_VALEUR FROM COMPTEUR WHERE CLT_ID = 1 ORDER BY 1"), "1\t11\n2\t21\n");
    for (int* t : {vers_fils, vers_pere}) {
      close(t[0]);
      close(t[1]);
    }
    sql_RazModule();
  }
}

// ---------------------------------------------------------------- partners, scripts

TEST_F(Macro, Partenaire) {
  q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_ETAT) VALUES (31, 1, 1), (32, 1, 0), (33, 2, 1);"
    "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL) VALUES (31, 1, 'ACME'), (32, 1, 'ANCIEN'),"
    " (33, 2, 'AUTRE'), (31, 1, 'ACME20241213')");
  const struct {
    const char* texte;
    const char* attendu;
  } cas[] = {
      {"P=#{PART,ACME}", "P=31"},
      {"P=#{PART,ANCIEN}", "P="},          // inactive partner
      {"P=#{PART,AUTRE}", "P="},           // another customer's
      {"P=#{PART,INCONNU}", "P="},
      {"P=#{PART,x' OR '1'='1}", "P="},    // a value, never SQL
  };
  for (const auto& c : cas) EXPECT_EQ(developpe(c.texte), c.attendu) << c.texte;
  EXPECT_EQ(developpe("#{PART,AUTRE}", 0, 1025, 2), "33");
}

TEST_F(Macro, LigneDeScript) {
  hubtest::write_file(dir_ / "bin" / "s.py", "resultat = 'R:' + '|'.join(sys.argv)\n");
  EXPECT_EQ(developpe("#{SCRIPT,PYTHON,s.py} #{DATECOUR} 'a b'", 1), "R:20241213102030|a b");
  // Without the switch the line stays for a later step, its macros expanded.
  EXPECT_EQ(developpe("#{SCRIPT,PYTHON,s.py} #{DATECOUR}", 0),
            "#{SCRIPT,PYTHON,s.py} 20241213102030");
  // A type that is not run, or a failing script: empty, and still 0.
  EXPECT_EQ(developpe("#{SCRIPT,SHELL,s.sh} x", 1), "");
  hubtest::write_file(dir_ / "bin" / "e.py", "resultat = 'partiel'\nraise RuntimeError('x')\n");
  EXPECT_EQ(developpe("#{SCRIPT,PYTHON,e.py} ", 1), "partiel");
  // The script's result is cut to the caller's buffer.
  hubtest::write_file(dir_ / "bin" / "l.py", "resultat = 'x' * 100\n");
  EXPECT_EQ(developpe("#{SCRIPT,PYTHON,l.py} ", 1, 40), std::string(39, 'x'));
  // Only a text that begins with the script macro is a script line.
  EXPECT_EQ(developpe("x #{SCRIPT,PYTHON,s.py} y", 1), "x #{SCRIPT,PYTHON,s.py} y");
}

// "#{#}" is an escaped "#": a value from a file or a partner that the
// orchestrator put into a parameter keeps its bytes and never becomes a
// macro, a counter value or a script call.
TEST_F(Macro, DieseProtegeResteTexte) {
  hubtest::write_file(dir_ / "bin" / "s.py", "resultat = 'script lance'\n");
  EXPECT_EQ(developpe("a#{#}{DATECOUR} #{#}{CPT1}.txt", 1), "a#{DATECOUR} #{CPT1}.txt");
  EXPECT_EQ(q("SELECT COUNT(*) FROM COMPTEUR"), "0\n");
  EXPECT_EQ(developpe("#{#}{SCRIPT,PYTHON,s.py} x", 1), "#{SCRIPT,PYTHON,s.py} x");
  EXPECT_EQ(developpe("#{DATECOUR}#{#}", 0), "20241213102030#");
  // The separators of such a value in a parameter that names a file.
  EXPECT_EQ(developpe("sous/..#{/}a\\b#{#}{/}", 1), "sous/../a\\b#{/}");
}

}  // namespace
