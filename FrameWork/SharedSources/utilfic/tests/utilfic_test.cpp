/*
 * Checks the digest, zlib, share and XML services against known values, against outside readers
 * (md5sum, zlib's uncompress) and on their failure paths. The fixture tests each work in a
 * temporary directory, with the localised texts loaded once for the suite, because a failure is
 * compared with the text TexteLocal gives for its key. Cases that depend on refused permissions go
 * through sans_privilege, which hands their outcome back as a number. The last test does without
 * the fixture, as it looks at result codes and file contents but at no text.
 */
#include "utilfic.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "testsupport.h"
#include "vavivov.h"

namespace fs = std::filesystem;

namespace {

// Gives 32 lower-case digits, the high half of each byte first, as md5sum prints them: byte 0x0c
// becomes "0c", so a leading zero is kept.
std::string hex(const unsigned char* d) {
  static const char chiffres[] = "0123456789abcdef";
  std::string r;
  for (size_t i = 0; i < MD5_TAILLE_EMPREINTE; ++i) {
    r += chiffres[d[i] >> 4];
    r += chiffres[d[i] & 15];
  }
  return r;
}

// Runs the full Init, Update, Final order on one string. EXPECT is used since ASSERT only works in
// a function returning void.
std::string md5(const std::string& s) {
  ContexteMD5 c;
  unsigned char d[MD5_TAILLE_EMPREINTE];
  EXPECT_EQ(MD5Init(&c), 0);
  EXPECT_EQ(MD5Update(&c, s.data(), s.size()), 0);
  EXPECT_EQ(MD5Final(d, &c), 0);
  return hex(d);
}

// Runs f without the permission bypass of root (as nobody in a child process
// when the tests run as root); returns f's result.
int sans_privilege(const std::function<int()>& f) {
  // Root passes permission checks whatever the mode bits say, so a refusal shows only once that
  // identity is given up. For another user f runs in place.
  if (geteuid() != 0) return f();
  pid_t pid = fork();
  if (pid == 0) {
    // Groups go before the user: once setuid has dropped root, the process may no longer change
    // them. A failed step exits with 99, distinct from the 0 the tests expect.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    // _exit skips the exit handlers and the stdio buffers inherited from the parent, which could
    // otherwise run or print twice. The status keeps eight bits, so f must return a small
    // non-negative number.
    _exit(f());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A child ended by a signal gives 98, again distinct from success.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 98;
}

// googletest builds the fixture anew for each test, so files left by one test are not in the rep_
// of the next; only the localisation is shared.
class Utilfic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ReinitialiseLocalisation();
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
  }
  hubtest::TempDir rep_{"utilfic"};
};

TEST_F(Utilfic, Md5TestSuite) {
  // The 80-digit input is longer than one 64-byte MD5 block, so it also covers a digest that spans
  // two blocks.
  const std::pair<const char*, const char*> cas[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [texte, attendu] : cas) EXPECT_EQ(md5(texte), attendu) << texte;

  // Init then Final alone: the empty input.
  ContexteMD5 c;
  unsigned char d[MD5_TAILLE_EMPREINTE];
  ASSERT_EQ(MD5Init(&c), 0);
  ASSERT_EQ(MD5Final(d, &c), 0);
  EXPECT_EQ(hex(d), "d41d8cd98f00b204e9800998ecf8427e");

  // abc fed in three calls.
  ASSERT_EQ(MD5Init(&c), 0);
  // Splitting the input must not change the digest: the result has to equal the one of "abc" given
  // whole.
  for (const char* p : {"a", "b", "c"}) ASSERT_EQ(MD5Update(&c, p, 1), 0);
  ASSERT_EQ(MD5Final(d, &c), 0);
  EXPECT_EQ(hex(d), "900150983cd24fb0d6963f7d28e17f72");
}

