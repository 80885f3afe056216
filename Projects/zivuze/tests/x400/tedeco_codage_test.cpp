// TEDECO coder: the published vectors, files compacted and expanded against
// an independent reference (tedeco_ref.py), record checks and hostile
// streams.
#include "tedeco_codage.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using hubtest::read_file;
using hubtest::TempDir;
using hubtest::write_file;

const std::string REF = (hubtest::source_dir() / "Projects/zivuze/tests/x400/tedeco_ref.py").string();

std::string octets(std::initializer_list<int> l) {
  std::string s;
  for (int o : l) s += static_cast<char>(o);
  return s;
}

struct Resultat {
  int code = -1;
  std::string taille;
  std::string parties;
};

Resultat compacte(const TempDir& d, const std::string& donnees, const std::string& methode,
                  const std::string& format = "O", const std::string& lg = "", int64_t max = 380000,
                  const std::string& nature = "F") {
  write_file(d / "f.in", donnees);
  Resultat r;
  r.code = ted_compacte((d / "f").string(), methode, format, nature, lg, max, r.taille, r.parties);
  return r;
}

// Parts 1..n joined.
std::string parties(const TempDir& d, int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += read_file(ted_nom_partie((d / "f").string(), i));
  return s;
}

// The compacted stream of one part, expanded by the engine.
int expanse(const TempDir& d, const std::string& flux, const std::string& methode, size_t taille) {
  write_file(ted_nom_partie((d / "f").string(), 1), flux);
  return ted_decompacte((d / "f").string(), methode, std::to_string(taille), "01");
}

std::string reference(const TempDir& d, const std::string& op, const std::string& methode,
                      const std::string& donnees, int* code = nullptr) {
  write_file(d / "ref.in", donnees);
  std::filesystem::remove(d / "ref.out");
  const int rc = hubtest::run("/usr/bin/python3 " + REF + " " + op + " " + methode + " " + (d / "ref.in").string() +
                              " " + (d / "ref.out").string() + " 2>/dev/null");
  if (code) *code = rc;
  return read_file(d / "ref.out");
}

TEST(TedecoCodage, VecteursT) {
  TempDir d("tedeco");
  struct Cas {
    const char* nom;
    std::string entree;
    std::string attendu;
  };
  std::string lit127(125, 'a');
  for (size_t i = 0; i < lit127.size(); ++i) lit127[i] = static_cast<char>('a' + i % 20);
  lit127 += "zz";
  const Cas cas[] = {
      {"130 equal bytes", std::string(130, 'x'), octets({0xFF, 'x', 0x83, 'x'})},
      {"127 literals ending in two equal, then a third", lit127 + "z",
       std::string(1, 127) + lit127 + octets({0x81, 'z'})},
      {"starting zeros kept", std::string(2, '\0') + "ab", octets({4, 0, 0, 'a', 'b'})},
      {"three zeros", std::string(3, '\0'), octets({0x83, 0})},
      {"run of exactly 127", std::string(127, 'q'), octets({0xFF, 'q', 0x80, 'q'})},
      {"empty", "", ""},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const Resultat r = compacte(d, c.entree, "T");
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(parties(d, 1), c.attendu);
    EXPECT_EQ(reference(d, "compact", "T", c.entree), c.attendu);
    EXPECT_EQ(expanse(d, c.attendu, "T", c.entree.size()), 0);
    EXPECT_EQ(read_file(d / "f.out"), c.entree);
  }
}

