#include <gtest/gtest.h>

#include <string>

#include "activites.h"

TEST(Activites, NomsEtTables) {
  struct Cas {
    int tac;
    const char* nom;
  } cas[] = {{1, "COLP7"}, {5, "COLFIC"}, {17, "TRAD"}, {51, "COLHELIOSPESIT"},
             {63, "DEMATPDF"}, {0, ""}, {64, ""}, {-1, ""}};
  for (const Cas& c : cas) {
    EXPECT_STREQ(nom_activite(c.tac), c.nom) << c.tac;
    std::string e, s;
    noms_tables_activite(c.tac, e, s);
    EXPECT_EQ(e, std::string("E_") + c.nom);
    EXPECT_EQ(s, std::string("S_") + c.nom);
  }
}

TEST(Activites, TableComplete) {
  // Every number 1..63 in order, then the end record.
  for (int i = 0; i < NB_TYPES_ACTIVITE; ++i) {
    EXPECT_EQ(types_activite[i].tac_num, i + 1);
    ASSERT_NE(types_activite[i].nom, nullptr);
    // Table names must fit the SQL layer's 30-character table names.
    EXPECT_LE(std::string(types_activite[i].nom).size() + 2, 30u);
  }
  EXPECT_EQ(types_activite[NB_TYPES_ACTIVITE].tac_num, 0);
  EXPECT_EQ(types_activite[NB_TYPES_ACTIVITE].nom, nullptr);
}
