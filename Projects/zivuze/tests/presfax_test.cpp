// PRESFAX through the engine and MariaDB against a class 2 fax modem on a
// pseudo-terminal (modem_fax.py): the pages it captured are decoded by
// fax2tiff and g3topbm and compared with the bitmaps they must show.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "activite.h"
#include "fax.h"
#include "fax_commun.h"
#include "horodate.h"
#include "pages_fax.h"
#include "telecom_env.h"
#include "travail.h"

namespace {

namespace fs = std::filesystem;
using faxtest::Image;
using reptest::lit;

class Presfax : public ::testing::Test {
 protected:
  void SetUp() override {
    // The modem holds the engine's line itself: the engine hanging up
    // (closing the port, or killed) drops the page at once, while a pause
    // of a loaded engine within a page does not.
    ASSERT_TRUE(t.demarre(false)) << t.env.err();
    fs::create_directories(t.dossier / "pages");
    ASSERT_TRUE(t.lance_pair("/usr/bin/python3",
                             {std::string(PAIRS_TELECOM) + "/modem_fax.py", "pty:" + (t.dossier / "COM1").string(),
                              (t.dossier / "modem").string(), (t.dossier / "pages").string()},
                             "modem"));
  }
  void TearDown() override { reinitialise_fax(); }

  int ligne(int fic, const std::string& numero) {
    return t.env.entree("E_PRESFAX", {{"E_PORTSER", "'COM1'"},
                                      {"E_IDENTFAX", "'+33 1 23 45 67 89'"},
                                      {"E_PREFIXE", "'0'"},
                                      {"E_CTRLFLUX", "'0'"},
                                      {"E_TESTDSR", "'N'"},
                                      {"E_ADRESSE", lit(numero)}},
                        fic);
  }
  Image page(int n, bool tiff = true) {
    const std::string g3 = hubtest::read_file(t.dossier / "pages" / ("page-" + std::to_string(n) + ".g3"));
    return tiff ? faxtest::decode_fax2tiff(t.dossier.path(), g3, "page-" + std::to_string(n))
                : faxtest::decode_g3topbm(t.dossier.path(), g3);
  }
  // A random 1-bit image made into a BMP by netpbm; its PBM rows.
  std::vector<std::string> bitmap(const std::string& nom, int largeur, int hauteur, unsigned graine) {
    std::mt19937 alea(graine);
    std::vector<std::string> rangs;
    for (int r = 0; r < hauteur; ++r) {
      std::string x(static_cast<size_t>((largeur + 7) / 8), '\0');
      for (auto& c : x) c = static_cast<char>(alea() & alea());
      rangs.push_back(x);
    }
    hubtest::write_file(t.dossier / (nom + ".pbm"), faxtest::pbm(largeur, rangs));
    hubtest::run("ppmtobmp '" + (t.dossier / (nom + ".pbm")).string() + "' > '" + (t.dossier / (nom + ".bmp")).string() +
                 "' 2>/dev/null");
    return rangs;
  }
  // Fax row of a bitmap row: 40 white pixels, then each pixel twice.
  static std::string rang_bitmap(const std::string& rang, int largeur) {
    std::string r(faxtest::OCTETS_LIGNE, '\0');
    for (int x = 0; x < largeur / 8 * 8; ++x)
      if (faxtest::pixel(rang, x))
        for (int k : {40 + 2 * x, 41 + 2 * x}) r[static_cast<size_t>(k / 8)] |= static_cast<char>(1 << (7 - k % 8));
    return r;
  }

  // The decoded page is the expected rows, then at most the empty lines of
  // the page's end (the fill after the last line and RTC).
  static void compare(const Image& im, const std::vector<std::string>& attendu, const std::string& quoi) {
    ASSERT_GE(im.rangs.size(), attendu.size()) << quoi;
    EXPECT_LE(im.rangs.size(), attendu.size() + 7) << quoi;
    for (size_t i = 0; i < im.rangs.size(); ++i)
      ASSERT_EQ(im.rangs[i], i < attendu.size() ? attendu[i] : std::string(faxtest::OCTETS_LIGNE, '\0'))
          << quoi << " row " << i;
  }

