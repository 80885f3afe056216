// The dirpush program against the real zavodevid (one per test program,
// stopped and started again where a test needs the partner down), sending
// through the loaded zqet5.so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mailservers.h"
#include "serveur_banc.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bancpesit::ServeurBanc& serveur() {
  static bancpesit::ServeurBanc s;
  return s;
}

bool attend(const std::function<bool()>& c, std::chrono::milliseconds limite) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (!c()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool contient(const std::string& t, const std::string& m) { return t.find(m) != std::string::npos; }

int fois(const std::string& t, const std::string& m) {
  int n = 0;
  for (std::size_t p = t.find(m); p != std::string::npos; p = t.find(m, p + 1)) ++n;
  return n;
}

class Dirpush {
 public:
  hubtest::TempDir dir{"dirpush"};
  fs::path entree = dir.path() / "entree", erreurs = dir.path() / "erreurs", log = dir.path() / "log",
           tmp = dir.path() / "tmp";
  // The scanned directory (another sender's may be shared), its filter, the
  // name given to the partner.
  fs::path repertoire = entree;
  std::string filtre = "*.*", nomficcom = "D";
  // Where the line library is loaded from.
  std::string rep_bin = ZQET5_DIR;

  Dirpush() {
    for (const fs::path& p : {entree, erreurs, log, tmp}) fs::create_directories(p);
    fs::create_symlink(DIRPUSH_BIN, dir.path() / "dirpush");
    fs::create_symlink(fs::path(DIRPUSH_BIN).parent_path() / "localisation-fr.txt",
                       dir.path() / "localisation-fr.txt");
  }
  ~Dirpush() { arrete(); }

  // The .cnf; a key given in sans is left out; pesit: more lines of [PeSIT].
  void cnf(int port, const std::string& sans = "", const std::string& pesit = "") const {
    const std::string d = dir.str();
    std::string t;
    auto cle = [&](const std::string& c, const std::string& v) {
      if (c != sans) t += c + "=" + v + "\r\n";
    };
    t += "[General]\r\nFicLocalisation=localisation-fr.txt\r\n";
    cle("RepLog", log.string());
    t += "RepTmp=" + tmp.string() + "\r\nRepBin=" + rep_bin + "\r\n[Repertoire]\r\n";
    cle("NomRepertoire", repertoire.string());
    cle("FiltreFichiers", filtre);
    cle("DelaiInterScan", "1");
    t += "[PeSIT]\r\n";
    cle("RepFicErrEnvoi", erreurs.string());
    cle("AdresseIp", "127.0.0.1");
    cle("PortIp", std::to_string(port));
    cle("Logon2", "SECRET");
    cle("IdDem", "CLIENT");
    cle("IdSer", "SERVEUR");
    cle("NomFicCom", nomficcom);
    cle("DelaiRejeu", "1");
    t += pesit;
    hubtest::write_file(dir.path() / "dirpush.cnf", t);
  }

  void lance() {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!freopen("/dev/null", "w", stdout)) _exit(126);
      const std::string p = (dir.path() / "dirpush").string();
      execl(p.c_str(), p.c_str(), "-c", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Exit status once it ended by itself, or -1 while it runs.
  int fini() {
    int st = 0;
    if (pid_ <= 0 || waitpid(pid_, &st, WNOHANG) != pid_) return -1;
    pid_ = 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  }
  // A stop asked, without waiting for the end.
  void demande_arret() const {
    if (pid_ > 0) kill(pid_, SIGINT);
  }
  void arrete(int signal = SIGINT) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  std::string journal() const {
    std::string t;
    for (const auto& e : fs::directory_iterator(log))
      if (e.path().extension() == ".log") t += hubtest::read_file(e.path());
    return t;
  }
  std::string activite() const { return hubtest::read_file(tmp / "dirpush_activite.log"); }
  // A file taken for its sending: in the sender's own folder of tmp_fic.
  fs::path pris(const std::string& nom) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(repertoire / "tmp_fic", ec))
      if (e.is_directory() && fs::exists(e.path() / nom)) return e.path() / nom;
    return repertoire / "tmp_fic" / "?" / nom;
  }

 private:
  pid_t pid_ = 0;
};

// Nothing left to send in a directory: no file, and in its work folder
// only the identifiers its senders took.
bool envoye(const fs::path& entree) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(entree, ec)) {
    if (e.path().filename() != "tmp_fic") return false;
    for (const auto& t : fs::directory_iterator(e.path(), ec))
      if (t.path().filename() != ".identifiants") return false;
  }
  return !ec;
}

// Sizes of the files the server received whole under the partner name "D",
// in order (a reception cut off stays in state 0). The server takes one
// file of a name at a time: each is marked collected here, as COLZAVODEVID
// would, so that the next one can come.
std::string recus(const std::string& nom = "D") {
  return serveur().q("UPDATE ZAVODEVID_FICHIER SET SPF_ETAT = 2 WHERE SPF_MODE = 2 AND SPF_ETAT = 1;"
                     "SELECT SPF_TAILLE_FICHIER FROM ZAVODEVID_FICHIER WHERE SPF_NOM = '" + nom +
                     "' AND SPF_ETAT <> 0 ORDER BY SPF_ID");
}

// The relay in front of the server (relais_pesit.py): holds dirpush at a
// chosen FPDU of the sending, and notes PI 13 of each CREATE it passes.
struct Relais {
  fs::path dir;
  hubtest::ChildProcess programme;
  int port = 0;
  // In front of zavodevid, or of the server on that port.
  explicit Relais(const fs::path& d, int port_serveur = 0) : dir(d) {
    fs::create_directories(dir);
    programme = hubtest::ChildProcess({"/usr/bin/python3", RELAIS_PESIT, (dir / "port").string(),
                                       std::to_string(port_serveur ? port_serveur : serveur().port_tcp),
                                       (dir / "ctl").string(), (dir / "etat").string()},
                                      dir / "log");
    attend([&] { return fs::exists(dir / "port"); }, 10s);
    port = std::atoi(hubtest::read_file(dir / "port").c_str());
  }
  // plus: more members of the control, each with its leading comma.
  void regle(const std::string& code, const std::string& action, const std::string& plus = "") const {
    hubtest::write_file(dir / "ctl", "{\"code\": \"" + code + "\", \"action\": \"" + action + "\"" + plus + "}");
  }
  bool atteint(const std::string& code) const {
    return contient(hubtest::read_file(dir / "etat"), "ATTEINT " + code);
  }
  // PI 13 of each CREATE, in order.
  std::vector<std::string> identifiants() const {
    std::vector<std::string> r;
    std::istringstream e(hubtest::read_file(dir / "etat"));
    std::string mot, valeur;
    while (e >> mot >> valeur)
      if (mot == "CREATE") r.push_back(valeur);
    return r;
  }
};

