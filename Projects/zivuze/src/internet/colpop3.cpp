// POP3 collector (COLPOP3): empties a mailbox into the file store, one
// result row per part of every message, and deletes on request the
// messages whose every part was stored.
//
// S_NUMERR: 53001 dial-up failed, 53002 POP3 connection failed, 53003
// message count failed, 53004 messages present but none could be read,
// 53006 a part the file store did not take, 53007 VPN failed. Log lines
// carry the module "colpop3".
#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "courrier.h"
#include "fichier.h"
#include "http.h"
#include "lignes.h"
#include "sessionmail.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "colpop3";
constexpr int NUMERR_RAS = 53001;
constexpr int NUMERR_CONNEXION = 53002;
constexpr int NUMERR_SOMMAIRE = 53003;
constexpr int NUMERR_ILLISIBLE = 53004;
constexpr int NUMERR_STOCKAGE = 53006;
constexpr int NUMERR_VPN = 53007;

// The ten text columns, then E_OPTIONTLSPOP.
enum Col { SERVEUR, UTIL, MDP, RAS, RAS_UTIL, RAS_MDP, SUPPR, VPN, VPN_UTIL, VPN_MDP, NB_TEXTES };

const std::vector<std::string>& colonnes() {
  static const std::vector<std::string> c = {
      "E_SERVEURPOP", "E_NOMUTILPOP", "E_MOTPASSEPOP", "E_CONNEXIONRAS", "E_NOMUTILRAS", "E_MOTPASSERAS",
      "E_SUPPR",      "E_PROFILVPN",  "E_NOMUTILVPN",  "E_MOTPASSEVPN",  "E_OPTIONTLSPOP"};
  return c;
}

struct Tables {
  std::string entree, sortie;
  Tables() { noms_tables_activite(TAC_COLPOP3, entree, sortie); }
};

