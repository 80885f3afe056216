// Schedules: the timing-field reader, the due test under the test clock,
// and the firing of schedules through the orchestrator's pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reveil.h"
#include "vuvido_env.h"

using namespace vuvidotest;

namespace {

std::vector<int> lit(const char* texte, int n, int m, int* nb) {
  std::vector<int> l(static_cast<size_t>(n) + 1, -2);
  *nb = lit_champ_planif(texte, l.data(), n, m);
  std::vector<int> r;
  if (*nb < 0) return r;
  for (int i = 0; l[i] != -1; ++i) r.push_back(l[i]);
  return r;
}

}  // namespace

TEST(ChampPlanif, LectureDesValeurs) {
  struct Cas {
    const char* texte;
    int n, m;
    int nb;
    std::vector<int> valeurs;
  } cas[] = {
      {"", 60, 0, 0, {}},
      {"*", 60, 0, 0, {}},
      {"  ,", 60, 0, 0, {}},
      {"0,30", 60, 0, 2, {0, 30}},
      {"5-7", 60, 0, 3, {5, 6, 7}},
      {"5- 7", 60, 0, 3, {5, 6, 7}},
      {"1,,2  3", 60, 0, 3, {1, 2, 3}},
      {"-5", 60, 0, 1, {5}},
      {"05", 60, 0, 1, {5}},
      {"23", 24, 0, 1, {23}},
      {"1-5", 7, 1, 5, {1, 2, 3, 4, 5}},
      {"12", 12, 1, 1, {12}},
      {"31", 31, 1, 1, {31}},
      // Reading stops once the list is full.
      {"1-7,9", 7, 1, 7, {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Cas& c : cas) {
    int nb = 0;
    EXPECT_EQ(lit(c.texte, c.n, c.m, &nb), c.valeurs) << c.texte;
    EXPECT_EQ(nb, c.nb) << c.texte;
  }
}

TEST(ChampPlanif, ChampsIllisibles) {
  struct Cas {
    const char* texte;
    int n, m;
  } cas[] = {
      {"7-3", 60, 0}, {"60", 60, 0},  {"123", 60, 0}, {"1-", 60, 0},  {"5,*", 60, 0},
      {"1-2-3", 60, 0}, {"1-,2", 60, 0}, {"a", 60, 0}, {"5*", 60, 0}, {"24", 24, 0},
      {"0", 7, 1},    {"8", 7, 1},    {"0", 31, 1},   {"13", 12, 1}, {"1--3", 60, 0},
  };
  for (const Cas& c : cas) {
    int nb = 0;
    lit(c.texte, c.n, c.m, &nb);
    EXPECT_EQ(nb, -1) << c.texte;
  }
}

TEST(PlanifEchue, Echeances) {
  struct Cas {
    const char* maintenant;
    const char *minute, *heure, *jour, *joursem, *mois;
    int delai;
    const char* derniere;
    int attendu;
  } cas[] = {
      // Twice an hour: 2 minutes of tolerance.
      {"20240612103120", "0,30", "*", "*", "*", "*", 0, "", 1},
      {"20240612103200", "0,30", "*", "*", "*", "*", 0, "", 0},
      {"20240612103120", "0,30", "*", "*", "*", "*", 0, "20240612103005", 0},
      {"20240612103120", "0,30", "*", "*", "*", "*", 0, "20240612102959", 1},
      // Once a day at 08:15: 60 minutes.
      {"20240612085900", "15", "8", "*", "*", "*", 0, "", 1},
      {"20240612091500", "15", "8", "*", "*", "*", 0, "", 0},
      // First of the month at 06:00: a whole day.
      {"20240601230000", "0", "6", "1", "*", "*", 0, "", 1},
      // 23:30 not reached yet at 00:10: yesterday's.
      {"20240613001000", "30", "23", "*", "*", "*", 0, "", 1},
      {"20240613001000", "30", "23", "*", "*", "*", 0, "20240612233000", 0},
      // Working days only, on a Sunday: back to Friday, long gone.
      {"20240616110000", "5", "10", "*", "1-5", "*", 0, "", 0},
      {"20240614103000", "5", "10", "*", "1-5", "*", 0, "", 1},
      // The directory watcher's row: everything * and 1 minute.
      {"20240612103120", "*", "*", "*", "*", "*", 1, "", 1},
      // A month that is not this one: no day of the last 7 matches.
      {"20240612103120", "*", "*", "*", "*", "2", 0, "", 0},
      // Unreadable fields.
      {"20240612103120", "7-3", "*", "*", "*", "*", 0, "", -1},
      {"20240612103120", "0", "24", "*", "*", "*", 0, "", -1},
      {"20240612103120", "0", "*", "0", "*", "*", 0, "", -1},
      {"20240612103120", "0", "*", "*", "8", "*", 0, "", -1},
      {"20240612103120", "0", "*", "*", "*", "5,*", 0, "", -1},
  };
  for (const Cas& c : cas) {
    TPS_horloge_fixe(instant(c.maintenant));
    std::string derniere = c.derniere;
    EXPECT_EQ(planif_echue(c.minute, c.heure, c.jour, c.joursem, c.mois, c.delai, derniere),
              c.attendu)
        << c.maintenant << " " << c.minute << " " << c.heure << " " << c.joursem;
    EXPECT_EQ(derniere, c.attendu == 1 ? c.maintenant : c.derniere);
  }
  TPS_horloge_reelle();
}

TEST(PlanifEchue, ChampALaLimite) {
  TPS_horloge_fixe(instant("20240612103120"));
  std::string champ;
  while (champ.size() < TAILLE_CHAMP_PLANIF) champ += champ.size() % 2 ? "," : "3";
  champ.resize(TAILLE_CHAMP_PLANIF);
  std::string d;
  EXPECT_EQ(planif_echue(champ, "*", "*", "*", "*", 600, d), 1);
  d.clear();
  EXPECT_EQ(planif_echue(champ + "3", "*", "*", "*", "*", 600, d), -1);
  TPS_horloge_reelle();
}

// ---------------------------------------------------------------- with the database

namespace {

// A customer, partners, a format, and a collecting flux with one COLFIC
// step and its parameters.
struct Collecte {
  int clt, emet, dest, format, flx, afx;
  int p_repert, p_filtre, p_suppr, p_cmd, p_login, p_mode;
};

Collecte prepare_collecte(EnvOrch& env) {
  Collecte c{};
  env.processus();
  c.clt = env.client();
  c.emet = env.partenaire(c.clt, "Emetteur");
  c.dest = env.partenaire(c.clt, "Destinataire");
  env.q("INSERT INTO TYPE_DOC (CLT_ID, TDOC_NOM) VALUES (1, 'factures');"
        "INSERT INTO FORMAT (CLT_ID, TDOC_ID, FOR_NOM) VALUES (1, 1, 'fmt')");
  c.format = env.dernier("FORMAT", "FOR_ID");
  c.flx = env.flux(c.clt, c.emet, c.dest, c.format, ", FLX_TRACE=1, FLX_TEST=0, FLX_SENS=2");
  env.q("INSERT INTO PAR_GEN (CLT_ID, PGE_LIBEL) VALUES (1, 'jeu')");
  const int pge = env.dernier("PAR_GEN", "PGE_ID");
  c.afx = env.etape(c.flx, 5, 1, 10, 3, ", PGE_ID=" + std::to_string(pge));
  c.p_repert = env.parametre(5, "REPERT", 1024, 2);
  c.p_filtre = env.parametre(5, "FILTRE", 5, 1);
  c.p_suppr = env.parametre(5, "SUPPR", 10, 0);
  c.p_cmd = env.parametre(5, "CMD", 1024, 1);
  c.p_login = env.parametre(5, "LOGIN", 1024, 2);
  c.p_mode = env.parametre(5, "MODE", 10, 2);
  const std::string g = std::to_string(pge);
  // The set names REPERT too: the step's value wins.
  env.q("INSERT INTO VAL_PAR_GEN (PGE_ID, PNY_ID, VPG_VAL) VALUES (" + g + ", " +
        std::to_string(c.p_repert) + ", '/jeu'), (" + g + ", " + std::to_string(c.p_mode) +
        ", 'M')");
  env.valeur(c.afx, c.p_repert, "/in/#{DEST}");
  env.valeur(c.afx, c.p_filtre, "*.txtlong");
  env.valeur(c.afx, c.p_suppr, "O");
  env.valeur(c.afx, c.p_cmd, "#{DATECOUR,AAAAMMJJ}");
  env.valeur(c.afx, c.p_login, "#{EMET}-#{DEST,1,3}");
  return c;
}

}  // namespace

TEST(Planifs, ImmediateEcritOrdreSuiviEtDisparait) {
  EnvOrch env;
  const Collecte c = prepare_collecte(env);
  env.planif(c.clt, c.flx, "*", "*", "*", "*", "*", 1, 1);
  TPS_horloge_fixe(instant("20240612103120"));
  TPS_horloge_sommeil_instantane(true);
  env.chemins();
  ASSERT_EQ(init_gestion_flux(0, nullptr), 0) << env.err();
  ASSERT_EQ(cycle_gestion_flux(), 0) << env.err();

  ASSERT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC"), "1\n") << env.err();
  EXPECT_EQ(env.q("SELECT CLT_ID, AFX_ID, PAR_EMET_ID, PAR_DEST_ID, FOR_ID, E_NUMPROC, E_TYPNUM, "
                  "E_NUMERO, E_TRACE, E_TEST, E_ETATTRAIT, E_DATECREAT, FIC_ID FROM E_COLFIC"),
            std::to_string(c.clt) + "\t" + std::to_string(c.afx) + "\t" + std::to_string(c.emet) +
                "\t" + std::to_string(c.dest) + "\t" + std::to_string(c.format) +
                "\t3\t0\t0\t1\t0\t0\t2024-06-12 10:31:20\tNULL\n");
  EXPECT_EQ(env.q("SELECT E_REPERT, E_FILTRE, E_SUPPR, E_CMD, E_LOGIN, E_MODE FROM E_COLFIC"),
            "/in/Destinataire\t*.txt\tO\t#{DATECOUR,AAAAMMJJ}\tEmetteur-Des\tM\n");

  const std::string e_id = env.q("SELECT E_ID FROM E_COLFIC");
  EXPECT_EQ(env.q("SELECT CLT_ID, FLX_ID, AFX_ID, PAR_EMET_ID, PAR_DEST_ID, FOR_ID, TDOC_ID, "
                  "SUI_TYP_NUM, SUI_NUMERO, SUI_TYPE, SUI_ETAT, SUI_REJOUE, E_ACT_ID, S_ACT_ID, "
                  "SUI_ERR, SUI_SENS, ETN_ID, SUI_DATE, SUI_NB_JOURS, FIC_ID FROM SUIVI"),
            std::to_string(c.clt) + "\t" + std::to_string(c.flx) + "\t" + std::to_string(c.afx) +
                "\t" + std::to_string(c.emet) + "\t" + std::to_string(c.dest) + "\t" +
                std::to_string(c.format) + "\t1\t2\t0\t5\t1\t0\t" + e_id.substr(0, e_id.size() - 1) +
                "\t0\t0\t2\t0\t2024-06-12 10:31:20\t19886\tNULL\n");
  EXPECT_EQ(env.q("SELECT SUI_LIBEL FROM SUIVI"), std::string(texte("Msg_NMF_Collecte")) + "\n");
  // Shown: the always-shown parameters and the filled show-when-filled ones;
  // hidden: SUPPR.
  const std::string detail = env.q("SELECT SUI_DETAIL FROM SUIVI");
  for (const std::string& morceau :
       {std::to_string(c.p_repert) + "::/in/Destinataire", std::to_string(c.p_filtre) + "::*.txt",
        std::to_string(c.p_cmd) + "::#{DATECOUR,AAAAMMJJ}",
        std::to_string(c.p_login) + "::Emetteur-Des", std::to_string(c.p_mode) + "::M"})
    EXPECT_NE(detail.find(morceau), std::string::npos) << detail << " / " << morceau;
  EXPECT_EQ(detail.find(std::to_string(c.p_suppr) + "::"), std::string::npos) << detail;
  // No number is taken at the start of a flux.
  EXPECT_EQ(env.q("SELECT NUM_NUMDOC, NUM_NUMCOL, NUM_NUMPRE FROM NUMERO"), "100\t200\t300\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM PLANIF"), "0\n");

  // The next pass starts nothing more.
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC"), "1\n");
  fin_gestion_flux();
  EXPECT_EQ(env.err(), "");
}

TEST(Planifs, DeuxFoisParHeureSousHorlogeDeTest) {
  EnvOrch env;
  const Collecte c = prepare_collecte(env);
  const int pla = env.planif(c.clt, c.flx, "0,30");
  TPS_horloge_fixe(instant("20240612102500"));
  TPS_horloge_sommeil_instantane(true);
  env.chemins();
  ASSERT_EQ(init_gestion_flux(0, nullptr), 0) << env.err();
  int passes = 0;
  while (TPS_horodate() < "20240612113500") {
    ASSERT_EQ(cycle_gestion_flux(), 0) << env.err();
    ++passes;
  }
  // One firing per half hour, each within its 2 minutes.
  const std::string dates = env.q("SELECT E_DATECREAT FROM E_COLFIC ORDER BY E_ID");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC"), "3\n") << dates;
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC WHERE E_DATECREAT BETWEEN '2024-06-12 10:30:00' "
                  "AND '2024-06-12 10:31:59'"),
            "1\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC WHERE E_DATECREAT BETWEEN '2024-06-12 11:00:00' "
                  "AND '2024-06-12 11:01:59'"),
            "1\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC WHERE E_DATECREAT BETWEEN '2024-06-12 11:30:00' "
                  "AND '2024-06-12 11:31:59'"),
            "1\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM SUIVI"), "3\n");
  EXPECT_EQ(env.q("SELECT PLA_DATEDER >= '2024-06-12 11:30:00', PLA_ACTIF FROM PLANIF WHERE PLA_ID=" +
                  std::to_string(pla)),
            "1\t1\n");
  EXPECT_GT(passes, 700);  // about one pass every 5 seconds of the test clock
  fin_gestion_flux();
}

