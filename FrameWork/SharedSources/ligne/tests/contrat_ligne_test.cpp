// The call frame, refusals and settings checks shared by the line libraries.
#include <gtest/gtest.h>

#include <string>

#include "contrat_ligne.h"
#include "modem.h"
#include "testsupport.h"
#include "trace.h"

namespace {

class ContratLigne : public testing::Test {
 protected:
  void SetUp() override { TRACE_ouvre((dir_.path() / "trace").c_str()); }
  void TearDown() override {
    TRACE_ouvre(nullptr);
    MODEM_reinitialise();
  }
  std::string trace() const { return hubtest::read_file(dir_.path() / "trace"); }
  hubtest::TempDir dir_{"contratligne"};
  char libelle_[LIGNE_TAILLE_LIBELLE] = "ancien";
};

TEST_F(ContratLigne, FrameResultLibelleAndFinalValue) {
  {
    AppelLigne a("OP_envoie", libelle_);
    EXPECT_STREQ(libelle_, "");
    a.valeur_finale("*Nombre d'articles", 3);
    a.echec(83, "Emission", "Limite de tentatives atteinte");
  }
  EXPECT_STREQ(libelle_, "Emission - Limite de tentatives atteinte");
  const std::string t = trace();
  const size_t entree = t.find("ENTREE - OP_envoie"), code = t.find("*Code retour : 83"),
               lib = t.find("*Libelle"), nombre = t.find("*Nombre d'articles : 3"),
               sortie = t.find("SORTIE - OP_envoie");
  EXPECT_TRUE(entree < code && code < lib && lib < nombre && nombre < sortie) << t;
}

TEST_F(ContratLigne, SettingsAreCheckedInOrderAndStored) {
  EXPECT_EQ(LIGNE_param_portserie("OP_param_portserie", "COM1", "9600", 2, 0, libelle_), 201);
  EXPECT_STREQ(libelle_, "Contr\xF4le de flux incorrect - 2");
  EXPECT_EQ(LIGNE_param_modem("OP_param_modem", "AT", "", "", "", std::string(61, 'A').c_str(), "OK",
                              "NO", 30, libelle_),
            201);
  EXPECT_EQ(std::string(libelle_), "Chaine de commande 5 incorrecte - " + std::string(61, 'A'));
  {
    AppelLigne a("OP_param_pad", libelle_);
    EXPECT_EQ(LIGNE_verifie_pad(a, "", "", 0, 5, 30), 0);
  }
  {
    AppelLigne a("OP_param_pad", libelle_);
    EXPECT_EQ(LIGNE_verifie_pad(a, "", "", 3, 5, 0), 201);
  }
  EXPECT_STREQ(libelle_, "Flag Pad en mode transparent incorrect - 3");
  {
    AppelLigne a("OP_connecte", libelle_);
    EXPECT_EQ(LIGNE_verifie_appel(a, "01 23", "", "", ""), 0);
    EXPECT_EQ(LIGNE_verifie_appel(a, "0123", std::string(51, '1').c_str(), "", ""), 201);
  }
  EXPECT_EQ(std::string(libelle_), "Num\xE9ro X25 incorrect - " + std::string(51, '1'));
}

TEST_F(ContratLigne, ALibelleIsCutToTheLibrarysOwnBuffer) {
  char court[16];
  EXPECT_EQ(LIGNE_param_portserie("OP_param_portserie", "COM1", "9600", 2, 0, court, sizeof court), 201);
  EXPECT_STREQ(court, "Contr\xF4le de flu");
}

TEST_F(ContratLigne, InitialiseHandsOutTheTableAndVersion) {
  FonctionProtocole table[] = {{"OP_x", nullptr}, {nullptr, nullptr}};
  FonctionProtocole* sortie = nullptr;
  char version[LIB_TAILLE_VERSION] = {};
  std::string fichier = (dir_.path() / "init").string();
  LIGNE_initialise("OP_initialise", table, &sortie, fichier.data(), version, "1.0");
  EXPECT_EQ(sortie, table);
  EXPECT_STREQ(version, "1.0");
  EXPECT_NE(hubtest::read_file(dir_.path() / "init").find("*Version (3) : 1.0"), std::string::npos);
}

}  // namespace
