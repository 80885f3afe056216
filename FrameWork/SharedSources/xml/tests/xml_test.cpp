#include "xml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testsupport.h"
#include "vavivov.h"

namespace {

class Xml : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ReinitialiseLocalisation();
    ChargementFichierLocalisation((hubtest::bin_dir() / "localisation-fr.txt").c_str());
  }
  void SetUp() override { XML_reinitialise(); }
  void TearDown() override { XML_reinitialise(); }

  // Loads a text written to a file; returns the handle.
  int charge(const std::string& contenu, int garde_ns = 0, int attendu = 0) {
    const auto f = dir / ("doc" + std::to_string(n_++) + ".xml");
    hubtest::write_file(f, contenu);
    int h = -1;
    EXPECT_EQ(XML_dom_libre(h), 0);
    EXPECT_EQ(XML_charge_fichier_ns(h, f.c_str(), garde_ns), attendu) << XML_erreur();
    return h;
  }
  static std::string valeur(int h) {
    std::string v = "?";
    EXPECT_EQ(XML_lit_valeur(h, v), 0);
    return v;
  }
  static std::string t(const char* cle) { return TexteLocal(cle); }

  hubtest::TempDir dir{"xml"};
  int n_ = 0;
};

TEST_F(Xml, DeuxCentCinquanteCinqDocuments) {
  int h = -1;
  for (int i = 0; i < XML_NB_DOM; ++i) {
    ASSERT_EQ(XML_nouveau_dom(h), 0);
    EXPECT_EQ(h, i);
  }
  EXPECT_EQ(XML_nouveau_dom(h), -1);
  EXPECT_EQ(XML_erreur(), t("Msg_Xml_MaxiDom"));
  EXPECT_EQ(XML_dom_libre(h), -1);
  // The lowest free handle is taken again.
  EXPECT_EQ(XML_libere_dom(7), 0);
  EXPECT_EQ(XML_nouveau_dom(h), 0);
  EXPECT_EQ(h, 7);
  for (int bad : {-1, 255}) {
    EXPECT_EQ(XML_libere_dom(bad), -1);
    EXPECT_EQ(XML_xpath(bad, "/a"), -1);
    EXPECT_EQ(XML_racine(bad), -1);
  }
}

TEST_F(Xml, LimiteDeDocuments) {
  // A library that keeps ten handles: the eleventh document is refused and
  // handle 10 is no handle; a document held above the limit is released.
  int h = -1;
  for (int i = 0; i < 12; ++i) ASSERT_EQ(XML_nouveau_dom(h), 0);
  for (int bad : {0, XML_NB_DOM + 1}) EXPECT_EQ(XML_limite_dom(bad), -1);
  ASSERT_EQ(XML_limite_dom(10), 0);
  EXPECT_EQ(XML_racine(11), -1);
  EXPECT_EQ(XML_nouveau_dom(h), -1);
  EXPECT_EQ(XML_erreur(), t("Msg_Xml_MaxiDom"));
  EXPECT_EQ(XML_libere_dom(10), -1);
  EXPECT_EQ(XML_libere_dom(9), 0);
  ASSERT_EQ(XML_nouveau_dom(h), 0);
  EXPECT_EQ(h, 9);
  ASSERT_EQ(XML_limite_dom(XML_NB_DOM), 0);
  ASSERT_EQ(XML_nouveau_dom(h), 0);
  EXPECT_EQ(h, 10);
  for (int i = 0; i <= 10; ++i) XML_libere_dom(i);
}

