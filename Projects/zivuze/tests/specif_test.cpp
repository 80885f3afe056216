// Outside commands and the SPECIF activity, run by an engine started in
// this process against the private MariaDB server, with real child
// processes and the embedded interpreter.
#include "specif.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lignes.h"
#include "moteur_env.h"
#include "processus.h"
#include "script.h"
#include "stockage.h"
#include "travail.h"

using moteurtest::EnvMoteur;
using moteurtest::texte;

namespace {

namespace fs = std::filesystem;

// One number serves as the engine's process name, as E_NUMPROC in the input rows and as the
// argument of entree_SPECIF. If they differ, the engine run here would not match the rows the
// tests insert.
constexpr int NUM = 3;

// Children of this process left as zombies.
int zombies() {
  // Walks /proc and counts the processes whose parent is this one and whose state is Z. Tests call
  // it after a run to check that the children were waited for.
  int n = 0;
  const std::string moi = std::to_string(getpid());
  for (const auto& d : fs::directory_iterator("/proc")) {
    std::ifstream stat(d.path() / "stat");
    std::string ligne;
    // Entries of /proc that are not processes have no stat file below them, and a process may
    // vanish between the listing and the read. Both are skipped.
    if (!stat || !std::getline(stat, ligne)) continue;
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the fields are counted from the last one. In "12 (a) b) Z 7", p + 2 lands on the Z, and
    // the next word, 7, is the parent.
    size_t p = ligne.rfind(')');
    if (p == std::string::npos || p + 2 >= ligne.size()) continue;
    std::istringstream reste(ligne.substr(p + 2));
    std::string etat, ppid;
    reste >> etat >> ppid;
    if (ppid == moi && etat == "Z") ++n;
  }
  return n;
}

// A zombie counts as not alive, because it has ended and only waits to be reaped. A pid without a
// readable stat file is also reported as gone.
bool vivant(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string ligne;
  if (!stat || !std::getline(stat, ligne)) return false;
  size_t p = ligne.rfind(')');
  return p != std::string::npos && p + 2 < ligne.size() && ligne[p + 2] != 'Z';
}

// Builds a quoted SQL literal: it's becomes 'it\'s'. Backslashes are doubled too, since the
// commands carry a literal \r\n meant for the shell's printf, which the server would otherwise
// turn into control characters.
std::string sql_texte(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') r += '\\';
    r += c;
  }
  return r + "'";
}

// Result row of an input row, columns tab-separated.
struct Resultat {
  // Everything is kept as text, so a missing file reads as the word NULL. The extra field joins
  // nine columns with a bar, and CONCAT_WS skips the NULL ones: a row with only S_EMET, S_DEST and
  // S_DON_APP_3 set gives "EM|DE|D3".
  std::string result, numerr, libelle, fic_id, extra;
};

// Each test gets a fresh fixture with a started engine, one stored input file and a temporary
// directory as working directory. The usual path is ligne() to insert a pending row, entree_SPECIF
// to run the engine on it, then resultat() to read what it wrote.
class Specif : public ::testing::Test {
 protected:
  void SetUp() override {
    env.processus("zivuze-" + std::to_string(NUM));
    ASSERT_EQ(env.demarre("zivuze-" + std::to_string(NUM)), 0) << env.err(nom());
    fs::create_directories(rep_bib_moteur());
    // The CRLF line ends are deliberate: the tests compare stored and extracted contents byte for
    // byte, so a conversion on the way would show.
    hubtest::write_file(tmp() / "entree.txt", "ligne un\r\nligne deux\r\n");
    std::string msg;
    ASSERT_EQ(stocke_fichier((tmp() / "entree.txt").c_str(), 1, &fic_, msg), 0);
    ASSERT_NE(fic_, 0) << msg;
    // Relative names used by the commands are resolved here, for instance the PIRATE files whose
    // absence is checked in tmp(). The working directory belongs to the whole process, not to the
    // fixture.
    fs::current_path(tmp());
  }
  void TearDown() override {
    // The list of programs is state outside the fixture, and some tests change it, so it is put
    // back here before the next test starts.
    fixe_programmes_surs("");
    fin_moteur();
    moteurtest::remet_a_zero();
    reset_lignes();
  }

  std::string nom() const { return "zivuze-" + std::to_string(NUM); }
  fs::path tmp() const { return env.dir() / "tmp"; }
  std::string t(const std::string& n) const { return (tmp() / n).string(); }

