// Names from outside (collected files, earlier steps' outputs) are data:
// through every handler that runs a command, a hostile name reaches the
// program as one argument, unchanged, and touches no other file.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "colfic.h"
#include "presfic.h"
#include "pretrait.h"
#include "repertoires_env.h"
#include "specif.h"

namespace fs = std::filesystem;
using reptest::EnvRep;
using reptest::lit;
using reptest::texte;

namespace {

// Names a partner or an application may give a file.
const std::vector<std::string>& noms_hostiles() {
  static const std::vector<std::string> noms = {
      "a#{PART,b;touch PWNED #",
      "x#{DATECOUR,SSAAMMJJ}.txt",
      "#{FICIN}#{#}##{SCRIPT,PYTHON,p.py}",
      "it's \"q\" $(touch PWNED) `touch PWNED`.txt",
      "a;touch PWNED;b & touch PWNED |",
      "-n \\ ~ * ? [a] {b,c} > PWNED",
      "ligne\nfin\rx",
      "\xe9t\xe9 \xff\x80.txt",
      "#",
  };
  return noms;
}

// A name with a control character names no file: refused wherever it
// would make a path.
bool controle(const std::string& nom) { return nom.find_first_of("\r\n") != std::string::npos; }

// The text the orchestrator writes into a work order for a value from
// outside: each '#' escaped as "#{#}".
std::string dans_ordre(const std::string& valeur) {
  std::string r;
  for (char c : valeur) r += c == '#' ? std::string("#{#}") : std::string(1, c);
  return r;
}

// Files under a directory, relative names.
std::set<std::string> fichiers(const fs::path& rep) {
  std::set<std::string> s;
  if (!fs::exists(rep)) return s;
  for (const auto& e : fs::recursive_directory_iterator(rep)) s.insert(fs::relative(e.path(), rep).string());
  return s;
}

class NomsHostiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.demarre()) << env.err();
    // The program records its arguments, each ended by a zero byte.
    hubtest::write_file(enregistreur(),
                        "#!/usr/bin/python3\n"
                        "import os, sys\n"
                        "with open(sys.argv[1], 'wb') as f:\n"
                        "    for a in sys.argv[2:]: f.write(os.fsencode(a) + b'\\0')\n");
    fs::permissions(enregistreur(), fs::perms::owner_all);
    // The operator vouches for it: it takes its arguments as data.
    fixe_programmes_surs(enregistreur().string());
    fic = env.stocke("CONTENU");
  }
  void TearDown() override { fixe_programmes_surs(""); }

  fs::path enregistreur() const { return env.dir() / "argv.py"; }
  fs::path journal() const { return env.dir() / "argv.log"; }
  // The command: the recorder, its log, then what the test puts.
  std::string commande(const std::string& suite) const {
    return enregistreur().string() + " " + journal().string() + " " + suite;
  }
  std::vector<std::string> arguments() const {
    std::vector<std::string> args;
    if (!fs::exists(journal())) return args;
    const std::string brut = hubtest::read_file(journal());
    size_t p = 0;
    for (size_t z; (z = brut.find('\0', p)) != std::string::npos; p = z + 1) args.push_back(brut.substr(p, z - p));
    return args;
  }
  // Nothing named PWNED anywhere the commands could write.
  void aucun_intrus() const {
    for (const fs::path& rep : {env.dir(), fs::current_path()})
      for (const auto& e : fs::recursive_directory_iterator(rep))
        EXPECT_EQ(e.path().filename().string().find("PWNED"), std::string::npos) << e.path();
  }

  EnvRep env;
  int fic = 0;
};

