// The layer end to end against a real MariaDB server started for the test.
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "config.h"
#include "fichier.h"
#include "horodate.h"
#include "mariadb.h"
#include "outils.h"
#include "service.h"

namespace {

using namespace std::chrono;

std::string texte(const char* cle) { return TexteLocal(cle); }

// Connection text of the test server, with another password or database.
std::string connexion(const std::string& mdp = hubtest::MariaDb::kPassword,
                      const std::string& base = hubtest::MariaDb::kDatabase) {
  return std::string(hubtest::MariaDb::kUser) + "/" + mdp + "@127.0.0.1:" + base + ":" +
         std::to_string(hubtest::mariadb().port());
}

class SqlMysql : public ::testing::Test {
 protected:
  void SetUp() override {
    sqltest::charge_textes();
    sql_RazModule();
    sql_FixeTypeBase(SQL_BASE_MYSQL);
    ASSERT_EQ(sql_Init(), 0);
    ASSERT_EQ(sql_Connecte(connexion().c_str()), 0) << sql_ErreurBase();
    ASSERT_EQ(sql_ExecReq(11, "DROP TABLE IF EXISTS T_ESSAI"), 0) << sql_ErreurBase();
    ASSERT_EQ(sql_ExecReq(11,
                          "CREATE TABLE T_ESSAI (ID INT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                          "CLT_ID INT DEFAULT 0, NOM VARCHAR(2000), D DATETIME NULL, "
                          "B LONGBLOB) ENGINE=InnoDB DEFAULT CHARSET=latin1"),
              0)
        << sql_ErreurBase();
  }
  void TearDown() override {
    sql_RazModule();
    TPS_horloge_reelle();
  }

  static int64_t insere(int clt, std::string_view nom) {
    int s = 0;
    EXPECT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "T_ESSAI", &s), 0);
    EXPECT_EQ(sql_ValInt(s, "CLT_ID", clt), 0);
    EXPECT_EQ(sql_ValChaine(s, "NOM", nom), 0) << sql_DerniereErreur();
    EXPECT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur();
    return sql_DerniereCleReq(s);
  }

  static int compte() {
    int s = 0, n = -1;
    EXPECT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
    sql_ColCount(s);
    EXPECT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur();
    sql_LitInt(s, 1, &n);
    sql_LibereReq(s);
    return n;
  }
};

TEST_F(SqlMysql, InsertPuisSelectLigneParLigne) {
  EXPECT_EQ(insere(1, "un"), 1);
  EXPECT_EQ(insere(2, "deux"), 2);
  EXPECT_EQ(insere(2, "trois"), 3);
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ColSelect(s, 1, "ID");
  sql_ColSelect(s, 1, "NOM");
  sql_WhereInt(s, 1, SQL_OP_EGAL, "CLT_ID", 2);
  sql_Order(s, 1, "ID", 1);
  std::vector<std::pair<int, std::string>> lu;
  int rc;
  while ((rc = sql_ExecPrepa(s)) == 0) {
    int id = 0;
    char nom[16];
    ASSERT_EQ(sql_LitInt(s, 1, &id), 0);
    ASSERT_EQ(sql_LitChaine(s, 2, nom), 0);
    lu.emplace_back(id, nom);
  }
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(lu, (std::vector<std::pair<int, std::string>>{{3, "trois"}, {2, "deux"}}));
  char b[8];
  EXPECT_EQ(sql_LitChaine(s, 1, b), 1);
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_ReqNoOpen"));

  // No matching row: 2 at once, slot free.
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ColSelect(s, 1, "ID");
  sql_WhereInt(s, 1, SQL_OP_EGAL, "CLT_ID", 99);
  EXPECT_EQ(sql_ExecPrepa(s), 2);
  EXPECT_EQ(sql_LitChaine(s, 1, b), 1);

  // UPDATE with order and limit, then DELETE without condition.
  ASSERT_EQ(sql_PrepaReq(SQL_UPDATE, 0, 1, 0, "T_ESSAI", &s), 0);
  sql_ValChaine(s, "NOM", "dernier");
  sql_Order(s, 1, "ID", 1);
  ASSERT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur();
  EXPECT_EQ(sql_NbLignesModifiees(), 1);
  ASSERT_EQ(sql_ExecReq(11, "SELECT NOM FROM T_ESSAI WHERE ID = 3"), 0);
  ASSERT_EQ(sql_Suivant(11), 0);
  std::string nom;
  ASSERT_EQ(sql_LitColonne(11, 1, nom), 0);
  EXPECT_EQ(nom, "dernier");
  ASSERT_EQ(sql_PrepaReq(SQL_DELETE, 0, 0, 0, "T_ESSAI", &s), 0);
  ASSERT_EQ(sql_ExecPrepa(s), 0);
  EXPECT_EQ(sql_NbLignesModifiees(), 3);
  EXPECT_EQ(compte(), 0);
}

// Quotes, backslashes, zero bytes, every 8-bit value and would-be injections
// are stored and read back byte for byte, and found again by a condition.
TEST_F(SqlMysql, OctetsIntacts) {
  std::string tous;
  for (int c = 0; c < 256; ++c) tous += static_cast<char>(c);
  const std::string valeurs[] = {
      "o'k\\z",
      "x' OR '1'='1",
      "\\'; DROP TABLE T_ESSAI; -- ",
      std::string("a\0b\\0", 5),
      "\xE9t\xE9 \x80\x9C\xFF",
      tous,
      "",
  };
  for (const auto& v : valeurs) {
    const int64_t id = insere(7, v);
    int s = 0;
    ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
    sql_ColSelect(s, 1, "NOM");
    sql_ColSelect(s, 1, "ID");
    sql_WhereChaine(s, 1, SQL_OP_EGAL, "NOM", v);
    sql_WhereInt(s, 1, SQL_OP_EGAL, "ID", static_cast<int>(id));
    ASSERT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur();
    std::string lu;
    ASSERT_EQ(sql_LitChaine(s, 1, lu), 0);
    EXPECT_EQ(lu, v);
    EXPECT_EQ(sql_ExecPrepa(s), 2);
  }
  EXPECT_EQ(compte(), static_cast<int>(std::size(valeurs)));
}

