// Purge rules against the private MariaDB server: what each rule removes
// for a retention, and what it must keep.
#include <gtest/gtest.h>

#include <string>

#include "purges.h"
#include "vuvido_env.h"

using namespace vuvidotest;

namespace {

// Activity type number given to the steps created here; its work orders are rows of E_SPECIF and
// its results rows of S_SPECIF, which the tests fill directly instead of running an engine.
constexpr int SPECIF = 19;

std::string s(int v) { return std::to_string(v); }

// Four work orders and two results differ in state, age or customer, so the rows left after a
// one-day purge show which of these conditions protected them.
TEST(Purges, ActivitesSelonLaRetention) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  env.etape(env.flux(clt), SPECIF, 0, 1);
  ASSERT_EQ(charge_types_activite(), 0);
  // Handled three days ago, handled today, pending; and another customer's.
  env.q("INSERT INTO E_SPECIF (CLT_ID, E_ETATTRAIT, E_DATETRAIT) VALUES (" + s(clt) + ", 1, NOW() - INTERVAL 3 DAY), (" +
        s(clt) + ", 1, NOW()), (" + s(clt) + ", 0, NULL), (" + s(clt + 1) + ", 1, NOW() - INTERVAL 3 DAY);"
        "INSERT INTO S_SPECIF (CLT_ID, S_ETATTRAIT, S_DATETRAIT) VALUES (" + s(clt) + ", 1, NOW() - INTERVAL 3 DAY), (" +
        s(clt) + ", 0, NULL)");
  // The same string goes through each purge call and is compared with this starting value at the
  // end, so a purge that writes to it fails the test.
  std::string message = MESSAGE_PURGE_VIDE;
  // A retention of 0 or less purges nothing (pending work included).
  for (int retention : {0, -1}) {
    ASSERT_EQ(purge_activites(retention, clt, message), 0);
    EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_SPECIF"), "4\n");
  }
  // With a retention of 1, the customer's order and result handled three days ago are past the
  // limit, while the order handled today is not.
  ASSERT_EQ(purge_activites(1, clt, message), 0) << env.err();
  // Subtracting the customer's key makes the expected text independent of generated ids: 0 is the
  // purged customer, 1 the other one. The rows are, in order, handled today, pending without a
  // date, and the other customer's old order, which a purge for this customer must not touch.
  EXPECT_EQ(env.q("SELECT CLT_ID - " + s(clt) + ", E_ETATTRAIT, E_DATETRAIT IS NULL FROM E_SPECIF ORDER BY E_ID"),
            "0\t1\t0\n0\t0\t1\n1\t1\t0\n");
  EXPECT_EQ(env.q("SELECT S_ETATTRAIT FROM S_SPECIF"), "0\n");
  EXPECT_EQ(message, MESSAGE_PURGE_VIDE);
}

