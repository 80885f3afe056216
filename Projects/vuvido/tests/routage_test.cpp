// Result rows: reading with their output parameters, routing to the next
// or backup step, numbering and tracking, poison rows.
#include <algorithm>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activites.h"
#include "mailservers.h"
#include "rejeu.h"
#include "reveil.h"
#include "routage_env.h"
#include "statut_session.h"

using namespace vuvidotest;

namespace {

std::string s(int v) { return std::to_string(v); }

// SAVEPOINT statements the server has run.
int points_de_reprise(const EnvOrch& env) {
  return env.n("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
               "VARIABLE_NAME='COM_SAVEPOINT'");
}

struct EnvRoutage {
  EnvOrch env;
  EnvRoutage() {
    env.processus();
    env.connecte();
    reset_routage();
    reset_sortie();
  }
};

// A flux whose first step collects (COLFIC, step 10), with no collection
// result yet; collecte() is a result row of that step without number.
struct FluxCollecte {
  int clt, fmt, f, col;
  explicit FluxCollecte(EnvOrch& env)
      : clt(env.client()), fmt(format(env, clt, "N", "M", "V")), f(env.flux(clt, 0, 0, fmt)),
        col(env.etape(f, 5, 1, 10)) {
    env.q("DELETE FROM S_COLFIC");
  }
  Resultat collecte() const {
    Resultat r;
    r.clt = clt;
    r.afx = col;
    r.for_id = fmt;
    r.typnum = 0;
    r.numero = 0;
    return r;
  }
};

}  // namespace

TEST(Sorties, ParametresDeSortieEtTextesDuSuivi) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  // Five shown outputs with three-digit keys and 250-character values: the
  // list keeps three items (769 characters; a fourth would make 1026).
  env.q("INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_AFFIC, PNY_AVANCE, PNY_ROLE, PNY_NUM) "
        "VALUES (101, 3, 'ADREMET', 2, 1, 4, 1), (102, 3, 'ADREMETLIB', 2, 0, 4, 2), "
        "(103, 3, 'OBJET', 2, 1, 4, 3), (104, 3, 'DATEMAIL', 2, 0, 4, 4), "
        "(105, 3, 'NB_CORPS', 2, 0, 4, 5), (106, 3, 'NOMFIC', 1, 0, 4, 6), "
        "(107, 3, 'TYPE', 0, 1, 4, 7), (108, 3, 'SOUSTYPE', 2, 0, 1, 8), "
        "(109, 3, 'X Y', 2, 0, 4, 9)");
  const std::string a(250, 'a'), b(250, 'b'), c(250, 'c'), d(250, 'd'), e(250, 'e');
  Resultat r;
  r.clt = 1;
  r.afx = 7;
  r.colonnes = ", S_ADREMET, S_ADREMETLIB, S_OBJET, S_DATEMAIL, S_NB_CORPS, S_NOMFIC, S_TYPE";
  r.valeurs = ", '" + a + "', '" + b + "', '" + c + "', '" + d + "', '" + e + "', '', 't'";
  const int sid = resultat(env, "COLPOP3", r);
  {
    ReqSql req("test");
    ASSERT_EQ(ouvre_sorties(3, req), 0) << env.err();
    ASSERT_EQ(req.exec(), 0);
    ASSERT_EQ(lit_sortie(req), 0);
    EXPECT_EQ(req.exec(), 2);
  }
  // The name that cannot be a column is left out.
  EXPECT_EQ(sortie_courante().parametres.size(), 7u);
  EXPECT_NE(env.err().find(texte("Err_NMF_NomParametre")), std::string::npos);
  EXPECT_EQ(sortie_courante().s_id, sid);
  EXPECT_EQ(sortie_courante().table, "S_COLPOP3");
  std::string liste;
  detail_sorties(liste);
  EXPECT_EQ(liste, "101::" + a + ";;102::" + b + ";;103::" + c);
  EXPECT_EQ(liste.size(), 769u);
  sorties_suivies(liste);
  EXPECT_EQ(liste, a + ";;" + c + ";;t");
  EXPECT_EQ(valeur_sortie("TYPE"), "t");
  EXPECT_EQ(valeur_sortie("EMET"), "");

  // Marked with its numbering and step; without, only as handled.
  ASSERT_EQ(sortie_traitee(2, 777, 55), 0);
  EXPECT_EQ(env.q("SELECT S_ETATTRAIT, S_TYPNUM, S_NUMERO, AFX_ID, S_DATETRAIT IS NOT NULL FROM "
                  "S_COLPOP3"),
            "1\t2\t777\t55\t1\n");

  // Shown when not empty / always shown; a type without outputs.
  sortie(env, 7, "EMET", 1);
  const int p_dest = sortie(env, 7, "DEST", 2);
  sortie(env, 7, "NORME", 0);
  Resultat r7;
  r7.colonnes = ", S_EMET, S_DEST, S_NORME";
  r7.valeurs = ", '', '', 'X'";
  resultat(env, "PRETRAIT", r7);
  resultat(env, "POSTTRAIT", Resultat{});
  {
    ReqSql req("test");
    ASSERT_EQ(ouvre_sorties(7, req), 0);
    ASSERT_EQ(req.exec(), 0);
    ASSERT_EQ(lit_sortie(req), 0);
  }
  detail_sorties(liste);
  EXPECT_EQ(liste, s(p_dest) + "::");
  {
    ReqSql req("test");
    ASSERT_EQ(ouvre_sorties(8, req), 0);
    ASSERT_EQ(req.exec(), 0);
    ASSERT_EQ(lit_sortie(req), 0);
  }
  EXPECT_EQ(sortie_courante().s_libelle, "libelle");
  detail_sorties(liste);
  EXPECT_EQ(liste, "");
  sorties_suivies(liste);
  EXPECT_EQ(liste, "");
}

// At most 100 output parameters are read, each value at most 256
// characters.
TEST(Sorties, CentParametresEtValeursBornees) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  std::string alter = "ALTER TABLE S_POSTTRAIT";
  std::string colonnes, valeurs, dictionnaire;
  for (int i = 1; i <= 101; ++i) {
    alter += std::string(i > 1 ? "," : "") + " ADD COLUMN S_P" + s(i) + " VARCHAR(300)";
    colonnes += ", S_P" + s(i);
    valeurs += i == 1 ? ", '" + std::string(300, 'v') + "'" : ", 'v" + s(i) + "'";
    dictionnaire += std::string(i > 1 ? "," : "") + "(8, 'P" + s(i) + "', 2, 4, " + s(i) + ")";
  }
  env.q(alter);
  env.q("INSERT INTO PAR_DARU (TAC_NUM, PNY_NOM, PNY_AFFIC, PNY_ROLE, PNY_NUM) VALUES " +
        dictionnaire);
  Resultat r;
  r.colonnes = colonnes;
  r.valeurs = valeurs;
  resultat(env, "POSTTRAIT", r);
  ReqSql req("test");
  ASSERT_EQ(ouvre_sorties(8, req), 0) << env.err();
  ASSERT_EQ(req.exec(), 0) << env.err();
  ASSERT_EQ(lit_sortie(req), 0);
  const SortieCourante& c = sortie_courante();
  ASSERT_EQ(c.parametres.size(), 100u);
  EXPECT_EQ(c.parametres.front().valeur, std::string(256, 'v'));
  EXPECT_EQ(c.parametres.back().nom, "P100");
  EXPECT_EQ(c.parametres.back().valeur, "v100");
  EXPECT_EQ(valeur_sortie("P101"), "");
}