// Caller buffers are never overrun: a longer value is cut and reported.
TEST_F(SqlMysql, CopiesBornees) {
  insere(1, "0123456789");
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ColSelect(s, 1, "NOM");
  ASSERT_EQ(sql_ExecPrepa(s), 0);
  char juste[11];
  ASSERT_EQ(sql_LitChaine(s, 1, juste), 0);
  EXPECT_STREQ(juste, "0123456789");
  char court[8] = "xxxxxxx";
  EXPECT_EQ(sql_LitChaine(s, 1, court), 1);
  EXPECT_STREQ(court, "0123456");
  EXPECT_EQ(std::string(sql_DerniereErreur()), texte("Err_Sql_Lecture") + sql_TexteErreur(-69));
  char b[4];
  EXPECT_EQ(sql_LitChaine(s, 1, b), 1);  // the slot was freed
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_ReqNoOpen"));

  // Raw reads: the same bound, and column numbers out of range.
  ASSERT_EQ(sql_ExecReq(12, "SELECT NOM, NULL FROM T_ESSAI"), 0);
  ASSERT_EQ(sql_Suivant(12), 0);
  EXPECT_EQ(sql_LitColonne(12, 1, court, sizeof court), -69);
  EXPECT_STREQ(court, "0123456");
  EXPECT_EQ(sql_LitColonne(12, 2, court, sizeof court), 0);
  EXPECT_STREQ(court, "");
  EXPECT_EQ(sql_LitColonne(12, 0, court, sizeof court), -28);
  EXPECT_EQ(sql_LitColonne(12, 3, court, sizeof court), -16);
  EXPECT_EQ(sql_LitColonneNom(12, "NOM", juste, sizeof juste), 0);
  EXPECT_EQ(sql_LitColonneNom(12, "nom", juste, sizeof juste), -16);

  // Through a request, a column beyond the selected ones is a clear error.
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ColSelect(s, 1, "NOM");
  ASSERT_EQ(sql_ExecPrepa(s), 0);
  EXPECT_EQ(sql_LitChaine(s, 2, juste), 1);
  EXPECT_EQ(std::string(sql_DerniereErreur()), texte("Err_Sql_Lecture") + sql_TexteErreur(-16));
}

TEST_F(SqlMysql, SlotsBruts) {
  char b[32];
  int n = 0;
  for (int slot : {0, 101, -1}) {
    EXPECT_EQ(sql_ExecReq(slot, "SELECT 1"), -9);
    EXPECT_EQ(sql_FermeReq(slot), -9);
    EXPECT_EQ(sql_Suivant(slot), -9);
    EXPECT_EQ(sql_LitColonne(slot, 1, b, sizeof b), -9);
    EXPECT_EQ(sql_LitColonneNom(slot, "X", b, sizeof b), -9);
    EXPECT_EQ(sql_NbLignes(slot, &n, ""), -9);
  }
  insere(1, "a");
  insere(2, "b");
  ASSERT_EQ(sql_ExecReq(100, "UPDATE T_ESSAI SET CLT_ID = 5"), 0);
  EXPECT_EQ(sql_Suivant(100), -5);
  EXPECT_EQ(sql_NbLignes(100, &n, ""), -5);
  EXPECT_EQ(sql_NbLignesModifiees(), 2);
  // Two raw results and a request read in turn.
  ASSERT_EQ(sql_ExecReq(11, "SELECT T0.CLT_ID, T0.NOM FROM T_ESSAI T0 ORDER BY ID"), 0);
  ASSERT_EQ(sql_ExecReq(12, "SELECT COUNT(*) FROM T_ESSAI"), 0);
  ASSERT_EQ(sql_NbLignes(11, &n, ""), 0);
  EXPECT_EQ(n, 2);
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ColMinMax(s, 1, "ID", SQL_MAX);
  ASSERT_EQ(sql_ExecPrepa(s), 0);
  ASSERT_EQ(sql_Suivant(11), 0);
  ASSERT_EQ(sql_Suivant(12), 0);
  ASSERT_EQ(sql_LitColonneNom(11, "NOM", b, sizeof b), 0);
  EXPECT_STREQ(b, "a");
  EXPECT_EQ(sql_LitColonneNom(11, "clt_id", b, sizeof b), -16);
  ASSERT_EQ(sql_LitColonneNom(11, "CLT_ID", b, sizeof b), 0);
  EXPECT_STREQ(b, "5");
  ASSERT_EQ(sql_LitColonne(12, 1, b, sizeof b), 0);
  EXPECT_STREQ(b, "2");
  int max = 0;
  ASSERT_EQ(sql_LitInt(s, 1, &max), 0);
  EXPECT_EQ(max, 2);
  ASSERT_EQ(sql_Suivant(11), 0);
  EXPECT_EQ(sql_Suivant(11), 10);
  EXPECT_EQ(sql_LitColonne(11, 1, b, sizeof b), -16);
  EXPECT_EQ(sql_FermeReq(11), 0);
  EXPECT_EQ(sql_Suivant(11), -5);
  sql_LibereReq(s);
  // A statement of any bytes, by length.
  const std::string bin("INSERT INTO T_ESSAI (NOM) VALUES ('a\0b')", 41);
  ASSERT_EQ(sql_ExecReqBinaire(bin.data(), static_cast<int>(bin.size())), 0) << sql_ErreurBase();
  ASSERT_EQ(sql_ExecReq(11, "SELECT LENGTH(NOM) FROM T_ESSAI WHERE ID = 3"), 0);
  ASSERT_EQ(sql_Suivant(11), 0);
  ASSERT_EQ(sql_LitColonne(11, 1, b, sizeof b), 0);
  EXPECT_STREQ(b, "3");
  EXPECT_EQ(sql_ExecReqBinaire("SELEC", 5), -22);
}

