// The card-layer primitives against published answers, an independent
// Python implementation (verif_crypto.py) and the openssl command.
#include "crypto_carte.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "securite.h"
#include "testsupport.h"

using namespace et5;

namespace {

std::string hex(const void* p, std::size_t n) {
  static const char* chiffres = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t b = static_cast<const uint8_t*>(p)[i];
    s += chiffres[b >> 4];
    s += chiffres[b & 15];
  }
  return s;
}
std::string hex(const std::string& s) { return hex(s.data(), s.size()); }
std::string hex_arg(const std::string& s) { return s.empty() ? "-" : hex(s); }

std::string octets(const std::string& h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}
const uint8_t* u(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
Bloc8 bloc(const std::string& h) {
  Bloc8 b{};
  std::memcpy(b.data(), octets(h).data(), 8);
  return b;
}

// Runs the Python reference over the lines; one answer per line.
std::vector<std::string> reference(const std::vector<std::string>& lignes) {
  hubtest::TempDir d("crypto");
  std::string texte;
  for (const auto& l : lignes) texte += l + "\n";
  hubtest::write_file(d / "in", texte);
  std::string sortie;
  const int rc = hubtest::run("/usr/bin/python3 " VERIF_CRYPTO " < " + (d / "in").string(), &sortie);
  EXPECT_EQ(rc, 0);
  std::vector<std::string> r;
  std::istringstream is(sortie);
  for (std::string l; std::getline(is, l);) r.push_back(l);
  EXPECT_EQ(r.size(), lignes.size());
  r.resize(lignes.size());
  return r;
}

std::string mdc2(const std::string& d) {
  EtatMdc2 e;
  mdc2_debut(e);
  uint8_t c[16];
  EXPECT_TRUE(mdc2_suite(e, u(d), d.size()));
  EXPECT_TRUE(mdc2_fin(e, c));
  return hex(c, 16);
}

}  // namespace

