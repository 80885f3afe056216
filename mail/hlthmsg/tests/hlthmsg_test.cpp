// hlthmsg: the XML entry, its configuration and the local directory with
// the certificate bank (StockeCertificat); xmllint checks every response.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hlthmsg.h"
#include "pki.h"
#include "testsupport.h"

namespace {

using hubtest::read_file;
using hubtest::write_file;

const char* CONFIG =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Configuration><Messagerie><EMailReply>moi@hprim.test"
    "</EMailReply><NomReply>Labo</NomReply><SMTP>127.0.0.1:1</SMTP><POP3>127.0.0.1:1</POP3></Messagerie>"
    "<Defaut/></Configuration>";

class Hlthmsg : public ::testing::Test {
 protected:
  void SetUp() override {
    ancien_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    write_file("paramgene.xml", CONFIG);
  }
  void TearDown() override { std::filesystem::current_path(ancien_); }

  // Runs a request; the response is checked by xmllint when not empty.
  int appel(const std::string& requetes, std::string& reponse, std::string& erreur, int taille = 16384) {
    std::vector<char> buf(static_cast<size_t>(taille > 0 ? taille : 1), 'x');
    char err[HLTHMSG_TAILLE_ERREUR] = "";
    const std::string req = "<Demande><Requete>" + requetes + "</Requete></Demande>";
    const int r = ::Hlthmsg(req.c_str(), buf.data(), taille, err);
    reponse = taille > 0 ? std::string(buf.data()) : "";
    erreur = err;
    if (!reponse.empty()) {
      write_file("rep.xml", reponse);
      EXPECT_EQ(hubtest::run("xmllint --noout rep.xml"), 0) << reponse;
    }
    return r;
  }
  static std::string stocke(const std::string& email, const std::string& crt, const std::string& cle = "",
                            const std::string& mdp = "") {
    std::string r = "<StockeCertificat>";
    if (!email.empty()) r += "<EMail>" + email + "</EMail>";
    r += "<NomFichierCertificat>" + crt + "</NomFichierCertificat>";
    if (!cle.empty()) r += "<NomFichierClePrivee>" + cle + "</NomFichierClePrivee><MotPasseCle>" + mdp + "</MotPasseCle>";
    return r + "</StockeCertificat>";
  }

