// Sessions of the line client against a PeSIT peer written in Python from
// the standard (pair_pesit.py): over framed TCP, over verified TLS, and
// over a modem and X.25 PAD on a pseudo-terminal pair whose far end
// (pair_modem) relays the data to the peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bibliotheque.h"
#include "horodate.h"
#include "mailservers.h"
#include "modem.h"
#include "paire_pty.h"
#include "ras.h"
#include "serie.h"
#include "tcp.h"
#include "testsupport.h"
#include "trace.h"
#include "vavivov.h"
#include "vpn.h"
#include "zqet5.h"
#include "zqet5_interne.h"

namespace fs = std::filesystem;

namespace {

// One peer process: its port, its scenario and its journal.
struct Pair {
  fs::path dossier;
  hubtest::ChildProcess processus;
  int port = 0;

  Pair(const fs::path& d, std::vector<std::string> options) : dossier(d) {
    fs::create_directories(d);
    hubtest::write_file(d / "scenario", "{}");
    std::vector<std::string> argv = {"/usr/bin/python3", PAIR_PESIT, (d / "port").string(),
                                     (d / "scenario").string(), (d / "journal").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    processus = hubtest::ChildProcess(argv, d / "log");
    for (int i = 0; i < 1000 && !fs::exists(d / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = std::atoi(hubtest::read_file(d / "port").c_str());
  }
  void scenario(const std::string& json) {
    hubtest::write_file(dossier / "scenario", json);
    hubtest::write_file(dossier / "journal", "");
  }
  std::string journal() const { return hubtest::read_file(dossier / "journal"); }
};

std::unique_ptr<hubtest::TempDir> g_dossier;
std::unique_ptr<hubtest::TestPki> g_pki;
std::unique_ptr<Pair> g_tcp, g_tls, g_brut;

template <typename F>
F operation(const char* nom) {
  char erreur[256];
  return reinterpret_cast<F>(LIB_cherche_fonction(zqet5_table(), nom, "zqet5", erreur, sizeof erreur));
}

class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ReinitialiseLocalisation();
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
    g_dossier = std::make_unique<hubtest::TempDir>("zqet5");
    g_pki = std::make_unique<hubtest::TestPki>();
    g_tcp = std::make_unique<Pair>(g_dossier->path() / "tcp", std::vector<std::string>{});
    g_tls = std::make_unique<Pair>(
        g_dossier->path() / "tls",
        std::vector<std::string>{"--tls", g_pki->file("server.pem").string(),
                                 g_pki->file("server.key").string()});
    g_brut = std::make_unique<Pair>(g_dossier->path() / "brut", std::vector<std::string>{"--brut"});
  }
  static void TearDownTestSuite() {
    g_tcp.reset();
    g_tls.reset();
    g_brut.reset();
    g_pki.reset();
    g_dossier.reset();
  }
  void SetUp() override {
    ASSERT_GT(g_tcp->port, 0);
    ASSERT_GT(g_tls->port, 0);
    zqet5_reinitialise();
    TCP_raz();
    COM_reinitialise();
    acceleration(50);
  }
  void TearDown() override {
    zqet5_reinitialise();
    TCP_raz();
    COM_reinitialise();
    TPS_horloge_sur_sommeil(nullptr);
    TPS_horloge_reelle();
  }
  // The program clock runs this many times faster than real time, so that
  // the 1 s drains and 30 s waits cost little while the peer answers in
  // real time.
  void acceleration(int fois) {
    TPS_horloge_sommeil_instantane(true);
    TPS_horloge_sur_sommeil([this, fois](int64_t ms) {
      if (ms >= 500) sommeils_.push_back(ms);
      std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000 / fois));
    });
  }
  void tcp() { ASSERT_EQ(operation<ZQET5_param_pad_t>("ZQET5_param_pad")("", "", 0, 0, 0, 2, libelle_), 0); }
  int connecte_ip(int port, int crc, const char* demandeur = "DEMANDEU", const char* serveur = "SERVEUR",
                  const char* acces = "") {
    return operation<ZQET5_connecte_ip_t>("ZQET5_connecte_ip")(
        "127.0.0.1", port, "", "", "", "", "", "", "", "LOGON2", demandeur, serveur, acces, 4096, 4,
        2, crc, 1, libelle_);
  }
  int deconnecte() { return operation<ZQET5_deconnecte_t>("ZQET5_deconnecte")(libelle_); }
  void tls(const char* autorites) {
    ParamSsl p{};
    p.ssl = 1;
    p.verification = 1;
    p.autorites = ToStr(g_pki->file(autorites).c_str());
    operation<ZQET5_setSSLCon_t>("ZQET5_setSSLCon")(p);
    StrClear(&p.autorites);
  }
  char libelle_[ZQET5_TAILLE_LIBELLE] = {};
  std::vector<int64_t> sommeils_;
};

