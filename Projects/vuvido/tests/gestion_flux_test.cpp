// The orchestrator's frame: start-up, the pass and its watches, the stop,
// the one-orchestrator lock.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "reveil.h"
#include "routage_env.h"
#include "sql.h"
#include "vuvido_env.h"

using namespace vuvidotest;

namespace {

// Size of the test database as the watch measures it, in MB.
int taille_base(EnvOrch& env) {
  return env.n("SELECT round(sum(data_length+index_length)/1024/1024,0) FROM "
               "information_schema.tables WHERE table_schema=DATABASE()");
}

int g_rejeux = 0;
int64_t g_duree_rejeux_ms = 0;
int rejeux() {
  if (g_duree_rejeux_ms > 0) TPS_dort_ms(g_duree_rejeux_ms);
  return g_rejeux;
}
int g_sorties = 0;
int sorties_test() { return g_sorties; }
int g_verifications = 0;
int g_reveil_apres = 0;
int reveil_test() { return ++g_verifications >= g_reveil_apres ? 1 : 0; }
int g_journal = 0;
int controle_journal_test() { return ++g_journal, 0; }
int g_triggers = 0;
int controle_triggers_test() { return ++g_triggers, 0; }
int g_tables = 0;
int cree_tables_test() { return ++g_tables, 0; }
int g_purges = 0;
int purges() { return ++g_purges, 0; }
int echec() { return -1; }

}  // namespace

TEST(GestionFlux, DemarrageEtArret) {
  EnvOrch env;
  env.processus("vuvido", "6.1.3");
  env.chemins();
  EtapesPasse e;
  e.cree_tables_journal = cree_tables_test;
  e.controle_journal = controle_journal_test;
  e.controle_triggers = controle_triggers_test;
  fixe_etapes_passe(e);
  g_tables = g_journal = g_triggers = 0;
  TPS_horloge_fixe(instant("20240612103120"));
  ASSERT_EQ(init_gestion_flux(0, nullptr), 0) << env.err();
  EXPECT_EQ(env.q("SELECT PRO_VERSION, PRO_DATE_START, PRO_DATE_END FROM PROCESSUS"),
            "6.1.4\t2024-06-12 10:31:20\tNULL\n");
  EXPECT_EQ(g_tables + g_journal + g_triggers, 3);
  // The address is called at start-up whatever NCO_WS says.
  EXPECT_EQ(nb_appels_url(), 1);
  EXPECT_EQ(etat_gestion_flux().url_ws, "");
  const EtatGestionFlux& g = etat_gestion_flux();
  EXPECT_GE(g.minute_quotidienne, 0);
  EXPECT_LT(g.minute_quotidienne, 1440);
  EXPECT_EQ(g.prochain_appel,
            DATE_minutes("20240612103120") + g.minute_quotidienne);
  TPS_horloge_fixe(instant("20240612113000"));
  fin_gestion_flux();
  EXPECT_EQ(env.q("SELECT PRO_DATE_END FROM PROCESSUS"), "2024-06-12 11:30:00\n");
  EXPECT_EQ(env.err(), "");
  // Disconnected: the SQL layer answers nothing any more.
  EXPECT_NE(sql_ExecReq(SQL_SLOT_BRUT_1, "SELECT 1"), 0);
}

