// PeSIT collector (COLPESIT): each distinct pending request opens one
// session through the line client library and receives one file, or with
// E_MULTIFICHIER "O" every file the partner has, one result row per file
// with the transfer's PI 3, 4, 12, 13 and 99. COLHELIOSPESIT runs the same
// code on its own tables.
//
// A partner counts a file as read once it has our TRANS.END, and may serve
// it no more: each file is stored with its result row before that TRANS.END
// leaves (the library calls us back then), in a commit that also records
// its transfer identifier on the input row (E_PI13), noted there already
// once the partner named the transfer, before anything of the file is read:
// a partner that sent the file to its end may serve it to no new reading,
// and a reading cut off is asked for again under it. The row stays pending
// until the partner acknowledged the TRANS.END. A row that runs again with
// an identifier was stopped in between: its file is stored already, and the
// partner is asked for that transfer again under its identifier (a
// restart), which ends it without the file being stored a second time;
// the file served again must be that one (identifier, name, bytes). A
// partner that gave no identifier cannot be asked: the row warns that it
// may serve the file again.
#include "colpesit.h"

#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "bibliotheque.h"
#include "config.h"
#include "fichier.h"
#include "horodate.h"
#include "lignes.h"
#include "prespesit.h"
#include "recu_incertain.h"
#include "service.h"
#include "session_ligne.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "colpesit";
constexpr int BASE = 90000;
constexpr int REFUS_PARTENAIRE = 3003;
// The partner refused the ORF or the READ of a restart.
constexpr int REFUS_ORF = 3007, REFUS_READ = 3009;
// Warning row of a file stored whose transfer the partner would not take
// up again to hear its end: it may serve the file once more.
constexpr int FIN_NON_CONFIRMEE = BASE + 3;
// The partner's answer to a restart of a transfer it completed.
constexpr int DIAGNOSTIC_DEJA_TRANSFERE = 250;
// E_PI13 of a file stored whose partner gave its transfer no identifier
// (0): that transfer cannot be asked for again.
constexpr int32_t SANS_IDENTIFIANT = -1;
// What the library says of a receiving's TRANS.END: it left, or it was
// acknowledged.
constexpr int32_t FIN_ENVOYEE = 1, FIN_ACQUITTEE = 2;

const std::vector<std::string>& colonnes() {
  static const std::vector<std::string> c = [] {
    std::vector<std::string> v = ligne::COLONNES_COLPESIT;
    // The identifier of a file stored whose end the partner may not know.
    v.emplace_back("E_PI13");
    return v;
  }();
  return c;
}

struct InfosRecues {
  std::string pi3, pi4, pi12, pi99;
  uint32_t pi13 = 0;
};

// Identifiers of the file being received; empty when the library has none.
InfosRecues infos_reception() {
  InfosRecues r;
  std::string erreur;
  auto* f = reinterpret_cast<ZQET5_infos_reception_t>(LIB_fonction("ZQET5", "infos_reception", erreur));
  if (f == nullptr) return r;
  char pi3[ZQET5_TAILLE_PI3] = {}, pi4[ZQET5_TAILLE_PI4] = {}, pi12[ZQET5_TAILLE_PI12] = {},
       pi99[ZQET5_TAILLE_PI99] = {};
  if (f(pi3, pi4, pi12, &r.pi13, pi99) != 0) return r;
  r.pi3 = pi3;
  r.pi4 = pi4;
  r.pi12 = pi12;
  r.pi99 = pi99;
  return r;
}

// What became of the last receiving's TRANS.END (0 not sent, 1 sent,
// FIN_ACQUITTEE).
int32_t fin_reception() {
  std::string erreur;
  int32_t fin = 0;
  if (auto* f = reinterpret_cast<ZQET5_infos_fin_reception_t>(LIB_fonction("ZQET5", "infos_fin_reception", erreur)))
    f(&fin);
  return fin;
}

