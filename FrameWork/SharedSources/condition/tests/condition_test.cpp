/*
 * Checks the condition language from text to result: cond_analyse turns a text into a tree,
 * cond_evalue reads that tree against two sides of data, and cond_valeur_macro expands the macros
 * of a label. The fixture empties the regular-expression slots and fixes the clock before each
 * test, so expected dates do not depend on the moment of the run. The tests are largely tables of
 * cases, and the expected parse messages are built from the loaded localisation texts instead of
 * being written out.
 */
#include "condition.h"

#include <gtest/gtest.h>

#include <string>

#include "expreg.h"
#include "horodate.h"
#include "testsupport.h"
#include "vavivov.h"

namespace {

// The text of the key must contain "%d": without it find gives npos and replace throws
// std::out_of_range. The first "%d" is the one replaced.
std::string t(const char* cle, int position) {
  std::string s = TexteLocal(cle);
  s.replace(s.find("%d"), 2, std::to_string(position));
  return s;
}

// gtest builds a new fixture object for each test, so a and r start empty every time. Within one
// test they keep their values from one table row to the next.
class Condition : public ::testing::Test {
 protected:
  // Runs once, before the test bodies. t() needs the texts to be loaded, so tables that call it
  // have to stay inside the tests.
  static void SetUpTestSuite() {
    ReinitialiseLocalisation();
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
  }
  void SetUp() override {
    REG_reinitialise();
    // 2026-03-10 12:00:00 local time.
    TPS_horloge_fixe(hubtest::secondes_locales(2026, 3, 10, 12, 0, 0));
  }
  // gtest also runs this after a failed assertion, so the fixed time does not outlive the test.
  void TearDown() override { TPS_horloge_reelle(); }

  // Evaluates a condition that must parse whole; -9 when it does not.
  int evalue(const std::string& c, int* lignes = nullptr) {
    std::string err;
    int fin = 0;
    ArbreCondition arbre(cond_analyse(c.c_str(), err, 0, fin));
    // ASSERT_EQ cannot be used in a function that returns a value; the check is therefore repeated
    // below to leave with -9, which no evaluation gives (they give 0 or 1).
    EXPECT_EQ(fin, static_cast<int>(c.size())) << c << " : " << err;
    if (fin != static_cast<int>(c.size())) return -9;
    int l = 0;
    const int v = cond_evalue(arbre.get(), a, r, l);
    if (lignes) *lignes = l;
    return v;
  }

  DonneesRapprochement a, r;
};

// Parsing: where it stops, and the message of an error or of the last
// attempt.
TEST_F(Condition, Analyse) {
  // Positions count from 0. In "#{DG_1,A} = xyz" the operand takes 0 to 8 and "=" is at 10, so the
  // operand that is not recognised is reported at 12. With "#{DG_9,A}" on the right the report is
  // at 11, just behind the operator.
  const struct {
    const char* texte;
    int fin;
    bool arbre;
    std::string erreur;  // "" when not checked
  } cas[] = {
      {"", 0, false, ""},
      {"   ", 3, false, ""},
      {"#{DG_1,A}", 9, true, ""},
      {"#{ DG_1 , A } = #{CONST,x}", 26, true, ""},
      {"#{DG_1,A}  ", 11, true, ""},  // trailing blanks belong to the condition
      {"(#{DG_1,A} = #{DG_1,R}) & !#{DT_5,R}", 36, true, ""},
      {"#{DG_1,A} <> #{DL_5,R}", 22, true, ""},
      {"#{DG_1,A} xyz", 9, true, t("Err_Reg_OpBinaire", 10)},
      {"(#{DG_1,A}", -1, false, t("Err_Reg_Parenthese", 10)},
      {"#{DG_9,A}", -1, false, t("Err_Reg_Macro", 0)},
      {"#{XX}", -1, false, t("Err_Reg_Macro", 0)},
      {"()", -1, false, t("Err_Reg_Condition", 1)},
      {"!", -1, false, t("Err_Reg_Condition", 1)},
      {"#{DG_1,A} = #{DG_9,A}", -1, false, t("Err_Reg_Condition", 11)},
      {"#{DG_1,A} =", 0, false, ""},      // nothing behind the operator
      {"#{DG_1,A} = xyz", 0, false, t("Err_Reg_OpUnaire", 12)},
      {"xyz", 0, false, t("Err_Reg_OpUnaire", 0)},
      {"#{DATECOUR,+2J} > #{DATETRAIT,A,-12H}", 37, true, ""},
      {"#{DATEPREC} < #{DATECOUR,+100J}", -1, false, t("Err_Reg_Condition", 13)},
      {"#{DG_1,A} <= #{DG_1,R}", 0, false, t("Err_Reg_OpUnaire", 11)},  // no "<="
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.texte);
    std::string err;
    // No row expects 99, so a parse that left fin untouched would be noticed.
    int fin = 99;
    ArbreCondition arbre(cond_analyse(c.texte, err, 0, fin));
    EXPECT_EQ(fin, c.fin) << err;
    EXPECT_EQ(arbre != nullptr, c.arbre);
    if (!c.erreur.empty()) {
      EXPECT_EQ(err, c.erreur);
    }
  }
  EXPECT_EQ(cond_libere(nullptr), 0);
}

