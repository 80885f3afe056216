#include "ligne_commande.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The reference a value gets in each place of a command line; the text the
// shell parses never holds the value, the environment and the display do.
// (The lines are run for real, under dash and bash, in the process
// runner's tests.)
TEST(LigneCommande, ReferenceSelonLaPlace) {
  struct Cas {
    const char* avant;
    const char* apres;
    const char* texte;  // nullptr: refused
  } cas[] = {
      {"p ", "", "p \"${HUB_VALEUR_1}\""},
      {"p 'in", "side'", "p 'in'\"${HUB_VALEUR_1}\"'side'"},
      {"p \"in", "side\"", "p \"in${HUB_VALEUR_1}side\""},
      {"p C:\\dir\\", "", "p C:\\dir\\\\\"${HUB_VALEUR_1}\""},
      {"p \"$(q ", ")\"", "p \"$(q \"${HUB_VALEUR_1}\")\""},
      {"p `q ", "`", "p `q \"${HUB_VALEUR_1}\"`"},
      {"p ${X:-", "}", "p ${X:-\"${HUB_VALEUR_1}\"}"},
      {"p ${X:", "}", nullptr},
      {"p $((", "))", nullptr},
      {"cat <<E\n", "\nE\n", "cat <<E\n${HUB_VALEUR_1}\nE\n"},
      {"cat <<'E'\n", "\nE\n", nullptr},
      {"cat <<", "\nx\n", nullptr},
      {"p # ", "", "p # \"${HUB_VALEUR_1}\""},
      {"eval p ", "", nullptr},
      {"p ", "; /bin/sh -ec x", nullptr},
      {"p ", " | bash", nullptr},
      {"python3 -c 'print(1)' ", "", nullptr},
      {"python3 script.py ", "", "python3 script.py \"${HUB_VALEUR_1}\""},
      {"sed 's/a/", "/'", nullptr},
      {"sed -i s/a/b/ ", "", "sed -i s/a/b/ \"${HUB_VALEUR_1}\""},
      {"awk -F , '{print}' ", "", "awk -F , '{print}' \"${HUB_VALEUR_1}\""},
      {"echo 'x; eval y' ", "", nullptr},
      {"p ", " ((1))", nullptr},
  };
  const std::string valeur = "a b';$(touch X)";
  for (const Cas& c : cas) {
    LigneCommande l(false);
    l.ajoute_texte(c.avant);
    l.ajoute_valeur(valeur);
    l.ajoute_texte(c.apres);
    EXPECT_EQ(l.affichage(), c.avant + valeur + c.apres);
    if (c.texte == nullptr) {
      EXPECT_TRUE(l.refusee()) << c.avant;
      continue;
    }
    EXPECT_FALSE(l.refusee()) << c.avant;
    EXPECT_EQ(l.texte(), c.texte);
    EXPECT_EQ(l.environnement(), std::vector<std::string>{"HUB_VALEUR_1=" + valeur});
  }
  // A value that stays the same read again passes where the line reads it
  // again; one naming a value variable does not.
  for (const char* avant : {"eval p ", "p $((", "sh -c 'p "}) {
    LigneCommande l(false);
    l.ajoute_texte(avant);
    EXPECT_TRUE(l.ajoute_valeur("fic_2026-01.txt"));
    EXPECT_FALSE(l.refusee());
    EXPECT_FALSE(l.ajoute_valeur("HUB_VALEUR_1"));
  }
  // A value naming a program that reads code makes the line one that does.
  LigneCommande l(false);
  l.ajoute_valeur("/bin/sh");
  l.ajoute_texte(" -c ");
  l.ajoute_valeur("a;b");
  EXPECT_TRUE(l.refusee());
  // An empty value writes nothing.
  LigneCommande vide(false);
  vide.ajoute_texte("p ");
  vide.ajoute_valeur("");
  EXPECT_EQ(vide.texte(), "p ");
  EXPECT_TRUE(vide.environnement().empty());
}

TEST(LigneCommande, MacroValeur) {
  for (const std::string v : {"a.txt", "%7D}{#{FICIN}%%23", "\xe9\n'\""}) {
    const std::string m = macro_valeur(v);
    ASSERT_EQ(m.substr(0, 9), "#{VALEUR:");
    ASSERT_EQ(m.back(), '}');
    const std::string nom = m.substr(2, m.size() - 3);
    EXPECT_EQ(nom.find_first_of("#{}"), std::string::npos) << m;
    std::string lu;
    ASSERT_TRUE(lit_macro_valeur(nom, lu));
    EXPECT_EQ(lu, v);
  }
  EXPECT_EQ(macro_valeur(""), "");
  std::string lu;
  EXPECT_FALSE(lit_macro_valeur("FICIN", lu));
  EXPECT_FALSE(lit_macro_valeur("VALEUR:%4", lu));
}

TEST(LigneCommande, LigneScript) {
  struct Cas {
    const char* avant;
    const char* valeur;
    const char* apres;
    const char* attendu;  // null: refused
  } cas[] = {
      {"#{SCRIPT,PYTHON,s.py} ", "a.txt", " x", "#{SCRIPT,PYTHON,s.py} a.txt x"},
      {"#{SCRIPT,PYTHON,s.py} ", "a b", "", "#{SCRIPT,PYTHON,s.py} \"a b\""},
      {"#{SCRIPT,PYTHON,s.py} ", "\"a b\"", "", "#{SCRIPT,PYTHON,s.py} '\"a b\"'"},
      {"#{SCRIPT,PYTHON,s.py} ", "'a\" b", "", nullptr},
      {"#{SCRIPT,PYTHON,s.py} pre", "a b", "", nullptr},
      {"#{SCRIPT,PYTHON,s.py} pre", "a'b", "", "#{SCRIPT,PYTHON,s.py} prea'b"},
      {"#{SCRIPT,PYTHON,s.py} \"", "a 'b", "\"", "#{SCRIPT,PYTHON,s.py} \"a 'b\""},
      {"#{SCRIPT,PYTHON,s.py} \"", "a\"b", "\"", nullptr},
      {"#{SCRIPT,PYTHON,s.py} '", "a\"b", "'", "#{SCRIPT,PYTHON,s.py} 'a\"b'"},
      {"#{SCRIPT,PYTHON,s.py} ", "#{SCRIPT,PYTHON,t.py}", "", "#{SCRIPT,PYTHON,s.py} #{SCRIPT,PYTHON,t.py}"},
  };
  for (const Cas& c : cas) {
    LigneCommande l(true);
    l.ajoute_texte(c.avant);
    const bool ok = l.ajoute_valeur(c.valeur);
    l.ajoute_texte(c.apres);
    if (c.attendu == nullptr) {
      EXPECT_FALSE(ok) << c.valeur;
      EXPECT_TRUE(l.refusee());
    } else {
      EXPECT_TRUE(ok) << c.valeur;
      EXPECT_EQ(l.texte(), c.attendu);
    }
  }
  EXPECT_TRUE(est_ligne_script("#{SCRIPT,PYTHON,s.py}"));
  EXPECT_FALSE(est_ligne_script(" #{SCRIPT,PYTHON,s.py}"));
}

}  // namespace
