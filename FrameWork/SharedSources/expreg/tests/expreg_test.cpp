/*
 * Exercises the numbered-slot regular-expression functions through their public calls only. A test
 * compiles a pattern into a pattern slot, matches a subject into a result slot, then reads values
 * by group name and the last error by code and text. All slots and the last error are shared
 * module state, so the fixture resets them before each test. Expected texts are looked up with
 * TexteLocal instead of being written here, so their wording can change without touching the
 * tests.
 */
#include "expreg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "testsupport.h"
#include "vavivov.h"

namespace {

class Expreg : public ::testing::Test {
 protected:
  // Loaded once for the whole suite because no test changes the texts, unlike the slots, which
  // need a reset per test.
  static void SetUpTestSuite() {
    ReinitialiseLocalisation();
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
  }
  // Slots outlive the test object. Without this reset a pattern or result left by one test would
  // show in the next; ValeurErrors, for instance, relies on result slot 4 never having been used.
  void SetUp() override { REG_reinitialise(); }

  // Reading the last error does not clear it, so code() and texte() can be called one after the
  // other on the same error.
  static int code() {
    std::string t;
    return REG_erreur(t);
  }
  static std::string texte() {
    std::string t;
    REG_erreur(t);
    return t;
  }
  static int exec(int r, int m, const std::string& s, int32_t options = 0) {
    return REG_exec(r, m, s.data(), static_cast<int>(s.size()), options);
  }
  // The expectation inside names the missing group. A failed read therefore cannot pass as a value
  // that is rightly empty, as in GroupNotTakingPartIsEmpty.
  static std::string valeur(int r, const char* nom) {
    std::string v;
    EXPECT_EQ(REG_valeur(r, nom, v), 0) << nom;
    return v;
  }
};

TEST_F(Expreg, NamedGroupOfProgramName) {
  ASSERT_EQ(REG_compil(0, "^.*-(?P<NUM_PROC>[0-9]+)$", 0), 0);
  EXPECT_EQ(exec(3, 0, "zivuze-12"), 1);
  EXPECT_EQ(valeur(3, "NUM_PROC"), "12");
  char court[2];
  // Two bytes hold one character and the terminator, so "12" becomes "1". The cut is not an error:
  // the call still returns 0.
  EXPECT_EQ(REG_valeur(3, "NUM_PROC", court, sizeof court), 0);
  EXPECT_STREQ(court, "1");  // bounded by the caller's buffer
}

TEST_F(Expreg, PatternWithoutNamesAndNoMatch) {
  ASSERT_EQ(REG_compil(1, "^[a-z]+$", 0), 0);
  // 0 is a successful match of a pattern without named groups; only a negative result means
  // failure.
  EXPECT_EQ(exec(0, 1, "abc"), 0);
  EXPECT_EQ(exec(0, 1, "ab1"), -1);
  EXPECT_EQ(code(), REG_ERR_NORESULTAT);
  EXPECT_EQ(texte(), TexteLocal("Err_Reg_NoResultat"));
  // The equality above could also hold with both sides empty, for example if the localisation file
  // were not loaded.
  EXPECT_FALSE(texte().empty());
  // A failed match leaves the result slot cleared.
  std::string v;
  EXPECT_EQ(REG_valeur(0, "X", v), -1);
  EXPECT_EQ(code(), REG_ERR_NOEXISTE);
}

TEST_F(Expreg, OnlyLengthBytesOfSubjectAreMatched) {
  ASSERT_EQ(REG_compil(2, "^(?P<A>[a-z]+)$", 0), 0);
  const char* s = "abcdef123";
  // With 6 bytes the subject ends after "abcdef", so $ matches there although digits follow in
  // memory. The seventh byte brings in "1" and the match fails.
  EXPECT_EQ(REG_exec(0, 2, s, 6, 0), 1);
  EXPECT_EQ(valeur(0, "A"), "abcdef");
  EXPECT_EQ(REG_exec(0, 2, s, 7, 0), -1);
}

TEST_F(Expreg, BytesAreKeptAsLatin1) {
  ASSERT_EQ(REG_compil(0, "^(?P<V>[\\xe0-\\xff]+)-", 0), 0);
  // The "t" between the two accented bytes lies outside \xe0-\xff, so the run anchored at the
  // start never reaches the hyphen.
  EXPECT_EQ(exec(0, 0, "\xe9t\xe9-x"), -1);
  EXPECT_EQ(exec(0, 0, "\xe9\xe8-x"), 1);
  EXPECT_EQ(valeur(0, "V"), "\xe9\xe8");
}

TEST_F(Expreg, CompileFailureFreesSlot) {
  ASSERT_EQ(REG_compil(5, "^(?P<A>a)$", 0), 0);
  // A failed compile does not bring the former pattern back: "a" matched the first pattern of slot
  // 5, yet the next REG_exec reports the slot as not in use.
  EXPECT_EQ(REG_compil(5, "(unclosed", 0), -1);
  EXPECT_EQ(code(), REG_ERR_COMPIL);
  EXPECT_EQ(texte(), TexteLocal("Err_Reg_Compil"));
  EXPECT_EQ(exec(0, 5, "a"), -1);
  EXPECT_EQ(code(), REG_ERR_NOCOMPIL);
  EXPECT_EQ(texte(), TexteLocal("Err_Reg_NoCompil"));
  EXPECT_EQ(REG_compil(6, nullptr, 0), -1);
}

TEST_F(Expreg, CompileReplacesAndLibereEmpties) {
  ASSERT_EQ(REG_compil(7, "^(?P<A>a)$", 0), 0);
  ASSERT_EQ(REG_compil(7, "^(?P<B>b)$", 0), 0);
  // "a" suits only the first pattern, so this failure proves that the second compile replaced it.
  EXPECT_EQ(exec(0, 7, "a"), -1);
  EXPECT_EQ(exec(0, 7, "b"), 1);
  EXPECT_EQ(valeur(0, "B"), "b");
  REG_libere(7);
  EXPECT_EQ(exec(0, 7, "b"), -1);
  EXPECT_EQ(code(), REG_ERR_NOCOMPIL);
}

TEST_F(Expreg, ValeurErrors) {
  ASSERT_EQ(REG_compil(0, "^(?P<Nom>[a-z]+)$", 0), 0);
  ASSERT_EQ(REG_compil(1, "^[a-z]+$", 0), 0);
  std::string v = "x";

  // The three read errors follow in order: a slot never used, a slot filled by a match without
  // named groups, then a slot that has names but not the one asked for.
  EXPECT_EQ(REG_valeur(4, "Nom", v), -1);  // never used
  EXPECT_EQ(code(), REG_ERR_NOEXISTE);
  EXPECT_EQ(texte(), TexteLocal("Err_Reg_NoExiste"));
  // v held "x" before the call: a failed read empties the string, so no old value can be taken for
  // a result.
  EXPECT_EQ(v, "");

  ASSERT_EQ(exec(4, 1, "abc"), 0);
  EXPECT_EQ(REG_valeur(4, "Nom", v), -1);
  EXPECT_EQ(code(), REG_ERR_NOVAL);
  EXPECT_EQ(texte(), TexteLocal("Err_Reg_NoVal"));

  ASSERT_EQ(exec(4, 0, "abc"), 1);
  EXPECT_EQ(REG_valeur(4, "NOM", v), -1);
  EXPECT_EQ(code(), REG_ERR_NONAME);
  char attendu[300];
  // The localised text is itself the printf format that takes the name. The search for "NOM" below
  // catches a translation that has lost its placeholder.
  std::snprintf(attendu, sizeof attendu, TexteLocal("Err_Reg_NoName"), "NOM");
  EXPECT_EQ(texte(), attendu);
  EXPECT_NE(texte().find("NOM"), std::string::npos);

  REG_raz(4);
  EXPECT_EQ(REG_valeur(4, "Nom", v), -1);
  EXPECT_EQ(code(), REG_ERR_NOEXISTE);
}

TEST_F(Expreg, GroupNotTakingPartIsEmpty) {
  ASSERT_EQ(REG_compil(0, "^(?P<A>a)?(?P<B>b)(?P<C>c)?$", 0), 0);
  // The result counts the named groups of the pattern, not those that took part: A and C match
  // nothing here and still count.
  EXPECT_EQ(exec(0, 0, "b"), 3);
  EXPECT_EQ(valeur(0, "A"), "");
  EXPECT_EQ(valeur(0, "B"), "b");
  EXPECT_EQ(valeur(0, "C"), "");
}

TEST_F(Expreg, ValueLengthLimits) {
  ASSERT_EQ(REG_compil(0, "(?P<V>x+)", 0), 0);
  const std::string x300(300, 'x');
  EXPECT_EQ(exec(0, 0, x300), 1);
  EXPECT_EQ(valeur(0, "V"), x300);

  int offset = 0;
  EXPECT_EQ(REG_exec_all(0, 0, x300.data(), 300, 0, &offset), 1);
  // Only the stored value is cut to 255 characters. The offset moves to the true end of the match,
  // 300, so the next search does not start inside it.
  EXPECT_EQ(offset, 300);
  EXPECT_EQ(valeur(0, "V"), std::string(255, 'x'));

  const std::string x1100(1100, 'x');
  EXPECT_EQ(exec(0, 0, x1100), 1);
  EXPECT_EQ(valeur(0, "V"), std::string(1024, 'x'));
}

TEST_F(Expreg, ExecAllLoopOverThreeMatches) {
  ASSERT_EQ(REG_compil(0, "(?P<K>[a-z]+)=(?P<V>[0-9]+);", 0), 0);
  const std::string s = "a=1;bb=22;ccc=333;";
  int offset = 0;
  const char* cles[] = {"a", "bb", "ccc"};
  const char* valeurs[] = {"1", "22", "333"};
  // Ends of "a=1;" (4 bytes), "bb=22;" (4 + 6 = 10) and "ccc=333;" (10 + 8 = 18). 18 is also the
  // subject length, which is why the fourth call sets the offset back to 0.
  const int fins[] = {4, 10, 18};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(REG_exec_all(2, 0, s.data(), static_cast<int>(s.size()), 0, &offset), 2) << i;
    EXPECT_EQ(offset, fins[i]);
    EXPECT_EQ(valeur(2, "K"), cles[i]);
    EXPECT_EQ(valeur(2, "V"), valeurs[i]);
  }
  EXPECT_EQ(REG_exec_all(2, 0, s.data(), static_cast<int>(s.size()), 0, &offset), -1);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(code(), REG_ERR_NORESULTAT);
  // Running out of matches is the normal end of a loop, so the code is set but the text stays
  // empty.
  EXPECT_EQ(texte(), "");
}

