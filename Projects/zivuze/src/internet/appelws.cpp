// Web-service call (APPELWS): calls a service by GET, POST or SOAP, repeats
// a failed call within E_TIMEOUTWS seconds, may leave the row waiting for a
// deferred answer (E_CODTRAIT 1 and a deadline in E_DATEMAXDIF, released
// by another component that sets E_CODTRAIT to 4), runs a follow-up command
// and writes one result row whose file is the command's output, the answer
// or the row's own file.
//
// S_NUMERR: 70100 deadline passed or a failure before the call (a content
// type or SOAP method with a control character among them), 76001
// dial-up, 76006 VPN, 77003 stored file not written, 76002 call failed (a
// method other than "GET", "POST" and "SOAP" included: nothing is sent).
// Log lines carry the module "appelws".
//
// A row records (E_ENVOI), committed, that its request went as far as its
// last byte (a GET: its start), from which the service may act on it. A row
// found so marked without its outcome (the engine stopped before it
// recorded the answer) is not called again: it ends in error 76002 saying
// that the service may have been called and its answer is lost. The commit
// of the outcome (the result row, or the wait for a deferred answer)
// clears the mark, or records that the service may have been called (its
// request went whole and no answer came, or a run found the mark); either
// way a replay of the row calls again.
//
// The commit of a row's result also ends its deferred wait (E_DATEMAXDIF
// emptied, E_CODTRAIT 1 as for a row that never waited): a pending row that
// was called (E_CODTRAIT 1) and has no deadline was replayed, and is called
// as a new one: its follow-up command runs and its answer is stored.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "fichier.h"
#include "horodate.h"
#include "http.h"
#include "lignes.h"
#include "macro.h"
#include "resultat_commande.h"
#include "rfc822.h"
#include "soap.h"
#include "service.h"
#include "sql.h"
#include "stockage.h"
#include "travail.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "appelws";
constexpr int NUMERR_DEFAUT = 70100;
constexpr int NUMERR_EXTRACTION = 77003;
constexpr std::size_t TAILLE_MACRO = 256;
constexpr int NB_PARAMETRES = 10;
constexpr int NB_ESSAIS = 3;
constexpr int PAUSE_MS = 5000;

enum Col {
  URL, URI, URIRETOUR, LOGIN, PASSWORD, TYPE, METHODE, METHODEWS, WSDL, ENCODAGE,
  RAS, RAS_UTIL, RAS_MDP, VPN, VPN_UTIL, VPN_MDP, SORTDIFF, DATEMAXDIF, TIMEOUTWS,
  CMD, MODE, TIMEOUT, FICIN, FICOUT, FICRES, PARAM1,
  CODTRAIT = PARAM1 + 2 * NB_PARAMETRES, ENVOI, NB_COLONNES
};

std::vector<std::string> colonnes() {
  std::vector<std::string> c = {
      "E_URL",        "E_URI",         "E_URIRETOUR",  "E_LOGIN",       "E_PASSWORD",
      "E_CONTENTTYPE", "E_METHODEHTTP", "E_METHODEWS",  "E_WSDL",        "E_ENCODAGE",
      "E_CONNEXIONRAS", "E_NOMUTILRAS", "E_MOTPASSERAS", "E_PROFILVPN",  "E_NOMUTILVPN",
      "E_MOTPASSEVPN", "E_SORTDIFF",   "E_DATEMAXDIF", "E_TIMEOUTWS",   "E_CMD",
      "E_MODE",       "E_TIMEOUT",     "E_FICIN",      "E_FICOUT",      "E_FICRES"};
  for (int i = 1; i <= NB_PARAMETRES; ++i) {
    c.push_back("E_PARAM" + std::to_string(i));
    c.push_back("E_VAL" + std::to_string(i));
  }
  c.push_back("E_CODTRAIT");
  c.push_back("E_ENVOI");
  return c;
}

struct Tables {
  std::string entree, sortie;
  Tables() { noms_tables_activite(TAC_APPELWS, entree, sortie); }
};

constexpr const char* COLONNES_COMMANDE[9] = {"S_EMET",      "S_DEST",      "S_OBJ",
                                               "S_REF",       "S_DON_APP_1", "S_DON_APP_2",
                                               "S_DON_APP_3", "S_DON_APP_4", "S_DON_APP_5"};

// The row as read, with its numbers.
struct Ligne {
  std::vector<std::string> v;
  int codtrait = 0, timeoutws = 0, timeout = 0, mode = 0, encodage = 0;
  int attente = 0;  // deferred-answer wait, minutes
};

