// The SIGNNUM activity run by an engine started in this process against the
// private MariaDB server, with the customer's certificate bank on disk; what
// it signs is checked with the openssl and xmlsec1 commands, and what those
// commands sign is verified by the activity.
#include "signnum.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "activite.h"
#include "banque.h"
#include "certificat.h"
#include "config.h"
#include "lignes.h"
#include "pki.h"
#include "repertoires_env.h"
#include "sql.h"
#include "travail.h"
#include "xml.h"

namespace fs = std::filesystem;
using reptest::EnvRep;
using reptest::lit;
using reptest::texte;
using zqcltest::pki;

namespace {

bool contient(const std::string& t, const std::string& m) { return t.find(m) != std::string::npos; }

// A command's exit status and output (stderr too).
int commande(const std::string& cmd, std::string* sortie = nullptr) {
  std::string out;
  const int rc = hubtest::run(cmd + " 2>&1", &out);
  if (sortie) *sortie = out;
  return rc;
}

// Makes a row of customer 1 the current event, for the table's functions.
void evenement_client(EnvRep& env) {
  env.entree("E_SPECIF", {});
  int req = 0;
  ASSERT_EQ(ouvre_evenements("E_SPECIF", env.num(), 0, &req), 0);
  ASSERT_EQ(sql_ExecPrepa(req), 0);
  int col = 0;
  ASSERT_EQ(lit_evenement(req, &col), 0);
  sql_LibereReq(req);
  env.q("UPDATE E_SPECIF SET E_ETATTRAIT = 1");
}

constexpr const char* DOC_XML =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Facture Id=\"F1\"><Montant>1234,56</Montant></Facture>\n";

// Parameters of one SIGNNUM row, as literals.
struct Ligne {
  std::string type = "0", action = "0", signer = "SIGNATAIRE", hash = "0", detache, uri, ref, modele;
};

struct Resultat {
  std::string result, numerr, libelle, fic_id, detache, erreur, certificat;
};

class Signnum : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.demarre()) << env.err();
    env.q("INSERT INTO CLIENT (CLT_ID, CLT_NOM) VALUES (1, 'acme');"
          "INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT) VALUES (7, 1, 'Signataire', 1), (8, 1, 'SansCle', 1),"
          " (9, 1, 'SansCertificat', 1);"
          "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL) VALUES (7, 1, 'SIGNATAIRE'), (8, 1, 'SANSCLE'),"
          " (9, 1, 'SANSCERTIFICAT')");
    evenement_client(env);
    banque = rep_certificats();
    ASSERT_TRUE(fs::equivalent(banque, env.dir() / "acme" / "certificat")) << banque;
    std::string id, err;
    // The authorities, so that chains are approved, and the signer.
    for (const char* ac : {"root.pem", "inter.pem"}) ASSERT_EQ(BANQUE_stocke_crt(banque, pki(ac), id, err), 0) << err;
    ASSERT_EQ(integre_certificat(7, pki("signe.pem"), false, id_signe), 0);
    std::string id_cle;
    ASSERT_EQ(BANQUE_stocke_cle(banque, pki("signe.enc.key"), "secret", id_signe, id_cle, err), 0) << err;
    env.q("INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_ID_BANK, CRT_PWD, KEY_CRT_ID, CRT_FORMAT) SELECT 1, 7, '" +
          id_cle + "', 'secret', CRT_ID, 2 FROM CERTIFICAT WHERE PAR_ID = 7 AND CRT_FORMAT = 1");
    // Partner 8: the same certificate, without its key.
    std::string id8;
    ASSERT_EQ(integre_certificat(8, pki("signe.pem"), true, id8), 0);
    contenu = "Facture 2024-001\r\nMontant : 1234,56\r\n";
    fic = env.stocke(contenu);
  }

  Resultat signe(int fic_id, const Ligne& l) {
    const int e = env.entree("E_SIGNNUM", {{"E_TYPE", lit(l.type)},
                                           {"E_ACTION", lit(l.action)},
                                           {"E_SIGNER", lit(l.signer)},
                                           {"E_HASH", lit(l.hash)},
                                           {"E_DETACHED", lit(l.detache)},
                                           {"E_URI", lit(l.uri)},
                                           {"E_REF", lit(l.ref)},
                                           {"E_TEMPLATE", lit(l.modele)}},
                             fic_id);
    EXPECT_EQ(entree_SIGNNUM(env.num()), 1) << env.err();
    const auto r = env.ligne(
        "SELECT S_RESULT, S_NUMERR, S_LIBELLE, IFNULL(FIC_ID, 0), IFNULL(S_DETACHED, ''), REPLACE(IFNULL(S_ERROR, ''), '\\n', ' '),"
        " IFNULL(S_CERTIFICATE, '') FROM S_SIGNNUM WHERE E_ID = " +
        std::to_string(e) + " ORDER BY S_ID DESC");
    if (r.size() < 7) return {};
    return {r[0], r[1], r[2], r[3], r[4], r[5], r[6]};
  }

  // A file of the test folder.
  std::string fichier(const std::string& nom, const std::string& octets) {
    const fs::path p = env.dir() / nom;
    hubtest::write_file(p, octets);
    return p.string();
  }

  // A template signed by xmlsec1 with the signer's key, ids: its
  // --id-attr options.
  std::string signe_xmlsec1(const std::string& nom, const std::string& modele, const std::string& ids) {
    const std::string in = fichier(nom + "-modele.xml", modele);
    const std::string out = (env.dir() / (nom + ".xml")).string();
    std::string sortie;
    EXPECT_EQ(commande("xmlsec1 --sign " + ids + " --privkey-pem '" + pki("signe.key") + "," + pki("signe.pem") +
                           "' --output '" + out + "' '" + in + "'",
                       &sortie),
              0)
        << nom << " " << sortie;
    return hubtest::read_file(out);
  }

  EnvRep env;
  std::string banque, id_signe, contenu;
  int fic = 0;
};

// ------------------------------------------------------------------ PKCS#7, S/MIME

// What the activity signs, attached or detached, openssl cms accepts.
TEST_F(Signnum, Pkcs7EtSmimeAcceptesParOpenssl) {
  for (const char* type : {"0", "1"}) {
    for (bool detachee : {false, true}) {
      SCOPED_TRACE(std::string("type ") + type + (detachee ? " detachee" : ""));
      Ligne l;
      l.type = type;
      if (detachee) l.detache = (env.dir() / (std::string("sig-") + type + ".p7")).string();
      const Resultat r = signe(fic, l);
      ASSERT_EQ(r.result, "1") << r.libelle << " " << r.erreur;
      EXPECT_EQ(r.libelle, texte("Msg_Sign_SignatureOk"));
      EXPECT_TRUE(contient(r.certificat, "signe Test")) << r.certificat;
      EXPECT_EQ(r.detache, l.detache);
      const std::string forme = std::string(type) == "0" ? "PEM" : "SMIME";
      const std::string donnees = fichier("donnees", contenu);
      std::string sig = l.detache;
      if (detachee) {
        EXPECT_EQ(r.fic_id, std::to_string(fic));  // the row keeps its file
      } else {
        EXPECT_NE(r.fic_id, std::to_string(fic));
        sig = fichier("sig", env.contenu(std::stoi(r.fic_id)));
      }
      std::string sortie;
      const std::string cmd = "openssl cms -verify -CAfile '" + pki("chaine.pem") + "' -certfile '" +
                              pki("inter.pem") + "' -purpose any -inform " + forme + " -in '" + sig + "' -out '" +
                              (env.dir() / "verifie").string() + "'" +
                              (detachee ? " -binary -content '" + donnees + "'" : "");
      EXPECT_EQ(commande(cmd, &sortie), 0) << sortie;
      if (!detachee) EXPECT_TRUE(contient(hubtest::read_file(env.dir() / "verifie"), "Montant")) << sortie;
    }
  }
}

// What openssl signs, the activity verifies (action 1 stores nothing) and
// extracts (action 2); a tampered signature is refused.
TEST_F(Signnum, Pkcs7DeOpensslVerifie) {
  const std::string donnees = fichier("donnees", contenu);
  const std::string sig = (env.dir() / "openssl.p7").string();
  ASSERT_EQ(commande("openssl cms -sign -nodetach -signer '" + pki("signe.pem") + "' -inkey '" + pki("signe.key") +
                     "' -outform PEM -in '" + donnees + "' -out '" + sig + "'"),
            0);
  const int signe_fic = env.stocke(hubtest::read_file(sig));
  Ligne l;
  l.action = "1";
  Resultat r = signe(signe_fic, l);
  EXPECT_EQ(r.result, "1") << r.erreur;
  EXPECT_EQ(r.libelle, texte("Msg_Sign_VerificationSignatureOk"));
  EXPECT_EQ(r.fic_id, std::to_string(signe_fic));
  l.action = "2";
  r = signe(signe_fic, l);
  ASSERT_EQ(r.result, "1") << r.erreur;
  EXPECT_TRUE(contient(env.contenu(std::stoi(r.fic_id)), "Montant : 1234,56"));
  // Detached, from openssl: verified against the row's file.
  const std::string det = (env.dir() / "openssl-det.p7").string();
  ASSERT_EQ(commande("openssl cms -sign -binary -signer '" + pki("signe.pem") + "' -inkey '" + pki("signe.key") +
                     "' -outform PEM -in '" + donnees + "' -out '" + det + "'"),
            0);
  l.action = "1";
  l.detache = det;
  r = signe(fic, l);
  EXPECT_EQ(r.result, "1") << r.erreur;
  // One byte of the signed data changed.
  std::string altere = hubtest::read_file(sig);
  const size_t p = altere.find("\n", altere.find("-----BEGIN")) + 30;
  altere[p] = altere[p] == 'A' ? 'B' : 'A';
  l = Ligne{};
  l.action = "1";
  r = signe(env.stocke(altere), l);
  EXPECT_EQ(r.result, "4");
  EXPECT_EQ(r.numerr, "530005");
  EXPECT_EQ(r.libelle, texte("Err_Sign_ErreurVerificationSignature"));
}

