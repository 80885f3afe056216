// A file sent by the demo flux is recorded for matching by a RAPPROCH step,
// and its return, collected by a second flux, is matched with it: the real
// programs (vuvido, zivuze-1, dozedevav) on the private MariaDB server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "demo_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::DemoFlux;

namespace {

// The demo flux gets a fourth step (RAPPROCH, outgoing type 1) after its
// deposit; a second flux collects returns from "retours" and records them
// (return type 2), started by the watcher. The rule pairs them by the
// invoice number read from both files.
void configure_rapprochement(DemoFlux& d) {
  const fs::path retours = d.root() / "retours";
  fs::create_directories(retours);
  hubtest::write_file(d.root() / "envoi.xml",
                      "<TRAD_RAPPROCHE><TETE CAPTION=\"NUMERO;(?P&lt;DT_1&gt;[A-Z0-9]+)\"/></TRAD_RAPPROCHE>");
  hubtest::write_file(d.root() / "retour.xml",
                      "<TRAD_RAPPROCHE><TETE CAPTION=\"^ACK;(?P&lt;DT_1&gt;[^;]+);(?P&lt;DT_2&gt;[A-Z]+)\"/>"
                      "</TRAD_RAPPROCHE>");
  d.q("INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_LIBEL, PNY_TYPE, PNY_LONGUEUR, PNY_AFFIC, PNY_AVANCE, "
      "PNY_ROLE, PNY_ADR, PNY_NUM) VALUES "
      "(3701, 37, 'TYPE_RAPPROCH', 'Type de rapprochement', 1, 10, 1, 0, 1, 0, 1),"
      "(3703, 37, 'DON_GEN_1', 'Donnee 1', 1, 255, 1, 0, 1, 0, 3);"
      "INSERT INTO TYPE_RAPPROCH (TRAP_ID, TRAP_SENS, TRAP_LIBELLE, TRAP_FIC_TRAD, TRAP_DELAI_MAX) VALUES "
      "(1, 1, 'Factures envoyees', '" + (d.root() / "envoi.xml").string() + "', 30),"
      "(2, 2, 'Accuses de reception', '" + (d.root() / "retour.xml").string() + "', 0);"
      "INSERT INTO REGLE_RAPPROCH (RRAP_ID_RET, RRAP_ID_ALLER, RRAP_REGLE_1, RRAP_LIB_1, RRAP_ETAT_1) VALUES "
      "(2, 1, '(#{DT_1,A} = #{DT_1,R}) & (#{DT_2,R} = #{CONST,OK})', 'Facture #{DT_1,R} acceptee', 3);"
      "INSERT INTO ACTIVITE (ACT_ID, CLT_ID, TAC_NUM, ACT_NUMPROC, ACT_LIBEL, ACT_ETAT) VALUES "
      "(4, 1, 37, 1, 'Suivi des factures', 1), (5, 1, 5, 1, 'Collecte des retours', 1);"
      "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_LIBEL, FLX_ACTIF, FLX_ETAT, FLX_TRACE, FLX_TEST, FLX_SENS, "
      "FLX_COLLECTE, FLX_PRESENTATION, FLX_MULTIMOTEURS, FLX_SUPPR_FIC, FLX_LOG, FLX_LOG_DETAIL, PAR_EMET_ID, "
      "PAR_DEST_ID, FOR_ID, TAL_ID) VALUES (2, 1, 'retours-demo', 1, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 2, 1, 0, 2);"
      "INSERT INTO ACTFLUX (AFX_ID, CLT_ID, FLX_ID, ACT_ID, PGE_ID, AFX_NUM, AFX_ACTIF, AFX_NUMPROC, "
      "AFX_BACKUP_FROM, AFX_SUIVI, AFX_TYPE_ALERTE, AFX_LIBEL) VALUES "
      "(4, 1, 1, 4, 0, 40, 1, 0, NULL, 0, 0, 'Suivi'),"
      "(5, 1, 2, 5, 0, 10, 1, 0, NULL, 0, 0, 'Collecte des retours'),"
      "(6, 1, 2, 4, 0, 20, 1, 0, NULL, 0, 0, 'Rapprochement des retours');"
      "INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES "
      "(4, 3701, '1'), (4, 3703, 'demo'),"
      "(5, 501, '" + retours.string() + "'), (5, 502, '*'), (5, 503, '1'),"
      "(6, 3701, '2');"
      "INSERT INTO SURVEILLANCE (CLT_ID, FLX_ID, SVE_REP, PRO_ID, SVE_ETAT) VALUES (1, 2, '" + retours.string() +
      "', 3, 1);"
      "UPDATE PLANIF SET PLA_ACTIF = 0 WHERE PLA_IMMEDIAT = 0");
}

TEST(FluxRapprochement, EnvoiPuisRetourRapproche) {
  DemoFlux d;
  configure_rapprochement(d);
  d.start_all();
  d.drop("facture-F123.txt", std::string(e2e::kEnTete) + "NUMERO;F123\r\nTotal;84,80\r\n");

  // The sent file is recorded, open, waiting for its return.
  ASSERT_TRUE(DemoFlux::wait_for(
      [&] { return d.n("SELECT COUNT(*) FROM SUI_RAPPROCH WHERE TRAP_ID = 1 AND SRAP_DON_6 = 'F123'") == 1; },
      120s, 250ms))
      << d.q("SELECT * FROM S_RAPPROCH") << d.log_tails();
  EXPECT_EQ(d.q("SELECT SRAP_ETAT, SRAP_LAST_ETAT, SRAP_DON_1, TDOC_ID FROM SUI_RAPPROCH WHERE TRAP_ID = 1"),
            "0\t1\tdemo\t1\n");

  // Its return arrives in the returns directory.
  const fs::path a_part = d.root() / "ack.tmp";
  hubtest::write_file(a_part, "ACK;F123;OK\r\n");
  fs::rename(a_part, d.root() / "retours" / "ack-F123.txt");

  ASSERT_TRUE(DemoFlux::wait_for(
      [&] { return d.n("SELECT COUNT(*) FROM SUI_RAPPROCH WHERE TRAP_ID = 2 AND SRAP_ETAT = 1") == 1; }, 120s,
      250ms))
      << d.q("SELECT * FROM S_RAPPROCH") << d.log_tails();
  const std::string aller = d.q("SELECT SRAP_ID FROM SUI_RAPPROCH WHERE TRAP_ID = 1");
  const std::string retour = d.q("SELECT SRAP_ID FROM SUI_RAPPROCH WHERE TRAP_ID = 2");
  // Both states moved: the outgoing file matched and still open, the return
  // matched and closed; the match is in the history with the rule's label.
  EXPECT_EQ(d.q("SELECT SRAP_ETAT, SRAP_LAST_ETAT FROM SUI_RAPPROCH WHERE TRAP_ID = 1"), "0\t2\n");
  EXPECT_EQ(d.q("SELECT SRAP_ETAT, SRAP_LAST_ETAT FROM SUI_RAPPROCH WHERE TRAP_ID = 2"), "1\t2\n");
  EXPECT_EQ(d.q("SELECT ERAP_ETAT, ERAP_LIBELLE FROM ETAT_RAPPROCH WHERE ERAP_ID_ALLER = " + aller.substr(0, aller.size() - 1) +
                " AND ERAP_ID_RET = " + retour.substr(0, retour.size() - 1)),
            "3\tFacture F123 acceptee\n");
  EXPECT_EQ(d.q("SELECT S_RESULT, S_TRAP_ID FROM S_RAPPROCH ORDER BY S_ID"), "1\t1\n1\t2\n");
  for (const std::string& s : e2e::kServices) EXPECT_EQ(d.stop(s), 0) << s << "\n" << d.log_tails();
}

}  // namespace