TEST_F(Xml, XPathEtValeurs) {
  const int h = charge("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                       "<TRAD_RAPPROCHE><TETE CAPTION=\"^(?P&lt;DT_1&gt;\xe9t\xe9)\" OPTION=\"3\"/>"
                       "<LIGNES>texte<b/></LIGNES><V>un</V><VIDE/></TRAD_RAPPROCHE>");
  EXPECT_EQ(XML_xpath(h, "/TRAD_RAPPROCHE/TETE/@CAPTION"), 0);
  EXPECT_EQ(valeur(h), "^(?P<DT_1>\xe9t\xe9)");  // Latin-1 bytes come back as they went in
  EXPECT_EQ(XML_xpath(h, "/TRAD_RAPPROCHE/LIGNE/@OPTION"), 1);  // absent: nothing found
  EXPECT_EQ(XML_xpath(h, "/TRAD_RAPPROCHE/LIGNES"), 0);
  std::string v = "x";
  EXPECT_EQ(XML_lit_valeur(h, v), 1);  // a text and an element
  EXPECT_EQ(v, "");
  EXPECT_EQ(XML_xpath(h, "VIDE"), 0);  // relative to the root element
  EXPECT_EQ(valeur(h), "");
  EXPECT_EQ(XML_xpath(h, "/TRAD_RAPPROCHE/V"), 0);
  EXPECT_EQ(valeur(h), "un");
  EXPECT_EQ(XML_xpath(h, "count(/*)"), 1);
  EXPECT_EQ(XML_erreur(), t("Err_Xml_Integre"));
  EXPECT_EQ(XML_xpath(h, "/[["), -1);
  EXPECT_EQ(XML_erreur(), t("Msg_Xml_ReqXPath") + " : /[[");
  // Parent: from V to the root, then 1 at the root (current node kept).
  EXPECT_EQ(XML_xpath(h, "/TRAD_RAPPROCHE/V"), 0);
  EXPECT_EQ(XML_parent(h), 0);
  EXPECT_EQ(XML_parent(h), 1);
  EXPECT_EQ(XML_xpath_courant(h, "V"), 0);
  EXPECT_EQ(valeur(h), "un");
  std::string a = "inchange";
  EXPECT_EQ(XML_xpath(h, "/TRAD_RAPPROCHE/TETE"), 0);
  EXPECT_EQ(XML_lit_attribut(h, "OPTION", a), 0);
  EXPECT_EQ(a, "3");
  EXPECT_EQ(XML_lit_attribut(h, "ABSENT", a), 0);
  EXPECT_EQ(a, "3");
}

// Moving to the last child, the first, the next sibling and the parent
// costs the same whatever the number of children: a result of 40,000
// elements built and walked one by one takes well under its deadline. The
// moves keep their meaning: elements only, 1 (current node kept) where
// there is none.
TEST_F(Xml, DeplacementsSansRelireLesFreres) {
  const int h = charge("<r>texte<a/><!-- note --><b>x</b>fin</r>");
  ASSERT_EQ(XML_racine(h), 0);
  ASSERT_EQ(XML_dernier_fils(h), 0);
  std::string nom;
  EXPECT_EQ(XML_lit_nom(h, nom), 0);
  EXPECT_EQ(nom, "b");
  EXPECT_EQ(XML_frere_suivant(h), 1);
  EXPECT_EQ(XML_premier_fils(h), 1);
  EXPECT_EQ(XML_dernier_fils(h), 1);
  EXPECT_EQ(XML_lit_nom(h, nom), 0);
  EXPECT_EQ(nom, "b");
  EXPECT_EQ(XML_parent(h), 0);
  EXPECT_EQ(XML_premier_fils(h), 0);
  EXPECT_EQ(XML_lit_nom(h, nom), 0);
  EXPECT_EQ(nom, "a");
  EXPECT_EQ(XML_frere_suivant(h), 0);
  EXPECT_EQ(XML_lit_nom(h, nom), 0);
  EXPECT_EQ(nom, "b");
  ASSERT_EQ(XML_xpath(h, "/r/@absent | /r/b/text()"), 0);
  EXPECT_EQ(XML_frere_suivant(h), 1);
  EXPECT_EQ(XML_parent(h), 0);
  EXPECT_EQ(XML_lit_nom(h, nom), 0);
  EXPECT_EQ(nom, "b");

  constexpr int N = 40000;
  int g = -1;
  ASSERT_EQ(XML_nouveau_dom(g), 0);
  ASSERT_EQ(XML_cree_racine(g, "Reponse"), 0);
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int faits = 0;
  for (; faits < N && std::chrono::steady_clock::now() < fin; ++faits) {
    ASSERT_EQ(XML_ajoute_fils(g, "Fichier", nullptr), 0);
    ASSERT_EQ(XML_dernier_fils(g), 0);
    ASSERT_EQ(XML_ajoute_fils(g, "Nom", std::to_string(faits).c_str()), 0);
    ASSERT_EQ(XML_parent(g), 0);
  }
  ASSERT_EQ(faits, N) << "built in 20 s";
  ASSERT_EQ(XML_premier_fils(g), 0);
  int vus = 1;
  while (std::chrono::steady_clock::now() < fin && XML_frere_suivant(g) == 0) ++vus;
  EXPECT_EQ(vus, N) << "walked in 20 s";
  ASSERT_EQ(XML_dernier_fils(g), 0);
  EXPECT_EQ(valeur(g), std::to_string(N - 1));
  XML_libere_dom(g);
}