TEST_F(NomsHostiles, Specif) {
  const fs::path rep = env.dir() / "specif";
  fs::create_directories(rep);
  for (const std::string& nom : noms_hostiles()) {
    SCOPED_TRACE(nom);
    fs::remove(journal());
    for (const auto& e : fs::directory_iterator(rep)) fs::remove(e.path());
    const std::string in = (rep / nom).string();
    // Every context of the shell a configuration may put the name in: the
    // program gets it as one argument, or (a value inside a substitution, an
    // arithmetic, a here-document, a line read again) the row ends refused
    // and nothing runs, whatever the name.
    struct Contexte {
      const char* suite;
      bool toujours;  // every name runs here; else none
    } contextes[] = {
        {"#{FICIN}", true},
        {"\"#{FICIN}\"", true},
        {"'#{FICIN}'", true},
        {"\"$(printf %s #{FICIN})x\"", false},
        {"\"$(printf %s \"$(printf %s '#{FICIN}')x\")\"", false},
        {"\"`printf %s #{FICIN}`x\"", false},
        {"\"$(x=`printf %s #{FICIN}`; printf %sx \"$x\")\"", false},
        {"$((#{FICIN}))", false},
        {"\"$(cat <<FIN\n#{FICIN}x\nFIN\n)\"", false},
        {"\"$(eval \"printf %s #{FICIN}x\")\"", false},
        {"\"$(sh -c \"printf %s #{FICIN}x\")\"", false},
    };
    for (const Contexte& c : contextes) {
      SCOPED_TRACE(c.suite);
      fs::remove(journal());
      const int e = env.entree("E_SPECIF",
                               {{"E_CMD", lit(commande(c.suite))}, {"E_FICIN", lit(dans_ordre(in))},
                                {"E_MODE", "'1'"}, {"E_TIMEOUT", "'10'"}},
                               fic);
      ASSERT_EQ(entree_SPECIF(env.num()), 1) << env.err();
      const std::vector<std::string> resultat =
          env.ligne("SELECT S_RESULT, S_NUMERR FROM S_SPECIF WHERE E_ID = " + std::to_string(e));
      if (controle(nom)) {
        EXPECT_EQ(resultat, (std::vector<std::string>{"4", std::to_string(70100 + 3)}));
        EXPECT_TRUE(arguments().empty());
        EXPECT_TRUE(fichiers(rep).empty());
        continue;
      }
      if (c.toujours) {
        EXPECT_EQ(resultat.at(0), "1");
        const std::string suffixe = std::string(c.suite).find("x") != std::string::npos ? "x" : "";
        EXPECT_EQ(arguments(), std::vector<std::string>{in + suffixe});
      } else {
        EXPECT_EQ(resultat, (std::vector<std::string>{"4", std::to_string(70100 + 3)}));
        EXPECT_TRUE(arguments().empty());
      }
      EXPECT_EQ(fichiers(rep), std::set<std::string>{nom});
      EXPECT_EQ(hubtest::read_file(in), "CONTENU");
    }
  }
  aucun_intrus();
}