  telecomtest::EnvTelecom t;
};

// A text page over a background bitmap taller than the text, then a
// bitmap page: two pages that decode to the expected bitmaps.
TEST_F(Presfax, TexteSurFondPuisBitmap) {
  const auto fond = bitmap("fond", 200, 40, 1);
  const auto image = bitmap("image", 844, 30, 2);
  const std::string texte = "[FONDBMP=" + (t.dossier / "fond.bmp").string() + "]AB\x0c[BMP=" +
                            (t.dossier / "image.bmp").string() + "]";
  const int fic = t.env.stocke(texte);
  const int e = ligne(fic, "0123456789");
  // Another engine's fax under the name the number alone would give.
  const fs::path voisin = t.env.tmp() / "presfax-1.emi";
  hubtest::write_file(voisin, "AUTRE MOTEUR");
  ASSERT_EQ(entree_PRESFAX(t.env.num()), 1) << t.env.err();
  const auto r = t.resultats("S_PRESFAX", e, "S_NBPAGES, S_NUMFAX");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "1") << r[0][2] << hubtest::read_file(t.dossier / "modem");
  EXPECT_EQ(r[0][3], std::to_string(fic));
  EXPECT_EQ(r[0][4], "2");
  EXPECT_EQ(r[0][5], "00123456789");
  EXPECT_NE(r[0][2].find("002 page(s) transmise(s)"), std::string::npos) << r[0][2];
  EXPECT_EQ(t.etat("E_PRESFAX", e), "1");
  EXPECT_FALSE(fs::exists(fichier_travail_moteur("presfax", 1, "emi")));
  EXPECT_EQ(hubtest::read_file(voisin), "AUTRE MOTEUR");
  const std::string journal = hubtest::read_file(t.dossier / "modem");
  EXPECT_NE(journal.find("AT AT+FLID=\"+33 1 23 45 67 89\""), std::string::npos) << journal;
  EXPECT_NE(journal.find("AT atd00123456789"), std::string::npos) << journal;

  // Page 1: the empty line of the background command, then "AB" over the
  // background's first 16 rows, then the background alone.
  std::string psf;
  ASSERT_EQ(hubtest::run("zcat /usr/share/consolefonts/default8x16.psf.gz", &psf), 0);
  std::vector<std::string> attendu(16, std::string(faxtest::OCTETS_LIGNE, '\0'));
  for (int r = 0; r < 40; ++r) {
    std::string rang = rang_bitmap(fond[static_cast<size_t>(r)], 200);
    if (r < 16) {
      for (int c = 0; c < 2; ++c) {
        const unsigned char g = static_cast<unsigned char>(psf[4 + static_cast<size_t>('A' + c) * 16 + static_cast<size_t>(r)]);
        for (int x = 0; x < 8; ++x)
          if (g >> (7 - x) & 1)
            for (int k : {40 + 16 * c + 2 * x, 41 + 16 * c + 2 * x})
              rang[static_cast<size_t>(k / 8)] |= static_cast<char>(1 << (7 - k % 8));
      }
    }
    attendu.push_back(rang);
  }
  for (bool tiff : {true, false}) compare(page(1, tiff), attendu, "page 1");
  // Page 2: the empty line of the bitmap command, the bitmap, the empty
  // last line of the text.
  std::vector<std::string> attendu2(16, std::string(faxtest::OCTETS_LIGNE, '\0'));
  for (const auto& r : image) attendu2.push_back(rang_bitmap(r, 844));
  attendu2.resize(attendu2.size() + 16, std::string(faxtest::OCTETS_LIGNE, '\0'));
  compare(page(2), attendu2, "page 2");
}

