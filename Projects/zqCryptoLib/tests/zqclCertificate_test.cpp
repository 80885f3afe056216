/*
 * Compares what the library reads from certificates and PKCS#12 files with what the openssl
 * command prints for the same files, then checks copies, saving and damaged input. selon_openssl
 * turns the printed lines into an Attendu, passing dates through date_openssl, and the first test
 * sets these values beside the getters. The last two tests write into temporary folders, so the
 * shared PKI stays unchanged. Failures are judged by both the returned value and the error text.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "pki.h"
#include "testsupport.h"
#include "zqCryptoLib.h"

using namespace zqcl;
using zqcltest::openssl;
using zqcltest::pki;

namespace {

// What openssl x509 prints, in the library's forms.
struct Attendu {
  std::string subject, issuer, serial, debut, fin;
  // Bit set of the "Yes" answers, in the order openssl prints them.
  int purposes = 0;
};

// The sample date becomes "14/12/26 11:58:50". The zone at the end is not parsed and no conversion
// takes place, so the time stays in GMT.
std::string date_openssl(std::string const& v) {  // "Dec 14 11:58:50 2026 GMT"
  std::tm tm{};
  strptime(v.c_str(), "%b %d %H:%M:%S %Y", &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%y %H:%M:%S", &tm);
  return buf;
}

Attendu selon_openssl(std::string const& pem) {
  // The compat option prints names on one line as /C=FR/O=..., the form that the getters return.
  std::string out = openssl("x509 -in " + pem + " -noout -subject -issuer -serial -dates -purpose -nameopt compat");
  Attendu a;
  std::istringstream in(out);
  std::string line;
  int index = 0;
  while (std::getline(in, line)) {
    // Only the first = separates label from value, because names contain more of them:
    // "subject=/C=FR" must give "/C=FR".
    auto eq = line.find('=');
    if (line.rfind("subject=", 0) == 0) a.subject = line.substr(eq + 1);
    else if (line.rfind("issuer=", 0) == 0) a.issuer = line.substr(eq + 1);
    else if (line.rfind("serial=", 0) == 0) a.serial = line.substr(eq + 1);
    else if (line.rfind("notBefore=", 0) == 0) a.debut = date_openssl(line.substr(eq + 1));
    else if (line.rfind("notAfter=", 0) == 0) a.fin = date_openssl(line.substr(eq + 1));
    else if (line.find(" : ") != std::string::npos) {
      // Purposes print in order, each without and with CA; the first
      // eight are the library's.
      if (index < 16 && line.find(" : Yes") != std::string::npos) a.purposes |= 1 << index;
      // Lines answering "No" count too, so a bit's place depends on position alone: twice the
      // purpose's rank from zero, plus 1 for the CA answer. The third purpose as CA is index 5,
      // value 32.
      ++index;
    }
  }
  return a;
}

}  // namespace

// Every certificate of the PKI, in every form the library reads, gives the
// names, serial, dates and purposes that openssl prints.
TEST(zqclCertificate, TextesCommeOpenssl) {
  for (std::string nom : {"root", "inter", "signe", "chiffre", "perime", "revoque", "orphelin", "homonyme"}) {
    Attendu a = selon_openssl(nom + ".pem");
    ASSERT_FALSE(a.subject.empty()) << nom;
    // Each certificate is read in both formats, once with the structure left for Load to find and
    // once with it named.
    std::vector<std::pair<std::string, DataStructure>> formes = {
        {nom + ".pem", enum_dsUndefined}, {nom + ".der", enum_dsUndefined}, {nom + ".pem", enum_dsPem},
        {nom + ".der", enum_dsAsn1}};
    if (nom == "signe") {
      formes.push_back({"signe-ligne.pem", enum_dsUndefined});
      formes.push_back({"signe-sans.p12", enum_dsUndefined});
    }
    for (auto const& [fichier, structure] : formes) {
      SCOPED_TRACE(fichier);
      zqclCertificate c;
      ASSERT_TRUE(c.Load(pki(fichier).c_str(), structure)) << c.GetError();
      EXPECT_STREQ(c.get_Name(), a.subject.c_str());
      EXPECT_STREQ(c.get_IssuerName(), a.issuer.c_str());
      EXPECT_STREQ(c.get_Serial(), a.serial.c_str());
      EXPECT_STREQ(c.get_Id(), (a.issuer + ";" + a.serial).c_str());
      EXPECT_STREQ(c.get_StartDate(), a.debut.c_str());
      EXPECT_STREQ(c.get_EndDate(), a.fin.c_str());
      EXPECT_EQ(c.get_Purposes(), a.purposes);
      // A successful load must leave no error text behind.
      EXPECT_STREQ(c.GetError(), "");
    }
  }
  // The certificates of both PKCS#12 formats, in bag order.
  for (std::string p12 : {"signe-legacy.p12", "signe-aes.p12"}) {
    zqclPkcs12 p;
    ASSERT_TRUE(p.Load(pki(p12).c_str(), "secret")) << p.GetError();
    std::unique_ptr<zqclCertificateCollection> certs(p.GetCertificates());
    ASSERT_TRUE(certs) << p12;
    ASSERT_EQ(certs->Count(), 3) << p12;
    EXPECT_STREQ(certs->Item(0).get_Name(), selon_openssl("signe.pem").subject.c_str());
    EXPECT_STREQ(certs->Item(0).get_Serial(), "01A2");
    // Held as a set, so the two authorities may come in either order; only the leaf must be first.
    std::set<std::string> autres = {certs->Item(1).get_Serial().ToCharPtr(), certs->Item(2).get_Serial().ToCharPtr()};
    EXPECT_EQ(autres, (std::set<std::string>{"01", "02"}));
    std::unique_ptr<zqclKeyCollection> cles(p.GetKeys());
    ASSERT_TRUE(cles);
    ASSERT_EQ(cles->Count(), 1);
    // Shows that the key belongs to the leaf and not merely that some key was found.
    EXPECT_TRUE(X509_check_private_key(certs->Item(0).get_X509(), cles->Item(0)->get_Key()));
  }
}

TEST(zqclCertificate, AutresTextes) {
  zqclCertificate c;
  ASSERT_TRUE(c.Load(pki("signe.pem").c_str()));
  // The serial 01A2 in decimal: 1 * 256 + 10 * 16 + 2 = 418.
  EXPECT_STREQ(c.get_NumericSerial(), "418");
  // Entries are joined by CR LF, with none after the last.
  EXPECT_STREQ(c.get_AltName(), "signe@example.com\r\nsigne.example.com\r\n192.0.2.7");
  // RFC 2253 lists the parts in reverse, from the common name up to the country.
  EXPECT_STREQ(c.get_RFC2253IssuerName(), "CN=Intermediaire Test,O=Echangeur Test,C=FR");
  EXPECT_STREQ(c.get_IssuerSerial(), "");
  // Key identifiers as openssl prints them (colons removed).
  std::string skid = openssl("x509 -in signe.pem -noout -ext subjectKeyIdentifier | tail -1");
  // Taken from the intermediate, because a leaf's authority key identifier is its issuer's subject
  // key identifier.
  std::string akid = openssl("x509 -in inter.pem -noout -ext subjectKeyIdentifier | tail -1");
  auto hex = [](std::string s) {
    std::string r;
    for (char ch : s)
      if (std::isxdigit(static_cast<unsigned char>(ch))) r += ch;
    return r;
  };
  EXPECT_STREQ(c.get_SubjectKeyId(), hex(skid).c_str());
  EXPECT_STREQ(c.get_AuthorityKeyId(), hex(akid).c_str());
  int ku = 0;
  c.get_KeyUsage(&ku);
  // The OpenSSL bits for digital signature and non-repudiation.
  EXPECT_EQ(ku, 0x80 | 0x40);
  // A SHA-1 digest has 20 bytes, so 40 hex digits plus the closing zero.
  char fp[41] = "";
  EXPECT_EQ(c.get_FingerPrint(fp), 0);
  std::string sha1 = openssl("x509 -in signe.pem -noout -fingerprint -sha1");
  // The label before = is cut off first, as "Fingerprint" itself has letters that pass for hex
  // digits.
  EXPECT_EQ(fp, hex(sha1.substr(sha1.find('=') + 1)));
  EXPECT_EQ(c.GetStream().Length(), hubtest::read_file(pki("signe.der")).size());
  zqclDataBinder pub;
  c.get_PublicKey(&pub);
  unsigned long n = 0;
  char* data = pub.GetStream(&n);
  // Built with the length from GetStream, so the comparison does not stop at a zero byte.
  EXPECT_EQ(std::string(data, n), hubtest::read_file(pki("signe.pub")));
  zqclCertificate vide;
  char intact[41] = "inchangé";
  // With no certificate loaded the call returns 1 and must leave the caller's buffer untouched.
  EXPECT_EQ(vide.get_FingerPrint(intact), 1);
  EXPECT_STREQ(intact, "inchangé");
  EXPECT_STREQ(vide.get_NumericSerial(), "");
}

TEST(zqclCertificate, RacinePerimeEtCopies) {
  zqclCertificate root, leaf, perime;
  ASSERT_TRUE(root.Load(pki("root.pem").c_str()));
  ASSERT_TRUE(leaf.Load(pki("signe.der").c_str()));
  ASSERT_TRUE(perime.Load(pki("perime.pem").c_str()));
  EXPECT_TRUE(root.IsRootCa());
  EXPECT_TRUE(root.IsCa());
  EXPECT_TRUE(root.IsSelfSigned());
  EXPECT_FALSE(leaf.IsRootCa());
  EXPECT_FALSE(leaf.IsCa());
  EXPECT_FALSE(leaf.IsOutDate());
  EXPECT_TRUE(perime.IsOutDate());
  EXPECT_STREQ(perime.get_StartDate(), "01/01/10 00:00:00");
  zqclCertificate copie(leaf);
  zqclCertificate affecte;
  affecte = root;
  // Assigning to itself must keep the certificate; the IsRootCa check below would fail if it were
  // lost.
  affecte = affecte;
  // A copy has its own X509 object, so the two pointers differ while the contents agree.
  EXPECT_NE(copie.get_X509(), leaf.get_X509());
  EXPECT_STREQ(copie.get_Id(), leaf.get_Id());
  EXPECT_TRUE(affecte.IsRootCa());
  zqclCertificateCollection col;
  col.Add(leaf);
  EXPECT_TRUE(col.Add(pki("inter.pem").c_str()));
  // A failed add must not leave an empty item behind: the count below is still 2.
  EXPECT_FALSE(col.Add(pki("absent.pem").c_str()));
  zqclCertificateCollection col2(col);
  // A negative index removes the first item, here the leaf, so the intermediate with serial 02
  // remains. The original keeps both, as the copy has its own list.
  col2.Remove(-1);
  EXPECT_EQ(col.Count(), 2);
  EXPECT_EQ(col2.Count(), 1);
  EXPECT_STREQ(col2.Item(0).get_Serial(), "02");
}

TEST(zqclCertificate, SauvegardeSure) {
  hubtest::TempDir t("zqcl");
  zqclCertificate c;
  ASSERT_TRUE(c.Load(pki("signe.pem").c_str()));
  ASSERT_TRUE(c.Save((t / "a.pem").c_str(), enum_dsPem));
  ASSERT_TRUE(c.Save((t / "a.der").c_str(), enum_dsAsn1));
  // Saving what was loaded gives back the same bytes, in PEM and in DER alike.
  EXPECT_EQ(hubtest::read_file(t / "a.pem"), hubtest::read_file(pki("signe.pem")));
  EXPECT_EQ(hubtest::read_file(t / "a.der"), hubtest::read_file(pki("signe.der")));
  // PKCS#12 is no form for saving a lone certificate, so the call refuses it.
  EXPECT_FALSE(c.Save((t / "a.p12").c_str(), enum_dsPkcs12));
  EXPECT_NE(std::string(c.GetError()).find("DataStructure undefined"), std::string::npos);
  // An empty certificate writes nothing over an existing file.
  zqclCertificate vide;
  EXPECT_FALSE(vide.Save((t / "a.pem").c_str(), enum_dsPem));
  EXPECT_NE(std::string(vide.GetError()).find("error in PEM save"), std::string::npos);
  EXPECT_EQ(hubtest::read_file(t / "a.pem"), hubtest::read_file(pki("signe.pem")));
  // The folder "absent" does not exist, so the file cannot be created.
  EXPECT_FALSE(c.Save((t / "absent/x.pem").c_str(), enum_dsPem));
  EXPECT_NE(std::string(c.GetError()).find("Cannot access disk : "), std::string::npos);
}

// Garbage, empty and truncated files of every kind: false with the
// loader's text, nothing left behind.
TEST(zqclCertificate, EntreesAbimees) {
  hubtest::TempDir t("zqcl");
  std::string der = hubtest::read_file(pki("signe.der"));
  std::string pem = hubtest::read_file(pki("signe.pem"));
  std::string crl = hubtest::read_file(pki("inter.crl"));
  std::string p12 = hubtest::read_file(pki("signe-aes.p12"));
  std::string cle = hubtest::read_file(pki("signe.key"));
  std::string garbage;
  // A fixed formula, so the noise is the same in each run: i = 1 gives 7919 & 0xFF = 239.
  for (int i = 0; i < 500; ++i) garbage += static_cast<char>((i * 7919) & 0xFF);
  struct Fichier {
    std::string nom, contenu;
  } fichiers[] = {
      {"vide.pem", ""},
      {"vide.p12", ""},
      {"bruit.der", garbage},
      {"bruit.p12", garbage},
      {"coupe.der", der.substr(0, der.size() / 2)},
      {"coupe.pem", pem.substr(0, pem.size() / 2)},
      {"coupe.crl", crl.substr(0, crl.size() / 2)},
      {"coupe.p12", p12.substr(0, p12.size() / 2)},
      {"coupe.key", cle.substr(0, cle.size() / 2)},
      {"texte.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"},
  };
  // Each file goes through all four loaders, whatever its kind, so each loader also meets data
  // meant for another.
  for (auto const& f : fichiers) {
    SCOPED_TRACE(f.nom);
    hubtest::write_file(t / f.nom, f.contenu);
    std::string p = (t / f.nom).string();
    zqclCertificate c;
    EXPECT_FALSE(c.Load(p.c_str()));
    EXPECT_STRNE(c.GetError(), "");
    // A failed load must not leave a half-read certificate in the object.
    EXPECT_EQ(c.get_X509(), nullptr);
    zqclCertificateRevocationList l;
    EXPECT_FALSE(l.Load(p.c_str(), enum_dsUndefined));
    EXPECT_STRNE(l.GetError(), "");
    zqclKey k;
    EXPECT_FALSE(k.Load(p.c_str(), enum_dsUndefined, enum_ktPrivate, "secret"));
    EXPECT_STRNE(k.GetError(), "");
    zqclPkcs12 p12h;
    EXPECT_FALSE(p12h.Load(p.c_str(), "secret"));
    EXPECT_STRNE(p12h.GetError(), "");
    // After a failed load the result is null, not an empty collection.
    EXPECT_EQ(p12h.GetCertificates(), nullptr);
  }
  // One object takes all the failing loads in turn, so a failure must leave it fit for the next.
  // The error text names the structure that could not be opened.
  zqclCertificate c;
  EXPECT_FALSE(c.Load((t / "bruit.der").c_str()));
  EXPECT_NE(std::string(c.GetError()).find("Error opening ASN1 structure"), std::string::npos);
  EXPECT_FALSE(c.Load((t / "coupe.p12").c_str()));
  EXPECT_NE(std::string(c.GetError()).find("Error opening PKCS12 structure"), std::string::npos);
  EXPECT_FALSE(c.Load(pki("signe-aes.p12").c_str()));  // needs its password
  EXPECT_NE(std::string(c.GetError()).find("Error opening PKCS12 structure"), std::string::npos);
  EXPECT_FALSE(c.Load((t / "absent.pem").c_str()));
  EXPECT_NE(std::string(c.GetError()).find("Error opening : "), std::string::npos);
}
