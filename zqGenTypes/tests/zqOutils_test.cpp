/*
 * Checks the STR_, FIC_ and TPS_ helpers against fixed expected values. Many of the tests hold a
 * table of cases walked by one loop, and SCOPED_TRACE or a streamed text names the case that
 * failed. Output buffers are often prefilled with a marker such as 0xEE, '#' or -77, which shows
 * both what a call wrote and what it left alone. Some helpers return static storage or continue
 * from a value the caller passes back (a word position, a match count, a running sum), so the
 * order of calls inside those tests matters.
 */
#include "zqOutils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using Octets = std::vector<unsigned char>;

// Takes an explicit length so that a comparison can include zero bytes, where the constructor from
// a plain pointer would stop.
std::string s(const char* p, size_t n) { return std::string(p, n); }

TEST(Outils, TablesEbcdic) {
  std::string lettres;
  for (int c = 0x41; c <= 0x5A; ++c) lettres.push_back(static_cast<char>(c));
  std::string ebcdic = lettres;
  EXPECT_EQ(STR_ascii_ebcdic(ebcdic.data(), static_cast<int>(ebcdic.size())), ebcdic.data());
  // The expected bytes show the gaps of EBCDIC: A to I, J to R and S to Z form three separate runs
  // (C1-C9, D1-D9, E2-E9), so a conversion that only added a constant would fail here.
  const std::string attendu =
      "\xC1\xC2\xC3\xC4\xC5\xC6\xC7\xC8\xC9\xD1\xD2\xD3\xD4\xD5\xD6\xD7\xD8\xD9"
      "\xE2\xE3\xE4\xE5\xE6\xE7\xE8\xE9";
  EXPECT_EQ(ebcdic, attendu);
  STR_ebcdic_ascii(ebcdic.data(), static_cast<int>(ebcdic.size()));
  EXPECT_EQ(ebcdic, lettres);

  // A count of zero or below must convert nothing, because the library brings such counts to 0
  // before it applies the table.
  std::string intact = "AB";
  STR_ascii_ebcdic(intact.data(), 0);
  STR_ascii_ebcdic(intact.data(), -5);
  EXPECT_EQ(intact, "AB");
}

TEST(Outils, CaracteresEtCasse) {
  // 0xC1 without bit 8 is 0x41, 'A', and 0xB1 is 0x31, '1'. The call returns the address just past
  // the last byte treated, not the start of the buffer.
  char b[] = "\xC1\xB1z";
  EXPECT_EQ(STR_7bits(b, 3), b + 3);
  EXPECT_EQ(std::string(b), "A1z");

  // STR_imprimable adds no closing zero, so the one left by this initialiser ends the text.
  char out[5] = "....";
  // The literal is split after \x01 because a hexadecimal escape swallows every hex digit that
  // follows, and 'a' is one. Control bytes and 0x7F become spaces, while 0xE9 is kept.
  STR_imprimable(out, "\x01" "a\x7f\xe9", 4);
  EXPECT_EQ(std::string(out), " a \xe9");

  // Only A to Z are lowered: the accented capital 0xC9 must come back unchanged.
  char t[] = "ABC \xc9 Zz";
  EXPECT_STREQ(STR_minuscule(t), "abc \xc9 zz");
  EXPECT_STREQ(STR_oui_non(5), "OUI");
  EXPECT_STREQ(STR_oui_non(0), "NON");
}

TEST(Outils, EntiersEcrits) {
  char out[16];
  EXPECT_EQ(STR_ecrit_entier(INT_MIN, out), 11);
  EXPECT_STREQ(out, "-2147483648");
  // A negative value is printed from its 32-bit pattern, hence eight digits for -1, and no leading
  // zeros are added for a small value such as 0xAB.
  EXPECT_EQ(STR_ecrit_hexa(-1, out), 8);
  EXPECT_STREQ(out, "ffffffff");
  EXPECT_EQ(STR_ecrit_hexa(0xAB, out), 2);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(STR_ecrit_reel(-1.5, out), 9);
  EXPECT_STREQ(out, "-1.500000");
}

