// PRESP7: sender of stored files as X.400 messages, plain or TEDECO. Events
// wait in groups per flux step until the group is large or old enough; one
// P7 session serves a step, which ends with the collection of the mailbox
// and the matching of the answers to earlier sendings.
//
// A row records (E_ENVOI, committed) that its submission begins, just
// before the spooler is asked to submit: from there the store may deliver
// it. A row found so marked without its outcome (the engine died before it
// recorded the store's answer) is not sent again: it ends in error 59008
// saying that the message, or the TEDECO file under the batch number
// recorded with the mark (E_IDLOT), may have been delivered. The commit of
// the outcome clears the mark, or turns it into the record that the
// message may have been delivered (no backup step sends it then); either
// way a replay of the row sends it.
//
// A TEDECO file records on its row, before each part after the first, the
// parts the store took (E_SEGSOUMIS, committed with the next part's mark).
// A stop asked while a part is submitted lets its answer come, then leaves
// the row pending with the parts taken: the next run sends the rest once,
// from the next part, under the same batch number.
#include <cstdlib>
#include <string>
#include <vector>

#include "activite.h"
#include "config.h"
#include "fichier.h"
#include "horodate.h"
#include "lignes.h"
#include "macro.h"
#include "p7_activites.h"
#include "p7_session.h"
#include "service.h"
#include "sql.h"
#include "stockage.h"
#include "spool_echange.h"
#include "tedeco.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "presp7";
constexpr int NB_LIGNE = 31;

enum {
  BAL = NB_LIGNE, MOTPASSE, NOMEXESPOOL, TEDX400, ADRESSE, PRIORITE, IMPORTANCE, MODEBIN, OBJET, REFERENCE,
  ACCRECEP, AVISREM, CODAPPLI, TYPDON, FORMATDON, LGENREG, TYPCOMP, SSTYPDON, TYPACC, REFAPP, ENVOI, IDLOT,
  SEGSOUMIS, NB_COLONNES
};


std::vector<std::string> colonnes() {
  std::vector<std::string> c = colonnes_ligne_p7();
  for (const char* x : {"E_BAL", "E_MOTPASSE", "E_NOMEXESPOOL", "E_TEDX400", "E_ADRESSE", "E_PRIORITE",
                        "E_IMPORTANCE", "E_MODEBIN", "E_OBJET", "E_REFERENCE", "E_ACCRECEP", "E_AVISREM",
                        "E_CODAPPLI", "E_TYPDON", "E_FORMATDON", "E_LGENREG", "E_TYPCOMP", "E_SSTYPDON", "E_TYPACC",
                        "E_REFAPP", "E_ENVOI", "E_IDLOT", "E_SEGSOUMIS"})
    c.push_back(x);
  return c;
}

// Macros of an event value, kept within `taille` - 1 characters. 0 or -1.
int developpe(std::string& texte, size_t taille) {
  texte = coupe(texte, taille - 1);
  return remplace_macros(evt_clt_id(), texte, taille, 0);
}

class Etape {
 public:
  Etape(int num_proc, int afx_id) : num_proc_(num_proc), afx_id_(afx_id) {
    noms_tables_activite(TAC_PRESP7, entree_, sortie_);
  }
  ~Etape() {
    ferme_session();
    FIC_supprime(msg_.c_str());
    FIC_supprime(ini_.c_str());
  }

  // The number of events processed, or -1.
  int lance() {
    int req = 0;
    if (ouvre_evenements(entree_.c_str(), num_proc_, afx_id_, &req) != 0) return -1;
    for (const std::string& c : colonnes())
      if (sql_ColSelect(req, 1, c.c_str()) != 0) {
        sql_LibereReq(req);
        return echec_sql(MODULE, __LINE__, "Err_Sql_ColSelect");
      }
    int nb = 0;
    for (;;) {
      // No row is begun once a stop is asked.
      const int rc = suivant_evenement(req);
      if (rc == 2) break;
      if (rc != 0) {
        log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_EntreePres"), sql_DerniereErreur());
        return -1;
      }
      int col = 0;
      std::vector<std::string> v(NB_COLONNES);
      bool ko = lit_evenement(req, &col) != 0;
      for (int i = 0; i < NB_COLONNES && !ko; ++i) ko = sql_LitChaine(req, col + i, v[i]) != 0;
      if (ko) {
        sql_LibereReq(req);
        return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
      }
      const int n = evenement(v);
      if (n < 0) {
        if (transaction_en_cours()) annule_transaction();
        sql_LibereReq(req);
        return -1;
      }
      if (n == 0) ++nb;
    }
    if (ouverte_) {
      // A stopping engine leaves the mailbox to its next run.
      if (!arret_signale()) ip_p7_recoit(evt_clt_id(), num_proc_, bal_session_, "1");
      ferme_session();
      if (p7_rapports(num_proc_, bal_session_, sortie_) != 0 ||
          p7_notifications(num_proc_, bal_session_, sortie_) != 0 ||
          ted_accuses(num_proc_, bal_session_, sortie_) != 0)
        return -1;
    }
    return nb;
  }