// Follows one context through its states: unstarted, started, restarted, finished. Update and
// Final must refuse it whenever no digest is in progress, and Init must make it usable again.
TEST_F(Utilfic, Md5ContextLifecycle) {
  ContexteMD5 c;
  unsigned char d[MD5_TAILLE_EMPREINTE];
  EXPECT_EQ(MD5Update(&c, "a", 1), -1);  // not started
  ASSERT_EQ(MD5Init(&c), 0);
  ASSERT_EQ(MD5Update(&c, "xyz", 3), 0);
  ASSERT_EQ(MD5Init(&c), 0);  // restart forgets xyz
  ASSERT_EQ(MD5Update(&c, "abc", 3), 0);
  ASSERT_EQ(MD5Final(d, &c), 0);
  EXPECT_EQ(hex(d), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(c.evp, nullptr);  // cleared
  EXPECT_EQ(MD5Update(&c, "a", 1), -1);
  EXPECT_EQ(MD5Final(d, &c), -1);
  // A refused Final still writes the digest, as sixteen zero bytes, so the earlier value of d does
  // not survive.
  EXPECT_EQ(hex(d), std::string(32, '0'));
  // A context dropped before Final releases itself (checked by ASan).
  ContexteMD5 abandonne;
  ASSERT_EQ(MD5Init(&abandonne), 0);
}

TEST_F(Utilfic, Md5OfFileInOddBlocksMatchesMd5sum) {
  // The fixed seed gives the same bytes on each run. The size is 3 MiB, a multiple of 64, plus 17,
  // so the last MD5 block is incomplete.
  std::mt19937 alea(7);
  std::string donnees(3 * 1024 * 1024 + 17, '\0');
  for (char& c : donnees) c = static_cast<char>(alea());
  const fs::path f = rep_ / "donnees.bin";
  hubtest::write_file(f, donnees);

  ContexteMD5 c;
  ASSERT_EQ(MD5Init(&c), 0);
  size_t pos = 0, bloc = 1;
  while (pos < donnees.size()) {
    // The last block is cut to what remains, as the growing size soon passes the end of the data.
    size_t n = std::min(bloc, donnees.size() - pos);
    ASSERT_EQ(MD5Update(&c, donnees.data() + pos, n), 0);
    pos += n;
    bloc = bloc * 3 + 1;  // 1, 4, 13, ... crosses 64-byte blocks unevenly
  }
  unsigned char d[MD5_TAILLE_EMPREINTE];
  ASSERT_EQ(MD5Final(d, &c), 0);

  std::string sortie;
  ASSERT_EQ(hubtest::run("md5sum " + f.string(), &sortie), 0);
  // md5sum prints the 32 digits first and the file name after them.
  EXPECT_EQ(hex(d), sortie.substr(0, 32));
}

TEST_F(Utilfic, CompressRoundTrip) {
  std::string source;
  for (int i = 0; i < 1000; ++i) source += "ligne " + std::to_string(i % 7) + " \xe9t\xe9\r\n";
  // compressBound gives the worst-case size, so the first call cannot fail for lack of room.
  std::string dest(compressBound(source.size()), '\0');
  unsigned long taille = dest.size();
  ASSERT_EQ(compresszlib(reinterpret_cast<const unsigned char*>(source.data()), source.size(),
                         reinterpret_cast<unsigned char*>(dest.data()), &taille),
            0);
  // Only seven different lines repeat through the source, which is why a tenfold reduction can be
  // demanded.
  EXPECT_LT(taille, source.size() / 10);
  // Plain zlib format, readable by any inflater.
  std::string retour(source.size(), '\0');
  uLongf taille_retour = retour.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(retour.data()), &taille_retour,
                       reinterpret_cast<const Bytef*>(dest.data()), taille),
            Z_OK);
  EXPECT_EQ(retour, source);

  // Eight bytes cannot hold this stream, so the same call must now report the lack of room.
  unsigned long petit = 8;
  EXPECT_EQ(compresszlib(reinterpret_cast<const unsigned char*>(source.data()), source.size(),
                         reinterpret_cast<unsigned char*>(dest.data()), &petit),
            Z_BUF_ERROR);
}

TEST_F(Utilfic, ShareReachable) {
  // The old text stands for an earlier failure: success has to empty it, in the string form and in
  // the buffer form alike.
  std::string erreur = "ancien";
  EXPECT_EQ(NET_connecte(rep_.str().c_str(), "utilisateur", "secret", erreur), 0);
  EXPECT_EQ(erreur, "");
  char tampon[64] = "ancien";
  EXPECT_EQ(NET_connecte(rep_.str().c_str(), "", "", tampon, sizeof tampon), 0);
  EXPECT_STREQ(tampon, "");
}

