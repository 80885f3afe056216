// Activity-type table.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vuvido_env.h"

using namespace vuvidotest;

TEST(TypesActivite, ChargementRolesEtParcours) {
  EnvOrch env;
  env.connecte();
  env.q("INSERT INTO TYPE_ACT (TAC_NUM, TAC_ROLE, TAC_FLAG) VALUES (5, 1, 0), (17, 3, 2), "
        "(29, 5, 1), (30, 5, 0);"
        "INSERT INTO ACTIVITE (TAC_NUM, ACT_NUMPROC) VALUES (5, 1), (5, 2), (17, 1), (29, 3), "
        "(30, 0), (30, -1)");
  // Nothing loaded yet: the walk wraps at once.
  int boucle = 0;
  EXPECT_EQ(type_activite_suivant(&boucle), 0);
  EXPECT_EQ(boucle, 1);
  ASSERT_EQ(charge_types_activite(), 0);
  EXPECT_EQ(nb_types_activite(), 3);  // 5 once; 30 has no engine
  EXPECT_EQ(role_type_activite(5), 1);
  EXPECT_EQ(role_type_activite(29), 5);
  EXPECT_EQ(flag_type_activite(17), 2);
  EXPECT_EQ(role_type_activite(30), -1);
  EXPECT_EQ(flag_type_activite(30), -1);
  EXPECT_EQ(role_type_activite(0), -1);
  std::set<int> vus;
  for (int i = 0; i < 3; ++i) {
    vus.insert(type_activite_suivant(&boucle));
    EXPECT_EQ(boucle, i == 2 ? 1 : 0);
  }
  EXPECT_EQ(vus, (std::set<int>{5, 17, 29}));
  // Round robin: the next walk starts again at the first entry.
  const int premier = type_activite_suivant(&boucle);
  EXPECT_EQ(boucle, 0);
  ASSERT_EQ(charge_types_activite(), 0);
  EXPECT_EQ(type_activite_suivant(&boucle), premier);

  // No activity with an engine: an empty table.
  env.q("UPDATE ACTIVITE SET ACT_NUMPROC=0");
  ASSERT_EQ(charge_types_activite(), 0);
  EXPECT_EQ(nb_types_activite(), 0);
  EXPECT_EQ(type_activite_suivant(&boucle), 0);
  EXPECT_EQ(boucle, 1);
}

TEST(TypesActivite, AuPlus127Types) {
  EnvOrch env;
  env.connecte();
  std::string types, activites;
  for (int i = 1; i <= 130; ++i) {
    types += (i > 1 ? "," : "") + ("(" + std::to_string(i) + ", 1)");
    activites += (i > 1 ? "," : "") + ("(" + std::to_string(i) + ", 1)");
  }
  env.q("INSERT INTO TYPE_ACT (TAC_NUM, TAC_ROLE) VALUES " + types +
        "; INSERT INTO ACTIVITE (TAC_NUM, ACT_NUMPROC) VALUES " + activites);
  ASSERT_EQ(charge_types_activite(), 0);
  EXPECT_EQ(nb_types_activite(), NB_ENTREES_TYPES_ACTIVITE - 1);
  int boucle = 0, n = 0;
  do {
    type_activite_suivant(&boucle);
    ++n;
  } while (!boucle && n < 1000);
  EXPECT_EQ(n, 127);
}