// Pending and open rows, and every row with a retention of 0, survive
// every rule.
TEST(Purges, EnAttenteEtRetentionNulleGardes) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  env.etape(env.flux(clt), SPECIF, 0, 1);
  ASSERT_EQ(charge_types_activite(), 0);
  // Matching and tracking rows store their age as a day number, not a date, so jour - 9 stands for
  // nine days ago.
  const int jour = nb_jours_depuis_1970();
  // A signature has no document type of its own in this set-up; it points to this format, whose
  // type 4 is the one passed to the purges below.
  env.q("INSERT INTO FORMAT (CLT_ID, TDOC_ID) VALUES (" + s(clt) + ", 4)");
  const int format = env.dernier("FORMAT", "FOR_ID");
  // A work order set back to pending by a replay keeps its old date; a
  // result row not yet taken; an open matching; rows of today.
  env.q("INSERT INTO E_SPECIF (CLT_ID, E_ETATTRAIT, E_DATETRAIT) VALUES (" + s(clt) +
        ", 0, NOW() - INTERVAL 9 DAY), (" + s(clt) + ", 1, NOW());"
        "INSERT INTO S_SPECIF (CLT_ID, S_ETATTRAIT, S_DATETRAIT) VALUES (" + s(clt) + ", 0, NOW() - INTERVAL 9 DAY);"
        "INSERT INTO SUI_RAPPROCH (CLT_ID, SRAP_NB_JOURTRAIT, SRAP_ETAT, TDOC_ID) VALUES (" + s(clt) + ", " +
        s(jour - 9) + ", 0, 4), (" + s(clt) + ", " + s(jour) + ", 1, 4);"
        "INSERT INTO SIGNATURE (CLT_ID, FOR_ID, SIG_DATECREAT) VALUES (" + s(clt) + ", " + s(format) + ", NOW());"
        "INSERT INTO SUIVI (CLT_ID, SUI_TYPE, SUI_TYP_NUM, SUI_NUMERO, SUI_ETAT, SUI_NB_JOURS, TDOC_ID, ETN_ID) VALUES "
        "(" + s(clt) + ", 2, 2, 7, 2, " + s(jour) + ", 4, 0), (" + s(clt) + ", 5, 2, 8, 1, " + s(jour) + ", 4, 0)");
  // One count per table in a fixed order, read again at each call. The set-up gives two work
  // orders, one result, two matchings, one signature and two tracking rows, hence 2, 1, 2, 1, 2.
  auto compte = [&] {
    return env.q("SELECT (SELECT COUNT(*) FROM E_SPECIF), (SELECT COUNT(*) FROM S_SPECIF), "
                 "(SELECT COUNT(*) FROM SUI_RAPPROCH), (SELECT COUNT(*) FROM SIGNATURE), (SELECT COUNT(*) FROM SUIVI)");
  };
  std::string message = MESSAGE_PURGE_VIDE;
  for (int retention : {0, -1}) {
    // Adds the retention to any failure message, since both turns of the loop run the same lines.
    // EXPECT rather than ASSERT lets the remaining rules run after one fails.
    SCOPED_TRACE(retention);
    EXPECT_EQ(purge_activites(retention, clt, message), 0);
    EXPECT_EQ(purge_suivi(clt, 4, retention, 0, 0, message), 0);
    EXPECT_EQ(purge_hd(clt, retention, message), 0);
    EXPECT_EQ(purge_info_col(clt, retention, message), 0);
    EXPECT_EQ(purge_demandes_collecte(clt, 4, retention, message), 0);
    EXPECT_EQ(purge_rapprochement(clt, 4, retention, 0, 0, message), 0);
    EXPECT_EQ(purge_signatures(clt, "SIGNATURE", 4, retention, 0, 0, message), 0);
    EXPECT_EQ(compte(), "2\t1\t2\t1\t2\n");
  }
  // With a retention of a day the pending and open rows still stay.
  EXPECT_EQ(purge_activites(1, clt, message), 0) << env.err();
  // The two matchings are each kept for a different reason: the nine-day-old one because it is
  // still open (state 0), the one in state 1 because it dates from today.
  EXPECT_EQ(purge_rapprochement(clt, 4, 1, 0, 0, message), 0) << env.err();
  EXPECT_EQ(env.q("SELECT E_ETATTRAIT FROM E_SPECIF ORDER BY E_ID"), "0\n1\n");
  EXPECT_EQ(env.q("SELECT S_ETATTRAIT FROM S_SPECIF"), "0\n");
  EXPECT_EQ(env.q("SELECT SRAP_ETAT FROM SUI_RAPPROCH ORDER BY SRAP_ID"), "0\n1\n");
  EXPECT_EQ(message, MESSAGE_PURGE_VIDE);
}