// Connections the peer accepted.
size_t connexions(const std::string& journal) { return hubtest::compte("\n" + journal, "\nCONNEXION\n"); }

// CONNECT of the plain profile with the settings of connecte_ip.
std::string connect_attendu(int crc) {
  std::string pi1 = crc != 0 ? "010101" : "";
  std::string corps = pi1 + "0308" + "44454D414E444555" + "0407" + "53455256455552" + "060102" +
                      "0703000402" + "160102" + "170101";
  char lg[8];
  std::snprintf(lg, sizeof lg, "%04X", static_cast<unsigned>(6 + corps.size() / 2));
  return std::string("FPDU ") + lg + "40200002" + corps + "\n";
}

TEST_F(Session, OpensAndReleasesOverFramedTcpWithEachFrameCheck) {
  tcp();
  for (int crc : {0, 1, 2}) {
    g_tcp->scenario("{\"controle\": " + std::to_string(crc) + "}");
    ASSERT_EQ(connecte_ip(g_tcp->port, crc), 0) << crc << " " << libelle_;
    EXPECT_STREQ(libelle_, "");
    EXPECT_EQ(zqet5().id_serveur, 5);
    EXPECT_EQ(zqet5().intervalle, 4);
    EXPECT_EQ(zqet5().fenetre, 2);
    EXPECT_EQ(zqet5().resync, 1);
    EXPECT_EQ(deconnecte(), 0);
    const std::string j = g_tcp->journal();
    // The pre-connection is one block of 24 bytes, each FPDU one block.
    EXPECT_NE(j.find("BLOC 24\nPRECONNEXION PESIT   DEMANDEULOGON2  \n"), std::string::npos) << j;
    EXPECT_NE(j.find(connect_attendu(crc)), std::string::npos) << crc << "\n" << j;
    EXPECT_NE(j.find("FPDU 000B402305020203000000\n"), std::string::npos) << j;
    EXPECT_EQ(j.find("CONTROLE KO"), std::string::npos) << j;
    EXPECT_FALSE(zqet5().connecte);
  }
  // Without a session nothing is sent.
  g_tcp->scenario("{}");
  EXPECT_EQ(deconnecte(), 0);
  EXPECT_EQ(g_tcp->journal(), "");
}

