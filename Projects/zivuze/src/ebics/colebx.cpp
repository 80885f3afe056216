// EBICS collectors (COLEBX, COLEBXTS for subscribers whose signature key is
// on a token): one input row is one order of the subscriber (PAR_DEST_ID)
// at the bank (PAR_EMET_ID): FDL download, HPB bank keys, HPD bank
// parameters or HEV versions. What comes back is stored and one result row
// written.
//
// S_NUMERR: the library's last error code, 560000 when it gives none,
// 74005 an order that reported success without a file. Log lines carry the
// module "colebx".
//
// A download's receipt tells the bank the data arrived: it no longer
// serves it. So the statement is stored and its row committed first, with
// the transaction whose receipt is due (E_QUITTANCE); the receipt goes
// after, and its mark is cleared once the bank has it, or once the bank says
// it no longer knows that transaction (091101). A receipt that did not
// reach the bank (the engine stopped, the line cut, any other refusal) is
// sent before the next download of the subscriber at that bank (its host,
// partner and user identifiers, whatever the URL of the row), which would
// otherwise get the stored statement again. One download of a subscriber
// at a bank runs at a time, across engines: a named lock of the database
// server, held from the receipts due to the receipt of the download.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "ebics_fct.h"
#include "fichier.h"
#include "http.h"
#include "lignes.h"
#include "macro.h"
#include "processus_bd.h"
#include "service.h"
#include "sql.h"
#include "stockage.h"
#include "travail.h"
#include "vavivov.h"
#include "zqEbicsLib.h"

namespace {

constexpr const char* MODULE = "colebx";
constexpr int NUMERR_DEFAUT = 560000;
constexpr int NUMERR_SANS_FICHIER = 74005;
constexpr int EN_ATTENTE = 1;  // a row left pending by a stop
constexpr std::size_t TAILLE_MACRO = 256;
// How long a download waits for that of another engine for the same
// subscriber before it leaves its row for a later pass (seconds).
constexpr int ATTENTE_ABONNE = 30;

enum Ordre { FDL = 3, HPB = 6, HPD = 7, HEV = 8 };

enum Col {
  EMET, DEST, TYPEORDER, URL, HOSTID, PARTNERID, USERID, FORMAT, COUNTRY, DATESTART, DATEEND, TRACE, TESTFDL,
  PROXY, ADRPROXY, PORTPROXY, LOGINPROXY, PWDPROXY, NB_COLONNES
};

const std::vector<std::string>& colonnes() {
  static const std::vector<std::string> c = {
      "PAR_EMET_ID", "PAR_DEST_ID", "E_TYPEORDER", "E_URL",       "E_HOSTID",      "E_PARTNERID",
      "E_USERID",    "E_FORMAT",    "E_COUNTRY",   "E_DATESTART", "E_DATEEND",     "E_TRACE",
      "E_TESTFDL",   "E_PROXY",     "E_ADRESSPROXY", "E_PORTPROXY", "E_LOGINPROXY", "E_PWDPROXY"};
  return c;
}

int nombre(const std::string& v) { return std::atoi(v.c_str()); }

// The bank's answer that it does not know a transaction (091101, in either
// return code): the only refusal after which a receipt is not sent again.
bool transaction_inconnue() {
  if (EBXGetLastError() != EBXE_EBICS_ERROR) return false;
  unsigned long b = 0, t = 0;
  EBXGetLastEBICSError(&b, &t, nullptr, 0);
  return b == 91101 || t == 91101;
}

// The database server's named lock of a subscriber at a bank, given back
// when it goes (or with the engine's session).
class VerrouAbonne {
 public:
  VerrouAbonne() = default;
  VerrouAbonne(const VerrouAbonne&) = delete;
  VerrouAbonne& operator=(const VerrouAbonne&) = delete;
  ~VerrouAbonne() {
    if (pris_ && !sql_SessionPerdue()) libere_verrou_service(MODULE, nom_);
  }
  // 0 held, 1 still held by another session at the end of the wait (or a
  // stop asked meanwhile), -1 failure.
  int prend(const std::string& host, const std::string& partner, const std::string& user) {
    nom_ = "ebics\t" + host + "\t" + partner + "\t" + user;
    for (int i = 0; i < ATTENTE_ABONNE && !arret_signale(); ++i) {
      const int r = prend_verrou_service(MODULE, nom_, 1);
      if (r != 1) {
        pris_ = r == 0;
        return r;
      }
    }
    return 1;
  }

