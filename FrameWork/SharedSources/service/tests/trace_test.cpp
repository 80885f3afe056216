// Protocol trace file: formats, indentation, bounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <filesystem>
#include <regex>
#include <string>

#include "horodate.h"
#include "testsupport.h"
#include "trace.h"

namespace {

class ServiceTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Paris", 1);  // the fixed instants below are Paris times
    tzset();
    TRACE_ouvre(nullptr);
  }
  void TearDown() override {
    TRACE_ouvre(nullptr);
    TPS_horloge_reelle();
  }
  // Opens the trace and forgets the banner, so that a test sees its own lines.
  void ouvre() {
    TRACE_ouvre(fichier.c_str());
    std::filesystem::remove(fichier);
  }
  std::string contenu() { return hubtest::read_file(fichier); }
  hubtest::TempDir dir{"trace"};
  std::string fichier = (dir / "prog.dbg").string();
};

TEST_F(ServiceTrace, NothingIsWrittenWhileOff) {
  auto tout_ecrire = [] {
    TRACE_ligne("ENTREE", "f");
    TRACE_valeur("v", 1);
    TRACE_texte("t", "x");
    TRACE_hexa("h", "x", 1);
    TRACE_bloc("b", "x", 1);
  };
  tout_ecrire();
  TRACE_ouvre("");
  tout_ecrire();
  EXPECT_FALSE(std::filesystem::exists(fichier));
  TRACE_ouvre(fichier.c_str());
  TRACE_ouvre(nullptr);
  std::filesystem::remove(fichier);
  tout_ecrire();
  EXPECT_FALSE(std::filesystem::exists(fichier));
}

TEST_F(ServiceTrace, BannerAndLine) {
  TPS_horloge_fixe(1709209496);  // 29/02/2024 13:24:56 in Paris
  TRACE_ouvre(fichier.c_str());
  TRACE_indente();
  TRACE_ligne("ENTREE", "TCP_connecte");
  std::regex attendu(
      "\r\n==================== DEBUT TRACE - 29/02/2024 13:24:56 - \\([0-9]+\\)\r\n"
      "  ENTREE - TCP_connecte - \\([0-9]+\\)\r\n");
  EXPECT_TRUE(std::regex_match(contenu(), attendu)) << contenu();
  // Opening again appends a new banner and resets the indentation.
  TRACE_ouvre(fichier.c_str());
  TRACE_valeur("*Code retour", -1);
  std::string c = contenu();
  size_t second = c.rfind("\r\n==================== DEBUT TRACE - 29/02/2024 13:24:56 - (");
  ASSERT_NE(second, std::string::npos);
  EXPECT_GT(second, 0u);
  EXPECT_TRUE(c.ends_with(")\r\n*Code retour : -1\r\n")) << c;
}

TEST_F(ServiceTrace, Indentation) {
  ouvre();
  for (int i = 0; i < 21; ++i) TRACE_indente();
  EXPECT_EQ(TRACE_indentation(), 40);
  for (int i = 0; i < 25; ++i) TRACE_desindente();
  EXPECT_EQ(TRACE_indentation(), 0);
  TRACE_indente();
  TRACE_valeur("*Code retour", -1);
  EXPECT_EQ(contenu(), "  *Code retour : -1\r\n");
}

TEST_F(ServiceTrace, TextAndHexaFormats) {
  ouvre();
  TRACE_texte("Donnees", "a\tb");
  TRACE_texte("Accent", "\xE9t\x7F");
  TRACE_texte("Rien", nullptr);
  const unsigned char h[] = {0x00, 0xFF};
  TRACE_hexa("*Donnees", h, 2);
  TRACE_hexa("Vide", h, 0);
  EXPECT_EQ(contenu(),
            "Donnees (3) : a[09]b\r\n"
            "Accent (3) : [E9]t[7F]\r\n"
            "Rien (4) : null\r\n"
            "*Donnees (2) : 00 FF\r\n"
            "Vide (0) :\r\n");
}

TEST_F(ServiceTrace, LongTextAndHexaStopPastTheLineLimit) {
  // "L (n) : " then data: bytes are added while the line holds at most
  // 10000 characters.
  for (size_t n : {9990u, 9991u, 20000u}) {
    SCOPED_TRACE(n);
    ouvre();
    TRACE_texte("L", std::string(n, 'x').c_str());
    std::string tete = "L (" + std::to_string(n) + ") : ";
    size_t ecrits = std::min(n, TRACE_LIMITE_LIGNE + 1 - tete.size());
    EXPECT_EQ(contenu(), tete + std::string(ecrits, 'x') + "\r\n");
  }
  ouvre();
  std::string octets(5000, '\x01');
  TRACE_hexa("H", octets.data(), 5000);
  std::string c = contenu();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c.substr(c.size() - 2), "\r\n");
  EXPECT_GT(c.size() - 2, TRACE_LIMITE_LIGNE);
  EXPECT_LE(c.size() - 2, TRACE_LIMITE_LIGNE + 3);
  EXPECT_EQ(c.find('\n'), c.size() - 1);
}

TEST_F(ServiceTrace, BlockLines) {
  ouvre();
  TRACE_bloc("Bloc", std::string(250, 'z').data(), 250);
  EXPECT_EQ(contenu(), "Bloc (250) :\r\n" + std::string(100, 'z') + "\r\n" +
                           std::string(100, 'z') + "\r\n" + std::string(50, 'z') + "\r\n");

  // Indented, with bracketed bytes: every byte once, in order, each line
  // starting with the indentation and stopping at 100 characters past it.
  ouvre();
  TRACE_indente();
  TRACE_indente();
  std::string donnees;
  for (int i = 0; i < 300; ++i) donnees += static_cast<char>(i % 3 == 0 ? 0x0A : 'a' + i % 26);
  TRACE_bloc("B", donnees.data(), static_cast<int>(donnees.size()));
  std::string c = contenu();
  ASSERT_EQ(c.substr(0, 15), "    B (300) :\r\n");
  std::string relu;
  size_t debut = 15, fin;
  int nb = 0;
  while ((fin = c.find("\r\n", debut)) != std::string::npos) {
    std::string l = c.substr(debut, fin - debut);
    ASSERT_EQ(l.substr(0, 4), "    ");
    ASSERT_LE(l.size(), 4u + 100u + 3u);
    if (fin + 2 < c.size()) {
      ASSERT_GE(l.size(), 104u);
    }
    relu += l.substr(4);
    debut = fin + 2;
    ++nb;
  }
  std::string attendu;
  for (char ch : donnees) attendu += ch == 0x0A ? std::string("[0A]") : std::string(1, ch);
  EXPECT_EQ(relu, attendu);
  EXPECT_GE(nb, 4);
}

TEST_F(ServiceTrace, NameLimit) {
  std::string base = dir.str() + "/";
  std::string nom255 = base + std::string(TRACE_TAILLE_NOM - base.size(), 'n');
  TRACE_ouvre((nom255 + "x").c_str());
  EXPECT_STREQ(TRACE_nom(), "");
  TRACE_ligne("a", "b");
  EXPECT_FALSE(std::filesystem::exists(nom255));
  TRACE_ouvre(nom255.c_str());
  EXPECT_EQ(std::string(TRACE_nom()), nom255);
  EXPECT_NE(hubtest::read_file(nom255).find("DEBUT TRACE"), std::string::npos);
}

}  // namespace
