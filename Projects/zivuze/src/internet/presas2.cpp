// AS2 sender (PRESAS2): sends the stored file of each pending row to a
// partner as one AS2 message over HTTP or HTTPS, asks for a receipt (MDN)
// when configured, reads a synchronous receipt on the same connection and
// records the outcome.
//
// Each row gives a sending row (S_RESULT 2, committed before the exchange)
// and then its final row (S_RESULT 1, or 4 with S_NUMERR). A failure of the
// partner (its answer, its receipt, its certificates) ends the row with an
// error row; only a database or file-store failure abandons the row and
// stops the engine.
//
// A row records (E_ENVOI), committed, that its message went as far as the
// last byte of its body, from which the partner may hold it. A row found
// so marked without its outcome (the engine stopped before it recorded
// the partner's answer) is sent again under the Message-ID of its last
// sending row, so that the partner can drop the copy as a duplicate, as
// AS2 recommends for resends of messages not acknowledged; without that
// Message-ID it ends in error saying the message may have been delivered.
// The commit of the outcome clears the mark, so that a replay of the row
// sends a new message; or, when the partner's answer did not come, records
// that the message may have been delivered (no backup step sends it then),
// and a replay sends it again under the same Message-ID.
//
// S_NUMERR: 2 endpoint without a port; 302001 stored file not extracted;
// 0 / -1 work file not opened / not read; a certificate code (510003...);
// 3, 4, 6, 12, 14 body not built; 15 a value that cannot go into the
// request head (a control character; a disposition that does not read);
// -1 connection, sending, answer or status;
// 2, 8, 9, 10, 13 receipt refused (9 also for a receipt of another message
// or a disposition that does not read, 10 for an unsigned receipt where a
// signed one was asked); -2 MIC differs. Only 13, a failure the receipt
// proves, says the message was not delivered: every other refusal of the
// receipt ends with E_ENVOI 2 (it may have been delivered).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "as2_commun.h"
#include "config.h"
#include "fichier.h"
#include "http.h"
#include "lignes.h"
#include "macro.h"
#include "moteur.h"
#include "rfc822.h"
#include "service.h"
#include "sql.h"
#include "stockage.h"
#include "tcp.h"
#include "trace.h"
#include "travail.h"
#include "vavivov.h"
#include "zqCryptoApi.h"