TEST_F(Expreg, ExecAllNoFurtherMatchKeepsOffset) {
  ASSERT_EQ(REG_compil(0, "(?P<N>[0-9]+)", 0), 0);
  const std::string s = "12ab";
  int offset = 0;
  EXPECT_EQ(REG_exec_all(0, 0, s.data(), 4, 0, &offset), 1);
  EXPECT_EQ(offset, 2);
  EXPECT_EQ(REG_exec_all(0, 0, s.data(), 4, 0, &offset), -1);
  // The offset stands at 2, short of the length 4, so it is kept; it goes back to 0 only once it
  // has reached the length.
  EXPECT_EQ(offset, 2);
  EXPECT_EQ(code(), REG_ERR_NORESULTAT);
}

TEST_F(Expreg, ExecAllEmptyMatchStopsTheLoop) {
  ASSERT_EQ(REG_compil(0, "(?P<N>[0-9]*)", 0), 0);
  const std::string s = "12ab";
  int offset = 0;
  EXPECT_EQ(REG_exec_all(0, 0, s.data(), 4, 0, &offset), 1);
  EXPECT_EQ(offset, 2);
  // At offset 2 the pattern matches zero digits before "a", so the match ends where it began. A
  // loop that continued on 0 would repeat this call forever.
  EXPECT_EQ(REG_exec_all(0, 0, s.data(), 4, 0, &offset), 0);
  EXPECT_EQ(offset, 2);
}

