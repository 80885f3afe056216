#include "vpn.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bibliotheque.h"
#include "horodate.h"
#include "testsupport.h"
#include "trace.h"
#include "vavivov.h"

namespace {

class Vpn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ReinitialiseLocalisation();
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
  }
  void SetUp() override {
    LIB_reinitialise();
    VPN_reinitialise();
    ASSERT_EQ(LIB_repertoire(VPN_ESSAI_DIR), 0);
    setenv("VPN_ESSAI_JOURNAL", (dir_ / "journal").c_str(), 1);
    setenv("VPN_ESSAI_SCENARIO", "ok", 1);
    TRACE_ouvre((dir_ / "trace.dbg").c_str());
    TPS_horloge_sommeil_instantane(true);
    TPS_horloge_sur_sommeil([this](int64_t ms) { sommeils_.push_back(ms); });
  }
  void TearDown() override {
    VPN_reinitialise();
    LIB_reinitialise();
    TRACE_ouvre("");
    TPS_horloge_sur_sommeil(nullptr);
    TPS_horloge_reelle();
    unsetenv("VPN_ESSAI_JOURNAL");
    unsetenv("VPN_ESSAI_SCENARIO");
  }
  std::string journal() const { return hubtest::read_file(dir_ / "journal"); }
  std::string trace() const { return hubtest::read_file(dir_ / "trace.dbg"); }
  static bool charge(const std::string& repertoire) {
    void* h = dlopen((repertoire + "/vpnapi.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
  }
  hubtest::TempDir dir_{"vpntest"};
  std::vector<int64_t> sommeils_;
};

TEST_F(Vpn, TunnelComesUpWithCredentialsAndGoesDown) {
  char erreur[256] = "x";
  ASSERT_EQ(VPN_appelle("Profil Paris", "alice", "s3cret", erreur, sizeof erreur, 1), 0)
      << erreur << trace();
  EXPECT_STREQ(erreur, "");
  EXPECT_EQ(journal(),
            "vpn_api_init 65536\n"
            "vpn_channel_init 6\n"
            "vpn_connect canal Profil Paris\n"
            "vpn_process_events\n"
            "vpn_auth_set_attribute 2 alice\n"
            "vpn_auth_set_attribute 4 s3cret\n"
            "vpn_auth_respond demande\n"
            "vpn_process_events\n"
            "vpn_get_stats 2\n"
            "vpn_process_events\n"
            "vpn_acknowledge_banner 1\n");
  EXPECT_EQ(VPN_deconnecte(), 0);
  EXPECT_NE(journal().find("vpn_acknowledge_banner 1\nvpn_disconnect\n"
                           "vpn_channel_destroy canal\nvpn_api_destroy\n"),
            std::string::npos);
  EXPECT_EQ(sommeils_, std::vector<int64_t>{4000});
  EXPECT_EQ(trace().find("s3cret"), std::string::npos);
  // The library stays loaded for the process and serves the next tunnel.
  EXPECT_EQ(VPN_charge(), 1);
  setenv("VPN_ESSAI_SCENARIO", "ok_sans_banniere", 1);
  EXPECT_EQ(VPN_appelle("P2", "bob", "pw", erreur, sizeof erreur, 1), 0) << trace();
  EXPECT_EQ(journal().find("vpn_acknowledge_banner 1", journal().find("P2")), std::string::npos);
}

TEST_F(Vpn, WithoutWaitReturnsOnceTheConnectionIsAsked) {
  char erreur[256];
  ASSERT_EQ(VPN_appelle("Profil", "u", "p", erreur, sizeof erreur, 0), 0);
  EXPECT_EQ(journal().find("vpn_process_events"), std::string::npos);
  EXPECT_EQ(VPN_deconnecte(), 0);
}

struct CasVpn {
  const char* scenario;
  bool erreur_init;        // "Erreur Init VPN." rather than Err_Vpn_Err
  const char* trace;       // what the trace must show
  const char* fin;         // how the journal ends: what was released
};

class EchecVpn : public Vpn, public ::testing::WithParamInterface<CasVpn> {};

TEST_P(EchecVpn, FailsAndReleasesTheChannel) {
  const CasVpn& c = GetParam();
  setenv("VPN_ESSAI_SCENARIO", c.scenario, 1);
  char erreur[256] = "";
  EXPECT_EQ(VPN_appelle("Profil", "alice", "s3cret", erreur, sizeof erreur, 1), -1);
  EXPECT_STREQ(erreur, c.erreur_init ? "Erreur Init VPN." : TexteLocal("Err_Vpn_Err"));
  const std::string t = trace();
  EXPECT_NE(t.find(c.trace), std::string::npos) << t;
  const std::string j = journal();
  const std::string fin = c.fin;
  ASSERT_GE(j.size(), fin.size()) << j;
  EXPECT_EQ(j.substr(j.size() - fin.size()), fin) << j;
  EXPECT_EQ(t.find("s3cret"), std::string::npos);
}

constexpr const char* LIBERE = "vpn_channel_destroy canal\nvpn_api_destroy\n";

INSTANTIATE_TEST_SUITE_P(
    Scenarios, EchecVpn,
    ::testing::Values(
        CasVpn{"refus_init", true, "vpn_api_init_return_code : 5",
               "vpn_api_init 65536\nvpn_api_destroy\n"},
        CasVpn{"refus_canal", true, "vpn_channel_init_return_code : 6",
               "vpn_channel_init 6\nvpn_api_destroy\n"},
        CasVpn{"sans_auth", true, "Erreur msgtypes & VPN_MSGTYPE_AUTH", LIBERE},
        CasVpn{"refus_connect", false, "Erreur vpn_connect_ptr", LIBERE},
        CasVpn{"erreur", false, "refus du serveur", LIBERE},
        CasVpn{"inactif", false, "VPN_STATE_IDLE", LIBERE},
        CasVpn{"echec_events", false, "Erreur vpn_process_events_ptr", LIBERE},
        CasVpn{"arret", false, "continue_process_loop = FALSE", LIBERE},
        CasVpn{"refus_auth", false, "Erreur vpn_auth_set_attribute_ptr", LIBERE}),
    [](const ::testing::TestParamInfo<CasVpn>& i) { return std::string(i.param.scenario); });

TEST_F(Vpn, FailedDisconnectionIsNotedAndTheChannelStillReleased) {
  setenv("VPN_ESSAI_SCENARIO", "refus_deconnexion", 1);
  char erreur[256];
  ASSERT_EQ(VPN_appelle("Profil", "u", "p", erreur, sizeof erreur, 1), 0);
  EXPECT_EQ(VPN_deconnecte(), 0);
  EXPECT_NE(trace().find(TexteLocal("Err_Vpn_Deconnecte")), std::string::npos);
  EXPECT_TRUE(sommeils_.empty());
  const std::string j = journal();
  EXPECT_EQ(j.substr(j.size() - std::string(LIBERE).size()), LIBERE);
}

TEST_F(Vpn, MissingLibraryLeavesNothingLoaded) {
  EXPECT_EQ(VPN_deconnecte(), -1);  // never loaded
  ASSERT_EQ(LIB_repertoire(dir_.str().c_str()), 0);
  char erreur[256];
  EXPECT_EQ(VPN_appelle("Profil", "u", "p", erreur, sizeof erreur, 1), -1);
  EXPECT_STREQ(erreur, TexteLocal("Err_Vpn_Err"));
  EXPECT_NE(trace().find("initialise_vpn - Erreur chargement librairie"), std::string::npos);
  EXPECT_EQ(VPN_charge(), 0);
  EXPECT_EQ(VPN_deconnecte(), -1);

  // A library without one of the entry points is unloaded again.
  ASSERT_EQ(LIB_repertoire(VPN_INCOMPLET_DIR), 0);
  EXPECT_EQ(VPN_appelle("Profil", "u", "p", erreur, sizeof erreur, 1), -1);
  EXPECT_STREQ(erreur, TexteLocal("Err_Vpn_Err"));
  EXPECT_NE(trace().find("Erreur chargement pointeur fonction"), std::string::npos);
  EXPECT_NE(trace().find("vpn_auth_set_attribute"), std::string::npos);
  EXPECT_EQ(VPN_charge(), 0);
  EXPECT_FALSE(charge(VPN_INCOMPLET_DIR));
  EXPECT_EQ(journal(), "");  // nothing of it was called
}

}  // namespace
