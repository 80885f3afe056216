// ETEBAC 5 card cryptography over a 100 MB file read in 1 KiB records,
// against the openssl command on the same file in the same run: CBC MAC and
// DES CBC against `enc -des-cbc`, two-key triple DES against
// `enc -des-ede-cbc`, SHA-1 against `dgst -sha1` (goal: throughput ratio
// >= 0.8), MDC-2 against two `enc -des-ecb` passes (goal >= 0.5). Medians
// and spreads of BENCH_ZQET5_CARTE_TOURS runs (10).
#include <cstdio>
#include <string>
#include <vector>

#include "banc.h"
#include "crypto_carte.h"
#include "testsupport.h"

namespace {

constexpr std::size_t TAILLE = 100u * 1000 * 1000;
constexpr std::size_t ARTICLE = 1024;
const uint8_t CLE[16] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1,
                         0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const char* CLE_HEX = "133457799BBCDFF10123456789ABCDEF";

// Reads the file record by record and hands each to f.
template <class F>
bool par_articles(const std::string& chemin, F&& f) {
  FILE* fh = std::fopen(chemin.c_str(), "rb");
  if (!fh) return false;
  uint8_t a[ARTICLE];
  bool ok = true;
  std::size_t n;
  while (ok && (n = std::fread(a, 1, sizeof a, fh)) > 0) ok = f(a, n);
  std::fclose(fh);
  return ok;
}

bool commande(const std::string& c) { return hubtest::run(c + " >/dev/null 2>&1") == 0; }

}  // namespace

int main() {
  hubtest::TempDir d("benchcarte");
  const std::string f = (d / "donnees").string();
  {
    std::string s(TAILLE, '\0');
    uint32_t x = 46;
    for (char& c : s) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    hubtest::write_file(f, s);
  }
  const int n = banc::tours("BENCH_ZQET5_CARTE_TOURS");
  const std::string enc = "openssl enc -nopad -provider legacy -provider default -in " + f + " -out /dev/null ";
  const std::string des = enc + "-des-cbc -K " + std::string(CLE_HEX, 16) + " -iv 0000000000000000";
  bool tout = true;
  auto but = [&](const char* quoi, const std::string& reference, auto&& nous, auto&& ref, double objectif) {
    banc::Serie a, b;
    for (int i = 0; i < n; ++i) {
      banc::chrono(b, ref);
      banc::chrono(a, nous);
    }
    banc::affiche(std::string("  ") + quoi, a);
    banc::affiche("  reference (" + reference + ")", b);
    // Throughput ratio: the reference's time over ours.
    tout = banc::ratio(quoi, a.mediane() > 0 ? b.mediane() / a.mediane() : 0, ">=", objectif, a.ok && b.ok) && tout;
  };
  std::string sortie;
  sortie.reserve(ARTICLE + 8);
  but("CBC MAC", "openssl enc -des-cbc",
      [&] {
        et5::Bloc8 mac{};
        return par_articles(f, [&](const uint8_t* a, std::size_t l) { return et5::cbc_mac(CLE, mac, a, l); });
      },
      [&] { return commande(des); }, 0.8);
  but("DES CBC", "openssl enc -des-cbc",
      [&] {
        et5::Bloc8 iv{};
        return par_articles(f, [&](const uint8_t* a, std::size_t l) { return et5::cbc_chiffre(CLE, 8, iv, a, l, sortie); });
      },
      [&] { return commande(des); }, 0.8);
  but("triple DES CBC", "openssl enc -des-ede-cbc",
      [&] {
        et5::Bloc8 iv{};
        return par_articles(f, [&](const uint8_t* a, std::size_t l) { return et5::cbc_chiffre(CLE, 16, iv, a, l, sortie); });
      },
      [&] { return commande(enc + "-des-ede-cbc -K " + CLE_HEX + " -iv 0000000000000000"); }, 0.8);
  but("SHA-1", "openssl dgst -sha1",
      [&] {
        et5::EtatSha1 s;
        uint8_t h[20];
        return s.debut() && par_articles(f, [&](const uint8_t* a, std::size_t l) { return s.suite(a, l); }) && s.fin(h);
      },
      [&] { return commande("openssl dgst -sha1 " + f); }, 0.8);
  but("MDC-2", "two openssl enc -des-ecb passes",
      [&] {
        et5::EtatMdc2 m;
        et5::mdc2_debut(m);
        uint8_t h[16];
        return par_articles(f, [&](const uint8_t* a, std::size_t l) { return et5::mdc2_suite(m, a, l); }) &&
               et5::mdc2_fin(m, h);
      },
      [&] {
        const std::string ecb = enc + "-des-ecb -K " + std::string(CLE_HEX, 16);
        return commande(ecb) && commande(ecb);
      },
      0.5);
  return tout ? 0 : 1;
}
