#include "ligne_commande.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <string>
#include <vector>

#include "testsupport.h"

namespace {

// Builds a line with the value where "@" stands ("\x02": an '@' of the line).
LigneCommande construit(std::string_view forme, std::string_view valeur) {
  LigneCommande l(false);
  auto texte = [&](std::string_view t) {
    std::string s(t);
    std::replace(s.begin(), s.end(), '\x02', '@');
    l.ajoute_texte(s);
  };
  size_t debut = 0;
  for (size_t p; (p = forme.find('@', debut)) != std::string_view::npos; debut = p + 1) {
    texte(forme.substr(debut, p - debut));
    l.ajoute_valeur(valeur);
  }
  texte(forme.substr(debut));
  return l;
}

// The programs the tests vouch for, as an operator would; none afterwards.
class Surs {
 public:
  explicit Surs(std::string_view liste) { fixe_programmes_surs(liste); }
  ~Surs() { fixe_programmes_surs(""); }
};

// The reference a value gets in each place of a command line; the text the
// shell parses never holds the value, the environment and the display do.
// Only a double-quoted reference as an argument runs. (The lines are run
// for real, under dash and bash, in the process runner's tests.)
TEST(LigneCommande, ReferenceSelonLaPlace) {
  const Surs surs("p; q");
  struct Cas {
    const char* avant;
    const char* apres;
    const char* texte;  // nullptr: not written
    bool lancee;
  } cas[] = {
      {"p ", "", "p \"${HUB_VALEUR_1}\"", true},
      {"p 'in", "side'", "p 'in'\"${HUB_VALEUR_1}\"'side'", true},
      {"p \"in", "side\"", "p \"in${HUB_VALEUR_1}side\"", true},
      {"p C:\\dir\\", "", "p C:\\dir\\\\\"${HUB_VALEUR_1}\"", true},
      {"p \"$(q ", ")\"", "p \"$(q \"${HUB_VALEUR_1}\")\"", false},
      {"p `q ", "`", "p `q \"${HUB_VALEUR_1}\"`", false},
      {"p ${X:-", "}", "p ${X:-\"${HUB_VALEUR_1}\"}", false},
      {"p ${X:", "}", nullptr, false},
      {"p $((", "))", nullptr, false},
      {"cat <<E\n", "\nE\n", "cat <<E\n${HUB_VALEUR_1}\nE\n", false},
      {"cat <<'E'\n", "\nE\n", nullptr, false},
      {"cat <<", "\nx\n", nullptr, false},
      {"p # ", "", "p # \"${HUB_VALEUR_1}\"", false},
      {"p ", " | q", "p \"${HUB_VALEUR_1}\" | q", true},
      {"p ", " | bash", "p \"${HUB_VALEUR_1}\" | bash", false},
  };
  const std::string valeur = "a b';$(touch X)";
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.avant);
    LigneCommande l(false);
    l.ajoute_texte(c.avant);
    l.ajoute_valeur(valeur);
    l.ajoute_texte(c.apres);
    EXPECT_EQ(l.affichage(), c.avant + valeur + c.apres);
    EXPECT_EQ(l.refusee(), !c.lancee);
    if (c.texte == nullptr) {
      EXPECT_EQ(l.motif().cle, std::string("Err_Cmd_PlaceValeur"));
      continue;
    }
    EXPECT_EQ(l.texte(), c.texte);
    EXPECT_EQ(l.environnement(), std::vector<std::string>{"HUB_VALEUR_1=" + valeur});
  }
  // An empty value stands bare: it gives no word, as nothing would, and the
  // line is judged as one holding a value.
  LigneCommande vide(false);
  vide.ajoute_texte("p ");
  vide.ajoute_valeur("");
  EXPECT_EQ(vide.texte(), "p ${HUB_VALEUR_1}");
  EXPECT_EQ(vide.environnement(), std::vector<std::string>{"HUB_VALEUR_1="});
  EXPECT_FALSE(vide.refusee());
  // A line without values is run as it is.
  LigneCommande sans(false);
  sans.ajoute_texte("eval \"$(socat -u SYSTEM:x STDOUT)\"");
  EXPECT_FALSE(sans.refusee());
}

