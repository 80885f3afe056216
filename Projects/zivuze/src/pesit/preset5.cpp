// ETEBAC 5 sender (PRESET5): sends the stored file of each pending row to
// the bank, the customer's card giving the security the row asks; one
// session per row, repeated rows included. The proof file stays in
// E_REPPRV. The transfer identifier and the name go on the input row before
// the file leaves, and the mark that the whole file left before its
// TRANS.END (envoi_ligne.h). The card's keys and seals of a transfer die
// with it, so a row found so marked by an earlier run cannot ask the bank
// whether it has the file: it ends in error saying the bank may hold it,
// and the file is not sent again. A row stopped before that mark goes again
// as a new transfer under the same identifier and name.
#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "envoi_ligne.h"
#include "fichier.h"
#include "horodate.h"
#include "lignes.h"
#include "service.h"
#include "session_ligne.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "preset5";
constexpr int BASE = 310000;

const std::vector<std::string>& colonnes() {
  static const std::vector<std::string> c = [] {
    std::vector<std::string> v = ligne::COLONNES_PRESET5;
    // What a sending recorded before the file left, and before its end.
    v.emplace_back("E_PI13");
    v.emplace_back("E_PI12");
    v.emplace_back("E_ENVOI");
    return v;
  }();
  return c;
}

