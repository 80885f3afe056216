// Directory collector against the private MariaDB server and real
// directories: a writer process that keeps a file open, outside commands,
// two engines scanning one directory.
#include "colfic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "relais_tcp.h"
#include "repertoires_env.h"
#include "sql_interne.h"

namespace fs = std::filesystem;
using reptest::EnvRep;
using reptest::lit;
using reptest::texte;

namespace {

std::set<std::string> noms_dans(const fs::path& rep) {
  std::set<std::string> s;
  for (const auto& e : fs::directory_iterator(rep)) s.insert(e.path().filename().string());
  return s;
}

class Colfic : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.demarre()) << env.err();
    fs::create_directories(in());
  }

  fs::path in() const { return env.dir() / "in"; }

  int ligne(const fs::path& rep, const std::string& filtre, const std::string& suppr = "1",
            reptest::Valeurs extra = {}, int num = 0) {
    extra.push_back({"E_REPERT", lit(rep.string())});
    extra.push_back({"E_FILTRE", lit(filtre)});
    extra.push_back({"E_SUPPR", lit(suppr)});
    return env.entree("E_COLFIC", extra, 0, 1, num);
  }

  // Result rows of an input row: S_RESULT, S_NUMERR, S_LIBELLE, FIC_ID,
  // S_REPERT, S_NOMFIC, S_DATEFIC, S_TAILFIC.
  std::vector<std::vector<std::string>> resultats(int e) {
    return env.lignes("SELECT S_RESULT, S_NUMERR, S_LIBELLE, IFNULL(FIC_ID, 'NULL'), IFNULL(S_REPERT, 'NULL'),"
                      " IFNULL(S_NOMFIC, 'NULL'), IFNULL(S_DATEFIC, 'NULL'), IFNULL(S_TAILFIC, 'NULL')"
                      " FROM S_COLFIC WHERE E_ID = " + std::to_string(e) + " ORDER BY S_ID");
  }
  std::vector<std::string> rien(int e = 0) const {
    return {"2", "0", texte("Err_Trt_Import"), "NULL", "NULL", "NULL", "NULL", "NULL"};
  }

  // Files written in in() and collected, to be removed, in an open batch
  // (no input row to mark).
  void importe_en_lot(const std::vector<std::string>& noms) {
    for (const std::string& n : noms) hubtest::write_file(in() / n, n + " octets");
    evt_fixe_clt_id(1);
    ouvre_lot();
    bool marque = true;
    for (const std::string& n : noms)
      ASSERT_EQ(importe_fichier(env.num(), in().string(), (in() / n).string(), "1", &marque), 1) << env.err();
  }
  // Files of this engine's held folder of in() (their records aside).
  std::size_t nb_tenus() const {
    const fs::path tenus = in() / ".xixmxpxr.1.d";
    std::size_t n = 0;
    if (fs::exists(tenus))
      for (const auto& e : fs::directory_iterator(tenus)) n += e.path().filename().string()[0] != '.';
    return n;
  }
  // A stopped engine's instance lock goes with its session, once the server
  // has seen the connection close.
  void attend_verrou_libre() {
    const std::string libre = "SELECT IS_FREE_LOCK(CONCAT('" + env.nom() + "',':',MD5(DATABASE())))";
    for (int i = 0; i < 200 && env.q(libre) != "1\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  EnvRep env;
};

TEST_F(Colfic, CollecteOctetPourOctet) {
  const std::string noms[] = {"simple.txt",     "avec espace.txt", "guil'le\"met $x.txt", "barre\\oblique.txt",
                              "-tiret.txt",     "\xe9t\xe9 \xff.txt", "sans-extension"};
  struct tm t {};
  t.tm_year = 124;
  t.tm_mon = 11;
  t.tm_mday = 13;
  t.tm_hour = 10;
  t.tm_min = 11;
  t.tm_sec = 12;
  t.tm_isdst = -1;
  const struct timespec dates[2] = {{mktime(&t), 0}, {mktime(&t), 0}};
  std::map<std::string, std::string> contenus;
  int i = 0;
  for (const std::string& n : noms) {
    ++i;
    std::string octets = n + std::string(1, '\0') + std::string(100 * i, static_cast<char>(i * 37));
    hubtest::write_file(in() / n, octets);
    ASSERT_EQ(utimensat(AT_FDCWD, (in() / n).c_str(), dates, 0), 0);
    contenus[n] = octets;
  }
  // Never collected: hidden names, another engine's work name, a pipe, a
  // link, a directory (without E_SOUSREP).
  hubtest::write_file(in() / ".cache.txt", "cache");
  hubtest::write_file(in() / "xixmxpxr.2", "pris par le moteur 2");
  ASSERT_EQ(mkfifo((in() / "tube").c_str(), 0600), 0);
  fs::create_symlink(in() / "simple.txt", in() / "lien");
  fs::create_directory(in() / "dossier");

  const int e = ligne(in(), "*.*");
  ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
  const auto rows = resultats(e);
  ASSERT_EQ(rows.size(), std::size(noms));
  std::set<std::string> vus;
  for (const auto& r : rows) {
    SCOPED_TRACE(r[5]);
    ASSERT_EQ(contenus.count(r[5]), 1u);
    vus.insert(r[5]);
    EXPECT_EQ(r[0], "1");
    EXPECT_EQ(r[1], "0");
    EXPECT_EQ(r[2], texte("Msg_Trt_Import"));
    EXPECT_EQ(env.contenu(std::stoi(r[3])), contenus[r[5]]);
    EXPECT_EQ(r[4], in().string());
    EXPECT_EQ(r[6], "2024-12-13 10:11:12");
    EXPECT_EQ(r[7], std::to_string(contenus[r[5]].size()));
  }
  EXPECT_EQ(vus.size(), std::size(noms));
  EXPECT_EQ(noms_dans(in()), (std::set<std::string>{".cache.txt", "xixmxpxr.2", "tube", "lien", "dossier"}));
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_DATETRAIT IS NOT NULL FROM E_COLFIC"), "1\t1\n");
  EXPECT_EQ(env.err(), "");

  // Kept in place when E_SUPPR is not "1": collected again by the next row.
  hubtest::write_file(in() / "reste.txt", "reste");
  for (const char* suppr : {"0", "", "oui"}) {
    const int k = ligne(in(), "*.TXT", suppr);
    ASSERT_EQ(entree_COLFIC(env.num()), 1);
    ASSERT_EQ(resultats(k).size(), 1u) << suppr;
    EXPECT_EQ(resultats(k)[0][5], "reste.txt");
    EXPECT_EQ(hubtest::read_file(in() / "reste.txt"), "reste");
  }
}

TEST_F(Colfic, RienACollecter) {
  hubtest::write_file(in() / "a.dat", "a");
  fs::create_directory(env.dir() / "vide");
  const int sans = ligne(in(), "*.txt");
  const int absent = ligne(env.dir() / "absent", "*.*");
  const int vide = ligne(env.dir() / "vide", "*");
  ASSERT_EQ(entree_COLFIC(env.num()), 3) << env.err();
  for (int e : {sans, absent, vide}) {
    const auto rows = resultats(e);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], rien());
  }
  EXPECT_TRUE(fs::exists(in() / "a.dat"));
}

