// The card signature of cardsignax: its base64 codec against coreutils'
// base64, and signatures through bankfront.so and zqet5.so with the
// virtual card, in the process and through the command.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cardsignax.h"
#include "carte_virtuelle.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

std::string sans_cr(std::string s) {
  std::string r;
  for (char c : s)
    if (c != '\r') r += c;
  return r;
}

// Bytes 0..255 repeated, n of them.
std::string octets(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>((i * 7 + 3) & 0xff);
  return s;
}

TEST(CodecCardsignax, LinesOf76CharactersEachEndedByCrLfAsCoreutilsWraps) {
  hubtest::TempDir d("caxb64");
  for (std::size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 100u, 114u, 1000u}) {
    SCOPED_TRACE(n);
    const std::string brut = octets(n);
    hubtest::write_file(d / "brut", brut);
    std::string attendu;
    ASSERT_EQ(hubtest::run("base64 -w 76 '" + (d / "brut").string() + "'", &attendu), 0);
    const std::string texte = CAX_encode_base64(brut);
    EXPECT_EQ(sans_cr(texte), attendu);
    EXPECT_EQ(hubtest::compte(texte, "\r\n"), hubtest::compte(attendu, "\n"));
    EXPECT_EQ(CAX_decode_base64(texte), brut);
  }
  // 100 bytes: 136 characters on two lines.
  const std::string t = CAX_encode_base64(octets(100));
  ASSERT_EQ(t.size(), 136u + 4u);
  EXPECT_EQ(t.substr(76, 2), "\r\n");
  EXPECT_EQ(t.substr(138), "\r\n");
}

TEST(CodecCardsignax, DecodingSkipsLineEndsAndStopsAtTheFirstOtherCharacter) {
  const std::string brut = octets(200);
  std::string une_ligne;
  ASSERT_EQ(hubtest::run("printf '%s' '" + std::string("ABCDEFGH") + "' | base64 -w 0", &une_ligne), 0);
  EXPECT_EQ(CAX_decode_base64("QUJD\r\nREVG\nR0g="), "ABCDEFGH");
  EXPECT_EQ(CAX_decode_base64(une_ligne), "ABCDEFGH");
  // A blank ends the document; an incomplete byte is dropped.
  EXPECT_EQ(CAX_decode_base64("QUJD REVG"), "ABC");
  EXPECT_EQ(CAX_decode_base64("QUJDRA"), "ABCD");
  EXPECT_EQ(CAX_decode_base64("QUJDR"), "ABC");
  EXPECT_EQ(CAX_decode_base64(CAX_encode_base64(brut)), brut);
}

class SignatureCardsignax : public ::testing::Test {
 protected:
  // pcscd's folder is made before TMPDIR changes.
  static void SetUpTestSuite() { carte_virtuelle::pcscd(); }
  void SetUp() override {
    // The temporary files go to a folder of the test's own.
    setenv("TMPDIR", tmp_.str().c_str(), 1);
    ProprietesCardsignax& p = controle_.proprietes;
    p.TypeInit = 2;
    p.TypeLecteur = 1;
    p.NomPort = carte_virtuelle::LECTEUR;
    p.ForFicDis = 2;
    p.TypFicEt5 = "VIREMENT";
    p.NomFicCom = "REMISE";
    p.LgArt = 1000;
    p.IdClient = "CLIENT0001";
    p.IdBanque = "BANQUE0001";
    p.TypSce = 1;
    p.TypChi = 1;
    p.ToSignB64 = CAX_encode_base64(DOCUMENT);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    // No temporary file stays behind.
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
  }
  static inline const std::string DOCUMENT = "PREMIER ENREGISTREMENT\nSECOND ENREGISTREMENT\n";
  hubtest::TempDir tmp_{"caxtmp"};
  Cardsignax controle_;
};