// A schedule added by the front end during its own due minute, after a pass
// read the schedules in that minute: the next pass starts it. Its firing
// does not move the configuration stamp.
TEST(Planifs, AjouteeDansSaMinutePartALaPasseSuivante) {
  EnvOrch env;
  const Collecte c = prepare_collecte(env);
  TPS_horloge_fixe(instant("20240612100500"));
  TPS_horloge_sommeil_instantane(true);
  env.chemins();
  ASSERT_EQ(init_gestion_flux(0, nullptr), 0) << env.err();
  ASSERT_EQ(cycle_gestion_flux(), 0) << env.err();
  ASSERT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC"), "0\n");
  // Due during 10:05 only.
  const int pla = env.planif(c.clt, c.flx, "5", "10", "*", "*", "*", 1);
  const std::string version = env.q("SELECT VCF_VERSION FROM VERSION_CONFIG");
  // The check that ends the idle wait comes after the insert.
  oublie_releve();
  ASSERT_EQ(TPS_horodate(), "20240612100505");
  ASSERT_EQ(cycle_gestion_flux(), 0) << env.err();
  EXPECT_EQ(env.q("SELECT E_DATECREAT FROM E_COLFIC"), "2024-06-12 10:05:05\n");
  EXPECT_EQ(env.q("SELECT PLA_DATEDER FROM PLANIF WHERE PLA_ID=" + std::to_string(pla)),
            "2024-06-12 10:05:05\n");
  EXPECT_EQ(env.q("SELECT VCF_VERSION FROM VERSION_CONFIG"), version);
  fin_gestion_flux();
  EXPECT_EQ(env.err(), "");
}

