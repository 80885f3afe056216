// Tracking rows, numbers, links and numbering states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ecritures_lot.h"
#include "env_service.h"
#include "requete.h"
#include "sql.h"
#include "vuvido_env.h"

using namespace vuvidotest;

TEST(Numerotation, NumerosConsecutifsSousVerrou) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  ASSERT_EQ(sql_DebutTransaction(), 0);
  int32_t a = 0, b = 0, d = 0, p = 0;
  ASSERT_EQ(prochain_numero(clt, NUM_COLLECTION, 1, &a), 0);
  ASSERT_EQ(prochain_numero(clt, NUM_COLLECTION, 1, &b), 0);
  ASSERT_EQ(prochain_numero(clt, NUM_DOCUMENT, 1, &d), 0);
  ASSERT_EQ(prochain_numero(clt, NUM_PRESENTATION, 1, &p), 0);
  ASSERT_EQ(sql_ValideTransaction(), 0);
  EXPECT_EQ(a, 200);
  EXPECT_EQ(b, 201);
  EXPECT_EQ(d, 100);
  EXPECT_EQ(p, 300);
  EXPECT_EQ(env.q("SELECT NUM_NUMDOC, NUM_NUMCOL, NUM_NUMPRE FROM NUMERO"), "101\t202\t301\n");

  // In a transaction of its own.
  ASSERT_EQ(prochain_numero(clt, NUM_DOCUMENT, 0, &d), 0);
  EXPECT_EQ(d, 101);
  EXPECT_EQ(env.q("SELECT NUM_NUMDOC FROM NUMERO"), "102\n");

  // No NUMERO row: no number.
  EXPECT_EQ(prochain_numero(clt + 1, NUM_DOCUMENT, 0, &d), -1);
  EXPECT_EQ(d, 0);
  EXPECT_NE(env.err().find(texte("Err_NMF_ProchainNumBase")), std::string::npos);
  // A counter at its top value cannot give one more.
  env.q("UPDATE NUMERO SET NUM_NUMDOC=2147483647");
  EXPECT_EQ(prochain_numero(clt, NUM_DOCUMENT, 0, &d), -1);
  EXPECT_EQ(env.q("SELECT NUM_NUMDOC FROM NUMERO"), "2147483647\n");
  // A second taker waits for the lock: the number is not shared (checked
  // through a second session that reads under lock).
}

TEST(Numerotation, VerrouDeLigneTenuJusquAuCommit) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  ASSERT_EQ(sql_DebutTransaction(), 0);
  int32_t a = 0;
  ASSERT_EQ(prochain_numero(clt, NUM_DOCUMENT, 1, &a), 0);
  // Another session wanting the same row times out while we hold it.
  std::string sortie, erreur;
  const int rc = hubtest::mariadb().sql(
      "SET SESSION innodb_lock_wait_timeout=1; SELECT NUM_NUMDOC FROM NUMERO FOR UPDATE;", &sortie,
      env.base(), &erreur);
  EXPECT_NE(rc, 0) << sortie;
  EXPECT_NE(erreur.find("Lock wait timeout"), std::string::npos) << erreur;
  ASSERT_EQ(sql_ValideTransaction(), 0);
  EXPECT_EQ(env.q("SELECT NUM_NUMDOC FROM NUMERO FOR UPDATE"), "101\n");
}

TEST(Suivi, LigneEtTypeDeDocumentDuFormat) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  env.q("INSERT INTO FORMAT (CLT_ID, TDOC_ID) VALUES (1, 7)");
  const int fmt = env.dernier("FORMAT", "FOR_ID");
  TPS_horloge_fixe(instant("20240612103120"));
  LigneSuivi l;
  l.clt_id = clt;
  l.for_id = fmt;
  l.typ_num = 1;
  l.numero = 40;
  l.type = 3;
  l.etat = 4;
  l.s_act_id = 12;
  l.err = 500;
  l.libel = std::string(300, 'L');
  l.fic_id = 9;
  l.sens = 1;
  l.etn_id = 5;
  l.detail = "1::a;;2::b";
  l.tdoc = "doc";
  int32_t id = 0;
  ASSERT_EQ(insere_suivi(l, &id), 0) << env.err();
  EXPECT_EQ(env.q("SELECT SUI_ID, CLT_ID, FLX_ID, AFX_ID, TDOC_ID, SUI_TYP_NUM, SUI_NUMERO, "
                  "SUI_TYPE, SUI_ETAT, E_ACT_ID, S_ACT_ID, SUI_ERR, LENGTH(SUI_LIBEL), FIC_ID, "
                  "SUI_SENS, ETN_ID, SUI_DETAIL, SUI_TDOC, SUI_DATE, SUI_NB_JOURS FROM SUIVI"),
            std::to_string(id) + "\t" + std::to_string(clt) +
                "\t0\t0\t7\t1\t40\t3\t4\t0\t12\t500\t255\t9\t1\t5\t1::a;;2::b\tdoc\t"
                "2024-06-12 10:31:20\t19886\n");
  // A format without its row: no tracking row.
  l.for_id = fmt + 1;
  EXPECT_EQ(insere_suivi(l, &id), -1);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM SUIVI"), "1\n");
  // A type given by the caller is kept.
  l.tdoc_id = 3;
  ASSERT_EQ(insere_suivi(l, &id), 0);
  EXPECT_EQ(env.q("SELECT TDOC_ID FROM SUIVI WHERE SUI_ID=" + std::to_string(id)), "3\n");
}

