// The web-service call through the embedded interpreter.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "python_ws.h"
#include "serveur_http.h"
#include "testsupport.h"

using namespace vuvidotest;

namespace {

int64_t ms_depuis(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// Each test starts without an interpreter and with the call counter at 0,
// whatever ran before it in the same process.
class AppelUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    fin_python();
    reset_appels_url();
  }
  void TearDown() override { fin_python(); }
};

}  // namespace

TEST_F(AppelUrl, AdresseTransmiseTelleQuelle) {
  ServeurHttp serveur(false);
  hubtest::TempDir dir("vuvido-py");
  const std::string temoin = (dir / "temoin").string();
  ASSERT_EQ(init_python(), 0);
  // Quotes and code in the address: a value, never a piece of the script.
  const std::string chemin = "/ws?a='x\"y'&b=%41');open('" + temoin + "','w').write('z');('";
  appel_url(serveur.url(chemin).c_str());
  ASSERT_TRUE(attend_appel_url(20000));
  ASSERT_EQ(serveur.requetes().size(), 1u);
  EXPECT_EQ(serveur.requetes()[0], "GET " + chemin + " HTTP/1.1");
  EXPECT_FALSE(std::filesystem::exists(temoin));
  // Addresses that cannot be called are ignored.
  appel_url("commun");
  ASSERT_TRUE(attend_appel_url(20000));
  appel_url("http://127.0.0.1:1/refuse");
  ASSERT_TRUE(attend_appel_url(20000));
  appel_url(serveur.url("/encore").c_str());
  ASSERT_TRUE(attend_appel_url(20000));
  EXPECT_EQ(serveur.requetes().size(), 2u);
  fin_python();
}

TEST_F(AppelUrl, UnServeurMuetNeRetientPasLaPasse) {
  ServeurHttp muet(true);
  ASSERT_EQ(init_python(), 0);
  fixe_delai_appel_url(30);
  const auto t0 = std::chrono::steady_clock::now();
  appel_url(muet.url("/ws").c_str());
  EXPECT_LT(ms_depuis(t0), 200);
  for (int i = 0; i < 200 && muet.connexions() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(muet.connexions(), 1);
  // While the first one waits, another call is not started.
  appel_url(muet.url("/ws").c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(muet.connexions(), 1);
  EXPECT_EQ(nb_appels_url(), 2);
  EXPECT_FALSE(attend_appel_url(0));
  // The stop does not wait for the server either.
  const auto t1 = std::chrono::steady_clock::now();
  fin_python();
  EXPECT_LT(ms_depuis(t1), 3000);
  // The interpreter left to the call is still usable by a restart.
  EXPECT_EQ(init_python(), 0);
}

TEST_F(AppelUrl, SansInterpreteurRienNePart) {
  ServeurHttp serveur(false);
  appel_url(serveur.url("/ws").c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(serveur.connexions(), 0);
  EXPECT_EQ(nb_appels_url(), 1);
}
