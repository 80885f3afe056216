// Internal depositor and collector against the private MariaDB server; the
// claim of a deposit by two engines runs in two processes.
#include "interne.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repertoires_env.h"

using reptest::EnvRep;
using reptest::lit;
using reptest::texte;

namespace {

class Interne : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.demarre()) << env.err(); }

  // A partner of customer 1 (active unless told), child of group grp, with
  // an identifier when given; returns its PAR_ID.
  int partenaire(const std::string& ident, int grp = 0, int etat = 1) {
    env.q("INSERT INTO PART (CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID) VALUES (1, 'p', " + std::to_string(etat) +
          ", " + (grp ? std::to_string(grp) : "NULL") + ")");
    const int id = std::stoi(env.q("SELECT MAX(PAR_ID) FROM PART"));
    if (!ident.empty())
      env.q("INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL) VALUES (" + std::to_string(id) + ", 1, " +
            lit(ident) + ")");
    return id;
  }

  int depint(const std::vector<std::string>& dest, const std::vector<std::string>& don_app = {},
             int fic_id = 0) {
    reptest::Valeurs v = {{"FOR_ID", "5"}, {"PAR_EMET_ID", "77"}, {"E_TYPNUM", "2"}, {"E_NUMERO", "31"}};
    for (size_t i = 0; i < dest.size(); ++i) v.push_back({"E_DEST_" + std::to_string(i + 1), lit(dest[i])});
    for (size_t i = 0; i < don_app.size(); ++i)
      v.push_back({"E_DON_APP_" + std::to_string(i + 1), lit(don_app[i])});
    return env.entree("E_DEPINT", v, fic_id, 4);
  }

  int depot(int emet, int dest, int fic_id, int for_id = 5, int etat = 0, int clt = 1,
            const std::string& don_app_2 = "") {
    env.q("INSERT INTO INTERNE (CLT_ID, FOR_ID, PAR_EMET_ID, PAR_DEST_ID, FIC_ID, DON_APP_2, ETATTRAIT)"
          " VALUES (" + std::to_string(clt) + ", " + std::to_string(for_id) + ", " + std::to_string(emet) +
          ", " + std::to_string(dest) + ", " + std::to_string(fic_id) + ", " +
          (don_app_2.empty() ? "NULL" : lit(don_app_2)) + ", " + std::to_string(etat) + ")");
    return std::stoi(env.q("SELECT MAX(INT_ID) FROM INTERNE"));
  }

  EnvRep env;
};

using InterneBases = reptest::SurChaqueBase<Interne>;
INSTANTIATE_TEST_SUITE_P(Bases, InterneBases, ::testing::ValuesIn(hubtest::kGenresBaseExecutes),
                         [](const auto& i) { return hubtest::nom_genre(i); });

