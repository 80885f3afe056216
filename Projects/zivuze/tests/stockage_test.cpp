// File store against the private MariaDB server, in both modes: contents
// come back byte for byte, a rollback leaves no stored copy, the names and
// day folders of mode 2, and the failures of one file against the failures
// that stop the engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lignes_env.h"
#include "statut_session.h"

using lignestest::EnvLignes;
using lignestest::fichiers_sous;
using lignestest::l1;
using lignestest::octets;
using lignestest::texte;
namespace fs = std::filesystem;

namespace {

class StockageModes : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Modes, StockageModes, ::testing::Values(1, 2),
                         [](const auto& info) { return "mode" + std::to_string(info.param); });

TEST_P(StockageModes, StockeEtRelitOctetPourOctet) {
  EnvLignes env(GetParam());
  // Empty, one byte, and more than the 1 MiB pieces of the copies.
  for (size_t taille : {size_t{0}, size_t{1}, size_t{3 * 1024 * 1024 + 17}}) {
    SCOPED_TRACE(taille);
    const std::string contenu = octets(taille);
    const std::string source = env.fichier("source.bin", contenu);
    int fic_id = -1;
    std::string message = "reste";
    ASSERT_EQ(stocke_fichier(source.c_str(), 7, &fic_id, message), 0) << env.err();
    EXPECT_GT(fic_id, 0);
    EXPECT_EQ(message, "");

    const std::string dest = (env.dir() / "retour.bin").string();
    int64_t n = -5;
    ASSERT_EQ(extrait_fichier(7, fic_id, dest.c_str(), 'E', &n, message), 0) << env.err();
    EXPECT_EQ(message, "");
    EXPECT_EQ(n, static_cast<int64_t>(taille));
    EXPECT_TRUE(hubtest::read_file(dest) == contenu);

    // Into memory: the head of the file, the whole of it, and no more.
    std::vector<char> tampon(taille + 10, 'x');
    for (size_t demande : {size_t{0}, taille / 2, taille, taille + 10}) {
      size_t lu = 99;
      ASSERT_EQ(lit_fichier_stocke(7, fic_id, demande, tampon.data(), &lu), 0) << env.err();
      const size_t attendu = std::min(demande, taille);
      EXPECT_EQ(lu, attendu);
      EXPECT_TRUE(std::string(tampon.data(), lu) == contenu.substr(0, attendu));
    }
  }
  const std::string id = env.q("SELECT MAX(FIC_ID) FROM FICHIER");
  if (GetParam() == 1) {
    EXPECT_EQ(env.q("SELECT CLT_ID, LENGTH(CONTENU), FIC_NOM FROM FICHIER WHERE FIC_ID = " + id),
              "7\t" + std::to_string(3 * 1024 * 1024 + 17) + "\tNULL\n");
    EXPECT_TRUE(fichiers_sous(env.stock()).empty());
  } else {
    EXPECT_EQ(env.q("SELECT CLT_ID, CONTENU FROM FICHIER WHERE FIC_ID = " + id), "7\tNULL\n");
    EXPECT_EQ(fichiers_sous(env.stock()).size(), 3u);
  }
}

TEST_P(StockageModes, ExtractionEnAjout) {
  EnvLignes env(GetParam());
  int fic_id = 0;
  std::string message;
  ASSERT_EQ(stocke_fichier(env.fichier("s", "suite").c_str(), 1, &fic_id, message), 0);
  const std::string dest = env.fichier("dest", "debut-");
  int64_t n = 0;
  ASSERT_EQ(extrait_fichier(1, fic_id, dest.c_str(), 'A', &n, message), 0);
  EXPECT_EQ(hubtest::read_file(dest), "debut-suite");
  EXPECT_EQ(n, 5);
}

