// The stack against an OSI responder written in Python from RFC 1006,
// X.224 and X.225 (repondeur_osi.py): over TCP and over a modem and X.25
// PAD on a pseudo-terminal pair whose far end relays to the responder. The
// clean exchanges are captured and read back by tshark.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "horodate.h"
#include "mailservers.h"
#include "modem.h"
#include "paire_pty.h"
#include "pile_osi.h"
#include "serie.h"
#include "tcp.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// Runs one Python responder as a child process. It writes the port it listens on to a file, which
// is how the tests learn where to connect, and its journal is the record of what it saw from our
// side.
struct Repondeur {
  fs::path dossier;
  hubtest::ChildProcess processus;
  int port = 0;
  Repondeur(const fs::path& d, bool capture) : dossier(d) {
    fs::create_directories(d);
    // Created empty, so a test can read the journal and take its size before the responder has
    // written a line.
    hubtest::write_file(d / "journal", "");
    std::vector<std::string> argv = {"/usr/bin/python3", REPONDEUR_OSI, (d / "port").string(),
                                     (d / "journal").string()};
    if (capture) argv.push_back((d / "capture.pcap").string());
    processus = hubtest::ChildProcess(argv, d / "log");
    // Waits up to 1000 x 10 ms, or 10 seconds, for the port file to appear.
    for (int i = 0; i < 1000 && !fs::exists(d / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = std::atoi(hubtest::read_file(d / "port").c_str());
  }
  std::string journal() const { return hubtest::read_file(dossier / "journal"); }
};

// Shared by all the tests of the program. The folder must outlive both responders, whose files lie
// in it.
std::unique_ptr<hubtest::TempDir> g_dossier;
std::unique_ptr<Repondeur> g_propre;   // captured: only well-formed traffic
std::unique_ptr<Repondeur> g_farceur;  // the misbehaving scenarios

// The responders, started once for the program.
void repondeurs() {
  // The fixture and the capture test both call this, so a second call must not start new
  // responders.
  if (g_dossier) return;
  g_dossier = std::make_unique<hubtest::TempDir>("osispool");
  g_propre = std::make_unique<Repondeur>(g_dossier->path() / "propre", true);
  g_farceur = std::make_unique<Repondeur>(g_dossier->path() / "farceur", false);
}

struct Arret : ::testing::Environment {
  void TearDown() override {
    // The processes are stopped before the folder they write into is deleted.
    g_propre.reset();
    g_farceur.reset();
    g_dossier.reset();
  }
};
// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// object.
[[maybe_unused]] auto* const g_arret = ::testing::AddGlobalTestEnvironment(new Arret);

// The presentation entity's side: what the session reported.
struct Utilisateur : UtilisateurSession {
  // Each event is kept as text with the user data after a space, so an event without data ends in
  // a space: "AC " or "ABANDON 1 ".
  std::vector<std::string> evenements;
  std::string recu;
  // Size and end mark of every delivery, which show where the data were cut on the way up.
  std::vector<std::pair<size_t, bool>> pieces;
  bool pret = false;
  std::shared_ptr<ConnexionSession> session;
  bool auto_pret = true;

  void s_connexion_acceptee(Chaine d) override { evenements.push_back("AC " + d.texte()); }
  void s_connexion_refusee(int f, Chaine d) override {
    evenements.push_back("RF " + std::to_string(f) + " " + d.texte());
  }
  void s_abandon(int g, Chaine d) override {
    evenements.push_back("ABANDON " + std::to_string(g) + " " + d.texte());
  }
  void s_donnees(bool fin, Chaine d) override {
    pieces.emplace_back(d.longueur(), fin);
    recu += d.texte();
    // recu is not cleared between units, so the number is the total received so far and matches
    // the unit's size for the first one only.
    if (fin) evenements.push_back("DONNEES " + std::to_string(recu.size()));
    // Without this answer the next delivery stays queued below. The session pointer must therefore
    // be set before data can arrive, which connecte() does.
    if (auto_pret) session->pret_a_recevoir();
  }
  void s_pret_a_emettre() override { pret = true; }
  void s_indication_liberation(Chaine d) override { evenements.push_back("FN " + d.texte()); }
  void s_confirmation_liberation(bool a, Chaine d) override {
    evenements.push_back("DN " + std::to_string(a) + " " + d.texte());
  }
  bool a(const std::string& e) const {
    // The whole text must match, user data included; a prefix is not enough.
    for (const auto& x : evenements)
      if (x == e) return true;
    return false;
  }
};

// Opens a real stack on a real link, with u_ in the place of the presentation entity. Nothing
// moves by itself: the link advances only when a test calls pompe(), secondes() or passe().
class Osi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { repondeurs(); }
  void SetUp() override {
    // Modem, TCP and clock settings are global to the program, so what an earlier test left must
    // be cleared before the link is configured.
    MODEM_reinitialise();
    TCP_raz();
    TPS_horloge_reelle();
    // The captured responder is the default. A test that provokes errors switches to g_farceur
    // before connecting, otherwise its traffic would end up in the capture that tshark checks at
    // the end.
    reglage_tcp(*g_propre);
  }
  void TearDown() override {
    // The session was created by the stack and is released before it.
    u_.session.reset();
    pile_.reset();
    MODEM_reinitialise();
    TCP_raz();
    TPS_horloge_reelle();
  }
  void reglage_tcp(const Repondeur& r) {
    ASSERT_EQ(LIEN_param(LIEN_P_MEDIA, "T"), 0);
    ASSERT_EQ(LIEN_param(LIEN_P_TRANSPARENT, "O"), 0);
    ASSERT_EQ(LIEN_param(LIEN_P_IP, "127.0.0.1"), 0);
    ASSERT_EQ(LIEN_param(LIEN_P_PORT_IP, std::to_string(r.port).c_str()), 0);
  }
  // The spool loop's link work, until the condition holds (false after 10 s).
  bool pompe(const std::function<bool()>& fait, int ms = 10000) {
    // Measured on the steady clock, so the jumps that secondes() makes in the program clock do not
    // shorten the wait.
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < fin) {
      liaison_.passe(*pile_);
      if (fait()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  // Seconds of the program clock, one timer tick each.
  void secondes(int n) {
    // Real sleeping is switched off just for the one-second step, and the link gets a pass after
    // each, so timers expire one tick at a time as they would in the loop. Calling it with 31 goes
    // past a 30-second wait.
    for (int i = 0; i < n; ++i) {
      TPS_horloge_sommeil_instantane(true);
      TPS_dort_ms(1000);
      TPS_horloge_sommeil_instantane(false);
      liaison_.passe(*pile_);
    }
  }
  void connecte(const std::string& tsap, const std::string& ssap, const std::string& ud = "") {
    pile_ = pile_ouvre(liaison_);
    // A fatal assertion in a helper leaves the helper alone; the test itself goes on to its next
    // line.
    ASSERT_TRUE(pile_);
    // u_ is handed over by address, so it must stay in place while the session lives.
    u_.session = pile_->session.cree(&u_);
    ConnexionSessionDemande d;
    d.tsap = tsap;
    d.ssap = ssap;
    u_.session->connecte(d, Chaine::de(ud));
  }
  bool evenement(const std::string& e, int ms = 10000) {
    return pompe([&] { return u_.a(e); }, ms);
  }
  // The line in the responder's journal, the loop running meanwhile.
  bool journal_a(const Repondeur& r, const std::string& ligne, size_t depuis) {
    // The responders serve many tests and their journals keep growing. Searching from the size
    // noted at the start of the test keeps older lines from matching.
    auto vu = [&] { return r.journal().find(ligne, depuis) != std::string::npos; };
    // With a stack open the loop must keep running, or the awaited octets might not leave. Without
    // one, plain sleeping gives the same limit: 500 x 10 ms is 5 seconds.
    if (pile_) return pompe(vu, 5000);
    for (int i = 0; i < 500; ++i) {
      if (vu()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // A 4996-octet SSDU (a 5000-octet TSDU with the GT and DT octets) both
  // ways, then FN / DN.
  // fin: the far end's transport ends with the link (not through a PAD
  // relay, which keeps its own connection to the responder).
  void echange_et_libere(const Repondeur& r, size_t depuis, const std::string& fin = "FN\nFIN\n") {
    ASSERT_TRUE(evenement("AC bonjour")) << ::testing::PrintToString(u_.evenements)
                                         << LIEN_erreur(nullptr) << r.journal().substr(depuis);
    std::string ssdu(4996, '\0');
    // The multiplier is odd, so the pattern runs through all 256 octet values before repeating; a
    // lost, swapped or shifted piece shows up in the comparison with the echo.
    for (size_t i = 0; i < ssdu.size(); ++i) ssdu[i] = static_cast<char>(i * 7);
    u_.session->donnees(true, Chaine::de(ssdu));
    // Both conditions are needed: the stack has finished sending and the echo is complete.
    ASSERT_TRUE(pompe([&] { return u_.pret && u_.a("DONNEES 4996"); }))
        << ::testing::PrintToString(u_.evenements);
    EXPECT_EQ(u_.recu, ssdu);
    // The echo came as DTs of 2045, 2045 and 910: up as 2045 - 4 and 2955.
    ASSERT_EQ(u_.pieces.size(), 2u);
    EXPECT_EQ(u_.pieces[0], std::make_pair(size_t{2041}, false));
    // The transport held the second DT when the last one arrived, and 2045 + 910 = 2955. Together
    // with the first piece this makes 2041 + 2955 = 4996.
    EXPECT_EQ(u_.pieces[1], std::make_pair(size_t{2955}, true));
    EXPECT_TRUE(journal_a(r, "DT 2045 0\nDT 2045 0\nDT 910 1\nDONNEES 4996\n", depuis))
        << r.journal().substr(depuis);
    u_.session->liberation(Chaine());
    ASSERT_TRUE(evenement("DN 1 ")) << ::testing::PrintToString(u_.evenements);
    // Checked without further pumping: the confirmation leaves the session idle.
    EXPECT_EQ(u_.session->etat(), ConnexionSession::repos);
    EXPECT_TRUE(journal_a(r, fin, depuis)) << r.journal().substr(depuis);
    EXPECT_FALSE(liaison_.ouverte());
  }

  LiaisonLien liaison_;
  std::unique_ptr<PileOsi> pile_;
  Utilisateur u_;
};

TEST_F(Osi, OpensExchangesBothWaysAndReleasesOverTcp) {
  // Noted before connecting, so the CR and CN lines looked for below belong to this exchange.
  size_t depuis = g_propre->journal().size();
  connecte("TSEL", "SSEL", "bonjour");
  echange_et_libere(*g_propre, depuis);
  // 0B is the proposed TPDU size code, 2048 octets. It explains the 2045-octet DTs, which lose 3
  // octets to their header.
  EXPECT_NE(g_propre->journal().find("CR TSEL 0B\n", depuis), std::string::npos);
  // 7 is the length of "bonjour", and 193 is the ordinary user data parameter; longer data use
  // 194, as a later test checks.
  EXPECT_NE(g_propre->journal().find("CN SSEL 193 7\n", depuis), std::string::npos);
}

// A TCP link is read as much as the network buffer takes on each pass (a
// modem line keeps the loop's pace of 150 bytes a read): the 5 kB echo
// takes a few reading passes, not one per 150 bytes.
TEST_F(Osi, TcpLinkIsReadUpToTheBufferOnEveryPass) {
  connecte("TSEL", "SSEL", "bonjour");
  ASSERT_TRUE(evenement("AC bonjour")) << ::testing::PrintToString(u_.evenements);
  u_.session->donnees(true, Chaine::de(std::string(4996, 'r')));
  int actives = 0;
  auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Written out instead of calling pompe() because the number of passes that moved something is
  // what is measured.
  while (!(u_.pret && u_.a("DONNEES 4996")) && std::chrono::steady_clock::now() < fin) {
    if (liaison_.passe(*pile_)) ++actives;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(u_.a("DONNEES 4996")) << ::testing::PrintToString(u_.evenements);
  // At 150 octets a read, the 5000 octets of the echo alone would take about 34 reads, so a limit
  // of 15 tells the two ways of reading apart.
  EXPECT_LT(actives, 15) << "passes that moved something for 5 kB each way";
  u_.session->liberation(Chaine());
  ASSERT_TRUE(evenement("DN 1 ")) << ::testing::PrintToString(u_.evenements);
}

TEST_F(Osi, ConnectUserDataAbove512OctetsTravelAsExtendedUserData) {
  size_t depuis = g_propre->journal().size();
  const std::string ud(600, 'u');
  connecte("TSEL", "SSEL", ud);
  // The same 600 octets must come back in the accept, so the longer form is checked in both
  // directions.
  ASSERT_TRUE(evenement("AC " + ud));
  EXPECT_TRUE(journal_a(*g_propre, "CN SSEL 194 600\n", depuis));
  u_.session->liberation(Chaine());
  ASSERT_TRUE(evenement("DN 1 "));
}

TEST_F(Osi, PacketsCutIntoThreeOctetPiecesAreReassembled) {
  reglage_tcp(*g_farceur);
  size_t depuis = g_farceur->journal().size();
  // Three octets are fewer than the 4-octet packet header, so the transport has to keep a partial
  // header from one network indication to the next, as well as partial bodies.
  connecte("LENT", "SSEL", "bonjour");
  echange_et_libere(*g_farceur, depuis);
}

TEST_F(Osi, PeerReleaseIsIndicatedAndAnsweredWithDn) {
  reglage_tcp(*g_farceur);
  size_t depuis = g_farceur->journal().size();
  // The called session selector picks the responder's scenario; in this one it asks for the
  // release itself after the first data.
  connecte("TSEL", "FN");
  ASSERT_TRUE(evenement("AC "));
  u_.session->donnees(true, Chaine::de("abc"));
  ASSERT_TRUE(evenement("FN fin")) << ::testing::PrintToString(u_.evenements);
  EXPECT_EQ(u_.recu, "abc");
  u_.session->reponse_liberation(true, Chaine());
  // The responder closes the transport on the DN: the context just goes.
  ASSERT_TRUE(pompe([&] { return u_.session->etat() == ConnexionSession::repos; }));
  EXPECT_TRUE(journal_a(*g_farceur, "DN\nFIN\n", depuis)) << g_farceur->journal().substr(depuis);
  // The link went down after an agreed release, so its end must not be reported as a provider
  // abort.
  EXPECT_FALSE(u_.a("ABANDON 1 "));
}

// Refusals and aborts of the peer's session.
TEST_F(Osi, RefusalsAndAbortsOfThePeer) {
  struct Cas {
    std::string ssap, evenement, journal;
  };
  // The first two are refusals by the responder. In the other three our session rejects what it
  // gets and sends an AB, which the responder must log before the link ends.
  const Cas cas[] = {
      {"RF2", "RF 0 refus", "CN RF2"},
      {"RF81", "RF 1 ", "CN RF81"},
      {"SANSDUPLEX", "ABANDON 1 ", "AB 04\nFIN"},
      {"SI8", "ABANDON 1 ", "AB 04\nFIN"},
      {"CID139", "ABANDON 1 ", "AB 04\nFIN"},
  };
  reglage_tcp(*g_farceur);
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.ssap);
    // Starts each case with no events, or the "ABANDON 1 " of an earlier case would satisfy the
    // next one.
    u_ = Utilisateur();
    size_t depuis = g_farceur->journal().size();
    connecte("TSEL", c.ssap);
    ASSERT_TRUE(evenement(c.evenement)) << ::testing::PrintToString(u_.evenements);
    EXPECT_TRUE(journal_a(*g_farceur, c.journal, depuis)) << g_farceur->journal().substr(depuis);
    if (c.evenement == "ABANDON 1 ") {
      // After its AB the session waits 30 seconds for the peer to release.
      EXPECT_EQ(u_.session->etat(), ConnexionSession::attente_liberation_transport);
      // The result is ignored on purpose: the peer may release within these 2 seconds, and if it
      // does not, the 31 clock seconds that follow run out the session's own wait.
      pompe([&] { return u_.session->etat() == ConnexionSession::repos; }, 2000);
      secondes(31);
      EXPECT_EQ(u_.session->etat(), ConnexionSession::repos);
    } else {
      EXPECT_TRUE(journal_a(*g_farceur, "FIN", depuis));
    }
    EXPECT_FALSE(liaison_.ouverte());
    // Released here because the next pass replaces u_ and opens another stack.
    u_.session.reset();
    pile_.reset();
  }
}

TEST_F(Osi, UserAbortOfThePeerGivesItsData) {
  reglage_tcp(*g_farceur);
  connecte("TSEL", "AB");
  ASSERT_TRUE(evenement("AC "));
  u_.session->donnees(true, Chaine::de("x"));
  // The number tells who aborted: 0 is the peer's user, whose data come along, 1 the provider, and
  // 2 a local request made in the wrong state.
  ASSERT_TRUE(evenement("ABANDON 0 abandon")) << ::testing::PrintToString(u_.evenements);
  EXPECT_FALSE(liaison_.ouverte());
}

TEST_F(Osi, OurUserAbortSendsAbWithUserData) {
  reglage_tcp(*g_farceur);
  size_t depuis = g_farceur->journal().size();
  connecte("TSEL", "SSEL");
  ASSERT_TRUE(evenement("AC "));
  u_.session->abandon(Chaine::de("stop"));
  // Waiting on the journal also runs the loop, which lets the AB reach the responder.
  EXPECT_TRUE(journal_a(*g_farceur, "AB 02\nFIN\n", depuis)) << g_farceur->journal().substr(depuis);
  ASSERT_TRUE(pompe([&] { return u_.session->etat() == ConnexionSession::repos; }));
}

TEST_F(Osi, RequestsInAWrongStateAreLocalErrors) {
  connecte("TSEL", "SSEL");
  ASSERT_TRUE(evenement("AC "));
  // No release was indicated, so there is nothing to answer.
  u_.session->reponse_liberation(true, Chaine());
  // Tested with no pass of the link in between: the error is reported from inside the call itself.
  EXPECT_TRUE(u_.a("ABANDON 2 "));
  EXPECT_EQ(u_.session->etat(), ConnexionSession::attente_liberation_transport);
  ASSERT_TRUE(pompe([&] { return u_.session->etat() == ConnexionSession::repos; }));
}

// Transport failures seen by the session's user: each ends in a provider
// abort with the link released.
TEST_F(Osi, TransportFailuresReleaseTheLink) {
  struct Cas {
    std::string tsap;
    bool donnees;     // the failure follows the first data
    int secondes;     // then the program clock runs this long
    std::string journal;
  };
  // Where transport.cpp finds an error before accepting a CC, it does not yet know the peer's
  // reference and cuts at once, as it does on a received ER. After the CC it sends an ER and
  // leaves the peer until its timer runs out, so those cases, like the missing CC, need 31 clock
  // seconds.
  const Cas cas[] = {
      {"CCREF", false, 0, "CR CCREF"},
      {"CCSIZE", false, 0, "CR CCSIZE"},
      {"DR80", false, 0, "CR DR80"},
      {"NOCC", false, 31, "CR NOCC"},
      {"ER", true, 0, "DONNEES 1\n"},
      {"LONGUEUR", true, 31, "DONNEES 1\nER\n"},
      {"DRDONNEES", true, 31, "DONNEES 1\nER\n"},
  };
  reglage_tcp(*g_farceur);
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.tsap);
    u_ = Utilisateur();
    size_t depuis = g_farceur->journal().size();
    connecte(c.tsap, "SSEL");
    if (c.donnees) {
      ASSERT_TRUE(evenement("AC "));
      u_.session->donnees(true, Chaine::de("x"));
    }
    EXPECT_TRUE(journal_a(*g_farceur, c.journal, depuis)) << g_farceur->journal().substr(depuis);
    if (c.secondes) {
      // A condition that stays false simply runs the loop for 300 ms, to show that the abort does
      // not come before the timer.
      pompe([] { return false; }, 300);
      EXPECT_FALSE(u_.a("ABANDON 1 "));
      secondes(c.secondes);
    }
    ASSERT_TRUE(evenement("ABANDON 1 ", 5000)) << ::testing::PrintToString(u_.evenements);
    EXPECT_FALSE(liaison_.ouverte());
    // The responder must see the link end in every case, whichever side found the fault.
    EXPECT_TRUE(journal_a(*g_farceur, "FIN\n", depuis)) << g_farceur->journal().substr(depuis);
    u_.session.reset();
    pile_.reset();
  }
}

TEST_F(Osi, ALinkThatCannotOpenIsAProviderAbort) {
  // The connection is expected to fail on this port, so the abort comes from the link itself, and
  // the session is idle without any timer having to run.
  ASSERT_EQ(LIEN_param(LIEN_P_PORT_IP, std::to_string(hubtest::free_port()).c_str()), 0);
  connecte("TSEL", "SSEL");
  ASSERT_TRUE(evenement("ABANDON 1 ")) << ::testing::PrintToString(u_.evenements);
  EXPECT_EQ(u_.session->etat(), ConnexionSession::repos);
}

// Runs the same stack over a serial line: a pseudo-terminal pair joins the program's COM port to a
// helper that plays modem and PAD and relays to the captured responder.
class OsiModem : public Osi {
 protected:
  void SetUp() override {
    // The base set-up has to come first, as it starts the responders and the relay needs the port
    // of g_propre.
    Osi::SetUp();
    paire_ = std::make_unique<hubtest::PairePty>(dossier_.path(), "COM1", "COM2");
    ASSERT_TRUE(paire_->prete()) << paire_->journal();
    ASSERT_EQ(COM_regle((dossier_.str() + "/COM{n}").c_str()), 0);
    hubtest::write_file(dossier_ / "modem", "");
    pair_ = hubtest::lance_programme(
        PAIR_MODEM,
        {paire_->b(), (dossier_ / "modem").string(), "relais=" + std::to_string(g_propre->port)},
        dossier_ / "modem.log");
    // Waits up to 5 seconds for the helper to report ready, so the first modem command is not sent
    // to a line nobody reads.
    for (int i = 0; i < 500 && hubtest::read_file(dossier_ / "modem").find("PRET") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void TearDown() override {
    // The stack closes while the far end still answers; the helper is then stopped, and the pair
    // it was using goes last.
    Osi::TearDown();
    if (pair_ > 0) {
      kill(pair_, SIGTERM);
      hubtest::attend_programme(pair_, 2000);
    }
    paire_.reset();
    COM_reinitialise();
  }
  hubtest::TempDir dossier_{"osimodem"};
  std::unique_ptr<hubtest::PairePty> paire_;
  pid_t pair_ = -1;
};

TEST_F(OsiModem, OpensExchangesBothWaysAndReleasesOverModemAndPad) {
  // The modem and the PAD as the spooler's exchange file would set them.
  liaison_ = LiaisonLien([this] {
    MODEM_param(MODEM_P_PORT, "COM1");
    MODEM_param(MODEM_P_VITESSE, "9600");
    MODEM_param(MODEM_P_BITS, "8");
    MODEM_param(MODEM_P_PARITE, "N");
    MODEM_param(MODEM_P_STOP, "1");
    MODEM_param(MODEM_P_CONTROLE, "0");
    MODEM_param(MODEM_P_TEST_DSR, "N");
    MODEM_param(MODEM_P_INIT1, "ATZ");
    MODEM_param(MODEM_P_NUMERO, "0836060606");
    MODEM_param(MODEM_P_TEXTE_CONNEXION, "CONNECT");
    MODEM_param(MODEM_P_TEXTE_ECHEC, "NO");
    MODEM_param(MODEM_P_DELAI_APPEL, "300");
    LIEN_param(LIEN_P_MEDIA, "M");
    LIEN_param(LIEN_P_TRANSPARENT, "N");
    LIEN_param(LIEN_P_PAD1, "SET 1:0");
    LIEN_param(LIEN_P_X25, "175012345");
  });
  size_t depuis = g_propre->journal().size();
  connecte("TSEL", "SSEL", "bonjour");
  echange_et_libere(*g_propre, depuis, "FN\n");
  const std::string m = hubtest::read_file(dossier_ / "modem");
  // The helper logs the commands it receives, which shows that the number was dialled through the
  // modem and the exchange did not fall back on TCP.
  EXPECT_NE(m.find("AT ATD0836060606"), std::string::npos) << m << LIEN_erreur(nullptr) << " / "
                                                           << MODEM_erreur(nullptr);
  EXPECT_NE(m.find("APPEL 313735303132333435\n"), std::string::npos) << m;
}

// Last: tshark reads every clean exchange as TPKT, COTP and SES.
TEST(OsiCapture, TsharkDecodesTheCaptureWithoutMalformedFrames) {
  // Started here too because this test has no fixture. On its own that gives an empty exchange
  // list: the checks below need the earlier tests to have run in the same program.
  repondeurs();
  std::string sortie;
  // The responder's port changes from run to run, so tshark must be told to decode it as TPKT. Its
  // error output is merged in for the failure message.
  const std::string cmd = "tshark -n -r " + (g_propre->dossier / "capture.pcap").string() +
                          " -d tcp.port==" + std::to_string(g_propre->port) + ",tpkt 2>&1";
  ASSERT_EQ(hubtest::run(cmd, &sortie), 0) << sortie;
  EXPECT_NE(sortie.find("CR TPDU"), std::string::npos) << sortie;
  EXPECT_NE(sortie.find("CC TPDU"), std::string::npos) << sortie;
  EXPECT_NE(sortie.find("SES"), std::string::npos) << sortie;
  EXPECT_NE(sortie.find("CONNECT (CN) SPDU"), std::string::npos) << sortie;
  // The misbehaving scenarios went to the other responder, so a malformed frame here comes from an
  // exchange that was meant to be well formed.
  EXPECT_EQ(sortie.find("Malformed"), std::string::npos) << sortie;
}

}  // namespace
