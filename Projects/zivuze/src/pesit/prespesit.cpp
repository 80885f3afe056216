// PeSIT sender (PRESPESIT): sends the stored file of each pending row to the
// partner's PeSIT server through the line client library, one session per
// row; PRESHELIOSPESIT runs the same code with volume pacing
// (presheliospesit.cpp).
#include "prespesit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "bibliotheque.h"
#include "config.h"
#include "envoi_ligne.h"
#include "fichier.h"
#include "horodate.h"
#include "lignes.h"
#include "macro.h"
#include "service.h"
#include "session_ligne.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "prespesit";
constexpr int BASE = 80000;
// The server's answer to a restart of a transfer it completed.
constexpr int32_t DIAGNOSTIC_DEJA_TRANSFERE = 250;
using ligne::FIN_ACQUITTEE;
using ligne::FIN_ENVOYEE;

const std::vector<std::string>& colonnes_envoi(bool volume) {
  static const auto avec = [](bool v) {
    std::vector<std::string> c = ligne::COLONNES_PRESPESIT;
    // What a sending recorded before the file left, and before its end.
    c.emplace_back("E_PI13");
    c.emplace_back("E_PI12");
    c.emplace_back("E_ENVOI");
    if (v)
      for (const char* x : {"E_VOLUMEID", "E_VOLUMEMAX", "E_VOLUMEDELAI"}) c.emplace_back(x);
    return c;
  };
  static const std::vector<std::string> sans = avec(false), volume_ = avec(true);
  return volume ? volume_ : sans;
}

class Emission {
 public:
  Emission(const ligne::Famille& f, const ligne::Parametres& p, int num_proc, int e_id)
      : f_(f), p_(p), num_proc_(num_proc), e_id_(e_id), fichier_(ligne::fichier_travail("prespes", num_proc, "emi")),
        fin_{MODULE, f.entree} {}

  int lance() {
    const int r = emission();
    FIC_supprime(fichier_.c_str());
    return r;
  }

 private:
  int emission() {
    // An identifier on the row and no result: an earlier run sent the file
    // under it and stopped before it knew the outcome; marked engaged, the
    // whole file had left and the server may hold it. With a result, the
    // row was replayed: the user asks for the file to go again.
    const auto ancien = static_cast<uint32_t>(ligne::nombre(p_["E_PI13"]));
    const bool engage = envoi_engage(ligne::nombre(p_["E_ENVOI"]));
    bool a_reprendre = false;
    if (ancien != 0) {
      const int rejouee = ligne::resultat_ecrit(MODULE, f_.sortie, e_id_);
      if (rejouee < 0) return -1;
      a_reprendre = rejouee == 0;
    }
    std::string message;
    if (extrait_fichier(evt_clt_id(), evt_fic_id(), fichier_.c_str(), 'E', &taille_, message) < 0) {
      annule_transaction();
      return -1;
    }
    if (!message.empty()) {
      const std::string avant = a_reprendre ? issue_inconnue(ancien) + " ; " : "";
      return ligne::ecrit_erreur(MODULE, f_, num_proc_, BASE + 2, avant + message + " :" + fichier_, a_reprendre);
    }
    // The library gives the work file's date as the file's (PI 51): the one
    // the file had when stored, the same at every resend, so that the
    // partner knows a restart of it from another file.
    int64_t date = 0;
    const int datee = date_fichier_stocke(evt_clt_id(), evt_fic_id(), &date);
    if (datee < 0) return -1;
    if (datee == 0) {
      const timespec t[2] = {{static_cast<time_t>(date), 0}, {static_cast<time_t>(date), 0}};
      utimensat(AT_FDCWD, fichier_.c_str(), t, 0);
    }

    const std::string& volume = p_["E_VOLUMEID"];
    if (!volume.empty()) {
      const int64_t deja = volume_emis(f_, volume, ligne::nombre(p_["E_VOLUMEDELAI"]));
      if (deja >= 0 && deja + taille_ >= ligne::nombre(p_["E_VOLUMEMAX"]))
        return differe_emission(f_, e_id_, volume, taille_, ligne::nombre(p_["E_VOLUMEMAX"]),
                                ligne::nombre(p_["E_VOLUMEDELAI"]));
    }

    ligne::Session s(MODULE, f_, p_, num_proc_);
    if (a_reprendre) return reprise(s, ancien, p_["E_PI12"], engage);
    const int o = s.ouvre();
    if (o < 0) return -1;
    if (o > 0) return echec(s);

    uint32_t id = 0;
    if (int r = ligne::nouvel_identifiant(MODULE, s, f_.entree, e_id_, ancien, &id); r != 0)
      return r < 0 ? -1 : echec(s);
    // Recorded before anything of the file leaves, with the name as it goes
    // (its macros are not expanded again).
    const std::string& nom = p_["E_NOMFICCOM"];
    if (ligne::retient_envoi(MODULE, f_.entree, e_id_, static_cast<int32_t>(id), nom, true) != 0) return -1;
    int rc = envoie(s, nom);
    const int32_t fin = ligne::fin_envoi();
    s.ferme();
    if (fin_.ratee) return -1;
    // The server acknowledged TRANS.END: the closing that failed after it
    // does not undo the file it took.
    if (rc != 0 && fin == FIN_ACQUITTEE) return succes(TexteLocal("Msg_FicEmis"), false);
    // TRANS.END left and no answer of the server says what became of the
    // file (the link cut, an answer that cannot be read): asked again at
    // once under its identifier rather than reported as failed; by the
    // next run when the engine stops.
    if (rc != 0 && fin == FIN_ENVOYEE && !fin_repondue(rc)) return arret_signale() ? 0 : reprise(s, id, nom, true);
    // The server answered the TRANS.END itself: that is the outcome.
    if (rc != 0 && fin == FIN_ENVOYEE) return ligne::ecrit_erreur(MODULE, f_, num_proc_, s.numerr(), s.message());
    if (rc != 0) return echec(s);
    return succes(TexteLocal("Msg_FicEmis"), true);
  }

