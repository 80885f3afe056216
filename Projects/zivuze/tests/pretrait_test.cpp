// Pre-processing and identification against the private MariaDB server,
// with a rule file in RepBin and scripts run by the embedded interpreter.
#include "pretrait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "horodate.h"
#include "moteur_env.h"
#include "repertoires_env.h"
#include "travail.h"

namespace fs = std::filesystem;
using reptest::EnvRep;
using reptest::lit;
using reptest::texte;

namespace {

// Rules of the identification tests. MSG0 and MSG1 both match an interchange
// that holds ORDERS; macros 2 to 4 show the order of macro replacement.
const char* const REGLES =
    "[MACRO]\r\n"
    "NOM0=%UNB%\r\n"
    "VAL0=UNB\\+UNOA:[0-9]\\+\r\n"
    "NOM1=%EMET%\r\n"
    "VAL1=(?P<EMET>[A-Z0-9]+)\r\n"
    "NOM2=%B%\r\n"
    "VAL2=b%C%b\r\n"
    "NOM3=%C%\r\n"
    "VAL3=c\r\n"
    "NOM4=%A%\r\n"
    "VAL4=[%B%]\r\n"
    "[MSG0]\r\n"
    "ACTIF=1\r\nNORME=EDIFACT\r\nMESSAGE=INVOIC\r\nVERSION=D96A\r\nEMET=DEFAUT\r\n"
    "REG0=%UNB%%EMET%\r\n"
    "REG1=\\+(?P<DEST>[A-Z0-9]*)\r\n"
    "[MSG1]\r\n"
    "ACTIF=1\r\nNORME=EDIFACT\r\nMESSAGE=ORDERS\r\nREG0=UNH\\+1\\+ORDERS\r\n"
    "[MSG2]\r\n"
    "ACTIF=0\r\nNORME=INACTIF\r\nMESSAGE=X\r\nREG0=ZZZ\r\n"
    "[MSG3]\r\n"
    "ACTIF=1\r\nNORME=XMLN\r\nMESSAGE=FACTURE\r\nREG0=<Facture(?P<NORME>[A-Z]*)>\r\n"
    "[MSG5]\r\n"
    "ACTIF=1\r\nNORME=TARD\r\nMESSAGE=LOIN\r\nREG0=MARQUE-TARDIVE\r\n"
    "[MSG7]\r\n"
    "ACTIF=1\r\nMESSAGE=M\r\nREG0=SANSNORME\r\n"
    "[MSG8]\r\n"
    "ACTIF=1\r\nNORME=N\r\nREG0=SANSMESSAGE\r\n"
    "[MSG9]\r\n"
    "ACTIF=1\r\nNORME=CHAINE\r\nMESSAGE=MACROS\r\nREG0=%A%-%B%\r\n";

std::string regles() {
  return std::string(REGLES) +
         "[MSG10]\r\nACTIF=1\r\nNORME=NORME-BIEN-TROP-LONGUE\r\nMESSAGE=LONG\r\nEMET=" + std::string(60, 'E') +
         "\r\nREG0=LONGUEURS\r\n"
         "[MSG11]\r\nACTIF=1x\r\nNORME=RETOUR\r\nMESSAGE=ARRIERE\r\nREG0=(a+)+$\r\n";
}

struct Ligne {
  std::string result, numerr, libelle, norme, message, version, emet, dest, fic_id, md5;
  bool operator==(const Ligne&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Ligne& l) {
  return o << l.result << "|" << l.numerr << "|" << l.libelle << "|" << l.norme << "|" << l.message << "|"
           << l.version << "|" << l.emet << "|" << l.dest << "|" << l.fic_id << "|" << l.md5;
}

class Pretrait : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.demarre()) << env.err();
    hubtest::write_file(env.bin() / "pretrait.cnf", regles());
  }
  void TearDown() override { TPS_horloge_reelle(); }

  int ligne(int fic, int delai = 0, const std::string& cmd = "", const std::string& ficin = "",
            const std::string& ficout = "", const std::string& ficres = "", int afx = 1) {
    return env.entree("E_PRETRAIT", {{"E_DELAI", std::to_string(delai)}, {"E_CMD", lit(cmd)},
                                     {"E_FICIN", lit(ficin)}, {"E_FICOUT", lit(ficout)}, {"E_FICRES", lit(ficres)}},
                      fic, afx);
  }
  Ligne resultat(int e) {
    auto r = env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE, S_NORME, S_MESSAGE, S_VERSION, S_EMET, S_DEST,"
                       " IFNULL(S.FIC_ID, 'NULL'), IFNULL(E.FIC_MD5, 'NULL') FROM S_PRETRAIT S, E_PRETRAIT E"
                       " WHERE S.E_ID = E.E_ID AND E.E_ID = " + std::to_string(e));
    r.resize(10);
    return {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9]};
  }
  // Identifies one content; returns its result row.
  Ligne identifie(const std::string& contenu, int delai = 0, int afx = 1) {
    const int e = ligne(env.stocke(contenu), delai, "", "", "", "", afx);
    EXPECT_EQ(entree_PRETRAIT(env.num()), 1) << env.err();
    return resultat(e);
  }
  std::string md5(const std::string& contenu) {
    return env.q("SELECT MD5(" + lit(contenu) + ")").substr(0, 32);
  }

  EnvRep env;
};

