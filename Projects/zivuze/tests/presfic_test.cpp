// Directory depositor against the private MariaDB server and real
// directories, with outside commands run on the delivered file.
#include "presfic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "horodate.h"
#include "lignes.h"
#include "noms_exterieurs.h"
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
  // The work file of row e deposited in out().
  std::string travail_de(int e) const { return (out() / (".presfic-" + std::to_string(e) + ".tmp")).string(); }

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

// Another engine holds counter 2 in a heavier transaction and asks for
// counter 1 once the row, which took counter 1 for its name, waits for
// counter 2: the server rolls the row's transaction back. The row ends in
// error, replayable, and the engine goes on with the next row; the replay
// delivers the file once.
TEST_F(Presfic, CompteurRefuseFinitLaLigneQuiSeRejoue) {
  env.q("INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES (1, 1, 10), (1, 2, 20)");
  const std::string nom = "a#{CPT1}-#{CPT2}.txt";
  const int refusee = ligne(out().string(), nom, "0");
  const int suivante = ligne(out().string(), "b.txt", "0");
  int n = 0;
  EXPECT_TRUE(moteurtest::interblocage_sur_les_compteurs(env.moteur().base(), [&] { n = entree_PRESFIC(env.num()); }));
  ASSERT_EQ(n, 2) << env.err();
  EXPECT_EQ(resultat(refusee), (std::vector<std::string>{"4", "52008", texte("Err_Mac_CptRefuse"), std::to_string(fic),
                                                          nom, "NULL", "NULL"}));
  EXPECT_EQ(resultat(suivante), succes("b.txt"));
  EXPECT_EQ(env.q("SELECT COM_NUMERO, COM_VALEUR FROM COMPTEUR WHERE CLT_ID = 1 ORDER BY 1"), "1\t11\n2\t21\n");
  // Replayed: a new input row of the same step and file.
  const int rejeu = ligne(out().string(), nom, "0");
  ASSERT_EQ(entree_PRESFIC(env.num()), 1) << env.err();
  EXPECT_EQ(resultat(rejeu), succes("a11-21.txt"));
  std::set<std::string> deposes;
  for (const auto& f : fs::directory_iterator(out())) deposes.insert(f.path().filename().string());
  EXPECT_EQ(deposes, (std::set<std::string>{"a11-21.txt", "b.txt"}));
  EXPECT_EQ(hubtest::read_file(out() / "a11-21.txt"), "NOUVEAU");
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
  // A pipe in the place of the file to append to: no file, and no reader
  // waited for.
  ASSERT_EQ(mkfifo((out() / "tube").c_str(), 0600), 0);
  const int tube = ligne(out().string(), "tube", "1");
  ASSERT_EQ(entree_PRESFIC(env.num()), 5) << env.err();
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
  const std::string chemin_tube = (out() / "tube").string();
  EXPECT_EQ(resultat(tube)[2], formate_texte(texte("Err_Trt_EcritureFichier"), {chemin_tube}) + " :" + chemin_tube);
  EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 2);
}

TEST_F(Presfic, CommandeApresDepot) {
  const std::string res = (env.tmp() / "res.ini").string();
  auto resultat_cmd = [](const std::string& lignes) { return "printf '[specif]\\n" + lignes + "' > #{FICRES}"; };
  const fs::path copies = env.dir() / "copies";
  fs::create_directories(copies);
  const std::string lente = "sleep 5";
  const std::string tue_garde = "#{SCRIPT,PYTHON,tue_garde.py} x";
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
      // A script line that kills its guardian ran: its outcome is unknown.
      {tue_garde, "1", "0", "g.txt",
       {"4", "52005",
        formate_texte(texte("Err_Trt_ExecCommande"), {formate_texte(texte("Err_Cmd_Perdue"), {tue_garde})})}},
      // A script's own code 4 is its refusal, not the engine's stop.
      {"#{SCRIPT,PYTHON,quatre.py} x", "1", "0", "h.txt",
       {"4", "52004", formate_texte(texte("Err_Trt_ExecCommande"), {"refus quatre"})}},
  };
  hubtest::write_file(fs::path(rep_bib_moteur()) / "tue_garde.py",
                      "import signal, time\nos.kill(os.getppid(), signal.SIGKILL)\ntime.sleep(60)\n");
  hubtest::write_file(fs::path(rep_bib_moteur()) / "quatre.py", "resultat = 'refus quatre'\ncode_err = 4\n");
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

