// PeSIT sender (PRESPESIT): sends the stored file of each pending row to the
// partner's PeSIT server through the line client library, one session per
// row; PRESHELIOSPESIT runs the same code with volume pacing
// (presheliospesit.cpp).
#include "prespesit.h"

#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "fichier.h"
#include "horodate.h"
#include "lignes.h"
#include "macro.h"
#include "session_ligne.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "prespesit";
constexpr int BASE = 80000;

const std::vector<std::string>& colonnes_volume() {
  static const std::vector<std::string> c = [] {
    std::vector<std::string> v = ligne::COLONNES_PRESPESIT;
    for (const char* x : {"E_VOLUMEID", "E_VOLUMEMAX", "E_VOLUMEDELAI"}) v.emplace_back(x);
    return v;
  }();
  return c;
}

class Emission {
 public:
  Emission(const ligne::Famille& f, const ligne::Parametres& p, int num_proc, int e_id)
      : f_(f), p_(p), num_proc_(num_proc), e_id_(e_id), fichier_(ligne::fichier_travail("prespes", num_proc, "emi")) {}

  int lance() {
    const int r = emission();
    FIC_supprime(fichier_.c_str());
    return r;
  }

 private:
  int emission() {
    int64_t taille = 0;
    std::string message;
    if (extrait_fichier(evt_clt_id(), evt_fic_id(), fichier_.c_str(), 'E', &taille, message) < 0) {
      annule_transaction();
      return -1;
    }
    if (!message.empty()) return ligne::ecrit_erreur(MODULE, f_, num_proc_, BASE + 2, message + " :" + fichier_);

    const std::string& volume = p_["E_VOLUMEID"];
    if (!volume.empty()) {
      const int64_t deja = volume_emis(f_, volume, ligne::nombre(p_["E_VOLUMEDELAI"]));
      if (deja >= 0 && deja + taille >= ligne::nombre(p_["E_VOLUMEMAX"]))
        return differe_emission(f_, e_id_, volume, taille, ligne::nombre(p_["E_VOLUMEMAX"]),
                                ligne::nombre(p_["E_VOLUMEDELAI"]));
    }

    ligne::Session s(MODULE, f_, p_, num_proc_);
    const int o = s.ouvre();
    if (o < 0) return -1;
    if (o > 0) return ligne::ecrit_erreur(MODULE, f_, num_proc_, s.numerr(), s.message());
    uint32_t nombre = 0;
    int rc = -1;
    if (auto* envoie = reinterpret_cast<ZQET5_envoie_fichier_t>(s.fonction("envoie_fichier"))) {
      s.libelle()[0] = '\0';
      rc = envoie(fichier_.c_str(), ligne::nombre(p_["E_PRIO"]), ligne::nombre(p_["E_FORFICDIS"]),
                  ligne::nombre(p_["E_CODDONDIS"]), p_["E_PI3BIS"].c_str(), p_["E_PI4BIS"].c_str(), "",
                  p_["E_NOMFICCOM"].c_str(), ligne::nombre(p_["E_CODDON"]), ligne::nombre(p_["E_FORART"]) * 128,
                  ligne::nombre(p_["E_MODCPR"]), ligne::nombre(p_["E_LGART"]), "", "", "", 0, 0, 0, 0, "", &nombre,
                  p_["E_PI99"].c_str(), s.libelle());
      if (rc != 0) s.echec_code(rc);
    }
    s.ferme();
    if (rc != 0) return ligne::ecrit_erreur(MODULE, f_, num_proc_, s.numerr(), s.message());
    return ligne::ecrit_resultat(MODULE, f_, num_proc_, evt_fic_id(), 1, 0, TexteLocal("Msg_FicEmis"),
                                 [&](int r) {
                                   if (sql_ValChaine(r, "S_NBART", std::to_string(static_cast<int32_t>(nombre))) != 0)
                                     return -1;
                                   if (volume.empty()) return 0;
                                   return sql_ValChaine(r, "S_VOLUMEID", coupe(volume, 50)) != 0 ||
                                                  sql_ValInt(r, "S_TAILLE", static_cast<int>(taille)) != 0
                                              ? -1
                                              : 0;
                                 });
  }

  const ligne::Famille& f_;
  const ligne::Parametres& p_;
  int num_proc_;
  int e_id_;
  std::string fichier_;
};

}  // namespace

int lecture_prespesit(int num_proc, int tac_num, bool volume) {
  const ligne::Famille f(tac_num, BASE, false, false);
  const std::vector<std::string>& colonnes = volume ? colonnes_volume() : ligne::COLONNES_PRESPESIT;
  const std::string debut = TPS_horodate();
  int req = 0;
  if (ouvre_evenements_colonnes(MODULE, f.entree.c_str(), num_proc, colonnes, &req) != 0) return -1;
  // A deferred row waits for its new creation date.
  if (volume && sql_WhereDate(req, 1, SQL_OP_INF_EGAL, "E_DATECREAT", debut.c_str()) != 0) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_Where"), sql_DerniereErreur());
    sql_LibereReq(req);
    return -1;
  }
  int nb = 0;
  for (;;) {
    const int rc = sql_ExecPrepa(req);
    if (rc == 2) return nb;
    if (rc != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Pst_EntreePres"), sql_DerniereErreur());
      return -1;
    }
    int col = 0;
    if (lit_evenement(req, &col) != 0) {
      sql_LibereReq(req);
      return -1;
    }
    std::vector<std::string> v;
    if (ligne::lit_parametres(MODULE, req, col, colonnes, v) != 0) return -1;
    ligne::Parametres p(colonnes, std::move(v));
    // Macros of the texts sent to the partner, for the row's customer.
    const struct {
      const char* colonne;
      std::size_t taille;
    } macros[] = {{"E_NOMFICCOM", 15}, {"E_PI3BIS", 25}, {"E_PI4BIS", 25}, {"E_PI99", 255}};
    for (const auto& m : macros) {
      if (execute_macros(evt_clt_id(), p.modifiable(m.colonne), m.taille) < 0) {
        sql_LibereReq(req);
        return -1;
      }
    }
    if (Emission(f, p, num_proc, evt_e_id()).lance() < 0) {
      sql_LibereReq(req);
      return -1;
    }
    ++nb;
  }
}

int entree_PRESPESIT(int num_proc) { return lecture_prespesit(num_proc, TAC_PRESPESIT, false); }
