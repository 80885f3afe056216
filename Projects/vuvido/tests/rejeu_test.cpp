// Replays of tracking entries against the private MariaDB server: a work
// order run again with what it supersedes marked, and the requests that
// are refused but marked handled.
#include <gtest/gtest.h>

#include <string>

#include "rejeu.h"
#include "vuvido_env.h"

using namespace vuvidotest;

namespace {

constexpr int SPECIF = 19;

struct Scene {
  EnvOrch env;
  int clt = 0, afx = 0, e_id = 0, s_id = 0, entree = 0;

  Scene() {
    env.connecte();
    clt = env.client();
    int flx = env.flux(clt);
    afx = env.etape(flx, SPECIF, 0, 1);
    const std::string c = std::to_string(clt), a = std::to_string(afx);
    env.q("INSERT INTO E_SPECIF (CLT_ID, AFX_ID, E_TYPNUM, E_NUMERO, E_ETATTRAIT, S_ID) VALUES (" + c +
          ", " + a + ", 1, 100, 1, 0)");
    e_id = env.dernier("E_SPECIF", "E_ID");
    env.q("INSERT INTO S_SPECIF (CLT_ID, AFX_ID, E_ID, S_ETATTRAIT, S_TYPNUM, S_NUMERO) VALUES (" + c +
          ", " + a + ", " + std::to_string(e_id) + ", 1, 2, 200)");
    s_id = env.dernier("S_SPECIF", "S_ID");
    // The work order's entry of document 100, a later entry of the same run,
    // the presentation 300 that holds only that document, its state
    // finished.
    entree = suivi(afx, 1, 100, 5, "lancement", e_id, 0);
    suivi(afx, 1, 100, 4, "resultat", 0, 0);
    suivi(afx, 3, 300, 4, "presentation", 0, 0);
    env.q("INSERT INTO NUM_DOC_PRE (CLT_ID, NDP_NUMDOC, NDP_NUMPRE) VALUES (" + c + ", 100, 300);"
          "INSERT INTO ETAT_NUM (CLT_ID, ETN_TYPNUM, ETN_NUMERO, ETN_PROGRESS, ETN_ETAT) VALUES (" + c +
          ", 1, 100, 2, 1)");
  }
  int suivi(int afx_id, int typ, int num, int type, const std::string& libel, int e, int s) {
    env.q("INSERT INTO SUIVI (CLT_ID, AFX_ID, SUI_TYP_NUM, SUI_NUMERO, SUI_TYPE, SUI_ETAT, E_ACT_ID, "
          "S_ACT_ID, SUI_LIBEL) VALUES (" + std::to_string(clt) + ", " + std::to_string(afx_id) + ", " +
          std::to_string(typ) + ", " + std::to_string(num) + ", " + std::to_string(type) + ", 2, " +
          std::to_string(e) + ", " + std::to_string(s) + ", '" + libel + "')");
    return env.dernier("SUIVI", "SUI_ID");
  }
  // A request dated `decalage` seconds from now.
  int demande(int sui_id, int decalage = -60) {
    env.q("INSERT INTO REJEU (CLT_ID, SUI_ID, REJ_ETAT, REJ_DATE) VALUES (" + std::to_string(clt) + ", " +
          std::to_string(sui_id) + ", 0, NOW() + INTERVAL " + std::to_string(decalage) + " SECOND)");
    return env.dernier("REJEU", "REJ_ID");
  }
};

TEST(Rejeu, OrdreDeTravailRejoueAvecCeQuIlRemplace) {
  Scene s;
  const int due = s.demande(s.entree);
  const int doublon = s.demande(s.entree, -30);
  const int future = s.demande(s.entree, 86400);
  ASSERT_EQ(traite_rejeux(), 1) << s.env.err();

  // The work order is pending again and a new entry records the relaunch.
  EXPECT_EQ(s.env.q("SELECT E_ETATTRAIT FROM E_SPECIF"), "0\n");
  EXPECT_EQ(s.env.q("SELECT SUI_TYPE, SUI_ETAT, SUI_REJOUE, E_ACT_ID, S_ACT_ID, SUI_TYP_NUM, SUI_NUMERO "
                    "FROM SUIVI WHERE SUI_LIBEL='Re:lancement'"),
            "5\t1\t0\t" + std::to_string(s.e_id) + "\t0\t1\t100\n");
  // The entry, the later entry of its run and the presentation left with
  // no document are marked; the numbering state is in progress again.
  EXPECT_EQ(s.env.q("SELECT SUI_LIBEL, SUI_REJOUE FROM SUIVI WHERE SUI_LIBEL<>'Re:lancement' ORDER BY SUI_ID"),
            "lancement\t1\nresultat\t1\npresentation\t1\n");
  EXPECT_EQ(s.env.q("SELECT NDP_REJOUE FROM NUM_DOC_PRE"), "1\n");
  EXPECT_EQ(s.env.q("SELECT ETN_PROGRESS FROM ETAT_NUM WHERE ETN_NUMERO=100"), "1\n");
  // The second request names an entry already replayed: refused, handled.
  EXPECT_EQ(s.env.q("SELECT REJ_ID, REJ_ETAT, REJ_DATE_TRAIT IS NOT NULL FROM REJEU ORDER BY REJ_ID"),
            std::to_string(due) + "\t1\t1\n" + std::to_string(doublon) + "\t1\t1\n" +
                std::to_string(future) + "\t0\t0\n");
  EXPECT_NE(s.env.err().find(texte("Err_NMF_NoEnreg")), std::string::npos);
  // Nothing more is due.
  EXPECT_EQ(traite_rejeux(), 0);
}

TEST(Rejeu, DemandesRefuseesMaisTraitees) {
  struct Cas {
    const char* nom;
    void (*prepare)(Scene&, int& sui_id);
    const char* cle;
  };
  const Cas cas[] = {
      {"ligne purgee", [](Scene& s, int& sui) { s.env.q("DELETE FROM E_SPECIF"); sui = s.entree; },
       "Err_NMF_DocAncien"},
      {"etape supprimee",
       [](Scene& s, int& sui) { s.env.q("DELETE FROM ACTFLUX"); sui = s.entree; }, "Err_NMF_NoActiviteRejeu"},
      {"collection de 1001 documents",
       [](Scene& s, int& sui) {
         std::string v;
         for (int d = 1; d <= NB_MAX_DOCUMENTS_REJEU + 1; ++d)
           v += (d > 1 ? "," : "") + std::string("(") + std::to_string(s.clt) + "," + std::to_string(1000 + d) +
                ",200)";
         s.env.q("INSERT INTO NUM_DOC_COL (CLT_ID, NDC_NUMDOC, NDC_NUMCOL) VALUES " + v);
         sui = s.suivi(s.afx, 2, 200, 2, "collecte", 0, s.s_id);
       },
       "Err_NMF_TropDoc"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    Scene s;
    int sui = 0;
    c.prepare(s, sui);
    const std::string avant = s.env.q("SELECT SUI_ID, SUI_REJOUE FROM SUIVI ORDER BY SUI_ID");
    s.demande(sui);
    EXPECT_EQ(traite_rejeux(), 1) << s.env.err();
    EXPECT_EQ(s.env.q("SELECT REJ_ETAT FROM REJEU"), "1\n");
    EXPECT_EQ(s.env.q("SELECT SUI_ID, SUI_REJOUE FROM SUIVI ORDER BY SUI_ID"), avant);
    EXPECT_EQ(s.env.q("SELECT S_ETATTRAIT FROM S_SPECIF"), "1\n");
    EXPECT_NE(s.env.err().find(texte(c.cle)), std::string::npos) << s.env.err();
    remet_a_zero();
  }
}

TEST(Rejeu, ResultatDeCollecteRouteDeNouveau) {
  Scene s;
  // Collection 200 of two documents, one of which is in presentation 300.
  const std::string c = std::to_string(s.clt);
  s.env.q("INSERT INTO NUM_DOC_COL (CLT_ID, NDC_NUMDOC, NDC_NUMCOL) VALUES (" + c + ", 100, 200), (" + c +
          ", 101, 200);"
          "INSERT INTO ETAT_NUM (CLT_ID, ETN_TYPNUM, ETN_NUMERO, ETN_PROGRESS, ETN_ETAT) VALUES (" + c +
          ", 2, 200, 2, 1)");
  s.suivi(s.afx, 1, 101, 4, "doc101", 0, 0);
  const int col = s.suivi(s.afx, 2, 200, 2, "collecte", 0, s.s_id);
  s.demande(col);
  ASSERT_EQ(traite_rejeux(), 1) << s.env.err();
  // The result row is unhandled again: the orchestrator routes it anew.
  EXPECT_EQ(s.env.q("SELECT S_ETATTRAIT FROM S_SPECIF"), "0\n");
  EXPECT_EQ(s.env.q("SELECT COUNT(*) FROM SUIVI WHERE SUI_LIBEL LIKE 'Re:%'"), "0\n");
  EXPECT_EQ(s.env.q("SELECT SUI_LIBEL, SUI_REJOUE FROM SUIVI WHERE SUI_TYP_NUM IN (1,2,3) ORDER BY SUI_ID"),
            "lancement\t1\nresultat\t1\npresentation\t1\ndoc101\t1\ncollecte\t1\n");
  EXPECT_EQ(s.env.q("SELECT DISTINCT NDC_REJOUE FROM NUM_DOC_COL"), "1\n");
}

}  // namespace
