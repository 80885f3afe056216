// Directory depositor against the private MariaDB server and real
// directories, with outside commands run on the delivered file.
#include "presfic.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <string>

#include "horodate.h"
#include "repertoires_env.h"

namespace fs = std::filesystem;
using reptest::EnvRep;
using reptest::lit;
using reptest::texte;

namespace {

class Presfic : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.demarre()) << env.err();
    fs::create_directories(out());
    fic = env.stocke("NOUVEAU");
  }
  void TearDown() override { TPS_horloge_reelle(); }

  fs::path out() const { return env.dir() / "out"; }

  int ligne(const std::string& rep, const std::string& nom, const std::string& modefct, reptest::Valeurs extra = {},
            int fic_id = -1) {
    extra.push_back({"E_REPERT", lit(rep)});
    extra.push_back({"E_NOMFIC", lit(nom)});
    extra.push_back({"E_MODEFCT", lit(modefct)});
    return env.entree("E_PRESFIC", extra, fic_id < 0 ? fic : fic_id);
  }
  // S_RESULT, S_NUMERR, S_LIBELLE, FIC_ID, S_NOMFIC, S_REPERT, S_TAILFIC.
  std::vector<std::string> resultat(int e) {
    return env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE, IFNULL(FIC_ID, 'NULL'), IFNULL(S_NOMFIC, 'NULL'),"
                     " IFNULL(S_REPERT, 'NULL'), IFNULL(S_TAILFIC, 'NULL') FROM S_PRESFIC WHERE E_ID = " +
                     std::to_string(e));
  }
  std::vector<std::string> succes(const std::string& nom, const std::string& libelle = "") {
    return {"1", "0", libelle.empty() ? texte("Msg_Trt_Export") : libelle, std::to_string(fic), nom, out().string(),
            "7"};
  }

  EnvRep env;
  int fic = 0;
};

TEST_F(Presfic, ModesDeDepot) {
  const struct {
    bool existe;
    std::string modefct;
    std::string contenu;  // of the destination afterwards
    bool refuse;
  } cas[] = {
      {false, "1", "NOUVEAU", false},       {false, "2", "NOUVEAU", false},
      {false, "0", "NOUVEAU", false},       {false, "", "NOUVEAU", false},
      {true, "1", "ANCIEN-NOUVEAU", false}, {true, "2", "NOUVEAU", false},
      {true, "0", "ANCIEN-", true},         {true, "", "ANCIEN-", true},
      {true, "12", "ANCIEN-", true},        {true, "2 ", "ANCIEN-", true},
  };
  int n = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(std::string(c.existe ? "existe" : "absent") + " mode [" + c.modefct + "]");
    const std::string nom = "dest" + std::to_string(n++) + ".txt";
    const fs::path dest = out() / nom;
    if (c.existe) hubtest::write_file(dest, "ANCIEN-");
    const int e = ligne(out().string(), nom, c.modefct);
    ASSERT_EQ(entree_PRESFIC(env.num()), 1) << env.err();
    if (c.refuse)
      EXPECT_EQ(resultat(e), (std::vector<std::string>{"4", "52001",
                                                       formate_texte(texte("Err_Trt_FichierExiste"), {dest.string()}),
                                                       std::to_string(fic), nom, "NULL", "NULL"}));
    else
      EXPECT_EQ(resultat(e), succes(nom));
    EXPECT_EQ(hubtest::read_file(dest), c.contenu);
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_PRESFIC WHERE E_ID = " + std::to_string(e)), "1\n");
  }
  // Nothing but the destinations: no work file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), n);
}

TEST_F(Presfic, NomsParMacrosEtOctetsQuelconques) {
  TPS_horloge_fixe(hubtest::secondes_locales(2024, 12, 13, 9, 0, 0));
  fs::create_directories(out() / "2024");
  const int e1 = ligne((out() / "#{DATECOUR,SSAA}").string(), "F#{DATECOUR,JJMMAA}-#{CPT1,4}.txt", "0");
  const std::string bizarre = "-a b'c\"d\\e $(x) \xe9\xff.txt";
  const std::vector<char> octets = {'Z', 0, static_cast<char>(0xff), '\r', '\n'};
  const int autre = env.stocke(std::string(octets.begin(), octets.end()));
  const int e2 = ligne(out().string(), bizarre, "0", {}, autre);
  ASSERT_EQ(entree_PRESFIC(env.num()), 2) << env.err();
  EXPECT_EQ(resultat(e1)[4], "F131224-0001.txt");
  EXPECT_EQ(resultat(e1)[5], (out() / "2024").string());
  EXPECT_EQ(hubtest::read_file(out() / "2024" / "F131224-0001.txt"), "NOUVEAU");
  EXPECT_EQ(resultat(e2)[4], bizarre);
  EXPECT_EQ(hubtest::read_file(out() / bizarre), std::string(octets.begin(), octets.end()));
}

