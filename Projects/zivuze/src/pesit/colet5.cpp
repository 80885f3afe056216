// ETEBAC 5 collector (COLET5): one session with the bank per distinct
// pending request, the customer's card in its reader; the received file is
// stored, and the proof file the library wrote stays in E_REPPRV.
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

constexpr const char* MODULE = "colet5";
constexpr int BASE = 320000;
constexpr int REFUS_BANQUE = 3003;

int collecte_et5(const ligne::Famille& f, const ligne::Parametres& p, int num_proc) {
  const std::string fichier = ligne::fichier_travail("colet5", num_proc, "rec");
  const std::string preuve =
      FIC_chemin("", p["E_REPPRV"], "R" + TPS_horodate() + "-" + std::to_string(num_proc), "prv");
  struct Nettoie {
    const std::string& f;
    ~Nettoie() { FIC_supprime(f.c_str()); }
  } nettoie{fichier};

  ligne::Session s(MODULE, f, p, num_proc);
  const int o = s.ouvre();
  if (o < 0) return -1;
  if (o > 0) return ligne::ecrit_erreur(MODULE, f, num_proc, s.numerr(), s.message());
  uint32_t nombre = 0;
  int rc = -1;
  if (auto* recoit = reinterpret_cast<ZQET5_recoit_fichier_t>(s.fonction("recoit_fichier"))) {
    rc = recoit(fichier.c_str(), ligne::nombre(p["E_PRIO"]), ligne::nombre(p["E_FORFICDIS"]),
                ligne::nombre(p["E_CODDONDIS"]), p["E_PI3BIS"].c_str(), p["E_PI4BIS"].c_str(),
                p["E_TYPFICET5"].c_str(), p["E_NOMFICCOM"].c_str(), ligne::nombre(p["E_MODCPR"]),
                p["E_IDCLI"].c_str(), p["E_IDBAN"].c_str(), p["E_CTLACCFIC"].c_str(), ligne::nombre(p["E_TYPAUT"]),
                ligne::nombre(p["E_TYPSIG"]), ligne::nombre(p["E_TYPSCE"]), ligne::nombre(p["E_TYPCHI"]),
                preuve.c_str(), &nombre, s.libelle());
    if (rc != 0) s.echec_code(rc);
  }
  s.ferme();
  if (rc != 0) {
    if (rc == REFUS_BANQUE && ligne::sans_fichier(s.libelle()))
      return ligne::ecrit_resultat(MODULE, f, num_proc, 0, 2, 0, s.libelle());
    return ligne::ecrit_erreur(MODULE, f, num_proc, s.numerr(), s.message());
  }

  if (debut_transaction() != 0) return -1;
  int fic_id = 0;
  std::string message;
  if (stocke_fichier(fichier.c_str(), evt_clt_id(), &fic_id, message) < 0) {
    annule_transaction();
    return -1;
  }
  const bool stocke = fic_id != 0;
  int r = 0;
  if (prepa_sortie(f.sortie.c_str(), num_proc, fic_id, &r, stocke ? 1 : 4, stocke ? 0 : BASE + 2,
                   coupe(stocke ? TexteLocal("Msg_FicRecu") : message, TAILLE_S_LIBELLE).c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  if (sql_ValChaine(r, "S_NBART", std::to_string(static_cast<int32_t>(nombre))) != 0 ||
      sql_ValChaine(r, "S_NOMFICPRV", coupe(preuve, 255)) != 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
    sql_LibereReq(r);
    annule_transaction();
    return -1;
  }
  return termine_sortie(MODULE, r, f.entree.c_str());
}

}  // namespace

int entree_COLET5(int num_proc) {
  const ligne::Famille f(TAC_COLET5, BASE, true, true);
  return ligne::traite_demandes(MODULE, "Err_Et5_EntreeCol", f, num_proc, ligne::COLONNES_COLET5,
                               [&](ligne::Parametres& p) { return collecte_et5(f, p, num_proc); });
}