TEST(Planifs, ChampsIllisiblesDesactivesLesAutresPartent) {
  EnvOrch env;
  env.processus();
  const int clt = env.client();
  const char* mauvais[][5] = {
      {"7-3", "*", "*", "*", "*"}, {"60", "*", "*", "*", "*"}, {"123", "*", "*", "*", "*"},
      {"1-", "*", "*", "*", "*"},  {"5,*", "*", "*", "*", "*"}, {"*", "24", "*", "*", "*"},
      {"*", "*", "*", "0", "*"},   {"*", "*", "*", "*", "13"},
  };
  std::vector<std::pair<int, int>> plans;  // PLA_ID, AFX_ID
  for (const auto& m : mauvais) {
    const int f = env.flux(clt);
    const int a = env.etape(f, 5, 1, 10);
    plans.emplace_back(env.planif(clt, f, m[0], m[1], m[2], m[3], m[4]), a);
  }
  // A readable schedule before and after them in the list.
  const int f_avant = env.flux(clt);
  env.etape(f_avant, 5, 1, 10);
  env.planif(clt, f_avant, "*", "*", "*", "*", "*", 1, 1);
  const int f_apres = env.flux(clt);
  env.etape(f_apres, 5, 1, 10);
  env.planif(clt, f_apres, "*", "*", "*", "*", "*", 1, 1);

  TPS_horloge_sommeil_instantane(true);
  env.chemins();
  ASSERT_EQ(init_gestion_flux(0, nullptr), 0) << env.err();
  ASSERT_EQ(cycle_gestion_flux(), 0) << env.err();

  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC"), "2\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM PLANIF"), std::to_string(plans.size()) + "\n");
  const std::string tal = env.q("SELECT TAL_ID FROM TYP_ALERTE WHERE TAL_TYPE=1");
  for (const auto& [pla, afx] : plans) {
    EXPECT_EQ(env.q("SELECT PLA_ACTIF FROM PLANIF WHERE PLA_ID=" + std::to_string(pla)), "0\n");
    EXPECT_EQ(env.q("SELECT CLT_ID, ALT_TYPE, ALT_ETAT, ALT_NIVEAU, ALT_ERREUR, ALT_TXTERREUR, "
                    "ALT_TXTDETAIL, SUI_ID, ALT_LIBEL FROM ALERTE WHERE AFX_ID=" +
                    std::to_string(afx)),
              std::to_string(clt) + "\t1\t1\t4\t10001\t" + texte("Err_NMF_FormatPlanif") + "\t" +
                  texte("Err_NMF_DesactivePlanif") + "\t0\tsysteme\n")
        << pla;
  }
  // Switched off: the next pass raises nothing more.
  ASSERT_EQ(cycle_gestion_flux(), 0);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM ALERTE"), std::to_string(plans.size()) + "\n");
  fin_gestion_flux();
}