TEST_P(StockageModes, AnnulationSupprimeLesCopiesDeLaTransactionSeulement) {
  EnvLignes env(GetParam());
  std::string message;
  int garde = 0, a = 0, b = 0;
  ASSERT_EQ(debut_transaction(), 0);
  ASSERT_EQ(stocke_fichier(env.fichier("g", "garde").c_str(), 1, &garde, message), 0);
  ASSERT_EQ(valide_transaction(), 0);
  const auto avant = fichiers_sous(env.stock());

  ASSERT_EQ(debut_transaction(), 0);
  ASSERT_EQ(stocke_fichier(env.fichier("a", "premier").c_str(), 1, &a, message), 0);
  ASSERT_EQ(stocke_fichier(env.fichier("b", "second").c_str(), 1, &b, message), 0);
  EXPECT_EQ(copies_transaction().size(), GetParam() == 2 ? 2u : 0u);
  EXPECT_EQ(annule_transaction(), 0);
  EXPECT_TRUE(copies_transaction().empty());

  EXPECT_EQ(env.q("SELECT FIC_ID FROM FICHIER"), std::to_string(garde) + "\n");
  EXPECT_EQ(fichiers_sous(env.stock()), avant);
  const std::string dest = (env.dir() / "retour").string();
  int64_t n = 0;
  ASSERT_EQ(extrait_fichier(1, garde, dest.c_str(), 'E', &n, message), 0);
  EXPECT_EQ(message, "");
  EXPECT_EQ(hubtest::read_file(dest), "garde");
  // The rolled-back files are gone for readers too.
  EXPECT_EQ(extrait_fichier(1, a, dest.c_str(), 'E', &n, message), 0);
  EXPECT_NE(message, "");
}

// A closed work file is stored without a copy when it can be (a second
// name, read as a copy would be), copied across file systems, and a
// rollback takes the stored name only.
TEST_P(StockageModes, FichierDeTravailStockeSansCopie) {
  EnvLignes env(GetParam());
  const std::string contenu = octets(200 * 1024 + 3);
  std::vector<std::string> sources = {env.fichier("travail.dat", contenu)};
  const fs::path ailleurs = "/dev/shm";
  const bool autre_systeme = fs::is_directory(ailleurs) && access(ailleurs.c_str(), W_OK) == 0;
  if (autre_systeme) {
    sources.push_back((ailleurs / ("travail-" + std::to_string(getpid()) + ".dat")).string());
    hubtest::write_file(sources.back(), contenu);
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string& source = sources[i];
    SCOPED_TRACE(source);
    ASSERT_EQ(chmod(source.c_str(), 0600), 0);
    std::string message;
    int fic = 0;
    ASSERT_EQ(debut_transaction(), 0);
    ASSERT_EQ(stocke_fichier_travail(source.c_str(), 3, &fic, message), 0) << env.err();
    ASSERT_GT(fic, 0) << message;
    if (GetParam() == 2) {
      std::string chemin;
      ASSERT_EQ(lit_nom_fichier(3, fic, chemin), 0);
      struct stat st {};
      ASSERT_EQ(stat(chemin.c_str(), &st), 0);
      const mode_t masque = umask(022);
      umask(masque);
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~masque);
      EXPECT_EQ(st.st_nlink, i == 0 ? 2u : 1u);  // the same file system: no copy
    }
    ASSERT_EQ(i == 0 ? valide_transaction() : annule_transaction(), 0);
    EXPECT_TRUE(hubtest::read_file(source) == contenu);  // the work file is its writer's
    if (i == 0) {
      fs::remove(source);
      const std::string dest = (env.dir() / "retour").string();
      int64_t n = 0;
      ASSERT_EQ(extrait_fichier(3, fic, dest.c_str(), 'E', &n, message), 0);
      EXPECT_TRUE(hubtest::read_file(dest) == contenu);
    } else {
      EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER WHERE FIC_ID = " + std::to_string(fic)), "0\n");
      fs::remove(source);
    }
  }
  if (GetParam() == 2) EXPECT_EQ(fichiers_sous(env.stock()).size(), 1u);
}

TEST_P(StockageModes, SourceIllisibleEchoueCeFichierSeulement) {
  EnvLignes env(GetParam());
  const std::string source = (env.dir() / "absent.txt").string();
  int fic_id = -1;
  std::string message;
  EXPECT_EQ(stocke_fichier(source.c_str(), 1, &fic_id, message), 0);
  EXPECT_EQ(fic_id, 0);
  EXPECT_NE(message, "");
  if (GetParam() == 2) EXPECT_EQ(message.rfind(std::string("Copie du fichier ") + source + " vers ", 0), 0u) << message;
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "0\n");
  EXPECT_TRUE(fichiers_sous(env.stock()).empty());
  EXPECT_EQ(env.err(), "");
}

