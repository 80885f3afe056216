#include <gtest/gtest.h>

#include <string>

#include "zqet5_interne.h"

namespace {

class Erreurs : public ::testing::Test {
 protected:
  void SetUp() override { zqet5_reinitialise(); }
  void TearDown() override { zqet5_reinitialise(); }
  const ErreurZqet5& e() { return zqet5().erreur; }
};

TEST_F(Erreurs, MessagesOfTheCodeTables) {
  struct Cas {
    int code;
    int pi;
    std::string complement;
    std::string message;
    int diagnostic;
  } cas[] = {
      {4905, 6, "", "Pi absent - PI obligatoire absent ou PI illicite (318) - PI 6 absent", 318},
      {4906, 12, "", "Pi incorrect - PI obligatoire absent ou PI illicite (318) - PI 12 incorrect", 318},
      {4901, 0, "",
       "Lgr entete fpdu recue nok - Erreur de protocole PeSIT distant (311) - LGR ENTETE FPDU RECUE NOK",
       311},
      {9107, 0, "",
       "Erreur introduction carte - Erreur Autre (399) - Mauvaise carte (7)", 399},
      {5490, 0, "", "Lg accred. chiffrement serveur nok - Incompatibilite premiere accred. PI77 (490)",
       490},
      {5305, 0, "", "Erreur non referencee - Erreur Autre (399)", 399},
      {5610, 0, "", "Erreur non referencee - Erreur Autre (399) - Carte hors tension (10)", 399},
      {201, 0, "", "Erreur de param\xE9tres - Erreur Autre (399)", 399},
      {2891, 0, "", "Recep : Tempo ecoulee - Echeance de la temporisation (317)", 317},
  };
  for (const Cas& c : cas) {
    raz_erreur();
    pose_erreur(c.code, c.pi, c.complement);
    EXPECT_EQ(e().message, c.message) << c.code;
    EXPECT_EQ(e().diagnostic, c.diagnostic) << c.code;
    EXPECT_EQ(e().resultat, c.code);
  }
}

TEST_F(Erreurs, UnknownAndUnexpectedFpduCarryTheirCodeInHexadecimal) {
  pose_erreur_fpdu(4903, 0xC0AB);
  EXPECT_EQ(e().message,
            "Fpdu recue inconnue : C0AB - Erreur de protocole PeSIT distant (311) - "
            "FPDU RECUE INCONNUE : C0AB");
  EXPECT_EQ(e().complement, COMPLEMENT_TEXTE);
  EXPECT_EQ(e().complement_texte, "FPDU RECUE INCONNUE : C0AB");
}

TEST_F(Erreurs, RefusalsReceivedKeepTheServersDiagnosticAndComplement) {
  ParametrePI pi2 = pesit_pi(2, "\x03\x01\x3C", 3);  // 316
  pose_diagnostic_recu(pi2, nullptr);
  pose_erreur(3001);
  EXPECT_EQ(e().message, "Abort recu - Connexion rompue (Administrateur) (316)");
  EXPECT_EQ(e().resultat, 3001);

  // 318 naming PI 4 as absent.
  ParametrePI pi318 = pesit_pi(2, "\x03\x01\x3E", 3);
  ParametrePI pi29 = pesit_pi(29, "\x01\x04\x01texte", 8);
  pose_diagnostic_recu(pi318, &pi29);
  pose_erreur(3004);
  EXPECT_EQ(e().message,
            "F-Connect refusee - PI obligatoire absent ou PI illicite (318) - PI 4 absent");

  // Any other code: PI 29 is a text; 310, 321 and 322 ignore it.
  ParametrePI pi304 = pesit_pi(2, "\x03\x01\x30", 3);
  ParametrePI texte = pesit_pi_texte(29, "Client inconnu");
  pose_diagnostic_recu(pi304, &texte);
  pose_erreur(3004);
  EXPECT_EQ(e().message,
            "F-Connect refusee - Identification demandeur non autorise (304) - Client inconnu");
  ParametrePI pi322 = pesit_pi(2, "\x03\x01\x42", 3);
  pose_diagnostic_recu(pi322, &texte);
  pose_erreur(3004);
  EXPECT_EQ(e().message, "F-Connect refusee - Rappeler ulterieurement (322)");
}

TEST_F(Erreurs, ClearingKeepsTheMessage) {
  pose_erreur(4910);
  efface_erreur();
  EXPECT_EQ(e().resultat, 0);
  EXPECT_EQ(e().diagnostic, 0);
  EXPECT_EQ(e().message, "Echec negociation fen sync - Echec de negociation SYNC (307)");
}

TEST_F(Erreurs, TablesHoldEveryRow) {
  EXPECT_STREQ(zqet5_ligne_code(1208).texte, "Article trop grand (point de sync)");
  EXPECT_EQ(zqet5_ligne_code(1208).diagnostic, 220);
  EXPECT_EQ(zqet5_ligne_code(4908).complement, COMPLEMENT_TEXTE);
  EXPECT_STREQ(zqet5_ligne_code(12345).texte, "Erreur non referencee");
}

}  // namespace