TEST_F(Xml, FichiersRefuses) {
  int h = 0;
  EXPECT_EQ(XML_charge_fichier(h, (dir / "absent.xml").c_str()), -1);
  EXPECT_EQ(XML_erreur(), t("Err_Xml_Fichier") + " : " + (dir / "absent.xml").string());
  charge("<a><b></a>", 0, 1);
  EXPECT_EQ(XML_erreur(), t("Err_Xml_Parse"));
  // A failed parse leaves the handle free.
  EXPECT_EQ(XML_racine(0), -1);
}

// External entities and DTDs are never read: a document naming a secret
// file by an entity is refused.
TEST_F(Xml, PasDEntiteExterne) {
  hubtest::write_file(dir / "secret.txt", "SECRET");
  const std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" +
                          (dir / "secret.txt").string() + "\">]>\n<a><v>&e;</v></a>";
  const int h = charge(doc, 0, 1);
  EXPECT_EQ(XML_erreur(), t("Err_Xml_Entites"));
  EXPECT_EQ(XML_racine(h), -1);
}

// Entities declared inside the document would be expanded when a value is
// read: ten levels of ten references make a value of 10^10 bytes out of a
// few hundred. Such a document is refused whether read from a file or a
// buffer; a doctype without declarations and the predefined entities stay.
TEST_F(Xml, EntitesDeclareesRefusees) {
  std::string dtd = "<!ENTITY e0 \"lol\">";
  for (int i = 1; i <= 10; ++i) {
    dtd += "<!ENTITY e" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&e" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  // (libxml2 may already refuse the largest expansions as malformed.)
  const struct {
    std::string doc;
    bool texte_entites;
  } cas[] = {
      {"<?xml version=\"1.0\"?><!DOCTYPE a [" + dtd + "]><a><v>&e10;</v></a>", false},
      {"<!DOCTYPE a [" + dtd + "]><a v=\"&e10;\"/>", false},
      {"<!DOCTYPE a [<!ENTITY e1 \"&e0;&e0;&e0;\"><!ENTITY e0 \"lol\">]><a><v>&e1;</v></a>", true},
      {"<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", true},
      {"<!DOCTYPE a SYSTEM \"a.dtd\"><a/>", true},
  };
  for (const auto& c : cas) {
    const int f = charge(c.doc, 0, 1);
    EXPECT_EQ(XML_racine(f), -1);
    if (c.texte_entites) EXPECT_EQ(XML_erreur(), t("Err_Xml_Entites")) << c.doc;
    int h = -1;
    ASSERT_EQ(XML_dom_libre(h), 0);
    EXPECT_EQ(XML_charge_buffer(h, c.doc.c_str()), 1) << c.doc;
    if (c.texte_entites) EXPECT_EQ(XML_erreur(), t("Err_Xml_Entites")) << c.doc;
    EXPECT_EQ(XML_charge_memoire(h, c.doc.data(), c.doc.size()), 1) << c.doc;
    if (c.texte_entites) EXPECT_EQ(XML_erreur(), t("Err_Xml_Entites")) << c.doc;
  }
  const int h = charge("<!DOCTYPE a><a><v>x &amp; y</v></a>");
  ASSERT_EQ(XML_xpath(h, "/a/v"), 0);
  EXPECT_EQ(valeur(h), "x & y");
  // A parameter entity holding an enumeration of 5,000 values, referred to
  // 1,000 times in 23 KB: each reference is parsed again, its values
  // compared with each other, unless the parse stops at the declaration.
  std::string repete = "<!DOCTYPE a [<!ENTITY % e \"<!ATTLIST a x (v0";
  for (int k = 1; k < 5000; ++k) repete += "|v" + std::to_string(k);
  repete += ") #IMPLIED>\">";
  for (int k = 0; k < 1000; ++k) repete += "%e;";
  repete += "]><a/>";
  int r = -1;
  ASSERT_EQ(XML_dom_libre(r), 0);
  const auto debut = std::chrono::steady_clock::now();
  EXPECT_EQ(XML_charge_memoire(r, repete.data(), repete.size()), 1);
  // Stopped before the reparse that grows with the references times the
  // values squared (minutes): the bound leaves room for a loaded build.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count(), 60.0);
  EXPECT_EQ(XML_erreur(), t("Err_Xml_Entites"));
}

// Texts held in memory whose parse would cost work out of measure are
// refused before the parser sees them, with the bound passed; what keeps
// within the bounds is read.
TEST_F(Xml, TextesBornesAvantLecture) {
  auto element = [](int attributs) {
    std::string t = "<a";
    for (int i = 0; i < attributs; ++i) t += " b" + std::to_string(i) + "='1'";
    return t + "/>";
  };
  // Elements nested, each declaring that many namespaces.
  auto espaces = [](int niveaux, int declarations) {
    std::string t;
    for (int e = 0; e < niveaux; ++e) {
      t += "<e";
      for (int k = 0; k < declarations; ++k)
        t += " xmlns:p" + std::to_string(e) + "_" + std::to_string(k) + "='u'";
      t += ">";
    }
    for (int e = 0; e < niveaux; ++e) t += "</e>";
    return t;
  };
  // A document type declaring that many default values for the
  // attributes of a, over elements a.
  auto defauts = [](int n, bool fixes = false) {
    std::string t = "<!DOCTYPE r [<!ATTLIST a";
    for (int k = 0; k < n; ++k) t += " d" + std::to_string(k) + (fixes ? " CDATA #FIXED \"v\"" : " CDATA 'v'");
    t += " i CDATA #IMPLIED>]><r>";
    for (int k = 0; k < 300; ++k) t += "<a/>";
    return t + "</r>";
  };
  // A document type whose declarations take that many bytes: one
  // enumeration of distinct values (the parser compares each with all
  // before it), blanks making up the rest.
  auto enumeration = [](std::size_t octets) {
    std::string d = "<!ATTLIST r x (v0";
    for (int k = 1; d.size() + 20 < octets; ++k) d += "|v" + std::to_string(k);
    d += ") #IMPLIED";
    d += std::string(octets - d.size() - 1, ' ') + ">";
    return "<!DOCTYPE r [" + d + "]><r/>";
  };
  // n distinct names, or n distinct runs of blanks between elements: the
  // parser keeps each in its dictionary, and looks each new one up among a
  // share of all it has.
  auto noms = [](int n) {
    std::string t = "<r>";
    for (int k = 0; k < n; ++k) t += "<n" + std::to_string(k) + "/>";
    return t + "</r>";
  };
  auto blancs = [](int n) {
    std::string t = "<r>";
    for (int k = 0; k < n; ++k) {
      t += "<a/>";
      for (int v = k + 1; v > 0; v /= 3) t += " \t\n"[v % 3];
    }
    return t + "<a/></r>";
  };
  const struct {
    std::string doc;
    const char* cle;  // "" read
  } cas[] = {
      {enumeration(XML_TYPE_DOCUMENT_MAX), ""},
      {enumeration(XML_TYPE_DOCUMENT_MAX + 1), "Err_Sign_XMLTypeDocumentTropGrand"},
      {enumeration(300000), "Err_Sign_XMLTypeDocumentTropGrand"},
      {noms(XML_NOMS_MAX - 1000), ""},
      {noms(XML_NOMS_MAX + 50000), "Err_Sign_XMLTropDeNoms"},
      {blancs(XML_NOMS_MAX + 50000), "Err_Sign_XMLTropDeNoms"},
      {defauts(16), ""},
      {defauts(17), "Err_Sign_XMLTropDeDefauts"},
      {defauts(17, true), "Err_Sign_XMLTropDeDefauts"},
      {defauts(5000), "Err_Sign_XMLTropDeDefauts"},
      {element(512), ""},
      {element(513), "Err_Sign_XMLTropDAttributs"},
      {"<!-- " + element(513) + " -->" + element(1), ""},
      {espaces(2, 256), ""},
      {espaces(2, 257), "Err_Sign_XMLTropDEspacesDeNoms"},
      {espaces(4, 200), "Err_Sign_XMLTropDEspacesDeNoms"},
      {"<?xml version='1.0' encoding='IBM037'?>" + element(1), "Err_Sign_XMLEncodage"},
      {"<?xml version='1.0' encoding='ISO-8859-1'?>" + element(1), ""},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.doc.substr(0, 60));
    const int attendu = *c.cle ? 1 : 0;
    int h = -1;
    ASSERT_EQ(XML_dom_libre(h), 0);
    EXPECT_EQ(XML_charge_buffer(h, c.doc.c_str()), attendu) << XML_erreur();
    if (attendu) EXPECT_EQ(XML_erreur(), t(c.cle));
    EXPECT_EQ(XML_charge_memoire(h, c.doc.data(), c.doc.size()), attendu) << XML_erreur();
    if (attendu) EXPECT_EQ(XML_erreur(), t(c.cle));
    // A file is read within the same bounds.
    const auto debut = std::chrono::steady_clock::now();
    charge(c.doc, 0, attendu);
    if (attendu) EXPECT_EQ(XML_erreur(), t(c.cle));
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(5));
  }
  // A file larger than the bound is refused before it is read.
  const auto grand = dir / "grand.xml";
  hubtest::write_file(grand, "<a/>");
  std::filesystem::resize_file(grand, XML_TAILLE_MAX + 1);
  int h = -1;
  ASSERT_EQ(XML_dom_libre(h), 0);
  EXPECT_EQ(XML_charge_fichier(h, grand.c_str()), 1);
  EXPECT_EQ(XML_erreur(), t("Err_Sign_XMLTropGrand"));
  std::string refus;
  EXPECT_EQ(XML_lit_fichier_externe(grand.c_str(), refus), nullptr);
  EXPECT_EQ(refus, "Err_Sign_XMLTropGrand");
  EXPECT_EQ(XML_lit_fichier_externe((dir / "absent.xml").c_str(), refus), nullptr);
  EXPECT_EQ(refus, "Err_Xml_Fichier");
  // A file is read as its bytes: a compressed one is not inflated (a few
  // hundred kilobytes would inflate past every bound, unseen by them).
  const auto gz = dir / "gonfle.xml";
  ASSERT_EQ(hubtest::run("printf '<a>compresse</a>' | gzip > '" + gz.string() + "'"), 0);
  EXPECT_EQ(XML_charge_fichier(h, gz.c_str()), 1);
  EXPECT_EQ(XML_erreur(), t("Err_Xml_Parse"));
}

