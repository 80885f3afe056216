// The front-end driver: its coding, parameter file, frames and file
// services, then whole transfers against a front end written in Python
// from the serial protocol (pair_frontal.py) on a socat pty pair.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frontal_interne.h"
#include "paire_pty.h"
#include "serie.h"
#include "testsupport.h"
#include "zqpesitfrontal.h"

namespace fs = std::filesystem;

namespace {

std::string octets(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s += static_cast<char>(c);
  return s;
}

TEST(FrontalCodage, CompressionFollowsTheFirstRuleThatFits) {
  struct Cas {
    std::string clair, code;
  } cas[] = {
      {"aaab  ", octets({0x83, 'a', 0x01, 'b', 0x42})},
      {"12345", octets({0xC3, 0x12, 0x34, 0x5F})},
      {"11", octets({0x82, '1'})},
      {"ab12c", octets({0x05, 'a', 'b', '1', '2', 'c'})},
      {"x1234", octets({0x01, 'x', 0xC2, 0x12, 0x34})},
      {std::string(65, ' '), octets({0x7F, 0x42})},
      {"", ""},
  };
  for (const Cas& c : cas) {
    EXPECT_EQ(pesf_comprime(c.clair), c.code) << c.clair;
    std::string d;
    ASSERT_TRUE(pesf_decomprime(c.code, d)) << c.clair;
    EXPECT_EQ(d, c.clair);
  }
  std::string grand;
  for (int i = 0; i < 5000; ++i) grand += static_cast<char>((i * 7919) % 13 < 5 ? ' ' : '0' + i % 11);
  std::string retour;
  ASSERT_TRUE(pesf_decomprime(pesf_comprime(grand), retour));
  EXPECT_EQ(retour, grand);
}

TEST(FrontalCodage, InvalidCodesAreRefused) {
  std::string d;
  for (const std::string& codes :
       {octets({0x00}), octets({0x40}), octets({0x80}), octets({0xC0}), octets({0x03, 'a'}),
        octets({0x82}), octets({0xC2, 0x12}), octets({0xC1, 0xA1}), octets({0xC2, 0x1F, 0x23})})
    EXPECT_FALSE(pesf_decomprime(codes, d)) << testing::PrintToString(codes);
}

TEST(FrontalParametres, DefaultsRangesAndIgnoredItems) {
  hubtest::TempDir dir("pesfparam");
  const fs::path p = dir.path() / "param";
  ReglagesFrontal r;
  EXPECT_EQ(pesf_lit_parametres((dir.path() / "absent").string(), r), 12);
  hubtest::write_file(p, "texte libre [PORTSER=COM3] [INCONNU=1] [=x] [SANS] [NBREPET=]\n"
                         "[CARENVOI=300][TESTDSR=N][ENVOICR=O][DISQUE=/srv/fe]");
  ASSERT_EQ(pesf_lit_parametres(p.string(), r), 0);
  EXPECT_EQ(r.port, "COM3");
  EXPECT_EQ(r.vitesse, 9600);
  EXPECT_EQ(r.repetitions, 10);
  EXPECT_EQ(r.car_envoi, 0);
  EXPECT_FALSE(r.test_dsr);
  EXPECT_TRUE(r.envoi_cr);
  EXPECT_TRUE(r.securite);
  EXPECT_EQ(r.disque, "/srv/fe");
  for (const char* faux : {"[NBBITS=9]", "[NBBITS=4]", "[PARITE=X]", "[NBSTOP=3]", "[LGMAXINF=4097]",
                           "[SECURIT=1]", "[NBREPET=32768]", "[VITESSE=-1]", "[TESTDSR=ON]",
                           "[TPRECEP=abc]"}) {
    hubtest::write_file(p, faux);
    EXPECT_EQ(pesf_lit_parametres(p.string(), r), 5) << faux;
  }
}

TEST(FrontalFichiers, NamesStayInsideTheDiskDirectory) {
  for (const char* refuse : {"/etc/passwd", "../x", "a/../../x", "a/..", "..", "\\etc\\passwd",
                             "C:\\x", "a\\..\\..\\x", ""})
    EXPECT_EQ(pesf_chemin_confine("/srv/fe", refuse), "") << refuse;
  EXPECT_EQ(pesf_chemin_confine("/srv/fe", "a/b.dat"), "/srv/fe/a/b.dat");
  EXPECT_EQ(pesf_chemin_confine("/srv/fe/", "x..y"), "/srv/fe/x..y");
  EXPECT_EQ(pesf_chemin_confine("", "x"), "./x");
  EXPECT_EQ(pesf_chemin_confine("/srv/fe", std::string("a\0b", 3)), "");
  EXPECT_EQ(pesf_chemin_confine("/srv/fe", "a\nb"), "");
  // A link in the disk directory that leads out of it is not followed.
  hubtest::TempDir d("frontal");
  fs::create_directories(d / "disque" / "in");
  fs::create_directory_symlink(d.path(), d / "disque" / "dehors");
  fs::create_directory_symlink(d / "disque" / "in", d / "disque" / "dedans");
  EXPECT_EQ(pesf_chemin_confine((d / "disque").string(), "dehors\\x.dat"), "");
  EXPECT_EQ(pesf_chemin_confine((d / "disque").string(), "dedans\\x.dat"), (d / "disque" / "dedans/x.dat").string());
  EXPECT_EQ(pesf_nom_frontal("/srv/fe", "/srv/fe/in/x.dat"), "in/x.dat");
  EXPECT_EQ(pesf_nom_frontal("/srv/fe", "/srv/other/x.dat"), "/srv/other/x.dat");
}

// Frames read from bytes given in advance.
int lit(const std::string& flux, const ReglagesFrontal& r, Trame& t) {
  size_t pos = 0;
  return pesf_lit_trame(
      [&](char* b, int n, int) {
        const size_t k = std::min(static_cast<size_t>(n), flux.size() - pos);
        std::memcpy(b, flux.data() + pos, k);
        pos += k;
        return static_cast<int>(k);
      },
      r, t);
}

TEST(FrontalTrames, FramesAreCheckedBeforeUse) {
  ReglagesFrontal r;
  const std::string bonne = pesf_trame('R', 3, octets({0x0F, 0xA0}), true);
  EXPECT_EQ(bonne, octets({'R', 3, 0, 2, 0x0F, 0xA0, ('R' + 3 + 2 + 0x0F + 0xA0) & 0xFF}));
  Trame t;
  ASSERT_EQ(lit(bonne, r, t), TRAME_OK);
  EXPECT_EQ(t.lettre, 'R');
  EXPECT_EQ(t.poignee, 3);
  EXPECT_EQ(t.donnees, octets({0x0F, 0xA0}));
  std::string fausse = bonne;
  fausse.back() = static_cast<char>(fausse.back() + 1);
  std::string trop_long = pesf_trame('W', 1, std::string(17, 'a'), true);
  ReglagesFrontal court = r;
  court.lg_max = 16;
  EXPECT_EQ(lit(fausse, r, t), TRAME_MAUVAISE);
  EXPECT_EQ(lit(pesf_trame('Q', 1, "", true), r, t), TRAME_MAUVAISE);
  EXPECT_EQ(lit(pesf_trame('R', 0x81, "", true), r, t), TRAME_MAUVAISE);
  EXPECT_EQ(lit(bonne.substr(0, 5), r, t), TRAME_MAUVAISE);
  EXPECT_EQ(lit(trop_long, court, t), TRAME_MAUVAISE);
  EXPECT_EQ(lit(std::string(1, PESF_NAK), r, t), TRAME_NAK);
  EXPECT_EQ(lit("", r, t), TRAME_RIEN);
  // The extra byte after each frame, and frames without a sum.
  ReglagesFrontal extra = r;
  extra.car_envoi = 13;
  EXPECT_EQ(lit(bonne + "\r", extra, t), TRAME_OK);
  ReglagesFrontal sans = r;
  sans.securite = false;
  EXPECT_EQ(lit(pesf_trame('x', 0, octets({0}), false), sans, t), TRAME_OK);
  EXPECT_EQ(t.lettre, 'x');
}

class FrontalServices : public testing::Test {
 protected:
  void SetUp() override { r_.disque = dir_.str(); }
  void TearDown() override { pesf_ferme_tout(); }
  Trame sert(char lettre, int poignee, const std::string& d) {
    Trame q;
    q.lettre = lettre;
    q.poignee = static_cast<uint8_t>(poignee);
    q.donnees = d;
    return pesf_sert(r_, q);
  }
  static std::string rep(const Trame& t) { return std::string(1, t.lettre) + t.donnees; }
  hubtest::TempDir dir_{"pesfservices"};
  ReglagesFrontal r_;
};

TEST_F(FrontalServices, RequestsOutsideTheDiskOrTheCommandAreRefused) {
  hubtest::write_file(dir_.path() / "dedans", "x");
  const std::string e40 = octets({'e', 40}), e55 = octets({'e', 55});
  EXPECT_EQ(rep(sert('O', 1, "0L/etc/passwd")), e40);
  EXPECT_EQ(rep(sert('O', 1, "0L../dedans")), e40);
  EXPECT_EQ(rep(sert('O', 1, "0Esous/../../x")), e40);
  EXPECT_EQ(rep(sert('D', 1, "../x")), e40);
  EXPECT_EQ(rep(sert('A', 1, "/etc/passwd")), octets({'e', 42}));
  EXPECT_EQ(rep(sert('N', 1, "dedans\r../x")), e55);
  EXPECT_TRUE(fs::exists(dir_.path() / "dedans"));
  // "%": nothing but the configured command line.
  EXPECT_EQ(rep(sert('%', 0, "touch " + dir_.str() + "/fait")), e55);
  r_.commande = "touch " + dir_.str() + "/fait";
  EXPECT_EQ(rep(sert('%', 0, "rm -rf " + dir_.str())), e55);
  EXPECT_EQ(rep(sert('%', 0, r_.commande)), octets({'x', 0}));
  EXPECT_TRUE(fs::exists(dir_.path() / "fait"));
  EXPECT_EQ(rep(sert('%', 0, "")), octets({'x', 0}));
}

TEST_F(FrontalServices, HandlesConsoleAndFileServices) {
  EXPECT_EQ(rep(sert('R', 64, octets({0, 4}))), octets({'e', 0}));
  EXPECT_EQ(rep(sert('A', 70, "x")), octets({'e', 55}));
  EXPECT_EQ(rep(sert('C', 0, "")), octets({'e', 55}));
  EXPECT_EQ(rep(sert('O', 0, "1")), "o1");
  EXPECT_EQ(rep(sert('R', 0, octets({0, 4}))), octets({'e', 55}));
  EXPECT_EQ(rep(sert('W', 0, "HEAD" + octets({0x42}))), "w");
  EXPECT_EQ(rep(sert('W', 0, "HEAD" + octets({0x80}))), octets({'e', 55}));
  EXPECT_EQ(rep(sert('C', 0, "")), "c");
  EXPECT_EQ(rep(sert('B', 0, "quoi")), "b");
  EXPECT_EQ(rep(sert('F', 2, "abc")), "Fabc");

  EXPECT_EQ(rep(sert('O', 1, "1Mf.dat")), "o1");
  EXPECT_EQ(rep(sert('W', 1, octets({0x83, 'a', 0x01, 'b', 0x42}))), "w");
  EXPECT_EQ(rep(sert('W', 1, octets({0x00}))), octets({'e', 55}));
  EXPECT_EQ(rep(sert('S', 1, "0" + octets({1}))), "s" + octets({1}));
  EXPECT_EQ(rep(sert('R', 1, octets({0, 100}))), "r" + octets({0x82, 'a', 0x01, 'b', 0x42}));
  EXPECT_EQ(rep(sert('S', 1, "2" + octets({0}))), "s" + octets({6}));
  EXPECT_EQ(rep(sert('C', 1, "")), "c");
  EXPECT_EQ(rep(sert('C', 1, "")), octets({'e', 55}));
  EXPECT_EQ(hubtest::read_file(dir_.path() / "f.dat"), "aaab  ");
  EXPECT_EQ(rep(sert('A', 1, "f.dat")), "a");
  EXPECT_EQ(rep(sert('N', 1, "f.dat")), octets({'e', 55}));
  EXPECT_EQ(rep(sert('N', 1, "\rg.dat")), octets({'e', 55}));
  EXPECT_EQ(rep(sert('N', 1, "f.dat\rg.dat")), "n");
  EXPECT_EQ(rep(sert('D', 1, "g.dat")), "d");
  EXPECT_EQ(rep(sert('D', 1, "g.dat")), octets({'e', 40}));
  EXPECT_EQ(rep(sert('O', 2, "0Cneuf")), "o0");
  EXPECT_EQ(rep(sert('O', 3, "0Cneuf")), octets({'e', 40}));
}

TEST(FrontalRapport, StructureFaultsAndPesitCodes) {
  hubtest::TempDir dir("pesfrapport");
  const fs::path p = dir.path() / "r.log";
  auto ligne = [](const std::string& debut) { return debut + std::string(80 - debut.size(), ' ') + "\r\n"; };
  const std::string l1 = ligne("01-"), l2 = ligne("02-");
  const std::string emi = ligne("03-0000           Emi FICHIER1         RESULTAT1");
  const std::string rec1 = ligne("03-0000           Rec FICHIER1         RESULTAT1");
  const std::string rec2 = ligne("03-0000           Rec FICHIER2         RESULTAT2");
  struct Cas {
    std::string contenu;
    bool plusieurs;
    int code;
    std::string libelle;
  } cas[] = {
      {l1 + l2 + emi, false, 0, ""},
      {l1 + emi, false, 0, ""},
      {l1 + l2 + rec1 + rec2 + l1, true, 0, ""},
      {l1 + l2 + rec1 + rec2, true, 36, "Erreur de structure compte-rendu : ligne 03"},
      {"court\r\n", false, 34, "Erreur de structure compte-rendu : ligne 01"},
      {l1 + "court", false, 35, "Erreur de structure compte-rendu : ligne 02"},
      {l1 + l2 + "court", false, 36, "Erreur de structure compte-rendu : ligne 03"},
      {l1 + l2 + l1, false, 37, "Erreur de structure compte-rendu : ligne 03"},
      {l1 + l2 + ligne("03-0000           Xyz"), false, 38,
       "Erreur de structure compte-rendu : ligne 03 nok"},
      {l1 + l2 + ligne("03-0205           Emi refus du serveur"), false, 205,
       "Erreur Pesit - Emi refus du serveur"},
  };
  for (const Cas& c : cas) {
    hubtest::write_file(p, c.contenu);
    char resultat[ZQPESF_TAILLE_RESULTAT], noms[ZQPESF_TAILLE_NOMS] = {}, libelle[ZQPESF_TAILLE_LIBELLE] = {};
    EXPECT_EQ(pesf_lit_rapport(p.string(), c.plusieurs, resultat, noms, libelle), c.code) << c.contenu;
    const std::string attendu = c.libelle.empty() || c.code > 100 ? c.libelle : c.libelle + " - " + p.string();
    EXPECT_EQ(std::string(libelle), c.code == 0 ? "" : attendu);
    if (c.code != 0) continue;
    EXPECT_EQ(std::string(resultat), c.plusieurs ? "RESULTAT2" : "RESULTAT1");
    EXPECT_EQ(std::string(noms), c.plusieurs ? "FICHIER1FICHIER2" : "");
  }
  char libelle[ZQPESF_TAILLE_LIBELLE];
  EXPECT_EQ(pesf_lit_rapport((dir.path() / "absent").string(), false, nullptr, nullptr, libelle), 33);
  EXPECT_EQ(std::string(libelle), "Fichier compte-rendu non trouv\xE9 - " + (dir.path() / "absent").string());
}

// Whole transfers: the driver on one end of a pty pair, the Python front
// end on the other.
class FrontalTransfert : public testing::Test {
 protected:
  void SetUp() override {
    paire_ = std::make_unique<hubtest::PairePty>(dir_.path(), "FE", "PILOTE");
    ASSERT_TRUE(paire_->prete()) << paire_->journal();
    fs::create_directories(dir_.path() / "sortie");
    parametres();
    ZQPESF_init(param_.c_str(), 0, (dir_.path() / "travail").c_str());
  }
  void TearDown() override {
    if (pair_ > 0) {
      kill(pair_, SIGTERM);
      hubtest::attend_programme(pair_, 2000);
    }
  }
  void parametres(const std::string& plus = "") {
    hubtest::write_file(param_, "[PORTSER=" + paire_->b() + "][TESTDSR=N][TPRECEP=30][TPRECAR=10]"
                                "[NBREPET=4][DISQUE=" + dir_.str() + "]" + plus);
  }
  void lance(const std::string& config) {
    hubtest::write_file(dir_.path() / "config.json", config);
    hubtest::write_file(dir_.path() / "journal", "");
    pair_ = hubtest::lance_programme(
        "/usr/bin/python3",
        {PAIR_FRONTAL, paire_->a(), (dir_.path() / "config.json").string(),
         (dir_.path() / "journal").string()},
        dir_.path() / "pair.log");
    for (int i = 0; i < 500 && journal().find("PRET") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string journal() const { return hubtest::read_file(dir_.path() / "journal"); }
  int transfert(const std::string& sens, const std::string& plusieurs, const std::string& ficdat) {
    std::memset(resultat_, 0, sizeof resultat_);
    std::memset(noms_, 0, sizeof noms_);
    const int rc = ZQPESF_transfert(param_.c_str(), "0102030405", "175000001", "", "DEMANDEUR",
                                    "SERVEUR", "LOGON", "", "1", "4096", "ID", "[LIBRE=1]\r\n",
                                    sens.c_str(), plusieurs.c_str(), ficdat.c_str(), "FICDEP", "120",
                                    "10", "O", "N", "A", "13", resultat_, noms_, libelle_);
    hubtest::attend_programme(pair_, 5000);
    pair_ = -1;
    return rc;
  }
  hubtest::TempDir dir_{"pesftransfert"};
  std::unique_ptr<hubtest::PairePty> paire_;
  std::string param_ = (dir_.path() / "frontal.par").string();
  pid_t pair_ = -1;
  char resultat_[ZQPESF_TAILLE_RESULTAT];
  char noms_[ZQPESF_TAILLE_NOMS];
  char libelle_[ZQPESF_TAILLE_LIBELLE];
};

TEST_F(FrontalTransfert, SendsAFileAndReturnsTheResultField) {
  std::string contenu;
  for (int i = 0; i < 300; ++i) contenu += "VIREMENT 000" + std::to_string(i * 37) + "      EUR  1200,00\r\n";
  contenu += std::string("\x00\xE9\xFF\x01", 4);
  hubtest::write_file(dir_.path() / "envoi.dat", contenu);
  lance(R"({"sortie": ")" + (dir_.path() / "sortie").string() + R"(", "nak": true, "somme_fausse": 3})");
  ASSERT_EQ(transfert("E", "N", (dir_.path() / "envoi.dat").string()), 0) << libelle_ << journal();
  EXPECT_STREQ(resultat_, "RESenvoi.");
  EXPECT_EQ(hubtest::read_file(dir_.path() / "sortie" / "FICDEP"), contenu);
  const std::string j = journal();
  EXPECT_NE(j.find("COMMANDE % 63 PESITD travail.scn"), std::string::npos) << j;
  EXPECT_NE(j.find("SCENARIO [FICLOG=travail.log]|[SIGNAL=N]|[NBRETRY=1]|[NUMTEL=0102030405]|"
                   "[NUMX25=175000001]|[DONX25=]|[IDDEM=DEMANDEUR]|[IDSERV=SERVEUR]|[LOGON1=LOGON]|"
                   "[LOGON2=]|[TYPSIT=1]|[TAILMX=4096]|[IDENT=ID]|[LIBRE=1]|[SENS=E]|"
                   "[FICDAT=envoi.dat]|[IDFIC=FICDEP]|[LGART=120]|[TAILFIC=10]|[COMP=O]|[TRANSC=N]|"
                   "[TYPDON=A]|[MODDIS=O]|[SEPARAT=13]|"),
            std::string::npos)
      << j;
  // The driver asked again for the frame with the wrong sum and for the
  // answer the front end asked again.
  EXPECT_NE(j.find("NAK RECU"), std::string::npos) << j;
  EXPECT_NE(j.find("NAK ENVOYE"), std::string::npos) << j;
  EXPECT_NE(j.find("FIN"), std::string::npos) << j;
}

TEST_F(FrontalTransfert, ReceivesOneAndSeveralFiles) {
  lance(R"({"fichiers": [{"nom": "x", "contenu": "LIGNE 1   1234567\r\nAAAAAB\r\n"}]})");
  ASSERT_EQ(transfert("R", "N", (dir_.path() / "recu.dat").string()), 0) << libelle_ << journal();
  EXPECT_EQ(hubtest::read_file(dir_.path() / "recu.dat"), "LIGNE 1   1234567\r\nAAAAAB\r\n");
  EXPECT_STREQ(resultat_, "RESrecu.d");

  // The files of several take names of the call's own: a file of the same
  // name in the directory (another call's, not stored yet) stays as it is.
  hubtest::write_file(dir_.path() / "RELEVE01", "autre appel");
  lance(R"({"fichiers": [{"nom": "RELEVE01", "contenu": "un"}, {"nom": "RELEVE02", "contenu": "deux"}]})");
  ASSERT_EQ(transfert("R", "O", ""), 0) << libelle_ << journal();
  EXPECT_STREQ(noms_, "RELEVE01RELEVE02");
  EXPECT_EQ(hubtest::read_file(dir_.path() / "travail-RELEVE01"), "un");
  EXPECT_EQ(hubtest::read_file(dir_.path() / "travail-RELEVE02"), "deux");
  EXPECT_EQ(hubtest::read_file(dir_.path() / "RELEVE01"), "autre appel");
  EXPECT_FALSE(fs::exists(dir_.path() / "RELEVE02"));
  // The report read again, as by a caller that stopped before it knew.
  char noms[ZQPESF_TAILLE_NOMS] = "x";
  EXPECT_EQ(ZQPESF_lit_rapport((dir_.path() / "travail").c_str(), "O", resultat_, noms, libelle_), 0);
  EXPECT_STREQ(noms, "RELEVE01RELEVE02");
  EXPECT_NE(journal().find("[FICDAT=********]"), std::string::npos) << journal();
}

// A front end busy longer than the driver's wait between two of its
// requests: the driver sends its last answer again meanwhile; the front end
// drops the answers it did not ask for, and the transfer ends well.
TEST_F(FrontalTransfert, AnswersRepeatedWhileTheFrontEndIsBusyAreDropped) {
  parametres("[TPRECEP=3][NBREPET=20]");
  const fs::path go = dir_.path() / "go";
  lance(R"({"fichiers": [{"nom": "x", "contenu": "LIGNE 1"}], "attend": ")" + go.string() + R"("})");
  std::thread plus_tard([&] {
    for (int i = 0; i < 500 && journal().find("ATTEND") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // three waits of the driver
    hubtest::write_file(go, "");
  });
  const int rc = transfert("R", "N", (dir_.path() / "recu.dat").string());
  plus_tard.join();
  ASSERT_EQ(rc, 0) << libelle_ << journal();
  EXPECT_EQ(hubtest::read_file(dir_.path() / "recu.dat"), "LIGNE 1");
  EXPECT_NE(journal().find("REPETITION IGNOREE"), std::string::npos) << journal();
}

TEST_F(FrontalTransfert, EscapesAndOtherCommandsAreRefused) {
  lance(R"({"fichiers": [], "extra": [["O", 5, "0E../evade"], ["O", 6, "0L/etc/passwd"],
          ["%", 0, "rm -rf /"], ["R", 64, "\u0000\u0010"]]})");
  ASSERT_EQ(transfert("R", "N", (dir_.path() / "recu.dat").string()), 0) << libelle_ << journal();
  const std::string j = journal();
  EXPECT_NE(j.find("REPONSE e 5 28\n"), std::string::npos) << j;
  EXPECT_NE(j.find("REPONSE e 6 28\n"), std::string::npos) << j;
  EXPECT_NE(j.find("REPONSE e 0 37\n"), std::string::npos) << j;
  EXPECT_NE(j.find("REPONSE e 64 00\n"), std::string::npos) << j;
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evade"));
}

TEST_F(FrontalTransfert, FailuresOfTheLineAndOfTheReport) {
  // A PeSIT failure in the report.
  lance(R"({"fichiers": [{"nom": "x", "contenu": "z"}], "code_pesit": 205})");
  EXPECT_EQ(transfert("R", "N", (dir_.path() / "recu.dat").string()), 205);
  EXPECT_EQ(std::string(libelle_).rfind("Erreur Pesit - Rec recu.dat", 0), 0u) << libelle_;
  EXPECT_EQ(ZQPESF_lit_rapport((dir_.path() / "travail").c_str(), "N", resultat_, noms_, libelle_), 205);
  EXPECT_EQ(ZQPESF_lit_rapport((dir_.path() / "absent").c_str(), "N", resultat_, noms_, libelle_), 33);
  // A field out of range stops before the port is opened.
  parametres("[NBBITS=9][PORTSER=/nonexistent/port]");
  EXPECT_EQ(transfert("R", "N", "x"), 5);
  EXPECT_STREQ(libelle_, "Pilote frontal, Err valeur de champ");
  EXPECT_TRUE(fs::exists(dir_.path() / "travail.scn"));
  parametres("[PORTSER=/nonexistent/port]");
  EXPECT_EQ(transfert("R", "N", "x"), 22);
  // A front end that never answers: every sending goes unanswered, then 24.
  parametres("[TPRECEP=5][NBREPET=2]");
  lance(R"({"muet": true})");
  EXPECT_EQ(transfert("R", "N", "x"), 24);
  EXPECT_STREQ(libelle_, "Pilote frontal, Err lecture port");
}

}  // namespace
