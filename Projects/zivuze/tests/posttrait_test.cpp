// Post-processing checks against the private MariaDB server.
#include "posttrait.h"

#include <gtest/gtest.h>

#include <string>

#include "horodate.h"
#include "repertoires_env.h"

namespace fs = std::filesystem;
using reptest::EnvRep;
using reptest::texte;

namespace {

class Posttrait : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.demarre()) << env.err(); }
  void TearDown() override { TPS_horloge_reelle(); }

  // Runs one row and returns its result: S_RESULT, S_NUMERR, S_LIBELLE,
  // FIC_ID, and the row's FIC_MD5.
  std::vector<std::string> controle(int fic, int delai, int tmin, int tmax, int afx = 1) {
    const int e = env.entree("E_POSTTRAIT", {{"E_DELAI", std::to_string(delai)},
                                             {"E_TAILLEMIN", std::to_string(tmin)},
                                             {"E_TAILLEMAX", std::to_string(tmax)}},
                             fic, afx);
    EXPECT_EQ(entree_POSTTRAIT(env.num()), 1) << env.err();
    return env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE, IFNULL(S.FIC_ID, 'NULL'), IFNULL(E.FIC_MD5, 'NULL')"
                     " FROM S_POSTTRAIT S, E_POSTTRAIT E WHERE S.E_ID = E.E_ID AND E.E_ID = " + std::to_string(e));
  }

  static std::vector<std::string> attendu(const char* result, const char* numerr, const std::string& libelle,
                                          int fic, const std::string& md5) {
    return {result, numerr, libelle, std::to_string(fic), md5};
  }

  EnvRep env;
};

TEST_F(Posttrait, BornesDeTaille) {
  const int fic = env.stocke(std::string(100, 'a'));
  const std::string md5 = env.q("SELECT MD5(REPEAT('a', 100))").substr(0, 32);
  const std::string ok = texte("Msg_Trt_PostTraite");
  auto min = [](int b) { return formate_texte(texte("Msg_Trt_PostTraite_taillemin"), {"100", std::to_string(b)}); };
  auto max = [](int b) { return formate_texte(texte("Msg_Trt_PostTraite_taillemax"), {"100", std::to_string(b)}); };
  const struct {
    int tmin, tmax;
    const char* result;
    std::string libelle;
  } cas[] = {
      {0, 0, "1", ok},         {100, 0, "1", ok},         {0, 100, "1", ok},
      {101, 0, "3", min(101)}, {0, 99, "3", max(99)},     {101, 99, "3", min(101)},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(std::to_string(c.tmin) + "/" + std::to_string(c.tmax));
    EXPECT_EQ(controle(fic, 0, c.tmin, c.tmax),
              attendu(c.result, c.result[0] == '1' ? "0" : "10800", c.libelle, fic, md5));
  }
}

// Each row is checked against its own bounds, not those of another row of
// the same file.
TEST_F(Posttrait, BornesDeLaLigneCourante) {
  const int fic = env.stocke(std::string(100, 'b'));
  const int strict = env.entree("E_POSTTRAIT", {{"E_TAILLEMAX", "50"}}, fic, 1);
  const int libre = env.entree("E_POSTTRAIT", {{"E_TAILLEMAX", "0"}}, fic, 2);
  const int large = env.entree("E_POSTTRAIT", {{"E_TAILLEMIN", "10"}}, fic, 3);
  ASSERT_EQ(entree_POSTTRAIT(env.num()), 3) << env.err();
  for (const auto& [e, result] : {std::pair{strict, "3"}, {libre, "1"}, {large, "1"}})
    EXPECT_EQ(env.q("SELECT S_RESULT FROM S_POSTTRAIT WHERE E_ID = " + std::to_string(e)), std::string(result) + "\n");
}

TEST_F(Posttrait, Doublons) {
  const int64_t maintenant = TPS_maintenant();
  const std::string contenu(40, 'c');
  const std::string md5 = env.q("SELECT MD5(REPEAT('c', 40))").substr(0, 32);
  const std::string doublon = formate_texte(texte("Msg_Trt_PostTraite_doublon"), {"2"});
  const std::string ok = texte("Msg_Trt_PostTraite");

  // A day ago: the content went through step 1 successfully, step 2 with a
  // warning.
  TPS_horloge_fixe(maintenant - 86400);
  EXPECT_EQ(controle(env.stocke(contenu), 0, 0, 0, 1)[0], "1");
  EXPECT_EQ(controle(env.stocke(contenu), 0, 41, 0, 2)[0], "3");
  TPS_horloge_fixe(maintenant);

  const int f1 = env.stocke(contenu);
  // Same step within 2 days: a duplicate, reported before being too small.
  EXPECT_EQ(controle(f1, 2, 41, 0, 1), attendu("3", "10800", doublon, f1, md5));
  // Window 0: nothing is a duplicate; the size checks still run.
  const int f2 = env.stocke(contenu);
  EXPECT_EQ(controle(f2, 0, 41, 0, 1)[2], formate_texte(texte("Msg_Trt_PostTraite_taillemin"), {"40", "41"}));
  // Step 2 only ever gave a warning; step 3 never saw it.
  const int f3 = env.stocke(contenu);
  EXPECT_EQ(controle(f3, 2, 0, 0, 2), attendu("1", "0", ok, f3, md5));
  const int f4 = env.stocke(contenu);
  EXPECT_EQ(controle(f4, 2, 0, 0, 3), attendu("1", "0", ok, f4, md5));
  // Three days later the passage of a day ago is out of a 2-day window
  // (the step-2 success of today still counts).
  TPS_horloge_fixe(maintenant + 2 * 86400);
  const int f5 = env.stocke(contenu);
  EXPECT_EQ(controle(f5, 1, 0, 0, 1)[0], "1");
  EXPECT_EQ(controle(env.stocke(contenu), 3, 0, 0, 2)[0], "3");
}

TEST_F(Posttrait, ModeUnEtFichierIllisible) {
  fixe_mode_stockage(1);
  const int fic = env.stocke("abc");
  EXPECT_EQ(controle(fic, 1, 0, 0),
            attendu("1", "0", texte("Msg_Trt_PostTraite"), fic, "900150983cd24fb0d6963f7d28e17f72"));

  fixe_mode_stockage(2);
  const int perdu = env.stocke("xyz");
  const std::string nom = env.q("SELECT FIC_NOM FROM FICHIER WHERE FIC_ID = " + std::to_string(perdu));
  std::string chemin;
  ASSERT_EQ(chemin_fichier_stocke(nom.substr(0, nom.size() - 1), chemin), 0);
  fs::remove(chemin);
  const auto r = controle(perdu, 1, 5, 0);
  EXPECT_EQ(r, attendu("3", "10800", formate_texte(texte("Err_Trt_Fichier"), {chemin}), perdu, "NULL"));
}

}  // namespace
