// ETEBAC 5 signature step (SIGNEET5): each input row's file is checked by
// translating it, and published with its XML view in SIGNATURE for the card
// signers (outside the engine). Once the signatures asked for are given,
// the result row hands on the signed file (FIC_SIGN_ID) to the next step.
//
// SIGNATURE states: 0 published, 1 first signature (signer), 2 waiting for
// the second (engine), 3 second signature (signer), 4 done. The engine
// reads only its own rows (SIG_NUMPROC) in states 1 and 3.
//
// S_NUMERR: 440000 the file or the translation path could not be read;
// 440010 + the rules' own error; 440020 + the reader's number; 440030 + the
// interpreter's code; 440040 format not identified; 440041 XML view not
// stored. Work files "trad-<process number>" in RepTmp. Log lines carry the
// module "signeet5".
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "fichier.h"
#include "lignes.h"
#include "macro.h"
#include "signatures.h"
#include "sql.h"
#include "stockage.h"
#include "trad.h"
#include "traduc.h"
#include "utilfic.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "signeet5";
constexpr int NUMERR_EXTRACTION = 440000;
// The number recorded is the base plus the code reported: a rules' code of 7 gives 440017. The
// bare 440010 marks a translated file that fails the XML step, because a rules' code of 0 counts
// as no error.
constexpr int NUMERR_REGLES = 440010;
constexpr int NUMERR_PHASE1 = 440020;
constexpr int NUMERR_PHASE2 = 440030;
constexpr int NUMERR_FORMAT = 440040;
constexpr int NUMERR_STOCKAGE = 440041;
constexpr std::size_t TAILLE_PARTRA = 256;
// The object is cut to 64 before its format is looked up, so the name searched is the one stored.
// The reference and the application data are cut to 50.
constexpr std::size_t TAILLE_OBJ = 64, TAILLE_VALEUR = 50;

// The part of a "%04d %-20.20s %-39.39s" text from position debut.
std::string champ(const std::string& texte, std::size_t debut, std::size_t n) {
  // substr throws when the start lies past the end, so a text that is too short gives an empty
  // part instead. In that layout the number fills positions 0 to 3, the 20-character part starts
  // at 5 and the 39-character part at 26 (5 + 20 + 1).
  return debut < texte.size() ? texte.substr(debut, n) : std::string();
}
// "0012 ..." gives 12. An empty or non-numeric text gives 0, which the rules' check takes as no
// error.
int nombre4(const std::string& texte) { return std::atoi(texte.substr(0, 4).c_str()); }

// ------------------------------------------------------------ signature rows

struct Signature : LigneSignature {
  // A fic_sign_id of 0 means no signed file: the output step then leaves FIC_ID as it is.
  int fic_sign_id = 0, nbsig = 0;
  std::string datesig1, numcarte1, datesig2, numcarte2, obj, ref;
  std::string don_app[5];
};

int change_etat(int sig_id, int etat) { return change_etat_signature(MODULE, "SIGNATURE", sig_id, etat); }

int sortie_signeet5(const std::string& table, const Signature& s) {
  // The callback adds this step's own columns to the output request r. It stops at the first value
  // that fails and returns false.
  return ecrit_sortie_signature(MODULE, table, s, [&s](int r) {
    // The signed file is what the next step sends.
    bool ok = s.fic_sign_id == 0 || sql_ValInt(r, "FIC_ID", s.fic_sign_id) == 0;
    // Each column goes with a pointer to its text in s and the length it is cut to, so nothing is
    // copied until the values are bound.
    const std::pair<const char*, std::pair<const std::string*, std::size_t>> textes[] = {
        {"S_DATESIG_1", {&s.datesig1, 14}}, {"S_NUMCARTE_1", {&s.numcarte1, 50}},
        {"S_DATESIG_2", {&s.datesig2, 14}}, {"S_NUMCARTE_2", {&s.numcarte2, 50}},
        {"S_OBJ", {&s.obj, TAILLE_OBJ}},    {"S_REF", {&s.ref, TAILLE_VALEUR}},
        {"S_DON_APP_1", {&s.don_app[0], TAILLE_VALEUR}}, {"S_DON_APP_2", {&s.don_app[1], TAILLE_VALEUR}},
        {"S_DON_APP_3", {&s.don_app[2], TAILLE_VALEUR}}, {"S_DON_APP_4", {&s.don_app[3], TAILLE_VALEUR}},
        {"S_DON_APP_5", {&s.don_app[4], TAILLE_VALEUR}}};
    for (const auto& [c, t] : textes) ok = ok && sql_ValChaine(r, c, coupe(*t.first, t.second)) == 0;
    return ok;
  });
}

