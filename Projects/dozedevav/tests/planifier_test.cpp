// Immediate schedules and change records, in this process: the request
// layer on the private MariaDB server, change records from the kernel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "env_service.h"
#include "mariadb.h"
#include "sql.h"
#include "statut_session.h"
#include "surveillance.h"
#include "testsupport.h"
#include "vavivov.h"

namespace {

namespace fs = std::filesystem;

using hubtest::texte;

class Planifier : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { base_ = new std::string(hubtest::mariadb().fresh_database()); }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }
  void SetUp() override {
    texte("Err_Sql_Lecture");
    reset_config();
    sql_RazModule();
    fixe_fichier_err((dir_ / "dozedevav.err").string());
    ASSERT_EQ(hubtest::connecte_base(*base_), 0) << sql_ErreurBase();
    q("DELETE FROM FLUX; DELETE FROM PLANIF;");
  }
  void TearDown() override {
    sql_RazModule();
    reset_config();
  }
  static std::string q(const std::string& sql) { return hubtest::mariadb().query(sql, *base_); }
  std::string err() const { return hubtest::read_file(dir_ / "dozedevav.err"); }

  static std::string* base_;
  hubtest::TempDir dir_{"dozedevav"};
};
std::string* Planifier::base_ = nullptr;

constexpr const char* IMMEDIATE =
    "INSERT INTO PLANIF (CLT_ID, FLX_ID, PLA_MOIS, PLA_JOUR, PLA_JOURSEM, PLA_HEURE, PLA_MINUTE, "
    "PLA_DELAIDEM, PLA_ACTIF, PLA_IMMEDIAT) VALUES ";

TEST_F(Planifier, LigneImmediateSelonEtatDuFluxEtPlansEnAttente) {
  struct Cas {
    const char* nom;
    const char* donnees;
    int attendu;        // planifier_flux(1, 5)
    const char* lignes; // immediate rows of flux 5, client 1, afterwards
  } cas[] = {
      {"flux actif", "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (5, 1, 1, 1)", 1, "1\n"},
      {"flux inactif", "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (5, 1, 0, 1)", 0, "0\n"},
      {"flux supprime", "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (5, 1, 2, 1)", 0, "0\n"},
      {"flux inutilisable", "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (5, 1, 1, 0)", 0, "0\n"},
      {"flux d'un autre client", "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (5, 2, 1, 1)", 0,
       "0\n"},
      {"flux inconnu", "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (6, 1, 1, 1)", 0, "0\n"},
      {"ligne immediate en attente",
       "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (5, 1, 1, 1);"
       "INSERT INTO PLANIF (CLT_ID, FLX_ID, PLA_MOIS, PLA_JOUR, PLA_JOURSEM, PLA_HEURE, PLA_MINUTE, "
       "PLA_DELAIDEM, PLA_ACTIF, PLA_IMMEDIAT) VALUES (1, 5, '*', '*', '*', '*', '*', 1, 1, 1)",
       0, "1\n"},
      {"planification reguliere seulement",
       "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (5, 1, 1, 1);"
       "INSERT INTO PLANIF (CLT_ID, FLX_ID, PLA_MOIS, PLA_JOUR, PLA_JOURSEM, PLA_HEURE, PLA_MINUTE, "
       "PLA_DELAIDEM, PLA_ACTIF, PLA_IMMEDIAT) VALUES (1, 5, '*', '*', '*', '*', '*', 1, 1, 0),"
       "(1, 5, '*', '*', '*', '*', '0', 1, 1, 1)",
       1, "1\n"},
      {"ligne immediate desactivee",
       "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (5, 1, 1, 1);"
       "INSERT INTO PLANIF (CLT_ID, FLX_ID, PLA_MOIS, PLA_JOUR, PLA_JOURSEM, PLA_HEURE, PLA_MINUTE, "
       "PLA_DELAIDEM, PLA_ACTIF, PLA_IMMEDIAT) VALUES (1, 5, '*', '*', '*', '*', '*', 1, 0, 1)",
       1, "1\n"},
      {"ligne immediate d'un autre flux",
       "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (5, 1, 1, 1);"
       "INSERT INTO PLANIF (CLT_ID, FLX_ID, PLA_MOIS, PLA_JOUR, PLA_JOURSEM, PLA_HEURE, PLA_MINUTE, "
       "PLA_DELAIDEM, PLA_ACTIF, PLA_IMMEDIAT) VALUES (1, 6, '*', '*', '*', '*', '*', 1, 1, 1)",
       1, "1\n"},
  };
  for (const Cas& c : cas) {
    q("DELETE FROM FLUX; DELETE FROM PLANIF;");
    q(c.donnees);
    EXPECT_EQ(planifier_flux(1, 5), c.attendu) << c.nom;
    EXPECT_EQ(q("SELECT COUNT(*) FROM PLANIF WHERE FLX_ID = 5 AND CLT_ID = 1 AND PLA_IMMEDIAT = 1 "
                "AND PLA_ACTIF = 1 AND PLA_MINUTE = '*'"),
              c.lignes)
        << c.nom;
  }
  EXPECT_EQ(err(), "");
}