// A stop of the engine while the command runs: a command line runs to its
// end and the row is done; a script line is killed and the row waits with
// the file in place (created, or appended), and the next run runs the
// command once more and ends the row, the file deposited once.
TEST_F(Presfic, ArretPendantLaCommande) {
  const std::string res = (env.tmp() / "res.ini").string();
  hubtest::write_file(fs::path(rep_bib_moteur()) / "lent.py",
                      "import time\n"
                      "premier = not os.path.exists(sys.argv[0])\n"
                      "open(sys.argv[0], 'a').write('x\\n')\n"
                      "if premier: time.sleep(20)\n"
                      "open(sys.argv[1], 'w').write('[specif]\\ncod_err=0\\n')\n");
  const struct {
    std::string quoi;
    bool script;
    std::string avant;  // the destination before, "" none (mode "1": appended to)
  } cas[] = {{"command line", false, ""}, {"script line", true, ""}, {"script line after an append", true, "DEJA;"}};
  int n_cas = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.quoi);
    const std::string passages = (env.tmp() / ("passages" + std::to_string(++n_cas))).string();
    const std::string nom = "dest" + std::to_string(n_cas) + ".txt";
    if (!c.avant.empty()) hubtest::write_file(out() / nom, c.avant);
    const std::string cmd = c.script ? "#{SCRIPT,PYTHON,lent.py} " + passages + " #{FICRES}"
                                     : "echo x >> " + passages + "; sleep 0.5; printf '[specif]\\ncod_err=0\\n' > #{FICRES}";
    const int e = ligne(out().string(), nom, "1", {{"E_CMD", lit(cmd)}, {"E_FICRES", lit(res)}, {"E_MODE", "'1'"}});
    int n = reptest::sous_arret_des(passages, [&] { return entree_PRESFIC(env.num()); });
    if (c.script) {
      ASSERT_EQ(n, 0) << env.err();
      EXPECT_TRUE(resultat(e).empty());
      EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_PRESFIC WHERE E_ID = " + std::to_string(e)), "0\n");
      EXPECT_EQ(hubtest::read_file(out() / nom), c.avant + "NOUVEAU");
      n = entree_PRESFIC(env.num());
    }
    ASSERT_EQ(n, 1) << env.err();
    EXPECT_EQ(resultat(e), succes(nom));
    EXPECT_EQ(hubtest::read_file(passages), c.script ? "x\nx\n" : "x\n");
    EXPECT_EQ(hubtest::read_file(out() / nom), c.avant + "NOUVEAU");
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESFIC WHERE E_ID = " + std::to_string(e)), "1\n");
    EXPECT_EQ(env.q("SELECT IFNULL(E_DEPOT, 'NULL') FROM E_PRESFIC WHERE E_ID = " + std::to_string(e)), "NULL\n");
    EXPECT_FALSE(fs::exists(travail_de(e)));
  }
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
    const std::string travail = travail_de(e);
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
// deposit recorded on its row and committed, the work file synced, renamed,
// then its directory synced, then the COMMIT; replacing a file and with a
// command run on it too.
TEST_F(Presfic, FichierEtNomSurDisqueAvantLeCommit) {
  const struct {
    std::string nom, modefct, cmd;
    bool existe;
  } cas[] = {{"neuf.txt", "0", "", false}, {"remplace.txt", "2", "", true}, {"commande.txt", "0", "true", false}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const fs::path dest = out() / c.nom;
    if (c.existe) hubtest::write_file(dest, "ANCIEN-");
    const int e = ligne(out().string(), c.nom, c.modefct, {{"E_CMD", lit(c.cmd)}, {"E_MODE", "'2'"}});
    const std::string travail = travail_de(e);
    const auto lignes = hubtest::sous_strace(env.dir() / ("strace-" + c.nom),
                                             "openat,rename,renameat,renameat2,fsync,fdatasync,sendto,write",
                                             [&] { ASSERT_EQ(entree_PRESFIC(env.num()), 1); });
    if (lignes.empty()) GTEST_SKIP() << "strace cannot follow this process here";
    EXPECT_EQ(resultat(e), succes(c.nom));
    EXPECT_EQ(hubtest::read_file(dest), "NOUVEAU");
    // The value of a call that returns a descriptor.
    auto fd = [](const std::string& l) { return l.substr(l.rfind("= ") + 2); };
    std::string fd_travail, fd_dossier;
    bool donnees = false, renomme = false, nom = false, commit = false, note = false, note_validee = false;
    for (const std::string& l : lignes) {
      if (!renomme && l.find("SET E_DEPOT='R;") != std::string::npos) note = true;
      if (!renomme && note && l.find("COMMIT") != std::string::npos) note_validee = true;
      if (l.rfind("openat(", 0) == 0 && l.find('"' + travail + '"') != std::string::npos) fd_travail = fd(l);
      if (l.rfind("openat(", 0) == 0 && l.find('"' + out().string() + '"') != std::string::npos &&
          l.find("O_DIRECTORY") != std::string::npos)
        fd_dossier = fd(l);
      if (!renomme && !fd_travail.empty() && l.rfind("fdatasync(" + fd_travail + ")", 0) == 0) donnees = true;
      if (l.rfind("rename", 0) == 0 && l.find('"' + travail + '"') != std::string::npos &&
          l.find('"' + dest.string() + '"') != std::string::npos) {
        EXPECT_TRUE(donnees) << "renamed before its data were synced";
        EXPECT_TRUE(note_validee) << "renamed before the deposit was recorded";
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

// Within a batch, as the engine runs them, files created or replaced
// without a command are placed as a group: strace sees the records of all
// four rows written by one statement and committed once before the first
// file takes its name, each file's data synced (by whichever thread)
// before its rename, each of the two folders synced once after the
// renames, and the rows ended by one statement for their results and one
// for their input rows, without a savepoint each, and the one commit after.
TEST_F(Presfic, GroupeDansUnLotUnCommitEtUneSynchroParDossier) {
  std::vector<int> e;
  std::vector<std::string> travail, dest, dossiers = {(out() / "a").string(), (out() / "b").string()};
  for (const std::string& d : dossiers) fs::create_directories(d);
  for (int i = 0; i < 4; ++i) {
    const std::string nom = "g" + std::to_string(i);
    e.push_back(ligne(dossiers[i % 2], nom, "2"));
    travail.push_back(dossiers[i % 2] + "/.presfic-" + std::to_string(e.back()) + ".tmp");
    dest.push_back(dossiers[i % 2] + "/" + nom);
  }
  hubtest::write_file(dest[1], "ANCIEN-");
  const auto lignes = hubtest::sous_strace(env.dir() / "strace-groupe",
                                           "openat,rename,renameat,renameat2,fsync,fdatasync,sendto,write", [&] {
                                             ouvre_lot();
                                             EXPECT_EQ(entree_PRESFIC(env.num()), 4);
                                             EXPECT_EQ(ferme_lot(), 0);
                                           },
                                           true);
  if (lignes.empty()) GTEST_SKIP() << "strace cannot follow this process here";
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(resultat(e[i]), (std::vector<std::string>{"1", "0", texte("Msg_Trt_Export"), std::to_string(fic),
                                                        "g" + std::to_string(i), dossiers[i % 2], "7"}));
    EXPECT_EQ(hubtest::read_file(dest[i]), "NOUVEAU");
  }
  std::set<std::string> synchronises;
  int notes = 0, renommes = 0, synchros_dossiers = 0, commits_apres = 0, resultats = 0, fins = 0;
  bool notes_validees = false;
  for (const std::string& l : lignes) {
    if (l.find("INSERT INTO S_PRESFIC") != std::string::npos) ++resultats;
    if (l.find("SET E_DEPOT=NULL") != std::string::npos) {
      ++fins;
      EXPECT_NE(l.find("WHERE E_ID IN (" + std::to_string(e[0]) + "," + std::to_string(e[1])), std::string::npos)
          << l;
    }
    if (renommes > 0) EXPECT_EQ(l.find("SAVEPOINT"), std::string::npos) << l;
    // The group's records go in one statement (cut short by strace), never
    // one a row.
    EXPECT_EQ(l.find("SET E_DEPOT='R;"), std::string::npos) << l;
    if (l.find("SET E_DEPOT=CASE E_ID WHEN " + std::to_string(e[0]) + " THEN 'R;") != std::string::npos) {
      ++notes;
      notes_validees = false;
    }
    if (l.find("COMMIT") != std::string::npos) {
      if (renommes == 0) notes_validees = true;
      else {
        EXPECT_EQ(synchros_dossiers, 2) << "a row committed before its folder was synced";
        ++commits_apres;
      }
    }
    for (const std::string appel : {"fdatasync(", "fsync("}) {
      if (l.rfind(appel, 0) != 0) continue;
      // The descriptor's path, as strace shows it: "fsync(5</a/b>)".
      const std::size_t debut = l.find('<'), fin = l.find('>', debut);
      if (debut == std::string::npos || fin == std::string::npos) continue;
      const std::string f = l.substr(debut + 1, fin - debut - 1);
      if (std::find(travail.begin(), travail.end(), f) != travail.end()) {
        synchronises.insert(f);
      } else if (std::find(dossiers.begin(), dossiers.end(), f) != dossiers.end()) {
        EXPECT_EQ(renommes, 4) << "a folder synced before the last rename";
        ++synchros_dossiers;
      }
    }
    for (int i = 0; i < 4; ++i)
      if (l.rfind("rename", 0) == 0 && l.find('"' + travail[i] + '"') != std::string::npos) {
        EXPECT_TRUE(notes == 1 && notes_validees) << "renamed before the group's records were committed";
        EXPECT_TRUE(synchronises.count(travail[i])) << "renamed before its data were synced";
        ++renommes;
      }
  }
  EXPECT_EQ(renommes, 4);
  EXPECT_EQ(synchros_dossiers, 2);
  EXPECT_EQ(commits_apres, 1) << hubtest::read_file(env.dir() / "strace-groupe");
  EXPECT_EQ(resultats, 1);
  EXPECT_EQ(fins, 1);
}

// The database refuses the group's results once its files are placed: the
// group's ends are undone as a crash would undo them, and the call runs
// again row by row at once; each row's record says its file is placed, so
// each ends once, delivered, and nothing is placed twice.
TEST_F(Presfic, ResultatsDuGroupeRefusesChaqueLigneFinitUneFois) {
  // A counter the refusal's rollback leaves alone: the first insert only.
  env.q("CREATE TABLE refus_restants (n INT) ENGINE=MyISAM");
  env.q("INSERT INTO refus_restants VALUES (1)");
  env.q("CREATE TRIGGER refuse_groupe BEFORE INSERT ON S_PRESFIC FOR EACH ROW BEGIN "
        "IF (SELECT n FROM refus_restants) > 0 THEN UPDATE refus_restants SET n = n - 1; "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'groupe refuse'; END IF; END");
  std::vector<int> e;
  for (int i = 0; i < 4; ++i) e.push_back(ligne(out().string(), "r" + std::to_string(i), "2"));
  // The call says its first run failed.
  EXPECT_EQ(appelle_en_lot([&] { return entree_PRESFIC(env.num()); }, true), -1) << env.err();
  EXPECT_NE(env.err().find("groupe refuse"), std::string::npos) << env.err();
  EXPECT_EQ(env.q("SELECT n FROM refus_restants"), "0\n");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(resultat(e[i]).at(0), "1");
    EXPECT_EQ(hubtest::read_file(out() / ("r" + std::to_string(i))), "NOUVEAU");
  }
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESFIC"), "4\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_PRESFIC WHERE E_ETATTRAIT <> 1 OR E_DEPOT IS NOT NULL"), "0\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 4);
  env.q("DROP TRIGGER refuse_groupe");
  env.q("DROP TABLE refus_restants");
}

// The database refuses the group's results once, with a row of the group
// ending in error (its destination a folder): that row still ends with its
// own error, not with a warning that its deposit is uncertain, and the
// others are delivered once.
TEST_F(Presfic, LigneEnErreurDuGroupeGardeSonResultatApresUnRefus) {
  env.q("CREATE TABLE refus_restants (n INT) ENGINE=MyISAM");
  env.q("INSERT INTO refus_restants VALUES (1)");
  env.q("CREATE TRIGGER refuse_succes BEFORE INSERT ON S_PRESFIC FOR EACH ROW BEGIN "
        "IF NEW.S_RESULT = 1 AND (SELECT n FROM refus_restants) > 0 THEN UPDATE refus_restants SET n = n - 1; "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'groupe refuse'; END IF; END");
  fs::create_directories(out() / "dossier");
  const std::vector<std::string> noms = {"g0", "dossier", "g2"};
  std::vector<int> e;
  for (const std::string& n : noms) e.push_back(ligne(out().string(), n, "2"));
  EXPECT_EQ(appelle_en_lot([&] { return entree_PRESFIC(env.num()); }, true), -1) << env.err();
  EXPECT_EQ(env.q("SELECT n FROM refus_restants"), "0\n");
  const auto r = resultat(e[1]);
  EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 2), (std::vector<std::string>{"4", "52003"})) << r[2];
  for (const int i : {0, 2}) EXPECT_EQ(resultat(e[i]).at(0), "1") << i;
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESFIC"), "3\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_PRESFIC WHERE E_ETATTRAIT <> 1 OR E_DEPOT IS NOT NULL"), "0\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 3);
  EXPECT_TRUE(fs::is_directory(out() / "dossier"));
  env.q("DROP TRIGGER refuse_succes");
  env.q("DROP TABLE refus_restants");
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
  std::string r = "#{|}";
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
  // A value from outside in E_REPERT never makes a folder nor a way up, nor
  // picks a link that leads out of the folder the configuration wrote
  // before it; the configuration's own directory, with or without its final
  // '/', works, and so does a link the configuration wrote itself.
  fs::create_directories(out() / "sous");
  fs::create_directories(env.dir() / "dehors");
  fs::create_directory_symlink("../dehors", out() / "lien");
  fs::create_directory_symlink(out() / "sous", out() / "lien-sous");
  const std::string o = out().string();
  const struct {
    std::string e_repert;
    const char* cle;  // nullptr: deposited
  } cas[] = {
      {o + "/" + dans_ordre("../.."), "Err_Trt_CheminRefuse"},
      {o + "/" + dans_ordre("sous/x"), "Err_Trt_CheminRefuse"},
      {o + "/sous/../..", "Err_Trt_CheminRefuse"},
      {o + "/" + dans_ordre("lien"), "Err_Trt_LienRefuse"},
      {o + "/" + dans_ordre("lien") + "/", "Err_Trt_LienRefuse"},
      {o + "/li" + dans_ordre("en"), "Err_Trt_LienRefuse"},
      // What a date macro gives from a pattern from outside is outside text.
      {o + "/#{|}#{DATECOUR,lien}", "Err_Trt_LienRefuse"},
      {"#{|}#{DATECOUR,/}" + o.substr(1), "Err_Trt_NomRefuse"},
      {o + "/", nullptr},
      {o + "/sous", nullptr},
      {o + "/" + dans_ordre("sous"), nullptr},
      {o + "/lien-sous/", nullptr},
      {(env.dir() / "out" / "lien").string(), nullptr},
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
    if (c.cle == nullptr) {
      EXPECT_EQ(r[0], "1") << r[2];
      fs::remove(fs::path(c.e_repert) / "f.txt");
      continue;
    }
    EXPECT_EQ(r[0], "4");
    EXPECT_EQ(r[1], "52006");
    // The key's own words, between its first two values.
    const std::string t = texte(c.cle);
    const std::size_t a = t.find("%s") + 2, b = t.find("%s", a);
    EXPECT_NE(r[2].find(t.substr(a, b == std::string::npos ? b : b - a)), std::string::npos) << r[2];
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

// Names whose quoted form would not fit in the deposit's record on its row
// (a folder and a name of backslashes, each as long as it may be, and a
// file of 10 MB): the row ends in error before anything is placed, and the
// engine goes on.
TEST_F(Presfic, NomsTropLongsPourLaNote) {
  const fs::path dossier = out() / (std::string(253 - out().string().size(), '\\') + "x");
  fs::create_directories(dossier);
  const std::string nom(255, '\\');
  const int e = ligne(dossier.string(), nom, "0", {}, env.stocke(std::string(10000000, 'g')));
  const int suivante = ligne(out().string(), "apres.txt", "0");
  ASSERT_EQ(entree_PRESFIC(env.num()), 2) << env.err();
  const auto r = resultat(e);
  EXPECT_EQ(r[1], "52006");
  EXPECT_EQ(r[2].rfind(std::string(texte("Err_Spe_TropLong")).substr(0, 10), 0), 0u) << nom_lisible(r[2]);
  EXPECT_TRUE(fs::is_empty(dossier));
  EXPECT_EQ(resultat(suivante), succes("apres.txt"));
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

namespace {

// A moment of a deposit at which its engine is killed: strace stops it at
// the `fois`-th of the system calls `appels` that touch `chemin` (for a
// rename, strace looks at the old name only), and kills it on entering that
// call, or holds it right after the call and it is killed there.
struct Moment {
  std::string appels;  // strace's trace= list
  std::string chemin;
  bool apres = false;
  int fois = 1;
  // Another call's fault on the way, as strace injects it ("call:error=...").
  std::string panne = "";
};

// The deposit's pattern bytes: 2.5 MiB, so that an append takes several
// writes.
std::string gros_fichier() {
  std::string s(5 << 19, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 4096) % 53);
  return s;
}

// Whether the tracer of process pid is attached.
bool suivi(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(st, l);)
    if (l.rfind("TracerPid:", 0) == 0) return std::atoi(l.c_str() + 10) != 0;
  return false;
}

class PresficArret : public Presfic {
 protected:
  // Runs the pending rows in a forked engine (number num) that dies by
  // SIGKILL: at moment m, or on its own (a command that kills it) without
  // one. With `pendant`, the engine held after the call at moment m is not
  // killed: `pendant` runs, then the engine goes on and ends its run. False
  // when strace could not follow it (nothing ran).
  bool moteur_tue(const Moment* m, int num = 0, const std::function<void()>& pendant = nullptr) {
    if (num == 0) num = env.num();
    env.arrete();
    int pret[2], feu[2];
    if (pipe(pret) != 0 || pipe(feu) != 0) return false;
    const pid_t moteur = fork();
    if (moteur == 0) {
      prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
      close(pret[0]);
      close(feu[1]);
      if (!env.demarre(num)) _exit(10);
      if (horloge) TPS_horloge_fixe(horloge);
      char c = 'p';
      if (write(pret[1], &c, 1) != 1 || read(feu[0], &c, 1) != 1) _exit(11);
      _exit(lance(num) == lignes ? 0 : 12);
    }
    close(pret[1]);
    close(feu[0]);
    char c;
    const bool parti = read(pret[0], &c, 1) == 1;
    close(pret[0]);
    pid_t traceur = -1;
    const std::string trace = (env.dir() / "trace-arret").string();
    fs::remove(trace);
    bool attache = parti;
    if (parti && m) {
      const std::string panne = m->panne.substr(0, m->panne.find(':'));
      // -f: the group's work files are synced by the threads it starts.
      std::vector<std::string> args = {"strace", "-qq", "-f", "-o", trace, "-p", std::to_string(moteur),
                                       "-e", "trace=" + m->appels + (panne.empty() ? "" : "," + panne), "-P", m->chemin,
                                       "-e",
                                       "inject=" + m->appels + ":" + (m->apres ? "delay_exit=60s" : "signal=KILL") +
                                           ":when=" + std::to_string(m->fois)};
      if (!panne.empty()) args.insert(args.end(), {"-e", "inject=" + m->panne});
      traceur = fork();
      if (traceur == 0) {
        // Its complaint about a process killed while held is no news.
        const int nul = open("/dev/null", O_WRONLY);
        if (nul >= 0) dup2(nul, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv("/usr/bin/strace", argv.data());
        _exit(127);
      }
      attache = false;
      for (int i = 0; i < 1000 && !attache; ++i) {
        if (waitpid(traceur, nullptr, WNOHANG) == traceur) {
          traceur = -1;
          break;
        }
        attache = suivi(moteur);
        if (!attache) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (attache && write(feu[1], "x", 1) == 1 && m && m->apres) {
      // Killed once held after the call.
      for (int i = 0; i < 6000; ++i) {
        if (hubtest::read_file(trace).find("(DELAYED)") != std::string::npos ||
            waitpid(moteur, nullptr, WNOHANG) != 0)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (attache && pendant) {
      pendant();
      // Let go by its tracer, it goes on.
      kill(traceur, SIGINT);
      waitpid(traceur, nullptr, 0);
      traceur = -1;
    } else if (!attache || (m && m->apres)) {
      kill(moteur, SIGKILL);
    }
    close(feu[1]);
    // A dead engine is the tracer's to reap first, and strace holding it
    // would wait out its delay: strace goes (a killed engine runs no more).
    if (traceur > 0 && (!m || m->apres)) kill(traceur, SIGINT);
    int statut = 0;
    waitpid(moteur, &statut, 0);
    if (traceur > 0) {
      kill(traceur, SIGINT);
      waitpid(traceur, nullptr, 0);
    }
    if (attache && pendant)
      EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << statut;
    else if (attache)
      EXPECT_TRUE(WIFSIGNALED(statut) && WTERMSIG(statut) == SIGKILL) << statut << hubtest::read_file(trace);
    return attache;
  }

  // The killed engine's instance lock freed.
  void verrou_libre(int num) {
    const std::string libre = "SELECT IS_FREE_LOCK(CONCAT('" + env.nom(num) + "',':',MD5(DATABASE())))";
    for (int i = 0; i < 200 && env.q(libre) != "1\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The killed engine's instance lock freed, engine num runs the pending
  // rows again (one).
  void reprend(int num = 0) {
    if (num == 0) num = env.num();
    verrou_libre(num);
    ASSERT_TRUE(env.demarre(num)) << env.err(num);
    if (horloge) TPS_horloge_fixe(horloge);
    ASSERT_EQ(lance(num), lignes) << env.err(num);
  }

  // One run of the pending rows: within a batch, as the engine makes it,
  // with en_lot.
  int lance(int num) {
    if (!en_lot) return entree_PRESFIC(num);
    ouvre_lot();
    const int n = entree_PRESFIC(num);
    return ferme_lot() == 0 ? n : -1;
  }

  // The engine's clock in the runs above (0: the real one).
  std::int64_t horloge = 0;
  bool en_lot = false;
  int lignes = 1;  // the rows each run handles

  std::string depot(int e) {
    return env.q("SELECT IFNULL(E_DEPOT, 'NULL') FROM E_PRESFIC WHERE E_ID = " + std::to_string(e));
  }
  // No rows, and an empty target directory.
  void vide() {
    env.q("DELETE FROM E_PRESFIC");
    env.q("DELETE FROM S_PRESFIC");
    fs::remove_all(out());
    fs::create_directories(out());
  }
  // Names in out(), the hidden ones too.
  std::set<std::string> noms_out() {
    std::set<std::string> n;
    for (const auto& f : fs::directory_iterator(out())) n.insert(f.path().filename().string());
    return n;
  }
};

// The engine killed at each moment of a deposit, then the row run again
// (by the same engine, or by another one it was given to): the file is
// there once, as it was stored, the row ends delivered, nothing else is
// left in the directory. The names are those of the first run, though the
// date in them has changed meanwhile.
TEST_F(PresficArret, TueEnCoursDeDepotPuisReprisUneFois) {
  const std::string nouveau = gros_fichier();
  const int gros = env.stocke(nouveau);
  const std::string ancien(300000, 'o');
  const std::string renommages = "rename,renameat,renameat2";
  enum Cible { TRAVAIL, DESTINATION };
  const struct {
    std::string quoi, modefct;
    bool existe;
    std::string appels;
    Cible cible;
    bool apres;
    int autre;               // the row given to this engine for the next run (0: the same)
    std::int64_t longueur;   // of the destination once killed (-1: absent)
    bool note;               // the row holds the deposit's record once killed
    std::string panne = "";  // as Moment
  } cas[] = {
      {"before the record", "0", false, "sync_file_range", TRAVAIL, false, 0, -1, false},
      {"recorded, not renamed", "0", false, renommages, TRAVAIL, false, 0, -1, true},
      {"renamed, not committed", "0", false, renommages, TRAVAIL, true, 0, 5 << 19, true},
      {"replaced, not committed", "2", true, renommages, TRAVAIL, true, 0, 5 << 19, true},
      {"recorded, not renamed, other engine", "0", false, renommages, TRAVAIL, false, 2, -1, true},
      {"renamed, not committed, other engine", "0", false, renommages, TRAVAIL, true, 2, 5 << 19, true},
      {"recorded, nothing appended", "1", true, "write", DESTINATION, false, 0, 300000, true},
      {"first part appended", "1", true, "write", DESTINATION, true, 0, 300000 + (1 << 20), true},
      {"appended and synced, not committed", "1", true, "fdatasync,fsync", DESTINATION, true, 0,
       300000 + (5 << 19), true},
      // Where the file system has no rename that refuses to replace, the
      // file takes its name by a second link, then the work name goes.
      {"linked, work name left", "0", false, "link,linkat", TRAVAIL, true, 0, 5 << 19, true, "renameat2:error=EINVAL"},
      {"linked in append mode, work name left", "1", false, "link,linkat", TRAVAIL, true, 0, 5 << 19, true,
       "renameat2:error=EINVAL"},
  };
  int n = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.quoi);
    vide();
    // Named by the first run's date once the deposit was recorded; the
    // record keeps any byte of a name.
    ++n;
    auto nom_du = [&](const char* date) {
      return "F" + std::to_string(n) + " ;'\\\xe9-" + (c.existe ? "existe" : date);
    };
    const std::string nom = nom_du("#{DATECOUR,JJMMAA}");
    const std::string final = nom_du(c.note ? "131224" : "141224");
    const fs::path dest = out() / nom_du("131224");
    if (c.existe) hubtest::write_file(dest, ancien);
    horloge = hubtest::secondes_locales(2024, 12, 13, 23, 59, 0);
    const int e = ligne(out().string(), nom, c.modefct, {}, gros);
    const Moment m{c.appels, c.cible == TRAVAIL ? travail_de(e) : dest.string(), c.apres, 1, c.panne};
    const fs::path livre = out() / final;
    if (!moteur_tue(&m)) GTEST_SKIP() << "strace cannot follow a process here";

    EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESFIC"), "0\n");
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_PRESFIC WHERE E_ID = " + std::to_string(e)), "0\n");
    EXPECT_EQ(depot(e) != "NULL\n", c.note) << depot(e);
    EXPECT_EQ(fs::exists(dest) ? static_cast<std::int64_t>(fs::file_size(dest)) : -1, c.longueur);
    struct stat place {};
    lstat(dest.c_str(), &place);

    horloge = hubtest::secondes_locales(2024, 12, 14, 0, 1, 0);
    if (c.autre) env.q("UPDATE E_PRESFIC SET E_NUMPROC = " + std::to_string(c.autre));
    reprend(c.autre);
    const auto r = resultat(e);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 2), (std::vector<std::string>{"1", "0"})) << r[2];
    EXPECT_EQ(r[4], final);
    EXPECT_EQ(r[6], std::to_string(nouveau.size()));
    EXPECT_EQ(env.q("SELECT COUNT(*), MIN(E_ETATTRAIT) FROM S_PRESFIC JOIN E_PRESFIC USING (E_ID)"), "1\t1\n");
    EXPECT_EQ(depot(e), "NULL\n");
    EXPECT_TRUE(hubtest::read_file(livre) == (c.existe && c.modefct == "1" ? ancien + nouveau : nouveau))
        << hubtest::read_file(livre).size();
    EXPECT_EQ(noms_out(), std::set<std::string>{final});
    // A file found in place is left as it is, never put there again.
    struct stat apres {};
    lstat(livre.c_str(), &apres);
    if (c.apres && c.modefct != "1") EXPECT_EQ(apres.st_ino, place.st_ino);
    env.arrete();
    ASSERT_TRUE(env.demarre()) << env.err();
  }
}

// Within a batch, three rows placed as a group, the engine killed at each
// moment of it (a file's name taken twice in the last case: the second row
// waits for the first's end), then run again: each file is there once, as
// stored, every row ends delivered, no work file stays, and a file found
// in place is left as it is.
TEST_F(PresficArret, GroupeTueEnCoursPuisReprisUneFois) {
  const std::string renommages = "rename,renameat,renameat2";
  const struct {
    std::string quoi, appels;
    int rang;  // whose work file the call touches (-1: the folder)
    bool apres, meme_nom;
    int notes, fins, places;  // once killed: records, rows ended, destinations there
  } cas[] = {
      {"records not committed", "sync_file_range", 2, false, false, 0, 0, 0},
      {"records committed, nothing renamed", renommages, 0, false, false, 3, 0, 0},
      {"the first renamed", renommages, 1, false, false, 3, 0, 1},
      {"renamed, folder synced, not committed", "fsync", -1, true, false, 3, 0, 3},
      {"one name twice, the second renamed", renommages, 1, true, true, 2, 1, 1},
  };
  en_lot = true;
  const std::string contenus[] = {"UN", "DEUX", "TROIS"};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.quoi);
    vide();
    std::vector<int> e;
    std::vector<std::string> noms;
    for (int i = 0; i < 3; ++i) {
      noms.push_back("g" + std::to_string(c.meme_nom && i == 1 ? 0 : i));
      e.push_back(ligne(out().string(), noms.back(), "2", {}, env.stocke(contenus[i])));
    }
    const std::set<std::string> finaux(noms.begin(), noms.end());
    const Moment m{c.appels, c.rang < 0 ? out().string() : travail_de(e[c.rang]), c.apres};
    lignes = 3;
    if (!moteur_tue(&m)) GTEST_SKIP() << "strace cannot follow a process here";
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_PRESFIC WHERE E_DEPOT IS NOT NULL"), std::to_string(c.notes) + "\n");
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRESFIC"), std::to_string(c.fins) + "\n");
    std::map<std::string, ino_t> places;
    for (const std::string& n : finaux) {
      struct stat st {};
      if (lstat((out() / n).c_str(), &st) == 0) places[n] = st.st_ino;
    }
    EXPECT_EQ(places.size(), static_cast<std::size_t>(c.places));

    lignes = 3 - c.fins;
    reprend();
    EXPECT_EQ(env.q("SELECT S_RESULT, S_NUMERR, COUNT(*) FROM S_PRESFIC GROUP BY S_RESULT, S_NUMERR"), "1\t0\t3\n")
        << env.q("SELECT S_LIBELLE FROM S_PRESFIC");
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_PRESFIC WHERE E_ETATTRAIT = 0 OR E_DEPOT IS NOT NULL"), "0\n");
    EXPECT_EQ(noms_out(), finaux);
    // The second row's file replaced the first's in the last case.
    for (int i = c.meme_nom ? 1 : 0; i < 3; ++i) EXPECT_EQ(hubtest::read_file(out() / noms[i]), contenus[i]) << i;
    for (const auto& [n, ino] : places) {
      struct stat st {};
      lstat((out() / n).c_str(), &st);
      EXPECT_EQ(st.st_ino, ino) << n;
    }
    env.arrete();
    ASSERT_TRUE(env.demarre()) << env.err();
  }
}

// A row of a group fails in its middle, once its record is committed: a
// destination appears before its rename (refuse mode), or the rename
// fails. That row ends in error without its work file; the rows before and
// after it are delivered, each once.
TEST_F(PresficArret, GroupeEchoueAuMilieu) {
  en_lot = true;
  for (const bool apparue : {true, false}) {
    SCOPED_TRACE(apparue ? "destination appeared" : "rename failed");
    vide();
    std::vector<int> e;
    for (int i = 0; i < 3; ++i)
      e.push_back(ligne(out().string(), "g" + std::to_string(i), apparue && i == 1 ? "0" : "2", {},
                        env.stocke("C" + std::to_string(i))));
    // Held once the second row's work file is synced, or once it went
    // after its rename failed; then it goes on.
    Moment m{apparue ? "fdatasync" : "unlink,unlinkat", travail_de(e[1]), true};
    if (!apparue) m.panne = "renameat2:error=EIO";
    lignes = 3;
    if (!moteur_tue(&m, 0, [&] {
          if (apparue) hubtest::write_file(out() / "g1", "AUTRE");
        }))
      GTEST_SKIP() << "strace cannot follow a process here";
    // Its session may outlive it by a moment on a busy server.
    verrou_libre(env.num());
    ASSERT_TRUE(env.demarre()) << env.err();
    for (const int i : {0, 2}) {
      const auto r = resultat(e[i]);
      EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 2), (std::vector<std::string>{"1", "0"})) << r[2];
      EXPECT_EQ(hubtest::read_file(out() / ("g" + std::to_string(i))), "C" + std::to_string(i));
    }
    const auto r = resultat(e[1]);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 2),
              (std::vector<std::string>{"4", apparue ? "52001" : "52003"}))
        << r[2];
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_PRESFIC WHERE E_ETATTRAIT <> 1 OR E_DEPOT IS NOT NULL"), "0\n");
    EXPECT_EQ(noms_out(), apparue ? (std::set<std::string>{"g0", "g1", "g2"}) : (std::set<std::string>{"g0", "g2"}));
    if (apparue) EXPECT_EQ(hubtest::read_file(out() / "g1"), "AUTRE");
  }
}

