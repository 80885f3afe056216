// The demo flux from end to end: files dropped in the watched directory are
// collected, identified and deposited in the target directory by the real
// programs (vuvido, zivuze-1, dozedevav) on the private MariaDB server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "demo_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::DemoFlux;

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Printable form of a name for messages (8-bit bytes as \xNN).
std::string shown(const std::string& name) {
  std::string s;
  char b[8];
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      std::snprintf(b, sizeof b, "\\x%02x", c);
      s += b;
    }
  }
  return s;
}

std::string random_bytes(std::mt19937& alea, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(alea() & 0xff);
  return s;
}

// Waits until every expected name is in the target directory and nothing
// is left to do in the database.
bool wait_delivered(DemoFlux& d, const std::set<std::string>& names, std::chrono::milliseconds limit) {
  return DemoFlux::wait_for(
      [&] {
        for (const std::string& name : names)
          if (!fs::exists(d.sortie() / name)) return false;
        return d.pending_work() == 0;
      },
      limit, 250ms);
}

// --------------------------------------------------------------------------
// (a) One file: delivered byte for byte, with the tracking of each step.

TEST(FluxDemo, FichierDeposeArriveAvecSonSuivi) {
  DemoFlux d;
  // Only the watcher starts the flux here (no sweep once a minute).
  d.q("UPDATE PLANIF SET PLA_ACTIF=0 WHERE PLA_IMMEDIAT=0");
  d.start_all();
  const std::string nom = "facture-0001.txt";
  std::string contenu = std::string(e2e::kEnTete) + "Facture 2026-0001\r\nTotal;84,80 \x80\r\n";
  contenu += std::string("\0\x01\xff", 3);
  d.drop(nom, contenu);

  ASSERT_TRUE(wait_delivered(d, {nom}, 120s)) << d.log_tails();
  EXPECT_EQ(hubtest::read_file(d.sortie() / nom), contenu);
  EXPECT_TRUE(fs::is_empty(d.entree()));

  // The collection number the orchestrator gave the file, on its collected
  // row, and the stored file that every step worked on.
  const std::string col = d.q("SELECT S_TYPNUM, S_NUMERO, FIC_ID FROM S_COLFIC WHERE S_RESULT=1");
  int typnum = 0, numero = 0, fic = 0;
  ASSERT_EQ(std::sscanf(col.c_str(), "%d %d %d", &typnum, &numero, &fic), 3) << col;
  EXPECT_EQ(typnum, 2);
  EXPECT_GT(numero, 0);
  EXPECT_GT(fic, 0);

  // Tracking of that collection: the result of each step and the launch of
  // the next one, all successful, all on the same stored file.
  const std::string suivi = d.q(
      "SELECT AFX_ID, SUI_TYPE, SUI_ETAT, E_ACT_ID>0, S_ACT_ID>0, IFNULL(FIC_ID,0)=" + std::to_string(fic) +
      ", FLX_ID, PAR_EMET_ID, PAR_DEST_ID, FOR_ID FROM SUIVI WHERE SUI_TYP_NUM=2 AND SUI_NUMERO=" +
      std::to_string(numero) + " ORDER BY SUI_ID");
  EXPECT_EQ(suivi,
            "1\t2\t1\t0\t1\t1\t1\t1\t2\t1\n"   // collected
            "2\t5\t1\t1\t0\t1\t1\t1\t2\t1\n"   // identification launched
            "2\t4\t1\t0\t1\t1\t1\t1\t2\t1\n"   // identified
            "3\t5\t1\t1\t0\t1\t1\t1\t2\t1\n"   // deposit launched
            "3\t4\t1\t0\t1\t1\t1\t1\t2\t1\n")  // deposited
      << d.q("SELECT * FROM SUIVI");

  // Each step's result, handled by the orchestrator.
  EXPECT_EQ(d.q("SELECT S_NORME, S_MESSAGE, S_VERSION, S_EMET, S_DEST, S_RESULT, S_ETATTRAIT FROM S_PRETRAIT"),
            "DEMO\tFACTURE\t1\tDEMOEMET\tDEMODEST\t1\t1\n");
  EXPECT_EQ(d.q("SELECT S_NOMFIC, S_REPERT, S_TAILFIC, S_RESULT, S_ETATTRAIT FROM S_PRESFIC"),
            nom + "\t" + d.sortie().string() + "\t" + std::to_string(contenu.size()) + "\t1\t1\n");
  EXPECT_EQ(d.n("SELECT COUNT(*) FROM ALERTE"), 0) << d.q("SELECT * FROM ALERTE");
  // The services found their texts, and had nothing to complain about.
  EXPECT_NE(d.q("SELECT SUI_LIBEL FROM SUIVI WHERE SUI_TYP_NUM=2 AND SUI_NUMERO=" + std::to_string(numero) +
                " AND AFX_ID=3 AND SUI_TYPE=4"),
            "\n");
  for (const std::string& s : e2e::kServices) EXPECT_FALSE(fs::exists(d.logs() / (s + ".err"))) << d.log_tails();

  for (const std::string& s : e2e::kServices) EXPECT_EQ(d.stop(s), 0) << s << "\n" << d.log_tails();
}