// Old signatures go only once finished: every state before is a signature
// still waiting for a signer or for the engine.
TEST(Purges, SignaturesEnCoursGardees) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  env.q("INSERT INTO FORMAT (CLT_ID, TDOC_ID) VALUES (" + s(clt) + ", 4)");
  const int format = env.dernier("FORMAT", "FOR_ID");
  for (const char* table : {"SIGNATURE", "SIGNATUREEBXTS"}) {
    SCOPED_TRACE(table);
    // One signature per state from 0 to 4, all nine days old and so past the retention of 3 used
    // below: only the state can decide which ones stay.
    for (int etat = 0; etat <= 4; ++etat)
      env.q(std::string("INSERT INTO ") + table + " (CLT_ID, FOR_ID, SIG_ETATSIG, SIG_DATECREAT) VALUES (" + s(clt) +
            ", " + s(format) + ", " + s(etat) + ", NOW() - INTERVAL 9 DAY)");
    std::string message = MESSAGE_PURGE_VIDE;
    ASSERT_EQ(purge_signatures(clt, table, 4, 3, 0, 0, message), 0) << env.err();
    // Only state 4 is gone. The ordering inside GROUP_CONCAT keeps the expected text independent
    // of the order in which the server reads the rows.
    EXPECT_EQ(env.q(std::string("SELECT GROUP_CONCAT(SIG_ETATSIG ORDER BY SIG_ETATSIG) FROM ") + table), "0,1,2,3\n");
    EXPECT_EQ(message, MESSAGE_PURGE_VIDE);
  }
}

TEST(Purges, LimitesDeRetention) {
  // A retention of 0 puts the limit on tomorrow, one of 3 puts it three days back: if today were
  // day 20000, the limits would be 20001 and 19997.
  EXPECT_EQ(limite_jours_purge(0), nb_jours_depuis_1970() + 1);
  EXPECT_EQ(limite_jours_purge(3), nb_jours_depuis_1970() - 3);
  std::string l = limite_date_purge(1);
  // The limit is a 14-character text, eight for the day and six for the time. The time is
  // midnight, so the limit does not move during the day.
  EXPECT_EQ(l.substr(8), "000000");
  EXPECT_EQ(l.substr(0, 8), TPS_horodate_decale(-86400).substr(0, 8));
}

// Purging one old collection must also remove what hangs from it: 250 document links, the
// documents' and presentation's tracking entries, the numbering state, the alert and the replay
// request.
TEST(Purges, CollecteDe250DocumentsEtSesSuivis) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const int vieux = nb_jours_depuis_1970() - 10;
  std::string liens;
  // Builds one multi-row VALUES list, (clt,1,7),(clt,2,7) and so on up to 250, with a comma before
  // every item but the first.
  for (int d = 1; d <= 250; ++d) liens += std::string(d > 1 ? "," : "") + "(" + s(clt) + "," + s(d) + ",7)";
  env.q("INSERT INTO NUM_DOC_COL (CLT_ID, NDC_NUMDOC, NDC_NUMCOL) VALUES " + liens + ";"
        "INSERT INTO NUM_DOC_PRE (CLT_ID, NDP_NUMDOC, NDP_NUMPRE) VALUES (" + s(clt) + ", 1, 9);"
        "INSERT INTO ETAT_NUM (CLT_ID) VALUES (" + s(clt) + ")");
  env.q(
        // The collection's entry (old, no type), documents 1 and 250, the
        // presentation, a recent collection, another type's collection.
        "INSERT INTO SUIVI (CLT_ID, SUI_TYPE, SUI_TYP_NUM, SUI_NUMERO, SUI_NB_JOURS, TDOC_ID, ETN_ID) VALUES "
        "(" + s(clt) + ", 2, 2, 7, " + s(vieux) + ", 0, " + s(env.dernier("ETAT_NUM", "ETN_ID")) + "),"
        "(" + s(clt) + ", 4, 1, 1, " + s(vieux) + ", 0, 0), (" + s(clt) + ", 4, 1, 250, " + s(vieux) + ", 0, 0),"
        "(" + s(clt) + ", 4, 3, 9, " + s(vieux) + ", 0, 0),"
        "(" + s(clt) + ", 2, 2, 8, " + s(nb_jours_depuis_1970()) + ", 0, 0),"
        "(" + s(clt) + ", 2, 2, 6, " + s(vieux) + ", 5, 0)");
  // The collection's entry is the first row of the insert above, so it has the lowest key; the
  // alert and the replay request are then attached to it.
  const int entree = env.n("SELECT MIN(SUI_ID) FROM SUIVI");
  env.q("INSERT INTO ALERTE (CLT_ID, SUI_ID) VALUES (" + s(clt) + ", " + s(entree) + ");"
        "INSERT INTO REJEU (CLT_ID, SUI_ID) VALUES (" + s(clt) + ", " + s(entree) + ")");
  std::string message = MESSAGE_PURGE_VIDE;
  ASSERT_EQ(purge_suivi(clt, -1, 5, 0, 0, message), 0) << env.err();
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM NUM_DOC_COL"), "0\n");
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM NUM_DOC_PRE"), "0\n");
  // Collection 8 stays because it is recent, and collection 6, though ten days old, because it
  // carries document type 5.
  EXPECT_EQ(env.q("SELECT SUI_NUMERO FROM SUIVI ORDER BY SUI_ID"), "8\n6\n");
  EXPECT_EQ(env.q("SELECT (SELECT COUNT(*) FROM ALERTE), (SELECT COUNT(*) FROM REJEU), "
                  "(SELECT COUNT(*) FROM ETAT_NUM)"),
            "0\t0\t0\n");
}