// Killed after recording its deposit, then killed again as its next run
// writes the work file anew: the run after still finds the work file, so
// that nothing was placed, and deposits once.
TEST_F(PresficArret, TueDeuxFoisAvantDePlacer) {
  const std::string nouveau = gros_fichier();
  const fs::path dest = out() / "deux-fois.dat";
  const int e = ligne(out().string(), "deux-fois.dat", "0", {}, env.stocke(nouveau));
  const Moment enregistre{"rename,renameat,renameat2", travail_de(e), false};
  if (!moteur_tue(&enregistre)) GTEST_SKIP() << "strace cannot follow a process here";
  verrou_libre(env.num());
  const Moment reecrit{"openat", travail_de(e), false};
  if (!moteur_tue(&reecrit)) GTEST_SKIP() << "strace cannot follow a process here";
  ASSERT_NE(depot(e), "NULL\n");
  reprend();
  EXPECT_EQ(resultat(e)[1], "0") << resultat(e)[2];
  EXPECT_TRUE(hubtest::read_file(dest) == nouveau);
  EXPECT_EQ(noms_out(), std::set<std::string>{"deux-fois.dat"});
}

// Killed with its work file written (before or after its record), then a
// file of its name arrives: the next run ends with "existe déjà" and its
// work file (a full copy) does not stay.
TEST_F(PresficArret, FichierArriveApresLArretSansCopieRestante) {
  const struct {
    std::string quoi, appels;
    bool note;  // the row holds the deposit's record once killed
  } cas[] = {
      {"before the record", "sync_file_range", false},
      {"recorded, not renamed", "rename,renameat,renameat2", true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.quoi);
    vide();
    const int e = ligne(out().string(), "arrive.txt", "0");
    const Moment m{c.appels, travail_de(e), false};
    if (!moteur_tue(&m)) GTEST_SKIP() << "strace cannot follow a process here";
    EXPECT_TRUE(fs::exists(travail_de(e)));
    EXPECT_EQ(depot(e) != "NULL\n", c.note) << depot(e);
    hubtest::write_file(out() / "arrive.txt", "AUTRE-");
    reprend();
    EXPECT_EQ(resultat(e)[1], "52001") << resultat(e)[2];
    EXPECT_EQ(hubtest::read_file(out() / "arrive.txt"), "AUTRE-");
    EXPECT_EQ(noms_out(), std::set<std::string>{"arrive.txt"});
    env.arrete();
    ASSERT_TRUE(env.demarre()) << env.err();
  }
}

