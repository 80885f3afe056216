#include "vavivov.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace {

class Localisation : public ::testing::Test {
 protected:
  void SetUp() override { ReinitialiseLocalisation(); }
  void TearDown() override { ReinitialiseLocalisation(); }

  // Writes the bytes to a file and loads it.
  int charge(const std::string& contenu, const std::string& nom = "loc.txt") {
    const auto chemin = dir / nom;
    hubtest::write_file(chemin, contenu);
    return ChargementFichierLocalisation(chemin.c_str());
  }

  hubtest::TempDir dir{"vavivov"};
};

struct Cas {
  const char* nom;
  std::string fichier;
  std::string cle;
  std::string attendu;
};

TEST_F(Localisation, LectureDesLignes) {
  const std::vector<Cas> cas = {
      {"simple", "Err_A=texte\n", "Err_A", "texte"},
      {"deux egal", "Err_B=a=b\n", "Err_B", "a=b"},
      {"blanc en tete de cle", " Err_C=x\n", " Err_C", "x"},
      {"cle sans son blanc", " Err_C=x\n", "Err_C", ""},
      {"blanc en fin de cle", "Err_J =j\n", "Err_J", ""},
      {"blancs du texte gardes", "Err_T= a b \n", "Err_T", " a b "},
      {"CR LF", "Err_D=abc\r\nErr_E=def\r\n", "Err_D", "abc"},
      {"plusieurs CR", "Err_D=abc\r\r\n", "Err_D", "abc"},
      {"la premiere ligne gagne", "Err_E=un\nErr_E=deux\n", "Err_E", "un"},
      {"casse", "Err_A=texte\n", "err_a", ""},
      {"commentaire", "#Err_F=x\nErr_G=g\n", "#Err_F", ""},
      {"diese dans le texte", "Err_G=#x\n", "Err_G", "#x"},
      {"ligne sans egal", "sans egal\nErr_H=h\n", "Err_H", "h"},
      {"derniere ligne sans fin", "Err_I=a\nErr_I2=fin", "Err_I2", "fin"},
      {"lignes vides", "\n\r\n\nErr_K=k\n", "Err_K", "k"},
      {"octets latin-1 gardes", "Msg_K=\xe9t\xe9 %s\n", "Msg_K", "\xe9t\xe9 %s"},
      {"cle inconnue", "Err_A=texte\n", "Err_Z", ""},
      {"prefixe de cle", "Err_Long=x\n", "Err_Lon", ""},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    ReinitialiseLocalisation();
    ASSERT_EQ(charge(c.fichier), 0);
    EXPECT_EQ(std::string(TexteLocal(c.cle.c_str())), c.attendu);
  }
}

TEST_F(Localisation, CleAvecTexteVideCompteCommeEntree) {
  EXPECT_EQ(charge("Err_Vide=\n"), 0);
  EXPECT_STREQ(TexteLocal("Err_Vide"), "");
}

TEST_F(Localisation, FichierAbsentOuSansEntree) {
  EXPECT_EQ(ChargementFichierLocalisation((dir / "absent.txt").c_str()), -1);
  EXPECT_EQ(ChargementFichierLocalisation(nullptr), -1);
  EXPECT_EQ(charge("# rien\n#Err_A=x\n\n"), -1);
  EXPECT_EQ(charge(""), -1);
  EXPECT_EQ(charge("pas de cle\n"), -1);
  const char* t = TexteLocal("Err_A");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "");
  ASSERT_NE(TexteLocal(nullptr), nullptr);
  EXPECT_STREQ(TexteLocal(nullptr), "");
}

TEST_F(Localisation, IndexDesTablesEtRechercheDansLaPremiere) {
  EXPECT_EQ(charge("Err_A=premier\n", "a.txt"), 0);
  // A file without entries leaves the counter as it is.
  EXPECT_EQ(charge("# vide\n", "vide.txt"), 0);
  EXPECT_EQ(charge("Err_A=second\nErr_B=b\n", "b.txt"), 1);
  EXPECT_STREQ(TexteLocal("Err_A"), "premier");
  EXPECT_STREQ(TexteLocal("Err_B"), "");

  LibereMemLocalisation(1);
  EXPECT_STREQ(TexteLocal("Err_A"), "premier");
  LibereMemLocalisation(7);   // unknown index: nothing happens
  LibereMemLocalisation(-1);
  EXPECT_STREQ(TexteLocal("Err_A"), "premier");
  LibereMemLocalisation(0);
  EXPECT_STREQ(TexteLocal("Err_A"), "");
  LibereMemLocalisation(0);   // twice is harmless
}

TEST_F(Localisation, LongueurDeCle) {
  const std::string cle63(63, 'k');
  const std::string cle64(64, 'm');
  ASSERT_EQ(charge(cle63 + "=soixante-trois\n" + cle64 + "=trop longue\n"), 0);
  EXPECT_STREQ(TexteLocal(cle63.c_str()), "soixante-trois");
  EXPECT_STREQ(TexteLocal(cle64.c_str()), "");
  // A cut form of the long key never answers either.
  EXPECT_STREQ(TexteLocal(cle64.substr(0, 63).c_str()), "");

  ReinitialiseLocalisation();
  EXPECT_EQ(charge(cle64 + "=seule\n"), -1);
}

TEST_F(Localisation, LignesLonguesLuesParMorceaux) {
  // A line of exactly 4095 characters (its line end not counted) is kept
  // whole: the line end comes alone in the next piece.
  const std::string texte_4089(4095 - 6, 'a');
  ASSERT_EQ(charge("Err_L=" + texte_4089 + "\nErr_N=n\n"), 0);
  EXPECT_EQ(std::string(TexteLocal("Err_L")), texte_4089);
  EXPECT_STREQ(TexteLocal("Err_N"), "n");

  // A longer line is cut after 4095 characters; the rest is read as a line
  // of its own, an entry when it holds '='.
  ReinitialiseLocalisation();
  ASSERT_EQ(charge("Err_L=" + texte_4089 + "Err_M=suite\nErr_N=n\n"), 0);
  EXPECT_EQ(std::string(TexteLocal("Err_L")), texte_4089);
  EXPECT_STREQ(TexteLocal("Err_M"), "suite");
  EXPECT_STREQ(TexteLocal("Err_N"), "n");

  // A rest without '=' is ignored; a rest that starts with '#' is a comment.
  ReinitialiseLocalisation();
  ASSERT_EQ(charge("Err_L=" + texte_4089 + "reste\nErr_P=" + std::string(4095 - 6, 'p') +
                   "#Err_Q=q\n"),
            0);
  EXPECT_EQ(std::string(TexteLocal("Err_L")), texte_4089);
  EXPECT_STREQ(TexteLocal("#Err_Q"), "");
  EXPECT_STREQ(TexteLocal("reste"), "");
}

TEST_F(Localisation, FichierDeLInstallation) {
  // The joined French file loads; it holds at least its header comment.
  const auto chemin = hubtest::bin_dir() / "localisation-fr.txt";
  ASSERT_FALSE(hubtest::read_file(chemin).empty());
  const int n = ChargementFichierLocalisation(chemin.c_str());
  EXPECT_GE(n, -1);
  EXPECT_LE(n, 0);
}

}  // namespace