TEST(Outils, ChampsHexadecimaux) {
  // The same field goes through three readers whose rules differ: one returns the value itself or
  // -2, one returns a code and stores the value apart, and one only answers 1 or 0.
  struct Cas {
    std::string champ;
    int valeur_hexa;  // STR_valeur_hexa
    int code;         // STR_hexa_valeur
    int est_hexa;
  };
  // "1aF" is 1 * 256 + 10 * 16 + 15 = 431. An empty field is accepted by all three readers and has
  // the value 0.
  const std::vector<Cas> cas = {
      {"1aF", 431, 0, 1},
      {"1G", -2, -1, 0},
      {"ff", 255, 0, 1},
      {"\xb1", 1, -1, 0},  // bit 8 ignored by the first reader only
      {"7FFFFFFF", INT_MAX, 0, 1},
      {"", 0, 0, 1},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.champ);
    const int n = static_cast<int>(c.champ.size());
    EXPECT_EQ(STR_valeur_hexa(c.champ.data(), n), c.valeur_hexa);
    // The marker must survive a refused field, since STR_hexa_valeur stores its result only after
    // the last digit has passed.
    int v = -77;
    EXPECT_EQ(STR_hexa_valeur(c.champ.data(), n, &v), c.code);
    EXPECT_EQ(v, c.code == 0 ? c.valeur_hexa : -77);
    EXPECT_EQ(STR_est_hexa(c.champ.data(), n), c.est_hexa);
  }
  // With a negative length no character is looked at, so the bad 'G' goes unseen and the result is
  // 0 rather than -2.
  EXPECT_EQ(STR_valeur_hexa("1G", -1), 0);
  EXPECT_EQ(STR_chiffre_hexa('A'), 10);
  EXPECT_EQ(STR_chiffre_hexa('F'), 15);
  EXPECT_EQ(STR_chiffre_hexa('7'), 7);
}

TEST(Outils, MinMaxBorne) {
  EXPECT_EQ(STR_minimum(3, -2), -2);
  EXPECT_EQ(STR_min(3, -2), -2);
  EXPECT_EQ(STR_maximum(3, -2), 3);
  // The first argument comes back as it is when the second is not above the third (4 <= 4 gives
  // 7). Otherwise the result is the third plus one (5 > 4 gives 4 + 1 = 5).
  EXPECT_EQ(STR_borne(7, 4, 4), 7);
  EXPECT_EQ(STR_borne(7, 5, 4), 5);
  int x = 0;
  EXPECT_EQ(STR_identite(&x), &x);
  EXPECT_EQ(STR_vrai(), 1);
}

TEST(Outils, DecimalVersBinaire) {
  struct Cas {
    const char* texte;
    int n;
    int code;
    Octets attendu;
  };
  // 258 is 0x0102, written high byte first. A value too large for the field keeps its low bytes,
  // so 256 in one byte gives 0x00. Widths outside 1 to 4 and texts with a non-digit are refused,
  // but an empty text counts as 0.
  const std::vector<Cas> cas = {
      {"258", 2, 0, {0x01, 0x02}},
      {"258", 5, -1, {}},
      {"258", 0, -1, {}},
      {"1", 1, 0, {0x01}},
      {"256", 1, 0, {0x00}},
      {"", 2, 0, {0x00, 0x00}},
      {"12a", 2, -1, {}},
      {"2147483648", 4, 0, {0x00, 0x00, 0x00, 0x00}},  // top bit of 4 bytes cleared
      {"4294967295", 4, 0, {0x7F, 0xFF, 0xFF, 0xFF}},
      {"65535", 3, 0, {0x00, 0xFF, 0xFF}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(std::string(c.texte) + "/" + std::to_string(c.n));
    // The parentheses matter: braces would build a vector of two bytes, 6 and 0xEE. Six bytes
    // leave at least one marker after the widest accepted field of 4.
    Octets out(6, 0xEE);
    EXPECT_EQ(STR_decimal_binaire(c.texte, out.data(), c.n), c.code);
    if (c.code == 0) {
      EXPECT_EQ(Octets(out.begin(), out.begin() + c.n), c.attendu);
      EXPECT_EQ(out[static_cast<size_t>(c.n)], 0xEE);
    } else {
      // A refusal must leave the whole buffer as it was, so the digits have to be checked before
      // the first byte is written.
      EXPECT_EQ(out, Octets(6, 0xEE));
    }
  }
}

TEST(Outils, BinaireVersDecimal) {
  struct Cas {
    Octets champ;
    int largeur;
    int code;
    std::string attendu;
  };
  // Width 5 pads 258 on the left with zeros. An empty field has the value 0 and still fills its
  // width, while five bytes are more than the 32-bit value can hold and are refused.
  const std::vector<Cas> cas = {
      {{0x01, 0x02}, 5, 0, "00258"},
      {{0x01, 0x02}, 3, 0, "258"},
      {{0x01, 0x02}, 2, 0, "25"},  // first digits kept
      {{0xFF, 0xFF, 0xFF, 0xFF}, 10, 0, "4294967295"},
      {{}, 3, 0, "000"},
      {{1, 2, 3, 4, 5}, 5, -1, ""},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.attendu);
    std::string out(16, '#');
    EXPECT_EQ(STR_binaire_decimal(out.data(), c.largeur, c.champ.data(),
                                  static_cast<int>(c.champ.size())),
              c.code);
    if (c.code == 0) {
      // Going through c_str() also checks the closing zero: without it the '#' filler would appear
      // behind the digits.
      EXPECT_EQ(std::string(out.c_str()), c.attendu);
    } else {
      EXPECT_EQ(out, std::string(16, '#'));
    }
  }
}

