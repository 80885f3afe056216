#include <gtest/gtest.h>

#include <string>

#include "pki.h"
#include "testsupport.h"
#include "zqCryptoLib.h"

using namespace zqcl;
using zqcltest::pki;

TEST(zqclCertificateRevocationList, RevoqueSelonEmetteurEtNumero) {
  for (auto [fichier, structure] : {std::pair{"inter.crl", enum_dsPem}, std::pair{"inter.crl.der", enum_dsAsn1},
                                    std::pair{"inter.crl.der", enum_dsUndefined}}) {
    SCOPED_TRACE(fichier);
    zqclCertificateRevocationList crl;
    ASSERT_TRUE(crl.Load(pki(fichier).c_str(), structure)) << crl.GetError();
    EXPECT_STREQ(crl.get_IssuerName(), "/C=FR/O=Echangeur Test/CN=Intermediaire Test");
    EXPECT_EQ(crl.get_StartDate().Length(), 17u);
    EXPECT_EQ(crl.get_EndDate().Length(), 17u);
    EXPECT_FALSE(crl.IsExpired());
    struct Cas {
      char const* cert;
      bool revoque;
    } cas[] = {{"revoque.pem", true}, {"signe.pem", false}, {"perime.pem", false},
               // Same serial as the revoked one, from another issuer.
               {"homonyme.pem", false}};
    for (auto const& c : cas) {
      zqclCertificate cert;
      ASSERT_TRUE(cert.Load(pki(c.cert).c_str()));
      EXPECT_EQ(crl.IsCertificateRevoked(&cert), c.revoque) << c.cert;
    }
    zqclCertificate vide;
    EXPECT_FALSE(crl.IsCertificateRevoked(&vide));
  }
}

TEST(zqclCertificateRevocationList, ErreursCopiesSauvegarde) {
  hubtest::TempDir t("zqcl");
  zqclCertificateRevocationList crl;
  EXPECT_FALSE(crl.Load(pki("inter.crl").c_str(), enum_dsAsn1));
  EXPECT_NE(std::string(crl.GetError()).find("unable to load CRL"), std::string::npos);
  EXPECT_FALSE(crl.Load(pki("inter.crl").c_str(), enum_dsPkcs12));
  EXPECT_NE(std::string(crl.GetError()).find("bad input format specified for input crl"), std::string::npos);
  EXPECT_FALSE(crl.IsExpired());
  EXPECT_NE(std::string(crl.GetError()).find("m_crl is NULL"), std::string::npos);
  ASSERT_TRUE(crl.Load(pki("inter.crl").c_str(), enum_dsPem));
  zqclCertificateRevocationList copie(crl), affecte;
  affecte = crl;
  EXPECT_NE(copie.get_X509CRL(), crl.get_X509CRL());
  EXPECT_NE(affecte.get_X509CRL(), crl.get_X509CRL());
  EXPECT_STREQ(affecte.get_IssuerName(), crl.get_IssuerName());
  zqclCertificateRevocationListCollection col;
  col.Add(crl);
  col.Add(copie);
  EXPECT_EQ(col.Count(), 2);
  ASSERT_TRUE(crl.Save((t / "l.der").c_str(), enum_dsAsn1));
  EXPECT_EQ(hubtest::read_file(t / "l.der"), hubtest::read_file(pki("inter.crl.der")));
  ASSERT_TRUE(crl.Save((t / "l.pem").c_str(), enum_dsPem));
  EXPECT_EQ(hubtest::read_file(t / "l.pem"), hubtest::read_file(pki("inter.crl")));
  EXPECT_FALSE(crl.Save((t / "l.p12").c_str(), enum_dsPkcs12));
  EXPECT_NE(std::string(crl.GetError()).find("DataStructure undefined"), std::string::npos);
}
