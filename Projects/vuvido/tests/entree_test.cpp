// Work orders: parameter columns, partner addresses and identifiers, the
// parameter text, and the expansion of parameter macros.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "activites.h"
#include "ecritures_lot.h"
#include "ligne_commande.h"
#include "memo_passe.h"
#include "processus.h"
#include "sql.h"
#include "testsupport.h"
#include "vuvido_env.h"

using namespace vuvidotest;

namespace {

std::string expanse(const std::string& brut, size_t taille = 1025) {
  std::string out = "?";
  EXPECT_EQ(remplace_macros_entree(out, brut, taille), 0) << brut;
  return out;
}

// The expansion for the work order of a customer's number.
std::string expanse_pour(int clt, int typnum, int numero, const std::string& brut) {
  init_entree();
  entree_clt_id(clt);
  entree_e_typnum(typnum);
  entree_e_numero(numero);
  return expanse(brut);
}

}  // namespace

// The values kept from one pass to the next while the stamp stays are
// bounded: keys that come from files (identifiers, formats) do not make
// them grow for ever.
TEST(Memo, BorneEntreLesPasses) {
  Memo<int, int> memo;
  const int n = static_cast<int>(NB_MAX_MEMO);
  for (int passe = 0; passe < 3; ++passe) {
    fixe_version_configuration(7);
    MemoPasse p;
    for (int i = 0; i < n + 5; ++i) memo.garde(passe * 2 * n + i, i);
    EXPECT_LE(memo.taille(), NB_MAX_MEMO);
  }
  // Under the bound, a value stays while the stamp does.
  {
    fixe_version_configuration(8);
    MemoPasse p;
    memo.garde(-1, 42);
  }
  {
    fixe_version_configuration(8);
    MemoPasse p;
    ASSERT_NE(memo.cherche(-1), nullptr);
    EXPECT_EQ(*memo.cherche(-1), 42);
  }
  oublie_version_configuration();
}

// A value from a partner or a file is put into the work order with its "#"
// escaped ("#{#}"), so the engine's expansion gives back the same bytes and
// never reads a macro or a script call there.
TEST(Macros, ValeursProtegees) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  init_entree();
  entree_clt_id(clt);
  entree_par_emet_id(env.partenaire(clt, "#{SCRIPT,PYTHON,x.py} #{CPT1}#"));
  EXPECT_EQ(expanse("<#{EMET}> #{CPT1}"), "<#{#}{SCRIPT,PYTHON,x.py} #{#}{CPT1}#{#}> #{CPT1}");
  EXPECT_EQ(protege_macros("sans diese"), "sans diese");
}

TEST(Macros, ExpansionsEtMacrosDifferees) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  init_entree();
  entree_clt_id(clt);
  entree_par_emet_id(env.partenaire(clt, "Emetteur"));
  entree_par_dest_id(env.partenaire(clt, "Destinataire12"));
  struct Cas {
    const char* brut;
    const char* attendu;
  } cas[] = {
      {"#{DATECOUR}", "#{DATECOUR}"},
      {"#{DATEPREC,JJMMAA}", "#{DATEPREC,JJMMAA}"},
      {"#{CPT3,6}", "#{CPT3,6}"},
      {"#{FICHIER}", "#{FICHIER}"},
      {"#{PARTENAIRE}", "#{PARTENAIRE}"},
      {"#{SCRIPT,PYTHON,nom} a 'b'", "#{SCRIPT,PYTHON,nom} a 'b'"},
      {"#{PART,#{EMET}}", "#{PART,Emetteur}"},
      {"#{EMET}", "Emetteur"},
      {"<#{DEST}>", "<Destinataire12>"},
      {"#{EMET,1,010}", "Emetteur  "},
      {"#{EMET,1,10}", "Emetteur"},
      {"#{EMET,3}", "etteur"},
      {"#{EMET,2,3}", "met"},
      {"#{DEST,2000,4}", "re12"},
      {"#{DEST,1024,100}", "Destinataire12"},
      {"#{EMET,0}", "Emetteur"},
      {"#{EMET,50}", ""},
      {"#{12.FIC_NOM}", ""},
      {"#{0.FIC_ID}", ""},
      {"#{12.FIC_ID}", ""},  // first work order of a flux: number 0
      {"#{INCONNU}x", "x"},
      {"#{FLUX}", ""},
      {"#{FLUX} ", " "},
      {"#{}", ""},
      {"abc#{DEST", "abc#"},
      {"a##{EMET}", "a##{EMET}"},
      {"50#", "50#"},
      {"#", "#"},
      {"#{EMET,1,010}#{DEST,1,3}", "Emetteur  Des"},
  };
  for (const Cas& c : cas) EXPECT_EQ(expanse(c.brut), c.attendu) << c.brut;
  // Output sizes: a value that does not fit ends the text there.
  EXPECT_EQ(expanse("x#{DEST}y", 11), "x");
  EXPECT_EQ(expanse("x#{DEST}y", 17), "xDestinataire12y");
  EXPECT_EQ(expanse("abcdef", 4), "abc");
  EXPECT_EQ(expanse("abc", 0), "");
  EXPECT_EQ(expanse("abc", 1), "");
}