// Every case of the routing outcomes: routed step (type and role), result,
// flux with presentation, next step, backup step, alert type of the step.
TEST(Routage, IssuesDesResultatsParCas) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  constexpr int TRT = 8, EMI = 6, SMIME = 43, DEMAT = 27;
  auto role = [](int tac) { return tac == EMI || tac == SMIME ? 5 : 3; };
  struct Cas {
    const char* nom;
    int tac, resultat, presentation;
    bool suivante, secours;
    int type_alerte;
    // expected: row marked, orders of the next and backup steps, tracking
    // state (0: no row), alert level (0: none)
    int marque, ordre_suivante, ordre_secours, etat, niveau;
  } cas[] = {
      {"succes, etape suivante", TRT, 1, 0, true, false, 0, 1, 1, 0, 1, 0},
      {"succes, emetteur en fin de flux", EMI, 1, 0, false, false, 0, 1, 0, 0, 1, 0},
      {"succes, traitement sans suite", TRT, 1, 0, false, false, 0, 0, 0, 0, 0, 0},
      {"rien, accuse en attente", SMIME, 2, 0, true, false, 0, 1, 0, 0, 1, 0},
      {"rien, autre type", TRT, 2, 0, true, false, 0, 1, 0, 0, 2, 0},
      {"avertissement", TRT, 3, 0, true, false, 0, 1, 0, 0, 3, 3},
      {"avertissement, alerte sur erreur seule", TRT, 3, 0, true, false, 1, 1, 0, 0, 3, 0},
      {"avertissement DEMAT", DEMAT, 3, 0, true, false, 0, 1, 1, 0, 3, 3},
      {"erreur, traitement", TRT, 4, 0, true, true, 0, 1, 0, 0, 4, 4},
      {"erreur, traitement, alerte sur erreur", TRT, 4, 0, true, false, 1, 1, 0, 0, 4, 4},
      {"erreur, traitement, sans alerte", TRT, 4, 0, true, false, 2, 1, 0, 0, 4, 0},
      {"erreur, emetteur, secours", EMI, 4, 0, true, true, 0, 1, 0, 1, 4, 4},
      {"erreur, emetteur sans secours", EMI, 4, 0, true, false, 1, 1, 0, 0, 4, 4},
      {"erreur, presentation, secours", EMI, 4, 1, true, true, 0, 1, 0, 1, 3, 3},
      {"erreur, presentation, secours, alerte 1", EMI, 4, 1, true, true, 1, 1, 0, 1, 3, 3},
      {"erreur, presentation sans secours", EMI, 4, 1, true, false, 0, 1, 1, 0, 3, 3},
      {"erreur, presentation sans secours, alerte 1", EMI, 4, 1, true, false, 1, 1, 1, 0, 3, 0},
      {"erreur, presentation, fin de flux", EMI, 4, 1, false, false, 0, 1, 0, 0, 3, 3},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const int clt = env.client();
    const int fmt = format(env, clt, "N", "M", "V");
    const int f = env.flux(clt, 0, 0, fmt, c.presentation ? ", FLX_PRESENTATION=1" : "");
    const int a = env.etape(f, c.tac, role(c.tac), 10, 1, ", AFX_TYPE_ALERTE=" + s(c.type_alerte));
    const int b = c.suivante ? env.etape(f, 19, 3, 20) : 0;
    const int k = c.secours ? env.etape(f, 10, 5, 30, 1, ", AFX_BACKUP_FROM=" + s(a)) : 0;
    Resultat r;
    r.clt = clt;
    r.afx = a;
    r.resultat = c.resultat;
    r.numerr = c.resultat > 2 ? 77 : 0;
    r.for_id = fmt;
    const std::string type = nom_activite(c.tac);
    const int sid = resultat(env, type, r);

    ASSERT_EQ(passe_routage(), 0) << env.err();
    EXPECT_EQ(env.n("SELECT S_ETATTRAIT FROM S_" + type + " WHERE S_ID=" + s(sid)), c.marque);
    EXPECT_EQ(b ? env.n("SELECT COUNT(*) FROM E_SPECIF WHERE AFX_ID=" + s(b)) : 0,
              c.ordre_suivante);
    EXPECT_EQ(k ? env.n("SELECT COUNT(*) FROM E_PRESFTP WHERE AFX_ID=" + s(k)) : 0,
              c.ordre_secours);
    // Any order carries the file and its numbering.
    if (c.ordre_suivante) {
      EXPECT_EQ(env.q("SELECT E_TYPNUM, E_NUMERO, FIC_ID, FOR_ID FROM E_SPECIF WHERE AFX_ID=" +
                      s(b)),
                "2\t500\t9\t" + s(fmt) + "\n");
    }
    if (c.ordre_secours) {
      EXPECT_EQ(env.q("SELECT E_TYPNUM, E_NUMERO, FIC_ID FROM E_PRESFTP WHERE AFX_ID=" + s(k)),
                "2\t500\t9\n");
    }
    EXPECT_EQ(env.q("SELECT SUI_ETAT FROM SUIVI WHERE SUI_TYPE<5 AND AFX_ID=" + s(a)),
              c.etat ? s(c.etat) + "\n" : "");
    EXPECT_EQ(env.q("SELECT ALT_NIVEAU, ALT_ERREUR FROM ALERTE WHERE AFX_ID=" + s(a)),
              c.niveau ? s(c.niveau) + "\t77\n" : "");
    // Each launch has its tracking row.
    EXPECT_EQ(env.n("SELECT COUNT(*) FROM SUIVI WHERE SUI_TYPE=5 AND CLT_ID=" + s(clt)),
              c.ordre_suivante + c.ordre_secours);
  }
  EXPECT_EQ(env.q("SELECT SUI_LIBEL FROM SUIVI WHERE SUI_TYPE=5 LIMIT 1"),
            formate_texte(texte("Msg_NMF_Lancement"), {"activite 19"}) + "\n");
}

