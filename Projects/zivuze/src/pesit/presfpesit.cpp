// PeSIT sender through the front end (PRESFPESIT): the stored file of each
// pending row sent by one call of the front-end driver. The front end
// chooses the transfer identifier and cannot be asked to restart a
// transfer, nor tell when the file's end left: the row records that the
// front end was asked to send, and the file identifier it sends, before the
// call (envoi_ligne.h). A row found so marked by a later run (its engine
// stopped before it recorded the outcome) may be at the partner's: it ends
// in error saying so, and the file is not sent again. So does a call that
// fails once the front end read from the file: the front end may have
// passed it on before it failed (stopped answering, lost its report), and
// nothing from it says otherwise.
#include <algorithm>
#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "envoi_ligne.h"
#include "fichier.h"
#include "lignes.h"
#include "macro.h"
#include "session_ligne.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"
#include "zqpesitfrontal.h"

namespace {

constexpr const char* MODULE = "presfpesit";
constexpr int BASE = 410000;
constexpr std::size_t TAILLE_IDFIC = 256;

const std::vector<std::string> COLONNES = {
    "E_FRONTALPAR", "E_NUMTEL", "E_NUMX25", "E_DONX25", "E_IDDEM",  "E_IDSERV", "E_LOGON1",
    "E_LOGON2",     "E_TYPSIT", "E_TAILMAX", "E_IDENT", "E_OPTIONS", "E_IDFIC", "E_LGART",
    "E_COMP",       "E_TRANSC", "E_TYPDON", "E_SEPARAT", "E_TAILFIC",
    // What a sending recorded before the file left.
    "E_PI13",       "E_PI12"};

int emission_pesit_frontal(const ligne::Famille& f, ligne::Parametres& p, int num_proc) {
  // The work directory may be shared with other engines, of the same
  // number on another base too: the data file is taken by an exclusive
  // create, and the driver's scenario and report files are named after it.
  const std::string donnees = ligne::fichier_travail("presfpes", num_proc, "emi");
  const std::string base = donnees.substr(0, donnees.size() - std::min<std::size_t>(donnees.size(), 4));
  struct Nettoie {
    const std::string& base;
    ~Nettoie() {
      for (const char* ext : {".emi", ".scn", ".log"}) FIC_supprime((base + ext).c_str());
    }
  } nettoie{base};
  if (ZQPESF_init("", 0, base.c_str()) != 0)
    return ligne::ecrit_erreur(MODULE, f, num_proc, BASE + 1, TexteLocal("Err_Psf_Init"));
  int64_t taille = 0;
  std::string message;
  if (extrait_fichier(evt_clt_id(), evt_fic_id(), donnees.c_str(), 'E', &taille, message) < 0) {
    annule_transaction();
    return -1;
  }
  if (!message.empty()) return ligne::ecrit_erreur(MODULE, f, num_proc, BASE + 2, message + " :" + donnees);
  // Asked of the front end by an earlier run that stopped before it knew
  // the outcome; with a result row, the row was replayed: a new sending.
  if (ligne::nombre(p["E_PI13"]) != 0) {
    const int rejouee = ligne::resultat_ecrit(MODULE, f.sortie, evt_e_id());
    if (rejouee < 0) return -1;
    if (rejouee == 0)
      return ligne::ecrit_erreur(MODULE, f, num_proc, ligne::ISSUE_INCONNUE,
                                 formate_texte(TexteLocal("Msg_Psf_NonRenvoye"), {p["E_PI12"]}), true);
  }
  if (execute_macros(evt_clt_id(), p.modifiable("E_IDFIC"), TAILLE_IDFIC) < 0) {
    annule_transaction();
    return -1;
  }
  if (ligne::retient_envoi(MODULE, f.entree, evt_e_id(), ligne::IDENTIFIANT_FRONTAL, p["E_IDFIC"]) != 0) return -1;
  char resultat[ZQPESF_TAILLE_RESULTAT] = {};
  char libelle[ZQPESF_TAILLE_LIBELLE] = {};
  char liste[ZQPESF_TAILLE_NOMS] = {};
  auto c = [&](const char* col) { return p[col].c_str(); };
  const int rc = ZQPESF_transfert(c("E_FRONTALPAR"), c("E_NUMTEL"), c("E_NUMX25"), c("E_DONX25"), c("E_IDDEM"),
                                  c("E_IDSERV"), c("E_LOGON1"), c("E_LOGON2"), c("E_TYPSIT"), c("E_TAILMAX"),
                                  c("E_IDENT"), c("E_OPTIONS"), "E", "N", donnees.c_str(), c("E_IDFIC"),
                                  c("E_LGART"), c("E_TAILFIC"), c("E_COMP"), c("E_TRANSC"), c("E_TYPDON"),
                                  c("E_SEPARAT"), resultat, liste, libelle);
  if (rc != 0 && ZQPESF_fichier_pris() != 0)
    return ligne::ecrit_erreur(MODULE, f, num_proc, ligne::ISSUE_INCONNUE,
                               formate_texte(TexteLocal("Msg_Psf_IssueInconnue"), {p["E_IDFIC"], libelle}), true);
  if (rc != 0) return ligne::ecrit_erreur(MODULE, f, num_proc, BASE + rc, libelle);
  resultat[ZQPESF_TAILLE_RESULTAT - 1] = '\0';
  return ligne::ecrit_resultat(MODULE, f, num_proc, evt_fic_id(), 1, 0, TexteLocal("Msg_FicEmis"), [&](int r) {
                                 return sql_ValChaine(r, "S_NBOCTETS", coupe(resultat, 9)) != 0 ||
                                                sql_ValChaine(r, "S_IDFIC", coupe(p["E_IDFIC"], TAILLE_IDFIC)) != 0
                                            ? -1
                                            : 0;
                               });
}

}  // namespace

int entree_PRESFPESIT(int num_proc) {
  const ligne::Famille f(TAC_PRESFPESIT, BASE, false, false, true);
  return ligne::traite_demandes(MODULE, "Err_Psf_EntreePres", f, num_proc, COLONNES,
                               [&](ligne::Parametres& p) { return emission_pesit_frontal(f, p, num_proc); });
}