TEST(Macros, ValeursAnterieuresParLaNumerotation) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const std::string c = std::to_string(clt);
  const int f = env.flux(clt);
  const int col = env.etape(f, 5, 1, 10);    // COLFIC
  const int pre = env.etape(f, 7, 3, 20);    // PRETRAIT
  const int p_repert = env.parametre(5, "REPERT");
  const int p_nomfic = env.parametre(5, "NOMFIC", 255, 2, 4);
  const std::string sc = std::to_string(col), sp = std::to_string(pre);
  // Collection 5 holds documents 40 and 41; presentation 9 holds document 40.
  env.q("INSERT INTO NUM_DOC_COL (CLT_ID, NDC_NUMDOC, NDC_NUMCOL, NDC_REJOUE) VALUES (" + c +
        ", 40, 5, 0), (" + c + ", 41, 5, 0), (" + c + ", 42, 6, 1);"
        "INSERT INTO NUM_DOC_PRE (CLT_ID, NDP_NUMDOC, NDP_NUMPRE, NDP_REJOUE) VALUES (" + c +
        ", 40, 9, 0);"
        "INSERT INTO S_COLFIC (CLT_ID, AFX_ID, FIC_ID, S_TYPNUM, S_NUMERO, S_LIBELLE, S_NUMERR, "
        "S_NOMFIC) VALUES (" + c + ", " + sc + ", 7, 2, 5, 'ancien', 0, 'a.txt'), (" + c + ", " +
        sc + ", 8, 2, 5, 'collecte', 12, 'b.txt'), (" + c + ", " + sc +
        ", 3, 1, 41, 'doc41', 0, 'd41.txt'), (" + c + ", " + sc + ", 4, 2, 6, 'rejoue', 0, 'r');"
        "INSERT INTO E_COLFIC (CLT_ID, AFX_ID, E_TYPNUM, E_NUMERO, E_REPERT) VALUES (" + c +
        ", " + sc + ", 2, 5, '/coll5'), (" + c + ", " + sc + ", 1, 40, '/doc40'), (" + c + ", " + sc +
        ", 2, 7, '/in/#{|}x#{|}y')");
  struct Cas {
    int typnum, numero;
    std::string brut, attendu;
  } cas[] = {
      // A document: its own rows first, then its collection's.
      {1, 41, "#{" + sc + ".FIC_ID}", "3"},
      {1, 40, "#{" + sc + ".FIC_ID}", "8"},
      {1, 40, "#{" + sc + ".S_LIBELLE}/#{" + sc + ".S_NUMERR}", "collecte/12"},
      {1, 40, "#{" + sc + "." + std::to_string(p_repert) + "}", "/doc40"},
      {1, 41, "#{" + sc + "." + std::to_string(p_repert) + "}", "/coll5"},
      {1, 41, "#{" + sc + "." + std::to_string(p_nomfic) + ",1,1}", "d"},
      // A collection: its own rows only.
      {2, 5, "#{" + sc + ".FIC_ID}", "8"},
      {2, 40, "#{" + sc + ".FIC_ID}", ""},
      // A step's parameter is read without the marks before its values.
      {2, 7, "#{" + sc + "." + std::to_string(p_repert) + "}", "/in/xy"},
      // A presentation: its documents, then their collections.
      {3, 9, "#{" + sc + ".FIC_ID}", "8"},
      {3, 9, "#{" + sc + "." + std::to_string(p_repert) + "}", "/doc40"},
      // A replayed link is no link any more.
      {1, 42, "#{" + sc + ".FIC_ID}", ""},
      // Nothing written by that step.
      {1, 40, "#{" + sp + ".FIC_ID}", ""},
  };
  // The same, alone and in a routing batch (values read ahead).
  for (bool lot : {false, true}) {
    if (lot) {
      ASSERT_EQ(sql_DebutTransaction(), 0);
      garde_ecritures();
    }
    for (const Cas& k : cas)
      EXPECT_EQ(expanse_pour(clt, k.typnum, k.numero, k.brut), k.attendu)
          << k.brut << " " << k.typnum << "/" << k.numero << " " << lot;
    if (lot) {
      abandonne_ecritures();
      sql_AnnuleTransaction();
    }
  }
  // A parameter key missing from the dictionary, a step that does not
  // exist: the work order cannot be built.
  init_entree();
  entree_clt_id(clt);
  entree_e_typnum(1);
  entree_e_numero(40);
  std::string out;
  EXPECT_EQ(remplace_macros_entree(out, "#{" + sc + ".99999}", 100), -1);
  EXPECT_EQ(remplace_macros_entree(out, "#{99999.FIC_ID}", 100), -1);
  EXPECT_NE(env.err().find(texte("Err_NMF_ParamParDaru")), std::string::npos);
  EXPECT_NE(env.err().find(texte("Err_NMF_ActiviteParDaru")), std::string::npos);
}