// A failed sending whose input row says the partner may hold the file
// (E_ENVOI 2) starts no backup step: it ends as a failed sending without
// one (with presentation: goes on as a success, with its warning). Any
// other mark leaves the backup step its order.
TEST(Routage, EnvoiPeutEtreRemisSansSecours) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  constexpr int EMI = 6;
  const struct {
    const char* nom;
    int presentation, envoi;
    // expected: orders of the next and backup steps, tracking state, alert
    int ordre_suivante, ordre_secours, etat, niveau;
  } cas[] = {
      {"issue inconnue", 0, 2, 0, 0, 4, 4},
      {"issue inconnue, presentation", 1, 2, 1, 0, 3, 3},
      {"echec connu", 0, 0, 0, 1, 4, 4},
      {"echec connu, presentation", 1, 0, 0, 1, 3, 3},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const int clt = env.client();
    const int fmt = format(env, clt, "N", "M", "V");
    const int f = env.flux(clt, 0, 0, fmt, c.presentation ? ", FLX_PRESENTATION=1" : "");
    const int a = env.etape(f, EMI, 5, 10);
    const int b = env.etape(f, 19, 3, 20);
    const int k = env.etape(f, 10, 5, 30, 1, ", AFX_BACKUP_FROM=" + s(a));
    env.q("INSERT INTO E_PRESFIC (CLT_ID, AFX_ID, E_ETATTRAIT, E_ENVOI) VALUES (" + s(clt) + ", " + s(a) +
          ", 1, " + s(c.envoi) + ")");
    Resultat r;
    r.clt = clt;
    r.afx = a;
    r.resultat = 4;
    r.numerr = 77;
    r.for_id = fmt;
    r.e_id = env.dernier("E_PRESFIC", "E_ID");
    const int sid = resultat(env, "PRESFIC", r);

    ASSERT_EQ(passe_routage(), 0) << env.err();
    EXPECT_EQ(env.n("SELECT S_ETATTRAIT FROM S_PRESFIC WHERE S_ID=" + s(sid)), 1);
    EXPECT_EQ(env.n("SELECT COUNT(*) FROM E_SPECIF WHERE AFX_ID=" + s(b)), c.ordre_suivante);
    EXPECT_EQ(env.n("SELECT COUNT(*) FROM E_PRESFTP WHERE AFX_ID=" + s(k)), c.ordre_secours);
    EXPECT_EQ(env.q("SELECT SUI_ETAT FROM SUIVI WHERE SUI_TYPE<5 AND AFX_ID=" + s(a)), s(c.etat) + "\n");
    EXPECT_EQ(env.q("SELECT ALT_NIVEAU, ALT_ERREUR FROM ALERTE WHERE AFX_ID=" + s(a)), s(c.niveau) + "\t77\n");
  }
}

// A processing step without next step waits; a step added later makes it go
// on.
TEST(Routage, SansEtapeSuivanteLeResultatAttend) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  const int clt = env.client();
  const int fmt = format(env, clt, "N", "M", "V");
  const int f = env.flux(clt, 0, 0, fmt);
  Resultat r;
  r.clt = clt;
  r.afx = env.etape(f, 8, 3, 10);
  r.for_id = fmt;
  resultat(env, "POSTTRAIT", r);
  ASSERT_EQ(charge_types_activite(), 0);
  EXPECT_EQ(travail_en_attente(), 1);
  // A waiting row is no work of the pass, and does not wake the idle wait.
  for (int passe = 0; passe < 2; ++passe) ASSERT_EQ(traite_sorties(), 0) << env.err();
  EXPECT_EQ(sorties_laissees(8), 1);
  EXPECT_EQ(travail_en_attente(), 0) << texte_reveil();
  EXPECT_EQ(env.q("SELECT S_ETATTRAIT FROM S_POSTTRAIT"), "0\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM SUIVI"), "0\n");
  // A new result row or an immediate schedule wakes it.
  resultat(env, "POSTTRAIT", r);
  EXPECT_EQ(travail_en_attente(), 1);
  env.q("DELETE FROM S_POSTTRAIT WHERE S_ID=" + s(env.dernier("S_POSTTRAIT", "S_ID")));
  EXPECT_EQ(travail_en_attente(), 0);
  env.planif(clt, f, "*", "*", "*", "*", "*", 0, 1);
  EXPECT_EQ(travail_en_attente(), 1);
  env.q("DELETE FROM PLANIF");
  const int b = env.etape(f, 19, 3, 20);
  // A pass sees the configuration of the check it starts with: one made
  // after the new step.
  oublie_releve();
  ASSERT_EQ(charge_types_activite(), 0);
  EXPECT_EQ(traite_sorties(), 1) << env.err();
  EXPECT_EQ(env.q("SELECT S_ETATTRAIT FROM S_POSTTRAIT"), "1\n");
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM E_SPECIF WHERE AFX_ID=" + s(b)), 1);
}

// A pass reads only the result tables in which the check found work, and
// the replays only when some wait: with nothing pending it costs the check.
TEST(Routage, PasseSansTravailNeLitQueLeControle) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  const int clt = env.client();
  const int fmt = format(env, clt, "N", "M", "V");
  const int f = env.flux(clt, 0, 0, fmt);
  const int a = env.etape(f, 8, 3, 10);
  const int b = env.etape(f, 19, 3, 20);
  ASSERT_EQ(charge_types_activite(), 0);
  auto questions = [&] { return env.n("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                                      "VARIABLE_NAME='QUESTIONS'"); };
  // The check alone, beside what a count of the test costs. The count is
  // the server's: a statement of anyone else only adds, so the least of a
  // few passes is the pass's own.
  int moins = 1 << 30;
  for (int essai = 0; essai < 5 && moins > 1; ++essai) {
    const int q0 = questions();
    const int avant = questions();
    EXPECT_EQ(traite_sorties(), 0) << env.err();
    EXPECT_EQ(traite_rejeux(), 0) << env.err();
    moins = std::min(moins, (questions() - avant) - (avant - q0));
  }
  EXPECT_EQ(moins, 1);
  // A result row is walked at the next pass.
  Resultat r;
  r.clt = clt;
  r.afx = a;
  r.for_id = fmt;
  resultat(env, "POSTTRAIT", r);
  EXPECT_EQ(traite_sorties(), 1) << env.err();
  EXPECT_EQ(env.q("SELECT S_ETATTRAIT FROM S_POSTTRAIT"), "1\n");
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM E_SPECIF WHERE AFX_ID=" + s(b)), 1);
}

// The configuration read by a pass is kept while the stamp stays: a second
// pass over a new row of the same step reads no configuration row, and a
// change made between two passes is seen by the next one.
TEST(Routage, ConfigurationGardeeEntreLesPassesTantQueRienNeChange) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  const int clt = env.client();
  const int fmt = format(env, clt, "N", "M", "V");
  const int f = env.flux(clt, 0, 0, fmt);
  const int a = env.etape(f, 8, 3, 10);
  const int b = env.etape(f, 19, 3, 20);
  ASSERT_EQ(charge_types_activite(), 0);
  Resultat r;
  r.clt = clt;
  r.afx = a;
  r.for_id = fmt;
  // Statements of this program's own connection.
  auto selects = [] { return hubtest::statut_session("Questions"); };

  auto passe = [&] {
    resultat(env, "POSTTRAIT", r);
    const long avant = selects();
    EXPECT_EQ(traite_sorties(), 1) << env.err();
    return selects() - avant - 1;
  };
  const long premiere = passe();
  // The same work again: the check, the table and the rows' own reads;
  // nothing of the flux, its steps or their parameters.
  const long seconde = passe();
  EXPECT_LT(seconde, premiere);
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM E_SPECIF WHERE AFX_ID=" + s(b)), 2);
  // A third time without change costs what the second did.
  EXPECT_EQ(passe(), seconde);
  // The next step switched off between two passes: the next pass sees it,
  // the row waits.
  env.q("UPDATE ACTFLUX SET AFX_ACTIF=0 WHERE AFX_ID=" + s(b));
  resultat(env, "POSTTRAIT", r);
  EXPECT_EQ(traite_sorties(), 0) << env.err();
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM S_POSTTRAIT WHERE S_ETATTRAIT=0"), 1);
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM E_SPECIF WHERE AFX_ID=" + s(b)), 3);
  // A stamp that cannot be read keeps nothing between passes.
  env.q("UPDATE ACTFLUX SET AFX_ACTIF=1 WHERE AFX_ID=" + s(b));
  EXPECT_EQ(traite_sorties(), 1) << env.err();
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM E_SPECIF WHERE AFX_ID=" + s(b)), 4);
  env.q("RENAME TABLE VERSION_CONFIG TO VERSION_CONFIG_X");
  const long sans_version = passe();
  env.q("RENAME TABLE VERSION_CONFIG_X TO VERSION_CONFIG");
  EXPECT_GT(sans_version, seconde);
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM E_SPECIF WHERE AFX_ID=" + s(b)), 5);
}