// Killed once its deposit was recorded in a folder a partner's value
// named; the folder is then swapped for a link out of the one the
// configuration wrote: the next run ends in error and writes nothing
// there. Left as it was, the next run deposits.
TEST_F(PresficArret, RepriseDansUnDossierDevenuLien) {
  const fs::path dehors = env.dir() / "dehors";
  for (const bool lien : {false, true}) {
    SCOPED_TRACE(lien);
    env.q("DELETE FROM E_PRESFIC");
    fs::remove_all(out());
    fs::remove_all(dehors);
    fs::create_directories(out() / "sous");
    fs::create_directories(dehors);
    const int e = ligne(out().string() + "/" + dans_ordre("sous"), "f.txt", "0");
    const std::string travail = (out() / "sous" / (".presfic-" + std::to_string(e) + ".tmp")).string();
    const Moment enregistre{"rename,renameat,renameat2", travail, false};
    if (!moteur_tue(&enregistre)) GTEST_SKIP() << "strace cannot follow a process here";
    ASSERT_NE(depot(e), "NULL\n");
    if (lien) {
      fs::rename(out() / "sous", dehors / "sous");
      fs::create_directory_symlink("../dehors/sous", out() / "sous");
    }
    reprend();
    const auto r = resultat(e);
    if (!lien) {
      EXPECT_EQ(r[0], "1") << r[2];
      EXPECT_EQ(hubtest::read_file(out() / "sous" / "f.txt"), "NOUVEAU");
      continue;
    }
    EXPECT_EQ(r[0], "4");
    EXPECT_EQ(r[1], "52006");
    EXPECT_FALSE(fs::exists(dehors / "sous" / "f.txt"));
    EXPECT_EQ(depot(e), "NULL\n");
  }
}