TEST_F(Presfic, ErreursDeDepot) {
  hubtest::write_file(out() / "existe.txt", "ANCIEN-");
  // No file: checked after the existing destination.
  const int sans = ligne(out().string(), "nouveau.txt", "2", {}, 0);
  const int sans_existe = ligne(out().string(), "existe.txt", "0", {}, 0);
  // The destination directory is missing: the store cannot write it.
  const std::string manquant = (env.dir() / "manquant" / "x.txt").string();
  const int ecriture = ligne((env.dir() / "manquant").string(), "x.txt", "2");
  const int reseau = ligne((env.dir() / "partage").string(), "x.txt", "2",
                           {{"E_LOGIN", "'utilisateur'"}, {"E_PWD", "'secret'"}});
  ASSERT_EQ(entree_PRESFIC(env.num()), 4) << env.err();
  EXPECT_EQ(resultat(sans), (std::vector<std::string>{"4", "52002", texte("Err_Trt_NoExport"), "NULL",
                                                      "nouveau.txt", "NULL", "NULL"}));
  EXPECT_EQ(resultat(sans_existe)[1], "52001");
  const auto r = resultat(ecriture);
  EXPECT_EQ(r[1], "52003");
  EXPECT_GT(r[2].size(), manquant.size() + 2);
  EXPECT_EQ(r[2].substr(r[2].size() - manquant.size() - 2), " :" + manquant);
  const auto n = resultat(reseau);
  EXPECT_EQ(n[1], "52005");
  EXPECT_NE(n[2], "");
  EXPECT_EQ(env.err().find("secret"), std::string::npos);
  EXPECT_EQ(hubtest::read_file(out() / "existe.txt"), "ANCIEN-");
}

TEST_F(Presfic, CommandeApresDepot) {
  const std::string res = (env.tmp() / "res.ini").string();
  auto resultat_cmd = [](const std::string& lignes) { return "printf '[specif]\\n" + lignes + "' > #{FICRES}"; };
  const fs::path copies = env.dir() / "copies";
  fs::create_directories(copies);
  const std::string lente = "sleep 5";
  const std::string nom_piege = "q'u\"e $(touch piege) `touch piege` .txt";
  const struct {
    std::string cmd, mode, timeout, nom;
    std::vector<std::string> attendu;  // S_RESULT, S_NUMERR, S_LIBELLE
  } cas[] = {
      {"cp #{FICIN} " + copies.string() + "/ && " + resultat_cmd("cod_err=0\\n"), "1", "0", nom_piege, {"1", "0", texte("Msg_Trt_Export")}},
      {resultat_cmd("cod_err=0\\nlib_err=charge OK\\n"), "1", "0", "a.txt", {"1", "0", "charge OK"}},
      {resultat_cmd("cod_err=12\\nNIV_ERREUR=2\\n"), "1", "0", "b.txt", {"2", "12", texte("Err_Trt_Commande")}},
      {resultat_cmd("lib_err=x\\n"), "1", "0", "c.txt",
       {"4", "52004", formate_texte(texte("Err_Trt_FichierIncorrect"), {res})}},
      // A result file left from before is not read: it is removed first.
      {"true", "1", "0", "d.txt", {"4", "52004", formate_texte(texte("Err_Trt_FichierIncorrect"), {res})}},
      {lente, "1", "1", "e.txt",
       {"4", "52002", formate_texte(texte("Err_Trt_ExecCommande"), {formate_texte(texte("Err_Cmd_TimeOut"), {lente})})}},
      {"true", "7", "0", "f.txt",
       {"4", "52003", formate_texte(texte("Err_Trt_ExecCommande"), {formate_texte(texte("Err_Spe_Mode"), {"7"})})}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cmd);
    hubtest::write_file(res, "[specif]\ncod_err=0\n");
    const int e = ligne(out().string(), c.nom, "0",
                        {{"E_CMD", lit(c.cmd)}, {"E_FICRES", lit(res)}, {"E_MODE", lit(c.mode)},
                         {"E_TIMEOUT", lit(c.timeout)}});
    ASSERT_EQ(entree_PRESFIC(env.num()), 1) << env.err();
    const auto r = resultat(e);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 3), c.attendu);
    EXPECT_EQ(r[3], std::to_string(fic));
    // Delivered before the command: it stays whatever the command did.
    EXPECT_EQ(hubtest::read_file(out() / c.nom), "NOUVEAU");
  }
  EXPECT_EQ(hubtest::read_file(copies / nom_piege), "NOUVEAU");
  EXPECT_FALSE(fs::exists(env.tmp() / "piege"));
}