// Files of several batches: each collected once, and once the row is done
// nothing is held any more, no record either (the held folder is gone),
// also when a file of a name just collected comes again at once.
TEST_F(Colfic, PlusieursLotsRienNeResteTenu) {
  std::set<std::string> noms;
  for (int i = 0; i < 130; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "f%03d.txt", i);
    noms.insert(n);
    hubtest::write_file(in() / n, std::string(n) + std::string(200, 'x'));
  }
  const int e = ligne(in(), "*.txt");
  ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
  std::set<std::string> vus;
  for (const auto& r : resultats(e)) {
    EXPECT_EQ(r[0], "1") << r[5];
    EXPECT_TRUE(vus.insert(r[5]).second) << r[5];
    EXPECT_EQ(env.contenu(std::stoi(r[3])), r[5] + std::string(200, 'x'));
  }
  EXPECT_EQ(vus, noms);
  EXPECT_TRUE(noms_dans(in()).empty());

  importe_en_lot({"a.txt", "b.txt"});
  ASSERT_EQ(ferme_lot(), 0) << env.err();
  hubtest::write_file(in() / "a.txt", "encore a");
  const int k = ligne(in(), "*.txt");
  ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
  const auto rows = resultats(k);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][5], "a.txt");
  EXPECT_EQ(env.contenu(std::stoi(rows[0][3])), "encore a");
  EXPECT_TRUE(noms_dans(in()).empty());
  EXPECT_EQ(env.err(), "");
}

// A row that asks for exactly the collection just made is only marked done.
TEST_F(Colfic, LignesIdentiquesUnSeulParcours) {
  hubtest::write_file(in() / "a.txt", "a");
  const int e1 = ligne(in(), "*.txt");
  const int e2 = ligne(in(), "*.txt");
  const int e3 = ligne(in(), "*.txt", "0");
  ASSERT_EQ(entree_COLFIC(env.num()), 2) << env.err();
  EXPECT_EQ(resultats(e1).size(), 1u);
  EXPECT_EQ(resultats(e2).size(), 0u);
  EXPECT_EQ(resultats(e3), std::vector<std::vector<std::string>>{rien()});
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC WHERE E_ETATTRAIT = 1"), "3\n");
}

// The input row is written once per run, not once per file collected.
TEST_F(Colfic, LigneMarqueeUneFois) {
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) hubtest::write_file(in() / n, n);
  const int e = ligne(in(), "*.txt");
  env.q("CREATE TABLE NB_MAJ (N INT NOT NULL)");
  env.q("INSERT INTO NB_MAJ VALUES (0)");
  env.q("CREATE TRIGGER COMPTE_MAJ AFTER UPDATE ON E_COLFIC FOR EACH ROW UPDATE NB_MAJ SET N = N + 1");
  ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
  EXPECT_EQ(resultats(e).size(), 3u);
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT, E_DATETRAIT IS NOT NULL FROM E_COLFIC"), "1\t1\n");
  EXPECT_EQ(env.q("SELECT N FROM NB_MAJ"), "1\n");
  EXPECT_TRUE(noms_dans(in()).empty());
}

TEST_F(Colfic, SousRepertoiresUnNiveau) {
  hubtest::write_file(in() / "a.txt", "a");
  fs::create_directories(in() / "s.txt" / "d.txt");
  fs::create_directories(in() / "autre");
  hubtest::write_file(in() / "s.txt" / "b.txt", "b");
  hubtest::write_file(in() / "s.txt" / "c.dat", "c");
  hubtest::write_file(in() / "s.txt" / "d.txt" / "e.txt", "e");
  hubtest::write_file(in() / "autre" / "f.txt", "f");
  const int e = ligne(in(), "*.txt", "1", {{"E_SOUSREP", "'1'"}});
  ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
  std::set<std::pair<std::string, std::string>> pris;
  for (const auto& r : resultats(e)) pris.insert({r[4], r[5]});
  EXPECT_EQ(pris, (std::set<std::pair<std::string, std::string>>{{in().string(), "a.txt"},
                                                                  {(in() / "s.txt").string(), "b.txt"}}));
  EXPECT_TRUE(fs::exists(in() / "s.txt" / "d.txt" / "e.txt"));
  EXPECT_TRUE(fs::exists(in() / "autre" / "f.txt"));

  hubtest::write_file(in() / "s.txt" / "b2.txt", "b");
  const int sans = ligne(in(), "*.txt", "1", {{"E_SOUSREP", "'0'"}});
  ASSERT_EQ(entree_COLFIC(env.num()), 1);
  EXPECT_EQ(resultats(sans), std::vector<std::vector<std::string>>{rien()});
}

// A file that its writer still holds open is left for a later scan, then
// collected whole.
TEST_F(Colfic, FichierEnCoursDEcriture) {
  const fs::path f = in() / "encours.dat";
  int tube[2];
  ASSERT_EQ(pipe(tube), 0);
  const pid_t ecrivain = fork();
  if (ecrivain == 0) {
    close(tube[1]);
    const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "debut-", 6) != 6) _exit(1);
    char c;
    if (read(tube[0], &c, 1) != 1) _exit(2);
    if (write(fd, "fin", 3) != 3) _exit(3);
    close(fd);
    _exit(0);
  }
  close(tube[0]);
  for (int i = 0; i < 500 && FIC_taille(f.c_str()) != 6; ++i) usleep(10000);
  const int e1 = ligne(in(), "*.dat");
  ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
  EXPECT_EQ(resultats(e1), std::vector<std::vector<std::string>>{rien()});
  EXPECT_EQ(noms_dans(in()), std::set<std::string>{"encours.dat"});

  ASSERT_EQ(write(tube[1], "x", 1), 1);
  close(tube[1]);
  int st = 0;
  waitpid(ecrivain, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  const int e2 = ligne(in(), "*.dat");
  ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
  const auto rows = resultats(e2);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(env.contenu(std::stoi(rows[0][3])), "debut-fin");
  EXPECT_TRUE(noms_dans(in()).empty());
}