TEST_F(Interne, DepotParIdentifiants) {
  const int a = partenaire("ID-A");
  const int b = partenaire("ID-B");
  partenaire("ID-INACTIF", 0, 0);
  const std::string id50(50, 'x'), id51(51, 'y');
  const int long50 = partenaire(id50);
  partenaire(id51);
  const int fic = env.stocke("contenu");
  const std::string long_app(300, 'D');

  const struct {
    std::vector<std::string> dest;
    const char* result;
    const char* numerr;
    std::string libelle;
    std::vector<int> recus;  // receivers of the INTERNE rows, in order
    const char* s_dest;      // S_DEST_1..5, NULL written as such
  } cas[] = {
      {{"ID-A", "", "ID-B"}, "1", "0", texte("Msg_Trt_Depot"), {a, b}, "ID-A|NULL|ID-B|NULL|NULL"},
      {{"", "", "ID-B"}, "1", "0", texte("Msg_Trt_Depot"), {b}, "NULL|NULL|ID-B|NULL|NULL"},
      {{"ID-A", "INCONNU"}, "4", "72002", formate_texte(texte("Err_Trt_Destinataire"), {"INCONNU"}), {},
       "ID-A|INCONNU|NULL|NULL|NULL"},
      {{"ID-INACTIF"}, "4", "72002", formate_texte(texte("Err_Trt_Destinataire"), {"ID-INACTIF"}), {},
       "ID-INACTIF|NULL|NULL|NULL|NULL"},
      {{"", "", "", "", ""}, "4", "72001", texte("Err_Trt_NoDestinataireTraite"), {}, "NULL|NULL|NULL|NULL|NULL"},
      {{id50}, "1", "0", texte("Msg_Trt_Depot"), {long50}, ""},
      // Longer than the field: names no partner, even one that has it.
      {{id51}, "4", "72002", formate_texte(texte("Err_Trt_Destinataire"), {id51}), {}, ""},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.dest[0] + "/" + c.numerr);
    env.q("DELETE FROM INTERNE");
    const int e = depint(c.dest, {long_app, "", "", "D4"}, fic);
    ASSERT_EQ(entree_DEPINT(env.num()), 1) << env.err();
    const auto s = env.ligne(
        "SELECT S_RESULT, S_NUMERR, S_LIBELLE, FIC_ID, CONCAT_WS('|', IFNULL(S_DEST_1,'NULL'),"
        " IFNULL(S_DEST_2,'NULL'), IFNULL(S_DEST_3,'NULL'), IFNULL(S_DEST_4,'NULL'), IFNULL(S_DEST_5,'NULL')),"
        " S_DON_APP_1, IFNULL(S_DON_APP_2,'NULL'), S_DON_APP_4 FROM S_DEPINT WHERE E_ID = " + std::to_string(e));
    ASSERT_EQ(s.size(), 8u);
    EXPECT_EQ(s[0], c.result);
    EXPECT_EQ(s[1], c.numerr);
    EXPECT_EQ(s[2], c.libelle);
    EXPECT_EQ(s[3], std::to_string(fic));
    if (*c.s_dest) {
      EXPECT_EQ(s[4], c.s_dest);
    }
    EXPECT_EQ(s[5], std::string(255, 'D'));
    EXPECT_EQ(s[6], "NULL");
    EXPECT_EQ(s[7], "D4");
    EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_DEPINT WHERE E_ID = " + std::to_string(e)), "1\n");

    const auto rows = env.lignes(
        "SELECT PAR_DEST_ID, CLT_ID, AFX_ID, E_ID, FIC_ID, FOR_ID, PAR_EMET_ID, TYPNUM, NUMERO, ETATTRAIT,"
        " DATETRAIT IS NOT NULL, LENGTH(DON_APP_1), IFNULL(DON_APP_2, 'NULL'), DON_APP_4 FROM INTERNE ORDER BY INT_ID");
    ASSERT_EQ(rows.size(), c.recus.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::vector<std::string> attendu = {std::to_string(c.recus[i]), "1", "4", std::to_string(e),
                                                std::to_string(fic), "5", "77", "2", "31", "0", "1", "255",
                                                "NULL", "D4"};
      EXPECT_EQ(rows[i], attendu);
    }
  }
}

