// One FPDU read from the link: an FPDU split over blocks, one that is
// only waited for when a byte is there, and the header checks.
#include <gtest/gtest.h>

#include <string>

#include "horodate.h"
#include "modem.h"
#include "tcp.h"
#include "zqet5_interne.h"

namespace {

class Fpdu : public ::testing::Test {
 protected:
  void SetUp() override {
    zqet5_reinitialise();
    TCP_raz();
    TPS_horloge_sommeil_instantane(true);
    ecoute_ = TCP_ouvre();
    int port = 0;
    ASSERT_EQ(TCP_attend_appel(ecoute_, "127.0.0.1", &port), 0);
    ASSERT_EQ(LIEN_param(LIEN_P_MEDIA, "T"), 0);
    ASSERT_EQ(LIEN_param(LIEN_P_IP, "127.0.0.1"), 0);
    ASSERT_EQ(LIEN_param(LIEN_P_PORT_IP, std::to_string(port).c_str()), 0);
    ASSERT_EQ(LIEN_ouvre(), 0);
    ASSERT_EQ(TCP_repond_appel_2(ecoute_, &pair_, 50), 0);
  }
  void TearDown() override {
    zqet5_reinitialise();
    TCP_raz();
    TPS_horloge_reelle();
  }
  void envoie(const std::string& d) {
    std::string b = std::string{static_cast<char>(d.size() >> 8), static_cast<char>(d.size() & 0xFF)} + d;
    ASSERT_EQ(TCP_ecrire(pair_, b.data(), static_cast<int>(b.size())), 0);
  }
  int ecoute_ = -1;
  int pair_ = -1;
};

TEST_F(Fpdu, AnFpduSplitOverBlocksIsReadWhenItsFirstByteIsThere) {
  bool rien = false;
  EXPECT_EQ(fpdu_recoit_si_present(&rien), 1);
  EXPECT_TRUE(rien);
  zqet5().reglages.controle = PESIT_CONTROLE_CRC16;
  ParametrePI l[] = {pesit_pi_entier(6, 2, 1), {}};
  const std::string f = pesit_encode(l, PESIT_ACONNECT, 2, 7, PESIT_CONTROLE_CRC16);
  envoie(f.substr(0, 3));
  envoie(f.substr(3));
  ASSERT_EQ(fpdu_recoit_si_present(&rien), 0);
  EXPECT_FALSE(rien);
  EXPECT_EQ(zqet5().recu, f);
  uint16_t code = 0;
  ASSERT_EQ(fpdu_traite(&code), 0);
  EXPECT_EQ(code, PESIT_ACONNECT);
  EXPECT_EQ(zqet5().id_serveur, 7);
  EXPECT_EQ(zqet5().recu.size(), f.size() - 2);  // check bytes dropped
}

TEST_F(Fpdu, HeaderChecks) {
  struct Cas {
    uint16_t code;
    uint8_t destination, source;
    int resultat;
    std::string message;
  } cas[] = {
      {PESIT_ACONNECT, 3, 5, 4908, "Erreur id serveur-demandeur : Identifiant demandeur nok"},
      {PESIT_ACONNECT, 2, 0, 4908, "Erreur id serveur-demandeur : Identifiant serveur nul"},
      {PESIT_ACK_SELECT, 2, 1, 4908, "Erreur id serveur-demandeur : Octet 6 non nul"},
      {PESIT_DTF, 2, 4, 0, ""},  // the article count of a DTF
      {PESIT_ABORT, 9, 9, 0, ""},
      {0x0043, 2, 0, 4903, "Fpdu recue inconnue : 43"},
      {0xC007, 2, 0, 4903, "Fpdu recue inconnue : C007"},
  };
  for (const Cas& c : cas) {
    raz_erreur();
    ParametrePI l[] = {pesit_pi(2, "\x03\x01\x37", 3), {}};
    envoie(pesit_encode(l, c.code, c.destination, c.source, 0));
    ASSERT_EQ(fpdu_recoit(), 0);
    uint16_t code = 0;
    EXPECT_EQ(fpdu_traite(&code), c.resultat == 0 ? 0 : 1) << c.code;
    EXPECT_EQ(zqet5().erreur.resultat, c.resultat) << c.code;
    EXPECT_EQ(zqet5().erreur.message.substr(0, c.message.size()), c.message);
  }
}

}  // namespace
