// HTTP sender (PRESHTTP): uploads the row's stored file by PUT (the file is
// the body) or by POST (one file part of a form).
//
// S_NUMERR: 76001 dial-up failed, 76006 VPN failed, 77003 the stored file
// could not be written to its local copy, 76002 the upload failed (or it
// could not be made: a method other than "PUT" and "POST", a POST without a
// part name, a content type with a control character). Log lines carry the
// module "preshttp".
//
// A row records (E_ENVOI), committed, that its request went as far as the
// last byte of its body, from which the server may hold the file. A row
// found so marked without its outcome (the engine stopped before it
// recorded the server's answer) is not sent again: it ends in error 76002
// saying the file may have been delivered, for someone to check. The
// commit of the outcome clears the mark, or turns it into the record that
// the file may have been delivered (no backup step sends it then); either
// way a replay of the row sends it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "fichier.h"
#include "http.h"
#include "lignes.h"
#include "macro.h"
#include "rfc822.h"
#include "service.h"
#include "sql.h"
#include "stockage.h"
#include "travail.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "preshttp";
constexpr int NUMERR_EXTRACTION = 77003;
constexpr std::size_t TAILLE_MACRO = 256;
constexpr int NB_ESSAIS = 3;

enum Col { URL, LOGIN, PASSWORD, URI, TYPE, METHODE, RAS, RAS_UTIL, RAS_MDP, VPN, VPN_UTIL, VPN_MDP, PARAM, VAL, ENVOI, NB_COLONNES };

const std::vector<std::string>& colonnes() {
  static const std::vector<std::string> c = {
      "E_URL",          "E_LOGIN",      "E_PASSWORD",    "E_URI",       "E_CONTENTTYPE",
      "E_METHODEHTTP",  "E_CONNEXIONRAS", "E_NOMUTILRAS", "E_MOTPASSERAS", "E_PROFILVPN",
      "E_NOMUTILVPN",   "E_MOTPASSEVPN", "E_PARAM",      "E_VAL",        "E_ENVOI"};
  return c;
}

struct Tables {
  std::string entree, sortie;
  Tables() { noms_tables_activite(TAC_PRESHTTP, entree, sortie); }
};