TEST_F(Pretrait, IdentificationParRegles) {
  const std::string ok = texte("Msg_Trt_TypeMessage");
  const std::string norme = texte("Err_Trt_Norme");
  const std::string loin = std::string(2986, '.') + "MARQUE-TARDIVE";  // ends at byte 3000
  const struct {
    std::string contenu;
    Ligne attendu;  // fic_id and md5 filled below
  } cas[] = {
      // Named groups give EMET and DEST, the rule's keys the rest.
      {"UNB+UNOA:3+SENDER1+RECV1'UNH+1+INVOIC'", {"1", "0", ok, "EDIFACT", "INVOIC", "D96A", "SENDER1", "RECV1", "", ""}},
      // Both MSG0 and MSG1 match: the lower section wins.
      {"UNB+UNOA:1+S+R'UNH+1+ORDERS'", {"1", "0", ok, "EDIFACT", "INVOIC", "D96A", "S", "R", "", ""}},
      {"xx UNH+1+ORDERS", {"1", "0", ok, "EDIFACT", "ORDERS", "", "", "", "", ""}},
      // NORME group that captures nothing: the rule's key; one that does: its text.
      {"<Facture>", {"1", "0", ok, "XMLN", "FACTURE", "", "", "", "", ""}},
      {"<FactureUBL>", {"1", "0", ok, "UBL", "FACTURE", "", "", "", "", ""}},
      // Inactive rule, no rule at all.
      {"ZZZ", {"4", "51010", norme, "", "", "", "", "", "", ""}},
      // Only the first 3000 bytes count.
      {loin, {"1", "0", ok, "TARD", "LOIN", "", "", "", "", ""}},
      {"." + loin, {"4", "51010", norme, "", "", "", "", "", "", ""}},
      {"SANSNORME", {"4", "51010", norme, "", "M", "", "", "", "", ""}},
      {"SANSMESSAGE", {"4", "51020", texte("Err_Trt_Message"), "N", "", "", "", "", "", ""}},
      // %A% is replaced last: the %B% its value brings stays as it is.
      {"B-bcb", {"1", "0", ok, "CHAINE", "MACROS", "", "", "", "", ""}},
      {"b-bcb", {"4", "51010", norme, "", "", "", "", "", "", ""}},
      // Values wider than their columns are cut.
      {"LONGUEURS", {"1", "0", ok, "NORME-BIEN-TROP-LONG", "LONG", "", std::string(50, 'E'), "", "", ""}},
      {"", {"2", "0", texte("Err_Trt_FichierVide"), "", "", "", "", "", "", ""}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.contenu.substr(0, 40));
    Ligne a = c.attendu;
    const Ligne r = identifie(c.contenu);
    a.fic_id = r.fic_id;
    a.md5 = md5(c.contenu);
    EXPECT_EQ(r, a);
  }
  // Kept from call to call while the rule file stays the same; the next
  // test sees a changed file at once.
  EXPECT_GT(nb_regles_pretrait(), 0);
}