  // Inserts one pending row (E_ETATTRAIT 0) and returns its E_ID. The fic_id argument has three
  // readings: negative takes the file stored by SetUp, 0 writes SQL NULL for a row without a file,
  // and a positive value is used as it is.
  int ligne(const std::string& cmd, const std::string& ficin, const std::string& ficout,
            const std::string& ficres, const std::string& mode, const std::string& timeout = "0",
            int fic_id = -1) {
    env.q("INSERT INTO E_SPECIF (CLT_ID, AFX_ID, E_NUMPROC, E_ETATTRAIT, FIC_ID, E_CMD, E_FICIN,"
          " E_FICOUT, E_FICRES, E_MODE, E_TIMEOUT) VALUES (1, 7, " + std::to_string(NUM) + ", 0, " +
          (fic_id == 0 ? std::string("NULL") : std::to_string(fic_id < 0 ? fic_ : fic_id)) + ", " +
          sql_texte(cmd) + ", " + sql_texte(ficin) + ", " + sql_texte(ficout) + ", " +
          sql_texte(ficres) + ", " + sql_texte(mode) + ", " + sql_texte(timeout) + ")");
    // The highest E_ID is the row just inserted only as long as ids grow and nothing else inserts
    // in between. std::stoi stops at the newline that ends the query's output.
    return std::stoi(env.q("SELECT MAX(E_ID) FROM E_SPECIF"));
  }

  // Reads the result row of one input row by cutting the tab-separated output into its five
  // columns. If there is no such row, the output is empty and every field comes back empty, so the
  // caller's comparisons fail rather than the parsing.
  Resultat resultat(int e_id) {
    std::string r = env.q(
        "SELECT S_RESULT, S_NUMERR, S_LIBELLE, IFNULL(FIC_ID, 'NULL'), CONCAT_WS('|', S_EMET, S_DEST,"
        " S_OBJ, S_REF, S_DON_APP_1, S_DON_APP_2, S_DON_APP_3, S_DON_APP_4, S_DON_APP_5)"
        " FROM S_SPECIF WHERE E_ID = " + std::to_string(e_id));
    Resultat res;
    std::vector<std::string> c;
    size_t p = 0;
    // Without this the last column would keep the newline and no comparison on extra could match.
    if (!r.empty() && r.back() == '\n') r.pop_back();
    for (;;) {
      size_t q = r.find('\t', p);
      c.push_back(r.substr(p, q == std::string::npos ? std::string::npos : q - p));
      if (q == std::string::npos) break;
      p = q + 1;
    }
    // Guarantees that c[0] to c[4] exist even when the query returned nothing and the loop pushed
    // a single empty string.
    c.resize(5);
    res = {c[0], c[1], c[2], c[3], c[4]};
    return res;
  }

  // The id comes as text from resultat(), and std::stoi throws on the word NULL. A test that may
  // meet a missing file should assert on fic_id before calling this.
  std::string contenu_stocke(const std::string& fic_id) {
    std::string msg;
    int64_t taille = 0;
    const std::string dest = t("extrait.bin");
    EXPECT_EQ(extrait_fichier(1, std::stoi(fic_id), dest.c_str(), 'E', &taille, msg), 0);
    return hubtest::read_file(dest);
  }

  // A command that writes a result file.
  static std::string ecrit_resultat(const std::string& lignes) {
    // The doubled backslashes reach the shell as \r\n, and its printf makes the real line ends.
    // The lines become part of a single-quoted printf format, so they must hold neither a quote
    // nor a percent sign. The engine replaces #{FICRES} before the command runs.
    return "printf '[specif]\\r\\n" + lignes + "' > #{FICRES}";
  }

  EnvMoteur env;
  // Store id of the input file; ligne() uses it by default, and tests compare against it to tell
  // an input passed on from a newly stored output.
  int fic_ = 0;
};

TEST_F(Specif, TypeDixNeufEnregistre) { EXPECT_EQ(activite_disponible(TAC_SPECIF), 1); }

TEST_F(Specif, CommandeDeBoutEnBout) {
  const int e = ligne("tr a-z A-Z < #{FICIN} > #{FICOUT}; " +
                          ecrit_resultat("cod_err=0\\r\\nemet=EM\\r\\ndest=DE\\r\\ndon_app_3=D3\\r\\n"),
                      "", t("sortie-#{DATECOUR,JJ}.txt"), t("res.ini"), "1");
  // The return value is the number of rows handled, counting those that ended in an error, as the
  // tests with several rows show.
  ASSERT_EQ(entree_SPECIF(NUM), 1) << env.err(nom());
  Resultat r = resultat(e);
  EXPECT_EQ(r.result, "1");
  EXPECT_EQ(r.numerr, "0");
  EXPECT_EQ(r.libelle, texte("Msg_Trt_ExecOK"));
  EXPECT_EQ(r.extra, "EM|DE|D3");
  ASSERT_NE(r.fic_id, "NULL");
  // A different id shows that the output was stored as a new file and did not replace the input.
  EXPECT_NE(r.fic_id, std::to_string(fic_));
  EXPECT_EQ(contenu_stocke(r.fic_id), "LIGNE UN\r\nLIGNE DEUX\r\n");
  // The default input file carries the run's mark.
  EXPECT_EQ(hubtest::read_file(fichier_travail_moteur("specif", NUM, "in")),
            "ligne un\r\nligne deux\r\n");
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_SPECIF WHERE E_ID = " + std::to_string(e)), "1\n");
  // The two states move apart: the input row is now at 1, while the fresh result row starts at 0.
  EXPECT_EQ(env.q("SELECT S_NUMPROC, S_ETATTRAIT FROM S_SPECIF"), std::to_string(NUM) + "\t0\n");
  EXPECT_EQ(zombies(), 0);
}