TEST_F(Expreg, ExecAllWithoutPattern) {
  int offset = 0;
  // -2 sets a real error apart from -1, the end of the matches. REG_exec reports the same unused
  // slot with REG_ERR_NOCOMPIL instead.
  EXPECT_EQ(REG_exec_all(0, 9, "abc", 3, 0, &offset), -2);
  EXPECT_EQ(code(), REG_ERR_NONAME);
  EXPECT_EQ(texte(), TexteLocal("Err_Reg_NoExiste"));
  std::string v;
  EXPECT_EQ(REG_valeur(0, "X", v), -1);
  EXPECT_EQ(code(), REG_ERR_NOEXISTE);  // cleared on -2
}

TEST_F(Expreg, MoreThan99Groups) {
  std::string p;
  for (int i = 0; i < 100; ++i) p += "(a)";
  // Unnamed groups do not count towards REG_NB_GROUPES, so 100 of them compile and the limit of 99
  // shows only when matching.
  ASSERT_EQ(REG_compil(0, p.c_str(), 0), 0);
  const std::string s(100, 'a');
  EXPECT_EQ(exec(0, 0, s), -1);
  EXPECT_EQ(code(), REG_ERR_RESULTAT);
  char attendu[300];
  std::snprintf(attendu, sizeof attendu, TexteLocal("Err_Reg_Resultat"), 99);
  EXPECT_EQ(texte(), attendu);

  int offset = 0;
  EXPECT_EQ(REG_exec_all(0, 0, s.data(), 100, 0, &offset), -2);
  EXPECT_EQ(code(), REG_ERR_RESULTAT);
  std::snprintf(attendu, sizeof attendu, TexteLocal("Err_Reg_Resultat"), -1);
  EXPECT_EQ(texte(), attendu);

  // 99 groups still fit.
  p.resize(p.size() - 3);
  // Three characters less is one "(a)" less. The pattern is not anchored, so it matches 99 of the
  // 100 letters, and 0 is returned as no group is named.
  ASSERT_EQ(REG_compil(0, p.c_str(), 0), 0);
  EXPECT_EQ(exec(0, 0, s), 0);
}

