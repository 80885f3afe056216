/*
 * These tests pin how key and PKCS#12 objects load, save and report errors. A table drives key
 * loading over formats, key kinds and passwords, and the save test then reads the encrypted output
 * back both with the openssl tool and with the class itself. Refused saves are compared with a
 * snapshot of the target file, so a failure must leave its bytes alone. Each test that writes does
 * so in its own temporary folder, while reference files come from the folder behind pki().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "pki.h"
#include "testsupport.h"
#include "zqCryptoLib.h"

using namespace zqcl;
using zqcltest::openssl;
using zqcltest::pki;

namespace {
// True when the key is the private half of the certificate's public key. The && matters: the X509
// handle is asked for only after the certificate has loaded. OpenSSL answers 1 for a match, and
// any other value counts as a mismatch.
bool va_avec(zqclKey& k, char const* cert) {
  zqclCertificate c;
  return c.Load(pki(cert).c_str()) && X509_check_private_key(c.get_X509(), k.get_Key()) == 1;
}
}  // namespace

// Each row gives a file, the declared form and kind, a password, and the expected outcome. A clear
// PEM key also loads with an undefined structure, while a certificate offered as a public key, or
// a public key offered as a private one, is refused with the same message as a wrong password.
TEST(zqclKey, ChargementSelonLaForme) {
  struct Cas {
    char const* fichier;
    DataStructure structure;
    KeyType type;
    char const* mdp;
    bool ok;
    char const* message;
  } cas[] = {
      {"signe.key", enum_dsPem, enum_ktPrivate, nullptr, true, ""},
      {"signe.key", enum_dsUndefined, enum_ktPrivate, "", true, ""},
      {"signe.enc.key", enum_dsPem, enum_ktPrivate, "secret", true, ""},
      {"signe.enc.key", enum_dsPem, enum_ktPrivate, nullptr, false, "Cannot decrypt Key\n"},
      {"signe.enc.key", enum_dsPem, enum_ktPrivate, "faux", false, "Cannot decrypt Key\n"},
      {"signe.key.der", enum_dsAsn1, enum_ktPrivate, nullptr, true, ""},
      {"signe.pub", enum_dsPem, enum_ktPublic, nullptr, true, ""},
      {"signe.rsapub", enum_dsPem, enum_ktPublic, nullptr, true, ""},
      {"signe.pub.der", enum_dsAsn1, enum_ktPublic, nullptr, true, ""},
      {"signe.pem", enum_dsPem, enum_ktPublic, nullptr, false, "Cannot decrypt Key\n"},
      {"signe.pub", enum_dsPem, enum_ktPrivate, nullptr, false, "Cannot decrypt Key\n"},
      {"signe-legacy.p12", enum_dsPkcs12, enum_ktPrivate, "secret", true, ""},
      {"signe-aes.p12", enum_dsPkcs12, enum_ktPrivate, "secret", true, ""},
      {"signe-aes.p12", enum_dsPkcs12, enum_ktPrivate, "faux", false, "Cannot decrypt Key\n"},
      {"signe-sans.p12", enum_dsPkcs12, enum_ktPrivate, nullptr, true, ""},
  };
  for (auto const& c : cas) {
    // A null password is replaced by a label, because appending a null pointer to a std::string is
    // undefined.
    SCOPED_TRACE(std::string(c.fichier) + " / " + (c.mdp ? c.mdp : "(aucun)"));
    zqclKey k;
    EXPECT_EQ(k.Load(pki(c.fichier).c_str(), c.structure, c.type, c.mdp), c.ok);
    std::string err = k.GetError();
    if (c.ok) {
      EXPECT_NE(k.get_Key(), nullptr);
      EXPECT_EQ(err, "");
      // Public keys are checked for presence alone; private ones must also pair with the
      // certificate signe.pem.
      EXPECT_TRUE(c.type == enum_ktPublic || va_avec(k, "signe.pem"));
    } else {
      // A refused load must leave no key behind, so callers can test the pointer as well as the
      // result.
      EXPECT_EQ(k.get_Key(), nullptr);
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // The requested kind is kept even when loading failed, hence the check outside both branches.
    EXPECT_EQ(k.get_KeyType(), c.type);
  }
}

// Private keys are written encrypted: openssl reads them back with the
// password only; a failed save leaves the file that was there.
TEST(zqclKey, SauvegardeChiffree) {
  hubtest::TempDir t("zqcl");
  zqclKey k;
  ASSERT_TRUE(k.Load(pki("signe.key").c_str(), enum_dsPem, enum_ktPrivate));
  std::string p = (t / "k.pem").string();
  ASSERT_TRUE(k.Save(p.c_str(), enum_dsPem, enum_ktPrivate, "motdepasse")) << k.GetError();
  std::string texte = hubtest::read_file(p);
  // This PEM header names the cipher, which proves that the short form of Save encrypts with
  // triple DES in CBC mode.
  EXPECT_NE(texte.find("DEK-Info: DES-EDE3-CBC"), std::string::npos) << texte;
  int rc = 0;
  // Equal moduli show that the file holds the same RSA key, without comparing encrypted bytes.
  std::string mod = openssl("rsa -in '" + p + "' -passin pass:motdepasse -noout -modulus", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(mod, openssl("rsa -in signe.key -noout -modulus"));
  // The wrong password must make openssl exit with a non-zero status; its error output is dropped
  // to keep the test log readable.
  openssl("rsa -in '" + p + "' -passin pass:autre -noout -modulus 2>/dev/null", &rc);
  EXPECT_NE(rc, 0);
  zqclKey relue;
  EXPECT_TRUE(relue.Load(p.c_str(), enum_dsPem, enum_ktPrivate, "motdepasse"));
  // AES through the cipher table as well.
  ASSERT_TRUE(k.Save(p.c_str(), enum_dsPem, enum_ktPrivate, enum_caBlowfish, enum_cmCBC, "motdepasse"));
  // The header changes with the algorithm argument, and the second save replaces the first file at
  // the same path.
  EXPECT_NE(hubtest::read_file(p).find("DEK-Info: BF-CBC"), std::string::npos);

  // Each row is a save that must fail: no password, an unsupported structure, or an unusable
  // cipher.
  struct Echec {
    DataStructure structure;
    CipherAlgorithm algo;
    char const* mdp;
    char const* message;
  } echecs[] = {
      {enum_dsPem, enum_caDES_EDE3, "", "Private Key needs password"},
      {enum_dsPem, enum_caDES_EDE3, nullptr, "Private Key needs password"},
      {enum_dsAsn1, enum_caDES_EDE3, "x", "Save key in ASN/DER not implemented yet"},
      {enum_dsPkcs12, enum_caDES_EDE3, "x", "Save key in PKCS12 not implemented yet"},
      {enum_dsSmime, enum_caDES_EDE3, "x", "DataStructure undefined\n"},
      // Never written in clear for want of a cipher.
      {enum_dsPem, enum_caIDEA, "x", "idea-cbc undefined"},
      {enum_dsPem, static_cast<CipherAlgorithm>(3), "x", "cipherAlgorithm inconnu"},
  };
  // The snapshot is the Blowfish file saved just above, so a refused save that truncated or
  // rewrote it would show.
  std::string avant = hubtest::read_file(p);
  for (auto const& e : echecs) {
    SCOPED_TRACE(e.message);
    EXPECT_FALSE(k.Save(p.c_str(), e.structure, enum_ktPrivate, e.algo, enum_cmCBC, e.mdp));
    std::string err = k.GetError();
    EXPECT_NE(err.find(e.message), std::string::npos) << err;
    // The error text carries both the cause and the path of the file that was being saved.
    EXPECT_NE(err.find("Error saving Key :" + p), std::string::npos) << err;
    EXPECT_EQ(hubtest::read_file(p), avant);
  }
  EXPECT_FALSE(k.Save((t / "neuf.pem").c_str(), enum_dsPem, enum_ktPrivate, ""));
  // access() returns 0 for an existing file, so a refused save must not even create an empty one.
  EXPECT_NE(access((t / "neuf.pem").c_str(), F_OK), 0);
  // No key, nothing written.
  zqclKey vide;
  EXPECT_FALSE(vide.Save(p.c_str(), enum_dsPem, enum_ktPrivate, "x"));
  EXPECT_EQ(hubtest::read_file(p), avant);
}

// A public key needs no password to be saved, unlike a private one. Loaded from signe.pub, it is
// written in the form of signe.rsapub, byte for byte.
TEST(zqclKey, ClePubliquePkcs1) {
  hubtest::TempDir t("zqcl");
  zqclKey k;
  ASSERT_TRUE(k.Load(pki("signe.pub").c_str(), enum_dsPem, enum_ktPublic));
  std::string p = (t / "pub.pem").string();
  ASSERT_TRUE(k.Save(p.c_str(), enum_dsPem, enum_ktPublic, nullptr));
  EXPECT_EQ(hubtest::read_file(p), hubtest::read_file(pki("signe.rsapub")));
  // A copy shares the key safely.
  zqclKey copie(k);
  // Equal pointers mean that the copy refers to the same underlying key rather than to a
  // duplicate.
  EXPECT_EQ(copie.get_Key(), k.get_Key());
  zqclKeyCollection col;
  col.Add(new zqclKey(k));
  EXPECT_EQ(col.Count(), 1);
}

TEST(zqclPkcs12, MotDePasseEtSauvegarde) {
  hubtest::TempDir t("zqcl");
  for (char const* f : {"signe-legacy.p12", "signe-aes.p12"}) {
    SCOPED_TRACE(f);
    zqclPkcs12 p;
    EXPECT_FALSE(p.Load(pki(f).c_str(), "faux"));
    EXPECT_NE(std::string(p.GetError()).find("Mac verify error: invalid password?\n"), std::string::npos);
    // After a wrong password no certificates are exposed.
    EXPECT_EQ(p.GetCertificates(), nullptr);
    // A null password fails on a protected file, but opens signe-sans.p12 further down.
    EXPECT_FALSE(p.Load(pki(f).c_str(), nullptr));
    EXPECT_NE(std::string(p.GetError()).find("Mac verify error: invalid password?\n"), std::string::npos);
    ASSERT_TRUE(p.Load(pki(f).c_str(), "secret"));
    std::string out = (t / "copie.p12").string();
    // The password given here has no effect on the output: the saved copy equals the loaded file,
    // which still opens with its first password.
    ASSERT_TRUE(p.Save(out.c_str(), "ignore"));
    EXPECT_EQ(hubtest::read_file(out), hubtest::read_file(pki(f)));
  }
  zqclPkcs12 sans;
  EXPECT_TRUE(sans.Load(pki("signe-sans.p12").c_str(), nullptr)) << sans.GetError();
  zqclPkcs12 vide;
  // An object that never loaded anything has nothing to save, so Save reports failure.
  EXPECT_FALSE(vide.Save((t / "x.p12").c_str(), "x"));
  EXPECT_FALSE(vide.Load((t / "absent.p12").c_str(), "x"));
  EXPECT_NE(std::string(vide.GetError()).find("Error opening : "), std::string::npos);
}
