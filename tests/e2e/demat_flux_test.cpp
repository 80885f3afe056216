// An interchange of three invoices dematerialised by a flux run by the real
// programs: collected, turned by DEMAT (reception) into its archive, its
// presentation documents, its register rows and its regrouped interchange,
// which is deposited; xmllint, md5sum and the npm parser check the result.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "assembleur.h"
#include "demo_env.h"
#include "edifact_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::DemoFlux;

namespace {

// One INVOIC message read field by field, and rules that write its
// presentation output and its [RECAP] parameter file.
const char* DESCRIPTION = R"(
segment 1 O 1
  element 3 V 3 O U cte "UNH" paire "" "+"
  element 2 V 14 O U paire "?" "+"
  element 2 V 35 O U paire "?" "'"
segment 2 O 1
  element 3 V 3 O U cte "BGM" paire "" "+"
  element 2 V 3 O U paire "?" "+"
  element 2 V 35 O U paire "?" "+"
  element 2 V 3 O U paire "?" "'"
segment 3 O 1
  element 3 V 3 O U cte "NAD" paire "" "+"
  element 2 V 3 O U paire "?" "+"
  element 2 V 35 O U paire "?" "'"
segment 4 O 1
  element 3 V 3 O U cte "NAD" paire "" "+"
  element 2 V 3 O U paire "?" "+"
  element 2 V 35 O U paire "?" "'"
segment 5 O 1
  element 3 V 3 O U cte "UNT" paire "" "+"
  element 2 V 6 O U paire "?" "+"
  element 2 V 14 O U paire "?" "'"
)";
const char* REGLES = R"(
declare 1 3
declare 3 3
declare 4 3
declare 5 3
suivant 1 @erreur
suivant 2 @erreur
affecte_elem 1 = 2 -
suivant 3 @erreur
affecte_elem 3 = 2 -
suivant 4 @erreur
affecte_elem 4 = 2 -
ecrit_lit "<FACTURE><NUM>" -
ecrit_var 1 -
ecrit_lit "</NUM></FACTURE>\r\n" -
affecte_lit 5 = "demat_trad.par" -
ouvre 5
ecrit_lit "[RECAP]\r\nNUM_FACT=" -
ecrit_var 1 -
ecrit_lit "\r\nDATE_FACT=20261201\r\nFONC=9\r\nTYPE=380\r\nCODE_FACT_A=" -
ecrit_var 3 -
ecrit_lit "\r\nCODE_FACT_PAR=" -
ecrit_var 4 -
ecrit_lit "\r\nFORMAT=INVOIC\r\nVERSION_PRES=1\r\n" -
va @fin
erreur:
erreur_lit 12 "Facture illisible"
fin:
)";