TEST(GestionFlux, DemarragesRefuses) {
  EnvOrch env;
  env.chemins();
  // No settings row, then no PROCESSUS row.
  EXPECT_EQ(init_gestion_flux(0, nullptr), -1);
  EXPECT_NE(env.err().find(std::string(texte("Err_Fct_Config")) + " : Table ViziVero"),
            std::string::npos)
      << env.err();
  env.q("INSERT INTO VIZIVERO (NCO_MODE_STOCK) VALUES (1)");
  EXPECT_EQ(init_gestion_flux(0, nullptr), -1);
  EXPECT_NE(env.err().find(std::string(texte("Err_Fct_Config")) + " : vuvido"), std::string::npos)
      << env.err();
  // A failing journal check fails the start-up with its result.
  env.processus();
  EtapesPasse e;
  e.controle_journal = echec;
  fixe_etapes_passe(e);
  EXPECT_EQ(init_gestion_flux(0, nullptr), -1);
  fixe_etapes_passe(EtapesPasse{});
  // A database that does not answer.
  hubtest::write_file(env.dir() / "vuvido.cnf",
                      "[General]\r\nRepLog=" + (env.dir() / "log").string() +
                          "\r\nRepBin=/tmp\r\nRepTmp=/tmp\r\nUrlBase=mysql:u/p@127.0.0.1:base:" +
                          std::to_string(hubtest::free_port()) + "\r\n");
  EXPECT_EQ(init_gestion_flux(0, nullptr), -1);
  EXPECT_NE(env.err().find(texte("Err_Daru_Base")), std::string::npos);
  // No configuration at all.
  fixe_fichier_cnf((env.dir() / "absent.cnf").string());
  EXPECT_EQ(init_gestion_flux(0, nullptr), -1);
}

// SQL Server and Oracle take a lock of the session, named after the
// database, that another session cannot take while it lives.
TEST(GestionFlux, VerrouOrchestrateurSqlServerEtOracle) {
  EXPECT_STREQ(texte_verrou_orchestrateur(SQL_BASE_MSSQL),
               "DECLARE @r int; EXEC @r = sp_getapplock @Resource='vuvido:'+DB_NAME(), "
               "@LockMode='Exclusive', @LockOwner='Session', @LockTimeout=0; "
               "IF @r = -1 RAISERROR('ORCHESTRATEUR_ACTIF', 16, 1) "
               "ELSE IF @r < 0 RAISERROR('sp_getapplock %d', 16, 1, @r)");
  EXPECT_STREQ(texte_verrou_orchestrateur(SQL_BASE_ORACLE),
               "DECLARE h VARCHAR2(128); r INTEGER; BEGIN "
               "DBMS_LOCK.ALLOCATE_UNIQUE('vuvido:' || SYS_CONTEXT('USERENV','CURRENT_SCHEMA'), h); "
               "r := DBMS_LOCK.REQUEST(h, DBMS_LOCK.X_MODE, 0, FALSE); "
               "IF r = 1 THEN RAISE_APPLICATION_ERROR(-20001, 'ORCHESTRATEUR_ACTIF'); "
               "ELSIF r NOT IN (0, 4) THEN RAISE_APPLICATION_ERROR(-20002, 'DBMS_LOCK.REQUEST ' || r); "
               "END IF; END;");
}

TEST(GestionFlux, UnSeulOrchestrateurParBase) {
  EnvOrch env;
  env.processus();
  env.chemins();
  // Another session holds the database's lock.
  const std::string cmd = "mariadb --no-defaults -uroot --socket=" + hubtest::mariadb().socket() +
                          " " + env.base() +
                          " -e \"SELECT GET_LOCK(CONCAT('vuvido:',MD5(DATABASE())),0), SLEEP(3)\"";
  FILE* autre = popen(cmd.c_str(), "r");
  ASSERT_NE(autre, nullptr);
  // Wait until it holds the lock.
  for (int i = 0; i < 100 && env.q("SELECT IS_FREE_LOCK(CONCAT('vuvido:',MD5(DATABASE())))") !=
                                 "0\n";
       ++i)
    usleep(50000);
  EXPECT_EQ(init_gestion_flux(0, nullptr), -1);
  EXPECT_NE(env.err().find(texte("Err_NMF_DejaLance")), std::string::npos) << env.err();
  EXPECT_NE(env.err().find(env.base()), std::string::npos);
  EXPECT_EQ(env.q("SELECT PRO_DATE_START FROM PROCESSUS"), "NULL\n");
  pclose(autre);
  // Free again: this one starts, and holds the lock itself.
  ASSERT_EQ(init_gestion_flux(0, nullptr), 0) << env.err();
  EXPECT_EQ(env.q("SELECT IS_FREE_LOCK(CONCAT('vuvido:',MD5(DATABASE())))"), "0\n");
  // Another database of the same server is not concerned.
  EnvOrch autre_env;
  EXPECT_EQ(autre_env.q("SELECT IS_FREE_LOCK(CONCAT('vuvido:',MD5(DATABASE())))"), "1\n");
  fin_gestion_flux();
  EXPECT_EQ(env.q("SELECT IS_FREE_LOCK(CONCAT('vuvido:',MD5(DATABASE())))"), "1\n");
}