class Collecte {
 public:
  Collecte(const ligne::Famille& f, const ligne::Parametres& p, int num_proc, int e_id)
      : f_(f), p_(p), num_proc_(num_proc), e_id_(e_id), fichier_(ligne::fichier_travail("colpes", num_proc, "rec")) {}

  int lance() {
    const int r = collecte();
    FIC_supprime(fichier_.c_str());
    return r;
  }

 private:
  // How a transfer asked for again ended; A_LIRE: it was noted before its
  // file was stored and will not be served again under it: the request is
  // read anew.
  enum Reglement { REGLEE_SESSION_OUVERTE, REGLEE, EN_ATTENTE, A_LIRE };

  int collecte() {
    const int32_t retenu = ligne::nombre(p_["E_PI13"]);
    // Stored under no identifier, and stopped before the partner answered
    // its TRANS.END: nothing to ask it under.
    if (retenu < 0) return non_confirmee(TexteLocal("Msg_Pst_FinSansIdentifiant"), true);
    const auto ancien = static_cast<uint32_t>(retenu);
    const bool multi = ligne::drapeau(p_["E_MULTIFICHIER"]);
    if (ancien == 0) {
      // The same request waits to end a transfer whose file it stored: read
      // now, the partner could serve that file again as a new one.
      const int a = demande_en_attente();
      if (a < 0) return -1;
      if (a > 0) {
        log_erreur(MODULE, __LINE__, TexteLocal("Msg_Pst_DemandeDifferee"), p_["E_NOMFICCOM"].c_str());
        return differe_ligne(f_, e_id_);
      }
    }
    ligne::Session s(MODULE, f_, p_, num_proc_);
    const int o = s.ouvre();
    if (o < 0) return -1;
    if (o > 0) return ancien != 0 ? attend(ancien, s) : echec(s);
    if (ancien != 0) {
      const int r = reprend(s, ancien, multi);
      if (r < 0) return -1;
      if (r == EN_ATTENTE || (!multi && r != A_LIRE)) return 0;
      // A series goes on, in a new session when that one may be over (a
      // server closes it after a refusal).
      if (r == REGLEE || r == A_LIRE) {
        s.ferme();
        const int o2 = s.ouvre();
        if (o2 < 0) return -1;
        if (o2 > 0) return echec(s);
      }
    }
    for (;;) {
      const int rc = recoit(s, 0);
      if (echec_base_) return -1;
      if (erreur_ecrite_) return 0;
      if (rc == 0) {
        if (fin_confirmee(!multi) != 0) return -1;
        if (!multi) return 0;
        // The series goes on at the next run.
        if (arret_signale()) return 0;
        continue;
      }
      if (!stocke_) {
        s.ferme();
        // Cut off once the transfer was noted: the partner may have sent
        // the file to its end, and then keeps it for that transfer.
        if (note_ != 0 && rc != REFUS_ORF && rc != REFUS_READ) return attend(note_, s);
        if (note_ != 0 && (debut_transaction() != 0 || retient(0, false) != 0 || valide_transaction() != 0))
          return -1;
        if (rc == REFUS_PARTENAIRE && ligne::sans_fichier(s.libelle()))
          return ligne::ecrit_resultat(MODULE, f_, num_proc_, 0, 2, 0, s.libelle());
        return echec(s);
      }
      const int32_t fin = fin_reception();
      s.ferme();
      if (fin == FIN_ENVOYEE && (ligne::fin_refusee(rc) || ligne::comptes_differents(rc)))
        return fin_contestee(rc, id_stocke_, s, true);
      if (fin != FIN_ACQUITTEE && id_stocke_ == 0)
        return non_confirmee(std::string(TexteLocal("Msg_Pst_FinSansIdentifiant")) + " ; " + s.message(), true);
      if (fin != FIN_ACQUITTEE) return attend(id_stocke_, s);
      // The partner has our TRANS.END: what failed after it (CRF,
      // DESELECT) takes nothing from the stored file, and ends a series.
      if (fin_confirmee(!multi) != 0) return -1;
      return multi ? echec(s) : 0;
    }
  }