TEST_F(Planifier, LigneEcriteCommeLOrchestrateurLAttend) {
  q("INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (5, 3, 1, 1)");
  ASSERT_EQ(planifier_flux(3, 5), 1);
  EXPECT_EQ(q("SELECT CLT_ID, FLX_ID, PLA_MOIS, PLA_JOUR, PLA_JOURSEM, PLA_HEURE, PLA_MINUTE, PLA_DELAIDEM, "
              "PLA_DATEDER, PLA_ACTIF, PLA_IMMEDIAT FROM PLANIF"),
            "3\t5\t*\t*\t*\t*\t*\t1\tNULL\t1\t1\n");
  // Taken by the orchestrator (deleted): the next call writes a new one.
  EXPECT_EQ(planifier_flux(3, 5), 0);
  const std::string premier = q("SELECT PLA_ID FROM PLANIF");
  q("DELETE FROM PLANIF");
  EXPECT_EQ(planifier_flux(3, 5), 1);
  EXPECT_NE(q("SELECT PLA_ID FROM PLANIF"), premier);
}

// A file costs the reading of its flux with its pending row, and the row.
TEST_F(Planifier, UneLectureEtUneEcriture) {
  q("INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (5, 1, 1, 1)");
  for (const int attendu : {1, 0}) {
    const long long avant = hubtest::statut_session("Questions");
    EXPECT_EQ(planifier_flux(1, 5), attendu);
    // Less the test's own status query.
    EXPECT_EQ(hubtest::statut_session("Questions") - avant - 1, attendu == 1 ? 2 : 1);
  }
}

TEST_F(Planifier, EchecDeLaBaseSignaleEtJournalise) {
  q("INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (5, 1, 1, 1)");
  sql_Deconnecte();
  EXPECT_EQ(planifier_flux(1, 5), -1);
  EXPECT_NE(err().find(texte("Err_Sql_Lecture")), std::string::npos) << err();
  EXPECT_EQ(q("SELECT COUNT(*) FROM PLANIF"), "0\n");
}

TEST_F(Planifier, AppelsSimultanesDonnentUneLigneParFlux) {
  q("INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_ACTIF, FLX_ETAT) VALUES (1, 1, 1, 1), (2, 1, 1, 1), (3, 1, 1, 1), "
    "(4, 1, 1, 1)");
  constexpr int FILS = 8, APPELS = 25;
  std::vector<int> inseres(FILS, 0), echecs(FILS, 0);
  std::vector<std::thread> fils;
  for (int i = 0; i < FILS; ++i) {
    fils.emplace_back([&, i] {
      for (int n = 0; n < APPELS; ++n) {
        const int r = planifier_flux(1, 1 + (i + n) % 4);
        if (r == 1) ++inseres[i];
        if (r < 0) ++echecs[i];
      }
    });
  }
  for (std::thread& t : fils) t.join();
  int total = 0, total_echecs = 0;
  for (int i = 0; i < FILS; ++i) {
    total += inseres[i];
    total_echecs += echecs[i];
  }
  EXPECT_EQ(total_echecs, 0) << err();
  EXPECT_EQ(total, 4);
  EXPECT_EQ(q("SELECT FLX_ID, COUNT(*) FROM PLANIF GROUP BY FLX_ID ORDER BY FLX_ID"),
            "1\t1\n2\t1\n3\t1\n4\t1\n");
}

// ------------------------------------------------------------ change records

// Runs an operation on a watched directory and counts what the kernel
// reported.
struct Releve {
  int ajouts = 0;
  bool fin = false;
};

