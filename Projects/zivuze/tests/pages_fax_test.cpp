// Fax page coding: coded lines checked by two independent T.4 decoders
// (netpbm's g3topbm, libtiff's fax2tiff), bitmaps made by netpbm, glyphs
// against the console font they come from.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fax.h"
#include "fax_commun.h"
#include "pages_fax.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using faxtest::Image;
using faxtest::rang_fax;

std::string code(const std::string& pixels, int n) {
  std::vector<unsigned char> out(1100, 0);
  int lg = 0;
  EXPECT_EQ(MH_code_ligne(reinterpret_cast<const unsigned char*>(pixels.data()), n, out.data(), out.size(), &lg), 0);
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(lg));
}

struct Fd {
  int fd;
  explicit Fd(const fs::path& p) : fd(open(p.c_str(), O_RDONLY)) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

class PagesFax : public ::testing::Test {
 protected:
  void SetUp() override { reinitialise_pages_fax(); }
  void TearDown() override { reinitialise_pages_fax(); }
  hubtest::TempDir dir_{"pagesfax"};
};

// Rows of runs of every length a code table holds, decoded back by both
// decoders.
TEST_F(PagesFax, LignesRelues) {
  std::vector<std::pair<std::string, int>> rangs;
  rangs.push_back({std::string(216, '\0'), 1728});            // all white
  rangs.push_back({"", 0});                                   // nothing: white to the end
  rangs.push_back({std::string(216, '\xff'), 1728});          // all black
  rangs.push_back({std::string(216, '\x55'), 1728});          // one-pixel runs
  rangs.push_back({std::string(215, '\xaa'), 1720});          // black first, 8 white added
  rangs.push_back({std::string(1, '\x80') + std::string(214, '\0') + "\x01", 1720});  // ends black
  std::mt19937 alea(57);
  for (int k = 0; k < 40; ++k) {
    std::string r(216, '\0');
    int i = 0, couleur = k % 2;
    while (i < 1728) {
      const int plage = k < 20 ? static_cast<int>(alea() % 64) + 1 : static_cast<int>(alea() % 1728) + 1;
      for (int j = i; j < std::min(i + plage, 1728); ++j)
        if (couleur) r[static_cast<size_t>(j / 8)] = static_cast<char>(r[static_cast<size_t>(j / 8)] | 1 << (7 - j % 8));
      i += plage;
      couleur ^= 1;
    }
    rangs.push_back({r, 1728});
  }
  std::string g3;
  for (const auto& [r, n] : rangs) g3 += code(r, n);
  const Image a = faxtest::decode_g3topbm(dir_.path(), g3);
  const Image b = faxtest::decode_fax2tiff(dir_.path(), g3);
  ASSERT_EQ(a.rangs.size(), rangs.size());
  ASSERT_EQ(b.rangs.size(), rangs.size());
  EXPECT_EQ(a.largeur, 1728);
  for (size_t i = 0; i < rangs.size(); ++i) {
    EXPECT_EQ(a.rangs[i], rang_fax(rangs[i].first, rangs[i].second)) << "row " << i;
    EXPECT_EQ(b.rangs[i], rang_fax(rangs[i].first, rangs[i].second)) << "row " << i;
  }
}

TEST_F(PagesFax, FormesDesLignes) {
  // All white: EOL, make-up 1728, terminating 0.
  EXPECT_EQ(code(std::string(216, '\0'), 1728), std::string("\x00\x14\xd9\xa8", 4));
  // A black first pixel: the white run of 0 comes first (00110101).
  const std::string noir = code(std::string(1, '\x80'), 8);
  ASSERT_GE(noir.size(), 3u);
  EXPECT_EQ(static_cast<unsigned char>(noir[1]), 0x13);
  EXPECT_EQ(static_cast<unsigned char>(noir[2]) >> 4, 0x5);
  // Too many pixels, or a buffer too small, are refused.
  unsigned char petit[4] = {};
  int lg = 0;
  const std::string motif(216, '\x55');
  EXPECT_EQ(MH_code_ligne(reinterpret_cast<const unsigned char*>(motif.data()), 1729, petit, sizeof petit, &lg), -1);
  EXPECT_EQ(MH_code_ligne(reinterpret_cast<const unsigned char*>(motif.data()), 1728, petit, sizeof petit, &lg), -1);
  // Every transmitted line ends with two zero bytes, bytes 0x10 doubled.
  std::string s;
  const unsigned char l[] = {0x00, 0x10, 0x10, 0x07};
  FAX_prepare_ligne(l, 4, s, 0);
  EXPECT_EQ(s, std::string("\x00\x10\x10\x10\x10\x07\x00\x00", 8));
  FAX_prepare_ligne(l, 4, s, 10);
  EXPECT_EQ(s.size(), 12u);
}

// A bitmap made by netpbm: rows doubled behind a 40-pixel margin.
TEST_F(PagesFax, BitmapNetpbm) {
  const int largeur = 844, hauteur = 7;
  std::vector<std::string> rangs;
  std::mt19937 alea(7);
  for (int r = 0; r < hauteur; ++r) {
    std::string x(106, '\0');
    for (auto& c : x) c = static_cast<char>(alea());
    x[105] = static_cast<char>(x[105] & 0xF0);
    rangs.push_back(x);
  }
  hubtest::write_file(dir_ / "i.pbm", faxtest::pbm(largeur, rangs));
  ASSERT_EQ(hubtest::run("ppmtobmp '" + (dir_ / "i.pbm").string() + "' > '" + (dir_ / "i.bmp").string() + "' 2>/dev/null"), 0);
  Fd f(dir_ / "i.bmp");
  int syserr = 0;
  ASSERT_EQ(BMP_ouvre(f.fd, &syserr), 0);
  std::string g3;
  for (int r = 0; r < hauteur; ++r) {
    const unsigned char* l = nullptr;
    int lg = 0;
    ASSERT_EQ(BMP_ligne_codee(&l, &lg, &syserr), r + 1 < hauteur ? 2 : 1);
    g3.append(reinterpret_cast<const char*>(l), static_cast<size_t>(lg));
  }
  BMP_ferme();
  const Image im = faxtest::decode_g3topbm(dir_.path(), g3);
  ASSERT_EQ(im.rangs.size(), static_cast<size_t>(hauteur));
  for (int r = 0; r < hauteur; ++r) {
    for (int x = 0; x < 1728; ++x) {
      const bool attendu = x >= 40 && x < 40 + 2 * 840 && faxtest::pixel(rangs[static_cast<size_t>(r)], (x - 40) / 2);
      ASSERT_EQ(faxtest::pixel(im.rangs[static_cast<size_t>(r)], x), attendu) << "row " << r << " x " << x;
    }
  }
}

// Headers the reader refuses, each by its code.
TEST_F(PagesFax, BitmapsRefuses) {
  hubtest::write_file(dir_ / "i.pbm", faxtest::pbm(16, {std::string("\xf0\x0f", 2), std::string("\x0f\xf0", 2)}));
  ASSERT_EQ(hubtest::run("ppmtobmp '" + (dir_ / "i.pbm").string() + "' > '" + (dir_ / "i.bmp").string() + "' 2>/dev/null"), 0);
  const std::string bon = hubtest::read_file(dir_ / "i.bmp");
  auto avec = [&](size_t pos, std::string octets) {
    std::string b = bon;
    b.replace(pos, octets.size(), octets);
    return b;
  };
  const std::vector<std::pair<std::string, int>> cas = {
      {bon, 0},
      {avec(0, "BN"), -3},
      {avec(14, std::string("\x0c\0\0\0", 4)), -3},                 // not a 40-byte header
      {avec(22, std::string("\0\0\0\0", 4)), -3},                   // height 0
      {avec(18, std::string("\x4d\x03\0\0", 4)), -6},               // 845 pixels wide
      {avec(28, std::string("\x08\0", 2)), -4},                     // 8 bits a pixel
      {avec(30, std::string("\x01\0\0\0", 4)), -5},                 // compressed
      {bon.substr(0, 40), -3},                                      // short headers
      {bon + "xy", -3},                                             // pixel data not aligned
  };
  for (size_t i = 0; i < cas.size(); ++i) {
    hubtest::write_file(dir_ / "c.bmp", cas[i].first);
    Fd f(dir_ / "c.bmp");
    int syserr = 0;
    EXPECT_EQ(BMP_ouvre(f.fd, &syserr), cas[i].second) << "case " << i;
    BMP_ferme();
  }
  // A second open without closing is refused and releases the first.
  Fd f(dir_ / "i.bmp");
  int syserr = 0;
  ASSERT_EQ(BMP_ouvre(f.fd, &syserr), 0);
  EXPECT_EQ(BMP_ouvre(f.fd, &syserr), -2);
  EXPECT_EQ(BMP_ouvre(f.fd, &syserr), 0);
}

// The glyphs are those of the console font, in code page 437 order.
TEST_F(PagesFax, Polices) {
  std::string psf;
  ASSERT_EQ(hubtest::run("zcat /usr/share/consolefonts/default8x16.psf.gz", &psf), 0);
  ASSERT_GE(psf.size(), 4u + 256 * 16);
  for (int c : {0x41, 0x82, 0xDB}) {
    const std::string g(reinterpret_cast<const char*>(glyphe_fax(POLICE_NORMALE, static_cast<unsigned char>(c))), 16);
    EXPECT_EQ(g, psf.substr(4 + static_cast<size_t>(c) * 16, 16)) << c;
  }
  // é is drawn in all three fonts, each its own shape.
  const unsigned char* n = glyphe_fax(POLICE_NORMALE, 0x82);
  const unsigned char* g = glyphe_fax(POLICE_GRASSE, 0x82);
  const unsigned char* i = glyphe_fax(POLICE_ITALIQUE, 0x82);
  int noirs_n = 0, noirs_g = 0, noirs_i = 0;
  for (int r = 0; r < 16; ++r) {
    noirs_n += __builtin_popcount(n[r]);
    noirs_g += __builtin_popcount(g[r]);
    noirs_i += __builtin_popcount(i[r]);
    EXPECT_EQ(g[r] & n[r], n[r]);  // bold covers normal
  }
  EXPECT_GT(noirs_n, 10);
  EXPECT_GT(noirs_g, noirs_n);
  EXPECT_GT(noirs_i, 10);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(i), 16), std::string(reinterpret_cast<const char*>(n), 16));
}