// Written through a work file that is synced while the row's statements
// run and put in place before the commit: a rename that fails then ends
// the row in error as before (with a command too, which is not run), with
// no success committed and no work file left.
TEST_F(Presfic, RenommageImpossibleApresLesRequetes) {
  const fs::path marque = env.dir() / "commande-lancee";
  const std::string avec_commande = "touch " + marque.string();
  const struct {
    std::string nom;
    bool plein;  // the directory in the way holds a file
    std::string cmd;
  } cas[] = {{"vide", false, ""}, {"plein", true, ""}, {"vide-cmd", false, avec_commande}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const fs::path dest = out() / c.nom;
    fs::create_directories(dest);
    if (c.plein) hubtest::write_file(dest / "dedans", "garde");
    const int e = ligne(out().string(), c.nom, "2", {{"E_CMD", lit(c.cmd)}, {"E_MODE", "'1'"}});
    ASSERT_EQ(entree_PRESFIC(env.num()), 1) << env.err();
    const std::string travail = (out() / (".presfic-" + std::to_string(env.num()) + ".tmp")).string();
    const std::string libelle =
        formate_texte(texte("Err_Fct_Copie"), {travail, dest.string()}) + " :" + dest.string();
    EXPECT_EQ(resultat(e), (std::vector<std::string>{"4", "52003", coupe(libelle, TAILLE_S_LIBELLE),
                                                     std::to_string(fic), c.nom, "NULL", "NULL"}));
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESFIC WHERE E_ID = " + std::to_string(e)), "1\n");
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_PRESFIC WHERE E_ID = " + std::to_string(e)), "1\n");
    EXPECT_FALSE(fs::exists(travail));
    EXPECT_TRUE(fs::is_directory(dest));
    if (c.plein) EXPECT_EQ(hubtest::read_file(dest / "dedans"), "garde");
  }
  EXPECT_FALSE(fs::exists(marque));
}

// The file's data are on disk before it takes its name, and its name
// before the row that says it was deposited is committed: strace sees the
// work file synced, renamed, then its directory synced, then the COMMIT;
// replacing a file and with a command run on it too.
TEST_F(Presfic, FichierEtNomSurDisqueAvantLeCommit) {
  const struct {
    std::string nom, modefct, cmd;
    bool existe;
  } cas[] = {{"neuf.txt", "0", "", false}, {"remplace.txt", "2", "", true}, {"commande.txt", "0", "true", false}};
  const std::string travail = (out() / (".presfic-" + std::to_string(env.num()) + ".tmp")).string();
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const fs::path dest = out() / c.nom;
    if (c.existe) hubtest::write_file(dest, "ANCIEN-");
    const int e = ligne(out().string(), c.nom, c.modefct, {{"E_CMD", lit(c.cmd)}, {"E_MODE", "'2'"}});
    const auto lignes = hubtest::sous_strace(env.dir() / ("strace-" + c.nom),
                                             "openat,rename,renameat,renameat2,fsync,fdatasync,sendto,write",
                                             [&] { ASSERT_EQ(entree_PRESFIC(env.num()), 1); });
    if (lignes.empty()) GTEST_SKIP() << "strace cannot follow this process here";
    EXPECT_EQ(resultat(e), succes(c.nom));
    EXPECT_EQ(hubtest::read_file(dest), "NOUVEAU");
    // The value of a call that returns a descriptor.
    auto fd = [](const std::string& l) { return l.substr(l.rfind("= ") + 2); };
    std::string fd_travail, fd_dossier;
    bool donnees = false, renomme = false, nom = false, commit = false;
    for (const std::string& l : lignes) {
      if (l.rfind("openat(", 0) == 0 && l.find('"' + travail + '"') != std::string::npos) fd_travail = fd(l);
      if (l.rfind("openat(", 0) == 0 && l.find('"' + out().string() + '"') != std::string::npos &&
          l.find("O_DIRECTORY") != std::string::npos)
        fd_dossier = fd(l);
      if (!renomme && !fd_travail.empty() && l.rfind("fdatasync(" + fd_travail + ")", 0) == 0) donnees = true;
      if (l.rfind("rename", 0) == 0 && l.find('"' + travail + '"') != std::string::npos &&
          l.find('"' + dest.string() + '"') != std::string::npos) {
        EXPECT_TRUE(donnees) << "renamed before its data were synced";
        renomme = true;
      }
      if (renomme && !fd_dossier.empty() && l.rfind("fsync(" + fd_dossier + ")", 0) == 0) nom = true;
      if (renomme && !commit && l.find("COMMIT") != std::string::npos) {
        EXPECT_TRUE(nom) << "committed before the directory was synced";
        commit = true;
      }
    }
    EXPECT_TRUE(renomme && commit) << hubtest::read_file(env.dir() / ("strace-" + c.nom));
  }
}