// Rows that end with an error, and the engine goes on with the next one.
TEST_F(Signnum, ErreursDeLigne) {
  struct Cas {
    const char* nom;
    Ligne ligne;
    const char* numerr;
    std::string libelle;
  };
  std::vector<Cas> cas;
  {
    Ligne l;
    l.hash = "1";
    cas.push_back({"hachage", l, "530003", texte("Err_Sign_MethodeSignatureNonImplementee")});
  }
  {
    Ligne l;
    l.signer = "INCONNU";
    std::string t = texte("Err_Sign_PartenaireSignataireIntrouvable");
    t.replace(t.find("%s"), 2, "INCONNU");
    cas.push_back({"signataire", l, "530010", t});
  }
  {
    Ligne l;
    l.type = "5";
    cas.push_back({"type", l, "-1", texte("Err_Sign_ErreurInconnue")});
  }
  {
    Ligne l;
    l.signer = "SANSCLE";
    cas.push_back({"cle", l, "530009", texte("Err_Sign_CleSignataireIntrouvable")});
  }
  {
    Ligne l;
    l.signer = "SANSCERTIFICAT";
    std::string t;
    texte_erreur_certificat(CERT_INTROUVABLE, ROLE_EMETTEUR, USAGE_SIGNATURE, t);
    cas.push_back({"certificat", l, "510003", t});
  }
  {
    Ligne l;
    l.type = "2";
    l.action = "2";
    cas.push_back({"extraction sans modele", l, "530102", texte("Err_Sign_TemplateXMLDsigIncorrect")});
  }
  {
    Ligne l;
    l.detache = std::string(300, 'd');
    std::string t = texte("Err_Spe_TropLong");
    t.replace(t.find("%s"), 2, std::string(100, 'd'));
    cas.push_back({"parametre trop long", l, "-1", t});
  }
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const Resultat r = signe(fic, c.ligne);
    EXPECT_EQ(r.result, "4");
    EXPECT_EQ(r.numerr, c.numerr);
    EXPECT_EQ(r.libelle, c.libelle);
  }
  // A key row whose file the bank does not have: the XML layer says which.
  env.q("UPDATE CERTIFICAT SET CRT_ID_BANK = 'ABSENTE' WHERE PAR_ID = 7 AND CRT_FORMAT = 2");
  Ligne l;
  l.type = "2";
  const Resultat r = signe(env.stocke(DOC_XML), l);
  EXPECT_EQ(r.numerr, "-1");
  EXPECT_TRUE(contient(r.erreur, "Error: failed to load private pem key from")) << r.erreur;
  EXPECT_TRUE(contient(r.erreur, "ABSENTE.key")) << r.erreur;
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_SIGNNUM WHERE E_ETATTRAIT = 0"), "0\n");
}

// A script line in place of the library: it gets the working file and the
// certificate; its error code is the row's number.
TEST_F(Signnum, ScriptDeSignature) {
  hubtest::write_file(fs::path(rep_bib_moteur()) / "signe.py",
                      "data = open(sys.argv[0], 'rb').read()\n"
                      "crt = open(sys.argv[1], 'rb').read()\n"
                      "open(sys.argv[0], 'wb').write(b'SIGNE:' + data)\n"
                      "resultat = 'signe par script %d' % len(crt)\n");
  hubtest::write_file(fs::path(rep_bib_moteur()) / "refus.py", "resultat = 'refuse'\ncode_err = 7\n");
  Ligne l;
  l.modele = "#{SCRIPT,PYTHON,signe.py} #{FICIN} #{FICRES}";
  Resultat r = signe(fic, l);
  ASSERT_EQ(r.result, "1") << r.erreur << env.err();
  EXPECT_EQ(env.contenu(std::stoi(r.fic_id)), "SIGNE:" + contenu);
  EXPECT_TRUE(contient(r.erreur, "signe par script")) << r.erreur;
  l.modele = "#{SCRIPT,PYTHON,refus.py} #{FICIN}";
  r = signe(fic, l);
  EXPECT_EQ(r.numerr, "7");
  EXPECT_EQ(r.erreur, "refuse");
  // A script that kills its guardian ran: its outcome is unknown.
  hubtest::write_file(fs::path(rep_bib_moteur()) / "tue_garde.py",
                      "import signal, time\nos.kill(os.getppid(), signal.SIGKILL)\ntime.sleep(60)\n");
  l.modele = "#{SCRIPT,PYTHON,tue_garde.py} x";
  r = signe(fic, l);
  EXPECT_EQ(r.result, "4");
  EXPECT_EQ(r.numerr, "-1");
  EXPECT_EQ(r.erreur, formate_texte(texte("Err_Cmd_Perdue"), {l.modele}));
}

// A stop of the engine during the script line kills it and leaves the row
// pending, without a result row; the next run signs once.
TEST_F(Signnum, ArretPendantLeScript) {
  const std::string passages = (env.tmp() / "passages").string();
  hubtest::write_file(fs::path(rep_bib_moteur()) / "lent.py",
                      "import time\n"
                      "premier = not os.path.exists(sys.argv[1])\n"
                      "open(sys.argv[1], 'a').write('x\\n')\n"
                      "if premier: time.sleep(20)\n"
                      "data = open(sys.argv[0], 'rb').read()\n"
                      "open(sys.argv[0], 'wb').write(b'SIGNE:' + data)\n");
  const int e = env.entree("E_SIGNNUM", {{"E_TYPE", "'0'"}, {"E_ACTION", "'0'"}, {"E_SIGNER", "'SIGNATAIRE'"},
                                         {"E_HASH", "'0'"}, {"E_DETACHED", "''"}, {"E_URI", "''"}, {"E_REF", "''"},
                                         {"E_TEMPLATE", lit("#{SCRIPT,PYTHON,lent.py} #{FICIN} " + passages)}},
                           fic);
  EXPECT_GE(reptest::sous_arret_des(passages, [&] { return entree_SIGNNUM(env.num()); }), 0) << env.err();
  const std::string lignes = "SELECT COUNT(*) FROM S_SIGNNUM WHERE E_ID = " + std::to_string(e);
  EXPECT_EQ(env.q(lignes), "0\n");
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_SIGNNUM WHERE E_ID = " + std::to_string(e)), "0\n");
  ASSERT_EQ(entree_SIGNNUM(env.num()), 1) << env.err();
  EXPECT_EQ(env.q(lignes), "1\n");
  const auto r = env.ligne("SELECT S_RESULT, IFNULL(FIC_ID, 0) FROM S_SIGNNUM WHERE E_ID = " + std::to_string(e));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "1");
  EXPECT_EQ(env.contenu(std::stoi(r[1])), "SIGNE:" + contenu);
  EXPECT_EQ(hubtest::read_file(passages), "x\nx\n");
}

// A row of an out-of-date certificate left pending by a stop during its
// script line gets its warning row once, from the run that ends it.
TEST_F(Signnum, ArretPendantLeScriptAvertitUneFois) {
  env.q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT) VALUES (10, 1, 'Perime', 1);"
        "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL) VALUES (10, 1, 'PERIME')");
  std::string id;
  ASSERT_EQ(integre_certificat(10, pki("perime.pem"), false, id), 0);
  env.q("UPDATE CERTIFICAT SET CRT_TYPE = CRT_TYPE | 64 WHERE PAR_ID = 10");
  const std::string passages = (env.tmp() / "passages").string();
  hubtest::write_file(fs::path(rep_bib_moteur()) / "lent.py",
                      "import time\n"
                      "premier = not os.path.exists(sys.argv[1])\n"
                      "open(sys.argv[1], 'a').write('x\\n')\n"
                      "if premier: time.sleep(20)\n");
  const int e = env.entree("E_SIGNNUM", {{"E_TYPE", "'0'"}, {"E_ACTION", "'1'"}, {"E_SIGNER", "'PERIME'"},
                                         {"E_TEMPLATE", lit("#{SCRIPT,PYTHON,lent.py} #{FICIN} " + passages)}},
                           fic);
  EXPECT_GE(reptest::sous_arret_des(passages, [&] { return entree_SIGNNUM(env.num()); }), 0) << env.err();
  const std::string lignes = "SELECT S_RESULT FROM S_SIGNNUM WHERE E_ID = " + std::to_string(e) + " ORDER BY S_ID";
  EXPECT_EQ(env.q(lignes), "");
  ASSERT_EQ(entree_SIGNNUM(env.num()), 1) << env.err();
  EXPECT_EQ(env.q(lignes), "3\n1\n");
  EXPECT_EQ(hubtest::read_file(passages), "x\nx\n");
}

// A certificate out of date but accepted by strategy 0: the warning row is
// committed first, then the row's own result.
TEST_F(Signnum, CertificatPerimeAccepteAvecAvertissement) {
  env.q("INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT) VALUES (10, 1, 'Perime', 1);"
        "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL) VALUES (10, 1, 'PERIME')");
  std::string id;
  ASSERT_EQ(integre_certificat(10, pki("perime.pem"), false, id), 0);
  env.q("UPDATE CERTIFICAT SET CRT_TYPE = CRT_TYPE | 64 WHERE PAR_ID = 10");
  Ligne l;
  l.signer = "PERIME";
  l.action = "1";
  const int e = env.entree("E_SIGNNUM", {{"E_TYPE", "'0'"}, {"E_ACTION", "'1'"}, {"E_SIGNER", "'PERIME'"}}, fic);
  ASSERT_EQ(entree_SIGNNUM(env.num()), 1) << env.err();
  const auto lignes = env.lignes("SELECT S_RESULT, S_LIBELLE FROM S_SIGNNUM WHERE E_ID = " + std::to_string(e) +
                                 " ORDER BY S_ID");
  ASSERT_EQ(lignes.size(), 2u);
  EXPECT_EQ(lignes[0][0], "3");
  EXPECT_TRUE(contient(lignes[0][1], texte("Err_Cer_Certificat_Perime"))) << lignes[0][1];
  EXPECT_EQ(lignes[1][0], "4");  // the file is no signature
  // Strategy 1 refuses it.
  env.q("UPDATE VIZIVERO SET NCO_STRATEGIE_CERTIF = 1");
  l.action = "0";
  const Resultat r = signe(fic, l);
  EXPECT_EQ(r.numerr, "510001");
}

// ------------------------------------------------------------------ XML


constexpr const char* MODELE_ENVELOPPE =
    "<?xml version=\"1.0\"?>\n"
    "<Modele xmlns:p=\"http://schemas.diredazo.fr/SignatureNumerique#\">"
    "<p:SignatureType>enveloped</p:SignatureType>"
    "<p:SignatureNodeName>SignatureFacture</p:SignatureNodeName>"
    "<ds:SignatureFacture xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig-#{REF}\">"
    "<ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
    "<ds:Reference URI=\"\"><ds:Transforms>"
    "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>"
    "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/></ds:Reference>"
    "<ds:Reference URI=\"#props\" Type=\"http://uri.etsi.org/01903#SignedProperties\">"
    "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/></ds:Reference>"
    "</ds:SignedInfo><ds:SignatureValue/>"
    "<ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo>"
    "<ds:Object><xa:QualifyingProperties xmlns:xa=\"http://uri.etsi.org/01903/v1.3.2#\">"
    "<xa:SignedProperties Id=\"props\"><xa:SignedSignatureProperties><xa:SigningTime/>"
    "<xa:SigningCertificate/></xa:SignedSignatureProperties></xa:SignedProperties>"
    "</xa:QualifyingProperties></ds:Object>"
    "</ds:SignatureFacture></Modele>\n";