  // A failure while the engine stops says nothing of the partner (the
  // line's waits give up then): the row stays pending, what was stored and
  // committed kept, and the next run asks again (a series goes on).
  int echec(const ligne::Session& s) {
    return arret_signale() ? 0 : ligne::ecrit_erreur(MODULE, f_, num_proc_, s.numerr(), s.message());
  }

  // Another pending row of this engine, of the same customer and asking the
  // same (partner, file, identifiers), holds the identifier of a file stored
  // whose end the partner may not know; its trace, session settings or
  // series flag do not make another request. 1, 0, or -1 (logged).
  int demande_en_attente() {
    static const std::vector<std::string> c = {"E_ADRESSEIP", "E_PORTIP", "E_NUMEROX25", "E_NUMTEL", "E_IDDEM",
                                               "E_IDSER",     "E_PI3BIS", "E_PI4BIS",    "E_NOMFICCOM"};
    int req = 0;
    bool ok = sql_PrepaReq(SQL_SELECT, 0, 0, 0, f_.entree.c_str(), &req) == 0 && sql_ColSelect(req, 1, "CLT_ID") == 0;
    for (const std::string& x : c) ok = ok && sql_ColSelect(req, 1, x.c_str()) == 0;
    if (!ok || sql_WhereInt(req, 1, SQL_OP_EGAL, "E_ETATTRAIT", 0) != 0 ||
        sql_WhereInt(req, 1, SQL_OP_EGAL, "E_NUMPROC", num_proc_) != 0 ||
        sql_WhereInt(req, 1, SQL_OP_DIFFERENT, "E_PI13", 0) != 0 ||
        sql_WhereInt(req, 1, SQL_OP_DIFFERENT, "E_ID", e_id_) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
      sql_LibereReq(req);
      return -1;
    }
    std::vector<std::string> miennes;
    for (const std::string& x : c) miennes.push_back(p_[x]);
    for (;;) {
      const int rc = sql_ExecPrepa(req);
      if (rc == 2) return 0;
      int clt = 0;
      std::vector<std::string> v;
      if (rc != 0 || sql_LitInt(req, 1, &clt) != 0) {
        echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
        sql_LibereReq(req);
        return -1;
      }
      if (lit_textes(MODULE, req, 2, c.size(), v) != 0) {
        sql_LibereReq(req);
        return -1;
      }
      if (clt == evt_clt_id() && v == miennes) {
        sql_LibereReq(req);
        return 1;
      }
    }
  }

  // The file stored under id by an earlier run, whose end the partner may
  // not know: that transfer asked for again and ended without storing the
  // file again. The row records the outcome (done without a series).
  // A Reglement, or -1.
  int reprend(ligne::Session& s, uint32_t id, bool multi) {
    const int rc = recoit(s, id);
    if (echec_base_) return -1;
    if (rc == 0 || fin_reception() == FIN_ACQUITTEE) {
      if (fin_confirmee(!multi) != 0) return -1;
      return rc == 0 ? REGLEE_SESSION_OUVERTE : REGLEE;
    }
    if (fin_reception() == FIN_ENVOYEE && (ligne::fin_refusee(rc) || ligne::comptes_differents(rc)))
      return fin_contestee(rc, id, s, !multi) != 0 ? -1 : REGLEE;
    // A refusal for now (the file held by a reading the partner has not
    // seen end, ours cut off among them) is no answer: the transfer is
    // asked for again later under its identifier; read anew, the file
    // would be refused for as long as the partner keeps that reading.
    const bool refus = (rc == REFUS_PARTENAIRE && !ligne::refus_passager(s.libelle())) || rc == REFUS_ORF ||
                       rc == REFUS_READ;
    if (!refus && !autre_) {
      s.ferme();
      return attend(id, s) < 0 ? -1 : EN_ATTENTE;
    }
    // Noted before its file was stored (stopped in between): nothing to end,
    // the request is read anew.
    const int stocke = stocke_sous(id);
    if (stocke < 0) return -1;
    if (stocke == 0) {
      if (debut_transaction() != 0 || retient(0, false) != 0 || valide_transaction() != 0) return -1;
      return A_LIRE;
    }
    // The partner had our TRANS.END (it says so, or serves that file no
    // more), or will not take the transfer up again (it may serve the file
    // once more: the row says so).
    const bool servi = rc == REFUS_PARTENAIRE && (ligne::sans_fichier(s.libelle()) ||
                                                  ligne::diagnostic_donne(s.libelle(), DIAGNOSTIC_DEJA_TRANSFERE));
    if (servi) {
      if (debut_transaction() != 0 || retient(0, !multi) != 0 || valide_transaction() != 0) return -1;
      return REGLEE;
    }
    const std::string texte =
        formate_texte(TexteLocal("Msg_Pst_FinNonConfirmee"), {std::to_string(id)}) + " ; " + s.message();
    return non_confirmee(texte, !multi) != 0 ? -1 : REGLEE;
  }