// The database refuses the result row: the input row stays pending and is
// done again at the next run; neither the destination nor the work file is
// left in the meantime.
TEST_F(Presfic, ResultatRefuseLaisseLaLigneEnAttente) {
  env.q("CREATE TRIGGER refuse_sortie BEFORE INSERT ON S_PRESFIC FOR EACH ROW "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sortie refusee'");
  const int e = ligne(out().string(), "refuse.txt", "0");
  EXPECT_EQ(entree_PRESFIC(env.num()), -1);
  EXPECT_NE(env.err().find("sortie refusee"), std::string::npos) << env.err();
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_PRESFIC WHERE E_ID = " + std::to_string(e)), "0\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESFIC"), "0\n");
  EXPECT_TRUE(fs::is_empty(out()));

  env.q("DROP TRIGGER refuse_sortie");
  ASSERT_EQ(entree_PRESFIC(env.num()), 1) << env.err();
  EXPECT_EQ(resultat(e), succes("refuse.txt"));
  EXPECT_EQ(hubtest::read_file(out() / "refuse.txt"), "NOUVEAU");
  EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 1);
}

}  // namespace

namespace {

// A SQL literal of any bytes (NUL included).
std::string hexa(const std::string& s) {
  if (s.empty()) return "''";
  static const char* c = "0123456789ABCDEF";
  std::string r = "0x";
  for (unsigned char x : s) {
    r += c[x >> 4];
    r += c[x & 15];
  }
  return r;
}

// The text the orchestrator writes into the deposit's name for a value
// from outside: '#' and '/' escaped.
std::string dans_ordre(const std::string& valeur) {
  std::string r;
  for (char c : valeur) r += c == '#' || c == '/' ? std::string("#{") + c + "}" : std::string(1, c);
  return r;
}

// Every file under a folder, relative names, links not followed.
std::set<std::string> arbre(const fs::path& rep) {
  std::set<std::string> s;
  for (const auto& e : fs::recursive_directory_iterator(rep)) s.insert(fs::relative(e.path(), rep).string());
  return s;
}

}  // namespace

