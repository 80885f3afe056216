#include "chaines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Champs = std::vector<std::string>;

std::string octets(std::initializer_list<int> l) {
  std::string s;
  for (int c : l) s += static_cast<char>(c);
  return s;
}

// ---------------------------------------------------------------- code tables

TEST(CommonEbcdic, LettersDigitsAndPunctuation) {
  std::string s = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  STR_ascii_ebcdic(s.data(), s.size());
  EXPECT_EQ(s, octets({0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4,
                       0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9}));
  struct Cas {
    int ascii, ebcdic;
  } cas[] = {{'0', 0xF0}, {'9', 0xF9}, {' ', 0x40}, {'a', 0x81}, {'z', 0xA9},
             {'\n', 0x15}, {'\r', 0x0D}, {'.', 0x4B}, {'@', 0x7C}, {'~', 0xA1}};
  for (const auto& c : cas) {
    EXPECT_EQ(STR_table_ascii_ebcdic[c.ascii], c.ebcdic) << c.ascii;
    EXPECT_EQ(STR_table_ebcdic_ascii[c.ebcdic], c.ascii) << c.ebcdic;
  }
  // Printable ASCII that the partners' hosts know comes back unchanged.
  std::string texte = "Hello World 0123456789 .<(+&*);-/,%_>?:#@'=\"abcxyz";
  std::string aller = texte;
  STR_ascii_ebcdic(aller.data(), aller.size());
  STR_ebcdic_ascii(aller.data(), aller.size());
  EXPECT_EQ(aller, texte);
}

TEST(CommonEbcdic, TablesAreNotInverse) {
  for (int c : {'[', ']', '^', '`'}) EXPECT_EQ(STR_table_ascii_ebcdic[c], 0x40) << c;
  std::string s = "|";
  STR_ascii_ebcdic(s.data(), 1);
  EXPECT_EQ(s, "\x6a");
  STR_ebcdic_ascii(s.data(), 1);
  EXPECT_EQ(s, ":");
  for (int c = 0x80; c <= 0xFF; ++c) EXPECT_EQ(STR_table_ascii_ebcdic[c], c);
  EXPECT_EQ(STR_table_ebcdic_ascii[0x41], '?');
  EXPECT_EQ(STR_table_ebcdic_ascii[0x04], '-');
  EXPECT_EQ(STR_table_ebcdic_ascii[0xFF], 0xFF);
  EXPECT_EQ(STR_table_ebcdic_ascii[0xBF], 0x8B);
}

TEST(CommonSept, ClearAndSearchIgnoringParity) {
  std::string s = octets({0xC1, 0x42, 0xFF});
  STR_7bits(s.data(), 2);
  EXPECT_EQ(s, octets({0x41, 0x42, 0xFF}));

  std::string tampon = "xx" + octets({0xC1}) + "BC";
  EXPECT_EQ(STR_cherche7(tampon.data(), 5, "ABC", 3), 3);
  EXPECT_EQ(STR_cherche7(tampon.data(), 5, "\xc1", 1), 0);  // the pattern is not cleared
  EXPECT_EQ(STR_cherche7("AB", 2, "ABC", 3), 0);
  EXPECT_EQ(STR_cherche7("ABC", 3, "ABC", 3), 1);
  EXPECT_EQ(STR_cherche7("ABC", 3, "", 0), 0);
  EXPECT_EQ(STR_cherche(tampon.data(), 5, "ABC", 3), -1);
  EXPECT_EQ(STR_cherche("xxABC", 5, "ABC", 3), 2);
  EXPECT_EQ(STR_cherche("xxAB", 4, "ABC", 3), -1);
  EXPECT_EQ(STR_cherche("a\0b", 3, "b", 1), 2);  // bytes, not texts
}

// ---------------------------------------------------------------- fields

TEST(CommonChamps, DigitsAndValues) {
  EXPECT_EQ(STR_chiffres("123", 3), 1);
  EXPECT_EQ(STR_chiffres("12a", 3), 0);
  EXPECT_EQ(STR_chiffres("x", 0), 1);
  EXPECT_EQ(STR_chiffres("\xb1", 1), 0);
  struct Cas {
    std::string champ;
    int64_t valeur;
  } cas[] = {{"12A4", -2},         {"0042", 42}, {octets({0xB1}), 1}, {"", 0},
             {"123456789012", 123456789012}, {" 1", -2}};
  for (const auto& c : cas)
    EXPECT_EQ(STR_valeur(c.champ.data(), static_cast<int64_t>(c.champ.size())), c.valeur)
        << c.champ;
  EXPECT_EQ(STR_valeur("12", -1), 0);
  EXPECT_EQ(STR_different("aaa", 3, 'a'), 0);
  EXPECT_EQ(STR_different("aab", 3, 'a'), 1);
  EXPECT_EQ(STR_different("b", 0, 'a'), 0);
}