// Killed after placing the file, the row finds it no longer as deposited
// (taken, replaced or added to since): it cannot tell what happened, so it
// ends with a warning (an alert follows) and deposits nothing again.
TEST_F(PresficArret, RepriseIncertaineAvertitSansRefaire) {
  const std::string ancien = "ANCIEN-";
  const struct {
    std::string quoi, modefct;
    bool existe;
    std::string appels;
    std::function<void(const fs::path&)> entre_temps;
    std::string contenu;  // of the destination at the end (absent: "-")
  } cas[] = {
      {"renamed, then taken", "0", false, "rename,renameat,renameat2", [](const fs::path& d) { fs::remove(d); },
       "-"},
      {"replaced, then replaced again", "2", true, "rename,renameat,renameat2",
       [](const fs::path& d) {
         hubtest::write_file(d.string() + ".app", "AUTRE");
         fs::rename(d.string() + ".app", d);
       },
       "AUTRE"},
      {"appended, then added to", "1", true, "fdatasync,fsync",
       [](const fs::path& d) { std::ofstream(d, std::ios::app) << "APP"; }, ancien + "NOUVEAU" + "APP"},
      // Its reader took what was appended and emptied the file back to its
      // length before: nothing tells this from an append never made.
      {"appended, then taken back by its reader", "1", true, "fdatasync,fsync",
       [&](const fs::path& d) { fs::resize_file(d, ancien.size()); }, ancien},
  };
  int n = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.quoi);
    const fs::path dest = out() / ("incertain" + std::to_string(++n));
    if (c.existe) hubtest::write_file(dest, ancien);
    const int e = ligne(out().string(), dest.filename().string(), c.modefct);
    const Moment m{c.appels, c.modefct == "1" ? dest.string() : travail_de(e), true};
    if (!moteur_tue(&m)) GTEST_SKIP() << "strace cannot follow a process here";
    c.entre_temps(dest);
    reprend();
    const auto r = resultat(e);
    const std::string libelle = formate_texte(texte("Err_Trt_DepotIncertain"), {dest.string()});
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 3), (std::vector<std::string>{"3", "52007", libelle}));
    EXPECT_EQ(fs::exists(dest) ? hubtest::read_file(dest) : "-", c.contenu);
    EXPECT_EQ(depot(e), "NULL\n");
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_PRESFIC WHERE E_ID = " + std::to_string(e)), "1\n");
  }
  EXPECT_EQ(noms_out(), (std::set<std::string>{"incertain2", "incertain3", "incertain4"}));
}

