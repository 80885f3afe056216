// PeSIT sender (PRESPESIT): sends the stored file of each pending row to the
// partner's PeSIT server through the line client library, one session per
// row; PRESHELIOSPESIT runs the same code with volume pacing
// (presheliospesit.cpp).
#include "prespesit.h"

#include <string>
#include <vector>

#include "activite.h"
#include "activites.h"
#include "bibliotheque.h"
#include "config.h"
#include "fichier.h"
#include "horodate.h"
#include "lignes.h"
#include "macro.h"
#include "session_ligne.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "prespesit";
constexpr int BASE = 80000;
// A file sent again after a sending whose outcome was not known, to a
// server that could not say whether it had it (warning row).
constexpr int RENVOI_INCERTAIN = BASE + 3;
// The server's answer to a restart of a transfer it completed.
constexpr int32_t DIAGNOSTIC_DEJA_TRANSFERE = 250;
// Sending tables whose rows hold the identifiers they went under.
constexpr const char* TABLES_ENVOI[] = {"E_PRESPESIT", "E_PRESHELIOSPESIT", "E_PRESET5"};
// A server answers a restart under an identifier with a file it took under
// it for so long at most (60 days), and identifiers come back after 65 days
// at the soonest.
constexpr int64_t JOURS_IDENTIFIANT = 61;

const std::vector<std::string>& colonnes_envoi(bool volume) {
  static const auto avec = [](bool v) {
    std::vector<std::string> c = ligne::COLONNES_PRESPESIT;
    // What a sending recorded before the file left.
    c.emplace_back("E_PI13");
    c.emplace_back("E_PI12");
    if (v)
      for (const char* x : {"E_VOLUMEID", "E_VOLUMEMAX", "E_VOLUMEDELAI"}) c.emplace_back(x);
    return c;
  };
  static const std::vector<std::string> sans = avec(false), volume_ = avec(true);
  return volume ? volume_ : sans;
}

// Another sending row (not the row e_id of entree) went under that
// identifier lately: a restart under it could be answered with that row's
// file (sendings one after the other within ten seconds get the same
// time-based identifier). 1, 0, or -1 (logged).
int identifiant_deja_pris(const std::string& entree, int e_id, uint32_t id) {
  const std::string depuis = TPS_horodate_decale(-JOURS_IDENTIFIANT * 86400);
  for (const char* table : TABLES_ENVOI) {
    int req = 0;
    if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, table, &req) != 0 || sql_ColSelect(req, 1, "E_ID") != 0 ||
        sql_WhereInt(req, 1, SQL_OP_EGAL, "E_PI13", static_cast<int>(id)) != 0 ||
        sql_WhereDate(req, 1, SQL_OP_SUP_EGAL, "E_DATECREAT", depuis.c_str()) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
      sql_LibereReq(req);
      return -1;
    }
    for (;;) {
      const int rc = sql_ExecPrepa(req);
      if (rc == 2) break;
      int e = 0;
      if (rc != 0 || sql_LitInt(req, 1, &e) != 0) {
        echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
        sql_LibereReq(req);
        return -1;
      }
      if (e != e_id || entree != table) {
        sql_LibereReq(req);
        return 1;
      }
    }
  }
  return 0;
}

class Emission {
 public:
  Emission(const ligne::Famille& f, const ligne::Parametres& p, int num_proc, int e_id)
      : f_(f), p_(p), num_proc_(num_proc), e_id_(e_id), fichier_(ligne::fichier_travail("prespes", num_proc, "emi")) {}

  int lance() {
    const int r = emission();
    FIC_supprime(fichier_.c_str());
    return r;
  }

 private:
  int emission() {
    std::string message;
    if (extrait_fichier(evt_clt_id(), evt_fic_id(), fichier_.c_str(), 'E', &taille_, message) < 0) {
      annule_transaction();
      return -1;
    }
    if (!message.empty()) return ligne::ecrit_erreur(MODULE, f_, num_proc_, BASE + 2, message + " :" + fichier_);

    const std::string& volume = p_["E_VOLUMEID"];
    if (!volume.empty()) {
      const int64_t deja = volume_emis(f_, volume, ligne::nombre(p_["E_VOLUMEDELAI"]));
      if (deja >= 0 && deja + taille_ >= ligne::nombre(p_["E_VOLUMEMAX"]))
        return differe_emission(f_, e_id_, volume, taille_, ligne::nombre(p_["E_VOLUMEMAX"]),
                                ligne::nombre(p_["E_VOLUMEDELAI"]));
    }

    ligne::Session s(MODULE, f_, p_, num_proc_);
    const int o = s.ouvre();
    if (o < 0) return -1;
    if (o > 0) return ligne::ecrit_erreur(MODULE, f_, num_proc_, s.numerr(), s.message());
    // An identifier on the row: an earlier run sent the file under it and
    // its outcome is not known.
    const auto ancien = static_cast<uint32_t>(ligne::nombre(p_["E_PI13"]));
    if (ancien != 0) return reprise(s, ancien, p_["E_PI12"]);

    uint32_t id = 0;
    if (int r = nouvel_identifiant(s, &id); r != 0) return r < 0 ? -1 : echec(s);
    // Recorded before anything of the file leaves, with the name as it goes
    // (its macros are not expanded again).
    const std::string& nom = p_["E_NOMFICCOM"];
    if (retient(id, nom) != 0) return -1;
    int rc = envoie(s, nom);
    if (rc != 0 && issue_inconnue(rc)) {
      // Cut once the file may have arrived: asked again at once under its
      // identifier rather than reported as failed.
      s.ferme();
      return reprise(s, id, nom, true);
    }
    s.ferme();
    if (rc != 0) return echec(s);
    return succes(TexteLocal("Msg_FicEmis"), true);
  }