namespace {

constexpr const char* MODULE = "presas2";
constexpr const char* AGENT = "Daru Manager AS2";
constexpr std::size_t TAILLE_MACRO = 256;
constexpr int NUMERR_EXTRACTION = 302001;
constexpr int NUMERR_VALEUR = 15;

enum Col {
  REP_DEST, ADRESSE_EMET, ADRESSE_DEST, ADR_PORT_DEST, SUJET, MDN, MDN_SIGN, MDN_ASYNC, FIC_SIGN,
  FIC_CRYPT, FIC_COMPR, ALGO, ENCODAGE, CONTENT_TYP, TRACE, USE_SSL, SSL_AUTH_CLIENT, DISPO_NOTIF_TO,
  MESSAGE_ID, CONTENT_DISPOSITION, SUIVI_PAR_DEST_ID, ENVOI, NB_COLONNES
};

const std::vector<std::string>& colonnes() {
  static const std::vector<std::string> c = {
      "E_REP_DEST",   "E_ADRESSE_EMET",   "E_ADRESSE_DEST",  "E_ADR_PORT_DEST",      "E_SUJET",
      "E_MDN",        "E_MDN_SIGN",       "E_MDN_ASYNC",     "E_FIC_SIGN",           "E_FIC_CRYPT",
      "E_FIC_COMPR",  "E_ALGO",           "E_ENCODAGE",      "E_CONTENT_TYP",        "E_TRACE",
      "E_USE_SSL",    "E_SSL_AUTH_CLIENT", "E_MDN_DISPO_NOTIF_TO", "E_MESSAGE_ID",    "E_CONTENT_DISPOSITION",
      "E_SUIVI_PAR_DEST_ID",  "E_ENVOI"};
  return c;
}

struct Tables {
  std::string entree, sortie;
  Tables() { noms_tables_activite(TAC_PRESAS2, entree, sortie); }
};

int g_compteur_domaine = 0;  // "Vandelo%04d" of the rows without a domain

char premier(const std::string& s) { return s.empty() ? '\0' : s[0]; }

// One row being sent: its values and what the exchange gave.
struct Envoi {
  std::vector<std::string> v;
  std::string message_id;
  std::string mic, statut, raison, etat;
  int par_dest_origine = 0;
  bool renvoi = false;  // sent before without a recorded outcome
};

// Result row with the AS2 columns (the final ones when final is set), run
// on the current transaction. 0 or -1.
int ecrit_ligne(int num_proc, int s_result, int numerr, const std::string& libelle, const Envoi& e,
                bool avec_mic, bool final, int* requete) {
  const Tables t;
  if (prepa_sortie(t.sortie.c_str(), num_proc, 0, requete, s_result, numerr,
                   coupe(libelle, TAILLE_S_LIBELLE).c_str()) != 0)
    return -1;
  const int r = *requete;
  bool ok = sql_ValChaine(r, "S_SUJET", coupe(e.v[SUJET], 255)) == 0 &&
            sql_ValChaine(r, "S_TO", coupe(e.v[ADRESSE_DEST], 255)) == 0 &&
            sql_ValChaine(r, "S_FROM", coupe(e.v[ADRESSE_EMET], 255)) == 0 &&
            sql_ValChaine(r, "S_MSG_ID", coupe(e.message_id, 255)) == 0;
  if (ok && avec_mic) ok = sql_ValChaine(r, "S_MIC", coupe(e.mic, AS2_TAILLE_MIC)) == 0;
  if (ok && final)
    ok = sql_ValChaine(r, "S_CODE", coupe(e.statut, 3)) == 0 &&
         sql_ValChaine(r, "S_LIBELLE_HTTP", coupe(e.raison, 1024)) == 0 &&
         sql_ValChaine(r, "S_LIB_ERR", coupe(s_result == 4 ? libelle : "", 255)) == 0 &&
         sql_ValChaine(r, "S_ETAT", coupe(e.etat, 255)) == 0;
  if (!ok) {
    sql_LibereReq(r);
    return echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
  }
  return 0;
}

// A row committed at once (sending row, certificate warning). 0 or -1.
int ecrit_ligne_seule(int num_proc, int s_result, const std::string& libelle, const Envoi& e, bool avec_mic) {
  if (debut_transaction() != 0) return -1;
  int r = 0;
  if (ecrit_ligne(num_proc, s_result, 0, libelle, e, avec_mic, false, &r) != 0) {
    annule_transaction();
    return -1;
  }
  if (sql_ExecPrepa(r) != 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    annule_transaction();
    return -1;
  }
  return valide_transaction();
}

// Final row, done mark and commit (issue_inconnue: the message may have
// been delivered). 0 or -1.
int termine(int num_proc, int s_result, int numerr, const std::string& libelle, Envoi& e,
            bool issue_inconnue = false) {
  const Tables t;
  if (s_result == 4) {
    TRACE_texte("envoi_fichier()/erreur", libelle.c_str());
    log_erreur(MODULE, __LINE__, "envoi_fichier()/erreur", libelle.c_str());
  }
  if (debut_transaction() != 0) return -1;
  if (efface_envoi_engage(MODULE, t.entree.c_str(), issue_inconnue) != 0) {
    annule_transaction();
    return -1;
  }
  int r = 0;
  if (ecrit_ligne(num_proc, s_result, numerr, libelle, e, true, true, &r) != 0) {
    annule_transaction();
    return -1;
  }
  const int rc = termine_sortie(MODULE, r, t.entree.c_str());
  evt_fixe_par_dest_id(e.par_dest_origine);
  return rc;
}

// The message of a certificate code for a role (0 sender, 1 receiver) and
// a use.
std::string texte_certificat(int code, int role, int usage) {
  const char* cle = code == 510001          ? "Err_Cer_Certificat_Perime"
                    : code == 510002        ? "Err_Cer_Certificat_Revoque"
                    : code == AS2_CERT_INTROUVABLE ? "Err_Cer_Certificat_Introuvable"
                    : code == 510018        ? "Err_Cer_Certificat_NonApprouve"
                                            : "Err_Cer_Certificat_Invalide";
  std::string t = TexteLocal(cle);
  t += std::string(" ") + TexteLocal(role == 0 ? "Err_Cer_Certificat_Emetteur" : "Err_Cer_Certificat_Destinataire");
  t += std::string(" ") + TexteLocal(usage == AS2_USAGE_CRYPTAGE ? "Err_Cer_Certificat_Cryptage"
                                                                   : "Err_Cer_Certificat_Signature");
  return t;
}

// Warning row of an expired certificate. 0 or -1.
int alerte_certificat(int num_proc, const Envoi& e, int role, int usage) {
  const std::string t = formate_texte(
      TexteLocal("Err_Cer_Certificat_Warning_Non_Valide"),
      {TexteLocal(usage == AS2_USAGE_CRYPTAGE ? "Err_Cer_Certificat_Cryptage" : "Err_Cer_Certificat_Signature"),
       TexteLocal(role == 1 ? "Err_Cer_Certificat_Destinataire" : "Err_Cer_Certificat_Emetteur"),
       TexteLocal("Err_Cer_Certificat_Perime")});
  return ecrit_ligne_seule(num_proc, 3, t, e, false);
}

// Work file removed and connection closed on every way out.
struct Ressources {
  std::string fichier;
  int socket = -1;
  bool trace_ouverte = false;
  ~Ressources() {
    if (socket >= 0) TCP_ferme(socket);
    if (!fichier.empty()) FIC_supprime(fichier.c_str());
    if (trace_ouverte) TRACE_ouvre(nullptr);
    TCP_raz_param_ssl();
  }
};

void pose_ssl(Str& champ, const std::string& valeur) {
  StrClear(&champ);
  if (!valeur.empty()) champ = ToStr(valeur.c_str());
}

// The receipt decrypted with the own certificate and key: "" when it fails
// (message in erreur).
std::string dechiffre_recu(std::string_view texte, const CertificatAS2& moi, std::string& erreur) {
  CryptoParams cp{};
  cp.InData = ToStrm(texte.data(), static_cast<int>(texte.size()));
  cp.DataStructure = 8;
  cp.CertificatePath = ToStr(moi.certificat.c_str());
  cp.PrivateKeyPath = ToStr(moi.cle.c_str());
  if (!moi.phrase.empty()) cp.KeyPassword = ToStr(moi.phrase.c_str());
  std::string r;
  if (Decrypt(&cp) == 1 && cp.OutData.data) r.assign(cp.OutData.data, cp.OutData.len);
  else if (cp.ErrorText.data) erreur.assign(cp.ErrorText.data, cp.ErrorText.len);
  CryptoParamsClear(&cp);
  return r;
}

// The Message-ID of the row's last sending row: 0 found, 1 none, -1 a
// database failure (logged).
int message_id_envoye(std::string& id) {
  const Tables t;
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, t.sortie.c_str(), &r) != 0)
    return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(r, 1, "S_MSG_ID") || sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", evt_e_id()) ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "S_RESULT", 2) || sql_Order(r, 1, "S_ID", 1)) {
    sql_LibereReq(r);
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  }
  const int rc = sql_ExecPrepa(r);
  int trouve = 1;
  if (rc == 1) {
    sql_LibereReq(r);
    return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  }
  if (rc == 0) {
    if (sql_LitChaine(r, 1, id) != 0) {
      sql_LibereReq(r);
      return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
    }
    trouve = id.empty() ? 1 : 0;
  }
  sql_LibereReq(r);
  return trouve;
}