// The command after the deposit runs once: an engine killed before it
// started runs it at the next run, on the file found in place; one killed
// while it ran (here by the command itself) does not run it again and ends
// with a warning.
TEST_F(PresficArret, CommandeLanceeUneFois) {
  const fs::path journal = env.dir() / "journal";
  const struct {
    std::string quoi, cmd;
    bool par_strace;
    std::vector<std::string> attendu;  // S_RESULT, S_NUMERR
    std::string lignes;                 // of the command's journal
  } cas[] = {
      {"renamed, command not started", "echo x >> " + journal.string(), true, {"1", "0"}, "x\n"},
      // The command's parent is its guardian, whose parent is the engine.
      {"killed while the command ran", "echo x >> " + journal.string() + "; kill -9 $(cut -d' ' -f4 /proc/$PPID/stat)",
       false, {"3", "52007"}, "x\n"},
  };
  int n = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.quoi);
    fs::remove(journal);
    const fs::path dest = out() / ("cmd" + std::to_string(++n));
    const int e = ligne(out().string(), dest.filename().string(), "0", {{"E_CMD", lit(c.cmd)}, {"E_MODE", "'1'"}});
    const Moment m{"rename,renameat,renameat2", travail_de(e), true};
    if (!moteur_tue(c.par_strace ? &m : nullptr)) GTEST_SKIP() << "strace cannot follow a process here";
    reprend();
    const auto r = resultat(e);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 2), c.attendu) << r[2];
    if (c.attendu[0] == "3") EXPECT_EQ(r[2], formate_texte(texte("Err_Trt_CommandeIncertaine"), {dest.string()}));
    EXPECT_EQ(hubtest::read_file(journal), c.lignes);
    EXPECT_EQ(hubtest::read_file(dest), "NOUVEAU");
    EXPECT_EQ(depot(e), "NULL\n");
  }
}

