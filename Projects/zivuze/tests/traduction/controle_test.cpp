// Checks of single data elements.
#include "controle.h"

#include <gtest/gtest.h>

#include <string>

#include "assembleur.h"
#include "erreurs_trad.h"

namespace {

struct Cas {
  std::string element;  // words after "element"
  std::string data;
  int code;
  std::string valeur;
  int consomme;
};

DescElement desc(const std::string& texte, std::string& stock) {
  std::string e;
  EXPECT_TRUE(trad_asm::assemble_element(texte, stock, e)) << e;
  DescElement d;
  size_t lu = 0;
  EXPECT_EQ(0, lit_desc_element(reinterpret_cast<const uint8_t*>(stock.data()), stock.size(), d, &lu));
  EXPECT_EQ(lu, stock.size());
  return d;
}

int controle(const DescElement& d, const std::string& data, std::string& valeur, int& consomme,
             bool resync = false) {
  uint8_t v[TAILLE_VALEUR];
  int lg = 0;
  auto p = reinterpret_cast<const uint8_t*>(data.data());
  int rc = resync ? controle_donnee_resync(p, data.size(), d, v, &lg, &consomme)
                  : controle_donnee(p, data.size(), d, v, &lg, &consomme);
  valeur.assign(reinterpret_cast<char*>(v), lg);
  return rc;
}

const char* EDI = R"(paire "?" "+" paire "?" ":" paire "?" "'")";

TEST(TradControle, CasDeReference) {
  const std::string edi = EDI;
  const Cas cas[] = {
      // Release sequence inside, first pair's separator taken along.
      {"2 V 35 O U " + edi, "AB?+C+", 0, "AB+C", 6},
      // Another pair's separator stays in the data.
      {"2 V 35 O U " + edi, "AB:", 0, "AB", 2},
      {"1 F 3 O U", "12345", 0, "123", 3},
      {R"(1 F 3 O U paire "" "+")", "12+", TRAD_FIXE_COURT, "", 0},
      {R"(1 F 3 O U paire "" "+")", "+", 0, "", 1},
      {R"(1 F 3 O U paire "" "+")", "123+", 0, "123", 4},
      {R"(1 F 3 O U paire "" "+")", "12345+", TRAD_FIXE_LONG, "", 0},
      {"1 F 3 O U", "1A3", TRAD_FIXE_TYPE, "", 0},
      {"5 V 3 O U", "1 A", 0, "1 0", 3},
      {"4 V 3 O U", "A1B", 0, "A B", 3},
      {"6 V 3 O U", "A\x01" "B", 0, "A B", 3},
      {"0 V 3 O U", "A1B", 0, "A", 1},  // variable without pairs: ends at the first byte outside the class
      {R"(0 V 5 O U paire "" "+")", "A1B+", TRAD_VAR_TYPE, "", 0},
      {R"(2 V 2 O U paire "" "+")", "ABC+", TRAD_VAR_LONG, "", 0},
      {R"(9 V 8 O U paire "" "+")", "-1,5+", 0, "-1,5", 5},
      {R"(B V 8 O U paire "" "+")", "\xE9t\xE9+", 0, "\xE9t\xE9", 4},
      {R"(3 V 3 O U cte "UNH" paire "" "+")", "UNH+", 0, "UNH", 4},
      {R"(3 V 3 O U cte "UNH" paire "" "+")", "UNB+", TRAD_CTE_VALEUR, "", 0},
      {R"(3 V 3 O U cte "UNH" paire "" "+")", "UN+", TRAD_CTE_COURT, "", 0},
      {R"(3 V 3 O U cte "UNH" paire "" "+")", "UNHX+", TRAD_CTE_LONG, "", 0},
      {R"(3 V 3 O U cte "UNH" paire "" "+")", "+", 0, "", 1},
      {R"(3 V 3 O U cte "ENT")", "ENTETE", 0, "ENT", 3},
      // Data that ends inside a separator or a release sequence, or too early.
      {R"(2 V 9 O U paire "??" "++")", "AB+", TRAD_SEGMENT_TROP_GRAND, "", 0},
      {R"(2 V 9 O U paire "??" "++")", "AB?", TRAD_SEGMENT_TROP_GRAND, "", 0},
      {R"(2 V 9 O U paire "??" "++")", "A??+B++", 0, "A+B", 7},
      {"1 F 3 O U", "12", TRAD_SEGMENT_TROP_GRAND, "", 0},
      {"2 V 35 O U " + edi, "ABC", TRAD_SEGMENT_TROP_GRAND, "", 0},
  };
  for (const Cas& c : cas) {
    std::string stock, valeur;
    DescElement d = desc(c.element, stock);
    int consomme = -1;
    EXPECT_EQ(c.code, controle(d, c.data, valeur, consomme)) << c.element << " / " << c.data;
    EXPECT_EQ(c.valeur, valeur) << c.element << " / " << c.data;
    EXPECT_EQ(c.consomme, consomme) << c.element << " / " << c.data;
  }
}

TEST(TradControle, LongueurDependante) {
  std::string s1, s2, s3, v;
  int cons = 0;
  DescElement lg = desc("7 F 4 O U", s1);
  DescElement dep = desc("8 V 10 O U", s2);
  ASSERT_EQ(0, controle(lg, "0005", v, cons));
  EXPECT_EQ(5, longueur_dependante());
  ASSERT_EQ(0, controle(dep, "ABCDEFG", v, cons));
  EXPECT_EQ("ABCDE", v);
  EXPECT_EQ(5, cons);
  EXPECT_EQ(0, longueur_dependante());
  // Nothing left: the next dependent element is empty and takes nothing.
  ASSERT_EQ(0, controle(dep, "FG", v, cons));
  EXPECT_EQ("", v);
  EXPECT_EQ(0, cons);
  // A bounded element sets the count to its own length first.
  DescElement borne = desc("2 B 4 O U", s3);
  ASSERT_EQ(0, controle(borne, "ABCDEF", v, cons));
  EXPECT_EQ("ABCD", v);
  EXPECT_EQ(0, longueur_dependante());
}

TEST(TradControle, VarianteResynchronisante) {
  std::string s, v;
  int cons = 0;
  DescElement cte = desc(R"(3 V 3 O U cte "UNH" paire "" "+")", s);
  EXPECT_EQ(TRAD_CTE_VALEUR, controle(cte, "UNB+", v, cons, true));
  EXPECT_EQ(2, cons);
  // Too long: continues just past the next separator.
  std::string s2;
  DescElement var = desc(R"(2 V 2 O U paire "?" "+")", s2);
  EXPECT_EQ(TRAD_VAR_LONG, controle(var, "AB?+CD+EF", v, cons, true));
  EXPECT_EQ(7, cons);
  // Success is the same as the plain check.
  EXPECT_EQ(0, controle(var, "AB+", v, cons, true));
  EXPECT_EQ(3, cons);
}

TEST(TradControle, DescriptionsAbimees) {
  std::string b, e;
  ASSERT_TRUE(trad_asm::assemble_element("2 V 601 O U", b, e));
  DescElement d;
  size_t lu = 0;
  auto p = [&] { return reinterpret_cast<const uint8_t*>(b.data()); };
  EXPECT_EQ(0, lit_desc_element(p(), b.size(), d, &lu));
  ASSERT_TRUE(trad_asm::assemble_element("2 V 602 O U", b, e));
  EXPECT_EQ(TRAD_SYSTEME, lit_desc_element(p(), b.size(), d, &lu));
  // Cut short, and a pair table without its terminators.
  ASSERT_TRUE(trad_asm::assemble_element(R"(2 V 5 O U paire "?" "+")", b, e));
  for (size_t n = 0; n < b.size(); ++n) EXPECT_EQ(TRAD_SYSTEME, lit_desc_element(p(), n, d, &lu)) << n;
  std::string abime = b;
  abime.back() = 'X';
  EXPECT_EQ(TRAD_SYSTEME, lit_desc_element(reinterpret_cast<const uint8_t*>(abime.data()), abime.size(), d, &lu));
  // A pair count over what the table holds.
  abime = b;
  abime[7] = 3;
  EXPECT_EQ(TRAD_SYSTEME, lit_desc_element(reinterpret_cast<const uint8_t*>(abime.data()), abime.size(), d, &lu));
}

}  // namespace