TEST_F(SqlMysql, DatesEtEntiers) {
  TPS_horloge_fixe(1718454896);  // 2024-06-15 14:34:56 in Paris
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ValChaine(s, "NOM", "maintenant");
  sql_ValDateCourante(s, "D");
  ASSERT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur();
  ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ValChaine(s, "NOM", "jour");
  sql_ValDate(s, "D", "20240229");
  ASSERT_EQ(sql_ExecPrepa(s), 0);
  ASSERT_EQ(sql_ExecReq(11, "INSERT INTO T_ESSAI (NOM, D) VALUES ('nul', NULL), ('zero', '0000-00-00 00:00:00'), "
                            "('  -42abc', NULL), ('lettres', NULL), ('99999999999', NULL)"), 0)
      << sql_ErreurBase();
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ColSelect(s, 1, "NOM");
  sql_ColSelect(s, 1, "D");
  sql_Order(s, 1, "ID", 0);
  const struct {
    const char* nom;
    const char* date;
  } attendu[] = {{"maintenant", "20240615143456"}, {"jour", "20240229000000"}, {"nul", ""},
                 {"zero", ""}, {"  -42abc", ""}, {"lettres", ""}, {"99999999999", ""}};
  for (const auto& a : attendu) {
    ASSERT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur();
    char nom[32], date[15] = "x";
    ASSERT_EQ(sql_LitChaine(s, 1, nom), 0);
    EXPECT_STREQ(nom, a.nom);
    ASSERT_EQ(sql_LitDate(s, 2, date), 0);
    EXPECT_STREQ(date, a.date) << a.nom;
  }
  EXPECT_EQ(sql_ExecPrepa(s), 2);
  // Integers from texts: blanks, sign, digits; letters give 0; too big fails.
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ColSelect(s, 1, "NOM");
  sql_WhereInt(s, 1, SQL_OP_SUP, "ID", 4);
  sql_Order(s, 1, "ID", 0);
  int v = 1;
  ASSERT_EQ(sql_ExecPrepa(s), 0);
  ASSERT_EQ(sql_LitInt(s, 1, &v), 0);
  EXPECT_EQ(v, -42);
  ASSERT_EQ(sql_ExecPrepa(s), 0);
  ASSERT_EQ(sql_LitInt(s, 1, &v), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(sql_ExecPrepa(s), 0);
  EXPECT_EQ(sql_LitInt(s, 1, &v), 1);
  EXPECT_EQ(std::string(sql_DerniereErreur()), texte("Err_Sql_Lecture") + sql_TexteErreur(-28));
  // A date condition finds its row.
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ColSelect(s, 1, "NOM");
  sql_WhereDate(s, 1, SQL_OP_EGAL, "D", "20240229");
  ASSERT_EQ(sql_ExecPrepa(s), 0);
  char nom[8];
  ASSERT_EQ(sql_LitChaine(s, 1, nom), 0);
  EXPECT_STREQ(nom, "jour");
  sql_LibereReq(s);
}

TEST_F(SqlMysql, Transactions) {
  EXPECT_EQ(sql_Commit(), -63);
  EXPECT_EQ(sql_RollBack(), -64);
  ASSERT_EQ(sql_Transact(), 0);
  EXPECT_EQ(sql_Transact(), -63);
  insere(1, "annule");
  ASSERT_EQ(sql_RollBack(), 0);
  EXPECT_EQ(compte(), 0);
  ASSERT_EQ(sql_DebutTransaction(), 0);
  EXPECT_EQ(sql_DebutTransaction(), 1);
  EXPECT_EQ(std::string(sql_DerniereErreur()), texte("Err_Sql_Transact") + sql_TexteErreur(-63));
  insere(1, "garde");
  ASSERT_EQ(sql_ValideTransaction(), 0);
  EXPECT_EQ(sql_ValideTransaction(), 1);
  EXPECT_EQ(std::string(sql_DerniereErreur()), texte("Err_Sql_Commit") + sql_TexteErreur(-63));
  EXPECT_EQ(sql_AnnuleTransaction(), 0);
  EXPECT_EQ(compte(), 1);
}

// A savepoint is written only before a change made after it: a return to
// it before that sends nothing; after it, the change alone is undone. One
// that the server refuses fails that change, and a return to it fails.
TEST_F(SqlMysql, PointDeRepriseEcritAvantUnChangement) {
  const auto points = [] {
    EXPECT_EQ(sql_ExecReq(SQL_SLOT_BRUT_1, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                           "WHERE VARIABLE_NAME = 'COM_SAVEPOINT'"),
              0)
        << sql_ErreurBase();
    std::string n;
    EXPECT_EQ(sql_Suivant(SQL_SLOT_BRUT_1), 0);
    EXPECT_EQ(sql_LitColonne(SQL_SLOT_BRUT_1, 1, n), 0);
    sql_FermeReq(SQL_SLOT_BRUT_1);
    return std::stoi(n);
  };
  const int avant = points();
  ASSERT_EQ(sql_DebutTransaction(), 0);
  insere(1, "garde");
  ASSERT_EQ(sql_PointReprise("P"), 0);
  EXPECT_EQ(compte(), 1);  // a read writes nothing
  EXPECT_EQ(sql_RetourPointReprise("P"), 0);
  EXPECT_EQ(points(), avant);
  ASSERT_EQ(sql_PointReprise("P"), 0);
  insere(1, "annule");
  EXPECT_EQ(points(), avant + 1);
  EXPECT_EQ(sql_RetourPointReprise("P"), 0) << sql_ErreurBase();
  EXPECT_EQ(compte(), 1);
  ASSERT_EQ(sql_ValideTransaction(), 0);
  EXPECT_EQ(compte(), 1);

  ASSERT_EQ(sql_DebutTransaction(), 0);
  ASSERT_EQ(sql_PointReprise("P P"), 0);
  EXPECT_NE(sql_ExecReq(SQL_SLOT_BRUT_1, "UPDATE T_ESSAI SET CLT_ID = 2"), 0);
  sql_FermeReq(SQL_SLOT_BRUT_1);
  EXPECT_EQ(sql_RetourPointReprise("P P"), -1);
  EXPECT_EQ(sql_AnnuleTransaction(), 0);
  EXPECT_EQ(compte(), 1);
}

// A locking read made after a savepoint not written yet, which the server
// ends as a deadlock's victim, took the whole transaction with it: a return
// to that savepoint fails, rather than tell the caller that the rows before
// it still stand.
TEST_F(SqlMysql, RetourImpossibleApresUneLectureVictimeDUnInterblocage) {
  const int64_t a = insere(1, "a"), b = insere(2, "b");
  auto ligne = [](int64_t id, const char* nom) {
    return std::string("UPDATE T_ESSAI SET NOM = '") + nom + "' WHERE ID = " + std::to_string(id);
  };
  ASSERT_EQ(sql_Transact(), 0) << sql_ErreurBase();
  ASSERT_EQ(sql_ExecReq(11, ligne(a, "tenue")), 0) << sql_ErreurBase();
  sql_FermeReq(11);
  ASSERT_EQ(sql_PointReprise("P"), 0);
  hubtest::SessionTenue autre(hubtest::mariadb(), hubtest::MariaDb::kDatabase);
  std::string lignes;
  for (int i = 0; i < 100; ++i) lignes += std::string(i ? "," : "") + "(" + std::to_string(1000 + i) + ", 9)";
  // The other session weighs more: the server picks this one as the victim.
  ASSERT_TRUE(autre.execute("START TRANSACTION; " + ligne(b, "autre") +
                            "; INSERT INTO T_ESSAI (ID, CLT_ID) VALUES " + lignes));
  bool attendu = false;
  std::thread attente([&] { attendu = autre.execute(ligne(a, "autre") + "; COMMIT"); });
  const auto fin = steady_clock::now() + seconds(20);
  while (hubtest::mariadb().query("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = "
                                  "'LOCK WAIT'") != "1\n" &&
         steady_clock::now() < fin)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(sql_ExecReq(11, "SELECT NOM FROM T_ESSAI WHERE ID = " + std::to_string(b) + " FOR UPDATE"), 0);
  EXPECT_TRUE(sql_Interblocage()) << sql_ErreurBase();
  sql_FermeReq(11);
  attente.join();
  EXPECT_TRUE(attendu);
  EXPECT_EQ(sql_RetourPointReprise("P"), -1);
  sql_RollBack();
  EXPECT_EQ(hubtest::mariadb().query("SELECT NOM FROM T_ESSAI WHERE ID = " + std::to_string(a)), "autre\n");
}

// A refused statement: the server's text reaches the caller, the slot is free.
TEST_F(SqlMysql, RequeteRefusee) {
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ABSENTE", &s), 0);
  sql_ColSelect(s, 1, "X");
  EXPECT_EQ(sql_ExecPrepa(s), 1);
  const std::string e = sql_DerniereErreur();
  EXPECT_EQ(e.rfind(texte("Err_Sql_Execution"), 0), 0u);
  EXPECT_NE(e.find("T_ABSENTE"), std::string::npos) << e;
  EXPECT_EQ(std::string(sql_ErreurBase()), e.substr(texte("Err_Sql_Execution").size()));
  char b[4];
  EXPECT_EQ(sql_LitChaine(s, 1, b), 1);
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_ReqNoOpen"));
}

// The rows an UPDATE found, changed or not, in whatever language the
// server writes its info text; any other statement keeps its own count.
TEST_F(SqlMysql, LignesTrouveesDansLaLangueDuServeur) {
  insere(1, "a");
  insere(1, "b");
  insere(2, "c");
  for (const char* langue : {"en_US", "fr_FR", "de_DE", "ru_RU", "ja_JP"}) {
    ASSERT_EQ(sql_ExecReq(11, std::string("SET lc_messages='") + langue + "'"), 0) << sql_ErreurBase();
    ASSERT_EQ(sql_ExecReq(11, "UPDATE T_ESSAI SET NOM=IF(ID=1, 'a', 'b') WHERE CLT_ID=1"), 0);
    // Two rows found, one of them already holding the value.
    ASSERT_EQ(sql_ExecReq(11, "  update T_ESSAI SET NOM='b' WHERE CLT_ID=1"), 0) << langue;
    EXPECT_EQ(sql_NbLignesModifiees(), 1) << langue;
    EXPECT_EQ(sql_NbLignesTrouvees(), 2) << langue;
    ASSERT_EQ(sql_ExecReq(11, "UPDATE T_ESSAI SET NOM='b' WHERE CLT_ID=1"), 0);
    EXPECT_EQ(sql_NbLignesTrouvees(), 2) << langue;
    // Rows that an INSERT writes again on their key count twice as
    // changes; its info text counts them once.
    ASSERT_EQ(sql_ExecReq(11, "INSERT INTO T_ESSAI (ID, NOM) VALUES (1, 'x'), (2, 'x') "
                              "ON DUPLICATE KEY UPDATE NOM=VALUES(NOM)"),
              0);
    EXPECT_EQ(sql_NbLignesModifiees(), 4) << langue;
    EXPECT_EQ(sql_NbLignesTrouvees(), 4) << langue;
    ASSERT_EQ(sql_ExecReq(11, "DELETE FROM T_ESSAI WHERE ID=99"), 0);
    EXPECT_EQ(sql_NbLignesTrouvees(), 0) << langue;
  }
}

// The server's SQL modes for the time of a test, given back whatever the
// test's end; the layer's own first statement at connect too.
class ModesServeur {
 public:
  ModesServeur() : avant_(hubtest::mariadb().query("SELECT @@GLOBAL.sql_mode")) {
    while (!avant_.empty() && (avant_.back() == '\n' || avant_.back() == '\r')) avant_.pop_back();
  }
  ~ModesServeur() {
    sql_FixeCommandeConnexionMysql(nullptr);
    hubtest::mariadb().sql("SET GLOBAL sql_mode='" + avant_ + "'");
  }
  static void fixe(const std::string& modes) {
    ASSERT_EQ(hubtest::mariadb().sql("SET GLOBAL sql_mode='" + modes + "'"), 0) << modes;
  }

 private:
  std::string avant_;
};

// Whatever SQL modes the server sets, a session of the layer, its main one
// as one of its own, reads the texts as the layer writes them: backslashes,
// a quote and a zero byte keep their bytes, '' stays a text, a text in
// double quotes stays a text. Of the server's modes, those that only refuse
// more stay.
TEST_F(SqlMysql, TextesLusCommeEcritsQuelsQueSoientLesModes) {
  ModesServeur remet;
  struct Cas {
    const char* serveur;
    const char* session;
  };
  const Cas cas[] = {
      {"NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES", "STRICT_TRANS_TABLES"},
      {"ANSI_QUOTES,NO_ENGINE_SUBSTITUTION", "NO_ENGINE_SUBSTITUTION"},
      {"EMPTY_STRING_IS_NULL,PIPES_AS_CONCAT,HIGH_NOT_PRECEDENCE", ""},
      {"ORACLE,NO_BACKSLASH_ESCAPES", "NO_AUTO_CREATE_USER"},
  };
  const std::string valeur("C:\\in\\'x\\\0z", 11);
  for (const Cas& c : cas) {
    ModesServeur::fixe(c.serveur);
    sql_Deconnecte();
    ASSERT_EQ(sql_Connecte(connexion().c_str()), 0) << c.serveur << ": " << sql_ErreurBase();
    ASSERT_EQ(sql_ExecReq(11, "DELETE FROM T_ESSAI"), 0) << sql_ErreurBase();
    insere(1, valeur);
    insere(2, "");
    std::string nom, mode, n;
    ASSERT_EQ(sql_ExecReq(11, "SELECT NOM, @@SESSION.sql_mode FROM T_ESSAI WHERE CLT_ID=1"), 0) << sql_ErreurBase();
    ASSERT_EQ(sql_Suivant(11), 0) << c.serveur;
    sql_LitColonne(11, 1, nom);
    sql_LitColonne(11, 2, mode);
    EXPECT_EQ(nom, valeur) << c.serveur;
    EXPECT_EQ(mode, c.session) << c.serveur;
    // '' is a text: a collector's "not empty" condition finds its row.
    ASSERT_EQ(sql_ExecReq(11, "SELECT COUNT(*) FROM T_ESSAI WHERE NOM > ''"), 0) << sql_ErreurBase();
    ASSERT_EQ(sql_Suivant(11), 0);
    sql_LitColonne(11, 1, n);
    EXPECT_EQ(n, "1") << c.serveur;
    // A pattern in double quotes, as the engine's load smoothing writes it.
    ASSERT_EQ(sql_ExecReq(11, "show tables like \"T\\_ESSAI\""), 0) << c.serveur << ": " << sql_ErreurBase();
    EXPECT_EQ(sql_Suivant(11), 0) << c.serveur;
    sql_FermeReq(11);
    // The same text looked up on a connection of its own.
    int s = 0;
    ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
    sql_ColSelect(s, 1, "CLT_ID");
    sql_WhereChaine(s, 1, SQL_OP_EGAL, "NOM", valeur);
    std::string lu;
    EXPECT_EQ(sql_LitNouvelleConnexionPrepa(s, lu), 0) << c.serveur << ": " << sql_DerniereErreur();
    EXPECT_EQ(lu, "1") << c.serveur;
  }
}

// A statement outside a transaction is committed at once even on a server
// whose new sessions start without autocommit: another connection sees it,
// and it outlives the session.
TEST_F(SqlMysql, HorsTransactionValideMemeSansAutocommitDuServeur) {
  auto& srv = hubtest::mariadb();
  ASSERT_EQ(srv.sql("SET GLOBAL autocommit=0"), 0);
  sql_Deconnecte();
  const int connecte = sql_Connecte(connexion().c_str());
  if (connecte == 0) insere(7, "seul");
  sql_Deconnecte();
  EXPECT_EQ(srv.sql("SET GLOBAL autocommit=1"), 0);
  ASSERT_EQ(connecte, 0) << sql_ErreurBase();
  EXPECT_EQ(srv.query("SELECT COUNT(*) FROM T_ESSAI WHERE CLT_ID=7"), "1\n");
}

// A session that would still take backslashes as plain bytes is refused at
// connect, whatever left it so; a first statement the server refuses fails
// the connect with the server's reason.
TEST_F(SqlMysql, SessionQuiLiraitMalLesTextesRefusee) {
  ModesServeur remet;
  ModesServeur::fixe("NO_BACKSLASH_ESCAPES");
  sql_Deconnecte();
  sql_FixeCommandeConnexionMysql("SET SESSION sql_mode=@@SESSION.sql_mode");
  EXPECT_EQ(sql_Connecte(connexion().c_str()), SQL_ERR_CONNEXION);
  EXPECT_EQ(std::string(sql_ErreurBase()), texte("Err_Sql_ModeSession"));
  sql_FixeCommandeConnexionMysql("SET SESSION sql_mode='PAS_UN_MODE'");
  EXPECT_EQ(sql_Connecte(connexion().c_str()), SQL_ERR_CONNEXION);
  EXPECT_NE(std::string(sql_ErreurBase()).find("PAS_UN_MODE"), std::string::npos) << sql_ErreurBase();
  std::string lu;
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ColCount(s);
  EXPECT_EQ(sql_LitNouvelleConnexionPrepa(s, lu), 1);
  sql_FixeCommandeConnexionMysql(nullptr);
  EXPECT_EQ(sql_Connecte(connexion().c_str()), 0) << sql_ErreurBase();
}

// The server's character-set globals for the time of a test, given back
// whatever the test's end; the layer's own command at connect too.
class JeuxServeur {
 public:
  ~JeuxServeur() {
    sql_FixeCommandeConnexionMysql(nullptr);
    remet();
  }
  static void remet() {
    hubtest::mariadb().sql("SET GLOBAL init_connect=''; SET GLOBAL character_set_client=latin1");
  }
};

// A user without SUPER, whose logins run the server's init_connect (those
// of root and of the test's own user skip it).
std::string connexion_sans_super() {
  static const bool cree =
      hubtest::mariadb().sql("CREATE USER IF NOT EXISTS 'hubsimple'@'%' IDENTIFIED BY 'simple-mdp'; "
                             "GRANT ALL ON hubtest.* TO 'hubsimple'@'%'") == 0;
  EXPECT_TRUE(cree);
  return "hubsimple/simple-mdp@127.0.0.1:" + std::string(hubtest::MariaDb::kDatabase) + ":" +
         std::to_string(hubtest::mariadb().port());
}

std::string hexa(const std::string& s) {
  static const char* const h = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) r += {h[c >> 4], h[c & 15]};
  return r;
}