// Result row, done mark and commit in one transaction, E_ENVOI cleared
// (issue_inconnue: set to say the file may have been delivered). 0 or -1.
int ecrit_resultat(int num_proc, int fic_id, int s_result, int numerr, const std::string& libelle,
                   bool issue_inconnue = false) {
  const Tables t;
  if (debut_transaction() != 0) return -1;
  if (efface_envoi_engage(MODULE, t.entree.c_str(), issue_inconnue) != 0) {
    annule_transaction();
    return -1;
  }
  int r = 0;
  if (prepa_sortie(t.sortie.c_str(), num_proc, fic_id, &r, s_result, numerr,
                   coupe(libelle, TAILLE_S_LIBELLE).c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  return termine_sortie(MODULE, r, t.entree.c_str());
}

// Upload of one row. 0, 1 when a stop left the row pending, or -1.
int envoi_http(int num_proc, const std::string& url, const std::string& methode,
               const std::string& type, const LiensRow& liens, const Formulaire& formulaire,
               const std::string& local, ClientHttp client) {
  auto erreur = [&](int numerr, const std::string& message, bool issue_inconnue = false) {
    const int rc = ecrit_resultat(num_proc, 0, 4, numerr, message, issue_inconnue);
    FIC_supprime(local.c_str());
    return rc;
  };
  if (methode != "PUT" && methode != "POST")
    return erreur(NUMERR_HTTP_REQUETE, texte_cle("Err_HTTP_Methode", {methode}));
  // A form that names no part would send nothing of the file.
  if (methode == "POST" && formulaire.entrees.front().nom.empty())
    return erreur(NUMERR_HTTP_REQUETE, TexteLocal("Err_HTTP_PartieVide"));
  if (certificat_client(evt_par_emet_id(), client) != 0) return -1;

  std::string message;
  int numerr = 0;
  for (int essai = 0; essai < NB_ESSAIS; ++essai) {
    numerr = ouvre_liens(liens, message);
    if (numerr == 0) break;
  }
  if (numerr != 0) return erreur(numerr, message);

  int64_t taille = 0;
  if (extrait_fichier(evt_clt_id(), evt_fic_id(), local.c_str(), 'E', &taille, message) < 0) {
    ferme_liens(liens);
    annule_transaction();
    FIC_supprime(local.c_str());
    return -1;
  }
  if (!message.empty()) {
    ferme_liens(liens);
    return erreur(NUMERR_EXTRACTION, message + " : " + local);
  }
  // Recorded before the body's last byte leaves, from which the server may
  // hold the file.
  bool engagee = false, marque_ratee = false;
  const EngagementHttp engage = [&] {
    engagee = true;
    marque_ratee = marque_envoi_engage(MODULE, Tables().entree.c_str()) != 0;
    return marque_ratee ? -1 : 0;
  };
  const int rc = methode == "PUT" ? requete_http_put(url, local, type, "", client, message, engage)
                                  : requete_http_post(url, formulaire, "", client, message, engage);
  ferme_liens(liens);
  if (marque_ratee) {
    // Not recorded, not whole at the server: the row stays pending.
    FIC_supprime(local.c_str());
    return -1;
  }
  if ((rc != 0 || !message.empty()) && !engagee && arret_signale()) {
    // Stopped before the body could be whole at the server: the row waits
    // for the next run.
    FIC_supprime(local.c_str());
    return 1;
  }
  if (rc != 0 || !message.empty()) {
    if (message.empty()) message = texte_cle("Err_HTTP_Emission", {std::to_string(rc), local});
    // The whole body left and no refusal came back: the file may be there.
    const bool inconnue = engagee && !refus_prouve(rc);
    if (inconnue)
      message += std::string(" : ") +
                 TexteLocal(rc == LIBHTTP_SANS_REPONSE ? "Err_HTTP_IssueInconnue" : "Err_HTTP_ReponseNonProbante");
    return erreur(NUMERR_HTTP_REQUETE, message, inconnue);
  }
  const int fin = ecrit_resultat(num_proc, evt_fic_id(), 1, 0, TexteLocal("Msg_Ftp_Depot"));
  FIC_supprime(local.c_str());
  return fin;
}

}  // namespace

int entree_PRESHTTP(int num_proc) {
  const Tables t;
  auto ligne = [&](std::vector<std::string>& v) {
    if (envoi_engage(std::atoi(v[ENVOI].c_str()))) {
      // Its body left whole in an earlier run, which stopped before it
      // recorded the outcome: the file may be there. Nothing of its sending
      // is done again, its macros (a counter, a script) included.
      log_erreur(MODULE, __LINE__, TexteLocal("Err_HTTP_EnvoiInterrompu"),
                 ("e_id=" + std::to_string(evt_e_id())).c_str());
      return ecrit_resultat(num_proc, 0, 4, NUMERR_HTTP_REQUETE, TexteLocal("Err_HTTP_EnvoiInterrompu"), true) != 0
                 ? -1
                 : 1;
    }
    const int clt_id = evt_clt_id();
    if (execute_macros(clt_id, v[URI], TAILLE_MACRO) < 0 ||
        (!v[PARAM].empty() && execute_macros(clt_id, v[VAL], TAILLE_MACRO) < 0))
      return -1;
    const std::string url = url_base(v[URL], v[LOGIN]) + "/" + encode_texte_url(v[URI]);
    const std::string type = "text/" + v[TYPE];
    // The local copy: the part's file name (a plain name, it may come from
    // outside), else POST_VLO, in a folder of this run's own in RepTmp: the
    // name the server sees stays, and no other engine sharing RepTmp writes
    // its file there.
    const bool nomme = !v[PARAM].empty() && !v[VAL].empty();
    const std::string dossier = fichier_travail_moteur("preshttp", num_proc, "");
    ::mkdir(dossier.c_str(), 0700);
    struct Retire {
      const std::string& d;
      ~Retire() { ::rmdir(d.c_str()); }
    } retire{dossier};
    std::string local = FIC_chemin("", dossier, "POST_VLO", "");
    const bool refuse = nomme && FIC_chemin_dans(dossier, v[VAL], false, local) != FIC_CHEMIN_ACCEPTE;
    Formulaire formulaire;
    if (v[PARAM].empty()) formulaire.ajoute("", "", type);
    else formulaire.ajoute(v[PARAM], local, type);

    const LiensRow liens{v[RAS], v[RAS_UTIL], v[RAS_MDP], v[VPN], v[VPN_UTIL], v[VPN_MDP]};
    ClientHttp client;
    client.utilisateur = v[LOGIN];
    client.mot_de_passe = v[PASSWORD];
    int fin = 0;
    if (refuse)
      fin = ecrit_resultat(num_proc, 0, 4, 77003, texte_cle("Err_HTTP_NomLocal", {v[VAL]}));
    else if (!RFC822_sans_controle(v[TYPE]))
      // Nothing of it may end its line of a header.
      fin = ecrit_resultat(num_proc, 0, 4, NUMERR_HTTP_REQUETE, texte_cle("Err_HTTP_ValeurEntete", {"E_CONTENTTYPE"}));
    else
      fin = envoi_http(num_proc, url, v[METHODE], type, liens, formulaire, local, client);
    return fin < 0 ? -1 : fin == 0 ? 1 : 0;
  };
  return traite_evenements_textes(MODULE, "Err_HTTP_EntreePreshttp", t.entree.c_str(), num_proc, colonnes(), ligne);
}
