// Common ground of the mail libraries: file codes, bounded copies, the
// current directory kept for one call, texts without localisation, the
// Date without offset, and the XML operations the mail libraries add.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "horodate.h"
#include "mailcommun.h"
#include "testsupport.h"
#include "xml.h"

TEST(MailCommun, FichiersEtCodes) {
  hubtest::TempDir d("mailcom");
  const std::string f = (d / "a.bin").string();
  const std::string octets("a\0b\r\nc", 6);
  EXPECT_EQ(MAILCOM_ecrit_fichier(f.c_str(), octets.data(), octets.size()), MAILCOM_OK);
  std::string lu;
  EXPECT_EQ(MAILCOM_lit_fichier(f.c_str(), lu), MAILCOM_OK);
  EXPECT_EQ(lu, octets);
  EXPECT_EQ(MAILCOM_lit_fichier((d / "absent").c_str(), lu), MAILCOM_MESURE);
  hubtest::write_file(d / "vide", "");
  EXPECT_EQ(MAILCOM_lit_fichier((d / "vide").c_str(), lu), MAILCOM_MESURE);
  EXPECT_EQ(MAILCOM_ecrit_fichier((d / "non/a").c_str(), "x", 1), MAILCOM_CREATION);

  char b[4];
  MAILCOM_copie(b, sizeof b, std::string("abcdef"));
  EXPECT_STREQ(b, "abc");
  MAILCOM_copie(b, sizeof b, static_cast<const char*>(nullptr));
  EXPECT_STREQ(b, "");
  EXPECT_EQ(MAILCOM_format("%s_%d", "x", 3), "x_3");
}

// A name made for a file is never one that exists, a link included, and
// numbered names pass over those another process takes meanwhile: four
// processes storing 200 files each under one stamp from number 1 lose
// none.
TEST(MailCommun, NomsExclusifs) {
  hubtest::TempDir d("mailcom");
  const std::string f = (d / "pris.txt").string();
  hubtest::write_file(f, "AVANT");
  EXPECT_EQ(MAILCOM_ecrit_nouveau(f.c_str(), "APRES", 5), MAILCOM_EXISTE);
  EXPECT_EQ(hubtest::read_file(f), "AVANT");
  std::filesystem::create_symlink(d / "cible", d / "lien");
  EXPECT_EQ(MAILCOM_ecrit_nouveau((d / "lien").c_str(), "X", 1), MAILCOM_EXISTE);
  EXPECT_FALSE(std::filesystem::exists(d / "cible"));
  EXPECT_EQ(MAILCOM_ecrit_nouveau((d / "non/a").c_str(), "x", 1), MAILCOM_CREATION);

  const std::string base = (d / "20260101120000").string();
  std::vector<pid_t> fils;
  for (int p = 0; p < 4; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 200; ++i) {
        int numero = 1;
        std::string chemin;
        const std::string contenu = std::to_string(p) + "-" + std::to_string(i);
        if (MAILCOM_ecrit_numerote(base, &numero, 0, ".txt", contenu.data(), contenu.size(), chemin) != MAILCOM_OK ||
            chemin != base + "_" + std::to_string(numero) + "_0.txt")
          _exit(1);
      }
      _exit(0);
    }
    fils.push_back(pid);
  }
  for (pid_t pid : fils) {
    int etat = -1;
    waitpid(pid, &etat, 0);
    EXPECT_TRUE(WIFEXITED(etat) && WEXITSTATUS(etat) == 0);
  }
  std::set<std::string> contenus;
  size_t fichiers = 0;
  for (const auto& e : std::filesystem::directory_iterator(d.path()))
    if (e.path().extension() == ".txt" && e.path().filename() != "pris.txt") {
      ++fichiers;
      contenus.insert(hubtest::read_file(e.path()));
    }
  EXPECT_EQ(fichiers, 800u);
  EXPECT_EQ(contenus.size(), 800u);
}

// A file replaced whole: a reader that opened the old one keeps reading it
// whole, a failed writing leaves it as it was, the file keeps its
// permissions (a new one is its owner's alone), and no work file stays.
TEST(MailCommun, FichierRemplaceEntier) {
  hubtest::TempDir d("mailcom");
  const std::string f = (d / "annuaire.xml").string();
  hubtest::write_file(f, "ANCIEN");
  std::filesystem::permissions(f, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                      std::filesystem::perms::group_read);
  std::ifstream lecteur(f, std::ios::binary);
  auto ecrit = [](const char* texte) {
    return [texte](const std::string& provisoire) {
      return MAILCOM_ecrit_fichier(provisoire.c_str(), texte, std::strlen(texte)) == MAILCOM_OK;
    };
  };
  EXPECT_EQ(MAILCOM_remplace(f, [](const std::string&) { return false; }), MAILCOM_ECRITURE);
  EXPECT_EQ(hubtest::read_file(f), "ANCIEN");
  EXPECT_EQ(MAILCOM_remplace(f, ecrit("NOUVEAU")), MAILCOM_OK);
  EXPECT_EQ(hubtest::read_file(f), "NOUVEAU");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lecteur), {}), "ANCIEN");
  EXPECT_EQ(std::filesystem::status(f).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  const std::string neuf = (d / "neuf.txt").string();
  EXPECT_EQ(MAILCOM_remplace(neuf, ecrit("N")), MAILCOM_OK);
  EXPECT_EQ(std::filesystem::status(neuf).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(MAILCOM_remplace((d / "non" / "a").string(), ecrit("X")), MAILCOM_CREATION);
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d.path())) ++n;
  EXPECT_EQ(n, 2u);
}

