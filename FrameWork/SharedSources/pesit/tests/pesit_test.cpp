#include "pesit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string octets(std::initializer_list<int> l) {
  std::string s;
  for (int b : l) s += static_cast<char>(b);
  return s;
}

const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(Pesit, AbortWithoutComplementIsHeaderAndThreeDiagnosticBytes) {
  ParametrePI l[] = {pesit_pi(2, "\x03\x01\x37", 3), {}};
  EXPECT_EQ(pesit_encode(l, PESIT_ABORT, 5, 2, PESIT_CONTROLE_AUCUN),
            octets({0, 9, 0x40, 0x25, 5, 2, 0x03, 0x01, 0x37}));
  // Read back, PI 2 comes first again.
  std::string f = octets({0, 9, 0x40, 0x25, 5, 2, 0x03, 0x01, 0x37, 29, 2, 'a', 'b'});
  ParametrePI d[3];
  int pi = -1;
  ASSERT_EQ(pesit_decode_pi(u(f), f.size(), d, 3, &pi), 0);
  EXPECT_EQ(d[0].numero, 2);
  EXPECT_EQ(code_lit_entier(d[0].valeur + 1, 2), 311u);
  EXPECT_EQ(d[1].numero, 29);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d[1].valeur), d[1].longueur), "ab");
}

TEST(Pesit, LongValuesUseTheThreeByteLengthInPiAndPgi) {
  std::string v(255, 'x');
  ParametrePI l[] = {pesit_pi(1, "\x01", 1, 30), pesit_pi_texte(99, std::string(254, 'y'), 30),
                     pesit_pi_texte(80, std::string(298, 'z')), {}};
  std::string f = pesit_encode(l, 0xC011, 1, 0, PESIT_CONTROLE_AUCUN);
  // PGI 30: 3 + (254 + 2) = 259 coded bytes: 255, 0x01, 0x03.
  EXPECT_EQ(f.substr(6, 4), octets({30, 255, 0x01, 0x03}));
  EXPECT_EQ(f.substr(10, 3), octets({1, 1, 1}));
  EXPECT_EQ(f.substr(13, 2), octets({99, 254}));
  EXPECT_EQ(f.substr(13 + 2 + 254, 4), octets({80, 255, 0x01, 0x2A}));
  EXPECT_EQ(f.size(), pesit_lit_entete(u(f)).longueur);
  ParametrePI d[4];
  ASSERT_EQ(pesit_decode_pi(u(f), f.size(), d, 4, nullptr), 0);
  EXPECT_EQ(d[0].numero, 1);
  EXPECT_EQ(d[1].numero, 99);
  EXPECT_EQ(d[1].longueur, 254);
  EXPECT_EQ(d[2].numero, 80);
  EXPECT_EQ(d[2].longueur, 298);
  EXPECT_EQ(d[3].numero, 0);
}

TEST(Pesit, RefusedPis) {
  struct Cas {
    const char* nom;
    std::string corps;
    int pi;
  } cas[] = {
      {"PI 12 of 15 bytes", octets({12, 15}) + std::string(15, 'a'), 12},
      {"PI numbered 100", octets({100, 1, 0}), 100},
      {"PI 10 not in the table", octets({10, 1, 0}), 10},
      {"value past the end", octets({3, 24, 'a', 'b'}), 3},
      {"length byte missing", octets({6}), 6},
      {"long length cut", octets({91, 255, 1}), 91},
  };
  for (const Cas& c : cas) {
    std::string f = octets({0, 0, 0x40, 0x21, 2, 1}) + c.corps;
    f[1] = static_cast<char>(f.size());
    ParametrePI d[4];
    int pi = -1;
    EXPECT_EQ(pesit_decode_pi(u(f), f.size(), d, 4, &pi), 1) << c.nom;
    EXPECT_EQ(pi, c.pi) << c.nom;
  }
}

TEST(Pesit, LongPi91KeepsItsFirstBytesAndCapacityStopsTheList) {
  std::string v(400, 'q');
  v[301] = 'L';
  std::string f = octets({0, 0, 0xC0, 0x02, 2, 0, 91, 255, 0x01, 0x90}) + v + octets({6, 1, 2});
  f[0] = static_cast<char>(f.size() >> 8);
  f[1] = static_cast<char>(f.size() & 0xFF);
  ParametrePI d[2];
  ASSERT_EQ(pesit_decode_pi(u(f), f.size(), d, 2, nullptr), 0);
  EXPECT_EQ(d[0].longueur, 302);
  EXPECT_EQ(d[0].valeur[301], 'L');
  EXPECT_EQ(d[1].numero, 6);
  ParametrePI un[1];
  ASSERT_EQ(pesit_decode_pi(u(f), f.size(), un, 1, nullptr), 0);
  EXPECT_EQ(un[0].numero, 91);
}

