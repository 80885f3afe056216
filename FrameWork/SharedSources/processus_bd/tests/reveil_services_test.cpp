// Wake-ups between services: a box opened by one process, woken by
// another, only by the same user, never a busy wait.
#include "reveil_services.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "config.h"
#include "horodate.h"
#include "testsupport.h"

namespace {

using horloge = std::chrono::steady_clock;

// A box name of this test program alone (tests of other programs may run
// beside it).
std::string service(const char* nom) { return std::string(nom) + "-" + std::to_string(getpid()); }

double secondes_depuis(horloge::time_point t) {
  return std::chrono::duration<double>(horloge::now() - t).count();
}

class Reveil : public ::testing::Test {
 protected:
  void TearDown() override {
    ferme_reveil();
    TPS_horloge_reelle();
  }
};

TEST_F(Reveil, UnAutreProcessusReveilleLaBoite) {
  const std::string nom = service("moteur");
  ASSERT_TRUE(ouvre_reveil(nom));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    usleep(200 * 1000);
    reveille(nom);
    _exit(0);
  }
  const auto t = horloge::now();
  EXPECT_TRUE(attend_reveil(30000));
  EXPECT_LT(secondes_depuis(t), 20.0);  // woken, not timed out
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // Nothing more came: the wait runs to its end.
  EXPECT_FALSE(attend_reveil(50));
}

TEST_F(Reveil, LesReveilsEnAttenteComptentPourUn) {
  const std::string nom = service("orchestrateur");
  ASSERT_TRUE(ouvre_reveil(nom));
  for (int i = 0; i < 100; ++i) reveille(nom);
  EXPECT_TRUE(attend_reveil(1000));
  // All taken by the first wait: the next one sleeps instead of spinning.
  const auto t = horloge::now();
  EXPECT_FALSE(attend_reveil(100));
  EXPECT_GE(secondes_depuis(t), 0.09);
}

TEST_F(Reveil, UnNomNeSOuvreQuUneFois) {
  const std::string nom = service("double");
  ASSERT_TRUE(ouvre_reveil(nom));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(ouvre_reveil(nom) ? 1 : 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a second box took the same name";
}

// Another user's process (here root's child turned into nobody) wakes no one.
TEST_F(Reveil, UnAutreUtilisateurNeReveillePas) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  const std::string nom = service("prive");
  ASSERT_TRUE(ouvre_reveil(nom));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    for (int i = 0; i < 10; ++i) reveille(nom);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_FALSE(attend_reveil(200));
}

// Without a box, or with the test clock's instant sleeps, a wait is the
// clock's sleep.
TEST_F(Reveil, SansBoiteLeSommeilDeLHorloge) {
  TPS_horloge_sommeil_instantane(true);
  const int64_t avant = TPS_monotone_ms();
  EXPECT_FALSE(attend_reveil(5000));
  EXPECT_GE(TPS_monotone_ms() - avant, 5000);
  ASSERT_TRUE(ouvre_reveil(service("horloge")));
  reveille(service("horloge"));
  EXPECT_FALSE(attend_reveil(5000));  // the clock's sleep, not the box
  EXPECT_GE(TPS_monotone_ms() - avant, 10000);
}

// The services of one database share names, whichever account they use;
// another database has others.
TEST(NomReveil, SelonLaBase) {
  hubtest::TempDir dir{"reveil"};
  auto nom_avec = [&](const std::string& url) {
    const auto cnf = dir / "service.cnf";
    hubtest::write_file(cnf, "[General]\r\nRepLog=" + dir.path().string() + "\r\nRepBin=" + dir.path().string() +
                                 "\r\nRepTmp=" + dir.path().string() + "\r\nUrlBase=" + url + "\r\n");
    EXPECT_EQ(lit_config(cnf.string()), 0);
    return nom_boite_reveil("vuvido");
  };
  const std::string a = nom_avec("mysql:u/p@h:hub:3306");
  EXPECT_EQ(a[0], '\0');
  EXPECT_NE(a.find("vuvido"), std::string::npos);
  EXPECT_EQ(nom_avec("mysql:autre/mdp@h:hub:3306"), a);
  EXPECT_NE(nom_avec("mysql:u/p@h:hub2:3306"), a);
  EXPECT_NE(nom_avec("mysql:u/p@h2:hub:3306"), a);
  EXPECT_EQ(reveil_moteur(2), "zivuze-2");
  reset_config();
}

}  // namespace