// The file store refuses the file: an error row, and the file (the only copy
// of its data) stays even with E_SUPPR "1".
TEST_F(Colfic, RefusDuStockageGardeLaSource) {
  hubtest::write_file(env.dir() / "pas-un-dossier", "x");
  fixe_rep_stockage_moteur((env.dir() / "pas-un-dossier").string());
  hubtest::write_file(in() / "a.txt", "donnees");
  const int e = ligne(in(), "*.txt");
  ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
  const auto rows = resultats(e);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "4");
  EXPECT_EQ(rows[0][1], "50001");
  EXPECT_NE(rows[0][2], "");
  EXPECT_EQ(rows[0][3], "NULL");
  EXPECT_EQ(hubtest::read_file(in() / "a.txt"), "donnees");
  EXPECT_EQ(noms_dans(in()), std::set<std::string>{"a.txt"});
}

// A file left under this engine's work name by an interrupted run is kept
// aside, never deleted unread.
TEST_F(Colfic, NomDeTravailAbandonneMisDeCote) {
  hubtest::write_file(in() / "xixmxpxr.1", "donnees perdues");
  hubtest::write_file(in() / "n.txt", "n");
  const int e = ligne(in(), "*.txt");
  ASSERT_EQ(entree_COLFIC(env.num()), 1);
  ASSERT_EQ(resultats(e).size(), 1u);
  std::set<std::string> reste = noms_dans(in());
  ASSERT_EQ(reste.size(), 1u);
  const std::string garde = *reste.begin();
  EXPECT_EQ(garde.rfind("xixmxpxr.1.", 0), 0u) << garde;
  EXPECT_EQ(hubtest::read_file(in() / garde), "donnees perdues");
  EXPECT_NE(env.err().find(texte("Err_Trt_FichierTravail")), std::string::npos);

  // Found by the scan itself: put aside too. What was put aside before is an
  // ordinary file by now, collected like any other.
  hubtest::write_file(in() / "xixmxpxr.1", "encore");
  const int e2 = ligne(in(), "xixmxpxr.*");
  ASSERT_EQ(entree_COLFIC(env.num()), 1);
  const auto rows = resultats(e2);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][5], garde);
  EXPECT_EQ(env.contenu(std::stoi(rows[0][3])), "donnees perdues");
  reste = noms_dans(in());
  ASSERT_EQ(reste.size(), 1u);
  EXPECT_EQ(reste.begin()->rfind("xixmxpxr.1.", 0), 0u);
  EXPECT_EQ(hubtest::read_file(in() / *reste.begin()), "encore");
}

// A work file whose claim record names it gets its own name back and is
// collected under that name; a record that names a taken or unsafe name
// leaves the file to be put aside as above.
TEST_F(Colfic, NomDeTravailAbandonneRenduSousSonNom) {
  const struct {
    std::string enregistre;  // record content
    bool rendu;
  } cas[] = {{"facture l'\xe9t\xe9.txt", true}, {"n.txt", false}, {"../dehors.txt", false}, {"xixmxpxr.2", false}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.enregistre);
    fs::remove_all(in());
    fs::create_directories(in());
    hubtest::write_file(in() / "xixmxpxr.1", "interrompu");
    hubtest::write_file(in() / ".xixmxpxr.1", c.enregistre);
    hubtest::write_file(in() / "n.txt", "n");
    const int e = ligne(in(), "*.txt");
    ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
    ASSERT_EQ(resultats(e).size(), 1u);
    EXPECT_EQ(resultats(e)[0][5], "n.txt");
    const std::set<std::string> reste = noms_dans(in());
    ASSERT_EQ(reste.size(), 1u);
    if (c.rendu) {
      EXPECT_EQ(*reste.begin(), c.enregistre);
      EXPECT_NE(env.err().find(texte("Msg_Trt_FichierTravailRendu")), std::string::npos);
      // Collected under its own name by the next scan.
      const int e2 = ligne(in(), "*.txt");
      ASSERT_EQ(entree_COLFIC(env.num()), 1);
      const auto rows = resultats(e2);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0][5], c.enregistre);
      EXPECT_EQ(env.contenu(std::stoi(rows[0][3])), "interrompu");
      EXPECT_TRUE(noms_dans(in()).empty());
    } else {
      EXPECT_EQ(reste.begin()->rfind("xixmxpxr.1.", 0), 0u);
      EXPECT_EQ(hubtest::read_file(in() / *reste.begin()), "interrompu");
    }
  }
}

// A file that stays under another engine's work name is never touched and
// is reported once: one error row naming it (the orchestrator alerts on it)
// and one log line, whichever engine scans, after a restart too. One that
// changed a moment ago may be that engine's collection in progress: not yet.
TEST_F(Colfic, NomDeTravailDUnAutreMoteurSignaleUneFois) {
  using namespace std::chrono_literals;
  // Long enough that a loaded machine scans the young file well within it.
  const std::string extra = "DelaiNomTravail=5\r\n";
  env.arrete();
  ASSERT_TRUE(env.demarre(0, extra)) << env.err();
  const fs::path restes[] = {in() / "xixmxpxr.2", in() / "s" / "xixmxpxr.37", in() / "xixmxpxr.3"};
  fs::create_directories(in() / "s");
  hubtest::write_file(restes[0], "pris par le moteur 2");
  hubtest::write_file(restes[1], "dans un sous-dossier");
  std::this_thread::sleep_for(5100ms);
  hubtest::write_file(restes[2], "en cours chez le moteur 3");
  hubtest::write_file(in() / "a.txt", "a");
  std::map<fs::path, struct stat> avant;
  for (const fs::path& p : restes) ASSERT_EQ(stat(p.c_str(), &avant[p]), 0);

  auto signalement = [&](const fs::path& p) {
    const std::string octets = hubtest::read_file(p);
    char date[20];
    const time_t mtime = avant[p].st_mtime;
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", localtime(&mtime));
    const std::string nom = p.filename().string();
    return std::vector<std::string>{"4",  "50004", std::string(texte("Err_Trt_NomTravailAutre")) + " : " + nom,
                                    "NULL", p.parent_path().string(), nom, date, std::to_string(octets.size())};
  };
  using Lignes = std::set<std::vector<std::string>>;
  auto scan = [&](int num) {
    const int e = ligne(in(), "*", "1", {{"E_SOUSREP", "'1'"}}, num);
    EXPECT_EQ(entree_COLFIC(num), 1) << env.err(num);
    const auto rows = resultats(e);
    return Lignes(rows.begin(), rows.end());
  };

  // The young one is left for now; the file beside them is collected.
  Lignes rows = scan(1);
  ASSERT_EQ(rows.size(), 3u);
  const auto a = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r[5] == "a.txt"; });
  ASSERT_NE(a, rows.end());
  EXPECT_EQ((*a)[0], "1");
  rows.erase(a);
  EXPECT_EQ(rows, (Lignes{signalement(restes[0]), signalement(restes[1])}));
  // Once it has stayed, it is reported too; that report ends the row.
  std::this_thread::sleep_for(5100ms);
  EXPECT_EQ(scan(1), Lignes{signalement(restes[2])});
  EXPECT_EQ(scan(1), Lignes{rien()});
  // After a restart, and for another engine: nothing more.
  env.arrete();
  ASSERT_TRUE(env.demarre(0, extra));
  EXPECT_EQ(scan(1), Lignes{rien()});
  env.arrete();
  ASSERT_TRUE(env.demarre(5, extra));
  EXPECT_EQ(scan(5), Lignes{rien()});

  // Never moved, written or removed.
  for (const fs::path& p : restes) {
    SCOPED_TRACE(p);
    struct stat apres {};
    ASSERT_EQ(stat(p.c_str(), &apres), 0);
    EXPECT_EQ(apres.st_ino, avant[p].st_ino);
    EXPECT_EQ(apres.st_ctim.tv_sec, avant[p].st_ctim.tv_sec);
    EXPECT_EQ(apres.st_ctim.tv_nsec, avant[p].st_ctim.tv_nsec);
  }
  EXPECT_EQ(hubtest::read_file(restes[0]), "pris par le moteur 2");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLFIC WHERE S_NUMERR = 50004"), "3\n");
  // One log line each, all by the engine that reported them.
  const std::string err = env.err(1);
  for (const fs::path& p : restes) {
    std::size_t n = 0;
    for (std::size_t i = err.find(p.string()); i != std::string::npos; i = err.find(p.string(), i + 1)) ++n;
    EXPECT_EQ(n, 1u) << p << err;
  }
  EXPECT_EQ(env.err(5), "");
}

