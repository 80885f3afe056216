// COLET5 and PRESET5 run by the engine in this process through the loaded
// zqet5.so, the customer's virtual card (vicc of carte_et5.py) in pcscd's
// vpcd reader, against the line library's Python PeSIT peer in its ETEBAC 5
// profile (pair_pesit.py holding the bank card's keys). pcscd is one per
// machine: the CTest resource lock "pcscd" keeps other card tests away.
// Sendings stopped at a moment run in a child engine killed there, the
// relay of envoi_tue.h holding it between the engine and the peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "activite.h"
#include "bibliotheque.h"
#include "envoi_tue.h"
#include "mailservers.h"
#include "paire_pty.h"
#include "repertoires_env.h"
#include "zqet5.h"

namespace fs = std::filesystem;
using reptest::lit;

namespace {

const std::string LECTEUR_VIRTUEL = "Virtual PCD 00 00";

bool contient(const std::string& t, const std::string& m) { return t.find(m) != std::string::npos; }

bool lecteur_pret(bool carte) {
  SCARDCONTEXT c;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c) != SCARD_S_SUCCESS) return false;
  SCARD_READERSTATE rs{};
  rs.szReader = LECTEUR_VIRTUEL.c_str();
  rs.dwCurrentState = SCARD_STATE_UNAWARE;
  const bool ok = SCardGetStatusChange(c, 0, &rs, 1) == SCARD_S_SUCCESS &&
                  (!carte || (rs.dwEventState & SCARD_STATE_PRESENT) != 0);
  SCardReleaseContext(c);
  return ok;
}

// The card can be taken by a new session: pcscd let go of a killed
// holder.
bool carte_libre() {
  SCARDCONTEXT c;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c) != SCARD_S_SUCCESS) return false;
  SCARDHANDLE h;
  DWORD protocole = 0;
  const LONG r = SCardConnect(c, LECTEUR_VIRTUEL.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_ANY, &h, &protocole);
  if (r == SCARD_S_SUCCESS) SCardDisconnect(h, SCARD_LEAVE_CARD);
  SCardReleaseContext(c);
  return r == SCARD_S_SUCCESS;
}

// pcscd with the vpcd reader, the card material and card A in the reader,
// and the bank's PeSIT peer: once per program.
struct Banque {
  hubtest::TempDir dossier{"et5moteur"};
  pid_t pcscd = -1, vicc = -1;
  std::unique_ptr<hubtest::ChildProcess> pair;
  int port_carte = hubtest::free_port(), port = 0;

  Banque() {
    const std::string d = dossier.str();
    hubtest::run("/usr/bin/python3 " CARTE_ET5 " fabrique " + d);
    fs::create_directories(dossier / "conf");
    hubtest::write_file(dossier / "conf" / "vpcd",
                        "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" + std::to_string(port_carte) +
                            "\nLIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID " +
                            std::to_string(port_carte) + "\n");
    pcscd = hubtest::lance_programme("pcscd", {"-f", "-c", (dossier / "conf").string()}, dossier / "pcscd.log");
    for (int i = 0; i < 600 && !lecteur_pret(false); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    vicc = hubtest::lance_programme("/usr/bin/python3", {CARTE_ET5, "vicc", d, std::to_string(port_carte)},
                                    dossier / "vicc.log");
    for (int i = 0; i < 600 && !lecteur_pret(true); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scenario("{}");
    pair = std::make_unique<hubtest::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", PAIR_PESIT, (dossier / "port").string(),
                                 (dossier / "scenario").string(), (dossier / "journal").string()},
        dossier / "pair.log");
    for (int i = 0; i < 1000 && !fs::exists(dossier / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = std::atoi(hubtest::read_file(dossier / "port").c_str());
  }
  ~Banque() {
    pair.reset();
    for (pid_t p : {vicc, pcscd}) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      hubtest::attend_programme(p, 5000);
    }
  }
  // The peer's scenario for the next connection ("et5" added: the bank
  // card's keys).
  void scenario(const std::string& json) {
    std::string s = json.substr(0, json.size() - 1);
    s += std::string(s.size() > 1 ? ", " : "") + "\"pi99\": 1, \"et5\": \"" + dossier.str() + "\"}";
    hubtest::write_file(dossier / "scenario", s);
    hubtest::write_file(dossier / "journal", "");
    fs::remove(dossier / "scenario.recu");
  }
  std::string journal() const { return hubtest::read_file(dossier / "journal"); }
  std::string recu() const { return hubtest::read_file(dossier / "scenario.recu"); }
};

Banque& banque() {
  static Banque b;
  return b;
}

std::string hex(const std::string& s) {
  static const char* c = "0123456789ABCDEF";  // as the peer writes it
  std::string r;
  for (unsigned char x : s) {
    r += c[x >> 4];
    r += c[x & 15];
  }
  return r;
}

class LignesEt5 : public ::testing::Test {
 protected:
  void SetUp() override {
    banque();
    ASSERT_TRUE(lecteur_pret(true)) << hubtest::read_file(banque().dossier / "vicc.log");
    LIB_reinitialise();
    fs::create_directories(env.dir() / "bin");
    fs::create_symlink(fs::path(ZQET5_DIR) / "zqet5.so", env.bin() / "zqet5.so");
    ASSERT_TRUE(env.demarre()) << env.err();
    fs::create_directories(env.dir() / "preuves");
  }
  void TearDown() override { LIB_reinitialise(); }

