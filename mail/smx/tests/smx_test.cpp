// smx loaded from a folder of its own (its configuration, directory and
// revocation list live beside it), against slapd, aiosmtpd and dovecot;
// openssl opens what it encrypts, xmllint reads its responses.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "gzip.h"
#include "ldapserver.h"
#include "mailservers.h"
#include "relais_tcp.h"
#include "scriptserver.h"
#include "smx.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using hubtest::read_file;
using hubtest::write_file;

using Orvane = int (*)(const char*, char*, int, char*);

const std::string EMETTEUR = "12345678901234";

// A B2 file: records "0", "6" (claims at characters 11 to 13), "9".
std::string b2(int fse = 1, const std::string& flux = "CP") {
  auto rec = [](const std::string& debut) {
    std::string r = debut;
    r.resize(128, ' ');
    return r;
  };
  std::string r1 = rec("0000" + std::string("0") + EMETTEUR);
  r1.replace(33, 2, "01");   // characters 34-35
  r1.replace(38, 3, "751");  // characters 39-41
  r1.replace(61, 2, flux);   // characters 62-63
  char n[4];
  std::snprintf(n, sizeof n, "%03d", fse);
  return r1 + rec("6000000000" + std::string(n)) + rec("9");
}

class Smx : public ::testing::Test {
 protected:
  static std::string pki(const std::string& nom) { return (pki_dir_->path() / nom).string(); }
  static void SetUpTestSuite() {
    pki_dir_ = new hubtest::TempDir("smxpki");
    if (hubtest::run("bash '" + std::string(SMX_PKI_SCRIPT) + "' '" + pki_dir_->str() + "' >/dev/null 2>&1") != 0)
      throw std::runtime_error("pki_sante.sh");
    const std::string crl = read_file(pki("inter.crl.der"));
    std::string ldif = "dn: ou=ac-classe-6,o=sante,c=fr\nobjectClass: organizationalUnit\nou: ac-classe-6\n" +
                       hubtest::Slapd::ligne_binaire("objectClass", "pkiCA") +
                       hubtest::Slapd::ligne_binaire("certificateRevocationList;binary", crl) + "\n";
    // A list in the authority's name that another key signed.
    ldif += "dn: ou=ac-faux,o=sante,c=fr\nobjectClass: organizationalUnit\nou: ac-faux\n" +
            hubtest::Slapd::ligne_binaire("objectClass", "pkiCA") +
            hubtest::Slapd::ligne_binaire("certificateRevocationList;binary", read_file(pki("faux.crl.der"))) + "\n";
    ldif += "dn: ou=caisses,o=sante,c=fr\nobjectClass: organizationalUnit\nou: caisses\n\n";
    auto caisse = [&](const std::string& cn, const char* certif) {
      ldif += "dn: cn=" + cn + ",ou=caisses,o=sante,c=fr\nobjectClass: inetOrgPerson\ncn: " + cn + "\nsn: x\n" +
              hubtest::Slapd::ligne_binaire("userCertificate;binary", read_file(pki(certif))) + "\n";
    };
    caisse("01751@751.01.sante.test", "caisse.der");
    caisse("revoquee@cpam.test", "revoquee.der");
    caisse("perimee@cpam.test", "perimee.der");
    slapd_ = new hubtest::Slapd(ldif);
    pki_ = new hubtest::TestPki();
    smtp_ = new hubtest::SmtpServer(*pki_);
  }
  static void TearDownTestSuite() {
    delete smtp_;
    delete pki_;
    delete slapd_;
    delete pki_dir_;
  }