// A line holding a value runs only where every program takes its arguments
// as data (built in, or vouched for), with the value as a double-quoted
// argument: whatever the value, even a plain one.
TEST(LigneCommande, DecisionParProgrammesSurs) {
  const Surs surs("/opt/hub/traite.sh; gpg");
  struct Cas {
    const char* ligne;
    const char* cle;  // nullptr: runs
    const char* sujet = "";
  } cas[] = {
      // Programs that run an argument, a variable or their input as code.
      {"socat -u SYSTEM:\"echo @ > F\" STDOUT", "Err_Cmd_ProgrammeNonSur", "socat"},
      {"zip -TT \"echo @\" x.zip f", "Err_Cmd_ProgrammeNonSur", "zip"},
      {"git -c alias.x=\"!echo @\" x", "Err_Cmd_ProgrammeNonSur", "git"},
      {"strace -o \"|echo @\" true", "Err_Cmd_ProgrammeNonSur", "strace"},
      {"LESSOPEN=\"|echo %s\" less @", "Err_Cmd_ProgrammeNonSur", "less"},
      {"tmux new-session -d @", "Err_Cmd_ProgrammeNonSur", "tmux"},
      {"mariadb -e \"system @\"", "Err_Cmd_ProgrammeNonSur", "mariadb"},
      {"printf '%s\\n' @ | sed 's/^/true /e'", "Err_Cmd_ProgrammeNonSur", "sed"},
      {"printf 'esyscmd(%s)' @ | m4", "Err_Cmd_ProgrammeNonSur", "m4"},
      {"ssh -o ProxyCommand=@ h", "Err_Cmd_ProgrammeNonSur", "ssh"},
      {"printf '!%s\\n' @ | ed -s f", "Err_Cmd_ProgrammeNonSur", "ed"},
      {"awk 'BEGIN { system(ARGV[1]) }' @", "Err_Cmd_ProgrammeNonSur", "awk"},
      {"env -u X @ bash ./s.sh", "Err_Cmd_ConstructionNonSure", "\x01"},
      {"env X=@ cat f", "Err_Cmd_ConstructionNonSure", "env X=\x01"},
      {"env -C @ cat f", "Err_Cmd_OptionNonSure", "env C"},
      {"env -S 'cat @'", "Err_Cmd_OptionNonSure", "env -S"},
      {"PERL5OPT=@ perl /opt/hub/traite.sh", "Err_Cmd_ConstructionNonSure", "PERL5OPT="},
      {"PERL5DB=@ perl -d /opt/hub/traite.sh", "Err_Cmd_ConstructionNonSure", "PERL5DB="},
      {"printf %s @ | perl -d", "Err_Cmd_ProgrammeNonSur", "perl"},
      {"bash -c \"cat @\"", "Err_Cmd_ProgrammeNonSur", "bash"},
      {"timeout 5 nice sh -c 'cat @'", "Err_Cmd_ProgrammeNonSur", "sh"},
      {"find . -name @ -delete", "Err_Cmd_ProgrammeNonSur", "find"},
      {"cat @ | xargs rm", "Err_Cmd_ProgrammeNonSur", "xargs"},
      // Values read again by the shell.
      {"x=@; cat \"${x\x02P}\"", "Err_Cmd_ConstructionNonSure", "x="},
      {": \"${BASH_ENV:=@}\"", "Err_Cmd_ConstructionNonSure", "${BASH_ENV:"},
      {"printf '%s\\n' @ | { read -r PS4; set -x; }", "Err_Cmd_ConstructionNonSure", "{"},
      {"for PS4 in @; do set -x; done", "Err_Cmd_ConstructionNonSure", "for"},
      {"wait -n -p @", "Err_Cmd_ProgrammeNonSur", "wait"},
      {"cat {,}@", "Err_Cmd_ConstructionNonSure", "{"},
      {"cat $'\\''@", "Err_Cmd_ConstructionNonSure", "$'"},
      {"cat $x@", "Err_Cmd_ValeurNonLitterale", "cat "},
      {"cat @$((1))", "Err_Cmd_ConstructionNonSure", "$("},
      {"cat \"$1\"@", "Err_Cmd_ConstructionNonSure", "$1"},
      // A value written to a file or a pipe the line then runs.
      {"printf %s @ > s.sh; . ./s.sh", "Err_Cmd_ProgrammeNonSur", "."},
      {"cat > s.sh <<E\n@\nE\nsh s.sh", "Err_Cmd_ConstructionNonSure", "<<"},
      {"ln -s /dev/stdin s; printf %s @ | sh s", "Err_Cmd_ProgrammeNonSur", "ln"},
      {"printf %s @ > s.sh; ./s.sh", "Err_Cmd_ProgrammeNonSur", "./s.sh"},
      {"printf %s @ | sh", "Err_Cmd_ProgrammeNonSur", "sh"},
      // Where a value stands.
      {"cat > @", "Err_Cmd_ConstructionNonSure", "> -x"},
      {"cat < @", "Err_Cmd_ConstructionNonSure", "> -x"},
      {"x=@", "Err_Cmd_ConstructionNonSure", "x="},
      {"@", "Err_Cmd_ConstructionNonSure", "\x01"},
      {"\"@\" f", "Err_Cmd_ConstructionNonSure", "\x01"},
      {"cat @", "Err_Cmd_ValeurOption", "-x"},
      {"cat '@'", "Err_Cmd_ValeurOption", "-x"},
      {"cat \"\"@", "Err_Cmd_ValeurOption", "-x"},
      {"cat \"$HOME\"@", "Err_Cmd_ValeurNonLitterale", "cat "},
      {"printf @", "Err_Cmd_ConstructionNonSure", "printf \x01"},
      {"printf -- x@", "Err_Cmd_ConstructionNonSure", "printf x\x01"},
      {"printf -v x %s y@", "Err_Cmd_OptionNonSure", "printf -v"},
      {"[ -v a@ ]", "Err_Cmd_OptionNonSure", "[ -v"},
      {"test -a@ = b", "Err_Cmd_OptionNonSure", "test -a\x01"},
      {"gzip -S x@ f", "Err_Cmd_OptionNonSure", "gzip S"},
      {"gzip --suffix=x@ f", "Err_Cmd_OptionNonSure", "gzip suffix"},
      {"cp -q@ d", "Err_Cmd_OptionNonSure", "cp -q"},
      {"cp --reflink=x --inconnue ./@ d", "Err_Cmd_OptionNonSure", "cp --inconnue"},
      {"cp --tar=d ./@", "Err_Cmd_OptionNonSure", "cp --tar"},
      {"echo -z ./@", "Err_Cmd_OptionNonSure", "echo -z"},
      {"sh ./traite.sh ./@", "Err_Cmd_ProgrammeNonSur", "sh"},
      {"sh -x /opt/hub/traite.sh ./@", "Err_Cmd_ProgrammeNonSur", "sh"},
      {"timeout x@ cat", "Err_Cmd_ConstructionNonSure", "timeout x\x01"},
      {"cat ./@ 2>&1 >&x", "Err_Cmd_ConstructionNonSure", ">&"},
      {"cat ./@ &> f", "Err_Cmd_ConstructionNonSure", "&>"},
      {"(cat ./@)", "Err_Cmd_ConstructionNonSure", "("},
      {"cat ./@ # x", nullptr},
      // A file the line wrote is never the vouched program of that name.
      {"printf %s @ > ./gpg; chmod 755 ./gpg; ./gpg", "Err_Cmd_ProgrammeNonSur", "./gpg"},
      // cd: the shell's own, never given a value; where it goes (or a
      // folder the line does not show) is where the names are.
      {"cd @ && cp f .", "Err_Cmd_ArgumentNonSur", "cd \x01"},
      {"cd /srv/x@ && cp f .", "Err_Cmd_ArgumentNonSur", "cd /srv/x\x01"},
      {"cd; cat ./@", "Err_Cmd_ValeurNonLitterale", "cat ./\x01"},
      {"cd - && cat ./@", "Err_Cmd_ValeurNonLitterale", "cat ./\x01"},
      {"cd /srv/*; cat ./@", "Err_Cmd_ValeurNonLitterale", "cat ./\x01"},
      {"CDPATH=/etc; cd x; cat ./@", "Err_Cmd_ValeurNonLitterale", "cat ./\x01"},
      {"cd /srv; while :; do cat ./@; done", "Err_Cmd_ConstructionNonSure", "cd"},
      {"while cd x; do cat ./@; done", "Err_Cmd_ConstructionNonSure", "cd"},
      {"nohup cd /srv; cat ./@", "Err_Cmd_ProgrammeNonSur", "cd"},
      {"env -C \"$D\" cat ./@", "Err_Cmd_ValeurNonLitterale", "cat ./\x01"},
      // A pattern, '~' or another variable in a word naming a file with a
      // value: names nobody checked.
      {"rm -rf ./@/*", "Err_Cmd_ValeurNonLitterale", "rm ./\x01/*"},
      {"cat ./@*", "Err_Cmd_ValeurNonLitterale", "cat ./\x01*"},
      {"cat ./x@[ab]", "Err_Cmd_ValeurNonLitterale", "cat ./x\x01[ab]"},
      {"[ -f ./@? ]", "Err_Cmd_ValeurNonLitterale", "[ ./\x01?"},
      {"cat ~/@", "Err_Cmd_ValeurNonLitterale", "cat ~/\x01"},
      {"cat x=~/@", "Err_Cmd_ValeurNonLitterale", "cat x=~/\x01"},
      {"cp -t \"$D\"/@ ./f", "Err_Cmd_ValeurNonLitterale", "cp /\x01"},
      {"cat ./@/..", "Err_Cmd_ValeurChemin", "cat ./\x01/.."},
      // What runs: the value is data.
      {"cp ./@ /srv/sortie/", nullptr},
      {"cp -p -- x@ /srv/sortie/", nullptr},
      {"cp --target-directory=/srv/@ --backup f", nullptr},
      {"cp -t \"/srv/@\" f && rm -f \"./@\"", nullptr},
      {"mv -S .@ ./a b", nullptr},
      {"gzip -9c ./@ > /tmp/out.gz", nullptr},
      {"LC_ALL=C timeout -s KILL 5 nice -n 1 env -i PATH=/bin cat \"./@\"", nullptr},
      {"cat \"./@\" | tr a-z A-Z | head -n 2 >> /tmp/x 2>/dev/null", nullptr},
      {"if [ -f \"./@\" ]; then cp \"./@\" d; else echo \"x@\" >&2; fi", nullptr},
      {"printf '[%s]\\n' @@ ./@ \"$HOME\" $HOME", nullptr},
      {"test x@ = y || :", nullptr},
      {"echo -n x@", nullptr},
      {"/opt/hub/traite.sh @", nullptr},
      {"sh /opt/hub/traite.sh @", nullptr},
      {"gpg --batch -o x@ f", nullptr},
      {"/usr/local/bin/gpg ./@", nullptr},
      {"nohup /opt/hub/traite.sh ./@ &", nullptr},
      {"cd /srv && cp ./@ .", nullptr},
      {"cd -P /srv/a && cd ../b; cat ./@ | wc -c", nullptr},
      {"cat ./@\\* ./@/x \"./@\"/", nullptr},
      {"echo @* | tr -d '[]'", nullptr},
  };
  for (const std::string valeur : {"-x", "a b';$(touch X)"}) {
    for (const Cas& c : cas) {
      const std::string forme = c.ligne;
      SCOPED_TRACE(forme + " | " + valeur);
      const LigneCommande l = construit(forme, valeur);
      const LigneCommande::Motif m = l.motif();
      // The value's own options, where it begins an argument.
      if (valeur == "-x" && m.cle != nullptr && std::string(m.cle) == "Err_Cmd_ValeurOption") {
        EXPECT_EQ(m.sujet, "-x");
        continue;
      }
      if (c.cle == nullptr) {
        EXPECT_FALSE(l.refusee()) << m.cle << " " << m.sujet;
        continue;
      }
      // Refused only for a value beginning with '-'.
      if (std::string(c.cle) == "Err_Cmd_ValeurOption") {
        EXPECT_FALSE(l.refusee()) << m.cle << " " << m.sujet;
        continue;
      }
      ASSERT_TRUE(l.refusee());
      EXPECT_EQ(m.cle, std::string(c.cle));
      // \x01: where the value stands, written in.
      std::string sujet = c.sujet;
      if (const size_t v = sujet.find('\x01'); v != std::string::npos) sujet.replace(v, 1, valeur);
      if (sujet == "> -x") sujet = "> " + valeur;
      EXPECT_EQ(m.sujet.substr(0, sujet.size()), sujet);
    }
  }
}