  // The partner answered the TRANS.END of the file stored under id itself
  // (library code rc): it refused it and may serve the file again (a
  // warning), or counted other data than those received and the file
  // stored may not be whole (an error). The row is done when traitee, the
  // outcome being known. 0 or -1.
  int fin_contestee(int rc, uint32_t id, const ligne::Session& s, bool traitee) {
    const bool comptes = ligne::comptes_differents(rc);
    const std::string texte =
        formate_texte(TexteLocal(comptes ? "Msg_Pst_ComptesDifferents" : "Msg_Pst_FinRefusee"), {std::to_string(id)}) +
        " ; " + s.message();
    return comptes ? non_confirmee(texte, traitee, 4, s.numerr()) : non_confirmee(texte, traitee);
  }

  // A file stored whose partner may serve it again, the end of its
  // transfer not confirmed: a warning row with texte (or another result),
  // E_PI13 forgotten, the row done when traitee, in one commit. 0 or -1.
  int non_confirmee(const std::string& texte, bool traitee, int resultat = 3, int numerr = FIN_NON_CONFIRMEE) {
    if (debut_transaction() != 0) return -1;
    int r = 0;
    if (prepa_sortie(f_.sortie.c_str(), num_proc_, 0, &r, resultat, numerr, coupe(texte, TAILLE_S_LIBELLE).c_str()) !=
        0) {
      annule_transaction();
      return -1;
    }
    if (execute_sortie(r) != 0 || retient(0, traitee) != 0) return -1;
    return valide_transaction() != 0 ? -1 : 0;
  }

  // A receiving in the open session: a new one (reprise 0) or the restart
  // of the transfer read under reprise. 0 or the library's code (the
  // session's error set).
  int recoit(ligne::Session& s, uint32_t reprise) {
    reprise_ = reprise;
    id_stocke_ = note_ = 0;
    stocke_ = autre_ = echec_base_ = erreur_ecrite_ = false;
    auto* prepare = reinterpret_cast<ZQET5_prepare_reception_t>(s.fonction("prepare_reception"));
    auto* f = prepare ? reinterpret_cast<ZQET5_recoit_fichier_t>(s.fonction("recoit_fichier")) : nullptr;
    if (f == nullptr) return -1;
    s.libelle()[0] = '\0';
    int rc = prepare(reprise, reprise != 0 ? 1 : 0, &Collecte::rappel, this, s.libelle());
    // A library without it notes the transfer once the file is whole.
    std::string absente;
    if (auto* debut = reinterpret_cast<ZQET5_prepare_debut_reception_t>(
            LIB_fonction("ZQET5", "prepare_debut_reception", absente));
        rc == 0 && debut != nullptr)
      rc = debut(&Collecte::rappel_debut, this, s.libelle());
    uint32_t nombre = 0;
    if (rc == 0)
      rc = f(fichier_.c_str(), ligne::nombre(p_["E_PRIO"]), ligne::nombre(p_["E_FORFICDIS"]),
             ligne::nombre(p_["E_CODDONDIS"]), p_["E_PI3BIS"].c_str(), p_["E_PI4BIS"].c_str(), "",
             p_["E_NOMFICCOM"].c_str(), ligne::nombre(p_["E_MODCPR"]), "", "", "", 0, 0, 0, 0, "", &nombre,
             s.libelle());
    if (rc != 0) s.echec_code(rc);
    return rc;
  }

