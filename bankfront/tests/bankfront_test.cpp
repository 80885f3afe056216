// bankfront.so loaded as a program loads it, each case from a fresh copy in
// a folder of its own (with or without the line library zqet5.so beside
// it), so that each starts uninitialised; the card calls reach the real
// zqet5.so and the virtual card.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "bankfront.h"
#include "carte_virtuelle.h"
#include "mailservers.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

const std::string NON_INITIALISE = "Bankfront non initialis\xe9";

// One copy of the front, unloaded at the end.
class Front {
 public:
  explicit Front(bool avec_zqet5 = true) {
    fs::copy_file(hubtest::bin_dir() / "bankfront.so", dossier_ / "bankfront.so");
    if (avec_zqet5) fs::create_symlink(hubtest::bin_dir() / "zqet5.so", dossier_ / "zqet5.so");
    module_ = dlopen((dossier_ / "bankfront.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module_, nullptr) << dlerror();
  }
  ~Front() {
    if (module_) dlclose(module_);
  }
  template <typename F>
  F* f(const char* nom) {
    void* p = module_ ? dlsym(module_, nom) : nullptr;
    EXPECT_NE(p, nullptr) << nom;
    return reinterpret_cast<F*>(p);
  }
  int initialise(int32_t mode, const std::string& trace = "") {
    return f<decltype(ET5_initialise)>("ET5_initialise")(trace.c_str(), mode, version, libelle);
  }
  int premiere(const fs::path& entree, const fs::path& sortie) {
    return f<decltype(ET5_premiere_signature)>("ET5_premiere_signature")(
        entree.c_str(), sortie.c_str(), 2, 0, "VIREMENT", "REMISE", 1000, "CLIENT0001", "BANQUE0001", 1, 1,
        libelle);
  }
  int connecte_ip(int port) {
    return f<decltype(ET5_connecte_ip)>("ET5_connecte_ip")("127.0.0.1", port, "", "", "", "", "", "", "",
                                                             "DEMANDEUR", "SERVEUR", "", 4096, 4, 2, 0, 1, libelle);
  }
  int connecte() {
    return f<decltype(ET5_connecte)>("ET5_connecte")("0102030405", "", "", "", "", "DEMANDEUR", "SERVEUR", "",
                                                       4096, 4, 2, 0, 1, libelle);
  }
  int ouvre(const std::string& code) {
    return f<decltype(ET5_ouvre_lecteur)>("ET5_ouvre_lecteur")(1, code.c_str(),
                                                               carte_virtuelle::LECTEUR.c_str(), "", libelle);
  }
  int ferme() { return f<decltype(ET5_ferme_lecteur)>("ET5_ferme_lecteur")(libelle); }
  int deconnecte() { return f<decltype(ET5_deconnecte)>("ET5_deconnecte")(libelle); }

  hubtest::TempDir dossier_{"bankfront"};
  char version[ET5_TAILLE_VERSION] = "x";
  char libelle[ET5_TAILLE_LIBELLE] = "x";

 private:
  void* module_ = nullptr;
};

TEST(Bankfront, ExportsTheThirteenNamesOnly) {
  std::string noms;
  ASSERT_EQ(hubtest::run("nm -D --defined-only '" + (hubtest::bin_dir() / "bankfront.so").string() +
                             "' | awk '$2 == \"T\" {print $3}' | sort",
                         &noms),
            0);
  EXPECT_EQ(noms,
            "ET5_connecte\nET5_connecte_ip\nET5_deconnecte\nET5_deuxieme_signature\nET5_envoie_fichier\n"
            "ET5_ferme_lecteur\nET5_initialise\nET5_ouvre_lecteur\nET5_param_modem\nET5_param_pad\n"
            "ET5_param_portserie\nET5_premiere_signature\nET5_recoit_fichier\n");
}

TEST(Bankfront, CallsBeforeInitialisationAreRefusedButDisconnectLoadsTheLineLibrary) {
  Front front;
  struct Cas {
    const char* nom;
    int resultat;
  };
  const Cas cas[] = {
      {"premiere_signature", front.premiere("a", "b")},
      {"deuxieme_signature", front.f<decltype(ET5_deuxieme_signature)>("ET5_deuxieme_signature")("a", front.libelle)},
      {"ouvre_lecteur", front.ouvre("1234")},
      {"ferme_lecteur", front.ferme()},
      {"connecte", front.connecte()},
      {"param_portserie",
       front.f<decltype(ET5_param_portserie)>("ET5_param_portserie")("COM1", "9600", 0, 0, front.libelle)},
  };
  for (const Cas& c : cas) EXPECT_EQ(c.resultat, ET5_NON_INITIALISE) << c.nom;
  EXPECT_EQ(front.libelle, NON_INITIALISE);
  // Nothing to close: the line library's own answer, not the front's.
  EXPECT_EQ(front.deconnecte(), 0) << front.libelle;
  EXPECT_STREQ(front.libelle, "");
}

TEST(Bankfront, EachCallNeedsItsModeAndModesAddUp) {
  Front front;
  ASSERT_EQ(front.initialise(ET5_MODE_SIGNATURE), 0) << front.libelle;
  EXPECT_STREQ(front.version, "2.2 (1.3)");
  EXPECT_STREQ(front.libelle, "");
  EXPECT_EQ(front.connecte(), ET5_NON_INITIALISE);
  EXPECT_EQ(front.libelle, NON_INITIALISE + " en mode transfert");
  const int port = hubtest::free_port();
  EXPECT_EQ(front.connecte_ip(port), ET5_NON_INITIALISE);
  // The signature goes through: the line library answers for the missing file.
  const int rc = front.premiere(front.dossier_ / "absent", front.dossier_ / "signe");
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, ET5_NON_INITIALISE);
  EXPECT_NE(front.libelle, NON_INITIALISE + " en mode signature");

  // Transfer mode added: a connection reaches the line library (nobody
  // listens), signatures still pass.
  ASSERT_EQ(front.initialise(ET5_MODE_TRANSFERT), 0);
  const int c = front.connecte_ip(port);
  EXPECT_NE(c, 0);
  EXPECT_NE(c, ET5_NON_INITIALISE);
  EXPECT_NE(std::string(front.libelle).find_first_not_of(' '), std::string::npos);
  EXPECT_NE(front.premiere(front.dossier_ / "absent", front.dossier_ / "signe"), ET5_NON_INITIALISE);

  Front transfert;
  ASSERT_EQ(transfert.initialise(ET5_MODE_TRANSFERT), 0);
  EXPECT_EQ(transfert.premiere("a", "b"), ET5_NON_INITIALISE);
  EXPECT_EQ(transfert.libelle, NON_INITIALISE + " en mode signature");
}

TEST(Bankfront, SendingWithoutConnectionGivesTheLineLibrarysTextInTheCallersBuffer) {
  Front front;
  ASSERT_EQ(front.initialise(ET5_MODE_TRANSFERT), 0);
  hubtest::write_file(front.dossier_ / "remise", "LIGNE\n");
  uint32_t nombre = 7;
  const int rc = front.f<decltype(ET5_envoie_fichier)>("ET5_envoie_fichier")(
      (front.dossier_ / "remise").c_str(), 0, 2, 0, "", "", "VIREMENT", "REMISE", 0, 0x80, 0, 1000, "CLIENT0001",
      "BANQUE0001", "", 0, 0, 0, 0, (front.dossier_ / "preuve").c_str(), &nombre, front.libelle);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -1);
  EXPECT_NE(rc, ET5_NON_INITIALISE);
  EXPECT_GT(std::strlen(front.libelle), 0u);
}