// One pass over the rows of this engine that a signer moved on (state 1,
// or 3 for the second signatures). 0 or -1.
int traite_signatures_et5(int num_proc, bool seconde, const std::string& sortie) {
  // The order is a contract with lit, which reads by position: 14 integers first, then 12 texts,
  // so SIG_LIBELLE is column 15. A column added here needs its field at the same rank in entiers
  // or textes.
  static const std::vector<const char*> colonnes = {
      "SIG_ID",      "CLT_ID",        "AFX_ID",         "SIG_NUMPROC",   "SIG_TYPNUM",     "SIG_NUMERO",
      "FOR_ID",      "PAR_EMET_ID",   "PAR_DEST_ID",    "SIG_RESULT",    "SIG_NUMERR",     "E_ID",
      "FIC_SIGN_ID", "SIG_NBSIG",     "SIG_LIBELLE",    "SIG_DATESIG_1", "SIG_NUMCARTE_1", "SIG_DATESIG_2",
      "SIG_NUMCARTE_2", "SIG_OBJ",    "SIG_REF",        "SIG_DON_APP_1", "SIG_DON_APP_2",  "SIG_DON_APP_3",
      "SIG_DON_APP_4", "SIG_DON_APP_5"};
  // Both lambdas share this one row: lit fills it and traite uses it, so a row must be dealt with
  // before the next is read.
  Signature s;
  auto lit = [&s](int req) {
    // Starting from a fresh Signature keeps values of the previous row from surviving a read that
    // fails halfway.
    s = Signature{};
    int* entiers[] = {&s.sig_id,      &s.clt_id,      &s.afx_id,   &s.num_proc, &s.typnum,
                      &s.numero,      &s.for_id,      &s.par_emet_id, &s.par_dest_id, &s.s_result,
                      &s.numerr,      &s.e_id,        &s.fic_sign_id, &s.nbsig};
    std::string* textes[] = {&s.libelle,    &s.datesig1,   &s.numcarte1,  &s.datesig2,
                             &s.numcarte2,  &s.obj,        &s.ref,        &s.don_app[0],
                             &s.don_app[1], &s.don_app[2], &s.don_app[3], &s.don_app[4]};
    int col = 1;
    bool lu = true;
    for (int* e : entiers) lu = lu && sql_LitInt(req, col++, e) == 0;
    for (std::string* t : textes) lu = lu && sql_LitChaine(req, col++, *t) == 0;
    return lu ? 0 : -1;
  };
  auto traite = [&] {
    // The result row is written on a refusal (result 4), when one signature is enough, or on the
    // second pass. With two signatures asked for, a row accepted on the first pass only moves to
    // state 2; its result row waits for the pass on state 3.
    if (s.s_result == 4 || s.nbsig == 1 || seconde) {
      // A signer's refusal keeps its number and text.
      const int r = sortie_signeet5(sortie, s);
      // State 4 is set only once the result row is written. After a failed output the state is not
      // touched here, so the row is not marked done without a result.
      return r == 0 ? change_etat(s.sig_id, 4) : r;
    }
    return change_etat(s.sig_id, 2);
  };
  return traite_signatures(MODULE, "SIGNATURE", colonnes, num_proc, seconde, lit, traite);
}

// ------------------------------------------------------------ input rows

enum Col { PARTRA, NBSIG, FORFICDIS, LGART, CODDONDIS, TYPSCE, TYPCHI, TYPFICET5, NOMFICCOM, IDCLI, IDBAN, NB_COLONNES };