  // The restart of the sending made under id with the name nom, in a new
  // session s (not open); engage: that sending's whole file had left (its
  // TRANS.END may have reached the server).
  int reprise(ligne::Session& s, uint32_t id, const std::string& nom, bool engage) {
    // Whatever fails from here, the file may be at the partner's already:
    // the row gets no result (a replay would send the file again) and waits
    // to be asked for again under id at a later run.
    const auto incertain = [&](const ligne::Session& x) {
      const int a = attend_issue(f_, e_id_, "Msg_Pst_IssueEnAttente");
      if (a < 0) return -1;
      // Still not known days later: said, never sent again blindly.
      if (a == 1)
        return ligne::ecrit_erreur(MODULE, f_, num_proc_, x.numerr(),
                                   formate_texte(TexteLocal("Msg_Pst_EnvoiSansReponse"),
                                                 {std::to_string(id), std::to_string(HEURES_ISSUE_INCONNUE)}) +
                                       " ; " + x.message(),
                                   true);
      const std::string texte = issue_inconnue(id) + " ; " + x.message();
      log_erreur(MODULE, __LINE__, TexteLocal("Msg_Pst_EnAttente"), texte.c_str());
      return 0;
    };
    if (const int o = s.ouvre(); o != 0) return o < 0 ? -1 : incertain(s);
    uint32_t retenu = 0;
    if (ligne::prepare_envoi(s, id, 1, &retenu) != 0) return incertain(s);
    // Once the whole file had left, a server that would take the restart
    // up from its start cannot say it lacks the file: nothing of it goes.
    ligne::DebutEnvoi debut;
    debut.engage = engage;
    if (engage && ligne::prepare_debut_envoi(s, debut) != 0) return incertain(s);
    int rc = envoie(s, nom);
    int32_t diagnostic = 0, fin = 0;
    infos(&diagnostic, nullptr, &fin);
    s.ferme();
    if (fin_.ratee) return -1;
    const std::string ident = std::to_string(id);
    if (debut.reprise_au_debut)
      return ligne::ecrit_erreur(MODULE, f_, num_proc_, ligne::ISSUE_INCONNUE,
                                 formate_texte(TexteLocal("Msg_Pst_RepriseAuDebut"), {ident}), true);
    // Taken whole, or resumed at the point the server gave.
    if (rc == 0 || fin == FIN_ACQUITTEE) return succes(TexteLocal("Msg_FicEmis"), rc == 0);
    if (diagnostic == DIAGNOSTIC_DEJA_TRANSFERE)
      return succes(formate_texte(TexteLocal("Msg_Pst_DejaRecu"), {ident}), false);
    if (diagnostic == 0) return incertain(s);
    // The server refused the restart: it cannot say whether it has the
    // file. Once the whole file had left it may, and the file is not sent
    // again: the row says so, and its alert follows.
    if (engage)
      return ligne::ecrit_erreur(MODULE, f_, num_proc_, ligne::ISSUE_INCONNUE,
                                 formate_texte(TexteLocal("Msg_Pst_NonRenvoye"), {ident}) + " ; " + s.message(), true);
    // Before that the server cannot hold it: sent again as a new transfer.
    const int o = s.ouvre();
    if (o < 0) return -1;
    if (o > 0) return incertain(s);
    if (ligne::prepare_envoi(s, id, 0, &retenu) != 0) return incertain(s);
    if (retenu != id && ligne::retient_envoi(MODULE, f_.entree, e_id_, static_cast<int32_t>(retenu), nom, true) != 0)
      return -1;
    rc = envoie(s, nom);
    const int32_t fin_renvoi = ligne::fin_envoi();
    s.ferme();
    if (fin_.ratee) return -1;
    if (rc != 0 && fin_renvoi == FIN_ENVOYEE && !fin_repondue(rc)) return incertain(s);
    if (rc != 0 && fin_renvoi != FIN_ACQUITTEE) return echec(s);
    return succes(TexteLocal("Msg_FicEmis"), rc == 0);
  }