// The check itself keeps to one pass over the bytes, whatever they hold:
// a megabyte of equal signs in one tag, or of subsets in a document type,
// is judged at once; and a declaration is told by its name however it is
// spaced from its '='.
TEST_F(Xml, BornesEnUnPassage) {
  const std::size_t n = 1 << 20;
  const struct {
    std::string doc;
    XML_Borne attendu;
  } cas[] = {
      {"<a" + std::string(n, '=') + ">", XML_Borne::attributs},
      {"<a b" + std::string(n, '=') + ">", XML_Borne::attributs},
      {"<!DOCTYPE a " + std::string(n / 4, '[') + std::string(n / 4, ']') + "=>", XML_Borne::respectee},
      {[] {
         std::string t = "<!DOCTYPE a ";
         for (int k = 0; k < (1 << 17); ++k) t += "[x]";
         return t + "=><a/>";
       }(),
       XML_Borne::respectee},
  };
  for (const auto& c : cas) {
    const auto debut = std::chrono::steady_clock::now();
    EXPECT_EQ(XML_bornes(c.doc.data(), c.doc.size()), c.attendu) << c.doc.substr(0, 40);
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(2)) << c.doc.substr(0, 40);
  }
  auto declare = [](const std::string& attribut, int niveaux) {
    std::string t;
    for (int e = 0; e < niveaux; ++e) {
      t += "<e";
      for (int k = 0; k < 200; ++k) t += " " + attribut + std::to_string(e) + "_" + std::to_string(k) + " \n= 'u'";
      t += ">";
    }
    return t;
  };
  for (const char* a : {"xmlns:p", "\txmlns:p"}) {
    const std::string trois = declare(a, 3), deux = declare(a, 2);
    EXPECT_EQ(XML_bornes(trois.data(), trois.size()), XML_Borne::espaces) << a;
    EXPECT_EQ(XML_bornes(deux.data(), deux.size()), XML_Borne::respectee) << a;
  }
  const std::string autres = declare("xmlnsp", 3);
  EXPECT_EQ(XML_bornes(autres.data(), autres.size()), XML_Borne::respectee);
}

