// A 100 MB file up by FUL and back by FDL against the test bank, with the
// key files and with a SoftHSM2 token (a program of its own: it takes
// minutes under the sanitizers).
#include "ebics_commun.h"

namespace {

using namespace ebxtest;

// 100 MB up by FUL and back by FDL with its receipt, signed with the key
// file, then up again signed by the token.
TEST_F(Transferts, CentMegaOctets) {
  Jeton jeton(abonne);
  initialise();
  const std::string f = fichier("cent.bin", 100u << 20);
  const std::string octets = hubtest::read_file(f);
  ASSERT_EQ(envoi_FUL(f.c_str(), "x", "", 0, err), 0) << err;
  EXPECT_TRUE(televerse(dernier_ful()) == octets);
  a_telecharger("gros", f);
  ASSERT_EQ(envoi_FDL(abonne.f("retour.bin").c_str(), "gros", "", "", "", 0, err), 0) << err;
  EXPECT_TRUE(hubtest::read_file(abonne.f("retour.bin")) == octets);
  EXPECT_EQ(std::count(octets.begin(), octets.end(), '\n') > 0, true);
  fs::remove(abonne.f("retour.bin"));

  const std::string ts = "<Mode pin=\"" + jeton.pin + "\" slot=\"-1\" dll=\"" + MODULE_SOFTHSM + "\">TS</Mode>";
  ASSERT_EQ(Init_Ebics(abonne.config(banque->url(), banque_ca(), "", ts).c_str(), err), 0);
  ASSERT_EQ(creer_signature_TS(1, jeton.pin.c_str(), f.c_str(), err), 0) << err;
  ASSERT_EQ(envoi_FUL(f.c_str(), "x", "", 0, err), 0) << err;
  EXPECT_TRUE(televerse(dernier_ful()) == octets);
}

}  // namespace