// On Oracle the key comes from the table's sequence: a FICHIER without its
// entry in the sequences table stores nothing that a row could point at as
// key 0; the failure is the engine's, with its cause.
TEST_P(StockageModes, SansCleTireeRienNEstStocke) {
  EnvLignes env(GetParam(), 1, SQL_BASE_ORACLE);
  env.q("DELETE FROM sequences WHERE table_name = 'FICHIER'");
  const std::string source = env.fichier("source.bin", "contenu");
  ASSERT_EQ(debut_transaction(), 0);
  int fic_id = -1;
  std::string message;
  EXPECT_EQ(stocke_fichier(source.c_str(), 7, &fic_id, message), -1);
  EXPECT_EQ(fic_id, 0);
  EXPECT_EQ(annule_transaction(), 0);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "0\n");
  EXPECT_TRUE(fichiers_sous(env.stock()).empty());
  EXPECT_NE(env.err().find(texte("Err_Sql_Cle")), std::string::npos) << env.err();
}

// A row that names a stored file that is no longer there ends that row; it
// must not stop the engine (which would stop again on it at every start).
TEST_P(StockageModes, FichierStockeAbsentEchoueCeFichierSeulement) {
  EnvLignes env(GetParam());
  int fic_id = 0;
  std::string message;
  ASSERT_EQ(stocke_fichier(env.fichier("s", "x").c_str(), 3, &fic_id, message), 0);
  const std::string dest = (env.dir() / "retour").string();
  int64_t n = 0;
  // Unknown number, and a known number asked for another customer.
  for (auto [clt, id] : {std::pair{3, fic_id + 100}, std::pair{4, fic_id}}) {
    EXPECT_EQ(extrait_fichier(clt, id, dest.c_str(), 'E', &n, message), 0);
    EXPECT_NE(message, "");
  }
  char tampon[8];
  size_t lu = 0;
  EXPECT_EQ(lit_fichier_stocke(3, fic_id + 100, sizeof tampon, tampon, &lu), -2);
  EXPECT_EQ(lu, 0u);
}

TEST(Stockage, ModeInconnuEstUneErreurTechnique) {
  EnvLignes env(3);
  int fic_id = -1;
  std::string message;
  EXPECT_EQ(stocke_fichier(env.fichier("s", "x").c_str(), 1, &fic_id, message), -1);
  EXPECT_EQ(fic_id, 0);
  const std::string texte_mode = "Mode de stockage des fichiers 3 inconnu";
  EXPECT_EQ(message, texte_mode);
  EXPECT_NE(env.err().find(std::string(texte("Err_Fct_Enreg")) + " : " + texte_mode), std::string::npos)
      << env.err();
  int64_t n = 0;
  EXPECT_EQ(extrait_fichier(1, 1, (env.dir() / "d").c_str(), 'E', &n, message), -1);
  EXPECT_NE(env.err().find(texte("Err_Fct_Extract")), std::string::npos);
  char tampon[4];
  size_t lu = 0;
  EXPECT_EQ(lit_fichier_stocke(1, 1, sizeof tampon, tampon, &lu), -1);
  EXPECT_NE(env.err().find(texte("Err_Fct_Lecture")), std::string::npos);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "0\n");
}

// Without a storage directory the copies would land in the work directory.
TEST(Stockage, RepertoireDeStockageNonRenseigne) {
  EnvLignes env(2);
  fixe_rep_stockage_moteur("");
  int fic_id = -1;
  std::string message;
  EXPECT_EQ(stocke_fichier(env.fichier("s", "x").c_str(), 1, &fic_id, message), -1);
  EXPECT_EQ(fic_id, 0);
  EXPECT_NE(env.err().find(std::string(texte("Err_Fct_Enreg")) + " : " + texte("Err_Fct_RepStock")), std::string::npos)
      << env.err();
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "0\n");
  std::string chemin;
  EXPECT_EQ(chemin_fichier_stocke("20240305\\x.blob", chemin), -1);
  EXPECT_EQ(chemin_fichier_stocke("/ancien/x.blob", chemin), 0);
}