// The PeSIT server peer written from the standard (pair_pesit.py), its
// scenario read at each connection; it counts the files it took.
struct Pair {
  fs::path dir;
  hubtest::ChildProcess programme;
  int port = 0;
  explicit Pair(const fs::path& d) : dir(d) {
    fs::create_directories(dir);
    hubtest::write_file(dir / "scenario", "{}");
    programme = hubtest::ChildProcess({"/usr/bin/python3", PAIR_PESIT, (dir / "port").string(),
                                       (dir / "scenario").string(), (dir / "journal").string()},
                                      dir / "log");
    attend([&] { return fs::exists(dir / "port"); }, 10s);
    port = std::atoi(hubtest::read_file(dir / "port").c_str());
  }
  void scenario(const std::string& json) const { hubtest::write_file(dir / "scenario", json); }
  int livres() const {
    const std::string t = hubtest::read_file(dir / "scenario.livres");
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }
  std::string journal() const { return hubtest::read_file(dir / "journal"); }
};

// The record of the sending in progress, beside the activity log.
std::string enregistrement(const fs::path& tmp) { return hubtest::read_file(tmp / "dirpush_envoi"); }

// A connection to the server's port is established (the server, stopped,
// has not taken it yet): the sending has begun.
bool connexion_vers(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string ligne;
  char attendu[8];
  std::snprintf(attendu, sizeof attendu, ":%04X", port);
  while (std::getline(f, ligne)) {
    std::istringstream l(ligne);
    std::string sl, local, distant, etat;
    if (l >> sl >> local >> distant >> etat && etat == "01" && distant.size() > 5 &&
        distant.compare(distant.size() - 5, 5, attendu) == 0)
      return true;
  }
  return false;
}

// Scans a sender has begun, from its activity log.
int scans(const Dirpush& d) { return fois(d.activite(), "Service Dirpush lanc"); }

// The log line naming another sender's folder whose file nothing sends.
constexpr const char* SIGNALEMENT = "ni envoy\xE9s ni d\xE9plac\xE9s";

// The server held (SIGSTOP) while dirpush connects to send a file: the
// sending is under way until it is let go.
class ServeurTenu {
 public:
  ServeurTenu() { kill(serveur().pid(0), SIGSTOP); }
  ~ServeurTenu() { lache(); }
  void lache() {
    if (tenu_) kill(serveur().pid(0), SIGCONT);
    tenu_ = false;
  }

 private:
  bool tenu_ = true;
};