// The digest goes on every row of the file; only the row run is marked
// done (another engine's row of the same file stays pending).
TEST_F(Pretrait, EmpreinteSurLesLignesDuFichierSeuleLaLigneTraitee) {
  const int fic = env.stocke("UNB+UNOA:3+S+R'UNH+1+INVOIC'");
  const int autre = env.entree("E_PRETRAIT", {}, fic, 1, env.num() + 1);
  const int e = ligne(fic);
  ASSERT_EQ(entree_PRETRAIT(env.num()), 1) << env.err();
  const std::string md5 = this->md5("UNB+UNOA:3+S+R'UNH+1+INVOIC'");
  EXPECT_EQ(resultat(e).md5, md5);
  const auto etat = [&](int id) {
    return env.q("SELECT E_ETATTRAIT, E_DATETRAIT IS NOT NULL, FIC_MD5 FROM E_PRETRAIT WHERE E_ID = " +
                 std::to_string(id));
  };
  EXPECT_EQ(etat(e), "1\t1\t" + md5 + "\n");
  EXPECT_EQ(etat(autre), "0\t0\t" + md5 + "\n");
}

// Within a batch the digests and done marks of its rows go by one UPDATE
// at its commit, with the same rows and values as row by row.
TEST_F(Pretrait, EmpreintesDUnLotEnUneRequete) {
  const std::string a = "UNB+UNOA:3+S+R'UNH+1+INVOIC'", b = "UNB+UNOA:3+T+U'UNH+2+ORDERS'";
  const int fa = env.stocke(a), fb = env.stocke(b);
  const int autre = env.entree("E_PRETRAIT", {}, fa, 1, env.num() + 1);
  const std::vector<int> e = {ligne(fa), ligne(fb), ligne(fa)};
  // The program's own updates (the test's client sessions make none, but a
  // server's global count is read without the sessions just ended).
  const auto mises_a_jour = [] { return hubtest::statut_session("Com_update"); };
  const long avant = mises_a_jour();
  ouvre_lot();
  ASSERT_EQ(entree_PRETRAIT(env.num()), 3) << env.err();
  EXPECT_EQ(ferme_lot(), 0);
  EXPECT_EQ(mises_a_jour() - avant, 1);
  const auto etat = [&](int id) {
    return env.q("SELECT E_ETATTRAIT, E_DATETRAIT IS NOT NULL, FIC_MD5 FROM E_PRETRAIT WHERE E_ID = " +
                 std::to_string(id));
  };
  EXPECT_EQ(etat(e[0]), "1\t1\t" + md5(a) + "\n");
  EXPECT_EQ(etat(e[1]), "1\t1\t" + md5(b) + "\n");
  EXPECT_EQ(etat(e[2]), "1\t1\t" + md5(a) + "\n");
  EXPECT_EQ(etat(autre), "0\t0\t" + md5(a) + "\n");
  for (const int id : e) EXPECT_EQ(resultat(id).result, "1") << id;
}

TEST_F(Pretrait, RegleEnEchecEtFichierDeRegles) {
  // A match that fails other than by a mismatch ends that row alone.
  const Ligne r = identifie(std::string(2500, 'a') + "b");
  EXPECT_EQ(r.numerr, "51021");
  EXPECT_EQ(r.libelle, formate_texte(texte("Err_Trt_Expression"), {"MSG11"}));

  hubtest::write_file(env.bin() / "pretrait.cnf", "[MSG0]\r\nACTIF=0\r\nREG0=x\r\n");
  EXPECT_EQ(identifie("x").numerr, "51022");
  EXPECT_EQ(resultat(ligne(0)).numerr, "");  // not handled yet
  ASSERT_EQ(entree_PRETRAIT(env.num()), 1);

  // A bad expression, or a piece longer than its key allows: each row that
  // needs the rules ends with an error naming the rule, logged too, and the
  // engine goes on.
  const struct {
    std::string fichier, trace;
  } mauvais[] = {
      {"[MSG0]\r\nACTIF=1\r\nNORME=N\r\nMESSAGE=M\r\nREG0=ok\r\n[MSG4]\r\nACTIF=1\r\nREG0=([non ferme\r\n", "[MSG4] REG"},
      {"[MSG6]\r\nACTIF=1\r\nREG3=" + std::string(256, 'a') + "\r\n", "[MSG6] REG3"},
      {"[MACRO]\r\nNOM0=%X%\r\nVAL0=" + std::string(521, 'v') + "\r\n[MSG0]\r\nACTIF=1\r\nREG0=x\r\n", "[MACRO] VAL0"},
  };
  for (const auto& m : mauvais) {
    SCOPED_TRACE(m.trace);
    hubtest::write_file(env.bin() / "pretrait.cnf", m.fichier);
    const int e = ligne(env.stocke("ok"));
    const int suivante = ligne(env.stocke("ok"));
    EXPECT_EQ(entree_PRETRAIT(env.num()), 2);
    EXPECT_NE(env.err().find(m.trace), std::string::npos) << env.err();
    for (int r : {e, suivante}) {
      EXPECT_EQ(resultat(r).result, "4");
      EXPECT_EQ(resultat(r).numerr, "51021");
      EXPECT_EQ(resultat(r).libelle, formate_texte(texte("Err_Trt_Expression"), {m.trace}));
    }
  }
  // At the limits themselves the rules load.
  hubtest::write_file(env.bin() / "pretrait.cnf",
                      "[MACRO]\r\nNOM0=%X%\r\nVAL0=" + std::string(520, 'v') +
                          "\r\n[MSG0]\r\nACTIF=1\r\nNORME=N\r\nMESSAGE=M\r\nREG0=" + std::string(255, 'a') +
                          "\r\nREG1=%X%\r\n");
  EXPECT_EQ(identifie(std::string(255, 'a') + std::string(520, 'v')).result, "1");
}

