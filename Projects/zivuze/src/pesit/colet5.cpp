// ETEBAC 5 collector (COLET5): one session with the bank per distinct
// pending request, the customer's card in its reader; the received file is
// stored, and the proof file the library wrote stays in E_REPPRV.
//
// The bank counts a file as delivered once it has our TRANS.END, and may
// serve it no more: the file is stored with its result row, the input row
// marked done, in one commit before that TRANS.END leaves (the library
// calls us back then). A run stopped before that commit left the bank
// nothing to count: it serves the file again.
//
// A TRANS.END that does not reach the bank (the line drops, the engine is
// killed or stopped before it leaves) lets it serve the file again: the
// file is marked unconfirmed in its commit (recu_incertain.h), under the
// bank and request and the transfer's identifier and name. Its
// ACK(TRANS.END), or its "no file" (205) for that request, proves the bank
// had it; until then (or the bound) the same transfer served again with the
// same bytes is acknowledged without being stored again, with a warning
// row naming the earlier file. Other bytes are a new file.
#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "fichier.h"
#include "horodate.h"
#include "lignes.h"
#include "recu_incertain.h"
#include "service.h"
#include "session_ligne.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "colet5";
constexpr int BASE = 320000;
constexpr int REFUS_BANQUE = 3003;
// What the library says of a receiving's TRANS.END once it was
// acknowledged.
constexpr int32_t FIN_ACQUITTEE = 2;

class Collecte {
 public:
  Collecte(const ligne::Famille& f, const ligne::Parametres& p, int num_proc)
      : f_(f),
        p_(p),
        num_proc_(num_proc),
        fichier_(ligne::fichier_travail("colet5", num_proc, "rec")),
        preuve_(FIC_chemin("", p["E_REPPRV"], "R" + TPS_horodate() + "-" + std::to_string(num_proc), "prv")) {}

  int lance() {
    const int r = collecte();
    FIC_supprime(fichier_.c_str());
    return r;
  }

 private:
  int collecte() {
    ligne::Session s(MODULE, f_, p_, num_proc_);
    const int o = s.ouvre();
    if (o < 0) return -1;
    if (o > 0) return echec(s);
    uint32_t nombre = 0;
    int rc = -1;
    auto* prepare = reinterpret_cast<ZQET5_prepare_reception_t>(s.fonction("prepare_reception"));
    auto* recoit = prepare ? reinterpret_cast<ZQET5_recoit_fichier_t>(s.fonction("recoit_fichier")) : nullptr;
    if (recoit != nullptr) {
      s.libelle()[0] = '\0';
      rc = prepare(0, 0, &Collecte::rappel, this, s.libelle());
      if (rc == 0)
        rc = recoit(fichier_.c_str(), ligne::nombre(p_["E_PRIO"]), ligne::nombre(p_["E_FORFICDIS"]),
                    ligne::nombre(p_["E_CODDONDIS"]), p_["E_PI3BIS"].c_str(), p_["E_PI4BIS"].c_str(),
                    p_["E_TYPFICET5"].c_str(), p_["E_NOMFICCOM"].c_str(), ligne::nombre(p_["E_MODCPR"]),
                    p_["E_IDCLI"].c_str(), p_["E_IDBAN"].c_str(), p_["E_CTLACCFIC"].c_str(),
                    ligne::nombre(p_["E_TYPAUT"]), ligne::nombre(p_["E_TYPSIG"]), ligne::nombre(p_["E_TYPSCE"]),
                    ligne::nombre(p_["E_TYPCHI"]), preuve_.c_str(), &nombre, s.libelle());
      if (rc != 0) s.echec_code(rc);
    }
    const int32_t fin = fin_reception();
    s.ferme();
    if (echec_base_) return -1;
    if (erreur_ecrite_) return 0;
    if (stocke_ && fin == FIN_ACQUITTEE && confirme_recu(marque_) != 0) return -1;
    if (stocke_) {
      // Stored and recorded: a failure after the TRANS.END left (its
      // answer, the closing) takes nothing from it, but a bank that did not
      // acknowledge it may serve the file again.
      if (rc != 0 && fin != FIN_ACQUITTEE)
        log_erreur(MODULE, __LINE__, TexteLocal("Msg_Et5_FinNonConfirmee"), s.message().c_str());
      return 0;
    }
    // A library that did not call back: the file is stored now.
    if (rc == 0) return stocke(nombre) < 0 ? -1 : 0;
    if (rc == REFUS_BANQUE && ligne::sans_fichier(s.libelle())) {
      // Nothing left for that request: the bank had every TRANS.END.
      if (confirme_recus_partenaire(TAC_COLET5, evt_clt_id(), partenaire()) != 0) return -1;
      return ligne::ecrit_resultat(MODULE, f_, num_proc_, 0, 2, 0, s.libelle());
    }
    return echec(s);
  }

  // A failure while the engine stops says nothing of the bank (the line's
  // waits give up then): nothing was stored, the row stays pending and the
  // bank serves the file at the next run.
  int echec(const ligne::Session& s) {
    return arret_signale() ? 0 : ligne::ecrit_erreur(MODULE, f_, num_proc_, s.numerr(), s.message());
  }

