#include <gtest/gtest.h>

#include <string>

#include "pki.h"
#include "testsupport.h"
#include "zqCryptoLib.h"

using namespace zqcl;

TEST(zqclContext, CheminsDeLaBanque) {
  zqclContext ctx;
  EXPECT_STREQ(ctx.PathSeparator(), "/");
  EXPECT_STREQ(ctx.PathSelf(), "./");
  ctx.set_CertificateBankPath(nullptr);
  EXPECT_STREQ(ctx.get_CertificateBankPath(), "./");
  EXPECT_STREQ(ctx.get_CertificateBankInfoFullPath(), "./CertificateBankInfos.xml");
  ctx.set_CertificateBankPath("/srv/banque");
  EXPECT_STREQ(ctx.get_CertificateBankPath(), "/srv/banque/");
  EXPECT_STREQ(ctx.get_CertificateBankInfoFullPath(), "/srv/banque/CertificateBankInfos.xml");
  zqclContext other;
  other.set_CertificateBankPath("/srv/b2/");
  EXPECT_STREQ(ctx.get_CertificateBankPath(), "/srv/b2/");
  ctx.set_CertificateBankPath(nullptr);
}

TEST(zqclContext, TexteDErreur) {
  zqclContext ctx;
  ctx.GetDetailedError();
  ctx.eng().AppendError("un");
  ctx.eng().AppendError("");
  ctx.eng().AppendError("deux");
  EXPECT_STREQ(ctx.GetError(), "un\r\ndeux ");
  EXPECT_STREQ(ctx.GetError(), "");
  ctx.eng().AppendError("trois");
  std::string d = ctx.GetDetailedError();
  EXPECT_NE(d.find("\r\n---- Error ----\r\ntrois\r\n"), std::string::npos) << d;
  EXPECT_EQ(d.substr(d.size() - 21), "\r\n-----------------\r\n");
  EXPECT_STREQ(ctx.GetDetailedError(), "");
  // Long texts keep their end.
  ctx.eng().AppendError(std::string(300, 'x').append("FIN").c_str());
  std::string g = ctx.GetError();
  EXPECT_EQ(g.size(), 255u);
  EXPECT_EQ(g.substr(g.size() - 4), "FIN ");
}

TEST(zqclContext, OutilsDuMoteur) {
  zqclContext ctx;
  zqclEngine& e = ctx.eng();
  unsigned char b[] = {0x01, 0xA2, 0xff};
  EXPECT_STREQ(e.HexString(b, 3), "01A2FF");
  EXPECT_STREQ(e.HexString(b, 0), "");
  EXPECT_STREQ(e.GetUnFormatedAsnDate(reinterpret_cast<unsigned char const*>("100102103015Z")), "02/01/10 10:30:15");
  EXPECT_STREQ(e.GetUnFormatedAsnDate(nullptr), "");
  EXPECT_TRUE(e.ejstrcmp("a", "a"));
  EXPECT_FALSE(e.ejstrcmp("", ""));
  EXPECT_FALSE(e.ejstrcmp(nullptr, "a"));
  EXPECT_EQ(e.DetermineDataEncoding(enum_dsPem), enum_deBase64);
  EXPECT_EQ(e.DetermineDataEncoding(enum_dsSmime), enum_deBase64);
  EXPECT_EQ(e.DetermineDataEncoding(enum_dsPkcs12), enum_deBinary);
}

TEST(zqclContext, StructureDesFichiers) {
  hubtest::TempDir t("zqcl");
  hubtest::write_file(t / "accents.txt", "Ligne \xe9\xe8 accent\n-----BEGIN CERTIFICATE-----\nAAAA\n");
  hubtest::write_file(t / "mime.eml", "From: a\r\nmime-Version: 1.0\r\n\r\ncorps du message\r\n");
  hubtest::write_file(t / "court.txt", "abc");
  hubtest::write_file(t / "texte.txt", "rien de particulier ici, juste du texte\n");
  struct Cas {
    std::string path;
    DataStructure attendu;
  } cas[] = {
      {zqcltest::pki("signe.der"), enum_dsAsn1},
      {zqcltest::pki("signe.pem"), enum_dsPem},
      {zqcltest::pki("inter.crl"), enum_dsPem},
      {zqcltest::pki("signe-aes.p12"), enum_dsPkcs12},
      {(t / "absent.Pfx").string(), enum_dsPkcs12},
      {(t / "accents.txt").string(), enum_dsPem},
      {(t / "mime.eml").string(), enum_dsSmime},
      {(t / "court.txt").string(), enum_dsUndefined},
      {(t / "texte.txt").string(), enum_dsUndefined},
      {(t / "absent.pem").string(), enum_dsUndefined},
      {"a.b", enum_dsUndefined},
  };
  zqclContext ctx;
  for (auto const& c : cas) EXPECT_EQ(ctx.eng().DetermineDataStructure(c.path.c_str()), c.attendu) << c.path;
  std::string err = ctx.GetError();
  EXPECT_NE(err.find("too short"), std::string::npos);
  EXPECT_NE(err.find("Incorrect path"), std::string::npos);
}