// --------------------------------------------------------------------------
// (b) Names that the shell, SQL, printf, paths and character sets could
// mangle travel the whole flux intact, together.

TEST(FluxDemo, NomsDeFichiersDifficiles) {
  const std::vector<std::string> noms = {
      "apostrophe l'été.txt",
      "guillemets \"doubles\".txt",
      "barre\\oblique\\inverse.txt",
      "  espaces   multiples .txt",
      std::string("latin1 \xe9t\xe9 \xe0 \xff\x80.txt"),  // not UTF-8
      "pourcent %s %d %n.txt",
      "-tiret en tête",
      "dollar $HOME `id` ; ls | cat & .txt",
      "etoile*et?.txt",
      "crochets [a] {b} (c).txt",
  };
  DemoFlux d;
  d.start_all();
  std::mt19937 alea(7);
  std::map<std::string, std::string> attendus;
  for (const std::string& nom : noms) {
    attendus[nom] = std::string(e2e::kEnTete) + nom + "\r\n" + random_bytes(alea, 700);
    d.drop(nom, attendus[nom]);
  }

  ASSERT_TRUE(wait_delivered(d, {noms.begin(), noms.end()}, 180s))
      << "in the target directory:\n"
      << [&] {
           std::string s;
           for (const auto& [n, c] : e2e::read_directory(d.sortie())) s += "  " + shown(n) + "\n";
           return s;
         }()
      << d.log_tails();
  EXPECT_EQ(e2e::read_directory(d.sortie()), attendus);
  EXPECT_TRUE(fs::is_empty(d.entree()));
  // The names in the result rows are the same bytes.
  std::set<std::string> colfic, presfic;
  for (const std::string& nom : noms) {
    colfic.insert(hex(nom));
    presfic.insert(hex(nom));
  }
  const auto lignes = [&](const std::string& sql) {
    std::set<std::string> s;
    const std::string out = d.q(sql);
    for (std::size_t p = 0, e; p < out.size(); p = e + 1) {
      e = out.find('\n', p);
      if (e == std::string::npos) e = out.size();
      if (e > p) s.insert(out.substr(p, e - p));
    }
    return s;
  };
  EXPECT_EQ(lignes("SELECT HEX(S_NOMFIC) FROM S_COLFIC WHERE S_RESULT=1"), colfic);
  EXPECT_EQ(lignes("SELECT HEX(S_NOMFIC) FROM S_PRESFIC WHERE S_RESULT=1"), presfic);
  EXPECT_EQ(d.n("SELECT COUNT(*) FROM ALERTE"), 0) << d.q("SELECT ALT_TXTERREUR FROM ALERTE");
}

// A name that holds macro text: the deposit step expands the macros of its
// file name after the orchestrator has put the collected name into it; the
// name must come out as it came in (no date, no counter value, no script).
TEST(FluxDemo, NomAvecTexteDeMacroIntact) {
  const std::string nom = "#{SCRIPT,PYTHON,x.py} macro #{DATECOUR} #{CPT1}.txt";
  DemoFlux d;
  d.start_all();
  const std::string contenu = std::string(e2e::kEnTete) + "macro\r\n";
  d.drop(nom, contenu);
  ASSERT_TRUE(DemoFlux::wait_for([&] { return d.n("SELECT COUNT(*) FROM S_PRESFIC WHERE S_ETATTRAIT=1") == 1; },
                                 120s))
      << d.log_tails();
  EXPECT_EQ(e2e::read_directory(d.sortie()), (std::map<std::string, std::string>{{nom, contenu}}));
}