TEST(GestionFlux, AlerteDeTailleDeLaBase) {
  EnvOrch env;
  env.processus();
  env.chemins();
  ASSERT_EQ(init_gestion_flux(0, nullptr), 0) << env.err();
  const int taille = taille_base(env);
  ASSERT_GT(taille, 0);
  // Equal: no alert.
  env.q("UPDATE VIZIVERO SET NCO_BDD_SIZE=" + std::to_string(taille));
  EXPECT_EQ(controle_taille_base(), 0);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM ALERTE"), "0\n");
  // One megabyte less allowed: an alert on the alert type 1, whichever
  // customer it belongs to; without that row, no alert and the check goes on.
  env.q("UPDATE VIZIVERO SET NCO_BDD_SIZE=" + std::to_string(taille - 1));
  EXPECT_EQ(controle_taille_base(), 0);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM ALERTE"), "0\n");
  EXPECT_NE(env.err().find(texte("Err_Alt_Type")), std::string::npos);
  env.q("INSERT INTO TYP_ALERTE (TAL_ID, CLT_ID, TAL_LIBEL, TAL_TYPE) VALUES (1, 7, 'taille', 2)");
  EXPECT_EQ(controle_taille_base(), 0);
  const std::string detail = formate_texte(
      texte("Msg_Daru_Taille_BDD_Detail"),
      {env.base(), std::to_string(taille), std::to_string(taille - 1)});
  EXPECT_EQ(env.q("SELECT CLT_ID, ALT_LIBEL, ALT_NIVEAU, ALT_ERREUR, AFX_ID, SUI_ID, "
                  "ALT_TXTERREUR, ALT_TXTDETAIL FROM ALERTE"),
            "7\ttaille\t3\t0\t0\t0\t" + std::string(texte("Msg_Daru_Taille_BDD")) + "\t" + detail +
                "\n");
  // Without settings row: nothing to compare with.
  env.q("DELETE FROM VIZIVERO");
  EXPECT_EQ(controle_taille_base(), 0);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM ALERTE"), "1\n");
  fin_gestion_flux();
}

TEST(GestionFlux, RythmeDesControlesDeTaille) {
  EnvOrch env;
  env.processus();
  env.q("UPDATE VIZIVERO SET NCO_BDD_SIZE=0;"
        "INSERT INTO TYP_ALERTE (TAL_ID, CLT_ID, TAL_LIBEL, TAL_TYPE) VALUES (1, 1, 'taille', 1)");
  env.chemins();
  EtapesPasse e;
  e.traite_rejeux = rejeux;
  e.planifie_purges = purges;
  fixe_etapes_passe(e);
  g_purges = 0;
  g_duree_rejeux_ms = 0;
  TPS_horloge_fixe(instant("20240612103120"));
  TPS_horloge_sommeil_instantane(true);
  ASSERT_EQ(init_gestion_flux(0, nullptr), 0) << env.err();
  auto alertes = [&]() { return env.n("SELECT COUNT(*) FROM ALERTE"); };
  // First pass, idle: a check, the purges, the 5-second wait.
  g_rejeux = 0;
  const int64_t avant = TPS_maintenant_ms();
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(TPS_maintenant_ms() - avant, 5000);
  EXPECT_EQ(alertes(), 1);
  EXPECT_EQ(g_purges, 1);
  // Busy passes of 10 s each (a replay ran): no wait; the size check and
  // the purges come back once a minute of busy passes has gone by.
  g_rejeux = 1;
  g_duree_rejeux_ms = 10000;
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(alertes(), 1);
  EXPECT_EQ(g_purges, 1);
  EXPECT_EQ(etat_gestion_flux().compteur_occupe, 5);
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(alertes(), 2);
  EXPECT_EQ(g_purges, 2);
  EXPECT_EQ(etat_gestion_flux().compteur_occupe, 0);
  // Short busy passes do not plan them more often.
  g_duree_rejeux_ms = 0;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(g_purges, 2);
  // Idle passes: the periodic check comes back on the 1001st pass.
  g_rejeux = 0;
  int passes = 27;
  while (passes < 1000) {
    ASSERT_EQ(cycle_gestion_flux(), 0);
    ++passes;
  }
  EXPECT_EQ(alertes(), 2);
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(alertes(), 3);
  fin_gestion_flux();
}