// Enveloped signature from a template, with XAdES properties and the
// element name the template gives; verified by the activity, extracted, and
// refused once tampered.
TEST_F(Signnum, XmlEnveloppeeXadesNomPersonnalise) {
  const std::string modele = fichier("modele.xml", MODELE_ENVELOPPE);
  const int xml = env.stocke(DOC_XML);
  Ligne l;
  l.type = "2";
  l.modele = modele;
  l.ref = "R42";
  Resultat r = signe(xml, l);
  ASSERT_EQ(r.result, "1") << r.erreur << env.err();
  const std::string signe_xml = env.contenu(std::stoi(r.fic_id));
  EXPECT_TRUE(contient(signe_xml, "<ds:SignatureFacture")) << signe_xml;
  EXPECT_TRUE(contient(signe_xml, "Id=\"sig-R42\""));
  EXPECT_TRUE(contient(signe_xml, "<xa:Cert><xa:CertDigest><ds:DigestMethod")) << signe_xml;
  EXPECT_TRUE(contient(signe_xml, "<ds:X509SerialNumber>418</ds:X509SerialNumber>")) << signe_xml;  // 0x01A2
  EXPECT_FALSE(contient(signe_xml, "<xa:SigningTime/>"));
  // The signing time: a UTC xs:dateTime of now.
  const size_t st = signe_xml.find("<xa:SigningTime>");
  ASSERT_NE(st, std::string::npos) << signe_xml;
  const std::string quand = signe_xml.substr(st + 16, 20);
  struct tm tm {};
  ASSERT_NE(strptime(quand.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << quand;
  EXPECT_EQ(quand.size(), 20u);
  EXPECT_EQ(quand.back(), 'Z');
  EXPECT_LE(std::llabs(static_cast<long long>(timegm(&tm) - std::time(nullptr))), 120) << quand;
  EXPECT_FALSE(contient(signe_xml, "SignatureType"));
  // xmlsec1 knows the element as "Signature" only: renamed, it verifies it.
  std::string renomme = signe_xml;
  for (size_t p; (p = renomme.find("SignatureFacture")) != std::string::npos;) renomme.replace(p, 16, "Signature");
  std::string sortie;
  EXPECT_EQ(commande("xmlsec1 --verify --id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties --pubkey-cert-pem '" + pki("signe.pem") +
                     "' '" + fichier("renomme.xml", renomme) + "'", &sortie),
            0)
      << sortie;
  l.action = "1";
  r = signe(std::stoi(r.fic_id), l);
  EXPECT_EQ(r.result, "1") << r.erreur;
  l.action = "2";
  const int signe_fic = env.stocke(signe_xml);
  r = signe(signe_fic, l);
  ASSERT_EQ(r.result, "1") << r.erreur;
  EXPECT_FALSE(contient(env.contenu(std::stoi(r.fic_id)), "SignatureFacture"));
  std::string altere = signe_xml;
  altere.replace(altere.find("1234,56"), 7, "9234,56");
  l.action = "1";
  r = signe(env.stocke(altere), l);
  EXPECT_EQ(r.numerr, "530005");
}

// Without a template: enveloping and detached signatures that xmlsec1
// accepts.
TEST_F(Signnum, XmlSansModeleAccepteeParXmlsec1) {
  Ligne l;
  l.type = "2";
  Resultat r = signe(env.stocke(DOC_XML), l);
  ASSERT_EQ(r.result, "1") << r.erreur;
  const std::string enveloppante = env.contenu(std::stoi(r.fic_id));
  EXPECT_TRUE(contient(enveloppante, "<Object Id=\"Object1\"><Facture")) << enveloppante;
  std::string sortie;
  EXPECT_EQ(commande("xmlsec1 --verify --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object '" + fichier("env.xml", enveloppante) + "'", &sortie), 0)
      << sortie;
  l.detache = (env.dir() / "detachee.xml").string();
  r = signe(fic, l);
  ASSERT_EQ(r.result, "1") << r.erreur;
  EXPECT_EQ(commande("xmlsec1 --verify '" + l.detache + "'", &sortie), 0) << sortie;
  // Without E_URI the engine verifies its own detached signature against
  // the row's file, and refuses other data.
  l.action = "1";
  r = signe(fic, l);
  EXPECT_EQ(r.result, "1") << r.numerr << " " << r.erreur;
  r = signe(env.stocke("autre contenu"), l);
  EXPECT_EQ(r.numerr, "530005");
}

// Binary files (zero bytes, a lone carriage return, a long line) signed as
// PEM or S/MIME come back whole from openssl cms.
TEST_F(Signnum, FichierBinaireSigneEntier) {
  std::string binaire = std::string("%PDF\0\0\x01\r fin\r\n", 14);
  binaire += std::string(3000, 'x') + "\n" + std::string("\0\xff\xfe", 3);
  const int f = env.stocke(binaire);
  for (const char* type : {"0", "1"}) {
    SCOPED_TRACE(std::string("type ") + type);
    Ligne l;
    l.type = type;
    const Resultat r = signe(f, l);
    ASSERT_EQ(r.result, "1") << r.libelle << " " << r.erreur;
    const std::string sig = fichier("sig-binaire", env.contenu(std::stoi(r.fic_id)));
    const std::string sortie_f = (env.dir() / "binaire-verifie").string();
    std::string sortie;
    EXPECT_EQ(commande("openssl cms -verify -binary -CAfile '" + pki("chaine.pem") + "' -purpose any -inform " +
                           (std::string(type) == "0" ? "PEM" : "SMIME") + " -in '" + sig + "' -out '" + sortie_f + "'",
                       &sortie),
              0)
        << sortie;
    const std::string lu = hubtest::read_file(sortie_f);
    EXPECT_EQ(lu.size(), binaire.size());
    EXPECT_TRUE(lu == binaire);
  }
}


// The signature namespace as default, and a SignedInfo up to its first
// Reference (inclusive canonicalisation, RSA-SHA1).
constexpr const char* NS_DSIG = "xmlns=\"http://www.w3.org/2000/09/xmldsig#\"";
constexpr const char* SIGNEDINFO_SHA1 =
    "<SignedInfo><CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
    "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>";

// What xmlsec1 signs (enveloped, enveloping, detached), the activity
// verifies.
TEST_F(Signnum, XmlDeXmlsec1Verifiee) {
  const std::string ns = NS_DSIG, signedinfo = SIGNEDINFO_SHA1;
  const std::string fin_ref = "<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
                              "<DigestValue/></Reference></SignedInfo><SignatureValue/>"
                              "<KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo>";
  struct Cas {
    const char* nom;
    std::string modele, uri;
  };
  const std::vector<Cas> cas = {
      {"enveloppee",
       "<Facture><Montant>1</Montant><Signature " + ns + ">" + signedinfo +
           "<Reference URI=\"\"><Transforms><Transform "
           "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></Transforms>" +
           fin_ref + "</Signature></Facture>",
       ""},
      {"enveloppante",
       "<Signature " + ns + ">" + signedinfo + "<Reference URI=\"#obj\">" + fin_ref +
           "<Object Id=\"obj\"><Facture><Montant>1</Montant></Facture></Object></Signature>",
       ""},
      {"detachee", "<Signature " + ns + ">" + signedinfo + "<Reference URI=\"facture.txt\">" + fin_ref + "</Signature>",
       "facture.txt"},
  };
  hubtest::write_file(env.dir() / "facture.txt", contenu);
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const std::string modele = fichier("xmlsec1-modele.xml", c.modele);
    const std::string sig = (env.dir() / (std::string(c.nom) + ".xml")).string();
    std::string sortie;
    ASSERT_EQ(commande("cd '" + env.dir().string() + "' && xmlsec1 --sign --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object --privkey-pem '" +
                           pki("signe.key") + "," + pki("signe.pem") + "' --output '" + sig + "' '" + modele + "'",
                       &sortie),
              0)
        << sortie;
    Ligne l;
    l.type = "2";
    l.action = "1";
    int f = 0;
    if (!c.uri.empty()) {
      l.detache = sig;
      l.uri = c.uri;
      f = fic;
    } else {
      f = env.stocke(hubtest::read_file(sig));
    }
    Resultat r = signe(f, l);
    EXPECT_EQ(r.result, "1") << r.numerr << " " << r.erreur;
    if (!c.uri.empty()) {
      // Other data under the same signature.
      r = signe(env.stocke("autre contenu"), l);
      EXPECT_EQ(r.numerr, "530005");
    }
  }
}

// A document that declares entities is refused before anything is read;
// so is a document without any signature.
TEST_F(Signnum, XmlHostileOuSansSignature) {
  const std::string secret = fichier("secret.txt", "NE PAS LIRE");
  const std::string xxe = "<?xml version=\"1.0\"?>\n<!DOCTYPE f [<!ENTITY x SYSTEM \"file://" + secret +
                          "\">]>\n<f>&x;</f>\n";
  Ligne l;
  l.type = "2";
  l.action = "1";
  Resultat r = signe(env.stocke(xxe), l);
  EXPECT_EQ(r.numerr, "530101");
  l.action = "0";
  r = signe(env.stocke(xxe), l);
  EXPECT_EQ(r.result, "4");
  // A template without any signature element.
  l.action = "0";
  l.modele = fichier("vide.xml", "<Modele><Rien/></Modele>");
  r = signe(env.stocke(DOC_XML), l);
  EXPECT_EQ(r.numerr, "530102");
  l.modele.clear();
  l.action = "1";
  r = signe(env.stocke(DOC_XML), l);
  EXPECT_EQ(r.numerr, "530103");
  EXPECT_EQ(r.libelle, texte("Err_Sign_SignatureXMLDsigIntrouvable"));
}

constexpr const char* NS_DS = "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"";
constexpr const char* SIGNEDINFO_SHA256 =
    "<ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>";
constexpr const char* DIGEST_SHA256 =
    "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/></ds:Reference>"
    "</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:KeyValue/></ds:KeyInfo>";

// Enveloping template: a binary working file goes in Base64 into the
// signature's Object; the verification with extraction gives it back. The
// Object is found under Id, ID or xml:id, as the signature finds it.
TEST_F(Signnum, XmlEnveloppanteModeleEtExtraction) {
  static const char octets[] = "%PDF-1.4\n\0\x01\xff\xfe fin";
  const std::string binaire(octets, sizeof octets - 1);
  for (const std::string attribut : {"Id", "ID", "xml:id"}) {
    SCOPED_TRACE(attribut);
    const std::string modele = fichier(
        "enveloppante.xml",
        std::string("<Modele xmlns:p=\"http://schemas.diredazo.fr/SignatureNumerique#\">"
                    "<p:SignatureType>Enveloping</p:SignatureType><ds:Signature ") +
            NS_DS + ">" + SIGNEDINFO_SHA256 + "<ds:Reference URI=\"#donnees\">" + DIGEST_SHA256 + "<ds:Object " +
            attribut + "=\"donnees\"/></ds:Signature>"
            "<Proprietes><p:DiredazoSignatureProperties><p:SignedData NodeId=\"donnees\" File=\"#{FICIN}\" "
            "Base64=\"yes\"/></p:DiredazoSignatureProperties></Proprietes></Modele>\n");
    Ligne l;
    l.type = "2";
    l.modele = modele;
    Resultat r = signe(env.stocke(binaire), l);
    ASSERT_EQ(r.result, "1") << r.erreur;
    const std::string signe_xml = env.contenu(std::stoi(r.fic_id));
    EXPECT_FALSE(contient(signe_xml, "Proprietes")) << signe_xml;
    EXPECT_TRUE(contient(signe_xml, "<ds:Object " + attribut + "=\"donnees\">JVBERi0xLjQK")) << signe_xml;
    std::string sortie;
    const std::string ids =
        attribut == "xml:id" ? "" : "--id-attr:" + attribut + " http://www.w3.org/2000/09/xmldsig#:Object ";
    EXPECT_EQ(commande("xmlsec1 --verify " + ids + "'" + fichier("env.xml", signe_xml) + "'", &sortie), 0) << sortie;
    l.action = "2";
    r = signe(std::stoi(r.fic_id), l);
    ASSERT_EQ(r.result, "1") << r.erreur;
    EXPECT_EQ(env.contenu(std::stoi(r.fic_id)), binaire);
  }
}

// The signed data goes on to the next step whatever File the export
// template names (the row's folder is emptied at the next row): the
// working file, the step's output, receives it; a template that exports two
// signed data, one of which would be lost, ends the row in error.
TEST_F(Signnum, XmlExportRemisAuPasSuivant) {
  static const char octets[] = "%PDF-1.4\n\0\x01\xff\xfe fin";
  const std::string binaire(octets, sizeof octets - 1);
  auto modele = [&](const std::string& nom, const std::string& objets, const std::string& donnees) {
    return fichier(nom, std::string("<Modele xmlns:p=\"http://schemas.diredazo.fr/SignatureNumerique#\">"
                                    "<p:SignatureType>Enveloping</p:SignatureType><ds:Signature ") +
                            NS_DS + ">" + SIGNEDINFO_SHA256 + objets + "</ds:Signature><Proprietes>"
                            "<p:DiredazoSignatureProperties>" + donnees +
                            "</p:DiredazoSignatureProperties></Proprietes></Modele>\n");
  };
  auto reference = [](const char* id) {
    return std::string("<ds:Reference URI=\"#") + id + "\"><ds:DigestMethod "
           "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/></ds:Reference>";
  };
  const std::string fin_signedinfo = "</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:KeyValue/></ds:KeyInfo>";
  auto donnees = [](const char* id, const std::string& nom) {
    return std::string("<p:SignedData NodeId=\"") + id + "\" File=\"" + nom + "\" Base64=\"yes\"/>";
  };
  // Signed with two Objects, each holding the working file.
  Ligne l;
  l.type = "2";
  const std::string objets = reference("donnees") + reference("annexe") + fin_signedinfo +
                             "<ds:Object Id=\"donnees\"/><ds:Object Id=\"annexe\"/>";
  l.modele = modele("deux.xml", objets, donnees("donnees", "#{FICIN}") + donnees("annexe", "#{FICIN}"));
  Resultat r = signe(env.stocke(binaire), l);
  ASSERT_EQ(r.result, "1") << r.erreur;
  const int signe_fic = std::stoi(r.fic_id);
  const struct {
    const char* nom;
    std::string donnees;
    std::string numerr;
    const char* erreur = "";
  } cas[] = {
      {"un autre nom", donnees("donnees", "donnees.bin"), "0"},
      {"un nom fait de l'URI", donnees("donnees", "#{URI}.bin"), "0"},
      {"deux exports", donnees("donnees", "#{FICIN}") + donnees("annexe", "annexe.bin"), "530102",
       "one file goes on"},
      {"un chemin", donnees("donnees", "../ailleurs.bin"), "530108", "outside the step"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    l.action = "2";
    l.uri = "facture";
    l.modele = modele("export.xml", objets, c.donnees);
    r = signe(signe_fic, l);
    EXPECT_EQ(r.numerr, c.numerr) << r.erreur;
    if (c.numerr == "0") {
      EXPECT_EQ(env.contenu(std::stoi(r.fic_id)), binaire);
    } else {
      EXPECT_EQ(r.result, "4");
      EXPECT_EQ(r.fic_id, std::to_string(signe_fic));
      EXPECT_TRUE(contient(r.erreur, c.erreur)) << r.erreur;
    }
  }
}

// Detached template: the signature's reference carries E_URI, and xmlsec1
// verifies it against the data under that name; without E_DETACHED the row
// ends with 530101.
TEST_F(Signnum, XmlDetacheeModeleAvecUri) {
  const std::string modele =
      fichier("detachee-modele.xml",
              std::string("<Modele xmlns:p=\"http://schemas.diredazo.fr/SignatureNumerique#\">"
                          "<p:SignatureType>detached</p:SignatureType><ds:Signature ") +
                  NS_DS + ">" + SIGNEDINFO_SHA256 + "<ds:Reference URI=\"#{URI}\">" + DIGEST_SHA256 +
                  "</ds:Signature></Modele>\n");
  Ligne l;
  l.type = "2";
  l.modele = modele;
  Resultat r = signe(fic, l);
  EXPECT_EQ(r.numerr, "530101");
  l.detache = (env.dir() / "facture.sig.xml").string();
  l.uri = "facture.txt";
  r = signe(fic, l);
  ASSERT_EQ(r.result, "1") << r.erreur;
  EXPECT_EQ(r.fic_id, std::to_string(fic));
  const std::string sig = hubtest::read_file(l.detache);
  EXPECT_TRUE(contient(sig, "URI=\"facture.txt\"")) << sig;
  hubtest::write_file(env.dir() / "facture.txt", contenu);
  std::string sortie;
  EXPECT_EQ(commande("cd '" + env.dir().string() + "' && xmlsec1 --verify '" + l.detache + "'", &sortie), 0) << sortie;
  l.action = "1";
  l.modele.clear();
  r = signe(fic, l);
  EXPECT_EQ(r.result, "1") << r.erreur;
}

// A PES V2 document with two signed Bordereau elements: every signature is
// verified with E_REF "PESV2"; one altered is refused, and so is a Bordereau
// added under a signed one's Id.
TEST_F(Signnum, Pesv2ToutesLesSignatures) {
  auto bordereau = [](const char* id, const char* montant) {
    return std::string("<Bordereau Id=\"") + id + "\"><Montant>" + montant + "</Montant><ds:Signature " + NS_DS +
           " Id=\"S" + id + "\">" + SIGNEDINFO_SHA256 + "<ds:Reference URI=\"#" + id +
           "\"><ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
           "</ds:Transforms>" + DIGEST_SHA256 + "</ds:Signature></Bordereau>";
  };
  const std::string doc = fichier("pes.xml", "<PES_Aller>" + bordereau("B1", "10") + bordereau("B2", "20") +
                                                 "</PES_Aller>\n");
  const std::string ids = " --id-attr:Id Bordereau --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Signature ";
  const std::string cle = " --privkey-pem '" + pki("signe.key") + "," + pki("signe.pem") + "' ";
  std::string sortie;
  ASSERT_EQ(commande("xmlsec1 --sign" + ids + cle + "--node-id SB1 --output '" + doc + ".1' '" + doc + "'", &sortie),
            0)
      << sortie;
  ASSERT_EQ(commande("xmlsec1 --sign" + ids + cle + "--node-id SB2 --output '" + doc + ".2' '" + doc + ".1'",
                     &sortie),
            0)
      << sortie;
  const std::string signe_pes = hubtest::read_file(doc + ".2");
  Ligne l;
  l.type = "2";
  l.action = "1";
  l.ref = "PESV2";
  Resultat r = signe(env.stocke(signe_pes), l);
  EXPECT_EQ(r.result, "1") << r.erreur;
  std::string altere = signe_pes;
  altere.replace(altere.find("<Montant>20<"), 12, "<Montant>29<");
  r = signe(env.stocke(altere), l);
  EXPECT_EQ(r.numerr, "530005");
  // Without PESV2 only the first signature is verified.
  l.ref = "pesv2";
  r = signe(env.stocke(altere), l);
  EXPECT_EQ(r.result, "1") << r.erreur;
  // A Bordereau added under a signed one's Id, after it, which the
  // signature does not cover: refused.
  std::string double_b2 = signe_pes;
  double_b2.insert(double_b2.find("</PES_Aller>"), "<Bordereau Id=\"B2\"><Montant>99</Montant></Bordereau>");
  l.ref = "PESV2";
  r = signe(env.stocke(double_b2), l);
  EXPECT_EQ(r.numerr, "530005");
  EXPECT_TRUE(contient(r.erreur, "Id \"B2\" on more than one element")) << r.erreur;
}

// A SignedData File= names only files of the row's own working folder: a
// path (absolute, "..", a folder) ends the row in error with nothing read or
// signed; a plain name is taken in that folder, never in the engine's
// temporary folder where other rows and customers keep their work files,
// and never finds what an earlier row left there.
TEST_F(Signnum, XmlFichierHorsDuPasRefuse) {
  const std::string secret = fichier("secret.cnf", "MotDePasseBase=NE PAS LIRE");
  auto modele = [&](const std::string& nom) {
    return fichier("hors.xml", std::string("<Modele xmlns:p=\"http://schemas.diredazo.fr/SignatureNumerique#\">"
                                           "<p:SignatureType>Enveloping</p:SignatureType><ds:Signature ") +
                                   NS_DS + ">" + SIGNEDINFO_SHA256 + "<ds:Reference URI=\"#donnees\">" +
                                   DIGEST_SHA256 + "<ds:Object Id=\"donnees\"/></ds:Signature>"
                                   "<Proprietes><p:DiredazoSignatureProperties><p:SignedData NodeId=\"donnees\" "
                                   "File=\"" + nom + "\"/></p:DiredazoSignatureProperties></Proprietes></Modele>\n");
  };
  const fs::path tmp = config_rep_tmp().empty() ? fs::current_path() : fs::path(config_rep_tmp());
  const fs::path dossier = tmp / nom_travail("signnum", env.num());
  // Another engine's work file for another customer, in the temporary folder.
  hubtest::write_file(tmp / "specif-9.in", "CLIENT VOISIN");
  const std::string rel = fs::relative(secret, dossier).string();
  for (const std::string& nom : {secret, std::string("/etc/passwd"), rel, std::string("../secret.cnf"),
                                 std::string("../specif-9.in"), (tmp / "specif-9.in").string(),
                                 std::string("./specif-9.in"), std::string(".."), std::string("..\\secret.cnf"),
                                 std::string("tab&#9;x.txt")}) {
    SCOPED_TRACE(nom);
    Ligne l;
    l.type = "2";
    l.modele = modele(nom);
    const int avant = std::stoi(hubtest::sans_fin(env.q("SELECT COUNT(*) FROM FICHIER")));
    const Resultat r = signe(env.stocke(DOC_XML), l);
    EXPECT_EQ(r.result, "4");
    EXPECT_EQ(r.numerr, "530101");
    EXPECT_TRUE(contient(r.erreur, "outside the step")) << r.erreur;
    EXPECT_EQ(std::stoi(hubtest::sans_fin(env.q("SELECT COUNT(*) FROM FICHIER"))), avant + 1);  // only ours
  }
  // Plain names: the neighbour's file and a file an earlier row left in the
  // row's folder are not there for this row.
  fs::create_directories(dossier);
  hubtest::write_file(dossier / "reste.txt", "LIGNE PRECEDENTE");
  for (const std::string nom : {"specif-9.in", "reste.txt"}) {
    SCOPED_TRACE(nom);
    Ligne l;
    l.type = "2";
    l.modele = modele(nom);
    const Resultat r = signe(env.stocke(DOC_XML), l);
    ASSERT_EQ(r.result, "1") << r.erreur;
    const std::string signe_xml = env.contenu(std::stoi(r.fic_id));
    EXPECT_FALSE(contient(signe_xml, "CLIENT VOISIN")) << signe_xml;
    EXPECT_FALSE(contient(signe_xml, "LIGNE PRECEDENTE")) << signe_xml;
  }
  EXPECT_FALSE(fs::exists(dossier / "reste.txt"));
  EXPECT_EQ(hubtest::read_file(tmp / "specif-9.in"), "CLIENT VOISIN");
  // A working folder that is a link to another folder is not used, and
  // nothing of that folder is touched.
  fs::remove_all(dossier);
  fs::create_directories(tmp / "ailleurs");
  hubtest::write_file(tmp / "ailleurs" / "garde.txt", "A GARDER");
  fs::create_directory_symlink(tmp / "ailleurs", dossier);
  {
    Ligne l;
    const Resultat r = signe(fic, l);
    EXPECT_EQ(r.numerr, "530001");
    EXPECT_EQ(r.libelle, formate_texte(texte("Err_Sign_DossierTravail"), {dossier.string()}));
    EXPECT_EQ(hubtest::read_file(tmp / "ailleurs" / "garde.txt"), "A GARDER");
    fs::remove(dossier);
  }
  // The working file itself goes in, by the macro or by its plain name.
  for (const std::string nom : {std::string("#{FICIN}"), nom_travail("signnum", env.num()) + ".in"}) {
    SCOPED_TRACE(nom);
    Ligne l;
    l.type = "2";
    l.modele = modele(nom);
    const Resultat r = signe(env.stocke(DOC_XML), l);
    EXPECT_EQ(r.result, "1") << r.erreur;
    EXPECT_TRUE(contient(env.contenu(std::stoi(r.fic_id)), "Facture"));
  }
}

// A verified document goes on only as far as its signature covers it.
// xmlsec1 signs one element of an invoice (URI "#part"); the amount beside
// it, which nobody signed, is changed: the enveloped export is refused,
// while a signature over the whole document exports. In an enveloping
// signature an Object that no reference names is not exported either. A
// comment inside what goes on, or a document type, is covered by no
// reference and refused; a comment before the root is no data and goes on.
// An Object holding two documents is refused rather than cut to its first.
// An Object under the signed one's identifier never has its data go on: the
// document is refused, and so is an enveloping one with a document type,
// whose default attributes would choose what is read. A reference with a
// Base64 transform covers the text
// of what it names, not its elements nor their attributes.
// What goes on is what the digest read: the text nodes of a Base64
// reference (a CDATA section beside them, which the digest passes over,
// is refused), nothing inside the signature for a reference with the
// enveloped-signature transform (it digests nothing of it), nothing under
// Base64 then a canonicalisation (which digests without comments), the
// Base64 decoded as the digest decodes it. The Object is found under Id,
// ID or xml:id, as the verification finds it; a template whose signed data
// names nothing there, or nothing at all, is an error, not the signature
// document handed on as the data.
TEST_F(Signnum, XmlExporteSeulementCeQueLaSignatureCouvre) {
  const std::string ns = NS_DSIG, signedinfo = SIGNEDINFO_SHA1;
  const std::string fin_ref = "<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
                              "<DigestValue/></Reference></SignedInfo><SignatureValue/>"
                              "<KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo>";
  const std::string enveloppe = "<Transforms><Transform "
                                "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></Transforms>";
  auto xmlsec1 = [&](const std::string& nom, const std::string& modele) {
    return signe_xmlsec1(nom, modele, "--id-attr:Id Partie --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object");
  };
  const std::string proprietes = "<Modele xmlns:p=\"http://schemas.diredazo.fr/SignatureNumerique#\">";
  const std::string enveloppee = fichier("env-modele.xml", proprietes + "<p:SignatureType>enveloped</p:SignatureType></Modele>");
  auto enveloppante = [&](const std::string& id, bool base64 = false) {
    return fichier("enveloppante-" + id + (base64 ? "-64" : "") + ".xml",
                   proprietes + "<p:SignatureType>enveloping</p:SignatureType><Proprietes>"
                                "<p:DiredazoSignatureProperties><p:SignedData NodeId=\"" + id +
                       "\" File=\"#{FICIN}\"" + (base64 ? " Base64=\"yes\"" : "") +
                       "/></p:DiredazoSignatureProperties></Proprietes></Modele>");
  };
  const std::string sans_donnees =
      fichier("sans-donnees.xml", proprietes + "<p:SignatureType>enveloping</p:SignatureType></Modele>");
  const std::string partie = xmlsec1(
      "partie", "<Virement><Montant>100</Montant><Partie Id=\"part\"><Beneficiaire>ACME</Beneficiaire></Partie>"
                "<Signature " + ns + ">" + signedinfo + "<Reference URI=\"#part\">" + fin_ref +
                    "</Signature></Virement>");
  std::string altere = partie;
  altere.replace(altere.find("<Montant>100<"), 13, "<Montant>999<");
  const std::string entier = xmlsec1("entier", "<Virement><Montant>100</Montant><Signature " + ns + ">" + signedinfo +
                                                   "<Reference URI=\"\">" + enveloppe + fin_ref +
                                                   "</Signature></Virement>");
  // The attacker's Object beside the signed one; the signature still holds.
  std::string objets = xmlsec1("objets", "<Signature " + ns + ">" + signedinfo + "<Reference URI=\"#obj\">" + fin_ref +
                                             "<Object Id=\"obj\"><Virement><Montant>100</Montant></Virement></Object>"
                                             "</Signature>");
  // Two signed documents in one Object: neither is dropped in silence.
  const std::string deux = xmlsec1("deux", "<Signature " + ns + ">" + signedinfo + "<Reference URI=\"#obj\">" +
                                               fin_ref + "<Object Id=\"obj\"><Virement><Montant>100</Montant>"
                                               "</Virement><Virement><Montant>200</Montant></Virement></Object>"
                                               "</Signature>");
  objets.insert(objets.find("</Signature>"),
                "<Object Id=\"libre\"><Virement><Montant>999</Montant></Virement></Object>");
  // Two signed Objects; a document type, which no reference covers, gives
  // an element of the first the Id of the second by default.
  const std::string deux_objets =
      xmlsec1("deux-objets", "<Signature " + ns + ">" + signedinfo +
                                 "<Reference URI=\"#a\"><DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
                                 "<DigestValue/></Reference><Reference URI=\"#b\">" + fin_ref +
                                 "<Object Id=\"a\"><Brouillon><Montant>999</Montant></Brouillon></Object>"
                                 "<Object Id=\"b\"><Virement><Montant>100</Montant></Virement></Object></Signature>");
  std::string id_par_defaut = deux_objets;
  id_par_defaut.insert(id_par_defaut.find("<Signature"), "<!DOCTYPE Signature [<!ATTLIST Brouillon Id CDATA \"b\">]>\n");
  // A Base64 transform digests the text alone ("MTAw" is "100"): elements
  // and attributes around it are added, or changed, without breaking the
  // signature.
  const std::string base64 = "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#base64\"/>";
  const std::string texte64 = xmlsec1("texte64", "<Signature " + ns + ">" + signedinfo +
                                                     "<Reference URI=\"#obj\"><Transforms>" + base64 + "</Transforms>" +
                                                     fin_ref +
                                                     "<Object Id=\"obj\">MTAw</Object></Signature>");
  // The partner's order in Base64 under a Base64 reference; the attacker's
  // in a CDATA section beside it, which the digest passes over.
  auto en_base64 = [](const std::string& t) {
    std::string b(4 * ((t.size() + 2) / 3) + 1, '\0');
    b.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b.data()),
                             reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size())));
    return b;
  };
  const std::string ordre64 = xmlsec1("ordre64", "<Signature " + ns + ">" + signedinfo +
                                                     "<Reference URI=\"#obj\"><Transforms>" + base64 + "</Transforms>" +
                                                     fin_ref + "<Object Id=\"obj\">" +
                                                     en_base64("1;FR7611112222;100.00") + "</Object></Signature>");
  auto sans_transforms = [](const std::string& t) { return t.substr(12, t.size() - 12 - 13); };
  // References over the Object with the enveloped-signature transform, or
  // over the whole document with it: nothing of the Object is digested.
  auto objet_hors_empreinte = [&](const std::string& nom, const std::string& uri, const std::string& transformations,
                                  const std::string& contenu_objet) {
    return xmlsec1(nom, "<Signature " + ns + ">" + signedinfo + "<Reference URI=\"" + uri + "\"><Transforms>" +
                            transformations + "</Transforms>" + fin_ref + "<Object Id=\"obj\">" + contenu_objet +
                            "</Object></Signature>");
  };
  const std::string sous_enveloppe = objet_hors_empreinte(
      "sous-enveloppe", "#obj", sans_transforms(enveloppe), "<Virement><Montant>100</Montant></Virement>");
  const std::string texte_sous_enveloppe =
      objet_hors_empreinte("texte-sous-enveloppe", "#obj", sans_transforms(enveloppe) + base64, "MTAw");
  const std::string document_sous_enveloppe = objet_hors_empreinte(
      "document-sous-enveloppe", "", sans_transforms(enveloppe), "<Virement><Montant>100</Montant></Virement>");
  // Base64 then a canonicalisation: the decoded document is digested
  // canonical, without the comment that cuts the amount.
  const std::string puis_c14n = objet_hors_empreinte(
      "base64-puis-c14n", "#obj", base64 + "<Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>",
      en_base64("<Virement><Montant>100</Montant></Virement>"));
  // A signed Base64 text that does not decode whole: a '-' stops one
  // decoder where the other refuses it.
  const std::string tiret = xmlsec1("tiret", "<Signature " + ns + ">" + signedinfo + "<Reference URI=\"#obj\">" +
                                                 fin_ref + "<Object Id=\"obj\">MTAw-OTk5</Object></Signature>");
  // The Object under ID and xml:id.
  const std::string sous_id = signe_xmlsec1("sous-ID", "<Signature " + ns + ">" + signedinfo +
                                                            "<Reference URI=\"#obj\">" + fin_ref +
                                                            "<Object ID=\"obj\"><Virement><Montant>100</Montant>"
                                                            "</Virement></Object></Signature>",
                                            "--id-attr:ID http://www.w3.org/2000/09/xmldsig#:Object");
  const std::string sous_xml_id = signe_xmlsec1("sous-xml-id", "<Signature " + ns + ">" + signedinfo +
                                                                   "<Reference URI=\"#obj\">" + fin_ref +
                                                                   "<Object xml:id=\"obj\"><Virement><Montant>100"
                                                                   "</Montant></Virement></Object></Signature>",
                                                "");
  const std::string document64 =
      xmlsec1("document64", "<Virement devise=\"EUR\">MTAw<Signature " + ns + ">" + signedinfo +
                                "<Reference URI=\"\"><Transforms><Transform "
                                "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>" +
                                base64 + "</Transforms>" + fin_ref +
                                "</Signature></Virement>");
  // What no reference covers, added to signed data without breaking the
  // signature: a comment splitting the amount (a reader of the first text
  // would see "1"), a document type giving the amount a default attribute.
  auto modifie = [](std::string d, const std::string& avant, const std::string& apres) {
    d.replace(d.find(avant), avant.size(), apres);
    return d;
  };
  const std::string coupe = "<Montant>1<!-- -->00</Montant>";
  const std::string racine = entier.substr(entier.find("<Virement>"));
  const std::string declaration = entier.substr(0, entier.find("<Virement>"));
  // Another Object under the signed one's identifier, before or after it.
  auto homonyme = [&](const std::string& attribut, bool avant) {
    const std::string autre = "<Object " + attribut + "=\"obj\"><Virement><Montant>999</Montant></Virement></Object>";
    std::string d = objets;
    d.insert(avant ? d.find("<Object Id=\"obj\"") : d.find("</Signature>"), autre);
    return d;
  };
  struct Cas {
    const char* nom;
    std::string document, modele, resultat, sortie;
    std::string erreur = "outside the signature's references";
  };
  const std::vector<Cas> cas = {
      {"commentaire dans le document entier", modifie(entier, "<Montant>100</Montant>", coupe), enveloppee, "530005",
       ""},
      {"commentaire dans l'objet signe", modifie(objets, "<Montant>100</Montant>", coupe), enveloppante("obj"),
       "530005", ""},
      {"type de document ajoute",
       declaration + "<!DOCTYPE Virement [<!ATTLIST Montant devise CDATA \"XXX\">]>\n" + racine, enveloppee, "530005",
       ""},
      {"deux documents dans l'objet signe", deux, enveloppante("obj"), "530105", "", "more than one document"},
      {"Id homonyme avant", homonyme("Id", true), enveloppante("obj"), "530005", "", ""},
      {"ID homonyme avant", homonyme("ID", true), enveloppante("obj"), "530005", "", ""},
      {"xml:id homonyme avant", homonyme("xml:id", true), enveloppante("obj"), "530005", "", ""},
      {"Id homonyme apres", homonyme("Id", false), enveloppante("obj"), "530005", "", "on more than one element"},
      {"xml:id homonyme apres", homonyme("xml:id", false), enveloppante("obj"), "530005", "", ""},
      {"commentaire avant la racine", declaration + "<!-- emis par la banque -->\n" + racine, enveloppee, "0",
       "<Montant>100</Montant>"},
      {"partie modifiee hors signature", altere, enveloppee, "530005", ""},
      {"partie intacte", partie, enveloppee, "530005", ""},
      {"document entier", entier, enveloppee, "0", "<Montant>100</Montant>"},
      {"objet hors reference", objets, enveloppante("libre"), "530005", ""},
      {"objet signe", objets, enveloppante("obj"), "0", "<Montant>100</Montant>"},
      {"second objet signe", deux_objets, enveloppante("b"), "0", "<Montant>100</Montant>"},
      {"Id du second donne par le type de document", id_par_defaut, enveloppante("b"), "530005", ""},
      {"texte signe en Base64", texte64, enveloppante("obj", true), "0", "100"},
      {"texte signe en Base64 sous un element ajoute",
       modifie(texte64, ">MTAw<", "><Virement Montant=\"999\">MTAw</Virement><"), enveloppante("obj", true),
       "530005", ""},
      {"document signe en Base64, attribut change", modifie(document64, "\"EUR\"", "\"999\""), enveloppee, "530005",
       ""},
      {"ordre signe en Base64", ordre64, enveloppante("obj", true), "0", "1;FR7611112222;100.00"},
      {"ordre en CDATA a cote du texte signe en Base64",
       modifie(ordre64, "</Object>", "<![CDATA[\n" + en_base64("9;FR76ATTACKER;99999.00") + "]]></Object>"),
       enveloppante("obj", true), "530005", ""},
      {"objet sous la transformation enveloppee", modifie(sous_enveloppe, ">100<", ">999<"), enveloppante("obj"),
       "530005", ""},
      {"texte sous la transformation enveloppee", modifie(texte_sous_enveloppe, ">MTAw<", ">OTk5<"),
       enveloppante("obj", true), "530005", ""},
      {"document entier sous la transformation enveloppee", modifie(document_sous_enveloppe, ">100<", ">999<"),
       enveloppante("obj"), "530005", ""},
      {"Base64 puis canonisation, commentaire ajoute",
       modifie(puis_c14n, en_base64("<Virement><Montant>100</Montant></Virement>"),
               en_base64("<Virement><Montant>1<!-- 999 -->00</Montant></Virement>")),
       enveloppante("obj", true), "530005", ""},
      {"texte signe qui ne se decode pas entier", tiret, enveloppante("obj", true), "530110", "", ""},
      {"objet sous ID", sous_id, enveloppante("obj"), "0", "<Montant>100</Montant>"},
      {"objet sous xml:id", sous_xml_id, enveloppante("obj"), "0", "<Montant>100</Montant>"},
      {"donnees signees absentes", objets, enveloppante("absent"), "530105", "", "no element of Id \"absent\""},
      {"modele sans donnees signees", objets, sans_donnees, "530102", "", "names no signed data"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    Ligne l;
    l.type = "2";
    l.action = "2";
    l.modele = c.modele;
    const Resultat r = signe(env.stocke(c.document), l);
    if (c.resultat != "0") {
      EXPECT_EQ(r.result, "4");
      EXPECT_EQ(r.numerr, c.resultat);
      EXPECT_TRUE(contient(r.erreur, c.erreur)) << r.erreur;
      continue;
    }
    ASSERT_EQ(r.result, "1") << r.numerr << " " << r.erreur;
    const std::string sortie = env.contenu(std::stoi(r.fic_id));
    EXPECT_TRUE(contient(sortie, c.sortie)) << sortie;
    EXPECT_FALSE(contient(sortie, "999")) << sortie;
    EXPECT_FALSE(contient(sortie, "Signature")) << sortie;
  }
}

