// Activity types, the handler table, the list of configured activities, the
// rotation and the load-smoothing pass, against the private MariaDB server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "lignes.h"
#include "macro.h"
#include "mariadb.h"
#include "moteur_env.h"

using moteurtest::EnvMoteur;
using moteurtest::texte;
namespace fs = std::filesystem;

namespace {

using hubtest::compte;

// ---------------------------------------------------------------- types

TEST(TypesActivite, NomsEtTables) {
  struct Cas {
    int tac;
    const char* nom;
  };
  for (const Cas& c : std::vector<Cas>{{1, "COLP7"},
                                       {5, "COLFIC"},
                                       {37, "RAPPROCH"},
                                       {51, "COLHELIOSPESIT"},
                                       {61, "FORMULAIRE"},
                                       {63, "DEMATPDF"},
                                       {0, ""},
                                       {64, ""},
                                       {-5, ""}}) {
    SCOPED_TRACE(c.tac);
    EXPECT_STREQ(nom_activite(c.tac), c.nom);
    std::string e = "x", s = "x", s2 = "x";
    noms_tables_activite(c.tac, e, s);
    nom_table_sortie(c.tac, s2);
    EXPECT_EQ(e, std::string("E_") + c.nom);
    EXPECT_EQ(s, std::string("S_") + c.nom);
    EXPECT_EQ(s2, s);
  }
  for (int i = 0; i < NB_TYPES_ACTIVITE; ++i) {
    EXPECT_EQ(types_activite[i].tac_num, i + 1);
    EXPECT_EQ(fonctions_activite[i].tac_num, i + 1);
    EXPECT_NE(fonctions_activite[i].fonction, nullptr);
  }
  EXPECT_EQ(types_activite[NB_TYPES_ACTIVITE].tac_num, 0);
  EXPECT_EQ(fonctions_activite[NB_TYPES_ACTIVITE].tac_num, 0);
  EXPECT_EQ(fonctions_activite[NB_TYPES_ACTIVITE].fonction, nullptr);
}

TEST(TypesActivite, GestionnairesDeCetteVersion) {
  reset_activites();
  for (int tac : {TAC_DGRGEN, TAC_GRPGEN, TAC_INFORM, TAC_VALID, TAC_COLEPOP3, TAC_PRESESMTP}) {
    EXPECT_EQ(fonctions_activite[tac - 1].fonction, &fct_nulle) << tac;
    EXPECT_EQ(activite_disponible(tac), 1) << tac;
  }
  EXPECT_EQ(fonctions_activite[TAC_FORMULAIRE - 1].fonction, &entree_FORMULAIRE);
  EXPECT_EQ(activite_disponible(TAC_FORMULAIRE), 1);
  EXPECT_EQ(fonctions_activite[TAC_COLFTP - 1].fonction, &entree_COLFTP);
  EXPECT_EQ(fonctions_activite[TAC_PRESFTP - 1].fonction, &entree_PRESFTP);
  // Every type has its handler in this build.
  for (int tac = 1; tac <= NB_TYPES_ACTIVITE; ++tac) EXPECT_EQ(activite_disponible(tac), 1) << tac;
  EXPECT_EQ(activite_disponible(0), 0);
  EXPECT_EQ(activite_disponible(64), 0);

  // The test hook swaps one entry and gives back the previous one; a
  // placeholder makes the type unavailable.
  const FonctionActivite avant = fonctions_activite[TAC_PRESFAX - 1].fonction;
  EXPECT_EQ(remplace_fonction_activite(TAC_PRESFAX, fonction_non_disponible(TAC_PRESFAX)), avant);
  EXPECT_EQ(activite_disponible(TAC_PRESFAX), 0);
  EXPECT_EQ(remplace_fonction_activite(64, &fct_nulle), nullptr);
  EXPECT_EQ(fonction_non_disponible(64), nullptr);
  reset_activites();
  EXPECT_EQ(activite_disponible(TAC_PRESFAX), 1);
}

// ---------------------------------------------------------------- statement texts

TEST(TexteLissage, ParTypeDeBase) {
  const std::vector<std::string> tables{"E_COLFIC", "E_PRESFIC"};
  EXPECT_EQ(texte_tables_lissage(SQL_BASE_MYSQL), "show tables like \"E\\_%\";");
  EXPECT_EQ(texte_tables_lissage(SQL_BASE_MSSQL),
            "select [name] from sysobjects where xtype = 'U' and [name] like 'E[_]%'");
  EXPECT_EQ(texte_tables_lissage(SQL_BASE_ORACLE),
            "select table_name from user_tables where table_name like 'E!_%' escape '!'");
  EXPECT_EQ(texte_tables_lissage(9), "");

  const std::string partie =
      " AS TABLE_NAME, E_ID, TAC_NUM, E_NUMPROC, E_DATECREAT FROM E_COLFIC JOIN ACTFLUX on "
      "ACTFLUX.AFX_ID=E_COLFIC.AFX_ID JOIN ACTIVITE on ACTFLUX.ACT_ID=ACTIVITE.ACT_ID WHERE "
      "E_ETATTRAIT=0 AND E_NUMPROC IN (3,0))";
  const std::string partie2 =
      " AS TABLE_NAME, E_ID, TAC_NUM, E_NUMPROC, E_DATECREAT FROM E_PRESFIC JOIN ACTFLUX on "
      "ACTFLUX.AFX_ID=E_PRESFIC.AFX_ID JOIN ACTIVITE on ACTFLUX.ACT_ID=ACTIVITE.ACT_ID WHERE "
      "E_ETATTRAIT=0 AND E_NUMPROC IN (3,0))";
  EXPECT_EQ(texte_requete_lissage(SQL_BASE_MYSQL, tables, 3, 10),
            "(SELECT \"E_COLFIC\"" + partie + " UNION (SELECT \"E_PRESFIC\"" + partie2 +
                " ORDER BY E_DATECREAT LIMIT 10; ");
  EXPECT_EQ(texte_requete_lissage(SQL_BASE_MSSQL, tables, 3, 10),
            "WITH T AS ( (SELECT 'E_COLFIC'" + partie + " UNION (SELECT 'E_PRESFIC'" + partie2 +
                " ) SELECT TOP 10 TABLE_NAME, E_ID, TAC_NUM, E_NUMPROC, E_DATECREAT FROM T ORDER BY E_DATECREAT");
  // Oracle refuses a trailing ';'.
  EXPECT_EQ(texte_requete_lissage(SQL_BASE_ORACLE, tables, 3, 10),
            "select * from ((SELECT 'E_COLFIC'" + partie + " UNION (SELECT 'E_PRESFIC'" + partie2 +
                " ORDER BY E_DATECREAT) where rownum <= 10");

  // Form rows that have their document wait for the user, not the engine.
  EXPECT_NE(texte_requete_lissage(SQL_BASE_MYSQL, {"E_FORMULAIRE"}, 3, 10)
                .find("WHERE E_ETATTRAIT=0 AND E_NUMPROC IN (3,0) AND E_FORMULAIRE.FIC_ID IS NULL) ORDER BY"),
            std::string::npos);

  EXPECT_EQ(texte_reservation(SQL_BASE_MYSQL, "E_COLFIC", 42, 3),
            "UPDATE E_COLFIC SET E_NUMPROC=3 WHERE E_ID=42 AND E_ETATTRAIT=0 AND E_NUMPROC=0;");
  EXPECT_EQ(texte_reservation(SQL_BASE_MSSQL, "E_COLFIC", 42, 3),
            "UPDATE E_COLFIC SET E_NUMPROC=3 WHERE E_ID=42 AND E_ETATTRAIT=0 AND E_NUMPROC=0;");
  EXPECT_EQ(texte_reservation(SQL_BASE_ORACLE, "E_COLFIC", 42, 3),
            "UPDATE E_COLFIC SET E_NUMPROC=3 WHERE E_ID=42 AND E_ETATTRAIT=0 AND E_NUMPROC=0");
}

TEST(TexteLissage, SansLimiteDeLongueur) {
  // Every type's table with long names: far beyond a 12,800-byte buffer.
  std::vector<std::string> tables;
  for (int i = 1; i <= NB_TYPES_ACTIVITE; ++i) tables.push_back(std::string("E_") + nom_activite(i) + "_PROLONGATION_DU_NOM");
  const std::string q = texte_requete_lissage(SQL_BASE_MYSQL, tables, 1, 10);
  EXPECT_GT(q.size(), 15000u);
  EXPECT_EQ(compte(q, " UNION "), 62u);
  EXPECT_NE(q.find("FROM E_DEMATPDF_PROLONGATION_DU_NOM JOIN"), std::string::npos);
  EXPECT_TRUE(q.ends_with("IN (1,0)) ORDER BY E_DATECREAT LIMIT 10; ")) << q.substr(q.size() - 60);
}

// ---------------------------------------------------------------- with a database

// What a test handler saw when it was called.
struct Appel {
  int tac;
  int num_proc;
  std::string rep;
  int ssl;
  int role;
};
std::vector<Appel> g_appels;
int g_resultat = 0;
void (*g_pendant)(int tac) = nullptr;

// Handler of type N: records the call, then marks done the rows of its
// table addressed to this engine, as a real handler would.
template <int N>
int gestionnaire(int num_proc) {
  g_appels.push_back({N, num_proc, fs::current_path().string(), param_ssl.ssl, activite_courante().tac_role});
  // Leave state behind that the next call must not see.
  param_ssl.ssl = 1;
  if (chdir("/") != 0) return -1;
  if (g_pendant) g_pendant(N);
  std::string e, s;
  noms_tables_activite(N, e, s);
  const std::string maj = "UPDATE " + e + " SET E_ETATTRAIT=1 WHERE E_ETATTRAIT=0 AND E_NUMPROC=" +
                          std::to_string(num_proc);
  if (sql_ExecReq(30, maj) != 0) return -1;
  const int n = static_cast<int>(sql_NbLignesModifiees());
  return g_resultat != 0 ? g_resultat : n;
}

class Activites : public ::testing::Test {
 protected:
  void SetUp() override {
    g_appels.clear();
    g_resultat = 0;
    g_pendant = nullptr;
  }
  void TearDown() override {
    fin_moteur();
    moteurtest::remet_a_zero();
  }
  void demarre(int lissage, const std::string& extra = "") {
    env.processus("zivuze-3", lissage);
    ASSERT_EQ(env.demarre("zivuze-3", extra), 0) << env.err("zivuze-3");
    remplace_fonction_activite(TAC_COLFIC, gestionnaire<TAC_COLFIC>);
    remplace_fonction_activite(TAC_PRESFIC, gestionnaire<TAC_PRESFIC>);
    TPS_horloge_sommeil_instantane(true);
  }
  std::string etat(const std::string& table) {
    return env.q("SELECT E_ID, E_NUMPROC, E_ETATTRAIT FROM " + table + " ORDER BY E_ID");
  }
  EnvMoteur env;
};

TEST_F(Activites, RotationAppelleChaqueActiviteConfiguree) {
  const int colfic_afx = env.activite(TAC_COLFIC, 3);
  const int presfic_afx = env.activite(TAC_PRESFIC, 5);
  env.activite(TAC_COLFIC, 3);
  env.activite(TAC_DGRGEN);
  env.activite(TAC_VALID);
  demarre(0);
  ASSERT_EQ(charge_activites(3), 5);
  int fin = 0, appels = 0;
  do {
    EXPECT_EQ(lance_activite_suivante(3, fin), 0);
    ++appels;
  } while (!fin);
  EXPECT_EQ(appels, 5);
  ASSERT_EQ(g_appels.size(), 3u);
  int colfic = 0;
  for (const Appel& a : g_appels) {
    colfic += a.tac == TAC_COLFIC;
    EXPECT_EQ(a.num_proc, 3);
    EXPECT_EQ(a.rep, (env.dir() / "tmp").string());
    EXPECT_EQ(a.ssl, 0);
    EXPECT_EQ(a.role, a.tac == TAC_COLFIC ? 3 : 5);
  }
  EXPECT_EQ(colfic, 2);

  // The next cycle starts again from the first activity; it calls those
  // whose table holds a row for the engine.
  env.ligne("E_COLFIC", colfic_afx, 3, "2024-01-01 00:00:00");
  env.ligne("E_PRESFIC", presfic_afx, 3, "2024-01-01 00:00:00");
  g_appels.clear();
  EXPECT_EQ(cycle_moteur(), 0);
  EXPECT_EQ(g_appels.size(), 3u);
}

// Handler of type N that validates two rows and records whether their
// commit waits for the end of the call.
std::vector<std::pair<int, bool>> g_en_lot;
template <int N>
int deux_lignes(int) {
  for (int i = 0; i < 2; ++i) {
    if (debut_transaction() != 0 || valide_transaction() != 0) return -1;
    g_en_lot.emplace_back(N, lot_en_cours());
  }
  return 2;
}

// The rows of one activity call are committed together at its end, except
// those of a step that acts outside (a collector, a sending step, a
// specific command, a web-service call), committed one by one; the
// directory collector, which holds its sources until the commit, and the
// directory deposit, which commits what it is about to place first, are
// batched. No transaction is left open between calls.
TEST_F(Activites, LignesValideesEnLotSaufEtapesVersLExterieur) {
  const struct {
    int tac, role;
    bool lot;
  } cas[] = {{TAC_PRETRAIT, 2, true}, {TAC_DGRGEN, 3, true},  {TAC_TRAD, 4, true},    {TAC_COLFTP, 1, false},
             {TAC_PRESFTP, 5, false}, {TAC_SPECIF, 3, false}, {TAC_APPELWS, 3, false}, {TAC_COLFIC, 1, true},
             {TAC_PRESFIC, 5, true}};
  for (const auto& c : cas) env.activite(c.tac, c.role);
  demarre(0);
  remplace_fonction_activite(TAC_PRETRAIT, deux_lignes<TAC_PRETRAIT>);
  remplace_fonction_activite(TAC_DGRGEN, deux_lignes<TAC_DGRGEN>);
  remplace_fonction_activite(TAC_TRAD, deux_lignes<TAC_TRAD>);
  remplace_fonction_activite(TAC_COLFTP, deux_lignes<TAC_COLFTP>);
  remplace_fonction_activite(TAC_PRESFTP, deux_lignes<TAC_PRESFTP>);
  remplace_fonction_activite(TAC_SPECIF, deux_lignes<TAC_SPECIF>);
  remplace_fonction_activite(TAC_APPELWS, deux_lignes<TAC_APPELWS>);
  remplace_fonction_activite(TAC_COLFIC, deux_lignes<TAC_COLFIC>);
  remplace_fonction_activite(TAC_PRESFIC, deux_lignes<TAC_PRESFIC>);
  g_en_lot.clear();
  ASSERT_EQ(charge_activites(3), 9);
  int fin = 0;
  do {
    EXPECT_EQ(lance_activite_suivante(3, fin), 2);
    EXPECT_FALSE(lot_en_cours());
    EXPECT_FALSE(transaction_en_cours());
  } while (!fin);
  ASSERT_EQ(g_en_lot.size(), 18u);
  for (const auto& c : cas) {
    SCOPED_TRACE(c.tac);
    EXPECT_EQ(std::count(g_en_lot.begin(), g_en_lot.end(), std::make_pair(c.tac, c.lot)), 2);
  }
}

TEST_F(Activites, TypesHorsTableEtListeTropLongue) {
  env.activite(TAC_COLFIC);
  env.q("INSERT INTO TYPE_ACT (TAC_NUM) VALUES (99), (0);"
        "INSERT INTO ACTIVITE (TAC_NUM) VALUES (99), (0)");
  demarre(0);
  EXPECT_EQ(charge_activites(3), 1);
  EXPECT_EQ(charge_activites(3), 1);
  std::string err = env.err("zivuze-3");
  // Said once per activity, not once per cycle.
  EXPECT_EQ(compte(err, texte("Err_Act_Type")), 2u) << err;
  EXPECT_NE(err.find("tac_num=99"), std::string::npos) << err;

  // 300 activities: 254 kept, the rest skipped with one line.
  env.q("DELETE FROM ACTIVITE;"
        "INSERT INTO ACTIVITE (TAC_NUM) SELECT 5 FROM information_schema.COLUMNS LIMIT 300");
  ASSERT_EQ(env.q("SELECT COUNT(*) FROM ACTIVITE"), "300\n");
  EXPECT_EQ(charge_activites(3), NB_MAX_ACTIVITES);
  EXPECT_EQ(charge_activites(3), NB_MAX_ACTIVITES);
  err = env.err("zivuze-3");
  EXPECT_EQ(compte(err, texte("Err_Act_TropActivites")), 1u) << err;
  EXPECT_NE(err.find("46 / 254"), std::string::npos) << err;
  int fin = 0, appels = 0;
  do {
    lance_activite_suivante(3, fin);
    ++appels;
  } while (!fin);
  EXPECT_EQ(appels, NB_MAX_ACTIVITES);
}

TEST_F(Activites, ActiviteAbsenteDeCetteVersionLaisseSesLignes) {
  const int afx = env.activite(TAC_PRESFAX);
  env.ligne("E_PRESFAX", afx, 3, "2024-01-01 00:00:00");
  env.ligne("E_PRESFAX", afx, 0, "2024-01-01 00:00:00");
  // The empty handler's rows are not claimed either: nothing would end them.
  env.ligne("E_DGRGEN", env.activite(TAC_DGRGEN), 0, "2024-01-01 00:00:00");
  for (int lissage : {0, 1}) {
    SCOPED_TRACE(lissage);
    env.q("DELETE FROM PROCESSUS");
    demarre(lissage);
    // An engine built without the fax module.
    remplace_fonction_activite(TAC_PRESFAX, fonction_non_disponible(TAC_PRESFAX));
    EXPECT_EQ(cycle_moteur(), 0);
    EXPECT_EQ(cycle_moteur(), 0);
    fin_moteur();
  }
  // Neither run nor claimed: the rows wait for an engine that has the module.
  EXPECT_EQ(env.q("SELECT E_NUMPROC, E_ETATTRAIT FROM E_PRESFAX ORDER BY E_ID"), "3\t0\n0\t0\n");
  EXPECT_EQ(env.q("SELECT E_NUMPROC, E_ETATTRAIT FROM E_DGRGEN"), "0\t0\n");
  const std::string err = env.err("zivuze-3");
  // Once per engine run, in rotation mode (the load-smoothing pass leaves
  // the table out and never calls it).
  EXPECT_EQ(compte(err, texte("Err_Act_NonDisponible")), 1u) << err;
  EXPECT_NE(err.find(std::string(texte("Err_Act_NonDisponible")) + " : PRESFAX"), std::string::npos) << err;
}

TEST_F(Activites, LissageReserveLesLignesSansMoteur) {
  const int colfic = env.activite(TAC_COLFIC, 3);
  const int presfic = env.activite(TAC_PRESFIC, 5);
  env.ligne("E_COLFIC", colfic, 0, "2024-01-01 00:00:01");   // nobody's: claimed
  env.ligne("E_COLFIC", colfic, 7, "2024-01-01 00:00:00");   // another engine's: never listed
  env.ligne("E_PRESFIC", presfic, 3, "2024-01-01 00:00:02"); // this engine's
  demarre(1);
  ASSERT_EQ(charge_activites(3), 2);
  int fin = 0;
  EXPECT_EQ(lissage_charge(3, fin), 2);
  EXPECT_EQ(fin, 1);
  EXPECT_EQ(etat("E_COLFIC"), "1\t3\t1\n2\t7\t0\n");
  EXPECT_EQ(etat("E_PRESFIC"), "1\t3\t1\n");
  ASSERT_EQ(g_appels.size(), 2u);
  // Oldest first; each call with its type's record current.
  EXPECT_EQ(g_appels[0].tac, TAC_COLFIC);
  EXPECT_EQ(g_appels[0].role, 3);
  EXPECT_EQ(g_appels[1].tac, TAC_PRESFIC);
  EXPECT_EQ(g_appels[1].role, 5);
  for (const Appel& a : g_appels) {
    EXPECT_EQ(a.rep, (env.dir() / "tmp").string());
    EXPECT_EQ(a.ssl, 0);
  }
}

TEST_F(Activites, LissageLesPlusAnciennesDAbordDansLaLimite) {
  const int colfic = env.activite(TAC_COLFIC);
  const int presfic = env.activite(TAC_PRESFIC);
  env.ligne("E_COLFIC", colfic, 3, "2024-01-01 00:00:09");
  env.ligne("E_PRESFIC", presfic, 0, "2024-01-01 00:00:05");
  demarre(1, "NombreActivitesParCycle=1\r\n");
  ASSERT_EQ(charge_activites(3), 2);
  int fin = 0;
  EXPECT_EQ(lissage_charge(3, fin), 1);
  ASSERT_EQ(g_appels.size(), 1u);
  EXPECT_EQ(g_appels[0].tac, TAC_PRESFIC);
  EXPECT_EQ(etat("E_COLFIC"), "1\t3\t0\n");
  EXPECT_EQ(lissage_charge(3, fin), 1);
  EXPECT_EQ(etat("E_COLFIC"), "1\t3\t1\n");
}

TEST_F(Activites, LissageReservationPerdueNAppellePas) {
  const int colfic = env.activite(TAC_COLFIC);
  const int presfic = env.activite(TAC_PRESFIC);
  env.ligne("E_PRESFIC", presfic, 3, "2024-01-01 00:00:00");
  env.ligne("E_COLFIC", colfic, 0, "2024-01-01 00:00:01");
  demarre(1);
  // While the first row runs, another engine takes the second one.
  g_pendant = [](int) {
    sql_ExecReq(31, "UPDATE E_COLFIC SET E_NUMPROC=8 WHERE E_NUMPROC=0");
  };
  ASSERT_EQ(charge_activites(3), 2);
  int fin = 0;
  EXPECT_EQ(lissage_charge(3, fin), 1);
  ASSERT_EQ(g_appels.size(), 1u);
  EXPECT_EQ(g_appels[0].tac, TAC_PRESFIC);
  EXPECT_EQ(etat("E_COLFIC"), "1\t8\t0\n");
}

TEST_F(Activites, LissageResultatNegatifArreteLaPasse) {
  const int colfic = env.activite(TAC_COLFIC);
  const int presfic = env.activite(TAC_PRESFIC);
  env.ligne("E_COLFIC", colfic, 3, "2024-01-01 00:00:00");
  env.ligne("E_PRESFIC", presfic, 3, "2024-01-01 00:00:01");
  demarre(1);
  g_resultat = -2;
  ASSERT_EQ(charge_activites(3), 2);
  int fin = 0;
  EXPECT_EQ(lissage_charge(3, fin), -2);
  EXPECT_EQ(g_appels.size(), 1u);
}

TEST_F(Activites, LissageTableEnEntreeSansSesColonnes) {
  // A table whose name looks like an input table but is not one makes the
  // query fail: the pass ends with -1 and a log line.
  env.activite(TAC_COLFIC);
  demarre(1);
  env.q("CREATE TABLE E_DIVERS (X INT)");
  ASSERT_EQ(charge_activites(3), 1);
  int fin = 0;
  EXPECT_EQ(lissage_charge(3, fin), -1);
  EXPECT_NE(env.err("zivuze-3").find(texte("Err_Sql_ExecReq")), std::string::npos);
}

}  // namespace