// The idle wait ends at the first step after which the wake-up check finds
// work; a pass that routed rows does not wait at all.
TEST(GestionFlux, AttenteInactiveCoupeeParLeTravail) {
  EnvOrch env;
  env.processus();
  env.chemins();
  EtapesPasse e;
  e.travail_en_attente = reveil_test;
  e.traite_sorties = sorties_test;
  e.planifie_purges = purges;
  fixe_etapes_passe(e);
  g_purges = 0;
  TPS_horloge_fixe(instant("20240612103120"));
  TPS_horloge_sommeil_instantane(true);
  ASSERT_EQ(init_gestion_flux(0, nullptr), 0) << env.err();
  g_sorties = 0;
  g_verifications = 0;
  g_reveil_apres = 3;
  int64_t avant = TPS_maintenant_ms();
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(TPS_maintenant_ms() - avant, 300);
  EXPECT_EQ(g_verifications, 3);
  EXPECT_EQ(g_purges, 1);
  // Nothing comes: the whole wait, one check per step.
  g_verifications = 0;
  g_reveil_apres = 1000;
  avant = TPS_maintenant_ms();
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(TPS_maintenant_ms() - avant, 5000);
  EXPECT_EQ(g_verifications, PAS_ATTENTE_INACTIVE);
  // The purges were planned 300 ms before: not again.
  EXPECT_EQ(g_purges, 1);
  // Rows routed: no wait, no check.
  g_verifications = 0;
  g_sorties = 12;
  avant = TPS_maintenant_ms();
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(TPS_maintenant_ms() - avant, 0);
  EXPECT_EQ(g_verifications, 0);
  EXPECT_EQ(etat_gestion_flux().compteur_occupe, 1);
  // The next idle pass, more than a wait's length after the last planning,
  // plans them.
  g_sorties = 0;
  g_verifications = 0;
  g_reveil_apres = 1;
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(g_purges, 2);
  fin_gestion_flux();
}

