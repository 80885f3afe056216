// COLXMO (type 47): receives one file per input row from an XMO server
// through zqxmo.so. S_NUMERR: 470000 + the library's code, 470001 library
// not loaded, 469999 function missing, 90002 file not stored; "no file"
// (code 6) is S_RESULT 2.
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

constexpr const char* MODULE = "colxmo";
constexpr int BASE = 470000;
constexpr int PAS_DE_FICHIER = 6;

int recoit_xmo(int num_proc, const std::string& entree, const std::string& sortie, std::vector<std::string>& v) {
  using namespace xmo;
  const std::string fichier = chemin_tmp("colxmo-" + std::to_string(num_proc) + ".rec");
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
  auto recoit = transfert(BASE, "recoit_fichier", echec);
  if (!recoit) {
    raccroche();
    return erreur(echec);
  }
  char libelle[LIGNE_TAILLE_LIBELLE] = {};
  uint32_t articles = 0;
  const int type = v[TYPDON].empty() ? 0 : v[TYPDON][0] - '0';
  const int r = recoit(fichier.c_str(), v[IDDEM].c_str(), v[PWD].c_str(), v[IDFIC].c_str(),
                       std::atoi(v[LGART].c_str()), v[IDAPPLI].c_str(), type, v[SEPARAT].c_str(), &articles,
                       libelle);
  raccroche();
  if (r == PAS_DE_FICHIER) return fin(ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, 0, 2, 0, libelle, {}));
  if (r != 0) return erreur(Echec{BASE + r, libelle});
  if (debut_transaction() != 0) return fin(-1);
  int fic_id = 0;
  std::string m;
  if (stocke_fichier(fichier.c_str(), evt_clt_id(), &fic_id, m) < 0) {
    annule_transaction();
    return fin(-1);
  }
  const ColonnesSortie plus = {{"S_NBART", std::to_string(articles)}};
  return fin(fic_id == 0 ? ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, 0, 4, 90002, m, plus)
                         : ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, fic_id, 1, 0,
                                                  TexteLocal("Msg_FicRecu"), plus));
}

}  // namespace

int entree_COLXMO(int num_proc) {
  return passe_telecom(MODULE, TAC_COLXMO, num_proc, xmo::colonnes(), true, "Err_Xmo_LectureCol",
                       [num_proc](const std::string& e, const std::string& s, std::vector<std::string>& v) {
                         return recoit_xmo(num_proc, e, s, v);
                       });
}