TEST(CommonChamps, BlankPadding) {
  char f1[4] = {'A', 'B', 0, 0};
  STR_complete_blancs(f1, 4);
  EXPECT_EQ(std::string(f1, 4), "AB  ");
  char f2[4] = {'A', 0, 'B', 0};
  STR_complete_blancs(f2, 4);
  EXPECT_EQ(std::string(f2, 4), std::string("A\0B ", 4));
  char f3[4] = {'A', ' ', 'B', ' '};
  STR_supprime_blancs(f3, 4);
  EXPECT_EQ(std::string(f3, 4), std::string("A B\0", 4));
  char f4[3] = {' ', ' ', ' '};
  STR_supprime_blancs(f4, 3);
  EXPECT_EQ(std::string(f4, 3), std::string(3, '\0'));
}

TEST(CommonChamps, Base26) {
  struct Cas {
    const char* chiffres;
    int longueur, largeur;
    const char* attendu;
    int resultat;
  } cas[] = {
      {"25121301", 8, 6, "CCZHRX", 0},
      {"0", 1, 6, "AAAAAA", 0},
      {"261", 3, 6, "AAAAKB", 0},
      {"26199", 3, 6, "AAAAKB", 0},  // at most length digits
      {"26x9", 4, 6, "AAAABA", 0},   // up to the first non-digit
      {"", 0, 3, "AAA", 0},
      {"25", 2, 1, "Z", 0},
      {"26", 2, 1, "", -1},  // needs two letters
      {"9999999999999999999", 19, 14, "EAUOAZHDXOZNRJ", 0},
      {"10000000000000000000", 20, 20, "", -1},  // more than 19 digits
  };
  for (const auto& c : cas) {
    char out[32];
    EXPECT_EQ(STR_base26(c.chiffres, c.longueur, out, c.largeur), c.resultat) << c.chiffres;
    EXPECT_STREQ(out, c.attendu) << c.chiffres;
  }
}

TEST(CommonChamps, OverlappingMove) {
  char s[] = "abcdef";
  STR_deplace(s + 1, s, 4);
  EXPECT_STREQ(s, "aabcdf");
  STR_deplace(s, s + 2, 4);
  EXPECT_STREQ(s, "bcdfdf");
}

// ---------------------------------------------------------------- texts