TEST(GestionFlux, AppelQuotidienEtControleDuJournal) {
  EnvOrch env;
  env.processus();
  env.q("UPDATE VIZIVERO SET NCO_WS=1, NCO_URL_WS='http://127.0.0.1:1/ws'");
  env.chemins();
  EtapesPasse e;
  e.controle_journal = controle_journal_test;
  e.controle_triggers = controle_triggers_test;
  fixe_etapes_passe(e);
  g_journal = g_triggers = 0;
  TPS_horloge_fixe(instant("20240612103120"));
  TPS_horloge_sommeil_instantane(true);
  ASSERT_EQ(init_gestion_flux(0, nullptr), 0) << env.err();
  EXPECT_EQ(etat_gestion_flux().url_ws, "http://127.0.0.1:1/ws");
  EXPECT_EQ(nb_appels_url(), 1);
  EXPECT_EQ(g_journal, 1);
  // Daily minute 0: due from the next minute on.
  fixe_minute_quotidienne(0);
  const int64_t depart = DATE_minutes("20240612103120");
  EXPECT_EQ(etat_gestion_flux().prochain_appel, depart);
  ASSERT_EQ(cycle_gestion_flux(), 0);  // idle: 5 s of the test clock
  EXPECT_EQ(nb_appels_url(), 1);
  // The first pass only records the journal minute.
  EXPECT_EQ(etat_gestion_flux().dernier_controle_journal, depart);
  EXPECT_EQ(g_journal, 1);

  TPS_horloge_fixe(instant("20240612103200"));
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(nb_appels_url(), 2);
  EXPECT_EQ(etat_gestion_flux().prochain_appel, depart + 1440);
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(nb_appels_url(), 2);

  // More than 5 minutes after the last check: journal and triggers.
  TPS_horloge_fixe(instant("20240612103620"));
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(g_journal, 1);
  TPS_horloge_fixe(instant("20240612103700"));
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(g_journal, 2);
  EXPECT_EQ(g_triggers, 2);

  // Three days later: the missed days are caught up one per pass; with
  // NCO_WS off the minute still moves on.
  TPS_horloge_fixe(instant("20240615120000"));
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(nb_appels_url(), 3);
  env.q("UPDATE VIZIVERO SET NCO_WS=0");
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(nb_appels_url(), 3);
  EXPECT_EQ(etat_gestion_flux().prochain_appel, depart + 3 * 1440);
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(etat_gestion_flux().prochain_appel, depart + 4 * 1440);
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(etat_gestion_flux().prochain_appel, depart + 4 * 1440);

  // A failing journal check ends the pass with its result.
  e.controle_journal = echec;
  fixe_etapes_passe(e);
  TPS_horloge_fixe(instant("20240615121000"));
  EXPECT_EQ(cycle_gestion_flux(), -1);
  fin_gestion_flux();
}

// A change of the configuration committed after the check that ended the
// idle wait, while the journal check ran: the next pass sees it.
namespace {
EnvOrch* g_env = nullptr;
Resultat g_arrivee;         // the row that ends the wait
std::string g_changement;   // made during the journal check that follows
int reveil_avec_arrivee() {
  if (g_arrivee.afx != 0) {
    resultat(*g_env, "POSTTRAIT", g_arrivee);
    g_arrivee.afx = 0;
  }
  return travail_en_attente();
}
int journal_avec_changement() {
  if (!g_changement.empty()) g_env->q(g_changement);
  g_changement.clear();
  return 0;
}
}  // namespace

TEST(GestionFlux, ChangementPendantLeControleDuJournalVuALaPasseSuivante) {
  EnvOrch env;
  env.processus();
  env.chemins();
  g_env = &env;
  reset_routage();
  reset_sortie();
  const int clt = env.client();
  const int fmt = format(env, clt, "N", "M", "V");
  const int f = env.flux(clt, 0, 0, fmt);
  const int a = env.etape(f, 8, 3, 10);
  const int b = env.etape(f, 19, 3, 20);
  EtapesPasse e;
  e.traite_sorties = traite_sorties;
  e.travail_en_attente = reveil_avec_arrivee;
  e.controle_journal = journal_avec_changement;
  e.controle_triggers = controle_triggers_test;
  fixe_etapes_passe(e);
  g_arrivee = Resultat{};
  g_changement.clear();
  TPS_horloge_fixe(instant("20240612103120"));
  TPS_horloge_sommeil_instantane(true);
  ASSERT_EQ(init_gestion_flux(0, nullptr), 0) << env.err();
  Resultat r;
  r.clt = clt;
  r.afx = a;
  r.for_id = fmt;
  resultat(env, "POSTTRAIT", r);
  ASSERT_EQ(cycle_gestion_flux(), 0) << env.err();
  const std::string vers_b = "SELECT COUNT(*) FROM E_SPECIF WHERE AFX_ID=" + std::to_string(b);
  EXPECT_EQ(env.n(vers_b), 1) << env.err();
  // Idle: a result row ends the wait; then the journal check is due, and
  // the next step is switched off while it runs.
  TPS_horloge_fixe(instant("20240612103800"));
  g_arrivee = r;
  g_changement = "UPDATE ACTFLUX SET AFX_ACTIF=0 WHERE AFX_ID=" + std::to_string(b);
  ASSERT_EQ(cycle_gestion_flux(), 0) << env.err();
  EXPECT_EQ(env.q("SELECT AFX_ACTIF FROM ACTFLUX WHERE AFX_ID=" + std::to_string(b)), "0\n");
  ASSERT_EQ(cycle_gestion_flux(), 0) << env.err();
  EXPECT_EQ(env.n(vers_b), 1);
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM S_POSTTRAIT WHERE S_ETATTRAIT=0"), 1);
  fin_gestion_flux();
  g_env = nullptr;
}