// In a routing batch, the values of the numbers after the one asked are
// read with it, and stay what the batch's transaction reads: a row the
// orchestrator gives the number later in the batch, or a return to a
// savepoint, is seen; numbers beyond the rows a read could hold are read
// again.
TEST(Macros, ValeursAnterieuresLuesEnAvanceDansUnLot) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const std::string c = std::to_string(clt);
  const int f = env.flux(clt);
  const int col = env.etape(f, 5, 1, 10);
  const std::string sc = std::to_string(col);
  // Numbers 1 to 4 with a row each (2 has two: the last one counts), 5
  // with none, 6 with 300 rows, 7 with one.
  std::string lignes;
  auto ligne = [&](int numero, int fic) {
    lignes += std::string(lignes.empty() ? "" : ",") + "(" + c + ", " + sc + ", " + std::to_string(fic) + ", 2, " +
              std::to_string(numero) + ", 'l', 0, 'n')";
  };
  for (int n : {1, 2, 3, 4}) ligne(n, 100 + n);
  ligne(2, 202);
  for (int i = 0; i < 300; ++i) ligne(6, 600 + i);
  ligne(7, 107);
  env.q("INSERT INTO S_COLFIC (CLT_ID, AFX_ID, FIC_ID, S_TYPNUM, S_NUMERO, S_LIBELLE, S_NUMERR, S_NOMFIC) VALUES " +
        lignes);
  env.q("INSERT INTO S_COLFIC (CLT_ID, AFX_ID, FIC_ID, S_TYPNUM, S_NUMERO, S_LIBELLE, S_NUMERR) VALUES (" + c + ", " +
        sc + ", 999, 0, 0, 'neuve', 0)");
  const int neuve = env.dernier("S_COLFIC", "S_ID");
  auto selects = [&] {
    return env.n("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME='COM_SELECT'");
  };
  auto fic = [&](int numero) { return expanse_pour(clt, 2, numero, "#{" + sc + ".FIC_ID}"); };

  MemoPasse passe;  // the configuration read once
  ASSERT_EQ(sql_DebutTransaction(), 0);
  garde_ecritures();
  EXPECT_EQ(fic(1), "101");
  const int apres_premiere = selects();
  EXPECT_EQ(fic(2), "202");
  EXPECT_EQ(fic(3), "103");
  EXPECT_EQ(fic(5), "");
  EXPECT_EQ(fic(4), "104");
  EXPECT_EQ(fic(6), "899");
  // (each count counts itself)
  EXPECT_EQ(selects() - apres_premiere, 1);
  // Beyond the rows of that read: read again.
  EXPECT_EQ(fic(7), "107");
  EXPECT_EQ(selects() - apres_premiere, 3);

  // The batch gives number 3 to a new row: its value from then on.
  garde_marque("S_COLFIC", neuve, 2, 3, col);
  EXPECT_EQ(fic(3), "999");
  EXPECT_EQ(fic(5), "");
  // Undone by a return to a savepoint: the value before.
  ASSERT_EQ(envoie_ecritures(), 0);
  ASSERT_EQ(pose_point_reprise("p"), 0);
  env.q("SELECT 1");
  ReqSql u("flux");
  ASSERT_EQ(u.prepare(SQL_UPDATE, 0, 0, 0, "S_COLFIC") || u.val("S_NUMERO", 5) ||
                u.where(1, SQL_OP_EGAL, "S_ID", neuve) || u.execute(),
            0);
  EXPECT_EQ(fic(5), "999");
  ASSERT_EQ(retour_point_reprise("p"), 0);
  EXPECT_EQ(fic(5), "");
  EXPECT_EQ(fic(3), "999");
  abandonne_ecritures();
  sql_AnnuleTransaction();
  EXPECT_EQ(fic(3), "103");
}

// A value read ahead is the one the batch's transaction reads later only
// when that transaction reads one snapshot. At READ COMMITTED an engine's
// result committed during the batch shows at the next read: the batch then
// reads each value when it is asked, as a single row does.
TEST(Macros, ValeursAnterieuresDUnLotSelonLIsolement) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const std::string c = std::to_string(clt);
  const std::string sc = std::to_string(env.etape(env.flux(clt), 5, 1, 10));
  auto ligne = [&](int numero, int fic) {
    env.q("INSERT INTO S_COLFIC (CLT_ID, AFX_ID, FIC_ID, S_TYPNUM, S_NUMERO, S_LIBELLE, S_NUMERR) VALUES (" + c +
          ", " + sc + ", " + std::to_string(fic) + ", 2, " + std::to_string(numero) + ", 'l', 0)");
  };
  auto fic = [&](int numero) { return expanse_pour(clt, 2, numero, "#{" + sc + ".FIC_ID}"); };
  auto isolement = [](const std::string& niveau) {
    const int rc = sql_ExecReq(SQL_SLOT_BRUT_1, "SET SESSION TRANSACTION ISOLATION LEVEL " + niveau);
    sql_FermeReq(SQL_SLOT_BRUT_1);
    return rc;
  };
  struct Cas {
    std::string niveau, fic2, fic3;
  } cas[] = {
      // One snapshot from the batch's first read: the engine's rows are not seen.
      {"REPEATABLE READ", "", "103"},
      {"READ COMMITTED", "202", "303"},
  };
  MemoPasse passe;
  for (const Cas& k : cas) {
    env.q("DELETE FROM S_COLFIC WHERE AFX_ID=" + sc);
    ligne(1, 101);
    ligne(3, 103);
    ASSERT_EQ(isolement(k.niveau), 0) << sql_ErreurBase();
    ASSERT_EQ(sql_DebutTransaction(), 0);
    garde_ecritures();
    EXPECT_EQ(fic(1), "101") << k.niveau;
    // An engine commits its results for numbers 2 and 3 meanwhile.
    ligne(2, 202);
    ligne(3, 303);
    EXPECT_EQ(fic(2), k.fic2) << k.niveau;
    EXPECT_EQ(fic(3), k.fic3) << k.niveau;
    abandonne_ecritures();
    sql_AnnuleTransaction();
  }
  ASSERT_EQ(isolement("REPEATABLE READ"), 0);
}

