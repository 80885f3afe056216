#include "ligne_commande.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a line with the value where "@" stands.
LigneCommande construit(std::string_view forme, std::string_view valeur) {
  LigneCommande l(false);
  size_t debut = 0;
  for (size_t p; (p = forme.find('@', debut)) != std::string_view::npos; debut = p + 1) {
    l.ajoute_texte(forme.substr(debut, p - debut));
    l.ajoute_valeur(valeur);
  }
  l.ajoute_texte(forme.substr(debut));
  return l;
}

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
  // A value naming a program that reads code makes the line one that does;
  // a path through folders named like other programs does not.
  LigneCommande l(false);
  l.ajoute_valeur("/bin/sh");
  l.ajoute_texte(" -c ");
  l.ajoute_valeur("a;b");
  EXPECT_TRUE(l.refusee());
  EXPECT_FALSE(construit("p @", "/srv/env/test/time/R2 x").refusee());
  // An empty value writes nothing.
  LigneCommande vide(false);
  vide.ajoute_texte("p ");
  vide.ajoute_valeur("");
  EXPECT_EQ(vide.texte(), "p ");
  EXPECT_TRUE(vide.environnement().empty());
}


// Lines that may read a value again as code, however they spell it: a value
// that is not plain is refused there; a plain value still goes (as data).
// Lines that read nothing again take any value.
TEST(LigneCommande, RelectureJugeeEnEchecFerme) {
  struct Cas {
    const char* ligne;
    bool relit;
  } cas[] = {
      // Interpreter options before or after the code option.
      {"bash -o pipefail -c \"echo @ | wc -c\"", true},
      {"bash -eo pipefail -c 'p @'", true},
      {"sh -o errexit -c \"p @\"", true},
      {"bash -O extglob -c \"p @\"", true},
      {"sh +e -c \"p @\"", true},
      {"sh +x -c \"p @\"", true},
      {"bash --norc -c \"p @\"", true},
      {"python3 -X dev -c \"print('@')\"", true},
      {"python3.11 -u -c \"print('@')\"", true},
      {"python3 -m timeit '@'", true},
      {"perl -I dir -e 'print \"@\"'", true},
      {"perl -Mstrict -we 'print \"@\"'", true},
      {"node --max-old-space-size 100 -e \"x('@')\"", true},
      {"ruby -w -e 'p \"@\"'", true},
      {"php -d x=1 -r 'echo \"@\";'", true},
      {"bash script.sh -c \"p @\"", true},
      // A program word that is not plain text.
      {"\"$SHELL\" -c \"p @\"", true},
      {"${SH:-sh} -c \"p @\"", true},
      {"x=sh; $x -c \"p @\"", true},
      {"/bin/da?h -c \"p @\"", true},
      {"$(command -v sh) -c \"p @\"", true},
      {"`command -v sh` -c \"p @\"", true},
      {"{sh,-c,'p @'}", true},
      {"~/bin/sh -c \"p @\"", true},
      {"env \"$SH\" -c 'p @'", true},
      {"2>/dev/null $SH -c 'p @'", true},
      // A script path that reads the input, or chosen by a value.
      {"printf %s @ | sh /dev/stdin", true},
      {"printf %s @ | bash /proc/self/fd/0", true},
      {"printf %s @ | sh /dev/fd/0", true},
      {"printf %s @ | sh -", true},
      {"printf %s @ | sh -s x", true},
      {"printf %s @ | bash -o pipefail", true},
      {"printf %s @ | python3 -u", true},
      {"printf %s @ | sh //dev/./stdin", true},
      {"printf %s @ | sh /tmp/../dev/stdin", true},
      {"printf %s @ | . /dev/stdin", true},
      {"printf %s @ | sh \"$F\"", true},
      {"printf %s @ | sed -f /dev/stdin x", true},
      {"printf %s @ | awk -f - x", true},
      {"sh @", true},
      // Programs that run an argument, also behind another.
      {"script -qc \"p @\" /dev/null", true},
      {"tar -cf x.tar --checkpoint=1 --checkpoint-action=exec='p @' f", true},
      {"tar --to-c='p @' -xf x.tar", true},
      {"tar cIf 'p @' x.tar f", true},
      {"sqlite3 db \".shell p @\"", true},
      {"gdb -batch -ex \"shell p @\"", true},
      {"make --eval 'x: ; p @'", true},
      {"find . -exec p @ \\;", true},
      {"find . -execdir p @ +", true},
      {"find . -ok p @ \\;", true},
      {"env -S \"p @\"", true},
      {"env -iS \"p @\"", true},
      {"timeout 5 find . -exec p @ \\;", true},
      {"nice -n 1 script -c \"p @\"", true},
      {"nohup sh -c \"p @\"", true},
      {"stdbuf -o0 env -S 'p @'", true},
      {"sudo -u x sh -c \"p @\"", true},
      {"sudo -s p @", true},
      {"flock /tmp/v -c 'p @'", true},
      {"p @ 2>&1 | sh", true},
      {"tar -cf x.tar f 2>&1 --to-command='p @'", true},
      {"tar -cf x.tar f &>/dev/null --to-command='p @'", true},
      {"read @", true},
      {"unset @", true},
      {"[ -v @ ]", true},
      // Arithmetic around a substitution.
      {"p ${x:$(printf %s @)}", true},
      {"p ${x:\"$(printf %s @)\"}", true},
      // Program text that runs what it reads, a value read later as
      // arithmetic or a name, variables the shell expands again.
      {"awk 'BEGIN { system(\"p \" ARGV[1]) }' @", true},
      {"p @ | awk '{ print | \"sh\" }'", true},
      {"p @ | gawk '{ \"p \" $0 | getline x }'", true},
      {"p @ | sed e", true},
      {"p @ | sed 's/^/p /e'", true},
      {"p @ | sed -n -e 1p -e '$e'", true},
      {"p @ | sed '/x/{e\n}'", true},
      {"alias x=@", true},
      {"compgen -W @", true},
      {"mapfile -C @ x", true},
      {"sg grp @", true},
      {"p @ | ed -s f", true},
      {"p @ | m4", true},
      {"p @ | dc", true},
      {"capsh -- -c 'p @'", true},
      {"x=@; p $((x))", true},
      {"x=@; p \"$((x + 1))\"", true},
      {"x=@; p $[x]", true},
      {"p $[@]", true},
      {"x=@; p ${y:x}", true},
      {"x=@; p \"${y[x]}\"", true},
      {"x=@; p ${!x}", true},
      {"PS4=@; set -x", true},
      {"BASH_ENV=@ bash /opt/charge.sh", true},
      {"export BASH_ENV=@; bash /opt/charge.sh", true},
      {"env ENV=@ sh /opt/charge.sh", true},
      {"setpriv --reuid=1 \"$SHELL\" -c 'p @'", true},
      {"xvfb-run ${SH:-sh} -c 'p @'", true},
      {"env @ bash /opt/charge.sh", true},
      {"export @; bash /opt/charge.sh", true},
      // Lines that read nothing again.
      {"python3 script.py @", false},
      {"python3 -u script.py @", false},
      {"sh /opt/charge.sh @", false},
      {"sh /opt/dev/charge.sh @", false},
      {"sh -e /dev/null @", false},
      {"bash -o pipefail /opt/charge.sh @", false},
      {"nice -n 5 p @", false},
      {"timeout 10 p @ >/dev/null 2>&1", false},
      {"env LANG=C p @", false},
      {"find /rep -name @", false},
      {"tar -czf x.tgz @", false},
      {"case x in @) p;; *) q;; esac", false},
      {"case @ in (a) p;; *) q @;; esac", false},
      {"printf '%s\\n' @ | while IFS= read -r l; do p \"$l\"; done", false},
      {"test x@ = y", false},
      {"if [ -n @ ]; then p; fi", false},
      {"cp @ .", false},
      {"p \"$(dirname @)/$(basename \"@\")\"", false},
      {"awk -F , '{ print $1 }' @", false},
      {"timeout 5 awk '{ print $1 }' @", false},
      {"sed -n p @", false},
      {"awk 'NR > 1 || /x/' @", false},
      {"sed 's/\\.csv$/.txt/' @", false},
      {"sed -e '/^#/d' -e 's/e/E/2' @", false},
      {"sed -n '1p;3p' e.txt @", false},
      {"p ${#x} ${x%.txt} \"${a[*]}\" $((1 + 2)) @", false},
      {"p meet at noon @", false},
  };
  const std::string hostile = "a b';$(touch X)";
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.ligne);
    EXPECT_EQ(construit(c.ligne, hostile).refusee(), c.relit);
    const LigneCommande plain = construit(c.ligne, "fic_2026-01.txt");
    EXPECT_FALSE(plain.refusee());
    EXPECT_EQ(plain.affichage(), construit(c.ligne, "fic_2026-01.txt").affichage());
  }
  // gawk calls system() through a name ('@' is the value's place above).
  LigneCommande indirect(false);
  indirect.ajoute_texte("p ");
  indirect.ajoute_valeur(hostile);
  indirect.ajoute_texte(" | gawk '{ f = \"sys\" \"tem\"; @f($0) }'");
  EXPECT_TRUE(indirect.refusee());
  // The ordinary line runs its plain value as data.
  EXPECT_EQ(construit("bash -o pipefail -c \"echo @ | wc -c\"", "fic.txt").texte(),
            "bash -o pipefail -c \"echo ${HUB_VALEUR_1} | wc -c\"");
}

