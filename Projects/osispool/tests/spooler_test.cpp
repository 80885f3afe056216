// The osispool program driven as the engine drives it: exchange ini,
// request files, job object files written through the X.400 object store,
// answers read back; against the Python OSI responder with presentation
// and association control, over TCP and over a modem and X.25 PAD on a pty
// pair. Every PDU we send is read back by tshark in the end.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "obj_magasin.h"
#include "mailservers.h"
#include "processus.h"
#include "paire_pty.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// An EXTERNAL, as the engine encodes the bind's user information.
const std::string kInfo("\x28\x07\x02\x01\x63\xa0\x02\x05\x00", 9);

struct Repondeur {
  fs::path dossier;
  hubtest::ChildProcess processus;
  int port = 0;
  // capture: every exchange kept in capture.pcap for tshark.
  explicit Repondeur(const fs::path& d, bool capture = true) : dossier(d) {
    fs::create_directories(d);
    hubtest::write_file(d / "journal", "");
    std::vector<std::string> args = {"/usr/bin/python3", REPONDEUR_OSI, (d / "port").string(),
                                     (d / "journal").string()};
    if (capture) args.push_back((d / "capture.pcap").string());
    processus = hubtest::ChildProcess(args, d / "log");
    for (int i = 0; i < 1000 && !fs::exists(d / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = std::atoi(hubtest::read_file(d / "port").c_str());
  }
  std::string journal() const { return hubtest::read_file(dossier / "journal"); }
};

std::unique_ptr<hubtest::TempDir> g_dossier;
std::unique_ptr<Repondeur> g_repondeur;

Repondeur& repondeur() {
  if (!g_repondeur) {
    g_dossier = std::make_unique<hubtest::TempDir>("osispool_prog");
    g_repondeur = std::make_unique<Repondeur>(g_dossier->path() / "repondeur");
  }
  return *g_repondeur;
}

struct Arret : ::testing::Environment {
  void TearDown() override {
    g_repondeur.reset();
    g_dossier.reset();
  }
};
[[maybe_unused]] auto* const g_arret = ::testing::AddGlobalTestEnvironment(new Arret);

// An object file of the X.400 object layer holding these bytes.
void ecrit_objet(const fs::path& chemin, const std::string& octets, const std::string& bloc = "") {
  int fd = ::open(chemin.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  obj_magasin* m = nullptr;
  ASSERT_EQ(obj_magasin_cree(&m), 1);
  int16_t p = obj_fichier_cree(m, fd, static_cast<int32_t>(bloc.size()), bloc.data());
  ASSERT_GE(p, 0);
  uint32_t racine = 0;
  // In pieces, as the engine's encoder leaves them.
  for (size_t i = 0; i == 0 || i < octets.size(); i += 5000) {
    const std::string piece = octets.substr(i, 5000);
    uint32_t s = obj_segment_alloue(m, p, static_cast<int32_t>(piece.size()));
    ASSERT_NE(s, 0u);
    ASSERT_EQ(obj_segment_ecrit(m, p, s, static_cast<int32_t>(piece.size()), piece.data()), 0);
    racine = racine == 0 ? s : obj_chaine_ajoute(m, p, racine, s);
  }
  ASSERT_EQ(obj_fichier_ferme(m, p, racine, nullptr), 0);
  obj_magasin_libere(&m);
  ::close(fd);
}

std::string lit_objet(const fs::path& chemin) {
  int fd = ::open(chemin.c_str(), O_RDONLY);
  if (fd < 0) return "<absent>";
  obj_magasin* m = nullptr;
  obj_magasin_cree(&m);
  uint32_t racine = 0;
  int16_t p = obj_fichier_ouvre(m, fd, &racine, nullptr, nullptr);
  std::string s = "<illisible>";
  if (p >= 0) {
    const int64_t n = obj_chaine_longueur(m, p, racine);
    s.assign(static_cast<size_t>(n), '\0');
    if (obj_chaine_lit(m, p, racine, 0, n, s.data()) != n) s = "<court>";
    obj_pool_libere(m, p);
  }
  obj_magasin_libere(&m);
  ::close(fd);
  return s;
}

std::string motif(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

// The engine's side of one spooler run.
class Spooler : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& d : {bin_, tmp_, log_}) fs::create_directories(d);
    fs::create_symlink(OSISPOOL, bin_ / "osispool");
    fs::create_symlink(hubtest::bin_dir() / "localisation-fr.txt", bin_ / "textes.txt");
    hubtest::write_file(bin_ / "osispool.cnf", "[General]\nFicLocalisation=textes.txt\nRepLog=" + log_.string() +
                                                   "\nRepTmp=" + tmp_.string() +
                                                   "\nPeripheriquesCOM=" + tmp_.string() + "/COM{n}\n");
  }
  void TearDown() override {
    if (pid_ > 0) {
      if (hubtest::attend_programme(pid_, 100) == -1) ADD_FAILURE() << "the spooler was still running";
    }
  }
  // liens: the link settings (TCP to the responder when empty); port: of
  // another responder than the shared one.
  void ini(const std::string& psap, const std::string& liens = "", int port = 0) {
    hubtest::write_file(ini_, "[P7]\nPSAP=" + psap + "\nSSAP=cSSEL\nTSAP=x54534553\n" +
                                  (liens.empty() ? "MODEPAD=T\nPADTRANS=O\nADRESSEIP=127.0.0.1\nPORTIP=" +
                                                       std::to_string(port ? port : repondeur().port) + "\n"
                                                 : liens) +
                                  "MOTPASSERAS=secret-ras\n");
  }
  // devant: a program that runs the spooler (strace and its options).
  void lance(const std::vector<std::string>& devant = {}) {
    std::vector<std::string> args = devant;
    for (const std::string& a : {(bin_ / "osispool").string(), ini_.string(), requete_.string(), reponse_.string()})
      args.push_back(a);
    const std::string programme = args.front();
    args.erase(args.begin());
    pid_ = hubtest::lance_programme(programme, args, log_ / "sortie");
    ASSERT_GT(pid_, 0);
  }
  // Writes a request and waits for the answer (empty after the time).
  std::string demande(const std::string& ligne, int ms = 20000) {
    fs::remove(reponse_);
    hubtest::write_file(requete_.string() + ".tmp", ligne);
    fs::rename(requete_.string() + ".tmp", requete_);
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < fin) {
      if (fs::exists(reponse_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return hubtest::read_file(reponse_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
  std::string travail(int operation, long numero, int application, const std::string& fichier,
                      const std::string& expediteur = "LIB_TOLVEK") {
    return "[1][" + expediteur + "][" + fichier + "][" + std::to_string(operation) + "][" +
           std::to_string(numero) + "][" + std::to_string(application) + "][]";
  }
  std::string objet(const std::string& nom, const std::string& octets, const std::string& bloc = "") {
    const fs::path p = tmp_ / nom;
    ecrit_objet(p, octets, bloc);
    return p.string();
  }
  // "[1][SPOOLER_TOLVEK][<file>][code][job][app]": the file's name.
  static std::string fichier_de(const std::string& r) {
    const size_t a = r.find("][", 4);
    const size_t b = r.find(']', a + 2);
    return a == std::string::npos || b == std::string::npos ? "" : r.substr(a + 2, b - a - 2);
  }
  static std::string sans_fichier(const std::string& r) {
    const std::string f = fichier_de(r);
    std::string s = r;
    if (!f.empty()) s.replace(s.find(f), f.size(), "F");
    return s;
  }
  int fin() { int rc = hubtest::attend_programme(pid_, 10000); pid_ = -1; return rc; }
  bool journal_a(const std::string& ligne, size_t depuis) {
    for (int i = 0; i < 500; ++i) {
      if (repondeur().journal().find(ligne, depuis) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Opens the stack and an association for application 7.
  void associe(const std::string& psap) {
    ini(psap);
    lance();
    ASSERT_EQ(demande("[0][LIB_TOLVEK][][0][0][0][]"), "[1]");
    const std::string r = demande(travail(1, 1, 7, objet("bind", kInfo)));
    ASSERT_EQ(sans_fichier(r), "[1][SPOOLER_TOLVEK][F][2][1][7]") << r;
  }

  // A new association for application 7 after an error end dropped the last.
  void associe_encore(long numero) {
    const std::string r = demande(travail(1, numero, 7, objet("bind" + std::to_string(numero), kInfo)));
    ASSERT_EQ(sans_fichier(r), "[1][SPOOLER_TOLVEK][F][2][" + std::to_string(numero) + "][7]")
        << r << repondeur().journal() << hubtest::read_file(log_ / "sortie");
  }

  hubtest::TempDir dossier_{"spooler"};
  fs::path bin_ = dossier_.path() / "bin", tmp_ = dossier_.path() / "tmp", log_ = dossier_.path() / "log";
  fs::path ini_ = tmp_ / "echange.ini", requete_ = tmp_ / "requete", reponse_ = tmp_ / "reponse";
  pid_t pid_ = -1;
};

TEST_F(Spooler, WholeSequenceOverTcp) {
  const size_t depuis = repondeur().journal().size();
  ini("PSEL");
  lance();
  EXPECT_EQ(demande("[0][LIB_TOLVEK][][0][0][0][]"), "[1]");
  const std::string bind = objet("bind", kInfo);
  std::string r = demande(travail(1, 1, 7, bind));
  ASSERT_EQ(sans_fichier(r), "[1][SPOOLER_TOLVEK][F][2][1][7]") << r;
  // The AARE's user information, which the responder took from our AARQ.
  EXPECT_EQ(lit_objet(tmp_ / fichier_de(r)), kInfo);
  EXPECT_FALSE(fs::exists(bind)) << "a job's object file goes with the job";
  EXPECT_TRUE(journal_a("CP PSEL 1:2.2.1.0.1,3:2.6.0.2.1,5:2.6.0.2.5,7:2.6.0.2.6,9:2.6.0.2.9 9\n", depuis));
  EXPECT_TRUE(journal_a("CR TSES 0B\n", depuis));
  EXPECT_TRUE(journal_a("CN SSEL 193", depuis));

  // Operation 5: 20000 octets out in chunks of 8192, the echo stored whole.
  const std::string donnees = motif(20000);
  r = demande(travail(5, 2, 7, objet("op5", donnees)));
  ASSERT_EQ(sans_fichier(r), "[1][SPOOLER_TOLVEK][F][5][2][7]") << r;
  EXPECT_EQ(lit_objet(tmp_ / fichier_de(r)), donnees);
  EXPECT_TRUE(journal_a("DONNEES 20000\n", depuis));

  // Operation 6 ends when sent; the peer's later data carry its number.
  r = demande(travail(6, 3, 7, objet("op6", "abc")));
  ASSERT_EQ(sans_fichier(r), "[1][SPOOLER_TOLVEK][F][5][3][7]") << r;
  EXPECT_EQ(lit_objet(tmp_ / fichier_de(r)), "abc");

  r = demande(travail(7, 4, 7, objet("op7", "")));
  EXPECT_EQ(r, "[1][SPOOLER_TOLVEK][][8][4][7]");
  EXPECT_TRUE(journal_a("RLRQ 0\n", depuis));
  EXPECT_EQ(demande("[2][LIB_TOLVEK][][0][0][0][]"), "[1]");
  EXPECT_EQ(fin(), 1);
  EXPECT_FALSE(fs::exists(tmp_ / "osispool.run"));
  const std::string err = hubtest::read_file(log_ / "osispool.err");
  const std::string dbg = hubtest::read_file(log_ / "osispool.dbg");
  EXPECT_EQ(err.find("secret-ras"), std::string::npos);
  EXPECT_EQ(dbg.find("secret-ras"), std::string::npos);
}

// An AARE of a later edition, with members tagged [40] and [200] (identifiers
// in the long form), is accepted: the unknown members are passed over.
TEST_F(Spooler, AareMembersWithLongTagNumbersAreSkipped) {
  associe("AAREEXT");
  EXPECT_EQ(demande("[2][LIB_TOLVEK][][0][0][0][]"), "[1]");
  EXPECT_EQ(fin(), 1);
}

// The peer answers and releases at once (both read in one pass): its answer
// comes with its file, the release answers the next job (11), and the
// application has no association after that.
TEST_F(Spooler, AnAnswerThenTheReleaseOfThePeerComeAsTwoAnswers) {
  for (const std::string psap : {"ACFIN", "ECHOFIN"}) {
    SCOPED_TRACE(psap);
    const size_t depuis = repondeur().journal().size();
    associe(psap);
    if (psap == "ECHOFIN") {
      const std::string r = demande(travail(5, 2, 7, objet("op5", "abc")));
      ASSERT_EQ(sans_fichier(r), "[1][SPOOLER_TOLVEK][F][5][2][7]") << r;
      EXPECT_EQ(lit_objet(tmp_ / fichier_de(r)), "abc");
    }
    EXPECT_TRUE(journal_a("DN\n", depuis)) << repondeur().journal().substr(depuis);
    EXPECT_EQ(demande(travail(7, 3, 7, objet("op7", ""))), "[1][SPOOLER_TOLVEK][][11][3][7]");
    EXPECT_FALSE(fs::exists(tmp_ / "op7"));
    EXPECT_EQ(demande(travail(5, 4, 7, objet("apres", "x"))), "[1][SPOOLER_TOLVEK][][21][4][7]");
    EXPECT_EQ(demande("[2][LIB_TOLVEK][][0][0][0][]"), "[1]");
    EXPECT_EQ(fin(), 1);
  }
}

// Data of the peer that no request takes (a second echo of one job) are
// never deleted: the peer was told they were delivered. The close names
// their file in the log and leaves it.
TEST_F(Spooler, DataNoRequestTakesStayOnDisk) {
  associe("ECHODEUX");
  const std::string r = demande(travail(5, 2, 7, objet("op5", "abc")));
  ASSERT_EQ(sans_fichier(r), "[1][SPOOLER_TOLVEK][F][5][2][7]") << r;
  const std::string pris = fichier_de(r);
  EXPECT_EQ(demande("[2][LIB_TOLVEK][][0][0][0][]"), "[1]");
  EXPECT_EQ(fin(), 1);
  const std::string err = hubtest::read_file(log_ / "osispool.err");
  // "... qu'aucune demande du moteur ne prendra, fichier laisse sur le disque"
  const size_t p = err.find("ne prendra");
  ASSERT_NE(p, std::string::npos) << err;
  // The file the log names is the second echo, whole.
  const std::string suite = err.substr(p);
  std::string laisse;
  for (const auto& e : fs::directory_iterator(tmp_)) {
    const std::string nom = e.path().filename().string();
    if (nom != pris && suite.find(nom) != std::string::npos) laisse = nom;
  }
  ASSERT_FALSE(laisse.empty()) << err;
  EXPECT_EQ(lit_objet(tmp_ / laisse), "abc");
}

// A received file, its record table and its name are on disk before the
// answer that names it is written (strace sees fsync before the answer's
// open).
TEST_F(Spooler, ReceivedFilesAreSyncedBeforeTheAnswer) {
  ini("PSEL");
  const fs::path trace = log_ / "strace";
  lance({"/usr/bin/strace", "-qq", "-o", trace.string(), "-e", "trace=openat,fsync,fdatasync"});
  ASSERT_EQ(demande("[0][LIB_TOLVEK][][0][0][0][]"), "[1]");
  std::vector<std::string> recus;
  std::string r = demande(travail(1, 1, 7, objet("bind", kInfo)));
  ASSERT_EQ(sans_fichier(r), "[1][SPOOLER_TOLVEK][F][2][1][7]") << r;
  recus.push_back(fichier_de(r));
  r = demande(travail(5, 2, 7, objet("op5", motif(20000))));
  ASSERT_EQ(sans_fichier(r), "[1][SPOOLER_TOLVEK][F][5][2][7]") << r;
  recus.push_back(fichier_de(r));
  EXPECT_EQ(demande("[2][LIB_TOLVEK][][0][0][0][]"), "[1]");
  EXPECT_EQ(fin(), 1);
  std::vector<std::string> lignes;
  {
    std::istringstream f(hubtest::read_file(trace));
    for (std::string l; std::getline(f, l);) lignes.push_back(l);
  }
  // The line of the first openat of this name with this flag from `depuis`,
  // and the descriptor it returned; -1 when absent.
  auto ouverture = [&](const std::string& nom, const std::string& drapeau, size_t depuis, std::string* fd) {
    for (size_t i = depuis; i < lignes.size(); ++i) {
      const std::string& l = lignes[i];
      if (l.find("\"" + nom + "\", ") == std::string::npos || l.find(drapeau) == std::string::npos) continue;
      if (fd) *fd = l.substr(l.rfind("= ") + 2);
      return static_cast<long>(i);
    }
    return -1L;
  };
  auto ligne = [&](const std::string& texte, size_t depuis) {
    for (size_t i = depuis; i < lignes.size(); ++i)
      if (lignes[i].compare(0, texte.size(), texte) == 0) return static_cast<long>(i);
    return -1L;
  };
  for (const std::string& nom : recus) {
    SCOPED_TRACE(nom);
    std::string fd, fd_rep;
    const long ouvert = ouverture(nom, "O_RDWR", 0, &fd);
    ASSERT_GE(ouvert, 0) << hubtest::read_file(trace);
    const long reponse = ouverture(reponse_.string(), "O_CREAT", static_cast<size_t>(ouvert), nullptr);
    ASSERT_GT(reponse, ouvert);
    const long synchro = ligne("fsync(" + fd + ")", static_cast<size_t>(ouvert));
    EXPECT_GT(synchro, ouvert);
    EXPECT_LT(synchro, reponse) << "the file synced after the answer";
    const long rep = ouverture(".", "O_DIRECTORY", static_cast<size_t>(ouvert), &fd_rep);
    ASSERT_GT(rep, ouvert);
    const long synchro_rep = ligne("fsync(" + fd_rep + ")", static_cast<size_t>(rep));
    EXPECT_GT(synchro_rep, rep);
    EXPECT_LT(synchro_rep, reponse) << "the directory synced after the answer";
  }
}

// Resident memory of a process, in KiB (0 when it is gone).
long rss_ko(pid_t pid) {
  const std::string st = hubtest::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t p = st.find("VmRSS:");
  return p == std::string::npos ? 0 : std::atol(st.c_str() + p + 6);
}

// A peer that streams a unit and never ends it: an AC (an SPDU other than
// data is at most 65539 octets) or a data unit (the setting UniteRecueMaxMo).
// The spooler refuses it with the session's abort (AB 04, protocol error),
// the job answers 11 and leaves no file, and memory stays flat meanwhile.
TEST_F(Spooler, EndlessUnitsAreAbortedInFlatMemory) {
  Repondeur flot(dossier_.path() / "flot", false);
  // ASan would keep every freed block in its quarantine: off for the spooler.
  const char* avant = std::getenv("ASAN_OPTIONS");
  const std::string asan = avant ? avant : "";
  ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  struct Cas {
    const char* psap;
    int operation;  // of the job that meets the endless unit
  };
  for (const Cas& c : {Cas{"ACSANSFIN", 1}, Cas{"FLOTSANSFIN", 5}}) {
    SCOPED_TRACE(c.psap);
    const size_t depuis = flot.journal().size();
    hubtest::write_file(bin_ / "osispool.cnf", "[General]\nFicLocalisation=textes.txt\nRepLog=" + log_.string() +
                                                   "\nRepTmp=" + tmp_.string() + "\nUniteRecueMaxMo=12\n");
    ini(c.psap, "", flot.port);
    lance();
    ASSERT_EQ(demande("[0][LIB_TOLVEK][][0][0][0][]"), "[1]");
    std::string garde;
    if (c.operation == 5) {
      const std::string r = demande(travail(1, 1, 7, objet("bind", kInfo)));
      ASSERT_EQ(sans_fichier(r), "[1][SPOOLER_TOLVEK][F][2][1][7]") << r;
      garde = fichier_de(r);
    }
    const long depart = rss_ko(pid_);
    long pointe = depart;
    fs::remove(reponse_);
    const std::string job = objet("op", c.operation == 1 ? kInfo : "abc");
    hubtest::write_file(requete_.string() + ".tmp", travail(c.operation, 2, 7, job));
    fs::rename(requete_.string() + ".tmp", requete_);
    for (int i = 0; i < 600 && !fs::exists(reponse_); ++i) {
      pointe = std::max(pointe, rss_ko(pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(hubtest::read_file(reponse_), "[1][SPOOLER_TOLVEK][][11][2][7]");
    EXPECT_LT(pointe - depart, 16 * 1024) << "KiB grown";
    std::printf("%s: resident memory %ld KiB, at most %ld KiB\n", c.psap, depart, pointe);
    for (int i = 0; i < 500 && flot.journal().find("AB 04\n", depuis) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(flot.journal().find("AB 04\n", depuis), std::string::npos) << flot.journal().substr(depuis);
    for (const auto& e : fs::directory_iterator(tmp_)) {
      const std::string nom = e.path().filename().string();
      if (nom[0] == 'X') {
        EXPECT_EQ(nom, garde) << "a received file left behind";
      }
    }
    EXPECT_EQ(demande("[2][LIB_TOLVEK][][0][0][0][]"), "[1]");
    EXPECT_EQ(fin(), 1);
  }
  if (avant) {
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
}

// What the peer or the engine gets wrong, and the code that answers it.
TEST_F(Spooler, RefusalsAndAbortsOfThePeer) {
  struct Cas {
    std::string psap;
    int operation;          // the job after the bind (0: none)
    std::string reponse;    // the last answer, file name replaced by F
    std::string journal;
  };
  const Cas cas[] = {
      {"REFUSCTX", 0, "[1][SPOOLER_TOLVEK][][12][1][7]", "ARU 0\n"},
      {"AARE1", 0, "[1][SPOOLER_TOLVEK][][11][1][7]", "ARU 1\n"},
      {"CPAMAL", 0, "[1][SPOOLER_TOLVEK][][11][1][7]", "ARU 1\n"},
      {"CPR", 0, "[1][SPOOLER_TOLVEK][F][3][1][7]", "CP CPR"},
      {"ABRT", 5, "[1][SPOOLER_TOLVEK][][11][2][7]", "DONNEES 3\n"},
      {"RELACHE", 5, "[1][SPOOLER_TOLVEK][][11][2][7]", "DN\n"},
      // The DN ended the session: the provider abort cannot go out.
      {"RLRE65", 7, "[1][SPOOLER_TOLVEK][][11][2][7]", "RLRQ 0\n"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.psap);
    const size_t depuis = repondeur().journal().size();
    ini(c.psap);
    lance();
    ASSERT_EQ(demande("[0][LIB_TOLVEK][][0][0][0][]"), "[1]");
    std::string r = demande(travail(1, 1, 7, objet("bind", kInfo)));
    if (c.operation) {
      ASSERT_EQ(sans_fichier(r), "[1][SPOOLER_TOLVEK][F][2][1][7]") << r;
      r = demande(travail(c.operation, 2, 7, objet("op", "abc")));
    }
    EXPECT_EQ(sans_fichier(r), c.reponse);
    if (c.psap == "CPR") EXPECT_EQ(lit_objet(tmp_ / fichier_de(r)), std::string("\x28\x07\x02\x01\x63\xa0\x02\x05\x01", 9));
    EXPECT_TRUE(journal_a(c.journal, depuis)) << repondeur().journal().substr(depuis);
    // The association is gone: a job on it has no context.
    EXPECT_EQ(demande(travail(5, 9, 7, objet("apres", "x"))), "[1][SPOOLER_TOLVEK][][21][9][7]");
    EXPECT_EQ(demande("[2][LIB_TOLVEK][][0][0][0][]"), "[1]");
    EXPECT_EQ(fin(), 1);
  }
}

TEST_F(Spooler, BadJobsOfTheEngine) {
  associe("PSEL");
  // A sender other than the engine: no job, no answer; the next request is read.
  EXPECT_EQ(demande(travail(5, 2, 7, objet("autre", "x"), "AUTRE"), 1500), "");
  EXPECT_TRUE(fs::exists(tmp_ / "autre"));
  fs::remove(reponse_);
  EXPECT_EQ(demande(travail(5, 3, 8, objet("sans", "x"))), "[1][SPOOLER_TOLVEK][][21][3][8]");
  EXPECT_FALSE(fs::exists(tmp_ / "sans"));
  // A missing object file, then an unreadable one: the association is aborted.
  EXPECT_EQ(demande(travail(5, 4, 7, (tmp_ / "absent").string())), "[1][SPOOLER_TOLVEK][][14][4][7]");
  associe_encore(5);
  hubtest::write_file(tmp_ / "pourri", "not an object file");
  EXPECT_EQ(demande(travail(5, 6, 7, (tmp_ / "pourri").string())), "[1][SPOOLER_TOLVEK][][15][6][7]");
  associe_encore(7);
  // The answer names the refused job, not the association's last one.
  EXPECT_EQ(demande(travail(3, 8, 7, objet("op3", "x"))), "[1][SPOOLER_TOLVEK][][18][8][7]");
  EXPECT_EQ(demande(travail(5, 9, 7, objet("op5", "x"))), "[1][SPOOLER_TOLVEK][][21][9][7]");
  // A type 3 request closes like a type 2.
  EXPECT_EQ(demande("[3][LIB_TOLVEK][][0][0][0][]"), "[1]");
  EXPECT_EQ(fin(), 1);
}

TEST_F(Spooler, AJobBeforeTheOpenRequestIsAnsweredAndTheProgramEnds) {
  ini("PSEL");
  lance();
  EXPECT_EQ(demande(travail(5, 2, 7, objet("op5", "x"))), "[1][SPOOLER_TOLVEK][][21][2][7]");
  EXPECT_EQ(fin(), 1);
}

TEST_F(Spooler, TheStopMarkerClosesTheStack) {
  associe("PSEL");
  fs::remove(reponse_);
  hubtest::write_file(tmp_ / "osispool.stp", "");
  for (int i = 0; i < 500 && hubtest::read_file(reponse_).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hubtest::read_file(reponse_), "[1]");
  EXPECT_EQ(fin(), 1);
  EXPECT_FALSE(fs::exists(tmp_ / "osispool.stp"));
}

// Processes whose command line holds the text.
std::vector<int> processus_avec(const std::string& texte) {
  std::vector<int> r;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    if (hubtest::read_file(e.path() / "cmdline").find(texte) != std::string::npos) r.push_back(std::stoi(n));
  }
  return r;
}

// Started bound to its engine's life as the engine starts it (a shell in
// between), the spooler ends once the engine is killed: idle with an
// association open, and in the middle of a job (a bind the peer never
// answers). The association goes with it; no answer is written.
TEST_F(Spooler, TheSpoolerEndsWithItsEngine) {
  const struct {
    const char* nom;
    const char* tsap;
    bool lie;  // the bind is answered before the engine dies
  } cas[] = {{"idle, association open", "x54534553", true}, {"bind in progress", "cNOCC", false}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const size_t depuis = repondeur().journal().size();
    hubtest::write_file(ini_, std::string("[P7]\nPSAP=PSEL\nSSAP=cSSEL\nTSAP=") + c.tsap +
                                  "\nMODEPAD=T\nPADTRANS=O\nADRESSEIP=127.0.0.1\nPORTIP=" +
                                  std::to_string(repondeur().port) + "\n");
    fs::remove(log_ / "osispool.err");
    const pid_t moteur = fork();
    if (moteur == 0) {
      const std::string ligne = "\"" + (bin_ / "osispool").string() + "\" \"" + ini_.string() + "\" \"" +
                                requete_.string() + "\" \"" + reponse_.string() + "\"";
      if (CMD_lance_lie(ligne.c_str(), "OSISPOOL_TUBE_MOTEUR") != 0) _exit(1);
      if (demande("[0][LIB_TOLVEK][][0][0][0][]") != "[1]") _exit(2);
      if (c.lie) {
        if (demande(travail(1, 1, 7, objet("bind", kInfo))).find("[2][1][7]") == std::string::npos) _exit(3);
      } else {
        fs::remove(reponse_);
        hubtest::write_file(requete_.string() + ".tmp", travail(1, 1, 7, objet("bind", kInfo)));
        fs::rename(requete_.string() + ".tmp", requete_);
        if (!journal_a("CR NOCC", depuis)) _exit(4);
      }
      raise(SIGKILL);
      _exit(5);
    }
    int st = 0;
    ASSERT_EQ(waitpid(moteur, &st, 0), moteur);
    ASSERT_TRUE(WIFSIGNALED(st)) << WEXITSTATUS(st) << repondeur().journal().substr(depuis);
    fs::remove(reponse_);
    // Neither the spooler nor its shell is left.
    for (int i = 0; i < 150 && !processus_avec(requete_.string()).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(processus_avec(requete_.string()), std::vector<int>{});
    EXPECT_TRUE(journal_a("FIN\n", depuis)) << repondeur().journal().substr(depuis);
    EXPECT_FALSE(fs::exists(tmp_ / "osispool.run"));
    EXPECT_FALSE(fs::exists(reponse_));
    EXPECT_NE(hubtest::read_file(log_ / "osispool.err").find(requete_.string()), std::string::npos);
  }
}

TEST_F(Spooler, TooFewArgumentsAreLogged) {
  ini("PSEL");
  pid_ = hubtest::lance_programme((bin_ / "osispool").string(), {ini_.string(), requete_.string()}, log_ / "sortie");
  EXPECT_EQ(fin(), 255);
  const std::string err = hubtest::read_file(log_ / "osispool.err");
  EXPECT_NE(err.find("Module : osispool - Ligne : 275 - Initialisation Osispool : Nombre d'arguments insuffisants"),
            std::string::npos)
      << err;
}

}  // namespace

namespace {

// The same sequence over a Hayes modem and an X.25 PAD: a pty pair whose
// far end is the modem and PAD peer, which relays the call to the responder.
TEST_F(Spooler, WholeSequenceOverModemAndPad) {
  hubtest::PairePty paire(tmp_, "COM1", "COM2");
  ASSERT_TRUE(paire.prete()) << paire.journal();
  hubtest::write_file(tmp_ / "modem", "");
  const pid_t pair = hubtest::lance_programme(
      PAIR_MODEM, {paire.b(), (tmp_ / "modem").string(), "relais=" + std::to_string(repondeur().port)},
      tmp_ / "modem.log");
  ASSERT_GT(pair, 0);
  for (int i = 0; i < 500 && hubtest::read_file(tmp_ / "modem").find("PRET") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ini("PSEL",
      "MODEPAD=M\nPADTRANS=N\nPORTSER=COM1\nVITESSE=9600\nNBBITS=8\nPARITE=N\nNBSTOP=1\nCTRLFLUX=0\n"
      "TESTDSR=N\nCOM1=ATZ\nNUMERO=0836060606\nOKAPPEL=CONNECT\nNOKAPPEL=NO\nTIMEOUTAPPEL=300\n"
      "SET1=SET 1:0\nNUMEROX25=175012345\n");
  lance();
  EXPECT_EQ(demande("[0][LIB_TOLVEK][][0][0][0][]"), "[1]");
  std::string r = demande(travail(1, 1, 7, objet("bind", kInfo)), 60000);
  ASSERT_EQ(sans_fichier(r), "[1][SPOOLER_TOLVEK][F][2][1][7]")
      << r << hubtest::read_file(tmp_ / "modem") << hubtest::read_file(tmp_ / "modem.log")
      << hubtest::read_file(log_ / "osispool.err") << repondeur().journal();
  EXPECT_EQ(lit_objet(tmp_ / fichier_de(r)), kInfo);
  const std::string donnees = motif(10000);
  r = demande(travail(5, 2, 7, objet("op5", donnees)));
  ASSERT_EQ(sans_fichier(r), "[1][SPOOLER_TOLVEK][F][5][2][7]") << r;
  EXPECT_EQ(lit_objet(tmp_ / fichier_de(r)), donnees);
  r = demande(travail(6, 3, 7, objet("op6", "abc")));
  EXPECT_EQ(sans_fichier(r), "[1][SPOOLER_TOLVEK][F][5][3][7]") << r;
  EXPECT_EQ(demande(travail(7, 4, 7, objet("op7", ""))), "[1][SPOOLER_TOLVEK][][8][4][7]");
  EXPECT_EQ(demande("[2][LIB_TOLVEK][][0][0][0][]"), "[1]");
  EXPECT_EQ(fin(), 1);
  const std::string m = hubtest::read_file(tmp_ / "modem");
  EXPECT_NE(m.find("AT ATD0836060606"), std::string::npos) << m;
  EXPECT_NE(m.find("APPEL 313735303132333435\n"), std::string::npos) << m;
  kill(pair, SIGTERM);
  hubtest::attend_programme(pair, 2000);
}

// Last: tshark reads every exchange of the runs above, up to presentation
// and association control, without a malformed PDU. It opens and releases
// an association of its own first, so that the capture holds a normal
// release whichever cases ran before it in this process.
TEST_F(Spooler, TsharkDecodesPresentationAndAcse) {
  associe("PSEL");
  EXPECT_EQ(demande(travail(7, 2, 7, objet("op7", ""))), "[1][SPOOLER_TOLVEK][][8][2][7]");
  EXPECT_EQ(demande("[2][LIB_TOLVEK][][0][0][0][]"), "[1]");
  EXPECT_EQ(fin(), 1);
  std::string sortie;
  const std::string cmd = "tshark -n -r " + (g_repondeur->dossier / "capture.pcap").string() +
                          " -d tcp.port==" + std::to_string(g_repondeur->port) + ",tpkt 2>&1";
  ASSERT_EQ(hubtest::run(cmd, &sortie), 0) << sortie;
  if (sortie.find("ACSE") == std::string::npos) GTEST_SKIP() << "nothing captured (run with the other cases)";
  EXPECT_NE(sortie.find("A-Associate-Request"), std::string::npos) << sortie;
  EXPECT_NE(sortie.find("A-Associate-Response"), std::string::npos) << sortie;
  EXPECT_NE(sortie.find("Release-Request (normal)"), std::string::npos) << sortie;
  // Only the responder's deliberately broken CPA and RLRE may be malformed.
  std::string champs;
  ASSERT_EQ(hubtest::run(cmd.substr(0, cmd.size() - 5) + " -T fields -e tcp.srcport -e _ws.col.Info 2>/dev/null",
                         &champs), 0);
  sortie = champs;
  const std::string port = std::to_string(g_repondeur->port) + "\t";
  size_t debut = 0, malformes = 0;
  for (size_t fin; (fin = sortie.find('\n', debut)) != std::string::npos; debut = fin + 1) {
    const std::string ligne = sortie.substr(debut, fin - debut);
    if (ligne.find("Malformed") == std::string::npos) continue;
    ++malformes;
    EXPECT_EQ(ligne.compare(0, port.size(), port), 0) << ligne;
  }
  EXPECT_LE(malformes, 2u) << sortie;
}

}  // namespace
