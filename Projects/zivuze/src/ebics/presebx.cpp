// EBICS senders (PRESEBX, PRESEBXTS for subscribers whose order signatures
// are made on a token by the signature step): one input row is one order
// of the subscriber (PAR_EMET_ID) at the bank (PAR_DEST_ID): INI, HIA, the
// upload of the row's file (FUL), the key changes HCA, HCS, PUB, or SPR.
//
// S_NUMERR: the library's last error code, 570000 when it gives none,
// 75003 the stored file could not be extracted. Log lines carry the module
// "presebx".
//
// An upload records on its row the order id (E_FULORDERID) and then that
// its last segment is leaving (E_ENVOI), each committed, just before that
// request goes: from there the bank may execute the order. A row found so
// marked without its outcome (the engine stopped before it recorded the
// bank's answer) is not uploaded again: it ends in error saying the file
// may be at the bank under that order id, for someone to check. The commit
// of the outcome clears the mark, or turns it into the record that the
// file may be at the bank (no backup step sends it then); either way a
// replay of the row uploads it. Past the mark, only a refusal of the bank
// that proves the order was not taken (REFUS_PROUVES) ends the row as not
// sent; the order id goes on the result row either way.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "ebics_fct.h"
#include "fichier.h"
#include "http.h"
#include "lignes.h"
#include "service.h"
#include "sql.h"
#include "stockage.h"
#include "travail.h"
#include "vavivov.h"
#include "zqEbicsLib.h"

namespace {

constexpr const char* MODULE = "presebx";
constexpr int NUMERR_DEFAUT = 570000;
constexpr int NUMERR_EXTRACTION = 75003;
constexpr int EN_ATTENTE = 1;  // a row left pending by a stop

// EBICS return codes (technical, or of the body when the technical one is
// 000000) that, answering an upload's last segment in a signed answer,
// prove the bank refused it before it took the order:
// - 061001 authentication failed, 061002 invalid request, 091010 invalid
//   XML, 091011 invalid HostID: the request was refused unread;
// - 091002, 091003, 091004 the user unknown or not in a state to order:
//   checked before anything of the request is taken;
// - 091301 signature verification failed, 091304 signer unknown, 091305
//   signer's state invalid: the order's signatures are checked before it
//   is kept, and without a valid one it is not.
// Any other code may come once the order is stored: 061099 internal
// error, 091116 processing error, and the transaction codes (091101
// unknown transaction, 091103 replay, 091306 duplicate signature) that an
// earlier copy of the request may have caused: the file may be at the bank.
constexpr unsigned long REFUS_PROUVES[] = {61001, 61002, 91010, 91011, 91002, 91003,
                                           91004, 91301, 91304, 91305};

bool refus_prouve() {
  unsigned long banque = 0, technique = 0;
  if (EBXGetLastError() != EBXE_EBICS_ERROR) return false;
  EBXGetLastEBICSError(&banque, &technique, nullptr, 0);
  const unsigned long code = technique != 0 ? technique : banque;
  return std::find(std::begin(REFUS_PROUVES), std::end(REFUS_PROUVES), code) != std::end(REFUS_PROUVES);
}

enum Ordre { INI = 0, HIA = 1, FUL = 2, HCA = 4, HCS = 5, PUB = 9, SPR = 10 };

enum Col {
  EMET, DEST, TYPEORDER, URL, HOSTID, PARTNERID, USERID, FORMAT, COUNTRY, TESTFUL, NEWAUTH, NEWKEYAUTH,
  NEWKEYAUTHPWD, NEWENCR, NEWKEYENCR, NEWKEYENCRPWD, NEWSIGN, NEWKEYSIGN, NEWKEYSIGNPWD, PROXY, ADRPROXY,
  PORTPROXY, LOGINPROXY, PWDPROXY, ENVOI, FULORDERID, FIC_ID_SIGN, NB_COLONNES
};

std::vector<std::string> colonnes(bool jeton) {
  std::vector<std::string> c = {
      "PAR_EMET_ID",  "PAR_DEST_ID",  "E_TYPEORDER",     "E_URL",          "E_HOSTID",
      "E_PARTNERID",  "E_USERID",     "E_FORMAT",        "E_COUNTRY",      "E_TESTFUL",
      "E_NEWAUTH",    "E_NEWKEYAUTH", "E_NEWKEYAUTHPWD", "E_NEWENCR",      "E_NEWKEYENCR",
      "E_NEWKEYENCRPWD", "E_NEWSIGN", "E_NEWKEYSIGN",    "E_NEWKEYSIGNPWD", "E_PROXY",
      "E_ADRESSPROXY", "E_PORTPROXY", "E_LOGINPROXY",    "E_PWDPROXY",      "E_ENVOI",
      "E_FULORDERID"};
  // The order-signature document is a column of the token table only.
  if (jeton) c.push_back("E_FIC_ID_SIGN");
  return c;
}

int nombre(const std::string& v) { return std::atoi(v.c_str()); }

class Presentation {
 public:
  Presentation(int num_proc, bool jeton, const std::string& sortie, const std::string& entree,
               std::vector<std::string>& v)
      : num_proc_(num_proc), jeton_(jeton), sortie_(sortie), entree_(entree), v_(v) {
    fichier_ = fichier_travail_moteur("presebx", num_proc, "dat");
  }