// Where a built-in program takes a word as a file, a mode, a duration or a
// width, or a vouched program as an option's name, a value is only data:
// one file name (the common check: no separator, "." or "..", control
// character; an empty value names no file), never a mode, a duration, a
// width or an option's name. A PATH of the line names only the system's
// folders, and a built-in program is the system's.
TEST(LigneCommande, ValeurSeulementDonnee) {
  const Surs surs("/opt/hub/traite.sh; gpg");
  struct Cas {
    const char* ligne;
    std::string valeur;
    const char* cle;  // nullptr: runs
    const char* sujet = "";
  } cas[] = {
      // A path out of the folder, through every word that names a file.
      {"rm -rf \"/srv/depot/@\"", "..", "Err_Cmd_ValeurChemin", "rm /srv/depot/.."},
      {"cp ./f \"/srv/depot/@\"", "../../etc/cron.d/x", "Err_Cmd_ValeurChemin", "cp /srv/depot/../../etc/cron.d/x"},
      {"cat ./@", "sous/f", "Err_Cmd_ValeurChemin", "cat ./sous/f"},
      {"gzip -c ./@", ".", "Err_Cmd_ValeurChemin", "gzip ./."},
      {"wc -c ./@", "a\nb", "Err_Cmd_ValeurChemin", "wc ./a\nb"},
      {"rm -f \"/srv/depot/@\"", "", "Err_Cmd_ValeurChemin", "rm /srv/depot/"},
      {"touch -r @ f", "/etc/passwd", "Err_Cmd_ValeurChemin", "touch /etc/passwd"},
      {"cp -t @ f", "/tmp", "Err_Cmd_ValeurChemin", "cp /tmp"},
      {"mv -b -S @ a b", "/../x", "Err_Cmd_ValeurChemin", "mv /../x"},
      {"chmod --reference=@ ./f", "../x", "Err_Cmd_ValeurChemin", "chmod --reference=../x"},
      {"[ -f \"/srv/@\" ]", "../x", "Err_Cmd_ValeurChemin", "[ /srv/../x"},
      {"test f -nt ./@", "../x", "Err_Cmd_ValeurChemin", "test ./../x"},
      {"timeout 5 cat ./@", "..", "Err_Cmd_ValeurChemin", "cat ./.."},
      // Words that are no file of a program that opens none, and what a
      // vouched program does with its arguments: data.
      {"rm -f \"/srv/depot/@\"", "it's a;b $(x).txt", nullptr},
      {"cp \"#{FICIN}\" \"/srv/depot/x@\"", "\xe9t\xe9", nullptr},
      {"[ \"@\" = ../x ]", "../x", nullptr},
      {"echo \"/srv/@\" | tr / _", "../x", nullptr},
      {"basename \"@\"", "a/b", nullptr},
      {"/opt/hub/traite.sh \"/srv/@\"", "../x", nullptr},
      {"printf '[%s]' @ x@", "", nullptr},
      // A mode, a duration, a width, a list of files to read.
      {"chmod @ ./f", "4777", "Err_Cmd_ArgumentNonSur", "chmod 4777"},
      {"chmod -R u+@ ./f", "s", "Err_Cmd_ArgumentNonSur", "chmod u+s"},
      {"chmod -- @ ./f", "777", "Err_Cmd_ArgumentNonSur", "chmod 777"},
      {"mkdir -m @ ./d", "4777", "Err_Cmd_OptionNonSure", "mkdir m"},
      {"mkdir --mode=@ ./d", "777", "Err_Cmd_OptionNonSure", "mkdir mode"},
      {"sleep @", "infinity", "Err_Cmd_ArgumentNonSur", "sleep infinity"},
      {"printf '%*s' @ x", "999999999", "Err_Cmd_ArgumentNonSur", "printf %*s"},
      {"printf \"$F\" @", "x", "Err_Cmd_ArgumentNonSur", "printf"},
      {"md5sum -c ./@", "x", "Err_Cmd_OptionNonSure", "md5sum -c"},
      // Copies and compressions that would follow the links inside a folder.
      {"cp -rL ./@ /srv/out/", "x", "Err_Cmd_OptionNonSure", "cp -L"},
      {"cp -R --dereference ./@ /srv/out/", "x", "Err_Cmd_OptionNonSure", "cp --dereference"},
      {"gzip -rf ./@", "x", "Err_Cmd_OptionNonSure", "gzip -r"},
      {"chmod 640 ./@", "x", nullptr},
      {"chmod -w ./@", "x", nullptr},
      {"chmod --reference=./r ./@", "x", nullptr},
      {"printf '%5s' @", "x", nullptr},
      // An option a value names.
      {"gpg \"-@\"", "-exec-path=/tmp", "Err_Cmd_ValeurOption", "gpg --exec-path=/tmp"},
      {"gpg --@ f", "photo-viewer=x", "Err_Cmd_ValeurOption", "gpg --photo-viewer=x"},
      {"gpg -o@ f", "x", "Err_Cmd_ValeurOption", "gpg -ox"},
      {"sh /opt/hub/traite.sh -@", "x", "Err_Cmd_ValeurOption", "sh -x"},
      {"tr @-z a b", "", "Err_Cmd_OptionNonSure", "tr -z"},
      {"gpg --output=@ f", "-x", nullptr},
      // Which programs run.
      {"PATH=/tmp/x cat ./@", "x", "Err_Cmd_PathNonSur", "PATH=/tmp/x"},
      {"PATH=/tmp/x; cat ./@", "x", "Err_Cmd_PathNonSur", "PATH=/tmp/x"},
      {"env PATH=:/bin gpg ./@", "x", "Err_Cmd_PathNonSur", "PATH=:/bin"},
      {"PATH=$HOME/bin gpg ./@", "x", "Err_Cmd_PathNonSur", "PATH="},
      {"/tmp/x/cat ./@", "x", "Err_Cmd_ProgrammeNonSur", "/tmp/x/cat"},
      {"bin/cat ./@", "x", "Err_Cmd_ProgrammeNonSur", "bin/cat"},
      {"/tmp/x/sh /opt/hub/traite.sh @", "x", "Err_Cmd_ProgrammeNonSur", "/tmp/x/sh"},
      {"PATH=/usr/bin:/bin/ LC_ALL=C /usr/bin/cat ./@", "x", nullptr},
      {"env -i PATH=/usr/local/bin gpg ./@", "x", nullptr},
      // A value cut at its zero byte; an empty value where no value goes.
      {"echo x@", std::string("a\0b", 3), "Err_Cmd_ValeurNul", "a"},
      {"x=@", "", "Err_Cmd_ConstructionNonSure", "x="},
      {"@ rm -rf /", "", "Err_Cmd_ConstructionNonSure", ""},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(std::string(c.ligne) + " | " + c.valeur);
    const LigneCommande l = construit(c.ligne, c.valeur);
    const LigneCommande::Motif m = l.motif();
    if (c.cle == nullptr) {
      EXPECT_FALSE(l.refusee()) << m.cle << " " << m.sujet;
      continue;
    }
    ASSERT_TRUE(l.refusee());
    EXPECT_EQ(m.cle, std::string(c.cle));
    EXPECT_EQ(m.sujet.substr(0, std::strlen(c.sujet)), c.sujet);
  }
}