// Two engines that scan one folder at the same moment report each such file
// once between them, as they collect each file beside them once.
TEST_F(Colfic, DeuxMoteursSignalentUneFois) {
  constexpr int N = 40;
  for (int i = 0; i < N; ++i) {
    hubtest::write_file(in() / ("xixmxpxr." + std::to_string(100 + i)), "reste " + std::to_string(i));
    hubtest::write_file(in() / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ligne(in(), "*", "1", {}, 4);
  ligne(in(), "*", "1", {}, 5);
  env.arrete();
  const auto codes = reptest::en_parallele(
      2, [&](int i) { return env.demarre(i + 4, "DelaiNomTravail=1\r\n") ? 0 : 10; },
      [&](int i) { return entree_COLFIC(i + 4) == 1 ? 0 : 20; });
  EXPECT_EQ(codes, (std::vector<int>{0, 0})) << env.err(4) << env.err(5);
  EXPECT_EQ(env.q("SELECT COUNT(*), COUNT(DISTINCT S_NOMFIC) FROM S_COLFIC WHERE S_NUMERR = 50004"),
            std::to_string(N) + "\t" + std::to_string(N) + "\n");
  EXPECT_EQ(env.q("SELECT COUNT(*), COUNT(DISTINCT S_NOMFIC) FROM S_COLFIC WHERE S_RESULT = 1"),
            std::to_string(N) + "\t" + std::to_string(N) + "\n");
  EXPECT_EQ(noms_dans(in()).size(), static_cast<std::size_t>(N));
}

// Each scan looks up the report of every file it finds under another
// engine's work name: a folder flooded with such names costs a scan a read
// or so per name, not a read of every report made so far.
TEST_F(Colfic, SignalementRetrouveParSonNom) {
  constexpr int N = 200;
  for (int i = 0; i < N; ++i) hubtest::write_file(in() / ("xixmxpxr." + std::to_string(1000 + i)), std::to_string(i));
  env.arrete();
  ASSERT_TRUE(env.demarre(1, "DelaiNomTravail=1\r\n")) << env.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ligne(in(), "*", "0");
  ASSERT_EQ(entree_COLFIC(1), 1) << env.err();
  ASSERT_EQ(env.q("SELECT COUNT(*) FROM S_COLFIC WHERE S_NUMERR = 50004"), std::to_string(N) + "\n");
  // Rows the server read, every session together.
  auto lus = [&] {
    return std::stol(env.q("SELECT SUM(VARIABLE_VALUE) FROM information_schema.GLOBAL_STATUS"
                           " WHERE VARIABLE_NAME IN ('HANDLER_READ_NEXT', 'HANDLER_READ_RND_NEXT')"));
  };
  const long avant = lus();
  const int e = ligne(in(), "*", "0");
  ASSERT_EQ(entree_COLFIC(1), 1) << env.err();
  const long scan = lus() - avant;
  EXPECT_EQ(resultats(e), std::vector<std::vector<std::string>>{rien()});
  EXPECT_LT(scan, 20 * N) << "rows read by the scan";
}

// A file that an engine is still storing under its work name, or in its
// folder of held files, is its claim, however long the store takes (here
// it waits behind a lock on the file table): another engine that scans
// meanwhile reports nothing, also when the held folder was left by an
// earlier run (settled and removed at the scan's start, then made anew).
// Once that engine is killed the file is left over: reported once, then
// given back by its engine's next run.
TEST_F(Colfic, ClaimEnCoursJamaisSignale) {
  using namespace std::chrono_literals;
  const std::string extra = "DelaiNomTravail=1\r\n";
  const struct {
    std::string suppr;
    std::string reste;  // what the killed engine leaves, reported
    fs::path pris;      // the file once claimed
    std::set<std::string> fin;  // in the folder once its engine ran again
    std::string collecte;       // then its rows of the file collected
    bool laisse = false;        // the held folder left by a run before
  } cas[] = {
      {"0", "xixmxpxr.1", in() / "xixmxpxr.1", {"lent.dat"}, "0\n"},
      {"1", ".xixmxpxr.1.d", in() / ".xixmxpxr.1.d" / "lent.dat", {}, "1\n"},
      {"1", ".xixmxpxr.1.d", in() / ".xixmxpxr.1.d" / "lent.dat", {}, "1\n", true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.reste + (c.laisse ? " left before" : ""));
    env.q("DELETE FROM E_COLFIC; DELETE FROM S_COLFIC");
    fs::remove_all(in());
    fs::create_directories(in());
    hubtest::write_file(in() / "lent.dat", "stocke lentement");
    if (c.laisse) fs::create_directory(in() / ".xixmxpxr.1.d");
    ligne(in(), "*.dat", c.suppr, {}, 1);
    env.arrete();
    auto attend = [](const std::function<bool()>& cond) {
      for (int i = 0; i < 1200 && !cond(); ++i) std::this_thread::sleep_for(50ms);
      return cond();
    };
    auto scan_moteur2 = [&] {
      // The last run's session may outlive it by a moment on a busy server.
      const std::string libre2 = "SELECT IS_FREE_LOCK(CONCAT('" + env.nom(2) + "',':',MD5(DATABASE())))";
      attend([&] { return env.q(libre2) == "1\n"; });
      ligne(in(), "xixmxpxr.*", "0", {}, 2);
      const auto codes = reptest::en_parallele(
          1, [&](int) { return env.demarre(2, extra) ? 0 : 10; }, [&](int) { return entree_COLFIC(2) == 1 ? 0 : 20; });
      EXPECT_EQ(codes, std::vector<int>{0}) << env.err(2);
      return env.q("SELECT S_NOMFIC FROM S_COLFIC WHERE S_NUMERR = 50004");
    };

    const pid_t verrou = fork();
    if (verrou == 0) {
      try {
        env.q("LOCK TABLES FICHIER WRITE; DO SLEEP(600)");
      } catch (...) {
      }
      _exit(0);
    }
    const std::string occupe = "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DO SLEEP%'";
    ASSERT_TRUE(attend([&] { return env.q(occupe) != ""; }));
    const pid_t moteur1 = fork();
    if (moteur1 == 0) _exit(env.demarre(1, extra) && entree_COLFIC(1) == 1 ? 0 : 1);
    ASSERT_TRUE(attend([&] { return fs::exists(c.pris); }));
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(scan_moteur2(), "");

    kill(moteur1, SIGKILL);
    waitpid(moteur1, nullptr, 0);
    EXPECT_EQ(scan_moteur2(), c.reste + "\n");
    EXPECT_EQ(scan_moteur2(), c.reste + "\n");
    for (const auto& id : env.lignes(occupe)) env.q("KILL CONNECTION " + id[0]);
    waitpid(verrou, nullptr, 0);

    // Its engine's next scan (after the row it was killed in) gives it back.
    const std::string libre = "SELECT IS_FREE_LOCK(CONCAT('" + env.nom(1) + "',':',MD5(DATABASE())))";
    ASSERT_TRUE(attend([&] { return env.q(libre) == "1\n"; }));
    ASSERT_TRUE(env.demarre(1, extra)) << env.err(1);
    ligne(in(), "*", "0", {}, 1);
    ASSERT_EQ(entree_COLFIC(1), 2) << env.err(1);
    EXPECT_EQ(noms_dans(in()), c.fin);
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLFIC WHERE S_NOMFIC = 'lent.dat' AND S_RESULT = 1"), c.collecte);
    if (!c.fin.empty()) {
      EXPECT_EQ(hubtest::read_file(in() / "lent.dat"), "stocke lentement");
    }
    env.arrete();
    ASSERT_TRUE(env.demarre()) << env.err();
  }
}

TEST_F(Colfic, CommandeAvantLeParcours) {
  const std::string res = (env.tmp() / "res.ini").string();
  auto resultat = [](const std::string& lignes) { return "printf '[specif]\\n" + lignes + "' > #{FICRES}"; };
  const std::string lente = "sleep 5";
  const std::string tue_garde = "#{SCRIPT,PYTHON,tue_garde.py} x";
  const struct {
    std::string cmd, mode, timeout;
    std::vector<std::string> attendu;  // S_RESULT, S_NUMERR, S_LIBELLE; empty: files collected
  } cas[] = {
      {resultat("cod_err=0\\n"), "1", "0", {}},
      {"cp " + (env.dir() / "source.txt").string() + " " + in().string() + "/ && " + resultat("cod_err=0\\n"), "1", "0",
       {}},
      {resultat("cod_err=12\\nNIV_ERREUR=3\\nlib_err=refus applicatif\\n"), "1", "0", {"3", "12", "refus applicatif"}},
      {resultat("cod_err=12\\n"), "1", "0", {"4", "12", texte("Err_Trt_Commande")}},
      {resultat("lib_err=x\\n"), "1", "0", {"4", "50002", formate_texte(texte("Err_Trt_FichierIncorrect"), {res})}},
      {lente, "1", "1",
       {"4", "50002", formate_texte(texte("Err_Trt_Exec"), {formate_texte(texte("Err_Cmd_TimeOut"), {lente})})}},
      {"true", "0", "0",
       {"4", "50003", formate_texte(texte("Err_Trt_Exec"), {formate_texte(texte("Err_Spe_Mode"), {"0"})})}},
      // Started and left to run: no result file is read.
      {"true", "2", "0", {}},
      // A script line that kills its guardian ran: its outcome is unknown.
      {tue_garde, "1", "0",
       {"4", "50005", formate_texte(texte("Err_Trt_Exec"), {formate_texte(texte("Err_Cmd_Perdue"), {tue_garde})})}},
      // A script's own code 4 is its refusal, not the engine's stop.
      {"#{SCRIPT,PYTHON,quatre.py} x", "1", "0", {"4", "50004", formate_texte(texte("Err_Trt_Exec"), {"refus quatre"})}},
  };
  hubtest::write_file(env.dir() / "source.txt", "apportee");
  hubtest::write_file(fs::path(rep_bib_moteur()) / "tue_garde.py",
                      "import signal, time\nos.kill(os.getppid(), signal.SIGKILL)\ntime.sleep(60)\n");
  hubtest::write_file(fs::path(rep_bib_moteur()) / "quatre.py", "resultat = 'refus quatre'\ncode_err = 4\n");
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cmd);
    hubtest::write_file(in() / "a.txt", "a");
    const int e = ligne(in(), "*.txt", "1",
                        {{"E_CMD", lit(c.cmd)}, {"E_FICRES", lit(res)}, {"E_MODE", lit(c.mode)},
                         {"E_TIMEOUT", lit(c.timeout)}});
    ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
    const auto rows = resultats(e);
    ASSERT_FALSE(rows.empty());
    if (c.attendu.empty()) {
      for (const auto& r : rows) EXPECT_EQ(r[0], "1");
      EXPECT_FALSE(fs::exists(in() / "a.txt"));
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(std::vector<std::string>(rows[0].begin(), rows[0].begin() + 3), c.attendu);
      EXPECT_EQ(rows[0][3], "NULL");
      EXPECT_TRUE(fs::exists(in() / "a.txt"));  // no scan
    }
    EXPECT_FALSE(fs::exists(res));
  }
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLFIC WHERE S_NOMFIC = 'source.txt'"), "1\n");
}