 private:
  std::string nom_;
  bool pris_ = false;
};

bool ecrit_texte(const std::string& chemin, const std::string& texte) {
  std::ofstream f(chemin, std::ios::binary | std::ios::trunc);
  f << texte;
  return static_cast<bool>(f);
}

class Collecte {
 public:
  Collecte(int num_proc, bool jeton, const std::string& sortie, const std::string& entree,
           std::vector<std::string>& v)
      : num_proc_(num_proc), jeton_(jeton), sortie_(sortie), entree_(entree), v_(v) {
    fichier_ = fichier_travail_moteur("colebx", num_proc, "dat");
  }

  // 0 done, 1 left pending by a stop, -1 failure.
  int lance() {
    FIC_supprime(fichier_.c_str());
    const int r = collecte();
    if (r >= 0) FIC_supprime(fichier_.c_str());
    return r;
  }

 private:
  int abandon() {
    annule_transaction();
    return -1;
  }

  int ecrit(int fic_id, int s_result, int numerr, const std::string& libelle) {
    if (debut_transaction() != 0) return -1;
    int r = 0;
    if (prepa_sortie(sortie_.c_str(), num_proc_, fic_id, &r, s_result, numerr,
                     coupe(libelle, TAILLE_S_LIBELLE).c_str()) != 0)
      return abandon();
    return termine_sortie(MODULE, r, entree_.c_str());
  }

  int echec(const std::string& message, int code) {
    annule_transaction();
    return ecrit(0, 4, code != 0 ? code : NUMERR_DEFAUT,
                 message.empty() ? std::string(TexteLocal("Err_EBICS_LIB_RET")) : message);
  }

  // A failed order; stopped, nothing is kept and the row waits for the
  // next run.
  int echec_ordre(const std::string& message, int code) {
    if (arret_signale()) {
      annule_transaction();
      return EN_ATTENTE;
    }
    return echec(message, code);
  }

  // E_QUITTANCE of a row: the receipt due, or none. 0 or -1.
  int marque_quittance(int e_id, const std::string& transaction) {
    int r = 0;
    if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, entree_.c_str(), &r) != 0)
      return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaUpdate");
    if ((transaction.empty() ? sql_ValNull(r, "E_QUITTANCE") : sql_ValChaine(r, "E_QUITTANCE", transaction)) != 0 ||
        sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", e_id) != 0) {
      sql_LibereReq(r);
      return echec_sql(MODULE, __LINE__, "Err_Sql_Update");
    }
    if (sql_ExecPrepa(r) == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    return 0;
  }

  // Sends the receipt of a transaction whose statement is stored (E_ID
  // e_id). Taken, or refused by a bank that no longer knows that
  // transaction, the mark goes; any other refusal (the bank may still serve
  // the statement) or failure keeps it for the next download. 0 sent, 1 not
  // sent (the library's error state tells why), -1 database failure.
  int envoie_quittance(int e_id, const std::string& transaction) {
    char err[256] = {};
    const int rc = envoi_quittance_FDL(transaction.c_str(), err);
    if (rc != 0) {
      const bool inconnue = transaction_inconnue();
      log_erreur(MODULE, __LINE__,
                 formate_texte(TexteLocal(inconnue ? "Err_EBICS_QuittanceRefusee" : "Err_EBICS_QuittanceEnAttente"),
                               {transaction})
                     .c_str(),
                 texte_erreur_ebics("FDL").c_str());
      if (!inconnue) return 1;
    }
    if (debut_transaction() != 0) return -1;
    if (marque_quittance(e_id, "") != 0) {
      annule_transaction();
      return -1;
    }
    return valide_transaction() == 0 ? 0 : -1;
  }