TEST(Dirpush, PousseLeRepertoireAPresUnArretDuPartenaire) {
  auto& s = serveur();
  s.arrete(0);
  Dirpush d;
  d.cnf(s.port_tcp);
  hubtest::write_file(d.entree / "a1", std::string(3000, 'a'));
  hubtest::write_file(d.entree / "b2", std::string(10, 'b'));
  fs::create_directory(d.entree / "sous");
  // Still being written: left for a later scan.
  const int ecrivain = open((d.entree / "c3").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(ecrivain, 0);
  ASSERT_EQ(write(ecrivain, "ccc", 3), 3);
  d.lance();
  // The partner comes back while the first file is retried.
  std::this_thread::sleep_for(4s);  // longer than one attempt (the library tries 3 times, 1.5 s apart)
  s.lance(0);
  ASSERT_TRUE(attend([&] { return recus() == "3000\n10\n"; }, 60s)) << recus() << d.journal();
  EXPECT_TRUE(fs::exists(d.entree / "c3"));
  ASSERT_EQ(write(ecrivain, "cc", 2), 2);
  close(ecrivain);
  ASSERT_TRUE(attend([&] { return recus() == "3000\n10\n5\n"; }, 30s))
      << recus() << d.journal() << d.activite() << fs::exists(d.entree / "c3");
  EXPECT_TRUE(fs::exists(d.entree / "sous"));
  d.arrete();
  const std::string j = d.journal();
  EXPECT_TRUE(contient(j, " - 0000 - a1 (")) << j;
  EXPECT_TRUE(contient(j, ", 3000 octets) - ")) << j;
  EXPECT_TRUE(contient(j, " articles transf")) << j;
  const std::string a = d.activite();
  EXPECT_TRUE(contient(a, "Lancement normal service Dirpush\r\n")) << a;
  EXPECT_TRUE(contient(a, "Arr\xEAt normal service Dirpush\r\n")) << a;
  EXPECT_EQ(a.find(" - Lancement"), 24u) << a;  // the 24-character date first
}

// A new file renamed into place under the name of the file being sent is
// not sent in its stead nor deleted unsent: it goes at the next scan.
TEST(Dirpush, NouveauFichierPendantLEnvoiAttendLeScanSuivant) {
  recus();
  serveur().q("DELETE FROM ZAVODEVID_FICHIER");
  Dirpush d;
  d.cnf(serveur().port_tcp);
  hubtest::write_file(d.entree / "vir.dat", "v1");
  {
    ServeurTenu tenu;
    d.lance();
    ASSERT_TRUE(attend([&] { return connexion_vers(serveur().port_tcp); }, 30s)) << d.journal();
    hubtest::write_file(d.dir.path() / "vir.dat", "version 2");
    fs::rename(d.dir.path() / "vir.dat", d.entree / "vir.dat");
  }
  ASSERT_TRUE(attend([&] { return recus() == "2\n9\n"; }, 60s)) << recus() << d.journal();
  ASSERT_TRUE(attend([&] { return envoye(d.entree); }, 10s));
  std::this_thread::sleep_for(2s);  // a scan more: nothing else goes
  EXPECT_EQ(recus(), "2\n9\n");
  d.arrete();
  const std::string j = d.journal();
  EXPECT_TRUE(contient(j, " - 0000 - vir.dat (") && contient(j, ", 2 octets) - ") && contient(j, ", 9 octets) - ")) << j;
}

// Two senders share one directory, each with its own files (filters apart)
// and its own name at the partner: neither takes for its own the file the
// other holds in the work folder while sending it.
TEST(Dirpush, DeuxEnvoyeursSurUnRepertoireGardentChacunSesFichiers) {
  recus();
  serveur().q("DELETE FROM ZAVODEVID_FICHIER");
  Dirpush a, b;
  a.filtre = "*.a";
  a.cnf(serveur().port_tcp);
  b.repertoire = a.entree;
  b.filtre = "*.b";
  b.nomficcom = "E";
  b.cnf(serveur().port_tcp);
  hubtest::write_file(a.entree / "x.a", std::string(3000, 'a'));
  {
    ServeurTenu tenu;
    a.lance();
    ASSERT_TRUE(attend([&] { return connexion_vers(serveur().port_tcp); }, 30s)) << a.journal();
    b.lance();
    ASSERT_TRUE(attend([&] { return scans(b) >= 2; }, 10s)) << b.activite();  // b scans meanwhile
  }
  ASSERT_TRUE(attend([&] { return recus() == "3000\n" && envoye(a.entree); }, 60s))
      << recus() << a.journal() << b.journal() << fs::begin(fs::recursive_directory_iterator(a.entree))->path();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(recus(), "3000\n");
  EXPECT_EQ(recus("E"), "") << b.journal();
  EXPECT_EQ(a.fini(), -1) << a.journal();  // both still running
  EXPECT_EQ(b.fini(), -1) << b.journal();
}

// Two senders of the same program name on one directory with the same
// filter. Neither takes for its own a file the other holds in tmp_fic: not
// while the other sends it, nor once the other was killed sending it (that
// one asks for it again at its restart). Then a burst shared between the
// two: each file arrives once, and neither stops.
TEST(Dirpush, DeuxEnvoyeursMemeFiltreEnvoientChaqueFichierUneFois) {
  recus();
  serveur().q("DELETE FROM ZAVODEVID_FICHIER; DELETE FROM ZAVODEVID_SYNCHRO");
  Dirpush a, b;
  a.cnf(serveur().port_tcp);
  b.repertoire = a.entree;
  b.nomficcom = "E";
  b.cnf(serveur().port_tcp);
  auto tous = [&] {
    std::multiset<std::size_t> r;
    for (const char* nom : {"D", "E"}) {
      std::istringstream l(recus(nom));
      for (std::size_t t; l >> t;) r.insert(t);
    }
    return r;
  };
  std::multiset<std::size_t> attendus;
  hubtest::write_file(a.entree / "x", std::string(3001, 'x'));
  attendus.insert(3001);
  {
    ServeurTenu tenu;
    a.lance();
    ASSERT_TRUE(attend([&] { return connexion_vers(serveur().port_tcp); }, 30s)) << a.journal();
    // b scans meanwhile, and again once a is gone.
    auto scans = [&] {
      const std::string t = b.activite();
      int n = 0;
      for (std::size_t p = t.find("Service Dirpush"); p != std::string::npos; p = t.find("Service Dirpush", p + 1)) ++n;
      return n;
    };
    b.lance();
    EXPECT_TRUE(attend([&] { return scans() >= 2; }, 10s)) << b.activite();
    // a runs: its folder is not named, however long its sending takes.
    EXPECT_EQ(fois(b.journal(), SIGNALEMENT), 0) << b.journal();
    const fs::path dossier_a = a.pris("x").parent_path();
    const int n = scans();
    a.arrete(SIGKILL);
    attend([&] { return scans() >= n + 2; }, 5s);
    // Killed: its folder holds a file nothing sends, named once.
    EXPECT_EQ(fois(b.journal(), SIGNALEMENT), 1) << b.journal();
    EXPECT_EQ(fois(b.journal(), dossier_a.string()), 1) << b.journal();
  }
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(tous(), std::multiset<std::size_t>{}) << b.journal();
  a.lance();
  ASSERT_TRUE(attend([&] { return tous() == attendus && envoye(a.entree); }, 60s))
      << recus("D") << recus("E") << a.journal() << b.journal();

  for (std::size_t i = 0; i < 6; ++i) {
    hubtest::write_file(a.dir.path() / "f", std::string(100 + i, 'f'));
    fs::rename(a.dir.path() / "f", a.entree / ("f" + std::to_string(i)));
    attendus.insert(100 + i);
  }
  ASSERT_TRUE(attend([&] { return tous().size() >= attendus.size() && envoye(a.entree); }, 120s))
      << recus("D") << recus("E") << a.journal() << b.journal();
  std::this_thread::sleep_for(2s);  // a scan more each: nothing else goes
  EXPECT_EQ(tous(), attendus) << a.journal() << b.journal();
  EXPECT_EQ(a.fini(), -1) << a.journal();  // both still running
  EXPECT_EQ(b.fini(), -1) << b.journal();
  EXPECT_TRUE(fs::is_empty(a.erreurs) && fs::is_empty(b.erreurs));
  EXPECT_FALSE(contient(a.journal() + b.journal(), "Suppression du fichier")) << a.journal() << b.journal();
}

// A sender's folder of tmp_fic left by a sender that no longer runs under
// that record (renamed, or given another RepTmp, since it was stopped while
// sending) holds a file that nothing sends: a sender of the directory
// names it once in its log, across its scans, and leaves it as it is,
// going on with its own files.
TEST(Dirpush, DossierDUnEnvoyeurDeplaceSignaleUneFois) {
  recus();
  serveur().q("DELETE FROM ZAVODEVID_FICHIER");
  Dirpush d;
  d.cnf(serveur().port_tcp);
  const fs::path laisse = d.entree / "tmp_fic" / "dirpush.0123456789abcdef";
  fs::create_directories(laisse);
  hubtest::write_file(laisse / "x", std::string(3003, 'x'));
  d.lance();
  ASSERT_TRUE(attend([&] { return scans(d) >= 3; }, 10s)) << d.activite();
  hubtest::write_file(d.entree / "y", std::string(1003, 'y'));
  ASSERT_TRUE(attend([&] { return recus() == "1003\n" && !fs::exists(d.entree / "y"); }, 60s)) << d.journal();
  const int n = scans(d);
  ASSERT_TRUE(attend([&] { return scans(d) >= n + 2; }, 10s)) << d.activite();
  EXPECT_EQ(fois(d.journal(), SIGNALEMENT), 1) << d.journal();
  EXPECT_EQ(fois(d.journal(), laisse.string()), 1) << d.journal();
  EXPECT_EQ(hubtest::read_file(laisse / "x"), std::string(3003, 'x'));
  EXPECT_EQ(recus(), "1003\n");
  EXPECT_EQ(d.fini(), -1) << d.journal();
}

// Two senders of one program name installed apart but given one working
// directory would share one record (and one folder of tmp_fic): each would
// take the other's file for its own and ask for it under the other's
// identifier. The second refuses to start, saying why; the first goes on.
TEST(Dirpush, DeuxEnvoyeursMemeEnregistrementLeSecondRefuse) {
  Dirpush a, b;
  a.cnf(serveur().port_tcp);
  b.tmp = a.tmp;
  b.cnf(serveur().port_tcp);
  a.lance();
  ASSERT_TRUE(attend([&] { return contient(a.activite(), "Service Dirpush lanc"); }, 10s));
  b.lance();
  int fin = -1;
  ASSERT_TRUE(attend([&] { return (fin = b.fini()) >= 0; }, 20s));
  EXPECT_NE(fin, 0);
  EXPECT_TRUE(contient(hubtest::read_file(b.log / "dirpush.err"), "une seule instance par service"))
      << hubtest::read_file(b.log / "dirpush.err");
  EXPECT_EQ(a.fini(), -1);
}

// Killed while it sends, dirpush finds the file in its work folder at its
// restart and sends it again, saying so: not lost, and sent once here (the
// partner had not taken it).
TEST(Dirpush, ArretPendantLEnvoiRenvoieAuRedemarrage) {
  recus();
  serveur().q("DELETE FROM ZAVODEVID_FICHIER");
  Dirpush d;
  d.cnf(serveur().port_tcp);
  hubtest::write_file(d.entree / "x", std::string(3000, 'x'));
  {
    ServeurTenu tenu;
    d.lance();
    ASSERT_TRUE(attend([&] { return connexion_vers(serveur().port_tcp); }, 30s)) << d.journal();
    d.arrete(SIGKILL);
  }
  const fs::path pris = d.pris("x");
  EXPECT_TRUE(fs::exists(pris));
  d.lance();
  ASSERT_TRUE(attend([&] { return recus() == "3000\n"; }, 60s)) << recus() << d.journal();
  ASSERT_TRUE(attend([&] { return envoye(d.entree); }, 10s));
  d.arrete();
  EXPECT_EQ(recus(), "3000\n");
  const std::string j = d.journal();
  EXPECT_TRUE(contient(j, "Fichier d'un envoi interrompu par un arr\xEAt, envoy\xE9 de nouveau")) << j;
  EXPECT_TRUE(contient(j, pris.string())) << j;
  EXPECT_TRUE(contient(j, " - 0000 - x (")) << j;
}

// A link put in the place of the work folder leads nowhere: nothing where
// it points is sent or deleted, no file of the directory is moved there;
// the scan fails with its message.
TEST(Dirpush, DossierDeTravailRemplaceParUnLienRefuse) {
  recus();
  serveur().q("DELETE FROM ZAVODEVID_FICHIER");
  Dirpush d;
  d.cnf(serveur().port_tcp);
  const fs::path ailleurs = d.dir.path() / "ailleurs";
  fs::create_directories(ailleurs);
  hubtest::write_file(ailleurs / "secret", std::string(77, 's'));
  hubtest::write_file(d.entree / "x", "x");
  fs::create_directory_symlink(ailleurs, d.entree / "tmp_fic");
  d.lance();
  int fin = -1;
  ASSERT_TRUE(attend([&] { return (fin = d.fini()) >= 0; }, 30s)) << recus() << d.journal();
  EXPECT_NE(fin, 0);
  EXPECT_EQ(recus(), "");
  EXPECT_EQ(hubtest::read_file(ailleurs / "secret"), std::string(77, 's'));
  EXPECT_EQ(hubtest::read_file(d.entree / "x"), "x");
  EXPECT_TRUE(fs::is_symlink(d.entree / "tmp_fic"));
  EXPECT_TRUE(contient(d.journal(), "tmp_fic refus\xE9")) << d.journal();
}

// Where the file system has no rename that never replaces, the take is a
// link then an unlink; a stop between the two leaves the file under its
// name and in tmp_fic. It is one file: sent once at the restart.
TEST(Dirpush, PriseCoupeeEntreSesDeuxNomsEnvoyeeUneFois) {
  recus();
  serveur().q("DELETE FROM ZAVODEVID_FICHIER");
  Dirpush d;
  d.cnf(serveur().port_tcp);
  fs::create_directories(d.entree / "tmp_fic");
  hubtest::write_file(d.entree / "x", std::string(1234, 'x'));
  fs::create_hard_link(d.entree / "x", d.entree / "tmp_fic" / "x");
  d.lance();
  ASSERT_TRUE(attend([&] { return recus() == "1234\n"; }, 60s)) << recus() << d.journal();
  ASSERT_TRUE(attend([&] { return envoye(d.entree); }, 10s)) << d.journal();
  std::this_thread::sleep_for(2s);  // a scan more: nothing else goes
  d.arrete();
  EXPECT_EQ(recus(), "1234\n");
}

// Killed at chosen moments of a sending (the relay holds it there), dirpush
// asks for the file again at its restart under the transfer identifier it
// recorded before anything left. zavodevid, which took the file (TRANS.END
// or RELEASE held back), answers so: the file is deleted, not sent again.
// Killed before the data (the CREATE's answer held back), the restart is
// refused (zavodevid cannot say) and the file goes again, with the warning;
// after a sync point the transfer resumes there. Each file arrives once,
// and each sending of a new file goes under an identifier of its own.
TEST(Dirpush, TueAUnMomentDeLEnvoiLeFichierArriveUneFois) {
  recus();
  serveur().q("DELETE FROM ZAVODEVID_FICHIER; DELETE FROM ZAVODEVID_SYNCHRO");
  Dirpush d;
  const Relais relais(d.dir.path() / "relais");
  d.cnf(relais.port, "", "IntPoi=1\r\nFenAcq=1\r\nLgArt=256\r\n");
  const std::string pris = "SELECT COUNT(*) FROM ZAVODEVID_FICHIER WHERE SPF_NOM = 'D' AND SPF_ETAT = 1";
  const std::string deja = "d\xE9j\xE0 re\xE7u par le partenaire sous l'identifiant de transfert ";
  const std::string renvoye = "Fichier d'un envoi interrompu par un arr\xEAt, envoy\xE9 de nouveau";
  const struct {
    const char* code;
    const char* moment;
    int taille;
    const char* tenu;  // what the server holds once the moment is reached
    bool deja_recu, averti;
  } cas[] = {
      {"C011", "CREATE", 3000, "SELECT 1", false, true},
      {"C003", "SYN", 6000, "SELECT COUNT(*) > 0 FROM ZAVODEVID_SYNCHRO", false, false},
      {"C008", "TRANS.END", 3000, pris.c_str(), true, false},
      {"4023", "RELEASE", 3500, pris.c_str(), true, false},
  };
  std::string attendus;
  std::set<std::string> de_fichiers_avant;
  int n = 0;
  for (const auto& k : cas) {
    SCOPED_TRACE(k.moment);
    const std::string nom = "f" + std::to_string(n++);
    // Bytes that compression does not shrink: the sync points come every KB.
    std::string octets;
    for (int i = 0; i < k.taille; ++i) octets += static_cast<char>('A' + (i + n) % 26);
    hubtest::write_file(d.entree / nom, octets);
    relais.regle(k.code, "retient");
    const std::size_t debut_ids = relais.identifiants().size();
    d.lance();
    ASSERT_TRUE(attend([&] { return relais.atteint(k.code) && serveur().q(k.tenu) == "1\n"; }, 60s))
        << d.journal() << serveur().q(k.tenu);
    d.arrete(SIGKILL);
    const std::string id = relais.identifiants().back();
    // Recorded before the CREATE: the identifier that went, the file's
    // size and date, its name.
    const std::string r = enregistrement(d.tmp);
    EXPECT_EQ(r.rfind(id + " " + id + " " + std::to_string(k.taille) + " ", 0), 0u) << r;
    EXPECT_TRUE(r.size() > nom.size() && r.compare(r.size() - nom.size() - 1, std::string::npos, "\n" + nom) == 0) << r;
    const std::size_t debut = d.journal().size();
    relais.regle("", "passe");
    d.lance();
    attendus += std::to_string(k.taille) + "\n";
    ASSERT_TRUE(attend([&] { return recus() == attendus && envoye(d.entree); }, 60s))
        << recus() << d.journal();
    std::this_thread::sleep_for(2s);  // a scan more: nothing else goes
    d.arrete();
    EXPECT_EQ(recus(), attendus);
    // Asked again under its identifier. A new transfer after a refused
    // restart goes under it too, unless a sending of another program on
    // the machine (another test) holds it meanwhile: then under a new one,
    // which the record keeps.
    const std::vector<std::string> ids = relais.identifiants();
    ASSERT_GT(ids.size(), debut_ids + 1) << hubtest::read_file(relais.dir / "etat");
    EXPECT_EQ(ids[debut_ids], id);
    EXPECT_EQ(ids[debut_ids + 1], id);
    const std::string j = d.journal().substr(debut);
    EXPECT_EQ(contient(j, deja + id), k.deja_recu) << j;
    EXPECT_EQ(contient(j, renvoye), k.averti) << j;
    EXPECT_TRUE(contient(j, " - 0000 - " + nom + " (")) << j;
    EXPECT_EQ(enregistrement(d.tmp), ids.back() + " 0\n");
    // No identifier of an earlier file's.
    for (std::size_t i = debut_ids; i < ids.size(); ++i) EXPECT_EQ(de_fichiers_avant.count(ids[i]), 0u) << ids[i];
    de_fichiers_avant.insert(ids.begin() + static_cast<long>(debut_ids), ids.end());
  }
}

// Killed once its TRANS.END left (the server's answers held back), dirpush
// had marked in its record that the whole file left: the partner may hold
// it. A server that refuses the restart without saying it has the file, or
// would take it up from its start, does not get it again: the file is
// parked in the error directory, whole, and the log says the partner may
// have received it. Killed before (at its CREATE), the sending is not
// marked: a refused restart sends the file as a new transfer, as before.
TEST(Dirpush, TueApresTransEndPasRenvoyeAUnServeurQuiNeSaitPasDire) {
  const struct {
    const char* code;
    const char* moment;
    const char* reprise;  // the peer's answer to a restart
    bool marque;          // the whole file had left
  } cas[] = {
      {"C008", "TRANS.END", "refuse", true},
      {"C008", "TRANS.END", "nouveau", true},
      {"4023", "RELEASE", "refuse", true},
      {"C011", "CREATE", "refuse", false},
  };
  int n = 0;
  for (const auto& k : cas) {
    SCOPED_TRACE(std::string(k.moment) + " " + k.reprise);
    Dirpush d;
    const Pair pair(d.dir.path() / "pair");
    const Relais relais(d.dir.path() / "relais", pair.port);
    d.cnf(relais.port);
    pair.scenario(std::string(R"({"reprise": ")") + k.reprise + "\"}");
    const std::string nom = "g" + std::to_string(n++);
    std::string octets;
    for (int i = 0; i < 2500; ++i) octets += static_cast<char>('A' + (i * 7 + n) % 26);
    hubtest::write_file(d.entree / nom, octets);
    relais.regle(k.code, "retient");
    d.lance();
    ASSERT_TRUE(attend([&] { return relais.atteint(k.code) && pair.livres() == (k.marque ? 1 : 0); }, 60s))
        << d.journal() << pair.journal();
    d.arrete(SIGKILL);
    const std::string id = relais.identifiants().back();
    const std::string r = enregistrement(d.tmp);
    EXPECT_EQ(r.substr(0, r.find('\n')).back(), k.marque ? '1' : '0') << r;
    relais.regle("", "passe");
    d.lance();
    ASSERT_TRUE(attend([&] { return envoye(d.entree) && contient(d.journal(), " - " + nom + " ("); }, 60s))
        << d.journal() << pair.journal();
    std::this_thread::sleep_for(2s);  // a scan more: nothing else goes
    d.arrete();
    const std::string j = d.journal();
    EXPECT_TRUE(contient(pair.journal(), "REPRISE " + id + " D")) << pair.journal();
    // The partner took it once.
    EXPECT_EQ(pair.livres(), 1) << pair.journal();
    // Its last transfer's identifier: the restart's, or a new transfer's
    // after a refused restart (its own again, unless a sending of another
    // program on the machine holds it meanwhile).
    EXPECT_EQ(enregistrement(d.tmp), relais.identifiants().back() + " 0\n");
    const bool garde = fs::exists(d.erreurs / nom);
    EXPECT_EQ(garde, k.marque);
    if (garde) {
      EXPECT_TRUE(hubtest::read_file(d.erreurs / nom) == octets);
    }
    EXPECT_EQ(contient(j, "Issue inconnue de l'envoi sous l'identifiant de transfert " + id +
                              " : le partenaire a peut-\xEAtre re\xE7u le fichier"),
              k.marque)
        << j;
    EXPECT_EQ(contient(j, "Fichier d\xE9plac\xE9 vers " + (d.erreurs / nom).string()), k.marque) << j;
    EXPECT_EQ(contient(j, " - 0000 - " + nom + " ("), !k.marque) << j;
  }
}

// The start of the next ten seconds of the clock, which a sending's first
// transfer identifier counts in: senders started within them would all
// take the same one.
void debut_de_dizaine() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count() % 10000;
  std::this_thread::sleep_for(std::chrono::milliseconds(10000 - ms));
}