TEST_F(Expreg, SlotLimits) {
  EXPECT_EQ(REG_compil(REG_NB_MOTIFS - 1, "(?P<A>a)", 0), 0);
  EXPECT_EQ(exec(REG_NB_RESULTATS - 1, REG_NB_MOTIFS - 1, "a"), 1);
  EXPECT_EQ(valeur(REG_NB_RESULTATS - 1, "A"), "a");

  EXPECT_EQ(REG_compil(REG_NB_MOTIFS, "a", 0), -1);
  EXPECT_EQ(code(), REG_ERR_COMPIL);
  EXPECT_EQ(REG_compil(-1, "a", 0), -1);
  EXPECT_EQ(exec(0, REG_NB_MOTIFS, "a"), -1);
  EXPECT_EQ(code(), REG_ERR_NOCOMPIL);
  // Pattern slot 0 is not in use either, yet the code is the one for the result slot: that error
  // takes precedence.
  EXPECT_EQ(exec(REG_NB_RESULTATS, 0, "a"), -1);
  EXPECT_EQ(code(), REG_ERR_NOEXISTE);
  int offset = 0;
  EXPECT_EQ(REG_exec_all(-1, REG_NB_MOTIFS - 1, "a", 1, 0, &offset), -2);
  EXPECT_EQ(REG_exec_all(0, -1, "a", 1, 0, &offset), -2);
  std::string v;
  EXPECT_EQ(REG_valeur(REG_NB_RESULTATS, "A", v), -1);
  REG_libere(REG_NB_MOTIFS);  // no effect, no crash
  REG_raz(-1);
}

TEST_F(Expreg, NamedGroupLimit) {
  auto motif = [](int n) {
    std::string p;
    for (int i = 0; i < n; ++i) p += "(?P<G" + std::to_string(i) + ">.)";
    return p;
  };
  ASSERT_EQ(REG_compil(0, motif(REG_NB_GROUPES).c_str(), 0), 0);
  const std::string s = "abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(exec(0, 0, s), REG_NB_GROUPES);
  // G0 takes "a", so G19, the twentieth group, takes the twentieth letter, "t".
  EXPECT_EQ(valeur(0, "G19"), "t");
  EXPECT_EQ(REG_compil(1, motif(REG_NB_GROUPES + 1).c_str(), 0), -1);
  EXPECT_EQ(code(), REG_ERR_COMPIL);
}