// A base made before the configuration stamp (no VERSION_CONFIG): the check
// still tells work from none, and the configuration is read at each pass.
TEST(Routage, ControleSansTableDeVersion) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  const int clt = env.client();
  const int fmt = format(env, clt, "N", "M", "V");
  const int f = env.flux(clt, 0, 0, fmt);
  const int a = env.etape(f, 8, 3, 10);
  const int b = env.etape(f, 19, 3, 20);
  ASSERT_EQ(charge_types_activite(), 0);
  env.q(env.q("SELECT GROUP_CONCAT(CONCAT('DROP TRIGGER ', TRIGGER_NAME) SEPARATOR ';') FROM "
              "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=DATABASE() AND TRIGGER_NAME LIKE 'vcf\\_%'"));
  env.q("DROP TABLE VERSION_CONFIG");
  // The service started on it.
  oublie_releve();
  oublie_base_reveil();
  EXPECT_EQ(travail_en_attente(), 0) << texte_reveil();
  EXPECT_NE(env.err().find("VERSION_CONFIG"), std::string::npos) << env.err();
  Resultat r;
  r.clt = clt;
  r.afx = a;
  r.for_id = fmt;
  resultat(env, "POSTTRAIT", r);
  EXPECT_EQ(travail_en_attente(), 1);
  EXPECT_EQ(traite_sorties(), 1) << env.err();
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM E_SPECIF WHERE AFX_ID=" + s(b)), 1);
  // A step switched off is seen by the next pass.
  env.q("UPDATE ACTFLUX SET AFX_ACTIF=0 WHERE AFX_ID=" + s(b));
  resultat(env, "POSTTRAIT", r);
  EXPECT_EQ(travail_en_attente(), 1);
  EXPECT_EQ(traite_sorties(), 0) << env.err();
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM E_SPECIF WHERE AFX_ID=" + s(b)), 1);
  EXPECT_EQ(travail_en_attente(), 0);
}

// The road of one file: a collection, a processing step that splits it into
// a document, a sending step that ends the flux; tracking rows, numbers,
// states and the per-flux logs.
TEST(Routage, DeLaCollecteALaFinDuFlux) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  const int clt = env.client();
  const int emet = env.partenaire(clt, "Banque");
  const int fmt = format(env, clt, "N", "M", "V");
  const int f = env.flux(clt, emet, 0, fmt, ", FLX_LOG=3, FLX_LIBEL='Virements'");
  const int col = env.etape(f, 5, 1, 10);
  const int trt = env.etape(f, 8, 3, 20);
  const int emi = env.etape(f, 6, 5, 30);
  env.q("UPDATE TYPE_ACT SET TAC_FLAG=2 WHERE TAC_NUM=8");

  // The schedule starts the collection; the engine collects file 7.
  ASSERT_EQ(sql_DebutTransaction(), 0);
  ASSERT_EQ(lance_flux(clt, f, col, 5), 0) << env.err();
  ASSERT_EQ(sql_ValideTransaction(), 0);
  Resultat r;
  r.clt = clt;
  r.for_id = fmt;
  r.emet = emet;
  r.afx = col;
  r.typnum = 0;
  r.numero = 0;
  r.fic = 7;
  r.e_id = env.n("SELECT E_ID FROM E_COLFIC");
  resultat(env, "COLFIC", r);
  ASSERT_EQ(passe_routage(), 0) << env.err();
  EXPECT_EQ(env.q("SELECT S_ETATTRAIT, S_TYPNUM, S_NUMERO FROM S_COLFIC"), "1\t2\t200\n");
  EXPECT_EQ(env.q("SELECT E_TYPNUM, E_NUMERO, FIC_ID, PAR_EMET_ID FROM E_POSTTRAIT"),
            "2\t200\t7\t" + s(emet) + "\n");

  // The processing step splits the collection into document 100, file 8.
  r.afx = trt;
  r.typnum = 2;
  r.numero = 200;
  r.fic = 8;
  r.e_id = env.n("SELECT E_ID FROM E_POSTTRAIT");
  resultat(env, "POSTTRAIT", r);
  ASSERT_EQ(passe_routage(), 0) << env.err();
  EXPECT_EQ(env.q("SELECT S_TYPNUM, S_NUMERO FROM S_POSTTRAIT"), "1\t100\n");
  EXPECT_EQ(env.q("SELECT NDC_NUMDOC, NDC_NUMCOL FROM NUM_DOC_COL"), "100\t200\n");
  EXPECT_EQ(env.q("SELECT E_TYPNUM, E_NUMERO, FIC_ID FROM E_PRESFIC"), "1\t100\t8\n");

  // The sending step delivers it: presentation 300, end of the flux.
  r.afx = emi;
  r.typnum = 1;
  r.numero = 100;
  r.e_id = env.n("SELECT E_ID FROM E_PRESFIC");
  r.libelle = "Fichier remis";
  resultat(env, "PRESFIC", r);
  ASSERT_EQ(passe_routage(), 0) << env.err();
  EXPECT_EQ(env.q("SELECT S_ETATTRAIT, S_TYPNUM, S_NUMERO FROM S_PRESFIC"), "1\t3\t300\n");
  EXPECT_EQ(env.q("SELECT NDP_NUMDOC, NDP_NUMPRE FROM NUM_DOC_PRE"), "100\t300\n");
  EXPECT_EQ(env.q("SELECT NUM_NUMDOC, NUM_NUMCOL, NUM_NUMPRE FROM NUMERO WHERE CLT_ID=" + s(clt)),
            "101\t201\t301\n");
  EXPECT_EQ(env.q("SELECT ETN_TYPNUM, ETN_NUMERO, ETN_PROGRESS, ETN_ETAT FROM ETAT_NUM ORDER BY "
                  "ETN_TYPNUM"),
            "1\t100\t2\t1\n2\t200\t2\t1\n3\t300\t2\t1\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_PRESFIC"), "1\n");
  // Tracking: start, collection, launch, document, launch, presentation.
  EXPECT_EQ(env.q("SELECT SUI_TYPE, SUI_ETAT, SUI_TYP_NUM, SUI_NUMERO, AFX_ID, IFNULL(FIC_ID,0), "
                  "ETN_ID>0 FROM SUIVI ORDER BY SUI_ID"),
            "5\t1\t2\t0\t" + s(col) + "\t0\t0\n" +
            "2\t1\t2\t200\t" + s(col) + "\t7\t1\n" +
            "5\t1\t2\t200\t" + s(trt) + "\t7\t0\n" +
            "4\t1\t1\t100\t" + s(trt) + "\t8\t1\n" +
            "5\t1\t1\t100\t" + s(emi) + "\t8\t0\n" +
            "3\t1\t3\t300\t" + s(emi) + "\t8\t1\n");
  EXPECT_EQ(env.q("SELECT SUI_LIBEL FROM SUIVI WHERE SUI_TYPE=5 AND AFX_ID=" + s(trt)),
            formate_texte(texte("Msg_NMF_Lancement"), {"activite 8"}) + "\n");
  EXPECT_EQ(env.q("SELECT ETN_LIBEL FROM ETAT_NUM WHERE ETN_TYPNUM=3"), "Fichier remis\n");

  // The file's trace followed it from id 7 to id 8 and ended in the flux
  // log; every tracking row with a number is in the XML log.
  const fs::path log = env.dir() / "log";
  EXPECT_FALSE(fs::exists(log / "7.tmp"));
  EXPECT_FALSE(fs::exists(log / "8.tmp"));
  const std::string trace = hubtest::read_file(log / "Virements.log");
  EXPECT_EQ(trace.rfind("DEB : 7\r\n", 0), 0u) << trace;
  EXPECT_NE(trace.find("*** FIC_ID : 8 *** ACT_ID : "), std::string::npos);
  EXPECT_NE(trace.find("*** EMET : Banque ***"), std::string::npos);
  ASSERT_GE(trace.size(), 14u);
  EXPECT_EQ(trace.substr(trace.size() - 14), "FIN : 8 : OK\r\n") << trace;
  size_t lignes = 0;
  for (size_t p = trace.find("--> "); p != std::string::npos; p = trace.find("--> ", p + 1))
    ++lignes;
  EXPECT_EQ(lignes, 5u);
  const std::string xml = hubtest::read_file(log / "log.xml");
  size_t entrees = 0;
  for (size_t p = xml.find("<LOG>"); p != std::string::npos; p = xml.find("<LOG>", p + 1))
    ++entrees;
  EXPECT_EQ(entrees, 5u);
  EXPECT_NE(xml.find("<NOMFLX>Virements</NOMFLX>"), std::string::npos);
}

