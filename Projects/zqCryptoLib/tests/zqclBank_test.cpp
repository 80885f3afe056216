/*
 * Tests the certificate bank on files of the test PKI: verdicts, index, chains, keys, revocation
 * lists, a damaged index, parallel writers and a forged list. A Banque comes first in each test,
 * because it points the process-wide path at a fresh folder that the bank objects then work in.
 * stocke loads a PKI file, stores it and returns the id that later calls take. The tests then read
 * the index and the stored files straight from the folder, to check what was really written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "pki.h"
#include "testsupport.h"
#include "zqclCertificateBank.h"

using namespace zqcl;
using zqcltest::openssl;
using zqcltest::pki;

namespace {

// A bank in a fresh folder, pointed at by the process-wide path.
struct Banque {
  // Members are destroyed after the destructor body, so the process-wide path is reset before this
  // folder object goes.
  hubtest::TempDir dir{"zqclbanque"};
  Banque() { zqclContext().set_CertificateBankPath(dir.str().c_str()); }
  ~Banque() { zqclContext().set_CertificateBankPath(nullptr); }
  std::string index() const { return hubtest::read_file(dir / "CertificateBankInfos.xml"); }
};

// Returns the bank's id, or an empty string when the store is refused, which callers test. It uses
// EXPECT because ASSERT works only in functions that return void.
std::string stocke(zqclCertificateBank& b, char const* nom) {
  zqclCertificate c;
  EXPECT_TRUE(c.Load(pki(nom).c_str())) << nom;
  return b.StoreCertificate(&c, false).ToCharPtr();
}

}  // namespace

// The bank's verdicts equal openssl verify -crl_check on the same
// certificates.
TEST(zqclCertificateBank, VerdictsCommeOpenssl) {
  // Each case names the authorities put in the bank and the leaf to judge. The last one leaves out
  // the root, so the chain cannot be completed.
  struct Cas {
    char const* nom;
    std::vector<char const*> ca;
    char const* feuille;
  } cas[] = {
      {"valide", {"root.pem", "inter.pem"}, "signe.pem"},
      {"perime", {"root.pem", "inter.pem"}, "perime.pem"},
      {"revoque", {"root.pem", "inter.pem"}, "revoque.pem"},
      {"emetteur inconnu", {"root.pem", "inter.pem"}, "orphelin.pem"},
      {"chaine rompue", {"inter.pem"}, "signe.pem"},
  };
  for (auto const& c : cas) {
    SCOPED_TRACE(c.nom);
    Banque bq;
    zqclCertificateBank b;
    std::string cafile;
    for (char const* ca : c.ca) {
      ASSERT_FALSE(stocke(b, ca).empty()) << b.GetError();
      cafile += hubtest::read_file(pki(ca));
    }
    // The same authorities go to openssl in one file, so both sides judge from the same set.
    hubtest::write_file(bq.dir / "ca.pem", cafile);
    zqclCertificateRevocationList crl;
    ASSERT_TRUE(crl.Load(pki("inter.crl").c_str(), enum_dsPem));
    // Works in each case because inter.pem is among the authorities: the bank takes a list only
    // once its issuer is stored.
    ASSERT_FALSE(b.StoreUpdateCertificateRevocationList(&crl).Length() == 0);
    std::string id = stocke(b, c.feuille);
    // The bare file names resolve because the helper first changes to the PKI folder. Errors are
    // sent to standard output, the only stream it returns.
    std::string sortie = openssl("verify -crl_check -CAfile '" + (bq.dir / "ca.pem").string() +
                                 "' -CRLfile inter.crl " + c.feuille + " 2>&1");
    int code = 0, profondeur = 0;
    std::smatch m;
    // "error 10 at 0 depth" gives code 10 and depth 0. With no such text the code stays 0, and the
    // bank is expected to find the certificate valid.
    if (std::regex_search(sortie, m, std::regex("error (\\d+) at (\\d+) depth"))) {
      code = std::stoi(m[1]);
      profondeur = std::stoi(m[2]);
    }
    int erreur = 0;
    CertificateState etat = b.CheckCertificate(id.c_str(), true, &erreur);
    EXPECT_EQ(erreur, code) << sortie << b.GetError();
    // A fault above the leaf is a chain error. So is code 20, issuer not found, which openssl can
    // report at depth 0 although it concerns the chain. Other codes at depth 0 are the leaf's own:
    // 23, revoked, gives enum_csError.
    CertificateState attendu = code == 0 ? enum_csValid
                               : (profondeur > 0 || code == 20) ? enum_csChainError
                                                                : enum_csError;
    EXPECT_EQ(etat, attendu) << sortie;
  }
}

TEST(zqclCertificateBank, StockageIndexEtChaine) {
  Banque bq;
  zqclCertificateBank b;
  // The leaf goes in before its issuers, so its index entry has to be completed later, when the
  // intermediate arrives.
  std::string feuille = stocke(b, "signe.pem");
  ASSERT_EQ(feuille.size(), 40u);
  // The DER form of a stored certificate gives the same id and adds no second entry.
  EXPECT_EQ(stocke(b, "signe.der"), feuille);
  EXPECT_EQ(hubtest::compte(bq.index(), "<Certificate "), 1u);
  // The issuer's serial stays empty as long as the issuer is not in the bank.
  EXPECT_NE(bq.index().find("IssuerSerial=\"\""), std::string::npos);
  std::string inter = stocke(b, "inter.pem");
  std::string root = stocke(b, "root.pem");
  std::string idx = bq.index();
  EXPECT_EQ(hubtest::compte(idx, "<Certificate "), 3u);
  // The leaf stored first learns its issuer's serial.
  EXPECT_NE(idx.find("Serial=\"01A2\" IssuerName=\"/C=FR/O=Echangeur Test/CN=Intermediaire Test\" IssuerSerial=\"02\""),
            std::string::npos)
      << idx;
  EXPECT_NE(idx.find("CA=\"1\""), std::string::npos);
  // The backup keeps the index of its time.
  EXPECT_EQ(hubtest::compte(hubtest::read_file(bq.dir / "CertificateBankInfos.bck"), "<Certificate "), 0u);
  zqclCertificateCollection chaine;
  ASSERT_TRUE(b.GetCertificateChain(feuille.c_str(), &chaine));
  // The chain runs from leaf to root, so items 1 and 2 are the intermediate and the root.
  ASSERT_EQ(chaine.Count(), 3);
  EXPECT_STREQ(chaine.Item(1).get_Serial(), "02");
  EXPECT_STREQ(chaine.Item(2).get_Serial(), "01");
  char out[zqclCertificateBank::kIssuerOut];
  EXPECT_TRUE(b.GetCertificateIssuer(feuille.c_str(), out));
  EXPECT_EQ(out, inter);
  // The self-signed root yields no issuer. The buffer still held the intermediate's id, so the
  // next check proves that a failed call empties it.
  EXPECT_FALSE(b.GetCertificateIssuer(root.c_str(), out));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(b.IsCertificateCA(root.c_str()));
  EXPECT_FALSE(b.IsCertificateCA(feuille.c_str()));
  // A file path is accepted in place of an id.
  EXPECT_TRUE(b.IsCertificateCA(pki("root.der").c_str()));
  zqclCertificate lu;
  EXPECT_FALSE(b.GetCertificate("../signe", lu));
  EXPECT_TRUE(b.RemoveCertificate(feuille.c_str()));
  EXPECT_EQ(hubtest::compte(bq.index(), "<Certificate "), 2u);
  EXPECT_FALSE(b.GetCertificate(feuille.c_str(), lu));
  // An issuer check needs the issuer's signature, not just the names.
  zqclCertificate a, o;
  a.Load(pki("autre.pem").c_str());
  o.Load(pki("orphelin.pem").c_str());
  zqclCertificate i2;
  i2.Load(pki("inter.pem").c_str());
  EXPECT_TRUE(b.IsIssuer(&a, &o));
  EXPECT_FALSE(b.IsIssuer(&i2, &o));
}

TEST(zqclCertificateBank, ClesEtListes) {
  Banque bq;
  zqclCertificateBank b;
  std::string id = stocke(b, "signe.pem");
  // k belongs to the stored certificate; autre does not and must be refused.
  zqclKey k, autre;
  ASSERT_TRUE(k.Load(pki("signe.key").c_str(), enum_dsPem, enum_ktPrivate));
  ASSERT_TRUE(autre.Load(pki("chiffre.key").c_str(), enum_dsPem, enum_ktPrivate));
  EXPECT_STREQ(b.StoreKey(&autre, id.c_str(), "secret"), "");
  EXPECT_NE(std::string(b.GetError()).find("Private key does not match linked certificate"), std::string::npos);
  EXPECT_STREQ(b.StoreKey(&k, id.c_str(), "secret"), id.c_str());
  std::string cle = hubtest::read_file(bq.dir / (id + ".key"));
  EXPECT_NE(cle.find("DEK-Info: DES-EDE3-CBC"), std::string::npos);
  // The owner alone reads a key file.
  struct stat st {};
  ASSERT_EQ(stat((bq.dir / (id + ".key")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A refused store leaves the stored key.
  EXPECT_STREQ(b.StoreKey(&k, id.c_str(), ""), "");
  EXPECT_EQ(hubtest::read_file(bq.dir / (id + ".key")), cle);
  // A well-formed id that is not in the bank: a key is stored only beside its certificate.
  EXPECT_STREQ(b.StoreKey(&k, "0000000000000000000000000000000000000000", "secret"), "");
  EXPECT_NE(std::string(b.GetError()).find("Cant get linked certificate"), std::string::npos);
  zqclKey relue;
  EXPECT_TRUE(b.GetKey(relue, id.c_str(), enum_ktPrivate, "secret"));
  // The key file is encrypted, so reading it without a password must fail.
  EXPECT_FALSE(b.GetKey(relue, id.c_str(), enum_ktPrivate, nullptr));
  EXPECT_EQ(hubtest::compte(bq.index(), "<Key "), 1u);
  // A key whose file is gone still leaves the index.
  unlink((bq.dir / (id + ".key")).c_str());
  // Success comes with an error text here: the entry is removed and the missing file is merely
  // reported.
  EXPECT_TRUE(b.RemoveKey(id.c_str()));
  EXPECT_NE(std::string(b.GetError()).find("key not found on disk"), std::string::npos);
  EXPECT_EQ(hubtest::compte(bq.index(), "<Key "), 0u);

  zqclCertificateRevocationList crl;
  ASSERT_TRUE(crl.Load(pki("inter.crl").c_str(), enum_dsPem));
  // The list's issuer must be in the bank first.
  EXPECT_STREQ(b.StoreUpdateCertificateRevocationList(&crl), "");
  ASSERT_FALSE(stocke(b, "inter.pem").empty());
  std::string r = b.StoreUpdateCertificateRevocationList(&crl).ToCharPtr();
  EXPECT_EQ(r.size(), 40u);
  // Storing the same list again gives the same id and keeps a single index entry.
  EXPECT_EQ(b.StoreUpdateCertificateRevocationList(&crl).ToCharPtr(), r);
  EXPECT_EQ(hubtest::compte(bq.index(), "<CRL "), 1u);
  zqclCertificateRevocationList lue;
  EXPECT_TRUE(b.GetCertificateRevocationList(r.c_str(), lue));
  EXPECT_TRUE(b.RemoveCertificateRevocationList(r.c_str()));
  EXPECT_EQ(hubtest::compte(bq.index(), "<CRL "), 0u);
  // The first removal took the list away, so a second one has nothing to remove and fails.
  EXPECT_FALSE(b.RemoveCertificateRevocationList(r.c_str()));
}

// An index that cannot be read is refused and left as it is.
TEST(zqclCertificateBank, IndexIllisibleGarde) {
  Banque bq;
  // Breaks off inside an attribute name, so it cannot be parsed as XML.
  std::string abime = "<zqclCertificateBank><Certificate FileName=\"AB\" Na";
  hubtest::write_file(bq.dir / "CertificateBankInfos.xml", abime);
  zqclCertificateBank b;
  zqclCertificate c;
  ASSERT_TRUE(c.Load(pki("signe.pem").c_str()));
  EXPECT_STREQ(b.StoreCertificate(&c, false), "");
  EXPECT_NE(std::string(b.GetError()).find("index unreadable"), std::string::npos);
  EXPECT_EQ(bq.index(), abime);
  int e = 0;
  // Even a certificate given by its path gets an error verdict while the index is unreadable.
  EXPECT_EQ(b.CheckCertificate(pki("signe.pem").c_str(), false, &e), enum_csError);
}

namespace {
// n certificates signed by the intermediate, each with its own serial.
std::vector<std::string> fabrique(hubtest::TempDir& t, int n, int debut) {
  std::vector<std::string> out;
  BIO* kb = BIO_new_file(pki("inter.key").c_str(), "r");
  EVP_PKEY* ca_key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  BIO* cb = BIO_new_file(pki("inter.pem").c_str(), "r");
  X509* ca = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  // One key pair serves the whole batch, since serial and name already make each certificate
  // distinct.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  for (int i = 0; i < n; ++i) {
    X509* x = X509_new();
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(x, 2);
    // Starts of 0 and 100 with n = 100 give serials 100000 to 100099 and 100100 to 100199, so the
    // two batches never overlap.
    ASN1_INTEGER_set(X509_get_serialNumber(x), 100000 + debut + i);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    X509_NAME* nm = X509_NAME_new();
    std::string cn = "lot " + std::to_string(debut + i);
    X509_NAME_add_entry_by_txt(nm, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(cn.c_str()), -1, -1, 0);
    // The certificate takes a copy of the name, which is why nm can be freed right after.
    X509_set_subject_name(x, nm);
    X509_NAME_free(nm);
    X509_set_issuer_name(x, X509_get_subject_name(ca));
    X509_set_pubkey(x, key);
    // Must follow all the setters, because the signature covers the fields as they are at this
    // moment.
    X509_sign(x, ca_key, EVP_sha256());
    std::string p = (t / ("c" + std::to_string(debut + i) + ".pem")).string();
    BIO* o = BIO_new_file(p.c_str(), "w");
    PEM_write_bio_X509(o, x);
    BIO_free(o);
    X509_free(x);
    out.push_back(p);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  X509_free(ca);
  return out;
}
}  // namespace

// Two processes storing 100 certificates each into one bank at the same
// time: no entry is lost.
TEST(zqclCertificateBank, DeuxEcrivains) {
  Banque bq;
  hubtest::TempDir t("zqcllot");
  // Both batches are ready before the first fork, so the children only load and store and their
  // writes overlap in time.
  std::vector<std::string> lots[2] = {fabrique(t, 100, 0), fabrique(t, 100, 100)};
  pid_t pids[2];
  for (int k = 0; k < 2; ++k) {
    pids[k] = fork();
    ASSERT_GE(pids[k], 0);
    if (pids[k] == 0) {
      int echecs = 0;
      for (auto const& p : lots[k]) {
        // A new bank object for each store, so nothing is carried in memory from one store to the
        // next.
        zqclCertificateBank b;
        zqclCertificate c;
        if (!c.Load(p.c_str()) || b.StoreCertificate(&c, false).Length() == 0) ++echecs;
      }
      // _exit runs no destructors. A normal return would let the child destroy the folder objects
      // that the parent and the other child still need, and go on with the rest of the test.
      _exit(echecs == 0 ? 0 : 1);
    }
  }
  // Both children must have ended before the index is counted. One killed by a signal fails the
  // test as well.
  for (pid_t p : pids) {
    int st = 0;
    waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(hubtest::compte(bq.index(), "<Certificate "), 200u);
}

// A list in the intermediate's name but signed by another key is neither
// stored nor used: it un-revokes nothing, and the genuine list stays.
TEST(zqclCertificateBank, ListeContrefaiteRefusee) {
  Banque bq;
  zqclCertificateBank b;
  for (char const* ca : {"root.pem", "inter.pem"}) ASSERT_FALSE(stocke(b, ca).empty());
  std::string revoque = stocke(b, "revoque.pem");
  zqclCertificateRevocationList vraie, fausse;
  ASSERT_TRUE(vraie.Load(pki("inter.crl").c_str(), enum_dsPem));
  ASSERT_TRUE(fausse.Load(pki("faux.crl").c_str(), enum_dsPem));
  // Guards the setup: with different issuer names, the refusals below would prove nothing about
  // the signature.
  ASSERT_EQ(fausse.get_IssuerName(), vraie.get_IssuerName());
  std::string r = b.StoreUpdateCertificateRevocationList(&vraie).ToCharPtr();
  ASSERT_EQ(r.size(), 40u);
  // Kept so that the file can be compared byte for byte after the refused store.
  std::string stockee = hubtest::read_file(bq.dir / (r + ".crl"));
  b.GetError();
  EXPECT_FALSE(b.VerifyRevocationList(&fausse));
  EXPECT_STREQ(b.StoreUpdateCertificateRevocationList(&fausse), "");
  EXPECT_NE(std::string(b.GetError()).find("does not verify with the key of its issuer"), std::string::npos);
  EXPECT_EQ(hubtest::read_file(bq.dir / (r + ".crl")), stockee);
  int erreur = 0;
  EXPECT_EQ(b.CheckCertificate(revoque.c_str(), true, &erreur), enum_csError);
  // 23 is OpenSSL's code for a revoked certificate, so the genuine list is still in use.
  EXPECT_EQ(erreur, 23);
  EXPECT_EQ(b.CheckCertificateStoredCrls(revoque.c_str(), &erreur), enum_csError);
  EXPECT_EQ(erreur, 23);
  // The forged list put on disk in place of the genuine one is not used:
  // with lists required, the missing list fails; read by id, refused.
  hubtest::write_file(bq.dir / (r + ".crl"), hubtest::read_file(pki("faux.crl")));
  erreur = 0;
  EXPECT_NE(b.CheckCertificate(revoque.c_str(), true, &erreur), enum_csValid);
  // 3 is OpenSSL's code for a revocation list that cannot be obtained: the forged file counts as
  // no list at all.
  EXPECT_EQ(erreur, 3);
  zqclCertificateRevocationList lue;
  EXPECT_FALSE(b.GetCertificateRevocationList(r.c_str(), lue));
  // Lists as stored: none usable, so the chain alone decides.
  EXPECT_EQ(b.CheckCertificateStoredCrls(revoque.c_str(), &erreur), enum_csValid) << b.GetError();
}