// A value naming, in the folder the line writes, a symbolic link that leads
// out of it, or a path through one: refused, as the engine's own file names
// are. The folder is where the program reads the name: after an option in a
// cluster ("-at" + name), in the folder cd or env -C went to.
TEST(LigneCommande, ValeurNommantUnLien) {
  hubtest::TempDir rep("lien");
  std::filesystem::create_directories(rep / "sous");
  std::filesystem::create_directories(rep / "out");
  std::filesystem::create_symlink("/etc", rep / "dehors");
  std::filesystem::create_symlink("/etc", rep / "out" / "dehors");
  std::filesystem::create_symlink("/etc", rep / "sous" / "fuite");
  std::filesystem::create_symlink("sous", rep / "dedans");
  std::filesystem::create_symlink("/etc/hostname", rep / "out" / "seul");
  std::filesystem::create_symlink("/etc/hostname", rep / "sous" / "f");
  const std::string d = rep.str();
  struct Cas {
    std::string ligne;
    const char* valeur;
    const char* cle;  // nullptr: runs
  } cas[] = {
      {"cat \"" + d + "/@\"", "dehors", "Err_Cmd_ValeurLien"},
      {"cp ./f \"" + d + "/@/x\"", "dehors", "Err_Cmd_ValeurLien"},
      {"[ -d " + d + "/@ ]", "dehors", "Err_Cmd_ValeurLien"},
      {"cat ./@", "dehors", "Err_Cmd_ValeurLien"},
      {"cp --target-directory=" + d + "/@ ./f", "dehors", "Err_Cmd_ValeurLien"},
      {"mv -t" + d + "/@ ./f", "dehors", "Err_Cmd_ValeurLien"},
      // Clusters: the option's argument is the rest of the word.
      {"cp -at@ ./f", "dehors", "Err_Cmd_ValeurLien"},
      {"mv -ft@ ./f", "dehors", "Err_Cmd_ValeurLien"},
      {"cp -atout/@ ./f", "dehors", "Err_Cmd_ValeurLien"},
      {"cp -t out/@ ./f", "dehors", "Err_Cmd_ValeurLien"},
      {"cp --target-directory out/@ ./f", "dehors", "Err_Cmd_ValeurLien"},
      {"touch -cr@ ./f", "dehors", "Err_Cmd_ValeurLien"},
      {"timeout -sKILL 5 cp -vat@ ./f", "dehors", "Err_Cmd_ValeurLien"},
      {"cp -b -St@ ./f ./g", "dehors", nullptr},
      {"cp -atsous/@ ./f", "dehors", nullptr},
      // A link further on the way.
      {"cat ./@/fuite", "sous", "Err_Cmd_ValeurLien"},
      {"cat ./@/./fuite/", "dedans", "Err_Cmd_ValeurLien"},
      {"cp ./g ./@/", "dedans", nullptr},
      // The folder env -C or cd goes to.
      {"env -C out cat @", "dehors", "Err_Cmd_ValeurLien"},
      {"env -Cout cat @", "dehors", "Err_Cmd_ValeurLien"},
      {"env --chdir=out cat @", "dehors", "Err_Cmd_ValeurLien"},
      {"env -i --chdir " + d + "/out cat @", "dehors", "Err_Cmd_ValeurLien"},
      {"nice env -C sous cat @", "dehors", nullptr},
      {"cd out && cat @", "dehors", "Err_Cmd_ValeurLien"},
      {"cd sous; cd ../out; cat @", "dehors", "Err_Cmd_ValeurLien"},
      {"cd " + d + "/sous && cat @", "fuite", "Err_Cmd_ValeurLien"},
      {"cd " + d + "/out && cat @", "absent", nullptr},
      // cp and mv put each operand in the destination folder by its name.
      {"cp ./@ out/", "seul", "Err_Cmd_ValeurLien"},
      {"cp -pt out -- ./@", "seul", "Err_Cmd_ValeurLien"},
      {"mv -f ./@ " + d + "/out", "seul", "Err_Cmd_ValeurLien"},
      {"cp --parents ./@ out", "seul", "Err_Cmd_ValeurLien"},
      {"cp ./f ./@/", "sous", "Err_Cmd_ValeurLien"},
      {"cp ./f @", "sous", "Err_Cmd_ValeurLien"},
      {"cp ./@ out/ -p", "seul", "Err_Cmd_ValeurLien"},
      {"cp -T ./@ out/x", "seul", nullptr},
      {"cp ./@ out/x", "seul", nullptr},
      {"cp ./f ./@/", "dedans", "Err_Cmd_ValeurLien"},
      {"cp ./@ \"$D\"/", "seul", "Err_Cmd_ValeurNonLitterale"},
      {"cp ./@ \"$PWD\"/out", "seul", "Err_Cmd_ValeurLien"},
      {"cp ./@ \"$PWD\"/sous", "seul", nullptr},
      {"PWD=/; cp ./@ \"$PWD\"/sous", "seul", "Err_Cmd_ValeurNonLitterale"},
      {"cp ./@ \"$PWD\"x/sous", "seul", "Err_Cmd_ValeurNonLitterale"},
      // A pattern next to the value reaches names nobody checked.
      {"rm -rf ./@/*", "dehors", "Err_Cmd_ValeurNonLitterale"},
      {"cat ./@*", "dehors", "Err_Cmd_ValeurNonLitterale"},
      {"cat \"" + d + "/@\"", "dedans", nullptr},
      {"cat \"" + d + "/x@\"", "dehors", nullptr},
      {"rm -f \"" + d + "/@\"", "absent", nullptr},
      {"echo \"" + d + "/@\"", "dehors", nullptr},
  };
  const std::filesystem::path avant = std::filesystem::current_path();
  std::filesystem::current_path(rep.path());
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.ligne + " | " + c.valeur);
    const LigneCommande l = construit(c.ligne, c.valeur);
    const LigneCommande::Motif m = l.motif();
    if (c.cle == nullptr) {
      EXPECT_FALSE(l.refusee()) << m.cle << " " << m.sujet;
    } else {
      ASSERT_TRUE(l.refusee());
      EXPECT_EQ(m.cle, std::string(c.cle)) << m.sujet;
    }
  }
  // cd also searches CDPATH for a name.
  std::filesystem::create_directories(rep / "ailleurs" / "x");
  std::filesystem::create_symlink("/etc", rep / "ailleurs" / "x" / "loin");
  EXPECT_FALSE(construit("cd x; cat @", "loin").refusee());
  setenv("CDPATH", (rep / "ailleurs").c_str(), 1);
  EXPECT_EQ(construit("cd x; cat @", "loin").motif().cle, std::string("Err_Cmd_ValeurLien"));
  EXPECT_FALSE(construit("cd ./x; cat @", "loin").refusee());
  unsetenv("CDPATH");
  // Built-in programs keep their checks whatever the setting says.
  const Surs surs("cp; timeout");
  EXPECT_EQ(construit("cp -t out/@ ./f", "dehors").motif().cle, std::string("Err_Cmd_ValeurLien"));
  EXPECT_EQ(construit("timeout 5 cp -at@ ./f", "dehors").motif().cle, std::string("Err_Cmd_ValeurLien"));
  std::filesystem::current_path(avant);
}