TEST(Purges, FichiersStockesNonReferences) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const fs::path stock = env.dir() / "stock";
  fs::create_directories(stock / "20261201");
  // Points the storage directory at the test's own folder before any purge runs, since FIC_NOM
  // holds only paths relative to it.
  fixe_rep_stockage(stock.string());
  for (const char* n : {"20261201/a", "20261201/b", "c"}) hubtest::write_file(stock / n, "x");
  // The four backslashes reach SQL as two and are stored as one, so the first name uses a
  // backslash as separator and must still lead to the file 20261201/a.
  env.q("INSERT INTO FICHIER (CLT_ID, FIC_NOM) VALUES (" + s(clt) + ", '20261201\\\\a'), (" + s(clt) +
        ", '20261201/b'), (" + s(clt) + ", 'c')");
  const int b = env.n("SELECT FIC_ID FROM FICHIER WHERE FIC_NOM='20261201/b'");
  // b is still the file of a result row.
  env.q("INSERT INTO S_SPECIF (CLT_ID, FIC_ID) VALUES (" + s(clt) + ", " + s(b) + ")");
  // Files named by the other columns that refer to stored files.
  std::string gardes;
  // Each string supplies both the table and its column list for the insert below, so covering
  // another referring column takes only one more entry.
  for (const char* ref : {"SIGNATURE (CLT_ID, FIC_XML_ID)", "SIGNATURE (CLT_ID, FIC_SIGN_ID)",
                          "SIGNATUREEBXTS (CLT_ID, SIG_FIC_ID_SIGN1)", "SIGNATUREEBXTS (CLT_ID, SIG_FIC_ID_SIGN2)",
                          "SIGNATUREEBXTS (CLT_ID, FIC_SIGN_ID)", "E_PRESEBXTS (CLT_ID, E_FIC_ID_SIGN)",
                          "S_SIGNEEBXTS (CLT_ID, S_FIC_ID_SIGN)"}) {
    // LAST_INSERT_ID() ties the referring row to the file row inserted just before it, which
    // requires both statements to run on the same connection.
    env.q("INSERT INTO FICHIER (CLT_ID, FIC_NOM) VALUES (" + s(clt) + ", '');"
          "INSERT INTO " + std::string(ref) + " VALUES (" + s(clt) + ", LAST_INSERT_ID())");
    gardes += s(env.dernier("FICHIER", "FIC_ID")) + "\n";
  }
  std::string message = MESSAGE_PURGE_VIDE;
  ASSERT_EQ(supprime_tous_fichiers(clt, 0, message), 0);
  // Three files with content on disk plus the seven referenced rows make 10; a retention of 0
  // removes none of them.
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM FICHIER"), "10\n");
  ASSERT_EQ(supprime_tous_fichiers(clt, 5, message), 0) << env.err();
  // Only a and c go, the two rows nothing refers to. Key b comes first because it was inserted
  // before the seven others, whose keys were collected in ascending order.
  EXPECT_EQ(env.q("SELECT FIC_ID FROM FICHIER ORDER BY FIC_ID"), s(b) + "\n" + gardes);
  EXPECT_FALSE(fs::exists(stock / "20261201" / "a"));
  EXPECT_FALSE(fs::exists(stock / "c"));
  EXPECT_TRUE(fs::exists(stock / "20261201" / "b"));
  // The day directory goes with its last file.
  env.q("DELETE FROM S_SPECIF");
  // With its result row deleted, b has no reference left, so the same call that kept it before now
  // removes it.
  ASSERT_EQ(supprime_tous_fichiers(clt, 5, message), 0);
  EXPECT_FALSE(fs::exists(stock / "20261201"));
  EXPECT_EQ(message, MESSAGE_PURGE_VIDE);
}