TEST(TedecoCodage, VecteursZ) {
  TempDir d("tedeco");
  // Four bytes 97: codes 97 97 97 97, packed two in three bytes.
  Resultat r = compacte(d, "aaaa", "Z");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(parties(d, 1), octets({0x06, 0x10, 0x61, 0x06, 0x10, 0x61}));
  write_file(d / "codes.z", parties(d, 1));
  std::string codes;
  hubtest::run("/usr/bin/python3 " + REF + " codes " + (d / "codes.z").string(), &codes);
  EXPECT_EQ(hubtest::sans_fin(codes), "97 97 97 97");
  // One byte: two bytes, which expand back to it.
  r = compacte(d, "A", "Z");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(parties(d, 1), octets({0x04, 0x10}));
  EXPECT_EQ(expanse(d, octets({0x04, 0x10}), "Z", 1), 0);
  EXPECT_EQ(read_file(d / "f.out"), "A");
  // Empty input, empty stream.
  r = compacte(d, "", "Z");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(parties(d, 1), "");
  EXPECT_EQ(r.taille, "0000000000");
  EXPECT_EQ(r.parties, "01");
}

// Random, text-like and repetitive data of sizes around the block sizes and
// far past the dictionary's 3840 adds (reclaims): the engine's compacted
// stream equals the reference's, each side expands the other's.
TEST(TedecoCodage, AllerRetourContreReference) {
  TempDir d("tedeco");
  std::mt19937 alea(56);
  auto aleatoire = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(alea() & 0xFF);
    return s;
  };
  auto texte = [&](size_t n) {
    static const char* mots[] = {"FACTURE ", "montant ", "0000", "\r\n", "EUR ", "   ", "LIGNE;", "12,50 "};
    std::string s;
    while (s.size() < n) s += mots[alea() % 8];
    s.resize(n);
    return s;
  };
  auto repetitif = [&](size_t n) {
    std::string s;
    while (s.size() < n) s += std::string(1 + alea() % 300, static_cast<char>('A' + alea() % 3));
    s.resize(n);
    return s;
  };
  const size_t tailles[] = {1, 2, 3, 511, 512, 513, 1337, 4099, 60000};
  for (const char* m : {"T", "Z"}) {
    // Every case compacted and expanded by the engine; the reference then
    // compacts the inputs and expands the engine's streams in one run.
    std::vector<std::string> entrees;
    std::string args_compacte, args_expanse;
    for (size_t n : tailles)
      for (int genre = 0; genre < 3; ++genre) {
        const std::string donnees = genre == 0 ? aleatoire(n) : genre == 1 ? texte(n) : repetitif(n);
        SCOPED_TRACE(std::string(m) + " size " + std::to_string(n) + " kind " + std::to_string(genre));
        const Resultat r = compacte(d, donnees, m);
        ASSERT_EQ(r.code, 0);
        ASSERT_EQ(r.parties, "01");
        EXPECT_EQ(std::stoll(r.taille), static_cast<long long>(n));
        ASSERT_EQ(ted_decompacte((d / "f").string(), m, r.taille, r.parties), 0);
        EXPECT_EQ(read_file(d / "f.out"), donnees);
        const std::string i = std::to_string(entrees.size());
        write_file(d / ("c" + i + ".in"), donnees);
        write_file(d / ("c" + i + ".eng"), parties(d, 1));
        args_compacte += " " + (d / ("c" + i + ".in")).string() + " " + (d / ("c" + i + ".ref")).string();
        args_expanse += " " + (d / ("c" + i + ".eng")).string() + " " + (d / ("c" + i + ".out")).string();
        entrees.push_back(donnees);
      }
    EXPECT_EQ(hubtest::run("/usr/bin/python3 " + REF + " compact " + m + args_compacte), 0);
    EXPECT_EQ(hubtest::run("/usr/bin/python3 " + REF + " expand " + m + args_expanse), 0);
    for (size_t k = 0; k < entrees.size(); ++k) {
      const std::string i = std::to_string(k);
      SCOPED_TRACE(std::string(m) + " case " + i);
      EXPECT_EQ(read_file(d / ("c" + i + ".ref")), read_file(d / ("c" + i + ".eng")));
      EXPECT_EQ(read_file(d / ("c" + i + ".out")), entrees[k]);
    }
  }
}