// The FORMAT row named by an object "NORME/NOM/VERSION[/...]": 0 found, 1
// not, -1 failure.
int identifie_format(const std::string& obj, int* for_id, int* tdoc_id) {
  // The object is cut at its first slashes: "A/B/1/x" gives norm "A", name "B" and version "1".
  // Without a third slash the version runs to the end. With fewer than two slashes the answer is
  // 1, not found, and no query is made.
  const std::size_t a = obj.find('/');
  const std::size_t b = a == std::string::npos ? a : obj.find('/', a + 1);
  if (b == std::string::npos) return 1;
  const std::size_t c = obj.find('/', b + 1);
  const std::string norme = obj.substr(0, a), nom = obj.substr(a + 1, b - a - 1),
                    version = obj.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "FORMAT", &r) != 0 || sql_ColSelect(r, 1, "FOR_ID") != 0 ||
      sql_ColSelect(r, 1, "TDOC_ID") != 0 || sql_WhereChaine(r, 1, SQL_OP_EGAL, "FOR_NORME", norme) != 0 ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "FOR_NOM", nom) != 0 ||
      sql_WhereChaine(r, 1, SQL_OP_EGAL, "FOR_VERSION", version) != 0) {
    if (r > 0) sql_LibereReq(r);
    return echec_sql(MODULE, __LINE__, "Err_Sql_Condition");
  }
  const int rc = sql_ExecPrepa(r);
  // Code 2 means no row, which is an answer and not a failure; the loop over the input rows reads
  // it the same way.
  if (rc == 2) return 1;
  if (rc != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
  // Only the first matching row is read, and the request is released before the outcome of the
  // reads is reported.
  const int l = sql_LitInt(r, 1, for_id) != 0 || sql_LitInt(r, 2, tdoc_id) != 0 ? -1 : 0;
  sql_LibereReq(r);
  return l != 0 ? echec_sql(MODULE, __LINE__, "Err_Sql_Lecture") : 0;
}

// The caller must have opened the transaction: this cancels it if the error row cannot be
// prepared, and otherwise leaves the ending to termine_sortie. The row carries result 4 and still
// points to the input file.
int ecrit_erreur(int num_proc, const std::string& entree, const std::string& sortie, int numerr,
                 const std::string& message) {
  int r = 0;
  if (prepa_sortie(sortie.c_str(), num_proc, evt_fic_id(), &r, 4, numerr, coupe(message, TAILLE_S_LIBELLE).c_str()) !=
      0) {
    annule_transaction();
    return -1;
  }
  return termine_sortie(MODULE, r, entree.c_str());
}