  static int rappel(void* c, uint32_t nombre) { return static_cast<Collecte*>(c)->avant_fin(nombre); }
  static int rappel_debut(void* c, uint32_t id) { return static_cast<Collecte*>(c)->avant_donnees(id); }

  // The partner named the transfer (a new one): noted on the row in a
  // commit of its own before anything of the file is read. 0 goes on.
  int avant_donnees(uint32_t id) {
    if (reprise_ != 0 || id == 0) return 0;
    if (debut_transaction() != 0 || retient(static_cast<int32_t>(id), false, true) != 0 ||
        valide_transaction() != 0) {
      echec_base_ = true;
      return 1;
    }
    note_ = id;
    return 0;
  }

  // The file is whole in the work file and its TRANS.END not yet sent: 0
  // lets it go, another value keeps it from the partner (not acknowledged,
  // it stays there to be served again).
  int avant_fin(uint32_t nombre) {
    const InfosRecues infos = infos_reception();
    if (reprise_ != 0) {
      // The file of the transfer asked for again is stored already (or was
      // not yet: stored now); another transfer in its place, or another
      // file under its identifier (a server that does not take restarts
      // up), is not that file: it is left to the partner.
      const int meme = infos.pi13 == reprise_ ? deja_stocke(infos) : 0;
      if (meme < 0) echec_base_ = true;
      if (meme == 1) return 0;
      if (meme == 2) {
        const int r = stocke(nombre, infos);
        if (r < 0) echec_base_ = true;
        return r == 0 ? 0 : 1;
      }
      autre_ = true;
      return 1;
    }
    // The transfer is noted on the row before its file is stored, in a
    // commit of its own: killed in between, the row asks for that transfer
    // again and stores the file then (a server serves a file whose end it
    // sent to no new request).
    if (infos.pi13 != 0 &&
        (debut_transaction() != 0 || retient(static_cast<int32_t>(infos.pi13), false, true) != 0 ||
         valide_transaction() != 0)) {
      echec_base_ = true;
      return 1;
    }
    const int r = stocke(nombre, infos);
    if (r < 0) echec_base_ = true;
    return r == 0 ? 0 : 1;
  }