TEST_F(Session, OpensAndReleasesOverVerifiedTls) {
  tcp();
  tls("ca.pem");
  for (int crc : {0, 1, 2}) {
    g_tls->scenario("{\"controle\": " + std::to_string(crc) + "}");
    int64_t debut = TPS_monotone_ms();
    ASSERT_EQ(connecte_ip(g_tls->port, crc), 0) << crc << " " << libelle_;
    // No 2 bytes after ACK0: a second's wait at most, never the 30 s one.
    EXPECT_LT(TPS_monotone_ms() - debut, 6000);
    EXPECT_EQ(deconnecte(), 0);
    const std::string j = g_tls->journal();
    EXPECT_EQ(j.find("BLOC"), std::string::npos) << j;
    EXPECT_NE(j.find("PRECONNEXION PESIT   DEMANDEULOGON2  \n"), std::string::npos) << j;
    EXPECT_NE(j.find(connect_attendu(crc)), std::string::npos) << j;
    EXPECT_NE(j.find("FPDU 000B402305020203000000\n"), std::string::npos) << j;
    EXPECT_EQ(j.find("CONTROLE KO"), std::string::npos) << j;
  }
  // Two bytes after ACK0 are taken and dropped.
  g_tls->scenario("{\"apres_ack\": \"0000\"}");
  ASSERT_EQ(connecte_ip(g_tls->port, 0), 0) << libelle_;
  EXPECT_EQ(deconnecte(), 0);
}

TEST_F(Session, AServerCertificateThatDoesNotVerifyFailsAfterThreeAttempts) {
  tcp();
  tls("other-ca.pem");
  g_tls->scenario("{}");
  EXPECT_EQ(connecte_ip(g_tls->port, 0), 2580);
  // Said as a refused certificate with OpenSSL's reason, not as a line cut
  // nor a network incident; the code stays the call's.
  EXPECT_STREQ(libelle_,
               "Connexion - Appel : Certificat du serveur refuse (127.0.0.1 : unable to get "
               "local issuer certificate)");
  EXPECT_EQ(connexions(g_tls->journal()), 3u);
  EXPECT_EQ(sommeils_, (std::vector<int64_t>{1500, 1500}));
}