  void SetUp() override {
    // The library and, beside it, the libraries it needs.
    for (const auto& e : fs::directory_iterator(HUB_BIN_DIR)) {
      const std::string nom = e.path().filename().string();
      if (nom.find(".so") == std::string::npos) continue;
      if (nom == "libsmx.so")
        fs::copy_file(e.path(), dir_ / nom);
      else
        fs::create_symlink(e.path(), dir_ / nom);
    }
    fs::create_directories(dir_ / "certs");
    fs::create_directories(dir_ / "stock");
    config();
    // Authorities known in the local directory by their names.
    write_file(dir_ / "annuaire.xml",
               "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Orvane>"
               "<Certificat><EMail>cn=AC Sante,o=Sante Test,c=FR</EMail><Numinterne>1</Numinterne>"
               "<FichierCertif>" + pki("inter.der") + "</FichierCertif></Certificat>"
               "<Certificat><EMail>cn=Racine Sante,o=Sante Test,c=FR</EMail><Numinterne>2</Numinterne>"
               "<FichierCertif>" + pki("root.der") + "</FichierCertif></Certificat></Orvane>");
    lib_ = dlopen((dir_ / "libsmx.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    orvane_ = reinterpret_cast<Orvane>(dlsym(lib_, "orvane"));
    ASSERT_NE(orvane_, nullptr);
  }
  // The library stays loaded: its module state (patterns, documents) is
  // that of a loaded library, not a leak.

  void config(const std::string& pop3 = "127.0.0.1:1", const std::string& emetteurs = "",
              const std::string& date_revok = "", const std::string& filtre_revok = "ou=ac-classe-6,o=sante,c=fr",
              const std::string& limites = "", int port_smtp = 0) {
    std::string e = emetteurs.empty() ? "<Emetteur><Numero>" + EMETTEUR + "</Numero><Type>FH</Type>"
                                        "<CaissePivot>751</CaissePivot></Emetteur>"
                                      : emetteurs;
    write_file(dir_ / "paramgene.xml",
               "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Orvane><Configuration><Messagerie>"
               "<EMailReply>ps@medecin.test</EMailReply><NomReply>Docteur</NomReply><SMTP>127.0.0.1:" +
                   std::to_string(port_smtp != 0 ? port_smtp : smtp_->port()) + "</SMTP><POP3>" + pop3 + "</POP3><Login>" +
                   hubtest::Dovecot::user() + "</Login><MotPasse>" + hubtest::Dovecot::password() +
                   "</MotPasse><LoginESMTP>" + hubtest::SmtpServer::user() + "</LoginESMTP><PwdESMTP>" +
                   hubtest::SmtpServer::password() + "</PwdESMTP><DomaineMail>sante.test</DomaineMail>" + limites +
                   "</Messagerie><LDAP><AdrSrvLDAP>" + slapd_->hote() + "</AdrSrvLDAP><DelaiRevok>1</DelaiRevok>" +
                   (date_revok.empty() ? "" : "<DateDernierRevok>" + date_revok + "</DateDernierRevok>") +
                   "<FiltreRevok>" + filtre_revok + "</FiltreRevok><BaseDN>ou=caisses,o=sante,c=fr</BaseDN>"
                   "<RepCertif>" + (dir_ / "certs").string() + "</RepCertif></LDAP>"
                   "<TypeMsg><Nature>FSE</Nature><Norme>B2</Norme><RegContent>.*B2.*</RegContent><RepStock>" +
                   (dir_ / "stock").string() + "/</RepStock></TypeMsg>" + e + "</Configuration></Orvane>");
  }

  int appel(const std::string& requetes, std::string& rep, std::string& err, int taille = 65536) {
    std::vector<char> buf(static_cast<size_t>(taille), 0);
    char e[SMX_TAILLE_ERREUR] = "";
    const std::string q = "<Demande><Requete>" + requetes + "</Requete></Demande>";
    const int r = orvane_(q.c_str(), buf.data(), static_cast<int>(buf.size()), e);
    rep = buf.data();
    err = e;
    if (!rep.empty()) {
      write_file(dir_ / "rep.xml", rep);
      EXPECT_EQ(hubtest::run("xmllint --noout '" + (dir_ / "rep.xml").string() + "'"), 0) << rep;
    }
    return r;
  }

  static hubtest::TempDir* pki_dir_;
  static hubtest::Slapd* slapd_;
  static hubtest::TestPki* pki_;
  static hubtest::SmtpServer* smtp_;
  hubtest::TempDir dir_{"smx"};
  void* lib_ = nullptr;
  Orvane orvane_ = nullptr;
};

hubtest::TempDir* Smx::pki_dir_ = nullptr;
hubtest::Slapd* Smx::slapd_ = nullptr;
hubtest::TestPki* Smx::pki_ = nullptr;
hubtest::SmtpServer* Smx::smtp_ = nullptr;

TEST_F(Smx, VersionEtConfiguration) {
  std::string rep, err;
  ASSERT_EQ(appel("<Version/>", rep, err), 0) << err;
  EXPECT_NE(rep.find("<Version>2.0.5</Version>"), std::string::npos) << rep;
  EXPECT_EQ(appel("<Version/><Autre/>", rep, err), -2);
  EXPECT_EQ(err, "Erreur lors de la lecture du noeud requete. fonction inconnue - Autre");
  // Error and trace files beside the library, named after it.
  EXPECT_NE(read_file(dir_ / "libsmx.err").find("fonction inconnue"), std::string::npos);
  EXPECT_NE(read_file(dir_ / "libsmx.dbg").find("DEBUT TRACE"), std::string::npos);
  EXPECT_NE(rep.find("<ResultatVersion>"), std::string::npos);
  std::string trop;
  for (int i = 0; i < 51; ++i) trop += "<Emetteur><Numero>x</Numero></Emetteur>";
  config("127.0.0.1:1", trop);
  EXPECT_EQ(appel("<Version/>", rep, err), -1);
  EXPECT_NE(err.find("limit\xe9 \xe0 50. Nombre acutel : 51"), std::string::npos) << err;
  fs::remove(dir_ / "paramgene.xml");
  EXPECT_EQ(appel("<Version/>", rep, err), -1);
  EXPECT_EQ(err.rfind("Erreur de lecture de la configuration - ", 0), 0u) << err;
}

TEST_F(Smx, FichiersB2Invalides) {
  struct Cas {
    std::string contenu;
    const char* libelle;
  };
  const std::string bon = b2();
  std::string sans9 = bon;
  sans9[256] = '8';
  const Cas cas[] = {
      {bon.substr(0, 256), "Fichier B2 Invalide (taille non modulo de 128 ou inferieure \xe0 257 octets)"},
      {bon.substr(0, 300), "Fichier B2 Invalide (taille non modulo de 128 ou inferieure \xe0 257 octets)"},
      {sans9, "Fichier B2 Invalide (Type 1 ou Type 9 absent)"},
      {b2(0), "Fichier B2 Invalide (Nombre de FSE egal \xe0 0)"},
  };
  std::string rep, err;
  for (const Cas& c : cas) {
    write_file(dir_ / "f.b2", c.contenu);
    ASSERT_EQ(appel("<Envoi><Fichier>" + (dir_ / "f.b2").string() + "</Fichier></Envoi>", rep, err), 0) << err;
    EXPECT_NE(rep.find("<CodeRetour>41</CodeRetour>"), std::string::npos) << rep;
    EXPECT_NE(rep.find(std::string("<Libelle>") + c.libelle + "</Libelle>"), std::string::npos) << rep;
  }
  // Not a B2 file: the emitter, the subject and the address are required.
  ASSERT_EQ(appel("<Envoi><LimitationB2>NON</LimitationB2></Envoi>"
                  "<Envoi><LimitationB2>NON</LimitationB2><Emetteur>123</Emetteur></Envoi>"
                  "<Envoi><LimitationB2>NON</LimitationB2><Emetteur>" + EMETTEUR + "</Emetteur></Envoi>",
                  rep, err),
            0);
  EXPECT_NE(rep.find("<CodeRetour>42</CodeRetour>"), std::string::npos) << rep;
  EXPECT_NE(rep.find("Emetteur invalide"), std::string::npos);
  EXPECT_NE(rep.find("<Libelle>l'objet (Objet) est obligatoire</Libelle>"), std::string::npos);
}

// A valid B2 file (384 bytes) sent compressed, not encrypted: the subject
// and the address come from its first record.
TEST_F(Smx, EnvoiB2Compresse) {
  write_file(dir_ / "f.b2", b2(3));
  std::string rep, err;
  const size_t avant = smtp_->messages().size();
  ASSERT_EQ(appel("<Envoi><Fichier>" + (dir_ / "f.b2").string() + "</Fichier><Cryptage>NON</Cryptage></Envoi>", rep,
                  err),
            0)
      << err;
  ASSERT_NE(rep.find("<CodeRetour>0</CodeRetour>"), std::string::npos) << rep;
  ASSERT_TRUE(smtp_->wait_messages(avant + 1));
  const hubtest::SmtpServer::Message m = smtp_->messages().back();
  EXPECT_NE(m.envelope.find("01751@751.01.sante.test"), std::string::npos) << m.envelope;
  EXPECT_NE(m.data.find("Subject: FH100000/" + EMETTEUR + "/"), std::string::npos) << m.data;
  EXPECT_NE(m.data.find("/00003\r\n"), std::string::npos);
  EXPECT_NE(m.data.find("Content-Description: FH/B2/Z"), std::string::npos);
  EXPECT_NE(m.data.find("X-Gzip; name=\"smime.gzip\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "f.b2.gz"));

  // An emitter that the configuration does not know.
  config("127.0.0.1:1", "<Emetteur><Numero>99999999999999</Numero><Type>IR</Type></Emetteur>");
  ASSERT_EQ(appel("<Envoi><Fichier>" + (dir_ / "f.b2").string() + "</Fichier><Cryptage>NON</Cryptage></Envoi>", rep,
                  err),
            0);
  EXPECT_NE(rep.find("Impossible de trouver l'emetteur specifie dans le fichier de configuration"), std::string::npos);
}

// A server gone without a reply once the whole text left may have taken the
// message: the answer says so, so that it is not simply sent again.
TEST_F(Smx, EnvoiSansReponseAuTexte) {
  write_file(dir_ / "f.b2", b2(3));
  hubtest::ScriptServer muet(hubtest::smtp_parti_sans_reponse);
  config("127.0.0.1:1", "", "", "ou=ac-classe-6,o=sante,c=fr", "", muet.port());
  std::string rep, err;
  appel("<Envoi><Fichier>" + (dir_ / "f.b2").string() + "</Fichier><Cryptage>NON</Cryptage></Envoi>", rep, err);
  EXPECT_NE(rep.find("<CodeRetour>23</CodeRetour>"), std::string::npos) << rep;
  EXPECT_NE(rep.find("le message a pu etre remis"), std::string::npos) << rep;
  muet.join();
}

// Encrypted for the fund's certificate taken from LDAP after its status
// check (chain, dates, revocation list); openssl opens the mail. The file
// it is saved in is made for it: a name taken (here by a link to nowhere)
// is passed over, never written through.
TEST_F(Smx, EnvoiChiffreAvecCertificatLdap) {
  write_file(dir_ / "f.b2", b2(1));
  fs::create_symlink(dir_ / "ailleurs", dir_ / "certs" / "certif0000.cer");
  std::string rep, err;
  const size_t avant = smtp_->messages().size();
  ASSERT_EQ(appel("<Envoi><Fichier>" + (dir_ / "f.b2").string() + "</Fichier></Envoi>", rep, err), 0) << err;
  ASSERT_NE(rep.find("<CodeRetour>0</CodeRetour>"), std::string::npos) << rep;
  EXPECT_TRUE(fs::exists(dir_ / "revok.crl"));
  ASSERT_TRUE(smtp_->wait_messages(avant + 1));
  write_file(dir_ / "mail.eml", smtp_->messages().back().data);
  std::string entite;
  ASSERT_EQ(hubtest::run("openssl cms -decrypt -in '" + (dir_ / "mail.eml").string() + "' -recip '" +
                             pki("caisse.pem") + "' -inkey '" + pki("caisse.key") + "'",
                         &entite),
            0);
  EXPECT_NE(entite.find("Content-Description: FH/B2/Z"), std::string::npos) << entite;
  // The certificate fetched is now the fund's entry in the local directory.
  const std::string annuaire = read_file(dir_ / "annuaire.xml");
  EXPECT_NE(annuaire.find("<EMail>01751@751.01.sante.test</EMail>"), std::string::npos) << annuaire;
  EXPECT_FALSE(fs::exists(dir_ / "ailleurs"));

  // Revoked or expired certificates are never used.
  for (const char* dest : {"revoquee@cpam.test", "perimee@cpam.test"}) {
    ASSERT_EQ(appel("<Envoi><Fichier>" + (dir_ / "f.b2").string() + "</Fichier><Objet>FH/" + EMETTEUR +
                        "/x/00001</Objet><EMailDest>" + dest + "</EMailDest></Envoi>",
                    rep, err),
              0);
    EXPECT_NE(rep.find("<CodeRetour>16</CodeRetour>"), std::string::npos) << rep;
    EXPECT_NE(rep.find(std::string("Aucun certificat n'a pu etre trouve pour ") + dest), std::string::npos) << rep;
  }
  EXPECT_NE(rep.find("est perime."), std::string::npos);
}

TEST_F(Smx, LireCrlUneFoisParDelai) {
  std::string rep, err;
  ASSERT_EQ(appel("<LireCRL/>", rep, err), 0) << err;
  EXPECT_NE(rep.find("<CodeRetour>0</CodeRetour>"), std::string::npos) << rep;
  EXPECT_EQ(read_file(dir_ / "revok.crl"), read_file(pki("inter.crl.der")));
  EXPECT_NE(read_file(dir_ / "paramgene.xml").find("<DateDernierRevok>"), std::string::npos);
  fs::remove(dir_ / "revok.crl");
  ASSERT_EQ(appel("<LireCRL/>", rep, err), 0);
  EXPECT_FALSE(fs::exists(dir_ / "revok.crl"));
  // A date far enough in the past: fetched again.
  config("127.0.0.1:1", "", "20000101");
  ASSERT_EQ(appel("<LireCRL/>", rep, err), 0);
  EXPECT_TRUE(fs::exists(dir_ / "revok.crl"));
}

// A revocation list counts only once its issuer's key verified it. One in
// the authority's name that another key signed (openssl ca's, revoking
// nothing) is neither taken from LDAP nor used from revok.crl: a revoked
// certificate never passes for a valid one.
TEST_F(Smx, ListeDeRevocationFalsifieeRefusee) {
  std::string rep, err;
  ASSERT_EQ(appel("<LireCRL/>", rep, err), 0) << err;
  ASSERT_NE(rep.find("<CodeRetour>0</CodeRetour>"), std::string::npos) << rep;
  config("127.0.0.1:1", "", "", "ou=ac-faux,o=sante,c=fr");
  ASSERT_EQ(appel("<LireCRL/>", rep, err), 0) << err;
  EXPECT_NE(rep.find("<CodeRetour>-1</CodeRetour>"), std::string::npos) << rep;
  EXPECT_NE(rep.find("<Libelle>La liste de revocation n'est pas signee par son emetteur /C=FR/O=Sante Test/CN=AC Sante"
                     "</Libelle>"),
            std::string::npos)
      << rep;
  // The list in use stays, nothing is left beside it, and the next call
  // tries again.
  EXPECT_EQ(read_file(dir_ / "revok.crl"), read_file(pki("inter.crl.der")));
  EXPECT_FALSE(fs::exists(dir_ / "revok.crl.recue"));
  EXPECT_EQ(read_file(dir_ / "paramgene.xml").find("<DateDernierRevok>"), std::string::npos);

  // The forged list found in place of revok.crl (refreshed today, so not
  // fetched again): the revoked certificate is not used, nor is any other
  // of that issuer, since their revocation cannot be known.
  char jour[16];
  const std::time_t t = std::time(nullptr);
  std::strftime(jour, sizeof jour, "%Y%m%d", std::localtime(&t));
  config("127.0.0.1:1", "", jour);
  fs::copy_file(pki("faux.crl.der"), dir_ / "revok.crl", fs::copy_options::overwrite_existing);
  write_file(dir_ / "f.b2", b2(1));
  auto envoi = [&](const std::string& dest) {
    EXPECT_EQ(appel("<Envoi><Fichier>" + (dir_ / "f.b2").string() + "</Fichier><Objet>FH/" + EMETTEUR +
                        "/x/00001</Objet><EMailDest>" + dest + "</EMailDest></Envoi>",
                    rep, err),
              0)
        << err;
  };
  for (const char* dest : {"revoquee@cpam.test", "01751@751.01.sante.test"}) {
    SCOPED_TRACE(dest);
    envoi(dest);
    EXPECT_NE(rep.find("<CodeRetour>16</CodeRetour>"), std::string::npos) << rep;
    EXPECT_NE(rep.find("ne peut pas etre verifiee"), std::string::npos) << rep;
  }
  EXPECT_EQ(read_file(dir_ / "annuaire.xml").find("revoquee@cpam.test"), std::string::npos);
  // With the authority's own list the revoked certificate is named so.
  fs::copy_file(pki("inter.crl.der"), dir_ / "revok.crl", fs::copy_options::overwrite_existing);
  envoi("revoquee@cpam.test");
  EXPECT_NE(rep.find("est revoque."), std::string::npos) << rep;
}

TEST_F(Smx, RecupCertifEtReception) {
  std::string rep, err;
  ASSERT_EQ(appel("<RecupCertif><Caisse>01751@751.01.sante.test</Caisse></RecupCertif><RecupCertif/>", rep, err), 0) << err;
  EXPECT_NE(rep.find("<Libelle>Certificat recupere avec succes</Libelle>"), std::string::npos) << rep;
  EXPECT_NE(rep.find("<Libelle>Le champ 'Caisse' est obligatoire</Libelle>"), std::string::npos);

  hubtest::Dovecot dovecot(*pki_);
  config("127.0.0.1:" + std::to_string(dovecot.pop3_port()));
  std::string gz;
  ASSERT_EQ(GZ_compresse(b2(2), gz), 0);
  write_file(dir_ / "g", gz);
  std::string b64;
  hubtest::run("openssl base64 -in '" + (dir_ / "g").string() + "'", &b64);
  dovecot.deliver("From: Caisse <caisse@cpam.test>\nTo: ps@medecin.test\nSubject: retour B2\nMIME-Version: 1.0\n"
                  "Content-Type: application/EDI-consent\nContent-Description: FSE/B2/Z\n"
                  "Content-Transfer-Encoding: base64\n\n" + b64);
  ASSERT_EQ(appel("<Reception/>", rep, err), 0) << err;
  EXPECT_NE(rep.find("<Nature>FSE</Nature>"), std::string::npos) << rep;
  EXPECT_NE(rep.find("<AdresseMailEmet>caisse@cpam.test</AdresseMailEmet>"), std::string::npos);
  std::vector<fs::path> stock;
  for (const auto& e : fs::directory_iterator(dir_ / "stock")) stock.push_back(e.path());
  ASSERT_EQ(stock.size(), 1u);
  EXPECT_EQ(read_file(stock[0]), b2(2));
  // Without SuppressionMessage the message stays; "oui" deletes it.
  ASSERT_EQ(appel("<Reception><SuppressionMessage>oui</SuppressionMessage></Reception>", rep, err), 0);
  EXPECT_NE(rep.find("<Nature>FSE</Nature>"), std::string::npos) << rep;
  ASSERT_EQ(appel("<Reception/>", rep, err), 0);
  EXPECT_NE(rep.find("<Libelle>Aucun mail a traiter</Libelle>"), std::string::npos) << rep;
}

// The reception's limits from its configuration: a gzip bomb and a header
// flood (mails laid out by Python's email package) are refused each with
// its code, and the sound B2 mail after them is stored.
TEST_F(Smx, ReceptionBornee) {
  hubtest::Dovecot dovecot(*pki_);
  config("127.0.0.1:" + std::to_string(dovecot.pop3_port()), "", "", "ou=ac-classe-6,o=sante,c=fr",
         "<TailleMaxDezipMo>1</TailleMaxDezipMo><LignesMaxEntete>100</LignesMaxEntete>");
  write_file(dir_ / "b2", b2(2));
  ASSERT_EQ(hubtest::run("python3 '" + (hubtest::source_dir() / "tests/fixtures/mail/mails_fse_bornes.py").string() +
                         "' '" + dir_.str() + "'"),
            0);
  for (const char* n : {"1", "2", "3"}) dovecot.deliver(read_file(dir_ / n));
  std::string rep, err;
  appel("<Reception/>", rep, err);
  EXPECT_NE(rep.find("Fichier impossible a dezipper (plus de 1048576 octets decompresse)"), std::string::npos) << rep;
  EXPECT_NE(rep.find("Erreur lecture En-Tete mail"), std::string::npos) << rep;
  std::vector<fs::path> stock;
  for (const auto& e : fs::directory_iterator(dir_ / "stock")) stock.push_back(e.path());
  ASSERT_EQ(stock.size(), 1u) << rep;
  EXPECT_EQ(read_file(stock[0]), b2(2));
}

// A certificate mail enters the local directory only when its signature
// checks out with its certificate, that certificate is valid up to a known
// authority and it is the sender's own: another holder under the same
// authority (the fund caisse's certificate, in nouvelle's name) records
// nothing. A certificate file's name taken (here by a link to nowhere) is
// passed over, never written through.
TEST_F(Smx, MailDeCertificat) {
  hubtest::Dovecot dovecot(*pki_);
  config("127.0.0.1:" + std::to_string(dovecot.pop3_port()));
  fs::create_symlink(dir_ / "ailleurs", dir_ / "certs" / "certif0000.cer");
  write_file(dir_ / "entite.txt", "Content-Type: text/plain\r\nContent-Description: NOUVEAU/B2\r\n\r\ncertificat\r\n");
  ASSERT_EQ(hubtest::run("cd '" + dir_.str() + "' && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=faux"
                         " -keyout faux.key -out faux.pem -addext keyUsage=keyEncipherment"
                         " -addext extendedKeyUsage=emailProtection >/dev/null 2>&1"),
            0);
  auto mail = [&](const std::string& cert, const std::string& cle, const std::string& de) {
    std::string b64;
    EXPECT_EQ(hubtest::run("cd '" + dir_.str() + "' && openssl cms -sign -nodetach -binary -outform DER -in entite.txt"
                           " -signer '" + cert + "' -inkey '" + cle + "' | openssl base64", &b64),
              0);
    return "From: " + de + "\nTo: ps@medecin.test\nSubject: certificat\nIn-Reply-To: <envoi@x>\nMIME-Version: 1.0\n"
           "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=\"smime.p7m\"\n"
           "Content-Description: NOUVEAU/B2\nContent-Transfer-Encoding: base64\n\n" + b64;
  };
  dovecot.deliver(mail(pki("nouvelle.pem"), pki("nouvelle.key"), "nouvelle@cpam.test"));
  dovecot.deliver(mail(pki("caisse.pem"), pki("caisse.key"), "nouvelle@cpam.test"));
  dovecot.deliver(mail((dir_ / "faux.pem").string(), (dir_ / "faux.key").string(), "fausse@cpam.test"));
  std::string rep, err;
  // A call whose response cannot hold the mail's result leaves it on the
  // server and writes nothing.
  const std::string annuaire_avant = read_file(dir_ / "annuaire.xml");
  ASSERT_EQ(appel("<Reception/>", rep, err, 100), -1);
  EXPECT_EQ(read_file(dir_ / "annuaire.xml"), annuaire_avant);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "certs"), fs::directory_iterator()), 1);
  ASSERT_EQ(appel("<Reception/>", rep, err), 0) << err;
  EXPECT_NE(rep.find("<AdresseMailEmet>nouvelle@cpam.test</AdresseMailEmet>\n      <EnReponseA>&lt;envoi@x&gt;"
                     "</EnReponseA>\n      <DateMessage/>"),
            std::string::npos)
      << rep;
  EXPECT_EQ(hubtest::compte(rep, "<CodeRetour>29</CodeRetour>"), 2u) << rep;
  EXPECT_NE(rep.find("le certificat n'est pas celui de nouvelle@cpam.test"), std::string::npos) << rep;
  EXPECT_NE(rep.find("ne peut pas etre verifiee"), std::string::npos) << rep;
  const std::string annuaire = read_file(dir_ / "annuaire.xml");
  EXPECT_EQ(hubtest::compte(annuaire, "<EMail>nouvelle@cpam.test</EMail>"), 1u) << annuaire;
  EXPECT_EQ(annuaire.find("fausse@cpam.test"), std::string::npos);
  // The one recorded is nouvelle's own.
  const size_t f = annuaire.find("<FichierCertif>", annuaire.find("<EMail>nouvelle@cpam.test</EMail>"));
  ASSERT_NE(f, std::string::npos) << annuaire;
  const std::string fichier = annuaire.substr(f + 15, annuaire.find("</FichierCertif>", f) - f - 15);
  EXPECT_TRUE(read_file(fichier) == read_file(pki("nouvelle.der"))) << fichier;
  EXPECT_FALSE(fs::exists(dir_ / "ailleurs"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "certs" / "certif0000.cer"));
}

// Names another process takes in the same seconds are passed over: three
// receptions in a row each store their B2 file under a name of its own.
// A buffer that holds no result takes nothing (-1, the mails left); one
// that holds one takes one mail and leaves the next on the server for the
// next call. A mail whose parts cannot be read answers 27 and stays.
TEST_F(Smx, ReceptionNomsPropresEtReponseMesuree) {
  hubtest::Dovecot dovecot(*pki_);
  config("127.0.0.1:" + std::to_string(dovecot.pop3_port()));
  auto mail = [](const std::string& b2) {
    return "From: Caisse <caisse@cpam.test>\nTo: ps@medecin.test\nSubject: retour B2\nMIME-Version: 1.0\n"
           "Content-Type: application/EDI-consent\nContent-Description: FSE/B2\n\n" + b2;
  };
  std::vector<std::string> pris;
  const time_t maintenant = time(nullptr);
  for (int i = 0; i < 30; ++i) {
    const time_t t = maintenant + i;
    struct tm tm {};
    localtime_r(&t, &tm);
    char h[16];
    std::strftime(h, sizeof h, "%Y%m%d%H%M%S", &tm);
    pris.push_back((dir_ / "stock" / (std::string(h) + "_1_0")).string());
    write_file(pris.back(), "AUTRE");
  }
  const std::string oui = "<Reception><SuppressionMessage>oui</SuppressionMessage></Reception>";
  auto fichiers = [](const std::string& rep) {
    std::vector<std::string> v;
    for (size_t d = rep.find("<Fichier>"); d != std::string::npos; d = rep.find("<Fichier>", d + 1))
      v.push_back(rep.substr(d + 9, rep.find("</Fichier>", d) - d - 9));
    return v;
  };
  std::set<std::string> noms;
  std::string rep, err;
  for (int i = 1; i <= 3; ++i) {
    dovecot.deliver(mail(b2(i)));
    ASSERT_EQ(appel(oui, rep, err), 0) << err;
    const auto f = fichiers(rep);
    ASSERT_EQ(f.size(), 1u) << rep;
    EXPECT_EQ(read_file(f[0]), b2(i) + "\r\n");
    noms.insert(f[0]);
  }
  EXPECT_EQ(noms.size(), 3u);
  for (const std::string& f : pris) EXPECT_EQ(read_file(f), "AUTRE") << f;

  dovecot.deliver(mail(b2(4)));
  dovecot.deliver(mail(b2(5)));
  dovecot.deliver("From: Caisse <caisse@cpam.test>\nTo: ps@medecin.test\nSubject: sans frontiere\nMIME-Version: 1.0\n"
                  "Content-Type: multipart/mixed; boundary=\"b\"\n\n--c\nContent-Description: FSE/B2\n\n" + b2(6) +
                  "\n--c--\n");
  // The room of a response of one result: what a call without deletion
  // answers, cut after its first result.
  ASSERT_EQ(appel("<Reception/>", rep, err), 0) << err;
  const std::string fin = "</ResultatReception>";
  const size_t un = rep.find(fin) + fin.size() + std::string("\n  </Reponse>\n</Orvane>\n").size() + 1;
  for (const std::string& f : fichiers(rep)) std::filesystem::remove(f);
  EXPECT_EQ(appel(oui, rep, err, 100), -1);
  EXPECT_NE(err.find("Longueur du buffer insuffisante"), std::string::npos) << err;
  for (int i = 4; i <= 5; ++i) {
    ASSERT_EQ(appel(oui, rep, err, static_cast<int>(un) + 20), 0) << err;
    const auto f = fichiers(rep);
    ASSERT_EQ(f.size(), 1u) << rep;
    EXPECT_EQ(read_file(f[0]), b2(i) + "\r\n");
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(appel(oui, rep, err), 0) << err;
    EXPECT_NE(rep.find("<CodeRetour>27</CodeRetour>"), std::string::npos) << rep;
  }
}

// A caller killed after its reception deleted a mail but before the server
// confirmed the end of the session (a relay holds QUIT; the server deletes
// only then) leaves the mail on the server. The next call knows it from the
// record made before the deletion, answers 35, stores nothing again and
// deletes it. A mail received without deletion is not recorded: the next
// call takes it again, as before. Two mails of one body without Message-ID
// sent at two times are two mails.
TEST_F(Smx, AppelantTueAvantQuit) {
  hubtest::Dovecot dovecot(*pki_);
  config("127.0.0.1:" + std::to_string(dovecot.pop3_port()));
  dovecot.deliver("From: Caisse <caisse@cpam.test>\nTo: ps@medecin.test\nSubject: retour B2\nMessage-ID: <r1@cpam.test>\n"
                  "MIME-Version: 1.0\nContent-Type: application/EDI-consent\nContent-Description: FSE/B2\n\n" +
                  b2(7));
  auto stock = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "stock")) ++n;
    return n;
  };
  std::string rep, err;
  ASSERT_EQ(appel("<Reception/>", rep, err), 0) << err;
  EXPECT_NE(rep.find("<Nature>FSE</Nature>"), std::string::npos) << rep;
  EXPECT_EQ(stock(), 1u);
  // The caller is forked before the relay starts its threads, and waits
  // for the word to call.
  int mot[2];
  ASSERT_EQ(pipe(mot), 0);
  const pid_t appelant = fork();
  ASSERT_GE(appelant, 0);
  if (appelant == 0) {
    char c;
    if (read(mot[0], &c, 1) == 1) {
      std::string r, e;
      appel("<Reception><SuppressionMessage>oui</SuppressionMessage></Reception>", r, e);
    }
    _exit(0);
  }
  close(mot[0]);
  {
    hubtest::RelaisTcp relais(dovecot.pop3_port(), "QUIT", hubtest::RelaisTcp::Mode::retient);
    config("127.0.0.1:" + std::to_string(relais.port()));
    EXPECT_EQ(write(mot[1], "x", 1), 1);
    close(mot[1]);
    const bool tenu = relais.attend(60000);
    kill(appelant, SIGKILL);
    waitpid(appelant, nullptr, 0);
    ASSERT_TRUE(tenu);
  }
  EXPECT_EQ(stock(), 2u);
  config("127.0.0.1:" + std::to_string(dovecot.pop3_port()));
  ASSERT_EQ(appel("<Reception><SuppressionMessage>oui</SuppressionMessage></Reception>", rep, err), 0) << err;
  EXPECT_NE(rep.find("<CodeRetour>35</CodeRetour>"), std::string::npos) << rep;
  EXPECT_NE(rep.find(" : il n'est pas stocke de nouveau</Libelle>"), std::string::npos) << rep;
  EXPECT_EQ(stock(), 2u);
  ASSERT_EQ(appel("<Reception/>", rep, err), 0) << err;
  EXPECT_NE(rep.find("<Libelle>Aucun mail a traiter</Libelle>"), std::string::npos) << rep;

  for (const char* heure : {"10:00:00", "10:05:00"})
    dovecot.deliver("From: Caisse <caisse@cpam.test>\nTo: ps@medecin.test\nSubject: retour B2\nDate: Mon, 14 Dec 2026 " +
                    std::string(heure) + " +0100\nMIME-Version: 1.0\nContent-Type: application/EDI-consent\n"
                    "Content-Description: FSE/B2\n\n" + b2(8));
  ASSERT_EQ(appel("<Reception><SuppressionMessage>oui</SuppressionMessage></Reception>", rep, err), 0) << err;
  EXPECT_EQ(rep.find("<CodeRetour>35</CodeRetour>"), std::string::npos) << rep;
  EXPECT_EQ(stock(), 4u);
}

}  // namespace
