// The stack's parts without a peer: buffer chains, timers, deferred calls,
// and the transport and session driven byte by byte through a link held in
// memory (what the spool loop would report).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "pile_osi.h"

namespace {

// ---------------------------------------------------------------- buffers

TEST(Chaine, ReadsTakeBytesAcrossSegmentsAndFailPastTheEnd) {
  Chaine c = Chaine::de("abc");
  c.ajoute("defg", 4);
  EXPECT_EQ(c.longueur(), 7u);
  char t[5] = {};
  ASSERT_TRUE(c.lit(t, 4));
  EXPECT_EQ(std::string(t, 4), "abcd");
  EXPECT_EQ(c.segments(), 1u);  // the emptied segment is gone
  EXPECT_FALSE(c.lit(t, 4));     // only 3 left: nothing taken
  EXPECT_EQ(c.longueur(), 3u);
  EXPECT_EQ(c.octet(), 'e');
  ASSERT_TRUE(c.lit(nullptr, 2));
  EXPECT_EQ(c.octet(), -1);
}

TEST(Chaine, HeadersArePrependedInPlaceUnlessTheBlockIsShared) {
  Chaine c = Chaine::de("donnees");
  c.prefixe("\x02\xF0\x80", 3);  // no room before: a new segment with headroom
  EXPECT_EQ(c.segments(), 2u);
  c.prefixe("\x03\x00\x00\x0E", 4);  // in the headroom
  EXPECT_EQ(c.segments(), 2u);
  EXPECT_EQ(c.texte(), std::string("\x03\x00\x00\x0E\x02\xF0\x80" "donnees", 14));

  Chaine d = c.duplique();
  EXPECT_TRUE(d.tete_partagee());
  d.prefixe("X", 1);  // shared: never written over
  EXPECT_EQ(d.segments(), 3u);
  EXPECT_EQ(c.texte().substr(0, 4), std::string("\x03\x00\x00\x0E", 4));
  EXPECT_EQ(d.texte()[0], 'X');
}

// ---------------------------------------------------------------- timers

TEST(Minuterie, RestartKeepsARunningTimerAndStartsAnExpiredOneAnew) {
  Pile p;
  std::vector<std::string> appels;
  Minuterie a(p), b(p);
  a.arme([&] { appels.push_back("a"); }, 3);
  b.arme([&] { appels.push_back("b"); }, 2);
  p.top_seconde();
  a.arme([&] { appels.push_back("a"); }, 1);  // running: new duration
  EXPECT_EQ(a.reste(), 1);
  p.top_seconde();
  // Called in the order of the list: the last started first.
  EXPECT_EQ(appels, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(a.active());
  a.arme([&] { appels.push_back("a2"); }, 1);  // expired: started anew
  EXPECT_TRUE(a.active());
  p.top_seconde();
  EXPECT_EQ(appels.back(), "a2");
  b.arme([&] { appels.push_back("jamais"); }, 1);
  b.annule();
  p.top_seconde();
  EXPECT_EQ(appels.back(), "a2");
  EXPECT_EQ(p.minuteries_actives(), 0u);
}

TEST(Minuterie, ATimerDestroyedByAnotherOneExpiringIsNotCalled) {
  Pile p;
  int appels = 0;
  auto b = std::make_unique<Minuterie>(p);
  Minuterie a(p);
  b->arme([&] { ++appels; }, 1);
  a.arme([&] { ++appels; b.reset(); }, 1);
  p.top_seconde();
  EXPECT_EQ(appels, 1);
}

TEST(AppelDiffere, ACallThatQueuesAnotherEndsTheRun) {
  Pile p;
  std::vector<int> appels;
  AppelDiffere a(p), b(p), c(p);
  a.demande([&] { appels.push_back(1); });
  b.demande([&] {
    appels.push_back(2);
    c.demande([&] { appels.push_back(3); });
  });
  EXPECT_TRUE(p.execute_differes());  // b (newest first) queued c: stop
  EXPECT_EQ(appels, (std::vector<int>{2}));
  EXPECT_FALSE(p.execute_differes());
  EXPECT_EQ(appels, (std::vector<int>{2, 3, 1}));
  a.demande([&] { appels.push_back(9); });
  a.annule();
  EXPECT_FALSE(p.execute_differes());
  EXPECT_EQ(appels.size(), 3u);
}

TEST(Adresses, RecordsAreCountedAndFreedUpTheTree) {
  Pile p;
  PointAcces* a = p.trouve_adresse({"P", "S"});
  PointAcces* b = p.trouve_adresse({"P", "S"});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->references, 2);
  p.libere_adresse(a);
  EXPECT_EQ(p.racine_adresses().enfants.size(), 1u);
  p.libere_adresse(b);
  EXPECT_TRUE(p.racine_adresses().enfants.empty());
}

// ---------------------------------------------------------------- transport

// The link of the spool loop, in memory.
struct LiaisonMemoire : Liaison {
  bool ouverte = false;
  int ouvertures = 0, fermetures = 0;
  std::vector<std::string> ecrits;
  uint8_t* tampon = nullptr;
  size_t taille = 0;
  void ouvre() override {
    ouverte = true;
    ++ouvertures;
  }
  void ferme() override {
    ouverte = false;
    ++fermetures;
  }
  void demande_lecture(uint8_t* t, size_t n) override {
    tampon = t;
    taille = n;
  }
  void ecrit(const uint8_t* o, size_t n) override {
    ecrits.emplace_back(reinterpret_cast<const char*>(o), n);
  }
};

struct UtilisateurT : UtilisateurTransport {
  std::vector<std::string> ev;
  std::vector<std::pair<size_t, bool>> pieces;
  std::shared_ptr<ConnexionTransport> t;
  void t_connexion_confirmee() override { ev.push_back("CC"); }
  void t_deconnexion(int r, Chaine d) override { ev.push_back("DI " + std::to_string(r) + " " + d.texte()); }
  void t_donnees(bool fin, Chaine d) override {
    pieces.emplace_back(d.longueur(), fin);
    t->pret_a_recevoir();
  }
  void t_pret_a_emettre() override { ev.push_back("PRET"); }
};

std::string tpkt(const std::string& tpdu) {
  size_t n = tpdu.size() + 4;
  return std::string{3, 0, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + tpdu;
}
std::string dt(size_t n, bool eot) {
  return tpkt(std::string{2, static_cast<char>(0xF0), static_cast<char>(eot ? 0x80 : 0)} +
              std::string(n, 'd'));
}
const std::string kCc = tpkt(std::string("\x06\xD0\x00\x01\x42\x42\x00", 7));

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    pile_ = pile_ouvre(lien_);
    u_.t = pile_->transport.cree(&u_);
    u_.t->connecte("TS");
    ASSERT_EQ(lien_.ouvertures, 1);
    pile_->reseau.lien_ouvert();
  }
  // Bytes from the link, cut as the reads give them.
  void recoit(const std::string& octets) {
    ASSERT_NE(lien_.tampon, nullptr);
    std::memcpy(lien_.tampon, octets.data(), octets.size());
    lien_.tampon = nullptr;
    pile_->reseau.lien_lu(octets.size());
  }
  void ouvre() {
    recoit(kCc);
    ASSERT_EQ(u_.ev, std::vector<std::string>{"CC"});
  }
  // A fresh stack and connection.
  void recommence() {
    u_ = UtilisateurT();
    pile_.reset();
    lien_ = LiaisonMemoire();
    SetUp();
  }
  void secondes(int n) {
    for (int i = 0; i < n; ++i) pile_->racine.top_seconde();
  }
  LiaisonMemoire lien_;
  std::unique_ptr<PileOsi> pile_;
  UtilisateurT u_;
};

