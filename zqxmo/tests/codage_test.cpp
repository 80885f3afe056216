// Record coding of the XMO data types, and decoding block by block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zqxmo_interne.h"

namespace {

std::string octets(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s += static_cast<char>(c);
  return s;
}

std::string code(char type, const std::vector<std::string>& articles, int* rc = nullptr) {
  CodeurXmo c;
  c.raz(type);
  std::string flux;
  for (const std::string& a : articles) {
    const int r = c.code(a, flux);
    if (rc != nullptr) *rc = r;
    if (r != 0) break;
  }
  return flux;
}

// Decodes a stream cut into 128-byte blocks, the way it arrives.
std::string decode(char type, int longueur, const std::string& flux, int* rc = nullptr) {
  DecodeurXmo d;
  d.raz(type, longueur);
  std::string sortie;
  size_t i = 0;
  do {
    const std::string morceau = flux.substr(i, 128);
    i += 128;
    const int r = d.decode(morceau, i >= flux.size(), sortie);
    if (rc != nullptr) *rc = r;
    if (r != 0) break;
  } while (i < flux.size());
  return sortie;
}

TEST(CodageXmo, TypeOneCompressesBlanksAndDigits) {
  struct Cas {
    std::string article, code;
  } cas[] = {
      {"ABCDEF 12345G", "ABCDEF " + octets({0x83, 0x12, 0x34, 0x5F}) + "G"},
      {"AB  C", "AB" + octets({0xFD, 2}) + "C"},
      {"X123", "X123"},  // the digits start less than 4 bytes before the end
      {"1234", octets({0x82, 0x12, 0x34})},
      {std::string(300, ' '), octets({0xFD, 255, 0xFD, 45})},
      {std::string(256, ' ') + "Z", octets({0xFD, 255}) + " Z"},
  };
  for (const Cas& c : cas) {
    EXPECT_EQ(code('1', {c.article}), c.code) << c.article;
    EXPECT_EQ(decode('1', static_cast<int>(c.article.size()), c.code), c.article);
  }
  // Long digit runs are split so that no count reads as the blank code.
  const std::string chiffres(600, '7');
  const std::string flux = code('1', {chiffres + "ABCD"});
  EXPECT_EQ(static_cast<unsigned char>(flux[0]), 0x80 + 124);
  EXPECT_EQ(decode('1', 604, flux), chiffres + "ABCD");
  EXPECT_EQ(decode('1', 10, "AB~" + octets({3})), "ABBBB");
}

TEST(CodageXmo, TypeOneRefusesWhatItCannotCarry) {
  int rc = 0;
  code('1', {"caf\xE9"}, &rc);
  EXPECT_EQ(rc, XMO_NON_ASCII);
  code('1', {"a~b"}, &rc);
  EXPECT_EQ(rc, XMO_NON_ASCII);
  EXPECT_EQ(code('0', {"caf\xE9"}, &rc), "caf\xE9");
  EXPECT_EQ(rc, 0);
  decode('1', 10, octets({0x80, 1}), &rc);
  EXPECT_EQ(rc, XMO_DONNEES);
  decode('1', 10, octets({0x82, 0x12}), &rc);
  EXPECT_EQ(rc, XMO_DONNEES);
  decode('1', 10, octets({0x81, 0xA1}), &rc);
  EXPECT_EQ(rc, XMO_DONNEES);
}

TEST(CodageXmo, TypeThreeCodesAgainstThePreviousRecord) {
  const std::string a = "ABCDEFGH", b = "ABCDEFGX";
  EXPECT_EQ(code('3', {a, b}), a + octets({208 + 7}) + "X");
  // Escapes of copied bytes, blanks and repeats of the result.
  EXPECT_EQ(code('3', {"12345678", std::string("\x05\xFA", 2) + "      "}),
            "12345678" + octets({250, 5, 251, 250, 128 + 6}));
  EXPECT_EQ(code('3', {"ABCDEFGH", "QQQQQQQQ"}), "ABCDEFGH" + octets({176 + 8, 'Q'}));
  // Digit streams: the first digit's value, then half-bytes ending with 0xF.
  EXPECT_EQ(code('3', {"AAAAAAAA", "12345BBB"}),
            "AAAAAAAA" + octets({1, 0x23, 0x45, 0xFF, 176 + 3, 'B'}));
  EXPECT_EQ(code('3', {"AAAAAAAA", "Z0000000"}), "AAAAAAAA" + octets({'Z', 176 + 7, '0'}));
  EXPECT_EQ(code('3', {"AAAAAAAA", "10000009"}), "AAAAAAAA" + octets({1, 0x0B, 0x59, 0xF0 | 0xF}));
  // Two stretches of 41 equal bytes get the separator between them.
  const std::string long1(90, 'L');
  std::string long2 = long1;
  long2[88] = 'M';
  EXPECT_EQ(code('3', {long1, long2}),
            long1 + octets({249, 208, 249, 208 + 6}) + "ML");
}

TEST(CodageXmo, EveryTypeComesBackWholeAcrossBlocks) {
  std::vector<std::string> articles;
  for (int i = 0; i < 200; ++i) {
    char ligne[81];
    std::snprintf(ligne, sizeof ligne, "%-20s%010d  %08.2f EUR   %-12s%20s", i % 7 ? "VIREMENT" : "PRELEVEMENT",
                  i * 7919 % 100000, i * 13.25, i % 3 ? "PARIS" : "LYON", i % 5 ? "" : "00000000001111");
    std::string a(ligne);
    a.resize(80, ' ');
    articles.push_back(a);
  }
  articles.push_back("DERNIERE LIGNE 42");
  std::string clair;
  for (const std::string& a : articles) clair += a;
  for (char type : {'0', '1', '2', '3'}) {
    int rc = -1;
    const std::string flux = code(type, articles, &rc);
    ASSERT_EQ(rc, 0) << type;
    EXPECT_EQ(decode(type, 80, flux, &rc), clair) << type;
    EXPECT_EQ(rc, 0) << type;
  }
  std::string binaire;
  for (int i = 0; i < 64 * 20; ++i) binaire += static_cast<char>((i * 37) % 256);
  std::vector<std::string> b;
  for (size_t i = 0; i < binaire.size(); i += 64) b.push_back(binaire.substr(i, 64));
  int rc = -1;
  EXPECT_EQ(decode('3', 64, code('3', b), &rc), binaire);
  EXPECT_EQ(rc, 0);
}

TEST(CodageXmo, ACodeCutAnywhereByTheBlocksIsCompletedByTheNext) {
  const std::vector<std::string> articles = {"ABCD 1234 0000009  X", "ABCD 1235 1000000009Y",
                                             "ZZZZ 92222277777777 "};
  std::string clair;
  for (const std::string& a : articles) clair += a;
  for (char type : {'1', '3'}) {
    const std::string flux = code(type, articles);
    for (size_t k = 0; k <= flux.size(); ++k) {
      DecodeurXmo d;
      d.raz(type, 20);
      std::string sortie;
      ASSERT_EQ(d.decode(flux.substr(0, k), false, sortie), 0) << type << " " << k;
      ASSERT_EQ(d.decode(flux.substr(k), true, sortie), 0) << type << " " << k;
      EXPECT_EQ(sortie, clair) << type << " " << k;
    }
  }
}

TEST(CodageXmo, TypeThreeRefusesBrokenCodes) {
  int rc = 0;
  // A stretch longer than the record, and a digit stream that never ends.
  decode('3', 4, "ABCD" + octets({208 + 6}), &rc);
  EXPECT_EQ(rc, XMO_DONNEES);
  decode('3', 4, "ABCD" + octets({1, 0x23}), &rc);
  EXPECT_EQ(rc, XMO_DONNEES);
  decode('3', 4, "ABCD" + octets({1, 0xA3, 0xFF}), &rc);
  EXPECT_EQ(rc, XMO_DONNEES);
}

}  // namespace