// A row that cannot be routed does not hold the others: it is tried again
// at the next pass, then closed with an error and an alert. A database
// that no longer answers ends the pass.
TEST(Routage, LigneEmpoisonneeNArretePasLaPasse) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  const int clt = env.client();
  const int fmt = format(env, clt, "N", "M", "V");
  const int f = env.flux(clt, 0, 0, fmt);
  const int col = env.etape(f, 5, 1, 10);
  const int suite = env.etape(f, 19, 3, 20);
  // A collected file whose format has no FORMAT row: its tracking row
  // cannot be written, after its collection number was taken.
  Resultat r;
  r.clt = clt;
  r.afx = col;
  r.for_id = 9999;
  r.typnum = 0;
  r.numero = 0;
  const int mauvais = resultat(env, "COLFIC", r);
  r.for_id = fmt;
  const int bon = resultat(env, "COLFIC", r);

  ASSERT_EQ(passe_routage(), 0) << env.err();
  EXPECT_EQ(env.q("SELECT S_ID, S_ETATTRAIT FROM S_COLFIC ORDER BY S_ID"),
            s(mauvais) + "\t0\n" + s(bon) + "\t1\n");
  // The number taken for the failed row went back with its rollback.
  EXPECT_EQ(env.q("SELECT S_NUMERO FROM S_COLFIC WHERE S_ID=" + s(bon)), "200\n");
  EXPECT_EQ(env.q("SELECT NUM_NUMCOL FROM NUMERO WHERE CLT_ID=" + s(clt)), "201\n");
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM E_SPECIF WHERE AFX_ID=" + s(suite)), 1);
  EXPECT_NE(env.err().find(texte("Err_NMF_RoutageReporte")), std::string::npos);

  ASSERT_EQ(passe_routage(), 0) << env.err();
  EXPECT_EQ(env.q("SELECT S_ETATTRAIT FROM S_COLFIC WHERE S_ID=" + s(mauvais)), "1\n");
  EXPECT_EQ(env.q("SELECT SUI_TYPE, SUI_ETAT, SUI_ERR, SUI_LIBEL FROM SUIVI WHERE S_ACT_ID=" +
                  s(mauvais)),
            std::string("4\t4\t") + s(ERREUR_ROUTAGE) + "\t" + texte("Err_NMF_RoutageImpossible") +
                "\n");
  EXPECT_EQ(env.q("SELECT ALT_NIVEAU, ALT_ERREUR, ALT_TXTDETAIL FROM ALERTE"),
            "4\t" + s(ERREUR_ROUTAGE) + "\tS_COLFIC S_ID " + s(mauvais) + "\n");
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM E_SPECIF WHERE AFX_ID=" + s(suite)), 1);

  // A step deleted while its result waited: the same road.
  r.afx = 99999;
  const int orphelin = resultat(env, "COLFIC", r);
  ASSERT_EQ(passe_routage(), 0);
  ASSERT_EQ(passe_routage(), 0);
  EXPECT_EQ(env.q("SELECT S_ETATTRAIT FROM S_COLFIC WHERE S_ID=" + s(orphelin)), "1\n");

  // No database: the pass ends.
  resultat(env, "COLFIC", r);
  ASSERT_EQ(charge_types_activite(), 0);
  sql_Deconnecte();
  EXPECT_EQ(traite_sorties(), -1);
}