// Texts are Latin-1 bytes whatever character set the server would give a
// session (init_connect, a global character_set_client): written and read
// back byte for byte, two names apart by one accented letter stay two
// rows, on the main session as on one of its own.
TEST_F(SqlMysql, TextesEnLatin1QuelQueSoitLeJeuDuServeur) {
  JeuxServeur remet;
  const std::string connexion = connexion_sans_super();
  const char* reglages[] = {"SET GLOBAL init_connect='SET NAMES utf8mb4'",
                            "SET GLOBAL init_connect='SET collation_connection=utf8mb4_general_ci'",
                            "SET GLOBAL character_set_client=utf8mb4"};
  const std::string un = "f\xE9t\xE9 \xFF\x80 l'\xE9t\xE9_1.txt", deux = "f\xE0t\xE9 \xFF\x80 l'\xE9t\xE9_1.txt";
  for (const char* reglage : reglages) {
    SCOPED_TRACE(reglage);
    JeuxServeur::remet();
    ASSERT_EQ(hubtest::mariadb().sql(reglage), 0);
    sql_Deconnecte();
    ASSERT_EQ(sql_Connecte(connexion.c_str()), 0) << sql_ErreurBase();
    ASSERT_EQ(sql_ExecReq(11, "DELETE FROM T_ESSAI"), 0) << sql_ErreurBase();
    insere(1, un);
    insere(2, deux);
    EXPECT_EQ(hubtest::mariadb().query("SELECT HEX(NOM) FROM T_ESSAI ORDER BY CLT_ID"),
              hexa(un) + "\n" + hexa(deux) + "\n");
    for (const auto& [clt, nom] : {std::pair{1, un}, std::pair{2, deux}}) {
      int s = 0;
      ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
      sql_ColSelect(s, 1, "CLT_ID");
      sql_ColSelect(s, 1, "NOM");
      sql_WhereChaine(s, 1, SQL_OP_EGAL, "NOM", nom);
      ASSERT_EQ(sql_ExecPrepa(s), 0) << sql_DerniereErreur();
      int lu = 0;
      std::string texte_lu;
      sql_LitInt(s, 1, &lu);
      sql_LitChaine(s, 2, texte_lu);
      EXPECT_EQ(lu, clt);
      EXPECT_EQ(hexa(texte_lu), hexa(nom));
      EXPECT_EQ(sql_ExecPrepa(s), 2);
    }
    ASSERT_EQ(sql_ExecReq(11, "SELECT CONCAT_WS(',', @@character_set_client, @@character_set_connection, "
                              "@@character_set_results)"),
              0);
    ASSERT_EQ(sql_Suivant(11), 0);
    std::string jeux;
    sql_LitColonne(11, 1, jeux);
    EXPECT_EQ(jeux, "latin1,latin1,latin1");
    sql_FermeReq(11);
    int s = 0;
    ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
    sql_ColSelect(s, 1, "CLT_ID");
    sql_WhereChaine(s, 1, SQL_OP_EGAL, "NOM", deux);
    std::string lu;
    EXPECT_EQ(sql_LitNouvelleConnexionPrepa(s, lu), 0) << sql_DerniereErreur();
    EXPECT_EQ(lu, "2");
  }
}