// The end of the event's deferred wait, in the open transaction: its
// deadline emptied and the row left as called (E_CODTRAIT 1, also when an
// answer released it with 4). A row without a deadline is left as it is.
// 0 or -1 (logged).
int fin_attente(const Tables& t) {
  int r = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, t.entree.c_str(), &r) != 0)
    return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaUpdate");
  if (sql_ValNull(r, "E_DATEMAXDIF") != 0 || sql_ValChaine(r, "E_CODTRAIT", "1") != 0 ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", evt_e_id()) != 0 ||
      sql_WhereChaine(r, 1, SQL_OP_DIFFERENT, "E_DATEMAXDIF", "") != 0) {
    sql_LibereReq(r);
    return echec_sql(MODULE, __LINE__, "Err_Sql_Update");
  }
  if (sql_ExecPrepa(r) == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  return 0;
}

// Result row (optionally with the command's values), done mark, commit,
// E_ENVOI cleared (issue_inconnue: set to say the service may have been
// called), the deadline of a deferred answer emptied. 0 or -1 (rolled back,
// logged).
int ecrit_resultat(int num_proc, int fic_id, int s_result, int numerr, const std::string& libelle,
                   const ResultatCommandeWs* commande, bool issue_inconnue = false) {
  const Tables t;
  if (debut_transaction() != 0) return -1;
  if (efface_envoi_engage(MODULE, t.entree.c_str(), issue_inconnue) != 0 || fin_attente(t) != 0) {
    annule_transaction();
    return -1;
  }
  int r = 0;
  if (prepa_sortie(t.sortie.c_str(), num_proc, fic_id, &r, s_result, numerr,
                   coupe(libelle, TAILLE_S_LIBELLE).c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  for (int i = 0; commande && i < 9; ++i) {
    if (commande->valeurs[i].empty()) continue;
    if (sql_ValChaine(r, COLONNES_COMMANDE[i], commande->valeurs[i]) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
      annule_transaction();
      return -1;
    }
  }
  return termine_sortie(MODULE, r, t.entree.c_str());
}

// UPDATE of the event's row: E_CODTRAIT 1 and, when given, the deadline
// (the call's outcome then: E_ENVOI cleared). 0 or -1 (rolled back,
// logged).
int marque_appel(const std::string& deadline) {
  const Tables t;
  if (debut_transaction() != 0) return -1;
  if (!deadline.empty() && efface_envoi_engage(MODULE, t.entree.c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  int r = 0;
  if (sql_PrepaReq(3, 0, 0, 0, t.entree.c_str(), &r) != 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_PrepaUpdate");
    annule_transaction();
    return -1;
  }
  if ((!deadline.empty() && sql_ValChaine(r, "E_DATEMAXDIF", deadline) != 0) ||
      sql_ValChaine(r, "E_CODTRAIT", "1") != 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_Update");
    sql_LibereReq(r);
    annule_transaction();
    return -1;
  }
  if (sql_WhereInt(r, 1, 1, "E_ID", evt_e_id()) != 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_Where");
    sql_LibereReq(r);
    annule_transaction();
    return -1;
  }
  if (sql_ExecPrepa(r) != 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_Update");
    annule_transaction();
    return -1;
  }
  return valide_transaction();
}

// 1 when the deferred answer's deadline has passed (or is not a date).
bool delai_differe_depasse(const std::string& datemaxdif) {
  std::string chiffres;
  for (char ch : datemaxdif)
    if (ch >= '0' && ch <= '9' && chiffres.size() < 14) chiffres += ch;
  int64_t limite = 0, maintenant = 0;
  if (chiffres.size() < 14 || DATE_secondes(chiffres.c_str(), &limite) != 0) return true;
  DATE_secondes_maintenant(&maintenant);
  return limite < maintenant;
}

// Seconds elapsed since `debut` (monotonic clock).
int64_t secondes_depuis(int64_t debut_ms) { return (TPS_monotone_ms() - debut_ms) / 1000; }

// The call and what follows it for one row. 0 (row ended or left waiting),
// 1 when a stop left the row pending, or -1 on a database or file-store
// failure.
int appel_webservice(int num_proc, const Ligne& l, const std::string& url, Formulaire& formulaire) {
  const auto& v = l.v;
  // The row's numbers and the run's mark: no other engine sharing RepTmp
  // (another base holds rows of the same numbers) writes the same files.
  // The request keeps its name, which the service sees as a file part's,
  // in a folder of the run's own.
  const std::string suffixe = std::to_string(evt_numero()) + "e_id" + std::to_string(evt_e_id());
  const std::string reponse = chemin_tmp("appelws-suiv" + suffixe + "-" + marque_travail(num_proc) + ".dat");
  const std::string dossier = fichier_travail_moteur("appelws", num_proc, "");
  ::mkdir(dossier.c_str(), 0700);
  struct Retire {
    const std::string& d;
    ~Retire() { ::rmdir(d.c_str()); }
  } retire{dossier};
  const std::string requete = FIC_chemin("", dossier, "POST_VLO" + suffixe, "");
  auto nettoie = [&] {
    FIC_supprime(requete.c_str());
    FIC_supprime(reponse.c_str());
  };
  auto ligne_erreur = [&](int numerr, const std::string& message) {
    const int rc = ecrit_resultat(num_proc, 0, 4, numerr ? numerr : NUMERR_DEFAUT,
                                  message.empty() ? TexteLocal("Err_HTTP_NonSpecifiee") : message,
                                  nullptr);
    nettoie();
    return rc;
  };

  int numerr = 0;
  std::string message;
  // The request left whole and no refusal came back (repondu: an answer
  // came, one that proves nothing).
  bool sans_reponse = false, repondu = false;
  ResultatCommandeWs commande;
  bool commande_lancee = false;
  const std::string& methode = v[METHODE];

  if (l.codtrait < 2) {
    FIC_supprime(reponse.c_str());
    if (methode != "GET" && methode != "POST" && methode != "SOAP")
      return ligne_erreur(NUMERR_HTTP_REQUETE, texte_cle("Err_HTTP_Methode", {methode}));
    // Nothing of a header's value may end its line.
    for (const auto& [col, nom] : {std::pair{TYPE, "E_CONTENTTYPE"}, std::pair{METHODEWS, "E_METHODEWS"}})
      if ((col == TYPE || methode == "SOAP") && !RFC822_sans_controle(v[col]))
        return ligne_erreur(0, texte_cle("Err_HTTP_ValeurEntete", {nom}));
    const LiensRow liens{v[RAS], v[RAS_UTIL], v[RAS_MDP], v[VPN], v[VPN_UTIL], v[VPN_MDP]};
    for (int essai = 0; essai < NB_ESSAIS; ++essai) {
      numerr = ouvre_liens(liens, message);
      if (numerr == 0) break;
    }
    if (numerr != 0) return ligne_erreur(numerr, message);

    // The request file of a POST with a file part, or of a SOAP call.
    const bool fichier = !formulaire.entrees.empty() && !formulaire.entrees[0].type.empty();
    if (methode == "POST" && fichier) {
      int64_t taille = 0;
      if (extrait_fichier(evt_clt_id(), evt_fic_id(), requete.c_str(), 'E', &taille, message) < 0) {
        ferme_liens(liens);
        annule_transaction();
        nettoie();
        return -1;
      }
      if (!message.empty()) {
        ferme_liens(liens);
        return ligne_erreur(NUMERR_EXTRACTION, message + " : " + requete);
      }
      formulaire.entrees[0].valeur = requete;
    } else if (methode == "SOAP") {
      const int rc = fichier ? prepare_requete_soap(num_proc, v[WSDL], l.encodage, formulaire,
                                                    requete, message)
                             : (message = TexteLocal("Err_HTTP_SOAP_AucunFichier"), -1);
      if (rc != 0) {
        ferme_liens(liens);
        return ligne_erreur(0, message);
      }
    }

    ClientHttp client;
    client.utilisateur = v[LOGIN];
    client.mot_de_passe = v[PASSWORD];
    if (certificat_client(evt_par_emet_id(), client) != 0) {
      ferme_liens(liens);
      nettoie();
      return -1;
    }
    // Recorded before the request can be whole at the service (its last
    // byte; a GET: its start), from which the call may have been made.
    bool engagee = false, marque_ratee = false, essai_engage = false;
    const EngagementHttp engage = [&] {
      essai_engage = true;
      if (engagee) return 0;
      engagee = true;
      marque_ratee = marque_envoi_engage(MODULE, Tables().entree.c_str()) != 0;
      return marque_ratee ? -1 : 0;
    };
    const int64_t debut = TPS_monotone_ms();
    int rc = 0;
    for (;;) {
      message.clear();
      essai_engage = false;
      // A request never outlasts the time left for the row's repeats.
      const int64_t reste = l.timeoutws - secondes_depuis(debut);
      client.delai_max = l.timeoutws > 0 ? std::max<int64_t>(reste, 1) + 1 : 0;
      if (methode == "GET") rc = requete_http_get(url, reponse, client, message, engage);
      else if (methode == "POST") rc = requete_http_post(url, formulaire, reponse, client, message, engage);
      else rc = requete_http_soap(url, v[METHODEWS], requete, v[TYPE], reponse, client, message, engage);
      if (marque_ratee) {
        // Not recorded, not whole at the service: the row stays pending.
        ferme_liens(liens);
        nettoie();
        return -1;
      }
      // The request left whole and no refusal came back (no answer, a 5xx,
      // a 2xx other than 200...): the service may have acted on it.
      sans_reponse = essai_engage && (rc != 0 || !message.empty()) && !refus_prouve(rc);
      repondu = rc != LIBHTTP_SANS_REPONSE;
      if (rc == LIBHTTP_SANS_REPONSE) rc = 500;
      if (rc == 0 && message.empty()) break;
      // Then it is not called again.
      if (sans_reponse) break;
      if (!engagee && arret_signale()) {
        // Stopped before the request could be whole at the service: the
        // row waits for the next run.
        ferme_liens(liens);
        nettoie();
        return 1;
      }
      if (l.timeoutws < 0 || secondes_depuis(debut) > l.timeoutws || arret_signale()) break;
      // Stopped during the pause: the row ends on the last answer.
      if (l.timeoutws > 0 && dort_sauf_arret(PAUSE_MS)) break;
    }
    ferme_liens(liens);
    if (rc == 0 && message.empty() && FIC_inexistant(reponse.c_str())) {
      // Answered 200, its response lost here: the service acted.
      rc = 500;
      sans_reponse = essai_engage;
      repondu = true;
    }
    if (rc != 0 || !message.empty()) {
      numerr = NUMERR_HTTP_REQUETE;
      if (message.empty()) message = texte_cle("Err_HTTP_Emission", {std::to_string(rc), requete});
      // The request left whole and no refusal came: the service may have acted.
      if (sans_reponse)
        message += std::string(" : ") +
                   TexteLocal(repondu ? "Err_HTTP_AppelReponseNonProbante" : "Err_HTTP_AppelIssueInconnue");
    } else if (l.codtrait == 0 && !v[CMD].empty()) {
      commande_lancee = true;
      if (execute_commande_ws(num_proc, v[CMD], v[FICRES], v[FICIN], v[FICOUT], l.mode, l.timeout,
                              reponse, commande, message) != 0) {
        const std::string detail = "cod_err=" + std::to_string(numerr);
        log_erreur(MODULE, __LINE__, message.c_str(), detail.c_str());
        if (message.empty()) message = TexteLocal("Err_Trt_Commande");
      }
    }
    // A failed call is reported now: no answer will come for it.
    if (l.attente > 0 && numerr == 0) {
      if (marque_appel(TPS_horodate_decale(static_cast<int64_t>(l.attente) * 60)) != 0) {
        nettoie();
        return -1;
      }
      FIC_supprime(requete.c_str());
      return 0;
    }
    if (l.codtrait == 0 && marque_appel("") != 0) {
      nettoie();
      return -1;
    }
  }

  // The result row's file.
  int fic_id = commande.fic_id;
  if (fic_id == 0 && numerr == 0) {
    if (l.attente == 0 && l.codtrait == 0) {
      std::string msg_stock;
      if (stocke_fichier(reponse.c_str(), evt_clt_id(), &fic_id, msg_stock) < 0) {
        nettoie();
        return -1;
      }
    } else {
      fic_id = evt_fic_id();
    }
  }
  int rc = 0;
  if (numerr != 0)
    rc = ecrit_resultat(num_proc, 0, 4, numerr, message, nullptr, sans_reponse);
  else if (!v[CMD].empty())
    rc = message.empty()
             ? ecrit_resultat(num_proc, fic_id, 1, 0, TexteLocal("Msg_HTTP_WebServiceEtCmdOK"),
                              commande_lancee ? &commande : nullptr)
             : ecrit_resultat(num_proc, fic_id, 2, 0, message, commande_lancee ? &commande : nullptr);
  else
    rc = ecrit_resultat(num_proc, fic_id, 1, 0, TexteLocal("Msg_HTTP_WebServiceConsomme"), nullptr);
  nettoie();
  return rc;
}

}  // namespace

int entree_APPELWS(int num_proc) {
  const Tables t;
  int req = 0;
  if (ouvre_evenements_colonnes(MODULE, t.entree.c_str(), num_proc, colonnes(), &req) != 0)
    return -1;
  int nb = 0;
  std::string url_precedente;
  for (;;) {
    // No row is begun once a stop is asked.
    const int rc = suivant_evenement(req);
    if (rc == 2) return nb;
    if (rc != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_Lecture"), sql_DerniereErreur());
      return nb;
    }
    int col = 0;
    if (lit_evenement(req, &col) != 0) {
      sql_LibereReq(req);
      return -1;
    }
    Ligne l;
    l.v.resize(NB_COLONNES);
    for (int i = 0; i < NB_COLONNES; ++i) {
      if (sql_LitChaine(req, col + i, l.v[i]) != 0) {
        sql_LibereReq(req);
        return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
      }
    }
    auto& v = l.v;
    l.codtrait = nombre_parametre(v[CODTRAIT]);
    l.timeoutws = nombre_parametre(v[TIMEOUTWS]);
    l.timeout = nombre_parametre(v[TIMEOUT]);
    l.mode = nombre_parametre(v[MODE]);
    l.encodage = nombre_parametre(v[ENCODAGE]);
    l.attente = v[URIRETOUR].empty() ? 0 : nombre_parametre(v[SORTDIFF]);
    int n = 0;
    for (int i = 0; i < NB_PARAMETRES; ++i)
      if (!v[PARAM1 + 2 * i].empty()) ++n;

    if (envoi_engage(nombre_parametre(v[ENVOI]))) {
      // Its request left whole in an earlier run, which stopped before it
      // recorded the outcome: the service may have acted, its answer is
      // not here.
      log_erreur(MODULE, __LINE__, TexteLocal("Err_HTTP_AppelInterrompu"),
                 ("e_id=" + std::to_string(evt_e_id())).c_str());
      if (ecrit_resultat(num_proc, 0, 4, NUMERR_HTTP_REQUETE, TexteLocal("Err_HTTP_AppelInterrompu"), nullptr,
                         true) != 0) {
        sql_LibereReq(req);
        return -1;
      }
      ++nb;
      continue;
    }
    // Called, and its result written (which ends any wait): replayed, so
    // called anew.
    if (l.codtrait == 1 && v[DATEMAXDIF].empty()) l.codtrait = 0;
    if (!v[DATEMAXDIF].empty() && delai_differe_depasse(v[DATEMAXDIF])) {
      if (ecrit_resultat(num_proc, 0, 4, NUMERR_DEFAUT, TexteLocal("Err_HTTP_TimeOutSortieDifferee"),
                         nullptr) != 0) {
        sql_LibereReq(req);
        return -1;
      }
      continue;
    }
    // Still waiting for its deferred answer.
    if (!v[DATEMAXDIF].empty() && l.codtrait != 0 && l.codtrait != 4) continue;

    const int clt_id = evt_clt_id();
    if (execute_macros(clt_id, v[URI], TAILLE_MACRO) < 0) {
      sql_LibereReq(req);
      return -1;
    }
    std::string url = url_base(v[URL], v[LOGIN]);
    if (!v[URI].empty()) url += (v[URI][0] == '/' ? "" : "/") + encode_texte_url(v[URI]);
    std::vector<std::pair<std::string, std::string>> paires;
    for (int i = 0; i < n; ++i) {
      std::string valeur = v[PARAM1 + 2 * i + 1];
      if (execute_macros(clt_id, valeur, TAILLE_MACRO) < 0) {
        sql_LibereReq(req);
        return -1;
      }
      paires.emplace_back(v[PARAM1 + 2 * i], valeur);
    }
    Formulaire formulaire;
    if (v[METHODE] == "GET") {
      url = ajoute_parametres(url, paires);
    } else {
      if (!v[TYPE].empty())
        formulaire.ajoute("POST_VLO" + std::to_string(evt_numero()) + "e_id" +
                              std::to_string(evt_e_id()),
                          "", v[TYPE]);
      else
        formulaire.ajoute("", "");
      formulaire.ajoute("EntryID", std::to_string(evt_e_id()));
      formulaire.ajoute("ReturnURI", v[URIRETOUR]);
      for (const auto& [nom, valeur] : paires) formulaire.ajoute(nom, valeur);
    }
    // The same service twice in a row: give it a moment.
    if (url == url_precedente && dort_sauf_arret(PAUSE_MS)) {
      sql_LibereReq(req);
      return nb;
    }
    url_precedente = url;

    const int fait = appel_webservice(num_proc, l, url, formulaire);
    if (fait < 0) {
      sql_LibereReq(req);
      return -1;
    }
    if (fait == 0) ++nb;
  }
}
