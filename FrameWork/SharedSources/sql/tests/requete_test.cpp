// Request slots, checks of the adding calls, messages and connection texts:
// everything the layer decides before a database answers.
#include "outils.h"

namespace {

std::string texte(const char* cle) { return TexteLocal(cle); }

class SqlRequete : public ::testing::Test {
 protected:
  void SetUp() override {
    sqltest::charge_textes();
    sql_RazModule();
    sql_FixeTypeBase(SQL_BASE_MYSQL);
    sql_Init();
  }
  void TearDown() override { sql_RazModule(); }

  // True when the slot is free again (a read there fails with ReqNoOpen).
  static bool libre(int slot) {
    char b[8];
    const bool l = sql_LitChaine(slot, 1, b) == 1 &&
                   std::string(sql_DerniereErreur()) == texte("Err_Sql_ReqNoOpen");
    return l;
  }
};

TEST_F(SqlRequete, DixEmplacementsPuisRefus) {
  for (int type : {SQL_BASE_MYSQL, SQL_BASE_ORACLE}) {
    sql_FixeTypeBase(type);
    int slots[10];
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(sql_PrepaReq(i % 2 ? SQL_SELECT : SQL_UPDATE, 0, 0, 0, "X", &slots[i]), 0);
      EXPECT_EQ(slots[i], i + 1);
    }
    int onzieme = 0;
    EXPECT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "X", &onzieme), 1);
    EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_NoReq"));
    // A freed slot is taken again, the lowest first.
    sql_LibereReq(4);
    sql_LibereReq(4);  // freeing a free slot is harmless
    sql_LibereReq(0);
    sql_LibereReq(11);
    ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "X", &onzieme), 0);
    EXPECT_EQ(onzieme, 4);
    for (int i = 1; i <= 10; ++i) sql_LibereReq(i);
  }
}

TEST_F(SqlRequete, SqlServerChangementsSurLeSlot1) {
  sql_FixeTypeBase(SQL_BASE_MSSQL);
  int s = 0, u = 0, d = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "X", &s), 0);
  EXPECT_EQ(s, 2);
  ASSERT_EQ(sql_PrepaReq(SQL_UPDATE, 0, 0, 0, "X", &u), 0);
  EXPECT_EQ(u, 1);
  EXPECT_EQ(sql_PrepaReq(SQL_DELETE, 0, 0, 0, "X", &d), 1);
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_NoReq"));
  EXPECT_EQ(std::string(sql_TexteRequete(1)), "");  // slot 1 kept as it was
  ASSERT_EQ(sql_ValInt(u, "A", 1), 0);
  EXPECT_EQ(std::string(sql_TexteRequete(1)), "UPDATE X SET A=1");
  // Transact-SQL has no ORDER BY on a change: refused, not sent.
  EXPECT_EQ(sql_Order(u, 1, "A", 0), 1);
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_Incompatible"));
  ASSERT_EQ(sql_PrepaReq(SQL_UPDATE, 0, 0, 0, "X", &u), 0);
  // SELECTs fill 2..10: nine of them, then none.
  for (int i = 3; i <= 10; ++i) ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "X", &s), 0);
  EXPECT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "X", &s), 1);
  // A bad kind is refused before any slot is looked at.
  EXPECT_EQ(sql_PrepaReq(9, 0, 0, 0, "X", &s), 1);
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_Type"));
}

TEST_F(SqlRequete, CadreRefuse) {
  const struct {
    int kind, distinct, limite, verrou;
    const char* tables;
    const char* cle;
  } t[] = {
      {5, 0, 0, 0, "X", "Err_Sql_Type"},
      {0, 0, 0, 0, "X", "Err_Sql_Type"},
      {SQL_SELECT, 2, 0, 0, "X", "Err_Sql_Distinct"},
      {SQL_SELECT, 0, -1, 0, "X", "Err_Sql_Limit"},
      {SQL_UPDATE, 0, -1, 0, "X", "Err_Sql_Limit"},
      {SQL_DELETE, 0, -1, 0, "X", "Err_Sql_Limit"},
      {SQL_SELECT, 0, 0, 3, "X", "Err_Sql_Lock"},
      {SQL_SELECT, 0, 0, 0, "", "Err_Sql_NoTable"},
      {SQL_SELECT, 0, 0, 0, nullptr, "Err_Sql_NoTable"},
      {SQL_SELECT, 0, 0, 0, "A,,B", "Err_Sql_NoTable"},
      {SQL_INSERT, 0, 0, 0, "A,B", "Err_Sql_TropTable"},
      {SQL_DELETE, 0, 0, 0, "A,B", "Err_Sql_TropTable"},
      {SQL_SELECT, 0, 0, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "Err_Sql_TropLong"},
  };
  for (const auto& c : t) {
    int slot = -1;
    EXPECT_EQ(sql_PrepaReq(c.kind, c.distinct, c.limite, c.verrou, c.tables, &slot), 1) << c.cle;
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(std::string(sql_DerniereErreur()).rfind(texte(c.cle), 0), 0u) << c.cle;
    EXPECT_TRUE(libre(1)) << c.cle;
  }
  // What stays accepted: any limit on an INSERT, a lock on changes, a
  // 30-character name, and a seventh table dropped.
  int s = 0;
  EXPECT_EQ(sql_PrepaReq(SQL_INSERT, 0, -4, 9, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", &s), 0);
  sql_LibereReq(s);
  EXPECT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "A,B,C,D,E,F,G", &s), 0);
  ASSERT_EQ(sql_ColSelect(s, 6, "Z"), 0);
  EXPECT_EQ(sql_ColSelect(s, 7, "Z"), 1);
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_NumTable"));
}