// A server that knows a transfer by its identifier alone: the relay
// answers a restart under an identifier whose TRANS.END the server
// acknowledged with "already received".
const std::string PI13_SEUL = ", \"pi13_seul\": 1";

// Two senders on one directory, each with its own record. The first is
// killed once its CREATE reached the server, within the first seconds of
// the clock's ten; a new file is renamed in and the second sends it in the
// same ten seconds. The second never takes the identifier the first
// recorded, so the first's restart is not answered with the second's file:
// not by zavodevid (the new file has the name, size and date of the
// first's), nor by a server that knows a transfer by its identifier alone
// (any file). Each file arrives once.
TEST(Dirpush, DeuxEnvoyeursLePremierTueASonCreateChaqueFichierArrive) {
  const struct {
    const char* serveur;
    std::string plus;  // of the relay's control
    const char* nom;
    int taille;
  } cas[] = {
      {"zavodevid", "", "x", 3000},
      {"identifiant seul", PI13_SEUL, "y", 1200},
  };
  for (const auto& k : cas) {
    SCOPED_TRACE(k.serveur);
    recus();
    serveur().q("DELETE FROM ZAVODEVID_FICHIER; DELETE FROM ZAVODEVID_SYNCHRO");
    Dirpush a, b;
    const Relais relais(a.dir.path() / "relais");
    a.cnf(relais.port);
    b.repertoire = a.entree;
    b.cnf(relais.port);
    hubtest::write_file(a.entree / "x", std::string(3000, 'a'));
    const fs::path nouveau = a.dir.path() / k.nom;
    hubtest::write_file(nouveau, std::string(static_cast<std::size_t>(k.taille), 'b'));
    fs::last_write_time(nouveau, fs::last_write_time(a.entree / "x"));
    relais.regle("C011", "retient", k.plus);
    debut_de_dizaine();
    a.lance();
    ASSERT_TRUE(attend([&] { return relais.atteint("C011"); }, 30s)) << a.journal();
    a.arrete(SIGKILL);
    const std::string id = relais.identifiants().back();
    relais.regle("", "passe", k.plus);
    fs::rename(nouveau, a.entree / k.nom);
    b.lance();
    const std::string du_second = std::to_string(k.taille) + "\n";
    ASSERT_TRUE(attend([&] { return recus() == du_second; }, 60s)) << recus() << b.journal();
    a.lance();
    ASSERT_TRUE(attend([&] { return recus() == du_second + "3000\n" && envoye(a.entree); }, 60s))
        << recus() << a.journal() << hubtest::read_file(relais.dir / "etat");
    std::this_thread::sleep_for(2s);  // a scan more each: nothing else goes
    EXPECT_EQ(recus(), du_second + "3000\n");
    const std::vector<std::string> ids = relais.identifiants();
    // The second's CREATE under another identifier, the first's restart
    // under its own. A new transfer when the restart is refused goes under
    // its own too, unless a sending of another program on the machine
    // (another test) holds it meanwhile; never under the second's.
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids[0], id);
    EXPECT_NE(ids[1], id);
    EXPECT_EQ(ids[2], id);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ids[1]), 1) << hubtest::read_file(relais.dir / "etat");
    EXPECT_FALSE(contient(a.journal(), "d\xE9j\xE0 re\xE7u")) << a.journal();
    EXPECT_TRUE(fs::is_empty(a.erreurs) && fs::is_empty(b.erreurs));
  }
}