// The name a partner gave (collected and put into E_NOMFIC by the
// orchestrator) names a file of the directory, or the row ends in error and
// nothing is written anywhere; the configuration's own sub-folders work.
TEST_F(Presfic, NomsExterieursRestentDansLeRepertoire) {
  const fs::path ailleurs = env.dir() / "ailleurs";
  fs::create_directories(ailleurs);
  fs::create_directories(out() / "sous");
  hubtest::write_file(env.dir() / "victime.txt", "VICTIME");
  hubtest::write_file(ailleurs / "victime.txt", "VICTIME");
  fs::create_directory_symlink(ailleurs, out() / "lien-dossier");
  fs::create_symlink(ailleurs / "victime.txt", out() / "lien-fichier");
  fs::create_directory_symlink(out() / "sous", out() / "lien-sous");
  const std::set<std::string> avant = arbre(env.dir());
  const std::string o = out().string();
  const struct {
    std::string e_nomfic;  // as the row holds it
    std::string nom;       // the name the result row keeps
    std::string modefct;
    const char* cle;       // nullptr: deposited as nom
  } cas[] = {
      {dans_ordre("../pwned.txt"), "../pwned.txt", "2", "Err_Trt_NomRefuse"},
      {dans_ordre("../../victime.txt"), "../../victime.txt", "2", "Err_Trt_NomRefuse"},
      {dans_ordre("/etc/hub-pwned"), "/etc/hub-pwned", "2", "Err_Trt_NomRefuse"},
      {"sous/" + dans_ordre("a/b.txt"), "sous/a/b.txt", "2", "Err_Trt_NomRefuse"},
      {dans_ordre("lien-dossier/victime.txt"), "lien-dossier/victime.txt", "2", "Err_Trt_NomRefuse"},
      {dans_ordre(std::string("pwned\0/../../x", 14)), std::string("pwned\0/../../x", 14), "2",
       "Err_Trt_NomRefuse"},
      {dans_ordre("ligne\nfin"), "ligne\nfin", "2", "Err_Trt_NomRefuse"},
      {dans_ordre(".."), "..", "2", "Err_Trt_NomRefuse"},
      {"", "", "2", "Err_Trt_NomRefuse"},
      // Written into the row by other means, without the escapes.
      {"../pwned.txt", "../pwned.txt", "2", "Err_Trt_NomRefuse"},
      {"sous/../../pwned.txt", "sous/../../pwned.txt", "2", "Err_Trt_NomRefuse"},
      {o + "/abs.txt", o + "/abs.txt", "2", "Err_Trt_NomRefuse"},
      // Links that lead out, at the end or on the way, in every mode.
      {"lien-dossier/victime.txt", "lien-dossier/victime.txt", "2", "Err_Trt_LienRefuse"},
      {"lien-fichier", "lien-fichier", "1", "Err_Trt_LienRefuse"},
      {"lien-fichier", "lien-fichier", "2", "Err_Trt_LienRefuse"},
      // The configuration's sub-folders, with a partner's plain name in them.
      {"sous/" + dans_ordre("..a #x.txt"), "sous/..a #x.txt", "2", nullptr},
      {"lien-sous/" + dans_ordre("c.txt"), "lien-sous/c.txt", "2", nullptr},
      // A '\' is a byte of a name here: the file stays in the directory.
      {dans_ordre("..\\victime.txt"), "..\\victime.txt", "2", nullptr},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const int e = env.entree("E_PRESFIC", {{"E_REPERT", lit(o)}, {"E_NOMFIC", hexa(c.e_nomfic)},
                                           {"E_MODEFCT", lit(c.modefct)}},
                             fic);
    ASSERT_EQ(entree_PRESFIC(env.num()), 1) << env.err();
    // S_RESULT, S_NUMERR, S_LIBELLE in hexadecimal, FIC_ID, S_REPERT, S_TAILFIC.
    const auto r = env.ligne("SELECT S_RESULT, S_NUMERR, HEX(S_LIBELLE), FIC_ID, IFNULL(S_REPERT, 'NULL'),"
                             " IFNULL(S_TAILFIC, 'NULL') FROM S_PRESFIC WHERE E_ID = " + std::to_string(e));
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(env.q("SELECT S_NOMFIC = " + hexa(c.nom) + " FROM S_PRESFIC WHERE E_ID = " + std::to_string(e)),
              "1\n");
    if (c.cle == nullptr) {
      EXPECT_EQ(r[0], "1");
      EXPECT_EQ(hubtest::read_file(out() / c.nom), "NOUVEAU");
      continue;
    }
    std::string lisible;
    for (char x : c.nom) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", static_cast<unsigned char>(x));
      lisible += static_cast<unsigned char>(x) < 0x20 ? std::string(b) : std::string(1, x);
    }
    // S_NOMFIC (compared above) keeps the name as it came.
    EXPECT_EQ(r[0], "4");
    EXPECT_EQ(r[1], "52006");
    EXPECT_EQ(r[2], hexa(coupe(formate_texte(texte(c.cle), {lisible, o}), TAILLE_S_LIBELLE)).substr(2));
    EXPECT_EQ(r[3], std::to_string(fic));
    EXPECT_EQ(r[4], "NULL");
    EXPECT_EQ(r[5], "NULL");
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_PRESFIC WHERE E_ID = " + std::to_string(e)), "1\n");
  }
  // Nothing was written but the accepted names: the victims are intact, no
  // work file is left.
  std::set<std::string> apres = arbre(env.dir());
  for (const std::string& a : avant) apres.erase(a);
  EXPECT_EQ(apres, (std::set<std::string>{"out/sous/..a #x.txt", "out/sous/c.txt", "out/..\\victime.txt"}));
  EXPECT_EQ(hubtest::read_file(env.dir() / "victime.txt"), "VICTIME");
  EXPECT_EQ(hubtest::read_file(ailleurs / "victime.txt"), "VICTIME");
  EXPECT_TRUE(fs::is_symlink(out() / "lien-fichier"));
}