int emission_et5(const ligne::Famille& f, const ligne::Parametres& p, int num_proc) {
  const std::string fichier = ligne::fichier_travail("preset5", num_proc, "emi");
  const std::string preuve =
      FIC_chemin("", p["E_REPPRV"], "E" + TPS_horodate() + "-" + std::to_string(num_proc), "prv");
  struct Nettoie {
    const std::string& f;
    ~Nettoie() { FIC_supprime(f.c_str()); }
  } nettoie{fichier};

  // An identifier on the row and no result: an earlier run sent the file
  // under it, or began to, and stopped before it knew the outcome. With a
  // result, the row was replayed: a new sending.
  const int e_id = evt_e_id();
  const auto ancien = static_cast<uint32_t>(ligne::nombre(p["E_PI13"]));
  bool renvoi = false;
  if (ancien != 0) {
    const int rejouee = ligne::resultat_ecrit(MODULE, f.sortie, e_id);
    if (rejouee < 0) return -1;
    renvoi = rejouee == 0;
  }
  // That sending's whole file had left: the bank may hold it.
  if (renvoi && envoi_engage(ligne::nombre(p["E_ENVOI"])))
    return ligne::ecrit_erreur(MODULE, f, num_proc, ligne::ISSUE_INCONNUE,
                               formate_texte(TexteLocal("Msg_Pst_NonRenvoye"), {std::to_string(ancien)}), true);
  ligne::Session s(MODULE, f, p, num_proc);
  // A sending again that fails leaves the earlier one's outcome unknown:
  // the bank may hold the file.
  const auto erreur = [&](int numerr, const std::string& texte) {
    const std::string avant =
        renvoi ? formate_texte(TexteLocal("Msg_Pst_IssueInconnue"), {std::to_string(ancien)}) + " ; " : "";
    return ligne::ecrit_erreur(MODULE, f, num_proc, numerr, avant + texte, renvoi);
  };
  // A session that fails while the engine stops says nothing of the bank
  // (the line's waits give up then): before the mark, the row stays
  // pending with what it recorded, as a killed run leaves it.
  const auto echec_session = [&] { return arret_signale() ? 0 : erreur(s.numerr(), s.message()); };
  const int o = s.ouvre();
  if (o < 0) return -1;
  if (o > 0) return echec_session();
  int64_t taille = 0;
  std::string message;
  if (extrait_fichier(evt_clt_id(), evt_fic_id(), fichier.c_str(), 'E', &taille, message) < 0) {
    s.ferme();
    annule_transaction();
    return -1;
  }
  if (!message.empty()) {
    s.ferme();
    return erreur(BASE + 2, message + " :" + fichier);
  }
  const std::string nom = renvoi ? p["E_PI12"] : p["E_NOMFICCOM"];
  uint32_t id = 0;
  const int pret = renvoi ? ligne::prepare_envoi(s, ancien, 0, &id)
                          : ligne::nouvel_identifiant(MODULE, s, f.entree, e_id, ancien, &id);
  if (pret < 0) {
    s.ferme();
    return -1;
  }
  if (pret > 0) {
    s.ferme();
    return echec_session();
  }
  // Recorded before anything of the file leaves.
  if ((!renvoi || id != ancien) && ligne::retient_envoi(MODULE, f.entree, e_id, static_cast<int32_t>(id), nom) != 0) {
    s.ferme();
    return -1;
  }
  uint32_t nombre = 0;
  int rc = -1;
  ligne::FinEnvoi fin{MODULE, f.entree};
  if (ligne::prepare_fin_envoi(s, fin) != 0) {
    s.ferme();
    return erreur(s.numerr(), s.message());
  }
  if (auto* envoie = reinterpret_cast<ZQET5_envoie_fichier_t>(s.fonction("envoie_fichier"))) {
    s.libelle()[0] = '\0';
    rc = envoie(fichier.c_str(), ligne::nombre(p["E_PRIO"]), ligne::nombre(p["E_FORFICDIS"]),
                ligne::nombre(p["E_CODDONDIS"]), p["E_PI3BIS"].c_str(), p["E_PI4BIS"].c_str(),
                p["E_TYPFICET5"].c_str(), nom.c_str(), ligne::nombre(p["E_CODDON"]),
                ligne::nombre(p["E_FORART"]) * 128, ligne::nombre(p["E_MODCPR"]), ligne::nombre(p["E_LGART"]),
                p["E_IDCLI"].c_str(), p["E_IDBAN"].c_str(), p["E_CTLACCFIC"].c_str(), ligne::nombre(p["E_TYPAUT"]),
                ligne::nombre(p["E_TYPSIG"]), ligne::nombre(p["E_TYPSCE"]), ligne::nombre(p["E_TYPCHI"]),
                preuve.c_str(), &nombre, "", s.libelle());
    if (rc != 0) s.echec_code(rc);
  }
  const int32_t fin_transfert = ligne::fin_envoi();
  s.ferme();
  // Not marked, not delivered: the row waits.
  if (fin.ratee) return -1;
  // The whole file left and no answer of the bank says what became of it:
  // it may hold it, and nobody can ask it.
  if (rc != 0 && fin_transfert == ligne::FIN_ENVOYEE && !ligne::fin_refusee(rc) && !ligne::comptes_differents(rc))
    return ligne::ecrit_erreur(MODULE, f, num_proc, ligne::ISSUE_INCONNUE,
                               formate_texte(TexteLocal("Msg_Pst_NonRenvoye"), {std::to_string(id)}) + " ; " +
                                   s.message(),
                               true);
  // The bank acknowledged the end: what failed after it (the closing) does
  // not undo the file it holds (the count and the proof come with a whole
  // session only).
  if (rc != 0 && fin_transfert != ligne::FIN_ACQUITTEE)
    return fin_transfert == 0 ? echec_session() : erreur(s.numerr(), s.message());
  return ligne::ecrit_resultat(MODULE, f, num_proc, evt_fic_id(), 1, 0, TexteLocal("Msg_FicEmis"), [&](int r) {
    if (rc != 0) return 0;
    return sql_ValChaine(r, "S_NBART", std::to_string(static_cast<int32_t>(nombre))) != 0 ||
                   sql_ValChaine(r, "S_NOMFICPRV", coupe(preuve, 255)) != 0
               ? -1
               : 0;
  });
}

}  // namespace

int entree_PRESET5(int num_proc) {
  const ligne::Famille f(TAC_PRESET5, BASE, true, false, true);
  return ligne::traite_demandes(MODULE, "Err_Et5_EntreePres", f, num_proc, colonnes(),
                               [&](ligne::Parametres& p) { return emission_et5(f, p, num_proc); });
}