// Every adding call checks the slot, then the kind; a wrong kind frees it.
TEST_F(SqlRequete, AppelsIncompatibles) {
  using Appel = int (*)(int);
  const struct {
    const char* nom;
    Appel appel;
    int kinds_refuses[2];
  } t[] = {
      {"ValInt", [](int s) { return sql_ValInt(s, "A", 1); }, {SQL_SELECT, SQL_DELETE}},
      {"ValChaine", [](int s) { return sql_ValChaine(s, "A", "x"); }, {SQL_SELECT, SQL_DELETE}},
      {"ValDate", [](int s) { return sql_ValDate(s, "A", "2024"); }, {SQL_SELECT, SQL_DELETE}},
      {"ValDateCourante", [](int s) { return sql_ValDateCourante(s, "A"); }, {SQL_SELECT, SQL_DELETE}},
      {"ValNull", [](int s) { return sql_ValNull(s, "A"); }, {SQL_SELECT, SQL_DELETE}},
      {"ColSelect", [](int s) { return sql_ColSelect(s, 1, "A"); }, {SQL_INSERT, SQL_UPDATE}},
      {"ColCount", [](int s) { return sql_ColCount(s); }, {SQL_INSERT, SQL_DELETE}},
      {"ColMinMax", [](int s) { return sql_ColMinMax(s, 1, "A", 1); }, {SQL_INSERT, SQL_UPDATE}},
      {"Jointure", [](int s) { return sql_Jointure(s, 1, "A", 1, "B"); }, {SQL_UPDATE, SQL_DELETE}},
      {"GroupBy", [](int s) { return sql_GroupBy(s, 1, "A", 0); }, {SQL_INSERT, SQL_DELETE}},
      {"WhereInt", [](int s) { return sql_WhereInt(s, 1, 1, "A", 1); }, {SQL_INSERT, SQL_INSERT}},
      {"WhereChaine", [](int s) { return sql_WhereChaine(s, 1, 1, "A", "x"); }, {SQL_INSERT, SQL_INSERT}},
      {"WhereDate", [](int s) { return sql_WhereDate(s, 1, 1, "A", "2024"); }, {SQL_INSERT, SQL_INSERT}},
      {"WhereNull", [](int s) { return sql_WhereNull(s, 1, "A"); }, {SQL_INSERT, SQL_INSERT}},
      {"WhereListe", [](int s) { const int v[] = {1}; return sql_WhereListe(s, 1, "A", v, 1); },
       {SQL_INSERT, SQL_INSERT}},
      {"Order", [](int s) { return sql_Order(s, 1, "A", 0); }, {SQL_INSERT, SQL_INSERT}},
  };
  for (const auto& c : t) {
    EXPECT_EQ(c.appel(3), 1) << c.nom;
    EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_ReqNoOpen")) << c.nom;
    for (int kind : c.kinds_refuses) {
      int s = 0;
      ASSERT_EQ(sql_PrepaReq(kind, 0, 0, 0, "X", &s), 0);
      EXPECT_EQ(c.appel(s), 1) << c.nom;
      EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_Incompatible")) << c.nom;
      EXPECT_TRUE(libre(s)) << c.nom;
    }
  }
}