int envoi_fichier(int num_proc, Envoi& e) {
  Ressources res;
  const int clt_id = evt_clt_id();
  e.par_dest_origine = evt_par_dest_id();
  auto erreur = [&](int numerr, const std::string& message, bool issue_inconnue = false) {
    if (res.socket >= 0) {
      TCP_ferme(res.socket);
      res.socket = -1;
    }
    return termine(num_proc, 4, numerr, message, e, issue_inconnue);
  };
  auto abandon = [&]() {
    annule_transaction();
    log_erreur(MODULE, __LINE__, "envoi_fichier()/erreur", "");
    evt_fixe_par_dest_id(e.par_dest_origine);
    return -1;
  };
  auto& v = e.v;

  // The row's TLS settings alone, the engine's trust.
  TCP_raz_param_ssl();
  const bool tls = premier(v[USE_SSL]) == 'O';
  const bool auth_client = premier(v[SSL_AUTH_CLIENT]) == 'O';
  const bool asynchrone = premier(v[MDN_ASYNC]) == 'O';
  param_ssl.ssl = tls ? 1 : 0;
  pose_ssl(param_ssl.autorites, lit_general("HttpAC"));
  const std::string verif = lit_general("HttpVerifServeur");
  param_ssl.verification = verif.empty() || (verif[0] != 'N' && verif[0] != 'n') ? 1 : 0;

  // Endpoint [credentials@]host:port.
  std::string adresse = v[ADR_PORT_DEST], identite;
  if (const auto a = adresse.find('@'); a != std::string::npos) {
    identite = adresse.substr(0, a);
    adresse = adresse.substr(a + 1);
  }
  if (v[TRACE] == "1") {
    if (!TRACE_nom() || !TRACE_nom()[0]) {
      TRACE_ouvre(chemin_fichier_dbg());
      res.trace_ouverte = true;
    }
    param_ssl.trace = 1;
    TRACE_ligne("ENTREE", "envoi_fichier");
    TRACE_valeur("num_proc", num_proc);
    const char* noms[] = {"rep_dest", "adresse_emet", "adresse_dest", "adr_port_dest", "sujet", "mdn_demande",
                          "mdn_sign", "mdn_async", "fic_sign", "fic_crypt", "fic_compr", "algo", "encodage",
                          "content_typ", "trace", "g_SslCon.useSSL", "sslAuthClient", "mdnNotifTo", "messageID",
                          "content_disposition", "suivi_par_dest_id"};
    for (int i = 0; i < ENVOI; ++i) {
      if (i == TRACE) continue;
      TRACE_texte(noms[i], i == ADR_PORT_DEST ? adresse.c_str() : i == MESSAGE_ID ? e.message_id.c_str()
                                                                                  : v[i].c_str());
    }
    if (!identite.empty()) TRACE_texte("authentification", "<non affiche>");
    if (auth_client) TRACE_texte("g_SslCon.PrivateKeyPassword", "****");
  }
  std::string hote, port;
  if (AS2_separe_adresse(adresse, hote, port) != 0) return erreur(2, TexteLocal("Err_AS2_Port"));
  // Sent before without a recorded outcome and no Message-ID to send it
  // again under: it is not sent a second time.
  if (e.renvoi && e.message_id.empty()) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_AS2_EnvoiInterrompu"), ("e_id=" + std::to_string(evt_e_id())).c_str());
    return erreur(-1, TexteLocal("Err_AS2_EnvoiInterrompu"), true);
  }

  // The stored file, read whole.
  res.fichier = fichier_travail_moteur("presas2", num_proc, "dat");
  std::string message;
  int64_t taille = 0;
  if (extrait_fichier(clt_id, evt_fic_id(), res.fichier.c_str(), 'E', &taille, message) < 0) return abandon();
  if (!message.empty()) return erreur(NUMERR_EXTRACTION, message + " : " + res.fichier);
  // Mapped, not read: an unsecured body is sent from where it lies.
  FIC_Carte contenu;
  if (contenu.ouvre(res.fichier.c_str()) != 0) return erreur(0, TexteLocal("Err_Smm_DataFichier"));

  if (execute_macros(clt_id, v[SUJET], TAILLE_MACRO) < 0 ||
      execute_macros(clt_id, v[CONTENT_DISPOSITION], TAILLE_MACRO) < 0 ||
      execute_macros(clt_id, v[SUIVI_PAR_DEST_ID], TAILLE_MACRO) < 0)
    return abandon();
  // Nothing of a value may end its line of the request head.
  for (const int c : {REP_DEST, ADRESSE_EMET, ADRESSE_DEST, ADR_PORT_DEST, ALGO, ENCODAGE, CONTENT_TYP, DISPO_NOTIF_TO,
                      MESSAGE_ID})
    if (!RFC822_sans_controle(v[c]))
      return erreur(NUMERR_VALEUR, formate_texte(TexteLocal("Err_AS2_ValeurEntete"), {colonnes()[c]}));
  std::string disposition;
  if (!AS2_disposition(v[CONTENT_DISPOSITION], disposition))
    return erreur(NUMERR_VALEUR, formate_texte(TexteLocal("Err_AS2_ValeurEntete"), {colonnes()[CONTENT_DISPOSITION]}));

  // Certificates: own (signature, with its key), partner's encryption one
  // when encrypting, partner's signature one for the receipts.
  std::string rep;
  if (rep_client(rep) != 0) return abandon();
  const std::string banque = rep + "/certificat";
  CertificatAS2 moi, chiffrement, verification;
  int rc = certificat_as2(clt_id, evt_par_emet_id(), AS2_USAGE_SIGNATURE, true, banque, moi);
  if (rc < 0) return abandon();
  if (rc != 0 && rc != AS2_CLE_INTROUVABLE) return erreur(rc, texte_certificat(rc, 0, AS2_USAGE_SIGNATURE));
  if (moi.etat > 0 && alerte_certificat(num_proc, e, 0, AS2_USAGE_SIGNATURE) != 0) return abandon();
  if (rc != 0) return erreur(rc, TexteLocal("Err_AS2_CleEmetteur"));
  pose_ssl(param_ssl.chaine, moi.certificat);
  if (auth_client) {
    pose_ssl(param_ssl.cle_privee, moi.cle);
    pose_ssl(param_ssl.mot_de_passe, moi.phrase);
  }
  if (premier(v[FIC_CRYPT]) == 'O') {
    rc = certificat_as2(clt_id, evt_par_dest_id(), AS2_USAGE_CRYPTAGE, false, banque, chiffrement);
    if (rc < 0) return abandon();
    if (rc != 0) return erreur(rc, texte_certificat(rc, 1, AS2_USAGE_CRYPTAGE));
    if (chiffrement.etat > 0 && alerte_certificat(num_proc, e, 1, AS2_USAGE_CRYPTAGE) != 0) return abandon();
  }
  rc = certificat_as2(clt_id, evt_par_dest_id(), AS2_USAGE_SIGNATURE, false, banque, verification);
  if (rc < 0) return abandon();
  if (rc != 0) return erreur(rc, texte_certificat(rc, 1, AS2_USAGE_SIGNATURE));
  if (verification.etat > 0 && alerte_certificat(num_proc, e, 1, AS2_USAGE_SIGNATURE) != 0) return abandon();

  // Results recorded under the tracking partner from here on.
  if (!v[SUIVI_PAR_DEST_ID].empty()) {
    char* fin = nullptr;
    const long suivi = std::strtol(v[SUIVI_PAR_DEST_ID].c_str(), &fin, 10);
    if (*fin == '\0' && suivi > 0 && suivi <= 0x7fffffffL) evt_fixe_par_dest_id(static_cast<int>(suivi));
  }

  // Body and head.
  std::string corps, libelle, type = v[CONTENT_TYP], encodage = v[ENCODAGE];
  std::string_view envoi;
  const SecuriteAS2 securite{moi.certificat, moi.cle, moi.phrase, chiffrement.certificat};
  rc = AS2_traite_vue(contenu.vue(), corps, envoi, premier(v[FIC_COMPR]), premier(v[FIC_SIGN]), premier(v[FIC_CRYPT]),
                      v[ALGO], e.mic, type, encodage, disposition, libelle, securite);
  if (rc != 0) return erreur(rc, libelle);
  EnteteAS2 entete;
  entete.hote = hote;
  if (!identite.empty()) {
    const std::string b64 = AS2_base64(identite);
    if (b64.size() > 2) entete.hote += "\r\nAuthorization: Basic " + b64;
  }
  entete.chemin = v[REP_DEST];
  entete.from = v[ADRESSE_EMET];
  entete.to = v[ADRESSE_DEST];
  entete.sujet = v[SUJET];
  entete.longueur = envoi.size();
  entete.message_id = e.message_id;
  entete.mdn = premier(v[MDN]);
  entete.mdn_signe = premier(v[MDN_SIGN]);
  entete.agent = AGENT;
  entete.content_type = type;
  entete.encodage = encodage;
  entete.disposition = disposition;
  entete.adresse_mdn = v[DISPO_NOTIF_TO];
  entete.asynchrone = asynchrone ? 1 : 0;
  std::string tete;
  AS2_entete_http(tete, entete);

  if (ecrit_ligne_seule(num_proc, 2, TexteLocal(e.renvoi ? "Msg_AS2_RenvoiEnCours" : "Msg_AS2_EmissionEnCours"), e,
                        true) != 0)
    return abandon();

  // Exchange.
  const std::string texte_hote = formate_texte(TexteLocal("Err_AS2_Connexion"), {hote, port});
  if (AS2_connecte(&res.socket, hote, port) != 0) {
    std::string m = texte_hote;
    if (TCP_erreur_detail()[0]) m += std::string(" : ") + TCP_erreur_detail();
    return erreur(-1, m);
  }
  if (AS2_emet(res.socket, tete) != 0)
    return erreur(-1, formate_texte(TexteLocal("Err_AS2_EmettreEntete"), {hote, port}));
  // The body's last byte is the point of no return: with it the partner
  // has the whole message (its length is announced). It leaves once the
  // sending is recorded.
  const std::size_t avant = envoi.empty() ? 0 : envoi.size() - 1;
  if (AS2_emet(res.socket, envoi.substr(0, avant)) != 0)
    return erreur(-1, formate_texte(TexteLocal("Err_AS2_EmettreFichier"), {hote, port}));
  if (marque_envoi_engage(MODULE, Tables().entree.c_str()) != 0) {
    // Not recorded, not whole at the partner: the row stays pending.
    TCP_ferme(res.socket);
    res.socket = -1;
    return abandon();
  }
  // From here an answer that does not come leaves the outcome unknown.
  const std::string issue_inconnue = std::string(" : ") + TexteLocal("Err_AS2_IssueInconnue");
  if (AS2_emet(res.socket, envoi.substr(avant)) != 0)
    return erreur(-1, formate_texte(TexteLocal("Err_AS2_EmettreFichier"), {hote, port}) + issue_inconnue, true);
  std::string reponse;
  if (AS2_recup_mdn(res.socket, reponse, AS2_TAILLE_REPONSE, 300, 2) != 0) {
    log_erreur(MODULE, __LINE__, TexteLocal("Msg_AS2_RetourServeur"), reponse.c_str());
    return erreur(-1, formate_texte(TexteLocal("Err_AS2_RecupMDN"), {hote, port}) + issue_inconnue, true);
  }
  std::string_view suite = reponse;
  rc = AS2_traite_retour(suite, e.statut, e.raison);
  while (rc != -1 && e.statut.size() == 3 && e.statut[0] == '1') {
    // An interim answer (100 Continue, 102, 103...) is skipped up to its
    // empty line: only the final answer says how the message was taken.
    std::string ligne;
    std::size_t avance = 0;
    do {
      if (AS2_premiere_ligne(suite, ligne, &avance) != 0) {
        suite = suite.substr(suite.size());
        break;
      }
      suite = suite.substr(std::min(avance, suite.size()));
    } while (!ligne.empty());
    rc = AS2_traite_retour(suite, e.statut, e.raison);
  }
  // No HTTP answer at all ("000"): nothing read proves anything.
  if (rc == -1 || rc == 8 || e.statut == "000") {
    log_erreur(MODULE, __LINE__, TexteLocal("Msg_AS2_Serveur"), std::string(suite.substr(0, 1024)).c_str());
    if (rc == 8 || e.statut.empty() || e.statut == "000") return erreur(-1, TexteLocal("Err_AS2_TCPRetour") + issue_inconnue, true);
    const std::string texte = formate_texte(TexteLocal("Err_AS2_Serveur"), {e.statut, e.raison});
    // Only a refusal of the message as sent (4xx) proves the partner did
    // not take it; a 5xx (a gateway's 502 or 504 whatever the partner did),
    // or a status that is none of these, does not.
    if (refus_prouve(std::atoi(e.statut.c_str()))) return erreur(-1, texte);
    return erreur(-1, texte + " : " + TexteLocal("Err_AS2_ReponseNonProbante"), true);
  }
  // The partner took the message (200): a failure from here on does not
  // prove it missing, only that its receipt is not proven; a backup step
  // must not send it again. Only a receipt that says the partner failed
  // (failed, processed/error), and proves itself as an acceptance must,
  // is a known failure.
  const std::string remis = std::string(" : ") + TexteLocal("Err_AS2_RemisNonProuve");
  auto non_prouve = [&](int numerr, const std::string& message) {
    return erreur(numerr, coupe(message, TAILLE_S_LIBELLE - remis.size()) + remis, true);
  };
  const int sock = res.socket;
  res.socket = -1;
  if (AS2_deconnecte(sock) != 0)
    return non_prouve(-1, formate_texte(TexteLocal("Err_AS2_Deconnexion"), {hote, port}));

  if (premier(v[MDN]) != 'O') return termine(num_proc, 1, 0, TexteLocal("Msg_AS2_FicEmisSansMDN"), e);
  if (asynchrone) return termine(num_proc, 1, 0, TexteLocal("Msg_AS2_FicEmisAttenteMDN"), e);

  // Synchronous receipt, decrypted first when it came encrypted.
  std::string texte_recu(suite);
  if (texte_recu.find("application/x-pkcs7-mime") != std::string::npos ||
      texte_recu.find("application/pkcs7-mime") != std::string::npos) {
    std::string err;
    texte_recu = dechiffre_recu(texte_recu, moi, err);
    if (texte_recu.empty()) return non_prouve(2, TexteLocal("Err_AS2_DechiffreMDN") + err);
  }
  RecuAS2 recu;
  rc = AS2_traite_mdn(texte_recu, recu, verification.certificat);
  if (!recu.to.empty()) v[ADRESSE_DEST] = recu.to;
  if (!recu.from.empty()) v[ADRESSE_EMET] = recu.from;
  const std::string id_envoye = e.message_id;
  if (!recu.message_id.empty()) e.message_id = recu.message_id;
  e.etat = recu.etat;
  if (rc != 0 && rc != 13) return non_prouve(rc, recu.libelle);
  // A receipt must be the one asked for, and for this message, whatever it
  // says: a refusal that anyone on the path could have written proves
  // nothing. A partner that failed may have no MIC of the content to give
  // (it could not decrypt or verify it); one it gives must be the sent one.
  std::string pourquoi;
  const bool signe_demande = premier(v[MDN_SIGN]) == 'O';
  const bool mic_exige = rc == 0 && signe_demande && premier(v[FIC_SIGN]) == 'O';
  if (const int refus = AS2_controle_recu(recu, signe_demande, mic_exige, id_envoye, e.mic, pourquoi); refus != 0)
    return non_prouve(refus, pourquoi);
  if (rc == 13) return erreur(rc, recu.libelle);
  return termine(num_proc, 1, 0, TexteLocal("Msg_AS2_FicEmisMDNOK"), e);
}

}  // namespace