  // 0 done, 1 left pending by a stop, -1 failure.
  int lance() {
    const int r = presente();
    FIC_supprime(fichier_.c_str());
    return r;
  }

 private:
  int abandon() {
    annule_transaction();
    return -1;
  }

  // The row's outcome, committed with its E_ENVOI cleared (issue_inconnue:
  // set to say the file may be at the bank).
  int ecrit(int s_result, int numerr, const std::string& libelle, const std::string& order_id,
            bool issue_inconnue = false) {
    if (debut_transaction() != 0) return -1;
    if (efface_envoi_engage(MODULE, entree_.c_str(), issue_inconnue) != 0) return abandon();
    int r = 0;
    if (prepa_sortie(sortie_.c_str(), num_proc_, s_result == 4 ? 0 : evt_fic_id(), &r, s_result, numerr,
                     coupe(libelle, TAILLE_S_LIBELLE).c_str()) != 0)
      return abandon();
    if (!order_id.empty() && sql_ValChaine(r, "S_FULORDERID", coupe(order_id, 4)) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
      sql_LibereReq(r);
      return abandon();
    }
    return termine_sortie(MODULE, r, entree_.c_str());
  }

  int echec(const std::string& message, int code, const std::string& order_id = "") {
    annule_transaction();
    return ecrit(4, code != 0 ? code : NUMERR_DEFAUT,
                 message.empty() ? std::string(TexteLocal("Err_EBICS_LIB_RET")) : message, order_id);
  }

  // A failed order; stopped, it waits for the next run (a bank that may
  // hold an upload's last segment is the business of echec_ful).
  int echec_ordre(const char* nom, const std::string& order_id = "") {
    if (arret_signale()) return EN_ATTENTE;
    const int code = EBXGetLastError();
    return echec(texte_erreur_ebics(nom), code, order_id);
  }