// Rows of one table share a transaction without savepoints: a row in the
// middle that fails rolls its batch back, the rows around it are routed
// once in the same pass, and the failing row is tried again at the next
// pass: routed when it now succeeds, closed with an error when it fails
// again, without undoing its neighbours.
TEST(Routage, UneLigneEnEchecNAnnulePasSesVoisines) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  struct Cas {
    const char* nom;
    bool reparee;  // the failing row's format exists at the next pass
  } cas[] = {{"echoue une fois", true}, {"echoue toujours", false}};
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const FluxCollecte fc(env);
    const int clt = fc.clt, fmt = fc.fmt;
    const int suite = env.etape(fc.f, 19, 3, 20);
    Resultat r = fc.collecte();
    const int bon1 = resultat(env, "COLFIC", r);
    // No FORMAT row (below the keys given after it): its tracking row
    // cannot be written.
    const int sans_format = 2000000000 - clt;
    r.for_id = sans_format;
    const int mauvais = resultat(env, "COLFIC", r);
    r.for_id = fmt;
    const int bon2 = resultat(env, "COLFIC", r);
    auto suivis = [&](int sid) {
      return env.n("SELECT COUNT(*) FROM SUIVI WHERE S_ACT_ID=" + s(sid));
    };

    const int points = points_de_reprise(env);
    ASSERT_EQ(charge_types_activite(), 0);
    EXPECT_EQ(traite_sorties(), 2) << env.err();
    EXPECT_EQ(points_de_reprise(env), points);
    EXPECT_EQ(env.q("SELECT S_ID, S_ETATTRAIT, S_NUMERO FROM S_COLFIC ORDER BY S_ID"),
              s(bon1) + "\t1\t200\n" + s(mauvais) + "\t0\t0\n" + s(bon2) + "\t1\t201\n");
    EXPECT_EQ(env.q("SELECT NUM_NUMCOL FROM NUMERO WHERE CLT_ID=" + s(clt)), "202\n");
    EXPECT_EQ(env.q("SELECT E_NUMERO FROM E_SPECIF WHERE AFX_ID=" + s(suite) + " ORDER BY E_ID"),
              "200\n201\n");
    EXPECT_EQ(suivis(bon1), 1);
    EXPECT_EQ(suivis(mauvais), 0);
    EXPECT_EQ(suivis(bon2), 1);
    EXPECT_EQ(env.n("SELECT COUNT(*) FROM SUIVI WHERE SUI_TYPE=5 AND CLT_ID=" + s(clt)), 2);
    EXPECT_NE(env.err().find(texte("Err_NMF_RoutageReporte")), std::string::npos);
    EXPECT_EQ(sorties_laissees(5), 1);

    // The next pass: one row handled, its neighbours untouched.
    if (c.reparee)
      env.q("INSERT INTO FORMAT (FOR_ID, CLT_ID, TDOC_ID, FOR_NORME, FOR_NOM, FOR_VERSION) "
            "SELECT " + s(sans_format) + ", CLT_ID, TDOC_ID, 'N2', 'M2', 'V2' FROM FORMAT "
            "WHERE FOR_ID=" + s(fmt));
    ASSERT_EQ(charge_types_activite(), 0);
    EXPECT_EQ(traite_sorties(), 1) << env.err();
    EXPECT_EQ(env.q("SELECT S_ETATTRAIT, S_NUMERO FROM S_COLFIC WHERE S_ID=" + s(mauvais)),
              c.reparee ? "1\t202\n" : "1\t0\n");
    EXPECT_EQ(env.q("SELECT SUI_TYPE, SUI_ETAT, SUI_ERR FROM SUIVI WHERE S_ACT_ID=" + s(mauvais)),
              c.reparee ? "2\t1\t0\n" : "4\t4\t" + s(ERREUR_ROUTAGE) + "\n");
    EXPECT_EQ(env.q("SELECT E_NUMERO FROM E_SPECIF WHERE AFX_ID=" + s(suite) + " ORDER BY E_ID"),
              c.reparee ? "200\n201\n202\n" : "200\n201\n");
    EXPECT_EQ(suivis(bon1), 1);
    EXPECT_EQ(suivis(bon2), 1);
    ASSERT_EQ(charge_types_activite(), 0);
    EXPECT_EQ(traite_sorties(), 0);
  }
}

// An alert is mailed at once, inside the routing: a row that raises one is
// never routed twice, whatever fails after it in its batch, be its warning
// the engine's or the identification's.
TEST(Routage, UneAlerteNePartQuUneFois) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  hubtest::TestPki pki;
  hubtest::SmtpServer smtp(pki);
  const int clt = env.client();
  env.q("UPDATE VIZIVERO SET NCO_SERVEUR_SMTP='127.0.0.1:" + s(smtp.port()) +
        "', NCO_ADR_MAIL='robot@hub.test', NCO_NOM_MAIL='Orchestrateur', NCO_LOGIN_SMTP='" +
        hubtest::SmtpServer::user() + "', NCO_PWD_SMTP='" + hubtest::SmtpServer::password() +
        "', NCO_TLS_SMTP=0;"
        "INSERT INTO UTILISATEUR (UTR_ID, UTR_NOM, UTR_PRENOM, UTR_MAIL) VALUES "
        "(8, 'Dupont', 'Jean', 'jean.dupont@exemple.fr');"
        "UPDATE TYP_ALERTE SET TAL_DEST_ID=8");
  const int groupe = env.partenaire(clt, "groupe");
  const int dest = env.partenaire(clt, "destinataire");
  const int fmt = format(env, clt, "N", "M", "V");
  for (const char* n : {"EMET", "DEST", "NORME", "MESSAGE", "VERSION"}) sortie(env, 7, n);
  const int f = env.flux(clt, groupe, dest, fmt);
  const int ident = env.etape(f, 7, 2, 10);
  const int trt = env.etape(f, 8, 3, 20);
  env.etape(f, 19, 3, 30);

  struct Cas {
    const char* nom;
    const char* type;
    int afx;
    int resultat;                   // of the row that warns
    std::string colonnes, valeurs;  // outputs of the good row; the warning's lack EMET
  } cas[] = {
      {"avertissement du moteur", "POSTTRAIT", trt, 3, "", ""},
      {"avertissement de l'identification", "PRETRAIT", ident, 1,
       ", S_EMET, S_DEST, S_NORME, S_MESSAGE, S_VERSION",
       ", '#{EXEC}', '#{EXEC}', 'N', 'M', 'V'"},
  };
  size_t mails = 0;
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    Resultat r;
    r.clt = clt;
    r.afx = c.afx;
    r.for_id = fmt;
    r.emet = groupe;
    r.dest = dest;
    r.colonnes = c.colonnes;
    r.valeurs = c.valeurs;
    const int bon = resultat(env, c.type, r);
    r.resultat = c.resultat;
    r.colonnes.clear();
    r.valeurs.clear();
    const int alerte = resultat(env, c.type, r);
    r.resultat = 1;
    r.afx = 99999;  // a step deleted while its result waited: the routing fails
    const int mauvais = resultat(env, c.type, r);

    ASSERT_EQ(passe_routage(), 0) << env.err();
    EXPECT_EQ(env.q("SELECT S_ID, S_ETATTRAIT FROM S_" + std::string(c.type) + " ORDER BY S_ID"),
              s(bon) + "\t1\n" + s(alerte) + "\t1\n" + s(mauvais) + "\t0\n");
    EXPECT_EQ(env.q("SELECT SUI_ETAT FROM SUIVI WHERE SUI_TYPE<5 AND S_ACT_ID IN (" + s(bon) +
                    ", " + s(alerte) + ") AND AFX_ID=" + s(c.afx) + " ORDER BY S_ACT_ID"),
              "1\n3\n");
    EXPECT_EQ(env.n("SELECT COUNT(*) FROM ALERTE WHERE AFX_ID=" + s(c.afx)), 1);
    ++mails;
    ASSERT_TRUE(smtp.wait_messages(mails)) << smtp.log() << env.err();
    EXPECT_EQ(smtp.messages().size(), mails);
    env.q("DELETE FROM S_" + std::string(c.type) + " WHERE S_ID=" + s(mauvais));
  }
}