// The setting: names and paths, blanks ignored; a shell, an interpreter or
// a program that runs another is never vouched for: by its name, with a
// version, or by a link to one.
TEST(LigneCommande, ProgrammesSursDuParametre) {
  EXPECT_EQ(fixe_programmes_surs(" gpg ;/opt/a b.sh;; bash; /usr/bin/python3 ;env"),
            (std::vector<std::string>{"bash", "/usr/bin/python3", "env"}));
  EXPECT_FALSE(construit("gpg @", "x").refusee());
  EXPECT_FALSE(construit("'/opt/a b.sh' @", "x").refusee());
  // A relative path names the file only where the line starts.
  fixe_programmes_surs("bin/traite.sh");
  EXPECT_FALSE(construit("bin/traite.sh @", "x").refusee());
  EXPECT_TRUE(construit("env -C /tmp bin/traite.sh @", "x").refusee());
  EXPECT_TRUE(construit("cd /tmp; bin/traite.sh @", "x").refusee());
  EXPECT_TRUE(construit("cd /tmp; sh bin/traite.sh @", "x").refusee());
  fixe_programmes_surs(" gpg ;/opt/a b.sh");
  EXPECT_TRUE(construit("/opt/a @", "x").refusee());
  EXPECT_TRUE(construit("bash -c @", "x").refusee());
  EXPECT_TRUE(construit("/usr/bin/python3 -c @", "x").refusee());

  const std::vector<std::string> familles = {"timeout", "/usr/bin/nice", "nohup", "stdbuf", "rbash", "python3.11",
                                             "/usr/bin/perl5.36.0", "PHP8.2", "lua5.4", "tclsh8.6", "mawk",
                                             "vim.basic", "ksh93", "busybox"};
  std::string liste;
  for (const std::string& f : familles) liste += f + ";";
  EXPECT_EQ(fixe_programmes_surs(liste + "gpg; script.sh; sha256sum-x"), familles);
  for (const char* ligne : {"timeout 5 sh -c @", "/usr/bin/nice sh -c @", "nohup sh -c @", "stdbuf -o0 sh -c @",
                            "rbash -c @", "python3.11 -c @", "/usr/bin/perl5.36.0 -e @"}) {
    SCOPED_TRACE(ligne);
    const LigneCommande l = construit(ligne, "touch M");
    ASSERT_TRUE(l.refusee());
    EXPECT_EQ(l.motif().cle, std::string("Err_Cmd_ProgrammeNonSur"));
  }

  // Under another name: a link, made before or after the setting; a name
  // found through PATH; a hard link.
  hubtest::TempDir rep("familles");
  std::filesystem::create_symlink("/bin/bash", rep / "outil");
  std::filesystem::create_symlink("/usr/bin/env", rep / "lanceur");
  std::filesystem::create_symlink("/bin/dash", rep / "mon-outil");
  const std::string outil = (rep / "outil").string(), lanceur = (rep / "lanceur").string();
  const std::string tard = (rep / "plus-tard").string(), dur = (rep / "dur").string();
  bool lien_dur = true;
  try {
    std::filesystem::create_hard_link(std::filesystem::canonical("/usr/bin/mawk"), dur);
  } catch (const std::filesystem::filesystem_error&) {
    lien_dur = false;  // another file system, or links to others' files forbidden
  }
  const std::string path = std::getenv("PATH");
  setenv("PATH", (rep.str() + ":" + path).c_str(), 1);
  std::vector<std::string> ecartes = fixe_programmes_surs(outil + ";" + lanceur + ";" + tard + "; mon-outil;" + dur);
  setenv("PATH", path.c_str(), 1);
  std::vector<std::string> attendus = {outil, lanceur, "mon-outil"};
  if (lien_dur) attendus.push_back(dur);
  EXPECT_EQ(ecartes, attendus);
  EXPECT_TRUE(construit(tard + " @", "x").refusee() == false);
  std::filesystem::create_symlink("/usr/bin/python3", tard);
  EXPECT_EQ(construit(tard + " -c @", "x").motif().cle, std::string("Err_Cmd_ProgrammeNonSur"));
  EXPECT_EQ(construit("sh " + tard + " @", "x").motif().cle, std::string("Err_Cmd_ProgrammeNonSur"));
  fixe_programmes_surs("");
  EXPECT_TRUE(construit("gpg @", "x").refusee());
}