TEST(CommonTextes, BoundedCopy) {
  char out[8] = "zzzzzzz";
  EXPECT_EQ(STR_copie(out, "abcdef", 4), 4u);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(STR_copie(out, "ab", 8), 3u);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(STR_copie(out, "ab", 1), 1u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(STR_copie(out, "ab", 0), 0u);
  EXPECT_EQ(STR_copie(nullptr, "ab", 8), 0u);
  EXPECT_EQ(STR_copie(out, nullptr, 8), 0u);
}

TEST(CommonTextes, ClassesAndCase) {
  EXPECT_EQ(STR_non_numerique(""), 0);
  EXPECT_EQ(STR_non_numerique("0123"), 0);
  EXPECT_EQ(STR_non_numerique("12a"), 1);
  EXPECT_EQ(STR_non_numerique(" 1"), 1);
  EXPECT_EQ(STR_non_blanc(""), 0);
  EXPECT_EQ(STR_non_blanc("   "), 0);
  EXPECT_EQ(STR_non_blanc(" a "), 1);
  EXPECT_EQ(STR_non_blanc("\t"), 1);

  char b[] = "abc\xe9xyz";
  EXPECT_EQ(STR_majuscule(b, 5), b);
  EXPECT_STREQ(b, "ABC\xe9Xyz");  // only a..z, only n bytes
  char c[] = "Mixte 1";
  EXPECT_STREQ(STR_majuscule_chaine(c), "MIXTE 1");
  EXPECT_STREQ(STR_minuscule_chaine(c), "mixte 1");

  struct Cas {
    const char *a, *b;
    int r;
  } cas[] = {{"abc", "ABC", 0}, {"abc", "abd", -1}, {"b", "A", 1}, {"", "", 0},
             {"a", "ab", -1},   {"\xe9", "\xc9", 1}};
  for (const auto& k : cas) EXPECT_EQ(STR_compare(k.a, k.b), k.r) << k.a << "/" << k.b;
}

TEST(CommonTextes, SplitWithEscapeAndKeep) {
  struct Cas {
    const char* texte;
    char echappe;
    const char* separateurs;
    bool garde;
    int max;
    Champs attendu;
  } cas[] = {
      {"a;b;;c", 0, ";", false, 10, {"a", "b", "", "c"}},
      {"a\\;b", '\\', ";", false, 10, {"a;b"}},
      {"a;b;", 0, ";", false, 10, {"a", "b"}},
      {";a", 0, ";", false, 10, {"", "a"}},
      {"", 0, ";", false, 10, {}},
      {"a;b;c", 0, ";", false, 2, {"a", "b"}},
      {"a;b,c", 0, ";,", true, 10, {"a;", "b,", "c"}},
      {"a\\;", '\\', ";", false, 10, {"a;"}},  // last field kept
      {"a\\b", '\\', ";", false, 10, {"a\\b"}},
      {"\\;a", '\\', ";", false, 10, {";a"}},
      {"a;b", '\\', ";", false, 10, {"a", "b"}},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(STR_decoupe(c.texte, c.echappe, c.separateurs, c.garde, c.max), c.attendu)
        << c.texte;
    char tampons[10][8];
    char* champs[10];
    for (int i = 0; i < 10; ++i) champs[i] = tampons[i];
    int n = STR_decoupe(c.texte, c.echappe, c.separateurs, c.garde, c.max, champs, 8);
    ASSERT_EQ(n, static_cast<int>(c.attendu.size())) << c.texte;
    for (int i = 0; i < n; ++i) EXPECT_EQ(champs[i], c.attendu[i]) << c.texte;
  }
  char petit[2][3];
  char* champs[2] = {petit[0], petit[1]};
  EXPECT_EQ(STR_decoupe("ab;cde", 0, ";", 0, 2, champs, 3), -1);  // cde does not fit
  EXPECT_STREQ(petit[0], "ab");
}

TEST(CommonTextes, FirstAndLastField) {
  char texte[32] = "key=value";
  char out[16];
  EXPECT_EQ(STR_premier_champ('=', texte, out, sizeof out), 3);
  EXPECT_STREQ(out, "key");
  EXPECT_STREQ(texte, "value");
  EXPECT_EQ(STR_premier_champ('=', texte, out, sizeof out), 5);
  EXPECT_STREQ(out, "value");
  EXPECT_STREQ(texte, "");
  std::strcpy(texte, "key=value");
  EXPECT_EQ(STR_premier_champ('=', texte, out, 3), -1);  // "key" needs 4 bytes
  EXPECT_STREQ(texte, "key=value");

  std::strcpy(texte, "a/b/c");
  EXPECT_EQ(STR_dernier_champ('/', texte, out, sizeof out), 1);
  EXPECT_STREQ(out, "c");
  EXPECT_STREQ(texte, "a/b");
  std::strcpy(texte, "abc");
  EXPECT_EQ(STR_dernier_champ('/', texte, out, sizeof out), 3);
  EXPECT_STREQ(out, "abc");
  EXPECT_STREQ(texte, "abc");
  std::strcpy(texte, "a/");
  EXPECT_EQ(STR_dernier_champ('/', texte, out, sizeof out), 0);
  EXPECT_STREQ(texte, "a");
  std::strcpy(texte, "a/long");
  EXPECT_EQ(STR_dernier_champ('/', texte, out, 4), -1);
  EXPECT_STREQ(texte, "a/long");

  std::string t = "x:y:z", o;
  EXPECT_EQ(STR_premier_champ(':', t, o), 1);
  EXPECT_EQ(o + "|" + t, "x|y:z");
  EXPECT_EQ(STR_dernier_champ(':', t, o), 1);
  EXPECT_EQ(o + "|" + t, "z|y");
}

TEST(CommonTextes, ReplaceEveryOccurrence) {
  char b[14] = "a&b&c";
  size_t n = 5;
  EXPECT_EQ(STR_remplace(b, &n, sizeof b, "&", "&amp;"), b);
  EXPECT_EQ(n, 13u);
  EXPECT_STREQ(b, "a&amp;b&amp;c");

  char c[13] = "a&b&c";
  n = 5;
  EXPECT_EQ(STR_remplace(c, &n, sizeof c, "&", "&amp;"), nullptr);  // no room
  EXPECT_EQ(n, 5u);
  EXPECT_STREQ(c, "a&b&c");

  struct Cas {
    std::string texte, cherche, remplace, attendu;
  } cas[] = {
      {"''x'", "'", "''", "''''x''"},
      {"aaaa", "aa", "a", "aa"},
      {"abc", "", "x", "abc"},
      {"abc", "abc", "", ""},
      {"1\xa7" "2", "'", "''", "1\xa7" "2"},  // a Latin-1 byte is not its 7-bit twin
      {"x\xbcy<", "<", "&lt;", "x\xbcy&lt;"},
  };
  for (const auto& k : cas) EXPECT_EQ(STR_remplace(k.texte, k.cherche, k.remplace), k.attendu);
}

TEST(CommonTextes, ShortDisplayName) {
  struct Cas {
    const char *chemin, *attendu;
  } cas[] = {
      {"C:\\data\\out\\file0001.dat", "file0001.dat"},
      {"/data/out/f.dat", "f.dat"},
      {"abc", "abc"},
      {"", ""},
      {"/a/verylongfilename.txt", "filename.txt"},
      {"dir/", ""},
  };
  for (const auto& c : cas) {
    const char* r = STR_nom_court(c.chemin);
    EXPECT_STREQ(r, c.attendu) << c.chemin;
    EXPECT_EQ(r, c.chemin + std::strlen(c.chemin) - std::strlen(c.attendu));  // inside the path
  }
}

TEST(CommonTextes, EscapeBothWays) {
  char out[16];
  std::string in = octets({0x41, 0x0A, 0xFF});
  EXPECT_EQ(STR_echappe(in.data(), 3, out, sizeof out), 0);
  EXPECT_STREQ(out, "A\\x0a\\xff");
  EXPECT_EQ(STR_echappe(in.data(), 3, out, 9), -1);  // 9 characters need 10 bytes
  EXPECT_STREQ(out, "");
  EXPECT_EQ(STR_echappe(std::string("~ \x7f", 3)), "~ \\x7f");

  unsigned char bytes[8];
  size_t n = 0;
  EXPECT_EQ(STR_desechappe("\\x41\\n\\101", bytes, sizeof bytes, &n), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(bytes[0], 0x41);
  EXPECT_EQ(bytes[1], 0x0A);
  EXPECT_EQ(bytes[2], 65 + 36);  // \101 is decimal: 101
  EXPECT_EQ(STR_desechappe("abcd", bytes, 3, &n), -1);
  EXPECT_EQ(STR_desechappe("a\\0b"), std::string("a\0b", 3));
  // Every byte but the backslash, which the display form leaves as it is.
  std::string tous;
  for (int i = 0; i < 256; ++i)
    if (i != '\\') tous += static_cast<char>(i);
  EXPECT_EQ(STR_desechappe(STR_echappe(tous)), tous);
}

TEST(CommonTextes, OneEscapeSequence) {
  struct Cas {
    const char* texte;
    int valeur, utilises;
  } cas[] = {
      {"", 0, 0},         {"a", 'a', 1},      {"\\", '\\', 1},    {"\\n", 10, 2},
      {"\\N", 10, 2},     {"\\b", 8, 2},      {"\\F", 12, 2},     {"\\r", 13, 2},
      {"\\t", 9, 2},      {"\\v", 11, 2},     {"\\x4", 4, 3},     {"\\X4g", 4, 3},
      {"\\x41z", 0x41, 4}, {"\\xfF1", 0xFF, 4}, {"\\xg", 'x', 2},  {"\\Xg", 'X', 2},
      {"\\101", 101, 4},  {"\\1012", 101, 4}, {"\\300", 44, 4},   {"\\9", 9, 2},
      {"\\q", 'q', 2},    {"\\\\", '\\', 2},  {"\\\"", '"', 2},   {"\xe9", 0xE9, 1},
  };
  for (const auto& c : cas) {
    int utilises = -1;
    EXPECT_EQ(STR_car_echappe(c.texte, &utilises), c.valeur) << c.texte;
    EXPECT_EQ(utilises, c.utilises) << c.texte;
  }
}

TEST(CommonTextes, BlankInFrontAndInPlaceOfTheLastCharacter) {
  char t[32] = "257 \"/home\"";
  EXPECT_EQ(STR_entoure_blancs(t, sizeof t), t);
  EXPECT_STREQ(t, " 257 \"/home ");
  char out[32];
  STR_dernier_champ('"', t, out, sizeof out);
  EXPECT_STREQ(out, "/home ");  // what the FTP resume path keeps

  char a[5] = "abc";
  EXPECT_STREQ(STR_entoure_blancs(a, sizeof a), " ab ");
  char v[2] = "";
  EXPECT_STREQ(STR_entoure_blancs(v, sizeof v), " ");
  char plein[4] = "abc";
  EXPECT_EQ(STR_entoure_blancs(plein, sizeof plein), nullptr);
  EXPECT_STREQ(plein, "abc");
}

}  // namespace