// A session left with another character set than latin1, whatever left it
// so, is refused at connect, its own connections too, saying which.
TEST_F(SqlMysql, SessionHorsLatin1Refusee) {
  JeuxServeur remet;
  const struct {
    const char* commande;
    const char* vu;
  } cas[] = {
      {"SET character_set_client=utf8mb4", "character_set_client=utf8mb4"},
      {"SET character_set_connection=utf8mb4", "character_set_connection=utf8mb4"},
      {"SET character_set_results=utf8mb4", "character_set_results=utf8mb4"},
      {"SET character_set_results=NULL", "character_set_results=NULL"},
  };
  for (const auto& c : cas) {
    sql_Deconnecte();
    sql_FixeCommandeConnexionMysql(nullptr);
    ASSERT_EQ(sql_Connecte(connexion().c_str()), 0) << sql_ErreurBase();
    int s = 0;
    ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
    sql_ColCount(s);
    sql_FixeCommandeConnexionMysql(c.commande);
    std::string lu;
    EXPECT_EQ(sql_LitNouvelleConnexionPrepa(s, lu), 1) << c.commande;
    EXPECT_NE(std::string(sql_DerniereErreur()).find(texte("Err_Sql_JeuSession")), std::string::npos)
        << sql_DerniereErreur();
    EXPECT_NE(std::string(sql_DerniereErreur()).find(c.vu), std::string::npos) << sql_DerniereErreur();
    sql_Deconnecte();
    EXPECT_EQ(sql_Connecte(connexion().c_str()), SQL_ERR_CONNEXION) << c.commande;
    const std::string e = sql_ErreurBase();
    EXPECT_EQ(e.rfind(texte("Err_Sql_JeuSession"), 0), 0u) << e;
    EXPECT_NE(e.find(c.vu), std::string::npos) << e;
  }
}

