// The link on medium "T": the 2-byte block framing, read and written
// against a socket of the test that speaks the bytes by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "evenement_arret.h"
#include "horodate.h"
#include "modem.h"
#include "tcp.h"

namespace {

class LienTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    MODEM_reinitialise();
    TCP_raz();
    TPS_horloge_sommeil_instantane(true);  // time-outs pass at once
    ecoute_ = TCP_ouvre();
    ASSERT_GE(ecoute_, 0);
    int port = 0;
    ASSERT_EQ(TCP_attend_appel(ecoute_, "127.0.0.1", &port), 0);
    ASSERT_EQ(LIEN_param(LIEN_P_MEDIA, "T"), 0);
    ASSERT_EQ(LIEN_param(LIEN_P_IP, "127.0.0.1"), 0);
    ASSERT_EQ(LIEN_param(LIEN_P_PORT_IP, std::to_string(port).c_str()), 0);
  }
  void TearDown() override {
    MODEM_reinitialise();
    TCP_raz();
    TPS_horloge_reelle();
  }
  void ouvre() {
    ASSERT_EQ(LIEN_ouvre(), 0);
    ASSERT_EQ(TCP_repond_appel_2(ecoute_, &pair_, 50), 0);
  }
  void envoie(const std::string& octets) {
    ASSERT_EQ(TCP_ecrire(pair_, octets.data(), static_cast<int>(octets.size())), 0);
  }
  std::string recoit(int n) {
    std::string s(static_cast<size_t>(n), '\0');
    int lg = n;
    EXPECT_EQ(TCP_lire(pair_, s.data(), &lg, 20, 0), 0);
    s.resize(static_cast<size_t>(lg));
    return s;
  }
  int ecoute_ = -1;
  int pair_ = -1;
};

std::string bloc(const std::string& d) {
  return std::string{static_cast<char>(d.size() >> 8), static_cast<char>(d.size() & 0xFF)} + d;
}

TEST_F(LienTcp, EachWriteIsOneBlockAndTooLongAWriteIsRefused) {
  ouvre();
  const std::string pre(24, 'P');
  ASSERT_EQ(LIEN_ecrire(pre.data(), 24), 0);
  EXPECT_EQ(recoit(26), std::string("\x00\x18", 2) + pre);
  const std::string plein(LIEN_ECRITURE_MAX, 'x');
  ASSERT_EQ(LIEN_ecrire(plein.data(), LIEN_ECRITURE_MAX), 0);
  EXPECT_EQ(recoit(LIEN_ECRITURE_MAX + 2), bloc(plein));
  const std::string trop(LIEN_ECRITURE_MAX + 1, 'x');
  EXPECT_EQ(LIEN_ecrire(trop.data(), LIEN_ECRITURE_MAX + 1), 1);
  EXPECT_EQ(recoit(1), "");  // nothing went out
}

// A block leaves at once, not held back until the previous one is
// acknowledged: the link's socket (the one whose address is the test
// peer's remote end) has TCP_NODELAY.
TEST_F(LienTcp, TheLinkSocketSendsWithoutDelay) {
  ouvre();
  sockaddr_in distant{};
  socklen_t l = sizeof distant;
  ASSERT_EQ(getpeername(TCP_retourne_socket(pair_), reinterpret_cast<sockaddr*>(&distant), &l), 0);
  int trouves = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t la = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 || a.sin_family != AF_INET ||
        a.sin_port != distant.sin_port || fd == TCP_retourne_socket(pair_))
      continue;
    int v = 0;
    socklen_t lv = sizeof v;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &lv), 0);
    EXPECT_NE(v, 0);
    ++trouves;
  }
  EXPECT_EQ(trouves, 1);
}

TEST_F(LienTcp, BlocksAreJoinedAndTheRestKeptForTheNextRead) {
  ouvre();
  envoie(bloc("0123456789") + bloc("abcdefghij"));
  char t[20];
  int n = 15;
  ASSERT_EQ(LIEN_lire(t, &n, 10), 0);
  EXPECT_EQ(std::string(t, static_cast<size_t>(n)), "0123456789abcde");
  n = 20;
  ASSERT_EQ(LIEN_lire(t, &n, 10), 0);
  EXPECT_EQ(std::string(t, static_cast<size_t>(n)), "fghij");
  // Nothing more within the time-out: nothing, and no failure.
  n = 20;
  ASSERT_EQ(LIEN_lire(t, &n, 10), 0);
  EXPECT_EQ(n, 0);
}