// Killed once the server acknowledged its TRANS.END (its RELEASE held),
// a sender finds at its restart another file in its folder under the name
// its record gives: another size, the same date to the second (zavodevid
// takes it for the file it has). It is not the file that went: it goes as
// a new transfer under a new identifier instead of being deleted unsent on
// the server's "already received".
TEST(Dirpush, AutreFichierSousLeNomDeLEnvoiInterrompuEnvoyeCommeNouveau) {
  for (const std::string& plus : {std::string(), PI13_SEUL}) {
    SCOPED_TRACE(plus);
    recus();
    serveur().q("DELETE FROM ZAVODEVID_FICHIER; DELETE FROM ZAVODEVID_SYNCHRO");
    Dirpush d;
    const Relais relais(d.dir.path() / "relais");
    d.cnf(relais.port);
    hubtest::write_file(d.entree / "x", std::string(3000, 'a'));
    relais.regle("4023", "retient", plus);
    d.lance();
    ASSERT_TRUE(attend([&] { return relais.atteint("4023"); }, 60s)) << d.journal();
    d.arrete(SIGKILL);
    const std::string id = relais.identifiants().back();
    const fs::path pris = d.pris("x");
    const auto date = fs::last_write_time(pris);
    hubtest::write_file(pris, std::string(3001, 'b'));
    fs::last_write_time(pris, date);
    relais.regle("", "passe", plus);
    d.lance();
    ASSERT_TRUE(attend([&] { return recus() == "3000\n3001\n" && envoye(d.entree); }, 60s))
        << recus() << d.journal() << hubtest::read_file(relais.dir / "etat");
    d.arrete();
    const std::string j = d.journal();
    EXPECT_TRUE(contient(j, "autre que celui de l'envoi interrompu sous l'identifiant de transfert " + id)) << j;
    EXPECT_FALSE(contient(j, "d\xE9j\xE0 re\xE7u")) << j;
    EXPECT_NE(relais.identifiants().back(), id);
  }
}