// A destination that appears while the work file goes to disk gets the
// row's mode: refused, appended to (recorded as an append first) or
// replaced; the row's record goes with its end, no work file stays.
TEST_F(PresficArret, DestinationApparueEntreTemps) {
  const struct {
    std::string modefct;
    std::vector<std::string> attendu;  // S_RESULT, S_NUMERR
    std::string contenu;
  } cas[] = {
      {"0", {"4", "52001"}, "AUTRE-"},
      {"1", {"1", "0"}, "AUTRE-NOUVEAU"},
      {"2", {"1", "0"}, "NOUVEAU"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.modefct);
    const fs::path dest = out() / ("apparu" + c.modefct);
    const int e = ligne(out().string(), dest.filename().string(), c.modefct);
    const Moment m{"fdatasync", travail_de(e), true};
    if (!moteur_tue(&m, 0, [&] { hubtest::write_file(dest, "AUTRE-"); })) GTEST_SKIP() << "strace cannot follow";
    ASSERT_TRUE(env.demarre()) << env.err();
    const auto r = resultat(e);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 2), c.attendu) << r[2];
    EXPECT_EQ(hubtest::read_file(dest), c.contenu);
    EXPECT_EQ(depot(e), "NULL\n");
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_PRESFIC WHERE E_ID = " + std::to_string(e)), "1\n");
  }
  EXPECT_EQ(noms_out(), (std::set<std::string>{"apparu0", "apparu1", "apparu2"}));
}

// Killed after placing its file and before syncing it (its name, or its
// appended data), the engine could not have said it was delivered: the
// next run that finds it in place syncs it before committing the row.
TEST_F(PresficArret, RepriseSynchroniseAvantLeCommit) {
  const std::string ancien(300000, 'o');
  const struct {
    std::string modefct;
    bool existe;
    std::string appel;  // the sync cut short, then looked for
  } cas[] = {{"0", false, "fsync"}, {"1", true, "fdatasync"}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.modefct);
    const fs::path dest = out() / ("synchro" + c.modefct);
    if (c.existe) hubtest::write_file(dest, ancien);
    const int e = ligne(out().string(), dest.filename().string(), c.modefct, {}, env.stocke(gros_fichier()));
    // The directory's sync after a rename, the file's after an append.
    const Moment m{c.appel, c.existe ? dest.string() : out().string(), false};
    if (!moteur_tue(&m)) GTEST_SKIP() << "strace cannot follow a process here";
    verrou_libre(env.num());
    ASSERT_TRUE(env.demarre()) << env.err();
    const auto lignes = hubtest::sous_strace(env.dir() / "strace-reprise", "openat,fsync,fdatasync,sendto,write",
                                             [&] { ASSERT_EQ(entree_PRESFIC(env.num()), 1); });
    if (lignes.empty()) GTEST_SKIP() << "strace cannot follow this process here";
    EXPECT_EQ(resultat(e)[1], "0") << resultat(e)[2];
    const std::string cible = c.existe ? dest.string() : out().string();
    std::string fd;
    bool synchro = false, commit = false;
    for (const std::string& l : lignes) {
      if (l.rfind("openat(", 0) == 0 && l.find('"' + cible + '"') != std::string::npos)
        fd = l.substr(l.rfind("= ") + 2);
      if (!commit && !fd.empty() && l.rfind(c.appel + "(" + fd + ")", 0) == 0) synchro = true;
      if (l.find("COMMIT") != std::string::npos) {
        EXPECT_TRUE(synchro) << "committed before the sync";
        commit = true;
      }
    }
    EXPECT_TRUE(commit);
  }
}