  // E_FULORDERID of the row, committed. 0 or -1.
  int note_order_id() {
    if (debut_transaction() != 0) return -1;
    int r = 0;
    if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, entree_.c_str(), &r) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_PrepaUpdate");
      return abandon();
    }
    if (sql_ValChaine(r, "E_FULORDERID", coupe(order_id_, 4)) != 0 ||
        sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", evt_e_id()) != 0) {
      sql_LibereReq(r);
      echec_sql(MODULE, __LINE__, "Err_Sql_Update");
      return abandon();
    }
    if (sql_ExecPrepa(r) == 1) {
      echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
      return abandon();
    }
    return valide_transaction();
  }

  // Called by the library just before the request of the upload's last
  // segment leaves: the point of no return, from which the bank may
  // execute the order. Not recorded, that request is kept back.
  static int engage(const char* order_id, void* contexte) {
    auto* p = static_cast<Presentation*>(contexte);
    p->engagee_ = true;
    p->order_id_ = order_id ? order_id : "";
    if (p->note_order_id() != 0 || marque_envoi_engage(MODULE, p->entree_.c_str()) != 0) {
      p->marque_ratee_ = true;
      return -1;
    }
    return 0;
  }

  // A failed upload. Its last segment kept back for want of the mark: the
  // row stays pending. Its last segment gone without an answer of the bank
  // that proves it refused the order: the file may be at the bank, the row
  // says so.
  int echec_ful() {
    if (marque_ratee_) return abandon();
    if (!engagee_) return echec_ordre("FUL");
    const int code = EBXGetLastError();
    if (refus_prouve()) return echec(texte_erreur_ebics("FUL"), code, order_id_);
    const std::string m =
        formate_texte(TexteLocal("Err_EBICS_IssueInconnue"), {order_id_}) + " : " + texte_erreur_ebics("FUL");
    log_erreur(MODULE, __LINE__, m.c_str(), ("e_id=" + std::to_string(evt_e_id())).c_str());
    return ecrit(4, code != 0 ? code : NUMERR_DEFAUT, m, order_id_, true);
  }

  int presente() {
    if (envoi_engage(nombre(v_[ENVOI]))) {
      // Its last segment left in an earlier run, which stopped before it
      // recorded the outcome: the file may be at the bank.
      const std::string m = formate_texte(TexteLocal("Err_EBICS_EnvoiInterrompu"), {v_[FULORDERID]});
      log_erreur(MODULE, __LINE__, m.c_str(), ("e_id=" + std::to_string(evt_e_id())).c_str());
      return ecrit(4, NUMERR_DEFAUT, m, v_[FULORDERID], true);
    }
    const int ordre = nombre(v_[TYPEORDER]);
    if (ordre != INI && ordre != HIA && ordre != FUL && ordre != HCA && ordre != HCS && ordre != PUB &&
        ordre != SPR)
      return echec(formate_texte(TexteLocal("Err_EBICS_OrdreInconnu"), {v_[TYPEORDER]}), 0);
    if (evt_fic_id() != 0) {
      int64_t taille = 0;
      std::string m;
      if (extrait_fichier(evt_clt_id(), evt_fic_id(), fichier_.c_str(), 'E', &taille, m) < 0) return abandon();
      if (!m.empty()) return echec(m + " : " + fichier_, NUMERR_EXTRACTION);
    }
    ConfigEbics c;
    c.url = v_[URL];
    c.host_id = v_[HOSTID];
    c.partner_id = v_[PARTNERID];
    c.user_id = v_[USERID];
    c.proxy = nombre(v_[PROXY]) == 1;
    c.proxy_adresse = v_[ADRPROXY];
    c.proxy_port = v_[PORTPROXY];
    c.proxy_login = v_[LOGINPROXY];
    c.proxy_mdp = v_[PWDPROXY];
    const int abonne = nombre(v_[EMET]), banque = nombre(v_[DEST]);
    std::string message;
    if (lit_certificats_client(abonne, jeton_, c, message) != 0) return echec(message, 0);
    // A token row may leave the subscriber's identifiers to its EBICS
    // address at that bank.
    if (jeton_ && c.partner_id.empty() && c.user_id.empty() &&
        identifiants_ebics(abonne, c.host_id, c.partner_id, c.user_id) != 0)
      return echec(formate_texte(TexteLocal("Err_EBICS_EbicsID"), {c.host_id}), 0);
    if (ordre != INI && ordre != HIA && lit_cles_banque(banque, c.banque_auth, c.banque_encr, message) != 0)
      return echec(message, 0);
    int code = 0;
    if (configure_ebics(num_proc_, jeton_, c, message, &code) != 0) return echec(message, code);

    char err[256] = {};
    std::string order_id;
    const char* texte = nullptr;
    switch (ordre) {
      case INI:
        if (envoi_INI(err) != 0) return echec_ordre("INI");
        texte = "Msg_EBICS_INI_OK";
        break;
      case HIA:
        if (envoi_HIA(err) != 0) return echec_ordre("HIA");
        texte = "Msg_EBICS_HIA_OK";
        break;
      case FUL: {
        if (v_[FORMAT].empty()) return echec(TexteLocal("Err_EBICS_FormatOblig"), 0);
        const int sign = jeton_ ? nombre(v_[FIC_ID_SIGN]) : 0;
        if (jeton_ && sign == 0) return echec(formate_texte(TexteLocal("Err_EBICS_RecupFicSign"), {""}), 0);
        if (sign != 0) {
          // The library takes the order signature of a token upload from
          // this file of its scratch directory.
          const std::string s = rep_ebics(num_proc_) + "/SIGN_TS.tmp";
          int64_t taille = 0;
          std::string m;
          if (extrait_fichier(evt_clt_id(), sign, s.c_str(), 'E', &taille, m) < 0) return abandon();
          if (!m.empty()) return echec(formate_texte(TexteLocal("Err_EBICS_RecupFicSign"), {m}), 0);
        }
        if (envoi_FUL_engage(fichier_.c_str(), v_[FORMAT].c_str(), v_[COUNTRY].c_str(), nombre(v_[TESTFUL]),
                             &Presentation::engage, this, err) != 0)
          return echec_ful();
        char id[5] = {};
        if (EBXGetLastFULOrderID(id, sizeof id) == 0) order_id = id;
        texte = "Msg_FicEmis";
        break;
      }
      case SPR:
        if (envoi_SPR(err) != 0) return echec_ordre("SPR");
        texte = "Msg_EBICS_SPR_OK";
        break;
      case PUB: {
        if (v_[NEWSIGN].empty()) return echec(TexteLocal("Err_EBICS_NewSign"), 0);
        if (v_[NEWKEYSIGNPWD].empty())
          return echec(formate_texte(TexteLocal("Err_AS2_MdpCleSignatureNonTrouve"), {v_[NEWSIGN]}), 0);
        if (envoi_PUB(v_[NEWSIGN].c_str(), err) != 0) return echec_ordre("PUB");
        if (renouvelle_certificat(abonne, EBX_USAGE_SIGN, v_[NEWSIGN], v_[NEWKEYSIGN], v_[NEWKEYSIGNPWD],
                                  message) < 0)
          return echec(message, 0);
        texte = "Msg_EBICS_PUB_OK";
        break;
      }
      case HCA:
      case HCS: {
        // A certificate not given is sent as it is and not replaced.
        const bool auth = !v_[NEWAUTH].empty(), encr = !v_[NEWENCR].empty();
        const bool sign = ordre == HCS && !v_[NEWSIGN].empty();
        const std::string a = auth ? v_[NEWAUTH] : c.cert_auth, e = encr ? v_[NEWENCR] : c.cert_encr;
        const std::string s = sign ? v_[NEWSIGN] : c.cert_sign;
        if (ordre == HCS && v_[NEWKEYSIGNPWD].empty())
          return echec(formate_texte(TexteLocal("Err_AS2_MdpCleSignatureNonTrouve"), {v_[NEWSIGN]}), 0);
        if (v_[NEWKEYAUTHPWD].empty())
          return echec(formate_texte(TexteLocal("Err_Cer_MdpCleAuthentificationNonTrouve"), {v_[NEWAUTH]}), 0);
        if (v_[NEWKEYENCRPWD].empty())
          return echec(formate_texte(TexteLocal("Err_AS2_MdpCleCryptageNonTrouve"), {v_[NEWENCR]}), 0);
        if (ordre == HCA ? envoi_HCA(a.c_str(), e.c_str(), err) != 0
                         : envoi_HCS(a.c_str(), e.c_str(), s.c_str(), err) != 0)
          return echec_ordre(ordre == HCA ? "HCA" : "HCS");
        int r = 0, rr = 0;
        if (auth && (rr = renouvelle_certificat(abonne, EBX_USAGE_AUTH, v_[NEWAUTH], v_[NEWKEYAUTH],
                                                v_[NEWKEYAUTHPWD], message)) < 0)
          return echec(message, 0);
        r |= rr;
        if (encr && (rr = renouvelle_certificat(abonne, EBX_USAGE_ENCR, v_[NEWENCR], v_[NEWKEYENCR],
                                                v_[NEWKEYENCRPWD], message)) < 0)
          return echec(message, 0);
        r |= rr;
        // A token's signature certificate stays on the token.
        if (sign && !jeton_ &&
            (rr = renouvelle_certificat(abonne, EBX_USAGE_SIGN, v_[NEWSIGN], v_[NEWKEYSIGN], v_[NEWKEYSIGNPWD],
                                        message)) < 0)
          return echec(message, 0);
        r |= rr;
        if (r == 1) return ecrit(3, 0, TexteLocal("Msg_EBICS_HCA_HCS_OK_Err_Supp_Cert"), "");
        texte = "Msg_EBICS_HCA_HCS_OK";
        break;
      }
    }
    return ecrit(1, 0, TexteLocal(texte), order_id);
  }

  int num_proc_;
  bool jeton_;
  const std::string& sortie_;
  const std::string& entree_;
  std::vector<std::string>& v_;
  std::string fichier_;
  // The upload's last segment: announced by the library, its mark not
  // recorded, the order id it carries.
  bool engagee_ = false, marque_ratee_ = false;
  std::string order_id_;
};