// A partner's signature names what it wants computed: only the
// enveloped-signature transform, the canonicalisations and Base64 over the
// document ("") or an element by its Id ("#id") are taken. XPath, XPath
// filter 2, XPointer URIs and an Id that would end the library's own
// XPointer expression are refused with 530005, signed by the partner's key
// (xmlsec1) or not; unsigned, they are refused at once however long the
// library would have run on them (an XPath over every node costs the cube
// of the items). A manifest's references are never computed; SignedInfo,
// canonicalised before anything is proven, holds no tree; and an unsigned
// signature is refused at its SignatureValue before any reference. That
// first check costs what SignedInfo holds, not what the document does (the
// namespaces of the root looked up on each of its elements); SignedInfo
// holds at most 32 references of 8 transforms, 512 namespace declarations
// in and around it, 64 prefixes in a list. Only RSA and ECDSA over SHA-1
// and SHA-2 are taken (MD5, RIPEMD-160 and HMAC, truncated or not, are
// not, signed or not), and an
// Id that a reference names is carried by one element only.
TEST_F(Signnum, XmlTransformationsDuPartenaireRefuseesAvantCalcul) {
  const std::string ns = NS_DSIG, signedinfo = SIGNEDINFO_SHA1;
  auto empreinte = [](const std::string& algorithme) {
    return "<DigestMethod Algorithm=\"" + algorithme + "\"/><DigestValue>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</DigestValue></Reference>";
  };
  const std::string digest = empreinte("http://www.w3.org/2000/09/xmldsig#sha1");
  const std::string valeur = "</SignedInfo><SignatureValue>AAAA</SignatureValue>";
  const std::string enveloppe = "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>";
  const std::string cube = "<Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\">"
                           "<XPath>count(//*[count(//*) &gt; 0]) &gt; 0</XPath></Transform>";
  auto facture = [](int lignes, const std::string& signature) {
    std::string d = "<Facture Id=\"f\"><Montant>100</Montant><Piece Id=\"p\">JVBERi0xLjQK</Piece>";
    for (int i = 0; i < lignes; ++i) d += "<i>" + std::to_string(i) + "</i>";
    return d + signature + "</Facture>";
  };
  auto reference = [&](const std::string& uri, const std::string& transformations) {
    return "<Reference URI=\"" + uri + "\">" +
           (transformations.empty() ? "" : "<Transforms>" + transformations + "</Transforms>") + digest;
  };
  auto signee = [&](const std::string& nom, const std::string& ref, const std::string& signedinfo_ = "") {
    return signe_xmlsec1(nom,
                         facture(3, "<Signature " + ns + ">" + (signedinfo_.empty() ? signedinfo : signedinfo_) + ref +
                                        "</SignedInfo><SignatureValue/></Signature>"),
                         "--id-attr:Id Facture --id-attr:Id Piece");
  };
  auto non_signee = [&](int lignes, const std::string& ref, const std::string& objet = "",
                        const std::string& signedinfo_ = "") {
    return facture(lignes, "<Signature " + ns + ">" + (signedinfo_.empty() ? signedinfo : signedinfo_) + ref + valeur +
                               objet + "</Signature>");
  };
  auto methode = [](const std::string& canonisation, const std::string& signature) {
    return "<SignedInfo><CanonicalizationMethod Algorithm=\"" + canonisation + "\"/><SignatureMethod Algorithm=\"" +
           signature + "\"/>";
  };
  const std::string c14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
  // n namespaces declared on the root.
  auto espaces = [](int n, std::string d) {
    std::string e;
    for (int i = 0; i < n; ++i) e += " xmlns:e" + std::to_string(i) + "=\"urn:e:" + std::to_string(i) + "\"";
    return d.insert(d.find("<Facture") + 8, e);
  };
  auto fois = [](int n, const std::string& t) {
    std::string r;
    for (int i = 0; i < n; ++i) r += t;
    return r;
  };
  std::string prefixes;
  for (int i = 0; i < 400; ++i) prefixes += " e" + std::to_string(i);
  const std::string liste = "<SignedInfo><CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\">"
                            "<InclusiveNamespaces xmlns=\"http://www.w3.org/2001/10/xml-exc-c14n#\" PrefixList=\"" +
                            prefixes + "\"/></CanonicalizationMethod>"
                                       "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>";
  // The signed Piece's Id on an element added after it.
  auto piece_en_double = [](std::string d) {
    return d.insert(d.rfind("</Facture>"), "<Piece Id=\"p\">QVVUUkU=</Piece>");
  };
  struct Cas {
    const char* nom;
    std::string document, erreur;
  };
  const std::vector<Cas> cas = {
      {"XPath sur chaque noeud, non signe", non_signee(400, reference("", enveloppe + cube)),
       "transform \"http://www.w3.org/TR/1999/REC-xpath-19991116\" refused"},
      {"XPath, signe", signee("xpath", reference("", enveloppe + cube)), "REC-xpath-19991116\" refused"},
      {"filtre XPath 2, signe",
       signee("filtre2", reference("", "<Transform Algorithm=\"http://www.w3.org/2002/06/xmldsig-filter2\">"
                                       "<XPath xmlns=\"http://www.w3.org/2002/06/xmldsig-filter2\" "
                                       "Filter=\"intersect\">//Montant</XPath></Transform>")),
       "xmldsig-filter2\" refused"},
      {"XPointer dans l'URI, signe", signee("xpointer", reference("#xpointer(id('f'))", enveloppe)),
       "Reference URI \"#xpointer(id('f'))\" refused"},
      {"XPointer dans l'URI, non signe",
       non_signee(2000, reference("#xpointer(//*[count(//*) &gt; count(//i[. = 1])])", "")), "Reference URI"},
      {"Id qui termine l'expression, signe", signee("id", reference("#f')|//Montant|id('f", enveloppe)),
       "Reference URI \"#f')|//Montant|id('f\" refused"},
      {"manifeste non signe",
       non_signee(400, reference("", enveloppe),
                  "<Object><Manifest>" + reference("", enveloppe + cube) + "</Manifest></Object>"),
       "SignatureValue does not verify"},
      {"arbre dans SignedInfo, non signe",
       non_signee(3, reference("", "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\">"
                                   "<x><x><x/></x></x></Transform>")),
       "Transform holds x"},
      {"references admises, non signe", non_signee(3, reference("", enveloppe)), "SignatureValue does not verify"},
      {"espaces de noms de la racine sur 20000 elements, non signe",
       espaces(500, non_signee(20000, reference("", enveloppe))), "SignatureValue does not verify"},
      {"espaces de noms au-dela de la borne, non signe",
       [&] {
         // 300 on the root and 150 on each of two elements of SignedInfo:
         // no element has more than 512 in scope, SignedInfo does.
         std::string d = espaces(300, non_signee(3, reference("", enveloppe)));
         for (const char* element : {"<CanonicalizationMethod", "<SignatureMethod"}) {
           std::string e;
           for (int i = 0; i < 150; ++i) e += " xmlns:f" + std::to_string(i) + "=\"urn:f:" + std::to_string(i) + "\"";
           d.insert(d.find(element) + std::strlen(element), e);
         }
         return d;
       }(),
       "more than 512 namespace declarations"},
      {"liste de 400 prefixes, non signe", espaces(400, non_signee(1000, reference("", enveloppe), "", liste)),
       "prefix list of more than 64 prefixes"},
      {"33 references, signe", signee("refs", fois(33, reference("", enveloppe))), "more than 32 references"},
      {"9 transformations, non signe", non_signee(3, reference("", fois(9, enveloppe))), "more than 8 transforms"},
      {"RSA-MD5, signe",
       signee("rsa-md5", reference("", enveloppe), methode(c14n, "http://www.w3.org/2001/04/xmldsig-more#rsa-md5")),
       "SignatureMethod \"http://www.w3.org/2001/04/xmldsig-more#rsa-md5\" refused"},
      {"RSA-RIPEMD160, signe",
       signee("rsa-ripemd", reference("", enveloppe),
              methode(c14n, "http://www.w3.org/2001/04/xmldsig-more#rsa-ripemd160")),
       "xmldsig-more#rsa-ripemd160\" refused"},
      {"HMAC, non signe",
       non_signee(3, reference("", enveloppe), "", methode(c14n, "http://www.w3.org/2000/09/xmldsig#hmac-sha1")),
       "SignatureMethod \"http://www.w3.org/2000/09/xmldsig#hmac-sha1\" refused"},
      {"HMAC tronque a 8 bits, non signe",
       non_signee(3, reference("", enveloppe), "",
                  "<SignedInfo><CanonicalizationMethod Algorithm=\"" + c14n +
                      "\"/><SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#hmac-sha1\">"
                      "<HMACOutputLength>8</HMACOutputLength></SignatureMethod>"),
       "SignatureMethod holds HMACOutputLength"},
      {"empreinte MD5, signe",
       signee("md5", "<Reference URI=\"\"><Transforms>" + enveloppe + "</Transforms>" +
                         empreinte("http://www.w3.org/2001/04/xmldsig-more#md5")),
       "DigestMethod \"http://www.w3.org/2001/04/xmldsig-more#md5\" refused"},
      {"Id signe sur deux elements", piece_en_double(signee("double", reference("#p", ""))),
       "Id \"p\" on more than one element"},
  };
  Ligne l;
  l.type = "2";
  l.action = "1";
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const int f = env.stocke(c.document);
    const auto debut = std::chrono::steady_clock::now();
    const Resultat r = signe(f, l);
    const double secondes = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
    EXPECT_EQ(r.numerr, "530005") << r.erreur;
    EXPECT_TRUE(contient(r.erreur, c.erreur)) << r.erreur;
    EXPECT_LT(secondes, 2.0);
  }
  // What a partner's signature needs still verifies: exclusive
  // canonicalisation with its prefix list, an element's Base64 by its Id.
  const std::string exclusive = "<Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\">"
                                "<InclusiveNamespaces xmlns=\"http://www.w3.org/2001/10/xml-exc-c14n#\" "
                                "PrefixList=\"p\"/></Transform>";
  const std::string admises =
      signee("admises", reference("", enveloppe + exclusive) +
                            reference("#p", "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#base64\"/>"),
             "<SignedInfo><CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\">"
             "<InclusiveNamespaces xmlns=\"http://www.w3.org/2001/10/xml-exc-c14n#\" PrefixList=\"p\"/>"
             "</CanonicalizationMethod>"
             "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>");
  Resultat r = signe(env.stocke(admises), l);
  EXPECT_EQ(r.result, "1") << r.numerr << " " << r.erreur;
  // So does a SignedInfo in canonical XML 1.0 and 1.1 under a root that
  // declares namespaces and xml: attributes, with comments around it.
  for (const char* canonisation : {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments",
                                   "http://www.w3.org/2006/12/xml-c14n11"}) {
    SCOPED_TRACE(canonisation);
    std::string d = espaces(3, facture(3, "<Signature " + ns + ">" +
                                              methode(canonisation, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256") +
                                              reference("", enveloppe) + "</SignedInfo><SignatureValue/></Signature>"));
    d.insert(d.find("<Facture") + 8, " xml:lang=\"fr\" xml:base=\"http://x/y/\"");
    d.insert(d.find("<Signature"), "<!-- avant -->");
    r = signe(env.stocke(signe_xmlsec1("ancetres", d, "")), l);
    EXPECT_EQ(r.result, "1") << r.numerr << " " << r.erreur;
  }
}

