// Output formats, number pictures, date patterns and the segment writer.
#include "formate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "erreurs_trad.h"
#include "testsupport.h"

namespace {

// Packs up to two characters to strip on each side. Testing the first character keeps an empty
// string from being read past its end: "" gives 0 and 0, "0" gives '0' and 0, " 0" fills both
// fields.
FormatSortie fmt(const char* gauche, const char* droite, char mode, char fill, uint16_t lg) {
  FormatSortie f;
  f.gauche1 = gauche[0];
  f.gauche2 = gauche[0] ? gauche[1] : 0;
  f.droite1 = droite[0];
  f.droite2 = droite[0] ? droite[1] : 0;
  f.mode = static_cast<uint8_t>(mode);
  f.remplissage = static_cast<uint8_t>(fill);
  f.longueur = lg;
  return f;
}

TEST(TradFormat, Cas) {
  // Mode D pads and cuts on the left, so "1234567" in five places keeps "34567"; G does both on
  // the right. The length counts data without its release characters: "A+B" with length 4 gives
  // the five bytes "A?+B ". The 301 plus signs double to 602 once released and are refused, as is
  // a length of 602.
  struct Cas {
    FormatSortie f;
    std::string jeu, valeur;
    int code;
    std::string attendu;
  } cas[] = {
      {fmt("0", "", 'D', '0', 5), "", "00042", 0, "00042"},
      {fmt("0", "", 'D', '0', 5), "", "42", 0, "00042"},
      {fmt("0", "", 'D', '0', 5), "", "1234567", 0, "34567"},
      {fmt("", "", 'G', ' ', 3), "", "AB", 0, "AB "},
      {fmt("", "", 'G', ' ', 3), "", "ABCD", 0, "ABC"},
      {fmt("", "", 'E', '0', 0), "", "", 0, "0"},
      {fmt("", "", 'E', '0', 0), "", "X", 0, "X"},
      {fmt("", "", 'E', '0', 3), "", "X", TRAD_PARAMETRE, ""},
      {fmt("", "", 'G', ' ', 3), "?:+~", "A+B", 0, "A?+B"},
      {fmt("", "", 'G', ' ', 4), "?:+~", "A+B", 0, "A?+B "},
      {fmt("", "", 'G', 0, 8), "", "ABC", 0, "ABC"},
      {fmt(" 0", " ", 0, 0, 0), "", " 0 0A B  ", 0, "A B"},
      {fmt("", "", 'G', ' ', 602), "", "A", TRAD_TROP_GRAND, ""},
      {fmt("", "", 0, 0, 0), "?:+'", std::string(301, '+'), TRAD_TROP_GRAND, ""},
  };
  for (auto& c : cas) {
    std::string out;
    EXPECT_EQ(c.code, formate_valeur(c.valeur.data(), c.valeur.size(), c.f, c.jeu, out)) << c.valeur;
    if (c.code == 0) EXPECT_EQ(c.attendu, out) << c.valeur;
  }
}

TEST(TradFormat, ImagesDeNombres) {
  // An unused # before the decimal mark prints nothing, but the blank beside it stays, so 5 under
  // "# ##0,00" gives " 5,00". After the mark # still prints a zero, and integer digits beyond the
  // picture are kept.
  struct Cas {
    double v;
    const char* image;
    const char* attendu;
  } cas[] = {
      {1234.5, "# ##0,00", "1 234,50"}, {5, "# ##0,00", " 5,00"}, {0, "#,##", "0,00"},
      {-3.5, "#,##", "-3,50"},          {12.5, "#0.000", "12.500"}, {7, "000", "007"},
      {1234567, "#", "1234567"},        {2.25, "0,0#", "2,25"},     {-1234.5, "# ##0,00", "-1 234,50"},
      {42, "#,", "42"},
  };
  for (auto& c : cas) {
    std::string out;
    formate_nombre(c.v, c.image, out);
    EXPECT_EQ(c.attendu, out) << c.v << " " << c.image;
  }
}

TEST(TradFormat, MotifsDeDate) {
  // The input is year to second in 14 digits, and case tells months MM from minutes mm. QQQ is the
  // day of the year: 31 + 29 + 7 = 67 in 2024, 66 in 2023. A run too short to form a code, such as
  // QQ or the last M of AAM, is copied unchanged.
  struct Cas {
    const char* h;
    const char* motif;
    const char* attendu;
  } cas[] = {
      {"20240307143005", "SSAAMMJJ", "20240307"},
      {"20240307143005", "QQQ", "067"},
      {"20230307143005", "QQQ", "066"},
      {"20240307143005", "Q", "Q"},
      {"20240307143005", "QQ", "QQ"},
      {"20240307143005", "JJ/MM/AA hh:mm:ss", "07/03/24 14:30:05"},
      {"20240307143005", "AAM", "24M"},
  };
  for (auto& c : cas) {
    std::string out;
    formate_date(c.h, c.motif, std::strlen(c.motif), out);
    EXPECT_EQ(c.attendu, out) << c.motif;
  }
}

TEST(TradFormat, Compaction) {
  // Separators directly before a higher one or the terminator are dropped; those with data after
  // them stay, as they hold its position. In "A+?+::+~" the released + is data, so trimming stops
  // there.
  struct Cas {
    const char* jeu;
    const char* seg;
    const char* attendu;
  } cas[] = {
      {"?:+~", "A::+:B~", "A+:B~"},
      {"?:+~", "A+B++~", "A+B~"},
      {"?:+~", "A+B::~", "A+B~"},
      {"?:+~", "A+?+::+~", "A+?+~"},
      {"?:+~", "UNH+1+INVOIC:D:96A:UN~", "UNH+1+INVOIC:D:96A:UN~"},
      {"?;\n", "A;;B;;\n", "A;;B\n"},
      {"?;|\n", "A;|B||\n", "A|B\n"},
      {"?;|\n", "A|;B\n", "A|;B\n"},
  };
  for (auto& c : cas) {
    std::string s = c.seg;
    compacte_segment(s, c.jeu);
    EXPECT_EQ(c.attendu, s) << c.seg;
  }
}

TEST(TradFormat, EcrivainParSegments) {
  hubtest::TempDir dir("trad");
  const std::string f = (dir / "sortie").string();
  int segments = 0;
  ASSERT_EQ(0, sortie_ouvre(f.c_str(), false));
  sortie_echappement("?:+~", [&] { ++segments; });
  ASSERT_EQ(0, ecrit_sortie("A+B++", 5));
  ASSERT_EQ(0, ecrit_sortie("~", 1));
  // A release character at the end of one write goes with the next byte.
  ASSERT_EQ(0, ecrit_sortie("C?", 2));
  ASSERT_EQ(0, ecrit_sortie("~D~", 3));
  ASSERT_EQ(0, ecrit_sortie("E+", 2));  // never terminated
  // Drops the pending "E+", so it is missing from the file below. The released "~" after "C?"
  // closed nothing, hence two callbacks and not three.
  sortie_reinitialise();
  ASSERT_EQ(0, sortie_ferme());
  EXPECT_EQ("A+B~C?~D~", hubtest::read_file(f));
  EXPECT_EQ(2, segments);

  // Without an escape set, bytes go out as they are; a segment over 10000
  // bytes is refused.
  ASSERT_EQ(0, sortie_ouvre(f.c_str(), true));
  ASSERT_EQ(0, ecrit_sortie("xyz", 3));
  sortie_echappement("?:+~", nullptr);
  std::string long_seg(TAILLE_SEGMENT_SORTIE, 'X');
  ASSERT_EQ(0, ecrit_sortie(long_seg.data(), long_seg.size()));
  // Exactly TAILLE_SEGMENT_SORTIE bytes may wait for a terminator; the next one fails, and none of
  // them reaches the file.
  EXPECT_EQ(TRAD_DESC_SEGMENT, ecrit_sortie("Y", 1));
  sortie_reinitialise();
  ASSERT_EQ(0, sortie_ferme());
  EXPECT_EQ("A+B~C?~D~xyz", hubtest::read_file(f));
  // No output file: a write fails.
  EXPECT_EQ(TRAD_ECRITURE, ecrit_sortie("a", 1));
  EXPECT_EQ(TRAD_OUVERTURE, sortie_ouvre((dir / "absent/x").string().c_str(), false));
}

}  // namespace