  // The row's columns: TCP to the peer (or to port), card A opened with its
  // code.
  reptest::Valeurs et5(const reptest::Valeurs& autres, int port = 0) const {
    reptest::Valeurs v = {{"E_MODEPAD", "'T'"},          {"E_ADRESSEIP", "'127.0.0.1'"},
                          {"E_PORTIP", lit(std::to_string(port != 0 ? port : banque().port))},
                          {"E_IDDEM", "'DEMANDEUR'"},    {"E_IDSER", "'SERVEUR'"},
                          {"E_TAILMAX", "'4096'"},       {"E_INTPOI", "'4'"},
                          {"E_FENACQ", "'2'"},           {"E_RESYN", "'1'"},
                          {"E_TYPELECT", "'1'"},         {"E_CODEPORT", "'1234'"},
                          {"E_PORTSERLECT", lit(LECTEUR_VIRTUEL)},
                          {"E_REPPRV", lit((env.dir() / "preuves").string())},
                          {"E_TYPFICET5", "'VIREMENT'"}, {"E_NOMFICCOM", "'REMISE'"},
                          {"E_FORFICDIS", "'2'"},        {"E_IDCLI", "'CLIENT0001'"},
                          {"E_IDBAN", "'BANQUE0001'"}};
    for (const auto& a : autres) {
      auto x = std::find_if(v.begin(), v.end(), [&](const auto& c) { return c.first == a.first; });
      if (x != v.end())
        x->second = a.second;
      else
        v.push_back(a);
    }
    return v;
  }