TEST_F(SignatureCardsignax, RefusedInputsOnlySetTheStatus) {
  ProprietesCardsignax& p = controle_.proprietes;
  struct Cas {
    const char* nom;
    std::string port;
    int16_t longueur;
    std::string code;
    std::string status;
  };
  const Cas cas[] = {
      {"code", p.NomPort, 1000, "", "Veuillez sp\xe9" "cifier le code porteur de votre carte a puce."},
      {"port", "", 1000, "1234", "Le nom du port lecteur n'est pas sp\xe9" "cifi\xe9."},
      {"longueur", p.NomPort, 0, "1234",
       "La longueur d\x92" "enregistrement du fichier doit \xea" "tre sup\xe9rieure \xe0 0."},
      {"longueur negative", p.NomPort, -5, "1234",
       "La longueur d\x92" "enregistrement du fichier doit \xea" "tre sup\xe9rieure \xe0 0."},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    p.NomPort = c.port;
    p.LgArt = c.longueur;
    p.ErrorMessage = "avant";
    EXPECT_EQ(controle_.signe(c.code), EvenementCardsignax::aucun);
    EXPECT_EQ(controle_.status(), c.status);
    EXPECT_EQ(p.ErrorMessage, "avant");
  }
}

TEST_F(SignatureCardsignax, FirstThenSecondSignatureWithTheCard) {
  carte_virtuelle::Vicc carte;
  ASSERT_TRUE(carte.presente()) << carte.journal();
  ProprietesCardsignax& p = controle_.proprietes;
  // The default state is a first signature.
  ASSERT_EQ(p.SigEtatSig, -1);
  ASSERT_EQ(controle_.signe(carte_virtuelle::CODE_PORTEUR), EvenementCardsignax::document_pret)
      << controle_.status();
  EXPECT_EQ(controle_.status(), "Signature effectu\xe9" "e avec succ\xe8s");
  EXPECT_EQ(controle_.version(), "2.2 (1.3)");
  for (std::size_t i = 0; i + 2 < p.SignedDocument.size(); i += 78) {
    const std::size_t fin = p.SignedDocument.find("\r\n", i);
    ASSERT_NE(fin, std::string::npos);
    EXPECT_LE(fin - i, 76u);
  }
  const std::string premiere = CAX_decode_base64(p.SignedDocument);
  ASSERT_GT(premiere.size(), 1520u);
  EXPECT_EQ(premiere.substr(0, 16), "KESTRIN ET5 V2.1");
  EXPECT_EQ(premiere[19], 1);

  // The second signature takes the signed document back.
  p.ToSignB64 = p.SignedDocument;
  p.SigEtatSig = 2;
  ASSERT_EQ(controle_.signe(carte_virtuelle::CODE_PORTEUR), EvenementCardsignax::document_pret)
      << controle_.status();
  const std::string deuxieme = CAX_decode_base64(p.SignedDocument);
  EXPECT_EQ(deuxieme.substr(0, 16), "KESTRIN ET5 V2.1");
  EXPECT_EQ(deuxieme[19], 2);
  EXPECT_EQ(deuxieme.size(), premiere.size());
}

TEST_F(SignatureCardsignax, FailuresFireTheErrorWithTheCollectedTexts) {
  carte_virtuelle::Vicc carte;
  ASSERT_TRUE(carte.presente()) << carte.journal();
  ProprietesCardsignax& p = controle_.proprietes;
  p.SignedDocument = "ancien";

  // No document: the noted error, the reader being opened and closed.
  p.ToSignB64.clear();
  ASSERT_EQ(controle_.signe(carte_virtuelle::CODE_PORTEUR), EvenementCardsignax::erreur);
  EXPECT_EQ(p.ErrorMessage, "Erreur lors du rapatriement du fichier sur le poste client.");

  // A wrong cardholder code: the line library's reader text (last: right
  // after a refused code the virtual reader may not take the card again at
  // once).
  p.ToSignB64 = CAX_encode_base64(DOCUMENT);
  ASSERT_EQ(controle_.signe("9999"), EvenementCardsignax::erreur);
  EXPECT_NE(p.ErrorMessage.find("Code porteur errone"), std::string::npos) << p.ErrorMessage;
  EXPECT_EQ(controle_.status(), p.ErrorMessage);
  EXPECT_EQ(p.SignedDocument, "ancien");
}