TEST(Stockage, NomsDuModeRepertoire) {
  EnvLignes env(2, 12);
  TPS_horloge_fixe(lignestest::secondes_locales(2024, 3, 5, 10, 20, 30));
  std::string message;
  int a = 0, b = 0;
  ASSERT_EQ(stocke_fichier(env.fichier("a", "A").c_str(), 7, &a, message), 0);
  ASSERT_EQ(stocke_fichier(env.fichier("b", "B").c_str(), 7, &b, message), 0);
  // Same second, same engine: the counter moves on.
  EXPECT_EQ(env.q("SELECT FIC_NOM FROM FICHIER ORDER BY FIC_ID"),
            "20240305\\daru_7_202403051020300120000.blob\n"
            "20240305\\daru_7_202403051020300120001.blob\n");
  EXPECT_EQ(fichiers_sous(env.stock()),
            (std::vector<std::string>{"20240305/daru_7_202403051020300120000.blob",
                                      "20240305/daru_7_202403051020300120001.blob"}));
  std::string chemin;
  ASSERT_EQ(lit_nom_fichier(7, b, chemin), 0);
  EXPECT_EQ(chemin, (env.stock() / "20240305" / "daru_7_202403051020300120001.blob").string());
  EXPECT_EQ(hubtest::read_file(chemin), "B");
}

TEST(Stockage, CheminDUnNomStocke) {
  EnvLignes env(2);
  const std::string s = env.stock().string();
  const struct {
    const char* fic_nom;
    int rc;
    std::string chemin;
  } cas[] = {
      {"", 0, s},
      {"20240305\\daru_1_x.blob", 0, s + "/20240305/daru_1_x.blob"},
      {"20240305/daru_1_x.blob", 0, s + "/20240305/daru_1_x.blob"},
      {"seul.blob", 0, s + "/seul.blob"},
      // A full path of an older installation is used as it is.
      {"/ancien/stock/20090101/x.blob", 0, "/ancien/stock/20090101/x.blob"},
      {"D:\\stock\\20090101\\x.blob", 0, "D:/stock/20090101/x.blob"},
      // Nothing may lead out of the files the row owns.
      {"..\\..\\..\\etc", -1, ""},
      {"..\\passwd", -1, ""},
      {"20240305\\..\\..\\x", -1, ""},
      {"/ancien/../etc/passwd", -1, ""},
      {"20240305\\", -1, ""},
      {"20240305\\\\x", -1, ""},
      {"20240305\\.", -1, ""},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.fic_nom);
    std::string chemin = "reste";
    EXPECT_EQ(chemin_fichier_stocke(c.fic_nom, chemin), c.rc);
    EXPECT_EQ(chemin, c.chemin);
  }
}

TEST(Stockage, NomCompletDUneAncienneInstallation) {
  EnvLignes env(2);
  const fs::path ancien = env.dir() / "ancien" / "20090101";
  fs::create_directories(ancien);
  hubtest::write_file(ancien / "x.blob", "ancien contenu");
  env.q("INSERT INTO FICHIER (FIC_ID, CLT_ID, FIC_NOM) VALUES (40, 2, '" + (ancien / "x.blob").string() + "'),"
        "(41, 2, '..\\\\..\\\\secret')");
  hubtest::write_file(env.dir() / "secret", "secret");
  const std::string dest = (env.dir() / "retour").string();
  std::string message;
  int64_t n = 0;
  ASSERT_EQ(extrait_fichier(2, 40, dest.c_str(), 'E', &n, message), 0);
  EXPECT_EQ(message, "");
  EXPECT_EQ(hubtest::read_file(dest), "ancien contenu");
  EXPECT_EQ(n, 14);

  fs::remove(dest);
  EXPECT_EQ(extrait_fichier(2, 41, dest.c_str(), 'E', &n, message), 0);
  EXPECT_EQ(message, l1("Nom de fichier stocké refusé : ..\\..\\secret"));
  EXPECT_FALSE(fs::exists(dest));
  char tampon[16];
  size_t lu = 0;
  EXPECT_EQ(lit_fichier_stocke(2, 41, sizeof tampon, tampon, &lu), -2);
  EXPECT_EQ(lu, 0u);
}