TEST(Planifs, DeuxEtapesDeCollecteUnePlanif) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const int f = env.flux(clt);
  const int a1 = env.etape(f, 5, 1, 10);
  const int a2 = env.etape(f, 5, 1, 20);
  env.etape(f, 7, 3, 30);  // not a collecting step
  const int pla = env.planif(clt, f, "0", "10");
  TPS_horloge_fixe(instant("20240612100500"));
  ASSERT_EQ(charge_planifs(), 0);
  ASSERT_EQ(planifs().size(), 2u);
  ASSERT_EQ(declenche_planifs(), 2) << env.err();
  EXPECT_EQ(env.q("SELECT AFX_ID FROM E_COLFIC ORDER BY AFX_ID"),
            std::to_string(a1) + "\n" + std::to_string(a2) + "\n");
  EXPECT_EQ(env.q("SELECT PLA_DATEDER FROM PLANIF WHERE PLA_ID=" + std::to_string(pla)),
            "2024-06-12 10:05:00\n");
  // Reloaded a minute later: fired already.
  TPS_horloge_fixe(instant("20240612100600"));
  ASSERT_EQ(charge_planifs(), 0);
  ASSERT_EQ(declenche_planifs(), 0);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC"), "2\n");
}

TEST(Planifs, EtapeDevenueInactiveResteEchue) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const int f = env.flux(clt);
  const int a = env.etape(f, 5, 1, 10);
  const int pla = env.planif(clt, f, "*");
  ASSERT_EQ(charge_planifs(), 0);
  env.q("UPDATE ACTFLUX SET AFX_ACTIF=0 WHERE AFX_ID=" + std::to_string(a));
  ASSERT_EQ(declenche_planifs(), 0);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC"), "0\n");
  EXPECT_EQ(env.q("SELECT PLA_DATEDER, PLA_ACTIF FROM PLANIF WHERE PLA_ID=" + std::to_string(pla)),
            "NULL\t1\n");
}