Releve releve(const fs::path& rep, const std::function<void()>& operation) {
  Releve r;
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(inotify_add_watch(fd, rep.c_str(), DOZEDEVAV_EVENEMENTS), 0);
  operation();
  alignas(inotify_event) char tampon[DOZEDEVAV_TAILLE_RESULTAT];
  ssize_t n;
  while ((n = read(fd, tampon, sizeof tampon)) > 0) r.ajouts += compte_ajouts(tampon, static_cast<size_t>(n), &r.fin);
  close(fd);
  return r;
}

TEST(ChangementsRepertoire, SeulsLesFichiersQuiArriventComptent) {
  hubtest::TempDir tmp("dozedevav");
  const fs::path dehors = tmp / "dehors";
  fs::create_directory(dehors);
  struct Cas {
    const char* nom;
    std::function<void(const fs::path&)> operation;
    int ajouts;
    bool fin;
  } cas[] = {
      {"fichier cree et ecrit", [](const fs::path& r) { hubtest::write_file(r / "a.txt", "x"); }, 2, false},
      {"fichier cree vide",
       [](const fs::path& r) { close(open((r / "a.txt").c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0644)); }, 1,
       false},
      {"fichier arrive d'un autre repertoire",
       [&](const fs::path& r) {
         hubtest::write_file(dehors / "b.txt", "x");
         fs::rename(dehors / "b.txt", r / "b.txt");
       },
       1, false},
      {"fichier renomme sur place", [](const fs::path& r) { fs::rename(r / "present.txt", r / "c.dat"); }, 1,
       false},
      {"fichier reecrit", [](const fs::path& r) { hubtest::write_file(r / "present.txt", "y"); }, 1, false},
      {"lien cree", [](const fs::path& r) { fs::create_symlink("present.txt", r / "lien"); }, 1, false},
      {"fichier lu", [](const fs::path& r) { (void)hubtest::read_file(r / "present.txt"); }, 0, false},
      {"fichier supprime", [](const fs::path& r) { fs::remove(r / "present.txt"); }, 0, false},
      {"droits changes", [](const fs::path& r) { chmod((r / "present.txt").c_str(), 0600); }, 0, false},
      {"fichier sorti du repertoire", [&](const fs::path& r) { fs::rename(r / "present.txt", dehors / "p"); }, 0,
       false},
      {"sous-repertoire cree", [](const fs::path& r) { fs::create_directory(r / "sous"); }, 0, false},
      {"repertoire supprime", [](const fs::path& r) { fs::remove_all(r); }, 0, true},
  };
  int numero = 0;
  for (const Cas& c : cas) {
    const fs::path rep = tmp / ("r" + std::to_string(++numero));
    fs::create_directory(rep);
    hubtest::write_file(rep / "present.txt", "p");
    const Releve r = releve(rep, [&] { c.operation(rep); });
    EXPECT_EQ(r.ajouts, c.ajouts) << c.nom;
    EXPECT_EQ(r.fin, c.fin) << c.nom;
  }
}

TEST(ChangementsRepertoire, DebordementCompteEtRelevesTronquesIgnores) {
  // Records built by hand: an overflow, a file created, a record cut short.
  std::string tampon;
  auto ajoute = [&](uint32_t masque, const std::string& nom) {
    inotify_event ev{};
    ev.wd = 1;
    ev.mask = masque;
    ev.len = static_cast<uint32_t>(nom.size());
    tampon.append(reinterpret_cast<const char*>(&ev), sizeof ev);
    tampon += nom;
  };
  tampon += 'x';  // every record at an odd address
  ajoute(IN_Q_OVERFLOW, "");
  ajoute(IN_CREATE, std::string("fichier\0\0\0\0\0\0\0\0\0", 16));
  ajoute(IN_CREATE | IN_ISDIR, std::string("rep\0", 4));
  bool fin = false;
  EXPECT_EQ(compte_ajouts(tampon.data() + 1, tampon.size() - 1, &fin), 2);
  EXPECT_FALSE(fin);
  // A record whose name runs past the end still counts once; a header cut
  // short is not read.
  ajoute(IN_MOVED_TO, std::string(8, 'n'));
  EXPECT_EQ(compte_ajouts(tampon.data() + 1, tampon.size() - 1 - 4, &fin), 3);
  EXPECT_EQ(compte_ajouts(tampon.data() + 1, tampon.size() - 1 - 8 - 4, &fin), 2);
  EXPECT_EQ(compte_ajouts(tampon.data() + 1, 0, nullptr), 0);
}

}  // namespace