TEST_F(SqlMysql, TableExiste) {
  EXPECT_EQ(sql_TableExiste("T_ESSAI"), 0);
  EXPECT_EQ(sql_TableExiste("T_ABSENTE"), 2);
  // The name is a pattern: "_" matches any character.
  ASSERT_EQ(sql_ExecReq(11, "CREATE TABLE IF NOT EXISTS TAX (A INT)"), 0);
  EXPECT_EQ(sql_TableExiste("T_X"), 0);
  EXPECT_EQ(sql_TableExiste("T%"), 0);
  // A quote in the name stays inside the pattern.
  EXPECT_EQ(sql_TableExiste("x' OR '1'='1"), 2);
  EXPECT_EQ(sql_TableExiste(""), 1);
  sql_Deconnecte();
  EXPECT_EQ(sql_TableExiste("T_ESSAI"), 1);
  EXPECT_EQ(std::string(sql_DerniereErreur()),
            texte("Err_Sql_TableExiste") + texte("Err_Sql_NonConnecte"));
}

// ---------------------------------------------------------------- BLOBs

std::string octets(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}

TEST_F(SqlMysql, BlobsAllerRetour) {
  hubtest::TempDir dir("sqlblob");
  const struct {
    const char* nom;
    std::string contenu;
  } fichiers[] = {
      {"vide", ""},
      {"tous", octets(256) + "'\\\"\0"},
      {"trois_mo", octets(3 * 1048576 + 17)},
  };
  for (const auto& f : fichiers) {
    const std::string chemin = (dir / f.nom).string();
    hubtest::write_file(chemin, f.contenu);
    int s = 0;
    ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "T_ESSAI", &s), 0);
    sql_ValChaine(s, "NOM", f.nom);
    sql_ValInt(s, "CLT_ID", 4);
    ASSERT_EQ(sql_EcritBlobFicPrepa(s, chemin.c_str(), "B"), 0) << sql_DerniereErreur();
    const int64_t id = sql_DerniereCleReq(s);
    EXPECT_GT(id, 0);
    char b[4];
    EXPECT_EQ(sql_LitChaine(s, 1, b), 1);  // slot freed

    // Into memory.
    ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
    sql_ColSelect(s, 1, "B");
    sql_WhereInt(s, 1, SQL_OP_EGAL, "ID", static_cast<int>(id));
    std::string lu(f.contenu.size() + 10, 'x');
    int taille = -1;
    ASSERT_EQ(sql_LitBlobMemPrepa(s, static_cast<int>(lu.size()), lu.data(), &taille), 0)
        << sql_DerniereErreur();
    ASSERT_EQ(taille, static_cast<int>(f.contenu.size()));
    lu.resize(static_cast<size_t>(taille));
    EXPECT_TRUE(lu == f.contenu) << f.nom;

    // Into a file.
    ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
    sql_ColSelect(s, 1, "B");
    sql_WhereInt(s, 1, SQL_OP_EGAL, "ID", static_cast<int>(id));
    const std::string sortie = (dir / (std::string(f.nom) + ".out")).string();
    int64_t t64 = -1;
    ASSERT_EQ(sql_LitBlobFicPrepa(s, sortie.c_str(), 'E', &t64), 0) << sql_DerniereErreur();
    EXPECT_EQ(t64, static_cast<int64_t>(f.contenu.size()));
    EXPECT_TRUE(hubtest::read_file(sortie) == f.contenu) << f.nom;
  }
  // The empty file gave an empty value, not NULL.
  ASSERT_EQ(sql_ExecReq(11, "SELECT B IS NULL, LENGTH(B) FROM T_ESSAI WHERE NOM = 'vide'"), 0);
  ASSERT_EQ(sql_Suivant(11), 0);
  char b[8];
  sql_LitColonne(11, 1, b, sizeof b);
  EXPECT_STREQ(b, "0");
  sql_LitColonne(11, 2, b, sizeof b);
  EXPECT_STREQ(b, "0");
}

TEST_F(SqlMysql, BlobsRefus) {
  hubtest::TempDir dir("sqlblob");
  const std::string chemin = (dir / "f").string();
  hubtest::write_file(chemin, octets(1000));
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ValInt(s, "CLT_ID", 4);
  ASSERT_EQ(sql_EcritBlobFicPrepa(s, chemin.c_str(), "B"), 0) << sql_DerniereErreur();

  auto select_b = [&](int clt) {
    int slot = 0;
    EXPECT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &slot), 0);
    sql_ColSelect(slot, 1, "B");
    sql_WhereInt(slot, 1, SQL_OP_EGAL, "CLT_ID", clt);
    return slot;
  };
  std::string buf(999, '\0');
  int taille = -1;
  // A caller that reads the head of a longer value gets its first bytes.
  EXPECT_EQ(sql_LitBlobMemPrepa(select_b(4), 999, buf.data(), &taille), 0);
  EXPECT_EQ(taille, 999);
  EXPECT_TRUE(buf == octets(1000).substr(0, 999));
  EXPECT_EQ(sql_LitBlobMemPrepa(select_b(5), 999, buf.data(), &taille), 2);
  int64_t t64 = 0;
  const std::string sortie = (dir / "sortie").string();
  EXPECT_EQ(sql_LitBlobFicPrepa(select_b(5), sortie.c_str(), 'E', &t64), 2);
  EXPECT_EQ(sql_LitBlobFicPrepa(select_b(4), (dir / "absent/x").string().c_str(), 'E', &t64), 3);
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_Open") + (dir / "absent/x").string());
  // A refused SELECT shows the server's text.
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ColSelect(s, 1, "PAS_DE_COLONNE");
  EXPECT_EQ(sql_LitBlobMemPrepa(s, 999, buf.data(), &taille), 1);
  EXPECT_NE(std::string(sql_DerniereErreur()).find("PAS_DE_COLONNE"), std::string::npos);

  // Storing: a missing file, a request that is no INSERT.
  ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ValInt(s, "CLT_ID", 6);
  EXPECT_EQ(sql_EcritBlobFicPrepa(s, (dir / "absent").string().c_str(), "B"), 3);
  EXPECT_EQ(std::string(sql_DerniereErreur()).rfind(texte("Err_Sql_TailleFichier"), 0), 0u);
  ASSERT_EQ(sql_PrepaReq(SQL_UPDATE, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ValInt(s, "CLT_ID", 6);
  EXPECT_EQ(sql_EcritBlobFicPrepa(s, chemin.c_str(), "B"), 1);
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_Incompatible"));
  EXPECT_EQ(compte(), 1);
}

// A BLOB above the server's packet limit: a clear error and no row at all.
TEST_F(SqlMysql, BlobAuDelaDuPaquetMaximum) {
  ASSERT_EQ(hubtest::mariadb().sql("SET GLOBAL max_allowed_packet = 2097152;"), 0);
  struct Remise {
    ~Remise() { hubtest::mariadb().sql("SET GLOBAL max_allowed_packet = 268435456;"); }
  } remise;
  ASSERT_EQ(sql_Connecte(connexion().c_str()), 0);  // new session, new limit
  hubtest::TempDir dir("sqlblob");
  const std::string chemin = (dir / "gros").string();
  hubtest::write_file(chemin, octets(3 * 1048576));
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "T_ESSAI", &s), 0);
  sql_ValChaine(s, "NOM", "gros");
  EXPECT_EQ(sql_EcritBlobFicPrepa(s, chemin.c_str(), "B"), 1);
  const std::string e = sql_DerniereErreur();
  EXPECT_EQ(e.rfind(texte("Err_Sql_Execution"), 0), 0u);
  EXPECT_NE(e.find("max_allowed_packet"), std::string::npos) << e;
  EXPECT_EQ(compte(), 0);
}