int traite_evenements_presebx(int num_proc, int tac, bool jeton) {
  std::string entree, sortie;
  noms_tables_activite(tac, entree, sortie);
  int req = 0;
  const std::vector<std::string> cols = colonnes(jeton);
  if (ouvre_evenements_colonnes(MODULE, entree.c_str(), num_proc, cols, &req) != 0) return -1;
  int nb = 0;
  for (;;) {
    // No row is begun once a stop is asked.
    const int rc = suivant_evenement(req);
    if (rc == 2) return nb;
    if (rc != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Ftp_EntreePres"), sql_DerniereErreur());
      return -1;
    }
    int col = 0;
    if (lit_evenement(req, &col) != 0) {
      sql_LibereReq(req);
      return -1;
    }
    std::vector<std::string> v(NB_COLONNES);
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (sql_LitChaine(req, col + static_cast<int>(i), v[i]) != 0) {
        sql_LibereReq(req);
        return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
      }
    }
    const int r = Presentation(num_proc, jeton, sortie, entree, v).lance();
    if (r < 0) {
      sql_LibereReq(req);
      return -1;
    }
    if (r == 0) ++nb;
  }
}

}  // namespace

int entree_PRESEBX(int num_proc) { return traite_evenements_presebx(num_proc, TAC_PRESEBX, false); }
int entree_PRESEBXTS(int num_proc) { return traite_evenements_presebx(num_proc, TAC_PRESEBXTS, true); }