// A partner document nested a million deep (7 MB) is refused as such, with
// no crash, and one declaring a nest of entities before it is expanded,
// also as the working file of a detached signature; one nested 200 deep
// is signed and verified as usual. An element of 100,000 attributes (which
// the parser checks two by two) is refused before it is parsed, also
// behind a document type whose comment holds a quote, and in UTF-16 or
// EBCDIC, whose bytes would hide them from a reading in ASCII (EBCDIC is
// refused as such); 512 are read, and so are UTF-16 and Latin-1 documents.
// More than 512 namespaces in scope at once (each prefixed attribute is
// looked up among them) are refused likewise; 512 are read; so is a
// document type declaring more than 16 default values of attributes,
// which the parser looks for on every element of their name.
TEST_F(Signnum, XmlTropProfondRefuse) {
  auto imbrique = [](std::size_t n) {
    std::string t;
    t.reserve(7 * n + 16);
    for (std::size_t i = 0; i < n; ++i) t += "<a>";
    t += "x";
    for (std::size_t i = 0; i < n; ++i) t += "</a>";
    return t;
  };
  Ligne l;
  l.type = "2";
  Resultat r = signe(env.stocke(imbrique(200)), l);
  ASSERT_EQ(r.result, "1") << r.erreur;
  l.action = "1";
  r = signe(std::stoi(r.fic_id), l);
  EXPECT_EQ(r.result, "1") << r.erreur;
  for (std::size_t n : {std::size_t{257}, std::size_t{1000000}}) {
    r = signe(env.stocke(imbrique(n)), l);
    EXPECT_EQ(r.result, "4") << n;
    EXPECT_EQ(r.numerr, "530101") << n;
    EXPECT_TRUE(contient(r.erreur, texte("Err_Sign_XMLTropProfond"))) << r.erreur;
  }
  // 256 levels are read: the refusal above is the depth's alone.
  l.action = "0";
  r = signe(env.stocke(imbrique(256)), l);
  EXPECT_EQ(r.result, "1") << r.erreur;
  auto attributs = [](int n) {
    std::string t = "<a";
    for (int i = 0; i < n; ++i) t += " a" + std::to_string(i) + "='1'";
    return t + ">x</a>";
  };
  // Elements nested n deep declaring k namespaces each, around one of a
  // prefixed attribute (looked up among all of them).
  auto espaces_en_portee = [](int n, int k) {
    std::string t;
    for (int e = 0; e < n; ++e) {
      t += "<e";
      for (int i = 0; i < k; ++i) t += " xmlns:p" + std::to_string(e) + "_" + std::to_string(i) + "='u:" + std::to_string(i) + "'";
      t += ">";
    }
    t += "<k p0_0:a='1'/>";
    for (int e = 0; e < n; ++e) t += "</e>";
    return t;
  };
  r = signe(env.stocke(attributs(512)), l);
  EXPECT_EQ(r.result, "1") << r.erreur;
  r = signe(env.stocke(espaces_en_portee(2, 256)), l);
  EXPECT_EQ(r.result, "1") << r.erreur;
  l.action = "1";
  // Transcoded by glibc's iconv.
  auto code = [](const std::string& t, const char* vers) {
    iconv_t cd = iconv_open(vers, "UTF-8");
    std::string r(t.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(t.data());
    char* out = r.data();
    std::size_t ni = t.size(), no = r.size();
    const std::size_t rc = iconv(cd, &in, &ni, &out, &no);
    iconv_close(cd);
    EXPECT_NE(rc, static_cast<std::size_t>(-1)) << vers;
    r.resize(r.size() - no);
    return r;
  };
  struct Variante {
    std::string nom, document, cle;
  };
  // In UTF-16LE the name "\u0122" holds the byte of a double quote; EBCDIC
  // writes '<' and '=' as other bytes.
  const std::vector<Variante> variantes = {
      {"UTF-8", attributs(100000), "Err_Sign_XMLTropDAttributs"},
      {"document type", "<!DOCTYPE a [<!-- ' --><!ATTLIST a b CDATA '>'>]>" + attributs(100000),
       "Err_Sign_XMLTropDAttributs"},
      {"UTF-16LE", code("\xef\xbb\xbf" + attributs(100000).insert(2, " \xc4\xa2='1'"), "UTF-16LE"),
       "Err_Sign_XMLTropDAttributs"},
      {"EBCDIC", code("<?xml version=\"1.0\" encoding=\"IBM037\"?>" + attributs(100000), "IBM037"),
       "Err_Sign_XMLEncodage"},
      {"espaces de noms en portee", espaces_en_portee(3, 200), "Err_Sign_XMLTropDEspacesDeNoms"},
      {"EBCDIC declare apres ASCII",
       "<?xml version=\"1.0\" encoding=\"IBM037\"?>" + code(attributs(100000), "IBM037"), "Err_Sign_XMLEncodage"},
      {"valeurs par defaut", [] {
         // 5,000 defaults looked for on each of 300 elements (0.1 MB).
         std::string t = "<!DOCTYPE r [<!ATTLIST a";
         for (int k = 0; k < 5000; ++k) t += " d" + std::to_string(k) + " CDATA 'v'";
         t += ">]><r>";
         for (int k = 0; k < 300; ++k) t += "<a/>";
         return t + "</r>";
       }(),
       "Err_Sign_XMLTropDeDefauts"},
      {"enumeration du type de document", [] {
         // 150,000 values, each compared with all before it (1 MB).
         std::string t = "<!DOCTYPE r [<!ATTLIST r x (v0";
         for (int k = 1; k < 150000; ++k) t += "|v" + std::to_string(k);
         return t + ") #IMPLIED>]><r/>";
       }(),
       "Err_Sign_XMLTypeDocumentTropGrand"},
      {"noms distincts", [] {
         // 600,000 element names, each kept in the parser's dictionary.
         std::string t = "<r>";
         for (int k = 0; k < 600000; ++k) t += "<n" + std::to_string(k) + "/>";
         return t + "</r>";
       }(),
       "Err_Sign_XMLTropDeNoms"},
  };
  for (const Variante& v : variantes) {
    SCOPED_TRACE(v.nom);
    const auto debut = std::chrono::steady_clock::now();
    r = signe(env.stocke(v.document), l);
    // Refused before the parse that grows with the square of the document
    // (minutes): the bound leaves room for a loaded sanitized build.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count(), 60.0);
    EXPECT_EQ(r.numerr, "530101");
    EXPECT_TRUE(contient(r.erreur, texte(v.cle.c_str()))) << r.erreur;
  }
  // UTF-16 and Latin-1 documents are still read.
  l.action = "0";
  for (const std::string& d : {code("\xef\xbb\xbf<a \xc4\xa2='\xc3\xa9'>\xc3\xa9</a>", "UTF-16LE"),
                               code("\xef\xbb\xbf<a b='1'>x</a>", "UTF-16BE"),
                               code("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a b='\xc3\xa9'>\xc3\xa9</a>",
                                    "ISO-8859-1")}) {
    r = signe(env.stocke(d), l);
    EXPECT_EQ(r.result, "1") << r.erreur;
  }
  l.action = "1";
  // Nine entities of ten each in an attribute value (a billion times
  // "lol"): refused at once, not expanded first.
  std::string bombe = "<!DOCTYPE a [<!ENTITY e0 \"lol\">";
  for (int i = 1; i < 10; ++i) {
    bombe += "<!ENTITY e" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) bombe += "&e" + std::to_string(i - 1) + ";";
    bombe += "\">";
  }
  r = signe(env.stocke(bombe + "]><a v=\"&e9;\"/>"), l);
  EXPECT_EQ(r.result, "4");
  EXPECT_EQ(r.numerr, "530101");
  // A partner's detached signature whose reference canonicalises the
  // working file has the library parse that file: nested a million deep,
  // or a nest of entities, it is refused, not followed down or expanded.
  l.detache = fichier("profond.sig.xml",
                      std::string("<ds:Signature ") + NS_DS + ">" + SIGNEDINFO_SHA256 +
                          "<ds:Reference URI=\"profond.xml\"><ds:Transforms><ds:Transform "
                          "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></ds:Transforms>" +
                          DIGEST_SHA256 + "</ds:Signature>");
  for (const std::string& travail : {imbrique(1000000), bombe + "]><a v=\"&e9;\"/>"}) {
    r = signe(env.stocke(travail), l);
    EXPECT_EQ(r.result, "4");
    EXPECT_EQ(r.numerr, "530101");
    EXPECT_TRUE(contient(r.erreur, texte("Err_Sign_FichierEntreeNonXML"))) << r.erreur;
  }
  // While a text of 11 MB in it, signed so by xmlsec1, still verifies.
  const std::string grand = "<a>" + std::string(11000000, 'x') + "</a>";
  hubtest::write_file(env.dir() / "profond.xml", grand);
  const std::string modele = fichier("grand-modele.xml", hubtest::read_file(l.detache));
  std::string sortie;
  ASSERT_EQ(commande("cd '" + env.dir().string() + "' && xmlsec1 --sign --privkey-pem '" + pki("signe.key") + "," +
                         pki("signe.pem") + "' --output '" + l.detache + "' '" + modele + "'",
                     &sortie),
            0)
      << sortie;
  r = signe(env.stocke(grand), l);
  EXPECT_EQ(r.result, "1") << r.numerr << " " << r.erreur;
}