int entree_PRESAS2(int num_proc) {
  const Tables t;
  auto ligne = [&](std::vector<std::string>& v) {
    Envoi e;
    e.v = std::move(v);
    const int envoi = std::atoi(e.v[ENVOI].c_str());
    if (envoi == ENVOI_ENGAGE || envoi == ENVOI_ISSUE_INCONNUE) {
      // Its body left whole in an earlier run that did not learn the
      // partner's answer (stopped before it recorded it, or replayed
      // after it never came): the same message again.
      const int trouve = message_id_envoye(e.message_id);
      if (trouve < 0) return -1;
      // A replay whose Message-ID is lost goes as a new message.
      if (trouve == 0 || envoi_engage(envoi)) {
        e.renvoi = true;
        return envoi_fichier(num_proc, e) != 0 ? -1 : 1;
      }
    }
    std::string domaine = e.v[MESSAGE_ID];
    if (domaine.empty()) {
      char b[32];
      std::snprintf(b, sizeof b, "Vandelo%04d", g_compteur_domaine);
      g_compteur_domaine = (g_compteur_domaine + 1) % 10000;
      domaine = b;
    }
    AS2_message_id(e.message_id, num_proc, domaine);
    return envoi_fichier(num_proc, e) != 0 ? -1 : 1;
  };
  return traite_evenements_textes(MODULE, "Err_AS2_Entree_Presas2", t.entree.c_str(), num_proc, colonnes(), ligne);
}