  // The receipts still due to this subscriber at this bank (rows of the
  // same host, partner and user identifiers, whatever their URL; a token
  // row without identifiers has those of its subscriber's EBICS address),
  // every one of them, sent before a new download. 0 none left, 1 one could
  // not be sent, -1 database failure.
  int quittances_dues(const ConfigEbics& c) {
    int req = 0;
    if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, entree_.c_str(), &req) != 0)
      return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
    bool ok = true;
    for (const char* col : {"E_ID", "E_QUITTANCE", "PAR_DEST_ID", "E_HOSTID", "E_PARTNERID", "E_USERID"})
      ok = ok && sql_ColSelect(req, 1, col) == 0;
    ok = ok && sql_WhereChaine(req, 1, SQL_OP_SUP, "E_QUITTANCE", "") == 0 &&
         sql_WhereChaine(req, 1, SQL_OP_EGAL, "E_HOSTID", c.host_id) == 0 && sql_Order(req, 1, "E_ID", 0) == 0;
    if (!ok) {
      sql_LibereReq(req);
      return echec_sql(MODULE, __LINE__, "Err_Sql_Condition");
    }
    struct Due {
      int e_id = 0, abonne = 0;
      std::string transaction, host, partner, user;
    };
    std::vector<Due> lues;
    for (;;) {
      const int rc = sql_ExecPrepa(req);
      if (rc == 2) break;
      Due d;
      if (rc != 0 || sql_LitInt(req, 1, &d.e_id) != 0 || sql_LitChaine(req, 2, d.transaction) != 0 ||
          sql_LitInt(req, 3, &d.abonne) != 0 || sql_LitChaine(req, 4, d.host) != 0 ||
          sql_LitChaine(req, 5, d.partner) != 0 || sql_LitChaine(req, 6, d.user) != 0) {
        sql_LibereReq(req);
        return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
      }
      lues.push_back(std::move(d));
    }
    for (Due& d : lues) {
      // The server's comparison may ignore letter case and trailing blanks;
      // the bank's does not.
      if (d.host != c.host_id) continue;
      if (jeton_ && d.partner.empty() && d.user.empty() &&
          identifiants_ebics(d.abonne, d.host, d.partner, d.user) != 0)
        continue;
      if (d.partner != c.partner_id || d.user != c.user_id) continue;
      if (const int r = envoie_quittance(d.e_id, d.transaction); r != 0) return r;
    }
    return 0;
  }

  int collecte() {
    const int ordre = nombre(v_[TYPEORDER]);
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
    const int banque = nombre(v_[EMET]), abonne = nombre(v_[DEST]);
    std::string message;
    if (ordre != FDL && ordre != HPB && ordre != HPD && ordre != HEV)
      return echec(formate_texte(TexteLocal("Err_EBICS_OrdreInconnu"), {v_[TYPEORDER]}), 0);
    if (lit_certificats_client(abonne, jeton_, c, message) != 0) return echec(message, 0);
    // A token row may leave the subscriber's identifiers to its EBICS
    // address at that bank.
    if (jeton_ && c.partner_id.empty() && c.user_id.empty() &&
        identifiants_ebics(abonne, c.host_id, c.partner_id, c.user_id) != 0)
      return echec(formate_texte(TexteLocal("Err_EBICS_EbicsID"), {c.host_id}), 0);
    if (ordre == FDL || ordre == HPD) {
      if (lit_cles_banque(banque, c.banque_auth, c.banque_encr, message) != 0) return echec(message, 0);
    } else if (ordre == HPB) {
      c.banque_auth = rep_ebics(num_proc_) + "/BANK_AUTH.pem";
      c.banque_encr = rep_ebics(num_proc_) + "/BANK_ENCR.pem";
    }
    int code = 0;
    if (configure_ebics(num_proc_, jeton_, c, message, &code) != 0) return echec(message, code);

    char err[256] = {};
    bool sans_donnees = false;
    std::string version;
    switch (ordre) {
      case FDL: {
        std::string debut = v_[DATESTART], fin = v_[DATEEND];
        // A date whose macro fails ends the row: left pending, it would
        // fail again at every pass.
        for (std::string* d : {&debut, &fin})
          if (execute_macros(evt_clt_id(), *d, TAILLE_MACRO) < 0)
            return echec(formate_texte(TexteLocal("Err_EBICS_MacroDate"), {*d}), 0);
        if (debut.empty() != fin.empty()) return echec(TexteLocal("Err_EBICS_PlageDate"), 0);
        if (v_[FORMAT].empty()) return echec(TexteLocal("Err_EBICS_FormatOblig"), 0);
        // Another engine's download for this subscriber under way: this
        // one would get the same statement before its receipt.
        if (const int v = verrou_.prend(c.host_id, c.partner_id, c.user_id); v != 0) {
          if (v < 0) return abandon();
          log_erreur(MODULE, __LINE__,
                     formate_texte(TexteLocal("Err_EBICS_AbonneOccupe"), {c.host_id, c.partner_id, c.user_id}).c_str(),
                     "");
          return EN_ATTENTE;
        }
        // A receipt that cannot reach the bank now: the bank would serve
        // again what is stored already.
        if (const int q = quittances_dues(c); q != 0)
          return q < 0 ? abandon() : echec_ordre(texte_erreur_ebics("FDL"), EBXGetLastError());
        char transaction[64] = {};
        if (envoi_FDL_sans_quittance(fichier_.c_str(), v_[FORMAT].c_str(), v_[COUNTRY].c_str(), debut.c_str(),
                                     fin.c_str(), nombre(v_[TESTFDL]), transaction, sizeof transaction, err) != 0) {
          const int e = EBXGetLastError();
          unsigned long b = 0, t = 0;
          if (e == EBXE_EBICS_ERROR) EBXGetLastEBICSError(&b, &t, nullptr, 0);
          // 090005: the bank has nothing to download.
          if (e == EBXE_EBICS_ERROR && ((b == 90005 && (t == 0 || t == 90005)) || (b == 0 && t == 90005)))
            sans_donnees = true;
          else
            return echec_ordre(texte_erreur_ebics("FDL"), e);
        }
        transaction_ = transaction;
        break;
      }
      case HPB: {
        if (envoi_HPB(err) != 0) return echec_ordre(texte_erreur_ebics("HPB"), EBXGetLastError());
        std::string texte = "HPB OK \n";
        bool enregistre = true;
        // Keys that differ from the hashes the bank gave by another channel
        // are not recorded.
        for (const auto& [f, nom, param] : {std::tuple{c.banque_auth, "Auth", "HASHAUTH"},
                                            std::tuple{c.banque_encr, "Encr", "HASHENCR"}}) {
          const std::string h = empreinte_cle_ebics(f);
          std::string attendu;
          if (valeur_ebics_partenaire(banque, param, attendu) != 0) return abandon();
          std::string a;
          for (const char ch : attendu)
            if (std::isxdigit(static_cast<unsigned char>(ch))) a += static_cast<char>(std::toupper(ch));
          log_erreur(MODULE, __LINE__, (std::string("HPB ") + nom + " hash").c_str(), h.c_str());
          if (!a.empty() && a != h)
            return echec(formate_texte(TexteLocal("Err_EBICS_HashBanque"), {nom, h}), 0);
        }
        for (const auto& [f, format, nom] : {std::tuple{c.banque_auth, EBX_FORMAT_BANQUE_AUTH, "Auth"},
                                             std::tuple{c.banque_encr, EBX_FORMAT_BANQUE_ENCR, "Encr"}}) {
          std::string id, m;
          if (enregistre_cle_banque(banque, f, format, id, m) == 0) {
            texte += std::string("Insert Bank ") + nom + " ok (" + id + ")\n";
          } else {
            texte += m + "\n";
            enregistre = false;
          }
        }
        // Keys not recorded end the row with what went wrong; a row left
        // pending would be run again at every pass.
        if (!enregistre) return echec(coupe(texte, TAILLE_S_LIBELLE), 0);
        ecrit_texte(fichier_, texte);
        break;
      }
      case HPD:
        if (envoi_HPD(fichier_.c_str(), err) != 0)
          return echec_ordre(texte_erreur_ebics("HPD"), EBXGetLastError());
        break;
      case HEV: {
        char v[12] = {};
        if (envoi_HEV(v, err) != 0) return echec_ordre(texte_erreur_ebics("HEV"), EBXGetLastError());
        version = v;
        ecrit_texte(fichier_, "HEV OK\nVersion : " + version);
        break;
      }
    }

    if (debut_transaction() != 0) return -1;
    int fic_id = 0;
    if (std::filesystem::exists(fichier_)) {
      std::string m;
      if (stocke_fichier(fichier_.c_str(), evt_clt_id(), &fic_id, m) != 0 || fic_id == 0) {
        if (!m.empty()) log_erreur(MODULE, __LINE__, m.c_str(), fichier_.c_str());
        return abandon();
      }
    }
    int s_result = 1, numerr = 0;
    std::string texte;
    if (fic_id != 0 || sans_donnees) {
      switch (ordre) {
        case FDL:
          if (sans_donnees) {
            s_result = 2;
            texte = TexteLocal("Err_EBICS_NoFile");
          } else {
            texte = TexteLocal("Msg_EBICS_FDL_OK");
          }
          break;
        case HPB: texte = TexteLocal("Msg_EBICS_HPB_OK"); break;
        case HPD: texte = TexteLocal("Msg_EBICS_HPD_OK"); break;
        default: texte = formate_texte(TexteLocal("Msg_EBICS_HEV_OK"), {version}); break;
      }
    } else if (err[1] == '1' || err[1] == '3') {
      s_result = 3;
      texte = formate_texte(TexteLocal("Err_EBICS_ProtocoleEbics"), {""});
    } else {
      s_result = 4;
      numerr = NUMERR_SANS_FICHIER;
      texte = err;
    }
    int r = 0;
    if (prepa_sortie(sortie_.c_str(), num_proc_, fic_id, &r, s_result, numerr,
                     coupe(texte, TAILLE_S_LIBELLE).c_str()) != 0)
      return abandon();
    if (transaction_.empty() || fic_id == 0) return termine_sortie(MODULE, r, entree_.c_str());
    // The statement, its row and the receipt due, committed before the
    // receipt tells the bank it arrived.
    if (ecrit_sortie(MODULE, r, entree_.c_str()) != 0 || marque_quittance(evt_e_id(), transaction_) != 0)
      return abandon();
    if (valide_transaction() != 0 || valide_lot() != 0) return -1;
    // The row is done whatever becomes of its receipt (a mark left is sent
    // again, and refused by a bank that had it).
    envoie_quittance(evt_e_id(), transaction_);
    return 0;
  }

  int num_proc_;
  bool jeton_;
  const std::string& sortie_;
  const std::string& entree_;
  std::vector<std::string>& v_;
  std::string fichier_;
  std::string transaction_;  // the download whose receipt is due
  VerrouAbonne verrou_;      // held until the row and its receipt are done
};

int traite_evenements_colebx(int num_proc, int tac, bool jeton) {
  std::string entree, sortie;
  noms_tables_activite(tac, entree, sortie);
  return collecte_evenements(MODULE, "Err_Ftp_EntreeCol", entree.c_str(), num_proc, colonnes(),
                             [&](std::vector<std::string>& v) {
                               return Collecte(num_proc, jeton, sortie, entree, v).lance();
                             });
}

}  // namespace

int entree_COLEBX(int num_proc) { return traite_evenements_colebx(num_proc, TAC_COLEBX, false); }
int entree_COLEBXTS(int num_proc) { return traite_evenements_colebx(num_proc, TAC_COLEBXTS, true); }