// Result row inside the open transaction, done mark, commit. 0 or -1.
int ecrit_ligne(int num_proc, int fic_id, int s_result, int numerr, const std::string& libelle,
                const ColonnesTexte& cols) {
  const Tables t;
  int r = 0;
  if (prepa_sortie(t.sortie.c_str(), num_proc, fic_id, &r, s_result, numerr,
                   coupe(libelle, TAILLE_S_LIBELLE).c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  if (ajoute_colonnes(MODULE, r, cols) != 0) return -1;
  return termine_sortie(MODULE, r, t.entree.c_str());
}

// The same in a transaction of its own.
int ligne_seule(int num_proc, int s_result, int numerr, const std::string& libelle) {
  if (debut_transaction() != 0) return -1;
  return ecrit_ligne(num_proc, 0, s_result, numerr, libelle, {});
}

// Collection of one row. 0 or -1.
int collecte_pop3(int num_proc, const std::vector<std::string>& v, int tls) {
  const std::string base = "colpop-" + std::to_string(num_proc);
  const std::string fichier_msg = chemin_tmp(base + ".msg");
  const std::string fichier_out = chemin_tmp(base + ".out");
  const LiensRow liens{v[RAS], v[RAS_UTIL], v[RAS_MDP], v[VPN], v[VPN_UTIL], v[VPN_MDP]};
  bool liens_ouverts = false;
  auto ferme = [&] {
    MAIL_libere_message();
    MAIL_deconnecte_pop3();
    if (liens_ouverts) ferme_liens(liens);
    liens_ouverts = false;
  };
  auto fin = [&](int rc) {
    supprime_fichiers({&fichier_msg, &fichier_out});
    return rc;
  };
  auto erreur = [&](int numerr, const std::string& message) {
    ferme();
    annule_transaction();
    return fin(ligne_seule(num_proc, 4, numerr, message));
  };
  auto fatal = [&] {
    ferme();
    annule_transaction();
    return fin(-1);
  };

  std::string message;
  if (const int n = ouvre_liens(liens, message); n != 0)
    return erreur(n == NUMERR_HTTP_RAS ? NUMERR_RAS : NUMERR_VPN, message);
  liens_ouverts = true;
  if (MAIL_connecte_pop3(v[SERVEUR].c_str(), v[UTIL].c_str(), v[MDP].c_str(), tls) != 0)
    return erreur(NUMERR_CONNEXION, TexteLocal("Err_Pop_Connexion"));
  int nb_messages = 0;
  if (MAIL_sommaire_pop3(&nb_messages) != 0) return erreur(NUMERR_SOMMAIRE, TexteLocal("Err_Pop_Sommaire"));

  bool ligne_ecrite = false;  // the input row is marked done with the first result row
  bool illisible = false;
  const int clt_id = evt_clt_id();
  for (int n = 1; n <= nb_messages; ++n) {
    MailEntreeAdresse* sender = nullptr;
    MailEntreeAdresse* from = nullptr;
    const char* date = nullptr;
    const char* sujet = nullptr;
    int nb_pieces = 0;
    if (MAIL_lecture_message(n, fichier_msg.c_str(), &sender, &from, nullptr, nullptr, nullptr, &date, &sujet,
                             &nb_pieces) != 0) {
      // Left on the server for a later collection.
      MAIL_libere_message();
      illisible = true;
      continue;
    }
    const MailEntreeAdresse* emet = sender != nullptr ? sender : from;
    const std::string adresse = emet != nullptr ? emet->address : "";
    const std::string nom = emet != nullptr ? emet->name : "";
    const std::string objet = sujet != nullptr ? sujet : "";
    const std::string date_mail = coupe(date != nullptr ? date : "", 49);
    // The message is deleted only once every part of it is stored.
    bool tout_stocke = true;
    for (int i = 1; i <= nb_pieces; ++i) {
      FIC_supprime(fichier_out.c_str());
      std::string nomfic, sous_type, description;
      int type = 0, encodage = 0;
      if (MAIL_lecture_piece(i, fichier_out.c_str(), &nomfic, &sous_type, &description, &type, &encodage) != 0) {
        tout_stocke = false;
        illisible = true;
        break;
      }
      const long long taille = taille_fichier(fichier_out);
      if (debut_transaction() != 0) return fatal();
      int fic_id = 0;
      std::string msg_stock;
      if (stocke_fichier(fichier_out.c_str(), clt_id, &fic_id, msg_stock) < 0) return fatal();
      const ColonnesTexte cols = {{"S_ADREMET", adresse},
                                  {"S_ADREMETLIB", nom},
                                  {"S_OBJET", objet},
                                  {"S_DATEMAIL", date_mail},
                                  {"S_NB_CORPS", std::to_string(nb_pieces)},
                                  {"S_NUM_CORPS", std::to_string(i)},
                                  {"S_NOMFIC", nomfic},
                                  {"S_TYPE", std::to_string(type)},
                                  {"S_SOUSTYPE", sous_type},
                                  {"S_DESCRIPTION", description},
                                  {"S_ENCODAGE", std::to_string(encodage)},
                                  {"S_TAILFIC", std::to_string(taille)}};
      int rc = 0;
      if (fic_id == 0) {
        tout_stocke = false;
        rc = ecrit_ligne(num_proc, 0, 4, NUMERR_STOCKAGE, msg_stock, cols);
      } else {
        rc = ecrit_ligne(num_proc, fic_id, 1, 0, TexteLocal("Msg_MsgRecu"), cols);
      }
      if (rc != 0) return fatal();
      ligne_ecrite = true;
    }
    if (tout_stocke && v[SUPPR] == "1") MAIL_supprime_message(n);
    MAIL_libere_message();
  }
  ferme();

  if (nb_messages == 0 || !ligne_ecrite) {
    // Nothing was collected: the row still gets its result.
    const int rc = illisible ? ligne_seule(num_proc, 4, NUMERR_ILLISIBLE, TexteLocal("Err_Pop_Message"))
                             : ligne_seule(num_proc, 2, 0, TexteLocal("Msg_NoMsgRecu"));
    return fin(rc);
  }
  return fin(0);
}

}  // namespace

int entree_COLPOP3(int num_proc) {
  const Tables t;
  return collecte_boites(MODULE, "Err_Pop_Entree", t.entree.c_str(), num_proc, colonnes(),
                         [num_proc](const std::vector<std::string>& v, int tls) {
                           return collecte_pop3(num_proc, v, tls);
                         });
}