  hubtest::TempDir dir_{"hlthmsg"};
  std::filesystem::path ancien_;
};

TEST_F(Hlthmsg, EntreeEtConfiguration) {
  std::string rep, err;
  EXPECT_EQ(appel("", rep, err, 1023), -1);
  EXPECT_EQ(err, "Buffer reponse trop petit : Taille minimale requise 1024");
  char buf[1024];
  char e[HLTHMSG_TAILLE_ERREUR];
  EXPECT_EQ(::Hlthmsg(nullptr, buf, sizeof buf, e), -1);
  EXPECT_EQ(std::string(e).rfind("pointeur sur zone requete a NULL", 0), 0u);
  EXPECT_EQ(::Hlthmsg("<a/>", nullptr, 2048, e), -1);

  EXPECT_EQ(appel("<Autre/>", rep, err), -1);
  EXPECT_EQ(err, "Erreur lors de la lecture du noeud requete. fonction inconnue : Autre");
  EXPECT_TRUE(rep.empty());
  EXPECT_EQ(appel("<Requete>", rep, err), -1);
  EXPECT_EQ(err.rfind("Erreur sur le parsing de la requete : ", 0), 0u) << err;

  struct Cas {
    const char* config;
    const char* debut;
  };
  const Cas cas[] = {
      {nullptr, "Erreur de lecture de la configuration : "},
      {"<Configuration><Defaut/></Configuration>",
       "Erreur de lecture de la configuration : Structure du fichier de configuration non conforme (noeud Messagerie"},
      {"<Configuration><Messagerie/></Configuration>",
       "Erreur de lecture de la configuration : Structure du fichier de configuration non conforme (noeud Defaut"},
      {"<Autre/>", "Erreur de lecture de la configuration : Le fichier de configuration n'a pas la bonne structure"},
  };
  for (const Cas& c : cas) {
    std::filesystem::remove("paramgene.xml");
    if (c.config != nullptr) write_file("paramgene.xml", c.config);
    EXPECT_EQ(appel(stocke("", "x"), rep, err), -1) << c.debut;
    EXPECT_EQ(err.rfind(c.debut, 0), 0u) << err;
  }
}

TEST_F(Hlthmsg, StockeCertificatEtAnnuaire) {
  std::string rep, err;
  const std::string signe = zqcltest::pki("signe.pem"), chiffre = zqcltest::pki("chiffre.pem");
  ASSERT_EQ(appel(stocke("", signe, zqcltest::pki("signe.enc.key"), "secret") + stocke("", signe) +
                      stocke("autre@hprim.test", chiffre),
                  rep, err),
            0)
      << err;
  EXPECT_EQ(hubtest::compte(rep, "<CodeRetour>0</CodeRetour>"), 3u) << rep;
  EXPECT_NE(rep.find("<Libelle>Certificat stocke pour moi@hprim.test</Libelle>"), std::string::npos);
  EXPECT_NE(rep.find("<Libelle>Certificat stocke pour autre@hprim.test</Libelle>"), std::string::npos);
  const std::string annuaire = read_file("annuaire.xml");
  // The same certificate stored twice is listed once.
  EXPECT_EQ(hubtest::compte(annuaire, "<Certif>"), 2u) << annuaire;
  EXPECT_EQ(hubtest::compte(annuaire, "<Cle>"), 1u);
  EXPECT_NE(annuaire.find("<Mdp>secret</Mdp>"), std::string::npos);
  EXPECT_NE(annuaire.find("<EMail>autre@hprim.test</EMail>"), std::string::npos);
  // The directory holds key passwords: it is readable by its owner only.
  struct stat st {};
  ASSERT_EQ(stat("annuaire.xml", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::is_directory("bnk"));

  write_file("vide.pem", "");
  ASSERT_EQ(appel(stocke("", "vide.pem") + stocke("", signe, "absente.key", "x"), rep, err), 0);
  EXPECT_NE(rep.find("<CodeRetour>14</CodeRetour>"), std::string::npos);
  EXPECT_NE(rep.find("<Libelle>Le fichier certificat n'existe pas ou est vide</Libelle>"), std::string::npos);
  EXPECT_NE(rep.find("<CodeRetour>15</CodeRetour>"), std::string::npos);
  write_file("pas-un-certificat.pem", "bonjour");
  ASSERT_EQ(appel(stocke("", "pas-un-certificat.pem"), rep, err), 0);
  EXPECT_NE(rep.find("<CodeRetour>18</CodeRetour>"), std::string::npos) << rep;
}

TEST_F(Hlthmsg, PlaceDesResultatsEtErreurApresUneRequete) {
  std::string rep, err;
  const std::string s = stocke("", zqcltest::pki("signe.pem"));
  // 2048 bytes: two results at most; the third request is not handled.
  EXPECT_EQ(appel(s + s + s, rep, err, 2048), 0) << err;
  EXPECT_EQ(hubtest::compte(rep, "<ResultatStockeCertificat>"), 2u) << rep;
  // An unknown request after a handled one: -2 and the response so far.
  EXPECT_EQ(appel(s + "<Inconnue/>", rep, err), -2);
  EXPECT_EQ(hubtest::compte(rep, "<ResultatStockeCertificat>"), 1u) << rep;
  EXPECT_EQ(err, "Erreur lors de la lecture du noeud requete. fonction inconnue : Inconnue");
  // A request missing its recipient answers with its code, no mail work.
  EXPECT_EQ(appel("<Envoi/><Envoi><EMailDest/></Envoi><EnvoiCertificat/>", rep, err), 0) << err;
  EXPECT_NE(rep.find("<CodeRetour>1</CodeRetour>\n      <Libelle>Aucun destinataire indique</Libelle>"),
            std::string::npos)
      << rep;
  EXPECT_NE(rep.find("<Libelle>Champs EMailDest vide</Libelle>"), std::string::npos);
  EXPECT_EQ(hubtest::compte(rep, "<ResultatEnvoiCertificat>"), 1u);
}

TEST_F(Hlthmsg, DixPiecesJointesRefusees) {
  write_file("piece.txt", "contenu");
  auto envoi = [](int n) {
    std::string r = "<Envoi><EMailDest>b@hprim.test</EMailDest><Signature>non</Signature><Chiffrement>N</Chiffrement>";
    for (int i = 0; i < n; ++i) r += "<Fichier><NomFichier>piece.txt</NomFichier></Fichier>";
    return r + "</Envoi>";
  };
  std::string rep, err;
  // Ten files: refused before any connection.
  ASSERT_EQ(appel(envoi(10), rep, err), 0) << err;
  EXPECT_NE(rep.find("<CodeRetour>13</CodeRetour>"), std::string::npos) << rep;
  EXPECT_NE(rep.find("Nombre maximum de pieces jointes atteint (10)"), std::string::npos);
  // Nine: built and sent unsecured (the configured server does not answer).
  ASSERT_EQ(appel(envoi(9), rep, err), 0) << err;
  EXPECT_NE(rep.find("<CodeRetour>8</CodeRetour>"), std::string::npos) << rep;
  EXPECT_FALSE(std::filesystem::exists("mail_emis.txt"));
  // A named file that is missing.
  ASSERT_EQ(appel("<Envoi><EMailDest>b@x</EMailDest><Fichier><NomFichier>absent</NomFichier></Fichier></Envoi>"
                  "<Envoi><EMailDest>b@x</EMailDest><Fichier/></Envoi>",
                  rep, err),
            0);
  EXPECT_NE(rep.find("<Libelle>Piece jointe absente ou vide</Libelle>"), std::string::npos) << rep;
  EXPECT_NE(rep.find("<Libelle>Piece jointe non indiquee</Libelle>"), std::string::npos);
}

}  // namespace