// Stored option bits keep their historical meanings.
TEST_F(Expreg, OptionTranslation) {
  struct Cas {
    const char* motif;
    int32_t compil;
    const char* sujet;
    int32_t exec;
    int attendu;  // REG_exec result
  };
  // In attendu, -1 is no match, 0 a match without named groups and 1 a match with one. The "\r\n"
  // pair of rows shows the newline field at work: by default the "\r" stands between "a" and the
  // line end and $ fails, while with CRLF both bytes form the line end. In the last row "." spans
  // two bytes because they are one UTF-8 character.
  const Cas cas[] = {
      {"^abc$", 0, "ABC", 0, -1},
      {"^abc$", REG_OPT_CASELESS, "ABC", 0, 0},
      {"^b$", 0, "a\nb", 0, -1},
      {"^b$", REG_OPT_MULTILINE, "a\nb", 0, 0},
      {"^a.b$", 0, "a\nb", 0, -1},
      {"^a.b$", REG_OPT_DOTALL, "a\nb", 0, 0},
      {"^a b c$", REG_OPT_EXTENDED, "abc", 0, 0},
      {"b", REG_OPT_ANCHORED, "ab", 0, -1},
      {"b", 0, "ab", REG_OPT_ANCHORED, -1},
      {"^a$", 0, "a\n", 0, 0},
      {"^a$", REG_OPT_DOLLAR_ENDONLY, "a\n", 0, -1},
      {"^a", 0, "a", REG_OPT_NOTBOL, -1},
      {"a$", 0, "a", REG_OPT_NOTEOL, -1},
      {"x*", 0, "", REG_OPT_NOTEMPTY, -1},
      {"^a$", REG_OPT_MULTILINE, "b\r\na\r\n", 0, -1},
      {"^a$", REG_OPT_MULTILINE | REG_OPT_NEWLINE_CRLF, "b\r\na\r\n", 0, 0},
      {"^a$", REG_OPT_MULTILINE | REG_OPT_NEWLINE_CR, "b\ra", 0, 0},
      {"^(a)(?<N>b)$", REG_OPT_NO_AUTO_CAPTURE, "ab", 0, 1},
      {"^\xc3\xa9$", 0, "\xc3\xa9", 0, 0},
      {"^.$", REG_OPT_UTF8, "\xc3\xa9", 0, 0},
  };
  for (const Cas& c : cas) {
    ASSERT_EQ(REG_compil(0, c.motif, c.compil), 0) << c.motif << " " << c.compil;
    EXPECT_EQ(exec(0, 0, c.sujet, c.exec), c.attendu) << c.motif << " " << c.compil;
  }
  // UNGREEDY changes what a group takes.
  ASSERT_EQ(REG_compil(0, "(?P<V>a+)", REG_OPT_UNGREEDY), 0);
  EXPECT_EQ(exec(0, 0, "aaa"), 1);
  EXPECT_EQ(valeur(0, "V"), "a");
}

TEST_F(Expreg, UnknownOptionBitsAreRefused) {
  EXPECT_EQ(REG_compil(0, "a", REG_OPT_NOTBOL), -1);  // a match-only bit
  EXPECT_EQ(code(), REG_ERR_COMPIL);
  EXPECT_EQ(REG_compil(0, "a", 0x40000000), -1);
  // The newline field is three bits wide from 0x00100000 up; this is value 6, and the defined ones
  // run from 1 to 5.
  EXPECT_EQ(REG_compil(0, "a", 0x00600000), -1);  // no such newline value
  ASSERT_EQ(REG_compil(0, "a", 0), 0);
  EXPECT_EQ(exec(0, 0, "a", REG_OPT_CASELESS), -1);  // a compile-only bit
  EXPECT_EQ(code(), REG_ERR_SYNTAXE);
  EXPECT_EQ(texte(), TexteLocal("Err_Reg_Syntaxe"));
}

TEST_F(Expreg, PartialMatchIsAnError) {
  ASSERT_EQ(REG_compil(0, "abc", 0), 0);
  // "ab" is only the beginning of "abc". The partial result is neither a match nor a plain
  // failure, so it falls under the code for other match errors.
  EXPECT_EQ(exec(0, 0, "ab", REG_OPT_PARTIAL_HARD), -1);
  EXPECT_EQ(code(), REG_ERR_SYNTAXE);
}

}  // namespace