// More rows than one transaction holds: every row is routed once, in
// several commits.
TEST(Routage, PlusieursLotsDansUnePasse) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  const int clt = env.client();
  const int fmt = format(env, clt, "N", "M", "V");
  const int f = env.flux(clt, 0, 0, fmt);
  Resultat r;
  r.clt = clt;
  r.afx = env.etape(f, 8, 3, 10);
  r.for_id = fmt;
  const int suite = env.etape(f, 19, 3, 20);
  const int n = 2 * 50 + 7;
  std::string valeurs;
  for (int i = 0; i < n; ++i)
    valeurs += std::string(i ? "," : "") + "(" + s(clt) + ", " + s(r.afx) + ", 1, 0, 'l', 1, " +
               s(1000 + i) + ", 9, " + s(fmt) + ", 0)";
  env.q("INSERT INTO S_POSTTRAIT (CLT_ID, AFX_ID, S_RESULT, S_NUMERR, S_LIBELLE, S_TYPNUM, "
        "S_NUMERO, FIC_ID, FOR_ID, S_ETATTRAIT) VALUES " + valeurs);
  const int points = points_de_reprise(env);
  ASSERT_EQ(charge_types_activite(), 0);
  EXPECT_EQ(traite_sorties(), n) << env.err();
  // No statement of its own per row.
  EXPECT_EQ(points_de_reprise(env), points);
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM S_POSTTRAIT WHERE S_ETATTRAIT=1"), n);
  EXPECT_EQ(env.n("SELECT COUNT(DISTINCT E_NUMERO) FROM E_SPECIF WHERE AFX_ID=" + s(suite)), n);
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM SUIVI"), 2 * n);
}

// The tracking rows and marks of a batch go to the server together: every
// row gets its own values, and each routed row its result tracking row
// before the one of its next step. When the server refuses what the batch
// wrote together, the batch is routed again writing row by row: the row
// refused fails alone and its neighbours are routed once.
TEST(Routage, EcrituresDuLotEnsembleEtRefusLigneParLigne) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  const FluxCollecte fc(env);
  const int clt = fc.clt, col = fc.col;
  const int suite = env.etape(fc.f, 19, 3, 20);
  const Resultat r = fc.collecte();
  std::vector<int> lignes;
  for (int i = 0; i < 5; ++i) lignes.push_back(resultat(env, "COLFIC", r));
  const int refusee = lignes[2];
  env.q("ALTER TABLE SUIVI ADD CONSTRAINT suivi_refuse CHECK (S_ACT_ID IS NULL OR S_ACT_ID <> " +
        s(refusee) + ")");

  ASSERT_EQ(charge_types_activite(), 0);
  EXPECT_EQ(traite_sorties(), 4) << env.err();
  EXPECT_NE(env.err().find(texte("Err_NMF_RoutageReporte")), std::string::npos);
  std::string attendu, suivis;
  int numero = 200;
  for (int sid : lignes) {
    if (sid == refusee) {
      attendu += s(sid) + "\t0\t0\t0\t" + s(col) + "\n";
      continue;
    }
    attendu += s(sid) + "\t1\t2\t" + s(numero) + "\t" + s(col) + "\n";
    // Result row of the collection, then the next step's launch (type 5).
    suivis += "2\t" + s(numero) + "\n5\t" + s(numero) + "\n";
    ++numero;
  }
  EXPECT_EQ(env.q("SELECT S_ID, S_ETATTRAIT, S_TYPNUM, S_NUMERO, AFX_ID FROM S_COLFIC ORDER BY S_ID"),
            attendu);
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM S_COLFIC WHERE S_DATETRAIT IS NULL"), 1);
  EXPECT_EQ(env.q("SELECT SUI_TYPE, SUI_NUMERO FROM SUIVI WHERE CLT_ID=" + s(clt) +
                  " ORDER BY SUI_NUMERO, SUI_ID"),
            suivis);
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM SUIVI WHERE S_ACT_ID=" + s(refusee)), 0);
  EXPECT_EQ(env.q("SELECT E_NUMERO FROM E_SPECIF WHERE AFX_ID=" + s(suite) + " ORDER BY E_ID"),
            "200\n201\n202\n203\n");
  EXPECT_EQ(env.q("SELECT NUM_NUMCOL FROM NUMERO WHERE CLT_ID=" + s(clt)), "204\n");

  // Refused again at the next pass: closed with an error, nothing else
  // routed a second time.
  env.q("ALTER TABLE SUIVI DROP CONSTRAINT suivi_refuse");
  env.q("ALTER TABLE SUIVI ADD CONSTRAINT suivi_refuse CHECK (SUI_ETAT <> 1 OR S_ACT_ID IS NULL OR "
        "S_ACT_ID <> " + s(refusee) + ")");
  ASSERT_EQ(charge_types_activite(), 0);
  EXPECT_EQ(traite_sorties(), 1) << env.err();
  env.q("ALTER TABLE SUIVI DROP CONSTRAINT suivi_refuse");
  EXPECT_EQ(env.q("SELECT S_ETATTRAIT FROM S_COLFIC WHERE S_ID=" + s(refusee)), "1\n");
  EXPECT_EQ(env.q("SELECT SUI_TYPE, SUI_ETAT, SUI_ERR FROM SUIVI WHERE S_ACT_ID=" + s(refusee)),
            "4\t4\t" + s(ERREUR_ROUTAGE) + "\n");
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM E_SPECIF WHERE AFX_ID=" + s(suite)), 4);
}

// The states the results of a batch rewrite go with the batch's writes.
// One whose row was deleted behind the orchestrator's back fails that
// sending: the batch is routed again writing each at once, every row is
// routed once, and the number without a state gets none.
TEST(Routage, EtatsDuLotEnsembleEtEtatDisparu) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  const FluxCollecte fc(env);
  const int trt = env.etape(fc.f, 19, 3, 20);
  const int fin = env.etape(fc.f, 19, 3, 30);
  Resultat r = fc.collecte();
  for (int i = 0; i < 3; ++i) resultat(env, "COLFIC", r);
  ASSERT_EQ(passe_routage(), 0) << env.err();
  ASSERT_EQ(env.q("SELECT ETN_NUMERO FROM ETAT_NUM ORDER BY ETN_NUMERO"), "200\n201\n202\n");
  env.q("DELETE FROM ETAT_NUM WHERE ETN_NUMERO=201");

  r.afx = trt;
  r.typnum = 2;
  r.resultat = 1;
  for (int n = 200; n < 203; ++n) {
    r.numero = n;
    r.libelle = "fait " + s(n);
    resultat(env, "SPECIF", r);
  }
  ASSERT_EQ(charge_types_activite(), 0);
  EXPECT_EQ(traite_sorties(), 3) << env.err();
  // Each state rewritten by its result, then by the next step's launch.
  const std::string lance = "En cours : activite 19";
  EXPECT_EQ(env.q("SELECT ETN_NUMERO, ETN_PROGRESS, ETN_LIBEL FROM ETAT_NUM ORDER BY ETN_NUMERO"),
            "200\t1\t" + lance + "\n202\t1\t" + lance + "\n");
  EXPECT_EQ(env.q("SELECT SUI_NUMERO, IFNULL(ETN_ID, 0) > 0 FROM SUIVI WHERE SUI_TYPE=4 AND AFX_ID=" + s(trt) +
                  " ORDER BY SUI_NUMERO"),
            "200\t1\n201\t0\n202\t1\n");
  EXPECT_EQ(env.q("SELECT E_NUMERO FROM E_SPECIF WHERE AFX_ID=" + s(fin) + " ORDER BY E_NUMERO"),
            "200\n201\n202\n");
  EXPECT_EQ(env.n("SELECT COUNT(*) FROM S_SPECIF WHERE S_ETATTRAIT=1"), 3);
}