namespace {

// States of documents 1..n linked to collection 50, then the recomputed
// collection.
struct Doc {
  int progression, etat;
};

std::string collection(EnvOrch& env, int clt, const std::vector<Doc>& docs, int* rc) {
  env.q("DELETE FROM ETAT_NUM; DELETE FROM NUM_DOC_COL");
  int32_t col = 0;
  EXPECT_EQ(cree_etn(clt, 1, 1, "", NUM_COLLECTION, 50, &col), 0);
  for (size_t i = 0; i < docs.size(); ++i) {
    int32_t id = 0;
    EXPECT_EQ(cree_etn(clt, docs[i].progression, docs[i].etat, "", NUM_DOCUMENT,
                       static_cast<int>(i) + 1, &id),
              0);
    EXPECT_EQ(lie_doc_col(clt, static_cast<int>(i) + 1, 50), 0);
  }
  *rc = maj_etn_col(clt, col, 50);
  return env.q("SELECT ETN_PROGRESS, ETN_ETAT, ETN_LIBEL FROM ETAT_NUM WHERE ETN_ID=" +
               std::to_string(col));
}

}  // namespace

TEST(EtatsNumerotation, CollectionRecalculeeDeSesDocuments) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const std::string fin = texte("Msg_NMF_Termine");
  const std::string encours = texte("Msg_NMF_NoTermine");
  auto phrase = [](const char* un, const char* n, int nb) {
    std::string t = nb == 1 ? texte(un) : formate_texte(texte(n), {std::to_string(nb)});
    return t;
  };
  auto coupe = [](std::string t) { return t.substr(0, t.size() - 2); };
  struct Cas {
    std::vector<Doc> docs;
    std::string attendu;
  } cas[] = {
      {{{2, 1}, {2, 1}, {2, 4}},
       "2\t3\t" + coupe(phrase("Err_NMF_DocErreur", "Err_NMF_DocErreurN", 1) +
                        phrase("Msg_NMF_DocCorrect", "Msg_NMF_DocCorrectN", 2)) + fin},
      {{{2, 1}, {2, 1}, {2, 2}},
       "2\t2\t" + coupe(phrase("Err_NMF_Information", "Err_NMF_InformationN", 1) +
                        phrase("Msg_NMF_DocCorrect", "Msg_NMF_DocCorrectN", 2)) + fin},
      {{{2, 4}, {2, 4}},
       "2\t4\t" + coupe(phrase("Err_NMF_DocErreur", "Err_NMF_DocErreurN", 2)) + fin},
      {{{1, 1}, {2, 3}},
       "1\t3\t" + coupe(phrase("Err_NMF_Avertissement", "Err_NMF_AvertissementN", 1) +
                        phrase("Msg_NMF_DocCorrect", "Msg_NMF_DocCorrectN", 1)) + encours},
      {{{2, 1}}, "2\t1\t" + coupe(phrase("Msg_NMF_DocCorrect", "Msg_NMF_DocCorrectN", 1)) + fin},
  };
  for (const Cas& c : cas) {
    int rc = 0;
    EXPECT_EQ(collection(env, clt, c.docs, &rc), c.attendu + "\n");
    EXPECT_EQ(rc, 0);
  }
  // No document: nothing written.
  int rc = 0;
  EXPECT_EQ(collection(env, clt, {}, &rc), "1\t1\t\n");
  EXPECT_EQ(rc, 1);
  // A document state the computation does not know.
  collection(env, clt, {{3, 1}}, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_NE(env.err().find("maj_etn_col"), std::string::npos);
}

