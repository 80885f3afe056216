// Engine start-up, cycle and shutdown run in this process against the
// private MariaDB server: process number from the name, PROCESSUS and
// VIZIVERO, dates, idle sleep, handler results and the end of the engine
// when its database goes away.
#include <Python.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

#include "ligne_commande.h"
#include "moteur_env.h"
#include "relais_tcp.h"
#include "reveil_moteur.h"

using moteurtest::EnvMoteur;
using moteurtest::texte;

namespace {

size_t nb_lignes(const std::string& s) {
  size_t n = 0;
  for (size_t p = 0; (p = s.find("\r\n", p)) != std::string::npos; p += 2) ++n;
  return n;
}

namespace fs = std::filesystem;
using hubtest::secondes_locales;

class Moteur : public ::testing::Test {
 protected:
  void TearDown() override {
    fin_moteur();
    moteurtest::remet_a_zero();
  }
  EnvMoteur env;
};

TEST_F(Moteur, NomSansNumeroNeDemarrePas) {
  for (const char* nom : {"zivuze", "zivuze-0", "zivuze-x", "zivuze-", "zivuze-2x", "zivuze-99999999999"}) {
    SCOPED_TRACE(nom);
    env.processus(nom);
    EXPECT_EQ(env.demarre(nom), -1);
    const std::string err = env.err(nom);
    EXPECT_EQ(nb_lignes(err), 1u) << err;
    EXPECT_NE(err.find(std::string(texte("Err_Daru_Process")) + " : " + nom + "\r\n"), std::string::npos) << err;
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_DATE_START IS NOT NULL"), "0\n");
  }
}

TEST_F(Moteur, DemarrageLitSaLigneEtEcritVersionEtDates) {
  env.processus("zivuze-12", 1);
  env.processus("zivuze-1");
  env.q("UPDATE VIZIVERO SET NCO_MODE_STOCK = 2");
  TPS_horloge_fixe(secondes_locales(2024, 3, 5, 10, 20, 30));
  ASSERT_EQ(env.demarre("zivuze-12"), 0) << env.err("zivuze-12");

  EXPECT_EQ(num_processus(), 12);
  EXPECT_EQ(nom_processus(), "zivuze-12");
  EXPECT_EQ(rep_commun_moteur(), (env.dir() / "commun").string());
  EXPECT_EQ(rep_bib_moteur(), (env.dir() / "commun" / "bin").string());
  EXPECT_EQ(rep_stockage_moteur(), (env.dir() / "stock").string());
  EXPECT_EQ(mode_stockage(), 2);
  EXPECT_EQ(lissage_charge_actif(), 1);
  EXPECT_EQ(env.q("SELECT PRO_NOM, PRO_VERSION, PRO_DATE_START, PRO_DATE_END FROM PROCESSUS ORDER BY PRO_NOM"),
            "zivuze-1\t6.1.3\tNULL\tNULL\n"
            "zivuze-12\t6.1.4\t2024-03-05 10:20:30\tNULL\n");

  TPS_horloge_fixe(secondes_locales(2024, 3, 5, 18, 0, 1));
  EXPECT_EQ(fin_moteur(), 0);
  EXPECT_EQ(env.q("SELECT PRO_DATE_END FROM PROCESSUS WHERE PRO_NOM = 'zivuze-12'"), "2024-03-05 18:00:01\n");
  EXPECT_EQ(env.q("SELECT PRO_DATE_END FROM PROCESSUS WHERE PRO_NOM = 'zivuze-1'"), "NULL\n");
  EXPECT_EQ(env.err("zivuze-12"), "");
}

TEST_F(Moteur, VersionRecritePourToutAutreTexte) {
  int n = 1;
  for (const char* version : {"6.1.3", "6.1.4-beta1", "", "6.1.4"}) {
    SCOPED_TRACE(version);
    const std::string nom = "zivuze-" + std::to_string(n++);
    env.processus(nom, 0, version);
    ASSERT_EQ(env.demarre(nom), 0) << env.err(nom);
    fin_moteur();
    EXPECT_EQ(env.q("SELECT PRO_VERSION FROM PROCESSUS WHERE PRO_NOM = '" + nom + "'"), "6.1.4\n");
  }
}

TEST_F(Moteur, SansLigneDeConfigurationEnBaseNeDemarrePas) {
  // No PROCESSUS row for this name.
  env.processus("zivuze-2");
  EXPECT_EQ(env.demarre("zivuze-3"), -1);
  std::string err = env.err("zivuze-3");
  EXPECT_EQ(nb_lignes(err), 1u) << err;
  EXPECT_NE(err.find(std::string(texte("Err_Fct_Processus")) + " : zivuze-3"), std::string::npos) << err;

  // No VIZIVERO row.
  env.q("DELETE FROM VIZIVERO");
  EXPECT_EQ(env.demarre("zivuze-2"), -1);
  err = env.err("zivuze-2");
  EXPECT_EQ(nb_lignes(err), 1u) << err;
  EXPECT_NE(err.find(std::string(texte("Err_Fct_Config")) + " : Table ViziVero"), std::string::npos) << err;
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM PROCESSUS WHERE PRO_DATE_START IS NOT NULL"), "0\n");
}

TEST_F(Moteur, BaseInjoignableNeDemarrePas) {
  const std::string url = "mysql:hubtest/hubtest-mdp@127.0.0.1:" + env.base() + ":" +
                          std::to_string(hubtest::free_port());
  EXPECT_EQ(env.demarre("zivuze-1", "", url), -1);
  const std::string err = env.err("zivuze-1");
  EXPECT_EQ(nb_lignes(err), 1u) << err;
  EXPECT_NE(err.find(texte("Err_Daru_Base")), std::string::npos) << err;
  // The password of the connection text never reaches the log.
  EXPECT_EQ(err.find("hubtest-mdp"), std::string::npos) << err;
}

TEST_F(Moteur, ReglagesDuCycle) {
  struct Cas {
    std::string lignes;
    int delai, nb;
  };
  for (const Cas& c : std::vector<Cas>{{"", 50, 10},
                                       {"DelaiCycleActivites=20\r\nNombreActivitesParCycle=3\r\n", 20, 3},
                                       {"DelaiCycleActivites=0\r\nNombreActivitesParCycle=-4\r\n", 50, 10},
                                       {"DelaiCycleActivites=abc\r\nNombreActivitesParCycle=12345678\r\n", 50, 1234567}}) {
    SCOPED_TRACE(c.lignes);
    env.q("DELETE FROM PROCESSUS");
    env.processus("zivuze-1");
    ASSERT_EQ(env.demarre("zivuze-1", c.lignes), 0) << env.err("zivuze-1");
    EXPECT_EQ(delai_cycle(), c.delai);
    EXPECT_EQ(nb_activites_cycle(), c.nb);
    fin_moteur();
  }
}

// ProgrammesSurs longer than its room (4000 characters): the entry cut
// there vouches for nothing (cut, it would name another program); the
// whole ones before it count, and the log says where the setting was cut.
TEST_F(Moteur, ProgrammesSursTropLongNeCoupePasUneEntree) {
  const std::string debut = "/opt/hub/premier.sh;/opt/hub/" + std::string(3960, 'f') + ";";
  ASSERT_EQ(debut.size(), 3990u);
  env.processus("zivuze-1");
  ASSERT_EQ(env.demarre("zivuze-1", "ProgrammesSurs=" + debut + "/opt/hub/coupe_plus_loin.sh\r\n"), 0)
      << env.err("zivuze-1");
  auto vouche = [](const std::string& programme) {
    LigneCommande l(false);
    l.ajoute_texte(programme + " ");
    l.ajoute_valeur("x");
    return !l.refusee();
  };
  EXPECT_TRUE(vouche("/opt/hub/premier.sh"));
  EXPECT_FALSE(vouche("/opt/hub/c"));
  EXPECT_FALSE(vouche("/opt/hub/coupe_plus_loin.sh"));
  const std::string err = env.err("zivuze-1");
  EXPECT_NE(err.find(std::string(texte("Err_Cmd_ProgrammesSursTropLong")) + " : /opt/hub/coupe_plus_loin.sh"),
            std::string::npos)
      << err;
  fixe_programmes_surs("");
}

// Entries that are no program taking data (a wrapper, a program that runs
// what it reads, a shell's own command) are left out of ProgrammesSurs,
// each with its log line; the others count.
TEST_F(Moteur, ProgrammesSursEcartesDansLeJournal) {
  env.processus("zivuze-1");
  ASSERT_EQ(env.demarre("zivuze-1", "ProgrammesSurs=/opt/hub/traite.sh; logsave; fakeroot-tcp; pydoc3; trap\r\n"), 0)
      << env.err("zivuze-1");
  LigneCommande l(false);
  l.ajoute_texte("/opt/hub/traite.sh ");
  l.ajoute_valeur("x");
  EXPECT_FALSE(l.refusee());
  const std::string err = env.err("zivuze-1");
  for (const char* ecarte : {"logsave", "fakeroot-tcp", "pydoc3", "trap"})
    EXPECT_NE(err.find(std::string(texte("Err_Cmd_ProgrammeEcarte")) + " : " + ecarte + "\r\n"), std::string::npos)
        << ecarte << "\n" << err;
  EXPECT_EQ(err.find("traite.sh"), std::string::npos) << err;
  fixe_programmes_surs("");
}

// ---------------------------------------------------------------- cycle

int g_resultat = 0;
int g_appels = 0;
int gestionnaire(int) {
  ++g_appels;
  return g_resultat;
}

TEST_F(Moteur, CycleDortSeulementSansTravail) {
  struct Cas {
    int lissage;
    bool activite;
    int resultat;
    int attendu;
    int64_t sommeil_ms;
  };
  // lissage, one COLFIC activity (with a pending row for the load-smoothing
  // pass), handler result, cycle result, idle sleep.
  const std::vector<Cas> cas{{0, false, 0, 0, 5000}, {0, true, 0, 0, 5000}, {0, true, 1, 0, 0},
                             {0, true, -1, -1, 0},   {0, true, -2, -2, 0},  {1, false, 0, 0, 5000},
                             {1, true, 0, 0, 5000},  {1, true, 3, 0, 0},   {1, true, -2, -2, 0}};
  int n = 0;
  for (const Cas& c : cas) {
    SCOPED_TRACE(testing::Message() << "lissage " << c.lissage << " activite " << c.activite
                                    << " resultat " << c.resultat);
    const std::string nom = "zivuze-" + std::to_string(++n);
    env.q("DELETE FROM ACTIVITE; DELETE FROM ACTFLUX; DELETE FROM E_COLFIC");
    env.processus(nom, c.lissage);
    if (c.activite) env.ligne("E_COLFIC", env.activite(TAC_COLFIC), n, "2024-01-01 00:00:00");
    ASSERT_EQ(env.demarre(nom), 0) << env.err(nom);
    remplace_fonction_activite(TAC_COLFIC, gestionnaire);
    g_resultat = c.resultat;
    g_appels = 0;
    int64_t dormi = 0;
    TPS_horloge_sommeil_instantane(true);
    TPS_horloge_sur_sommeil([&](int64_t ms) { dormi += ms; });
    EXPECT_EQ(cycle_moteur(), c.attendu);
    EXPECT_EQ(dormi, c.sommeil_ms);
    EXPECT_EQ(g_appels, c.activite ? 1 : 0);
    fin_moteur();
  }
}

// A row that comes during the idle sleep ends it at the next step (100 ms)
// when it is a row this engine runs: addressed to it, or to no engine under
// load smoothing. Any other row leaves the sleep whole. A row that comes
// wakes the engine even when an older pending row was taken meanwhile (the
// number of pending rows is then unchanged).
TEST_F(Moteur, SommeilEcourteParUneLigneQuiArrive) {
  struct Cas {
    int lissage;
    int numproc;  // of the row that comes; -1: the row goes to another table
    bool reveille;
    bool ancienne_prise = false;  // the older pending row is done meanwhile
  };
  const std::vector<Cas> cas{{0, 0, false}, {0, 1, true},  {0, 2, false}, {1, 0, true},
                             {1, 1, true},  {1, 2, false}, {0, -1, false}, {0, 1, true, true},
                             {1, 0, true, true}};
  for (const Cas& c : cas) {
    SCOPED_TRACE(testing::Message() << "lissage " << c.lissage << " numproc " << c.numproc << " ancienne prise "
                                    << c.ancienne_prise);
    env.q("DELETE FROM PROCESSUS; DELETE FROM ACTIVITE; DELETE FROM ACTFLUX; DELETE FROM E_COLFIC; "
          "DELETE FROM E_PRESFIC");
    env.processus("zivuze-1", c.lissage);
    const int afx = env.activite(TAC_COLFIC);
    // A row the handler leaves pending is there before the cycle: it must
    // not wake the engine.
    const int ancienne = env.ligne("E_COLFIC", afx, 1, "2024-01-01 00:00:00");
    ASSERT_EQ(env.demarre("zivuze-1"), 0) << env.err("zivuze-1");
    remplace_fonction_activite(TAC_COLFIC, gestionnaire);
    g_resultat = 0;
    int64_t dormi = 0;
    int pas = 0;
    TPS_horloge_sommeil_instantane(true);
    TPS_horloge_sur_sommeil([&](int64_t ms) {
      dormi += ms;
      if (++pas == 3) {
        if (c.ancienne_prise)
          env.q("UPDATE E_COLFIC SET E_ETATTRAIT=1 WHERE E_ID=" + std::to_string(ancienne));
        if (c.numproc < 0)
          env.ligne("E_PRESFIC", afx, 1, "2024-01-01 00:00:00");
        else
          env.ligne("E_COLFIC", afx, c.numproc, "2024-01-01 00:00:00");
      }
    });
    EXPECT_EQ(cycle_moteur(), 0);
    TPS_horloge_sur_sommeil(nullptr);
    EXPECT_EQ(dormi, c.reveille ? 300 : 5000);
    fin_moteur();
  }
}

// Nothing waiting: the idle sleep keeps its length and costs one check per
// step of 100 ms at most.
TEST_F(Moteur, SommeilSansTravailUneRequeteParPas) {
  env.processus("zivuze-1");
  env.activite(TAC_COLFIC);
  env.activite(TAC_PRESFIC);
  ASSERT_EQ(env.demarre("zivuze-1"), 0) << env.err("zivuze-1");
  remplace_fonction_activite(TAC_COLFIC, gestionnaire);
  remplace_fonction_activite(TAC_PRESFIC, gestionnaire);
  g_resultat = 0;
  int64_t dormi = 0;
  int pas = 0;
  TPS_horloge_sommeil_instantane(true);
  TPS_horloge_sur_sommeil([&](int64_t ms) {
    dormi += ms;
    ++pas;
  });
  const long long avant = hubtest::statut_session("Questions");
  EXPECT_EQ(cycle_moteur(), 0);
  const long long apres = hubtest::statut_session("Questions");
  TPS_horloge_sur_sommeil(nullptr);
  EXPECT_EQ(dormi, 5000);
  EXPECT_EQ(pas, 50);
  // The steps' checks, the list of activities, the last row ids
  // and the test's second status query.
  EXPECT_LE(apres - avant, pas + 6);
  EXPECT_GE(apres - avant, pas - 1);
}

// The statements for each database type.
TEST(ReveilMoteur, Textes) {
  const std::vector<std::string> tables{"E_COLFIC", "E_PRESFIC"};
  EXPECT_EQ(texte_releve_attente(SQL_BASE_MYSQL, tables, {}, 3, false, false),
            "SELECT (SELECT COALESCE(MAX(E_ID),0) FROM E_COLFIC), CASE WHEN EXISTS (SELECT 1 FROM E_COLFIC WHERE "
            "E_ETATTRAIT=0 AND E_NUMPROC=3) THEN 1 ELSE 0 END, (SELECT COALESCE(MAX(E_ID),0) FROM E_PRESFIC), CASE "
            "WHEN EXISTS (SELECT 1 FROM E_PRESFIC WHERE E_ETATTRAIT=0 AND E_NUMPROC=3) THEN 1 ELSE 0 END FROM DUAL");
  EXPECT_EQ(texte_releve_attente(SQL_BASE_MYSQL, tables, {0, 2}, 3, true, false),
            "SELECT (SELECT COALESCE(MAX(E_ID),0) FROM E_COLFIC), CASE WHEN EXISTS (SELECT 1 FROM E_COLFIC WHERE "
            "E_ETATTRAIT=0 AND E_NUMPROC IN (3,0)) THEN 1 ELSE 0 END, CASE WHEN EXISTS (SELECT 1 FROM E_COLFIC WHERE "
            "E_ETATTRAIT=0 AND E_NUMPROC IN (3,0) AND E_ID>0) THEN 1 ELSE 0 END, (SELECT COALESCE(MAX(E_ID),0) FROM "
            "E_PRESFIC), CASE WHEN EXISTS (SELECT 1 FROM E_PRESFIC WHERE E_ETATTRAIT=0 AND E_NUMPROC IN (3,0)) THEN 1 "
            "ELSE 0 END, CASE WHEN EXISTS (SELECT 1 FROM E_PRESFIC WHERE E_ETATTRAIT=0 AND E_NUMPROC IN (3,0) AND "
            "E_ID>2) THEN 1 ELSE 0 END FROM DUAL");
  EXPECT_EQ(texte_releve_attente(SQL_BASE_MSSQL, {"E_COLFIC"}, {7}, 3, false, true),
            "SELECT (SELECT VCF_VERSION FROM VERSION_CONFIG WHERE VCF_ID=1), (SELECT COALESCE(MAX(E_ID),0) FROM "
            "E_COLFIC), CASE WHEN EXISTS (SELECT 1 FROM E_COLFIC WHERE E_ETATTRAIT=0 AND E_NUMPROC=3) THEN 1 ELSE 0 "
            "END, CASE WHEN EXISTS (SELECT 1 FROM E_COLFIC WHERE E_ETATTRAIT=0 AND E_NUMPROC=3 AND E_ID>7) THEN 1 "
            "ELSE 0 END");
  EXPECT_EQ(texte_releve_attente(SQL_BASE_MSSQL, {"E_COLFIC"}, {}, 3, true, false),
            "SELECT (SELECT COALESCE(MAX(E_ID),0) FROM E_COLFIC), CASE WHEN EXISTS (SELECT 1 FROM E_COLFIC WHERE "
            "E_ETATTRAIT=0 AND E_NUMPROC IN (3,0)) THEN 1 ELSE 0 END");
  EXPECT_EQ(texte_releve_attente(SQL_BASE_ORACLE, {"E_COLFIC"}, {}, 3, false, false),
            "SELECT (SELECT COALESCE(MAX(E_ID),0) FROM E_COLFIC), CASE WHEN EXISTS (SELECT 1 FROM E_COLFIC WHERE "
            "E_ETATTRAIT=0 AND E_NUMPROC=3) THEN 1 ELSE 0 END FROM DUAL");
  // No input table: the stamp alone.
  EXPECT_EQ(texte_releve_attente(SQL_BASE_ORACLE, {}, {}, 3, false, true),
            "SELECT (SELECT VCF_VERSION FROM VERSION_CONFIG WHERE VCF_ID=1) FROM DUAL");
  EXPECT_EQ(texte_releve_attente(SQL_BASE_MYSQL, {}, {}, 3, false, false), "");
  EXPECT_EQ(texte_releve_attente(SQL_BASE_MYSQL, tables, {0}, 3, false, true), "");
}

// A cycle calls a handler that only walks its input rows when its table
// holds a row pending for this engine: it would only read an empty table.
// One that also works on a table of its own (signatures waiting) is called
// at every cycle.
int g_appels_colfic = 0, g_appels_presfic = 0, g_appels_signe = 0;
int compte_colfic(int) { return ++g_appels_colfic, 0; }
int compte_presfic(int) { return ++g_appels_presfic, 0; }
int compte_signe(int) { return ++g_appels_signe, 0; }

TEST_F(Moteur, CycleSansLireLesTablesVides) {
  env.processus("zivuze-1");
  const int colfic = env.activite(TAC_COLFIC);
  const int presfic = env.activite(TAC_PRESFIC);
  env.activite(TAC_SIGNEEBXTS);
  ASSERT_EQ(env.demarre("zivuze-1"), 0) << env.err("zivuze-1");
  remplace_fonction_activite(TAC_COLFIC, compte_colfic);
  remplace_fonction_activite(TAC_PRESFIC, compte_presfic);
  remplace_fonction_activite(TAC_SIGNEEBXTS, compte_signe);
  TPS_horloge_sommeil_instantane(true);
  struct Cas {
    const char* table;
    int afx, numproc, etat;
    int colfic, presfic;
  };
  // A row of another engine, or one already done, is no work of this one.
  const std::vector<Cas> cas{{"E_COLFIC", colfic, 1, 0, 1, 0},
                             {"E_PRESFIC", presfic, 1, 0, 0, 1},
                             {"E_PRESFIC", presfic, 2, 0, 0, 0},
                             {"E_COLFIC", colfic, 1, 1, 0, 0}};
  for (const Cas& c : cas) {
    SCOPED_TRACE(testing::Message() << c.table << " numproc " << c.numproc << " etat " << c.etat);
    env.q("DELETE FROM E_COLFIC; DELETE FROM E_PRESFIC");
    const int id = env.ligne(c.table, c.afx, c.numproc, "2024-01-01 00:00:00");
    env.q(std::string("UPDATE ") + c.table + " SET E_ETATTRAIT=" + std::to_string(c.etat) +
          " WHERE E_ID=" + std::to_string(id));
    g_appels_colfic = g_appels_presfic = g_appels_signe = 0;
    EXPECT_EQ(cycle_moteur(), 0);
    EXPECT_EQ(g_appels_colfic, c.colfic);
    EXPECT_EQ(g_appels_presfic, c.presfic);
    EXPECT_EQ(g_appels_signe, 1);
  }
  fin_moteur();
}

// The check that ends the sleep has read the input tables and the
// configuration stamp: the cycle it starts runs the handler of the row that
// came without reading them again, nor the list of activities.
TEST_F(Moteur, CycleApresReveilSansRelireLesTables) {
  env.processus("zivuze-1");
  const int colfic = env.activite(TAC_COLFIC);
  env.activite(TAC_PRESFIC);
  ASSERT_EQ(env.demarre("zivuze-1"), 0) << env.err("zivuze-1");
  remplace_fonction_activite(TAC_COLFIC, gestionnaire);
  remplace_fonction_activite(TAC_PRESFIC, compte_presfic);
  g_resultat = 1;
  g_appels = g_appels_presfic = 0;
  TPS_horloge_sommeil_instantane(true);
  int pas = 0;
  TPS_horloge_sur_sommeil([&](int64_t) {
    if (++pas == 2) env.ligne("E_COLFIC", colfic, 1, "2024-01-01 00:00:00");
  });
  EXPECT_EQ(cycle_moteur(), 0);
  TPS_horloge_sur_sommeil(nullptr);
  EXPECT_EQ(pas, 2);
  EXPECT_EQ(g_appels, 0);
  const long long avant = hubtest::statut_session("Questions");
  EXPECT_EQ(cycle_moteur(), 0);
  const long long apres = hubtest::statut_session("Questions");
  EXPECT_EQ(g_appels, 1);
  EXPECT_EQ(g_appels_presfic, 0);
  // The test's own status query alone: neither the tables nor the unchanged
  // list of activities are read again (the handler here reads nothing).
  EXPECT_EQ(apres - avant, 1);
  fin_moteur();
}

// The first cycle of an engine reads the stamp once, before the list of
// activities, then the input tables of that list.
TEST_F(Moteur, PremierCycleLitLeTamponUneFois) {
  env.processus("zivuze-1");
  const int colfic = env.activite(TAC_COLFIC);
  ASSERT_EQ(env.demarre("zivuze-1"), 0) << env.err("zivuze-1");
  remplace_fonction_activite(TAC_COLFIC, gestionnaire);
  g_resultat = 1;
  g_appels = 0;
  env.ligne("E_COLFIC", colfic, 1, "2024-01-01 00:00:00");
  const long long avant = hubtest::statut_session("Questions");
  EXPECT_EQ(cycle_moteur(), 0);
  const long long apres = hubtest::statut_session("Questions");
  EXPECT_EQ(g_appels, 1);
  // The stamp, the list, the input tables and the test's own status query.
  EXPECT_EQ(apres - avant, 4);
}

// The list of activities is read again when the configuration changed: an
// activity added between two cycles runs in the next one, one removed no
// more, whether the change comes while the engine sleeps or works.
TEST_F(Moteur, ActiviteAjouteeEntreDeuxCyclesTourneAuSuivant) {
  env.processus("zivuze-1");
  env.activite(TAC_SIGNEEBXTS);
  ASSERT_EQ(env.demarre("zivuze-1"), 0) << env.err("zivuze-1");
  remplace_fonction_activite(TAC_SIGNEEBXTS, compte_signe);
  remplace_fonction_activite(TAC_PRESFIC, compte_presfic);
  TPS_horloge_sommeil_instantane(true);
  g_appels_signe = g_appels_presfic = 0;
  EXPECT_EQ(cycle_moteur(), 0);
  EXPECT_EQ(g_appels_signe, 1);
  for (const bool pendant_sommeil : {false, true}) {
    SCOPED_TRACE(pendant_sommeil ? "pendant le sommeil" : "entre deux cycles");
    env.q("DELETE FROM ACTIVITE WHERE TAC_NUM=" + std::to_string(TAC_PRESFIC));
    EXPECT_EQ(cycle_moteur(), 0);
    g_appels_signe = g_appels_presfic = 0;
    int afx = 0;
    const auto ajoute = [&] {
      afx = env.activite(TAC_PRESFIC);
      env.ligne("E_PRESFIC", afx, 1, "2024-01-01 00:00:00");
    };
    if (pendant_sommeil) {
      int pas = 0;
      TPS_horloge_sur_sommeil([&](int64_t) {
        if (++pas == 2) ajoute();
      });
      EXPECT_EQ(cycle_moteur(), 0);
      TPS_horloge_sur_sommeil(nullptr);
    } else {
      ajoute();
    }
    EXPECT_EQ(cycle_moteur(), 0);
    EXPECT_EQ(g_appels_presfic, 1);
    env.q("DELETE FROM ACTIVITE WHERE TAC_NUM=" + std::to_string(TAC_SIGNEEBXTS));
    g_appels_signe = 0;
    EXPECT_EQ(cycle_moteur(), 0);
    EXPECT_EQ(g_appels_signe, 0);
    env.activite(TAC_SIGNEEBXTS);
    EXPECT_EQ(cycle_moteur(), 0);
    EXPECT_EQ(g_appels_signe, 1);
  }
  fin_moteur();
}

// A stopped engine gives its name back before it leaves the server, which
// frees a session's locks only once it has seen the session end: the engine
// started again at once must not find its own name taken.
TEST_F(Moteur, RedemarreAussitotApresSonArret) {
  env.processus("zivuze-1");
  // The end of the engine's session reaches the server when the test lets it.
  const std::string fin_session("\x01\x00\x00\x00\x01", 5);
  hubtest::RelaisTcp relais(hubtest::mariadb().port(), fin_session, hubtest::RelaisTcp::Mode::differe);
  const std::string url =
      "mysql:hubtest/hubtest-mdp@127.0.0.1:" + env.base() + ":" + std::to_string(relais.port());
  ASSERT_EQ(env.demarre("zivuze-1", "", url), 0) << env.err("zivuze-1");
  ASSERT_EQ(fin_moteur(), 0);
  ASSERT_TRUE(relais.attend(5000));
  EXPECT_EQ(env.demarre("zivuze-1"), 0) << env.err("zivuze-1");
  fin_moteur();
  relais.lache();
}

TEST_F(Moteur, BaseePerdueArreteLeMoteur) {
  env.processus("zivuze-1");
  ASSERT_EQ(env.demarre("zivuze-1"), 0);
  TPS_horloge_sommeil_instantane(true);
  ASSERT_EQ(cycle_moteur(), 0);
  env.q("SELECT CONCAT('KILL ', ID, ';') FROM information_schema.PROCESSLIST WHERE DB = '" + env.base() +
        "' AND USER = 'hubtest' INTO @k; EXECUTE IMMEDIATE @k");
  EXPECT_EQ(cycle_moteur(), -1);
  // The loss said once, then the step that met it.
  const std::string err = env.err("zivuze-1");
  EXPECT_EQ(nb_lignes(err), 2u) << err;
  EXPECT_EQ(hubtest::compte(err, texte("Err_Sql_SessionPerdue")), 1u) << err;
  EXPECT_NE(err.find(texte("Err_Act_Liste")), std::string::npos) << err;
  EXPECT_TRUE(sql_SessionPerdue());
}

// ---------------------------------------------------------------- Python

std::vector<std::string> sys_path() {
  std::vector<std::string> r;
  PyObject* p = PySys_GetObject("path");
  for (Py_ssize_t i = 0; p && i < PyList_Size(p); ++i) {
    PyObject* b = PyUnicode_EncodeFSDefault(PyList_GetItem(p, i));
    if (b) r.emplace_back(PyBytes_AsString(b));
    Py_XDECREF(b);
  }
  return r;
}

bool contient(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

TEST_F(Moteur, PythonCheminsDeRecherche) {
  unsetenv("PYTHONHOME");
  env.processus("zivuze-1");
  ASSERT_EQ(env.demarre("zivuze-1"), 0);
  ASSERT_TRUE(Py_IsInitialized());
  const std::string bib = (env.dir() / "commun" / "bin").string();
  const char* pp = getenv("PYTHONPATH");
  ASSERT_NE(pp, nullptr);
  const std::string rep_exe = SYS_rep_exe();
  EXPECT_EQ(std::string(pp), rep_exe + "/python26.zip:" + rep_exe + ":" + bib);
  // The program's folder is no Python home.
  EXPECT_EQ(getenv("PYTHONHOME"), nullptr);
  EXPECT_TRUE(contient(sys_path(), bib));
  fin_moteur();

  // A configured folder whose name would break Python source text.
  const std::string rep = (env.dir() / "py'rep\\x").string();
  env.q("DELETE FROM PROCESSUS");
  env.processus("zivuze-1");
  ASSERT_EQ(env.demarre("zivuze-1", "RepPython=" + rep + "\r\nNomPythonZip=lib.zip\r\n"), 0);
  EXPECT_EQ(std::string(getenv("PYTHONPATH")), rep + "/lib.zip:" + rep + ":" + bib);
  ASSERT_NE(getenv("PYTHONHOME"), nullptr);
  EXPECT_EQ(std::string(getenv("PYTHONHOME")), rep);
  const auto chemins = sys_path();
  EXPECT_TRUE(contient(chemins, rep + "/lib.zip"));
  EXPECT_TRUE(contient(chemins, rep));
  unsetenv("PYTHONHOME");
}

}  // namespace

// One instance per engine: a second zivuze-5 on the same database refuses
// to start, says so on its console, and leaves the first one's row alone.
TEST_F(Moteur, SecondeInstanceRefuseDeDemarrer) {
  env.processus("zivuze-5");
  ASSERT_EQ(env.demarre("zivuze-5"), 0) << env.err("zivuze-5");
  const std::string debut = env.q("SELECT PRO_DATE_START FROM PROCESSUS WHERE PRO_NOM = 'zivuze-5'");
  fs::create_symlink(hubtest::bin_dir() / "zivuze", env.dir() / "zivuze-5");
  if (!fs::exists(env.dir() / "localisation-fr.txt"))
    fs::create_symlink(hubtest::bin_dir() / "localisation-fr.txt", env.dir() / "localisation-fr.txt");
  const std::string cmd = "cd '" + env.dir().string() + "' && timeout 120 ./zivuze-5 -c 2>&1 </dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string sortie;
  char b[512];
  for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;) sortie.append(b, n);
  const int statut = pclose(f);
  EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) != 0 && WEXITSTATUS(statut) != 124) << statut;
  EXPECT_NE(sortie.find(std::string(texte("Err_Fct_DejaLance")) + " : zivuze-5"), std::string::npos) << sortie;
  EXPECT_EQ(env.q("SELECT PRO_DATE_START FROM PROCESSUS WHERE PRO_NOM = 'zivuze-5'"), debut);
}