// The PeSIT peer of the line library's tests, taking one file.
struct PairPesit {
  hubtest::TempDir dossier{"bankfrontpesit"};
  std::unique_ptr<hubtest::ChildProcess> processus;
  int port = 0;
  PairPesit() {
    hubtest::write_file(dossier / "scenario", "{}");
    processus = std::make_unique<hubtest::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", PAIR_PESIT, (dossier / "port").string(),
                                 (dossier / "scenario").string(), (dossier / "journal").string()},
        dossier / "log");
    for (int i = 0; i < 1000 && !fs::exists(dossier / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = std::atoi(hubtest::read_file(dossier / "port").c_str());
  }
};

TEST(Bankfront, AFileIsSentThroughTheFrontToAPesitPeer) {
  PairPesit pair;
  ASSERT_GT(pair.port, 0) << hubtest::read_file(pair.dossier / "log");
  Front front;
  ASSERT_EQ(front.initialise(ET5_MODE_TRANSFERT), 0);
  // The link is TCP.
  ASSERT_EQ(front.f<decltype(ET5_param_pad)>("ET5_param_pad")("", "", 0, 0, 0, 2, front.libelle), 0)
      << front.libelle;
  ASSERT_EQ(front.connecte_ip(pair.port), 0) << front.libelle;
  hubtest::write_file(front.dossier_ / "remise", "PREMIERE LIGNE\nDEUXIEME LIGNE\nTROISIEME LIGNE\n");
  uint32_t nombre = 0;
  ASSERT_EQ(front.f<decltype(ET5_envoie_fichier)>("ET5_envoie_fichier")(
                (front.dossier_ / "remise").c_str(), 0, 2, 0, "", "", "VIREMENT", "REMISE", 0, 0x80, 0, 1000,
                "CLIENT0001", "BANQUE0001", "", 0, 0, 0, 0, (front.dossier_ / "preuve").c_str(), &nombre,
                front.libelle),
            0)
      << front.libelle;
  EXPECT_EQ(nombre, 3u);
  EXPECT_EQ(front.deconnecte(), 0) << front.libelle;
  const std::string recus = hubtest::read_file(pair.dossier / "scenario.recu");
  // The records as the peer took them (hex of the network coding).
  EXPECT_NE(recus.find("5052454D49455245204C49474E45"), std::string::npos) << recus;
  const std::string journal = hubtest::read_file(pair.dossier / "journal");
  EXPECT_NE(journal.find("TRANSEND"), std::string::npos) << journal;
}