// A stop of the engine while the command runs: a command line runs to its
// end and the row is done as if no stop came; a script line is killed and
// the row waits, nothing collected, for the next run, which does it once.
TEST_F(Colfic, CommandeMeneeASaFinMalgreLArret) {
  const std::string res = (env.tmp() / "res.ini").string();
  hubtest::write_file(fs::path(rep_bib_moteur()) / "lent.py",
                      "import time\n"
                      "premier = not os.path.exists(sys.argv[0])\n"
                      "open(sys.argv[0], 'a').write('x\\n')\n"
                      "if premier: time.sleep(20)\n"
                      "open(sys.argv[1], 'w').write('[specif]\\ncod_err=0\\n')\n");
  for (const bool script : {false, true}) {
    SCOPED_TRACE(script ? "script line" : "command line");
    const std::string drapeau = (env.tmp() / (script ? "passages-script" : "lancee")).string();
    hubtest::write_file(in() / "a.txt", "a");
    const std::string cmd = script ? "#{SCRIPT,PYTHON,lent.py} " + drapeau + " #{FICRES}"
                                   : "touch " + drapeau + "; sleep 0.5; printf '[specif]\\ncod_err=0\\n' > #{FICRES}";
    const int e = ligne(in(), "*.txt", "1",
                        {{"E_CMD", lit(cmd)}, {"E_FICRES", lit(res)}, {"E_MODE", "'1'"}, {"E_TIMEOUT", "'0'"}});
    int n = reptest::sous_arret_des(drapeau, [&] { return entree_COLFIC(env.num()); });
    ASSERT_TRUE(fs::exists(drapeau));
    if (script) {
      ASSERT_EQ(n, 0) << env.err();
      EXPECT_TRUE(resultats(e).empty());
      EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_COLFIC WHERE E_ID = " + std::to_string(e)), "0\n");
      EXPECT_TRUE(fs::exists(in() / "a.txt"));
      n = entree_COLFIC(env.num());
      EXPECT_EQ(hubtest::read_file(drapeau), "x\nx\n");
    }
    ASSERT_EQ(n, 1) << env.err();
    const auto rows = resultats(e);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "1");
    EXPECT_FALSE(fs::exists(in() / "a.txt"));
  }
}