struct LigneTexte {
  std::vector<std::string> rangs;
  int code = 0;
  std::string parametre;
};

std::vector<LigneTexte> rend(const fs::path& dossier, const std::string& texte, int* erreur = nullptr) {
  hubtest::write_file(dossier / "t.txt", texte);
  Fd f(dossier / "t.txt");
  int syserr = 0;
  EXPECT_EQ(TXT_ouvre(f.fd, &syserr), 0);
  std::vector<LigneTexte> lignes(1);
  for (int garde = 0; garde < 100000; ++garde) {
    const unsigned char* l = nullptr;
    int lg = 0;
    char p[TXT_TAILLE_PARAMETRE + 1] = {};
    const int r = TXT_ligne(&l, &lg, p, &syserr);
    if (r < 0) {
      if (erreur) *erreur = r;
      break;
    }
    lignes.back().rangs.emplace_back(reinterpret_cast<const char*>(l), static_cast<size_t>(lg));
    if (r == TXT_LIGNE_SUIVANTE) continue;
    lignes.back().code = r;
    lignes.back().parametre = p;
    if (r == TXT_FIN_TEXTE) break;
    lignes.emplace_back();
  }
  TXT_ferme();
  return lignes;
}

std::string g(int police, unsigned char c, int r) {
  return std::string(1, static_cast<char>(glyphe_fax(police, c)[r]));
}

