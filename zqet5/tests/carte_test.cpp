// ETEBAC 5 readers, card application and security services against a
// virtual card (vicc on pcscd's vpcd reader, or behind a serial reader
// emulator on a socat pty pair) and an independent Python peer
// (carte_et5.py) that makes and opens every exchanged value.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "bibliotheque.h"
#include "carte.h"
#include "carte_virtuelle.h"
#include "mailservers.h"
#include "horodate.h"
#include "lecteur.h"
#include "paire_pty.h"
#include "securite.h"
#include "serie.h"
#include "testsupport.h"
#include "trace.h"
#include "zqet5.h"
#include "zqet5_interne.h"
#include "zqet5_transfert.h"

namespace {

const std::string LECTEUR_VIRTUEL = carte_virtuelle::LECTEUR;

std::string hex(const void* p, std::size_t n) {
  static const char* c = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t b = static_cast<const uint8_t*>(p)[i];
    s += c[b >> 4];
    s += c[b & 15];
  }
  return s.empty() ? "-" : s;
}
std::string hex(const std::string& s) { return hex(s.data(), s.size()); }
template <std::size_t N>
std::string hex(const std::array<uint8_t, N>& a) { return hex(a.data(), N); }
std::string octets(const std::string& h) {
  std::string s;
  if (h == "-") return s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}