  // The file received is the one this row stored under the identifier and
  // name of the restarted transfer: the same bytes. 1, 0, 2 when the row
  // stored no file under that identifier, or -1.
  int deja_stocke(const InfosRecues& infos) {
    int req = 0;
    if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, f_.sortie.c_str(), &req) != 0 || sql_ColSelect(req, 1, "FIC_ID") != 0 ||
        sql_ColSelect(req, 1, "S_PI12") != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "E_ID", e_id_) != 0 ||
        sql_WhereInt(req, 1, SQL_OP_EGAL, "S_RESULT", 1) != 0 ||
        sql_WhereChaine(req, 1, SQL_OP_EGAL, "S_PI13", std::to_string(infos.pi13)) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
      sql_LibereReq(req);
      return -1;
    }
    std::vector<int> stockes;
    bool aucun = true;
    for (;;) {
      const int rc = sql_ExecPrepa(req);
      if (rc == 2) break;
      aucun = false;
      int fic = 0;
      std::string nom;
      if (rc != 0 || sql_LitInt(req, 1, &fic) != 0 || sql_LitChaine(req, 2, nom) != 0) {
        echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
        sql_LibereReq(req);
        return -1;
      }
      if (nom == coupe(infos.pi12, ZQET5_TAILLE_PI12 - 1)) stockes.push_back(fic);
    }
    if (aucun) return 2;
    for (int fic : stockes) {
      const int meme = memes_octets_stockes(evt_clt_id(), fic, fichier_);
      if (meme != 0) return meme;
    }
    return 0;
  }

  // A result row of this input row stored a file under the identifier. 1,
  // 0, or -1 (logged).
  int stocke_sous(uint32_t id) {
    int req = 0;
    if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, f_.sortie.c_str(), &req) != 0 || sql_ColSelect(req, 1, "E_ID") != 0 ||
        sql_WhereInt(req, 1, SQL_OP_EGAL, "E_ID", e_id_) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "S_RESULT", 1) != 0 ||
        sql_WhereChaine(req, 1, SQL_OP_EGAL, "S_PI13", std::to_string(id)) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
      sql_LibereReq(req);
      return -1;
    }
    const int rc = sql_ExecPrepa(req);
    if (rc == 0) sql_LibereReq(req);
    if (rc == 0 || rc == 2) return rc == 0 ? 1 : 0;
    echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
    return -1;
  }

  // The file received stored and its result row written, its identifier on
  // the input row, in one commit. 0; 1 when the store refused it (the row
  // ends in error, the file is left to the partner); -1.
  int stocke(uint32_t nombre, const InfosRecues& infos) {
    if (debut_transaction() != 0) return -1;
    int fic_id = 0;
    std::string message;
    if (stocke_fichier(fichier_.c_str(), evt_clt_id(), &fic_id, message) < 0) {
      annule_transaction();
      return -1;
    }
    if (fic_id == 0) {
      annule_transaction();
      // Not stored: the transfer noted is left to the partner.
      if (infos.pi13 != 0 && (debut_transaction() != 0 || retient(0, false) != 0 || valide_transaction() != 0))
        return -1;
      if (ligne::ecrit_resultat(MODULE, f_, num_proc_, 0, 4, BASE + 2, message) != 0) return -1;
      erreur_ecrite_ = true;
      return 1;
    }
    int r = 0;
    if (prepa_sortie(f_.sortie.c_str(), num_proc_, fic_id, &r, 1, 0,
                     coupe(TexteLocal("Msg_FicRecu"), TAILLE_S_LIBELLE).c_str()) != 0) {
      annule_transaction();
      return -1;
    }
    if (sql_ValChaine(r, "S_NBART", std::to_string(static_cast<int32_t>(nombre))) != 0 ||
        sql_ValChaine(r, "S_PI3", coupe(infos.pi3, ZQET5_TAILLE_PI3 - 1)) != 0 ||
        sql_ValChaine(r, "S_PI4", coupe(infos.pi4, ZQET5_TAILLE_PI4 - 1)) != 0 ||
        sql_ValChaine(r, "S_PI12", coupe(infos.pi12, ZQET5_TAILLE_PI12 - 1)) != 0 ||
        sql_ValChaine(r, "S_PI13", std::to_string(infos.pi13)) != 0 ||
        sql_ValChaine(r, "S_PI99", coupe(infos.pi99, ZQET5_TAILLE_PI99 - 1)) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
      sql_LibereReq(r);
      annule_transaction();
      return -1;
    }
    if (execute_sortie(r) != 0) return -1;
    const int32_t id = infos.pi13 != 0 ? static_cast<int32_t>(infos.pi13) : SANS_IDENTIFIANT;
    if (retient(id, false, true) != 0 || valide_transaction() != 0) return -1;
    stocke_ = true;
    id_stocke_ = infos.pi13;
    return 0;
  }

  // The result row prepared in r, in the transaction under way (rolled back
  // on failure). 0 or -1.
  static int execute_sortie(int r) {
    if (sql_ExecPrepa(r) != 1) return 0;
    echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    annule_transaction();
    return -1;
  }

  // The partner acknowledged the end of the file stored: the row forgets its
  // identifier, and is done when asked, in one commit. 0 or -1.
  int fin_confirmee(bool traitee) {
    if (debut_transaction() != 0) return -1;
    return retient(0, traitee) != 0 || valide_transaction() != 0 ? -1 : 0;
  }

  // E_PI13 of the input row (with date, E_DATEPI13 now), which is marked
  // done when traitee, in the transaction under way (rolled back on
  // failure). 0 or -1.
  int retient(int32_t id, bool traitee, bool date = false) {
    int req = 0;
    if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, f_.entree.c_str(), &req) != 0 || sql_ValInt(req, "E_PI13", id) != 0 ||
        (date && sql_ValDateCourante(req, "E_DATEPI13") != 0) ||
        sql_WhereInt(req, 1, SQL_OP_EGAL, "E_ID", e_id_) != 0 || sql_ExecPrepa(req) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_Update");
      sql_LibereReq(req);
      annule_transaction();
      return -1;
    }
    if (traitee && evenement_traite(f_.entree.c_str()) != 0) {
      annule_transaction();
      return -1;
    }
    return 0;
  }

  // The file stored under id whose end the partner may not know: the row
  // waits to ask for it again under id at a later run; days later, it ends
  // with a warning. 0 or -1.
  int attend(uint32_t id, const ligne::Session& s) {
    const int a = attend_issue(f_, e_id_);
    if (a < 0) return -1;
    const int stocke = stocke_sous(id);
    if (stocke < 0) return -1;
    if (a == 1 && stocke == 0) {
      // Noted before its file was stored: nothing stored, the row fails.
      if (debut_transaction() != 0 || retient(0, false) != 0 || valide_transaction() != 0) return -1;
      return ligne::ecrit_erreur(MODULE, f_, num_proc_, s.numerr(), s.message());
    }
    if (stocke == 0) {
      const std::string texte = formate_texte(TexteLocal("Msg_Pst_ReceptionCoupee"), {std::to_string(id)});
      log_erreur(MODULE, __LINE__, texte.c_str(), s.message().c_str());
      return 0;
    }
    if (a == 1)
      return non_confirmee(formate_texte(TexteLocal("Msg_Pst_ReceptionSansReponse"),
                                         {std::to_string(id), std::to_string(HEURES_ISSUE_INCONNUE)}) +
                               " ; " + s.message(),
                           true);
    const std::string texte = formate_texte(TexteLocal("Msg_Pst_ReceptionEnAttente"), {std::to_string(id)});
    log_erreur(MODULE, __LINE__, texte.c_str(), s.message().c_str());
    return 0;
  }

  const ligne::Famille& f_;
  const ligne::Parametres& p_;
  int num_proc_;
  int e_id_;
  std::string fichier_;
  // The receiving under way: the identifier asked for again (0: a new
  // one); its file stored, under that identifier; another transfer served
  // in place of the one asked for; a database failure; the result row of
  // the store's refusal written.
  uint32_t reprise_ = 0, id_stocke_ = 0;
  // The new transfer noted on the row before its file was read (0: none).
  uint32_t note_ = 0;
  bool stocke_ = false, autre_ = false, echec_base_ = false, erreur_ecrite_ = false;
};

}  // namespace

int lecture_colpesit(int num_proc, int tac_num) {
  const ligne::Famille f(tac_num, BASE, false, true);
  // A row waiting to ask for a transfer again waits for its new creation
  // date.
  const std::string debut = TPS_horodate();
  return ligne::traite_demandes(
      MODULE, "Err_Pst_EntreeCol", f, num_proc, colonnes(),
      [&](ligne::Parametres& p) { return Collecte(f, p, num_proc, evt_e_id()).lance(); }, debut.c_str());
}

int entree_COLPESIT(int num_proc) { return lecture_colpesit(num_proc, TAC_COLPESIT); }
