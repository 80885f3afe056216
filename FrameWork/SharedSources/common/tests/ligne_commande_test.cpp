#include "ligne_commande.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Standard output of a command line run by /bin/sh.
std::string sortie_shell(const std::string& commande) {
  std::string sortie;
  FILE* f = popen(commande.c_str(), "r");
  if (!f) return "<popen>";
  char b[512];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) sortie.append(b, n);
  pclose(f);
  return sortie;
}

const char* const HOSTILES[] = {
    "simple.txt",
    "a b\tc",
    "it's",
    "\"dq\"",
    "$(touch /tmp/ligne_commande_pwned)",
    "`id`;touch /tmp/ligne_commande_pwned",
    "x#{DATECOUR,SSAAMMJJ}.txt",
    "a#{PART,b;touch PWNED #",
    "back\\slash\\",
    "ligne\nfin\r",
    "\xe9t\xe9 \xff",
    "-n",
    "'; rm -rf / ; echo '",
};

// Every hostile value reaches the program as one argument, unchanged, in
// each place a configuration may put it.
TEST(LigneCommande, ValeurUnArgumentPartout) {
  for (const char* v : HOSTILES) {
    const std::string valeur = v;
    struct Cas {
      const char* avant;
      const char* apres;
      std::string attendu;
    } cas[] = {
        {"printf '[%s]' ", "", "[" + valeur + "]"},
        {"printf '[%s]' pre", "post", "[pre" + valeur + "post]"},
        {"printf '[%s]' 'in", "side'", "[in" + valeur + "side]"},
        {"printf '[%s]' \"in", "side\"", "[in" + valeur + "side]"},
        {"printf '[%s]' \\\"", "", "[\"" + valeur + "]"},
    };
    for (const Cas& c : cas) {
      LigneCommande l(false);
      l.ajoute_texte(c.avant);
      ASSERT_TRUE(l.ajoute_valeur(valeur));
      l.ajoute_texte(c.apres);
      EXPECT_EQ(sortie_shell(l.texte()), c.attendu) << l.texte();
    }
  }
  EXPECT_NE(std::remove("/tmp/ligne_commande_pwned"), 0) << "a value ran as a command";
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