const uint8_t* u(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The Python peer, one process for the whole program, spoken to by lines.
class Pair {
 public:
  explicit Pair(const std::string& dossier) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int journal = open((dossier + "/pair.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (journal >= 0) dup2(journal, 2);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", CARTE_ET5, "pair", dossier.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    vers_ = fdopen(in[1], "w");
    depuis_ = fdopen(out[0], "r");
  }
  ~Pair() {
    if (vers_) fclose(vers_);
    if (depuis_) fclose(depuis_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  std::vector<std::string> operator()(const std::string& op, const std::vector<std::string>& args = {}) {
    std::string l = op;
    for (const auto& a : args) l += " " + hex(a);
    std::fprintf(vers_, "%s\n", l.c_str());
    std::fflush(vers_);
    std::string r;
    char b[8192];
    while (std::fgets(b, sizeof b, depuis_)) {
      r += b;
      if (!r.empty() && r.back() == '\n') break;
    }
    std::vector<std::string> v;
    std::istringstream is(r);
    for (std::string t; is >> t;) v.push_back(octets(t));
    return v;
  }

 private:
  pid_t pid_ = -1;
  FILE* vers_ = nullptr;
  FILE* depuis_ = nullptr;
};

// pcscd with the vpcd reader (carte_virtuelle.h) and the Python peer, once
// per program.
struct Environnement {
  carte_virtuelle::Pcscd& pcscd = carte_virtuelle::pcscd();
  const hubtest::TempDir& dossier = pcscd.dossier;
  std::unique_ptr<Pair> pair = std::make_unique<Pair>(dossier.str());
};

Environnement& env() {
  static Environnement e;
  return e;
}

// The card in the virtual reader, for one test; the card layer of this
// process forgets it before it is pulled out.
class Vicc {
 public:
  explicit Vicc(const std::vector<std::string>& options = {}) : carte_((env(), options)) {
    EXPECT_TRUE(carte_.presente()) << carte_.journal();
  }
  ~Vicc() {
    SECU_ferme_carte();
    carte_reinitialise();
  }

 private:
  carte_virtuelle::Vicc carte_;
};

int32_t code() { return zqet5().erreur.resultat; }

std::string accred(const char* carte, const char* cle) { return (*env().pair)("accred", {carte, cle})[0]; }

void identification(uint8_t* id) {
  const std::string t = "FICHIER1" + std::string("PAIE.TXT      ") + "261214101530" +
                        std::string("CLIENT0001              ") + std::string("BANQUE0002              ");
  ASSERT_EQ(t.size(), 82u);
  std::memcpy(id, t.data(), 82);
}

void reglages(uint8_t sceau, uint8_t chiffre) {
  EtatSecurite& s = secu();
  s.pi71[0] = 1; s.pi71[1] = 1; s.pi71[2] = 1;
  s.pi73[0] = 1; s.pi73[1] = sceau; s.pi73[2] = 1; s.pi73[3] = 2;
  s.pi75[0] = 1; s.pi75[1] = chiffre; s.pi75[2] = 1; s.pi75[3] = 2;
  s.pi77[0] = 1; s.pi77[1] = 1; s.pi77[2] = 1; s.pi77[3] = 1;
  identification(s.identification);
}

int ouvre_pcsc(const char* code_porteur = "1234", const char* numero = "") {
  return SECU_ouvre_carte(1, code_porteur, 0, LECTEUR_VIRTUEL.c_str(), numero);
}

std::string numero_carte(const char* nom) {
  // Bytes 1, 2, 9, 10, 11 and 12 of file 2 (the card number in the material).
  std::string d = hubtest::read_file(env().dossier / "materiel.json");
  const std::string cle = std::string("\"") + nom + "\"";
  auto p = d.find("\"numero\": \"", d.find(cle, d.find("\"cartes\"")));
  std::string n = octets(d.substr(p + 11, 26));
  return hex(n.substr(1, 2) + n.substr(9, 4));
}

const std::vector<std::string> ARTICLES = {"Premier article de 27 octets", "",
                                           std::string(16, 'Z'), "fin"};

std::string sceaux_locaux() {
  EtatSecurite& s = secu();
  switch (s.pi73[1]) {
    case SCEAU_CBC: return hex(s.sceau_id_cbc) + hex(s.sceau_cbc);
    case SCEAU_MDC: return hex(s.mdc_id, 16) + hex(s.mdc, 16);
    default: return hex(s.sha_id, 20) + hex(s.sha, 20);
  }
}

std::string cles_donnees() {
  EtatSecurite& s = secu();
  if (s.pi75[1] == CHIFFRE_3DES)
    return std::string(reinterpret_cast<char*>(s.flux.k11.data()), 8) +
           std::string(reinterpret_cast<char*>(s.flux.k12.data()), 8);
  return std::string(reinterpret_cast<char*>(s.flux.k1.data()), 8);
}
std::string iv_donnees() {
  EtatSecurite& s = secu();
  const auto& v = s.pi75[1] == CHIFFRE_3DES ? s.flux.iv_k11 : s.flux.iv_k1;
  return std::string(reinterpret_cast<const char*>(v.data()), 8);
}

}  // namespace

class CarteEt5 : public ::testing::Test {
 protected:
  void SetUp() override {
    zqet5_reinitialise();
    SECU_raz();
  }
  void TearDown() override { SECU_raz(); }
};

TEST_F(CarteEt5, OuvertureCodeEtNumero) {
  Vicc carte;
  ASSERT_EQ(ouvre_pcsc(), 0) << zqet5().erreur.message;
  EXPECT_TRUE(zqet5().carte_ouverte);
  // Open again: the card answers, nothing is presented again.
  EXPECT_EQ(ouvre_pcsc(nullptr), 0);
  SECU_ferme_carte();
  EXPECT_EQ(ouvre_pcsc("1234", numero_carte("A").c_str()), 0) << zqet5().erreur.message;
  SECU_ferme_carte();
  // Another card's number: refused and closed.
  EXPECT_EQ(ouvre_pcsc("1234", numero_carte("B").c_str()), 2);
  EXPECT_EQ(code(), 9107);
  EXPECT_FALSE(zqet5().carte_ouverte);
  EXPECT_EQ(ouvre_pcsc("9999"), 2);
  EXPECT_EQ(code(), 9204);
  EXPECT_EQ(ouvre_pcsc("123456789"), 2);
  EXPECT_EQ(code(), 9219);
  // No such reader.
  EXPECT_EQ(SECU_ouvre_carte(1, "1234", 0, "Lecteur absent 00 00", ""), 2);
  EXPECT_EQ(code(), 9005);
}

TEST_F(CarteEt5, VersionEtCarteArrachee) {
  {
    Vicc carte({"--version", "ET5 V2.0"});
    EXPECT_EQ(ouvre_pcsc(), 2);
    EXPECT_EQ(code(), 9190);
  }
  {
    // Pulled out after opening (about 12 commands): the next step fails with its base + 1.
    Vicc carte({"--retire-apres", "8"});
    ASSERT_EQ(ouvre_pcsc(), 0) << zqet5().erreur.message;
    int r = 0;
    for (int i = 0; i < 3 && r == 0; ++i) r = SECU_alea();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(code(), 6001);
  }
}

TEST_F(CarteEt5, AleasDistincts) {
  Vicc carte({"--alea-double"});
  ASSERT_EQ(ouvre_pcsc(), 0) << zqet5().erreur.message;
  uint8_t a[14 * 8];
  ASSERT_EQ(CARTE_aleas_distincts(14, a), 0);
  EXPECT_EQ(a[0], 1);
  for (int i = 1; i < 14; ++i)
    for (int j = 0; j < i; ++j) EXPECT_NE(std::memcmp(a + 8 * i, a + 8 * j, 8), 0) << i << " " << j;
  EXPECT_EQ(carte_index_cle(5), -1);
  EXPECT_EQ(carte_index_cle(14), -1);
  std::size_t lg;
  uint8_t acc[298];
  EXPECT_EQ(CARTE_lit_accreditation(14, lg, acc), CARTE_RANG_CLE);
}

// Requester side, every sealing algorithm and both ciphers: all that we
// make is opened by the peer, all that the peer makes is opened by us.
TEST_F(CarteEt5, EchangesDansLesDeuxSens) {
  Vicc carte;
  Pair& p = *env().pair;
  ASSERT_EQ(ouvre_pcsc(), 0) << zqet5().erreur.message;
  for (uint8_t algo : {SCEAU_CBC, SCEAU_MDC, SCEAU_SHA}) {
    for (uint8_t chif : {CHIFFRE_DES, CHIFFRE_3DES}) {
      SCOPED_TRACE(testing::Message() << "sceau " << int(algo) << " chiffre " << int(chif));
      SECU_raz();
      reglages(algo, chif);
      EtatSecurite& s = secu();
      // Authentication.
      ASSERT_EQ(SECU_alea(), 0);
      ASSERT_EQ(SECU_accred_auth(), 0);
      EXPECT_EQ(hex(s.accred_auth), hex(accred("A", "6")));
      const std::string b6 = accred("B", "6");
      ASSERT_EQ(SECU_verifie_accred_auth(u(b6), b6.size()), 0) << zqet5().erreur.message;
      auto ea = p("elem_auth", {std::string(reinterpret_cast<char*>(s.r1.data()), 8)});
      ASSERT_EQ(SECU_verifie_elem_auth(u(ea[0]), ea[0].size()), 0) << zqet5().erreur.message;
      EXPECT_EQ(hex(s.r2), hex(ea[1]));
      ASSERT_EQ(SECU_alea_chiffre(), 0);
      EXPECT_EQ(p("verif_reponse", {std::string(reinterpret_cast<char*>(s.reponse.data()), 128), ea[1]})[0], "\x01");
      const std::string b9 = accred("B", "9"), b7 = accred("B", "7");
      ASSERT_EQ(SECU_verifie_accred_chif(u(b9), b9.size()), 0);
      ASSERT_EQ(SECU_verifie_accred_sig(u(b7), b7.size()), 0);
      ASSERT_EQ(SECU_accred_sig1(), 0);
      ASSERT_EQ(SECU_accred_chif(), 0);
      // Keys: the peer opens PI 74, PI 76 and checks PI 85.
      ASSERT_EQ(SECU_elem_scellement(), 0);
      const std::string k2 = p("ouvre", {std::string(reinterpret_cast<char*>(s.elem_k2.data()), 128)})[0];
      EXPECT_EQ(hex(k2), hex(s.bloc_k2));
      EXPECT_EQ(hex(k2.substr(0, 32)), hex(std::string(32, '\0')));
      EXPECT_EQ(hex(k2.substr(120)), hex(std::string(8, '\0')));
      EXPECT_TRUE(et5::parite_impaire(u(k2) + 112, 8));
      ASSERT_EQ(SECU_elem_chiffrement(), 0);
      const std::string e76 = p("ouvre", {std::string(reinterpret_cast<char*>(s.elem_chiffrement.data()), 128)})[0];
      const std::string cles = cles_donnees() + iv_donnees();
      EXPECT_EQ(hex(e76.substr(128 - cles.size())), hex(cles));
      EXPECT_EQ(e76[0], '\x01');
      ASSERT_EQ(SECU_sequestre(), 0);
      ASSERT_EQ(SECU_elem_sequestre(), 0);
      const std::string ident(reinterpret_cast<char*>(s.identification), 82);
      EXPECT_EQ(hex(s.elem_sequestre),
                hex(p("sequestre", {ident, std::string(1, static_cast<char>(chif)), cles})[0]));
      // Records sealed and enciphered; the peer deciphers and seals the same.
      ASSERT_EQ(SECU_sceau_identification(), 0);
      std::vector<std::string> chiffres;
      for (std::size_t i = 0; i < ARTICLES.size(); ++i) {
        const std::string& a = ARTICLES[i];
        ASSERT_EQ(SECU_sceau_article(u(a), a.size(), false), 0);
        std::string c;
        ASSERT_EQ(SECU_chiffre_article(u(a), a.size(), c, false), 0);
        EXPECT_EQ(c.size(), (a.size() / 8 + 1) * 8);
        chiffres.push_back(c);
      }
      ASSERT_EQ(SECU_sceau_article(nullptr, 0, true), 0);
      std::vector<std::string> args{cles_donnees(), iv_donnees()};
      args.insert(args.end(), chiffres.begin(), chiffres.end());
      const auto clairs = p("dechiffre", args);
      ASSERT_EQ(clairs.size(), ARTICLES.size());
      for (std::size_t i = 0; i < ARTICLES.size(); ++i) EXPECT_EQ(clairs[i], ARTICLES[i]);
      std::vector<std::string> sa{std::string(1, static_cast<char>(algo)),
                                  std::string(reinterpret_cast<char*>(s.bloc_k2.data()), 128), ident};
      sa.insert(sa.end(), ARTICLES.begin(), ARTICLES.end());
      const auto sc = p("sceaux", sa);
      EXPECT_EQ(sceaux_locaux(), hex(sc[0] + sc[1]));
      // Our signature opens with our key and holds the two seals.
      ASSERT_EQ(SECU_signe(1), 0);
      const std::string ouverte = p("ouvre_sig", {"A", std::string(reinterpret_cast<char*>(s.signature1.data()), 128)})[0];
      const std::string seaux = sc[0] + sc[1];
      EXPECT_EQ(hex(ouverte.substr(128 - seaux.size())), hex(seaux));
      EXPECT_EQ(hex(ouverte.substr(0, 128 - seaux.size())), hex(std::string(128 - seaux.size(), '\0')));
      // The peer's acknowledgement: seals, any date, "00".
      const std::string acc = p("signe", {"B", seaux + "202612141015" + "00"})[0];
      EXPECT_EQ(SECU_verifie_accuse(u(acc), acc.size()), 0) << zqet5().erreur.message;
      const int nn = algo == SCEAU_CBC ? 8100 : algo == SCEAU_MDC ? 8200 : 8300;
      std::string faux = seaux;
      faux[0] ^= 1;
      const std::string acc1 = p("signe", {"B", faux + "202612141015" + "00"})[0];
      EXPECT_EQ(SECU_verifie_accuse(u(acc1), acc1.size()), 1);
      EXPECT_EQ(code(), nn + 92);
      faux = seaux;
      faux[seaux.size() - 1] ^= 1;
      const std::string acc2 = p("signe", {"B", faux + "202612141015" + "00"})[0];
      EXPECT_EQ(SECU_verifie_accuse(u(acc2), acc2.size()), 1);
      EXPECT_EQ(code(), nn + 93);
      EXPECT_EQ(SECU_verifie_accuse(u(acc2), 127), 1);
      EXPECT_EQ(code(), nn + 90);
    }
  }
}

// Receiver side: keys, records and signature from the peer.
TEST_F(CarteEt5, ReceptionDepuisLePair) {
  Vicc carte;
  Pair& p = *env().pair;
  ASSERT_EQ(ouvre_pcsc(), 0) << zqet5().erreur.message;
  for (uint8_t algo : {SCEAU_CBC, SCEAU_MDC, SCEAU_SHA}) {
    for (uint8_t chif : {CHIFFRE_DES, CHIFFRE_3DES}) {
      SCOPED_TRACE(testing::Message() << "sceau " << int(algo) << " chiffre " << int(chif));
      SECU_raz();
      reglages(algo, chif);
      EtatSecurite& s = secu();
      const std::string b7 = accred("B", "7");
      ASSERT_EQ(SECU_verifie_accred_sig(u(b7), b7.size()), 0);
      const auto k2 = p("k2");
      ASSERT_EQ(SECU_recoit_elem_scellement(u(k2[1]), k2[1].size()), 0) << zqet5().erreur.message;
      EXPECT_EQ(hex(s.bloc_k2), hex(k2[0]));
      const auto k1 = p("k1", {std::string(1, static_cast<char>(chif))});
      ASSERT_EQ(SECU_recoit_elem_chiffrement(u(k1[1]), k1[1].size()), 0) << zqet5().erreur.message;
      EXPECT_EQ(hex(cles_donnees() + iv_donnees()), hex(k1[0]));
      const std::string ident(reinterpret_cast<char*>(s.identification), 82);
      // Escrow: identifier and element as the peer made them.
      const std::string e85 = p("sequestre", {ident, std::string(1, static_cast<char>(chif)), k1[0]})[0];
      const std::string e84 = p("id_sequestre")[0];
      EXPECT_EQ(SECU_verifie_id_sequestre(u(e84), 8), 0);
      EXPECT_EQ(SECU_verifie_elem_sequestre(u(e85), 128), 0) << zqet5().erreur.message;
      std::string e85f = e85;
      e85f[5] ^= 1;
      EXPECT_EQ(SECU_verifie_elem_sequestre(u(e85f), 128), 1);
      EXPECT_EQ(code(), 5111);
      EXPECT_EQ(SECU_verifie_id_sequestre(u(std::string("SEQU0002")), 8), 1);
      EXPECT_EQ(code(), 5110);
      // Records.
      std::vector<std::string> args{k1[0].substr(0, k1[0].size() - 8), k1[0].substr(k1[0].size() - 8)};
      args.insert(args.end(), ARTICLES.begin(), ARTICLES.end());
      const auto chiffres = p("chiffre", args);
      ASSERT_EQ(SECU_sceau_identification(), 0);
      for (std::size_t i = 0; i < ARTICLES.size(); ++i) {
        std::string clair;
        ASSERT_EQ(SECU_dechiffre_article(u(chiffres[i]), chiffres[i].size(), clair), 0);
        EXPECT_EQ(clair, ARTICLES[i]);
        ASSERT_EQ(SECU_sceau_article(u(clair), clair.size(), false), 0);
      }
      ASSERT_EQ(SECU_sceau_article(nullptr, 0, true), 0);
      std::vector<std::string> sa{std::string(1, static_cast<char>(algo)), k2[0], ident};
      sa.insert(sa.end(), ARTICLES.begin(), ARTICLES.end());
      const auto sc = p("sceaux", sa);
      EXPECT_EQ(hex(secu_sceau_donnees()), hex(sc[1]));
      const std::string seaux = sc[0] + sc[1];
      const int nn = algo == SCEAU_CBC ? 8700 : algo == SCEAU_MDC ? 8800 : 8900;
      const std::string sig = p("signe", {"B", seaux})[0];
      EXPECT_EQ(SECU_verifie_signature(u(sig), sig.size()), 0) << zqet5().erreur.message;
      EXPECT_EQ(hex(s.derniere_signature_recue), hex(sig));
      std::string faux = seaux;
      faux[1] ^= 1;
      const std::string sig1 = p("signe", {"B", faux})[0];
      EXPECT_EQ(SECU_verifie_signature(u(sig1), 128), 1);
      EXPECT_EQ(code(), nn + 92);
      faux = seaux;
      faux[seaux.size() - 2] ^= 1;
      const std::string sig2 = p("signe", {"B", faux})[0];
      EXPECT_EQ(SECU_verifie_signature(u(sig2), 128), 1);
      EXPECT_EQ(code(), nn + 93);
      // Our acknowledgement: seals, the local date to the minute, "00".
      TPS_horloge_fixe(hubtest::secondes_locales(2026, 12, 14, 10, 15, 42));
      ASSERT_EQ(SECU_signe_accuse(), 0);
      TPS_horloge_reelle();
      const std::string o = p("ouvre_sig", {"A", std::string(reinterpret_cast<char*>(s.accuse.data()), 128)})[0];
      EXPECT_EQ(o.substr(128 - seaux.size() - 14), seaux + "202612141015" + "00");
    }
  }
}

TEST_F(CarteEt5, EntreesRefusees) {
  Vicc carte;
  Pair& p = *env().pair;
  ASSERT_EQ(ouvre_pcsc(), 0) << zqet5().erreur.message;
  reglages(SCEAU_CBC, CHIFFRE_DES);
  const std::string faux = p("faux")[0];
  EXPECT_EQ(SECU_verifie_accred_sig(u(faux), faux.size()), 1);
  EXPECT_EQ(code(), 6420);
  std::string f0 = faux;
  f0[0] = '0';
  EXPECT_EQ(SECU_verifie_accred_auth(u(f0), f0.size()), 1);
  EXPECT_EQ(code(), 6220);
  f0[0] = '3';
  EXPECT_EQ(SECU_verifie_accred_chif(u(f0), f0.size()), 1);
  EXPECT_EQ(code(), 5420);
  const std::string b6 = accred("B", "6");
  EXPECT_EQ(SECU_verifie_accred_auth(u(b6), 297), 1);
  EXPECT_EQ(code(), 6290);
  EXPECT_EQ(SECU_verifie_accred_sig(u(b6), b6.size()), 1);  // type "0"
  EXPECT_EQ(code(), 6491);
  const std::string b8 = accred("B", "8");  // type "2": every use
  EXPECT_EQ(SECU_verifie_accred_chif(u(b8), b8.size()), 0);
  const auto k2 = p("k2_faux");
  EXPECT_EQ(SECU_recoit_elem_scellement(u(k2[0]), 128), 1);
  EXPECT_EQ(code(), 7529);
  EXPECT_EQ(SECU_recoit_elem_scellement(u(k2[1]), 128), 1);
  EXPECT_EQ(code(), 7529);
  EXPECT_EQ(SECU_recoit_elem_scellement(u(k2[1]), 127), 1);
  EXPECT_EQ(code(), 7590);
  EXPECT_EQ(SECU_verifie_elem_auth(u(k2[1]), 128), 1);
  EXPECT_EQ(code(), 6390);
  // A forged authentication element.
  const std::string b6ok = accred("B", "6");
  ASSERT_EQ(SECU_verifie_accred_auth(u(b6ok), 298), 0);
  ASSERT_EQ(SECU_alea(), 0);
  auto ea = p("elem_auth", {"12345678"});
  EXPECT_EQ(SECU_verifie_elem_auth(u(ea[0]), 136), 1);
  EXPECT_EQ(code(), 6350);
  // Neither the trace nor a message shows the cardholder code; a second
  // signature is traced as not checked.
  hubtest::TempDir t("et5trace");
  TRACE_ouvre((t / "trace").c_str());
  SECU_ferme_carte();
  EXPECT_EQ(ouvre_pcsc("4321"), 2);
  EXPECT_EQ(zqet5().erreur.message.find("4321"), std::string::npos);
  EXPECT_EQ(ouvre_pcsc(), 0);
  EXPECT_EQ(secu_signature2_recue(u(k2[0]), 128), 0);
  TRACE_ouvre(nullptr);
  const std::string trace = hubtest::read_file(t / "trace");
  EXPECT_NE(trace.find("PI 82), non verifiee"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("1234"), std::string::npos);
  EXPECT_EQ(trace.find("4321"), std::string::npos);
}

// Sync points: the sender keeps the state from before the record that
// triggered the point, and a resynchronisation gives it back.
TEST_F(CarteEt5, ContextesDePointsDeSynchronisation) {
  Vicc carte;
  ASSERT_EQ(ouvre_pcsc(), 0) << zqet5().erreur.message;
  for (uint8_t algo : {SCEAU_CBC, SCEAU_MDC, SCEAU_SHA}) {
    SECU_raz();
    reglages(algo, CHIFFRE_DES);
    const std::string b9 = accred("B", "9");
    ASSERT_EQ(SECU_verifie_accred_chif(u(b9), b9.size()), 0);
    ASSERT_EQ(SECU_elem_scellement(), 0);
    ASSERT_EQ(SECU_elem_chiffrement(), 0);
    ASSERT_EQ(SECU_sceau_identification(), 0);
    ContextesSecurite ring;
    std::vector<std::string> sortie;
    auto envoie = [&](const std::string& a) {
      ASSERT_EQ(SECU_sceau_article(u(a), a.size(), false), 0);
      std::string c;
      ASSERT_EQ(SECU_chiffre_article(u(a), a.size(), c, false), 0);
      sortie.push_back(c);
    };
    envoie("article un");
    envoie("article deux");  // triggers sync point 1
    SECU_sauve_contexte(ring, {100, 1, 10, 1}, true);
    const std::string partiel = secu_sceau_partiel(true);
    envoie("article deux");
    envoie("article trois");
    ASSERT_EQ(SECU_sceau_article(nullptr, 0, true), 0);
    const std::string sceau_direct = secu_sceau_donnees();
    const auto chiffre_direct = sortie;
    // Back to point 1, then the same records again.
    CompteursTransfert c;
    ASSERT_EQ(SECU_restaure_contexte(ring, 1, c), 0);
    EXPECT_EQ(c.position, 100);
    EXPECT_EQ(c.articles, 1);
    if (algo == SCEAU_CBC) EXPECT_EQ(secu_sceau_partiel(false), partiel);
    sortie.resize(1);
    envoie("article deux");
    envoie("article deux");
    envoie("article trois");
    ASSERT_EQ(SECU_sceau_article(nullptr, 0, true), 0);
    EXPECT_EQ(hex(secu_sceau_donnees()), hex(sceau_direct));
    EXPECT_EQ(sortie, chiffre_direct);
    EXPECT_EQ(SECU_restaure_contexte(ring, 7, c), 1);
    EXPECT_EQ(code(), 5211);
  }
  // The repeat flag enciphers the previous record again with the same result.
  std::string c1, c2;
  ASSERT_EQ(SECU_chiffre_article(u(std::string("abc")), 3, c1, false), 0);
  ASSERT_EQ(SECU_chiffre_article(u(std::string("abc")), 3, c2, true), 0);
  EXPECT_EQ(c1, c2);
}

// The signature block: first signature, then a second one from card C in
// the reader for a pre-signed file sent with two signatures.
TEST_F(CarteEt5, BlocDeSignature) {
  Pair& p = *env().pair;
  std::string bloc;
  {
    Vicc carte;
    ASSERT_EQ(ouvre_pcsc(), 0) << zqet5().erreur.message;
    reglages(SCEAU_SHA, CHIFFRE_3DES);
    ASSERT_EQ(SECU_accred_sig1(), 0);
    ASSERT_EQ(SECU_accred_chif(), 0);
    secu().pair_chif = secu().accred_chif;
    ASSERT_EQ(SECU_elem_chiffrement(), 0);
    ASSERT_EQ(SECU_sceau_identification(), 0);
    ASSERT_EQ(SECU_sceau_article(u(std::string("donnees")), 7, true), 0);
    ASSERT_EQ(SECU_signe(1), 0);
    bloc = secu_bloc_signature(7);
  }
  ASSERT_EQ(bloc.size(), 1520u);
  EXPECT_EQ(bloc.substr(0, 16), "KESTRIN ET5 V2.1");
  EXPECT_EQ(bloc[19], 1);
  EXPECT_EQ(hex(bloc.substr(114, 298)), hex(accred("A", "7")));
  EXPECT_EQ(hex(bloc.substr(710, 298)), hex(accred("A", "9")));
  const std::string ident = bloc.substr(32, 82);
  const std::string attendu = p("sceaux", {"\x03", std::string(128, '\0'), ident, "donnees"})[0] +
                              p("sceaux", {"\x03", std::string(128, '\0'), ident, "donnees"})[1];
  EXPECT_EQ(hex(bloc.substr(1224, 40)), hex(attendu));
  const std::string o = p("ouvre_sig", {"A", bloc.substr(1264, 128)})[0];
  EXPECT_EQ(hex(o.substr(88)), hex(attendu));
  SECU_raz();
  EXPECT_EQ(secu_charge_bloc_signature(std::string(1520, 'x'), 2), 1);
  EXPECT_EQ(code(), 1204);
  ASSERT_EQ(secu_charge_bloc_signature(bloc, 2), 0);
  EXPECT_TRUE(secu().pre_signe);
  EXPECT_TRUE(secu().deuxieme_signature_due);
  {
    Vicc carte({"--carte", "C"});
    ASSERT_EQ(ouvre_pcsc(), 0) << zqet5().erreur.message;
    EXPECT_EQ(SECU_accred_sig1(), 0);  // nothing: pre-signed
    ASSERT_EQ(SECU_accred_sig2(), 0);
    EXPECT_EQ(hex(secu().accred_sig2), hex(accred("C", "7")));
    ASSERT_EQ(SECU_signe(2), 0);
    const std::string o2 = p("ouvre_sig", {"C", std::string(reinterpret_cast<char*>(secu().signature2.data()), 128)})[0];
    EXPECT_EQ(hex(o2.substr(88)), hex(attendu));
    // The keys are sent again from the block, for the receiving peer.
    const std::string b9 = accred("B", "9");
    ASSERT_EQ(SECU_verifie_accred_chif(u(b9), b9.size()), 0);
    ASSERT_EQ(SECU_elem_chiffrement(), 0);
    const std::string e = p("ouvre", {std::string(reinterpret_cast<char*>(secu().elem_chiffrement.data()), 128)})[0];
    EXPECT_EQ(hex(e.substr(104)), hex(bloc.substr(1152, 24)));
  }
}

// ---- serial reader

namespace {

struct LecteurSerie {
  hubtest::TempDir d{"et5serie"};
  hubtest::PairePty pty{d.path()};
  pid_t pid = -1;
  explicit LecteurSerie(const std::vector<std::string>& options = {}) {
    std::vector<std::string> a{CARTE_ET5, "serie", env().dossier.str(), pty.b()};
    a.insert(a.end(), options.begin(), options.end());
    pid = hubtest::lance_programme("/usr/bin/python3", a, d / "serie.log");
  }
  ~LecteurSerie() {
    SECU_ferme_carte();
    carte_reinitialise();
    kill(pid, SIGTERM);
    hubtest::attend_programme(pid, 5000);
  }
  int ouvre(const char* code_porteur, int force = 0) {
    return SECU_ouvre_carte(0, code_porteur, force, pty.a().c_str(), "");
  }
};

}  // namespace

TEST_F(CarteEt5, LecteurSerieSansClavier) {
  LecteurSerie l;
  ASSERT_TRUE(l.pty.prete());
  // The emulator may still be starting: the reader's first answer waits.
  ASSERT_EQ(l.ouvre("1234"), 0) << zqet5().erreur.message << hubtest::read_file(l.d / "serie.log");
  ASSERT_EQ(SECU_accred_auth(), 0);
  EXPECT_EQ(hex(secu().accred_auth), hex(accred("A", "6")));
  ASSERT_EQ(SECU_alea(), 0);
  reglages(SCEAU_MDC, CHIFFRE_DES);
  ASSERT_EQ(SECU_signe(1), 0);
  SECU_ferme_carte();
  EXPECT_EQ(l.ouvre("123456789"), 2);
  EXPECT_EQ(code(), 9219);
  EXPECT_EQ(l.ouvre(""), 2);
  EXPECT_EQ(code(), 9218);
  EXPECT_EQ(l.ouvre("4321"), 2);
  EXPECT_EQ(code(), 9204);
}

TEST_F(CarteEt5, LecteurSerieAvecClavier) {
  {
    // The holder first validates nothing, then types the code.
    LecteurSerie l({"--pave", "1234"});
    ASSERT_EQ(l.ouvre(""), 0) << zqet5().erreur.message << hubtest::read_file(l.d / "serie.log");
    ASSERT_EQ(SECU_accred_chif(), 0);
    EXPECT_EQ(hex(secu().accred_chif), hex(accred("A", "9")));
  }
  {
    LecteurSerie l({"--pave", "0000"});
    EXPECT_EQ(l.ouvre(""), 2);
    EXPECT_EQ(code(), 9204);
    // A code forced by the caller goes to the card as on a reader without pad.
    EXPECT_EQ(l.ouvre("1234", 1), 0) << zqet5().erreur.message;
  }
}

TEST_F(CarteEt5, LecteurSerieTramesRefusees) {
  {
    LecteurSerie l({"--longueur-folle"});
    EXPECT_EQ(l.ouvre("1234"), 2);
    EXPECT_EQ(code(), 9070);
  }
  // Frame reader: 0 and 262 bytes are refused with 58, a wrong device with
  // 103, a silent line with 102.
  struct Cas {
    std::string octets;
    int attendu;
  };
  const Cas cas[] = {
      {std::string("\x15\x00\x00", 3), SERIE_LONGUEUR},
      {std::string("\x15\x01\x06", 3), SERIE_LONGUEUR},
      {std::string("\x17\x00\x02\x90\x00", 5), SERIE_APPAREIL},
      {std::string("\x15\x00\x03\x90", 4), SERIE_DELAI},
      {"", SERIE_DELAI},
      {std::string("\x15\x01\x05", 3) + std::string(261, 'a'), 0},
  };
  for (const Cas& c : cas) {
    std::size_t pos = 0;
    auto lit = [&](uint8_t* b, int n, int) {
      int k = 0;
      while (k < n && pos < c.octets.size()) b[k++] = static_cast<uint8_t>(c.octets[pos++]);
      return k;
    };
    std::string d;
    EXPECT_EQ(lecteur_lit_trame(lit, 0x15, 10, d), c.attendu) << hex(c.octets.substr(0, 8));
  }
  uint8_t b[8];
  EXPECT_TRUE(lecteur_bloc_code("1234", 4, b));
  EXPECT_EQ(hex(b, 8), "FFFFFFFFFFFF1234");
  EXPECT_TRUE(lecteur_bloc_code("12345", 5, b));
  EXPECT_EQ(hex(b, 8), "FFFFFFFFFFF12345");
  EXPECT_FALSE(lecteur_bloc_code("123456789", 9, b));
  EXPECT_FALSE(lecteur_bloc_code("12a4", 4, b));
}

// ETEBAC 5 transfers of the loaded zqet5.so, with card A in the virtual
// reader, to the Python PeSIT peer holding card B's keys (pair_pesit.py
// with carte_et5.py): it opens the key elements, deciphers the articles,
// checks the seals and signatures and signs the acknowledgement.
namespace {

namespace fs = std::filesystem;

struct PairPesit {
  hubtest::TempDir dossier{"et5pesit"};
  std::unique_ptr<hubtest::ChildProcess> processus;
  int port = 0;
  PairPesit() {
    scenario();
    processus = std::make_unique<hubtest::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", PAIR_PESIT, (dossier / "port").string(),
                                 (dossier / "scenario").string(), (dossier / "journal").string()},
        dossier / "log");
    for (int i = 0; i < 1000 && !fs::exists(dossier / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = std::atoi(hubtest::read_file(dossier / "port").c_str());
  }
  void scenario() {
    hubtest::write_file(dossier / "scenario",
                        "{\"pi99\": 1, \"et5\": \"" + env().dossier.str() + "\"}");
    hubtest::write_file(dossier / "journal", "");
    fs::remove(dossier / "scenario.recu");
  }
  std::string journal() { return hubtest::read_file(dossier / "journal"); }
  // The records the peer took, deciphered and decompressed.
  std::vector<std::string> recus() {
    const std::string j = hubtest::read_file(dossier / "scenario.recu");
    std::vector<std::string> r;
    for (size_t i = j.find('"'); i != std::string::npos; i = j.find('"', i + 1)) {
      const size_t f = j.find('"', i + 1);
      r.push_back(octets(j.substr(i + 1, f - i - 1)));
      i = f;
    }
    return r;
  }
};

class TransfertsEt5 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = std::make_unique<PairPesit>();
    ASSERT_EQ(LIB_repertoire(hubtest::bin_dir().c_str()), 0);
    std::string version, erreur;
    ASSERT_EQ(LIB_charge("zqet5", version, erreur), 0) << erreur;
  }
  static void TearDownTestSuite() {
    LIB_reinitialise();
    pair_.reset();
  }
  template <typename F>
  static F f(const char* nom) {
    std::string erreur;
    return reinterpret_cast<F>(LIB_fonction("zqet5", nom, erreur));
  }
  int ouvre() {
    // The link is TCP.
    if (f<ZQET5_param_pad_t>("param_pad")("", "", 0, 0, 0, 2, libelle_) != 0) return -1;
    return f<ZQET5_ouvre_lecteur_t>("ouvre_lecteur")(1, "1234", 0, LECTEUR_VIRTUEL.c_str(), "", libelle_);
  }
  int ferme() { return f<ZQET5_ferme_lecteur_t>("ferme_lecteur")(libelle_); }
  int connecte(int intervalle) {
    return f<ZQET5_connecte_ip_t>("connecte_ip")("127.0.0.1", pair_->port, "", "", "", "", "", "", "", "",
                                                 "DEMANDEUR", "SERVEUR", "", 4096, intervalle, 2, 0, 1,
                                                 libelle_);
  }
  int deconnecte() { return f<ZQET5_deconnecte_t>("deconnecte")(libelle_); }
  int envoie(const fs::path& fichier, int format, int compression, int sig, int scel, int chif,
             const fs::path& preuve) {
    return f<ZQET5_envoie_fichier_t>("envoie_fichier")(
        fichier.c_str(), 0, format, 0, "", "", "VIREMENT", "REMISE", 0, 0x80, compression, 1000,
        "CLIENT0001", "BANQUE0001", "", 0, sig, scel, chif, preuve.c_str(), &nombre_, "", libelle_);
  }
  static std::unique_ptr<PairPesit> pair_;
  char libelle_[ZQET5_TAILLE_LIBELLE] = {};
  uint32_t nombre_ = 0;
};
std::unique_ptr<PairPesit> TransfertsEt5::pair_;

// Records long enough that sync points come, with an empty one and a last
// line without its line end.
std::vector<std::string> releve(std::size_t n) {
  std::vector<std::string> r;
  uint32_t x = 4711;
  for (std::size_t i = 0; i < n; ++i) {
    std::string s = "LIGNE " + std::to_string(i) + " ";
    for (std::size_t k = 0; k < 150 + i % 40; ++k) {
      x = x * 1103515245u + 12345u;
      s += static_cast<char>('A' + (x >> 16) % 26);
    }
    r.push_back(i == 7 ? "" : s);
  }
  return r;
}

std::string en_lignes(const std::vector<std::string>& recs) {
  std::string f;
  for (std::size_t i = 0; i < recs.size(); ++i) f += recs[i] + (i + 1 < recs.size() ? "\n" : "");
  return f;
}

// The proof file: identification, then the peer's signature accreditation
// and the acknowledgement it signed (date and time as the peer put them).
void verifie_preuve(const fs::path& preuve, bool signe) {
  const std::string p = hubtest::read_file(preuve);
  ASSERT_EQ(p.size(), 775u);
  EXPECT_EQ(p.substr(0, 8), "VIREMENT");
  if (!signe) return;
  EXPECT_EQ(p.substr(349, 298), accred("B", "7"));
  const std::string leve = (*env().pair)("ouvre_sig", {"B", p.substr(647, 128)})[0];
  EXPECT_EQ(leve.substr(128 - 14), "20141215000000");
}

TEST_F(TransfertsEt5, SealedEncipheredAndSignedFilesArriveWithTheirProof) {
  Vicc carte;
  ASSERT_EQ(ouvre(), 0) << libelle_;
  const auto recs = releve(60);
  const fs::path fichier = pair_->dossier / "envoi", preuve = pair_->dossier / "preuve";
  hubtest::write_file(fichier, en_lignes(recs));
  struct Cas {
    const char* nom;
    int scel, chif, sig, compression, intervalle;
    std::vector<std::string> attendus;
  };
  const Cas cas[] = {
      // CBC seal with its partial seals at every sync point, single DES.
      {"cbc des", 1, 1, 0, 0, 1, {"SCEAU PARTIEL OK", "SCEAU OK"}},
      // MDC-2 seal, triple DES, compressed, one signature and the
      // acknowledgement of receipt.
      {"mdc 3des signe", 4, 3, 1, 1, 4, {"SIGNATURE OK"}},
      // SHA-1 seal in clear, two signatures.
      {"sha signe deux fois", 5, 0, 2, 0, 4, {"SIGNATURE OK", "SIGNATURE2 128"}},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    pair_->scenario();
    fs::remove(preuve);
    ASSERT_EQ(connecte(c.intervalle), 0) << libelle_;
    ASSERT_EQ(envoie(fichier, FORMAT_LF, c.compression, c.sig, c.scel, c.chif, preuve), 0) << libelle_;
    EXPECT_EQ(nombre_, recs.size());
    EXPECT_EQ(pair_->recus(), recs);
    const std::string j = pair_->journal();
    for (const auto& a : c.attendus) EXPECT_NE(j.find(a), std::string::npos) << a << "\n" << j;
    EXPECT_EQ(j.find(" KO"), std::string::npos) << j;
    if (c.intervalle == 1) EXPECT_NE(j.find("SYN 2\n"), std::string::npos) << j;
    verifie_preuve(preuve, c.sig != 0);
    EXPECT_EQ(deconnecte(), 0) << libelle_;
  }
  EXPECT_EQ(ferme(), 0) << libelle_;
}

TEST_F(TransfertsEt5, AFileSignedTwiceOfflineIsSentPreSigned) {
  Vicc carte;
  ASSERT_EQ(ouvre(), 0) << libelle_;
  const auto recs = releve(25);
  const fs::path clair = pair_->dossier / "clair", signe = pair_->dossier / "signe",
                 preuve = pair_->dossier / "preuve";
  hubtest::write_file(clair, en_lignes(recs));
  ASSERT_EQ(f<ZQET5_premiere_signature_t>("premiere_signature")(
                clair.c_str(), signe.c_str(), FORMAT_LF, 0, "VIREMENT", "REMISE", 1000, "CLIENT0001",
                "BANQUE0001", 1, 1, libelle_),
            0)
      << libelle_;
  ASSERT_EQ(f<ZQET5_deuxieme_signature_t>("deuxieme_signature")(signe.c_str(), libelle_), 0) << libelle_;
  const std::string bloc = hubtest::read_file(signe).substr(0, 1520);
  EXPECT_EQ(bloc.substr(0, 16), "KESTRIN ET5 V2.1");
  EXPECT_EQ(bloc[19], 2);
  // The second signature covers the same seals as the first.
  const std::string s1 = (*env().pair)("ouvre_sig", {"A", bloc.substr(1264, 128)})[0];
  const std::string s2 = (*env().pair)("ouvre_sig", {"A", bloc.substr(1392, 128)})[0];
  EXPECT_EQ(s1.substr(112), s2.substr(112));
  EXPECT_EQ(s1.substr(112, 8), bloc.substr(1176, 8));

  // Sync points at every record: the partial seals of a pre-signed file
  // are those of its clear records.
  pair_->scenario();
  ASSERT_EQ(connecte(1), 0) << libelle_;
  ASSERT_EQ(envoie(signe, FORMAT_LF, 0, 2, 0, 0, preuve), 0) << libelle_;
  EXPECT_EQ(nombre_, recs.size());
  EXPECT_EQ(pair_->recus(), recs);
  const std::string j = pair_->journal();
  EXPECT_NE(j.find("SIGNATURE OK"), std::string::npos) << j;
  EXPECT_NE(j.find("SIGNATURE2 128"), std::string::npos) << j;
  EXPECT_NE(j.find("SYN 2\nSCEAU PARTIEL OK"), std::string::npos) << j;
  EXPECT_EQ(j.find(" KO"), std::string::npos) << j;
  verifie_preuve(preuve, true);
  EXPECT_EQ(deconnecte(), 0) << libelle_;
  EXPECT_EQ(ferme(), 0) << libelle_;
}

}  // namespace
