// An EDIFACT interchange through a flux run by the real programs: it is
// collected, split into its three messages (each stored and routed on its
// own), regrouped into one interchange and deposited; the independent npm
// parser reads what comes out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "demo_env.h"
#include "edifact_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::DemoFlux;

namespace {

// The demo flux becomes: collect, split (DGREDI), regroup (GRPEDI, three
// messages or one minute), deposit under a fixed name.
void flux_edifact(DemoFlux& d) {
  d.q("INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_LIBEL, PNY_TYPE, PNY_LONGUEUR, PNY_AFFIC,"
      " PNY_AVANCE, PNY_ROLE, PNY_ADR, PNY_NUM) VALUES"
      " (1201, 12, 'NB_MAX', 'Messages par interchange', 2, 5, 1, 0, 1, 0, 1),"
      " (1202, 12, 'TIMEOUT', 'Attente maximale (s)', 2, 10, 1, 0, 1, 0, 2),"
      " (1203, 12, 'BS002_0004', 'Emetteur', 1, 35, 1, 0, 1, 0, 3),"
      " (1204, 12, 'BS003_0010', 'Destinataire', 1, 35, 1, 0, 1, 0, 4),"
      " (1205, 12, 'HS009_0065', 'Type de message', 1, 6, 1, 0, 1, 0, 5),"
      " (1206, 12, 'HS009_0052', 'Version', 1, 3, 1, 0, 1, 0, 6),"
      " (1207, 12, 'HS009_0051', 'Agence', 1, 2, 1, 0, 1, 0, 7);"
      "INSERT INTO ACTIVITE (ACT_ID, CLT_ID, TAC_NUM, ACT_NUMPROC, ACT_LIBEL, ACT_ETAT) VALUES"
      " (4, 1, 11, 1, 'Eclatement EDIFACT', 1), (5, 1, 12, 1, 'Regroupement EDIFACT', 1);"
      "UPDATE ACTFLUX SET AFX_ACTIF = 0 WHERE AFX_ID = 2;"
      "INSERT INTO ACTFLUX (AFX_ID, CLT_ID, FLX_ID, ACT_ID, PGE_ID, AFX_NUM, AFX_ACTIF, AFX_NUMPROC,"
      " AFX_BACKUP_FROM, AFX_SUIVI, AFX_TYPE_ALERTE, AFX_LIBEL) VALUES"
      " (4, 1, 1, 4, 0, 22, 1, 0, NULL, 0, 0, 'Eclatement'),"
      " (5, 1, 1, 5, 0, 24, 1, 0, NULL, 0, 0, 'Regroupement');"
      "INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES"
      " (5, 1201, '3'), (5, 1202, '60'), (5, 1203, 'DEMOEMET'), (5, 1204, 'DEMODEST'),"
      " (5, 1205, 'INVOIC'), (5, 1206, 'D'), (5, 1207, 'UN');"
      "UPDATE VAL_ACT_FLUX SET VAF_VAL = 'regroupe.edi' WHERE AFX_ID = 3 AND PNY_ID = 602;"
      "UPDATE PLANIF SET PLA_ACTIF = 0 WHERE PLA_IMMEDIAT = 0");
}

TEST(FluxEdifact, InterchangeEclateEtRegroupe) {
  DemoFlux d;
  flux_edifact(d);
  d.start_all();
  std::string in = "UNA:+.? 'UNB+UNOC:3+PARTENAIRE:14+DEMO:14+260105:0930+ICR42'\r\n";
  for (int i = 1; i <= 3; ++i)
    in += "UNH+M" + std::to_string(i) + "+INVOIC:D:96A:UN:EAN008'\r\nBGM+380+FAC" + std::to_string(i) +
          "+9'\r\nDTM+137:20260105:102'\r\nMOA+86:1?+2,50'\r\nUNT+5+M" + std::to_string(i) + "'\r\n";
  in += "UNZ+3+ICR42'\r\n";
  d.drop("interchange.edi", in);

  const fs::path sortie = d.sortie() / "regroupe.edi";
  ASSERT_TRUE(DemoFlux::wait_for([&] { return fs::exists(sortie) && d.pending_work() == 0; }, 180s, 250ms))
      << d.log_tails() << d.q("SELECT * FROM S_DGREDI") << d.q("SELECT * FROM S_GRPEDI");

  // Three messages split and stored one by one, each read by the parser.
  EXPECT_EQ(d.q("SELECT S_RESULT, S_NBRE_SEG, S_BS002_0004, S_B0020, S_H0062, S_HS009_0065 FROM S_DGREDI"
                " ORDER BY S_ID"),
            "1\t5\tPARTENAIRE\tICR42\tM1\tINVOIC\n1\t5\tPARTENAIRE\tICR42\tM2\tINVOIC\n"
            "1\t5\tPARTENAIRE\tICR42\tM3\tINVOIC\n");
  EXPECT_EQ(d.q("SELECT S_RESULT, S_NBRE_MSG FROM S_GRPEDI"), "1\t3\n");
  const std::string out = hubtest::read_file(sortie);
  std::string json;
  EXPECT_TRUE(editest::verifie_npm(sortie.string(), &json)) << json;
  EXPECT_EQ(editest::noms_segments(json),
            "UNB UNH BGM DTM MOA UNT UNH BGM DTM MOA UNT UNH BGM DTM MOA UNT UNZ");
  EXPECT_NE(out.find("UNB+UNOA:1+DEMOEMET+DEMODEST+"), std::string::npos) << out;
  EXPECT_NE(out.find("UNH+M2+INVOIC:D:96A:UN:EAN008'\r\nBGM+380+FAC2+9'\r\nDTM+137:20260105:102'\r\n"
                     "MOA+86:1?+2,50'\r\nUNT+5+M2'\r\n"),
            std::string::npos)
      << out;
  for (const std::string& s : e2e::kServices) EXPECT_EQ(d.stop(s), 0) << s << "\n" << d.log_tails();
}

}  // namespace