TEST(Stockage, RepertoireDuJourImpossible) {
  EnvLignes env(2);
  // The storage "directory" is a file: no day folder can be made in it.
  fs::remove(env.stock());
  hubtest::write_file(env.stock(), "");
  TPS_horloge_fixe(lignestest::secondes_locales(2024, 3, 5, 10, 20, 30));
  int fic_id = -1;
  std::string message;
  EXPECT_EQ(stocke_fichier(env.fichier("s", "x").c_str(), 1, &fic_id, message), 0);
  EXPECT_EQ(fic_id, 0);
  EXPECT_EQ(message, l1("Création du répertoire de stockage ") + (env.stock() / "20240305").string() + " impossible");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "0\n");
}

TEST(Stockage, CheminTropLongRefuse) {
  EnvLignes env(2);
  // Day folder and name take 46 characters: the storage directory leaves
  // room for them or not.
  fs::path long_rep = env.dir();
  while (long_rep.string().size() < 215) long_rep /= "rrrrrrrrrr";
  fs::create_directories(long_rep);
  fixe_rep_stockage_moteur(long_rep.string());
  int fic_id = -1;
  std::string message;
  EXPECT_EQ(stocke_fichier(env.fichier("s", "x").c_str(), 1, &fic_id, message), -1);
  EXPECT_EQ(fic_id, 0);
  EXPECT_NE(env.err().find(texte("Err_Fct_Enreg")), std::string::npos);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "0\n");
  EXPECT_TRUE(fichiers_sous(long_rep).empty());
}

TEST(Stockage, NomUniqueAuBoutDesCompteurs) {
  EnvLignes env(2, 1);
  TPS_horloge_fixe(lignestest::secondes_locales(2024, 3, 5, 10, 20, 30));
  const fs::path rep = env.dir() / "noms";
  fs::create_directories(rep / "j");
  for (int i = 0; i < 9999; ++i) {
    char nom[64];
    std::snprintf(nom, sizeof nom, "p_20240305102030001%04d.blob", i);
    hubtest::write_file(rep / "j" / nom, "");
  }
  std::string nom = "j\\p_";
  EXPECT_EQ(nom_fichier_unique(rep.c_str(), nom, "blob"), -1);
  EXPECT_EQ(nom, "j\\p_");
  fs::remove(rep / "j" / "p_202403051020300019998.blob");
  EXPECT_EQ(nom_fichier_unique(rep.c_str(), nom, "blob"), 0);
  EXPECT_EQ(nom, "j\\p_202403051020300019998");
}

// The server refuses contents above its packet limit: that file fails, the
// engine does not stop, and the connection serves the next file.
TEST(Stockage, FichierTropGrandPourLaBase) {
  EnvLignes env(1);
  env.q("SET GLOBAL max_allowed_packet = 1048576");
  sql_RazModule();
  sql_FixeTypeBase(SQL_BASE_MYSQL);
  ASSERT_EQ(sql_Init(), 0);
  ASSERT_EQ(sql_Connecte(hubtest::mariadb().connection_text(env.base()).c_str()), 0);
  const std::string gros = env.fichier("gros", octets(2 * 1024 * 1024));
  int fic_id = -1;
  std::string message;
  const int rc = stocke_fichier(gros.c_str(), 1, &fic_id, message);
  env.q("SET GLOBAL max_allowed_packet = 268435456");
  EXPECT_EQ(rc, 0) << env.err();
  EXPECT_EQ(fic_id, 0);
  EXPECT_EQ(message, "Fichier " + gros + l1(" trop volumineux pour être stocké dans la base"));
  EXPECT_EQ(stocke_fichier(env.fichier("petit", "ok").c_str(), 1, &fic_id, message), 0);
  EXPECT_GT(fic_id, 0);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "1\n");
}