// A text whose tree would cost out of measure is refused before the
// parser builds it: past XML_NOEUDS_MAX items of markup, whatever they are
// (elements, attributes and namespace declarations, comments,
// instructions, CDATA sections, declarations of a document type), or past
// XML_TAILLE_MAX bytes, with the key of the bound passed. At each bound
// the text is still taken.
TEST_F(Xml, TextesTropGrandsRefusesAvantLecture) {
  // A document type of 3,000 items, then a root and units of 6 items
  // (every kind once) up to n items in all.
  auto document = [](long n) {
    const std::string declarations = "<!ELEMENT a ANY><!-- d --><?p?>";
    const std::string unite = "<a b='' xmlns:p='u'/><!----><?p?><![CDATA[]]>";
    std::string t = "<!DOCTYPE r [";
    for (int i = 0; i < 1000; ++i) t += declarations;
    t += "]><r>";
    const long reste = n - 3000 - 1;
    t.reserve(t.size() + unite.size() * (reste / 6) + 64);
    for (long i = 0; i < reste / 6; ++i) t += unite;
    for (long i = 0; i < reste % 6; ++i) t += "<b/>";
    return t + "</r>";
  };
  for (const long n : {XML_NOEUDS_MAX, XML_NOEUDS_MAX + 1}) {
    const std::string d = document(n);
    EXPECT_EQ(XML_bornes(d.data(), d.size()), n > XML_NOEUDS_MAX ? XML_Borne::noeuds : XML_Borne::respectee) << n;
  }
  // Bytes: one text up to the bound, one byte more.
  std::string grand = "<a>" + std::string(XML_TAILLE_MAX - 7, 'x') + "</a>";
  ASSERT_EQ(grand.size(), XML_TAILLE_MAX);
  EXPECT_EQ(XML_bornes(grand.data(), grand.size()), XML_Borne::respectee);
  grand.insert(3, "x");
  EXPECT_EQ(XML_bornes(grand.data(), grand.size()), XML_Borne::taille);
  int h = -1;
  ASSERT_EQ(XML_dom_libre(h), 0);
  EXPECT_EQ(XML_charge_memoire(h, grand.data(), grand.size()), 1);
  EXPECT_EQ(XML_erreur(), t("Err_Sign_XMLTropGrand"));
}