namespace {

// Builds a work order of a step as the start of a flux does.
int ordre(int clt, int afx, int tac, int pge, int emet, int dest, int32_t* e_id) {
  init_entree();
  entree_clt_id(clt);
  entree_afx_id(afx);
  entree_par_emet_id(emet);
  entree_par_dest_id(dest);
  entree_e_numproc(1);
  return cree_entree(tac, pge, e_id);
}

}  // namespace

TEST(Entree, ColonnesEtFusionDuJeuDeParametres) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const int f = env.flux(clt);
  env.q("INSERT INTO PAR_GEN (CLT_ID) VALUES (1)");
  const int pge = env.dernier("PAR_GEN", "PGE_ID");
  const int a = env.etape(f, 5, 1, 10);
  const int p_repert = env.parametre(5, "REPERT", 8);
  const int p_filtre = env.parametre(5, "FILTRE", 0);
  const int p_mode = env.parametre(5, "MODE");
  env.q("INSERT INTO VAL_PAR_GEN (PGE_ID, PNY_ID, VPG_VAL) VALUES (" + std::to_string(pge) + ", " +
        std::to_string(p_repert) + ", 'du jeu'), (" + std::to_string(pge) + ", " +
        std::to_string(p_mode) + ", '#{EMET}')");
  env.valeur(a, p_repert, "/etape/trop/long");
  env.valeur(a, p_filtre, "*.txt");
  int32_t e_id = 0;
  ASSERT_EQ(ordre(clt, a, 5, pge, 0, 0, &e_id), 0) << env.err();
  EXPECT_GT(e_id, 0);
  // The step wins over the set; values cut to PNY_LONGUEUR; the set's
  // values are not expanded.
  EXPECT_EQ(env.q("SELECT E_REPERT, E_FILTRE, E_MODE, FIC_ID, FOR_ID, PAR_EMET_ID, E_ETATTRAIT "
                  "FROM E_COLFIC WHERE E_ID=" + std::to_string(e_id)),
            "/etape/t\t\t#{EMET}\tNULL\t0\t0\t0\n");
  EXPECT_EQ(entree_courante().parametres.size(), 3u);

  // A step without parameters: the fixed columns only.
  const int a2 = env.etape(f, 5, 1, 20);
  ASSERT_EQ(ordre(clt, a2, 5, 0, 0, 0, &e_id), 0);
  EXPECT_EQ(env.q("SELECT E_REPERT IS NULL, E_FILTRE IS NULL FROM E_COLFIC WHERE E_ID=" +
                  std::to_string(e_id)),
            "1\t1\n");
  EXPECT_TRUE(entree_courante().parametres.empty());

  // A parameter name that is no column name never reaches the statement.
  const int a3 = env.etape(f, 5, 1, 30);
  env.valeur(a3, env.parametre(5, "X=1,E_Y"), "v");
  EXPECT_EQ(ordre(clt, a3, 5, 0, 0, 0, &e_id), -1);
  EXPECT_NE(env.err().find(texte("Err_NMF_NomParametre")), std::string::npos);
  EXPECT_EQ(env.q("SELECT COUNT(*) FROM E_COLFIC"), "2\n");
}

TEST(Entree, UnParametreNommantUneColonneFixeNeCassePasLOrdre) {
  // The FTP collector's TRACE parameter names the column the work order
  // fills itself: "1" switches the trace on, "0" leaves the step's own
  // trace; the routing columns keep the orchestrator's values.
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const int f = env.flux(clt);
  const int p_trace = env.parametre(TAC_COLFTP, "TRACE", 1);
  const int p_numproc = env.parametre(TAC_COLFTP, "NUMPROC", 4);
  const int p_serveur = env.parametre(TAC_COLFTP, "SERVEURFTP", 255);
  struct Cas {
    const char* trace;
    int32_t trace_etape;
    const char* attendu;
  } cas[] = {{"1", 0, "1\t1\tftp.exemple.fr\n"}, {"0", 0, "0\t1\tftp.exemple.fr\n"},
             {"0", 1, "1\t1\tftp.exemple.fr\n"}};
  int ordre_etape = 10;
  for (const Cas& c : cas) {
    SCOPED_TRACE(std::string(c.trace) + " " + std::to_string(c.trace_etape));
    const int a = env.etape(f, TAC_COLFTP, 1, ordre_etape);
    ordre_etape += 10;
    env.valeur(a, p_trace, c.trace);
    env.valeur(a, p_numproc, "7");
    env.valeur(a, p_serveur, "ftp.exemple.fr");
    init_entree();
    entree_clt_id(clt);
    entree_afx_id(a);
    entree_e_numproc(1);
    entree_e_trace(c.trace_etape);
    int32_t e_id = 0;
    ASSERT_EQ(cree_entree(TAC_COLFTP, 0, &e_id), 0) << env.err();
    EXPECT_EQ(env.q("SELECT E_TRACE, E_NUMPROC, E_SERVEURFTP FROM E_COLFTP WHERE E_ID=" + std::to_string(e_id)),
              c.attendu);
  }
}

