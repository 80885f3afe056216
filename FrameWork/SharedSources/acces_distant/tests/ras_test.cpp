#include "ras.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config.h"
#include "testsupport.h"
#include "vavivov.h"

namespace {

// Stand-ins for pon and poff that write their arguments (and the options
// file they are given, with its mode) to a journal.
constexpr const char* PON = R"(#!/bin/sh
echo "pon $*" >> "$RAS_JOURNAL"
prev=""
for a in "$@"; do
  if [ "$prev" = file ]; then stat -c 'mode %a' "$a" >> "$RAS_JOURNAL"; cat "$a" >> "$RAS_JOURNAL"; fi
  prev="$a"
done
exit ${RAS_CODE_PON:-0}
)";
constexpr const char* POFF = R"(#!/bin/sh
echo "poff $*" >> "$RAS_JOURNAL"
exit 0
)";

class Ras : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ReinitialiseLocalisation();
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
  }
  void SetUp() override {
    RAS_reinitialise();
    for (auto [nom, texte] : {std::pair{"pon", PON}, std::pair{"poff", POFF}}) {
      hubtest::write_file(dir_ / nom, texte);
      chmod((dir_ / nom).c_str(), 0755);
    }
    RAS_outils((dir_ / "pon").c_str(), (dir_ / "poff").c_str());
    setenv("RAS_JOURNAL", (dir_ / "journal").c_str(), 1);
    unsetenv("RAS_CODE_PON");
    fixe_fichier_err((dir_ / "prog.err").string());
  }
  void TearDown() override {
    RAS_reinitialise();
    unsetenv("RAS_JOURNAL");
    unsetenv("RAS_CODE_PON");
    reset_config();
  }
  std::string journal() const { return hubtest::read_file(dir_ / "journal"); }
  std::string log() const { return hubtest::read_file(dir_ / "prog.err"); }
  hubtest::TempDir dir_{"rastest"};
};

TEST_F(Ras, WithoutPppDialUpIsNotAvailable) {
  RAS_outils((dir_ / "absent").c_str(), (dir_ / "poff").c_str());
  EXPECT_EQ(RAS_charge(), -1);
  EXPECT_EQ(RAS_appelle("agence", "u", "p"), -1);
  EXPECT_EQ(RAS_raccroche(), -1);
  EXPECT_NE(log().find(TexteLocal("Err_Ras_Indisponible")), std::string::npos);
  EXPECT_EQ(journal(), "");
}

TEST_F(Ras, DialsWithTheLoginInAPrivateFileAndHangsUp) {
  ASSERT_EQ(RAS_appelle("agence-1", "bob", "mot \"de\" pa\\sse"), 0) << log();
  const std::string j = journal();
  const std::string debut = "pon agence-1 updetach file ";
  ASSERT_EQ(j.substr(0, debut.size()), debut) << j;
  const std::string fichier = j.substr(debut.size(), j.find('\n') - debut.size());
  EXPECT_EQ(j.substr(j.find('\n') + 1),
            "mode 600\nuser \"bob\"\npassword \"mot \\\"de\\\" pa\\\\sse\"\n");
  EXPECT_FALSE(std::filesystem::exists(fichier));  // removed once pppd has read it

  // One connection at a time: no second dial.
  EXPECT_EQ(RAS_appelle("agence-2", "", ""), -1);
  EXPECT_EQ(journal(), j);
  EXPECT_EQ(RAS_raccroche(), 0);
  EXPECT_EQ(journal(), j + "poff agence-1\n");
  EXPECT_EQ(RAS_raccroche(), -1);

  // Without a login, no options file at all.
  ASSERT_EQ(RAS_appelle("agence-2", "", ""), 0);
  EXPECT_NE(journal().find("pon agence-2 updetach\n"), std::string::npos);
}

TEST_F(Ras, FailedCallIsTakenDown) {
  setenv("RAS_CODE_PON", "1", 1);
  EXPECT_EQ(RAS_appelle("agence", "", ""), -1);
  EXPECT_EQ(journal(), "pon agence updetach\npoff agence\n");
  char attendu[256];
  std::snprintf(attendu, sizeof attendu, TexteLocal("Err_Ras_Appel"), "agence");
  EXPECT_NE(log().find(attendu), std::string::npos);
  EXPECT_EQ(RAS_raccroche(), -1);
}

TEST_F(Ras, EntryNamesAndLoginsThatCannotBePassedAreRefused) {
  for (const char* entree : {"../etc/x", "-x", "a b", "", ".cache", "a;rm"})
    EXPECT_EQ(RAS_appelle(entree, "", ""), -1) << entree;
  EXPECT_EQ(RAS_appelle("agence", "u", "ligne\nlink"), -1);
  EXPECT_EQ(journal(), "");
}

}  // namespace