TEST_F(SqlRequete, OperateurEtSelecteurInconnus) {
  const struct {
    int (*appel)(int);
    const char* cle;
  } t[] = {
      {[](int s) { return sql_WhereInt(s, 1, 0, "A", 1); }, "Err_Sql_Condition"},
      {[](int s) { return sql_WhereChaine(s, 1, 9, "A", "x"); }, "Err_Sql_Condition"},
      {[](int s) { return sql_WhereDate(s, 1, -1, "A", "2024"); }, "Err_Sql_Condition"},
      {[](int s) { return sql_ColMinMax(s, 1, "A", 3); }, "Err_Sql_Inconnu"},
      {[](int s) { return sql_WhereListe(s, 1, "A", nullptr, 0); }, "Err_Sql_Liste"},
      {[](int s) { const int v[] = {1}; return sql_WhereListe(s, 1, "A", v, 0); }, "Err_Sql_Liste"},
  };
  for (const auto& c : t) {
    int s = 0;
    ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "X", &s), 0);
    ASSERT_EQ(sql_ColSelect(s, 1, "B"), 0);
    EXPECT_EQ(c.appel(s), 1) << c.cle;
    EXPECT_EQ(sql_DerniereErreur(), texte(c.cle));
    EXPECT_TRUE(libre(s)) << c.cle;
  }
}

TEST_F(SqlRequete, RienAAssembler) {
  int s = 0;
  ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "X", &s), 0);
  EXPECT_EQ(sql_TermineReq(s), 1);
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_Incomplet"));
  EXPECT_TRUE(libre(s));
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "X", &s), 0);
  EXPECT_EQ(sql_ExecPrepa(s), 1);
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_Incomplet"));
  EXPECT_EQ(sql_TermineReq(s), 1);
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_ReqNoOpen"));
  // A DELETE starts with its verb: always complete.
  ASSERT_EQ(sql_PrepaReq(SQL_DELETE, 0, 0, 0, "X", &s), 0);
  EXPECT_EQ(sql_TermineReq(s), 0);
  // A column read before running.
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "X", &s), 0);
  ASSERT_EQ(sql_ColSelect(s, 1, "A"), 0);
  int v = 0;
  EXPECT_EQ(sql_LitInt(s, 1, &v), 1);
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_NoExecute"));
  EXPECT_TRUE(libre(s));
}

// The texts of a slot keep their capacities: reached exactly, then refused.
TEST_F(SqlRequete, CapacitesDesTextes) {
  int s = 0;
  // Condition text of 12048 characters: " WHERE " + 12041.
  ASSERT_EQ(sql_PrepaReq(SQL_DELETE, 0, 0, 0, "X", &s), 0);
  ASSERT_EQ(sql_WhereNull(s, 1, std::string(12041 - 8, 'C').c_str()), 0) << sql_DerniereErreur();
  EXPECT_EQ(sql_WhereNull(s, 1, "D"), 1);
  EXPECT_EQ(std::string(sql_DerniereErreur()).rfind(texte("Err_Sql_TropLong"), 0), 0u);
  EXPECT_TRUE(libre(s));
  // Order text of 514: " ORDER BY " + 504.
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "X", &s), 0);
  ASSERT_EQ(sql_ColSelect(s, 1, "A"), 0);
  ASSERT_EQ(sql_Order(s, 1, std::string(504 - 3, 'O').c_str(), 0), 0);
  EXPECT_EQ(sql_Order(s, 1, "", 0), 1);  // "," and "T0." would not fit
  // Group text of 512.
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "X", &s), 0);
  ASSERT_EQ(sql_ColSelect(s, 1, "A"), 0);
  ASSERT_EQ(sql_GroupBy(s, 1, std::string(512 - 10 - 3, 'G').c_str(), 0), 0);
  EXPECT_EQ(sql_GroupBy(s, 1, "", 0), 1);
  // A text value: 1021 characters pass, 1022 are refused.
  ASSERT_EQ(sql_PrepaReq(SQL_INSERT, 0, 0, 0, "X", &s), 0);
  EXPECT_EQ(sql_ValChaine(s, "A", std::string(1021, 'v')), 0);
  EXPECT_EQ(sql_ValChaine(s, "B", std::string(1022, 'v')), 1);
  EXPECT_TRUE(libre(s));
  // The statement text of 14096 characters, also once assembled.
  ASSERT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "X", &s), 0);
  const std::string col(14096 - 10, 'S');  // "SELECT T0." is 10
  ASSERT_EQ(sql_ColSelect(s, 1, col.c_str()), 0);
  EXPECT_EQ(sql_TermineReq(s), 1);
  EXPECT_EQ(std::string(sql_DerniereErreur()).rfind(texte("Err_Sql_TropLong"), 0), 0u);
  EXPECT_TRUE(libre(s));
}

