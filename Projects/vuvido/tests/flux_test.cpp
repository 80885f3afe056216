// Flux start and step selection.
#include <gtest/gtest.h>

#include <string>

#include "flux.h"
#include "vuvido_env.h"

using namespace vuvidotest;

// A multi of -2 gives 0 whatever the rest: {-2, 3, 2} gives 0. With the other values tried, a
// nonzero afx wins and act is the fallback: {0, 3, 2} gives 3, {0, 0, 2} gives 2.
TEST(Flux, MoteurDeLOrdreDeTravail) {
  struct Cas {
    int multi, afx, act, attendu;
  } cas[] = {{-2, 3, 2, 0}, {0, 0, 2, 2}, {0, 3, 2, 3}, {1, 0, 0, 0}, {-1, 4, 2, 4}};
  for (const Cas& c : cas) EXPECT_EQ(numproc_entree(c.multi, c.afx, c.act), c.attendu);
}

TEST(Flux, EtapeSuivanteEtEtapeDeSecours) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const int f = env.flux(clt, 0, 0, 0, ", FLX_MULTIMOTEURS=-2");
  const int e10 = env.etape(f, 5, 1, 10, 2);
  env.etape(f, 7, 3, 20, 2, ", AFX_ACTIF=0");
  const int e30 = env.etape(f, 29, 5, 30, 2, ", AFX_BACKUP_FROM=" + std::to_string(e10));
  const int e40 = env.etape(f, 29, 5, 40, 2, ", AFX_NUMPROC=3");
  // A backup of step 40 numbered below it is never chosen.
  env.etape(f, 29, 5, 35, 2, ", AFX_BACKUP_FROM=" + std::to_string(e40));

  ChoixActivite c;
  // From step 10, step 20 is skipped as inactive, and 30 and 35 because a backup step is not part
  // of the normal sequence, which leaves 40.
  ASSERT_EQ(activite_suivante(clt, f, 10, c), 0);
  EXPECT_EQ(c.afx_id, e40);
  EXPECT_EQ(c.tac_num, 29);
  EXPECT_EQ(c.e_numproc, 0);  // shared flux
  EXPECT_EQ(c.act_libel, "activite 29");
  ASSERT_EQ(activite_secours(clt, f, 10, e10, c), 0);
  EXPECT_EQ(c.afx_id, e30);
  // The only backup of step 40 is numbered 35, behind the current position, so the result is 1:
  // nothing found, which is not an error.
  EXPECT_EQ(activite_secours(clt, f, 40, e40, c), 1);
  EXPECT_EQ(activite_suivante(clt, f, 40, c), 1);

  // Once the flux is no longer shared, the engine number comes from the step: 3 from AFX_NUMPROC
  // on step 40, while step 30 sets none and falls back to the 2 given to etape.
  env.q("UPDATE FLUX SET FLX_MULTIMOTEURS=0 WHERE FLX_ID=" + std::to_string(f));
  ASSERT_EQ(activite_suivante(clt, f, 10, c), 0);
  EXPECT_EQ(c.e_numproc, 3);
  ASSERT_EQ(activite_secours(clt, f, 10, e10, c), 0);
  EXPECT_EQ(c.e_numproc, 2);

  // Flux unknown: an identification step of an active flux of the customer.
  const int g = env.flux(clt);
  const int ident = env.etape(g, 11, 2, 10, 4);
  ASSERT_EQ(activite_suivante(clt, 0, 0, c), 0);
  EXPECT_EQ(c.afx_id, ident);
  EXPECT_EQ(c.e_numproc, 4);
  // The search stays within one customer: the identification step just found is not offered to
  // another.
  EXPECT_EQ(activite_suivante(clt + 1, 0, 0, c), 1);

  // An inactive flux has no next step.
  env.q("UPDATE FLUX SET FLX_ACTIF=2 WHERE FLX_ID=" + std::to_string(f));
  EXPECT_EQ(activite_suivante(clt, f, 10, c), 1);

  int32_t flx = 0, trace = 0, test = 0, sens = 0, pres = 0, num = 0, suivi = 0;
  env.q("UPDATE FLUX SET FLX_TRACE=1, FLX_TEST=1, FLX_SENS=2, FLX_PRESENTATION=3, FLX_SUPPR_FIC=1 "
        "WHERE FLX_ID=" + std::to_string(f));
  // Reading a step's details does not depend on FLX_ACTIF, still 2 here.
  ASSERT_EQ(detail_activite_flux(e30, &flx, &trace, &test, &sens, &pres, &num, &suivi), 0);
  EXPECT_EQ(flx, f);
  EXPECT_EQ(trace + test + sens + pres, 7);
  EXPECT_EQ(num, 30);
  EXPECT_EQ(detail_activite_flux(99999, &flx, &trace, &test, &sens, &pres, &num, &suivi), -1);
  EXPECT_NE(env.err().find("detail_activite_flux"), std::string::npos);
  int32_t suppr = -1;
  ASSERT_EQ(lit_suppr_fic_flux(clt, f, &suppr), 0);
  EXPECT_EQ(suppr, 1);
  // Unlike detail_activite_flux, an unknown flux is no failure here: the call succeeds and
  // overwrites the 1 left by the previous read with 0.
  ASSERT_EQ(lit_suppr_fic_flux(clt, 99999, &suppr), 0);
  EXPECT_EQ(suppr, 0);
}

TEST(Flux, LancementDUnFluxInactifOuDeCollecteIdentifieePlusTard) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const int emet = env.partenaire(clt, "E");
  // The flux gets a real format, so the FOR_ID of 0 expected at the end comes from the launch and
  // not from the setup.
  env.q("INSERT INTO FORMAT (CLT_ID, TDOC_ID) VALUES (1, 4)");
  const int fmt = env.dernier("FORMAT", "FOR_ID");
  const int f = env.flux(clt, emet, 0, fmt, ", FLX_ACTIF=2");
  const int a = env.etape(f, 5, 1, 10);
  // A refused launch returns 1 and must leave no row behind, neither work for an engine nor
  // tracking.
  EXPECT_EQ(lance_flux(clt, f, a, 5), 1);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC"), "0\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM SUIVI"), "0\n");

  // Collected files identified later: no flux and no format yet.
  env.q("UPDATE FLUX SET FLX_ACTIF=1, FLX_COLLECTE=1 WHERE FLX_ID=" + std::to_string(f));
  ASSERT_EQ(lance_flux(clt, f, a, 5), 0) << env.err();
  // The sender is kept although the format is dropped.
  EXPECT_EQ(env.q("SELECT FOR_ID, PAR_EMET_ID FROM E_COLFIC"), "0\t" + std::to_string(emet) + "\n");
  EXPECT_EQ(env.q("SELECT FLX_ID, FOR_ID, TDOC_ID, SUI_TYP_NUM FROM SUIVI"), "0\t0\t0\t2\n");
}