TEST_F(Transport, TheCrProposesClassZeroAnd2048Octets) {
  ASSERT_EQ(lien_.ecrits.size(), 1u);
  EXPECT_EQ(lien_.ecrits[0],
            tpkt(std::string("\x0F\xE0\x00\x00\x00\x01\x00\xC0\x01\x0B\xC1\x00\xC2\x02TS", 16)));
}

TEST_F(Transport, A5000OctetTsduLeavesAsThreeDtsOneAtATime) {
  ouvre();
  u_.t->donnees(true, Chaine::de(std::string(5000, 'x')));
  ASSERT_EQ(lien_.ecrits.size(), 2u);  // the next waits for the write to end
  pile_->reseau.lien_ecrit();
  pile_->reseau.lien_ecrit();
  EXPECT_TRUE(u_.ev.back() == "CC");
  pile_->reseau.lien_ecrit();
  EXPECT_EQ(u_.ev.back(), "PRET");
  ASSERT_EQ(lien_.ecrits.size(), 4u);
  EXPECT_EQ(lien_.ecrits[1], tpkt(std::string("\x02\xF0\x00", 3) + std::string(2045, 'x')));
  EXPECT_EQ(lien_.ecrits[2], tpkt(std::string("\x02\xF0\x00", 3) + std::string(2045, 'x')));
  EXPECT_EQ(lien_.ecrits[3], tpkt(std::string("\x02\xF0\x80", 3) + std::string(910, 'x')));
  // A request while a TSDU is on its way is refused with reason 2.
  u_.t->donnees(true, Chaine::de("a"));
  u_.t->donnees(true, Chaine::de("b"));
  EXPECT_EQ(u_.ev.back(), "DI 2 ");
  EXPECT_EQ(lien_.fermetures, 1);
}