TEST_F(NomsHostiles, CommandeApresDepot) {
  const fs::path rep = env.dir() / "depot";
  fs::create_directories(rep);
  std::vector<std::string> noms = noms_hostiles();
  // The escapes do not count against the name's length.
  noms.push_back(std::string(240, '#'));
  noms.push_back(std::string(120, '#') + std::string(120, '{'));
  for (const std::string& nom : noms) {
    SCOPED_TRACE(nom);
    fs::remove(journal());
    const int e = env.entree("E_PRESFIC",
                             {{"E_REPERT", lit(rep.string())}, {"E_NOMFIC", lit(dans_ordre(nom))},
                              {"E_MODEFCT", "'2'"},
                              {"E_CMD", lit(commande("\"#{FICIN}\"; chmod 640 #{FICIN}"))},
                              {"E_MODE", "'1'"}, {"E_TIMEOUT", "'10'"}},
                             fic);
    ASSERT_EQ(entree_PRESFIC(env.num()), 1) << env.err();
    if (controle(nom)) {
      EXPECT_EQ(env.ligne("SELECT S_RESULT, S_NUMERR, S_NOMFIC = " + lit(nom) + " FROM S_PRESFIC WHERE E_ID = " +
                          std::to_string(e)),
                (std::vector<std::string>{"4", "52006", "1"}));
      EXPECT_TRUE(arguments().empty());
      EXPECT_TRUE(fichiers(rep).empty());
      continue;
    }
    EXPECT_EQ(env.ligne("SELECT S_RESULT, S_NOMFIC = " + lit(nom) + " FROM S_PRESFIC WHERE E_ID = " +
                        std::to_string(e)),
              (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(arguments(), std::vector<std::string>{(rep / nom).string()});
    EXPECT_EQ(fichiers(rep), std::set<std::string>{nom});
    EXPECT_EQ(fs::status(rep / nom).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::remove(rep / nom);
  }
  aucun_intrus();
}

TEST_F(NomsHostiles, CommandeAvantCollecte) {
  const fs::path rep = env.dir() / "collecte";
  const fs::path res = env.dir() / "resultats";
  fs::create_directories(rep);
  fs::create_directories(res);
  for (const std::string& nom : noms_hostiles()) {
    SCOPED_TRACE(nom);
    fs::remove(journal());
    // The result file named after an earlier step's output.
    env.entree("E_COLFIC",
               {{"E_REPERT", lit(rep.string())}, {"E_FILTRE", "'*'"}, {"E_SUPPR", "'1'"},
                {"E_CMD", lit(commande("#{FICRES}"))}, {"E_FICRES", lit(dans_ordre((res / nom).string()))},
                {"E_MODE", "'1'"}, {"E_TIMEOUT", "'10'"}});
    ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
    if (controle(nom)) {
      EXPECT_EQ(env.q("SELECT S_RESULT, S_NUMERR FROM S_COLFIC ORDER BY S_ID DESC LIMIT 1"), "4\t50003\n");
      EXPECT_TRUE(arguments().empty());
    } else {
      EXPECT_EQ(arguments(), std::vector<std::string>{(res / nom).string()});
    }
    EXPECT_TRUE(fichiers(res).empty());
    EXPECT_TRUE(fichiers(rep).empty());
  }
  aucun_intrus();
}

// A command's file (input, output, result) whose name is refused: a name
// from outside whose separators the orchestrator marked, or a name that
// outgrows its room once expanded (a long name from outside). The row ends
// in error with the reason before anything is written, deleted or run;
// the files outside stay as they were, and the engine goes on.
TEST_F(NomsHostiles, FichiersDeCommandeRefuses) {
  const fs::path rep = env.dir() / "travail";
  fs::create_directories(rep);
  hubtest::write_file(env.dir() / "victime", "VICTIME");
  hubtest::write_file(env.bin() / "pretrait.cnf", "");
  // The orchestrator's text for "../victime".
  const std::string hostile = rep.string() + "/..#{/}victime";
  const std::string refuse = formate_texte(texte("Err_Trt_CheminRefuse"), {rep.string() + "/../victime"});
  const std::string trop_long = rep.string() + "/" + std::string(300, 'n');
  const std::string debut_trop_long = std::string(texte("Err_Spe_TropLong")).substr(0, 10);
  const std::string cmd = commande("#{FICIN} #{FICOUT} #{FICRES}");
  const struct {
    const char* table;
    std::string colonne;
    int (*entree)(int);
    std::string numerr;
  } cas[] = {
      {"SPECIF", "E_FICIN", entree_SPECIF, "70103"},
      {"SPECIF", "E_FICOUT", entree_SPECIF, "70103"},
      {"SPECIF", "E_FICRES", entree_SPECIF, "70103"},
      {"PRETRAIT", "E_FICIN", entree_PRETRAIT, "51001"},
      {"PRETRAIT", "E_FICRES", entree_PRETRAIT, "51001"},
      {"COLFIC", "E_FICRES", entree_COLFIC, "50003"},
  };
  for (const auto& c : cas) {
    for (const bool long_nom : {false, true}) {
      SCOPED_TRACE(std::string(c.table) + " " + c.colonne + (long_nom ? " too long" : " from outside"));
      fs::remove(journal());
      reptest::Valeurs v = {{"E_CMD", lit(cmd)}, {c.colonne, lit(long_nom ? trop_long : hostile)}};
      if (std::string(c.table) != "PRETRAIT") v.insert(v.end(), {{"E_MODE", "'1'"}, {"E_TIMEOUT", "'10'"}});
      if (std::string(c.table) == "COLFIC") v.push_back({"E_REPERT", lit(rep.string())});
      const int e = env.entree(std::string("E_") + c.table, v, fic);
      ASSERT_EQ(c.entree(env.num()), 1) << env.err();
      const auto r = env.ligne(std::string("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_") + c.table +
                               " WHERE E_ID = " + std::to_string(e));
      ASSERT_EQ(r.size(), 3u);
      EXPECT_EQ(r[0], "4");
      EXPECT_EQ(r[1], c.numerr);
      if (long_nom)
        EXPECT_EQ(r[2].rfind(debut_trop_long, 0), 0u) << r[2];
      else
        EXPECT_EQ(r[2], refuse);
      EXPECT_TRUE(arguments().empty());
      EXPECT_EQ(hubtest::read_file(env.dir() / "victime"), "VICTIME");
      EXPECT_TRUE(fichiers(rep).empty());
    }
  }
}

}  // namespace