namespace {

// Takes counter 1 then counter 2 in one transaction of its own: 1 when both
// were taken, -1 when a take was refused.
int deux_compteurs(int) {
  if (sql_DebutTransaction() != 0) return -1;
  int64_t v = 0;
  if (compteur_suivant(1, 1, &v) != 0 || compteur_suivant(1, 2, &v) != 0) return -1;
  return sql_ValideTransaction() == 0 ? 1 : -1;
}

int echec_simple(int) { return -1; }

}  // namespace

// A handler whose transaction a deadlock rolled back (here its second
// counter's take, after the first) leaves its row pending for the next
// cycle: the engine goes on, nothing of the transaction stays open. Any
// other failure still stops the engine.
TEST_F(Activites, InterblocageNArretePasLeMoteur) {
  env.activite(TAC_PRESFIC, 5);
  demarre(0);
  env.q("INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES (1, 1, 10), (1, 2, 20)");
  remplace_fonction_activite(TAC_PRESFIC, deux_compteurs);
  ASSERT_EQ(charge_activites(3), 1);
  // Another engine's heavier transaction makes the handler's the one a
  // deadlock rolls back.
  int fin = 0, r = 0;
  EXPECT_TRUE(moteurtest::interblocage_sur_les_compteurs(env.base(), [&] { r = lance_activite_suivante(3, fin); }));
  EXPECT_EQ(r, 0) << env.err("zivuze-3");
  EXPECT_NE(env.err("zivuze-3").find(TexteLocal("Err_Act_Interblocage")), std::string::npos) << env.err("zivuze-3");
  // Nothing of the handler's transaction stands, and none stays open: the
  // next cycle takes both counters.
  EXPECT_EQ(env.q("SELECT COM_NUMERO, COM_VALEUR FROM COMPTEUR WHERE CLT_ID = 1 ORDER BY 1"), "1\t11\n2\t21\n");
  EXPECT_EQ(lance_activite_suivante(3, fin), 1) << env.err("zivuze-3");
  EXPECT_EQ(env.q("SELECT COM_NUMERO, COM_VALEUR FROM COMPTEUR WHERE CLT_ID = 1 ORDER BY 1"), "1\t12\n2\t22\n");
  remplace_fonction_activite(TAC_PRESFIC, echec_simple);
  EXPECT_EQ(lance_activite_suivante(3, fin), -1);
}

