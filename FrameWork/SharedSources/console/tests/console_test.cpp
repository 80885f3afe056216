// The console frame through a real program on it (console_essai), run under
// a name and folder of the test's own, with its .cnf beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(tmp_);
    fs::create_directories(log_);
    fs::create_directories(cwd_);
    // Called through a link: the name and folder are the link's.
    fs::create_symlink(CONSOLE_ESSAI, bin_ / "essai.x400");
    // The settings give the bare name textes.txt while the program starts in cwd_, so the file is
    // found only if the name is resolved against the program's folder.
    fs::create_symlink(hubtest::bin_dir() / "localisation-fr.txt", bin_ / "textes.txt");
    cnf(tmp_.string());
  }
  // The extension of the link is not part of the program's name: essai.x400 reads essai.cnf and
  // writes essai.err, essai.run and essai.stp.
  void cnf(const std::string& rep_tmp) {
    hubtest::write_file(bin_ / "essai.cnf", "[General]\nFicLocalisation=textes.txt\nRepLog=" +
                                                log_.string() + "\nRepTmp=" + rep_tmp + "\n");
  }
  // The mode is the single argument, so argc is 2, which is the "init 2" of the journals.
  int lance(const std::string& mode) {
    return hubtest::run("cd '" + cwd_.string() + "' && '" + (bin_ / "essai.x400").string() + "' " +
                        mode + " >/dev/null 2>&1");
  }
  // The program writes its journal in its current directory: tmp_ once RepTmp is entered, cwd_
  // when none is given.
  std::string journal(const fs::path& rep) { return hubtest::read_file(rep / "journal"); }
  std::string erreurs() { return hubtest::read_file(log_ / "essai.err"); }

  // Must stay ahead of the paths below: members are built in the order of their declaration, and
  // the paths are taken from it.
  hubtest::TempDir dossier_{"console"};
  fs::path bin_ = dossier_ / "bin", tmp_ = dossier_ / "tmp", log_ = dossier_ / "log",
           cwd_ = dossier_ / "cwd";
};

// The third cycle makes the marker and still returns 0, so it is the marker that ends the loop and
// the exit code stays 0.
TEST_F(Console, TheStopMarkerMadeDuringACycleEndsTheLoopAndBothMarkersGo) {
  EXPECT_EQ(lance("arret"), 0);
  EXPECT_EQ(journal(tmp_), "init 2 arret\ncycle 1 run\ncycle 2 run\ncycle 3 run\nfin\n");
  EXPECT_FALSE(fs::exists(tmp_ / "essai.run"));
  EXPECT_FALSE(fs::exists(tmp_ / "essai.stp"));
  EXPECT_EQ(erreurs(), "");
}

TEST_F(Console, HookResultsBecomeTheExitCode) {
  EXPECT_EQ(lance("un"), 1);
  EXPECT_EQ(journal(tmp_), "init 2 un\ncycle 1 run\nfin\n");
  // The program appends to its journal; without this the lines of the first run would stand before
  // those of the second.
  fs::remove(tmp_ / "journal");
  // A failed init: no cycle, no end hook, markers removed.
  EXPECT_EQ(lance("init7"), 7);
  EXPECT_EQ(journal(tmp_), "init 2 init7\n");
  EXPECT_FALSE(fs::exists(tmp_ / "essai.run"));
}

TEST_F(Console, AStopMarkerPresentAtStartEndsTheLoopAfterOneCycle) {
  hubtest::write_file(tmp_ / "essai.stp", "");
  // In this mode each cycle returns 0, so nothing but the marker can end the run.
  EXPECT_EQ(lance("boucle"), 0);
  EXPECT_EQ(journal(tmp_), "init 2 boucle\ncycle 1 run\nfin\n");
  EXPECT_FALSE(fs::exists(tmp_ / "essai.stp"));
}

TEST_F(Console, WithoutRepTmpTheMarkersAreInTheCurrentDirectory) {
  cnf("");
  EXPECT_EQ(lance("arret"), 0);
  EXPECT_EQ(journal(cwd_), "init 2 arret\ncycle 1 run\ncycle 2 run\ncycle 3 run\nfin\n");
  EXPECT_FALSE(fs::exists(cwd_ / "essai.run"));
  EXPECT_FALSE(fs::exists(cwd_ / "essai.stp"));
}

TEST_F(Console, ARunMarkerThatCannotBeMadeEndsWithMinusOneAndNoHook) {
  fs::create_directories(tmp_ / "essai.run");  // a folder in its place
  // The -1 returned by main reaches the shell as 255, since an exit status keeps the low 8 bits.
  EXPECT_EQ(lance("un"), 255);
  EXPECT_EQ(journal(tmp_), "");
  const std::string e = erreurs();
  EXPECT_NE(e.find("- Module : main_fct - Ligne : 109 - Impossible de cr"), std::string::npos) << e;
  EXPECT_NE(e.find((tmp_ / "essai.run").string() + "\r\n"), std::string::npos) << e;
}

TEST_F(Console, ARepTmpThatCannotBeEnteredIsLoggedAndStartGoesOn) {
  // Its markers cannot be made either: both failures are in the log.
  cnf((dossier_ / "absent").string());
  // The 255 comes from the run marker, not from the folder: console_main logs the failed change of
  // directory, goes on, and returns -1 when the marker cannot be created.
  EXPECT_EQ(lance("un"), 255);
  const std::string e = erreurs();
  EXPECT_NE(e.find("- Module : main_fct - Ligne : 92 - Impossible de prendre le r"), std::string::npos)
      << e;
  EXPECT_NE(e.find("Ligne : 109"), std::string::npos) << e;
}

TEST_F(Console, TheLocalisationFileIsTakenAbsoluteAndAMissingOneStopsTheStart) {
  // Does the same as cnf() with a localisation file of the caller's choice.
  const auto ecrit = [&](const std::string& fic, const fs::path& rep_tmp) {
    hubtest::write_file(bin_ / "essai.cnf", "[General]\nFicLocalisation=" + fic + "\nRepLog=" + log_.string() +
                                                "\nRepTmp=" + rep_tmp.string() + "\n");
  };
  // Absolute: the text of the working-folder failure is in the log.
  ecrit((hubtest::bin_dir() / "localisation-fr.txt").string(), dossier_ / "absent");
  EXPECT_EQ(lance("un"), 255);
  EXPECT_NE(erreurs().find("Ligne : 92 - Impossible de prendre le r"), std::string::npos) << erreurs();
  // Missing: nothing runs.
  const std::string absent = (dossier_ / "absent.txt").string();
  ecrit(absent, tmp_);
  EXPECT_EQ(lance("un"), 255);
  EXPECT_EQ(journal(tmp_), "");
  // This message is a literal in console_main, as no text is loaded at that point.
  EXPECT_NE(erreurs().find("localisation file cannot be read : " + absent), std::string::npos) << erreurs();
}

}  // namespace
