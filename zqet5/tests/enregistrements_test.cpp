// Records of the disk file and the compression of articles: the byte
// codings of the three types, and the reading of each disk format from
// files written byte by byte here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport.h"
#include "zqet5_interne.h"
#include "zqet5_transfert.h"

namespace {

std::string octets(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s += static_cast<char>(x);
  return s;
}

class Enregistrements : public ::testing::Test {
 protected:
  void SetUp() override { zqet5_reinitialise(); }
  void TearDown() override { zqet5_reinitialise(); }
  // Every record of a file, or the code that stopped the reading.
  int lit_tout(const std::string& contenu, int format, int longueur, std::vector<std::string>& recs) {
    hubtest::write_file(dossier_.path() / "f", contenu);
    FichierDisque f;
    EXPECT_TRUE(f.ouvre_lecture((dossier_.path() / "f").string()));
    std::string rec;
    for (;;) {
      int rc = enregistrement_lit(f, format, longueur, rec);
      if (rc == 1) return 0;
      if (rc != 0) return rc;
      recs.push_back(rec);
    }
  }
  hubtest::TempDir dossier_{"zqet5enr"};
};

TEST_F(Enregistrements, TypeOneCodesRepeatsAndLiterals) {
  Compression c;
  c.regle(1, 100);
  const struct {
    std::string rec, article;
  } cas[] = {
      {"AAAAAB", octets({0x85, 'A', 0x01, 'B'})},
      {"ABCD", octets({0x03, 'A', 'B', 'C', 0x01, 'D'})},
      {std::string(100, 'X'), octets({0xBF, 'X', 0xA5, 'X'})},
      {"", ""},
  };
  for (const auto& k : cas) {
    std::string a, r;
    c.compresse(k.rec, a);
    EXPECT_EQ(a, k.article) << k.rec;
    ASSERT_EQ(c.decompresse(a, r), 0);
    EXPECT_EQ(r, k.rec);
  }
}

TEST_F(Enregistrements, TypeTwoCodesRunsEqualToThePreviousRecord) {
  Compression c;
  c.regle(2, 20);
  std::string a;
  c.compresse("ABCDEFGHIJ12345", a);
  // The first record has no reference.
  EXPECT_EQ(a, octets({0x0F}) + "ABCDEFGHIJ12345");
  c.compresse("ABCDEFGHIJvwxyz", a);
  EXPECT_EQ(a, octets({0xCA, 0x05}) + "vwxyz");
  // The reference is padded with 0x40 up to the record length.
  c.compresse("ABCDEFGHIJvwxyz@@@@@", a);
  EXPECT_EQ(a, octets({0xD4}));
  // A sync point: no reference for the next record.
  c.raz();
  c.compresse("AB", a);
  EXPECT_EQ(a, octets({0x02}) + "AB");
}

TEST_F(Enregistrements, EachTypeDecodesWhatItCodes) {
  const std::vector<std::string> recs = {"AAAAAAAAAAAAAAAAAAAAxyz", "AAAAAAAAAAAAAAAAAAAAxyw",
                                         std::string(200, ' ') + "fin", "", "a", "aa"};
  for (int type : {1, 2, 3}) {
    Compression emetteur, recepteur;
    emetteur.regle(type, 30);
    recepteur.regle(type, 30);
    for (const auto& rec : recs) {
      std::string a, r;
      emetteur.compresse(rec, a);
      ASSERT_EQ(recepteur.decompresse(a, r), 0) << type;
      EXPECT_EQ(r, rec) << type;
    }
  }
}

TEST_F(Enregistrements, InvalidArticlesAreRefused) {
  const struct {
    int type;
    std::string article;
  } cas[] = {
      {1, octets({0x40})},             // reserved control byte
      {1, octets({0x00})},             //
      {1, octets({0xC1})},             // reference run outside types 2 and 3
      {2, octets({0x85, 'A'})},        // repeat outside types 1 and 3
      {3, octets({0xC1})},             // no reference yet
      {1, octets({0x05, 'A', 'B'})},   // literal cut short
      {1, octets({0x85})},             // repeat without its byte
  };
  for (const auto& k : cas) {
    Compression c;
    c.regle(k.type, 10);
    std::string r;
    EXPECT_EQ(c.decompresse(k.article, r), 1307) << k.type;
    EXPECT_EQ(zqet5().erreur.message.rfind("Erreur decompression article", 0), 0u);
  }
}

TEST_F(Enregistrements, DiskFormatsAreReadRecordByRecord) {
  const struct {
    const char* nom;
    std::string contenu;
    int format, longueur, code;
    std::vector<std::string> recs;
  } cas[] = {
      {"lf", "ab\ncd\n\nef", FORMAT_LF, 10, 0, {"ab", "cd", "", "ef"}},
      // A lone CR stays in the line; the last line has no CR LF.
      {"crlf", "a\rb\r\ncd\r\n\r\nlast\r", FORMAT_CRLF, 10, 0, {"a\rb", "cd", "", "last\r"}},
      {"crlf fin", "a\r\n", FORMAT_CRLF, 10, 0, {"a"}},
      {"fixe", "abcdefg", FORMAT_FIXE, 3, 0, {"abc", "def", "g"}},
      {"variable", octets({0, 2}) + "ab" + octets({0, 0}) + octets({0, 3}) + "cde", FORMAT_VARIABLE,
       3, 0, {"ab", "", "cde"}},
      {"variable +8", octets({0, 11}) + std::string(11, 'x'), FORMAT_VARIABLE, 3, 0,
       {std::string(11, 'x')}},
      {"variable +9", octets({0, 12}) + std::string(12, 'x'), FORMAT_VARIABLE, 3, 1206, {}},
      {"variable coupe", octets({0, 5}) + "abc", FORMAT_VARIABLE, 10, 1207, {}},
      {"ligne longue", "abcd\n", FORMAT_LF, 3, 1204, {}},
      {"derniere longue", "abcd", FORMAT_CRLF, 3, 1204, {}},
      {"fixe sans longueur", "abc", FORMAT_FIXE, 0, 1204, {}},
  };
  for (const auto& k : cas) {
    std::vector<std::string> recs;
    EXPECT_EQ(lit_tout(k.contenu, k.format, k.longueur, recs), k.code) << k.nom;
    if (k.code == 0) EXPECT_EQ(recs, k.recs) << k.nom;
  }
}

TEST_F(Enregistrements, TheTransferIdentifierCountsDaysHoursMinutesAndTensOfSeconds) {
  struct tm t{};
  t.tm_year = 126;
  t.tm_mon = 1;
  t.tm_mday = 3;
  t.tm_hour = 14;
  t.tm_min = 25;
  t.tm_sec = 37;
  EXPECT_EQ(zqet5_numero_horodate(t), 34u * 100000 + 14 * 1000 + 25 * 10 + 3);
  // Day 366 of a leap year wraps to 66.
  t.tm_year = 124;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 0;
  t.tm_min = 0;
  t.tm_sec = 9;
  EXPECT_EQ(zqet5_numero_horodate(t), 66u * 100000);
  // Day 100 counts 0 in its first ten seconds: a sending never goes under
  // 0, which stands for none.
  t.tm_year = 126;
  t.tm_mon = 3;
  t.tm_mday = 10;
  t.tm_sec = 5;
  EXPECT_EQ(zqet5_numero_horodate(t), 0u);
  EXPECT_EQ(zqet5_reserve_identifiant(t), 1u);
  zqet5_libere_identifiant();
}

// Sendings started within the same ten seconds by two processes carry two
// identifiers; one that ends gives its identifier back.
TEST_F(Enregistrements, ASendingHoldsItsIdentifierOnTheWholeMachine) {
  struct tm t{};
  t.tm_year = 126;
  t.tm_mon = 1;
  t.tm_mday = 3;
  t.tm_hour = 14;
  t.tm_min = 25;
  t.tm_sec = 37;
  const uint32_t horaire = zqet5_numero_horodate(t);
  int pris[2], fin[2];
  ASSERT_EQ(pipe(pris), 0);
  ASSERT_EQ(pipe(fin), 0);
  const pid_t autre = fork();
  if (autre == 0) {
    const uint32_t id = zqet5_reserve_identifiant(t);
    char c;
    if (write(pris[1], &id, sizeof id) != sizeof id || read(fin[0], &c, 1) != 1) _exit(1);
    _exit(0);
  }
  uint32_t le_sien = 0;
  ASSERT_EQ(read(pris[0], &le_sien, sizeof le_sien), static_cast<ssize_t>(sizeof le_sien));
  EXPECT_EQ(le_sien, horaire);
  EXPECT_EQ(zqet5_reserve_identifiant(t), horaire + 1);
  // A second sending of this process takes the place of its first.
  EXPECT_EQ(zqet5_reserve_identifiant(t), horaire + 1);
  // The other process ends: its identifier is free again.
  ASSERT_EQ(write(fin[1], "x", 1), 1);
  int st = 0;
  waitpid(autre, &st, 0);
  EXPECT_EQ(zqet5_reserve_identifiant(t), horaire);
  zqet5_libere_identifiant();
  for (int d : {pris[0], pris[1], fin[0], fin[1]}) close(d);
}

}  // namespace