TEST(Entree, CentParametresAuPlus) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const int f = env.flux(clt);
  const int a = env.etape(f, 5, 1, 10);
  for (int i = 1; i <= 100; ++i) env.valeur(a, env.parametre(5, "P" + std::to_string(i), 5), "v");
  init_entree();
  entree_clt_id(clt);
  entree_afx_id(a);
  EXPECT_EQ(parametres_entree(5, 0), 0);
  EXPECT_EQ(entree_courante().parametres.size(), 100u);
  env.valeur(a, env.parametre(5, "P101", 5), "v");
  EXPECT_EQ(parametres_entree(5, 0), -1);
  EXPECT_NE(env.err().find(texte("Err_NMF_TropParametres")), std::string::npos);
}

TEST(Entree, AdressesEtIdentifiantsDesPartenaires) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const std::string c = std::to_string(clt);
  const int groupe = env.partenaire(clt, "Groupe");
  const int membre = env.partenaire(clt, "Membre", groupe);
  const int seul = env.partenaire(clt, "Seul");
  const int boucle_a = env.partenaire(clt, "BoucleA");
  const int boucle_b = env.partenaire(clt, "BoucleB", boucle_a);
  env.q("UPDATE PART SET GRP_ID=" + std::to_string(boucle_b) + " WHERE PAR_ID=" +
        std::to_string(boucle_a));
  // Mail address of the group: ADRESSE and ADRESSELIB.
  const int d_adr = env.parametre(0, "ADRESSE", 255, 0, 3, 2);
  const int d_lib = env.parametre(0, "ADRESSELIB", 255, 0, 3, 2);
  const int d_fax = env.parametre(0, "ADRESSE", 255, 0, 3, 3);
  env.q("INSERT INTO ADRESSE (CLT_ID, PAR_ID, ADR_TYPE) VALUES (" + c + ", " +
        std::to_string(groupe) + ", 2)");
  const std::string adr = std::to_string(env.dernier("ADRESSE", "ADR_ID"));
  env.q("INSERT INTO VAL_PAR_ADR (ADR_ID, PNY_ID, VPA_VAL) VALUES (" + adr + ", " +
        std::to_string(d_adr) + ", 'groupe@exemple.fr'), (" + adr + ", " + std::to_string(d_lib) +
        ", 'Le groupe')");
  env.q("INSERT INTO ADRESSE (CLT_ID, PAR_ID, ADR_TYPE) VALUES (" + c + ", " +
        std::to_string(seul) + ", 3)");
  env.q("INSERT INTO VAL_PAR_ADR (ADR_ID, PNY_ID, VPA_VAL) VALUES (" +
        std::to_string(env.dernier("ADRESSE", "ADR_ID")) + ", " + std::to_string(d_fax) +
        ", '0102030405')");
  env.q("INSERT INTO IDENT (PAR_ID, CLT_ID, IDE_VAL) VALUES (" + std::to_string(seul) + ", " + c +
        ", 'ID-SEUL'), (" + std::to_string(membre) + ", " + c + ", 'ID-MEMBRE')");

  const int f = env.flux(clt, membre, seul);
  // PRESSMTP with both entries: the group's address and label.
  const int smtp = env.etape(f, 4, 5, 10);
  const int p_adr = env.parametre(4, "ADRESSE", 255);
  const int p_lib = env.parametre(4, "ADRESSELIB", 255);
  env.valeur(smtp, p_adr, "#{EXEC}");
  env.valeur(smtp, p_lib, "libelle #{EMET}");
  int32_t e_id = 0;
  ASSERT_EQ(ordre(clt, smtp, 4, 0, seul, membre, &e_id), 0) << env.err();
  EXPECT_EQ(env.q("SELECT E_ADRESSE, E_ADRESSELIB FROM E_PRESSMTP WHERE E_ID=" +
                  std::to_string(e_id)),
            "groupe@exemple.fr\tLe groupe\n");
  // Without any receiving partner: empty, and no failure.
  ASSERT_EQ(ordre(clt, smtp, 4, 0, seul, 0, &e_id), 0);
  EXPECT_EQ(env.q("SELECT E_ADRESSE, E_ADRESSELIB FROM E_PRESSMTP WHERE E_ID=" +
                  std::to_string(e_id)),
            "\t\n");
  // A chain of groups that loops: empty, logged, no failure.
  ASSERT_EQ(ordre(clt, smtp, 4, 0, seul, boucle_a, &e_id), 0);
  EXPECT_EQ(env.q("SELECT E_ADRESSE FROM E_PRESSMTP WHERE E_ID=" + std::to_string(e_id)), "\n");
  EXPECT_NE(env.err().find(texte("Err_NMF_CycleGroupe")), std::string::npos);
  // A partner without PART row: the work order fails.
  EXPECT_EQ(ordre(clt, smtp, 4, 0, seul, 99999, &e_id), -1);

  // PRESSMTP whose table has ADRESSE but no ADRESSELIB: kept as expanded.
  const int f2 = env.flux(clt, membre, seul);
  const int smtp2 = env.etape(f2, 4, 5, 10);
  env.valeur(smtp2, p_adr, "#{EXEC}");
  ASSERT_EQ(ordre(clt, smtp2, 4, 0, seul, membre, &e_id), 0);
  EXPECT_EQ(env.q("SELECT E_ADRESSE FROM E_PRESSMTP WHERE E_ID=" + std::to_string(e_id)), "\n");

  // PRESFAX with the flux's receiving partner.
  const int fax = env.etape(f, 30, 5, 20);
  env.valeur(fax, env.parametre(30, "ADRESSE", 255), "#{FLUX}");
  ASSERT_EQ(ordre(clt, fax, 30, 0, 0, 0, &e_id), 0) << env.err();
  EXPECT_EQ(env.q("SELECT E_ADRESSE FROM E_PRESFAX WHERE E_ID=" + std::to_string(e_id)),
            "0102030405\n");

  // TRAD: identifiers; a trailing blank is no partner designation.
  const int trad = env.etape(f, 17, 3, 30);
  const int p_emet = env.parametre(17, "EMET", 255);
  const int p_dest = env.parametre(17, "DEST", 255);
  env.valeur(trad, p_emet, "#{FLUX}");
  env.valeur(trad, p_dest, "#{EXEC}");
  ASSERT_EQ(ordre(clt, trad, 17, 0, 0, seul, &e_id), 0) << env.err();
  EXPECT_EQ(env.q("SELECT E_EMET, E_DEST FROM E_TRAD WHERE E_ID=" + std::to_string(e_id)),
            "ID-MEMBRE\tID-SEUL\n");
  // EXEC for a work order without sending partner: no identifier, failure.
  const int trad2 = env.etape(f, 17, 3, 40);
  env.valeur(trad2, p_emet, "#{EXEC}");
  env.valeur(trad2, p_dest, "#{FLUX} ");
  EXPECT_EQ(ordre(clt, trad2, 17, 0, 0, seul, &e_id), -1);
  const int trad3 = env.etape(f, 17, 3, 50);
  env.valeur(trad3, p_dest, "#{FLUX} ");
  ASSERT_EQ(ordre(clt, trad3, 17, 0, 0, seul, &e_id), 0);
  EXPECT_EQ(env.q("SELECT E_DEST FROM E_TRAD WHERE E_ID=" + std::to_string(e_id)), " \n");
}