// ---------------------------------------------------------------- connection

TEST_F(SqlMysql, ConnexionsRefusees) {
  sql_Deconnecte();
  // Wrong password: the server's text, nothing of the password.
  EXPECT_EQ(sql_Connecte(connexion("mauvais").c_str()), -6);
  const std::string e = sql_ErreurBase();
  EXPECT_NE(e.find("Access denied"), std::string::npos) << e;
  EXPECT_EQ(e.find("mauvais"), std::string::npos);
  // Unknown database.
  EXPECT_EQ(sql_Connecte(connexion(hubtest::MariaDb::kPassword, "absente").c_str()), -6);
  // Nobody listening: refused at once.
  const int libre = hubtest::free_port();
  const auto t0 = steady_clock::now();
  EXPECT_EQ(sql_Connecte(("hub/x@127.0.0.1:hub:" + std::to_string(libre)).c_str()), -6);
  EXPECT_LT(steady_clock::now() - t0, seconds(5));
  EXPECT_EQ(sql_Connecte("hub/x@127.0.0.1"), -1);
  // Through the socket, with port "0".
  EXPECT_EQ(sql_Connecte((std::string(hubtest::MariaDb::kUser) + "/" + hubtest::MariaDb::kPassword +
                          "@localhost:" + hubtest::MariaDb::kDatabase + ":0:" + hubtest::mariadb().socket())
                             .c_str()),
            0)
      << sql_ErreurBase();
  EXPECT_EQ(sql_ExecReq(1, "SELECT 1"), 0);
}

// A server that accepts the connection and never speaks: the connection
// time-out ends the wait.
TEST_F(SqlMysql, ServeurMuet) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  sql_FixeDelaisMysql({2, 2, 2});
  const auto t0 = steady_clock::now();
  EXPECT_EQ(sql_Connecte(("hub/x@127.0.0.1:hub:" + std::to_string(ntohs(a.sin_port))).c_str()), -6);
  EXPECT_LT(steady_clock::now() - t0, seconds(8));
  EXPECT_NE(std::string(sql_ErreurBase()), "-1");
  // A statement that outlasts the read time-out fails instead of hanging.
  ASSERT_EQ(sql_Connecte(connexion().c_str()), 0);
  const auto t1 = steady_clock::now();
  EXPECT_EQ(sql_ExecReq(1, "SELECT SLEEP(6)"), -1);
  EXPECT_LT(steady_clock::now() - t1, seconds(6));
  sql_FixeDelaisMysql({});
  close(fd);
}

TEST_F(SqlMysql, CleEnDouble) {
  sqltest::verifie_cle_en_double(insere(1, "a"), [] { return sql_Connecte(connexion().c_str()); });
}

TEST_F(SqlMysql, Interblocage) { sqltest::verifie_interblocage(insere(1, "a"), insere(2, "b")); }

// A session the server ended, or whose answer did not come, is said lost
// once (error log) and the program is asked to end in failure; a refused
// statement, or a statement the server cut without ending the session, is
// not. The layer never reconnects by itself: only a new connect clears it.
TEST_F(SqlMysql, SessionPerdueDiteUneFois) {
  sql_FixeDelaisMysql({2, 2, 2});
  const std::filesystem::path journal = std::filesystem::temp_directory_path() /
                                        ("session_perdue_" + std::to_string(getpid()) + ".err");
  std::filesystem::remove(journal);
  fixe_fichier_err(journal.string());
  const auto lit_journal = [&] { return std::filesystem::exists(journal) ? hubtest::read_file(journal) : ""; };
  const auto identifiant = [] {
    std::string id;
    EXPECT_EQ(sql_ExecReq(1, "SELECT CONNECTION_ID()"), 0) << sql_ErreurBase();
    EXPECT_EQ(sql_Suivant(1), 0);
    EXPECT_EQ(sql_LitColonne(1, 1, id), 0);
    sql_FermeReq(1);
    return id;
  };
  // Another client of the server, as an operator or the server's own
  // time-out would end the session.
  const auto autre_client = [](const std::string& sql) {
    MYSQL* m = mysql_init(nullptr);
    ASSERT_NE(mysql_real_connect(m, "127.0.0.1", hubtest::MariaDb::kUser, hubtest::MariaDb::kPassword,
                                 hubtest::MariaDb::kDatabase, static_cast<unsigned>(hubtest::mariadb().port()),
                                 nullptr, 0),
              nullptr)
        << mysql_error(m);
    EXPECT_EQ(mysql_query(m, sql.c_str()), 0) << mysql_error(m);
    mysql_close(m);
  };
  struct Cas {
    const char* nom;
    std::function<int(const std::string& id)> provoque;  // the failing call's result
    bool perdue;
  };
  const Cas cas[] = {
      {"refused statement", [](const std::string&) { return sql_ExecReq(1, "SELECT * FROM T_ABSENTE"); }, false},
      // MariaDB's 4031 refuses a trigger ordered after one that does not
      // exist; only MySQL's 4031 is its idle time-out.
      {"trigger after a missing one",
       [](const std::string&) {
         return sql_ExecReq(1, "CREATE TRIGGER T_ESSAI_T BEFORE INSERT ON T_ESSAI FOR EACH ROW "
                               "FOLLOWS T_ABSENT SET @n = 1");
       },
       false},
      {"KILL QUERY",
       [&](const std::string& id) {
         std::thread t([&] {
           std::this_thread::sleep_for(milliseconds(500));
           autre_client("KILL QUERY " + id);
         });
         const int rc = sql_ExecReq(1, "SELECT SLEEP(1.5)");
         t.join();
         // SLEEP cut by KILL QUERY answers 1 without an error: what counts
         // is that the session still serves.
         return rc;
       },
       false},
      {"KILL CONNECTION while idle",
       [&](const std::string& id) {
         autre_client("KILL CONNECTION " + id);
         return sql_ExecReq(1, "SELECT 1");
       },
       true},
      {"KILL CONNECTION during a statement",
       [&](const std::string& id) {
         std::thread t([&] {
           std::this_thread::sleep_for(milliseconds(500));
           autre_client("KILL CONNECTION " + id);
         });
         const int rc = sql_ExecReq(1, "SELECT SLEEP(1.5)");
         t.join();
         return rc;
       },
       true},
      {"answer later than the read time-out", [](const std::string&) { return sql_ExecReq(1, "SELECT SLEEP(4)"); },
       true},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    sql_Deconnecte();
    ASSERT_EQ(sql_Connecte(connexion().c_str()), 0) << sql_ErreurBase();
    EXPECT_FALSE(sql_SessionPerdue());
    const std::string id = identifiant();
    const std::string err = lit_journal();
    const int rc = c.provoque(id);
    EXPECT_EQ(sql_SessionPerdue(), c.perdue) << rc << " " << sql_ErreurBase();
    const std::string apres = lit_journal();
    const std::string ajout = apres.substr(std::min(err.size(), apres.size()));
    const size_t ligne = ajout.find(texte("Err_Sql_SessionPerdue"));
    if (!c.perdue) {
      EXPECT_EQ(ligne, std::string::npos) << ajout;
      EXPECT_EQ(identifiant(), id);
      continue;
    }
    EXPECT_NE(rc, 0);
    EXPECT_NE(ligne, std::string::npos) << ajout;
    // Said once: the statements that fail after it add no such line.
    EXPECT_NE(sql_ExecReq(1, "SELECT 1"), 0);
    EXPECT_TRUE(sql_SessionPerdue());
    const std::string fin = lit_journal();
    EXPECT_EQ(fin.find(texte("Err_Sql_SessionPerdue"), err.size() + ligne + 1), std::string::npos) << fin;
    EXPECT_TRUE(fin_en_echec());
  }
  sql_Deconnecte();
  EXPECT_FALSE(sql_SessionPerdue());
  sql_FixeDelaisMysql({});
  fixe_fichier_err("");
  std::filesystem::remove(journal);
}