// A value that would begin a word with '-' is refused (a program would take
// it as an option); inside a word, or where it is no word, it goes. Inside
// ${x:-...} a value keeps its text whatever the quotes there.
TEST(LigneCommande, ValeurEnTeteDeMotEtParametre) {
  struct Cas {
    const char* ligne;
    const char* texte;  // nullptr: refused
  } cas[] = {
      {"sort @", nullptr},
      {"sort \"@\"", nullptr},
      {"sort '@'", nullptr},
      {"sort $x@", nullptr},
      {"sort \"$(printf %s @)\"", nullptr},
      {"sort ${x:-@}", nullptr},
      {"sort ${x:-'@'}", nullptr},
      {"sort >@", nullptr},
      {"x=@; sort $x", nullptr},
      {"export x=@", nullptr},
      {"x=a@", "x=a\"${HUB_VALEUR_1}\""},
      {"sort x@", "sort x\"${HUB_VALEUR_1}\""},
      {"sort --output=@", "sort --output=\"${HUB_VALEUR_1}\""},
      {"sort ./@", "sort ./\"${HUB_VALEUR_1}\""},
      {"sort \"x@\"", "sort \"x${HUB_VALEUR_1}\""},
      {"sort \\@", "sort \\\\\"${HUB_VALEUR_1}\""},
      {"cat <<E\n@\nE\n", "cat <<E\n${HUB_VALEUR_1}\nE\n"},
      {"p # @", "p # \"${HUB_VALEUR_1}\""},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.ligne);
    const LigneCommande l = construit(c.ligne, "-o/tmp/x y");
    if (c.texte == nullptr) {
      EXPECT_TRUE(l.refusee());
    } else {
      EXPECT_FALSE(l.refusee());
      EXPECT_EQ(l.texte(), c.texte);
    }
  }
  const struct {
    const char* ligne;
    const char* texte;
  } parametres[] = {
      {"p ${x:-'a@b'}", "p ${x:-'a'\"${HUB_VALEUR_1}\"'b'}"},
      {"p ${x:-\"a@b\"}", "p ${x:-\"a${HUB_VALEUR_1}b\"}"},
      {"p ${x:-a@}", "p ${x:-a\"${HUB_VALEUR_1}\"}"},
      {"p \"${x:-a@}\"", "p \"${x:-a${HUB_VALEUR_1}}\""},
      {"p \"${x:-'a@'}\"", "p \"${x:-'a${HUB_VALEUR_1}'}\""},
      {"p ${x:-'}'a@}", "p ${x:-'}'a\"${HUB_VALEUR_1}\"}"},
  };
  for (const auto& c : parametres) {
    SCOPED_TRACE(c.ligne);
    const LigneCommande l = construit(c.ligne, "v w*");
    EXPECT_FALSE(l.refusee());
    EXPECT_EQ(l.texte(), c.texte);
  }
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