TEST_F(PagesFax, TexteStylesEtPas) {
  // Pitch 8: the glyph bytes as they are, after 5 margin bytes.
  auto l = rend(dir_.path(), "\x0f" "AB\r\n\x1b" "E\x82\x1b" "F\x1b-1x\x1b-0\x0c" "\x1bp1" "AB\x1bp0\x1bV1 ");
  ASSERT_EQ(l.size(), 3u);
  ASSERT_EQ(l[0].rangs.size(), 16u);
  EXPECT_EQ(l[0].code, TXT_FIN_LIGNE);
  for (int r = 0; r < 16; ++r)
    EXPECT_EQ(l[0].rangs[static_cast<size_t>(r)], std::string(5, '\0') + g(0, 'A', r) + g(0, 'B', r));
  // Bold é then underlined x (row 14 black), end of page.
  EXPECT_EQ(l[1].code, TXT_FIN_PAGE);
  EXPECT_EQ(l[1].rangs[3].substr(5, 1), g(POLICE_GRASSE, 0x82, 3));
  EXPECT_EQ(l[1].rangs[14].substr(6, 1), "\xff");
  // Pitch 12: two characters in three bytes.
  ASSERT_EQ(l[2].rangs.size(), 16u);
  const std::string& r5 = l[2].rangs[5];
  EXPECT_EQ(l[2].code, TXT_FIN_TEXTE);
  auto douze = [](unsigned char b) {
    unsigned v = 0;
    for (int p = 0; p < 8; ++p) {
      const unsigned x = b >> (7 - p) & 1;
      v = v << 1 | x;
      if (p % 2 == 0) v = v << 1 | x;
    }
    return v;
  };
  const unsigned a = douze(glyphe_fax(0, 'A')[5]), b = douze(glyphe_fax(0, 'B')[5]);
  const unsigned trois = a << 12 | b;
  ASSERT_GE(r5.size(), 8u);
  EXPECT_EQ(static_cast<unsigned char>(r5[5]), trois >> 16 & 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(r5[6]), trois >> 8 & 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(r5[7]), trois & 0xFF);
  // Then reverse: a blank drawn all black at pitch 16.
  EXPECT_EQ(r5.substr(8), std::string(2, '\xff'));
}