TEST_F(Presfic, RepertoireNommeDeLExterieur) {
  // A value from outside in E_REPERT never makes a folder nor a way up; the
  // configuration's own directory, with or without its final '/', works.
  fs::create_directories(out() / "sous");
  const std::string o = out().string();
  const struct {
    std::string e_repert;
    bool depose;
  } cas[] = {
      {o + "/" + dans_ordre("../.."), false},
      {o + "/" + dans_ordre("sous/x"), false},
      {o + "/sous/../..", false},
      {o + "/", true},
      {o + "/sous", true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.e_repert);
    fs::remove(out() / "f.txt");
    fs::remove(out() / "sous" / "f.txt");
    const int e = env.entree("E_PRESFIC", {{"E_REPERT", hexa(c.e_repert)}, {"E_NOMFIC", "'f.txt'"},
                                           {"E_MODEFCT", "'2'"}},
                             fic);
    ASSERT_EQ(entree_PRESFIC(env.num()), 1) << env.err();
    const auto r = resultat(e);
    if (c.depose) {
      EXPECT_EQ(r[0], "1");
      continue;
    }
    EXPECT_EQ(r[0], "4");
    EXPECT_EQ(r[1], "52006");
    EXPECT_EQ(r[2].rfind(std::string(texte("Err_Trt_CheminRefuse")).substr(0, 10), 0), 0u) << r[2];
    for (const auto& f : fs::recursive_directory_iterator(env.dir())) EXPECT_NE(f.path().filename(), "f.txt");
  }
}

TEST_F(Presfic, NomTropLongJamaisCoupe) {
  // A name longer than its room is never cut to another name: nothing is
  // deposited, the row ends in error.
  const std::string nom(300, 'a');
  const int e = env.entree("E_PRESFIC", {{"E_REPERT", lit(out().string())}, {"E_NOMFIC", lit(nom)},
                                         {"E_MODEFCT", "'2'"}},
                           fic);
  ASSERT_EQ(entree_PRESFIC(env.num()), 1) << env.err();
  EXPECT_TRUE(fs::is_empty(out()));
  const auto r = resultat(e);
  EXPECT_EQ(r[0], "4");
  EXPECT_EQ(r[1], "52006");
  EXPECT_EQ(r[2].rfind(std::string(texte("Err_Spe_TropLong")).substr(0, 10), 0), 0u) << r[2];
}

// The command's result file named after a value from outside: a separator
// of that value refuses the row before anything is deposited or deleted.
TEST_F(Presfic, FichierResultatNommeDeLExterieur) {
  const fs::path res = env.dir() / "res";
  fs::create_directories(res);
  hubtest::write_file(env.dir() / "garde.ini", "GARDE");
  const int e = env.entree("E_PRESFIC", {{"E_REPERT", lit(out().string())}, {"E_NOMFIC", "'f.txt'"},
                                         {"E_MODEFCT", "'2'"}, {"E_CMD", "'true'"}, {"E_MODE", "'1'"},
                                         {"E_FICRES", lit(res.string() + "/" + dans_ordre("../garde.ini"))}},
                           fic);
  ASSERT_EQ(entree_PRESFIC(env.num()), 1) << env.err();
  const auto r = resultat(e);
  EXPECT_EQ(r[0], "4");
  EXPECT_EQ(r[1], "52006");
  EXPECT_EQ(r[2], formate_texte(texte("Err_Trt_CheminRefuse"), {res.string() + "/../garde.ini"}));
  EXPECT_EQ(hubtest::read_file(env.dir() / "garde.ini"), "GARDE");
  EXPECT_FALSE(fs::exists(out() / "f.txt"));
}