std::string sortie_commande(const std::string& commande, int* rc) {
  std::string r;
  FILE* p = popen((commande + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.append(buf, n);
  *rc = WEXITSTATUS(pclose(p));
  return r;
}

// The demo flux becomes: collect, dematerialise (reception), deposit.
void flux_demat(DemoFlux& d) {
  std::string b, e;
  ASSERT_TRUE(trad_asm::assemble_description(DESCRIPTION, b, e)) << e;
  hubtest::write_file(d.root() / "invoic.sto", b);
  ASSERT_TRUE(trad_asm::assemble_regles(REGLES, b, e)) << e;
  hubtest::write_file(d.root() / "invoic.tro", b);
  fs::create_directories(d.root() / "commun" / "param" / "demat");
  hubtest::write_file(d.root() / "commun" / "param" / "demat" / "index.xsl", "<xsl/>");
  const std::string archives = (d.root() / "archives").string();
  d.q("INSERT INTO PAR_DARU (PNY_ID, TAC_NUM, PNY_NOM, PNY_LIBEL, PNY_TYPE, PNY_LONGUEUR, PNY_AFFIC,"
      " PNY_AVANCE, PNY_ROLE, PNY_ADR, PNY_NUM) VALUES"
      " (2701, 27, 'MODE_EDI', 'Mode', 2, 5, 1, 0, 1, 0, 1),"
      " (2702, 27, 'TRAD_CHEM', 'Traduction', 1, 255, 1, 0, 1, 0, 2),"
      " (2703, 27, 'SENS', 'Sens', 2, 5, 1, 0, 1, 0, 3),"
      " (2704, 27, 'MODE_GROUP', 'Groupage', 2, 5, 1, 0, 1, 0, 4),"
      " (2705, 27, 'UNICITE', 'Unicite', 2, 5, 1, 0, 1, 0, 5);"
      "INSERT INTO ACTIVITE (ACT_ID, CLT_ID, TAC_NUM, ACT_NUMPROC, ACT_LIBEL, ACT_ETAT) VALUES"
      " (4, 1, 27, 1, 'Dematerialisation', 1);"
      "UPDATE ACTFLUX SET AFX_ACTIF = 0 WHERE AFX_ID = 2;"
      "INSERT INTO ACTFLUX (AFX_ID, CLT_ID, FLX_ID, ACT_ID, PGE_ID, AFX_NUM, AFX_ACTIF, AFX_NUMPROC,"
      " AFX_BACKUP_FROM, AFX_SUIVI, AFX_TYPE_ALERTE, AFX_LIBEL) VALUES"
      " (4, 1, 1, 4, 0, 22, 1, 0, NULL, 0, 0, 'Dematerialisation');"
      "INSERT INTO VAL_ACT_FLUX (AFX_ID, PNY_ID, VAF_VAL) VALUES"
      " (4, 2701, '3'), (4, 2702, '" + (d.root() / "invoic.sto").string() + "'), (4, 2703, '2'),"
      " (4, 2704, '0'), (4, 2705, '0');"
      "UPDATE VAL_ACT_FLUX SET VAF_VAL = 'regroupe.edi' WHERE AFX_ID = 3 AND PNY_ID = 602;"
      "UPDATE PLANIF SET PLA_ACTIF = 0 WHERE PLA_IMMEDIAT = 0;"
      "INSERT INTO PART (PAR_ID, CLT_ID, PAR_NOM, PAR_ETAT, GRP_ID, PAR_TYPE) VALUES"
      " (100, 1, 'Emetteur', 1, 0, 0), (101, 1, 'Recepteur', 1, 0, 0), (110, 1, 'Groupe', 1, 0, 0),"
      " (111, 1, 'Magasin 1', 1, 110, 0), (112, 1, 'Magasin 2', 1, 110, 0), (120, 1, 'Fournisseur', 1, 0, 0);"
      "INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL) VALUES (100, 1, 'ID100'), (101, 1, 'ID101'),"
      " (111, 1, 'ID111'), (112, 1, 'ID112'), (120, 1, 'ID120');"
      "INSERT INTO PART_TO_PART (CLT_ID, PTP_EMET_ID, PTP_DEST_ID, PTP_HISTO, PTP_STATUT) VALUES (1, 110, 120, 0, 1);"
      "INSERT INTO PART_DEMAT (CLT_ID, PAR_ID, PAD_NOM_ARCH, PAD_NUM_ARCH, PAD_CHEM_ARCH, PAD_CHEM_ARCH_MOT,"
      " PAD_TAILLE_ARCH, PAD_DELAI_CLOT_ARCH) VALUES (1, 110, 'GRP', 1, 'D:/archives', '" + archives +
      "', 100, 365)");
}

std::string facture(int n, const std::string& a) {
  return "UNH+" + std::to_string(n) + "+INVOIC:D:96A:UN'BGM+380+F" + std::to_string(n) + "+9'NAD+BY+" + a +
         "'NAD+SE+ID120'UNT+5+" + std::to_string(n) + "'";
}

TEST(FluxDemat, InterchangeDeFacturesDematerialise) {
  DemoFlux d;
  flux_demat(d);
  d.start_all();
  const std::string in = "UNB+UNOC:3+ID100+ID101+261214:1600+REF42'" + facture(1, "ID111") +
                         facture(2, "ID112") + facture(3, "ID111") + "UNZ+3+REF42'";
  d.drop("factures.edi", in);
  const fs::path sortie = d.sortie() / "regroupe.edi";
  ASSERT_TRUE(DemoFlux::wait_for([&] { return fs::exists(sortie) && d.pending_work() == 0; }, 180s, 250ms))
      << d.log_tails() << d.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_DEMAT");
  EXPECT_EQ(d.q("SELECT S_RESULT, S_NUMERR FROM S_DEMAT"), "1\t0\n");
  std::string json;
  EXPECT_TRUE(editest::verifie_npm(sortie.string(), &json)) << json;
  EXPECT_EQ(editest::noms_segments(json), "UNB UNH BGM NAD NAD UNT UNH BGM NAD NAD UNT UNH BGM NAD NAD UNT UNZ");

  // Archive of the group that the two billed-to shops share.
  const fs::path arch = d.root() / "archives" / "GRP000001";
  int rc = 0;
  EXPECT_EQ(sortie_commande("xmllint --noout " + (arch / "demat.xml").string(), &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(sortie_commande("md5sum " + (arch / "demat.xml").string(), &rc).substr(0, 32),
            hubtest::read_file(arch / "sceau.txt").substr(0, 32));
  const std::string lignes = d.q("SELECT TMA_NUM_FACT, TMA_CODE_ERR, TMA_ARCHIVE, TMA_SCEAU_XML FROM TABLE_MATIERE"
                                 " ORDER BY TMA_ID");
  int n = 0;
  for (size_t p = 0; p < lignes.size(); ++n) {
    const size_t fin = lignes.find('\n', p);
    const std::string l = lignes.substr(p, fin - p);
    p = fin + 1;
    const size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1), t3 = l.find('\t', t2 + 1);
    EXPECT_EQ(l.substr(0, t1), "F" + std::to_string(n + 1));
    EXPECT_EQ(l.substr(t1 + 1, t2 - t1 - 1), "0");
    const std::string archive = l.substr(t2 + 1, t3 - t2 - 1);
    const fs::path doc = arch / (archive.substr(archive.find('\\') + 1) + ".xml");
    EXPECT_EQ(sortie_commande("xmllint --noout " + doc.string(), &rc), "") << doc;
    EXPECT_EQ(sortie_commande("md5sum " + doc.string(), &rc).substr(0, 32), l.substr(t3 + 1)) << doc;
  }
  EXPECT_EQ(n, 3);
  for (const std::string& s : e2e::kServices) EXPECT_EQ(d.stop(s), 0) << s << "\n" << d.log_tails();
}

// Interchanges whose envelopes are out of their place, laid out as a sender
// writes them (UNA, line ends after segments): a second UNB without a UNZ
// before it, and an AUTACK group after invoices outside any group. The row
// ends in error; nothing is regrouped, deposited, archived or registered.
TEST(FluxDemat, EnveloppesHorsDeLeurPlaceRefusees) {
  DemoFlux d;
  flux_demat(d);
  // In emission the row's number is the splitting's (a reception's failure
  // is told by its summary row in the register).
  d.q("UPDATE VAL_ACT_FLUX SET VAF_VAL = '1' WHERE AFX_ID = 4 AND PNY_ID = 2703");
  d.start_all();
  const std::string una = "UNA:+.? '\r\n", unb = "UNB+UNOC:3+ID100+ID101+261214:1600+REF42'\r\n";
  auto lignes = [](std::string t) {
    for (std::size_t p = 0; (p = t.find('\'', p)) != std::string::npos; p += 3) t.insert(p + 1, "\r\n");
    return t;
  };
  d.drop("deux-unb.edi", una + unb + lignes(facture(1, "ID111")) + unb + lignes(facture(2, "ID112")) +
                             "UNZ+2+REF42'\r\n");
  ASSERT_TRUE(DemoFlux::wait_for([&] { return d.q("SELECT COUNT(*) FROM S_DEMAT") == "1\n" && d.pending_work() == 0; },
                                 180s, 250ms))
      << d.log_tails() << d.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_DEMAT");
  d.drop("autack.edi", una + unb + lignes(facture(1, "ID111") + facture(2, "ID112")) +
                           "UNG+AUTACK+ID100+ID101+261214:1600+GRP8+UN+4:1'\r\nUNH+9+AUTACK:4:1:UN'\r\n"
                           "USH+7'\r\nUNT+3+9'\r\nUNE+1+GRP8'\r\nUNZ+1+REF42'\r\n");
  ASSERT_TRUE(DemoFlux::wait_for([&] { return d.q("SELECT COUNT(*) FROM S_DEMAT") == "2\n" && d.pending_work() == 0; },
                                 180s, 250ms))
      << d.log_tails() << d.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_DEMAT");
  const std::string regle =
      ") hors de sa place : un interchange s'\xE9" "crit UNA, UNB, des messages UNH .. UNT tous dans des groupes "
      "UNG .. UNE ou tous hors groupe, puis UNZ - voir le registre des factures\n";
  EXPECT_EQ(d.q("SELECT S_RESULT, S_NUMERR, S_LIBELLE FROM S_DEMAT ORDER BY S_ID"),
            "4\t181003\tSegment UNB (n\xB0 8" + regle + "4\t181003\tSegment UNG (n\xB0 13" + regle);
  EXPECT_FALSE(fs::exists(d.sortie() / "regroupe.edi"));
  EXPECT_EQ(d.q("SELECT COUNT(*) FROM TABLE_MATIERE"), "0\n");
  EXPECT_FALSE(fs::exists(d.root() / "archives" / "GRP000001"));
  for (const std::string& s : e2e::kServices) EXPECT_EQ(d.stop(s), 0) << s << "\n" << d.log_tails();
}

}  // namespace