TEST_F(Pretrait, SortieSansScriptTelleQuelle) {
  // Without a script the output file is named by the text as it is, less
  // the marks the orchestrator writes before a value from outside.
  const std::string sortie = (env.tmp() / "sortie #{DATECOUR}.txt").string();
  hubtest::write_file(sortie, "<Facture>");
  const int fic = env.stocke("<Facture>");
  const int e = ligne(fic, 0, "", "", (env.tmp() / "sortie #{|}#{DATECOUR}.txt").string());
  ASSERT_EQ(entree_PRETRAIT(env.num()), 1) << env.err();
  const Ligne r = resultat(e);
  EXPECT_EQ(r.result, "1") << r.libelle;
  EXPECT_NE(r.fic_id, std::to_string(fic));
  EXPECT_NE(r.fic_id, "NULL");
}

// Within a batch the result rows are kept back until its commit: a second
// copy of a content in the same batch is still found as a passage.
TEST_F(Pretrait, DoublonDansLeMemeLot) {
  const std::string contenu = "UNB+UNOA:3+A+B'";
  const int e1 = ligne(env.stocke(contenu), 1);
  const int e2 = ligne(env.stocke(contenu), 1);
  ouvre_lot();
  EXPECT_EQ(entree_PRETRAIT(env.num()), 2) << env.err();
  EXPECT_EQ(ferme_lot(), 0);
  EXPECT_EQ(resultat(e1).result, "1");
  EXPECT_EQ(resultat(e2).result, "3");
  EXPECT_EQ(resultat(e2).numerr, "10800");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_PRETRAIT WHERE E_ETATTRAIT = 1"), "2\n");
}

// A row of a batch whose result the database refuses, after rows whose
// script lines ran: those lines are not run again for its failure.
TEST_F(Pretrait, ScriptsDesLignesPrecedentesPasRelancesParUnEchec) {
  const fs::path journal = env.tmp() / "journal.txt";
  hubtest::write_file(fs::path(rep_bib_moteur()) / "journal.py",
                      "import sys\n"
                      "donnees = open(sys.argv[0], 'rb').read()\n"
                      "open(sys.argv[2], 'ab').write(donnees + b'\\n')\n"
                      "with open(sys.argv[1], 'w') as f:\n"
                      "    f.write('[pretrait]\\ncod_err=0\\nnorme=SCR\\nmessage=%s\\n' % donnees.decode())\n");
  env.q("CREATE TRIGGER REFUSE_NON BEFORE INSERT ON S_PRETRAIT FOR EACH ROW "
        "IF NEW.S_MESSAGE = 'NON' THEN SIGNAL SQLSTATE '45000'; END IF");
  struct Retire {
    EnvRep& env;
    ~Retire() { env.q("DROP TRIGGER IF EXISTS REFUSE_NON"); }
  } retire{env};
  const std::string cmd = "#{SCRIPT,PYTHON,journal.py} \"#{FICIN}\" #{FICRES} " + journal.string();
  const std::string res = (env.tmp() / "res.ini").string();
  std::vector<int> e;
  for (const char* c : {"UN", "DEUX", "NON"}) e.push_back(ligne(env.stocke(c), 0, cmd, "", "", res));
  appelle_en_lot([&] { return entree_PRETRAIT(env.num()); });
  EXPECT_EQ(hubtest::read_file(journal), "UN\nDEUX\nNON\n");
  EXPECT_EQ(resultat(e[0]).message, "UN");
  EXPECT_EQ(resultat(e[1]).message, "DEUX");
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_PRETRAIT WHERE E_ID = " + std::to_string(e[2])), "0\n");
}