// Checks the current input row's file and publishes it, or ends the row
// with an error row. 0, or -1 when the row stays pending.
int prepare_signature_et5(int num_proc, const std::string& entree, const std::string& sortie,
                          const std::vector<std::string>& v, const std::string& partra) {
  // As long as numerr is 0 the next check runs. The first failure sets the number and message, and
  // the later steps are skipped.
  int numerr = 0;
  std::string message;
  std::string valeurs[7];  // object, reference, application data 1 to 5
  // The work files form a chain: in is the extracted file, lecture_format turns it into lec and
  // don, and traduction turns those into out, the XML view that gets stored.
  FichiersTrad f(num_proc);
  // With no translation path the file is neither extracted nor checked. The values stay empty, the
  // object has no slash, and the row ends with 440040.
  if (!partra.empty()) {
    const std::string chemin = chemin_traduction(partra);
    const std::string sto = chemin + ".sto", tro = chemin + ".tro";
    int64_t taille = 0;
    std::string m;
    // Two failures are kept apart: a negative return leaves the row pending for a later pass,
    // while a message in m ends it with 440000. No transaction is open yet, so there is nothing to
    // cancel.
    if (extrait_fichier(evt_clt_id(), evt_fic_id(), f.in.c_str(), 'E', &taille, m) < 0) return -1;
    if (!m.empty()) {
      numerr = NUMERR_EXTRACTION;
      message = m + " : " + f.in;
    }
    std::string lecture, rapport;
    int64_t nombre = 0;
    if (numerr == 0) {
      const int c1 = lecture_format(f.in.c_str(), 0, sto.c_str(), f.lec.c_str(), f.don.c_str(), nullptr, &nombre,
                                    &lecture);
      if (c1 != 0) {
        // A reader's text starting with "0003" gives 440023. The message puts the 39-character
        // part before the 20-character one.
        numerr = NUMERR_PHASE1 + nombre4(lecture);
        message = "Phase 1 : " + champ(lecture, 26, 39) + " - " + champ(lecture, 5, 20);
      }
    }
    if (numerr == 0) {
      const int c2 = traduction(tro.c_str(), f.lec.c_str(), f.don.c_str(), f.out.c_str(), &rapport);
      if (c2 != 0) {
        // An interpreter's code of 5 gives 440035.
        numerr = NUMERR_PHASE2 + c2;
        message = "Phase 2 : " + std::string(texte_erreur_traduction(c2)).substr(0, 80);
      }
    }
    if (numerr == 0) {
      // The rules' own verdict: variables 30009 and 30010, else their
      // report, else the reader's.
      int code = 0;
      std::string texte;
      // Any text here settles the verdict, even "0000": the file is then accepted without a look
      // at the report or the reader's text.
      const std::string code_regles = valeur_traduction(9);
      if (!code_regles.empty()) {
        code = nombre4(code_regles);
        texte = std::string(valeur_traduction(10)).substr(0, 80);
      } else {
        const std::string& e = rapport.empty() ? lecture : rapport;
        code = nombre4(e);
        texte = champ(e, 26, 39);
      }
      if (code != 0) {
        numerr = NUMERR_REGLES + code;
        message = texte;
      } else {
        std::string err;
        // This comes before the storing below, which saves the same out file, so a file that fails
        // here is never published.
        if (FIC_echappe_xml(f.out.c_str(), err) != 0) {
          numerr = NUMERR_REGLES;
          message = err;
        }
      }
    }
    if (numerr == 0)
      for (int i = 0; i < 7; ++i) valeurs[i] = valeur_traduction(i + 2);
  }

  // The transaction opens only after the slow file work. From here on each path must end it,
  // through annule_transaction or termine_sortie.
  if (debut_transaction() != 0) return -1;
  if (numerr != 0) return ecrit_erreur(num_proc, entree, sortie, numerr, message);
  int for_xml = 0, tdoc = 0;
  const std::string obj = coupe(valeurs[0], TAILLE_OBJ);
  const int rc = identifie_format(obj, &for_xml, &tdoc);
  if (rc < 0) {
    annule_transaction();
    return -1;
  }
  if (rc != 0) return ecrit_erreur(num_proc, entree, sortie, NUMERR_FORMAT, TexteLocal("Err_Sg5_Format"));
  int fic_xml = 0;
  std::string m;
  // A nonzero return cancels everything and leaves the row pending. A return of 0 with no file
  // number is a refusal explained by m, and ends the row with 440041.
  if (stocke_fichier(f.out.c_str(), evt_clt_id(), &fic_xml, m) != 0) {
    annule_transaction();
    return -1;
  }
  if (fic_xml == 0) return ecrit_erreur(num_proc, entree, sortie, NUMERR_STOCKAGE, m + " : " + f.out);

  int r = 0;
  bool ok = sql_PrepaReq(SQL_INSERT, 0, 0, 0, "SIGNATURE", &r) == 0;
  // The row starts in state 0 with result 1. FIC_ID stays the input file, while FIC_XML_ID and
  // FOR_XML_ID describe its translated view. SIG_NUMPROC lets this engine find the row again. The
  // parameters arrive as text, and an empty one becomes 0.
  for (const auto& [c, val] :
       {std::pair{"E_ID", evt_e_id()}, std::pair{"CLT_ID", evt_clt_id()}, std::pair{"AFX_ID", evt_afx_id()},
        std::pair{"FOR_ID", evt_for_id()}, std::pair{"PAR_EMET_ID", evt_par_emet_id()},
        std::pair{"PAR_DEST_ID", evt_par_dest_id()}, std::pair{"FIC_ID", evt_fic_id()},
        std::pair{"SIG_NUMPROC", num_proc}, std::pair{"SIG_TYPNUM", evt_typnum()},
        std::pair{"SIG_NUMERO", evt_numero()}, std::pair{"SIG_TRACE", evt_trace()},
        std::pair{"SIG_TEST", evt_test()}, std::pair{"SIG_ETATSIG", 0},
        std::pair{"SIG_NBSIG", std::atoi(v[NBSIG].c_str())}, std::pair{"SIG_TYPSCE", std::atoi(v[TYPSCE].c_str())},
        std::pair{"SIG_TYPCHI", std::atoi(v[TYPCHI].c_str())},
        std::pair{"SIG_FORFICDIS", std::atoi(v[FORFICDIS].c_str())},
        std::pair{"SIG_CODDONDIS", std::atoi(v[CODDONDIS].c_str())},
        std::pair{"SIG_LGART", std::atoi(v[LGART].c_str())}, std::pair{"FIC_XML_ID", fic_xml},
        std::pair{"FOR_XML_ID", for_xml}, std::pair{"TDOC_ID", tdoc}, std::pair{"SIG_RESULT", 1},
        std::pair{"SIG_NUMERR", 0}})
    ok = ok && sql_ValInt(r, c, val) == 0;
  const std::pair<const char*, std::string> textes[] = {
      {"SIG_TYPFICET5", coupe(v[TYPFICET5], 8)}, {"SIG_NOMFICCOM", coupe(v[NOMFICCOM], 14)},
      {"SIG_IDCLI", coupe(v[IDCLI], 24)},        {"SIG_IDBAN", coupe(v[IDBAN], 24)},
      {"SIG_OBJ", obj},                          {"SIG_REF", coupe(valeurs[1], TAILLE_VALEUR)},
      {"SIG_DON_APP_1", coupe(valeurs[2], TAILLE_VALEUR)}, {"SIG_DON_APP_2", coupe(valeurs[3], TAILLE_VALEUR)},
      {"SIG_DON_APP_3", coupe(valeurs[4], TAILLE_VALEUR)}, {"SIG_DON_APP_4", coupe(valeurs[5], TAILLE_VALEUR)},
      {"SIG_DON_APP_5", coupe(valeurs[6], TAILLE_VALEUR)},
      {"SIG_LIBELLE", coupe(TexteLocal("Msg_Sg5_Signature"), TAILLE_S_LIBELLE)}};
  for (const auto& [c, t] : textes) ok = ok && sql_ValChaine(r, c, t) == 0;
  ok = ok && sql_ValDateCourante(r, "SIG_DATECREAT") == 0;
  // A request number above 0 means the request was created, so it must be released. The cancel
  // also covers the XML file stored just before.
  if (!ok) {
    if (r > 0) sql_LibereReq(r);
    echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
    annule_transaction();
    return -1;
  }
  return termine_sortie(MODULE, r, entree.c_str());
}

}  // namespace

