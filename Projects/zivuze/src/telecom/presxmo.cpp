// PRESXMO (type 48): sends the row's stored file to an XMO server through
// zqxmo.so. S_NUMERR: 480000 + the library's code, 480001 library not
// loaded, 479999 function missing, 480002 file not extracted.
#include <cstdlib>
#include <string>
#include <vector>

#include "activites.h"
#include "contrat_ligne.h"
#include "fichier.h"
#include "http.h"
#include "ligne_telecom.h"
#include "lignes.h"
#include "stockage.h"
#include "vavivov.h"
#include "xmo_ligne.h"

namespace {

constexpr const char* MODULE = "presxmo";
constexpr int BASE = 480000;

int emet_xmo(int num_proc, const std::string& entree, const std::string& sortie, std::vector<std::string>& v) {
  using namespace xmo;
  const std::string fichier = chemin_tmp("presxmo-" + std::to_string(num_proc) + ".emi");
  auto fin = [&](int r) {
    FIC_supprime(fichier.c_str());
    return r;
  };
  auto erreur = [&](const Echec& e) {
    annule_transaction();
    return fin(ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, 0, 4, e.numerr, e.texte, {}));
  };
  Echec echec;
  if (prepare(BASE, v, echec) != 0) {
    raccroche();
    return erreur(echec);
  }
  int64_t taille = 0;
  std::string m;
  if (extrait_fichier(evt_clt_id(), evt_fic_id(), fichier.c_str(), 'E', &taille, m) < 0) {
    raccroche();
    annule_transaction();
    return fin(-1);
  }
  if (!m.empty()) {
    raccroche();
    return erreur(Echec{480002, m + " :" + fichier});
  }
  auto envoie = transfert(BASE, "envoie_fichier", echec);
  if (!envoie) {
    raccroche();
    return erreur(echec);
  }
  char libelle[LIGNE_TAILLE_LIBELLE] = {};
  uint32_t articles = 0;
  const int type = v[TYPDON].empty() ? 0 : v[TYPDON][0] - '0';
  const int r = envoie(fichier.c_str(), v[IDDEM].c_str(), v[PWD].c_str(), v[IDFIC].c_str(),
                       std::atoi(v[LGART].c_str()), v[IDAPPLI].c_str(), type, v[SEPARAT].c_str(), &articles,
                       libelle);
  raccroche();
  if (r != 0) return erreur(Echec{BASE + r, libelle});
  return fin(ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, evt_fic_id(), 1, 0, TexteLocal("Msg_FicEmis"),
                                    {{"S_NBART", std::to_string(articles)}}));
}

}  // namespace

int entree_PRESXMO(int num_proc) {
  return passe_telecom(MODULE, TAC_PRESXMO, num_proc, xmo::colonnes(), false, "Err_Xmo_LecturePres",
                       [num_proc](const std::string& e, const std::string& s, std::vector<std::string>& v) {
                         return emet_xmo(num_proc, e, s, v);
                       });
}