// A stop of the program asked while the server keeps silent (its
// connections wait in the kernel's queue, never answered): the wait gives
// up at once, the call says the stop, not a time-out nor a line cut, and
// no other attempt follows.
TEST_F(Session, AStopEndsTheWaitOnASilentServerAndSaysSo) {
  tcp();
  const int muet = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t la = sizeof a;
  ASSERT_EQ(bind(muet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(muet, 4), 0);
  ASSERT_EQ(getsockname(muet, reinterpret_cast<sockaddr*>(&a), &la), 0);
  int arret[2];
  ASSERT_EQ(pipe2(arret, O_CLOEXEC), 0);
  setenv("HUB_EVENEMENT_ARRET", (std::to_string(getpid()) + ":" + std::to_string(arret[0])).c_str(), 1);
  ASSERT_EQ(write(arret[1], "1", 1), 1);
  EXPECT_EQ(connecte_ip(ntohs(a.sin_port), 0), 2582);
  unsetenv("HUB_EVENEMENT_ARRET");
  close(arret[0]);
  close(arret[1]);
  close(muet);
  EXPECT_STREQ(libelle_, "Connexion - Appel : Attente abandonnee, arret du programme demande");
  EXPECT_TRUE(sommeils_.empty());
}

// A server that refuses the client certificate (openssl s_server -Verify):
// under TLS 1.2 its alert ends the handshake; under TLS 1.3 the handshake
// has returned and the alert is the first record read. Both name the
// refusal with its alert, never as a line cut or a network incident.
TEST_F(Session, AClientCertificateTheServerRefusesIsNamedUnderEachTlsVersion) {
  tcp();
  const std::string refus = " : Certificat client refuse par le serveur (127.0.0.1 : ";
  const struct {
    const char* version;
    bool certificat;  // false: none presented
    int code;
    std::string libelle;
  } cas[] = {
      {"-tls1_3", true, 2880, "Pr\xE9" "connexion - Recep" + refus + "tlsv1 alert unknown ca)"},
      {"-tls1_3", false, 2880, "Pr\xE9" "connexion - Recep" + refus + "tlsv13 alert certificate required)"},
      {"-tls1_2", true, 2580, "Connexion - Appel" + refus + "tlsv1 alert unknown ca)"},
  };
  for (const auto& k : cas) {
    SCOPED_TRACE(std::string(k.version) + (k.certificat ? " certificat" : " sans certificat"));
    // It trusts only the other CA, which signed nothing here.
    hubtest::TlsEchoServer serveur(g_pki->file("server.pem"), g_pki->file("server.key"),
                                   g_pki->file("other-ca.pem"), {"-verify_return_error", k.version});
    ParamSsl p{};
    p.ssl = 1;
    p.verification = 1;
    p.autorites = ToStr(g_pki->file("ca.pem").c_str());
    if (k.certificat) {
      p.certificat = ToStr(g_pki->file("client.pem").c_str());
      p.cle_privee = ToStr(g_pki->file("client.key").c_str());
      p.mot_de_passe = ToStr(hubtest::TestPki::client_pass());
    }
    operation<ZQET5_setSSLCon_t>("ZQET5_setSSLCon")(p);
    for (Str* t : {&p.autorites, &p.certificat, &p.cle_privee, &p.mot_de_passe}) StrClear(t);
    EXPECT_EQ(connecte_ip(serveur.port(), 0), k.code) << serveur.log();
    EXPECT_EQ(std::string(libelle_), k.libelle) << serveur.log();
    EXPECT_FALSE(zqet5().connecte);
    EXPECT_EQ(deconnecte(), 0);
  }
}

TEST_F(Session, EachBadAnswerGivesItsCodeAndText) {
  tcp();
  struct Cas {
    std::string scenario;
    int crc;
    int code;
    std::string libelle;
    bool abort;  // an ABORT reached the peer
  } cas[] = {
      {R"({"ack": "ascii"})", 0, 1001, "Pr\xE9" "connexion - Preconnect refusee - Erreur Autre (399)", false},
      {R"({"ack": "ACK1"})", 0, 1001, "Pr\xE9" "connexion - Preconnect refusee - Erreur Autre (399)", false},
      {R"({"ferme": 1})", 0, 2582,
       "Connexion - Appel : coupure liaison logique - Incident reseau (310)", false},
      {R"({"ack": "ferme"})", 0, 2880,
       "Pr\xE9" "connexion - Recep : coupure liaison physique - Incident reseau (310)", false},
      {R"({"connect": "refuse", "diagnostic": 301})", 0, 3004,
       "FPDU-CONNECT - F-Connect refusee - Identification demande inconnu (301)", false},
      {R"({"connect": "refuse", "diagnostic": 318, "pi29": "010401"})", 0, 3004,
       "FPDU-CONNECT - F-Connect refusee - PI obligatoire absent ou PI illicite (318) - PI 4 absent", false},
      {R"({"connect": "abort", "diagnostic": 316})", 0, 3001,
       "FPDU-CONNECT - Abort recu - Connexion rompue (Administrateur) (316)", false},
      {R"({"connect": "silence"})", 0, 2891,
       "FPDU-CONNECT - Recep : Tempo ecoulee - Echeance de la temporisation (317)", false},
      {R"({"connect": "coupe"})", 0, 2880,
       "FPDU-CONNECT - Recep : coupure liaison physique - Incident reseau (310)", false},
      {R"({"connect": "court"})", 0, 4901,
       "FPDU-CONNECT - Lgr entete fpdu recue nok - Erreur de protocole PeSIT distant (311) - "
       "LGR ENTETE FPDU RECUE NOK",
       true},
      {R"({"connect": "controle_faux", "controle": 2})", 2, 4902,
       "FPDU-CONNECT - CRC fpdu recue nok - Erreur de protocole PeSIT distant (311) - CRC FPDU RECUE NOK",
       true},
      {R"({"connect": "controle_faux", "controle": 1})", 1, 4902,
       "FPDU-CONNECT - CRC fpdu recue nok - Erreur de protocole PeSIT distant (311) - CRC FPDU RECUE NOK",
       true},
      {R"({"connect": "inconnu"})", 0, 4903,
       "FPDU-CONNECT - Fpdu recue inconnue : 4026 - Erreur de protocole PeSIT distant (311) - "
       "FPDU RECUE INCONNUE : 4026",
       true},
      {R"({"connect": "inattendu"})", 0, 4904,
       "FPDU-CONNECT - Fpdu recue inattendue : 4024 - Erreur de protocole PeSIT distant (311) - "
       "FPDU RECUE INATTENDUE : 4024",
       true},
      {R"({"connect": "pi_trop_long"})", 0, 4906,
       "FPDU-CONNECT - Pi incorrect - PI obligatoire absent ou PI illicite (318) - PI 6 incorrect", true},
      {R"({"connect": "sans_pi6"})", 0, 4905,
       "FPDU-CONNECT - Pi absent - PI obligatoire absent ou PI illicite (318) - PI 6 absent", true},
      {R"({"connect": "mauvais_id"})", 0, 4908,
       "FPDU-CONNECT - Erreur id serveur-demandeur : Identifiant demandeur nok - Erreur Autre (399) - "
       "ERREUR ID SERVEUR-DEMANDEUR : IDENTIFIANT DEMANDEUR NOK",
       true},
      {R"({"connect": "fenetre_large"})", 0, 4910,
       "FPDU-CONNECT - Echec negociation fen sync - Echec de negociation SYNC (307)", true},
  };
  for (const Cas& c : cas) {
    g_tcp->scenario(c.scenario);
    EXPECT_EQ(connecte_ip(g_tcp->port, c.crc), c.code) << c.scenario;
    EXPECT_EQ(std::string(libelle_), c.libelle) << c.scenario;
    EXPECT_FALSE(zqet5().connecte);
    EXPECT_EQ(LIEN_ecrire("x", 1), 1) << "the link is closed";
    const std::string j = g_tcp->journal();
    EXPECT_EQ(j.find("FPDU 00094025") != std::string::npos, c.abort) << c.scenario << "\n" << j;
  }
  // The ABORT of a failed negotiation carries its diagnostic right after
  // the header: 307, class 3.
  EXPECT_NE(g_tcp->journal().find("FPDU 00094025050203013" "3\n"), std::string::npos)
      << g_tcp->journal();
}

TEST_F(Session, AnAconnectWithoutSyncPointsLeavesTheSessionWithout) {
  tcp();
  g_tcp->scenario(R"({"connect": "sans_pi7"})");
  ASSERT_EQ(connecte_ip(g_tcp->port, 0), 0) << libelle_;
  EXPECT_EQ(zqet5().intervalle, 0);
  EXPECT_EQ(zqet5().fenetre, 0);
  EXPECT_EQ(deconnecte(), 0);
}

TEST_F(Session, AReleaseAnsweredByAnAbortStillDisconnects) {
  tcp();
  g_tcp->scenario(R"({"release": "abort"})");
  ASSERT_EQ(connecte_ip(g_tcp->port, 0), 0) << libelle_;
  EXPECT_EQ(deconnecte(), 0);
  EXPECT_STREQ(libelle_, "");
  EXPECT_FALSE(zqet5().connecte);
}

TEST_F(Session, ASecondSessionOverAnOpenLinkClosesItAndRetries) {
  tcp();
  g_tcp->scenario("{}");
  ASSERT_EQ(connecte_ip(g_tcp->port, 0), 0) << libelle_;
  ASSERT_EQ(connecte_ip(g_tcp->port, 0), 0) << libelle_;
  EXPECT_EQ(sommeils_, (std::vector<int64_t>{1500}));
  EXPECT_EQ(connexions(g_tcp->journal()), 2u);
  EXPECT_EQ(deconnecte(), 0);
}

TEST_F(Session, Etebac5ProfileWidthsVersionAndSoftwareIdentification) {
  tcp();
  zqet5().profil_etebac5 = true;
  g_tcp->scenario(R"({"pi99": 1})");
  ASSERT_EQ(operation<ZQET5_connecte_ip_t>("ZQET5_connecte_ip")(
                "127.0.0.1", g_tcp->port, "", "", "", "", "", "", "", "", "DEMANDEUR", "SERVEUR",
                "ACCES", 4096, 4, 2, 0, 0, libelle_),
            0)
      << libelle_;
  EXPECT_EQ(deconnecte(), 0);
  const std::string j = g_tcp->journal();
  EXPECT_NE(j.find("PRECONNEXION ETEBAC5                 \n"), std::string::npos) << j;
  // PI 3 and 4 on 24 bytes, PI 5 on 16, version 3, PI 99 last.
  auto blancs = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "20";
    return s;
  };
  EXPECT_NE(j.find("0318" "44454D414E44455552" + blancs(15) + "0418" "53455256455552" + blancs(17) +
                   "0510" "4143434553" + blancs(11) + "060103"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("6310" "5158323030372E353138383330343736\n"), std::string::npos) << j;

  // Without PI 99 in ACONNECT the profile refuses the session.
  g_tcp->scenario("{}");
  EXPECT_EQ(operation<ZQET5_connecte_ip_t>("ZQET5_connecte_ip")(
                "127.0.0.1", g_tcp->port, "", "", "", "", "", "", "", "", "D", "S", "", 4096, 4, 2,
                0, 0, libelle_),
            4905);
  EXPECT_EQ(std::string(libelle_),
            "FPDU-CONNECT - Pi absent - PI obligatoire absent ou PI illicite (318) - PI 99 absent");
}

TEST_F(Session, ArgumentsAreCheckedAndPasswordsNeverShown) {
  hubtest::TempDir d("zqet5trace");
  operation<ZQET5_setTrace_t>("ZQET5_setTrace")((d.path() / "trace").c_str());
  EXPECT_EQ(operation<ZQET5_param_portserie_t>("ZQET5_param_portserie")("COM1", "9600", 2, 0, libelle_),
            201);
  EXPECT_STREQ(libelle_, "Contr\xF4le de flux incorrect - 2");
  EXPECT_EQ(operation<ZQET5_param_pad_t>("ZQET5_param_pad")("", "", 0, 5, 30, 2, libelle_), 0);
  EXPECT_EQ(operation<ZQET5_param_pad_t>("ZQET5_param_pad")("", "", 0, 5, 0, 3, libelle_), 201);
  EXPECT_STREQ(libelle_, "Flag Mode fonctionnement PAD incorrect - 3");
  EXPECT_EQ(operation<ZQET5_connecte_ip_t>("ZQET5_connecte_ip")(
                "127.0.0.1", 123456, "", "", "", "", "", "", "", "", "", "", "", 0, 0, 0, 0, 0, libelle_),
            201);
  EXPECT_STREQ(libelle_, "Port IP incorrect - 123456");
  const std::string long_secret(51, 's');
  EXPECT_EQ(operation<ZQET5_connecte_ip_t>("ZQET5_connecte_ip")(
                "127.0.0.1", 1, "", "", "", "", "", long_secret.c_str(), "", "", "", "", "", 0, 0, 0,
                0, 0, libelle_),
            201);
  EXPECT_STREQ(libelle_, "Mot de passe VPN incorrect - <non affiche>");
  // The pre-connection password and the access control are passwords too.
  EXPECT_EQ(operation<ZQET5_connecte_ip_t>("ZQET5_connecte_ip")(
                "127.0.0.1", 1, "", "", "", "", "", "", "", "mmmmmmmmm", "", "", "cccc", 0, 0, 0,
                0, 0, libelle_),
            201);
  EXPECT_STREQ(libelle_, "Logon 2 - <non affiche>");
  EXPECT_EQ(operation<ZQET5_connecte_ip_t>("ZQET5_connecte_ip")(
                "127.0.0.1", 1, "", "", "", "", "", "", "", "", "", "", "ccccccccccccccccc", 0, 0, 0,
                0, 0, libelle_),
            201);
  EXPECT_STREQ(libelle_, "Controle d'acces - <non affiche>");
  const std::string t = hubtest::read_file(d.path() / "trace");
  EXPECT_NE(t.find("ENTREE - ZQET5_connecte_ip"), std::string::npos) << t;
  EXPECT_NE(t.find("Mot de passe VPN (13) : <non affiche>"), std::string::npos) << t;
  EXPECT_EQ(t.find("sssss"), std::string::npos);
  EXPECT_EQ(t.find("mmmm"), std::string::npos) << t;
  EXPECT_EQ(t.find("cccc"), std::string::npos) << t;
  EXPECT_NE(t.find("*Code retour : 201"), std::string::npos);
  TRACE_ouvre(nullptr);
}

TEST_F(Session, DialUpAndVpnOpenBeforeTheSocketAndCloseAfterIt) {
  hubtest::TempDir d("zqet5ras");
  for (auto [nom, texte] : {std::pair{"pon", "#!/bin/sh\necho \"pon $*\" >> \"$RAS_JOURNAL\"\n"},
                            std::pair{"poff", "#!/bin/sh\necho \"poff $*\" >> \"$RAS_JOURNAL\"\n"}}) {
    hubtest::write_file(d.path() / nom, texte);
    chmod((d.path() / nom).c_str(), 0755);
  }
  RAS_outils((d.path() / "pon").c_str(), (d.path() / "poff").c_str());
  ASSERT_EQ(LIB_repertoire(VPN_ESSAI_DIR), 0);
  const std::string journal = (d.path() / "journal").string();
  setenv("RAS_JOURNAL", journal.c_str(), 1);
  setenv("VPN_ESSAI_JOURNAL", journal.c_str(), 1);
  tcp();
  g_tcp->scenario("{}");
  EXPECT_EQ(operation<ZQET5_connecte_ip_t>("ZQET5_connecte_ip")(
                "127.0.0.1", g_tcp->port, "agence", "alice", "pw1", "Profil", "bob", "pw2", "", "",
                "D", "S", "", 4096, 0, 0, 0, 0, libelle_),
            0)
      << libelle_;
  EXPECT_EQ(deconnecte(), 0);
  const std::string j = hubtest::read_file(journal);
  size_t pon = j.find("pon agence"), vpn = j.find("vpn_connect"), fin_vpn = j.find("vpn_disconnect"),
         poff = j.find("poff agence");
  EXPECT_TRUE(pon < vpn && vpn < fin_vpn && fin_vpn < poff) << j;
  unsetenv("RAS_JOURNAL");
  unsetenv("VPN_ESSAI_JOURNAL");
  RAS_reinitialise();
  VPN_reinitialise();
  LIB_reinitialise();
}

class SessionModem : public Session {
 protected:
  void SetUp() override {
    Session::SetUp();
    // The scripted modem answers in real time: a slower clock.
    acceleration(3);
    paire_ = std::make_unique<hubtest::PairePty>(dossier_.path(), "COM1", "COM2");
    ASSERT_TRUE(paire_->prete()) << paire_->journal();
  }
  void TearDown() override {
    Session::TearDown();
    if (pair_ > 0) {
      kill(pair_, SIGTERM);
      hubtest::attend_programme(pair_, 2000);
    }
    paire_.reset();
  }
  void lance_modem() {
    hubtest::write_file(dossier_ / "modem", "");
    pair_ = hubtest::lance_programme(
        PAIR_MODEM,
        {paire_->b(), (dossier_ / "modem").string(), "relais=" + std::to_string(g_brut->port)},
        dossier_ / "modem.log");
    for (int i = 0; i < 500 && hubtest::read_file(dossier_ / "modem").find("PRET") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  hubtest::TempDir dossier_{"zqet5modem"};
  std::unique_ptr<hubtest::PairePty> paire_;
  pid_t pair_ = -1;
};

TEST_F(SessionModem, OpensAndReleasesOverModemAndPadWithEachFrameCheck) {
  ASSERT_EQ(operation<ZQET5_param_portserie_t>("ZQET5_param_portserie")(paire_->a().c_str(), "9600",
                                                                        0, 0, libelle_),
            0)
      << libelle_;
  ASSERT_EQ(operation<ZQET5_param_modem_t>("ZQET5_param_modem")("ATZ", "", "", "", "", "CONNECT", "NO",
                                                                300, libelle_),
            0);
  ASSERT_EQ(operation<ZQET5_param_pad_t>("ZQET5_param_pad")("SET 1:0", "PROF 1", 0, 0, 0, 1, libelle_), 0);
  for (int crc : {0, 1, 2}) {
    lance_modem();
    g_brut->scenario("{\"controle\": " + std::to_string(crc) + "}");
    ASSERT_EQ(operation<ZQET5_connecte_t>("ZQET5_connecte")("0836060606", "12345", "", "NUI", "",
                                                            "LOGON2", "DEMANDEU", "SERVEUR", "",
                                                            4096, 4, 2, crc, 1, libelle_),
              0)
        << crc << " " << libelle_ << "\n" << g_brut->journal();
    EXPECT_EQ(deconnecte(), 0);
    const std::string j = g_brut->journal();
    EXPECT_NE(j.find("PRECONNEXION PESIT   DEMANDEULOGON2  \n"), std::string::npos) << j;
    EXPECT_NE(j.find(connect_attendu(crc)), std::string::npos) << j;
    EXPECT_NE(j.find("FPDU 000B402305020203000000\n"), std::string::npos) << j;
    EXPECT_EQ(j.find("CONTROLE KO"), std::string::npos) << j;
    const std::string m = hubtest::read_file(dossier_ / "modem");
    EXPECT_NE(m.find("AT ATD0836060606"), std::string::npos) << m;
    kill(pair_, SIGTERM);
    hubtest::attend_programme(pair_, 2000);
    pair_ = -1;
  }
}

// The library as the programs load it: zqet5.so through the loader, its
// own clock, sockets and trace.
TEST_F(Session, ZqetSoOpensAndReleasesASessionThroughItsTable) {
  ASSERT_EQ(LIB_repertoire(hubtest::bin_dir().c_str()), 0);
  std::string version, erreur;
  ASSERT_EQ(LIB_charge("zqet5", version, erreur), 0) << erreur;
  EXPECT_EQ(version, "1.3");
  auto pad = reinterpret_cast<ZQET5_param_pad_t>(LIB_fonction("zqet5", "param_pad", erreur));
  auto connecte = reinterpret_cast<ZQET5_connecte_ip_t>(LIB_fonction("zqet5", "connecte_ip", erreur));
  auto deconnecte = reinterpret_cast<ZQET5_deconnecte_t>(LIB_fonction("zqet5", "deconnecte", erreur));
  ASSERT_TRUE(pad && connecte && deconnecte) << erreur;
  char libelle[ZQET5_TAILLE_LIBELLE];
  ASSERT_EQ(pad("", "", 0, 0, 0, 2, libelle), 0);
  g_tcp->scenario(R"({"controle": 0})");
  ASSERT_EQ(connecte("127.0.0.1", g_tcp->port, "", "", "", "", "", "", "", "", "D", "S", "", 4096,
                     0, 0, 0, 0, libelle),
            0)
      << libelle;
  // The host's socket table is not the library's.
  EXPECT_EQ(TCP_retourne_socket(0), -1);
  EXPECT_EQ(deconnecte(libelle), 0);
  EXPECT_NE(g_tcp->journal().find("FPDU 000B402305020203000000\n"), std::string::npos);
  LIB_reinitialise();
}

}  // namespace