TEST(CryptoCarte, ReponsesPubliees) {
  // FIPS 81 CBC example (its three blocks, then our padding block).
  const std::string clair = "Now is the time for all ";
  Bloc8 iv = bloc("1234567890ABCDEF");
  std::string chiffre;
  ASSERT_TRUE(cbc_chiffre(u(octets("0123456789ABCDEF")), 8, iv, u(clair), clair.size(), chiffre));
  EXPECT_EQ(hex(chiffre).substr(0, 48), "E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6");
  EXPECT_EQ(hex(iv.data(), 8), hex(chiffre).substr(48));
  // DES known answer (one block, zero starting value: a MAC is one ECB block).
  Bloc8 m{};
  ASSERT_TRUE(cbc_mac(u(octets("0123456789ABCDEF")), m, u(clair), 8));
  EXPECT_EQ(hex(m.data(), 8), "3FA40E8A984D4815");
  // ISO/IEC 10118-2 MDC-2 example.
  EXPECT_EQ(mdc2(clair), "42E50CD224BACEBA760BDD2BD409281A");
  EtatSha1 s;
  uint8_t d[20];
  ASSERT_TRUE(s.debut() && s.suite(u(std::string("abc")), 3) && s.fin(d));
  EXPECT_EQ(hex(d, 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(CryptoCarte, CasLimites) {
  const std::string cle = octets("0123456789ABCDEF");
  // Nothing to encipher still gives one block: seven zeros and 8.
  Bloc8 iv{};
  std::string c, p;
  ASSERT_TRUE(cbc_chiffre(u(cle), 8, iv, nullptr, 0, c));
  ASSERT_EQ(c.size(), 8u);
  Bloc8 iv2{};
  ASSERT_TRUE(cbc_dechiffre(u(cle), 8, iv2, u(c), 8, p));
  EXPECT_TRUE(p.empty());
  // 16 bytes give 24, 15 give 16.
  Bloc8 iv3{};
  ASSERT_TRUE(cbc_chiffre(u(cle), 8, iv3, u(std::string(16, 'x')), 16, c));
  EXPECT_EQ(c.size(), 24u);
  ASSERT_TRUE(cbc_chiffre(u(cle), 8, iv3, u(std::string(15, 'x')), 15, c));
  EXPECT_EQ(c.size(), 16u);
  // Deciphering refuses a length not a multiple of 8 and a pad count above 8.
  EXPECT_FALSE(cbc_dechiffre(u(cle), 8, iv3, u(c), 15, p));
  Bloc8 z{};
  std::string neuf;
  ASSERT_TRUE(cbc_chiffre(u(cle), 8, z, u(std::string("1234567\x09", 8)), 8, neuf));
  Bloc8 z2{};
  EXPECT_FALSE(cbc_dechiffre(u(cle), 8, z2, u(neuf), 8, p));  // first block ends in 9
  // Only 8 and 16-byte keys.
  EXPECT_FALSE(cbc_chiffre(u(cle), 12, iv, u(cle), 8, c));
  // An empty MAC is the starting value; 82 bytes pad to 88.
  Bloc8 mac = bloc("0102030405060708");
  ASSERT_TRUE(cbc_mac(u(cle), mac, nullptr, 0));
  EXPECT_EQ(hex(mac.data(), 8), "0102030405060708");
  const std::string id(82, 'I');
  Bloc8 m1{}, m2{};
  ASSERT_TRUE(cbc_mac(u(cle), m1, u(id), 82));
  const std::string id88 = id + std::string(6, '\0');
  ASSERT_TRUE(cbc_mac(u(cle), m2, u(id88), 88));
  EXPECT_EQ(m1, m2);
  // MDC-2 does not depend on how the input is cut.
  std::string texte(1000, '\0');
  for (std::size_t i = 0; i < texte.size(); ++i) texte[i] = static_cast<char>(i * 7);
  const std::string entier = mdc2(texte.substr(0, 82));
  for (std::size_t coupe : {1u, 3u, 7u, 8u, 9u, 40u, 81u}) {
    EtatMdc2 e;
    mdc2_debut(e);
    for (std::size_t i = 0; i < 82; i += coupe)
      ASSERT_TRUE(mdc2_suite(e, u(texte) + i, std::min(coupe, 82 - i)));
    uint8_t c16[16];
    ASSERT_TRUE(mdc2_fin(e, c16));
    EXPECT_EQ(hex(c16, 16), entier) << coupe;
  }
  // RSA: exponent 0 gives 1; a zero modulus is refused.
  uint8_t cle_rsa[132] = {}, x[128] = {}, r[128];
  cle_rsa[0] = 0xC1;
  cle_rsa[127] = 0x05;
  x[127] = 7;
  ASSERT_TRUE(rsa_public(cle_rsa, x, r));
  EXPECT_EQ(r[127], 1);
  EXPECT_EQ(std::count(r, r + 127, 0), 127);
  uint8_t zero[132] = {};
  EXPECT_FALSE(rsa_public(zero, x, r));
  // Parity.
  uint8_t k[8] = {0, 1, 2, 3, 0xFE, 0x80, 0x7F, 0x55};
  EXPECT_FALSE(parite_impaire(k, 8));
  pose_parite_impaire(k, 8);
  EXPECT_TRUE(parite_impaire(k, 8));
  EXPECT_EQ(k[0], 0x80);
  EXPECT_EQ(k[1], 0x01);
}

// Random inputs of every length around the block size, both ciphers, the
// MAC, MDC-2, SHA-1 and RSA, against the Python reference; and our
// deciphering of what Python enciphered.
TEST(CryptoCarte, AccordAvecLaReferencePython) {
  std::mt19937 alea(46);
  auto tirage = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(alea());
    return s;
  };
  std::vector<std::string> lignes, nous;
  for (std::size_t lg = 0; lg <= 41; ++lg) {
    for (std::size_t lg_cle : {8u, 16u}) {
      const std::string cle = tirage(lg_cle), iv = tirage(8), d = tirage(lg);
      Bloc8 v{};
      std::memcpy(v.data(), iv.data(), 8);
      std::string c;
      ASSERT_TRUE(cbc_chiffre(u(cle), lg_cle, v, u(d), lg, c));
      lignes.push_back("cbc " + hex(cle) + " " + hex(iv) + " " + hex_arg(d));
      nous.push_back(hex(c));
      // Python's ciphertext of other data, opened by us.
      if (lg % 13 == 0) {
        const std::string d2 = tirage(lg);
        const std::string c2 =
            octets(reference({"cbc " + hex(cle) + " " + hex(iv) + " " + hex_arg(d2)})[0]);
        Bloc8 v2{};
        std::memcpy(v2.data(), iv.data(), 8);
        std::string p;
        ASSERT_TRUE(cbc_dechiffre(u(cle), lg_cle, v2, u(c2), c2.size(), p));
        EXPECT_EQ(p, d2);
      }
    }
    const std::string cle = tirage(8), iv = tirage(8), d = tirage(lg);
    Bloc8 m{};
    std::memcpy(m.data(), iv.data(), 8);
    ASSERT_TRUE(cbc_mac(u(cle), m, u(d), lg));
    lignes.push_back("mac " + hex(cle) + " " + hex(iv) + " " + hex_arg(d));
    nous.push_back(hex(m.data(), 8));
    lignes.push_back("mdc2 " + hex_arg(d));
    nous.push_back(mdc2(d));
    EtatSha1 s;
    uint8_t h[20];
    ASSERT_TRUE(s.debut() && s.suite(u(d), d.size()) && s.fin(h));
    lignes.push_back("sha1 " + hex_arg(d));
    nous.push_back(hex(h, 20));
  }
  for (uint32_t e : {3u, 65537u, 0xFFFFFFFFu}) {
    std::string cle = tirage(132);
    cle[0] = static_cast<char>(cle[0] | 0x80);
    cle[128] = static_cast<char>(e >> 24);
    cle[129] = static_cast<char>(e >> 16);
    cle[130] = static_cast<char>(e >> 8);
    cle[131] = static_cast<char>(e);
    const std::string x = tirage(128);
    uint8_t r[128];
    ASSERT_TRUE(rsa_public(u(cle), u(x), r));
    lignes.push_back("rsa " + hex(cle.substr(0, 128)) + " " + hex(cle.substr(128)) + " " + hex(x));
    nous.push_back(hex(r, 128));
  }
  const auto attendu = reference(lignes);
  for (std::size_t i = 0; i < lignes.size(); ++i) EXPECT_EQ(nous[i], attendu[i]) << lignes[i];
}

// The openssl command with the legacy provider on the same padded data.
TEST(CryptoCarte, AccordAvecOpenssl) {
  hubtest::TempDir d("crypto");
  const std::string cle = octets("133457799BBCDFF1"), iv = octets("0001020304050607");
  std::string donnees(1029, '\0');
  for (std::size_t i = 0; i < donnees.size(); ++i) donnees[i] = static_cast<char>(i * 31 + 5);
  std::string padde = donnees + std::string(2, '\0') + std::string(1, '\x03');
  hubtest::write_file(d / "clair", padde);
  Bloc8 v{};
  std::memcpy(v.data(), iv.data(), 8);
  std::string c;
  ASSERT_TRUE(cbc_chiffre(u(cle), 8, v, u(donnees), donnees.size(), c));
  std::string sortie;
  ASSERT_EQ(hubtest::run("openssl enc -des-cbc -nopad -provider legacy -provider default -K " +
                             hex(cle) + " -iv " + hex(iv) + " -in " + (d / "clair").string() +
                             " | od -An -v -tx1 | tr -d ' \\n'",
                         &sortie),
            0);
  std::string attendu = hex(c);
  for (char& ch : sortie) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(sortie, attendu);
}

// The security state of a transfer holds cipher contexts of the crypto
// providers: at the end of the program (or at the library's unload) it
// goes before the providers are freed, even when it was made before they
// were first used. Run in a fresh run of this program, where nothing used
// them before.
TEST(CryptoCarte, EtatDeSecuriteLibereAvantLesFournisseurs) {
  if (std::getenv("ZQET5_FIN_PROGRAMME") != nullptr) {
    SECU_raz();
    mdc2_debut(secu().flux.mdc2);
    const uint8_t donnees[16] = {1, 2, 3};
    ASSERT_TRUE(mdc2_suite(secu().flux.mdc2, donnees, sizeof donnees));
    return;
  }
  const pid_t p = fork();
  if (p == 0) {
    setenv("ZQET5_FIN_PROGRAMME", "1", 1);
    execl("/proc/self/exe", "crypto", "--gtest_filter=CryptoCarte.EtatDeSecuriteLibereAvantLesFournisseurs",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  ASSERT_EQ(waitpid(p, &st, 0), p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}