// Failing rows: each ends with one result row; the engine goes on.
TEST_F(Presfax, EchecsUneLigneChacun) {
  bitmap("huit", 16, 4, 3);
  // An 8-bit bitmap: the header says 8 bits a pixel.
  std::string b = hubtest::read_file(t.dossier / "huit.bmp");
  b[28] = 8;
  hubtest::write_file(t.dossier / "huit.bmp", b);
  struct Cas {
    std::string texte, numero;
    int numerr;
    std::string libelle;
  };
  const std::vector<Cas> cas = {
      {"occupe", "0140000000", 300001, "Appel : Occupation detectee"},
      {"renvoi\x0c", "0140002222", 300001, "Fin page : renvoi demande"},
      {"[BMP=" + (t.dossier / "huit.bmp").string() + "]", "0140003333", 300001, "Erreur allocation memoire BMP"},
      {"[BMP=" + (t.dossier / "absent.bmp").string() + "]", "0140004444", 300001, "Erreur ouverture fichier absent.bmp"},
      {"numero", "01\r\nATH", 300001, ""},
      // The remote has the last page whole and never confirms it.
      {"muet", "0140008888", 300001, "Fin fax : EOP sans reponse ; une page au moins \xE9tait finie : le fax a pu \xEAtre remis"},
      {"bon", "0140005555", 0, "001 page(s) transmise(s)"},
  };
  std::vector<int> lignes;
  for (const auto& c : cas) lignes.push_back(ligne(t.env.stocke(c.texte), c.numero));
  ASSERT_EQ(entree_PRESFAX(t.env.num()), static_cast<int>(cas.size())) << t.env.err();
  for (size_t i = 0; i < cas.size(); ++i) {
    const auto r = t.resultats("S_PRESFAX", lignes[i]);
    ASSERT_EQ(r.size(), 1u) << i;
    EXPECT_EQ(r[0][0], cas[i].numerr ? "4" : "1") << i << " " << r[0][2];
    EXPECT_EQ(r[0][1], std::to_string(cas[i].numerr)) << i;
    EXPECT_NE(r[0][2].find(cas[i].libelle), std::string::npos) << i << " " << r[0][2] << hubtest::read_file(t.dossier / "modem") << hubtest::read_file(t.dossier / "modem.log");
    EXPECT_EQ(t.etat("E_PRESFAX", lignes[i]), "1");
    // A row that says the fax may have been delivered (a page of it ended)
    // records it.
    const bool peut_etre = r[0][2].find("le fax a pu \xEAtre remis") != std::string::npos;
    EXPECT_EQ(peut_etre, cas[i].texte == "muet" || cas[i].texte == "renvoi\x0c") << i << " " << r[0][2];
    EXPECT_EQ(t.env.q("SELECT E_ENVOI FROM E_PRESFAX WHERE E_ID = " + std::to_string(lignes[i])),
              peut_etre ? "2\n" : "0\n")
        << i;
  }
  // The busy line was tried three times; the fax whose last page ended is
  // never sent again; the bad number never reached the modem.
  const std::string journal = hubtest::read_file(t.dossier / "modem");
  EXPECT_EQ(hubtest::compte(journal, "atd00140000000"), 3u) << journal;
  EXPECT_EQ(hubtest::compte(journal, "atd00140008888"), 1u) << journal;
  EXPECT_EQ(journal.find("ATH"), std::string::npos);
}