  // What begins the text of a failure after a sending under id whose
  // outcome is not known.
  static std::string issue_inconnue(uint32_t id) {
    return formate_texte(TexteLocal("Msg_Pst_IssueInconnue"), {std::to_string(id)});
  }

  // The server answered TRANS.END itself: an ABORT, a refusal, or other
  // counts than those sent.
  static bool fin_repondue(int rc) { return ligne::fin_refusee(rc) || ligne::comptes_differents(rc); }

  void infos(int32_t* diagnostic, int32_t* point, int32_t* fin = nullptr) const {
    std::string erreur;
    if (auto* f = reinterpret_cast<ZQET5_infos_envoi_t>(LIB_fonction("ZQET5", "infos_envoi", erreur)))
      f(nullptr, diagnostic, point, fin);
  }

  // The library's sending, which marks the row before its TRANS.END: 0 or
  // its code (the session's error set).
  int envoie(ligne::Session& s, const std::string& nom) {
    if (ligne::prepare_fin_envoi(s, fin_) != 0) return -1;
    auto* f = reinterpret_cast<ZQET5_envoie_fichier_t>(s.fonction("envoie_fichier"));
    if (f == nullptr) return -1;
    s.libelle()[0] = '\0';
    nombre_ = 0;
    const int rc = f(fichier_.c_str(), ligne::nombre(p_["E_PRIO"]), ligne::nombre(p_["E_FORFICDIS"]),
                     ligne::nombre(p_["E_CODDONDIS"]), p_["E_PI3BIS"].c_str(), p_["E_PI4BIS"].c_str(), "",
                     nom.c_str(), ligne::nombre(p_["E_CODDON"]), ligne::nombre(p_["E_FORART"]) * 128,
                     ligne::nombre(p_["E_MODCPR"]), ligne::nombre(p_["E_LGART"]), "", "", "", 0, 0, 0, 0, "", &nombre_,
                     p_["E_PI99"].c_str(), s.libelle());
    if (rc != 0) s.echec_code(rc);
    return rc;
  }

  // A failure while the engine stops says nothing of the partner (the
  // line's waits give up then): the row stays pending with what it
  // recorded, as a killed run leaves it, and the next run goes on from
  // there.
  int echec(const ligne::Session& s) {
    if (arret_signale()) return 0;
    return ligne::ecrit_erreur(MODULE, f_, num_proc_, s.numerr(), s.message());
  }

  // The row of a file the server has: S_NBART when this run counted the
  // records sent; the volume columns with a volume identifier.
  int succes(const std::string& libelle, bool avec_nombre, int resultat = 1, int numerr = 0) {
    const std::string& volume = p_["E_VOLUMEID"];
    return ligne::ecrit_resultat(MODULE, f_, num_proc_, evt_fic_id(), resultat, numerr, libelle, [&](int r) {
      if (avec_nombre && sql_ValChaine(r, "S_NBART", std::to_string(static_cast<int32_t>(nombre_))) != 0) return -1;
      if (volume.empty()) return 0;
      return sql_ValChaine(r, "S_VOLUMEID", coupe(volume, 50)) != 0 ||
                     sql_ValInt(r, "S_TAILLE", static_cast<int>(taille_)) != 0
                 ? -1
                 : 0;
    });
  }

  const ligne::Famille& f_;
  const ligne::Parametres& p_;
  int num_proc_;
  int e_id_;
  std::string fichier_;
  int64_t taille_ = 0;
  uint32_t nombre_ = 0;
  ligne::FinEnvoi fin_;
};

}  // namespace