TEST_F(Transport, IncomingDtsGoUpPastTheThresholdAndAtTheEnd) {
  ouvre();
  recoit(dt(2045, false) + dt(2045, false).substr(0, 1));  // a header cut after 1 octet
  recoit(dt(2045, false).substr(1) + dt(410, true));
  EXPECT_EQ(u_.pieces, (std::vector<std::pair<size_t, bool>>{{2045, false}, {2455, true}}));
}

TEST_F(Transport, BadInputIsAProtocolError) {
  struct Cas {
    const char* nom;
    std::string octets;
    bool ouvert;         // after the CC
    std::string attendu;  // "ER": an ER sent, the timer runs
  };
  const Cas cas[] = {
      {"payload of 2", std::string("\x03\x00\x00\x06\x01\xF0", 6), true, "ER"},
      {"payload of 2049", std::string("\x03\x00\x08\x05", 4), true, "ER"},
      {"unknown code", tpkt(std::string("\x02\x10\x00", 3)), true, "ER"},
      {"LI past the data", tpkt(std::string("\x09\xD0\x00\x01", 4)), false, "DI 1 "},
      {"parameter past LI", tpkt(std::string("\x08\xD0\x00\x01\x42\x42\x00\xC0\x02", 9)), false, "DI 1 "},
      {"CC with a wrong DST-REF", tpkt(std::string("\x06\xD0\x00\x02\x42\x42\x00", 7)), false, "DI 1 "},
      {"CC above 2048", tpkt(std::string("\x09\xD0\x00\x01\x42\x42\x00\xC0\x01\x0C", 10)), false, "DI 1 "},
      {"CC below 128 octets", tpkt(std::string("\x09\xD0\x00\x01\x42\x42\x00\xC0\x01\x06", 10)), false, "DI 1 "},
      {"C7 in a CC", tpkt(std::string("\x08\xD0\x00\x01\x42\x42\x00\xC7\x00", 9)), false, "DI 1 "},
      {"DR in state 3", tpkt(std::string("\x06\x80\x00\x01\x42\x42\x80", 7)), true, "ER"},
      {"ER received", tpkt(std::string("\x04\x70\x00\x01\x00", 5)), true, "DI 1 "},
      {"DT before the CC", dt(3, true), false, "DI 1 "},
      {"empty DT without EOT", dt(0, false), true, "ER"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    recommence();
    if (c.ouvert) ouvre();
    const size_t ecrits = lien_.ecrits.size();
    recoit(c.octets);
    if (c.attendu == "ER") {
      ASSERT_EQ(lien_.ecrits.size(), ecrits + 1);
      EXPECT_EQ(lien_.ecrits.back(), tpkt(std::string("\x04\x70\x42\x42\x00", 5)));
      EXPECT_EQ(u_.ev.back(), "CC");
      EXPECT_EQ(lien_.fermetures, 0);
      secondes(29);
      EXPECT_EQ(u_.ev.back(), "CC");
      secondes(1);
    }
    EXPECT_EQ(u_.ev.back(), c.attendu == "ER" ? "DI 1 " : c.attendu);
    EXPECT_EQ(lien_.fermetures, 1);
    EXPECT_EQ(u_.t->etat(), ConnexionTransport::fermee);
  }
}

TEST_F(Transport, DrWhileConnectingGivesReasonZeroOnlyForTheNormalReason) {
  recoit(tpkt(std::string("\x06\x80\x00\x01\x42\x42\x80", 7) + "adieu"));
  EXPECT_EQ(u_.ev.back(), "DI 0 adieu");
  recommence();
  recoit(tpkt(std::string("\x06\x80\x00\x02\x42\x42\x03", 7)));
  EXPECT_EQ(u_.ev.back(), "DI 1 ");
}

TEST_F(Transport, NoCcWithin30SecondsAndLinkFailureDisconnect) {
  secondes(29);
  EXPECT_TRUE(u_.ev.empty());
  secondes(1);
  EXPECT_EQ(u_.ev, std::vector<std::string>{"DI 1 "});
  EXPECT_EQ(lien_.fermetures, 1);
  recommence();
  ouvre();
  pile_->reseau.lien_rompu();
  EXPECT_EQ(u_.ev.back(), "DI 1 ");
}

// ---------------------------------------------------------------- session

TEST(SessionCodage, UserDataCodeAndLengthForms) {
  EXPECT_EQ(session_longueur(254), "\xFE");
  EXPECT_EQ(session_longueur(300), std::string("\xFF\x01\x2C", 3));
  const std::string cn512 = session_cn("S", Chaine::de(std::string(512, 'u'))).texte();
  const std::string cn513 = session_cn("S", Chaine::de(std::string(513, 'u'))).texte();
  const std::string tete("\x01\x00\x05\x06\x13\x01\x00\x16\x01\x02\x14\x02\x00\x02\x33\x00\x34\x01S", 19);
  // SI 13, LI 19 + 4 + 512 = 535 in three octets.
  EXPECT_EQ(cn512.substr(0, 4 + 19 + 4),
            std::string("\x0D\xFF\x02\x17", 4) + tete + std::string("\xC1\xFF\x02\x00", 4));
  EXPECT_EQ(cn513.substr(4 + 19, 4), std::string("\xC2\xFF\x02\x01", 4));
  EXPECT_EQ(cn512.size(), 4u + 19 + 4 + 512);
}

struct UtilisateurS : UtilisateurSession {
  std::vector<std::string> ev;
  size_t donnees = 0;
  std::shared_ptr<ConnexionSession> s;
  void s_connexion_acceptee(Chaine d) override { ev.push_back("AC " + std::to_string(d.longueur())); }
  void s_connexion_refusee(int, Chaine) override { ev.push_back("RF"); }
  void s_abandon(int g, Chaine) override { ev.push_back("AB " + std::to_string(g)); }
  void s_donnees(bool fin, Chaine d) override {
    donnees += d.longueur();
    if (fin) ev.push_back("DONNEES " + std::to_string(donnees));
    s->pret_a_recevoir();
  }
  void s_pret_a_emettre() override {}
  void s_indication_liberation(Chaine) override { ev.push_back("FN"); }
  void s_confirmation_liberation(bool, Chaine) override { ev.push_back("DN"); }
};

// The session over a transport whose peer is the test: TSDUs go in as DTs.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    pile_ = pile_ouvre(lien_);
    u_.s = pile_->session.cree(&u_);
    u_.s->connecte(ConnexionSessionDemande{}, Chaine());
    pile_->reseau.lien_ouvert();
    recoit(kCc);
    pile_->reseau.lien_ecrit();  // the CN is out
  }
  void recoit(const std::string& octets) {
    for (size_t i = 0; i < octets.size();) {
      ASSERT_NE(lien_.tampon, nullptr) << "no read asked";
      const size_t n = std::min(lien_.taille, octets.size() - i);
      std::memcpy(lien_.tampon, octets.data() + i, n);
      lien_.tampon = nullptr;
      pile_->reseau.lien_lu(n);
      i += n;
    }
  }
  // The TSDU cut into DTs; `fin`: the last one ends it.
  void tsdu(const std::string& t, bool fin = true) {
    std::string dts;
    for (size_t i = 0; i < t.size(); i += 2045) {
      const std::string piece = t.substr(i, 2045);
      const bool eot = fin && i + 2045 >= t.size();
      dts += tpkt(std::string{2, static_cast<char>(0xF0), static_cast<char>(eot ? 0x80 : 0)} + piece);
    }
    recoit(dts);
  }
  // An AC with n octets of user data.
  static std::string ac(size_t n) {
    const std::string p = std::string("\x14\x02\x00\x02", 4) + "\xC1" + session_longueur(n) + std::string(n, 'a');
    return std::string{14} + session_longueur(p.size()) + p;
  }
  void recommence() {
    u_ = UtilisateurS();
    pile_.reset();
    lien_ = LiaisonMemoire();
    SetUp();
  }
  bool ab_protocole() const {
    return !lien_.ecrits.empty() && lien_.ecrits.back().find(std::string("\x19\x05\x11\x01\x04\xC1\x00", 7)) !=
                                        std::string::npos;
  }
  LiaisonMemoire lien_;
  std::unique_ptr<PileOsi> pile_;
  UtilisateurS u_;
};