TEST_F(Specif, FichierResultat) {
  const std::string incorrect =
      formate_texte(texte("Err_Trt_FichierIncorrect"), {t("res.ini")});
  // Each case gives the lines of the result file, then the expected result, error number and
  // label. With cod_err 0 the level is ignored and the result is 1. With another code, levels 2
  // and 3 pass through, while 1, 9 or no level give 4. Keys match in either case, and spaces
  // around the value are dropped.
  const struct {
    std::string lignes;
    const char* result;
    const char* numerr;
    std::string libelle;
  } cas[] = {
      {"cod_err=0\\r\\nNIV_ERREUR=3\\r\\n", "1", "0", texte("Msg_Trt_ExecOK")},
      {"cod_err=0\\r\\nlib_err=tout va bien\\r\\n", "1", "0", "tout va bien"},
      {"cod_err=12\\r\\n", "4", "12", texte("Err_Trt_Commande")},
      {"cod_err = 12 \\r\\nNIV_ERREUR=3\\r\\n", "3", "12", texte("Err_Trt_Commande")},
      {"cod_err=12\\r\\nNIV_ERREUR=1\\r\\n", "4", "12", texte("Err_Trt_Commande")},
      {"cod_err=12\\r\\nNIV_ERREUR=9\\r\\n", "4", "12", texte("Err_Trt_Commande")},
      {"COD_ERR=51\\r\\nlib_err=Refus du client\\r\\nniv_erreur=2\\r\\n", "2", "51", "Refus du client"},
      {"lib_err=sans code\\r\\n", "4", "70004", incorrect},
      {"cod_err=\\r\\n", "4", "70004", incorrect},
      {"cod_err=abc\\r\\n", "4", "70004", incorrect},
      {"cod_err=" + std::string(300, '9') + "\\r\\n", "4", "70004", incorrect},
      {"cod_err=0\\r\\nlib_err=" + std::string(300, 'L') + "\\r\\n", "1", "0", std::string(254, 'L')},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.lignes);
    // The rows are run one at a time because every case writes the same res.ini.
    const int e = ligne(ecrit_resultat(c.lignes), "", "", t("res.ini"), "1");
    ASSERT_EQ(entree_SPECIF(NUM), 1) << env.err(nom());
    Resultat r = resultat(e);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.numerr, c.numerr);
    EXPECT_EQ(r.libelle, c.libelle);
    EXPECT_EQ(r.fic_id, std::to_string(fic_));  // no output file: the input goes on
  }
  // A section other than specif is not read; a result file that never came
  // is as incorrect as one without cod_err.
  for (const std::string& cmd : {std::string("printf '[pretrait]\\r\\ncod_err=0\\r\\n' > #{FICRES}"),
                                 std::string("true")}) {
    // Both commands exit normally, so the error can only come from reading the result file.
    const int e = ligne(cmd, "", "", t("res.ini"), "1");
    ASSERT_EQ(entree_SPECIF(NUM), 1);
    EXPECT_EQ(resultat(e).numerr, "70004");
  }
}

TEST_F(Specif, FicOutDuResultatRemplaceLaSortie) {
  // The command never creates prevue.txt, the output named in the row. The run succeeds only
  // because fic_out is taken into account before the output is stored.
  const int e = ligne("echo autre > " + t("autre.txt") + "; " +
                          ecrit_resultat("cod_err=0\\r\\nfic_out=" + t("autre.txt") + "\\r\\n"),
                      "", t("prevue.txt"), t("res.ini"), "1");
  ASSERT_EQ(entree_SPECIF(NUM), 1) << env.err(nom());
  Resultat r = resultat(e);
  EXPECT_EQ(r.result, "1");
  EXPECT_EQ(contenu_stocke(r.fic_id), "autre\n");
}