namespace {

// The row's E_DATECREAT moved DELAI_ISSUE_INCONNUE seconds on; with
// depuis, E_DATEPI13 set to now when it has none. In the transaction under
// way; 0 or -1 (logged).
int decale(const ligne::Famille& f, int e_id, bool depuis) {
  const std::string date = TPS_horodate_decale(DELAI_ISSUE_INCONNUE);
  int req = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, f.entree.c_str(), &req) != 0 ||
      sql_ValDate(req, "E_DATECREAT", date.c_str()) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "E_ID", e_id) != 0 ||
      sql_ExecPrepa(req) != 0 ||
      (depuis && (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, f.entree.c_str(), &req) != 0 ||
                  sql_ValDateCourante(req, "E_DATEPI13") != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "E_ID", e_id) != 0 ||
                  sql_WhereNull(req, 1, "E_DATEPI13") != 0 || sql_ExecPrepa(req) != 0))) {
    echec_sql(MODULE, __LINE__, "Err_Sql_Update");
    sql_LibereReq(req);
    return -1;
  }
  return 0;
}

}  // namespace

int differe_ligne(const ligne::Famille& f, int e_id) {
  if (debut_transaction() != 0) return -1;
  if (decale(f, e_id, false) != 0) {
    annule_transaction();
    return -1;
  }
  return valide_transaction() != 0 ? -1 : 0;
}

int attend_issue(const ligne::Famille& f, int e_id, const char* note) {
  // A partner that has not answered for so long may be gone for good: the
  // row is not left pending for ever.
  const std::string limite = TPS_horodate_decale(-int64_t{HEURES_ISSUE_INCONNUE} * 3600);
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, f.entree.c_str(), &req) != 0 || sql_ColSelect(req, 1, "E_ID") != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "E_ID", e_id) != 0 ||
      sql_WhereDate(req, 1, SQL_OP_INF, "E_DATEPI13", limite.c_str()) != 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
    sql_LibereReq(req);
    return -1;
  }
  const int rc = sql_ExecPrepa(req);
  if (rc == 0) {
    sql_LibereReq(req);
    return 1;
  }
  if (rc != 2) {
    echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
    return -1;
  }
  if (debut_transaction() != 0) return -1;
  if (decale(f, e_id, true) != 0 || (note != nullptr && note_suivi(MODULE, note) != 0)) {
    annule_transaction();
    return -1;
  }
  return valide_transaction() != 0 ? -1 : 0;
}

int lecture_prespesit(int num_proc, int tac_num, bool volume) {
  const ligne::Famille f(tac_num, BASE, false, false, true);
  const std::vector<std::string>& colonnes = colonnes_envoi(volume);
  const std::string debut = TPS_horodate();
  int req = 0;
  if (ouvre_evenements_colonnes(MODULE, f.entree.c_str(), num_proc, colonnes, &req) != 0) return -1;
  // A deferred row (volume, or an outcome to ask for again) waits for its
  // new creation date.
  if (sql_WhereDate(req, 1, SQL_OP_INF_EGAL, "E_DATECREAT", debut.c_str()) != 0) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_Where"), sql_DerniereErreur());
    sql_LibereReq(req);
    return -1;
  }
  int nb = 0;
  for (;;) {
    // No row is begun once a stop is asked.
    const int rc = suivant_evenement(req);
    if (rc == 2) return nb;
    if (rc != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Pst_EntreePres"), sql_DerniereErreur());
      return -1;
    }
    int col = 0;
    if (lit_evenement(req, &col) != 0) {
      sql_LibereReq(req);
      return -1;
    }
    std::vector<std::string> v;
    if (ligne::lit_parametres(MODULE, req, col, colonnes, v) != 0) return -1;
    ligne::Parametres p(colonnes, std::move(v));
    // Macros of the texts sent to the partner, for the row's customer.
    const struct {
      const char* colonne;
      std::size_t taille;
    } macros[] = {{"E_NOMFICCOM", 15}, {"E_PI3BIS", 25}, {"E_PI4BIS", 25}, {"E_PI99", 255}};
    for (const auto& m : macros) {
      if (execute_macros(evt_clt_id(), p.modifiable(m.colonne), m.taille) < 0) {
        sql_LibereReq(req);
        return -1;
      }
    }
    if (Emission(f, p, num_proc, evt_e_id()).lance() < 0) {
      sql_LibereReq(req);
      return -1;
    }
    ++nb;
  }
}

int entree_PRESPESIT(int num_proc) { return lecture_prespesit(num_proc, TAC_PRESPESIT, false); }