// The copies of a transaction are made durable just before its commit: a
// copy that can no longer be synced (gone meanwhile) undoes the
// transaction rather than leave a row naming a missing file.
TEST(Stockage, CopieDisparueAvantLeCommitAnnuleLaTransaction) {
  EnvLignes env(2);
  std::string message;
  int fic_id = 0;
  ASSERT_EQ(debut_transaction(), 0);
  ASSERT_EQ(stocke_fichier(env.fichier("s", "contenu").c_str(), 1, &fic_id, message), 0);
  ASSERT_NE(fic_id, 0) << message;
  ASSERT_EQ(copies_transaction().size(), 1u);
  const std::string copie = copies_transaction()[0];
  fs::remove(copie);
  EXPECT_EQ(valide_transaction(), -1);
  EXPECT_FALSE(transaction_en_cours());
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "0\n");
  // The log names the copy and the system's reason, never a bare format.
  const std::string err = env.err();
  EXPECT_NE(err.find(formate_texte(texte("Err_Fct_SynchroCopie"), {std::strerror(ENOENT)}) + " : " + copie),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("%s"), std::string::npos) << err;
}

// A full storage folder (a tmpfs of 1 MiB, the tests run as root): the
// file that does not fit fails alone, its message says why (the system's
// reason of the failed write), its partial copy is gone and nothing else of
// the transaction is touched: the commit of the row that reports it goes
// through, and the log blames no other file.
TEST(Stockage, StockagePleinDitSaCause) {
  EnvLignes env(2);
  if (hubtest::run("mount -t tmpfs -o size=1m tmpfs '" + env.stock().string() + "'") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Demonte {
    std::string rep;
    ~Demonte() { hubtest::run("umount '" + rep + "'"); }
  } demonte{env.stock().string()};
  const std::string gros = env.fichier("gros", octets(2 * 1024 * 1024));
  ASSERT_EQ(debut_transaction(), 0);
  int fic_id = -1;
  std::string message;
  EXPECT_EQ(stocke_fichier(gros.c_str(), 1, &fic_id, message), 0) << env.err();
  EXPECT_EQ(fic_id, 0);
  EXPECT_EQ(message.rfind(std::string("Copie du fichier ") + gros + " vers ", 0), 0u) << message;
  EXPECT_NE(message.find(std::strerror(ENOSPC)), std::string::npos) << message;
  EXPECT_TRUE(copies_transaction().empty());
  EXPECT_EQ(valide_transaction(), 0) << env.err();
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "0\n");
  EXPECT_TRUE(fichiers_sous(env.stock()).empty());
  EXPECT_EQ(env.err(), "");
  // The room it took is free again.
  ASSERT_EQ(debut_transaction(), 0);
  EXPECT_EQ(stocke_fichier(env.fichier("petit", octets(1000)).c_str(), 1, &fic_id, message), 0);
  EXPECT_GT(fic_id, 0) << message;
  EXPECT_EQ(valide_transaction(), 0) << env.err();
}

// A stored file's name is on disk before the row that names it is
// committed: strace sees the day folder synced before the COMMIT, for a
// work file stored by a link (its own sync does not carry the new name)
// and for a copy.
TEST(Stockage, NomStockeSurDisqueAvantLeCommit) {
  EnvLignes env(2);
  const struct {
    const char* nom;
    int (*stocke)(const char*, int, int*, std::string&);
  } cas[] = {{"lien", stocke_fichier_travail}, {"copie", stocke_fichier}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    std::string message, chemin;
    int fic = 0;
    ASSERT_EQ(debut_transaction(), 0);
    ASSERT_EQ(c.stocke(env.fichier(c.nom, "contenu").c_str(), 1, &fic, message), 0) << env.err();
    ASSERT_GT(fic, 0) << message;
    ASSERT_EQ(lit_nom_fichier(1, fic, chemin), 0);
    const std::string jour = fs::path(chemin).parent_path().string();
    const fs::path trace = env.dir() / (std::string("strace-") + c.nom);
    const auto lignes = hubtest::sous_strace(trace, "openat,fsync,fdatasync,sendto,write",
                                             [&] { ASSERT_EQ(valide_transaction(), 0); });
    if (lignes.empty()) GTEST_SKIP() << "strace cannot follow this process here";
    std::string fd_jour;
    bool synchronise = false, commit = false;
    for (const std::string& l : lignes) {
      if (l.rfind("openat(", 0) == 0 && l.find('"' + jour + '"') != std::string::npos &&
          l.find("O_DIRECTORY") != std::string::npos)
        fd_jour = l.substr(l.rfind("= ") + 2);
      if (!fd_jour.empty() && l.rfind("fsync(" + fd_jour + ")", 0) == 0) synchronise = true;
      if (!commit && l.find("COMMIT") != std::string::npos) {
        EXPECT_TRUE(synchronise) << "committed before the store's folder was synced";
        commit = true;
      }
    }
    EXPECT_TRUE(commit) << hubtest::read_file(trace);
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER WHERE FIC_ID = " + std::to_string(fic)), "1\n");
  }
}