// A collected name in the deposit's folder is one folder under the one the
// configuration wrote, and never a link out of it: the file named "lien"
// (a link there to a folder outside) ends in error with nothing written
// outside; the one named "dossier" is deposited in that folder.
TEST(FluxDemo, NomCollecteDansLeRepertoireDeDepot) {
  DemoFlux d;
  d.q("UPDATE VAL_ACT_FLUX SET VAF_VAL = " + e2e::hex_literal(d.sortie().string() + "/#{1.522}") +
      " WHERE AFX_ID = 3 AND PNY_ID = 601");
  d.q("UPDATE VAL_ACT_FLUX SET VAF_VAL = 'depose.txt' WHERE AFX_ID = 3 AND PNY_ID = 602");
  const fs::path dehors = d.root() / "dehors";
  fs::create_directories(dehors);
  fs::create_directories(d.sortie() / "dossier");
  fs::create_directory_symlink(dehors, d.sortie() / "lien");
  d.start_all();
  const std::string contenu = std::string(e2e::kEnTete) + "lien\r\n";
  d.drop("lien", contenu);
  d.drop("dossier", contenu);
  ASSERT_TRUE(DemoFlux::wait_for([&] { return d.n("SELECT COUNT(*) FROM S_PRESFIC WHERE S_ETATTRAIT=1") == 2; },
                                 120s))
      << d.log_tails();
  EXPECT_TRUE(fs::is_empty(dehors));
  EXPECT_EQ(hubtest::read_file(d.sortie() / "dossier" / "depose.txt"), contenu);
  EXPECT_EQ(d.q("SELECT S_RESULT, S_NUMERR FROM S_PRESFIC ORDER BY S_RESULT"), "1\t0\n4\t52006\n");
}

// --------------------------------------------------------------------------
// (c) The engine and the orchestrator killed (SIGKILL) at arbitrary moments
// while 1,000 files travel, and restarted: every file reaches the target
// directory, whole, under its own name. A file may be delivered twice (the
// deposit replaces an existing file of the same name); that is counted.