  reptest::EnvRep env;
};

TEST_F(LignesEt5, EnvoiSigneEtChiffreAvecPreuvePuisPartenaireInjoignable) {
  std::string contenu;
  std::string attendu;
  for (int i = 0; i < 30; ++i) {
    const std::string l = "VIREMENT " + std::to_string(i) + std::string(60 + i, 'a' + i % 26);
    contenu += l + "\n";
    attendu += std::string(attendu.empty() ? "" : ", ") + "\"" + hex(l) + "\"";
  }
  const int fic = env.stocke(contenu);
  banque().scenario("{}");
  const reptest::Valeurs securite = {{"E_CODDON", "'0'"}, {"E_FORART", "'1'"}, {"E_LGART", "'1000'"},
                                     {"E_TYPSIG", "'1'"}, {"E_TYPSCE", "'4'"}, {"E_TYPCHI", "'3'"},
                                     {"E_MODCPR", "'1'"}};
  env.entree("E_PRESET5", et5(securite), fic);
  reptest::Valeurs injoignable = securite;
  injoignable.push_back({"E_PORTIP", lit(std::to_string(hubtest::free_port()))});
  auto v = et5({});
  for (auto& x : v)
    if (x.first == "E_PORTIP") x.second = injoignable.back().second;
  injoignable.pop_back();
  v.insert(v.end(), injoignable.begin(), injoignable.end());
  env.entree("E_PRESET5", v, fic);
  ASSERT_EQ(entree_PRESET5(env.num()), 2) << env.err();

  const auto r = env.lignes("SELECT S_RESULT, S_NUMERR, FIC_ID, S_NBART, S_NOMFICPRV, S_LIBELLE FROM S_PRESET5"
                            " ORDER BY S_ID");
  ASSERT_EQ(r.size(), 2u);
  ASSERT_EQ(r[0][0], "1") << r[0][5] << banque().journal();
  EXPECT_EQ(r[0][2], std::to_string(fic));
  EXPECT_EQ(r[0][3], "30");
  EXPECT_TRUE(contient(r[0][4], (env.dir() / "preuves" / "E").string())) << r[0][4];
  EXPECT_EQ(fs::path(r[0][4]).extension(), ".prv");
  EXPECT_EQ(fs::file_size(r[0][4]), 775u);
  const std::string j = banque().journal();
  EXPECT_TRUE(contient(j, "SIGNATURE OK")) << j;
  EXPECT_FALSE(contient(j, " KO")) << j;
  EXPECT_EQ(banque().recu(), "[" + attendu + "]");
  // The reader was closed after the first row: the second opens it again
  // and fails only on the line.
  EXPECT_EQ(r[1][0], "4");
  EXPECT_GT(std::stoi(r[1][1]), 310002) << r[1][5];
  EXPECT_EQ(r[1][4], "NULL");
  EXPECT_FALSE(std::any_of(fs::directory_iterator(env.tmp()), fs::directory_iterator(), [](const fs::directory_entry& f) {
    return f.path().filename().string().rfind("preset5-1-", 0) == 0;
  }));
}

TEST_F(LignesEt5, CollecteSansFichierChezLaBanque) {
  banque().scenario("{\"select\": \"refuse\", \"diag_fichier\": 205}");
  for (int i = 0; i < 2; ++i) env.entree("E_COLET5", et5({{"E_TYPSCE", "'4'"}}));
  ASSERT_EQ(entree_COLET5(env.num()), 1) << env.err();
  const auto r = env.lignes("SELECT S_RESULT, S_NUMERR, FIC_ID, S_LIBELLE FROM S_COLET5");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "2") << r[0][3];
  EXPECT_EQ(r[0][1], "0");
  EXPECT_TRUE(contient(r[0][3], "(205)")) << r[0][3];
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLET5 WHERE E_ETATTRAIT = 1"), "2\n");
  EXPECT_FALSE(std::any_of(fs::directory_iterator(env.tmp()), fs::directory_iterator(), [](const fs::directory_entry& f) {
    return f.path().filename().string().rfind("colet5-1-", 0) == 0;
  }));
}