TEST_F(Colfic, PartageReseau) {
  hubtest::write_file(in() / "a.txt", "a");
  const int absent = ligne(env.dir() / "partage-absent", "*.txt", "1",
                           {{"E_LOGIN", "'utilisateur'"}, {"E_PWD", "'secret'"}});
  const int present = ligne(in(), "*.txt", "1", {{"E_LOGIN", "'utilisateur'"}, {"E_PWD", "'secret'"}});
  ASSERT_EQ(entree_COLFIC(env.num()), 2) << env.err();
  const auto r = resultats(absent);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "4");
  EXPECT_EQ(r[0][1], "0");
  EXPECT_NE(r[0][2], "");
  EXPECT_EQ(resultats(present).size(), 1u);
  EXPECT_EQ(resultats(present)[0][0], "1");
  EXPECT_EQ(env.err().find("secret"), std::string::npos);
}

// The rows of a scan commit in batches and a file to delete goes only after
// the commit of its row. An engine killed before that commit leaves no row,
// and the next scan gives every held file back and collects it once;
// killed after it (before the first removal, between two, after the last),
// every row stands and the next scan removes what is still held, giving
// nothing back: each file is collected once.
using ColficBases = reptest::SurChaqueBase<Colfic>;
INSTANTIATE_TEST_SUITE_P(Bases, ColficBases, ::testing::ValuesIn(hubtest::kGenresBaseExecutes),
                         [](const auto& i) { return hubtest::nom_genre(i); });

TEST_P(ColficBases, LotTueAvantPendantOuApresSesRetraits) {
  constexpr int N = 5;
  const struct {
    const char* moment;
    bool commit;
    int tue_apres;  // the kill comes with the commit, after the removals of so many files; -1: no commit
  } cas[] = {{"before the commit", false, -1},
             {"after the commit, before any removal", true, 0},
             {"after two removals", true, 2},
             {"after every removal", true, N}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.moment);
    env.q("DELETE FROM S_COLFIC");
    env.q("DELETE FROM FICHIER");
    fs::remove(env.moteur().fichier_err(env.nom()));
    std::vector<std::pair<std::string, std::string>> fichiers;
    for (int i = 0; i < N; ++i) {
      // Any bytes but '/' in a name, a line feed included.
      const std::string nom = i == 3 ? "lot 3\n\xe9t\xe9.txt" : "lot" + std::to_string(i) + ".txt";
      fichiers.push_back({nom, nom + std::string(1000 * (i + 1), static_cast<char>('a' + i))});
      hubtest::write_file(in() / nom, fichiers.back().second);
    }
    env.arrete();
    const auto codes = reptest::en_parallele(
        1, [&](int) { return env.demarre() && passe_au_genre() == 0 ? 0 : 10; },
        [&](int) {
          evt_fixe_clt_id(1);
          ouvre_lot();
          bool marque = true;  // no input row to mark
          // A row of the batch whose action, run at the commit in the order
          // of the rows, kills the engine: the removals of the files before
          // it have run, not those after.
          auto tueur = [] {
            if (debut_transaction() != 0) return false;
            if (apres_validation([](bool valide) {
                  if (valide) raise(SIGKILL);
                }) != 0)
              return false;
            return valide_transaction() == 0;
          };
          for (int i = 0; i < N; ++i) {
            if (i == c.tue_apres && !tueur()) return 50;
            const auto& [nom, octets] = fichiers[i];
            if (importe_fichier(env.num(), in().string(), (in() / nom).string(), "1", &marque) != 1) return 20;
          }
          if (c.tue_apres == N && !tueur()) return 50;
          if (c.commit && valide_lot() != 0) return 30;
          raise(SIGKILL);
          return 40;
        });
    ASSERT_EQ(codes, (std::vector<int>{128 + SIGKILL}));
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLFIC"), c.commit ? std::to_string(N) + "\n" : "0\n");
    for (const auto& [nom, octets] : fichiers) EXPECT_FALSE(fs::exists(in() / nom)) << nom;
    const std::size_t encore_tenus = c.commit ? N - c.tue_apres : N;
    EXPECT_EQ(nb_tenus(), encore_tenus);

    attend_verrou_libre();
    ASSERT_TRUE(env.demarre()) << env.err();
    ASSERT_EQ(passe_au_genre(), 0) << sql_ErreurBase();
    const int e = ligne(in(), "*.txt");
    ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
    if (c.commit) EXPECT_EQ(resultats(e), (std::vector<std::vector<std::string>>{rien()}));
    // Each file once, whole.
    const auto rows = env.lignes("SELECT HEX(S_NOMFIC), FIC_ID FROM S_COLFIC WHERE S_RESULT = 1 ORDER BY S_ID");
    ASSERT_EQ(rows.size(), fichiers.size());
    std::map<std::string, std::string> collectes;
    for (const auto& r : rows) collectes[r[0]] = env.contenu(std::stoi(r[1]));
    for (const auto& [nom, octets] : fichiers) {
      std::string hex;
      for (unsigned char ch : nom) hex += "0123456789ABCDEF"[ch >> 4], hex += "0123456789ABCDEF"[ch & 15];
      EXPECT_EQ(collectes[hex], octets) << nom;
    }
    EXPECT_TRUE(noms_dans(in()).empty());
    const std::string err = env.err();
    EXPECT_EQ(err.find(texte("Msg_Trt_FichierTenuRetire")) != std::string::npos, c.commit && encore_tenus > 0) << err;
    EXPECT_EQ(err.find(texte("Msg_Trt_FichierTravailRendu")) != std::string::npos, !c.commit) << err;
  }
}