// SELECTs run so far by the engine's own connection.
long long selects_moteur() { return hubtest::statut_session("Com_select"); }

// Every look-up of a mode-2 stored file: the extraction, the read into
// memory and the path. The number of SELECTs they ran and their results
// (message of the extraction, result of the read, the path).
struct LectureStockee {
  long selects = 0;
  std::string message, chemin;
  int lu = 0;
};
LectureStockee lit_stocke(EnvLignes& env, int clt_id, int fic_id) {
  LectureStockee l;
  const long avant = selects_moteur();
  const std::string dest = (env.dir() / "retour").string();
  int64_t n = 0;
  EXPECT_EQ(extrait_fichier(clt_id, fic_id, dest.c_str(), 'E', &n, l.message), 0);
  char tampon[16];
  size_t lu = 0;
  l.lu = lit_fichier_stocke(clt_id, fic_id, sizeof tampon, tampon, &lu);
  EXPECT_EQ(lit_nom_fichier(clt_id, fic_id, l.chemin), 0);
  l.selects = selects_moteur() - avant;
  return l;
}

// Names the engine stored or read in a committed transaction are used
// again without asking the database; each failure stays the one the row
// gives: a row deleted with its file (a purge), a row whose store or read
// was undone.
TEST(Stockage, NomsConnusSansRequete) {
  EnvLignes env(2);
  ASSERT_EQ(selects_moteur() - selects_moteur(), 0);  // the count itself is no SELECT
  std::string message;
  int stocke = 0, lu_avant = 0;
  // Stored outside the engine's transactions (as by another program): known
  // once read in a committed transaction.
  ASSERT_EQ(stocke_fichier(env.fichier("a", "autre").c_str(), 1, &lu_avant, message), 0);
  ASSERT_EQ(debut_transaction(), 0);
  ASSERT_EQ(stocke_fichier(env.fichier("s", "stocke").c_str(), 1, &stocke, message), 0);
  ASSERT_EQ(valide_transaction(), 0);
  EXPECT_EQ(lit_stocke(env, 1, lu_avant).selects, 3);
  ASSERT_EQ(debut_transaction(), 0);
  EXPECT_EQ(lit_stocke(env, 1, lu_avant).selects, 3);
  ASSERT_EQ(valide_transaction(), 0);

  for (int id : {stocke, lu_avant}) {
    SCOPED_TRACE(id);
    const LectureStockee l = lit_stocke(env, 1, id);
    EXPECT_EQ(l.selects, 0);
    EXPECT_EQ(l.message, "");
    EXPECT_EQ(l.lu, 0);
    EXPECT_EQ(hubtest::read_file(l.chemin), id == stocke ? "stocke" : "autre");
    // Another customer's number is not this one's file.
    EXPECT_NE(lit_stocke(env, 2, id).message, "");
  }
  const std::string dest = (env.dir() / "retour").string();
  const std::string absent = formate_texte(texte("Err_Fct_Copie"), {env.stock().string(), dest});

  // Purged: row and file gone.
  std::string chemin;
  ASSERT_EQ(lit_nom_fichier(1, stocke, chemin), 0);
  env.q("DELETE FROM FICHIER WHERE FIC_ID = " + std::to_string(stocke));
  fs::remove(chemin);
  // Stored, or read, in a transaction that was undone: alone, or as the
  // undone row of a batch whose other rows were committed. Their copies are
  // put back after the rollback: only the row may decide.
  int annule = 0, annule_lot = 0, garde_lot = 0, lu_annule = 0;
  std::vector<std::string> copies;
  ASSERT_EQ(debut_transaction(), 0);
  ASSERT_EQ(stocke_fichier(env.fichier("x", "annule").c_str(), 1, &annule, message), 0);
  EXPECT_EQ(lit_stocke(env, 1, annule).message, "");
  copies.push_back(copies_transaction().at(0));
  annule_transaction();
  // Each row behind its savepoint: the undone one alone goes.
  ouvre_lot(true);
  ASSERT_EQ(debut_transaction(), 0);
  ASSERT_EQ(stocke_fichier(env.fichier("g", "garde").c_str(), 1, &garde_lot, message), 0);
  ASSERT_EQ(valide_transaction(), 0);
  ASSERT_EQ(debut_transaction(), 0);
  ASSERT_EQ(stocke_fichier(env.fichier("y", "annule").c_str(), 1, &annule_lot, message), 0);
  copies.push_back(copies_transaction().at(0));
  annule_transaction();
  ASSERT_EQ(ferme_lot(), 0);
  for (const std::string& c : copies) {
    EXPECT_FALSE(fs::exists(c));
    hubtest::write_file(c, "annule");
  }
  env.q("INSERT INTO FICHIER (CLT_ID, FIC_NOM) VALUES (1, '20240101\\\\lu.blob')");
  lu_annule = std::stoi(env.q("SELECT MAX(FIC_ID) FROM FICHIER"));
  fs::create_directories(env.stock() / "20240101");
  hubtest::write_file(env.stock() / "20240101" / "lu.blob", "lu");
  ASSERT_EQ(debut_transaction(), 0);
  EXPECT_EQ(lit_stocke(env, 1, lu_annule).message, "");
  annule_transaction();
  env.q("DELETE FROM FICHIER WHERE FIC_ID = " + std::to_string(lu_annule));

  for (int id : {stocke, annule, annule_lot, lu_annule}) {
    SCOPED_TRACE(id);
    const LectureStockee l = lit_stocke(env, 1, id);
    EXPECT_EQ(l.selects, 3);
    EXPECT_EQ(l.message, absent);
    EXPECT_EQ(l.lu, -2);
    EXPECT_EQ(l.chemin, env.stock().string());
  }
  EXPECT_EQ(lit_stocke(env, 1, garde_lot).selects, 0);
}