// PRESFAX killed (kill -9) while a lock of the test holds it. Before the end
// of the first page (its mark waits): the remote dropped the page it never
// saw end, the row stays pending and the next run sends the fax once, each
// page once. Once the remote confirmed the page (+FPTS: 1; the result row
// waits): the next run does not call again, the row ends in error saying
// the fax may have been delivered.
TEST_F(Presfax, TueAvantEtApresLaFinDeLaDernierePage) {
  const struct {
    const char* numero;
    const char* verrou;  // on the input row
    const char* attente;
    bool apres;
    const char* document;
    size_t pages;
  } cas[] = {
      {"0140006661", "BEGIN; SELECT E_ID FROM E_PRESFAX WHERE E_ID = %d FOR UPDATE", "UPDATE E_PRESFAX%", false,
       "FACTURE 42", 1},
      {"0140006662", "LOCK TABLES S_PRESFAX WRITE", "INSERT INTO S_PRESFAX%", true, "FACTURE 42", 1},
      {"0140006663", "BEGIN; SELECT E_ID FROM E_PRESFAX WHERE E_ID = %d FOR UPDATE", "UPDATE E_PRESFAX%", false,
       "FACTURE 45\x0cSUITE", 2},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.numero);
    const size_t debut = hubtest::read_file(t.dossier / "modem").size();
    const int e = ligne(t.env.stocke(c.document), c.numero);
    char verrou[128];
    std::snprintf(verrou, sizeof verrou, c.verrou, e);
    telecomtest::VerrouBase v(t.env, verrou);
    ASSERT_TRUE(telecomtest::tue_en_attente(t, v, c.attente, [&] { return entree_PRESFAX(t.env.num()); }))
        << t.env.err();
    EXPECT_EQ(t.env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESFAX WHERE E_ID = " + std::to_string(e)),
              c.apres ? "0\t1\n" : "0\t0\n");
    ASSERT_EQ(entree_PRESFAX(t.env.num()), 1) << t.env.err();
    const auto r = t.resultats("S_PRESFAX", e);
    ASSERT_EQ(r.size(), 1u);
    const std::string journal = hubtest::read_file(t.dossier / "modem").substr(debut);
    EXPECT_EQ(hubtest::compte(journal, "PAGE "), c.pages) << journal;
    EXPECT_EQ(hubtest::compte(journal, std::string("atd0") + c.numero), c.apres ? 1u : 2u) << journal;
    if (c.apres) {
      EXPECT_EQ(r[0][0], "4");
      EXPECT_EQ(r[0][1], "300001");
      EXPECT_NE(r[0][2].find("le fax a pu \xEAtre remis"), std::string::npos) << r[0][2];
    } else {
      EXPECT_EQ(r[0][0], "1") << r[0][2];
    }
    // The outcome clears the mark, or records that the fax may have
    // been delivered: a replay sends the fax.
    EXPECT_EQ(t.env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESFAX WHERE E_ID = " + std::to_string(e)),
              c.apres ? "1\t2\n" : "1\t0\n");
  }
}

// A stop asked while the engine waits for the remote to answer its call:
// it hangs up within seconds of the program clock instead of running out
// the call's time-out and its other attempts; no result row, the row stays
// pending, and the next run sends the fax once.
TEST_F(Presfax, ArretPendantLAppel) {
  const int e = ligne(t.env.stocke("FACTURE 44"), "0140009999");
  std::atomic<int64_t> debut{0};
  int64_t duree = 0;
  {
    telecomtest::Arret arret;
    std::thread arreteur([&] {
      for (int i = 0; i < 3000 && hubtest::compte(hubtest::read_file(t.dossier / "modem"), "atd00140009999") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      debut = TPS_monotone_ms();
      arret.demande();
    });
    EXPECT_EQ(entree_PRESFAX(t.env.num()), 1) << t.env.err();
    duree = TPS_monotone_ms() - debut;
    arreteur.join();
  }
  EXPECT_LT(duree, 10000) << "ms of the program clock";
  EXPECT_TRUE(t.resultats("S_PRESFAX", e).empty());
  EXPECT_EQ(t.env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESFAX WHERE E_ID = " + std::to_string(e)), "0\t0\n");
  ASSERT_EQ(entree_PRESFAX(t.env.num()), 1) << t.env.err();
  const auto r = t.resultats("S_PRESFAX", e);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "1") << r[0][2];
  const std::string journal = hubtest::read_file(t.dossier / "modem");
  EXPECT_EQ(hubtest::compte(journal, "PAGE "), 1u) << journal;
  EXPECT_EQ(hubtest::compte(journal, "atd00140009999"), 2u) << journal;
}

// The mark cannot be recorded (the database refuses it): the last page is
// never ended, the remote drops it, the row stays pending and the engine
// stops; once the database takes the mark, the fax goes once.
TEST_F(Presfax, MarqueRefuseePageJamaisFinie) {
  t.env.q("CREATE TRIGGER refuse_marque BEFORE UPDATE ON E_PRESFAX FOR EACH ROW"
          " BEGIN IF NEW.E_ENVOI = 1 THEN SIGNAL SQLSTATE '45000'; END IF; END");
  const int e = ligne(t.env.stocke("FACTURE 43"), "0140007777");
  EXPECT_EQ(entree_PRESFAX(t.env.num()), -1);
  EXPECT_EQ(t.env.q("SELECT E_ETATTRAIT, E_ENVOI FROM E_PRESFAX WHERE E_ID = " + std::to_string(e)), "0\t0\n");
  EXPECT_TRUE(t.resultats("S_PRESFAX", e).empty());
  t.env.q("DROP TRIGGER refuse_marque");
  ASSERT_EQ(entree_PRESFAX(t.env.num()), 1) << t.env.err();
  const auto r = t.resultats("S_PRESFAX", e);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "1") << r[0][2];
  const std::string journal = hubtest::read_file(t.dossier / "modem");
  EXPECT_EQ(hubtest::compte(journal, "PAGE "), 1u) << journal;
  EXPECT_EQ(hubtest::compte(journal, "atd00140007777"), 2u) << journal;
}

