// COLET3 (type 24): collects what an ETEBAC 3 bank server has ready, every
// file of one connection stored with its own result row (S_NBART, and
// S_MULTIFIC the server's information text when another file follows).
// S_NUMERR: 55001 settings refused, 55002 module, 55003 connection, 55004
// identification, 55005 reception, 55006 file not stored. An answer
// "NOK" with the reason 4, 2400 or 2404 means nothing to collect
// (S_RESULT 2).
//
// Each file is stored and committed with its result row before the
// acknowledgement that lets the bank drop it; a file that cannot be kept is
// not acknowledged, and the bank presents it again. S_MULTIFIC, the bank's
// answer to that acknowledgement, is written on the row once it comes. A
// stop of the engine ends the connection at once: what was committed
// stays, a row with no file stored stays pending.
//
// The protocol names no file: a file stored is marked unconfirmed in its
// commit (recu_incertain.h), its partner being the X.25 number and the
// card. The bank's "OK" answer to our "OK" proves it had the
// acknowledgement, and so does a later call where it has nothing left; an
// "OKF" gets no answer. Until then (or the bound), a file the bank presents
// again with the same bytes is taken for the one whose acknowledgement it
// lost: acknowledged, not stored again, a warning row naming the earlier
// file (a bank that meant to send the same bytes twice is seen there).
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
#include "recu_incertain.h"
#include "service.h"
#include "sql.h"
#include "stockage.h"
#include "travail.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "colet3";

// S_MULTIFIC of the committed row of a stored file. 0 or -1.
int note_info(const std::string& sortie, int fic_id, const std::string& info) {
  if (debut_transaction() != 0) return -1;
  int r = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, sortie.c_str(), &r)) {
    echec_sql(MODULE, __LINE__, "Err_Sql_PrepaUpdate");
    annule_transaction();
    return -1;
  }
  if (sql_ValChaine(r, "S_MULTIFIC", info) || sql_WhereInt(r, 1, SQL_OP_EGAL, "FIC_ID", fic_id)) {
    sql_LibereReq(r);
    echec_sql(MODULE, __LINE__, "Err_Sql_Update");
    annule_transaction();
    return -1;
  }
  if (sql_ExecPrepa(r) == 1) {
    echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    annule_transaction();
    return -1;
  }
  return valide_transaction() == 0 && valide_lot() == 0 ? 0 : -1;
}

int traite_COLET3(int num_proc, const std::string& entree, const std::string& sortie, std::vector<std::string>& v) {
  using namespace et3;
  const std::string fichier = fichier_travail_moteur("colet3", num_proc, "rec");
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
  // The connection ends without a row of its own: a stop, or a file the
  // store refused (its row written).
  auto fin_connexion = [&] {
    ET3_termine();
    FIC_supprime(fichier.c_str());
    return 0;
  };
  if (!parametre(v)) return erreur(4, 55001, TexteLocal("Err_Et3_Param"));
  if (ET3_initialise() != 0) return erreur(4, 55002, TexteLocal("Err_Et3_InitLib"));
  int r = connecte();
  if (r != 0 && arret_signale()) return fin_connexion();
  if (r != 0) return erreur(4, 55003, formate_texte(TexteLocal("Err_Et3_Connexion"), {ET3_libelle(r)}));
  std::string carte = v[CARTE];
  if (execute_macros(evt_clt_id(), carte, ET3_TAILLE_CARTE + 1) < 0) return abandon();
  std::string info;
  const std::string partenaire = v[NUMEROX25] + "\n" + v[CARTE];
  r = ET3_identifie(carte, std::atoi(v[TAILCAR].c_str()), info);
  if (r != 0) {
    if (arret_signale()) return fin_connexion();
    std::string texte = formate_texte(TexteLocal("Msg_Et3_Ident"), {ET3_libelle(r)});
    if (!info.empty()) texte += " (" + info + ")";
    const int raison = std::atoi(info.c_str());
    if (r == 13 && (raison == 4 || raison == 2400 || raison == 2404)) {
      // Nothing left: the bank had every acknowledgement.
      if (confirme_recus_partenaire(TAC_COLET3, evt_clt_id(), partenaire) != 0) return abandon();
      return erreur(2, 0, formate_texte(TexteLocal("Err_Et3_NonDispo"), {info}));
    }
    return erreur(4, 55004, texte);
  }
  const int lg = std::atoi(v[LGART].c_str()), fin = std::atoi(v[NBFINART].c_str());
  bool premier = true;  // the first file stored marks the row done
  while (true) {
    int articles = 0, suite = 0, fic_id = 0, marque = 0;
    bool echec_base = false, non_stocke = false;
    auto echec = [&] {
      echec_base = true;
      return false;
    };
    auto garde = [&] {
      if (debut_transaction() != 0) return echec();
      RecuIncertain recu{TAC_COLET3, evt_clt_id(), partenaire};
      // Unreadable, the file is not known: the store says why.
      const bool lu = identite_recu(recu, fichier) == 0;
      int ancien = 0;
      const int copie = lu ? recu_deja_stocke(recu, fichier, &ancien, &marque) : 0;
      if (copie < 0) return echec();
      const ColonnesSortie plus = {{"S_NBART", std::to_string(articles)}, {"S_MULTIFIC", ""}};
      std::string m;
      if (copie == 0 && stocke_fichier(fichier.c_str(), evt_clt_id(), &fic_id, m) < 0) return echec();
      if (copie == 0 && fic_id != 0 && lu && marque_recu(recu, fic_id, &marque) != 0) return echec();
      const int e = copie == 1 ? ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, 0, 3, 0, texte_copie(ancien),
                                                        plus, premier)
                    : fic_id == 0
                        ? ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, 0, 4, 55006, m, plus, premier)
                        : ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, fic_id, 1, 0,
                                                 TexteLocal("Msg_FicRecu"), plus, premier);
      // Committed now, even inside a batch: the bank may drop the file once told.
      if (e != 0 || valide_lot() != 0) return echec();
      premier = false;
      non_stocke = copie == 0 && fic_id == 0;
      return !non_stocke;
    };
    r = ET3_recoit_fichier(fichier, lg, fin, &articles, &suite, info, garde);
    if (echec_base) return abandon();
    if (non_stocke || (r != 0 && arret_signale())) return fin_connexion();
    if (r != 0) {
      std::string texte = formate_texte(TexteLocal("Err_Reception"), {ET3_libelle(r)});
      if (!info.empty()) texte += " (" + info + ")";
      return erreur(4, 55005, texte);
    }
    // The bank answered our "OK": it had it.
    if (suite && confirme_recu(marque) != 0) return abandon();
    if (suite && fic_id != 0 && !info.empty() && note_info(sortie, fic_id, info) != 0) return abandon();
    if (!suite) break;
  }
  return fin_connexion();
}

}  // namespace

int entree_COLET3(int num_proc) {
  return passe_telecom(MODULE, TAC_COLET3, num_proc, et3::colonnes(), true, "Err_Et3_EntreeCol",
                       [num_proc](const std::string& e, const std::string& s, std::vector<std::string>& v) {
                         return traite_COLET3(num_proc, e, s, v);
                       });
}