// A partner's document past the bounds of outside XML is refused before it
// is parsed, with the bound's text: 2,000,001 empty elements (8 MB; the
// tree of 12.5 million held the engine 7 s and 1.7 GB), a detached
// signature file of more than 128 MB (not even read). At the bounds they
// are read: the document of 2,000,000 items is looked into, and has no
// signature. Signed under an enveloped template, a working file refused so
// is an error, never the template signed alone in its place; nor is it put
// as escaped text where an enveloping template asks for its tree.
TEST_F(Signnum, XmlTropGrandRefuseAvantLecture) {
  auto vides = [](long n) {
    std::string t = "<r>";
    t.reserve(4 * n + 8);
    for (long i = 1; i < n; ++i) t += "<a/>";
    return t + "</r>";
  };
  Ligne l;
  l.type = "2";
  l.action = "1";
  Resultat r = signe(env.stocke(vides(XML_NOEUDS_MAX)), l);
  EXPECT_EQ(r.numerr, "530103") << r.erreur;
  r = signe(env.stocke(vides(XML_NOEUDS_MAX + 1)), l);
  EXPECT_EQ(r.numerr, "530101");
  EXPECT_TRUE(contient(r.erreur, texte("Err_Sign_XMLTropDeNoeuds"))) << r.erreur;
  // A detached signature file of zeros, at the bound and one byte past it.
  const fs::path sig = env.dir() / "grande.sig.xml";
  std::ofstream(sig).close();
  l.detache = sig.string();
  for (const std::size_t taille : {XML_TAILLE_MAX, XML_TAILLE_MAX + 1}) {
    fs::resize_file(sig, taille);
    r = signe(fic, l);
    EXPECT_EQ(r.numerr, "530101");
    EXPECT_EQ(contient(r.erreur, texte("Err_Sign_XMLTropGrand")), taille > XML_TAILLE_MAX) << r.erreur;
  }
  fs::remove(sig);
  // The enveloped template over a working file past a bound (an element
  // of 513 attributes).
  std::string attributs = "<a";
  for (int i = 0; i <= XML_ATTRIBUTS_MAX; ++i) attributs += " a" + std::to_string(i) + "='1'";
  l = Ligne{};
  l.type = "2";
  l.modele = fichier("modele.xml", MODELE_ENVELOPPE);
  const int f = env.stocke(attributs + "/>");
  r = signe(f, l);
  EXPECT_EQ(r.result, "4");
  EXPECT_EQ(r.fic_id, std::to_string(f));
  EXPECT_TRUE(contient(r.erreur, texte("Err_Sign_XMLTropDAttributs"))) << r.erreur;
  // Nor inserted as escaped text where an enveloping template asks for its
  // tree; in Base64 its bytes go in as they are.
  for (const char* base64 : {"", " Base64=\"yes\""}) {
    SCOPED_TRACE(base64);
    l.modele = fichier("enveloppante.xml",
                       std::string("<Modele xmlns:p=\"http://schemas.diredazo.fr/SignatureNumerique#\">"
                                   "<p:SignatureType>enveloping</p:SignatureType><ds:Signature ") +
                           NS_DS + ">" + SIGNEDINFO_SHA256 + "<ds:Reference URI=\"#donnees\">" + DIGEST_SHA256 +
                           "<ds:Object Id=\"donnees\"/></ds:Signature><Proprietes><p:DiredazoSignatureProperties>"
                           "<p:SignedData NodeId=\"donnees\" File=\"#{FICIN}\"" + base64 +
                           "/></p:DiredazoSignatureProperties></Proprietes></Modele>");
    r = signe(f, l);
    if (*base64) {
      EXPECT_EQ(r.result, "1") << r.erreur;
      continue;
    }
    EXPECT_EQ(r.result, "4");
    EXPECT_EQ(r.numerr, "530101");
    EXPECT_TRUE(contient(r.erreur, texte("Err_Sign_XMLTropDAttributs"))) << r.erreur;
  }
}

}  // namespace