TEST(Outils, Binaire16) {
  // The returned address is one static field that the next successful call clears and fills again,
  // so each result is compared before the following call.
  const unsigned char* p = STR_ecrit_binaire16(4, 0x1234);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Octets(p, p + 4), (Octets{0, 0, 0x12, 0x34}));
  p = STR_ecrit_binaire16(2, 0x1FFFF);  // low 16 bits, top bit cleared
  EXPECT_EQ(Octets(p, p + 2), (Octets{0x7F, 0xFF}));
  // 78 is the largest width accepted: the value sits in the last two bytes and zeros fill the
  // rest. One byte more gives null.
  p = STR_ecrit_binaire16(78, 0x0102);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[76], 0x01);
  EXPECT_EQ(p[77], 0x02);
  EXPECT_EQ(STR_ecrit_binaire16(79, 1), nullptr);

  const Octets champ = {0x55, 0xFF, 0x81, 0x02};
  // Only the last two bytes count: 0x81 0x02 is 0x8102, and clearing the top bit leaves 0x0102. A
  // field of one byte gives that byte alone.
  EXPECT_EQ(STR_lit_binaire16(champ.data(), 4), 0x0102);
  EXPECT_EQ(STR_lit_binaire16(champ.data(), 2), 0x55FF);
  EXPECT_EQ(STR_lit_binaire16(champ.data() + 1, 2), 0x7F81);  // 15 bits
  EXPECT_EQ(STR_lit_binaire16(champ.data(), 1), 0x55);
  EXPECT_EQ(STR_lit_binaire16(champ.data(), 0), 0);
  // The reader has the same limit of 78 bytes as the writer, but reports a longer field with -1.
  Octets long78(78, 0);
  long78[77] = 9;
  EXPECT_EQ(STR_lit_binaire16(long78.data(), 78), 9);
  Octets long79(79, 0);
  EXPECT_EQ(STR_lit_binaire16(long79.data(), 79), -1);
}

TEST(Outils, Montants) {
  struct Cas {
    int largeur;
    double valeur;
    const char* attendu;
  };
  // For -12.5 in width 8, the sign takes one column and zeros fill the space between it and the
  // digits: "-" then "0012,50". The width is a minimum, so longer amounts come out whole.
  const std::vector<Cas> cas = {
      {8, -12.5, "-0012,50"},
      {8, 12.5, "00012,50"},
      {3, 1234.5, "1234,50"},  // never cut
      {6, 0.129, "000,12"},    // cut, not rounded
      {0, 7, "7,00"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.attendu);
    EXPECT_STREQ(STR_montant(c.largeur, c.valeur), c.attendu);
  }

  EXPECT_DOUBLE_EQ(STR_lit_montant("12,50", 5), 12.5);
  // Reading stops at the first character that cannot continue the number, here the 'x'. The length
  // bounds it as well: two characters of "12,50" give 12.
  EXPECT_DOUBLE_EQ(STR_lit_montant("-3,25xyz", 8), -3.25);
  EXPECT_DOUBLE_EQ(STR_lit_montant(" 1,5", 4), 1.5);
  EXPECT_DOUBLE_EQ(STR_lit_montant("12,50", 2), 12.0);
  EXPECT_DOUBLE_EQ(STR_lit_montant("abc", 3), 0.0);
  // At most 67 characters are read.
  const std::string long68 = std::string(66, '0') + "59";
  // The '5' is the 67th character and the '9' the 68th, so reading one character more would give
  // 59.
  EXPECT_DOUBLE_EQ(STR_lit_montant(long68.c_str(), 68), 5.0);
}

