// PRESET3 (type 25): sends the row's stored file to an ETEBAC 3 bank
// server, records of E_LGART bytes (E_NBFINART end-of-record bytes of the
// file not sent; a short last record blank-filled). S_NUMERR: 56001
// settings refused, 56002 module, 56003 connection, 56004 identification,
// 56005 emission, 56006 file not extracted.
#include <cstdlib>
#include <string>
#include <vector>

#include "activites.h"
#include "etebac3.h"
#include "fichier.h"
#include "http.h"
#include "ligne_telecom.h"
#include "lignes.h"
#include "macro.h"
#include "stockage.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "preset3";

int traite_PRESET3(int num_proc, const std::string& entree, const std::string& sortie, std::vector<std::string>& v) {
  using namespace et3;
  const std::string fichier = chemin_tmp("preset3-" + std::to_string(num_proc) + ".emi");
  auto abandon = [&] {
    ET3_termine();
    annule_transaction();
    FIC_supprime(fichier.c_str());
    return -1;
  };
  auto erreur = [&](int numerr, const std::string& texte) {
    ET3_termine();
    annule_transaction();
    const int r = ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, 0, 4, numerr, texte, {});
    FIC_supprime(fichier.c_str());
    return r;
  };
  if (!parametre(v)) return erreur(56001, TexteLocal("Err_Et3_Param"));
  if (ET3_initialise() != 0) return erreur(56002, TexteLocal("Err_Et3_InitLib"));
  int r = connecte();
  if (r != 0) return erreur(56003, formate_texte(TexteLocal("Err_Et3_Connexion"), {ET3_libelle(r)}));
  std::string carte = v[CARTE];
  if (execute_macros(evt_clt_id(), carte, ET3_TAILLE_CARTE + 1) < 0) return abandon();
  std::string info;
  r = ET3_identifie(carte, std::atoi(v[TAILCAR].c_str()), info);
  if (r != 0) {
    std::string texte = formate_texte(TexteLocal("Msg_Et3_Ident"), {ET3_libelle(r)});
    if (!info.empty()) texte += " (" + info + ")";
    return erreur(56004, texte);
  }
  int64_t taille = 0;
  std::string m;
  if (extrait_fichier(evt_clt_id(), evt_fic_id(), fichier.c_str(), 'E', &taille, m) < 0) return abandon();
  if (!m.empty()) return erreur(56006, m + " :" + fichier);
  int articles = 0;
  std::string reponse;
  r = ET3_emet_fichier(fichier, std::atoi(v[LGART].c_str()), std::atoi(v[NBFINART].c_str()), &articles, reponse);
  if (r != 0) {
    std::string texte = formate_texte(TexteLocal("Err_Emission"), {ET3_libelle(r)});
    if (!reponse.empty()) texte += " (" + reponse + ")";
    return erreur(56005, texte);
  }
  ET3_termine();
  r = ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, evt_fic_id(), 1, 0, TexteLocal("Msg_FicEmis"),
                             {{"S_NBART", std::to_string(articles)}});
  FIC_supprime(fichier.c_str());
  return r;
}

}  // namespace

int entree_PRESET3(int num_proc) {
  return passe_telecom(MODULE, TAC_PRESET3, num_proc, et3::colonnes(), false, "Err_Et3_EntreePres",
                       [num_proc](const std::string& e, const std::string& s, std::vector<std::string>& v) {
                         return traite_PRESET3(num_proc, e, s, v);
                       });
}