TEST_F(PagesFax, TexteCoupureEtCommandes) {
  // 110 characters at pitch 16 wrap at the last blank; the blank is not
  // drawn on the next line.
  const std::string mots = std::string(100, 'a') + " bcdefghij";
  auto l = rend(dir_.path(), mots + "\n[BMP=fond.bmp]x");
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0].code, TXT_COUPURE);
  EXPECT_EQ(l[0].rangs[0].size(), 5u + 200);
  EXPECT_EQ(l[1].code, TXT_FIN_LIGNE);
  EXPECT_EQ(l[1].rangs[0].size(), 5u + 18);
  EXPECT_EQ(l[1].rangs, rend(dir_.path(), "bcdefghij\n")[0].rangs);
  EXPECT_EQ(l[2].code, TXT_BMP);
  EXPECT_EQ(l[2].parametre, "fond.bmp");
  // A parameter longer than 93 characters is refused.
  int erreur = 0;
  rend(dir_.path(), "x[FONDBMP=" + std::string(94, 'n') + "]", &erreur);
  EXPECT_EQ(erreur, -3);
  erreur = 0;
  auto ok = rend(dir_.path(), "[HUF=" + std::string(93, 'n') + "]", &erreur);
  EXPECT_EQ(erreur, 0);
  EXPECT_EQ(ok[0].code, TXT_HUF);
  EXPECT_EQ(ok[0].parametre.size(), 93u);
  // Double height: 32 rows, each glyph row twice.
  auto h = rend(dir_.path(), "\x1bw1Z");
  ASSERT_EQ(h[0].rangs.size(), 32u);
  EXPECT_EQ(h[0].rangs[10], h[0].rangs[11]);
}

// Fax files: pages written in file mode, read back page by page; plain
// files read from their first byte.
TEST_F(PagesFax, FichierFax) {
  hubtest::write_file(dir_ / "t.txt", "Page 1\x0cPage 2\n");
  std::string message;
  int pages = 0;
  ASSERT_EQ(FAX_envoie((dir_ / "t.txt").string(), 'A', "", 0, "", 1, "", (dir_ / "f.huf").string(), 0, 0, message,
                       &pages), 0)
      << message;
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(message, "002 page(s) transmise(s)");
  const std::string f = hubtest::read_file(dir_ / "f.huf");
  ASSERT_GT(f.size(), 30u + 21);
  EXPECT_EQ(f.substr(0, 30), "FAX KESTRIN S.A.(c) 002 Pages\n");
  const size_t taille1 = std::stoul(f.substr(41, 9));
  EXPECT_EQ(f.substr(30, 11), "Page 001 = ");
  EXPECT_EQ(f.substr(30 + 21 + taille1, 11), "Page 002 = ");
  // Read back: 16 rows on the first page; the second has its line and the
  // empty last line of the text.
  Fd fd(dir_ / "f.huf");
  int syserr = 0;
  ASSERT_EQ(HUF_ouvre(fd.fd, &syserr), 0);
  std::vector<int> codes;
  std::string page1;
  for (int i = 0; i < 100; ++i) {
    const unsigned char* l = nullptr;
    int lg = 0;
    const int r = HUF_ligne(&l, &lg, &syserr);
    if (codes.size() < 16) page1.append(reinterpret_cast<const char*>(l), static_cast<size_t>(lg));
    codes.push_back(r);
    if (r <= 1) break;
  }
  HUF_ferme();
  ASSERT_EQ(codes.size(), 48u);
  EXPECT_EQ(codes[15], 2);
  EXPECT_EQ(codes[47], 1);
  EXPECT_EQ(page1, f.substr(51, taille1));
  const Image im = faxtest::decode_g3topbm(dir_.path(), page1);
  ASSERT_EQ(im.rangs.size(), 16u);
  // Plain files (digits at offsets 20-22) and refused ones.
  const std::vector<std::pair<std::string, int>> cas = {
      {std::string("\x00\x10", 2) + std::string(18, 'z') + "123" + std::string(3, '\0'), 1},  // plain, one line
      {std::string("\x00\x10", 2) + std::string(18, 'z') + "1x3", -16},
      {"FAX KESTRIN S.A.(c) 001 Pages\nPage 001 =   xx\n", -17},
      {"FAX KESTRIN S.A.(c) 001 Pages\nPage 001 =      2000\n" + std::string("\x00\x10", 2) + std::string(1998, 'a'), -3},
  };
  for (size_t i = 0; i < cas.size(); ++i) {
    hubtest::write_file(dir_ / "c.huf", cas[i].first);
    Fd c(dir_ / "c.huf");
    int r = HUF_ouvre(c.fd, &syserr);
    if (r == 0) {
      const unsigned char* l = nullptr;
      int lg = 0;
      r = HUF_ligne(&l, &lg, &syserr);
      if (r == 1) EXPECT_EQ(lg, static_cast<int>(cas[i].first.size())) << i;
    }
    EXPECT_EQ(r, cas[i].second) << "case " << i;
    HUF_ferme();
  }
}

}  // namespace