// Class 2.0: a text page and a bitmap page given as two documents, the
// pages ended by the sender's RTC and DLE ",", the fax by DLE ".".
TEST_F(Presfax, Classe20DeuxDocuments) {
  const auto image = bitmap("image", 64, 8, 5);
  hubtest::write_file(t.dossier / "t.txt", "\x0f" "AB");
  for (auto [id, v] : std::vector<std::pair<int, const char*>>{
           {MODEM_P_PORT, "COM1"}, {MODEM_P_VITESSE, "19200"}, {MODEM_P_BITS, "8"}, {MODEM_P_PARITE, "N"},
           {MODEM_P_STOP, "1"}, {MODEM_P_CONTROLE, "0"}, {MODEM_P_TEST_DSR, "N"}})
    ASSERT_EQ(MODEM_param(id, v), 0);
  ASSERT_EQ(MODEM_ouvre(), 0);
  std::string message;
  int pages = 0;
  EXPECT_EQ(FAX_envoie((t.dossier / "t.txt").string(), 'A', (t.dossier / "image.bmp").string(), 'B', "0155", 1,
                       "ID", "", -1, FAX_CLASSE_2_0, message, &pages), 0)
      << message << hubtest::read_file(t.dossier / "modem");
  MODEM_ferme();
  EXPECT_EQ(pages, 2);
  const std::string journal = hubtest::read_file(t.dossier / "modem");
  EXPECT_NE(journal.find("AT AT+FCLASS=2.0&H1"), std::string::npos) << journal;
  EXPECT_NE(journal.find("AT AT+FLI=\"ID\""), std::string::npos) << journal;
  // Page 1: "AB" at pitch 8 in rows 16 to 31 of its line.
  std::string psf;
  ASSERT_EQ(hubtest::run("zcat /usr/share/consolefonts/default8x16.psf.gz", &psf), 0);
  std::vector<std::string> attendu;
  for (int r = 0; r < 16; ++r) {
    std::string rang(faxtest::OCTETS_LIGNE, '\0');
    rang[5] = psf[4 + 'A' * 16 + static_cast<size_t>(r)];
    rang[6] = psf[4 + 'B' * 16 + static_cast<size_t>(r)];
    attendu.push_back(rang);
  }
  compare(page(1), attendu, "page 1");
  std::vector<std::string> attendu2;
  for (const auto& r : image) attendu2.push_back(rang_bitmap(r, 64));
  compare(page(2), attendu2, "page 2");
}

// The fax module alone: documents checked before any modem command.
TEST_F(Presfax, DocumentsVerifiesAvantLeModem) {
  std::string message;
  int pages = 0;
  EXPECT_EQ(FAX_envoie((t.dossier / "absent.txt").string(), 'A', "", 0, "1", 1, "", "", 0, 0, message, &pages), 2000);
  EXPECT_EQ(message, "Fichier non accessible absent.txt");
  hubtest::write_file(t.dossier / "x.txt", "x");
  EXPECT_EQ(FAX_envoie((t.dossier / "x.txt").string(), 'Z', "", 0, "1", 1, "", "", 0, 0, message, &pages), 2001);
  EXPECT_EQ(message, "Type de fichier incorrect ");
  // No modem was open: any command would have failed with 3001 instead.
  EXPECT_EQ(hubtest::read_file(t.dossier / "modem"), "PRET\n");
}

}  // namespace
