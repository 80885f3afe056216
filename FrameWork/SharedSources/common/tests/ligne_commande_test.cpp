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
    "x;touch /tmp/ligne_commande_pwned;y.txt",
    "a)b;touch /tmp/ligne_commande_pwned",
    "$((1+1))",
    "a\nEOF\ntouch /tmp/ligne_commande_pwned\nEOF",
    "EOF",
    "${HOME}",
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

// Every context the shell can be in where a value lands: the value reaches
// the program unchanged, or the line is refused before anything runs.
TEST(LigneCommande, SubstitutionsEtRelectures) {
  struct Cas {
    const char* avant;
    const char* apres;
    const char* format;  // output for the value v: "[v]"; nullptr: not compared
    bool toujours;       // every value is accepted here
  } cas[] = {
      {"printf '[%s]' \"$(printf %s ", ")\"", "[%s]", true},
      {"printf '[%s]' \"$(printf %s \"", "\")\"", "[%s]", true},
      {"printf '[%s]' \"$(printf %s \"$(printf %s '", "')\")\"", "[%s]", true},
      {"x=$( ( printf %s ", ") ); printf '[%s]' \"$x\"", "[%s]", true},
      {"x=`printf %s ", "`; printf '[%s]' \"$x\"", "[%s]", false},
      {"printf '[%s]' \"`printf %s ", "`\"", "[%s]", false},
      {"x=`printf %s \\`printf %s ", "\\``; printf '[%s]' \"$x\"", "[%s]", false},
      {"printf '[%s]' $((", "))", nullptr, false},
      {"printf '[%s]' \"${X:-", "}\"", "[%s]", false},
      {"cat <<EOF\n[", "]\nEOF\n", "[%s]\n", false},
      {"cat <<'EOF'\n[", "]\nEOF\n", "[%s]\n", false},
      {"cat <<-\"EOF\"\n\t[", "]\n\tEOF\n", "[%s]\n", false},
      {"cat <<EOF\n$(printf %s ", ")\nEOF\n", nullptr, false},
      {"eval \"printf '[%s]' ", "\"", "[%s]", false},
      {"eval printf \"'[%s]'\" \\\"", "\\\"", nullptr, false},
      {"/bin/sh -ec \"printf '[%s]' ", "\"", "[%s]", false},
      {"printf '[%s]' ", "; eval true", "[%s]", false},
      {"python3 -c \"import sys; print('[' + '", "' + ']', end='')\"", "[%s]", false},
      {"printf '[%s]' ok # ", "", "[ok]", false},
      {"printf '[%s]' ok # note\nprintf '[%s]' ", "", "[ok][%s]", true},
  };
  for (const char* v : HOSTILES) {
    const std::string valeur = v;
    for (const Cas& c : cas) {
      LigneCommande l(false);
      l.ajoute_texte(c.avant);
      l.ajoute_valeur(valeur);
      l.ajoute_texte(c.apres);
      if (c.toujours) {
        EXPECT_FALSE(l.refusee()) << c.avant << valeur;
      }
      if (l.refusee()) continue;
      const std::string sortie = sortie_shell(l.texte());
      if (c.format) {
        std::string attendu = c.format;
        const size_t p = attendu.find("%s");
        if (p != std::string::npos) attendu.replace(p, 2, valeur);
        EXPECT_EQ(sortie, attendu) << l.texte();
      }
    }
    EXPECT_NE(std::remove("/tmp/ligne_commande_pwned"), 0) << "a value ran as a command: " << valeur;
  }
  // A plain value passes everywhere.
  LigneCommande l(false);
  l.ajoute_texte("eval \"printf '[%s]' ");
  EXPECT_TRUE(l.ajoute_valeur("fic_2026-01.txt"));
  l.ajoute_texte("\"");
  EXPECT_EQ(sortie_shell(l.texte()), "[fic_2026-01.txt]");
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