TEST(Entree, TexteDesParametres) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const int f = env.flux(clt);
  const int a = env.etape(f, 5, 1, 10);
  // Display 2 always shown, 1 shown when filled, 0 never.
  const int p1 = env.parametre(5, "REPERT", 1024, 2);
  const int p2 = env.parametre(5, "FILTRE", 1024, 1);
  const int p3 = env.parametre(5, "SUPPR", 1024, 0);
  const int p4 = env.parametre(5, "CMD", 1024, 1);
  const int p5 = env.parametre(5, "MODE", 1024, 2);
  env.valeur(a, p1, "A");
  env.valeur(a, p2, "");
  env.valeur(a, p3, "cache");
  env.valeur(a, p4, "B");
  env.valeur(a, p5, "");
  init_entree();
  entree_clt_id(clt);
  entree_afx_id(a);
  ASSERT_EQ(parametres_entree(5, 0), 0);
  std::string d;
  detail_parametres_entree(d);
  EXPECT_EQ(d, std::to_string(p1) + "::A;;" + std::to_string(p4) + "::B;;" +
                   std::to_string(p5) + "::");

  // Long values: the text stops before the entry that would pass 1024
  // characters, even when later ones are short.
  env.q("UPDATE VAL_ACT_FLUX SET VAF_VAL=REPEAT('x', 600) WHERE PNY_ID IN (" +
        std::to_string(p1) + "," + std::to_string(p4) + ")");
  ASSERT_EQ(parametres_entree(5, 0), 0);
  detail_parametres_entree(d);
  EXPECT_EQ(d, std::to_string(p1) + "::" + std::string(600, 'x'));
}

namespace {

// What the engine's single expansion makes of a work order's command line:
// the escapes turned back into "#", the values handed over as values.
LigneCommande comme_le_moteur(const std::string& ordre) {
  LigneCommande l(false);
  for (size_t i = 0; i < ordre.size();) {
    const size_t fin = ordre.compare(i, 2, "#{") == 0 ? ordre.find('}', i) : std::string::npos;
    std::string valeur;
    if (fin != std::string::npos && lit_macro_valeur(ordre.substr(i + 2, fin - i - 2), valeur)) {
      l.ajoute_valeur(valeur);
      i = fin + 1;
    } else if (ordre.compare(i, 4, "#{#}") == 0) {
      l.ajoute_texte("#");
      i += 4;
    } else {
      l.ajoute_texte(std::string(1, ordre[i++]));
    }
  }
  return l;
}

// Standard output of a line run by the process runner.
std::string sortie_commande(const LigneCommande& l, const std::filesystem::path& fichier) {
  LigneCommande redirigee = l;
  redirigee.ajoute_texte(" > ");
  redirigee.ajoute_valeur(fichier.string(), true);
  std::string erreur;
  int statut = -1;
  if (CMD_execute(redirigee, 1, nullptr, 10, erreur, &statut) != 0) return "<runner>";
  return hubtest::read_file(fichier);
}

// What the engine's single expansion makes of the escapes.
std::string vu_par_le_moteur(const std::string& ordre) {
  std::string r;
  for (size_t i = 0; i < ordre.size();) {
    if (ordre.compare(i, 4, "#{#}") == 0) {
      r += '#';
      i += 4;
    } else {
      r += ordre[i++];
    }
  }
  return r;
}

}  // namespace