TEST_F(Pretrait, Doublons) {
  const int64_t maintenant = TPS_maintenant();
  const std::string contenu = "UNB+UNOA:3+A+B'";
  TPS_horloge_fixe(maintenant - 86400);
  EXPECT_EQ(identifie(contenu, 0, 1).result, "1");
  EXPECT_EQ(identifie("UNB+UNOA:3+A+B'", 0, 3).result, "1");
  EXPECT_EQ(identifie(contenu + "ZZZ", 0, 2).result, "1");
  TPS_horloge_fixe(maintenant);

  const Ligne d = identifie(contenu, 2, 1);
  EXPECT_EQ(d.result, "3");
  EXPECT_EQ(d.numerr, "10800");
  EXPECT_EQ(d.libelle, formate_texte(texte("Msg_Trt_PostTraite_doublon"), {"2"}));
  EXPECT_EQ(d.norme, "");  // no identification
  EXPECT_EQ(d.md5, md5(contenu));
  // Another step, or window 0: identified as usual, the digest still written.
  EXPECT_EQ(identifie(contenu, 2, 2).result, "1");
  const Ligne z = identifie(contenu, 0, 1);
  EXPECT_EQ(z.result, "1");
  EXPECT_EQ(z.md5, md5(contenu));
  // An earlier error is no passage.
  EXPECT_EQ(identifie("rien", 0, 4).numerr, "51010");
  EXPECT_EQ(identifie("rien", 5, 4).numerr, "51010");
  // No file at all.
  const int e = ligne(0, 2);
  ASSERT_EQ(entree_PRETRAIT(env.num()), 1);
  EXPECT_EQ(resultat(e).numerr, "51001");
  EXPECT_EQ(resultat(e).libelle, texte("Err_Trt_NoPJ"));
}