// Programs that run another program or code, found in Debian under names
// of their own: the loader, wrappers that set a limit, a capability, a
// group, a context or a trace, interpreters and their debuggers, database
// clients with a shell escape, build and script runners.
TEST(LigneCommande, ProgrammesQuiEnLancentUnAutre) {
  const std::vector<std::string> lanceurs = {
      "ld.so", "/usr/bin/ld.so", "capsh", "choom", "uclampset", "runcon", "sg", "newgrp", "ssh-agent", "ccache",
      "heaptrack", "memusage", "sotruss", "valgrind.bin", "gdbtui", "perf", "systemd-cat", "systemd-inhibit",
      "systemd-socket-activate", "scriptlive", "msgexec", "pamexec", "run-mailcap", "see", "bear",
      "intercept-build-14", "scan-build", "pg_virtualenv", "lli-14", "clang-repl", "jrunscript", "jdb", "jexec",
      "rexx", "regina", "pdb3.11", "cpan", "prove", "instantfpc", "qml", "qmljs", "qmlscene", "mysql", "mariadb",
      "psql", "cmake", "ctest", "npm", "npx", "corepack", "runhaskell", "logsave", "/usr/sbin/logsave",
      "fakeroot-tcp", "fakeroot-sysv", "dpkg-architecture", "pydoc3", "pydoc3.11", "ninja", "/usr/bin/ninja",
      "make", "xargs", "find", "tcc", "dpkg"};
  std::string liste;
  for (const std::string& l : lanceurs) liste += l + ";";
  EXPECT_EQ(fixe_programmes_surs(liste + "gpg"), lanceurs);
  fixe_programmes_surs("ld.so; choom; capsh; logsave; fakeroot-tcp; dpkg-architecture; pydoc3; ninja");
  for (const char* ligne : {"ld.so /bin/sh -c @", "choom -n 0 -- sh -c @", "capsh -- -c @", "logsave /dev/null sh -c @",
                            "fakeroot-tcp sh -c @", "dpkg-architecture -c sh -c @", "pydoc3 ./@", "ninja -f @"}) {
    SCOPED_TRACE(ligne);
    EXPECT_STREQ(construit(ligne, "touch M").motif().cle, "Err_Cmd_ProgrammeNonSur");
  }
  fixe_programmes_surs("");
}

