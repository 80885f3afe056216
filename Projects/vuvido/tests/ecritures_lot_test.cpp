// Writes of a routing batch kept back and sent together.
#include <gtest/gtest.h>

#include <string>

#include "ecritures_lot.h"
#include "requete.h"
#include "sql.h"
#include "suivi.h"
#include "vuvido_env.h"

using namespace vuvidotest;

// The rows of INSERTs kept back go together in one statement, joined after
// their column list: a first value that is a text holding the words that
// open the values stays a value, never SQL.
TEST(EcrituresLot, InsertionsDontLePremierTexteContientValues) {
  EnvOrch env;
  env.processus();
  env.connecte();
  const std::string textes[] = {"a VALUES (b", "a VALUES (c", "a VALUES (0),(9)-- "};
  ASSERT_EQ(sql_DebutTransaction(), 0);
  garde_ecritures();
  for (const std::string& t : textes) {
    ReqSql r("flux");
    ASSERT_EQ(r.prepare(SQL_INSERT, 0, 0, 0, "SUIVI") || r.val("SUI_LIBEL", t) || r.val("CLT_ID", 7), 0);
    ASSERT_EQ(garde_insertion("flux", r, "SUIVI"), 0);
  }
  auto inserts = [&] {
    return env.n("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME='COM_INSERT'");
  };
  const int avant = inserts();
  EXPECT_EQ(envoie_ecritures(), 0) << env.err();
  EXPECT_EQ(inserts() - avant, 1);
  abandonne_ecritures();
  ASSERT_EQ(sql_ValideTransaction(), 0);
  EXPECT_EQ(env.q("SELECT CLT_ID, SUI_LIBEL FROM SUIVI ORDER BY SUI_ID"),
            "7\ta VALUES (b\n7\ta VALUES (c\n7\ta VALUES (0),(9)-- \n");
}

// A state kept back again replaces what was kept for it, wherever the
// routed rows' writes have got to: the values kept last are the ones the
// row holds once the writes are sent.
TEST(EcrituresLot, EtatGardeDeNouveauGardeSesDernieresValeurs) {
  EnvOrch env;
  env.processus();
  env.connecte();
  const int clt = env.client();
  int32_t a = 0;
  ASSERT_EQ(cree_etn(clt, 1, 1, "cree", NUM_COLLECTION, 30, &a), 0);
  ASSERT_EQ(sql_DebutTransaction(), 0);
  garde_ecritures();
  ASSERT_EQ(garde_etat_numero(a, clt, NUM_COLLECTION, 30, 1, 1, "premier", 7), 0);
  // The row's next writes go to groups sent after the first state's.
  garde_marque("S_COLFIC", 999999, 0, 0, 0);
  ASSERT_EQ(garde_etat_numero(a, clt, NUM_COLLECTION, 30, 1, 2, "second", 7), 0);
  nouvelle_ligne_ecritures();
  ASSERT_EQ(garde_etat_numero(a, clt, NUM_COLLECTION, 30, 2, 3, "troisieme", 7), 0);
  EXPECT_EQ(envoie_ecritures(), 0) << env.err();
  abandonne_ecritures();
  ASSERT_EQ(sql_ValideTransaction(), 0);
  EXPECT_EQ(env.q("SELECT ETN_PROGRESS, ETN_ETAT, ETN_LIBEL FROM ETAT_NUM WHERE ETN_ID=" + std::to_string(a)),
            "2\t3\ttroisieme\n");
}