TEST_F(Utilfic, ShareFailures) {
  hubtest::write_file(rep_ / "fichier", "x");
  // The last case goes through a plain file as if it were a directory, which the system reports as
  // "not a directory" and not as "missing".
  const struct {
    std::string chemin;
    const char* cle;
  } cas[] = {
      {(rep_ / "absent").string(), "Err_Net_NoCible"},
      {"", "Err_Net_NoCible"},
      {(rep_ / "fichier").string(), "Err_Net_Cible"},
      {(rep_ / "fichier" / "sous").string(), "Err_Net_Cible"},
  };
  for (const auto& c : cas) {
    std::string erreur;
    EXPECT_EQ(NET_connecte(c.chemin.c_str(), "u", "p", erreur), -1) << c.chemin;
    EXPECT_EQ(erreur, TexteLocal(c.cle)) << c.chemin;
    EXPECT_FALSE(erreur.empty());
  }
  fs::create_directory(rep_ / "ferme");
  fs::permissions(rep_ / "ferme", fs::perms::none);
  // An unprivileged child must still be able to cross rep_; otherwise the refusal would come from
  // the parent directory and not from "ferme".
  fs::permissions(rep_.path(), fs::perms::owner_all | fs::perms::others_exec |
                                   fs::perms::group_exec);
  const std::string ferme = (rep_ / "ferme").string();
  // An assertion failing in a forked child would not reach this process, so both conditions are
  // folded into the number returned.
  EXPECT_EQ(sans_privilege([&] {
              std::string erreur;
              return NET_connecte(ferme.c_str(), "u", "p", erreur) == -1 &&
                             erreur == TexteLocal("Err_Net_Acces")
                         ? 0
                         : 1;
            }),
            0);
  // The rights come back so that the directory can be opened again.
  fs::permissions(rep_ / "ferme", fs::perms::owner_all);
}

TEST_F(Utilfic, XmlEscapes) {
  const std::pair<std::string, std::string> cas[] = {
      {"a?<b?&c?x", "a&lt;b&amp;cx"},
      {"<a b=\"1\">texte</a>\r\n", "<a b=\"1\">texte</a>\r\n"},
      {"?\"?<?>?'?&", "&quot;&lt;&gt;&apos;&amp;"},
      {"??", "?"},
      {"?\?\?<", "?&lt;"},
      {"fin?", "fin"},
      {"?", ""},
      {"", ""},
      {"\xe9t\xe9?\xe9", "\xe9t\xe9\xe9"},
      {std::string("a\0?b", 4), std::string("a\0b", 3)},
  };
  for (const auto& [entree, attendu] : cas) {
    const fs::path f = rep_ / "f.xml";
    hubtest::write_file(f, entree);
    std::string erreur = "ancien";
    ASSERT_EQ(FIC_echappe_xml(f.c_str(), erreur), 0) << entree;
    EXPECT_EQ(erreur, "");
    EXPECT_EQ(hubtest::read_file(f), attendu) << entree;
  }
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(rep_.path()), fs::directory_iterator()), 1);
}