// The escapes do not count against a parameter's length: a name of 240 '#'
// fits a parameter of 255 characters.
TEST(Macros, EchappementsHorsLongueur) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  init_entree();
  entree_clt_id(clt);
  entree_par_emet_id(env.partenaire(clt, std::string(240, '#')));
  std::string out, vu;
  ASSERT_EQ(remplace_macros_entree(out, "#{EMET}.txt", 256, false, &vu), 0);
  EXPECT_EQ(vu, std::string(240, '#') + ".txt");
  EXPECT_EQ(vu_par_le_moteur(out), vu);
  // Over the limit the value is left out, as any value that does not fit.
  ASSERT_EQ(remplace_macros_entree(out, "a#{EMET}", 241, false, &vu), 0);
  EXPECT_EQ(vu, "a");
}

// In a step's command line a value from outside is written as a value
// macro: the engine hands it to the command through its environment, so it
// is one argument wherever it stands and the shell never reads it as code.
TEST(Macros, ValeursDonneesALaCommande) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  init_entree();
  entree_clt_id(clt);
  hubtest::TempDir rep("commande");
  for (const std::string nom : {"it's \"x\" $(touch PWNED) `touch PWNED`; #{CPT1}", "a#{PART,b;touch PWNED #",
                                "-n \\ * # %7D}"}) {
    SCOPED_TRACE(nom);
    const int par = env.partenaire(clt, "x");
    std::string litteral = "'";
    for (char c : nom) litteral += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    env.q("UPDATE PART SET PAR_NOM = " + litteral + "' WHERE PAR_ID = " + std::to_string(par));
    entree_par_emet_id(par);
    for (const std::string cmd : {"printf '[%s]' #{EMET}", "printf '[%s]' \"#{EMET}\"", "printf '[%s]' 'x#{EMET}'",
                                  "printf '[%s]' \"$(printf %s \"$(printf %s #{EMET})\")\"",
                                  "printf '[%s]' \"`printf %s #{EMET}`\""}) {
      std::string out, vu;
      ASSERT_EQ(remplace_macros_entree(out, cmd, 1025, true, &vu), 0);
      // The tracking rows show the value as it is.
      std::string affiche = cmd;
      affiche.replace(affiche.find("#{EMET}"), 7, nom);
      EXPECT_EQ(vu, affiche);
      const LigneCommande l = comme_le_moteur(out);
      EXPECT_EQ(l.affichage(), vu);
      // A value that would begin a word with '-' is refused (an option), and
      // so is one inside a substitution.
      if ((nom[0] == '-' && cmd.find("x#{EMET}") == std::string::npos) || cmd.find_first_of("$`") != std::string::npos) {
        EXPECT_TRUE(l.refusee()) << out;
        continue;
      }
      ASSERT_FALSE(l.refusee()) << out;
      EXPECT_EQ(sortie_commande(l, rep.path() / "sortie"), "[" + std::string(cmd.back() == '\'' ? "x" : "") + nom + "]")
          << out;
    }
    // A deferred macro before a value changes nothing.
    {
      std::string out, vu;
      ASSERT_EQ(remplace_macros_entree(out, "printf '[%s]' #{FICIN} #{EMET}", 1025, true, &vu), 0);
      EXPECT_EQ(out.compare(0, 23, "printf '[%s]' #{FICIN} "), 0) << out;
    }
    // Where the shell would read the value again, the engine refuses the line.
    for (const std::string cmd : {"eval \"printf '[%s]' #{EMET}\"", "printf '[%s]' #{EMET} | xargs echo",
                                  "echo $((#{EMET}))"}) {
      std::string out, vu;
      ASSERT_EQ(remplace_macros_entree(out, cmd, 1025, true, &vu), 0);
      EXPECT_TRUE(comme_le_moteur(out).refusee()) << cmd;
    }
    // A value inside a macro the engine expands as text: the order is withheld.
    for (const std::string cmd : {"printf %s #{DATECOUR,#{EMET}}", "p a#{SCRIPT,#{EMET}}"}) {
      std::string out, vu;
      ASSERT_EQ(remplace_macros_entree(out, cmd, 1025, true, &vu), 0);
      EXPECT_EQ(out, "#{VALEUR_REFUSEE}") << cmd;
    }
    std::string out, vu;
    ASSERT_EQ(remplace_macros_entree(out, "#{SCRIPT,PYTHON,s.py} #{EMET} #{DATECOUR}", 1025, true, &vu), 0);
    EXPECT_EQ(vu.compare(0, 22, "#{SCRIPT,PYTHON,s.py} "), 0);
    EXPECT_EQ(vu.substr(vu.size() - 12), " #{DATECOUR}");
  }
  // A command line that does not fit its parameter is withheld, never cut.
  {
    std::string out, vu;
    ASSERT_EQ(remplace_macros_entree(out, "rm -f /data/#{EMET}/old", 20, true, &vu), 0);
    EXPECT_EQ(out, "#{VALEUR_REFUSEE}");
    ASSERT_EQ(remplace_macros_entree(out, "rm -f /data/old/and/more", 20, true, &vu), 0);
    EXPECT_EQ(out, "#{VALEUR_REFUSEE}");
  }
  // A plain name nested in a deferred macro goes on as before.
  entree_par_emet_id(env.partenaire(clt, "P_1"));
  std::string out, vu;
  ASSERT_EQ(remplace_macros_entree(out, "p #{PART,#{EMET}}", 1025, true, &vu), 0);
  EXPECT_EQ(out, "p #{PART,P_1}");
  EXPECT_FALSE(std::filesystem::exists("PWNED"));
}