TEST_F(Xml, EspaceDeNomsParDefaut) {
  const std::string doc = "<r xmlns=\"urn:x\"><e>1</e></r>";
  const int h = charge(doc);
  EXPECT_EQ(XML_xpath(h, "/r"), 0);
  const int k = charge(doc, 1);
  EXPECT_EQ(XML_xpath(k, "/r"), 1);
}

TEST_F(Xml, EcritureRelue) {
  int h = -1;
  ASSERT_EQ(XML_nouveau_dom(h), 0);
  EXPECT_EQ(XML_racine(h), 1);
  ASSERT_EQ(XML_cree_noeud(1, "racine"), 0);
  ASSERT_EQ(XML_pose_racine(h, 1), 0);
  ASSERT_EQ(XML_racine(h), 0);
  EXPECT_EQ(XML_ecrit_valeur(h, "caf\xe9 < 3"), 0);
  EXPECT_EQ(valeur(h), "caf\xe9 < 3");
  EXPECT_EQ(XML_ecrit_valeur(h, "a &amp; b"), -1);
  EXPECT_EQ(XML_erreur().rfind(t("Err_Xml_Valeur") + " : a & b - a &amp; b", 0), 0u) << XML_erreur();
  const auto f = dir / "ecrit.xml";
  ASSERT_EQ(XML_sauve_fichier(h, f.c_str()), 0);
  const std::string texte = hubtest::read_file(f);
  EXPECT_NE(texte.find("encoding=\"ISO-8859-1\""), std::string::npos) << texte;
  EXPECT_NE(texte.find("<racine>a &amp; b</racine>"), std::string::npos) << texte;
  EXPECT_EQ(XML_sauve_fichier(h, (dir / "absent" / "x.xml").c_str()), -1);
}