// Returns the number of input rows dealt with, including those ended with an error row, or -1 on
// failure.
int entree_SIGNEET5(int num_proc) {
  std::string entree, sortie;
  noms_tables_activite(TAC_SIGNEET5, entree, sortie);
  // Signed rows go first: state 1, then state 3. A row that the first pass moves to state 2 is not
  // taken by the second.
  if (traite_signatures_et5(num_proc, false, sortie) != 0 || traite_signatures_et5(num_proc, true, sortie) != 0)
    return -1;
  int req = 0;
  // The column names must keep the order of Col, because the values are stored in v by position.
  if (ouvre_evenements_colonnes(MODULE, entree.c_str(), num_proc,
                                {"E_PARTRA", "E_NBSIG", "E_FORFICDIS", "E_LGART", "E_CODDONDIS", "E_TYPSCE",
                                 "E_TYPCHI", "E_TYPFICET5", "E_NOMFICCOM", "E_IDCLI", "E_IDBAN"},
                                &req) != 0)
    return -1;
  int nb = 0;
  for (;;) {
    const int rc = sql_ExecPrepa(req);
    if (rc == 2) return nb;
    if (rc != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Sg5_Entree"), sql_DerniereErreur());
      return -1;
    }
    // lit_evenement reads the common columns and sets col to where the extra ones start.
    int col = 0;
    std::vector<std::string> v(NB_COLONNES);
    bool ok = lit_evenement(req, &col) == 0;
    for (int i = 0; ok && i < NB_COLONNES; ++i) ok = sql_LitChaine(req, col + i, v[static_cast<std::size_t>(i)]) == 0;
    if (!ok) {
      sql_LibereReq(req);
      return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
    }
    // The macros work on a copy, so the log can still show the path as it was configured.
    std::string partra = v[PARTRA];
    int r = 0;
    if (execute_macros(evt_clt_id(), partra, TAILLE_PARTRA) < 0) {
      // A path whose macro fails ends the row: left pending, it would fail
      // again at every pass.
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Sg5_Parametrage"), v[PARTRA].c_str());
      // The error row needs an open transaction, and prepare_signature_et5, which opens its own,
      // is not called on this branch.
      r = debut_transaction() != 0 ? -1
                                   : ecrit_erreur(num_proc, entree, sortie, NUMERR_EXTRACTION,
                                                  TexteLocal("Err_Sg5_Parametrage"));
    } else {
      r = prepare_signature_et5(num_proc, entree, sortie, v, partra);
    }
    // One row left pending stops the whole pass. The rows before it are already finished, but
    // their count gives way to -1.
    if (r != 0) {
      sql_LibereReq(req);
      return -1;
    }
    ++nb;
  }
}
