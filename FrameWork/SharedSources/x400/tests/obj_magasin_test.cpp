#include "obj_magasin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "spool_util.h"
#include "testsupport.h"

namespace {

struct Magasin {
  obj_magasin* m = nullptr;
  Magasin() { EXPECT_EQ(obj_magasin_cree(&m), 1); }
  ~Magasin() { obj_magasin_libere(&m); }
};

struct Fd {
  int fd;
  explicit Fd(const std::string& chemin) : fd(::open(chemin.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

uint32_t u32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Writes a segment holding `octets` and chains it behind `premier`.
uint32_t ajoute(obj_magasin* m, int16_t pool, uint32_t premier, const std::string& octets) {
  uint32_t s = obj_segment_alloue(m, pool, static_cast<int32_t>(octets.size()));
  EXPECT_NE(s, 0u);
  EXPECT_EQ(obj_segment_ecrit(m, pool, s, static_cast<int32_t>(octets.size()), octets.data()), 0);
  return premier == 0 ? s : obj_chaine_ajoute(m, pool, premier, s);
}

std::string lit(obj_magasin* m, int16_t pool, uint32_t premier) {
  std::string r(static_cast<size_t>(obj_chaine_longueur(m, pool, premier)), '\0');
  EXPECT_EQ(obj_chaine_lit(m, pool, premier, 0, static_cast<int64_t>(r.size()), r.data()),
            static_cast<int64_t>(r.size()));
  return r;
}

TEST(ObjMagasin, NinePoolsAtMostAndFreedSlotsAreReused) {
  Magasin s;
  std::vector<int16_t> pools;
  for (int i = 0; i < 9; ++i) {
    int16_t p = -1;
    ASSERT_EQ(obj_pool_cree(s.m, static_cast<int16_t>(i % 4), 20, &p), 1);
    pools.push_back(p);
  }
  int16_t p = 0;
  EXPECT_EQ(obj_pool_cree(s.m, 0, 20, &p), 0);
  EXPECT_EQ(p, -1);
  obj_pool_libere(s.m, pools[4]);
  ASSERT_EQ(obj_pool_cree(s.m, 1, 28, &p), 1);
  EXPECT_EQ(p, pools[4]);
  EXPECT_EQ(obj_pool_cree(s.m, 4, 20, &p), 0) << "kind 4 is not addressable";
}

TEST(ObjMagasin, LastFreedIsFirstReusedAndCounterNeverDrops) {
  Magasin s;
  int16_t p;
  ASSERT_EQ(obj_pool_cree(s.m, 0, 160, &p), 1);
  EXPECT_EQ(obj_pool_alloue(s.m, p), 1u);
  EXPECT_EQ(obj_pool_alloue(s.m, p), 2u);
  EXPECT_EQ(obj_pool_alloue(s.m, p), 3u);
  std::memset(obj_element(s.m, p, 2), 0x55, 160);
  obj_element_libere(s.m, p, 2);
  obj_element_libere(s.m, p, 1);
  EXPECT_EQ(obj_pool_alloue(s.m, p), 1u);
  uint32_t deux = obj_pool_alloue(s.m, p);
  EXPECT_EQ(deux, 2u);
  auto* e = static_cast<uint8_t*>(obj_element(s.m, p, 2));
  for (int i = 0; i < 160; ++i) ASSERT_EQ(e[i], 0) << "reused element is zeroed";
  EXPECT_EQ(obj_pool_alloue(s.m, p), 4u);
  EXPECT_EQ(s.m->pools[p].compteur, 4u);
  EXPECT_EQ(s.m->pools[p].blocs[0].utilises, 4);
  EXPECT_EQ(obj_element(s.m, p, 30), nullptr) << "block 1 not allocated yet";
  obj_element_libere(s.m, p, 0);  // never handed out: ignored
  EXPECT_EQ(s.m->pools[p].libre, 0u);
}

TEST(ObjMagasin, PoolFullAfter199Blocks) {
  Magasin s;
  int16_t p;
  ASSERT_EQ(obj_pool_cree(s.m, 0, 8, &p), 1);
  // 199 blocks of 30 elements, element 0 never handed out.
  for (uint32_t i = 1; i < 199 * 30; ++i) ASSERT_EQ(obj_pool_alloue(s.m, p), i);
  EXPECT_EQ(obj_pool_alloue(s.m, p), 0u);
  EXPECT_EQ(s.m->pools[p].compteur, 199u * 30 - 1);
  obj_element_libere(s.m, p, 77);
  EXPECT_EQ(obj_pool_alloue(s.m, p), 77u);
}

TEST(ObjMagasin, RegionLayoutWithOneSegment) {
  hubtest::TempDir d;
  Fd f((d / "r").string());
  Magasin s;
  ASSERT_EQ(::write(f.fd, "xyz", 3), 3);  // a region may start anywhere in the file
  int16_t p = obj_fichier_cree(s.m, f.fd, 3, "123");
  ASSERT_GE(p, 0);
  uint32_t seg = ajoute(s.m, p, 0, "hello");
  int64_t taille = 0;
  EXPECT_EQ(obj_fichier_ferme(s.m, p, 0, &taille), -1) << "root below 1";
  ASSERT_EQ(obj_fichier_ferme(s.m, p, seg, &taille), 0);
  std::string r = hubtest::read_file(d / "r");
  ASSERT_EQ(r.size(), 3u + 12 + 3 + 5 + 4 + 4 + 2400);
  EXPECT_EQ(taille, static_cast<int64_t>(r.size() - 3));
  EXPECT_EQ(u32(r, 3), 3u + 12 + 3 + 5) << "table offset is absolute";
  EXPECT_EQ(u32(r, 7), 1u) << "one block";
  EXPECT_EQ(u32(r, 11), 3u);
  EXPECT_EQ(r.substr(15, 8), "123hello");
  size_t t = 23;
  EXPECT_EQ(u32(r, t), 1u) << "element counter";
  EXPECT_EQ(u32(r, t + 4), 1u) << "used count";
  EXPECT_EQ(u32(r, t + 8), 1u) << "element 0 carries the root";
  // element 1: next 0, offset 18, length 5, written 5
  EXPECT_EQ(u32(r, t + 24), 0u);
  EXPECT_EQ(u32(r, t + 28), 18u);
  EXPECT_EQ(u32(r, t + 32), 5u);
  EXPECT_EQ(u32(r, t + 36), 5u);
  EXPECT_EQ(s.m->pools[p].blocs.size(), 0u) << "pool released";
}

TEST(ObjMagasin, RegionReadBackBySecondProcessWithLimitedLeadingBytes) {
  hubtest::TempDir d;
  std::string chemin = (d / "r").string();
  std::string gros(5000, '\0');
  for (size_t i = 0; i < gros.size(); ++i) gros[i] = static_cast<char>(i * 7);
  {
    Fd f(chemin);
    Magasin s;
    int16_t p = obj_fichier_cree(s.m, f.fd, 12, "0123456789AB");
    ASSERT_GE(p, 0);
    uint32_t c = ajoute(s.m, p, 0, "debut-");
    // Segments reserved first and written later, out of order.
    uint32_t b = obj_segment_alloue(s.m, p, static_cast<int32_t>(gros.size()));
    uint32_t e = ajoute(s.m, p, 0, "-fin");
    ASSERT_EQ(obj_segment_ecrit(s.m, p, b, 3000, gros.data()), 0);
    ASSERT_EQ(obj_segment_ecrit(s.m, p, b, 2000, gros.data() + 3000), 0);
    obj_chaine_ajoute(s.m, p, c, b);
    obj_chaine_ajoute(s.m, p, c, e);
    // Many small elements so the table spans two blocks.
    for (int i = 0; i < 200; ++i) ajoute(s.m, p, e, std::string(1, static_cast<char>('a' + i % 26)));
    ASSERT_EQ(obj_fichier_ferme(s.m, p, c, nullptr), 0);
  }
  std::string attendu = "debut-" + gros + "-fin";
  for (int i = 0; i < 200; ++i) attendu += static_cast<char>('a' + i % 26);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(chemin.c_str(), O_RDONLY);
    obj_magasin* m = nullptr;
    if (fd < 0 || !obj_magasin_cree(&m)) _exit(10);
    uint32_t racine = 0;
    char tete[16];
    std::memset(tete, '#', sizeof tete);
    int32_t cap = 9;
    int16_t p = obj_fichier_ouvre(m, fd, &racine, &cap, tete);
    if (p < 0) _exit(11);
    if (cap != 8 || std::string(tete, 9) != "01234567#") _exit(12);
    std::string lu(attendu.size(), '\0');
    if (obj_chaine_lit(m, p, racine, 0, static_cast<int64_t>(lu.size()), lu.data()) !=
        static_cast<int64_t>(lu.size()))
      _exit(13);
    if (lu != attendu) _exit(14);
    if (m->pools[p].libre != 0) _exit(15);
    // Reading from an offset inside the big segment.
    char milieu[10];
    if (obj_chaine_lit(m, p, racine, 1006, 10, milieu) != 10 || std::memcmp(milieu, attendu.data() + 1006, 10))
      _exit(16);
    if (obj_chaine_lit(m, p, racine, static_cast<int64_t>(attendu.size()) + 1, 1, milieu) != -1) _exit(17);
    if (obj_fichier_ferme(m, p, 0, nullptr) != 0) _exit(18);
    obj_pool_libere(m, p);
    obj_magasin_libere(&m);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(ObjMagasin, ExtractGivesSameBytesWhereverTheCutsFall) {
  hubtest::TempDir d;
  Fd f((d / "r").string());
  Magasin s;
  int16_t p = obj_fichier_cree(s.m, f.fd, 0, nullptr);
  ASSERT_GE(p, 0);
  const std::string tout = "abcdefghij";
  struct Cas {
    int64_t saut, longueur;
    std::string extrait, reste;
  };
  // Chain: "abc" "defg" "hij"
  for (const Cas& c : std::vector<Cas>{{3, 4, "defg", "hij"},
                                       {2, 5, "cdefg", "hij"},
                                       {4, 2, "ef", "ghij"},
                                       {0, 10, "abcdefghij", ""},
                                       {5, 100, "fghij", ""},
                                       {10, 3, "", ""},
                                       {11, 1, "", "abcdefghij"}}) {
    uint32_t ch = ajoute(s.m, p, 0, "abc");
    ajoute(s.m, p, ch, "defg");
    ajoute(s.m, p, ch, "hij");
    uint32_t x = obj_chaine_extrait(s.m, p, &ch, c.saut, c.longueur);
    EXPECT_EQ(x == 0 ? std::string() : lit(s.m, p, x), c.extrait) << c.saut << "+" << c.longueur;
    EXPECT_EQ(ch == 0 ? std::string() : lit(s.m, p, ch), c.reste) << c.saut << "+" << c.longueur;
  }
}

// A chain read piece after piece resumes where the last read ended; reads
// that go back, start another chain, or follow a change of the links must
// still give the chain's own bytes.
TEST(ObjMagasin, PieceByPieceReadsFollowTheChainWhateverCameBefore) {
  hubtest::TempDir d;
  Fd f((d / "r").string());
  Magasin s;
  int16_t p = obj_fichier_cree(s.m, f.fd, 0, nullptr);
  ASSERT_GE(p, 0);
  uint32_t ch = ajoute(s.m, p, 0, "abc");
  ajoute(s.m, p, ch, "defg");
  ajoute(s.m, p, ch, "hij");
  uint32_t autre = ajoute(s.m, p, 0, "KLMNOP");
  auto morceau = [&](uint32_t chaine, int64_t de, int64_t n) {
    std::string r(static_cast<size_t>(n), '\0');
    int64_t lus = obj_chaine_lit(s.m, p, chaine, de, n, r.data());
    return lus < 0 ? std::string("<erreur>") : r.substr(0, static_cast<size_t>(lus));
  };
  struct Cas {
    int64_t de, n;
    std::string attendu;
  };
  const std::vector<Cas> lectures{{0, 2, "ab"},  {2, 3, "cde"}, {5, 5, "fghij"}, {1, 8, "bcdefghi"},
                                  {9, 1, "j"},   {4, 1, "e"},   {7, 2, "hi"},    {10, 0, ""},
                                  {8, 9, "ij"},  {0, 10, "abcdefghij"}};
  for (const Cas& c : lectures) EXPECT_EQ(morceau(ch, c.de, c.n), c.attendu) << c.de << "+" << c.n;
  // Another chain between two reads, then the first one again.
  EXPECT_EQ(morceau(ch, 7, 2), "hi");
  EXPECT_EQ(morceau(autre, 2, 3), "MNO");
  EXPECT_EQ(morceau(ch, 8, 2), "ij");
  // Grown behind its end, then its head cut off: the piece cut keeps the
  // chain's first element but no longer reaches where the last read ended.
  ajoute(s.m, p, ch, "QRS");
  EXPECT_EQ(morceau(ch, 9, 3), "jQR");
  uint32_t tete = ch;
  uint32_t x = obj_chaine_extrait(s.m, p, &ch, 0, 2);
  ASSERT_EQ(x, tete);
  EXPECT_EQ(morceau(x, 11, 1), "<erreur>");
  EXPECT_EQ(lit(s.m, p, x), "ab");
  EXPECT_EQ(morceau(ch, 7, 3), "jQR");
  x = obj_chaine_extrait(s.m, p, &ch, 1, 4);
  EXPECT_EQ(lit(s.m, p, x), "defg");
  EXPECT_EQ(morceau(ch, 0, 3), "hij");
  EXPECT_EQ(morceau(ch, 4, 4), "RS");
  EXPECT_EQ(morceau(ch, 1, 2), "ij");
}

// Pieces received one after the other grow the last segment in place; a
// segment that is not the last reserved, or not written to its end, is not
// grown, and the chain keeps its bytes.
TEST(ObjMagasin, LastSegmentGrowsBehindItsOwnBytes) {
  hubtest::TempDir d;
  Fd f((d / "r").string());
  Magasin s;
  int16_t p = obj_fichier_cree(s.m, f.fd, 0, nullptr);
  ASSERT_GE(p, 0);
  uint32_t ch = ajoute(s.m, p, 0, "abc");
  EXPECT_EQ(obj_segment_etend(s.m, p, ch, 4, "defg"), 0);
  EXPECT_EQ(obj_segment_etend(s.m, p, ch, 0, ""), 0);
  EXPECT_EQ(lit(s.m, p, ch), "abcdefg");
  EXPECT_EQ(static_cast<obj_segment*>(obj_element(s.m, p, ch))->suivant, 0u) << "still one segment";
  uint32_t t = ajoute(s.m, p, ch, "hi");
  EXPECT_EQ(t, ch);
  EXPECT_EQ(obj_segment_etend(s.m, p, ch, 1, "X"), -1) << "no longer the last reserved";
  uint32_t dernier = static_cast<obj_segment*>(obj_element(s.m, p, ch))->suivant;
  EXPECT_EQ(obj_segment_etend(s.m, p, dernier, 1, "j"), 0);
  uint32_t vide = obj_segment_alloue(s.m, p, 3);
  ASSERT_NE(vide, 0u);
  EXPECT_EQ(obj_segment_etend(s.m, p, vide, 1, "Y"), -1) << "not written to its end";
  EXPECT_EQ(obj_segment_etend(s.m, p, dernier, 1, "Z"), -1) << "another segment reserved behind";
  EXPECT_EQ(lit(s.m, p, ch), "abcdefghij");
  // The region closes with the grown segment in its table.
  ASSERT_EQ(obj_fichier_ferme(s.m, p, ch, nullptr), 0);
}

TEST(ObjMagasin, RecycleOnlyWhenNothingIsUsed) {
  hubtest::TempDir d;
  Fd f((d / "r").string());
  Magasin s;
  int16_t p = obj_fichier_cree(s.m, f.fd, 0, nullptr);
  uint32_t a = ajoute(s.m, p, 0, "aaaa");
  uint32_t b = ajoute(s.m, p, 0, "bb");
  obj_element_libere(s.m, p, a);
  obj_fichier_recycle(s.m, p);
  EXPECT_EQ(s.m->fichiers[p].ecriture, 12u + 6);
  obj_element_libere(s.m, p, b);
  obj_fichier_recycle(s.m, p);
  EXPECT_EQ(s.m->fichiers[p].ecriture, 12u);
  uint32_t c = ajoute(s.m, p, 0, "zz");
  EXPECT_EQ(static_cast<obj_segment*>(obj_element(s.m, p, c))->position, 12u);
}

TEST(ObjMagasin, DamagedRegionsAreRefused) {
  hubtest::TempDir d;
  std::string chemin = (d / "r").string();
  {
    Fd f(chemin);
    Magasin s;
    int16_t p = obj_fichier_cree(s.m, f.fd, 0, nullptr);
    uint32_t c = ajoute(s.m, p, 0, "data");
    ASSERT_EQ(obj_fichier_ferme(s.m, p, c, nullptr), 0);
  }
  std::string bon = hubtest::read_file(chemin);
  struct Cas {
    const char* nom;
    std::string octets;
  };
  std::string blocs_trop = bon;
  uint32_t v = 5000;
  std::memcpy(blocs_trop.data() + 4, &v, 4);
  std::string table_loin = bon;
  v = 1u << 30;
  std::memcpy(table_loin.data(), &v, 4);
  for (const Cas& c : std::vector<Cas>{{"cut header", bon.substr(0, 7)},
                                       {"cut table", bon.substr(0, bon.size() - 100)},
                                       {"block count", blocs_trop},
                                       {"table offset", table_loin}}) {
    hubtest::write_file(chemin, c.octets);
    int fd = ::open(chemin.c_str(), O_RDONLY);
    Magasin s;
    uint32_t racine = 9;
    EXPECT_EQ(obj_fichier_ouvre(s.m, fd, &racine, nullptr, nullptr), -1) << c.nom;
    for (const obj_pool& p : s.m->pools) EXPECT_TRUE(p.blocs.empty()) << c.nom;
    ::close(fd);
  }
  // A chain that loops ends all the same.
  hubtest::write_file(chemin, bon);
  int fd = ::open(chemin.c_str(), O_RDONLY);
  Magasin s;
  uint32_t racine = 0;
  int16_t p = obj_fichier_ouvre(s.m, fd, &racine, nullptr, nullptr);
  ASSERT_GE(p, 0);
  static_cast<obj_segment*>(obj_element(s.m, p, racine))->suivant = racine;
  EXPECT_GT(obj_chaine_longueur(s.m, p, racine), 0);
  ::close(fd);
}

TEST(SpoolUtil, MessageLines) {
  struct Cas {
    std::string ligne, t1, t2;
    int32_t i3, i4, i5;
    std::string t6;
  };
  for (const Cas& c : std::vector<Cas>{
           {"[SPOOLER_TOLVEK][X123][2][45][7][reste]", "SPOOLER_TOLVEK", "X123", 2, 45, 7, "reste"},
           {"[1][][3][4][5]", "1", "", 3, 4, 5, ""},
           {"[a][b][3][4]", "", "", 0, 0, 0, ""},
           {"[1]", "", "", 0, 0, 0, ""},
           {"", "", "", 0, 0, 0, ""},
           {"x[a]y[b] [-3][99999999999][z][t", "a", "b", -3, INT32_MAX, 0, ""}}) {
    std::string t1 = "old", t2 = "old", t6 = "old";
    int32_t i3 = 9, i4 = 9, i5 = 9;
    spool_lit_message(c.ligne, t1, t2, i3, i4, i5, t6);
    EXPECT_EQ(t1, c.t1) << c.ligne;
    EXPECT_EQ(t2, c.t2) << c.ligne;
    EXPECT_EQ(i3, c.i3) << c.ligne;
    EXPECT_EQ(i4, c.i4) << c.ligne;
    EXPECT_EQ(i5, c.i5) << c.ligne;
    EXPECT_EQ(t6, c.t6) << c.ligne;
  }
}

TEST(SpoolUtil, UniqueFilesNeverReuseAName) {
  hubtest::TempDir d;
  std::string prefixe = (d / "").string();
  std::vector<std::string> noms;
  for (int i = 0; i < 50; ++i) {
    std::string nom;
    ASSERT_EQ(spool_fichier_unique(prefixe, nom), 1);
    ASSERT_EQ(nom.rfind(prefixe + "X", 0), 0u) << nom;
    std::string chiffres = nom.substr(prefixe.size() + 1);
    EXPECT_LE(chiffres.size(), 7u);
    EXPECT_EQ(chiffres.find_first_not_of("0123456789"), std::string::npos) << nom;
    EXPECT_TRUE(std::filesystem::exists(nom));
    for (const std::string& n : noms) ASSERT_NE(n, nom);
    noms.push_back(nom);
  }
  std::string nom;
  EXPECT_EQ(spool_fichier_unique((d / "absent/").string(), nom), 0);
  EXPECT_TRUE(nom.empty());
}

TEST(SpoolUtil, SessionsAndQueuedAnswers) {
  hubtest::TempDir d;
  spool_sessions liste;
  int h1 = 0, h2 = 0;
  ASSERT_EQ(spool_session_ajoute(liste, &h1, 11), 0);
  ASSERT_EQ(spool_session_ajoute(liste, &h2, 22), 0);
  EXPECT_EQ(liste.front().liaison, 22) << "newest first";
  ASSERT_NE(spool_session_cherche(liste, 11), nullptr);
  EXPECT_EQ(spool_session_cherche(liste, 11)->session, &h1);
  EXPECT_EQ(spool_session_cherche(liste, 33), nullptr);
  spool_reponse* r = nullptr;
  spool_reponse_ajoute(liste, "none", 1, 1, 33, &r);
  EXPECT_EQ(r, nullptr);
  spool_reponse_ajoute(liste, std::string(104, 'n'), 1, 1, 11, &r);
  EXPECT_EQ(r, nullptr) << "a name over 103 characters is not cut";
  std::string f1 = (d / "a1").string(), f2 = (d / "a2").string(), f3 = (d / "a3").string();
  for (const auto& f : {f1, f2, f3}) hubtest::write_file(f, "x");
  spool_reponse_ajoute(liste, f1, 5, 101, 11, &r);
  ASSERT_NE(r, nullptr);
  spool_reponse_ajoute(liste, f2, 6, 102, 11, &r);
  spool_reponse_ajoute(liste, f3, 7, 103, 11, &r);
  std::string nom;
  int32_t entier = 0, tache = 102;
  ASSERT_EQ(spool_reponse_retire(liste, nom, entier, tache, 11), 1);
  EXPECT_EQ(nom, f2);
  EXPECT_EQ(entier, 6);
  tache = 0;
  ASSERT_EQ(spool_reponse_retire(liste, nom, entier, tache, 11), 1);
  EXPECT_EQ(nom, f1) << "oldest first";
  EXPECT_EQ(tache, 101);
  tache = 999;
  EXPECT_EQ(spool_reponse_retire(liste, nom, entier, tache, 11), 0);
  spool_session_supprime(liste, 11);
  EXPECT_FALSE(std::filesystem::exists(f3)) << "queued answer's file deleted";
  EXPECT_TRUE(std::filesystem::exists(f1));
  EXPECT_EQ(spool_session_cherche(liste, 11), nullptr);
  EXPECT_EQ(liste.size(), 1u);
}

// The exchange-file watch says "written" only once the file is whole (its
// writer closed it, or it was renamed into place), only for its own name,
// and once per write.
TEST(SpoolUtil, WatchSaysAFileWrittenOnceWhole) {
  hubtest::TempDir d;
  const std::string reponse = (d / "x400-1.spo").string();
  spool_veille veille(reponse);
  ASSERT_TRUE(veille.active());
  auto ecrit = [](const std::string& chemin, const char* texte) {
    FILE* f = std::fopen(chemin.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(texte, f);
    std::fclose(f);
  };
  EXPECT_FALSE(veille.attend(20)) << "nothing written";
  ecrit(reponse + ".tmp", "[1]");
  EXPECT_FALSE(veille.attend(20)) << "another name";
  ASSERT_EQ(std::rename((reponse + ".tmp").c_str(), reponse.c_str()), 0);
  EXPECT_TRUE(veille.attend(5000)) << "renamed into place";
  EXPECT_FALSE(veille.attend(20)) << "said once";
  std::filesystem::remove(reponse);
  // Still open for writing: not whole yet.
  int fd = ::open(reponse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "[1][SPOOLER", 11), 11);
  EXPECT_FALSE(veille.attend(20)) << "still being written";
  ::close(fd);
  EXPECT_TRUE(veille.attend(5000)) << "closed by its writer";
  ecrit((d / "autre").string(), "x");
  ecrit(reponse, "[1]");
  EXPECT_TRUE(veille.attend(5000)) << "among other files' events";
  // A folder that cannot be watched: no watch, the caller polls.
  spool_veille absente((d / "absent" / "x400-1.spo").string());
  EXPECT_FALSE(absente.active());
  EXPECT_FALSE(absente.attend(1));
}

}  // namespace
