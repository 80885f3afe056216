// PeSIT collector (COLPESIT): each distinct pending request opens one
// session through the line client library and receives one file, or with
// E_MULTIFICHIER "O" every file the partner has, one result row per file
// with the transfer's PI 3, 4, 12, 13 and 99. COLHELIOSPESIT runs the same
// code on its own tables.
#include "colpesit.h"

#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "bibliotheque.h"
#include "config.h"
#include "fichier.h"
#include "lignes.h"
#include "session_ligne.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "colpesit";
constexpr int BASE = 90000;
constexpr int REFUS_PARTENAIRE = 3003;

struct InfosRecues {
  std::string pi3, pi4, pi12, pi99;
  uint32_t pi13 = 0;
};

// Identifiers of the file just received; empty when the library has none.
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

class Collecte {
 public:
  Collecte(const ligne::Famille& f, const ligne::Parametres& p, int num_proc)
      : f_(f), p_(p), num_proc_(num_proc), fichier_(ligne::fichier_travail("colpes", num_proc, "rec")) {}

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
    if (o > 0) return ligne::ecrit_erreur(MODULE, f_, num_proc_, s.numerr(), s.message());
    const bool multi = ligne::drapeau(p_["E_MULTIFICHIER"]);
    for (;;) {
      int rc = -1;
      uint32_t nombre = 0;
      if (auto* recoit = reinterpret_cast<ZQET5_recoit_fichier_t>(s.fonction("recoit_fichier"))) {
        rc = recoit(fichier_.c_str(), ligne::nombre(p_["E_PRIO"]), ligne::nombre(p_["E_FORFICDIS"]),
                    ligne::nombre(p_["E_CODDONDIS"]), p_["E_PI3BIS"].c_str(), p_["E_PI4BIS"].c_str(), "",
                    p_["E_NOMFICCOM"].c_str(), ligne::nombre(p_["E_MODCPR"]), "", "", "", 0, 0, 0, 0, "", &nombre,
                    s.libelle());
        if (rc != 0) s.echec_code(rc);
      }
      if (rc != 0) {
        s.ferme();
        if (rc == REFUS_PARTENAIRE && ligne::sans_fichier(s.libelle()))
          return ligne::ecrit_resultat(MODULE, f_, num_proc_, 0, 2, 0, s.libelle());
        return ligne::ecrit_erreur(MODULE, f_, num_proc_, s.numerr(), s.message());
      }
      if (stocke(nombre) != 0) return -1;
      if (!multi) return 0;
    }
  }

  // The file just received: stored and its result row written, in one
  // transaction. 0 or -1.
  int stocke(uint32_t nombre) {
    const InfosRecues infos = infos_reception();
    if (debut_transaction() != 0) return -1;
    int fic_id = 0;
    std::string message;
    if (stocke_fichier(fichier_.c_str(), evt_clt_id(), &fic_id, message) < 0) {
      annule_transaction();
      return -1;
    }
    const bool stocke = fic_id != 0;
    int r = 0;
    if (prepa_sortie(f_.sortie.c_str(), num_proc_, fic_id, &r, stocke ? 1 : 4, stocke ? 0 : BASE + 2,
                     coupe(stocke ? TexteLocal("Msg_FicRecu") : message, TAILLE_S_LIBELLE).c_str()) != 0) {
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
    return termine_sortie(MODULE, r, f_.entree.c_str());
  }

  const ligne::Famille& f_;
  const ligne::Parametres& p_;
  int num_proc_;
  std::string fichier_;
};

}  // namespace

int lecture_colpesit(int num_proc, int tac_num) {
  const ligne::Famille f(tac_num, BASE, false, true);
  return ligne::traite_demandes(MODULE, "Err_Pst_EntreeCol", f, num_proc, ligne::COLONNES_COLPESIT,
                               [&](ligne::Parametres& p) { return Collecte(f, p, num_proc).lance(); });
}

int entree_COLPESIT(int num_proc) { return lecture_colpesit(num_proc, TAC_COLPESIT); }
