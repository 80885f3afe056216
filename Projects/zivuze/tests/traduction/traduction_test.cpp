// Whole translations from assembled fixtures, compared byte for byte with
// outputs written by hand: a flat invoice to an EDIFACT interchange, and a
// delimited file to fixed-width lines.
#include <gtest/gtest.h>

#include <string>

#include "horodate.h"
#include "trad_env.h"

using tradtest::Atelier;

namespace {

std::string fixture(const std::string& nom) { return hubtest::read_file(std::string(TRAD_FIXTURES) + "/" + nom); }

std::string res(const std::string& nombre, std::string lieu, std::string cause) {
  lieu.resize(20, ' ');
  cause.resize(39, ' ');
  return nombre + " " + lieu + " " + cause;
}

class TradFixtures : public ::testing::Test {
 protected:
  void SetUp() override { TPS_horloge_fixe(hubtest::secondes_locales(2026, 12, 14, 9, 30, 0)); }
  void TearDown() override { TPS_horloge_reelle(); }
};

TEST_F(TradFixtures, FactureAPlatVersEdifact) {
  Atelier a;
  const std::string donnees = fixture("facture.dat");
  ASSERT_EQ(0, a.lit(tradtest::description(fixture("facture.sto.txt")), donnees, true)) << a.resultat;
  EXPECT_EQ(res("0000", "Lecture OK", "000007 segments conformes"), a.resultat);
  EXPECT_EQ(static_cast<int64_t>(donnees.size()), a.consomme);
  ASSERT_EQ(0, a.traduit(tradtest::regles(fixture("facture.tro.txt")))) << a.rapport;
  EXPECT_EQ(fixture("facture.edi"), a.sortie_texte());
  EXPECT_EQ("", a.rapport);

  // A header that is not one: the reader says where and why.
  std::string abimee = donnees;
  abimee[0] = 'X';
  EXPECT_EQ(TRAD_CTE_VALEUR, a.lit(tradtest::description(fixture("facture.sto.txt")), abimee));
  EXPECT_EQ(res("3400", "Seg:000001, Don:001", "Valeur de donnee incorrecte (Const)"), a.resultat);
  // A quantity with a letter: the line is not a line, and the footer is
  // expected in its place.
  abimee = donnees;
  abimee[abimee.find("000000003")] = 'A';
  EXPECT_EQ(TRAD_CTE_VALEUR, a.lit(tradtest::description(fixture("facture.sto.txt")), abimee));
  EXPECT_EQ(res("3400", "Seg:000004, Don:001", "Valeur de donnee incorrecte (Const)"), a.resultat);
  // The footer missing: the file ends where it was expected.
  std::string sans_pied = donnees.substr(0, donnees.find("PIE"));
  EXPECT_EQ(TRAD_FIN_FICHIER, a.lit(tradtest::description(fixture("facture.sto.txt")), sans_pied));
}

TEST_F(TradFixtures, DelimiteVersLargeurFixe) {
  Atelier a;
  ASSERT_EQ(0, a.lit(tradtest::description(fixture("clients.sto.txt")), fixture("clients.csv"))) << a.resultat;
  ASSERT_EQ(0, a.traduit(tradtest::regles(fixture("clients.tro.txt")))) << a.rapport;
  EXPECT_EQ(fixture("clients.txt"), a.sortie_texte());
}

TEST_F(TradFixtures, RapportDesReglesEtAssembleurEnCommande) {
  Atelier a;
  // The rule file's own error report when the structure is unexpected: a
  // tree of customers given to the invoice rules.
  ASSERT_EQ(0, a.lit(tradtest::description(fixture("clients.sto.txt")), fixture("clients.csv")));
  ASSERT_EQ(0, a.traduit(tradtest::regles(fixture("facture.tro.txt"))));
  EXPECT_EQ(res("0100", "Tra arbre.lec", "Structure de facture inattendue"), a.rapport);
  // trad_asm writes the same bytes as the library.
  const std::string asm_cmd = (hubtest::bin_dir().parent_path() / "tests" / "trad_asm").string();
  const std::string sto = (a.dir / "cmd.sto").string();
  ASSERT_EQ(0, hubtest::run("'" + asm_cmd + "' sto '" + TRAD_FIXTURES + "/facture.sto.txt' '" + sto + "'"));
  EXPECT_EQ(tradtest::description(fixture("facture.sto.txt")), hubtest::read_file(sto));
  hubtest::write_file(a.dir / "faux.txt", "segment 1 O\n");
  EXPECT_NE(0, hubtest::run("'" + asm_cmd + "' sto '" + (a.dir / "faux.txt").string() + "' '" + sto + "' 2>/dev/null"));
}

}  // namespace