// Replacing by rename would put a plain file in place of the link if the link's own path were
// used, and a new temporary file has its own mode. Both the link and the target's mode must
// survive.
TEST_F(Utilfic, XmlKeepsModeAndFollowsLinks) {
  const fs::path f = rep_ / "cible.xml";
  hubtest::write_file(f, "a?<b");
  fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(f, rep_ / "lien.xml");
  std::string erreur;
  ASSERT_EQ(FIC_echappe_xml((rep_ / "lien.xml").c_str(), erreur), 0) << erreur;
  EXPECT_TRUE(fs::is_symlink(rep_ / "lien.xml"));
  EXPECT_EQ(hubtest::read_file(f), "a&lt;b");
  EXPECT_EQ(fs::status(f).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(Utilfic, XmlFailuresLeaveTheFileWhole) {
  std::string erreur;
  EXPECT_EQ(FIC_echappe_xml((rep_ / "absent.xml").c_str(), erreur), -1);
  EXPECT_EQ(erreur, TexteLocal("Err_Fic_XML"));
  EXPECT_FALSE(fs::exists(rep_ / "absent.xml"));
  // Room for five characters and the terminator, so the text must arrive cut to five.
  char court[6];
  EXPECT_EQ(FIC_echappe_xml(nullptr, court, sizeof court), -1);
  EXPECT_EQ(std::string(court), std::string(TexteLocal("Err_Fic_XML")).substr(0, 5));

  // A directory where no new file can be written: the file keeps its bytes.
  const fs::path dossier = rep_ / "lecture";
  fs::create_directory(dossier);
  const fs::path f = dossier / "f.xml";
  hubtest::write_file(f, "a?<b");
  fs::permissions(f, fs::perms::all);  // even writable in place
  const auto lecture_seule = fs::perms::owner_read | fs::perms::owner_exec |
                             fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
  // Without write permission on the directory no temporary file can be created there. The file
  // itself is writable, so unchanged bytes show that it is not rewritten in place.
  fs::permissions(dossier, lecture_seule);
  fs::permissions(rep_.path(), fs::perms::owner_all | fs::perms::others_exec |
                                   fs::perms::group_exec);
  const std::string chemin = f.string();
  EXPECT_EQ(sans_privilege([&] {
              std::string e;
              return FIC_echappe_xml(chemin.c_str(), e) == -1 &&
                             e == TexteLocal("Err_Fic_OuvertureXML")
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(hubtest::read_file(f), "a?<b");
  EXPECT_EQ(std::distance(fs::directory_iterator(dossier), fs::directory_iterator()), 1);
  fs::permissions(dossier, fs::perms::owner_all);
}

}  // namespace

namespace {

// File compression: zlib's own uncompress reads what we write; a cut stream
// is a data error; bytes after the end marker are ignored.
TEST(UtilficZlibFichier, AllerRetourEtFluxCoupe) {
  hubtest::TempDir d("zlibfic");
  std::string donnees;
  // 40,000 bytes need three reads of 16,384, so the stream crosses chunk borders.
  for (int i = 0; i < 40000; ++i) donnees += static_cast<char>('a' + (i * 7919) % 26);
  hubtest::write_file(d.path() / "in", donnees);
  ASSERT_EQ(FIC_compresse_zlib((d.path() / "in").c_str(), (d.path() / "z").c_str(), -1), 0);
  const std::string z = hubtest::read_file(d.path() / "z");
  std::vector<unsigned char> brut(donnees.size() + 10);
  uLongf n = brut.size();
  ASSERT_EQ(uncompress(brut.data(), &n, reinterpret_cast<const Bytef*>(z.data()), z.size()), Z_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(brut.data()), n), donnees);
  hubtest::write_file(d.path() / "z2", z + "queue");
  ASSERT_EQ(FIC_expanse_zlib((d.path() / "z2").c_str(), (d.path() / "out").c_str()), 0);
  EXPECT_EQ(hubtest::read_file(d.path() / "out"), donnees);
  // Six bytes off the end remove the four-byte Adler-32 trailer and two bytes of compressed data,
  // so the end marker is never reached.
  hubtest::write_file(d.path() / "coupe", z.substr(0, z.size() - 6));
  EXPECT_EQ(FIC_expanse_zlib((d.path() / "coupe").c_str(), (d.path() / "out").c_str()), Z_DATA_ERROR);
  hubtest::write_file(d.path() / "vide", "");
  ASSERT_EQ(FIC_compresse_zlib((d.path() / "vide").c_str(), (d.path() / "zv").c_str(), -1), 0);
  // Even an empty input gives a stream with header and trailer, which must expand to nothing
  // again.
  EXPECT_GT(hubtest::read_file(d.path() / "zv").size(), 0u);
  ASSERT_EQ(FIC_expanse_zlib((d.path() / "zv").c_str(), (d.path() / "out").c_str()), 0);
  EXPECT_EQ(hubtest::read_file(d.path() / "out"), "");
  EXPECT_EQ(FIC_expanse_zlib((d.path() / "absent").c_str(), (d.path() / "out").c_str()), -1);
}

}  // namespace