TEST(Stockage, ListeDAnnulationBornee) {
  EnvLignes env(2);
  // Outside a transaction a store commits at once: nothing to undo.
  // The copies of a transaction are synced before its commit: the one
  // noted here is a real file.
  const std::string c = env.fichier("c", "x");
  EXPECT_EQ(note_copie_transaction(c), 0);
  EXPECT_TRUE(copies_transaction().empty());
  ASSERT_EQ(debut_transaction(), 0);
  for (int i = 0; i < NB_MAX_ANNULATIONS; ++i) ASSERT_EQ(note_copie_transaction(c), 0);
  EXPECT_EQ(note_copie_transaction(c + "plus"), -1);
  EXPECT_EQ(copies_transaction().size(), static_cast<size_t>(NB_MAX_ANNULATIONS));
  EXPECT_EQ(valide_transaction(), 0);
  ASSERT_EQ(debut_transaction(), 0);
  EXPECT_EQ(note_copie_transaction(c + std::string(255 - c.size(), 'a')), 0);
  EXPECT_EQ(note_copie_transaction(c + std::string(256 - c.size(), 'a')), -1);
  // A full list refuses the next stored file, with a message.
  for (int i = 1; i < NB_MAX_ANNULATIONS; ++i) ASSERT_EQ(note_copie_transaction(c + std::to_string(i)), 0);
  int fic_id = -1;
  std::string message;
  EXPECT_EQ(stocke_fichier(env.fichier("s", "x").c_str(), 1, &fic_id, message), 0);
  EXPECT_EQ(fic_id, 0);
  EXPECT_EQ(message, l1("Plus de 10000 fichiers stockés dans une même transaction"));
  EXPECT_TRUE(fichiers_sous(env.stock()).empty());
  annule_transaction();
}

}  // namespace