namespace {

// Walks its rows: the first one's counter take is refused by a deadlock
// (counter 2 after counter 1, as deux_compteurs), which it takes as that
// row's own failure: it ends the row and goes on, as a handler may; the
// second row fails otherwise.
int g_premiere_ligne = 0;

int refus_puis_autre_echec(int num_proc) {
  int req = 0;
  if (ouvre_evenements("E_SPECIF", num_proc, 0, &req) != 0) return -1;
  return parcourt_evenements("test", "Err_Sql_Lecture", req, [](int, int) {
    if (evt_e_id() != g_premiere_ligne) return -1;
    if (sql_DebutTransaction() != 0) return -1;
    int64_t v = 0;
    if (compteur_suivant(1, 1, &v) == 0 && compteur_suivant(1, 2, &v) == 0) return sql_ValideTransaction() == 0 ? 1 : -1;
    sql_AnnuleTransaction();
    return marque_evenement_traite("E_SPECIF") == 0 ? 1 : -1;
  });
}

}  // namespace

// A take refused for an earlier row is not the failure of a later one: the
// engine stops on that one as on any failure that is no deadlock.
TEST_F(Activites, RefusDUneLigneNeCouvrePasLEchecDUneAutre) {
  const int afx = env.activite(TAC_SPECIF, 3);
  demarre(0);
  env.q("INSERT INTO COMPTEUR (CLT_ID, COM_NUMERO, COM_VALEUR) VALUES (1, 1, 10), (1, 2, 20)");
  g_premiere_ligne = env.ligne("E_SPECIF", afx, 3, "2024-01-01 00:00:00");
  env.ligne("E_SPECIF", afx, 3, "2024-01-01 00:00:01");
  remplace_fonction_activite(TAC_SPECIF, refus_puis_autre_echec);
  ASSERT_EQ(charge_activites(3), 1);
  // Another engine's heavier transaction makes the handler's the one a
  // deadlock rolls back.
  int fin = 0, r = 0;
  EXPECT_TRUE(moteurtest::interblocage_sur_les_compteurs(env.base(), [&] { r = lance_activite_suivante(3, fin); }));
  EXPECT_EQ(r, -1) << env.err("zivuze-3");
  EXPECT_EQ(env.err("zivuze-3").find(TexteLocal("Err_Act_Interblocage")), std::string::npos) << env.err("zivuze-3");
}