// The batch's commit fails (the engine's connection is cut under it): the
// engine cannot tell from its answer whether the rows were kept, so it asks
// the database on a new connection before it gives any held file back; the
// cut session is gone without them, so the files get their names back, and
// the next start collects each once.
TEST_F(Colfic, CommitSansReponseFichiersGardesJusquALaBase) {
  const std::vector<std::string> noms = {"a.txt", "b.txt", "c.txt"};
  importe_en_lot(noms);
  for (const auto& id :
       env.lignes("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> CONNECTION_ID()"))
    env.q("KILL CONNECTION " + id[0]);
  EXPECT_NE(valide_lot(), 0);
  ferme_lot();
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLFIC"), "0\n");
  for (const std::string& n : noms) {
    EXPECT_TRUE(fs::exists(in() / n)) << n;
    EXPECT_FALSE(fs::exists(in() / ".xixmxpxr.1.d" / n)) << n;
  }
  EXPECT_EQ(env.err().find(texte("Err_Trt_ValidationInconnue")), std::string::npos) << env.err();

  env.arrete();
  attend_verrou_libre();
  ASSERT_TRUE(env.demarre()) << env.err();
  const int e = ligne(in(), "*.txt");
  ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
  const auto rows = resultats(e);
  ASSERT_EQ(rows.size(), noms.size());
  for (const auto& r : rows) EXPECT_EQ(env.contenu(std::stoi(r[3])), r[5] + " octets");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLFIC"), std::to_string(noms.size()) + "\n");
  EXPECT_TRUE(noms_dans(in()).empty());
}

