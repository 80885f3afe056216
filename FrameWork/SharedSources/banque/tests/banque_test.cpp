/*
 * Runs the bank functions against temporary directories, with certificates, keys and lists taken
 * from pki() or made on the spot by the openssl command. Each bank test builds up one directory
 * step by step, so later checks depend on what earlier ones stored or removed. The public-key id
 * and the forged names are checked against the results of openssl itself. The date and address
 * tests need no bank.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <string>

#include "banque.h"
#include "pki.h"
#include "testsupport.h"

using zqcltest::pki;

TEST(banque, CertificatsDeLaBanque) {
  hubtest::TempDir b("banque");
  std::string rep = b.str(), id, err, emetteur, racine, inter;
  ASSERT_EQ(BANQUE_stocke_crt(rep, pki("root.pem"), racine, err), 0) << err;
  ASSERT_EQ(BANQUE_stocke_crt(rep, pki("inter.der"), inter, err), 0) << err;
  ASSERT_EQ(BANQUE_stocke_crt(rep, pki("signe.pem"), id, err), 0) << err;
  // A key file is no certificate. The failed call also clears id, which is why signe.pem is stored
  // again below; that second store also shows that a certificate already in the bank is accepted.
  EXPECT_EQ(BANQUE_stocke_crt(rep, pki("root.key"), id, err), -1);
  EXPECT_NE(err, "");
  ASSERT_EQ(BANQUE_stocke_crt(rep, pki("signe.pem"), id, err), 0);

  EXPECT_EQ(BANQUE_exporte_crt(rep, id, "", err), 0);
  // Well formed as an id, 40 digits, but not in the bank.
  EXPECT_EQ(BANQUE_exporte_crt(rep, "0123456789012345678901234567890123456789", "", err), -1);
  EXPECT_EQ(BANQUE_exporte_crt(rep, id, (b / "x.der").string(), err), 0);
  // The certificate went in as PEM and comes out byte for byte equal to the DER file.
  EXPECT_EQ(hubtest::read_file(b / "x.der"), hubtest::read_file(pki("signe.der")));
  EXPECT_EQ(BANQUE_emetteur_crt(rep, id, emetteur), 0);
  EXPECT_EQ(emetteur, inter);
  // The root is a CA, so it is refused before any issuer is looked up.
  EXPECT_EQ(BANQUE_emetteur_crt(rep, racine, emetteur), -1);
  EXPECT_EQ(BANQUE_usages_crt(rep, id, err), 0x1041 | 0x2000 | 0x4000);
  std::string debut, fin, nom;
  EXPECT_EQ(BANQUE_dates_crt(rep, id, debut, fin, err), 0);
  // Eight characters of date, a space and eight of time: the 17 that the date converters require.
  EXPECT_EQ(debut.size(), 17u);
  EXPECT_EQ(BANQUE_nom_crt(rep, id, nom, err), 0);
  EXPECT_EQ(nom, "/C=FR/O=Echangeur Test/CN=signe Test");
  EXPECT_EQ(BANQUE_nom_emetteur_crt(rep, id, nom, err), 0);
  EXPECT_EQ(nom, "/C=FR/O=Echangeur Test/CN=Intermediaire Test");
  EXPECT_EQ(BANQUE_verifie_crt(rep, id, err), 0) << err;
  EXPECT_EQ(BANQUE_crt_perime(rep, id, true, err), 0);
  // With par_id false the certificate is read from its file and need not be in the bank.
  EXPECT_EQ(BANQUE_crt_perime(rep, pki("perime.pem"), false, err), 1);
  std::string fp;
  EXPECT_EQ(BANQUE_empreinte_crt(rep, id, fp), 0);
  EXPECT_EQ(fp.size(), 40u);
  EXPECT_EQ(BANQUE_empreinte_crt(rep, "inconnu", fp), -1);

  std::string crl;
  ASSERT_EQ(BANQUE_stocke_crl(rep, pki("inter.crl.der"), crl, err), 0) << err;
  EXPECT_EQ(BANQUE_nom_emetteur_crl(rep, crl, nom, err), 0);
  EXPECT_EQ(nom, "/C=FR/O=Echangeur Test/CN=Intermediaire Test");
  EXPECT_EQ(BANQUE_dates_crl(rep, crl, debut, fin, err), 0);
  EXPECT_EQ(BANQUE_crt_revoque(rep, pki("revoque.pem"), crl, false, err), 1);
  EXPECT_EQ(BANQUE_crt_revoque(rep, id, crl, true, err), 0);
  // An unknown list gives -2 and, on the next line, an unknown certificate gives -1: callers can
  // tell which is missing.
  EXPECT_EQ(BANQUE_crt_revoque(rep, id, "inconnue", true, err), -2);
  EXPECT_EQ(BANQUE_crt_revoque(rep, "inconnu", crl, true, err), -1);

  EXPECT_EQ(BANQUE_crt_present(rep, pki("signe.der")), 0);
  // A list in the issuer's name signed by another key: refused, and the
  // stored one keeps its verdicts.
  std::string fausse;
  EXPECT_EQ(BANQUE_stocke_crl(rep, pki("faux.crl"), fausse, err), -1);
  EXPECT_NE(err.find("does not verify with the key of its issuer"), std::string::npos) << err;
  EXPECT_EQ(BANQUE_crt_revoque(rep, pki("revoque.pem"), crl, false, err), 1);
  // Same issuer name and serial as signe, another key: not "present".
  hubtest::TempDir f("banque");
  // The forged certificate goes into a directory of its own, away from the bank under test.
  const std::string faux = (f / "faux.pem").string();
  ASSERT_EQ(hubtest::run("cd '" + pki() + "' && openssl req -new -key faux.key -subj '/C=FR/O=Echangeur Test/CN=signe Test'"
                         " 2>/dev/null | openssl x509 -req -CA faux-inter.pem -CAkey faux.key -set_serial 0x01A2"
                         " -days 30 -out '" + faux + "' 2>/dev/null"),
            0);
  // Must run while signe is still stored: the 1 then comes from comparing whole certificates and
  // not from an empty bank.
  EXPECT_EQ(BANQUE_crt_present(rep, faux), 1);
  EXPECT_EQ(BANQUE_supprime_crt(rep, id, err), 0) << err;
  // The same file gave 0 before the removal, so this shows that the certificate is really gone.
  EXPECT_EQ(BANQUE_crt_present(rep, pki("signe.der")), 1);
  EXPECT_EQ(BANQUE_crt_present(rep, pki("root.key")), -1);
}

TEST(banque, Cles) {
  hubtest::TempDir b("banque");
  std::string rep = b.str(), id, cle, err;
  ASSERT_EQ(BANQUE_stocke_crt(rep, pki("signe.pem"), id, err), 0);
  // This key belongs to another certificate than id, so the bank must refuse the pair.
  EXPECT_EQ(BANQUE_stocke_cle(rep, pki("chiffre.key"), "", id, cle, err), -1);
  EXPECT_NE(err.find("Private key does not match linked certificate"), std::string::npos) << err;
  ASSERT_EQ(BANQUE_stocke_cle(rep, pki("signe.enc.key"), "secret", id, cle, err), 0) << err;
  // A private key is filed under the id of its certificate, which is why the export and removal
  // below use id.
  EXPECT_EQ(cle, id);
  EXPECT_EQ(BANQUE_exporte_cle(rep, id, (b / "k.pem").string(), err, "secret"), 0) << err;
  EXPECT_EQ(BANQUE_exporte_cle(rep, id, (b / "k2.pem").string(), err, "faux"), -1);
  // The wrong password must be noticed before the output is opened, so no file may be left behind.
  EXPECT_NE(access((b / "k2.pem").c_str(), F_OK), 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  EXPECT_EQ(CRT_charge_cle_privee(ctx, (b / "k.pem").string(), "secret"), 1);
  // The exported file is still encrypted under "secret", so it does not load with an empty
  // password.
  EXPECT_EQ(CRT_charge_cle_privee(ctx, (b / "k.pem").string(), ""), 0);
  EXPECT_EQ(CRT_charge_cle_privee(nullptr, (b / "k.pem").string(), "secret"), 0);
  SSL_CTX_free(ctx);
  EXPECT_EQ(BANQUE_supprime_cle(rep, id, err), 0) << err;

  // Public-key id: SHA-1 of the first 64 of the 256 modulus bytes.
  std::string pub, calcule;
  ASSERT_EQ(BANQUE_stocke_cle_publique(rep, pki("signe.rsapub"), "", pub, err), 0) << err;
  std::string der = hubtest::read_file(pki("signe.der"));
  std::string mod;
  // openssl prints "Modulus=" and hex digits; cut keeps the digits and head the first 128 of them,
  // which stand for 64 bytes.
  hubtest::run("openssl rsa -pubin -in '" + pki("signe.rsapub") +
                   "' -RSAPublicKey_in -noout -modulus 2>/dev/null | cut -d= -f2 | head -c 128",
               &mod);
  std::string octets;
  // Turns each pair of hex digits into one byte; the bound i + 1 < size skips an odd trailing
  // character.
  for (size_t i = 0; i + 1 < mod.size(); i += 2) octets += static_cast<char>(std::stoi(mod.substr(i, 2), nullptr, 16));
  unsigned char md[20];
  unsigned int n = 0;
  EVP_Digest(octets.data(), octets.size(), md, &n, EVP_sha1(), nullptr);
  char hex[41];
  // Each step writes two digits and a NUL that the next step overwrites. The last one, at i = 19,
  // fills positions 38 to 40, the end of the 41-byte buffer. The ids are in upper case, so %02X is
  // needed for the comparison.
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02X", md[i]);
  EXPECT_EQ(pub, hex);
  EXPECT_EQ(CRT_id_cle_publique(rep, pki("signe.rsapub"), calcule), 0);
  EXPECT_EQ(calcule, pub);
  // A certificate file is not a bare public key, so neither format loads.
  EXPECT_EQ(CRT_id_cle_publique(rep, pki("signe.pem"), calcule), -1);
}

TEST(banque, Dates) {
  std::string t;
  // The years 69 and 70 sit on either side of the change of century.
  EXPECT_EQ(CRT_date_texte("01/02/69 10:20:30", t), 0);
  EXPECT_EQ(t, "01-02-2069 10:20:30");
  CRT_date_texte("01/02/70 10:20:30", t);
  EXPECT_EQ(t, "01-02-1970 10:20:30");
  CRT_date_horodate("01/02/70 10:20:30", t);
  EXPECT_EQ(t, "19700201102030");
  CRT_date_horodate("31/12/26 23:59:58", t);
  EXPECT_EQ(t, "20261231235958");
}

// The holder's address of a certificate made by openssl: an rfc822Name, a
// subject emailAddress or a subject common name that is the address whole,
// letter case aside; never a piece of another field (a common name that
// holds "/emailAddress=" shows it in the one-line form of the subject).
TEST(banque, AdresseDuTitulaire) {
  hubtest::TempDir d("titulaire");
  // Makes a self-signed certificate with the given subject and optional extension, and returns its
  // path. It uses EXPECT_EQ because the ASSERT macros return without a value, which a lambda
  // returning a string does not allow.
  auto certificat = [&](const std::string& nom, const std::string& sujet, const std::string& ext) {
    const std::string f = (d / (nom + ".pem")).string();
    EXPECT_EQ(hubtest::run("openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout '" +
                           (d / (nom + ".key")).string() + "' -out '" + f + "' -days 2 -subj '" + sujet + "'" +
                           (ext.empty() ? "" : " -addext '" + ext + "'") + " 2>/dev/null"),
              0);
    return f;
  };
  // The address is in mixed case to exercise the case-blind match, and the DNS name is there to
  // show that other kinds of alternative name do not count.
  const std::string san = certificat("san", "/CN=Caisse", "subjectAltName=email:Caisse@CPAM.test,DNS:x.test");
  const std::string sujet = certificat("sujet", "/CN=Caisse/emailAddress=caisse@cpam.test", "");
  const std::string cn = certificat("cn", "/CN=caisse@cpam.test", "");
  const std::string faux = certificat("faux", "/CN=x\\/emailAddress=caisse@cpam.test", "");
  struct Cas {
    std::string fichier, adresse;
    int attendu;
  };
  // Besides the matches, the cases cover a DNS name, an address one letter short, the forged
  // common name, an empty address, and a file that is not a certificate.
  for (const Cas& c : {Cas{san, "caisse@cpam.test", 1}, Cas{san, "x.test", 0}, Cas{sujet, "CAISSE@cpam.test", 1},
                       Cas{cn, "caisse@cpam.test", 1}, Cas{cn, "caisse@cpam.tes", 0}, Cas{faux, "caisse@cpam.test", 0},
                       Cas{pki("signe.pem"), "signe@example.com", 1}, Cas{pki("chiffre.der"), "chiffre", 0},
                       Cas{san, "", 0}, Cas{pki("root.key"), "caisse@cpam.test", -1}}) {
    // Names the file and address in a failure message, since all cases share the same line.
    SCOPED_TRACE(c.fichier + " " + c.adresse);
    EXPECT_EQ(CRT_nomme_adresse(c.fichier, c.adresse), c.attendu);
  }
  std::string une_ligne;
  // Confirms that the forged certificate does its job: in the one-line form its common name looks
  // like a real address field, so the 0 expected above is a meaningful result.
  ASSERT_EQ(hubtest::run("openssl x509 -noout -subject -nameopt compat -in '" + faux + "'", &une_ligne), 0);
  EXPECT_NE(une_ligne.find("/emailAddress=caisse@cpam.test"), std::string::npos) << une_ligne;
}