TEST(EtatsNumerotation, PropagationDesResultats) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const std::string c = std::to_string(clt);
  // Collection 50 of documents 1 and 2; document 3 replayed out of it;
  // presentation 70 of documents 1 and 2.
  int32_t col = 0, d1 = 0, d2 = 0, d3 = 0, pre = 0, id = 0;
  ASSERT_EQ(cree_etn(clt, 1, 1, "", NUM_COLLECTION, 50, &col), 0);
  ASSERT_EQ(cree_etn(clt, 1, 1, "", NUM_DOCUMENT, 1, &d1), 0);
  ASSERT_EQ(cree_etn(clt, 1, 1, "", NUM_DOCUMENT, 2, &d2), 0);
  ASSERT_EQ(cree_etn(clt, 2, 4, "", NUM_DOCUMENT, 3, &d3), 0);
  ASSERT_EQ(cree_etn(clt, 1, 1, "", NUM_PRESENTATION, 70, &pre), 0);
  ASSERT_EQ(lie_doc_col(clt, 1, 50), 0);
  ASSERT_EQ(lie_doc_col(clt, 2, 50), 0);
  env.q("INSERT INTO NUM_DOC_COL (CLT_ID, NDC_NUMDOC, NDC_NUMCOL, NDC_REJOUE) VALUES (" + c +
        ", 3, 50, 1)");
  ASSERT_EQ(lie_doc_pre(clt, 1, 70), 0);
  ASSERT_EQ(lie_doc_pre(clt, 2, 70), 0);
  auto etat = [&](int32_t e) {
    return env.q("SELECT ETN_PROGRESS, ETN_ETAT FROM ETAT_NUM WHERE ETN_ID=" + std::to_string(e));
  };

  // A correct document result leaves the document under way.
  ASSERT_EQ(maj_etn(clt, NUM_DOCUMENT, 1, 1, "ok", &id, 0), 0);
  EXPECT_EQ(id, d1);
  EXPECT_EQ(etat(d1), "1\t1\n");
  // A warning finishes it and recomputes the collection (the replayed
  // document 3 in error is not counted).
  ASSERT_EQ(maj_etn(clt, NUM_DOCUMENT, 1, 3, "attention", &id, 0), 0);
  EXPECT_EQ(etat(d1), "2\t3\n");
  EXPECT_EQ(etat(col), "1\t3\n");
  // A number without state: nothing, no failure.
  ASSERT_EQ(maj_etn(clt, NUM_DOCUMENT, 99, 4, "x", &id, 0), 0);
  EXPECT_EQ(id, 0);
  // Unknown kind.
  EXPECT_EQ(maj_etn(clt, 4, 1, 1, "x", &id, 0), -1);

  // Presentation, mode 0 and correct: everything stays under way.
  ASSERT_EQ(maj_etn(clt, NUM_PRESENTATION, 70, 1, "envoi", &id, 0), 0);
  EXPECT_EQ(id, pre);
  EXPECT_EQ(etat(pre), "1\t1\n");
  EXPECT_EQ(etat(d1), "1\t1\n");
  EXPECT_EQ(etats_termines().size(), 0u);
  // Mode 1: all finished, nothing listed.
  ASSERT_EQ(maj_etn(clt, NUM_PRESENTATION, 70, 1, "fin", &id, 1), 0);
  EXPECT_EQ(etat(pre), "2\t1\n");
  EXPECT_EQ(etat(d1), "2\t1\n");
  EXPECT_EQ(etat(d2), "2\t1\n");
  EXPECT_EQ(etat(col), "2\t1\n");
  EXPECT_EQ(etats_termines().size(), 0u);
  // Mode 2: the presentation, its documents and the correct collection are
  // listed; the stored contents tracked under them are released.
  env.q("INSERT INTO FICHIER (CLT_ID, CONTENU) VALUES (" + c + ", 'un'), (" + c + ", 'deux'), (" +
        c + ", 'trois')");
  env.q("INSERT INTO SUIVI (CLT_ID, ETN_ID, FIC_ID) VALUES (" + c + ", " + std::to_string(d1) +
        ", 1), (" + c + ", " + std::to_string(col) + ", 2), (" + c + ", " + std::to_string(d3) +
        ", 3)");
  ASSERT_EQ(maj_etn(clt, NUM_PRESENTATION, 70, 1, "fin", &id, 2), 0);
  std::vector<int32_t> liste = etats_termines();
  std::sort(liste.begin(), liste.end());
  std::vector<int32_t> attendu = {pre, d1, d2, col};
  std::sort(attendu.begin(), attendu.end());
  EXPECT_EQ(liste, attendu);
  fixe_mode_stockage(1);
  ASSERT_EQ(vide_fichiers_termines(clt), 0);
  EXPECT_EQ(env.q("SELECT FIC_ID, CONTENU FROM FICHIER ORDER BY FIC_ID"), "1\t\n2\t\n3\ttrois\n");
  // A later document update lists nothing: a release then releases nothing.
  ASSERT_EQ(maj_etn(clt, NUM_DOCUMENT, 3, 4, "x", &id, 2), 0);
  EXPECT_EQ(etats_termines().size(), 0u);

  // Links of a grouping result: the documents its work orders consumed.
  env.q("INSERT INTO E_GRPEDI (CLT_ID, S_ID, E_TYPNUM, E_NUMERO) VALUES (" + c + ", 33, 1, 5), (" +
        c + ", 33, 1, 6), (" + c + ", 33, 2, 7), (" + c + ", 34, 1, 8)");
  ASSERT_EQ(lie_documents_presentation(clt, 33, 12, 80), 0);
  EXPECT_EQ(env.q("SELECT NDP_NUMDOC FROM NUM_DOC_PRE WHERE NDP_NUMPRE=80 ORDER BY 1"), "5\n6\n");
}