TEST(FluxDemo, ArretsBrutauxSansPerteNiCorruption) {
  unsigned graine = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
  if (const char* g = std::getenv("E2E_GRAINE")) graine = static_cast<unsigned>(std::strtoul(g, nullptr, 10));
  std::printf("seed (E2E_GRAINE): %u\n", graine);
  RecordProperty("graine", std::to_string(graine));
  std::mt19937 alea(graine);
  auto entre = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(alea); };

  constexpr int kFichiers = 1000;
  DemoFlux d;
  d.start_all();
  std::map<std::string, std::string> attendus;
  std::vector<std::string> ordre;
  for (int i = 0; i < kFichiers; ++i) {
    char nom[32];
    std::snprintf(nom, sizeof nom, "f-%04d.dat", i);
    attendus[nom] = std::string(e2e::kEnTete) + random_bytes(alea, static_cast<std::size_t>(entre(200, 4096)));
    ordre.push_back(nom);
  }

  const auto debut = std::chrono::steady_clock::now();
  auto arrives = [&] {
    int k = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(d.sortie()))
      if (e.path().filename().string().rfind("f-", 0) == 0) ++k;
    return k;
  };
  int deposes = 0, arrets = 0, redemarrages_multiples = 0;
  // Files arrive in bursts over some 15 s; the kills go on until nearly
  // all of them are through, so that they hit every step.
  auto prochain_arret = std::chrono::steady_clock::now() + std::chrono::milliseconds(entre(300, 1500));
  while (deposes < kFichiers || (arrets < 20 && arrives() < kFichiers * 97 / 100)) {
    if (deposes < kFichiers) {
      const int lot = std::min(entre(10, 80), kFichiers - deposes);
      for (int k = 0; k < lot; ++k, ++deposes) d.drop(ordre[deposes], attendus[ordre[deposes]]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(entre(100, 1400)));
    if (std::chrono::steady_clock::now() >= prochain_arret) {
      // The engine, the orchestrator, or both at once.
      const int qui = entre(0, 4);
      std::vector<std::string> victimes;
      if (qui <= 1) victimes = {"zivuze-1"};
      else if (qui <= 3) victimes = {"vuvido"};
      else victimes = {"zivuze-1", "vuvido"};
      for (const std::string& v : victimes) d.kill9(v);
      ++arrets;
      std::this_thread::sleep_for(std::chrono::milliseconds(entre(0, 800)));
      for (const std::string& v : victimes) {
        const int essais = d.start_and_wait(v, 5);
        ASSERT_GT(essais, 0) << v << " did not start again\n" << d.log_tails();
        if (essais > 1) ++redemarrages_multiples;
      }
      prochain_arret = std::chrono::steady_clock::now() + std::chrono::milliseconds(entre(200, 2000));
    }
    ASSERT_LT(std::chrono::steady_clock::now() - debut, 400s) << "still killing after 400 s";
  }
  std::printf("%d files dropped, %d kills, %d files arrived by then\n", deposes, arrets, arrives());

  const bool fini = wait_delivered(d, {ordre.begin(), ordre.end()}, 300s);
  const auto recus = e2e::read_directory(d.sortie());
  int manquants = 0, corrompus = 0;
  std::string details;
  for (const auto& [nom, contenu] : attendus) {
    auto it = recus.find(nom);
    if (it == recus.end()) {
      if (++manquants <= 10) details += "missing: " + nom + "\n";
    } else if (it->second != contenu) {
      if (++corrompus <= 10) details += "corrupted: " + nom + "\n";
    }
  }
  int autres = 0;
  for (const auto& [nom, contenu] : recus)
    if (!attendus.count(nom) && ++autres <= 10) details += "unexpected in the target directory: " + shown(nom) + "\n";
  int restes = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(d.entree()))
    if (++restes <= 10) details += "left in the watched directory: " + shown(e.path().filename().string()) + "\n";

  const int collectes_doubles = d.n(
      "SELECT COUNT(*) FROM (SELECT S_NOMFIC FROM S_COLFIC WHERE S_RESULT=1 GROUP BY S_NOMFIC "
      "HAVING COUNT(*)>1) T");
  const int depots_doubles = d.n(
      "SELECT COUNT(*) FROM (SELECT S_NOMFIC FROM S_PRESFIC WHERE S_RESULT=1 GROUP BY S_NOMFIC "
      "HAVING COUNT(*)>1) T");
  // Claims cut short by a kill: the collector gave the file its name back.
  int rendus = 0;
  {
    const std::string err = hubtest::read_file(d.logs() / "zivuze-1.err");
    const std::string travail = (d.entree() / "xixmxpxr.1 -> ").string();
    for (std::size_t p = err.find(travail); p != std::string::npos; p = err.find(travail, p + 1)) ++rendus;
  }
  const double duree = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
  std::printf("%d kills (%d restarts needed more than one start), %.0f s; claims cut short: %d; files "
              "collected twice: %d, delivered twice: %d\n",
              arrets, redemarrages_multiples, duree, rendus, collectes_doubles, depots_doubles);
  RecordProperty("arrets", arrets);
  RecordProperty("collectes_doubles", collectes_doubles);
  RecordProperty("depots_doubles", depots_doubles);

  EXPECT_TRUE(fini) << "not every file arrived, or work was left pending";
  EXPECT_EQ(manquants, 0);
  EXPECT_EQ(corrompus, 0);
  EXPECT_EQ(autres, 0);
  EXPECT_EQ(restes, 0);
  // A collected file is removed or given back as its row's commit says:
  // never collected twice.
  EXPECT_EQ(collectes_doubles, 0);
  // An interruption may make a step run again, never fail.
  EXPECT_EQ(d.q("SELECT 'COLFIC', COUNT(*) FROM S_COLFIC WHERE S_RESULT NOT IN (1,2) UNION ALL "
                "SELECT 'PRETRAIT', COUNT(*) FROM S_PRETRAIT WHERE S_RESULT<>1 UNION ALL "
                "SELECT 'PRESFIC', COUNT(*) FROM S_PRESFIC WHERE S_RESULT<>1"),
            "COLFIC\t0\nPRETRAIT\t0\nPRESFIC\t0\n");
  if (!details.empty() || !fini) ADD_FAILURE() << details << d.log_tails();
  for (const std::string& s : e2e::kServices) EXPECT_EQ(d.stop(s), 0) << s;
}

}  // namespace