// An SPDU other than data is held until its TSDU ends: at most 65539 octets,
// what its LI can announce; a TSDU that goes on is refused with an AB.
TEST_F(Session, AnSpduOtherThanDataIsHeldUpTo65539Octets) {
  ASSERT_EQ(ac(65527).size(), SESSION_SPDU_MAX);
  tsdu(ac(65527));
  EXPECT_EQ(u_.ev, std::vector<std::string>{"AC 65527"});
  EXPECT_FALSE(ab_protocole());

  recommence();
  // The same AC whose TSDU never ends.
  tsdu(ac(65527) + std::string(4000, 'z'), false);
  EXPECT_EQ(u_.ev, std::vector<std::string>{"AB 1"});
  EXPECT_TRUE(ab_protocole());
  EXPECT_EQ(u_.s->etat(), ConnexionSession::attente_liberation_transport);
}

// User data of an SSDU beyond the setting: refused with an AB, also before
// the unit ends.
TEST_F(Session, ADataUnitBeyondTheSettingIsRefused) {
  const std::string gt_dt("\x01\x00\x01\x00", 4);
  for (const auto& [octets, fin, attendu] : std::vector<std::tuple<size_t, bool, std::string>>{
           {10000, true, "DONNEES 10000"}, {10001, true, "AB 1"}, {30000, false, "AB 1"}}) {
    SCOPED_TRACE(octets);
    recommence();
    pile_->racine.parametres.session_donnees_max = 10000;
    tsdu(ac(0));
    ASSERT_EQ(u_.ev, std::vector<std::string>{"AC 0"});
    tsdu(gt_dt + std::string(octets, 'd'), fin);
    ASSERT_EQ(u_.ev.size(), 2u);
    EXPECT_EQ(u_.ev.back(), attendu);
    EXPECT_EQ(ab_protocole(), attendu == "AB 1");
  }
  // What the peer still sends is read and dropped.
  tsdu(std::string(50000, 'd'), false);
  EXPECT_EQ(u_.ev.back(), "AB 1");
}

}  // namespace