TEST_F(SignatureCardsignax, TheCommandReadsTheCodeFromADescriptorAndWritesTheSignedDocument) {
  carte_virtuelle::Vicc carte;
  ASSERT_TRUE(carte.presente()) << carte.journal();
  const hubtest::TempDir d("caxcmd");
  hubtest::write_file(d / "document.b64", controle_.proprietes.ToSignB64);
  hubtest::write_file(d / "code", carte_virtuelle::CODE_PORTEUR + "\n");
  const std::string options = std::string(" --NomPort='") + carte_virtuelle::LECTEUR +
                              "' --TypeLecteur=1 --ForFicDis=2 --TypFicEt5=VIREMENT --NomFicCom=REMISE "
                              "--LgArt=1000 --IdClient=CLIENT0001 --IdBanque=BANQUE0001 --TypSce=1 --TypChi=1";
  const std::string lance = "TMPDIR='" + tmp_.str() + "' " + CARDSIGNAX + options + " --code-fd=3 3<'" +
                            (d / "code").string() + "'";
  std::string sortie;
  ASSERT_EQ(hubtest::run(lance + " '" + (d / "document.b64").string() + "' 2>'" + (d / "status").string() + "'",
                         &sortie),
            0)
      << hubtest::read_file(d / "status");
  EXPECT_EQ(hubtest::read_file(d / "status"), "Signature effectu\xe9" "e avec succ\xe8s\n");
  // coreutils decodes what the command wrote.
  hubtest::write_file(d / "signe.b64", sortie);
  std::string signe;
  ASSERT_EQ(hubtest::run("tr -d '\\r' < '" + (d / "signe.b64").string() + "' | base64 -d", &signe), 0);
  EXPECT_EQ(signe.substr(0, 16), "KESTRIN ET5 V2.1");

  // Standard input, a wrong code: exit 1 with the reader's text.
  hubtest::write_file(d / "code", "9999\n");
  sortie.clear();
  EXPECT_EQ(hubtest::run(lance + " < '" + (d / "document.b64").string() + "' 2>'" + (d / "status").string() + "'",
                         &sortie),
            1);
  EXPECT_EQ(sortie, "");
  EXPECT_NE(hubtest::read_file(d / "status").find("Code porteur errone"), std::string::npos);

  // An empty code from the descriptor: refused, nothing signed.
  hubtest::write_file(d / "code", "\n");
  EXPECT_EQ(hubtest::run(lance + " < '" + (d / "document.b64").string() + "' 2>/dev/null", &sortie), 2);
  // Unknown option, a number out of range.
  EXPECT_EQ(hubtest::run(std::string(CARDSIGNAX) + " --Inconnu=1 < /dev/null 2>/dev/null"), 64);
  EXPECT_EQ(hubtest::run(std::string(CARDSIGNAX) + " --LgArt=70000 < /dev/null 2>/dev/null"), 64);
}

TEST(CommandeCardsignax, HelpExitsZeroInTheTerminalsCharacterSet) {
  std::string sortie;
  for (const char* option : {" --help", " -h"}) {
    EXPECT_EQ(hubtest::run(std::string(CARDSIGNAX) + option, &sortie), 0) << option;
    EXPECT_NE(sortie.find("Usage : cardsignax"), std::string::npos) << option;
  }
  EXPECT_NE(sortie.find("d\xe9" "faut"), std::string::npos);
  // On a UTF-8 terminal (a pseudo-terminal from script): UTF-8.
  EXPECT_EQ(hubtest::run("LC_ALL=C.UTF-8 script -qec \"" + std::string(CARDSIGNAX) + " --help\" /dev/null", &sortie), 0);
  EXPECT_NE(sortie.find("d\xc3\xa9" "faut"), std::string::npos) << sortie;
}

}  // namespace