// Rows in state 2 are logically deleted: the purge removes them with what depends on them, here a
// partner's addresses, address values, identifiers, certificates and certificate file.
TEST(Purges, ConfigurationSupprimeeLogiquement) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const fs::path certs = env.dir() / "client" / "certificat";
  fs::create_directories(certs);
  hubtest::write_file(certs / "p.pem", "cert");
  // Certificate files are looked up under the customer's directory, in its certificat folder, so
  // the customer row must name the directory created above.
  env.q("UPDATE CLIENT SET CLT_REPCLI_IHM='" + (env.dir() / "client").string() + "'");
  const int garde = env.partenaire(clt, "garde", 3);
  const int part = env.partenaire(clt, "supprime", 3);
  // The address value is attached through MAX(ADR_ID), the address just inserted. The certificate
  // absent.pem has a row but no file on disk: the purge must still return 0 and delete that row.
  env.q("UPDATE PART SET PAR_ETAT=2 WHERE PAR_ID=" + s(part) + ";"
        "INSERT INTO ADRESSE (CLT_ID, PAR_ID) VALUES (" + s(clt) + ", " + s(part) + ");"
        "INSERT INTO VAL_PAR_ADR (ADR_ID, VPA_VAL) SELECT MAX(ADR_ID), 'v' FROM ADRESSE;"
        "INSERT INTO IDENT (CLT_ID, PAR_ID, IDE_VAL) VALUES (" + s(clt) + ", " + s(part) + ", 'id'), (" + s(clt) +
        ", " + s(garde) + ", 'id2');"
        "INSERT INTO CERTIFICAT (CLT_ID, PAR_ID, CRT_NOM) VALUES (" + s(clt) + ", " + s(part) + ", 'p.pem'), (" +
        s(clt) + ", " + s(part) + ", 'absent.pem');"
        "INSERT INTO PAR_CMD_LOG (CMD, CMD_ETAT) VALUES ('a', 2), ('b', 1);"
        "INSERT INTO PLANIF (CLT_ID, PLA_ACTIF) VALUES (" + s(clt) + ", 2), (" + s(clt) + ", 1)");
  std::string message = MESSAGE_PURGE_VIDE;
  ASSERT_EQ(purge_parametres(clt, message), 0) << env.err();
  EXPECT_EQ(env.q("SELECT PAR_NOM FROM PART"), "garde\n");
  // Counts cannot be negative, so a sum of 0 proves that all three tables are empty.
  EXPECT_EQ(env.q("SELECT (SELECT COUNT(*) FROM ADRESSE) + (SELECT COUNT(*) FROM VAL_PAR_ADR) + "
                  "(SELECT COUNT(*) FROM CERTIFICAT)"),
            "0\n");
  EXPECT_EQ(env.q("SELECT IDE_VAL FROM IDENT"), "id2\n");
  EXPECT_FALSE(fs::exists(certs / "p.pem"));
  // Command b and the schedule checked next are in state 1 and stay; their neighbours in state 2
  // are gone.
  EXPECT_EQ(env.q("SELECT CMD FROM PAR_CMD_LOG"), "b\n");
  EXPECT_EQ(env.q("SELECT PLA_ACTIF FROM PLANIF"), "1\n");
  EXPECT_EQ(message, MESSAGE_PURGE_VIDE);
}

}  // namespace