TEST(Outils, ChampsBlancs) {
  // The result is the index of the last non-zero byte before the filling, here 1 for 'b'. A field
  // made only of zero bytes gives -1 and is still filled.
  char a[] = {'a', 'b', 0, 0};
  EXPECT_EQ(STR_complete_blancs(a, 4), 1);
  EXPECT_EQ(s(a, 4), "ab  ");
  char z[] = {0, 0, 0};
  EXPECT_EQ(STR_complete_blancs(z, 3), -1);
  EXPECT_EQ(s(z, 3), "   ");

  // The reverse operation: trailing blanks become zero bytes and the blank between 'a' and 'b'
  // stays. The result is again the last useful index, or -1 for a blank or empty field.
  char b[] = {'a', ' ', 'b', ' ', ' '};
  EXPECT_EQ(STR_supprime_blancs(b, 5), 2);
  EXPECT_EQ(s(b, 5), std::string("a b\0\0", 5));
  char blancs[] = {' ', ' '};
  EXPECT_EQ(STR_supprime_blancs(blancs, 2), -1);
  EXPECT_EQ(STR_supprime_blancs(blancs, 0), -1);

  char out[8];
  EXPECT_STREQ(STR_blancs(out, 3), "   ");
  EXPECT_STREQ(STR_zeros(out, 4), "0000");
  EXPECT_STREQ(STR_zeros(out, -1), "");

  // STR_cadre_droite writes exactly width bytes and no closing zero. The array has zeros from
  // index 6 on, and those end the text.
  char c[8] = "abc...";
  STR_cadre_droite(c, 3, '0', 6);
  EXPECT_STREQ(c, "000abc");
  // When the text is longer than the width, only its first width bytes are taken, and they land on
  // their own place. The bytes behind the width are not touched, so the whole text looks
  // unchanged.
  char d[8] = "abcdef";
  STR_cadre_droite(d, 6, ' ', 3);
  EXPECT_STREQ(d, "abcdef");

  // The end index is inclusive and is moved in place: from 3 back over two blanks to 1. It reaches
  // -1 when nothing but blanks is left.
  int fin = 3;
  STR_fin_sans_blancs("ab  ", &fin);
  EXPECT_EQ(fin, 1);
  fin = 2;
  STR_fin_sans_blancs("   ", &fin);
  EXPECT_EQ(fin, -1);
  fin = 4;
  STR_fin_sans_arobases("ab@@@", &fin);
  EXPECT_EQ(fin, 1);
}

TEST(Outils, Centrage) {
  char out[400];
  // Five characters in ten columns get (10 - 5) / 2 = 2 blanks on the left and the remaining 3 on
  // the right.
  EXPECT_EQ(STR_centre(out, 10, "%s-%s", "ab", "cd"), 5);
  EXPECT_STREQ(out, "  ab-cd   ");
  EXPECT_EQ(STR_centre1(out, 6, "%s", "abcd"), 4);  // 4 < 6 - 1
  EXPECT_STREQ(out, " abcd ");
  EXPECT_EQ(STR_centre1(out, 5, "%s", "abcd"), 0);  // no room: cut to width - 1
  EXPECT_STREQ(out, "abcd ");
  EXPECT_EQ(STR_centre0(out, 4, "titre"), 0);
  EXPECT_STREQ(out, "tit ");
  // The formatted text keeps at most 131 characters.
  const std::string long200(200, 'x');
  EXPECT_EQ(STR_centre1(out, 300, "%s", long200.c_str()), 131);
  EXPECT_EQ(std::strlen(out), 300u);
  // The margin is 169 / 2 = 84 in whole numbers, so an odd blank goes to the right side.
  EXPECT_EQ(std::string(out).find('x'), static_cast<size_t>((300 - 131) / 2));
}