TEST(MailCommun, RepertoireCourantRendu) {
  hubtest::TempDir d("mailcom");
  const auto avant = std::filesystem::current_path();
  {
    MAILCOM_RepertoireCourant r(d.str());
    EXPECT_TRUE(r.change());
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(d.path()));
  }
  EXPECT_EQ(std::filesystem::current_path(), avant);
  MAILCOM_RepertoireCourant absent((d / "absent").string());
  EXPECT_FALSE(absent.change());
  EXPECT_EQ(std::filesystem::current_path(), avant);
  EXPECT_EQ(MAILCOM_rep_bibliotheque().back(), '/');
}

TEST(MailCommun, TextesEtDate) {
  EXPECT_EQ(MAILCOM_texte("Err_Mail_Inconnue", 0), "Err_Mail_Inconnue");
  EXPECT_EQ(MAILCOM_texte("", 1), "Erreur decel\xe9""e\n");
  TPS_horloge_fixe(hubtest::secondes_locales(2014, 5, 6, 16, 16, 14));
  EXPECT_EQ(MAILCOM_date_sans_decalage(), "06 May 2014 16:16:14");
  TPS_horloge_reelle();
}

TEST(MailCommun, XmlEnMemoire) {
  int h = -1;
  ASSERT_EQ(XML_nouveau_dom(h), 0);
  ASSERT_EQ(XML_cree_racine(h, "reponse"), 0);
  EXPECT_EQ(XML_cree_racine(h, "autre"), -1);
  ASSERT_EQ(XML_ecrit_attribut(h, "version", "1"), 0);
  ASSERT_EQ(XML_ajoute_fils(h, "code", "0"), 0);
  ASSERT_EQ(XML_ajoute_fils(h, "libelle", "Op\xe9ration r\xe9ussie & termin\xe9""e"), 0);
  ASSERT_EQ(XML_ajoute_fils(h, "vide", ""), 0);
  std::string nom;
  ASSERT_EQ(XML_lit_nom(h, nom), 0);
  EXPECT_EQ(nom, "reponse");
  char texte[1024];
  ASSERT_EQ(XML_exporte_buffer(h, texte, sizeof texte), 0);
  const std::string exporte = texte;
  EXPECT_NE(exporte.find("<code>0</code>"), std::string::npos) << exporte;
  char petit[16];
  EXPECT_EQ(XML_exporte_buffer(h, petit, sizeof petit), 1);
  EXPECT_STREQ(petit, "");
  ASSERT_EQ(XML_exporte_buffer_enc(h, texte, sizeof texte, "UTF-8"), 0);
  EXPECT_NE(std::string(texte).find("Op\xc3\xa9ration"), std::string::npos);
  EXPECT_EQ(XML_exporte_buffer_enc(h, texte, sizeof texte, "pas-un-codage"), -1);

  // Read back from memory, with a namespace on the root; walk the children.
  int l = -1;
  ASSERT_EQ(XML_nouveau_dom(l), 0);
  EXPECT_EQ(XML_charge_buffer(l, ""), -1);
  EXPECT_EQ(XML_charge_buffer(l, "<a><b></a>"), 1);
  const std::string avec_ns = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r:reponse xmlns:r=\"urn:x\">" + exporte.substr(exporte.find("<code>"),
                              exporte.find("</reponse>") - exporte.find("<code>")) + "</r:reponse>";
  ASSERT_EQ(XML_charge_buffer(l, avec_ns.c_str()), 0) << avec_ns;
  EXPECT_EQ(XML_xpath(l, "/reponse/code"), 0);
  ASSERT_EQ(XML_racine(l), 0);
  ASSERT_EQ(XML_premier_fils(l), 0);
  ASSERT_EQ(XML_lit_nom(l, nom), 0);
  EXPECT_EQ(nom, "code");
  ASSERT_EQ(XML_frere_suivant(l), 0);
  std::string v;
  ASSERT_EQ(XML_lit_valeur(l, v), 0);
  EXPECT_EQ(v, "Op\xe9ration r\xe9ussie & termin\xe9""e");
  ASSERT_EQ(XML_frere_suivant(l), 0);
  EXPECT_EQ(XML_frere_suivant(l), 1);
  char n[8];
  ASSERT_EQ(XML_lit_nom(l, n, sizeof n), 0);
  EXPECT_STREQ(n, "vide");
  ASSERT_EQ(XML_racine(l), 0);
  ASSERT_EQ(XML_dernier_fils(l), 0);
  ASSERT_EQ(XML_lit_nom(l, nom), 0);
  EXPECT_EQ(nom, "vide");
  EXPECT_EQ(XML_premier_fils(l), 1);
  // No external entity is read.
  hubtest::TempDir d("mailcom");
  hubtest::write_file(d / "secret.txt", "SECRET");
  const std::string xxe = "<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + (d / "secret.txt").string() +
                          "\">]><a>&e;</a>";
  if (XML_charge_buffer(l, xxe.c_str()) == 0) {
    ASSERT_EQ(XML_exporte_buffer(l, texte, sizeof texte), 0);
    EXPECT_EQ(std::string(texte).find("SECRET"), std::string::npos);
  }
  XML_reinitialise();
}