// An append to a file past 4 GiB (sparse here) cut after its first part:
// the next run takes that part back at the file's exact length before, then
// appends the whole file once.
TEST_F(PresficArret, AjoutCoupeAuDelaDe4Gio) {
  const std::string nouveau = gros_fichier();
  const fs::path dest = out() / "gros.dat";
  const std::uintmax_t avant = (std::uintmax_t{4} << 30) + 300001;
  { std::ofstream(dest) << "DEBUT"; }
  fs::resize_file(dest, avant);
  const int e = ligne(out().string(), "gros.dat", "1", {}, env.stocke(nouveau));
  const Moment m{"write", dest.string(), true};
  if (!moteur_tue(&m)) GTEST_SKIP() << "strace cannot follow a process here";
  ASSERT_EQ(fs::file_size(dest), avant + (1 << 20));
  reprend();
  EXPECT_EQ(resultat(e)[1], "0") << resultat(e)[2];
  ASSERT_EQ(fs::file_size(dest), avant + nouveau.size());
  std::ifstream f(dest, std::ios::binary);
  std::string fin(nouveau.size() + 1, '\0');
  f.seekg(static_cast<std::streamoff>(avant - 1));
  f.read(fin.data(), static_cast<std::streamsize>(fin.size()));
  EXPECT_TRUE(fin == std::string(1, '\0') + nouveau);
}

// The file found in place is cut short by its reader (at a page's end,
// its bytes until there as deposited) while the next run compares it with
// the stored file: the run sees what is there, ends with a warning, and
// goes on.
TEST_F(PresficArret, FichierCoupePendantLaComparaison) {
  const fs::path dest = out() / "lu-pendant.dat";
  const int e = ligne(out().string(), "lu-pendant.dat", "0", {}, env.stocke(gros_fichier()));
  const Moment place{"rename,renameat,renameat2", travail_de(e), true};
  if (!moteur_tue(&place)) GTEST_SKIP() << "strace cannot follow a process here";
  ASSERT_EQ(fs::file_size(dest), 5u << 19);
  verrou_libre(env.num());
  // Held once the copy it compares with is open for reading.
  const std::string copie = travail_de(e).substr(0, travail_de(e).size() - 4) + ".cmp";
  const Moment comparaison{"openat", copie, true, 2};
  if (!moteur_tue(&comparaison, 0, [&] { fs::resize_file(dest, 1 << 20); })) GTEST_SKIP() << "strace cannot follow";
  ASSERT_TRUE(env.demarre()) << env.err();
  const auto r = resultat(e);
  EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 3),
            (std::vector<std::string>{"3", "52007", formate_texte(texte("Err_Trt_DepotIncertain"), {dest.string()})}));
  EXPECT_EQ(noms_out(), std::set<std::string>{"lu-pendant.dat"});
}

// Two engines append to one file at once: the second waits for the first,
// which fails once it has written part of its file (it may not write past
// a size, as a full disk stops it) and takes its part back: the second's
// file is appended whole after it, never cut away nor cut into.
TEST_F(PresficArret, AjoutsConcurrentsSurUnFichier) {
  const std::string ancien(3 << 20, 'o');
  const fs::path dest = out() / "commun.dat";
  hubtest::write_file(dest, ancien);
  const int premier = ligne(out().string(), "commun.dat", "1", {}, env.stocke(gros_fichier()));
  const int second = ligne(out().string(), "commun.dat", "1");
  env.q("UPDATE E_PRESFIC SET E_NUMPROC = 2 WHERE E_ID = " + std::to_string(second));
  struct rlimit ancienne {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &ancienne), 0);
  struct rlimit limite = ancienne;
  limite.rlim_cur = ancien.size() + (1 << 20) + 100;
  auto signal_avant = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limite), 0);
  pid_t autre = -1;
  // The first held after its first write; the second starts meanwhile.
  const Moment m{"write", dest.string(), true};
  const bool suivi = moteur_tue(&m, 0, [&] {
    setrlimit(RLIMIT_FSIZE, &ancienne);
    autre = fork();
    if (autre == 0) _exit(env.demarre(2) && entree_PRESFIC(2) == 1 ? 0 : 12);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  setrlimit(RLIMIT_FSIZE, &ancienne);
  signal(SIGXFSZ, signal_avant);
  int statut = -1;
  if (autre > 0) waitpid(autre, &statut, 0);
  if (!suivi) GTEST_SKIP() << "strace cannot follow a process here";
  EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << statut;
  ASSERT_TRUE(env.demarre()) << env.err();
  EXPECT_EQ(resultat(premier)[1], "52003") << resultat(premier)[2];
  EXPECT_EQ(resultat(second), succes("commun.dat"));
  EXPECT_TRUE(hubtest::read_file(dest) == ancien + "NOUVEAU") << fs::file_size(dest);
  EXPECT_EQ(noms_out(), std::set<std::string>{"commun.dat"});
}

// An append that fails (here the process may not write past 524,288 bytes,
// as a full disk stops it) takes back what it wrote: the existing file is
// as it was, the row ends in error.
TEST_F(Presfic, AjoutEchoueRetireSaPartie) {
  const std::string ancien(300000, 'o');
  const fs::path dest = out() / "ajout.dat";
  hubtest::write_file(dest, ancien);
  const int nouveau = env.stocke(std::string(400000, 'n'));
  const int e = ligne(out().string(), "ajout.dat", "1", {}, nouveau);
  struct rlimit ancienne {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &ancienne), 0);
  auto signal_avant = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limite = ancienne;
  limite.rlim_cur = 524288;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limite), 0);
  const int rc = entree_PRESFIC(env.num());
  setrlimit(RLIMIT_FSIZE, &ancienne);
  signal(SIGXFSZ, signal_avant);
  ASSERT_EQ(rc, 1) << env.err();
  const std::string libelle = formate_texte(texte("Err_Trt_EcritureFichier"), {dest.string()}) + " :" + dest.string();
  EXPECT_EQ(resultat(e), (std::vector<std::string>{"4", "52003", coupe(libelle, TAILLE_S_LIBELLE),
                                                   std::to_string(nouveau), "ajout.dat", "NULL", "NULL"}));
  EXPECT_EQ(fs::file_size(dest), ancien.size());
  EXPECT_TRUE(hubtest::read_file(dest) == ancien);
  EXPECT_EQ(env.q("SELECT IFNULL(E_DEPOT, 'NULL') FROM E_PRESFIC WHERE E_ID = " + std::to_string(e)), "NULL\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 1);
}

}  // namespace