// The batch's commit is held on its way to the server past the read
// time-out, and reaches it afterwards: the engine gets no answer, and the
// server commits. The engine gives no held file back on a guess: it reads
// the rows with a lock on a new connection, which waits for that commit.
// When the commit lands meanwhile, the held files go at once; when the read
// gives up first, they stay held (logged) until the next start settles them.
// Either way each file is collected once.
TEST_P(ColficBases, CommitSansReponseRegleSurUneNouvelleConnexion) {
  // Short enough to wait out, long enough for the batch's other statements
  // on a loaded machine of two cores.
  sql_FixeDelaisMysql({10, 5, 5});
  sql_FixeDelaiRequete(5);
  struct Remise {
    ~Remise() {
      sql_FixeDelaisMysql({});
      sql_FixeDelaiRequete(0);
    }
  } remise;
  const std::vector<std::string> noms = {"a.txt", "b.txt", "c.txt"};
  for (const bool pendant : {true, false}) {
    SCOPED_TRACE(pendant ? "the commit lands while the engine reads" : "the read gives up first");
    env.q("DELETE FROM S_COLFIC");
    fs::remove(env.moteur().fichier_err(env.nom()));
    // The engine reaches the server through a relay that holds its commit.
    const std::string packet_commit("\x07\x00\x00\x00\x03" "COMMIT", 11);
    hubtest::RelaisTcp relais(hubtest::mariadb().port(), packet_commit, hubtest::RelaisTcp::Mode::differe);
    ASSERT_EQ(passe_au_genre(), 0) << sql_ErreurBase();
    std::string url = hubtest::url_genre(GetParam().type, env.moteur().base());
    url = url.substr(url.find(':') + 1);
    const std::string port = std::to_string(hubtest::mariadb().port());
    for (size_t p; (p = url.find(port)) != std::string::npos;) url.replace(p, port.size(), std::to_string(relais.port()));
    ASSERT_EQ(sql_Deconnecte(), 0);
    ASSERT_EQ(sql_Connecte(url.c_str()), 0) << sql_ErreurBase();

    importe_en_lot(noms);
    std::thread lache;
    if (pendant)
      lache = std::thread([&] {
        // Once the engine's read waits for the rows' locks, the commit goes.
        const std::string lecture = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID()"
                                    " AND INFO LIKE '%S_COLFIC%FOR UPDATE%'";
        for (int i = 0; i < 500 && env.q(lecture) == "0\n"; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        relais.lache();
      });
    EXPECT_NE(valide_lot(), 0);
    ferme_lot();
    if (lache.joinable()) lache.join();
    EXPECT_TRUE(relais.arrete());
    const std::string err = env.err();
    EXPECT_NE(err.find(texte("Err_Sql_IssueInconnue")), std::string::npos) << err;
    if (pendant) {
      EXPECT_EQ(err.find(texte("Err_Trt_ValidationInconnue")), std::string::npos) << err;
      EXPECT_EQ(nb_tenus(), 0u);
    } else {
      EXPECT_EQ(nb_tenus(), noms.size());
      EXPECT_NE(err.find(texte("Err_Trt_ValidationInconnue")), std::string::npos) << err;
      relais.lache();
    }
    // No file given back: the commit kept every row.
    for (const std::string& n : noms) EXPECT_FALSE(fs::exists(in() / n)) << n;
    for (int i = 0; i < 200 && env.q("SELECT COUNT(*) FROM S_COLFIC") != "3\n"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLFIC"), "3\n");

    // The next start settles what is still held and collects nothing again.
    env.arrete();
    attend_verrou_libre();
    ASSERT_TRUE(env.demarre()) << env.err();
    ASSERT_EQ(passe_au_genre(), 0) << sql_ErreurBase();
    const int e = ligne(in(), "*.txt");
    ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
    EXPECT_EQ(resultats(e), (std::vector<std::vector<std::string>>{rien()}));
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM S_COLFIC WHERE S_RESULT = 1"), "3\n");
    EXPECT_TRUE(noms_dans(in()).empty());
  }
}

// Whoever writes in a collected folder may put a link, or a file, where the
// engine holds the files it deletes after collection, or link a
// sub-folder elsewhere. Nothing passes through such a link: no file of the
// folder is led out through it, none of where it points is given back or
// collected; a held place that is not a plain folder ends the row in error,
// and a linked sub-folder is not entered.
TEST_F(Colfic, LiensDansLeDossierCollecteNeMenentNullePart) {
  const fs::path ailleurs = env.dir() / "ailleurs";
  const struct {
    const char* cas;
    fs::path lien;    // in the collected folder
    bool dossier;     // a link to ailleurs; otherwise a plain file
    bool erreur;      // the row ends in error
  } cas[] = {
      {"held folder linked elsewhere", in() / ".xixmxpxr.1.d", true, true},
      {"held folder of a sub-folder linked elsewhere", in() / "s.txt" / ".xixmxpxr.1.d", true, true},
      {"a file as held folder", in() / ".xixmxpxr.1.d", false, true},
      {"sub-folder linked elsewhere", in() / "l.txt", true, false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cas);
    fs::remove_all(in());
    fs::remove_all(ailleurs);
    fs::create_directories(in() / "s.txt");
    fs::create_directories(ailleurs);
    hubtest::write_file(ailleurs / "autre.txt", "pas au partenaire");
    hubtest::write_file(in() / "a.txt", "a");
    hubtest::write_file(in() / "s.txt" / "b.txt", "b");
    if (c.dossier)
      fs::create_directory_symlink(ailleurs, c.lien);
    else
      hubtest::write_file(c.lien, "x");
    const int e = ligne(in(), "*.txt", "1", {{"E_SOUSREP", "'1'"}});
    ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
    EXPECT_EQ(noms_dans(ailleurs), std::set<std::string>{"autre.txt"});
    EXPECT_EQ(hubtest::read_file(ailleurs / "autre.txt"), "pas au partenaire");
    std::set<std::string> collectes;
    int erreurs = 0;
    for (const auto& r : resultats(e)) {
      if (r[0] == "1") {
        collectes.insert(r[5]);
        EXPECT_EQ(env.contenu(std::stoi(r[3])), r[5].substr(0, 1)) << r[5];
      }
      if (r[0] == "4") {
        ++erreurs;
        EXPECT_NE(r[2].find(".xixmxpxr.1.d"), std::string::npos) << r[2];
      }
    }
    EXPECT_EQ(erreurs, c.erreur ? 1 : 0);
    // What was not collected is still in place.
    for (const char* n : {"a.txt", "s.txt/b.txt"})
      EXPECT_EQ(collectes.count(fs::path(n).filename().string()) == 0, fs::exists(in() / n)) << n;
    EXPECT_EQ(collectes.count("autre.txt"), 0u);
  }
}

// Where the file system has no rename that never replaces, a move is a
// link then an unlink; a stop between the two leaves one file under two
// names. It is one file: collected once, and nothing stays behind under
// another name.
TEST_F(Colfic, DeplacementCoupeEntreSesDeuxNomsUnSeulFichier) {
  const struct {
    const char* cas;
    const char* suppr;
    fs::path second_nom;
    std::set<std::string> reste;
  } cas[] = {
      {"held for removal", "1", in() / ".xixmxpxr.1.d" / "a.txt", {}},
      {"under the work name, with its claim record", "0", in() / "xixmxpxr.1", {"a.txt"}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.cas);
    fs::remove_all(in());
    fs::create_directories(c.second_nom.parent_path());
    hubtest::write_file(in() / "a.txt", "donnees a");
    fs::create_hard_link(in() / "a.txt", c.second_nom);
    if (std::string(c.suppr) == "0") hubtest::write_file(in() / ".xixmxpxr.1", "a.txt");
    const int e = ligne(in(), "*", c.suppr);
    ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
    const auto rows = resultats(e);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][5], "a.txt");
    EXPECT_EQ(env.contenu(std::stoi(rows[0][3])), "donnees a");
    EXPECT_EQ(noms_dans(in()), c.reste);
  }
}

// A record beside a held file that is not one this engine writes (cut
// short, or put there by whoever could write in that folder) is taken as
// never completed, whatever it holds: its file is given back and collected
// once, and the scan goes on.
TEST_F(Colfic, ReleveIllisibleFichierRendu) {
  const std::string releves[] = {"9999999999\na.txt", "99999999999\na.txt", "\na.txt", "7\n",
                                 "7\n../a.txt",       "7\n.a.txt",          "x7\na.txt"};
  for (const std::string& releve : releves) {
    SCOPED_TRACE(releve);
    fs::remove_all(in());
    fs::create_directories(in() / ".xixmxpxr.1.d");
    hubtest::write_file(in() / ".xixmxpxr.1.d" / "a.txt", "donnees a");
    hubtest::write_file(in() / ".xixmxpxr.1.d" / ".5", releve);
    const int e = ligne(in(), "*.txt");
    ASSERT_EQ(entree_COLFIC(env.num()), 1) << env.err();
    const auto rows = resultats(e);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][5], "a.txt");
    EXPECT_EQ(env.contenu(std::stoi(rows[0][3])), "donnees a");
    EXPECT_TRUE(noms_dans(in()).empty());
  }
}

// Two engines collect one directory at the same moment: each file is
// collected once, by one of them.
TEST_F(Colfic, DeuxMoteursUnFichierUneFois) {
  constexpr int N = 300;
  for (int i = 0; i < N; ++i) hubtest::write_file(in() / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  ligne(in(), "*.txt", "1", {}, 1);
  ligne(in(), "*.txt", "1", {}, 2);
  env.arrete();
  const auto codes = reptest::en_parallele(
      2, [&](int i) { return env.demarre(i + 1) ? 0 : 10; },
      [&](int i) { return entree_COLFIC(i + 1) == 1 ? 0 : 20; });
  EXPECT_EQ(codes, (std::vector<int>{0, 0})) << env.err(1) << env.err(2);
  EXPECT_EQ(env.q("SELECT COUNT(*), COUNT(DISTINCT S_NOMFIC) FROM S_COLFIC WHERE S_RESULT = 1"),
            std::to_string(N) + "\t" + std::to_string(N) + "\n");
  EXPECT_TRUE(noms_dans(in()).empty());
}

}  // namespace