// The bank counts a file as delivered once it has the engine's TRANS.END:
// what it was told the engine has, the engine has. Killed while it stores
// the file (its input row's done mark held by a lock of the test), the
// engine sent no TRANS.END and the bank serves the file to the next run;
// killed once the TRANS.END left (the bank's answer to it held back), the
// file is stored already and the row done. Either way the file is stored
// once, whole.
TEST_F(LignesEt5, CollecteTueeAutourDeLaFinStockeUneFois) {
  const envoitue::Relais relais(env.dir() / "relais", banque().port);
  std::string octets, articles;
  for (int i = 0; i < 20; ++i) {
    const std::string r = "RELEVE " + std::to_string(i) + std::string(40, 'a' + i);
    octets += r;
    articles += std::string(i ? ", " : "") + "\"" + hex(r) + "\"";
  }
  const auto fins = [] {
    const std::string j = banque().journal();
    int n = 0;
    for (std::size_t p = j.find("TRANSEND "); p != std::string::npos; p = j.find("TRANSEND ", p + 1)) ++n;
    return n;
  };
  for (const char* moment : {"stockage", "C008"}) {
    SCOPED_TRACE(moment);
    banque().scenario("{\"pi32\": 48, \"articles\": [" + articles + "]}");
    hubtest::write_file(relais.dir / "etat", "");
    const int e = env.entree("E_COLET5", et5({{"E_FORFICDIS", "'1'"}}, relais.port));
    const std::string e_id = std::to_string(e);
    const std::string stockes = "SELECT COUNT(*) FROM S_COLET5 WHERE S_RESULT = 1 AND E_ID = " + e_id;
    const auto collecte = [&] { entree_COLET5(env.num()); };
    if (std::string(moment) == "stockage") {
      reptest::VerrouTenu verrou(env, "SELECT E_ID FROM E_COLET5 WHERE E_ID = " + e_id + " FOR UPDATE",
                                 "UPDATE E_COLET5");
      ASSERT_TRUE(verrou.tenu());
      ASSERT_TRUE(envoitue::tue_pendant(env, collecte, [&](pid_t) { return verrou.bloques(1); })) << banque().journal();
      verrou.coupe_les_attentes();
    } else {
      relais.regle(moment, "retient");
      ASSERT_TRUE(envoitue::tue_pendant(env, collecte, [&](pid_t) { return relais.atteint(moment); }))
          << banque().journal();
    }
    // What the bank counts as delivered is stored.
    EXPECT_EQ(env.q(stockes), std::to_string(fins()) + "\n") << banque().journal();
    ASSERT_TRUE(envoitue::attend(carte_libre, std::chrono::seconds(20)));
    relais.regle("", "passe");
    entree_COLET5(env.num());
    const auto r = env.lignes("SELECT FIC_ID FROM S_COLET5 WHERE S_RESULT = 1 AND E_ID = " + e_id);
    ASSERT_EQ(r.size(), 1u) << env.err() << banque().journal() << env.q("SELECT S_RESULT, S_LIBELLE FROM S_COLET5");
    EXPECT_TRUE(env.contenu(std::stoi(r[0][0])) == octets);
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLET5 WHERE E_ID = " + e_id), "1\n");
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_COLET5 WHERE E_ID = " + e_id), "1\n");
    EXPECT_EQ(fins(), 1) << banque().journal();
  }
}

// The engine's TRANS.END of a file stored does not reach the bank: kept
// from it on the line, the engine then killed. The bank serves the same
// transfer again: with other bytes it is a new file; with the same bytes it
// is acknowledged without being stored again, a warning row naming the
// first. An acknowledged TRANS.END ends the marks.
TEST_F(LignesEt5, FinPerdueTransfertServiDeNouveau) {
  const envoitue::Relais relais(env.dir() / "relais", banque().port);
  const auto articles = [](char c) {
    std::string a;
    for (int i = 0; i < 5; ++i) a += std::string(i ? ", " : "") + "\"" + hex("RELEVE " + std::string(30, c)) + "\"";
    return "{\"pi32\": 48, \"pi12\": \"RELEVES\", \"pi13\": 777, \"articles\": [" + a + "]}";
  };
  const auto collecte = [&] { return entree_COLET5(env.num()); };
  const auto ligne = [&] { return env.entree("E_COLET5", et5({{"E_FORFICDIS", "'1'"}}, relais.port)); };
  const std::string marques = "SELECT COUNT(*) FROM ACQUIT_INCERTAIN";
  banque().scenario(articles('a'));
  relais.regle("C008", "garde");
  const int e = ligne();
  ASSERT_TRUE(envoitue::tue_pendant(env, [&] { collecte(); }, [&](pid_t) { return relais.atteint("C008"); }))
      << banque().journal();
  const auto r = env.lignes("SELECT FIC_ID FROM S_COLET5 WHERE S_RESULT = 1 AND E_ID = " + std::to_string(e));
  ASSERT_EQ(r.size(), 1u) << env.q("SELECT S_RESULT, S_LIBELLE FROM S_COLET5");
  const std::string premier = r[0][0];
  EXPECT_EQ(env.q(marques), "1\n");
  ASSERT_TRUE(envoitue::attend(carte_libre, std::chrono::seconds(20)));
  relais.regle("", "passe");

  const struct {
    char octets;
    const char* resultat;
  } cas[] = {{'b', "1"}, {'a', "3"}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.octets);
    banque().scenario(articles(c.octets));
    const int f = ligne();
    ASSERT_EQ(collecte(), 1) << env.err();
    const auto s = env.lignes("SELECT S_RESULT, IFNULL(FIC_ID, 0), S_LIBELLE FROM S_COLET5 WHERE E_ID = " + std::to_string(f));
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0][0], c.resultat) << s[0][2];
    if (c.octets == 'a') {
      EXPECT_EQ(s[0][2], formate_texte(hubtest::texte("Msg_RecuCopie"), {premier}));
      EXPECT_EQ(s[0][1], "0");
    } else {
      EXPECT_NE(s[0][1], premier);
    }
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_COLET5 WHERE E_ID = " + std::to_string(f)), "1\n");
  }
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "2\n");
  EXPECT_EQ(env.q(marques), "0\n");
}