TEST(Planifs, ImmediateEtReguliereDeLaMemeEtapeUnSeulLancement) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const int f = env.flux(clt);
  env.etape(f, 5, 1, 10);
  const int reguliere = env.planif(clt, f, "*");
  const int immediate = env.planif(clt, f, "*", "*", "*", "*", "*", 1, 1);
  TPS_horloge_fixe(instant("20240612100500"));
  ASSERT_EQ(charge_planifs(), 0);
  ASSERT_EQ(declenche_planifs(), 1);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC"), "1\n");
  EXPECT_EQ(env.q("SELECT PLA_ID, PLA_DATEDER FROM PLANIF"),
            std::to_string(reguliere) + "\t2024-06-12 10:05:00\n");
  (void)immediate;
}

TEST(Planifs, EtapeMalConfigureeAlerteEtLesAutresPartent) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  // A parameter without column in the input table: the insert is refused.
  const int f1 = env.flux(clt);
  const int a1 = env.etape(f1, 5, 1, 10);
  env.valeur(a1, env.parametre(5, "INCONNU"), "x");
  const int p1 = env.planif(clt, f1, "*");
  // A translation step whose EMET names a partner without identifier.
  const int f2 = env.flux(clt);
  const int a2 = env.etape(f2, 17, 1, 10);
  env.valeur(a2, env.parametre(17, "EMET"), "#{EXEC}");
  const int p2 = env.planif(clt, f2, "*");
  // A sound one.
  const int f3 = env.flux(clt);
  const int a3 = env.etape(f3, 5, 1, 10);
  env.planif(clt, f3, "*");

  ASSERT_EQ(charge_planifs(), 0);
  ASSERT_EQ(declenche_planifs(), 1) << env.err();
  EXPECT_EQ(env.q("SELECT AFX_ID FROM E_COLFIC"), std::to_string(a3) + "\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_TRAD"), "0\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM SUIVI"), "1\n");
  for (auto [pla, afx] : {std::pair{p1, a1}, std::pair{p2, a2}}) {
    EXPECT_EQ(env.q("SELECT PLA_ACTIF, PLA_DATEDER FROM PLANIF WHERE PLA_ID=" + std::to_string(pla)),
              "0\tNULL\n");
    EXPECT_EQ(env.q("SELECT ALT_NIVEAU, ALT_ERREUR, ALT_TXTERREUR FROM ALERTE WHERE AFX_ID=" +
                    std::to_string(afx)),
              "4\t10002\t" + std::string(texte("Err_NMF_LancementPlanif")) + "\n");
  }
  EXPECT_NE(env.err().find(texte("Err_Sql_ExecReq")), std::string::npos) << env.err();
}

TEST(Planifs, SansTypeAlerteLaPlanifEstQuandMemeArretee) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client(0, 0);
  const int f = env.flux(clt);
  env.etape(f, 5, 1, 10);
  const int pla = env.planif(clt, f, "99");
  const int f2 = env.flux(clt);
  env.etape(f2, 5, 1, 10);
  env.planif(clt, f2, "*");
  ASSERT_EQ(charge_planifs(), 0);
  ASSERT_EQ(declenche_planifs(), 1);
  EXPECT_EQ(env.q("SELECT PLA_ACTIF FROM PLANIF WHERE PLA_ID=" + std::to_string(pla)), "0\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM ALERTE"), "0\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC"), "1\n");
  EXPECT_NE(env.err().find(texte("Err_Alt_Generation")), std::string::npos);
}