// Algorithms that OpenSSL 3 no longer has are refused with a clear text.
TEST(zqclContext, AlgorithmesDisparus) {
  zqclContext ctx;
  zqclEngine& e = ctx.eng();
  ctx.GetError();
  EXPECT_NE(e.GetOsslCipher(enum_caDES_EDE3, enum_cmCBC), nullptr);
  EXPECT_STREQ(EVP_CIPHER_get0_name(e.GetOsslCipher(enum_caDES_EDE3, enum_cmCBC)), "DES-EDE3-CBC");
  EXPECT_NE(e.GetOsslCipher(enum_caRC4, static_cast<CipherMode>(0)), nullptr);
  EXPECT_NE(e.GetOsslCipher(enum_caBlowfish, enum_cmCFB), nullptr);
  EXPECT_EQ(e.GetOsslCipher(enum_caDES, static_cast<CipherMode>(0)), nullptr);
  EXPECT_STREQ(ctx.GetError(), "");
  EXPECT_EQ(e.GetOsslCipher(enum_caIDEA, enum_cmCBC), nullptr);
  EXPECT_NE(std::string(ctx.GetError()).find("idea-cbc undefined"), std::string::npos);
  EXPECT_EQ(e.GetOsslCipher(static_cast<CipherAlgorithm>(0), static_cast<CipherMode>(0)), nullptr);
  EXPECT_STREQ(ctx.GetError(), "cipherAlgorithm or cipherMode undefined\n ");
  EXPECT_EQ(e.GetOsslCipher(static_cast<CipherAlgorithm>(3), enum_cmCBC), nullptr);
  EXPECT_STREQ(ctx.GetError(), "cipherAlgorithm inconnu ");
  EXPECT_EQ(e.GetOsslCipher(static_cast<CipherAlgorithm>(0), enum_cmCBC), nullptr);
  EXPECT_STREQ(ctx.GetError(), "cipherMode inconnu ");

  EXPECT_NE(e.GetOsslDigestAlgorithme(enum_dtSHA256), nullptr);
  EXPECT_NE(e.GetOsslDigestAlgorithme(enum_dtMD4), nullptr);
  EXPECT_NE(e.GetOsslDigestAlgorithme(enum_dtRIPEMD160), nullptr);
  EXPECT_NE(e.GetOsslDigestAlgorithme(enum_dtDSS1), nullptr);
  for (DigestType t : {enum_dtMD2, enum_dtSHA}) {
    EXPECT_EQ(e.GetOsslDigestAlgorithme(t), nullptr);
    std::string err = ctx.GetError();
    EXPECT_NE(err.find("undefined : algorithm not available in OpenSSL 3"), std::string::npos) << err;
    EXPECT_NE(err.find("DigestType undefined"), std::string::npos) << err;
  }
  EXPECT_EQ(e.GetOsslDigestAlgorithme(static_cast<DigestType>(3)), nullptr);
  EXPECT_STREQ(ctx.GetError(), "DigestType undefined\n ");
}

TEST(zqclCollection, TableDePointeurs) {
  zqclCollection c;
  int v[300];
  for (int i = 0; i < 300; ++i) c.Add(&v[i]);
  EXPECT_EQ(c.Count(), 255);
  c.Delete(0);
  EXPECT_EQ(c.Item(0), &v[1]);
  EXPECT_EQ(c.Count(), 254);
  c.Delete(-1);
  c.Delete(400);
  EXPECT_EQ(c.Count(), 254);
  c.Dispose();
  EXPECT_EQ(c.Count(), 0);
}

TEST(zqclDataBinder, FluxEtSauvegarde) {
  hubtest::TempDir t("zqcl");
  zqclDataBinder b;
  b.set_DataStructure(enum_dsPem);
  EXPECT_EQ(b.get_DataEncoding(), enum_deBase64);
  b.set_DataStructure(enum_dsAsn1);
  EXPECT_EQ(b.get_DataEncoding(), enum_deBinary);
  EXPECT_TRUE(b.SetStream("01234", 5));
  EXPECT_TRUE(b.SetStream("56789", 5));
  unsigned long n = 0;
  char* data = b.GetStream(&n);
  std::string s(data, n);
  EXPECT_EQ(s, "0123456789");
  EXPECT_TRUE(b.Save((t / "dix.bin").c_str()));
  EXPECT_EQ(hubtest::read_file(t / "dix.bin"), "0123456789");
  EXPECT_FALSE(b.Save("x"));
  EXPECT_NE(std::string(b.GetError()).find("zqclDataBinder.Save : Incorrect path"), std::string::npos);
  zqclDataBinder c;
  EXPECT_FALSE(c.Load((t / "absent.der").c_str()));
  EXPECT_NE(std::string(c.GetError()).find("Error opening : " + (t / "absent.der").string()), std::string::npos);
}

TEST(zqclDataBinder, ReformatBase64) {
  zqclDataBinder src;
  std::string ligne = hubtest::read_file(zqcltest::pki("signe-ligne.pem"));
  ASSERT_TRUE(src.SetStream(ligne.data(), static_cast<int>(ligne.size())));
  zqclDataBinder dst;
  dst.ReformatBase64(&src);
  unsigned long n = 0;
  char* data = dst.GetStream(&n);
  std::string out(data, n);
  EXPECT_EQ(out, hubtest::read_file(zqcltest::pki("signe.pem")));
}