 private:
  void ferme_session() {
    if (ouverte_) ip_p7_deconnecte();
    ouverte_ = false;
  }

  // Before part `partie` of a TEDECO file: its batch number (committed
  // with the counter that gave it, in the transaction that took it) and the
  // parts before it, which the store took, recorded on the row with the
  // mark of this part's attempt, in one commit. 0: the part leaves next. 1:
  // a stop is asked, the mark is not set and the row stays pending with
  // the rest to send. -1 (nothing left).
  int engage_tedeco(const std::string& lot, int partie) {
    if (!transaction_en_cours() && debut_transaction() != 0) return -1;
    const bool laisse = partie > 1 && arret_signale();
    auto echec = [&](int ligne, const char* cle) {
      echec_sql(MODULE, ligne, cle);
      annule_transaction();
      return -1;
    };
    int r = -1;
    if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, entree_.c_str(), &r)) return echec(__LINE__, "Err_Sql_PrepaUpdate");
    if (sql_ValChaine(r, "E_IDLOT", lot) || sql_ValInt(r, "E_SEGSOUMIS", partie - 1) ||
        sql_ValInt(r, "E_ENVOI", laisse ? 0 : ENVOI_ENGAGE) || sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", evt_e_id())) {
      sql_LibereReq(r);
      return echec(__LINE__, "Err_Sql_Update");
    }
    if (sql_ExecPrepa(r) == 1) return echec(__LINE__, "Err_Sql_ExecReq");
    // Committed at once, also within an open batch of rows.
    if (valide_transaction() != 0 || valide_lot() != 0) return -1;
    return laisse ? 1 : 0;
  }

  // One event: sent or failed, its output row written and committed (0),
  // or a TEDECO file left pending by a stop between two parts (1). No
  // transaction is open on entry. 0, 1 or -1.
  int evenement(std::vector<std::string>& v) {
    envoi_ = EnvoiTedeco{};
    objet_.clear();
    reference_.clear();
    lot_interrompu_ = v[TEDX400] == "X" ? std::string() : v[IDLOT];
    if (envoi_engage(std::atoi(v[ENVOI].c_str()))) {
      // Its submission began in a run that died before recording the
      // outcome: the store may have delivered it.
      const std::string detail =
          "e_id=" + std::to_string(evt_e_id()) +
          (lot_interrompu_.empty() ? "" : " lot=" + lot_interrompu_ + " parties_prises=" + v[SEGSOUMIS]);
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_EnvoiInterrompu"), detail.c_str());
      envoi_.idlot = lot_interrompu_;
      return sortie(P7_ERR_INTERROMPU, std::string(TexteLocal("Err_P7_EnvoiInterrompu")) + " ; " + texte_interrompu(),
                    v, true);
    }
    if (FIC_inexistant(v[NOMEXESPOOL].c_str())) {
      ferme_session();
      return sortie(59006, formate_texte(TexteLocal("Err_P7_OsispoolInvalide"), {v[NOMEXESPOOL]}), v);
    }
    if (!ouverte_) {
      spool_fixe_parametres(parametres_ligne_p7(v));
      if (ecrit_ini_p7(ini_) != 0)
        return sortie(59001, formate_texte(TexteLocal("Err_P7_CreationIni"), {ini_}), v);
      const int rc = ip_p7_connecte(num_proc_, v[BAL], v[MOTPASSE], v[NOMEXESPOOL], ini_);
      if (rc < 0) return -1;
      if (rc > 0) {
        ip_p7_deconnecte();
        return sortie(59100 + rc, TexteLocal("Err_P7_Connexion"), v);
      }
      ouverte_ = true;
      bal_session_ = v[BAL];
    }
    if (v[TEDX400] == "X") {
      int64_t taille = 0;
      std::string message;
      if (extrait_fichier(evt_clt_id(), evt_fic_id(), msg_.c_str(), 'E', &taille, message) != 0) return -1;
      if (!message.empty()) return sortie(59002, message + " : " + msg_, v);
      objet_ = v[OBJET];
      reference_ = v[REFERENCE];
      if (developpe(objet_, 129) != 0 || developpe(reference_, 65) != 0)
        return sortie(59007, TexteLocal("Err_P7_Macro"), v);
      if (marque_envoi_engage(MODULE, entree_.c_str()) != 0) return -1;
      const int rc = ip_p7_emet_message(msg_, v[ADRESSE], v[PRIORITE], v[IMPORTANCE], v[MODEBIN], objet_,
                                        reference_, v[ACCRECEP], v[AVISREM], &envoi_.idmts);
      if (rc != 0) {
        ferme_session();
        const bool inconnue = p7_issue_inconnue(rc);
        return sortie(59200 + (rc > 0 ? rc : 0),
                      inconnue ? texte_emission_coupee(rc, TexteLocal("Msg_P7_X400Interrompu"))
                               : std::string(TexteLocal("Err_P7_Emission")),
                      v, inconnue);
      }
      return sortie(0, TexteLocal("Msg_P7_X400Emis"), v);
    }
    ParametresTedeco p{v[TYPDON],   v[FORMATDON], v[LGENREG],  v[TYPCOMP],  v[SSTYPDON], v[TYPACC],  v[CODAPPLI],
                       v[REFAPP],   v[PRIORITE],  v[IMPORTANCE], v[MODEBIN], v[ACCRECEP], v[AVISREM]};
    if (developpe(p.refapp, 17) != 0 || developpe(p.sstypdon, 4) != 0 || developpe(p.codappli, 4) != 0)
      return sortie(59007, TexteLocal("Err_P7_Macro"), v);
    std::string erreur;
    // Parts taken by the store in a run that a stop ended between two
    // parts: the rest goes under their batch number.
    envoi_.soumises = std::atoi(v[SEGSOUMIS].c_str());
    if (envoi_.soumises > 0) envoi_.idlot = v[IDLOT];
    if (envoi_.soumises < 0 || (envoi_.soumises > 0 && envoi_.idlot.empty())) envoi_.soumises = 0;
    // A new batch number is taken in this transaction.
    if (debut_transaction() != 0) return -1;
    const int rc = ted_emet(evt_clt_id(), evt_fic_id(), num_proc_, v[ADRESSE], p, envoi_, erreur,
                            [this](const std::string& lot, int partie) { return engage_tedeco(lot, partie); });
    if (rc < 0) return -1;
    if (envoi_.suspendu) return 1;
    if (rc > 0) {
      ferme_session();
      // Cut while its parts left: what left may reach the partner.
      const bool inconnue = p7_issue_inconnue(rc) && !envoi_.idlot.empty();
      if (inconnue)
        erreur = texte_emission_coupee(rc, formate_texte(TexteLocal("Msg_P7_TedecoInterrompu"), {envoi_.idlot}));
      return sortie(59200 + rc, erreur, v, inconnue);
    }
    // Notifications and reports of the last part are matched by its
    // headers and MTS identifier.
    const int nb = std::stoi("0" + envoi_.nbseg);
    objet_ = ted_objet(p.typdon, p.sstypdon, p.formatdon, p.lgenreg, envoi_.taille, p.typcomp, nb, nb, envoi_.idlot);
    reference_ = ted_reference(nb, p.typacc, p.typdon, p.codappli, p.refapp, envoi_.idlot);
    return sortie(0, TexteLocal(v[TEDX400] == "T" ? "Msg_P7_TedecoEmis" : "Msg_P7_X400Emis"), v);
  }

  // The parts taken, forgotten with the row's outcome: a replay sends the
  // whole file again. 0 or -1.
  int oublie_parties() {
    int r = -1;
    if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, entree_.c_str(), &r))
      return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaUpdate");
    if (sql_ValInt(r, "E_SEGSOUMIS", 0) || sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ID", evt_e_id())) {
      sql_LibereReq(r);
      return echec_sql(MODULE, __LINE__, "Err_Sql_Update");
    }
    if (sql_ExecPrepa(r) == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    return 0;
  }

  // What an attempt cut in an earlier run may have done.
  std::string texte_interrompu() const {
    return lot_interrompu_.empty() ? std::string(TexteLocal("Msg_P7_X400Interrompu"))
                                   : formate_texte(TexteLocal("Msg_P7_TedecoInterrompu"), {lot_interrompu_});
  }

  // The event's output row (success when code is 0), the event marked and
  // its mark of a submission begun cleared (inconnue: set to say it may
  // have been delivered), committed (in the transaction left open before
  // the submission, if any). 0 or -1.
  int sortie(int code, const std::string& texte, const std::vector<std::string>& v, bool inconnue = false) {
    if (!transaction_en_cours() && debut_transaction() != 0) return -1;
    if (efface_envoi_engage(MODULE, entree_.c_str(), inconnue) != 0 ||
        (v[TEDX400] != "X" && oublie_parties() != 0)) {
      annule_transaction();
      return -1;
    }
    int r = -1;
    if (prepa_sortie(sortie_.c_str(), num_proc_, code == 0 ? evt_fic_id() : 0, &r, code == 0 ? 1 : 4, code,
                     texte.c_str()) != 0) {
      annule_transaction();
      return -1;
    }
    bool ko = false;
    if (code == 0) {
      ko = sql_ValChaine(r, "S_OBJET", coupe(objet_, 128)) || sql_ValChaine(r, "S_REFERENCE", coupe(reference_, 64)) ||
           sql_ValChaine(r, "S_IDMTS", coupe(envoi_.idmts, 255)) ||
           sql_ValChaine(r, "S_ADRESSE", coupe(v[ADRESSE], 255));
      if (!ko && v[TEDX400] == "T")
        ko = sql_ValChaine(r, "S_IDLOT", envoi_.idlot) || sql_ValChaine(r, "S_TAILFIC", envoi_.taille) ||
             sql_ValChaine(r, "S_NBSEG", envoi_.nbseg);
    } else if (!envoi_.idlot.empty()) {
      // The batch number a failed sending took, which its parts may carry
      // to that address: the partner's acknowledgement names both.
      ko = sql_ValChaine(r, "S_IDLOT", envoi_.idlot) || sql_ValChaine(r, "S_ADRESSE", coupe(v[ADRESSE], 255));
    }
    if (ko) {
      sql_LibereReq(r);
      annule_transaction();
      return echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
    }
    return termine_sortie(MODULE, r, entree_.c_str());
  }

  int num_proc_;
  int afx_id_;
  std::string entree_, sortie_;
  std::string msg_ = fichier_travail_p7("presp7", num_proc_, "msg");
  std::string ini_ = fichier_travail_p7("presp7", num_proc_, "ini");
  bool ouverte_ = false;
  std::string bal_session_;
  EnvoiTedeco envoi_;
  std::string objet_, reference_;
  std::string lot_interrompu_;  // batch number of an attempt cut earlier (TEDECO)
};