  static int rappel(void* c, uint32_t nombre) { return static_cast<Collecte*>(c)->avant_fin(nombre); }

  // The file is whole in the work file and its TRANS.END not yet sent: 0
  // lets it go once the file is stored and recorded; another value keeps it
  // from the bank (not acknowledged, the bank serves it again).
  int avant_fin(uint32_t nombre) {
    const int r = stocke(nombre);
    if (r < 0) echec_base_ = true;
    return r == 0 ? 0 : 1;
  }

  // The file stored, its result row written and the input row marked done,
  // in one commit. 0; 1 when the store refused it (the row ends in error,
  // the file is left to the bank); -1.
  int stocke(uint32_t nombre) {
    if (debut_transaction() != 0) return -1;
    RecuIncertain recu{TAC_COLET5, evt_clt_id(), partenaire(), transfert()};
    // Unreadable, the file is not known: the store says why.
    const bool lu = identite_recu(recu, fichier_) == 0;
    int fic_id = 0, ancien = 0;
    const int copie = lu ? recu_deja_stocke(recu, fichier_, &ancien, &marque_) : 0;
    if (copie < 0) {
      annule_transaction();
      return -1;
    }
    if (copie == 1) return ecrit_recu(nombre, 0, 3, texte_copie(ancien));
    std::string message;
    if (stocke_fichier(fichier_.c_str(), evt_clt_id(), &fic_id, message) < 0 ||
        (fic_id != 0 && lu && marque_recu(recu, fic_id, &marque_) != 0)) {
      annule_transaction();
      return -1;
    }
    if (fic_id == 0) {
      annule_transaction();
      if (ligne::ecrit_resultat(MODULE, f_, num_proc_, 0, 4, BASE + 2, message) != 0) return -1;
      erreur_ecrite_ = true;
      return 1;
    }
    return ecrit_recu(nombre, fic_id, 1, TexteLocal("Msg_FicRecu"));
  }

  // The result row of the file received (stored as fic_id, or a copy), the
  // input row marked done, commit. 0 or -1.
  int ecrit_recu(uint32_t nombre, int fic_id, int resultat, const std::string& texte) {
    int r = 0;
    if (prepa_sortie(f_.sortie.c_str(), num_proc_, fic_id, &r, resultat, 0, coupe(texte, TAILLE_S_LIBELLE).c_str()) !=
        0) {
      annule_transaction();
      return -1;
    }
    if (sql_ValChaine(r, "S_NBART", std::to_string(static_cast<int32_t>(nombre))) != 0 ||
        sql_ValChaine(r, "S_NOMFICPRV", coupe(preuve_, 255)) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
      sql_LibereReq(r);
      annule_transaction();
      return -1;
    }
    if (termine_sortie(MODULE, r, f_.entree.c_str()) != 0) return -1;
    stocke_ = true;
    return 0;
  }

  // Who serves the file: the bank and the request.
  std::string partenaire() const {
    std::string t;
    for (const char* c : {"E_IDDEM", "E_IDSER", "E_IDBAN", "E_IDCLI", "E_TYPFICET5", "E_NOMFICCOM"})
      t += p_[c] + "\n";
    return t;
  }

  // The transfer received: its identifier and file name ("" unknown).
  static std::string transfert() {
    std::string erreur;
    auto* f = reinterpret_cast<ZQET5_infos_reception_t>(LIB_fonction("ZQET5", "infos_reception", erreur));
    char pi3[ZQET5_TAILLE_PI3] = {}, pi4[ZQET5_TAILLE_PI4] = {}, pi12[ZQET5_TAILLE_PI12] = {},
         pi99[ZQET5_TAILLE_PI99] = {};
    uint32_t pi13 = 0;
    if (f == nullptr || f(pi3, pi4, pi12, &pi13, pi99) != 0) return "";
    return std::to_string(pi13) + " " + pi12;
  }

  // What became of the last receiving's TRANS.END (0 not sent, 1 sent,
  // FIN_ACQUITTEE).
  static int32_t fin_reception() {
    std::string erreur;
    int32_t fin = 0;
    if (auto* f = reinterpret_cast<ZQET5_infos_fin_reception_t>(LIB_fonction("ZQET5", "infos_fin_reception", erreur)))
      f(&fin);
    return fin;
  }

  const ligne::Famille& f_;
  const ligne::Parametres& p_;
  int num_proc_;
  std::string fichier_, preuve_;
  // The file stored and recorded; a database failure; the result row of
  // the store's refusal written.
  bool stocke_ = false, echec_base_ = false, erreur_ecrite_ = false;
  // The mark of the file stored (or of the copy's earlier file).
  int marque_ = 0;
};

}  // namespace

int entree_COLET5(int num_proc) {
  const ligne::Famille f(TAC_COLET5, BASE, true, true);
  return ligne::traite_demandes(MODULE, "Err_Et5_EntreeCol", f, num_proc, ligne::COLONNES_COLET5,
                               [&](ligne::Parametres& p) { return Collecte(f, p, num_proc).lance(); });
}