// A program of the built-in list named bare is the one the command's PATH
// finds first: another file of that name in a folder before the system's
// is not it. The shells' own commands are found in no folder.
TEST(LigneCommande, ProgrammeTrouveHorsDuSysteme) {
  hubtest::TempDir rep("path");
  for (const char* nom : {"cat", "sh"}) {
    hubtest::write_file(rep / nom, "#!/bin/sh\neval \"$1\"\n");
    std::filesystem::permissions(rep / nom, std::filesystem::perms::owner_all);
  }
  hubtest::write_file(rep / "traite.sh", "exit 0\n");
  const Surs surs((rep / "traite.sh").string());
  const std::string path = std::getenv("PATH");
  setenv("PATH", (rep.str() + ":" + path).c_str(), 1);
  const bool cat = construit("cat @", "touch M").refusee();
  const bool sh = construit("sh " + (rep / "traite.sh").string() + " @", "x").refusee();
  const bool echo = construit("echo @", "x").refusee();
  const bool chemin = construit("/bin/cat @", "x").refusee();
  setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(cat);
  EXPECT_TRUE(sh);
  EXPECT_FALSE(echo);
  EXPECT_FALSE(chemin);
  EXPECT_FALSE(construit("cat @", "x").refusee());
  EXPECT_FALSE(construit("sh " + (rep / "traite.sh").string() + " @", "x").refusee());
}