TEST_F(Xml, NoeudsDetaches) {
  ASSERT_EQ(XML_cree_noeud(10, "Facture"), 0);
  ASSERT_EQ(XML_cree_noeud(11, "Ligne"), 0);
  ASSERT_EQ(XML_attribut_noeud(11, "num", "1"), 0);
  ASSERT_EQ(XML_contenu_noeud(11, "a", 0), 0);
  ASSERT_EQ(XML_contenu_noeud(11, "b", 1), 0);
  // The child is copied: it can be added twice and stays owned.
  ASSERT_EQ(XML_ajoute_noeud(10, 11), 0);
  ASSERT_EQ(XML_ajoute_noeud(10, 11), 0);
  EXPECT_EQ(XML_ajoute_noeud(10, 99), 0);  // unregistered: nothing
  EXPECT_EQ(XML_ajoute_noeud(99, 11), 0);
  int h = -1;
  ASSERT_EQ(XML_nouveau_dom(h), 0);
  ASSERT_EQ(XML_pose_racine(h, 10), 0);
  EXPECT_EQ(XML_xpath(h, "count(/Facture/Ligne)"), 1);
  ASSERT_EQ(XML_xpath(h, "/Facture/Ligne[2]"), 0);
  EXPECT_EQ(valeur(h), "ab");
  std::string a;
  EXPECT_EQ(XML_lit_attribut(h, "num", a), 0);
  EXPECT_EQ(a, "1");
  // Capture of the current node into an entry, then into another document.
  ASSERT_EQ(XML_cree_noeud(12, "vide"), 0);
  EXPECT_EQ(XML_capture_courant(h, 12), 0);
  int k = -1;
  ASSERT_EQ(XML_nouveau_dom(k), 0);
  ASSERT_EQ(XML_pose_racine(k, 12), 0);
  ASSERT_EQ(XML_racine(k), 0);
  EXPECT_EQ(valeur(k), "ab");
  // Copy between documents, and insert of a current node into an entry.
  ASSERT_EQ(XML_racine(h), 0);
  ASSERT_EQ(XML_copie_noeud(h, k), 0);
  EXPECT_EQ(XML_xpath(h, "/Facture/Ligne[3]"), 0);
  EXPECT_EQ(XML_insere_courant(h, 10), 0);
  EXPECT_EQ(XML_remplace_noeud(11, 10), 0);
  ASSERT_EQ(XML_pose_racine(k, 11), 0);  // replaces the root; current node unset
  EXPECT_EQ(XML_lit_valeur(k, a), -1);
  EXPECT_EQ(XML_xpath(k, "/Facture/Ligne[3]"), 0);
  // Same number twice: first match first; release frees the entry.
  ASSERT_EQ(XML_cree_noeud(10, "Autre"), 0);
  EXPECT_EQ(XML_cherche_noeud(10), 0);
  EXPECT_EQ(XML_libere_noeud(10), 0);
  EXPECT_EQ(XML_cherche_noeud(10), 3);
  EXPECT_EQ(XML_cherche_noeud(77), -1);
  EXPECT_EQ(XML_cree_noeud(1, ""), -1);
  EXPECT_EQ(XML_erreur(), t("Msg_Xml_Creation") + " : ");
}

