// hlthtest as a user runs it: a name and folder of its own with its .cnf,
// request and response files named from the folder it is started in, the
// library talking to aiosmtpd and dovecot.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "mailservers.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using hubtest::read_file;
using hubtest::write_file;

// Runs the hlthtest program as a child process and checks its exit status, its printed text and
// the files it leaves. One set of certificates, one SMTP server and one POP3 server are started
// for the whole suite and held in static pointers, so sent messages can pile up from test to test.
// Each test gets new folders under dossier_, which SetUp fills with the program link, its settings
// and the mail configuration. A test then calls lance, sometimes several times in the same
// folders, and compares the text it returns with what reponse() reads back.
class Hlthtest : public ::testing::Test {
 protected:
  // The certificates must exist before the servers, which are built from them; a failing script
  // stops the set-up here, before a server starts.
  static void SetUpTestSuite() {
    pki_dir_ = new hubtest::TempDir("hlthtestpki");
    if (hubtest::run("bash '" + std::string(HPRIM_PKI_SCRIPT) + "' '" + pki_dir_->str() + "' >/dev/null 2>&1") != 0)
      throw std::runtime_error("pki_hprim.sh");
    pki_ = new hubtest::TestPki();
    smtp_ = new hubtest::SmtpServer(*pki_);
    dovecot_ = new hubtest::Dovecot(*pki_);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: both servers were given *pki_, and the certificate folder goes
    // last.
    delete dovecot_;
    delete smtp_;
    delete pki_;
    delete pki_dir_;
  }
  static std::string pki(const std::string& n) { return (pki_dir_->path() / n).string(); }

  void SetUp() override {
    for (const fs::path& d : {bin_, travail_, log_, cwd_}) fs::create_directories(d);
    // The program is started through this link, so that it has a hlthtest.cnf of the test's own
    // beside it. The name textes.txt must match FicLocalisation below.
    fs::create_symlink(HLTHTEST, bin_ / "hlthtest");
    fs::create_symlink(hubtest::bin_dir() / "localisation-fr.txt", bin_ / "textes.txt");
    write_file(bin_ / "hlthtest.cnf", "[General]\nFicLocalisation=textes.txt\nRepLog=" + log_.string() +
                                          "\nRepTmp=" + travail_.string() + "\n");
    // Identity a of the HPRIM network in the working folder.
    fs::create_directories(travail_ / "recus");
    // The ports are asked of the running servers, so the file is written anew for each test.
    // RepStock must name the recus folder made just above.
    write_file(travail_ / "paramgene.xml",
               "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Configuration><Messagerie><EMailReply>a@hprim.test"
               "</EMailReply><NomReply>a</NomReply><SMTP>127.0.0.1:" + std::to_string(smtp_->port()) +
                   "</SMTP><POP3>127.0.0.1:" + std::to_string(dovecot_->pop3_port()) + "</POP3><Login>" +
                   hubtest::Dovecot::user() + "</Login><MotPasse>" + hubtest::Dovecot::password() +
                   "</MotPasse><LoginESMTP>" + hubtest::SmtpServer::user() + "</LoginESMTP><PwdESMTP>" +
                   hubtest::SmtpServer::password() +
                   "</PwdESMTP></Messagerie><Defaut><Message><Objet>HNET.1/MSG/#unique</Objet></Message></Defaut>"
                   "<TypeMsg><Nature>AUTRE</Nature><RepStock>" + (travail_ / "recus").string() +
                   "</RepStock></TypeMsg></Configuration>");
    fs::copy_file(pki("certificat-a.hcr"), travail_ / "certificat.hcr");
  }

  // Runs hlthtest from cwd_ with the request text; its output.
  int lance(const std::string& requete, std::string& sortie, const std::string& arguments = "requete.xml reponse.xml") {
    // The cd takes place in the child shell, so the test's own current folder does not move, and
    // && keeps the program from starting when it fails. With 2>&1 the error output lands in sortie
    // too: an exact comparison also proves that nothing unexpected was written there.
    write_file(cwd_ / "requete.xml", requete);
    sortie.clear();
    return hubtest::run("cd '" + cwd_.string() + "' && '" + (bin_ / "hlthtest").string() + "' " + arguments +
                            " 2>&1",
                        &sortie);
  }
  std::string reponse() { return read_file(cwd_ / "reponse.xml"); }
  static std::string demande(const std::string& requetes) {
    return "<Demande><Requete>" + requetes + "</Requete></Demande>";
  }
  // Two StockeCertificat requests, the identity with its key and the authority without one: a full
  // success gives two zero return codes, the 2u counted by the tests.
  static std::string stocke_identite() {
    return "<StockeCertificat><NomFichierCertificat>" + pki("a.pem") + "</NomFichierCertificat><NomFichierClePrivee>" +
           pki("a.key") + "</NomFichierClePrivee><MotPasseCle>mdp-a</MotPasseCle></StockeCertificat>"
           "<StockeCertificat><EMail>autorite</EMail><NomFichierCertificat>" + pki("ca.pem") +
           "</NomFichierCertificat></StockeCertificat>";
  }

  static hubtest::TempDir* pki_dir_;
  static hubtest::TestPki* pki_;
  static hubtest::SmtpServer* smtp_;
  static hubtest::Dovecot* dovecot_;
  hubtest::TempDir dossier_{"hlthtest"};
  // These are initialised from dossier_, which must stay declared before them.
  fs::path bin_ = dossier_ / "bin", travail_ = dossier_ / "travail", log_ = dossier_ / "log", cwd_ = dossier_ / "cwd";
};