TEST(Bankfront, AMissingLineLibraryIsNamed) {
  Front front(false);
  EXPECT_EQ(front.initialise(3), 100);
  EXPECT_STREQ(front.libelle, "Erreur au chargement de la librairie zqet5");
  EXPECT_STREQ(front.version, "");
  // Still not initialised; a call that needs nothing gets the loader's text.
  EXPECT_EQ(front.ferme(), ET5_NON_INITIALISE);
  EXPECT_EQ(front.deconnecte(), -1);
  EXPECT_STREQ(front.libelle, "Erreur au chargement de la librairie zqet5");
}

TEST(Bankfront, TheCallersTraceFileIsHandedToTheLineLibrary) {
  Front front;
  const fs::path trace = front.dossier_ / "et5.trc";
  ASSERT_EQ(front.initialise(ET5_MODE_SIGNATURE, trace.string()), 0);
  EXPECT_NE(hubtest::read_file(trace).find("ZQET5_initialise"), std::string::npos);
  ASSERT_EQ(front.initialise(ET5_MODE_SIGNATURE), 0);
}

TEST(Bankfront, AFileIsSignedTwiceWithTheCard) {
  carte_virtuelle::Vicc carte;
  ASSERT_TRUE(carte.presente()) << carte.journal();
  Front front;
  ASSERT_EQ(front.initialise(ET5_MODE_SIGNATURE), 0);
  const fs::path clair = front.dossier_ / "clair", signe = front.dossier_ / "signe";
  hubtest::write_file(clair, "PREMIER ENREGISTREMENT\nSECOND ENREGISTREMENT\n");

  ASSERT_EQ(front.ouvre(carte_virtuelle::CODE_PORTEUR), 0) << front.libelle;
  ASSERT_EQ(front.premiere(clair, signe), 0) << front.libelle;
  ASSERT_EQ(front.f<decltype(ET5_deuxieme_signature)>("ET5_deuxieme_signature")(signe.c_str(), front.libelle), 0)
      << front.libelle;
  EXPECT_EQ(front.ferme(), 0) << front.libelle;
  const std::string s = hubtest::read_file(signe);
  ASSERT_GT(s.size(), 1520u);
  EXPECT_EQ(s.substr(0, 16), "KESTRIN ET5 V2.1");
  EXPECT_EQ(s[19], 2);

  // A wrong cardholder code: the line library's answer. Last: right after
  // a refused code the virtual reader may not take the card again at once.
  EXPECT_NE(front.ouvre("9999"), 0);
  EXPECT_NE(std::string(front.libelle).find("Code porteur errone"), std::string::npos) << front.libelle;
  front.ferme();
}

}  // namespace