TEST(Outils, BlancsAutour) {
  char out[32];
  int debut = -9, fin = -9;
  const char texte[] = " \t ab c \n\xe9";
  // Length 8 ends on the blank after 'c' (index 7). The trimmed text runs from index 3 to index 6,
  // both included.
  EXPECT_EQ(STR_sans_blancs(texte, 8, &debut, &fin, out), 4);
  EXPECT_STREQ(out, "ab c");
  EXPECT_EQ(debut, 3);
  EXPECT_EQ(fin, 6);
  // A Latin-1 letter is no blank.
  EXPECT_EQ(STR_sans_blancs(texte, 10, &debut, &fin, out), 7);
  EXPECT_STREQ(out, "ab c \n\xe9");
  // For a text of blanks only, start is 0 and end is -1, so end - start + 1 still equals the
  // returned length of 0.
  EXPECT_EQ(STR_sans_blancs(" \r\n ", 4, &debut, &fin, out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(fin, -1);

  // This one works in place and removes plain spaces only, at both ends but not inside.
  char t[] = "  a b  ";
  EXPECT_STREQ(STR_ote_blancs(t), "a b");
  char v[] = "   ";
  EXPECT_STREQ(STR_ote_blancs(v), "");
}

TEST(Outils, Mots) {
  // The last quote is never closed, so its item runs to the last word. 'x' is an ordinary word,
  // since the quote character passed below is the double one.
  const std::string texte = "cmd  \"a  b\" 'x' \"c d";
  const int n = static_cast<int>(texte.size());
  // Items are separated by at least one blank, so the copies with their closing zeros need at most
  // length + 1 bytes.
  std::vector<char> zone(texte.size() + 1);
  std::vector<char*> liste(texte.size());
  struct Cas {
    int garde;
    std::vector<std::string> attendu;
  };
  // The two blanks inside "a  b" must survive, which shows that an item is cut from the source
  // text and not rebuilt from its words. With keep at 1 the quotes stay in the item.
  for (const Cas& c : {Cas{0, {"cmd", "a  b", "'x'", "c d"}},
                       Cas{1, {"cmd", "\"a  b\"", "'x'", "\"c d"}}}) {
    SCOPED_TRACE(c.garde);
    const int k = STR_mots(texte.c_str(), n, '"', c.garde, zone.data(), liste.data());
    ASSERT_EQ(k, static_cast<int>(c.attendu.size()));
    for (int i = 0; i < k; ++i) EXPECT_EQ(std::string(liste[static_cast<size_t>(i)]), c.attendu[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(STR_mots("   ", 3, '"', 0, zone.data(), liste.data()), 0);
  // A word that both opens and closes its quote is complete on its own.
  EXPECT_EQ(STR_mots("\"ab\"", 4, '"', 0, zone.data(), liste.data()), 1);
  EXPECT_STREQ(liste[0], "ab");

  // position carries the scan from one call to the next: it ends just past the word, while fin is
  // the index of its last character. The second call therefore starts at index 4 and finds the
  // next word.
  int position = 0, fin = 0;
  char mot[32];
  EXPECT_EQ(STR_mot_suivant("  un deux", 9, &position, &fin, mot), 2);
  EXPECT_STREQ(mot, "un");
  EXPECT_EQ(position, 4);
  EXPECT_EQ(fin, 3);
  EXPECT_EQ(STR_mot_suivant("  un deux", 7, &position, &fin, mot), 2);  // bounded by length
  EXPECT_STREQ(mot, "de");
  EXPECT_EQ(STR_mot_suivant("  un deux", 7, &position, &fin, mot), 0);
  EXPECT_STREQ(mot, "");
}

TEST(Outils, GuillemetsEtNettoyage) {
  struct Cas {
    const char* texte;
    const char* attendu;
  };
  // A lone quote character is left as it is: it cannot serve as both the opening and the closing
  // one. A quote on one side only is kept too.
  for (const Cas& c : {Cas{"\"ab\"", "ab"}, Cas{"\"", "\""}, Cas{"\"\"", ""}, Cas{"ab", "ab"},
                       Cas{"\"ab", "\"ab"}}) {
    char out[16];
    STR_sans_guillemets(out, c.texte, '"');
    EXPECT_STREQ(out, c.attendu) << c.texte;
  }
  // In the first case the CR LF pair goes, then two blanks become one, then the tab and the bell
  // are dropped. Three blanks become two, because each blank removes at most the one that follows
  // it.
  for (const Cas& c : {Cas{"a\r\nb  c\td\x07", "ab cd"}, Cas{"a   b", "a  b"},
                       Cas{"a\rb\nc\x08\x0c", "abc"}, Cas{"", ""}}) {
    char t[32];
    // The cases point to literals, which must not be modified, and STR_nettoie edits its argument
    // in place.
    std::strcpy(t, c.texte);
    EXPECT_STREQ(STR_nettoie(t), c.attendu) << c.texte;
  }
}

TEST(Outils, ListeOctets) {
  struct Cas {
    const char* texte;
    int code;
    Octets attendu;
  };
  // A value is stored modulo 256, so 256 gives 0. The closing parenthesis may be absent, but a
  // letter or a blank inside a value refuses the whole list.
  const std::vector<Cas> cas = {
      {"(1,2,255)", 3, {1, 2, 255}},
      {"(256)", 1, {0}},
      {"(7", 1, {7}},
      {"()", 0, {}},
      {"(", 0, {}},
      {"", 0, {}},
      {"(1,x)", -1, {}},
      {"(1, 2)", -1, {}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.texte);
    Octets out(8, 0xEE);
    EXPECT_EQ(STR_liste_octets(c.texte, out.data()), c.code);
    const size_t n = c.attendu.size();
    EXPECT_EQ(Octets(out.begin(), out.begin() + static_cast<long>(n)), c.attendu);
    // The list is closed by a zero byte that the count leaves out. After a refusal n is 0, so this
    // also checks that the first byte was reset.
    EXPECT_EQ(out[n], 0);
  }
}

TEST(Outils, ChercheCle) {
  struct Cas {
    std::string tampon;
    std::string cle;
    int position;
    std::string valeur;
    int taille;
  };
  const std::string cle101(101, 'k');
  // The size covers the brackets: "[CLE=va=l]" has 10 characters, and only the first '=' separates
  // key from value. An element without ']' is not found. A key may have 100 characters, giving 1 +
  // 100 + 1 + 1 + 1 = 104, but not 101.
  const std::vector<Cas> cas = {
      {"[A=1][B]", "B", 5, "", 3},
      {"[A=1][B]", "A", 0, "1", 5},
      {"[A=1][B]", "C", -1, "", 0},
      {"xx[CLE=va=l]yy", "CLE", 2, "va=l", 10},
      {"[A=1", "A", -1, "", 0},
      {"[" + cle101 + "=v]", cle101, -1, "", 0},
      {"[" + cle101.substr(0, 100) + "=v]", cle101.substr(0, 100), 0, "v", 104},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.tampon.substr(0, 20) + " " + c.cle.substr(0, 5));
    std::vector<char> valeur(c.tampon.size() + 1, '#');
    // Starting from 99 shows that both results are set even when the key is absent.
    int position = 99, taille = 99;
    STR_cherche_cle(c.tampon.data(), static_cast<int>(c.tampon.size()), c.cle.c_str(),
                    valeur.data(), &position, &taille);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(std::string(valeur.data()), c.valeur);
    EXPECT_EQ(taille, c.taille);
  }
  // Only length bytes are searched.
  char valeur[16];
  int position = 0, taille = 0;
  // Seven bytes stop just before the ']' of "[B]", so the element is incomplete within the length.
  STR_cherche_cle("[A=1][B]", 7, "B", valeur, &position, &taille);
  EXPECT_EQ(position, -1);
}

TEST(Outils, SuiteDansUnFlux) {
  struct Cas {
    const char* motif;
    const char* flux;
    std::vector<int> comptes;
  };
  // In "aaab" the third 'a' breaks the match of "aab", yet the last two characters "aa" still
  // begin it, so the count stays at 2 and 'b' completes it. After a full match counting starts
  // again: the last "ab" of "ababab" gives 1, 2 and not 3, 4.
  const std::vector<Cas> cas = {
      {"ab", "xabz", {0, 1, 2, 0}},
      {"ab", "aab", {1, 1, 2}},         // the second 'a' starts a new match
      {"aab", "aaab", {1, 2, 2, 3}},    // falls back to the longest match still open
      {"abab", "ababab", {1, 2, 3, 4, 1, 2}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(std::string(c.motif) + " in " + c.flux);
    int compte = 0;
    std::vector<int> vus;
    // compte must be passed back untouched, since it is the only memory of the characters already
    // seen. A count equal to the length of motif marks an occurrence.
    for (const char* p = c.flux; *p; ++p) vus.push_back(STR_suite(*p, c.motif, &compte));
    EXPECT_EQ(vus, c.comptes);
  }
}

TEST(Outils, CopieEtComparaisons) {
  // With n at 3 no closing zero is written and the '#' behind stays. With a shorter source the
  // copy ends right after its zero, so byte 3 keeps its '#'.
  char out[8] = "#######";
  STR_copie_n(out, "abcdef", 3);
  EXPECT_EQ(std::string(out), "abc####");
  std::strcpy(out, "#######");
  STR_copie_n(out, "ab", 5);
  EXPECT_EQ(s(out, 4), std::string("ab\0#", 4));

  EXPECT_EQ(STR_egal_n("abc", "abd", 2), 0);
  EXPECT_EQ(STR_egal_n("abc", "abd", 3), -1);
  // The comparison ends at a zero byte met in both texts, even when n is larger.
  EXPECT_EQ(STR_egal_n("ab", "ab", 5), 0);
  EXPECT_EQ(STR_egal_n("ab", "abc", 5), -1);

  EXPECT_EQ(STR_egal_casse("aBc", "AbC", 3), 0);
  EXPECT_EQ(STR_egal_casse("a[", "A{", 2), -1);  // differ by the case bit, not letters
  EXPECT_EQ(STR_egal_casse("ab", "ac", 2), -1);
  EXPECT_EQ(STR_egal_casse("ab", "ac", 1), 0);

  struct Joker {
    const char* motif;
    const char* texte;
    int attendu;
  };
  // '*' stands for exactly one character, whatever its value: neither none ("AC") nor two
  // ("ABBC"). Both texts must also end together.
  for (const Joker& j : {Joker{"A*C", "ABC", 0}, Joker{"A*C", "ABBC", -1}, Joker{"A*C", "AC", -1},
                         Joker{"A*C", "ABCD", -1}, Joker{"***", "\xe9z!", 0}, Joker{"", "", 0}}) {
    EXPECT_EQ(STR_compare_joker(j.motif, j.texte), j.attendu) << j.motif << " " << j.texte;
  }

  EXPECT_EQ(STR_position_car("abcab", 5, 'b', 0), 1);
  EXPECT_EQ(STR_position_car("abcab", 5, 'b', 1), 4);
  EXPECT_EQ(STR_position_car("abcab", 5, 'z', 0), -1);
  EXPECT_EQ(STR_position_car("abcab", 2, 'c', 1), -1);

  char e[8] = {};
  // Positions 0-1 and 3-4 change places while 'c' and 'f' stay: "de" + "c" + "ab" + "f". No
  // closing zero is written, hence the comparisons by length.
  STR_echange(e, "abcdef", 0, 3, 2, 6);
  EXPECT_EQ(s(e, 6), "decabf");
  STR_echange(e, "abcdef", 0, 1, 2, 6);  // overlapping ranges: plain copy
  EXPECT_EQ(s(e, 6), "abcdef");
  STR_echange(e, "abcdef", 0, 3, 2, 4);  // second range past n: plain copy
  EXPECT_EQ(s(e, 4), "abcd");
}

TEST(Outils, Echappements) {
  struct Cas {
    const char* texte;
    int valeur;
    int utilises;
  };
  // The digits of "\101" are read in decimal, giving 101 and not the 65 of a C octal escape. "\x"
  // takes one or two hex digits; with none, the 'x' itself is the result.
  const std::vector<Cas> cas = {
      {"\\x4G", 0x04, 3}, {"\\x41", 0x41, 4}, {"\\xg", 'x', 2}, {"\\n", 10, 2},
      {"\\N", 10, 2},     {"\\101", 101, 4},  {"\\q", 'q', 2},  {"a", 'a', 1},
      {"", 0, 0},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.texte);
    int u = -1;
    EXPECT_EQ(STR_car_echappe(c.texte, &u), c.valeur);
    EXPECT_EQ(u, c.utilises);
  }

  int prefixe = -1, u = -1;
  unsigned char octet = 0;
  // prefixe counts the plain characters before the backslash, and u counts the characters of the
  // escape, so the scan can go on at prefixe + u = 6.
  EXPECT_EQ(STR_echappe_suivant("ab\\x41cd", 8, &prefixe, &u, &octet), 0);
  EXPECT_EQ(prefixe, 2);
  EXPECT_EQ(u, 4);
  EXPECT_EQ(octet, 0x41);
  // Nothing past length is read: "\x4" then the cut.
  EXPECT_EQ(STR_echappe_suivant("ab\\x41", 5, &prefixe, &u, &octet), 0);
  EXPECT_EQ(u, 3);
  EXPECT_EQ(octet, 0x04);
  EXPECT_EQ(STR_echappe_suivant("abc", 3, &prefixe, &u, &octet), -1);
  // A backslash on the last counted byte is no escape, even when, as in the second call, an 'n'
  // follows beyond the length.
  EXPECT_EQ(STR_echappe_suivant("ab\\", 3, &prefixe, &u, &octet), -1);
  EXPECT_EQ(STR_echappe_suivant("ab\\n", 3, &prefixe, &u, &octet), -1);

  char out[16];
  int n = -1;
  const char in[] = "\\x41\\n\\101";
  STR_desechappe(in, static_cast<int>(std::strlen(in)), out, &n);
  EXPECT_EQ(n, 3);
  // The fourth byte checks the closing zero, which the count of 3 leaves out.
  EXPECT_EQ(s(out, 4), std::string("\x41\x0a\x65\0", 4));
  STR_desechappe("a\\nb", 1, out, &n);
  EXPECT_EQ(n, 1);
  EXPECT_STREQ(out, "a");
}

TEST(Outils, Sommes) {
  const std::string abc = "abc";
  const std::string chiffres = "123456789";
  struct Cas {
    const std::string* donnees;
    unsigned short depart;
    unsigned short attendu;
  };
  // The caller chooses the starting value: "123456789" gives 0x29B1 from 0xFFFF and 0x31C3 from 0,
  // the known check values of these two variants of the polynomial 0x1021.
  for (const Cas& c : {Cas{&abc, 0xFFFF, 0x514A}, Cas{&chiffres, 0xFFFF, 0x29B1},
                       Cas{&chiffres, 0, 0x31C3}}) {
    unsigned short crc = c.depart;
    EXPECT_EQ(STR_crc16(reinterpret_cast<const unsigned char*>(c.donnees->data()),
                        static_cast<int>(c.donnees->size()), &crc),
              0);
    EXPECT_EQ(crc, c.attendu) << *c.donnees;
  }
  // In two pieces it gives the same CRC.
  unsigned short crc = 0xFFFF;
  const auto* p = reinterpret_cast<const unsigned char*>(chiffres.data());
  // The result of the first piece is the start of the second, so crc must not be reset between the
  // calls.
  STR_crc16(p, 4, &crc);
  STR_crc16(p + 4, 5, &crc);
  EXPECT_EQ(crc, 0x29B1);

  const Octets d = {1, 2, 255};
  // 1 + 2 + 255 = 258, and 258 modulo 256 is 2.
  EXPECT_EQ(*STR_somme8(d.data(), 3), 2);
  EXPECT_EQ(*STR_somme8(d.data(), 0), 0);
  struct Verif {
    Octets donnees;
    int attendu;
  };
  // The last byte is the expected sum of those before it: 200 + 100 = 300, which is 44 modulo 256.
  // A mismatch gives the signed difference, so {5} gives 0 - 5 = -5, and an empty block gives -1.
  for (const Verif& v : {Verif{{1, 2, 3}, 0}, Verif{{1, 2, 4}, -1}, Verif{{200, 100, 44}, 0},
                         Verif{{0, 1}, -1}, Verif{{5}, -5}, Verif{{}, -1}}) {
    EXPECT_EQ(STR_verifie_somme8(v.donnees.data(), static_cast<int>(v.donnees.size())), v.attendu);
  }
  // The sum goes on from the value passed in and wraps at 16 bits: 65535 + 510 - 65536 = 509.
  unsigned short somme = 65535;
  const Octets ff = {255, 255};
  EXPECT_EQ(STR_somme16(ff.data(), 2, &somme), 0);
  EXPECT_EQ(somme, 509);
}

TEST(Outils, Horodate12) {
  struct Cas {
    const char* texte;
    int attendu;
  };
  // The fields are year, month, day, hour, minute and second, two digits each. Hour 24, minute 60
  // and second 60 are still accepted. A text of eleven digits fails because its closing zero is
  // not a digit.
  for (const Cas& c : {Cas{"240229235959", 1}, Cas{"241301000000", 0}, Cas{"240100000000", 0},
                       Cas{"240132000000", 0}, Cas{"240101246060", 1}, Cas{"240101250000", 0},
                       Cas{"240101006100", 0}, Cas{"24010112345", 0}, Cas{"2401011234a6", 0},
                       Cas{"", 0}}) {
    EXPECT_EQ(STR_horodate12_valide(c.texte), c.attendu) << c.texte;
  }
  EXPECT_EQ(STR_horodate12_valide(nullptr), 0);
}

TEST(Outils, FichierAbsent) {
  hubtest::TempDir dir("zqoutils");
  EXPECT_EQ(FIC_absent((dir / "absent").c_str()), 1);
  EXPECT_EQ(FIC_absent(nullptr), 1);
  // A file written this very second is there: never reported absent.
  hubtest::write_file(dir / "present", "x");
  EXPECT_EQ(FIC_absent((dir / "present").c_str()), 0);
  // A directory counts as present, since only the existence of the path is asked.
  EXPECT_EQ(FIC_absent(dir.str().c_str()), 0);
}

TEST(Outils, Temps) {
  // The expected texts are local times, so the zone is fixed first; otherwise they would depend on
  // the machine running the test.
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  char out[15];
  // Time 0 is 01:00 in Paris, one hour ahead of UTC. In July the offset is two hours, so the last
  // case is 10:34:56 UTC.
  TPS_horodate_time(0, out);
  EXPECT_STREQ(out, "19700101010000");
  TPS_horodate_time(1078058096, out);  // 2004-02-29 12:34:56 UTC
  EXPECT_STREQ(out, "20040229133456");
  TPS_horodate_time(1719830096, out);  // summer time
  EXPECT_STREQ(out, "20240701123456");

  EXPECT_EQ(TPS_ecoule(), 0);
  EXPECT_GE(TPS_ecoule(), 0);
  // A clock reading cannot be known in advance, so only the order of two readings is checked.
  const long t1 = TPS_tops();
  EXPECT_GE(TPS_tops(), t1);
  EXPECT_GE(TPS_horloge(), 0);
}

}  // namespace