// A row left by a run that stopped once it sent the file under its
// identifier (recorded, no result), whose sending again fails (the bank
// cannot be reached): the row fails, and its text and its row (E_ENVOI 2)
// say that the bank may hold the file under that identifier.
TEST_F(LignesEt5, RenvoiEnEchecLIssueInconnueEstDite) {
  const int e = env.entree("E_PRESET5",
                           et5({{"E_PI13", "'4321'"}, {"E_PI12", "'REMISE9'"}}, hubtest::free_port()),
                           env.stocke("VIREMENT 9\n"));
  ASSERT_EQ(entree_PRESET5(env.num()), 1) << env.err();
  const auto r = env.ligne("SELECT S_RESULT, S_LIBELLE FROM S_PRESET5 WHERE E_ID = " + std::to_string(e));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "4");
  EXPECT_EQ(r[1].rfind(formate_texte(hubtest::texte("Msg_Pst_IssueInconnue"), {"4321"}), 0), 0u) << r[1];
  EXPECT_EQ(env.q("SELECT E_ENVOI FROM E_PRESET5 WHERE E_ID = " + std::to_string(e)), "2\n");
}

// A row whose engine is killed at a moment of its sending, then run again.
// Killed before the row recorded its identifier (the bank's answer to
// CONNECT held back), or once it did but before the whole file left (the
// answer to CREATE held back), the bank has no file: it goes once and the
// row is a success. Once the whole file left, the row is marked; the bank
// took it (its answer to TRANS.END or to RELEASE held back) and cannot be
// asked whether it has it: the card's keys of that transfer are gone, so
// no restart. The file is not sent again: the row is an error saying the
// bank may hold it (which the orchestrator turns into an alert). The bank
// takes the file once. A row the user replays once its outcome was
// recorded is a new sending.
TEST_F(LignesEt5, TueEnCoursDEnvoiJamaisRenvoyeApresSaFin) {
  const envoitue::Relais relais(env.dir() / "relais", banque().port);
  banque().scenario("{}");
  const fs::path livres = banque().dossier / "scenario.livres";
  auto nb_livres = [&] {
    const std::string t = hubtest::read_file(livres);
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  };
  const struct {
    const char* code;
    const char* moment;
    bool garde;      // the identifier recorded (held by the test from CREATE on)
    int pris_avant;  // files the bank took before the kill
    const char* resultat;
    int creates;     // CREATEs the bank saw in all
  } cas[] = {{"4020", "CONNECT", false, 0, "1", 1},
             {"C011", "CREATE", true, 0, "1", 2},
             {"C008", "TRANS.END", true, 1, "4", 1},
             {"4023", "RELEASE", true, 1, "4", 1}};
  int n = 0, e = 0;
  for (const auto& k : cas) {
    SCOPED_TRACE(k.moment);
    fs::remove(livres);
    hubtest::write_file(relais.dir / "etat", "");
    const std::string nom = "REMISE" + std::to_string(n++);
    std::string contenu;
    for (int i = 0; i < 40; ++i) contenu += nom + " VIREMENT " + std::to_string(i) + std::string(70, 'a' + n) + "\n";
    e = env.entree(
        "E_PRESET5",
        et5({{"E_NOMFICCOM", lit(nom)}, {"E_FORART", "'1'"}, {"E_LGART", "'1000'"}, {"E_TYPSCE", "'4'"}}, relais.port),
        env.stocke(contenu));
    // Identifiers are held machine-wide, and a sending of another program
    // started meanwhile would take this one once free (the killed engine
    // lets it go at the transfer's end, before RELEASE): the test holds it
    // too from the bank's answer to CREATE on, for the sending again.
    int garde = -1;
    relais.regle(k.garde ? "C011" : k.code, "retient");
    ASSERT_TRUE(envoitue::tue_pendant(
        env, [&] { entree_PRESET5(env.num()); },
        [&](pid_t p) {
          if (k.garde && garde < 0) {
            if (!relais.atteint("C011")) return false;
            garde = envoitue::garde_identifiant(p, static_cast<uint32_t>(std::stoul(relais.pi13())));
            if (garde < 0 || std::string(k.code) == "C011") return true;
            relais.reprend(k.code, "retient");
          }
          return relais.atteint(k.code) && nb_livres() == k.pris_avant;
        }))
        << banque().journal();
    ASSERT_TRUE(!k.garde || garde >= 0);
    ASSERT_TRUE(envoitue::attend(carte_libre, std::chrono::seconds(20)));
    const std::string avant =
        env.q("SELECT E_ETATTRAIT, E_PI13, E_ENVOI FROM E_PRESET5 WHERE E_ID = " + std::to_string(e));
    EXPECT_EQ(avant, !k.garde ? "0\t0\t0\n" : "0\t" + relais.pi13() + "\t" + (k.pris_avant ? "1" : "0") + "\n");
    relais.regle("", "passe");
    if (garde >= 0) {
      // The hold goes over to this process's line library, as when a
      // sending prepares: the engine's own preparation then takes it back
      // at once.
      close(garde);
      std::string erreur;
      auto* prepare = reinterpret_cast<ZQET5_prepare_envoi_t>(LIB_fonction("ZQET5", "prepare_envoi", erreur));
      ASSERT_NE(prepare, nullptr) << erreur;
      const auto id = static_cast<uint32_t>(std::stoul(relais.pi13()));
      uint32_t retenu = 0;
      char libelle[ZQET5_TAILLE_LIBELLE] = "";
      ASSERT_EQ(prepare(id, 0, &retenu, libelle), 0) << libelle;
      ASSERT_EQ(retenu, id);
    }
    ASSERT_EQ(entree_PRESET5(env.num()), 1) << env.err();
    const auto r = env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_PRESET5 WHERE E_ID = " + std::to_string(e));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], k.resultat) << r[2] << banque().journal();
    EXPECT_EQ(nb_livres(), 1);
    EXPECT_EQ(relais.creates(), k.creates);
    // Every sending of the row under one identifier, recorded with its name.
    const std::string etat = hubtest::read_file(relais.dir / "etat"), create = "CREATE " + relais.pi13() + "\n";
    int sous_lui = 0;
    for (std::size_t p = etat.find(create); p != std::string::npos; p = etat.find(create, p + 1)) ++sous_lui;
    EXPECT_EQ(sous_lui, k.creates) << etat;
    // An error row keeps that the bank may hold the file.
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_PI13, E_PI12, E_ENVOI FROM E_PRESET5 WHERE E_ID = " + std::to_string(e)),
              "1\t" + relais.pi13() + "\t" + nom + (std::string(k.resultat) == "4" ? "\t2\n" : "\t0\n"));
    if (std::string(k.resultat) == "4") {
      EXPECT_EQ(r[1], "80004");
      EXPECT_EQ(r[2], formate_texte(hubtest::texte("Msg_Pst_NonRenvoye"), {relais.pi13()}));
    } else {
      EXPECT_EQ(r[1], "0");
    }
  }

  // The last row replayed (the orchestrator puts it back to pending).
  fs::remove(livres);
  const std::string avant = relais.pi13();
  env.q("UPDATE E_PRESET5 SET E_ETATTRAIT = 0, E_DATECREAT = NOW() WHERE E_ID = " + std::to_string(e));
  ASSERT_EQ(entree_PRESET5(env.num()), 1) << env.err();
  EXPECT_EQ(env.q("SELECT S_RESULT, S_NUMERR FROM S_PRESET5 WHERE E_ID = " + std::to_string(e) + " ORDER BY S_ID"),
            "4\t80004\n1\t0\n");
  EXPECT_EQ(nb_livres(), 1);
  EXPECT_NE(relais.pi13(), avant);
  EXPECT_EQ(env.q("SELECT E_PI13 FROM E_PRESET5 WHERE E_ID = " + std::to_string(e)), relais.pi13() + "\n");
}

}  // namespace