TEST_P(InterneBases, CollecteParGroupes) {
  const int g1 = partenaire("");
  const int g2 = partenaire("", g1);
  const int p = partenaire("", g2);  // two levels under g1
  const int autre = partenaire("");
  const int r = partenaire("");
  std::vector<int> pris;
  for (int i = 0; i < 3; ++i) pris.push_back(depot(p, r, 100 + i, 5, 0, 1, "A" + std::to_string(i)));
  const int deja = depot(p, r, 200, 5, 1);
  const int hors_groupe = depot(autre, r, 201);
  const int autre_format = depot(p, r, 202, 6);
  const int autre_client = depot(p, r, 203, 5, 0, 2);

  const int e = env.entree("E_COLINT", {{"FOR_ID", "5"}, {"PAR_EMET_ID", std::to_string(g1)},
                                        {"PAR_DEST_ID", std::to_string(r)}, {"E_TYPNUM", "2"}, {"E_NUMERO", "9"}});
  ASSERT_EQ(entree_COLINT(env.num()), 1) << env.err();
  const auto rows = env.lignes(
      "SELECT FIC_ID, S_RESULT, S_NUMERR, S_LIBELLE, PAR_EMET_ID, PAR_DEST_ID, FOR_ID, S_TYPNUM, S_NUMERO,"
      " S_NUMPROC, S_ETATTRAIT, S_DON_APP_2, E_ID FROM S_COLINT ORDER BY S_ID");
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rows[i], (std::vector<std::string>{std::to_string(100 + i), "1", "0", texte("Msg_Trt_Collecte"),
                                                 std::to_string(g1), std::to_string(r), "5", "2", "9",
                                                 std::to_string(env.num()), "0", "A" + std::to_string(i),
                                                 std::to_string(e)}));
  for (int id : pris)
    EXPECT_EQ(env.q("SELECT ETATTRAIT, DATETRAIT IS NOT NULL FROM INTERNE WHERE INT_ID = " + std::to_string(id)),
              "1\t1\n");
  for (int id : {hors_groupe, autre_format, autre_client})
    EXPECT_EQ(env.q("SELECT ETATTRAIT FROM INTERNE WHERE INT_ID = " + std::to_string(id)), "0\n");
  EXPECT_EQ(env.q("SELECT ETATTRAIT, DATETRAIT FROM INTERNE WHERE INT_ID = " + std::to_string(deja)), "1\tNULL\n");
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_COLINT WHERE E_ID = " + std::to_string(e)), "1\n");

  // Nothing left for it; and a row without sender takes nothing at all.
  const int fic = env.stocke("x");
  const int vide = env.entree("E_COLINT", {{"FOR_ID", "5"}, {"PAR_EMET_ID", std::to_string(g1)},
                                           {"PAR_DEST_ID", std::to_string(r)}}, fic);
  const int sans_emetteur = env.entree("E_COLINT", {{"FOR_ID", "5"}, {"PAR_DEST_ID", std::to_string(r)}});
  depot(0, r, 300);
  ASSERT_EQ(entree_COLINT(env.num()), 2) << env.err();
  EXPECT_EQ(env.ligne("SELECT S_RESULT, S_NUMERR, S_LIBELLE, FIC_ID, PAR_EMET_ID, PAR_DEST_ID FROM S_COLINT"
                      " WHERE E_ID = " + std::to_string(vide)),
            (std::vector<std::string>{"2", "0", texte("Err_Trt_NoData"), std::to_string(fic), std::to_string(g1),
                                      std::to_string(r)}));
  EXPECT_EQ(env.q("SELECT S_RESULT, PAR_EMET_ID FROM S_COLINT WHERE E_ID = " + std::to_string(sans_emetteur)),
            "2\t0\n");
}

// Two engines collect for the same partners at the same moment: every
// deposit is collected once, by one of them.
TEST_P(InterneBases, UnDepotCollecteParUnSeulMoteur) {
  const int p = partenaire("");
  const int r = partenaire("");
  constexpr int N = 150;
  std::string valeurs;
  for (int i = 0; i < N; ++i)
    valeurs += std::string(i ? "," : "") + "(1, 5, " + std::to_string(p) + ", " + std::to_string(r) + ", " +
               std::to_string(1000 + i) + ", 0)";
  env.q("INSERT INTO INTERNE (CLT_ID, FOR_ID, PAR_EMET_ID, PAR_DEST_ID, FIC_ID, ETATTRAIT) VALUES " + valeurs);
  for (int num : {1, 2})
    env.entree("E_COLINT", {{"FOR_ID", "5"}, {"PAR_EMET_ID", std::to_string(p)}, {"PAR_DEST_ID", std::to_string(r)}},
               0, 1, num);
  env.arrete();  // the parent holds no connection while the engines run
  const auto codes = reptest::en_parallele(
      2, [&](int i) { return env.demarre(i + 1) && passe_au_genre() == 0 ? 0 : 10; },
      [&](int i) { return entree_COLINT(i + 1) == 1 ? 0 : 20; });
  EXPECT_EQ(codes, (std::vector<int>{0, 0})) << env.err(1) << env.err(2);
  EXPECT_EQ(env.q("SELECT COUNT(*), COUNT(DISTINCT FIC_ID) FROM S_COLINT WHERE S_RESULT = 1"),
            std::to_string(N) + "\t" + std::to_string(N) + "\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM INTERNE WHERE ETATTRAIT = 1"), std::to_string(N) + "\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLINT WHERE E_ETATTRAIT = 1"), "2\n");
}

}  // namespace