// Parts of a small maximum size: cut at that size, joined back; a copy
// keeps the bytes.
TEST(TedecoCodage, Parties) {
  TempDir d("tedeco");
  std::string donnees;
  for (int i = 0; i < 20000; ++i) donnees += static_cast<char>((i * 7919) % 251);
  for (const char* m : {"T", "Z", "N"}) {
    SCOPED_TRACE(m);
    const Resultat r = compacte(d, donnees, m, "O", "", 1000);
    ASSERT_EQ(r.code, 0);
    const int n = std::stoi(r.parties);
    ASSERT_GT(n, 1);
    for (int i = 1; i < n; ++i) EXPECT_EQ(read_file(ted_nom_partie((d / "f").string(), i)).size(), 1000u);
    EXPECT_LE(read_file(ted_nom_partie((d / "f").string(), n)).size(), 1000u);
    if (std::string(m) == "N") {
      EXPECT_EQ(parties(d, n), donnees);
    }
    ASSERT_EQ(ted_decompacte((d / "f").string(), m, r.taille, r.parties), 0);
    EXPECT_EQ(read_file(d / "f.out"), donnees);
  }
  // An output that exactly fills its parts makes no empty part.
  const Resultat r = compacte(d, std::string(2000, 'k'), "N", "O", "", 1000);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.parties, "02");
  // More than 99 parts.
  EXPECT_EQ(compacte(d, std::string(10000, 'k'), "N", "O", "", 100).code, TED_TROP_PARTIES);
}

TEST(TedecoCodage, ControlesEnregistrements) {
  TempDir d("tedeco");
  struct Cas {
    const char* nom;
    std::string donnees;
    const char* format;
    const char* lg;
    const char* nature;
    int code;
  };
  const std::string ff(1, '\xFF');
  const Cas cas[] = {
      {"V records within length", "abc\r\nde\r\n", "V", "3", "F", 0},
      {"V record too long", "abcd\r\n", "V", "3", "F", TED_ENREG_LONG_V},
      {"V escaped FF and CR LF count", "a" + ff + ff + ff + "\r\n\r\n", "V", "4", "F", 0},
      {"V escaped CR LF too long", "ab" + ff + "\r\n\r\n", "V", "3", "F", TED_ENREG_LONG_V},
      {"V bad escape", "a" + ff + "b\r\n", "V", "10", "F", TED_ECHAPPEMENT_V},
      {"V escaped CR without LF", ff + "\rx\r\n", "V", "10", "F", TED_ECHAPPEMENT_V},
      {"V lone CR counts two", "ab\rcd\r\n", "V", "4", "F", TED_ENREG_LONG_V},
      {"M multiple", std::string(80, 'r'), "M", "40", "F", 0},
      {"M not a multiple", std::string(81, 'r'), "M", "40", "F", TED_TAILLE_M},
      {"M length 0", std::string(80, 'r'), "M", "0", "F", TED_TAILLE_M},
      {"kind E takes format O", "abcd\r\n", "V", "3", "E", 0},
      {"F skips checks", "abcdef", "F", "3", "F", 0},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    EXPECT_EQ(compacte(d, c.donnees, "T", c.format, c.lg, 380000, c.nature).code, c.code);
  }
  // A long record across input blocks is still seen.
  EXPECT_EQ(compacte(d, std::string(600, 'l') + "\r\n", "N", "V", "599").code, TED_ENREG_LONG_V);
  EXPECT_EQ(compacte(d, std::string(600, 'l') + "\r\n", "N", "V", "600").code, 0);
}