// Nesting is bounded: a deep condition is refused with its own message
// instead of exhausting the stack; one within the bound still works.
TEST_F(Condition, ImbricationBornee) {
  const std::string op = "#{CONST,x}";
  // Gives n + 1 operands joined by n operators. Since operators group to the right, each one nests
  // the rest a level deeper, so a flat chain tests the bound as parentheses do.
  auto chaine = [&](int n) {
    std::string t = op;
    for (int i = 0; i < n; ++i) t += " & " + op;
    return t;
  };
  const std::string profonds[] = {std::string(10000, '(') + op + std::string(10000, ')'),
                                  std::string(10000, '!') + op, chaine(10000)};
  for (const std::string& texte : profonds) {
    std::string err;
    int fin = 99;
    ArbreCondition arbre(cond_analyse(texte.c_str(), err, 0, fin));
    EXPECT_EQ(fin, -1);
    EXPECT_FALSE(arbre);
    // rfind from position 0 can match at the start only, which makes this a prefix test on 20
    // characters; the rest of the message is not compared.
    EXPECT_EQ(err.rfind(std::string(TexteLocal("Err_Reg_Profondeur")).substr(0, 20), 0), 0u) << err;
  }
  // 200 parentheses around 200 operators must be accepted together. The value is 1 because every
  // operand is the constant x, which is not empty.
  const std::string admis = std::string(200, '(') + chaine(200) + std::string(200, ')');
  std::string err;
  int fin = 0;
  ArbreCondition arbre(cond_analyse(admis.c_str(), err, 0, fin));
  ASSERT_TRUE(arbre) << err;
  EXPECT_EQ(fin, static_cast<int>(admis.size()));
  int lignes = 0;
  EXPECT_EQ(cond_evalue(arbre.get(), a, r, lignes), 1);
}

// Evaluation over the two sides.
TEST_F(Condition, Evaluation) {
  // The sides are exactly three days apart: A plus 2 days is still before R, while A plus 3 days
  // equals R and ">" becomes false.
  a.date_trait = "20260310120000";
  r.date_trait = "20260313120000";
  // The "<" rows separate numbers from texts: "9" < "10" holds for numbers only, "9a" is compared
  // as text, and the 20 and 21 digit values exceed 64 bits. A shift of +1M is 30 days, so 10 March
  // gives 9 April and not 10 April.
  const struct {
    const char* cond;
    const char* a1;  // DG_1 of A
    const char* r1;  // DG_1 of R
    const char* a2;  // DT_2 of A (and DG_2 of A)
    const char* r2;  // DT_2 of R
    int attendu;
  } cas[] = {
      {"#{DG_1,A} = #{DG_1,R}", "FAC01", " \tFAC01\r\n", "", "", 1},
      {"#{DG_1,A} = #{DG_1,R}", "FAC01", "fac01", "", "", 0},
      {"#{DG_1,A} <> #{DG_1,R}", "FAC01", "fac01", "", "", 1},
      {"#{DT_2,A} < #{DT_2,R}", "", "", "9", "10", 1},
      {"#{DT_2,A} < #{DT_2,R}", "", "", "9a", "10", 0},
      {"#{DT_2,A} > #{DT_2,R}", "", "", "0009", "10", 0},
      {"#{DT_2,A} < #{DT_2,R}", "", "", "99999999999999999999", "100000000000000000000", 1},
      {"#{DG_1,A} & #{DG_2,A}", "x", "", "", "", 0},
      {"#{DG_1,A} & #{DG_2,A}", "x", "", "y", "", 1},
      {"#{DG_1,A} | #{DG_2,A}", "", "", "", "", 0},
      {"#{DG_1,A} | #{DG_2,A}", "", "", "y", "", 1},
      {"#{DG_1,A}", "  ", "", "", "", 0},
      {"!#{DG_1,A}", "", "", "", "", 1},
      // Right grouping: a = b & c reads a = (b & c).
      {"#{DG_1,A} = #{DG_1,R} & #{DG_2,A}", "x", "x", "", "", 0},
      {"(#{DG_1,A} = #{DG_1,R}) & #{DG_2,A}", "x", "x", "y", "", 1},
      {"! #{DG_1,A} = #{DG_1,R}", "x", "x", "", "", 0},
      {"#{DATETRAIT,R} > #{DATETRAIT,A,+2J}", "", "", "", "", 1},
      {"#{DATETRAIT,R} > #{DATETRAIT,A,+3J}", "", "", "", "", 0},
      {"#{DATETRAIT,A,+1M} = #{CONST,20260409120000}", "", "", "", "", 1},
      {"#{DATECOUR,-1H} = #{CONST,20260310110000}", "", "", "", "", 1},
      {"#{DATEPREC} = #{CONST,20260309120000}", "", "", "", "", 1},
      {"#{CONST, abc } = #{CONST,abc }", "", "", "", "", 1},
      {"#{CONST, abc } = #{CONST,abc}", "", "", "", "", 0},
      {"#{DG_1,A} = #{CONST,X}", "X", "", "", "", 1},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cond);
    a.donnees[0] = c.a1;
    r.donnees[0] = c.r1;
    a.donnees[1] = c.a2;
    // Index 6 is DT_2 and index 1 is DG_2, as DG takes 0 to 4, DT 5 to 9 and DL 10 to 14. Each row
    // sets all five items, so nothing is left from the row before.
    a.donnees[6] = c.a2;
    r.donnees[6] = c.r2;
    EXPECT_EQ(evalue(c.cond), c.attendu);
  }
  int l = 0;
  EXPECT_EQ(cond_evalue(nullptr, a, r, l), 0);
}