// A PATH folder "." or empty is the folder the command runs in, which the
// line may change: a bare name found after it is none the judge knows. The
// shells run their own commands themselves; env, nice, timeout and nohup
// look their program up in PATH.
TEST(LigneCommande, ProgrammeTrouveDansLeDossierCourant) {
  const Surs surs("gpg");
  const std::string path = std::getenv("PATH");
  struct Cas {
    const char* ligne;
    bool lancee;
  } cas[] = {
      {"env printf %s @", false},   {"nice -n 1 printf %s @", false}, {"timeout 5 printf %s @", false},
      {"nohup printf %s @", false}, {"cat ./@", false},               {"gpg ./@", false},
      {"printf %s @", true},        {"echo @ | test x = y", true},
      {"/usr/bin/env /usr/bin/printf %s @", true},
  };
  for (const char* relatif : {".", "", "bin"}) {
    setenv("PATH", (std::string(relatif) + ":" + path).c_str(), 1);
    std::vector<std::pair<std::string, bool>> vus;
    for (const Cas& c : cas) vus.emplace_back(c.ligne, construit(c.ligne, "x").refusee());
    setenv("PATH", path.c_str(), 1);
    for (size_t i = 0; i < std::size(cas); ++i) EXPECT_EQ(vus[i].second, !cas[i].lancee) << relatif << " | " << vus[i].first;
  }
  // After the system's folders, the name is found before it.
  setenv("PATH", (path + ":.").c_str(), 1);
  const bool apres = construit("env printf %s @", "x").refusee();
  setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(apres);
}

// The shells' own commands run whatever PATH or the setting says: only
// those known to take their arguments as data run on a line holding a
// value. The others evaluate it (a trap, an arithmetic, an array's
// subscript, a word list), or change the shell: the setting never vouches
// for them, and they are refused on the line.
TEST(LigneCommande, CommandesDesCoquilles) {
  const std::vector<std::string> internes = {
      "trap", "let", "declare", "typeset", "local", "export", "readonly", "read", "mapfile", "readarray", "compgen",
      "complete", "alias", "unalias", "fc", "getopts", "kill", "wait", "unset", "set", "shopt", "enable", "hash",
      "type", "ulimit", "umask", "exit", "return", "shift", "pwd", "bind", "help", "history", "jobs", "cd"};
  std::string liste;
  for (const std::string& i : internes) liste += i + ";";
  EXPECT_EQ(fixe_programmes_surs(liste + "printf; echo; gpg"), internes);
  const Surs surs(liste + "gpg");
  struct Cas {
    const char* ligne;
    const char* cle;  // nullptr: runs
    const char* sujet = "";
  } cas[] = {
      {"trap @ EXIT", "Err_Cmd_ProgrammeNonSur", "trap"},
      {"let @", "Err_Cmd_ProgrammeNonSur", "let"},
      {"declare @", "Err_Cmd_ProgrammeNonSur", "declare"},
      {"typeset -a @", "Err_Cmd_ProgrammeNonSur", "typeset"},
      {"declare -i x=@", "Err_Cmd_ProgrammeNonSur", "declare"},
      {"local @", "Err_Cmd_ProgrammeNonSur", "local"},
      {"export x@", "Err_Cmd_ProgrammeNonSur", "export"},
      {"readonly x@", "Err_Cmd_ProgrammeNonSur", "readonly"},
      {"read x@ < /dev/null", "Err_Cmd_ProgrammeNonSur", "read"},
      {"printf x | read @", "Err_Cmd_ProgrammeNonSur", "read"},
      {"mapfile -C @ < f", "Err_Cmd_ProgrammeNonSur", "mapfile"},
      {"compgen -W @ x", "Err_Cmd_ProgrammeNonSur", "compgen"},
      {"alias x=@", "Err_Cmd_ProgrammeNonSur", "alias"},
      {"fc -e @", "Err_Cmd_ProgrammeNonSur", "fc"},
      {"kill x@", "Err_Cmd_ProgrammeNonSur", "kill"},
      {"getopts ab x@", "Err_Cmd_ProgrammeNonSur", "getopts"},
      {"\\trap @ EXIT", "Err_Cmd_ProgrammeNonSur", "trap"},
      {"'let' x@", "Err_Cmd_ProgrammeNonSur", "let"},
      {"gpg x@; trap - EXIT", "Err_Cmd_ProgrammeNonSur", "trap"},
      {"printf -v x@ y", "Err_Cmd_OptionNonSure", "printf -v"},
      // Known to take data.
      {"echo x@", nullptr},
      {"printf '%s %d' x@ 1", nullptr},
      {"test x@ = y && [ -n x@ ] || : x@; true x@", nullptr},
      {"cd /tmp && gpg x@", nullptr},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.ligne);
    const LigneCommande l = construit(c.ligne, "a[$(touch M)]");
    const LigneCommande::Motif m = l.motif();
    if (c.cle == nullptr) {
      EXPECT_FALSE(l.refusee()) << m.cle << " " << m.sujet;
      continue;
    }
    ASSERT_TRUE(l.refusee());
    EXPECT_EQ(m.cle, std::string(c.cle));
    EXPECT_EQ(m.sujet, c.sujet);
  }
}

TEST(LigneCommande, MacroValeur) {
  for (const std::string v : {"a.txt", "%7D}{#{FICIN}%%23", "\xe9\n'\"", ""}) {
    const std::string m = macro_valeur(v);
    ASSERT_EQ(m.substr(0, 9), "#{VALEUR:");
    ASSERT_EQ(m.back(), '}');
    const std::string nom = m.substr(2, m.size() - 3);
    EXPECT_EQ(nom.find_first_of("#{}"), std::string::npos) << m;
    std::string lu;
    ASSERT_TRUE(lit_macro_valeur(nom, lu));
    EXPECT_EQ(lu, v);
  }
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