TEST(Pesit, Crc16MatchesTheXmodemCheckValue) {
  // CRC-16/XMODEM (poly 0x1021, init 0, no reflection): "123456789" -> 0x31C3.
  std::string s = "123456789";
  EXPECT_EQ(code_crc16(u(s), s.size()), 0x31C3);
  EXPECT_EQ(code_crc16(u(s), 0), 0);
  unsigned char c[2];
  code_crc16(u(s), s.size(), c);
  std::string t = s + std::string(reinterpret_cast<char*>(c), 2);
  EXPECT_EQ(code_verifie_crc16(u(t), t.size()), 0);
  t[3] ^= 1;
  EXPECT_NE(code_verifie_crc16(u(t), t.size()), 0);
}

TEST(Pesit, Crc16OfEveryLengthMatchesTheBitwiseDefinition) {
  std::string s;
  for (int i = 0; i < 300; ++i) s += static_cast<char>(i * 37 + 11);
  for (size_t n = 0; n <= s.size(); ++n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
      crc = static_cast<uint16_t>(crc ^ static_cast<unsigned char>(s[i]) << 8);
      for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
    ASSERT_EQ(code_crc16(u(s), n), crc) << n;
  }
}

// Damaged frames never make the decoder read or write out of bounds (the
// sanitizers watch); a refusal names a PI.
TEST(Pesit, DamagedFramesAreDecodedWithinBounds) {
  ParametrePI l[] = {pesit_pi_entier(6, 2, 1), pesit_pi_texte(99, std::string(254, 'v'), 30),
                     pesit_pi_texte(91, std::string(300, 'w')), pesit_pi_texte(29, "texte"), {}};
  const std::string modele = pesit_encode(l, PESIT_ABORT, 2, 5, 0);
  uint32_t graine = 12345;
  auto hasard = [&] { return graine = graine * 1103515245u + 12345u, graine >> 16; };
  for (int essai = 0; essai < 20000; ++essai) {
    std::string f = modele.substr(0, hasard() % (modele.size() + 1));
    for (unsigned k = hasard() % 4; k > 0 && !f.empty(); --k)
      f[hasard() % f.size()] = static_cast<char>(hasard());
    ParametrePI d[5];
    int pi = 0;
    if (pesit_decode_pi(u(f), f.size(), d, 1 + hasard() % 5, &pi) == 0) {
      for (const ParametrePI& p : d) ASSERT_LE(p.longueur, PESIT_TAILLE_VALEUR);
    }
  }
}

TEST(Pesit, ChecksumBytesCancelBothSums) {
  // Fletcher-style: "abcde" gives s1 = 495 mod 255 = 240, s2 = 1475 mod 255 = 200.
  std::string s = "abcde";
  unsigned char c[2];
  code_somme(u(s), s.size(), c);
  EXPECT_EQ(c[1], 200);
  EXPECT_EQ(c[0], (255 - (240 + 200) % 255) % 255);
  std::string t = s + std::string(reinterpret_cast<char*>(c), 2);
  EXPECT_EQ(code_verifie_somme(u(t), t.size()), 0);
  t[0] = 'b';
  EXPECT_NE(code_verifie_somme(u(t), t.size()), 0);
}

TEST(Pesit, CheckBytesFollowTheFrameAndAreNotCounted) {
  ParametrePI l[] = {pesit_pi_entier(6, 2, 1), {}};
  for (int controle : {0, 1, 2}) {
    std::string f = pesit_encode(l, PESIT_CONNECT, 0, 2, controle);
    EXPECT_EQ(f[1], 9) << controle;
    EXPECT_EQ(f.size(), controle == 0 ? 9u : 11u) << controle;
    if (controle == 1) {
      EXPECT_EQ(code_verifie_somme(u(f), f.size()), 0);
    } else if (controle == 2) {
      EXPECT_EQ(code_verifie_crc16(u(f), f.size()), 0);
    }
  }
}

TEST(Pesit, IntegersAndDiagnosticTexts) {
  unsigned char b[4];
  code_ecrit_entier(b, 0x123, 2);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 0x23);
  code_ecrit_entier(b, 7, 0);
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(code_lit_entier(b, 5), 0u);
  EXPECT_STREQ(pesit_texte_diagnostic(316), "Connexion rompue (Administrateur)");
  EXPECT_STREQ(pesit_texte_diagnostic(227), "Erreur non referencee");
  EXPECT_STREQ(pesit_texte_diagnostic(512), "Elem. de chiff. sequestre incorrect");
}

}  // namespace
