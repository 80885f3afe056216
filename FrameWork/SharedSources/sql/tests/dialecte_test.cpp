// Statement texts written by the request builder in the three dialects.
#include <functional>

#include "outils.h"

namespace {

constexpr int MY = SQL_BASE_MYSQL;
constexpr int MS = SQL_BASE_MSSQL;
constexpr int OR = SQL_BASE_ORACLE;

struct Cas {
  const char* nom;
  int dialecte;
  // Prepares and fills a request; returns its slot (0 when a call failed).
  std::function<int()> construit;
  const char* attendu;
};

void PrintTo(const Cas& c, std::ostream* os) { *os << c.nom; }

int prepa(int kind, int distinct, int limite, int verrou, const char* tables) {
  int slot = 0;
  return sql_PrepaReq(kind, distinct, limite, verrou, tables, &slot) == 0 ? slot : 0;
}

// Each helper returns the slot so that cases read as one expression.
int select_activites() {
  int s = prepa(SQL_SELECT, 1, 0, 0, "ACTIVITE,TYPE_ACT");
  sql_ColSelect(s, 1, "ACT_ID");
  sql_ColSelect(s, 1, "TAC_NUM");
  sql_ColSelect(s, 2, "TAC_ROLE");
  sql_ColSelect(s, 2, "TAC_FLAG");
  sql_Jointure(s, 1, "TAC_NUM", 2, "TAC_NUM");
  return s;
}

int select_entree(int verrou = SQL_VERROU_EXCLUSIF) {
  int s = prepa(SQL_SELECT, 0, 1, verrou, "E_X");
  sql_ColSelect(s, 1, "E_ID");
  sql_WhereInt(s, 1, SQL_OP_EGAL, "E_ETATTRAIT", 0);
  sql_WhereInt(s, 1, SQL_OP_EGAL, "E_NUMPROC", 2);
  sql_Order(s, 1, "E_ID", 0);
  return s;
}

int update_entree() {
  int s = prepa(SQL_UPDATE, 0, 0, 0, "E_X");
  sql_ValInt(s, "E_ETATTRAIT", 1);
  sql_ValChaine(s, "E_LIB", "l'a");
  sql_WhereInt(s, 1, SQL_OP_EGAL, "E_ID", 7);
  return s;
}

int insert_sortie() {
  int s = prepa(SQL_INSERT, 0, 0, 0, "S_X");
  sql_ValInt(s, "CLT_ID", 3);
  sql_ValChaine(s, "S_NOM", "c:\\d");
  return s;
}

int min_min(int distinct) {
  int s = prepa(SQL_SELECT, distinct, 0, 0, "X");
  sql_ColMinMax(s, 1, "A", SQL_MIN);
  sql_ColMinMax(s, 1, "B", SQL_MIN);
  return s;
}

int max_max() {
  int s = prepa(SQL_SELECT, 0, 0, 0, "X");
  sql_ColMinMax(s, 1, "A", SQL_MAX);
  sql_ColMinMax(s, 1, "B", SQL_MAX);
  return s;
}

int select_verrou(int limite, int verrou) {
  int s = prepa(SQL_SELECT, 0, limite, verrou, "X");
  sql_ColSelect(s, 1, "A");
  return s;
}

int update_ordre_desc() {
  int s = prepa(SQL_UPDATE, 0, 0, 0, "X");
  sql_ValInt(s, "A", 1);
  sql_Order(s, 1, "X", 1);
  return s;
}

int insert_date(const char* date) {
  int s = prepa(SQL_INSERT, 0, 0, 0, "X");
  sql_ValDate(s, "D", date);
  return s;
}

int insert_texte_puis_entier() {
  int s = prepa(SQL_INSERT, 0, 0, 0, "X");
  sql_ValChaine(s, "A", "o'k\\z");
  sql_ValInt(s, "B", -5);
  return s;
}

int distinct_ordre(const char* colonne_ordre) {
  int s = prepa(SQL_SELECT, 1, 0, 0, "X");
  sql_ColSelect(s, 1, "A");
  sql_Order(s, 1, colonne_ordre, 0);
  return s;
}

int distinct_ordre_fic() {
  int s = prepa(SQL_SELECT, 1, 0, 0, "FICHIER");
  sql_ColSelect(s, 1, "FIC_ID");
  sql_Order(s, 1, "ID", 0);
  return s;
}

int conditions_diverses() {
  int s = prepa(SQL_SELECT, 0, 0, 0, "X,Y");
  sql_ColCount(s);
  sql_ColSelect(s, 2, "B");
  sql_WhereChaine(s, 1, SQL_OP_LIKE, "NAME", "x%");
  sql_WhereDate(s, 2, SQL_OP_SUP_EGAL, "D", "20240131");
  sql_WhereNull(s, 1, "N");
  sql_WhereInt(s, 2, SQL_OP_IN, "K", 5);
  sql_GroupBy(s, 2, "B", 1);
  return s;
}

int delete_conditions(int limite) {
  int s = prepa(SQL_DELETE, 0, limite, 0, "X");
  sql_WhereChaine(s, 1, SQL_OP_DIFFERENT, "A", "v");
  sql_WhereNull(s, 1, "B");
  return s;
}

int delete_limite_sans_condition() { return prepa(SQL_DELETE, 0, 2, 0, "X"); }

int chaine_vide_different() {
  int s = prepa(SQL_SELECT, 0, 0, 0, "X");
  sql_ColSelect(s, 1, "A");
  sql_WhereChaine(s, 1, SQL_OP_DIFFERENT, "B", "");
  return s;
}

int valeurs_nulles() {
  int s = prepa(SQL_INSERT, 0, 0, 0, "X");
  sql_ValNull(s, "A");
  sql_ValInt(s, "B", 2);
  sql_ValNull(s, "C");
  return s;
}

int update_nul() {
  int s = prepa(SQL_UPDATE, 0, 0, 0, "X");
  sql_ValNull(s, "A");
  sql_ValNull(s, "B");
  return s;
}

int liste(int kind) {
  int s = prepa(kind, 0, 0, 0, "NUMDOC");
  if (kind == SQL_SELECT) sql_ColSelect(s, 1, "NDC_ID");
  if (kind == SQL_UPDATE) sql_ValInt(s, "NDC_ETAT", 1);
  const int v[] = {4, 7, 9};
  sql_WhereInt(s, 1, SQL_OP_EGAL, "CLT_ID", 1);
  sql_WhereListe(s, 1, "NDC_NUMDOC", v, 3);
  return s;
}

int liste_un() {
  int s = prepa(SQL_SELECT, 0, 0, 0, "NUMDOC");
  sql_ColSelect(s, 1, "NDC_ID");
  const int v[] = {12};
  sql_WhereListe(s, 1, "NDC_NUMDOC", v, 1);
  return s;
}

int update_limite() {
  int s = prepa(SQL_UPDATE, 0, 3, 0, "X");
  sql_ValInt(s, "A", 1);
  sql_WhereInt(s, 1, SQL_OP_INF, "B", 9);
  return s;
}

int select_six_tables() {
  int s = prepa(SQL_SELECT, 0, 0, 0, "A,B,C,D,E,F");
  sql_ColSelect(s, 6, "Z");
  sql_Jointure(s, 1, "K", 6, "K");
  return s;
}

int select_distinct_top() {
  int s = prepa(SQL_SELECT, 1, 5, 0, "X");
  sql_ColSelect(s, 1, "A");
  return s;
}

const Cas cas[] = {
    // MySQL
    {"my_select_jointure", MY, select_activites,
     "SELECT DISTINCT T0.ACT_ID,T0.TAC_NUM,T1.TAC_ROLE,T1.TAC_FLAG FROM ACTIVITE T0,TYPE_ACT T1 "
     "WHERE T0.TAC_NUM = T1.TAC_NUM"},
    {"my_select_limite_verrou", MY, [] { return select_entree(); },
     "SELECT T0.E_ID FROM E_X T0 WHERE T0.E_ETATTRAIT = 0 AND T0.E_NUMPROC = 2 ORDER BY T0.E_ID "
     "LIMIT 1 FOR UPDATE"},
    {"my_update", MY, update_entree, "UPDATE E_X SET E_ETATTRAIT=1,E_LIB='l''a' WHERE E_ID = 7"},
    {"my_insert", MY, insert_sortie, "INSERT INTO S_X (CLT_ID,S_NOM) VALUES (3,'c:\\\\d')"},
    {"my_delete_tout", MY, [] { return prepa(SQL_DELETE, 0, 0, 0, "E_X"); }, "DELETE FROM E_X"},
    {"my_min_distinct", MY, [] { return min_min(1); },
     "SELECT DISTINCT  MIN(T0.A), MIN(T0.B) FROM X T0"},
    {"my_min", MY, [] { return min_min(0); }, "SELECT MIN(T0.A), MIN(T0.B) FROM X T0"},
    {"my_sans_limite_partage", MY, [] { return select_verrou(0, 1); },
     "SELECT T0.A FROM X T0 LOCK IN SHARE MODE"},
    {"my_limite_partage", MY, [] { return select_verrou(3, 1); },
     "SELECT T0.A FROM X T0 LIMIT 3 LOCK IN SHARE MODE"},
    {"my_update_ordre_desc", MY, update_ordre_desc, "UPDATE X SET A=1 ORDER BY X DESC"},
    {"my_texte_puis_entier", MY, insert_texte_puis_entier,
     "INSERT INTO X (A,B)VALUES ('o''k\\\\z',-5)"},
    {"my_date_8", MY, [] { return insert_date("20240131"); },
     "INSERT INTO X (D)VALUES ('2024-01-31 00:00:00')"},
    {"my_date_14", MY, [] { return insert_date("20240131235958"); },
     "INSERT INTO X (D)VALUES ('2024-01-31 23:59:58')"},
    {"my_date_quote", MY, [] { return insert_date("2024'"); },
     "INSERT INTO X (D)VALUES ('2024-'' -01 00:00:00')"},
    {"my_conditions", MY, conditions_diverses,
     "SELECT COUNT(*),T1.B FROM X T0,Y T1 WHERE T0.NAME LIKE 'x%' AND T1.D >= '2024-01-31 00:00:00' "
     "AND T0.N IS NULL AND T1.K IN (5) GROUP BY T1.B DESC"},
    {"my_delete_conditions_limite", MY, [] { return delete_conditions(2); },
     "DELETE FROM X WHERE A != 'v' AND B IS NULL LIMIT 2"},
    {"my_distinct_ordre", MY, [] { return distinct_ordre("B"); },
     "SELECT DISTINCT T0.A FROM X T0 ORDER BY T0.B"},
    {"my_valeurs_nulles", MY, valeurs_nulles, "INSERT INTO X (A,B,C) VALUES (NULL,2,NULL)"},
    {"my_update_nul", MY, update_nul, "UPDATE X SET A=NULL,B=NULL"},
    {"my_liste_select", MY, [] { return liste(SQL_SELECT); },
     "SELECT T0.NDC_ID FROM NUMDOC T0 WHERE T0.CLT_ID = 1 AND T0.NDC_NUMDOC IN (4,7,9)"},
    {"my_liste_update", MY, [] { return liste(SQL_UPDATE); },
     "UPDATE NUMDOC SET NDC_ETAT=1 WHERE CLT_ID = 1 AND NDC_NUMDOC IN (4,7,9)"},
    {"my_liste_delete", MY, [] { return liste(SQL_DELETE); },
     "DELETE FROM NUMDOC WHERE CLT_ID = 1 AND NDC_NUMDOC IN (4,7,9)"},
    {"my_liste_un", MY, liste_un, "SELECT T0.NDC_ID FROM NUMDOC T0 WHERE T0.NDC_NUMDOC IN (12)"},
    {"my_six_tables", MY, select_six_tables,
     "SELECT T5.Z FROM A T0,B T1,C T2,D T3,E T4,F T5 WHERE T0.K = T5.K"},
    // Oracle
    {"or_select_jointure", OR, select_activites,
     "SELECT DISTINCT T0.ACT_ID,T0.TAC_NUM,T1.TAC_ROLE,T1.TAC_FLAG FROM ACTIVITE T0,TYPE_ACT T1 "
     "WHERE T0.TAC_NUM = T1.TAC_NUM"},
    {"or_select_limite_verrou", OR, [] { return select_entree(); },
     "SELECT * from (SELECT T0.E_ID FROM E_X T0 WHERE T0.E_ETATTRAIT = 0 AND T0.E_NUMPROC = 2 "
     "ORDER BY T0.E_ID) where rownum<=1"},
    {"or_verrou_partage", OR, [] { return select_verrou(0, 1); }, "SELECT T0.A FROM X T0"},
    {"or_update", OR, update_entree, "UPDATE E_X SET E_ETATTRAIT=1,E_LIB='l''a' WHERE E_ID = 7"},
    {"or_insert_sequence", OR, insert_sortie, "INSERT INTO S_X (CLT_ID,S_NOM,S_ID) VALUES (3,'c:\\d',41)"},
    {"or_insert_sans_sequence", OR, valeurs_nulles, "INSERT INTO X (A,B,C) VALUES (NULL,2,NULL)"},
    {"or_min_distinct", OR, [] { return min_min(1); },
     "SELECT DISTINCT MIN(T0.A), MIN(T0.B) FROM X T0"},
    {"or_distinct_ordre_ajoute", OR, [] { return distinct_ordre("B"); },
     "SELECT DISTINCT T0.A,T0.B FROM X T0 ORDER BY T0.B"},
    {"or_distinct_ordre_deja", OR, [] { return distinct_ordre("A"); },
     "SELECT DISTINCT T0.A FROM X T0 ORDER BY T0.A"},
    {"or_distinct_ordre_sous_chaine", OR, distinct_ordre_fic,
     "SELECT DISTINCT T0.FIC_ID FROM FICHIER T0 ORDER BY T0.ID"},
    {"or_chaine_vide", OR, chaine_vide_different, "SELECT T0.A FROM X T0 WHERE T0.B IS NULL"},
    {"or_date", OR, [] { return insert_date("2024013110"); },
     "INSERT INTO X (D)VALUES (TIMESTAMP '2024-01-31 10:00:00')"},
    {"or_date_vide", OR, [] { return insert_date(""); },
     "INSERT INTO X (D)VALUES (TIMESTAMP '1970-01-01 00:00:00')"},
    {"or_delete_limite", OR, [] { return delete_conditions(2); },
     "DELETE FROM X WHERE A != 'v' AND B IS NULL AND rownum<=2"},
    {"or_delete_limite_seule", OR, delete_limite_sans_condition, "DELETE FROM X WHERE rownum<=2"},
    {"or_update_limite", OR, update_limite, "UPDATE X SET A=1 WHERE B < 9 AND rownum<=3"},
    {"or_texte_puis_entier", OR, insert_texte_puis_entier, "INSERT INTO X (A,B)VALUES ('o''k\\z',-5)"},
    {"or_liste", OR, [] { return liste(SQL_SELECT); },
     "SELECT T0.NDC_ID FROM NUMDOC T0 WHERE T0.CLT_ID = 1 AND T0.NDC_NUMDOC IN (4,7,9)"},
    // SQL Server
    {"ms_select_jointure", MS, select_activites,
     "SELECT DISTINCT T0.ACT_ID,T0.TAC_NUM,T1.TAC_ROLE,T1.TAC_FLAG FROM ACTIVITE T0 WITH (NOLOCK),"
     "TYPE_ACT T1 WITH (NOLOCK) WHERE T0.TAC_NUM=T1.TAC_NUM"},
    {"ms_select_limite_verrou", MS, [] { return select_entree(); },
     "SELECT TOP 1 T0.E_ID FROM E_X T0 WITH (XLOCK, ROWLOCK) WHERE T0.E_ETATTRAIT=0 AND "
     "T0.E_NUMPROC=2 ORDER BY T0.E_ID"},
    {"ms_verrou_partage", MS, [] { return select_verrou(0, 1); },
     "SELECT T0.A FROM X T0 WITH (HOLDLOCK, ROWLOCK)"},
    {"ms_update", MS, update_entree, "UPDATE E_X SET E_ETATTRAIT=1,E_LIB='l''a' WHERE E_ID=7"},
    {"ms_insert", MS, insert_sortie, "INSERT S_X (CLT_ID,S_NOM) VALUES (3,'c:\\d')"},
    {"ms_max", MS, max_max, "SELECT MAX(T0.A) as NewColumn, MAX(T0.B) as NewColumn FROM X T0 WITH (NOLOCK)"},
    {"ms_distinct_top", MS, select_distinct_top, "SELECT DISTINCT TOP 5 T0.A FROM X T0 WITH (NOLOCK)"},
    {"ms_date_8", MS, [] { return insert_date("20240131"); },
     "INSERT X (D)VALUES (convert(datetime, '20240131', 120))"},
    {"ms_date_12", MS, [] { return insert_date("202401311015"); },
     "INSERT X (D)VALUES (convert(datetime, '2024-01-31 10:15:00', 120))"},
    {"ms_date_19", MS, [] { return insert_date("31/01/2024 10:11:12"); },
     "INSERT X (D)VALUES (convert(datetime, '2024-01-31 10:11:12', 120))"},
    {"ms_conditions", MS, conditions_diverses,
     "SELECT COUNT(*),T1.B FROM X T0 WITH (NOLOCK),Y T1 WITH (NOLOCK) WHERE T0.NAME LIKE'x%' AND "
     "T1.D>=convert(datetime, '20240131', 120) AND T0.N IS NULL AND T1.K IN(5) GROUP BY T1.B DESC"},
    {"ms_distinct_ordre_ajoute", MS, [] { return distinct_ordre("B"); },
     "SELECT DISTINCT T0.A,T0.B FROM X T0 WITH (NOLOCK) ORDER BY T0.B"},
    {"ms_delete_limite", MS, [] { return delete_conditions(2); },
     "DELETE TOP (2) FROM X WHERE A!='v' AND B IS NULL"},
    {"ms_update_limite", MS, update_limite, "UPDATE TOP (3) X SET A=1 WHERE B<9"},
    {"ms_valeurs_nulles", MS, valeurs_nulles, "INSERT INTO X (A,B,C) VALUES (NULL,2,NULL)"},
    {"ms_liste", MS, [] { return liste(SQL_DELETE); },
     "DELETE FROM NUMDOC WHERE CLT_ID=1 AND NDC_NUMDOC IN (4,7,9)"},
};

class SqlDialecte : public ::testing::TestWithParam<Cas> {
 protected:
  void SetUp() override {
    sqltest::charge_textes();
    sql_RazModule();
    sql_InstalleBackEnd(SQL_BASE_ORACLE, std::make_unique<sqltest::BackEndTexte>());
    sql_Init();
  }
  void TearDown() override { sql_RazModule(); }
};

TEST_P(SqlDialecte, TexteDeLaRequete) {
  const Cas& c = GetParam();
  sql_FixeTypeBase(c.dialecte);
  const int slot = c.construit();
  ASSERT_NE(slot, 0) << sql_DerniereErreur();
  ASSERT_EQ(sql_TermineReq(slot), 0) << sql_DerniereErreur();
  EXPECT_EQ(std::string(sql_TexteRequete(slot)), c.attendu);
  EXPECT_EQ(std::string(sql_DerniereErreur()), "");
  // Assembling again changes nothing.
  ASSERT_EQ(sql_TermineReq(slot), 0);
  EXPECT_EQ(std::string(sql_TexteRequete(slot)), c.attendu);
  sql_LibereReq(slot);
}

INSTANTIATE_TEST_SUITE_P(Sql, SqlDialecte, ::testing::ValuesIn(cas),
                         [](const auto& info) { return std::string(info.param.nom); });

// Date texts of every length, as the three dialects write their body.
TEST(SqlDateDeveloppee, ToutesLesLongueurs) {
  const struct {
    const char* date;
    const char* attendu;
  } t[] = {
      {"", "1970-01-01 00:00:00"},
      {"202", "202 -01-01 00:00:00"},
      {"2024", "2024-01-01 00:00:00"},
      {"20241", "2024-1 -01 00:00:00"},
      {"202402", "2024-02-01 00:00:00"},
      {"20240229", "2024-02-29 00:00:00"},
      {"2024022913", "2024-02-29 13:00:00"},
      {"202402291314", "2024-02-29 13:14:00"},
      {"20240229131415", "2024-02-29 13:14:15"},
      {"2024022913141", "2024-02-29 13:14:1 "},
      {"2024022913141516", "1970-01-01 00:00:00"},
      {"29/02/2024 13:14:15", "2024-02-29 13:14:15"},
      {"29-02-2024T13.14.15", "2024-02-29 13:14:15"},
  };
  for (const auto& c : t) EXPECT_EQ(sql_DateDeveloppee(c.date), c.attendu) << c.date;
}

// The quoting of each dialect, down to bytes that are not text.
TEST(SqlLitteral, ParDialecte) {
  const std::string v("o'k\\z\xE9\x01", 7);
  std::string nul("a\0b", 3);
  std::string out;
  ASSERT_TRUE(sql_LitteralTexte(MY, v, out));
  EXPECT_EQ(out, std::string("'o''k\\\\z\xE9\x01'"));
  ASSERT_TRUE(sql_LitteralTexte(OR, v, out));
  EXPECT_EQ(out, std::string("'o''k\\z\xE9\x01'"));
  ASSERT_TRUE(sql_LitteralTexte(MS, v, out));
  EXPECT_EQ(out, std::string("'o''k\\z\xE9\x01'"));
  ASSERT_TRUE(sql_LitteralTexte(MY, nul, out));
  EXPECT_EQ(out, "'a\\0b'");
}

// One value's quoted form holds at most 1021 characters, counted after the
// doubling: the limit is reached exactly, then refused.
TEST(SqlLitteral, LimiteDe1021) {
  std::string out;
  EXPECT_TRUE(sql_LitteralTexte(MY, std::string(1021, 'a'), out));
  EXPECT_EQ(out.size(), 1023u);
  EXPECT_FALSE(sql_LitteralTexte(MY, std::string(1022, 'a'), out));
  EXPECT_TRUE(sql_LitteralTexte(MY, std::string(1019, 'a') + "'", out));
  EXPECT_FALSE(sql_LitteralTexte(MY, std::string(1020, 'a') + "'", out));
  EXPECT_FALSE(sql_LitteralTexte(OR, std::string(1020, 'a') + "'", out));
  EXPECT_TRUE(sql_LitteralTexte(OR, std::string(1020, 'a') + "\\", out));
  EXPECT_FALSE(sql_LitteralTexte(MY, std::string(1020, 'a') + "\\", out));
}

}  // namespace