TEST_F(Specif, CommandesEnEchec) {
  const std::string timeout_texte = "sleep 30";
  // A program the operator vouches for runs (and is not found); one that
  // is not vouched for is refused when the line holds a value.
  fixe_programmes_surs("/inexistant/programme");
  // Here the placeholder sits inside text that socat hands to another shell, where quoting made
  // for the first shell no longer protects the value. The line is expected to be refused, not run.
  const std::string socat = "socat -u SYSTEM:\"echo #{FICIN} > F\" STDOUT";
  const std::string ficin = fichier_travail_moteur("specif", NUM, "in");
  // The label shows the command with its value filled in. Only the first 100 characters of it are
  // quoted in the message, and the whole label is then cut to 255.
  const std::string socat_vu = "socat -u SYSTEM:\"echo " + ficin + " > F\" STDOUT";
  // An empty label means the exact text is not compared. An empty mode gives the same message as
  // mode 0, and the time limit of 1 stops a command that would sleep 30 seconds.
  const struct {
    std::string cmd, mode, timeout, ficout;
    const char* result;
    const char* numerr;
    std::string libelle;
  } cas[] = {
      {"", "1", "0", "", "4", "70103", formate_texte(texte("Err_Cmd_Incorrecte"), {""})},
      {"", "2", "0", "", "4", "70103", formate_texte(texte("Err_Cmd_Incorrecte"), {""})},
      {"/inexistant/programme #{FICIN}", "1", "0", "", "4", "70103",
       formate_texte(texte("Err_Cmd_Incorrecte"), {"/inexistant/programme " + ficin})},
      {socat, "1", "0", "", "4", "70103",
       formate_texte(texte("Err_Cmd_ValeurRefusee"),
                     {formate_texte(texte("Err_Cmd_ProgrammeNonSur"), {"socat"}), socat_vu.substr(0, 100)})
           .substr(0, 255)},
      {timeout_texte, "1", "1", "", "4", "70102",
       formate_texte(texte("Err_Cmd_TimeOut"), {timeout_texte})},
      {"true", "0", "0", "", "4", "70103", formate_texte(texte("Err_Spe_Mode"), {"0"})},
      {"true", "", "0", "", "4", "70103", formate_texte(texte("Err_Spe_Mode"), {"0"})},
      // The command ran but left no output file: the store refuses it.
      {"true", "1", "0", t("jamais.txt"), "4", "70002", ""},
  };
  // All the rows are inserted before a single run, so that one failing row could be seen to block
  // those behind it.
  std::vector<int> lignes;
  for (const auto& c : cas) lignes.push_back(ligne(c.cmd, "", c.ficout, "", c.mode, c.timeout));
  // A row without a file, and a good row after all of them: the engine goes on.
  const int sans_fichier = ligne("true", "", "", "", "1", "0", 0);
  const int bonne = ligne("true", "", "", "", "1");
  // Eight cases plus the two extra rows make ten, and failures count as handled.
  ASSERT_EQ(entree_SPECIF(NUM), static_cast<int>(lignes.size()) + 2) << env.err(nom());
  for (size_t i = 0; i < lignes.size(); ++i) {
    SCOPED_TRACE(cas[i].cmd + " mode " + cas[i].mode);
    Resultat r = resultat(lignes[i]);
    EXPECT_EQ(r.result, cas[i].result);
    EXPECT_EQ(r.numerr, cas[i].numerr);
    if (!cas[i].libelle.empty()) EXPECT_EQ(r.libelle, cas[i].libelle);
    // A row that asks for no output keeps its input file even when the command fails. A row whose
    // output could not be stored ends without a file.
    EXPECT_EQ(r.fic_id, cas[i].ficout.empty() ? std::to_string(fic_) : "NULL");
  }
  EXPECT_NE(resultat(lignes.back()).libelle.find(t("jamais.txt")), std::string::npos);
  Resultat r = resultat(sans_fichier);
  EXPECT_EQ(r.numerr, "70001");
  EXPECT_EQ(r.libelle, texte("Err_Trt_NoPJ"));
  EXPECT_EQ(resultat(bonne).result, "1");
  // Failed rows must leave the pending state as well, or the next run would take them again.
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_SPECIF WHERE E_ETATTRAIT = 0"), "0\n");
  EXPECT_EQ(zombies(), 0);
}

