// COLXMO (type 47): receives one file per input row from an XMO server
// through zqxmo.so. S_NUMERR: 470000 + the library's code, 470001 library
// not loaded, 469999 function missing, 90002 file not stored; "no file"
// (code 6) is S_RESULT 2.
//
// The host counts its file delivered from the ACK of its EOT and serves it
// no more: the file is stored and its row committed before that ACK leaves
// (the library calls back at that point). A file that cannot be stored is
// not acknowledged and stays on the host for a later call; an engine
// stopped or killed before the commit leaves its row pending and the
// host's file there (the library's waits give way to a stop).
//
// An ACK that does not reach the host makes it serve the file again, and
// nothing in the exchange names the file: a file stored is marked
// unconfirmed in its commit (recu_incertain.h), under the host's X.25
// number, requester and application and the file identifier asked for.
// Only the host's "no file" (6) for that identifier proves it had the
// ACK; until then (or the bound) a file it serves again with the same
// bytes is acknowledged without being stored again, with a warning row
// naming the earlier file (a host that meant to serve the same bytes twice
// is seen there).
#include <cstdlib>
#include <string>
#include <vector>

#include "activites.h"
#include "config.h"
#include "contrat_ligne.h"
#include "fichier.h"
#include "http.h"
#include "ligne_telecom.h"
#include "lignes.h"
#include "recu_incertain.h"
#include "service.h"
#include "stockage.h"
#include "travail.h"
#include "vavivov.h"
#include "xmo_ligne.h"

namespace {

constexpr const char* MODULE = "colxmo";
constexpr int BASE = 470000;
constexpr int PAS_DE_FICHIER = 6;
constexpr int NON_STOCKE = 90002;

// One reception: the file whole in its work file is stored and the row's
// outcome committed.
struct Reception {
  int num_proc = 0;
  const std::string& entree;
  const std::string& sortie;
  const std::string& fichier;
  RecuIncertain recu;
  bool ecrite = false;      // the row's outcome is committed
  bool echec_base = false;  // the database failed: the row stays pending

  // 0 the file stored with its success row; 1 not stored (an error row
  // when the store refused it, nothing when the database failed).
  int stocke(uint32_t articles) {
    if (debut_transaction() != 0) {
      echec_base = true;
      return 1;
    }
    int fic_id = 0, ancien = 0, marque = 0;
    std::string m;
    // Unreadable, the file is not known: the store says why.
    const bool lu = identite_recu(recu, fichier) == 0;
    const int copie = lu ? recu_deja_stocke(recu, fichier, &ancien, &marque) : 0;
    if (copie < 0 || (copie == 0 && stocke_fichier(fichier.c_str(), evt_clt_id(), &fic_id, m) < 0) ||
        (copie == 0 && fic_id != 0 && lu && marque_recu(recu, fic_id) != 0)) {
      annule_transaction();
      echec_base = true;
      return 1;
    }
    const ColonnesSortie plus = {{"S_NBART", std::to_string(articles)}};
    if (copie == 0 && fic_id == 0) annule_transaction();
    const int r = copie == 1 ? ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, 0, 3, 0, texte_copie(ancien), plus)
                  : fic_id == 0
                      ? ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, 0, 4, NON_STOCKE, m, plus)
                      : ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, fic_id, 1, 0,
                                               TexteLocal("Msg_FicRecu"), plus);
    if (r != 0) {
      echec_base = true;
      return 1;
    }
    ecrite = true;
    return copie == 0 && fic_id == 0 ? 1 : 0;
  }

  static int avant_acquittement(void* contexte, uint32_t articles) {
    return static_cast<Reception*>(contexte)->stocke(articles);
  }
};

int recoit_xmo(int num_proc, const std::string& entree, const std::string& sortie, std::vector<std::string>& v) {
  using namespace xmo;
  const std::string fichier = fichier_travail_moteur("colxmo", num_proc, "rec");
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
    // Stopped while it called the host: the row waits for the next run.
    if (arret_signale()) return fin(0);
    return erreur(echec);
  }
  Reception reception{num_proc, entree, sortie, fichier,
                      RecuIncertain{TAC_COLXMO, evt_clt_id(), v[NUMEROX25] + "\n" + v[IDDEM] + "\n" + v[IDAPPLI], v[IDFIC]}};
  auto recoit = transfert(BASE, "recoit_fichier", echec);
  if (!recoit || prepare_fin(BASE, &Reception::avant_acquittement, &reception, echec) != 0) {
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
  if (reception.echec_base) return fin(-1);
  if (reception.ecrite) {
    // Stored and recorded; the ACK may not have reached the host, which
    // would then serve the file again.
    if (r != 0 && r != ZQXMO_FIN_RETENUE)
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Xmo_AcquitIncertain"),
                 ("e_id=" + std::to_string(evt_e_id()) + " : " + libelle).c_str());
    return fin(0);
  }
  // Stopped before the file was stored: the host keeps it, the row waits.
  if (r != 0 && arret_signale()) return fin(0);
  if (r == PAS_DE_FICHIER) {
    // Nothing left under that identifier: the host had every ACK.
    const RecuIncertain& x = reception.recu;
    if (confirme_recus_partenaire(x.tac, x.clt_id, x.partenaire, x.nom) != 0) return fin(-1);
    return fin(ecrit_resultat_telecom(MODULE, sortie, entree, num_proc, 0, 2, 0, libelle, {}));
  }
  if (r != 0) return erreur(Echec{BASE + r, libelle});
  // A success without the call before the ACK: the host was told already;
  // the file is kept at least now.
  reception.stocke(articles);
  return fin(reception.echec_base ? -1 : 0);
}

}  // namespace

int entree_COLXMO(int num_proc) {
  return passe_telecom(MODULE, TAC_COLXMO, num_proc, xmo::colonnes(), true, "Err_Xmo_LectureCol",
                       [num_proc](const std::string& e, const std::string& s, std::vector<std::string>& v) {
                         return recoit_xmo(num_proc, e, s, v);
                       });
}