hubtest::TempDir* Hlthtest::pki_dir_ = nullptr;
hubtest::TestPki* Hlthtest::pki_ = nullptr;
hubtest::SmtpServer* Hlthtest::smtp_ = nullptr;
hubtest::Dovecot* Hlthtest::dovecot_ = nullptr;

// The literal is cut after \xe9 because a hex escape swallows the hex digits that follow: with c
// or e next, it would be read as one larger number. \xe8s needs no cut, since s is not a hex
// digit.
const std::string SUCCES = "\n\nRequete ex\xe9" "cut\xe9" "e avec succ\xe8s\n\n";

TEST_F(Hlthtest, RequestsRunThroughTheMailServersAndTheResponseIsWritten) {
  std::string sortie;
  // Old content, so that a response left untouched could not pass for a new one.
  write_file(cwd_ / "reponse.xml", "ancienne");
  ASSERT_EQ(lance(demande(stocke_identite()), sortie), 0) << sortie;
  EXPECT_EQ(sortie, SUCCES);
  EXPECT_EQ(hubtest::compte(reponse(), "<CodeRetour>0</CodeRetour>"), 2u) << reponse();
  // The frame's markers are gone.
  EXPECT_FALSE(fs::exists(travail_ / "hlthtest.run"));
  EXPECT_FALSE(fs::exists(travail_ / "hlthtest.stp"));

  // The own certificate by SMTP, then read back from the POP3 box.
  const std::size_t n = smtp_->messages().size();
  ASSERT_EQ(lance(demande("<EnvoiCertificat><EMailDest>a@hprim.test</EMailDest></EnvoiCertificat>"), sortie), 0)
      << sortie;
  EXPECT_EQ(sortie, SUCCES);
  EXPECT_NE(reponse().find("<CodeRetour>0</CodeRetour>"), std::string::npos) << reponse();
  // The server is shared by the suite, so the new message is at index n, not 0; it must have
  // arrived before it is read.
  ASSERT_TRUE(smtp_->wait_messages(n + 1));
  EXPECT_NE(smtp_->messages()[n].envelope.find("to a@hprim.test"), std::string::npos);
  // The test itself carries the sent message to the mailbox, where the Reception request then
  // finds it.
  dovecot_->deliver(smtp_->messages()[n].data);
  ASSERT_EQ(lance(demande("<Reception/>"), sortie), 0) << sortie;
  EXPECT_NE(reponse().find("<ResultatReceptionCertificat>"), std::string::npos) << reponse();
}

// The exit status is 0 here too: cycle returns according to the stop marker, not to the library's
// result.
TEST_F(Hlthtest, AnErrorAfterAHandledRequestWritesTheResponseAndBothMessages) {
  std::string sortie;
  // An unknown request after the certificates were stored.
  ASSERT_EQ(lance(demande(stocke_identite() + "<Inconnue/>"), sortie),
            0)
      << sortie;
  const std::string attendu =
      "\n\nUne erreur s'est produite durant le traitement de la requete, mais la r\xe9ponse a pu \xea" "tre g\xe9n\xe9r\xe9"
      "e\n\nErreur : ";
  // rfind with position 0 tests for a prefix. Being an ASSERT, it also guarantees the length that
  // the substr below relies on.
  ASSERT_EQ(sortie.rfind(attendu, 0), 0u) << sortie;
  EXPECT_NE(sortie.find("Inconnue"), std::string::npos) << sortie;
  EXPECT_EQ(sortie.substr(sortie.size() - 2), "\n\n");
  EXPECT_EQ(hubtest::compte(reponse(), "<CodeRetour>0</CodeRetour>"), 2u) << reponse();
}

TEST_F(Hlthtest, ANothingHandledRequestWritesNoResponse) {
  std::string sortie;
  // init removes this file before the library runs, and a result of -1 opens no new one, hence its
  // absence at the end.
  write_file(cwd_ / "reponse.xml", "ancienne");
  ASSERT_EQ(lance("pas du XML", sortie), 0) << sortie;
  EXPECT_EQ(sortie.rfind("\n\nErreur : ", 0), 0u) << sortie;
  // Longer than the fixed text around it, so the library did supply a message.
  EXPECT_GT(sortie.size(), std::string("\n\nErreur : \n\n").size());
  EXPECT_FALSE(fs::exists(cwd_ / "reponse.xml"));
}

// With one file name argc is 2, so init returns -1, which the shell reports as 255 (the low 8
// bits).
TEST_F(Hlthtest, OneArgumentPrintsTheUsageAndWritesNothing) {
  std::string sortie;
  EXPECT_EQ(lance(demande(stocke_identite()), sortie, "requete.xml"), 255);
  EXPECT_EQ(sortie, "Usage : hlthtest <fic_requete> <fic_reponse>");
  EXPECT_FALSE(fs::exists(cwd_ / "reponse.xml"));
  EXPECT_FALSE(fs::exists(travail_ / "bnk"));
  EXPECT_FALSE(fs::exists(travail_ / "hlthtest.run"));
  // read_file also returns an empty string for an absent file, so both cases pass.
  EXPECT_EQ(read_file(log_ / "hlthtest.err"), "");
}

}  // namespace