TEST_F(Specif, TimeOutTueLesPetitsEnfants) {
  const std::string pid = t("petit.pid");
  // The shell puts one sleep in the background and notes its pid through $!, then waits in a
  // second one. Ending the shell alone would leave the first sleep running.
  const int e = ligne("sleep 60 & echo $! > " + pid + "; sleep 60", "", "", "", "1", "1");
  const auto debut = std::chrono::steady_clock::now();
  ASSERT_EQ(entree_SPECIF(NUM), 1);
  // The limit is one second and the sleeps last sixty, so ten seconds leaves room for a slow
  // machine yet still proves that the command was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(10));
  EXPECT_EQ(resultat(e).numerr, "70102");
  const pid_t petit = std::atoi(hubtest::read_file(pid).c_str());
  ASSERT_GT(petit, 0);
  bool parti = false;
  // Polls for up to 100 times 20 ms, two seconds, because a killed process may take a moment to
  // disappear. The assignment inside the condition keeps the last answer for the check below.
  for (int i = 0; i < 100 && !(parti = !vivant(petit)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(parti) << "grandchild " << petit << " still runs";
  if (!parti) kill(petit, SIGKILL);
  EXPECT_EQ(zombies(), 0);
}

// A command or a script line that kills its guardian never reads as a
// success nor as never started: its outcome is unknown (70105), and the
// daemon it started ends at once.
TEST_F(Specif, CommandeQuiTueSonGardienEnEchec) {
  const std::string pids = t("demon.pids");
  // setsid moves the daemon to its own session, out of reach of a signal sent to the command's
  // process group. It writes its own pid and that of its sleep to a temporary name and renames it,
  // so the waiting loop sees the file only when it is complete.
  const std::string demon = "setsid -f sh -c 'sleep 60 & echo $$ $! > " + pids + ".tmp; mv " + pids + ".tmp " +
                            pids + "; wait'; while ! test -e " + pids + "; do sleep 0.01; done";
  // In these scripts sys.argv[0] is the first argument, not the script's name, and sys and os are
  // usable without an import. The script starts the daemon, then kills its parent process.
  hubtest::write_file(fs::path(rep_bib_moteur()) / "tue_garde.py",
                      "import signal, time\n"
                      "os.system(sys.argv[0])\n"
                      "os.kill(os.getppid(), signal.SIGKILL)\n"
                      "time.sleep(60)\n");
  hubtest::write_file(t("demon.sh"), demon + "\n");
  for (const std::string& cmd : {demon + "; kill -9 $PPID; sleep 60",
                                 "#{SCRIPT,PYTHON,tue_garde.py} \"sh " + t("demon.sh") + "\""}) {
    SCOPED_TRACE(cmd);
    // A list left by the previous pass would end the wait loop at once, and the test would check
    // the old pids.
    fs::remove(pids);
    const int e = ligne(cmd, "", "", "", "1", "30");
    ASSERT_EQ(entree_SPECIF(NUM), 1) << env.err(nom());
    Resultat r = resultat(e);
    EXPECT_EQ(r.result, "4");
    EXPECT_EQ(r.numerr, "70105");
    EXPECT_EQ(r.libelle, formate_texte(texte("Err_Cmd_Perdue"), {cmd}).substr(0, 255));
    std::istringstream liste(hubtest::read_file(pids));
    std::vector<pid_t> demons;
    for (pid_t pid; liste >> pid;) demons.push_back(pid);
    // One pid is the daemon's shell, the other its background sleep.
    ASSERT_EQ(demons.size(), 2u);
    for (pid_t pid : demons) {
      bool parti = false;
      for (int i = 0; i < 150 && !(parti = !vivant(pid)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(parti) << pid << " outlived its command";
      if (!parti) kill(pid, SIGKILL);
    }
    EXPECT_EQ(zombies(), 0);
  }
}

// A stop of the engine during the command, a command line or a script
// line, ends it and leaves the row pending: no result row, and the next run
// does the work once, from its own files.
TEST_F(Specif, ArretPendantLaCommandeLaisseLaLigneEnAttente) {
  // The flag file tells the two runs apart. The first run creates it, writes half an output and a
  // result file that claims success, then sleeps; the second finds the flag and does the real
  // work. The flag is tested before it is created, so premier stays true for the whole first run.
  hubtest::write_file(fs::path(rep_bib_moteur()) / "arret.py",
                      "import time\n"
                      "passages, drapeau, ficin, ficout, ficres = sys.argv[:5]\n"
                      "premier = not os.path.exists(drapeau)\n"
                      "open(passages, 'a').write('x\\n')\n"
                      "if not premier:\n"
                      "    open(ficout, 'wb').write(open(ficin, 'rb').read().upper())\n"
                      "else:\n"
                      "    open(drapeau, 'w').close()\n"
                      "    open(ficout, 'w').write('moitie\\n')\n"
                      "open(ficres, 'w').write('[specif]\\r\\ncod_err=0\\r\\n')\n"
                      "if premier: time.sleep(20)\n");
  for (const bool script : {false, true}) {
    SCOPED_TRACE(script ? "script line" : "command line");
    // Separate names keep the flag and the output of the command pass from being found by the
    // script pass.
    const std::string suffixe = script ? "-script" : "-commande";
    const std::string passages = t("passages" + suffixe), drapeau = t("drapeau" + suffixe);
    const std::string commande =
        script ? "#{SCRIPT,PYTHON,arret.py} " + passages + " " + drapeau + " #{FICIN} #{FICOUT} #{FICRES}"
               : "echo x >> " + passages + "; if test -e " + drapeau +
                     "; then tr a-z A-Z < #{FICIN} > #{FICOUT}; " + ecrit_resultat("cod_err=0\\r\\n") +
                     "; else touch " + drapeau + "; echo moitie > #{FICOUT}; " +
                     ecrit_resultat("cod_err=0\\r\\n") + "; sleep 20; fi";
    const std::string sortie = t("sortie" + suffixe + ".txt");
    const int e = ligne(commande, "", sortie, t("res" + suffixe + ".ini"), "1");
    const std::string lignes_sortie = "SELECT COUNT(*) FROM S_SPECIF WHERE E_ID = " + std::to_string(e);
    int arret[2];
    // O_CLOEXEC keeps the pipe out of the programs the engine executes.
    ASSERT_EQ(pipe2(arret, O_CLOEXEC), 0);
    // The engine's stop event, as the service layer publishes it.
    setenv("HUB_EVENEMENT_ARRET", (std::to_string(getpid()) + ":" + std::to_string(arret[0])).c_str(), 1);
    std::chrono::steady_clock::time_point demande{};
    // The stop is requested only once the flag exists, so the command has surely started. The wait
    // is bounded to 1000 times 10 ms, ten seconds, so a command that never starts cannot hang the
    // test.
    std::thread arreteur([&] {
      for (int i = 0; i < 1000 && !fs::exists(drapeau); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      demande = std::chrono::steady_clock::now();
      EXPECT_EQ(write(arret[1], "1", 1), 1);
    });
    const int premier = entree_SPECIF(NUM);
    const auto fin = std::chrono::steady_clock::now();
    // The thread must have ended before demande is read and before the pipe it writes to is
    // closed.
    arreteur.join();
    // The second run must not see this variable, since it names a descriptor that is closed just
    // below.
    unsetenv("HUB_EVENEMENT_ARRET");
    close(arret[0]);
    close(arret[1]);
    ASSERT_GE(premier, 0) << env.err(nom());
    // Ended by the stop, not run out (20 s): a loaded machine may take
    // seconds to end the command's tree and reap it.
    EXPECT_LT(fin - demande, std::chrono::seconds(10));
    // The stopped command had already written a result file with cod_err=0, which must not be
    // taken for a success.
    EXPECT_EQ(env.q(lignes_sortie), "0\n");
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_SPECIF WHERE E_ID = " + std::to_string(e)), "0\n");

    ASSERT_EQ(entree_SPECIF(NUM), 1) << env.err(nom());
    Resultat r = resultat(e);
    EXPECT_EQ(r.numerr, "0");
    ASSERT_NE(r.fic_id, "NULL");
    // The whole converted text, not the word moitie, shows that nothing of the interrupted run was
    // stored.
    EXPECT_EQ(contenu_stocke(r.fic_id), "LIGNE UN\r\nLIGNE DEUX\r\n");
    EXPECT_EQ(env.q(lignes_sortie), "1\n");
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_SPECIF WHERE E_ID = " + std::to_string(e)), "1\n");
    // The stopped command is gone: it never writes again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One line comes from the stopped run and one from the complete run; a third would mean the
    // work was done again.
    EXPECT_EQ(hubtest::read_file(passages), "x\nx\n");
    EXPECT_EQ(zombies(), 0);
  }
}

TEST_F(Specif, ModeDeuxNeLitNiNeStocke) {
  // The result file would report error 9 and the command names an output, but in this mode the row
  // is closed as a success without using either.
  const int e = ligne("sleep 0.3; echo x > #{FICOUT}; " + ecrit_resultat("cod_err=9\\r\\n"), "",
                      t("sortie.txt"), t("res.ini"), "2");
  ASSERT_EQ(entree_SPECIF(NUM), 1);
  Resultat r = resultat(e);
  EXPECT_EQ(r.result, "1");
  EXPECT_EQ(r.numerr, "0");
  EXPECT_EQ(r.fic_id, "NULL");
  // The only stored file is still the input from SetUp.
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "1\n");
  // The command runs on and is reaped once it ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Another row gives the engine a second run after the first command has ended, before the
  // zombies are counted.
  EXPECT_EQ(ligne("true", "", "", "", "1") > 0, true);
  ASSERT_EQ(entree_SPECIF(NUM), 1);
  EXPECT_TRUE(fs::exists(tmp() / "sortie.txt"));
  EXPECT_EQ(zombies(), 0);
}

TEST_F(Specif, NomsDeFichiersHostiles) {
  // Names built from macros or results are data, never shell code.
  const std::string sortie = t("a b'c\"$(touch PIRATE)`touch PIRATE2`.txt");
  // The placeholder is tried both bare and already inside double quotes, since the substitution
  // must give one intact argument in either place.
  for (const std::string& cmd : {std::string("cp #{FICIN} #{FICOUT}"),
                                 std::string("cp \"#{FICIN}\" \"#{FICOUT}\"")}) {
    SCOPED_TRACE(cmd);
    const int e = ligne(cmd, t("en tree$HOME.in"), sortie, "", "1");
    ASSERT_EQ(entree_SPECIF(NUM), 1) << env.err(nom());
    Resultat r = resultat(e);
    EXPECT_EQ(r.result, "1") << r.libelle;
    ASSERT_NE(r.fic_id, "NULL");
    EXPECT_EQ(contenu_stocke(r.fic_id), "ligne un\r\nligne deux\r\n");
    EXPECT_TRUE(fs::exists(sortie));
  }
  EXPECT_FALSE(fs::exists(tmp() / "PIRATE"));
  EXPECT_FALSE(fs::exists(tmp() / "PIRATE2"));
}

TEST_F(Specif, SubstitutionDesFichiers) {
  // The commands below hold values, so their program p has to be on the list for the substitution
  // to accept them.
  fixe_programmes_surs("p");
  // In a shell line a value never enters the text, only a reference to a HUB_VALEUR variable.
  // Inside single quotes the substitution closes the quote, adds the double-quoted reference and
  // opens it again. An unknown macro disappears and an unclosed one stays as written. A script
  // line gets the value itself, quoted when it holds a space.
  const struct {
    const char* cmd;
    const char* in;
    const char* texte;      // what runs
    const char* affichage;  // what logs show
  } cas[] = {
      {"p #{FICIN} #{FICOUT} #{FICRES}", "/i", "p \"${HUB_VALEUR_1}\" \"${HUB_VALEUR_2}\" \"${HUB_VALEUR_3}\"",
       "p /i /o /r"},
      {"p \"#{FICIN}\"", "a\"b$c`d\\e", "p \"${HUB_VALEUR_1}\"", "p \"a\"b$c`d\\e\""},
      {"p '#{FICIN}'", "it's", "p ''\"${HUB_VALEUR_1}\"''", "p 'it's'"},
      {"p #{XYZ}x #{SCRIPTX}", "/i", "p x #{SCRIPTX}", "p x #{SCRIPTX}"},
      {"#{SCRIPT,PYTHON,s.py} #{FICIN} #{FICOUT}", "/i x", "#{SCRIPT,PYTHON,s.py} \"/i x\" /o",
       "#{SCRIPT,PYTHON,s.py} \"/i x\" /o"},
      {"echo a#b ## #{FICIN", "/i", "echo a#b ## #{FICIN", "echo a#b ## #{FICIN"},
      {"p #{a{FICIN}", "/i", "p \"${HUB_VALEUR_1}\"", "p /i"},
      // A value the orchestrator wrote: a value, whatever it holds.
      {"p #{VALEUR:a%7D;%23%7BFICIN%7D}", "/i", "p \"${HUB_VALEUR_1}\"", "p a};#{FICIN}"},
  };
  for (const auto& c : cas) {
    LigneCommande l(false);
    EXPECT_EQ(substitue_fichiers(c.cmd, c.in, "/o", "/r", l), 0) << c.cmd;
    EXPECT_EQ(l.texte(), c.texte) << c.cmd;
    EXPECT_EQ(l.affichage(), c.affichage) << c.cmd;
  }
  // An empty name puts nothing (no empty argument).
  LigneCommande l(false);
  substitue_fichiers("p #{FICOUT} q", "/i", "", "/r", l);
  // The two spaces around the placeholder remain, and a shell splits them as one separator, so q
  // is the first argument.
  EXPECT_EQ(l.texte(), "p  q");
  // A return of 1 means the line is refused. Here the marker alone is enough to refuse it.
  EXPECT_EQ(substitue_fichiers("p #{VALEUR_REFUSEE} #{FICIN}", "/i", "", "/r", l), 1);
  // The program p is on the list, but eval in front of it would read its arguments a second time
  // as shell code, so the line is refused.
  EXPECT_EQ(substitue_fichiers("eval p #{FICIN}", "a b", "", "/r", l), 1);
}

TEST_F(Specif, ScriptPython) {
  // The scripts answer through variables: resultat becomes the label, and a code_err other than
  // zero turns the row into error 70105. An exception gives 70103 instead.
  hubtest::write_file(fs::path(rep_bib_moteur()) / "conv.py",
                      "data = open(sys.argv[0], 'rb').read()\n"
                      "open(sys.argv[1], 'wb').write(data.upper())\n"
                      "resultat = 'converti'\n");
  hubtest::write_file(fs::path(rep_bib_moteur()) / "refus.py", "resultat = 'refuse'\ncode_err = 5\n");
  hubtest::write_file(fs::path(rep_bib_moteur()) / "plante.py", "raise RuntimeError('x')\n");
  hubtest::write_file(fs::path(rep_bib_moteur()) / "lent.py", "import time\ntime.sleep(60)\n");
  // The mode does not apply to a script line.
  const int ok = ligne("#{SCRIPT,PYTHON,conv.py} #{FICIN} #{FICOUT}", "", t("maj.txt"), "", "0");
  const int refus = ligne("#{SCRIPT,PYTHON,refus.py} #{FICIN}", "", "", "", "1");
  const int plante = ligne("#{SCRIPT,PYTHON,plante.py} #{FICIN}", "", "", "", "1");
  const int pas_script = ligne("#{SCRIPT,PYTHON,conv.py}", "", "", "", "1");
  // Killed at its time limit: it ran, and took too long.
  const int lent = ligne("#{SCRIPT,PYTHON,lent.py} #{FICIN}", "", "", "", "1");
  // The row's own E_TIMEOUT is 0, so the limit that stops lent.py comes from this setting.
  script_fixe_delai(2);
  // The count is kept and checked only after the limit is reset; a failing assertion leaves the
  // test at once and would carry the two seconds into later tests.
  const int traites = entree_SPECIF(NUM);
  script_fixe_delai(0);
  ASSERT_EQ(traites, 5) << env.err(nom());
  Resultat r = resultat(lent);
  EXPECT_EQ(r.result, "4");
  EXPECT_EQ(r.numerr, "70102");
  // Searching backwards from position 0 tests for a prefix: the label must begin with this text,
  // whatever follows it.
  EXPECT_EQ(r.libelle.rfind(TexteLocal("Err_Scr_Delai"), 0), 0u) << r.libelle;
  r = resultat(ok);
  EXPECT_EQ(r.result, "1");
  EXPECT_EQ(r.libelle, "converti");
  EXPECT_EQ(contenu_stocke(r.fic_id), "LIGNE UN\r\nLIGNE DEUX\r\n");
  r = resultat(refus);
  EXPECT_EQ(r.numerr, "70105");
  EXPECT_EQ(r.libelle, "refuse");
  for (int e : {plante, pas_script}) {
    r = resultat(e);
    EXPECT_EQ(r.result, "4");
    EXPECT_EQ(r.numerr, "70103");
  }
  // The label does not have to carry the exception; it must at least be found in the engine's
  // error output.
  EXPECT_NE(env.err(nom()).find("RuntimeError"), std::string::npos);
}

TEST_F(Specif, TexteTropLongRefuse) {
  // A work-file name holds 255 characters at most; a longer one is refused,
  // never cut into another name.
  const std::string dir = tmp().string() + "/";
  // The limit applies to the name after substitution. The 14 characters of #{DATECOUR,JJ} become a
  // two-digit day, so this name goes from 267 characters to exactly 255, and the next one ends at
  // 256.
  const std::string juste = dir + std::string(255 - dir.size() - 2, 'n') + "#{DATECOUR,JJ}";
  const std::string trop = dir + std::string(255 - dir.size() - 1, 'n') + "#{DATECOUR,JJ}";
  const int e_juste = ligne("cp #{FICIN} #{FICOUT}", "", juste, "", "1");
  const int e_trop = ligne("cp #{FICIN} #{FICOUT}", "", trop, "", "1");
  // A command of 1024 characters runs; one that grows beyond is refused.
  std::string cmd = "true #" + std::string(1018, 'x');
  ASSERT_EQ(cmd.size(), 1024u);
  const int e_cmd = ligne(cmd, "", "", "", "1");
  // As written this line has 5 + 11 + 1006 = 1022 characters and fits the limit, so a refusal can
  // only come from its length once the date is filled in.
  const int e_cmd_trop = ligne("true #{DATECOUR}" + std::string(1006, 'x'), "", "", "", "1");
  ASSERT_EQ(entree_SPECIF(NUM), 4) << env.err(nom());

  Resultat r = resultat(e_juste);
  EXPECT_EQ(r.result, "1") << r.libelle;
  // Checks the arithmetic above: 14 characters replaced by 2 make the name 12 shorter.
  EXPECT_EQ(juste.size() - 12, 255u);
  // Formatting the message with an empty argument gives its fixed beginning, which is then
  // compared as a prefix so that the long value need not be rebuilt.
  const std::string debut = formate_texte(texte("Err_Spe_TropLong"), {""});
  for (int e : {e_trop, e_cmd_trop}) {
    r = resultat(e);
    EXPECT_EQ(r.numerr, "70103");
    EXPECT_EQ(r.libelle.compare(0, debut.size(), debut), 0) << r.libelle;
  }
  EXPECT_EQ(resultat(e_cmd).result, "1");
}

}  // namespace