TEST_F(SqlRequete, DecoupeDeLaConnexion) {
  const struct {
    const char* texte;
    int rc;
    const char *user, *pass, *hote, *base, *port, *socket;
  } t[] = {
      {"u/p@h:db", 0, "u", "p", "h", "db", "0", ""},
      {"u/p@h:db:3307:sock", 0, "u", "p", "h", "db", "3307", "sock"},
      {"u/p@h::3307", 0, "u", "p", "h", "", "3307", ""},
      {"u/p@h:db::sock", 0, "u", "p", "h", "db", "0", "sock"},
      {"u/p@h:db:", 0, "u", "p", "h", "db", "", ""},
      {"u/p/q@h:db:1:/run/s:x", 0, "u", "p/q", "h", "db", "1", "/run/s:x"},
      {"u/@h:", 0, "u", "", "h", "", "0", ""},
      {"u/p@h", -1, "", "", "", "", "", ""},
      {"u@h:db", -1, "", "", "", "", "", ""},
      {"u@x/p:db", -1, "", "", "", "", "", ""},
      {"", -1, "", "", "", "", "", ""},
      {nullptr, -1, "", "", "", "", "", ""},
  };
  for (const auto& c : t) {
    SqlConnexion p;
    ASSERT_EQ(sql_DecoupeConnexion(c.texte, p), c.rc) << (c.texte ? c.texte : "null");
    if (c.rc) continue;
    EXPECT_EQ(p.utilisateur, c.user);
    EXPECT_EQ(p.mot_de_passe, c.pass);
    EXPECT_EQ(p.hote, c.hote);
    EXPECT_EQ(p.base, c.base);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.socket, c.socket);
  }
  EXPECT_EQ(sql_Connecte("u/p@h"), -1);
  sql_FixeTypeBase(7);
  EXPECT_EQ(sql_Connecte("u/p@h:db"), -80);
}

TEST_F(SqlRequete, MessagesDesCodes) {
  EXPECT_EQ(std::string(sql_TexteErreur(-80)), "ERR_REZI :" + texte("Err_Sql_DBType"));
  EXPECT_EQ(std::string(sql_TexteErreur(-62)), "ERR_REZI :" + texte("Err_Sql_Defaut"));
  EXPECT_EQ(std::string(sql_TexteErreur(10)), "ERR_REZI :" + texte("Err_Sql_FinFetch"));
  EXPECT_EQ(std::string(sql_TexteErreur(-16)), "ERR_REZI :" + texte("Err_Sql_Fetch"));
  EXPECT_FALSE(texte("Err_Sql_DBType").empty());
  EXPECT_EQ(sql_PositionChaine("ab@cd@e", 0, "@"), 3);
  EXPECT_EQ(sql_PositionChaine("ab@cd@e", 3, "@"), 6);
  EXPECT_EQ(sql_PositionChaine("ab@cd@e", 6, "@"), 0);
  EXPECT_EQ(sql_PositionChaine("ab", 9, "@"), 0);
}

// A database type the layer does not know: every operation says so.
TEST_F(SqlRequete, TypeDeBaseInconnu) {
  sql_FixeTypeBase(0);
  char b[8];
  int n = 0, s = 0;
  EXPECT_EQ(sql_InitBase(), -80);
  EXPECT_EQ(sql_Deconnecte(), -80);
  EXPECT_EQ(sql_ExecReq(1, "SELECT 1"), -80);
  EXPECT_EQ(sql_Suivant(1), -80);
  EXPECT_EQ(sql_LitColonne(1, 1, b, sizeof b), -80);
  EXPECT_EQ(sql_Transact(), -80);
  EXPECT_EQ(sql_NbLignes(11, &n, "SELECT 1"), -80);
  EXPECT_EQ(sql_NbLignesModifiees(), -1);
  EXPECT_EQ(sql_DerniereCle(1), 0);
  EXPECT_EQ(sql_ProchaineCle("X", b, sizeof b, nullptr), 0);
  EXPECT_EQ(sql_PrepaReq(SQL_SELECT, 0, 0, 0, "X", &s), 1);
  EXPECT_EQ(sql_DerniereErreur(), texte("Err_Sql_DBType"));
  EXPECT_EQ(sql_TableExiste("X"), 1);
  EXPECT_EQ(std::string(sql_DerniereErreur()), texte("Err_Sql_TableExiste") + "-1");
  sql_FixeTypeBase(SQL_BASE_MYSQL);
  EXPECT_EQ(sql_ProchaineCle("X", b, sizeof b, nullptr), -82);
}

}  // namespace