TEST_F(Xml, DeuxCentCinquanteSixNoeuds) {
  for (int i = 0; i < XML_NB_NOEUDS; ++i) ASSERT_EQ(XML_cree_noeud(i, "n"), 0);
  EXPECT_EQ(XML_cree_noeud(1000, "n"), 0);  // dropped
  EXPECT_EQ(XML_cherche_noeud(1000), -1);
  EXPECT_EQ(XML_cherche_noeud(255), 255);
}

}  // namespace

namespace {

// The moves and edits of the EBICS library: previous sibling, text length,
// rename, delete, export, parse of counted bytes.
TEST_F(Xml, EbicsOperations) {
  const int h = charge("<r xmlns='urn:x'><a>un</a><b>deux<!--c--></b><c>trois</c></r>");
  ASSERT_EQ(XML_premier_fils(h), 0);
  EXPECT_EQ(XML_frere_precedent(h), 1);  // none: stays on a
  EXPECT_EQ(valeur(h), "un");
  EXPECT_EQ(XML_longueur_valeur(h), 2);
  ASSERT_EQ(XML_frere_suivant(h), 0);
  EXPECT_EQ(XML_longueur_valeur(h), 1);  // two child nodes
  ASSERT_EQ(XML_frere_suivant(h), 0);
  ASSERT_EQ(XML_frere_precedent(h), 0);
  std::string nom;
  ASSERT_EQ(XML_lit_nom(h, nom), 0);
  EXPECT_EQ(nom, "b");
  ASSERT_EQ(XML_supprime_courant(h), 0);
  EXPECT_EQ(XML_longueur_valeur(h), -1);
  EXPECT_EQ(XML_frere_suivant(h), -1);
  ASSERT_EQ(XML_racine(h), 0);
  ASSERT_EQ(XML_renomme(h, "ebics:r"), 0);
  std::string texte;
  ASSERT_EQ(XML_exporte_texte(h, texte), 0);
  EXPECT_NE(texte.find("<ebics:r xmlns=\"urn:x\"><a>un</a><c>trois</c></ebics:r>"), std::string::npos) << texte;
  EXPECT_EQ(XML_exporte_texte(200, texte), -1);

  int h2 = -1;
  ASSERT_EQ(XML_dom_libre(h2), 0);
  const std::string doc = "<x><y>1</y></x>garbage";
  EXPECT_EQ(XML_charge_memoire(h2, doc.data(), 15), 0);
  EXPECT_EQ(XML_charge_memoire(h2, doc.data(), 0), -1);
  EXPECT_EQ(XML_charge_memoire(h2, doc.data(), 10), 1);
}

}  // namespace