// The line flag is set when a DL item was read, never reset.
TEST_F(Condition, IndicateurDeLigne) {
  a.donnees[0] = "X";
  // In the first row the left of "|" is already true, yet the flag must be set: the right operand
  // has to be read all the same.
  const struct {
    const char* cond;
    int lignes;
  } cas[] = {
      {"(#{DG_1,A} = #{CONST,X}) | !#{DL_1,R}", 1},
      {"#{DG_1,A} = #{CONST,X}", 0},
      {"#{DL_5,A}", 1},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cond);
    int l = 0;
    evalue(c.cond, &l);
    EXPECT_EQ(l, c.lignes);
  }
  std::string err;
  int fin = 0;
  ArbreCondition arbre(cond_analyse("#{DG_1,A}", err, 0, fin));
  int l = 1;
  cond_evalue(arbre.get(), a, r, l);
  EXPECT_EQ(l, 1);
}

TEST_F(Condition, MacrosDeLibelle) {
  a.donnees[0] = " F1 ";
  a.donnees[1] = "F2";
  a.donnees[2] = "150,00";
  r.date_trait = "20260311080000";
  // The error position counts in the expanded text, not in the label: "F1 puis " has 8 characters,
  // so the failing "#" is at 9, though it is the 16th character of the label. In the last row the
  // constant ends at the first closing brace.
  const struct {
    const char* libelle;
    int rc;
    std::string sortie;
  } cas[] = {
      {"Montant #{DG_3,A} au #{DATECOUR,-1J}", 1, "Montant 150,00 au 20260309120000"},
      {"#{DG_1,A}#{DG_2,A}", 1, "F1F2"},
      {"Ref #{XX}", 0, "Erreur pos 5 : Ref #{XX}"},
      {"#{DG_1,A} puis #{DG_9,A}", 0, "Erreur pos 9 : F1 puis #{DG_9,A}"},
      {"Sans macro", 1, "Sans macro"},
      {"Prix # 3 #{DG_1,A}", 1, "Prix # 3 #{DG_1,A}"},
      {"Recu #{DATETRAIT,R,+2H} #{CONST, ok }", 1, "Recu 20260311100000 ok "},
      {"#{DATETRAIT,A}", 1, ""},  // no date on that side
      // A value holding a macro is not expanded again.
      {"#{CONST,#{DG_1,A}", 1, "#{DG_1,A"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.libelle);
    std::string s;
    EXPECT_EQ(cond_valeur_macro(c.libelle, s, a, r), c.rc);
    EXPECT_EQ(s, c.sortie);
  }
}

// The macro patterns are compiled again at every call: other users of the
// slots do not disturb them.
TEST_F(Condition, EmplacementsPartages) {
  a.donnees[0] = "X";
  ASSERT_EQ(REG_compil(1, "autre", 0), 0);
  EXPECT_EQ(evalue("#{DG_1,A} = #{CONST,X}"), 1);
  // Slots 1 and 2 both lie in the range 1 to 5 used by the macros; the pattern put there would not
  // match a macro if it were reused.
  ASSERT_EQ(REG_compil(2, "autre", 0), 0);
  std::string s;
  EXPECT_EQ(cond_valeur_macro("#{DATECOUR}", s, a, r), 1);
  EXPECT_EQ(s, "20260310120000");
}

}  // namespace