TEST(EtatsNumerotation, LiberationEnModeRepertoire) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const std::string c = std::to_string(clt);
  const fs::path stock = env.dir() / "stock";
  fs::create_directory(stock / "20240612");
  hubtest::write_file(stock / "20240612" / "f1", "x");
  hubtest::write_file(stock / "garde", "x");
  env.q("INSERT INTO FICHIER (CLT_ID, FIC_NOM) VALUES (" + c + ", '20240612/f1'), (" + c +
        ", 'absent')");
  fixe_mode_stockage(2);
  fixe_rep_stockage(stock.string());
  EXPECT_EQ(maj_contenu_fichier(clt, 1), 0);
  EXPECT_FALSE(fs::exists(stock / "20240612" / "f1"));
  // A file already gone: ignored.
  EXPECT_EQ(maj_contenu_fichier(clt, 2), 0);
  // No FICHIER row for that customer.
  EXPECT_EQ(maj_contenu_fichier(clt + 1, 1), -1);
  EXPECT_TRUE(fs::exists(stock / "garde"));
}

namespace {

// Statements this session sent since the last call (the count's own query
// left out).
int64_t instructions_depuis() {
  static int64_t avant = 0;
  int64_t n = 0;
  std::string v;
  // Read on the connection the changes run on, whatever the kind of base.
  if (sql_ExecReq(SQL_SLOT_BRUT_1, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS"
                                   " WHERE VARIABLE_NAME = 'QUESTIONS'") == 0 &&
      sql_Suivant(SQL_SLOT_BRUT_1) == 0 && sql_LitColonne(SQL_SLOT_BRUT_1, 1, v) == 0)
    n = std::stoll(v);
  sql_FermeReq(SQL_SLOT_BRUT_1);
  const int64_t d = n - avant - 1;
  avant = n;
  return d;
}

class EtatsNumerotationBases : public ::testing::TestWithParam<hubtest::GenreBase> {};
INSTANTIATE_TEST_SUITE_P(Bases, EtatsNumerotationBases, ::testing::ValuesIn(hubtest::kGenresBaseExecutes),
                         [](const auto& i) { return hubtest::nom_genre(i); });

}  // namespace