// Two rows of one number in a batch keep their tracking rows in the order
// they were routed (a replay marks the entries of a number from its own
// on): the result and next launch of the first, then those of the second.
TEST(Routage, LotGardeLOrdreDuSuiviDUnMemeNumero) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  const int clt = env.client();
  const int fmt = format(env, clt, "N", "M", "V");
  const int f = env.flux(clt, 0, 0, fmt);
  const int etape = env.etape(f, 19, 3, 10);
  env.etape(f, 19, 3, 20);
  env.q("INSERT INTO SUIVI (CLT_ID) VALUES (" + s(clt) + ")");
  Resultat r;
  r.clt = clt;
  r.afx = etape;
  r.for_id = fmt;
  const int a = resultat(env, "SPECIF", r);
  const int b = resultat(env, "SPECIF", r);
  r.numero = 501;
  const int c = resultat(env, "SPECIF", r);

  ASSERT_EQ(charge_types_activite(), 0);
  EXPECT_EQ(traite_sorties(), 3) << env.err();
  EXPECT_EQ(env.q("SELECT SUI_TYPE, S_ACT_ID, E_ACT_ID > 0 FROM SUIVI WHERE SUI_NUMERO=500 ORDER BY SUI_ID"),
            "4\t" + s(a) + "\t0\n5\t0\t1\n4\t" + s(b) + "\t0\n5\t0\t1\n");
  EXPECT_EQ(env.q("SELECT SUI_TYPE, S_ACT_ID FROM SUIVI WHERE SUI_NUMERO=501 ORDER BY SUI_ID"),
            "4\t" + s(c) + "\n5\t0\n");
}

// A flux that ends with its stored files to release deletes them only once
// the routing that ends it is committed: a batch rolled back for a failing
// row, or one that never commits, leaves on disk the files its rows still
// name.
TEST(Routage, FinDeFluxSupprimeSesFichiersApresValidation) {
  EnvRoutage t;
  EnvOrch& env = t.env;
  const int clt = env.client();
  const int fmt = format(env, clt, "N", "M", "V");
  const int f = env.flux(clt, 0, 0, fmt, ", FLX_SUPPR_FIC=1");
  const int emi = env.etape(f, 6, 5, 10);
  const fs::path stock = env.dir() / "stock";
  fs::create_directory(stock / "20240612");
  fixe_mode_stockage(2);
  fixe_rep_stockage(stock.string());

  // Document n under way with its stored file, and the sending result that
  // ends its flux. A format without FORMAT row makes the row fail on its
  // tracking row, after the release.
  struct Doc {
    int sid, etn;
    fs::path fichier;
  };
  int n = 100;
  auto document = [&](int for_id) {
    ++n;
    const std::string nom = "20240612/f" + s(n);
    hubtest::write_file(stock / nom, "x");
    env.q("INSERT INTO FICHIER (CLT_ID, FIC_NOM) VALUES (" + s(clt) + ", '" + nom + "')");
    const int fic = env.dernier("FICHIER", "FIC_ID");
    env.q("INSERT INTO ETAT_NUM (CLT_ID, ETN_TYPNUM, ETN_NUMERO, ETN_PROGRESS, ETN_ETAT) "
          "VALUES (" + s(clt) + ", 1, " + s(n) + ", 1, 1)");
    const int etn = env.dernier("ETAT_NUM", "ETN_ID");
    env.q("INSERT INTO SUIVI (CLT_ID, ETN_ID, FIC_ID) VALUES (" + s(clt) + ", " + s(etn) + ", " +
          s(fic) + ")");
    Resultat r;
    r.clt = clt;
    r.afx = emi;
    r.typnum = 1;
    r.numero = n;
    r.fic = fic;
    r.for_id = for_id;
    return Doc{resultat(env, "PRESFIC", r), etn, stock / nom};
  };
  // Row marked, document finished, file on disk.
  auto etat = [&](const Doc& d) {
    return env.q("SELECT S_ETATTRAIT FROM S_PRESFIC WHERE S_ID=" + s(d.sid)) +
           env.q("SELECT ETN_PROGRESS FROM ETAT_NUM WHERE ETN_ID=" + s(d.etn)) +
           (fs::exists(d.fichier) ? "present" : "supprime");
  };
  const std::string fini = "1\n2\nsupprime", en_attente = "0\n1\npresent";

  // One batch: the failing row in the middle is undone with its release,
  // its neighbours, routed again, end their flux and lose their files.
  const Doc a = document(fmt), b = document(9999), c = document(fmt);
  ASSERT_EQ(charge_types_activite(), 0);
  EXPECT_EQ(traite_sorties(), 2) << env.err();
  EXPECT_EQ(etat(a), fini);
  EXPECT_EQ(etat(b), en_attente);
  EXPECT_EQ(etat(c), fini);

  // A row routed alone: the same around its own transaction.
  auto seule = [&](const Doc& d) {
    ReqSql r("test");
    if (ouvre_sorties(6, r) != 0) return -2;
    while (r.exec() == 0)
      if (lit_sortie(r) == 0 && sortie_courante().s_id == d.sid) return traite_sortie(6, 5);
    return -2;
  };
  const Doc d = document(fmt), e = document(9999);
  EXPECT_EQ(seule(e), -1);
  EXPECT_EQ(etat(e), en_attente);
  EXPECT_EQ(seule(d), 0) << env.err();
  EXPECT_EQ(etat(d), fini);

  // A batch that never commits: the next row's tracking row kills the
  // connection after the one before it released its file. (b, failing
  // again, is closed with an error first: closing releases nothing.)
  const Doc g = document(fmt), k = document(fmt);
  env.q("CREATE TRIGGER coupe_suivi BEFORE INSERT ON SUIVI FOR EACH ROW IF NEW.S_ACT_ID = " +
        s(k.sid) + " THEN KILL CONNECTION_ID(); END IF");
  ASSERT_EQ(charge_types_activite(), 0);
  EXPECT_EQ(traite_sorties(), -1);
  env.q("DROP TRIGGER coupe_suivi");
  EXPECT_EQ(etat(b), "1\n1\npresent");
  EXPECT_EQ(etat(e), en_attente);
  EXPECT_EQ(etat(g), en_attente);
  EXPECT_EQ(etat(k), en_attente);
}