TEST(TedecoCodage, FichiersAbsentsEtTailleAnnoncee) {
  TempDir d("tedeco");
  std::string t, n;
  EXPECT_EQ(ted_compacte((d / "absent").string(), "T", "O", "F", "", 1000, t, n), TED_OUVERTURE);
  EXPECT_EQ(ted_compacte((d / "rep/absent").string(), "T", "O", "F", "", 1000, t, n), TED_CREATION);
  // Part 2 of 2 missing.
  ASSERT_EQ(compacte(d, "hello", "N").code, 0);
  EXPECT_EQ(ted_decompacte((d / "f").string(), "N", "5", "02"), TED_OUVERTURE);
  std::filesystem::remove(d / "f.s01");
  EXPECT_EQ(ted_decompacte((d / "f").string(), "N", "5", "01"), TED_OUVERTURE);
  // A wrong announced size: 302. A larger one once the whole file is
  // written; a smaller one as soon as the expansion passes it, nothing
  // written beyond.
  const std::string donnees(5000, 'w');
  ASSERT_EQ(compacte(d, donnees, "Z").code, 0);
  EXPECT_EQ(ted_decompacte((d / "f").string(), "Z", "5001", "01"), TED_TAILLE_DIFFERENTE);
  EXPECT_EQ(read_file(d / "f.out"), donnees);
  EXPECT_EQ(ted_decompacte((d / "f").string(), "Z", "4999", "01"), TED_TAILLE_DIFFERENTE);
  EXPECT_LE(std::filesystem::file_size(d / "f.out"), 4999u);
  EXPECT_EQ(ted_decompacte((d / "f").string(), "Z", "5000", "01"), 0);
}

// Parts that expand far beyond the size their header announces (a run of
// zeros: under 2 % of the 16 MiB they stand for) stop at the announced size.
TEST(TedecoCodage, UneExpansionSArreteALaTailleAnnoncee) {
  TempDir d("tedeco");
  const std::string zeros(16 << 20, '\0');
  for (const char* methode : {"Z", "T"}) {
    SCOPED_TRACE(methode);
    const Resultat r = compacte(d, zeros, methode);
    ASSERT_EQ(r.code, 0);
    ASSERT_LT(std::filesystem::file_size(d / "f.s01"), zeros.size() / 50);
    EXPECT_EQ(ted_decompacte((d / "f").string(), methode, "1000", r.parties), TED_TAILLE_DIFFERENTE);
    EXPECT_LE(std::filesystem::file_size(d / "f.out"), 1000u);
  }
}

// A long run of one byte grows dictionary strings past 1024 bytes: the
// stream still expands.
TEST(TedecoCodage, LongueSerieZ) {
  TempDir d("tedeco");
  const std::string donnees(1 << 20, '\0');
  const Resultat r = compacte(d, donnees, "Z");
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(ted_decompacte((d / "f").string(), "Z", r.taille, r.parties), 0);
  EXPECT_EQ(read_file(d / "f.out"), donnees);
}

TEST(TedecoCodage, FluxHostiles) {
  TempDir d("tedeco");
  struct Cas {
    const char* nom;
    const char* methode;
    std::string flux;
    int code;
  };
  const Cas cas[] = {
      {"Z one byte", "Z", octets({0x06}), TED_FLUX_INVALIDE},
      {"Z four bytes (cut group)", "Z", octets({0x06, 0x10, 0x61, 0x06}), TED_FLUX_INVALIDE},
      {"Z first code not in use", "Z", octets({0x12, 0xC0}), TED_FLUX_INVALIDE},
      {"Z code beyond the dictionary so far", "Z", octets({0x06, 0x1F, 0xFF}), TED_FLUX_INVALIDE},
      {"T cut literal", "T", octets({5, 'a', 'b'}), TED_FLUX_INVALIDE},
      {"T cut repeat", "T", octets({0x85}), TED_FLUX_INVALIDE},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    EXPECT_EQ(expanse(d, c.flux, c.methode, 0), c.code);
    int rc = 0;
    reference(d, "expand", c.methode, c.flux, &rc);
    EXPECT_NE(rc, 0);  // the reference refuses it too
  }
  // Random streams end with a code or expand, never outside the buffers.
  std::mt19937 alea(7);
  for (int i = 0; i < 120; ++i) {
    std::string flux(1 + alea() % 3000, '\0');
    for (char& c : flux) c = static_cast<char>(alea() & 0xFF);
    const int r = expanse(d, flux, i % 2 ? "Z" : "T", 0);
    EXPECT_TRUE(r == 0 || r == TED_FLUX_INVALIDE || r == TED_TAILLE_DIFFERENTE) << r;
  }
}

}  // namespace
