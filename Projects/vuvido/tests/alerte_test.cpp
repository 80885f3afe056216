// Alerts of a flux: the choice of the alert type, the ALERTE row, and the
// mail through a real SMTP server.
#include <gtest/gtest.h>

#include <string>

#include "mailservers.h"
#include "sql.h"
#include "vuvido_env.h"

using namespace vuvidotest;

TEST(Alertes, TypeDuFluxPuisTypeActifDuClient) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client(0, 0);
  const std::string c = std::to_string(clt);
  env.q("INSERT INTO UTILISATEUR (UTR_ID, UTR_NOM, UTR_MAIL) VALUES (4, 'a', ''), (5, 'b', ''), "
        "(6, 'c', '');"
        "INSERT INTO TYP_ALERTE (CLT_ID, TAL_LIBEL, TAL_TYPE, TAL_ETAT, TAL_DEST_ID, "
        "TAL_DESTCC_ID) VALUES (" + c + ", 'inactif', 2, 0, 0, 0), (" + c +
        ", 'appli', 2, 1, 4, 0), (" + c + ", 'du flux', 1, 0, 5, 6)");
  const int tal_flux = env.dernier("TYP_ALERTE", "TAL_ID");
  const int f = env.flux(clt, 0, 0, 0, ", TAL_ID=" + std::to_string(tal_flux));
  const int a = env.etape(f, 5, 1, 10);
  const int f2 = env.flux(clt);
  const int a2 = env.etape(f2, 5, 1, 10);
  TPS_horloge_fixe(instant("20240612103120"));

  // The flux's own type, whatever its kind and state.
  ASSERT_EQ(alerte_flux(clt, a, 17, 2, 3, 500, "erreur", "detail", 0), 0) << env.err();
  EXPECT_EQ(env.q("SELECT CLT_ID, ALT_LIBEL, ALT_TYPE, ALT_ETAT, ALT_DATE, AFX_ID, SUI_ID, "
                  "ALT_DEST_ID, ALT_DESTCC_ID, ALT_NIVEAU, ALT_ERREUR, ALT_TXTERREUR, "
                  "ALT_TXTDETAIL, ALT_SUIVI FROM ALERTE"),
            c + "\tdu flux\t1\t1\t2024-06-12 10:31:20\t" + std::to_string(a) +
                "\t17\t5\t6\t3\t500\terreur\tdetail\tNULL\n");

  // No flux type: the customer's active type of the kind asked.
  env.q("DELETE FROM ALERTE");
  ASSERT_EQ(alerte_flux(clt, a2, 0, 2, 4, 0, "e", "d", 0), 0);
  EXPECT_EQ(env.q("SELECT ALT_LIBEL, SUI_ID, ALT_DEST_ID, ALT_DESTCC_ID FROM ALERTE"),
            "appli\t0\t4\t0\n");
  // No step at all: the same.
  env.q("DELETE FROM ALERTE");
  ASSERT_EQ(alerte_flux(clt, 0, 0, 2, 4, 0, "e", "d", 0), 0);
  EXPECT_EQ(env.q("SELECT ALT_LIBEL, AFX_ID FROM ALERTE"), "appli\t0\n");
  // None active of that kind.
  EXPECT_EQ(alerte_flux(clt, a2, 0, 1, 4, 0, "e", "d", 0), -1);
  EXPECT_NE(env.err().find(texte("Err_Alt_Principale")), std::string::npos);

  // Inside the caller's transaction: gone with its rollback.
  env.q("DELETE FROM ALERTE");
  ASSERT_EQ(sql_DebutTransaction(), 0);
  ASSERT_EQ(alerte_flux(clt, a2, 0, 2, 4, 0, "e", "d", 1), 0);
  sql_AnnuleTransaction();
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM ALERTE"), "0\n");
}

TEST(Alertes, PlanifIllisibleCourrielRecu) {
  hubtest::TestPki pki;
  hubtest::SmtpServer smtp(pki);
  EnvOrch env;
  env.processus();
  const int clt = env.client();
  env.q("UPDATE VIZIVERO SET NCO_SERVEUR_SMTP='127.0.0.1:" + std::to_string(smtp.port()) +
        "', NCO_ADR_MAIL='robot@hub.test', NCO_NOM_MAIL='Orchestrateur', NCO_LOGIN_SMTP='" +
        hubtest::SmtpServer::user() + "', NCO_PWD_SMTP='" + hubtest::SmtpServer::password() +
        "', NCO_TLS_SMTP=0;"
        "INSERT INTO UTILISATEUR (UTR_ID, UTR_NOM, UTR_PRENOM, UTR_MAIL) VALUES "
        "(8, 'Dupont', 'Jean', 'jean.dupont@exemple.fr');"
        "UPDATE TYP_ALERTE SET TAL_DEST_ID=8 WHERE TAL_TYPE=1");
  const int f = env.flux(clt);
  env.etape(f, 5, 1, 10);
  env.planif(clt, f, "7-3");
  env.chemins();
  TPS_horloge_sommeil_instantane(true);
  ASSERT_EQ(init_gestion_flux(0, nullptr), 0) << env.err();
  ASSERT_EQ(cycle_gestion_flux(), 0) << env.err();
  EXPECT_EQ(env.q("SELECT ALT_ERREUR, ALT_DEST_ID FROM ALERTE"), "10001\t8\n");
  ASSERT_TRUE(smtp.wait_messages(1)) << smtp.log() << env.err();
  const auto m = smtp.messages();
  EXPECT_NE(m[0].envelope.find("jean.dupont@exemple.fr"), std::string::npos) << m[0].envelope;
  EXPECT_NE(m[0].data.find("alerte.txt"), std::string::npos);
  EXPECT_NE(m[0].data.find("10001"), std::string::npos) << m[0].data;
  fin_gestion_flux();
  EXPECT_EQ(env.err(), "");
}
