// COLET3 (type 24): collects what an ETEBAC 3 bank server has ready, every
// file of one connection stored with its own result row (S_NBART, and
// S_MULTIFIC the server's information text when another file follows).
// S_NUMERR: 55001 settings refused, 55002 module, 55003 connection, 55004
// identification, 55005 reception, 55006 file not stored. An answer
// "NOK" with the reason 4, 2400 or 2404 means nothing to collect
// (S_RESULT 2).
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

constexpr const char* MODULE = "colet3";

int traite_COLET3(int num_proc, const std::string& entree, const std::string& sortie, std::vector<std::string>& v) {
  using namespace et3;
  const std::string fichier = chemin_tmp("colet3-" + std::to_string(num_proc) + ".rec");
  auto abandon = [&] {
    ET3_termine();
    annule_transaction();
    FIC_supprime(fichier.c_str());
    return -1;
  };
  auto erreur = [&](int s_result, int numerr, const std::string& texte) {
    ET3_termine();
    annule_transaction();
    const int r = ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, 0, s_result, numerr, texte, {});
    FIC_supprime(fichier.c_str());
    return r;
  };
  if (!parametre(v)) return erreur(4, 55001, TexteLocal("Err_Et3_Param"));
  if (ET3_initialise() != 0) return erreur(4, 55002, TexteLocal("Err_Et3_InitLib"));
  int r = connecte();
  if (r != 0) return erreur(4, 55003, formate_texte(TexteLocal("Err_Et3_Connexion"), {ET3_libelle(r)}));
  std::string carte = v[CARTE];
  if (execute_macros(evt_clt_id(), carte, ET3_TAILLE_CARTE + 1) < 0) return abandon();
  std::string info;
  r = ET3_identifie(carte, std::atoi(v[TAILCAR].c_str()), info);
  if (r != 0) {
    std::string texte = formate_texte(TexteLocal("Msg_Et3_Ident"), {ET3_libelle(r)});
    if (!info.empty()) texte += " (" + info + ")";
    const int raison = std::atoi(info.c_str());
    if (r == 13 && (raison == 4 || raison == 2400 || raison == 2404))
      return erreur(2, 0, formate_texte(TexteLocal("Err_Et3_NonDispo"), {info}));
    return erreur(4, 55004, texte);
  }
  const int lg = std::atoi(v[LGART].c_str()), fin = std::atoi(v[NBFINART].c_str());
  bool premier = true;
  while (true) {
    int articles = 0, suite = 0;
    r = ET3_recoit_fichier(fichier, lg, fin, &articles, &suite, info);
    if (r != 0) return erreur(4, 55005, formate_texte(TexteLocal("Err_Reception"), {ET3_libelle(r)}));
    if (debut_transaction() != 0) return abandon();
    int fic_id = 0;
    std::string m;
    if (stocke_fichier(fichier.c_str(), evt_clt_id(), &fic_id, m) < 0) return abandon();
    const ColonnesSortie plus = {{"S_NBART", std::to_string(articles)}, {"S_MULTIFIC", suite ? info : ""}};
    const int e = fic_id == 0
                      ? ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, 0, 4, 55006, m, plus, premier)
                      : ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, fic_id, 1, 0,
                                               TexteLocal("Msg_FicRecu"), plus, premier);
    if (e != 0) return abandon();
    premier = false;
    if (!suite) break;
  }
  ET3_termine();
  FIC_supprime(fichier.c_str());
  return 0;
}

}  // namespace

int entree_COLET3(int num_proc) {
  return passe_telecom(MODULE, TAC_COLET3, num_proc, et3::colonnes(), true, "Err_Et3_EntreeCol",
                       [num_proc](const std::string& e, const std::string& s, std::vector<std::string>& v) {
                         return traite_COLET3(num_proc, e, s, v);
                       });
}
