// A flat invoice becomes an EDIFACT interchange on its way through a flux
// COLFIC -> TRAD -> PRESFIC run by the real programs (vuvido, zivuze-1,
// dozedevav) on the private MariaDB server; the translation's routing
// columns land in its result row.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "assembleur.h"
#include "demo_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::DemoFlux;

namespace {

std::string fixture(const std::string& nom) { return hubtest::read_file(std::string(TRAD_FIXTURES) + "/" + nom); }

// A second flux beside the demo's, started by the watcher: flat invoices
// from "plates" are translated and deposited in "edi" under their name
// with ".edi" added.
void configure_traduction(DemoFlux& d) {
  const fs::path plates = d.root() / "plates", edi = d.root() / "edi";
  fs::create_directories(plates);
  fs::create_directories(edi);
  std::string b, e;
  ASSERT_TRUE(trad_asm::assemble_description(fixture("facture.sto.txt"), b, e)) << e;
  hubtest::write_file(d.root() / "facture.sto", b);
  ASSERT_TRUE(trad_asm::assemble_regles(fixture("facture.tro.txt"), b, e)) << e;
  hubtest::write_file(d.root() / "facture.tro", b);
  d.q("INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_LIBEL, PNY_TYPE, PNY_LONGUEUR, PNY_AFFIC, PNY_AVANCE, "
      "PNY_ROLE, PNY_ADR, PNY_NUM) VALUES "
      "(1701, 17, 'PARTRA', 'Traduction', 1, 255, 2, 0, 1, 0, 1),"
      "(1702, 17, 'EMET', 'Emetteur', 1, 50, 1, 0, 1, 0, 2),"
      "(1705, 17, 'REF', 'Reference', 1, 50, 1, 0, 1, 0, 5),"
      "(1721, 17, 'EMET', 'Emetteur', 1, 50, 2, 0, 4, 0, 1),"
      "(1722, 17, 'DEST', 'Destinataire', 1, 50, 2, 0, 4, 0, 2),"
      "(1724, 17, 'REF', 'Reference', 1, 50, 2, 0, 4, 0, 4);"
      "INSERT INTO ACTIVITE (ACT_ID, CLT_ID, TAC_NUM, ACT_NUMPROC, ACT_LIBEL, ACT_ETAT) VALUES "
      "(6, 1, 5, 1, 'Collecte des factures plates', 1), (7, 1, 17, 1, 'Traduction EDIFACT', 1),"
      "(8, 1, 6, 1, 'Depot des interchanges', 1);"
      "INSERT INTO FLUX (FLX_ID, CLT_ID, FLX_LIBEL, FLX_ACTIF, FLX_ETAT, FLX_TRACE, FLX_TEST, FLX_SENS, "
      "FLX_COLLECTE, FLX_PRESENTATION, FLX_MULTIMOTEURS, FLX_SUPPR_FIC, FLX_LOG, FLX_LOG_DETAIL, PAR_EMET_ID, "
      "PAR_DEST_ID, FOR_ID, TAL_ID) VALUES (2, 1, 'factures-edifact', 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 2, 1, 2);"
      "INSERT INTO ACTFLUX (AFX_ID, CLT_ID, FLX_ID, ACT_ID, PGE_ID, AFX_NUM, AFX_ACTIF, AFX_NUMPROC, "
      "AFX_BACKUP_FROM, AFX_SUIVI, AFX_TYPE_ALERTE, AFX_LIBEL) VALUES "
      "(7, 1, 2, 6, 0, 10, 1, 0, NULL, 0, 0, 'Collecte'),"
      "(8, 1, 2, 7, 0, 20, 1, 0, NULL, 0, 0, 'Traduction'),"
      "(9, 1, 2, 8, 0, 30, 1, 0, NULL, 0, 0, 'Depot');"
      "INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES "
      "(7, 501, '" + plates.string() + "'), (7, 502, '*'), (7, 503, '1'),"
      "(8, 1701, '" + (d.root() / "facture.sto").string() + "'), (8, 1702, 'DEMOEMET'), (8, 1705, 'R-#{7.522}'),"
      "(9, 601, '" + edi.string() + "'), (9, 602, '#{7.522}.edi'), (9, 603, '2');"
      "INSERT INTO SURVEILLANCE (CLT_ID, FLX_ID, SVE_REP, PRO_ID, SVE_ETAT) VALUES (1, 2, '" + plates.string() +
      "', 3, 1);"
      "UPDATE PLANIF SET PLA_ACTIF = 0 WHERE PLA_IMMEDIAT = 0;"
      // The partners that the invoice names: the orchestrator identifies
      // them from the translation's sender and recipient.
      "INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID, PAR_TYPE) VALUES "
      "(3, 1, 'Etoile', 1, 0, 0), (4, 1, 'Dupont', 1, 0, 0);"
      "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL) VALUES (3, 1, 'L''ETOILE SARL'), (4, 1, 'DUPONT+FILS')");
}

TEST(FluxTraduction, FacturePlateVersInterchangeEdifact) {
  DemoFlux d;
  configure_traduction(d);
  d.start_all();
  const fs::path a_part = d.root() / "f.tmp";
  hubtest::write_file(a_part, fixture("facture.dat"));
  fs::rename(a_part, d.root() / "plates" / "facture-42.txt");

  const fs::path livre = d.root() / "edi" / "facture-42.txt.edi";
  ASSERT_TRUE(DemoFlux::wait_for(
      [&] { return d.n("SELECT COUNT(*) FROM S_PRESFIC WHERE S_ETATTRAIT = 1 AND S_RESULT = 1") == 1; }, 120s, 250ms))
      << d.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE, S_ETATTRAIT FROM S_TRAD") << d.q("SELECT * FROM ALERTE")
      << d.log_tails();
  ASSERT_TRUE(fs::exists(livre)) << d.log_tails();

  // Byte for byte, but for the interchange's preparation date and time,
  // which is the moment of the translation.
  const std::string attendu = fixture("facture.edi"), recu = hubtest::read_file(livre);
  const std::size_t date = attendu.find("261214:0930");
  ASSERT_NE(date, std::string::npos);
  ASSERT_EQ(recu.size(), attendu.size()) << recu;
  EXPECT_TRUE(std::regex_match(recu.substr(date, 11), std::regex("[0-9]{6}:[0-9]{4}"))) << recu;
  EXPECT_EQ(recu.substr(0, date) + "261214:0930" + recu.substr(date + 11), attendu);

  // The rules' routing values, the step's own where the rules set none.
  EXPECT_EQ(d.q("SELECT S_RESULT, S_NUMERR, S_EMET, S_DEST, S_REF, S_ETATTRAIT FROM S_TRAD"),
            "1\t0\tL'ETOILE SARL\tDUPONT+FILS\tF2026-0042\t1\n");
  EXPECT_EQ(d.q("SELECT E_EMET, E_REF FROM E_TRAD"), "DEMOEMET\tR-facture-42.txt\n");
  EXPECT_EQ(d.q("SELECT PAR_EMET_ID, PAR_DEST_ID FROM E_PRESFIC"), "3\t4\n");
  EXPECT_EQ(d.n("SELECT COUNT(*) FROM ALERTE"), 0) << d.q("SELECT ALT_TXTERREUR FROM ALERTE");
  for (const std::string& s : e2e::kServices) EXPECT_EQ(d.stop(s), 0) << s << "\n" << d.log_tails();
}

}  // namespace