TEST_F(Pretrait, IdentificationParScript) {
  const fs::path script = fs::path(rep_bib_moteur()) / "ident.py";
  hubtest::write_file(script,
                      "import sys\n"
                      "donnees = open(sys.argv[0], 'rb').read()\n"
                      "mode = sys.argv[2]\n"
                      "with open(sys.argv[1], 'w') as f:\n"
                      "    f.write('[pretrait]\\n')\n"
                      "    if mode == 'ok':\n"
                      "        f.write('cod_err=0\\nnorme=SCR\\nmessage=MSG%d\\nversion=V1\\nemet=E\\ndest=D\\n'"
                      " % len(donnees))\n"
                      "    elif mode == 'sortie':\n"
                      "        open(sys.argv[3], 'wb').write(donnees.upper())\n"
                      "        f.write('cod_err=0\\nnorme=SCR\\nmessage=OUT\\nfic_out=%s\\n' % sys.argv[3])\n"
                      "    elif mode == 'sansnorme':\n"
                      "        f.write('cod_err=0\\nmessage=X\\n')\n"
                      "    elif mode == 'erreur':\n"
                      "        f.write('cod_err=7\\nlib_err=refus du script\\n')\n"
                      "    elif mode == 'leve':\n"
                      "        raise RuntimeError('panne')\n");
  const std::string res = (env.tmp() / "res.ini").string();
  const std::string sortie = (env.tmp() / "sortie.txt").string();
  auto ligne_script = [](const std::string& mode) {
    return "#{SCRIPT,PYTHON,ident.py} \"#{FICIN}\" #{FICRES} " + mode + " #{FICOUT}";
  };
  const std::string echec_script = "Erreur lors de la commande du pr\xe9traitement";
  const std::string tue_garde = "#{SCRIPT,PYTHON,tue_garde.py} x";
  const struct {
    std::string cmd, ficout;
    const char* result;
    const char* numerr;
    std::string libelle, norme, message;
  } cas[] = {
      {ligne_script("ok"), "", "1", "0", texte("Msg_Trt_TypeMessage"), "SCR", "MSG7"},
      {ligne_script("sansnorme"), "", "4", "51010", texte("Err_Trt_Norme"), "", "X"},
      {ligne_script("erreur"), "", "4", "7", "refus du script", "", ""},
      {ligne_script("rien"), "", "4", "51023", formate_texte(texte("Err_Trt_FichierIncorrect"), {res}), "", ""},
      {ligne_script("leve"), "", "4", "51023", echec_script, "", ""},
      {"cat #{FICIN} > #{FICRES}", "", "4", "51023", echec_script, "", ""},
      // It ran, and killed its guardian: its outcome is unknown.
      {tue_garde, "", "4", "51023", formate_texte(texte("Err_Cmd_Perdue"), {tue_garde}), "", ""},
  };
  hubtest::write_file(fs::path(rep_bib_moteur()) / "tue_garde.py",
                      "import signal, time\nos.kill(os.getppid(), signal.SIGKILL)\ntime.sleep(60)\n");
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cmd);
    const int fic = env.stocke("abcdefg");
    const int e = ligne(fic, 0, c.cmd, "", c.ficout, res);
    ASSERT_EQ(entree_PRETRAIT(env.num()), 1) << env.err();
    const Ligne r = resultat(e);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.numerr, c.numerr);
    EXPECT_EQ(r.libelle, c.libelle);
    EXPECT_EQ(r.norme, c.norme);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.fic_id, std::to_string(fic));
  }
  // The default input file carries the process number.
  EXPECT_EQ(hubtest::read_file(fichier_travail_moteur("pretrait", 1, "in")), "abcdefg");

  // The script's output file becomes the row's file.
  const int fic = env.stocke("minuscules");
  const int e = ligne(fic, 0, ligne_script("sortie"), (env.tmp() / "entree #{DATECOUR,SSAA}.txt").string(),
                      sortie, res);
  ASSERT_EQ(entree_PRETRAIT(env.num()), 1) << env.err();
  const Ligne r = resultat(e);
  EXPECT_EQ(r.result, "1");
  EXPECT_EQ(r.message, "OUT");
  ASSERT_NE(r.fic_id, std::to_string(fic));
  EXPECT_EQ(env.contenu(std::stoi(r.fic_id)), "MINUSCULES");
  EXPECT_EQ(r.md5, md5("minuscules"));
}

// A stop of the engine during the script line kills it and leaves the row
// pending, without a result row; the next run runs it once more and ends
// the row.
TEST_F(Pretrait, ArretPendantLeScript) {
  hubtest::write_file(fs::path(rep_bib_moteur()) / "lent.py",
                      "import time\n"
                      "premier = not os.path.exists(sys.argv[0])\n"
                      "open(sys.argv[0], 'a').write('x\\n')\n"
                      "if premier: time.sleep(20)\n"
                      "open(sys.argv[1], 'w').write('[pretrait]\\ncod_err=0\\nnorme=SCR\\nmessage=M\\n')\n");
  const std::string passages = (env.tmp() / "passages").string();
  const int e = ligne(env.stocke("abc"), 0, "#{SCRIPT,PYTHON,lent.py} " + passages + " #{FICRES}", "", "",
                      (env.tmp() / "res.ini").string());
  const int n = reptest::sous_arret_des(passages, [&] { return entree_PRETRAIT(env.num()); });
  ASSERT_EQ(n, 0) << env.err();
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_PRETRAIT WHERE E_ID = " + std::to_string(e)), "0\n");
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_PRETRAIT WHERE E_ID = " + std::to_string(e)), "0\n");
  ASSERT_EQ(entree_PRETRAIT(env.num()), 1) << env.err();
  const Ligne r = resultat(e);
  EXPECT_EQ(r.result, "1");
  EXPECT_EQ(r.message, "M");
  EXPECT_EQ(hubtest::read_file(passages), "x\nx\n");
}

}  // namespace