TEST_P(EtatsNumerotationBases, MiseAJourParIdGarde) {
  EnvOrch env;
  env.connecte();
  ASSERT_EQ(hubtest::connecte_genre(GetParam().type, env.base()), 0) << sql_ErreurBase();
  const int clt = env.client();
  const std::string c = std::to_string(clt);
  auto ligne = [&](int numero) {
    return env.q("SELECT ETN_ID, ETN_ETAT, ETN_LIBEL FROM ETAT_NUM WHERE ETN_TYPNUM=2 AND ETN_NUMERO=" +
                 std::to_string(numero) + " ORDER BY ETN_ID");
  };
  int32_t a = 0, id = -1;
  ASSERT_EQ(cree_etn(clt, 1, 1, "cree", NUM_COLLECTION, 10, &a), 0);

  // The state created here is updated by its id: one statement.
  instructions_depuis();
  ASSERT_EQ(maj_etn(clt, NUM_COLLECTION, 10, 3, "attention", &id, 0), 0);
  EXPECT_EQ(instructions_depuis(), 1);
  EXPECT_EQ(id, a);
  EXPECT_EQ(ligne(10), std::to_string(a) + "\t3\tattention\n");

  // The same values in the same second change no row: the state is looked
  // up and still found.
  TPS_horloge_fixe(1718181080);
  ASSERT_EQ(maj_etn(clt, NUM_COLLECTION, 10, 3, "attention", &id, 0), 0);
  instructions_depuis();
  ASSERT_EQ(maj_etn(clt, NUM_COLLECTION, 10, 3, "attention", &id, 0), 0);
  EXPECT_EQ(instructions_depuis(), 3);
  EXPECT_EQ(id, a);
  TPS_horloge_reelle();

  // Row deleted behind the kept id: nothing updated, no state given; a new
  // state of that number is then found.
  env.q("DELETE FROM ETAT_NUM WHERE ETN_ID=" + std::to_string(a));
  ASSERT_EQ(maj_etn(clt, NUM_COLLECTION, 10, 4, "erreur", &id, 0), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(ligne(10), "");
  env.q("INSERT INTO ETAT_NUM (CLT_ID, ETN_TYPNUM, ETN_NUMERO, ETN_PROGRESS, ETN_ETAT) VALUES (" +
        c + ", 2, 10, 1, 1)");
  const std::string b = env.q("SELECT MAX(ETN_ID) FROM ETAT_NUM");
  ASSERT_EQ(maj_etn(clt, NUM_COLLECTION, 10, 4, "erreur", &id, 0), 0);
  EXPECT_EQ(std::to_string(id) + "\n", b);
  EXPECT_EQ(ligne(10), std::to_string(id) + "\t4\terreur\n");

  // A kept id whose row now holds another number is left alone.
  const int32_t ancien = id;
  env.q("UPDATE ETAT_NUM SET ETN_NUMERO=11 WHERE ETN_ID=" + std::to_string(ancien));
  env.q("INSERT INTO ETAT_NUM (CLT_ID, ETN_TYPNUM, ETN_NUMERO, ETN_PROGRESS, ETN_ETAT) VALUES (" +
        c + ", 2, 10, 1, 1)");
  ASSERT_EQ(maj_etn(clt, NUM_COLLECTION, 10, 1, "repris", &id, 0), 0);
  EXPECT_NE(id, ancien);
  EXPECT_EQ(ligne(10), std::to_string(id) + "\t1\trepris\n");
  EXPECT_EQ(ligne(11), std::to_string(ancien) + "\t4\terreur\n");

  // A creation undone by its savepoint gives no state to the number.
  ASSERT_EQ(sql_DebutTransaction(), 0);
  ASSERT_EQ(pose_point_reprise("ligne"), 0);
  ASSERT_EQ(cree_etn(clt, 1, 1, "", NUM_COLLECTION, 12, &a), 0);
  ASSERT_EQ(retour_point_reprise("ligne"), 0);
  ASSERT_EQ(maj_etn(clt, NUM_COLLECTION, 12, 1, "x", &id, 0), 0);
  EXPECT_EQ(id, 0);
  ASSERT_EQ(sql_ValideTransaction(), 0);
  EXPECT_EQ(ligne(12), "");
}

// In a routing batch, the rewrites of kept states wait for the batch's
// writes and go by one statement, each state with its own values (a label
// holding quotes and backslashes stays a value). A key that no longer holds
// its number fails that sending, so that the batch is routed again with the
// lookup; identical values found again do not.
TEST_P(EtatsNumerotationBases, EtatsGardesDuLotEnUneRequete) {
  EnvOrch env;
  env.connecte();
  ASSERT_EQ(hubtest::connecte_genre(GetParam().type, env.base()), 0) << sql_ErreurBase();
  const int clt = env.client();
  int32_t a = 0, b = 0, id = 0;
  ASSERT_EQ(cree_etn(clt, 1, 1, "cree", NUM_COLLECTION, 20, &a), 0);
  ASSERT_EQ(cree_etn(clt, 1, 1, "cree", NUM_COLLECTION, 21, &b), 0);
  const std::string libel = "l'etat \\' -- \\";
  auto etats = [&] {
    return env.q("SELECT ETN_ID, ETN_PROGRESS, ETN_ETAT, ETN_LIBEL FROM ETAT_NUM WHERE ETN_NUMERO IN (20, 21) "
                 "ORDER BY ETN_NUMERO");
  };
  const std::string avant = etats();

  ASSERT_EQ(sql_DebutTransaction(), 0);
  garde_ecritures();
  instructions_depuis();
  ASSERT_EQ(maj_etn(clt, NUM_COLLECTION, 20, 3, "premier", &id, 0), 0);
  EXPECT_EQ(id, a);
  ASSERT_EQ(maj_etn(clt, NUM_COLLECTION, 21, 4, libel, &id, 0), 0);
  EXPECT_EQ(id, b);
  ASSERT_EQ(maj_etn(clt, NUM_COLLECTION, 20, 1, "second", &id, 0), 0);
  EXPECT_EQ(instructions_depuis(), 0);
  EXPECT_EQ(etats(), avant);
  ASSERT_EQ(envoie_ecritures(), 0) << sql_ErreurBase();
  EXPECT_EQ(instructions_depuis(), 1);
  abandonne_ecritures();
  ASSERT_EQ(sql_ValideTransaction(), 0);
  EXPECT_EQ(etats(), std::to_string(a) + "\t1\t1\tsecond\n" + std::to_string(b) + "\t2\t4\t" + libel + "\n");

  if (GetParam().type == SQL_BASE_MYSQL) {
    // The same values in the same second: the row is found, though
    // unchanged, whatever language the server answers in.
    TPS_horloge_fixe(1718181080);
    for (const char* langue : {"en_US", "fr_FR"}) {
      ASSERT_EQ(sql_ExecReq(SQL_SLOT_BRUT_2, std::string("SET lc_messages='") + langue + "'"), 0);
      sql_FermeReq(SQL_SLOT_BRUT_2);
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(sql_DebutTransaction(), 0);
        garde_ecritures();
        ASSERT_EQ(maj_etn(clt, NUM_COLLECTION, 20, 1, "second", &id, 0), 0);
        EXPECT_EQ(envoie_ecritures(), 0) << langue << " " << i;
        abandonne_ecritures();
        ASSERT_EQ(sql_ValideTransaction(), 0);
      }
    }
    TPS_horloge_reelle();
  }

  env.q("DELETE FROM ETAT_NUM WHERE ETN_ID=" + std::to_string(b));
  ASSERT_EQ(sql_DebutTransaction(), 0);
  garde_ecritures();
  ASSERT_EQ(maj_etn(clt, NUM_COLLECTION, 20, 3, "encore", &id, 0), 0);
  ASSERT_EQ(maj_etn(clt, NUM_COLLECTION, 21, 3, "encore", &id, 0), 0);
  EXPECT_EQ(envoie_ecritures(), -1);
  EXPECT_TRUE(echec_ecritures());
  // Said in the log: the batch is then routed again one write at a time.
  EXPECT_NE(env.err().find("ETAT_NUM: 1/2"), std::string::npos) << env.err();
  abandonne_ecritures();
  sql_AnnuleTransaction();
  EXPECT_EQ(env.q("SELECT ETN_LIBEL FROM ETAT_NUM WHERE ETN_ID=" + std::to_string(a)), "second\n");
}

// A kept state's rewrite that the base refuses fails its sending with the
// base's own reason in the log.
TEST_P(EtatsNumerotationBases, EtatGardeRefuseJournaliseSaCause) {
  EnvOrch env;
  env.connecte();
  ASSERT_EQ(hubtest::connecte_genre(GetParam().type, env.base()), 0) << sql_ErreurBase();
  const int clt = env.client();
  int32_t a = 0, id = 0;
  ASSERT_EQ(cree_etn(clt, 1, 1, "cree", NUM_COLLECTION, 40, &a), 0);
  env.q("CREATE TRIGGER refus_etn BEFORE UPDATE ON ETAT_NUM FOR EACH ROW "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='etat refuse par la base'");
  ASSERT_EQ(sql_DebutTransaction(), 0);
  garde_ecritures();
  ASSERT_EQ(maj_etn(clt, NUM_COLLECTION, 40, 3, "refuse", &id, 0), 0);
  EXPECT_EQ(envoie_ecritures(), -1);
  EXPECT_TRUE(echec_ecritures());
  abandonne_ecritures();
  sql_AnnuleTransaction();
  env.q("DROP TRIGGER refus_etn");
  EXPECT_NE(env.err().find("etat refuse par la base"), std::string::npos) << env.err();
}