TEST(GestionFlux, BasePerdueArreteLeService) {
  EnvOrch env;
  env.processus();
  env.chemins();
  TPS_horloge_sommeil_instantane(true);
  ASSERT_EQ(init_gestion_flux(0, nullptr), 0) << env.err();
  ASSERT_EQ(cycle_gestion_flux(), 0);
  // The server drops the orchestrator's session.
  env.q("SELECT CONCAT('KILL ', ID) FROM information_schema.PROCESSLIST WHERE DB='" + env.base() +
        "' AND USER='hubtest' INTO @k; PREPARE s FROM @k; EXECUTE s;");
  EXPECT_LT(cycle_gestion_flux(), 0);
  EXPECT_NE(env.err().find(texte("Err_NMF_ArretPasse")), std::string::npos) << env.err();
  fin_gestion_flux();
}

TEST(GestionFlux, OutilsDuProgramme) {
  EnvOrch env;
  char t[8];
  std::memset(t, 'x', sizeof t);
  remplit_espaces(t, 5);
  EXPECT_STREQ(t, "     ");

  const fs::path rep = env.dir() / "vider";
  fs::create_directories(rep / "sous");
  hubtest::write_file(rep / "a.txt", "a");
  hubtest::write_file(rep / "b.dat", "b");
  hubtest::write_file(rep / "sous" / "c.txt", "c");
  EXPECT_EQ(vide_repertoire((rep / "*.*").c_str()), 0);
  EXPECT_FALSE(fs::exists(rep / "a.txt"));
  EXPECT_FALSE(fs::exists(rep / "b.dat"));
  EXPECT_TRUE(fs::exists(rep / "sous" / "c.txt"));
  EXPECT_EQ(vide_repertoire((env.dir() / "absent" / "*.*").c_str()), 0);

  EXPECT_EQ(supprime_repertoire((rep / "sous").c_str()), -1);  // not empty
  fs::remove(rep / "sous" / "c.txt");
  EXPECT_EQ(supprime_repertoire((rep / "sous").c_str()), 0);

  fixe_rep_stockage("/stock");
  std::string chemin = "?";
  rep_jour_fichier("20240612/f.dat", chemin);
  EXPECT_EQ(chemin, "/stock/20240612/");
  rep_jour_fichier("f.dat", chemin);
  EXPECT_EQ(chemin, "");
  rep_jour_fichier("/autre/rep/f.dat", chemin);
  EXPECT_EQ(chemin, "");
  EXPECT_EQ(chemin_fichier_stocke("20240612\\f.dat"), "/stock/20240612\\f.dat");
  EXPECT_EQ(chemin_fichier_stocke("f.dat"), "/stock/f.dat");
  EXPECT_EQ(chemin_fichier_stocke("/ancien/chemin/f.dat"), "/ancien/chemin/f.dat");
}

TEST(GestionFlux, FormatsDesTextesLocaux) {
  EXPECT_EQ(formate_texte("Base %s : %s Mo / %d Mo", {"b", "12", "10"}), "Base b : 12 Mo / 10 Mo");
  EXPECT_EQ(formate_texte("%-10.10s|%5d|%%|%x", {"a", "1"}), "a|1|%|%x");
  // More conversions than arguments: nothing read beyond them.
  EXPECT_EQ(formate_texte("%s %s %s %n", {"a"}), "a   %n");
  EXPECT_EQ(formate_texte(nullptr, {"a"}), "");
}
