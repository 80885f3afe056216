// ETEBAC 5 sender (PRESET5): sends the stored file of each pending row to
// the bank, the customer's card giving the security the row asks; one
// session per row, repeated rows included. The proof file stays in
// E_REPPRV.
#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "fichier.h"
#include "horodate.h"
#include "lignes.h"
#include "session_ligne.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "preset5";
constexpr int BASE = 310000;

int emission_et5(const ligne::Famille& f, const ligne::Parametres& p, int num_proc) {
  const std::string fichier = ligne::fichier_travail("preset5", num_proc, "emi");
  const std::string preuve =
      FIC_chemin("", p["E_REPPRV"], "E" + TPS_horodate() + "-" + std::to_string(num_proc), "prv");
  struct Nettoie {
    const std::string& f;
    ~Nettoie() { FIC_supprime(f.c_str()); }
  } nettoie{fichier};

  ligne::Session s(MODULE, f, p, num_proc);
  const int o = s.ouvre();
  if (o < 0) return -1;
  if (o > 0) return ligne::ecrit_erreur(MODULE, f, num_proc, s.numerr(), s.message());
  int64_t taille = 0;
  std::string message;
  if (extrait_fichier(evt_clt_id(), evt_fic_id(), fichier.c_str(), 'E', &taille, message) < 0) {
    s.ferme();
    annule_transaction();
    return -1;
  }
  if (!message.empty()) {
    s.ferme();
    return ligne::ecrit_erreur(MODULE, f, num_proc, BASE + 2, message + " :" + fichier);
  }
  uint32_t nombre = 0;
  int rc = -1;
  if (auto* envoie = reinterpret_cast<ZQET5_envoie_fichier_t>(s.fonction("envoie_fichier"))) {
    rc = envoie(fichier.c_str(), ligne::nombre(p["E_PRIO"]), ligne::nombre(p["E_FORFICDIS"]),
                ligne::nombre(p["E_CODDONDIS"]), p["E_PI3BIS"].c_str(), p["E_PI4BIS"].c_str(),
                p["E_TYPFICET5"].c_str(), p["E_NOMFICCOM"].c_str(), ligne::nombre(p["E_CODDON"]),
                ligne::nombre(p["E_FORART"]) * 128, ligne::nombre(p["E_MODCPR"]), ligne::nombre(p["E_LGART"]),
                p["E_IDCLI"].c_str(), p["E_IDBAN"].c_str(), p["E_CTLACCFIC"].c_str(), ligne::nombre(p["E_TYPAUT"]),
                ligne::nombre(p["E_TYPSIG"]), ligne::nombre(p["E_TYPSCE"]), ligne::nombre(p["E_TYPCHI"]),
                preuve.c_str(), &nombre, "", s.libelle());
    if (rc != 0) s.echec_code(rc);
  }
  s.ferme();
  if (rc != 0) return ligne::ecrit_erreur(MODULE, f, num_proc, s.numerr(), s.message());
  return ligne::ecrit_resultat(MODULE, f, num_proc, evt_fic_id(), 1, 0, TexteLocal("Msg_FicEmis"), [&](int r) {
    return sql_ValChaine(r, "S_NBART", std::to_string(static_cast<int32_t>(nombre))) != 0 ||
                   sql_ValChaine(r, "S_NOMFICPRV", coupe(preuve, 255)) != 0
               ? -1
               : 0;
  });
}

}  // namespace

int entree_PRESET5(int num_proc) {
  const ligne::Famille f(TAC_PRESET5, BASE, true, false);
  return ligne::traite_demandes(MODULE, "Err_Et5_EntreePres", f, num_proc, ligne::COLONNES_PRESET5,
                               [&](ligne::Parametres& p) { return emission_et5(f, p, num_proc); });
}