struct Groupe {
  int afx_id = 0;
  std::string date;
  int timeout = 0, nb = 0, nb_max = 0;
  int entames = 0;  // largest E_SEGSOUMIS: a file whose first parts left
};

}  // namespace

int presp7_traite(int afx_id, int num_proc) { return Etape(num_proc, afx_id).lance(); }

int entree_PRESP7(int num_proc) {
  std::string entree, sortie;
  noms_tables_activite(TAC_PRESP7, entree, sortie);
  int r = -1;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, entree.c_str(), &r)) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
  if (sql_ColSelect(r, 1, "AFX_ID") || sql_ColMinMax(r, 1, "E_DATECREAT", SQL_MIN) ||
      sql_ColMinMax(r, 1, "E_TIMEOUT", SQL_MIN) || sql_ColCount(r) || sql_ColMinMax(r, 1, "E_NB_MAX", SQL_MIN) ||
      sql_ColMinMax(r, 1, "E_SEGSOUMIS", SQL_MAX) || sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ETATTRAIT", 0) || sql_WhereInt(r, 1, SQL_OP_EGAL, "E_NUMPROC", num_proc) ||
      sql_GroupBy(r, 1, "AFX_ID", 0)) {
    sql_LibereReq(r);
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  }
  std::vector<Groupe> groupes;
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) break;
    Groupe g;
    if (rc != 0 || sql_LitInt(r, 1, &g.afx_id) || sql_LitDate(r, 2, g.date) || sql_LitInt(r, 3, &g.timeout) ||
        sql_LitInt(r, 4, &g.nb) || sql_LitInt(r, 5, &g.nb_max) || sql_LitInt(r, 6, &g.entames)) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_P7_EntreePres"), sql_DerniereErreur());
      if (rc == 0) sql_LibereReq(r);
      return -1;
    }
    groupes.push_back(g);
  }
  int total = 0;
  for (const Groupe& g : groupes) {
    // By whole days: the oldest day plus E_TIMEOUT days reached.
    const std::string jour = g.date.size() >= 8 ? g.date.substr(0, 8) + "000000" : g.date;
    // A file whose first parts the partner holds does not wait: its parts
    // wait there for the rest a few days only.
    if (g.nb < g.nb_max && g.entames <= 0 && !delai_ecoule(jour.c_str(), int64_t{g.timeout} * 86400)) continue;
    const int n = presp7_traite(g.afx_id, num_proc);
    if (n < 0) return -1;
    total += n;
  }
  return total;
}