  // The restart of the sending made under id with the name nom, in the
  // open session s, or in a new one (rouvre: s is closed).
  int reprise(ligne::Session& s, uint32_t id, const std::string& nom, bool rouvre = false) {
    if (rouvre) {
      const int o = s.ouvre();
      if (o < 0) return -1;
      if (o > 0) return ligne::ecrit_erreur(MODULE, f_, num_proc_, s.numerr(), s.message());
    }
    uint32_t retenu = 0;
    if (prepare(s, id, 1, &retenu) != 0) return echec(s);
    int rc = envoie(s, nom);
    int32_t diagnostic = 0, point = -1;
    infos(&diagnostic, &point);
    s.ferme();
    const std::string ident = std::to_string(id);
    if (rc == 0 && point > 0) return succes(TexteLocal("Msg_FicEmis"), true);
    if (rc == 0) return succes(formate_texte(TexteLocal("Msg_Pst_Renvoye"), {ident}), true, 3, RENVOI_INCERTAIN);
    if (diagnostic == DIAGNOSTIC_DEJA_TRANSFERE)
      return succes(formate_texte(TexteLocal("Msg_Pst_DejaRecu"), {ident}), false);
    if (diagnostic == 0) return echec(s);
    // The server refused the restart: it cannot say whether it has the
    // file. Sent again as a new transfer, and said so.
    const int o = s.ouvre();
    if (o < 0) return -1;
    if (o > 0) return ligne::ecrit_erreur(MODULE, f_, num_proc_, s.numerr(), s.message());
    if (prepare(s, id, 0, &retenu) != 0) return echec(s);
    if (retenu != id && retient(retenu, nom) != 0) return -1;
    rc = envoie(s, nom);
    s.ferme();
    if (rc != 0) return echec(s);
    return succes(formate_texte(TexteLocal("Msg_Pst_Renvoye"), {std::to_string(retenu)}), true, 3, RENVOI_INCERTAIN);
  }

  // A link failure once TRANS.END left: the server may have taken the file.
  bool issue_inconnue(int rc) const {
    int32_t diagnostic = 0, point = -1, fin = 0;
    infos(&diagnostic, &point, &fin);
    return fin != 0 && (rc / 100 == 27 || rc / 100 == 28);
  }

  // A new identifier that no other sending row went under lately. 0, 1 (the
  // session's error set) or -1.
  int nouvel_identifiant(ligne::Session& s, uint32_t* id) {
    uint32_t essai = 0;
    for (int n = 0; n < 64; ++n) {
      if (prepare(s, essai, 0, id) != 0) return 1;
      const int pris = identifiant_deja_pris(f_.entree, e_id_, *id);
      if (pris <= 0) return pris;
      essai = *id >= 0xFFFFFF ? 1 : *id + 1;
    }
    return 0;
  }

  int prepare(ligne::Session& s, uint32_t id, int reprise, uint32_t* retenu) {
    auto* f = reinterpret_cast<ZQET5_prepare_envoi_t>(s.fonction("prepare_envoi"));
    if (f == nullptr) return 1;
    s.libelle()[0] = '\0';
    if (int rc = f(id, reprise, retenu, s.libelle()); rc != 0) {
      s.echec_code(rc);
      return 1;
    }
    return 0;
  }

  void infos(int32_t* diagnostic, int32_t* point, int32_t* fin = nullptr) const {
    std::string erreur;
    if (auto* f = reinterpret_cast<ZQET5_infos_envoi_t>(LIB_fonction("ZQET5", "infos_envoi", erreur)))
      f(nullptr, diagnostic, point, fin);
  }

  // The identifier and the name on the input row, committed. 0 or -1.
  int retient(uint32_t id, const std::string& nom) {
    if (debut_transaction() != 0) return -1;
    int req = 0;
    if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, f_.entree.c_str(), &req) != 0 ||
        sql_ValInt(req, "E_PI13", static_cast<int>(id)) != 0 || sql_ValChaine(req, "E_PI12", nom) != 0 ||
        sql_WhereInt(req, 1, SQL_OP_EGAL, "E_ID", e_id_) != 0 || sql_ExecPrepa(req) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_Update");
      sql_LibereReq(req);
      annule_transaction();
      return -1;
    }
    return valide_transaction() != 0 ? -1 : 0;
  }

  // The library's sending: 0 or its code (the session's error set).
  int envoie(ligne::Session& s, const std::string& nom) {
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

  int echec(const ligne::Session& s) { return ligne::ecrit_erreur(MODULE, f_, num_proc_, s.numerr(), s.message()); }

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
};

}  // namespace

int lecture_prespesit(int num_proc, int tac_num, bool volume) {
  const ligne::Famille f(tac_num, BASE, false, false);
  const std::vector<std::string>& colonnes = colonnes_envoi(volume);
  const std::string debut = TPS_horodate();
  int req = 0;
  if (ouvre_evenements_colonnes(MODULE, f.entree.c_str(), num_proc, colonnes, &req) != 0) return -1;
  // A deferred row waits for its new creation date.
  if (volume && sql_WhereDate(req, 1, SQL_OP_INF_EGAL, "E_DATECREAT", debut.c_str()) != 0) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_Where"), sql_DerniereErreur());
    sql_LibereReq(req);
    return -1;
  }
  int nb = 0;
  for (;;) {
    const int rc = sql_ExecPrepa(req);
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

int identifiant_envoi_pris(const std::string& entree, int e_id, uint32_t id) {
  return identifiant_deja_pris(entree, e_id, id);
}