// In the parameters that name a file on the engine's disk, a value from
// outside keeps its '/' marked ("#{/}"), so that the engine
// can refuse a path in which it would be more than one name, and where it
// begins ("#{|}"), so that the engine keeps the path inside the folder the
// configuration wrote before it; elsewhere the value goes as before. The shown text is the value itself.
TEST(Macros, SeparateursDesNomsDeFichiers) {
  EnvOrch env;
  env.connecte();
  const int clt = env.client();
  const int f = env.flux(clt);
  const int depot = env.etape(f, TAC_PRESFIC, 1, 10);
  const int p_rep = env.parametre(TAC_PRESFIC, "REPERT", 255);
  const int p_nom = env.parametre(TAC_PRESFIC, "NOMFIC", 255);
  const int p_res = env.parametre(TAC_PRESFIC, "FICRES", 255);
  const int p_cmd = env.parametre(TAC_PRESFIC, "CMD", 1024);
  env.valeur(depot, p_rep, "/out/#{EMET}");
  env.valeur(depot, p_nom, "sous/#{EMET}");
  env.valeur(depot, p_res, "/res/#{EMET}.ini");
  env.valeur(depot, p_cmd, "echo #{EMET}");
  init_entree();
  entree_clt_id(clt);
  entree_afx_id(depot);
  entree_par_emet_id(env.partenaire(clt, "../a/b\\\\c#"));  // the name is ../a/b\c#
  ASSERT_EQ(parametres_entree(TAC_PRESFIC, 0), 0);
  std::map<std::string, ParametreEntree> p;
  for (const ParametreEntree& x : entree_courante().parametres) p[x.nom] = x;
  EXPECT_EQ(p["REPERT"].valeur, "/out/#{|}..#{/}a#{/}b\\c#{#}");
  EXPECT_EQ(p["NOMFIC"].valeur, "sous/#{|}..#{/}a#{/}b\\c#{#}");
  EXPECT_EQ(p["NOMFIC"].affiche, "sous/../a/b\\c#");
  EXPECT_EQ(p["FICRES"].valeur, "/res/#{|}..#{/}a#{/}b\\c#{#}.ini");
  EXPECT_EQ(p["CMD"].valeur.find("#{/}"), std::string::npos) << p["CMD"].valeur;

  EXPECT_TRUE(parametre_chemin(TAC_SPECIF, "ficin"));
  EXPECT_TRUE(parametre_chemin(TAC_PRETRAIT, "FICOUT"));
  EXPECT_FALSE(parametre_chemin(TAC_PRESFTP, "NOMFIC"));
  EXPECT_FALSE(parametre_chemin(TAC_PRESSMTP, "NOMFIC"));
  EXPECT_EQ(protege_macros("a/b\\c#", false), "a/b\\c#{#}");

  // What a macro the engine expands gives from a value nested in it is
  // outside text too; a script call that is the whole parameter stays one.
  entree_par_emet_id(env.partenaire(clt, "lien"));
  const struct {
    std::string brut, ecrit;
  } imbriques[] = {
      {"/out/#{PART,#{EMET}}", "/out/#{|}#{PART,lien}"},
      {"/out/#{DATECOUR,#{EMET}}/x", "/out/#{|}#{DATECOUR,lien}/x"},
      {"/out/#{DATECOUR,AAAA}/#{CPT1,#{CPT2}}", "/out/#{DATECOUR,AAAA}/#{CPT1,#{CPT2}}"},
      {"#{SCRIPT,PYTHON,#{EMET}}", "#{SCRIPT,PYTHON,lien}"},
      {"/out/#{SCRIPT,PYTHON,#{EMET}}", "/out/#{|}#{SCRIPT,PYTHON,lien}"},
  };
  for (const auto& c : imbriques) {
    std::string out, vu;
    ASSERT_EQ(remplace_macros_entree(out, c.brut, 256, false, &vu, true), 0);
    EXPECT_EQ(out, c.ecrit) << c.brut;
    ASSERT_EQ(remplace_macros_entree(out, c.brut, 256, false, &vu, false), 0);
    EXPECT_EQ(out.find("#{|}"), std::string::npos) << c.brut;
  }
}