// Files sent one after the other within ten seconds go under distinct
// transfer identifiers, across a restart of dirpush too: a restart under an
// identifier that an earlier file went under would be answered with that
// file, and the new one deleted unsent.
TEST(Dirpush, EnvoisALaSuiteSousDesIdentifiantsDistincts) {
  recus();
  serveur().q("DELETE FROM ZAVODEVID_FICHIER");
  Dirpush d;
  const Relais relais(d.dir.path() / "relais");
  d.cnf(relais.port);
  for (const char* nom : {"a", "b", "c"}) hubtest::write_file(d.entree / nom, std::string(10, *nom));
  d.lance();
  ASSERT_TRUE(attend([&] { return recus() == "10\n10\n10\n" && envoye(d.entree); }, 60s)) << recus();
  d.arrete();
  hubtest::write_file(d.entree / "e", "eeee");
  d.lance();
  ASSERT_TRUE(attend([&] { return recus() == "10\n10\n10\n4\n" && envoye(d.entree); }, 60s)) << recus();
  d.arrete();
  // A CREATE the server refused while it still held the file before (one
  // file of a name at a time) was tried again under a new identifier too.
  const std::vector<std::string> ids = relais.identifiants();
  EXPECT_GE(ids.size(), 4u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << hubtest::read_file(relais.dir / "etat");
}

// The record is never read nor written through a link put in its place,
// nor believed when another user owns it: it could name, for the file found
// in tmp_fic, the identifier of a file the partner took, and the file would
// be deleted unsent. A file found in tmp_fic then is one whose sending
// nobody can tell, sent again with the warning; the record takes the place
// of what was there, and what a link pointed to is left as it was.
TEST(Dirpush, EnregistrementRemplaceParUnLienNonSuivi) {
  recus();
  serveur().q("DELETE FROM ZAVODEVID_FICHIER");
  Dirpush d;
  d.cnf(serveur().port_tcp);
  // A first file taken by the partner: its identifier is one it completed.
  hubtest::write_file(d.entree / "w", "w");
  d.lance();
  ASSERT_TRUE(attend([&] { return recus() == "1\n" && envoye(d.entree); }, 60s)) << recus() << d.journal();
  d.arrete();
  const std::string r = enregistrement(d.tmp);
  const std::string id = r.substr(0, r.find(' '));
  const std::string faux = id + " " + id + "\nx";
  const fs::path ailleurs = d.dir.path() / "ailleurs";
  const struct {
    const char* cas;
    bool racine;  // another owner can only be given by root
    std::function<void(const fs::path&)> pose;
  } cas[] = {
      {"lien", false, [&](const fs::path& p) { hubtest::write_file(ailleurs, faux); fs::create_symlink(ailleurs, p); }},
      {"autre proprietaire", true, [&](const fs::path& p) {
         hubtest::write_file(p, faux);
         ASSERT_EQ(chown(p.c_str(), geteuid() + 4242, getegid()), 0);
       }},
  };
  std::string attendus = "1\n";
  for (const auto& k : cas) {
    SCOPED_TRACE(k.cas);
    if (k.racine && geteuid() != 0) continue;
    fs::remove(d.tmp / "dirpush_envoi");
    k.pose(d.tmp / "dirpush_envoi");
    fs::create_directories(d.entree / "tmp_fic");
    hubtest::write_file(d.entree / "tmp_fic" / "x", std::string(1500, 'x'));
    const std::size_t debut = d.journal().size();
    d.lance();
    attendus += "1500\n";
    ASSERT_TRUE(attend([&] { return recus() == attendus && envoye(d.entree); }, 60s)) << recus() << d.journal();
    d.arrete();
    EXPECT_FALSE(fs::is_symlink(d.tmp / "dirpush_envoi"));
    EXPECT_NE(enregistrement(d.tmp).find(" 0\n"), std::string::npos) << enregistrement(d.tmp);
    EXPECT_TRUE(contient(d.journal().substr(debut), "Fichier d'un envoi interrompu par un arr\xEAt, envoy\xE9 de nouveau"))
        << d.journal();
  }
  EXPECT_EQ(hubtest::read_file(ailleurs), faux);
}

TEST(Dirpush, PartenaireAbsentDixEssaisPuisRepertoireErreurNumerote) {
  Dirpush d;
  d.cnf(hubtest::free_port());
  hubtest::write_file(d.entree / "x", "donnees");
  hubtest::write_file(d.erreurs / "x", "plus ancien");
  d.lance();
  ASSERT_TRUE(attend([&] { return fs::exists(d.erreurs / "x.1"); }, 60s)) << d.journal();
  EXPECT_EQ(hubtest::read_file(d.erreurs / "x.1"), "donnees");
  EXPECT_EQ(hubtest::read_file(d.erreurs / "x"), "plus ancien");
  EXPECT_FALSE(fs::exists(d.entree / "x"));
  ASSERT_TRUE(attend([&] { return contient(d.journal(), " - 9999 - x ("); }, 10s)) << d.journal();
  EXPECT_TRUE(contient(d.journal(), "Fichier d\xE9plac\xE9 vers " + (d.erreurs / "x.1").string())) << d.journal();
  EXPECT_EQ(d.fini(), -1);  // still running
}

// A stop asked while the partner does not answer ends dirpush after the
// attempt under way, not after all ten: the file is neither parked nor
// lost, and goes at the next start.
TEST(Dirpush, ArretDemandeEntreDeuxEssaisGardeLeFichier) {
  recus();
  serveur().q("DELETE FROM ZAVODEVID_FICHIER");
  Dirpush d;
  d.cnf(hubtest::free_port());
  hubtest::write_file(d.entree / "x", std::string(700, 'x'));
  d.lance();
  ASSERT_TRUE(attend([&] { return fs::exists(d.pris("x")); }, 30s));
  const auto debut = std::chrono::steady_clock::now();
  d.arrete();
  EXPECT_LT(std::chrono::steady_clock::now() - debut, 15s);
  EXPECT_TRUE(fs::exists(d.pris("x")));
  EXPECT_TRUE(fs::is_empty(d.erreurs));
  d.cnf(serveur().port_tcp);
  d.lance();
  ASSERT_TRUE(attend([&] { return recus() == "700\n" && envoye(d.entree); }, 60s)) << recus() << d.journal();
  d.arrete();
  EXPECT_EQ(recus(), "700\n");
}

// A stop asked while the partner takes the connection and never answers
// (its connections wait in the kernel's queue) ends dirpush within
// seconds, not at the line's 30 s time-out: the file stays in its folder,
// neither parked nor lost, and goes once at the next start.
TEST(Dirpush, ArretDemandePendantLeSilenceDuPartenaire) {
  recus();
  serveur().q("DELETE FROM ZAVODEVID_FICHIER");
  const int muet = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t la = sizeof a;
  ASSERT_EQ(bind(muet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(muet, 4), 0);
  ASSERT_EQ(getsockname(muet, reinterpret_cast<sockaddr*>(&a), &la), 0);
  const int port = ntohs(a.sin_port);
  Dirpush d;
  d.cnf(port);
  hubtest::write_file(d.entree / "x", std::string(700, 'x'));
  d.lance();
  ASSERT_TRUE(attend([&] { return fs::exists(d.pris("x")) && connexion_vers(port); }, 30s)) << d.journal();
  std::this_thread::sleep_for(500ms);  // well into the wait for the answer
  const auto debut = std::chrono::steady_clock::now();
  d.demande_arret();
  const bool fini = attend([&] { return d.fini() >= 0; }, 40s);
  close(muet);
  ASSERT_TRUE(fini);
  // Well before the time-out (31 s when the stop waited for it), with room
  // for a loaded machine to end the program and check its memory on exit.
  EXPECT_LT(std::chrono::steady_clock::now() - debut, 20s);
  EXPECT_TRUE(fs::exists(d.pris("x")));
  EXPECT_TRUE(fs::is_empty(d.erreurs));
  d.cnf(serveur().port_tcp);
  d.lance();
  ASSERT_TRUE(attend([&] { return recus() == "700\n" && envoye(d.entree); }, 60s)) << recus() << d.journal();
  d.arrete();
  EXPECT_EQ(recus(), "700\n");
}

// Another sender of the directory holds the identifiers' lock (stopped, or
// stuck on its disk) while this one, connected, wants a new identifier: a
// stop asked is not held for it. The file stays in its folder, neither
// sent nor parked, and goes once at the next start.
TEST(Dirpush, ArretDemandePendantLAttenteDesIdentifiants) {
  recus();
  serveur().q("DELETE FROM ZAVODEVID_FICHIER");
  Dirpush d;
  d.cnf(serveur().port_tcp);
  const fs::path identifiants = d.entree / "tmp_fic" / ".identifiants";
  fs::create_directories(identifiants.parent_path());
  hubtest::write_file(identifiants, "");
  // Let go before the sender is waited for, whatever fails.
  struct Tenu {
    int fd;
    ~Tenu() { lache(); }
    void lache() {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  } tenu{open(identifiants.c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(tenu.fd, 0);
  ASSERT_EQ(flock(tenu.fd, LOCK_EX), 0);
  hubtest::write_file(d.entree / "x", std::string(700, 'x'));
  d.lance();
  // Connected, it takes its identifier next.
  ASSERT_TRUE(attend([&] { return fs::exists(d.pris("x")) && connexion_vers(serveur().port_tcp); }, 30s))
      << d.journal();
  d.demande_arret();
  const bool fini = attend([&] { return d.fini() >= 0; }, 15s);
  tenu.lache();
  ASSERT_TRUE(fini);
  EXPECT_TRUE(fs::exists(d.pris("x")));
  EXPECT_TRUE(fs::is_empty(d.erreurs));
  EXPECT_EQ(recus(), "");
  d.lance();
  ASSERT_TRUE(attend([&] { return recus() == "700\n" && envoye(d.entree); }, 60s)) << recus() << d.journal();
  d.arrete();
  EXPECT_EQ(recus(), "700\n");
}

TEST(Dirpush, CleRequiseManquanteArreteLeDemarrage) {
  for (const char* cle : {"IdDem", "NomRepertoire", "RepLog"}) {
    Dirpush d;
    d.cnf(serveur().port_tcp, cle);
    d.lance();
    int fin = -1;
    ASSERT_TRUE(attend([&] { return (fin = d.fini()) >= 0; }, 20s)) << cle;
    EXPECT_NE(fin, 0) << cle;
    const std::string section = std::string(cle) == "IdDem" ? "PeSIT" : std::string(cle) == "RepLog" ? "General" : "Repertoire";
    std::string err;
    for (const fs::path& p : {d.log / "dirpush.err", d.dir.path() / "dirpush.err"})
      if (fs::exists(p)) err += hubtest::read_file(p);
    EXPECT_TRUE(contient(err, std::string("Cl\xE9 '") + cle + "' non trouv\xE9" "e dans section '" + section +
                                  "' du fichier : " + (d.dir.path() / "dirpush.cnf").string()))
        << cle << ": " << err;
  }
}

// A line library of an earlier version, without the call that marks a
// sending before its end: the service does not start, naming the call it
// lacks, and takes no file (none goes to the error directory unsent).
TEST(Dirpush, BibliothequeSansLaMarqueDeFinRefuseLeDemarrage) {
  Dirpush d;
  d.rep_bin = ENREGISTREUR_DIR;
  d.cnf(serveur().port_tcp);
  hubtest::write_file(d.entree / "f.txt", "contenu");
  setenv("ZQET5_ABSENTES", "prepare_fin_envoi", 1);
  d.lance();
  unsetenv("ZQET5_ABSENTES");
  int fin = -1;
  ASSERT_TRUE(attend([&] { return (fin = d.fini()) >= 0; }, 20s));
  EXPECT_NE(fin, 0);
  std::string err;
  for (const fs::path& p : {d.log / "dirpush.err", d.dir.path() / "dirpush.err"})
    if (fs::exists(p)) err += hubtest::read_file(p);
  EXPECT_TRUE(contient(err, "Erreur initialisation librairie") && contient(err, "ZQET5_prepare_fin_envoi")) << err;
  EXPECT_EQ(hubtest::read_file(d.entree / "f.txt"), "contenu");
  EXPECT_TRUE(fs::is_empty(d.erreurs));
}

}  // namespace