// A statement or commit cut by the read time-out whose server carries it out
// afterwards is said of unknown outcome; a locking read on a new connection
// settles it.
TEST_F(SqlMysql, ReponsePerdueIssueInconnue) {
  sql_FixeDelaisMysql({2, 2, 2});
  const auto reconnecte = [] { return sql_Connecte(connexion().c_str()); };
  sql_Deconnecte();
  ASSERT_EQ(reconnecte(), 0) << sql_ErreurBase();
  insere(1, "a");
  sqltest::verifie_issues_inconnues(reconnecte, true);
  sql_FixeDelaisMysql({});
}

// A commit whose answer never comes (the server held still) ends within
// DelaiRequeteSql, and within seconds of a stop request, its outcome said
// unknown. The server is the test's own: it stays stopped for a while.
TEST(SqlMysqlServeurArrete, CommitSansReponse) {
  sqltest::charge_textes();
  hubtest::MariaDb serveur;
  const std::string texte_connexion = std::string(hubtest::MariaDb::kUser) + "/" + hubtest::MariaDb::kPassword +
                                      "@127.0.0.1:" + hubtest::MariaDb::kDatabase + ":" +
                                      std::to_string(serveur.port());
  int arret[2];
  ASSERT_EQ(pipe2(arret, O_CLOEXEC), 0);
  // The stop event of the program, as the service layer publishes it.
  setenv("HUB_EVENEMENT_ARRET", (std::to_string(getpid()) + ":" + std::to_string(arret[0])).c_str(), 1);
  const struct {
    const char* cas;
    int delai_requete;
    bool arret;
  } cas[] = {
      {"DelaiRequeteSql", 2, false},
      {"stop request", 600, true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cas);
    sql_RazModule();
    sql_FixeTypeBase(SQL_BASE_MYSQL);
    sql_FixeDelaiRequete(c.delai_requete);
    ASSERT_EQ(sql_Init(), 0);
    ASSERT_EQ(sql_Connecte(texte_connexion.c_str()), 0) << sql_ErreurBase();
    ASSERT_EQ(sql_ExecReq(1, "CREATE TABLE IF NOT EXISTS T_COMMIT (N INT) ENGINE=InnoDB"), 0) << sql_ErreurBase();
    ASSERT_EQ(sql_Transact(), 0) << sql_ErreurBase();
    ASSERT_EQ(sql_ExecReq(1, "INSERT INTO T_COMMIT VALUES (1)"), 0) << sql_ErreurBase();
    std::optional<hubtest::ServeurSuspendu> suspendu(serveur);
    if (c.arret) ASSERT_EQ(write(arret[1], "1", 1), 1);
    // Woken at the latest after 40 s: a wait that does not end fails the
    // test instead of holding it.
    std::atomic<bool> fini{false};
    std::thread reveil([&] {
      for (int i = 0; i < 400 && !fini; ++i) std::this_thread::sleep_for(milliseconds(100));
      kill(serveur.server_pid(), SIGCONT);
    });
    const auto t0 = steady_clock::now();
    const int rc = sql_Commit();
    const auto duree = steady_clock::now() - t0;
    fini = true;
    reveil.join();
    suspendu.reset();
    EXPECT_NE(rc, 0);
    EXPECT_LT(duree, seconds(c.arret ? SQL_DELAI_APRES_ARRET + 4 : c.delai_requete + 4));
    EXPECT_TRUE(sql_IssueInconnue());
    EXPECT_EQ(std::string(sql_ErreurBase()).rfind(texte("Err_Sql_IssueInconnue"), 0), 0u) << sql_ErreurBase();
    if (c.arret) {
      char b;
      ASSERT_EQ(read(arret[0], &b, 1), 1);
    }
    sql_Deconnecte();
  }
  unsetenv("HUB_EVENEMENT_ARRET");
  close(arret[0]);
  close(arret[1]);
  sql_FixeDelaiRequete(0);
  sql_RazModule();
}

// ---------------------------------------------------------------- slow statements

TEST(SqlTraceLente, SeuilDeDixSecondes) {
  hubtest::TempDir dir("sqltrace");
  const auto avant = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  sql_TraceRequeteLente(100, "SELECT 1");
  EXPECT_FALSE(std::filesystem::exists(dir / "trace_req.txt"));
  sql_TraceRequeteLente(101, "SELECT 2");
  sql_TraceRequeteLente(250, "SELECT 'é'");
  sql_TraceRequeteLente(300, "UPDATE E_CERTIF SET E_CODEPORT='1234'");
  std::filesystem::current_path(avant);
  EXPECT_EQ(hubtest::read_file(dir / "trace_req.txt"),
            "dur\xE9" "e req: 101 dixiemes de secondes\r\nrequ\xEA" "te  : SELECT 2\r\n\r\n"
            "dur\xE9" "e req: 250 dixiemes de secondes\r\nrequ\xEA" "te  : SELECT '\xC3\xA9'\r\n\r\n"
            "dur\xE9" "e req: 300 dixiemes de secondes\r\nrequ\xEA" "te  : UPDATE E_CERTIF SET "
            "E_CODEPORT='<non affiche>'\r\n\r\n");
}

// Every statement run on a slot is timed on the program's clock: one that
// the clock sees last longer than ten seconds leaves its record.
TEST_F(SqlMysql, TraceDUneRequeteLente) {
  hubtest::TempDir dir("sqltrace");
  const auto avant = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  TPS_horloge_sommeil_instantane(true);
  ASSERT_EQ(sql_ExecReq(1, "SELECT 1"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "trace_req.txt"));
  std::thread avance([] {
    std::this_thread::sleep_for(milliseconds(300));
    TPS_dort_ms(10200);  // the clock jumps while the statement runs
  });
  EXPECT_EQ(sql_ExecReq(1, "SELECT SLEEP(2)"), 0);
  avance.join();
  std::filesystem::current_path(avant);
  const std::string t = hubtest::read_file(dir / "trace_req.txt");
  EXPECT_EQ(t.rfind("dur\xE9" "e req: 1", 0), 0u) << t;
  EXPECT_NE(t.find("requ\xEA" "te  : SELECT SLEEP(2)\r\n\r\n"), std::string::npos) << t;
}

}  // namespace