TEST_F(LienTcp, BadBlocksFailTheRead) {
  const std::string cas[] = {
      std::string("\x13\x89", 2) + std::string(5001, 'a'),  // announced 5001
      std::string("\x00\x00", 2),                           // empty block
      std::string("\x00", 1),                               // one length byte only
      std::string("\x00\x0A", 2) + "abc",                   // shorter than announced
  };
  for (const std::string& c : cas) {
    ouvre();
    envoie(c);
    char t[6000];
    int n = 10;
    EXPECT_EQ(LIEN_lire(t, &n, 10), 1) << c.size();
    int32_t code = 0;
    LIEN_erreur(&code);
    EXPECT_EQ(code, LIEN_ERR_LECTURE);
    LIEN_ferme();
    TCP_ferme(pair_);
  }
  // The longest block is accepted.
  ouvre();
  envoie(bloc(std::string(LIEN_BLOC_MAX, 'z')));
  std::string t(LIEN_BLOC_MAX, '\0');
  int n = LIEN_BLOC_MAX;
  EXPECT_EQ(LIEN_lire(t.data(), &n, 10), 0);
  EXPECT_EQ(n, LIEN_BLOC_MAX);
}

TEST_F(LienTcp, ATransparentSettingCarriesTheBytesAsTheyAre) {
  ASSERT_EQ(LIEN_param(LIEN_P_TRANSPARENT, "O"), 0);
  ouvre();
  ASSERT_EQ(LIEN_ecrire("ABCD", 4), 0);
  EXPECT_EQ(recoit(4), "ABCD");
  envoie(std::string("\x00\x02xy", 4));
  char t[8];
  int n = 8;
  ASSERT_EQ(LIEN_lire(t, &n, 10), 0);
  EXPECT_EQ(std::string(t, static_cast<size_t>(n)), std::string("\x00\x02xy", 4));
}

TEST_F(LienTcp, DrainingDropsWhatCameAndAClosedPeerFailsIt) {
  ouvre();
  envoie(bloc("reste") + bloc("encore"));
  char t[2];
  int n = 2;
  ASSERT_EQ(LIEN_lire(t, &n, 10), 0);
  EXPECT_EQ(LIEN_purge(10), 0);
  n = 2;
  ASSERT_EQ(LIEN_lire(t, &n, 10), 0);
  EXPECT_EQ(n, 0);
  TCP_ferme(pair_);
  EXPECT_EQ(LIEN_purge(10), 1);
  EXPECT_FALSE(LIEN_arret());  // the line failed, no stop was asked
}

// The program's stop event, as the service layer publishes it.
using Arret = hubtest::EvenementArret;

// A peer that keeps silent: a wait of 30 s gives way to a stop asked during
// it and fails, which LIEN_arret tells from a time-out (no failure). A
// read that the bytes already there fill is still given them.
TEST_F(LienTcp, AStopEndsTheWaitOnASilentPeer) {
  using namespace std::chrono_literals;
  TPS_horloge_reelle();
  const struct {
    const char* nom;
    const char* transparent;
    bool purge;
  } cas[] = {{"blocs", "", false}, {"transparent", "O", false}, {"purge", "", true}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    ASSERT_EQ(LIEN_param(LIEN_P_TRANSPARENT, c.transparent), 0);
    ouvre();
    Arret arret;
    char t[4];
    int n = c.purge ? 0 : 4;
    EXPECT_EQ(c.purge ? LIEN_purge(2) : LIEN_lire(t, &n, 2), 0);
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(LIEN_arret());
    std::thread arreteur([&] {
      std::this_thread::sleep_for(300ms);
      arret.demande();
    });
    const auto debut = std::chrono::steady_clock::now();
    n = 4;
    EXPECT_EQ(c.purge ? LIEN_purge(300) : LIEN_lire(t, &n, 300), 1);
    arreteur.join();
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 10s);
    EXPECT_TRUE(LIEN_arret());
    if (!c.purge) {
      envoie(c.transparent[0] == 'O' ? "ok" : bloc("ok"));
      std::this_thread::sleep_for(100ms);
      n = 2;
      ASSERT_EQ(LIEN_lire(t, &n, 300), 0);
      EXPECT_EQ(std::string(t, static_cast<size_t>(n)), "ok");
    }
    LIEN_ferme();
    TCP_ferme(pair_);
  }
  // On the clock of the tests, a stop asked before the wait.
  TPS_horloge_sommeil_instantane(true);
  ouvre();
  Arret arret;
  arret.demande();
  char t[4];
  int n = 4;
  EXPECT_EQ(LIEN_lire(t, &n, 300), 1);
  EXPECT_TRUE(LIEN_arret());
}

TEST_F(LienTcp, ANoOneListeningPortFailsTheOpening) {
  TCP_ferme(ecoute_);
  EXPECT_EQ(LIEN_ouvre(), 1);
  int32_t code = 0;
  LIEN_erreur(&code);
  EXPECT_EQ(code, LIEN_ERR_TCP);
  EXPECT_EQ(LIEN_ecrire("x", 1), 1);  // closed again
}

}  // namespace
