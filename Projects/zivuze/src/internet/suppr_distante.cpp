#include "suppr_distante.h"

#include <algorithm>

#include "lignes.h"
#include "sql.h"

namespace {

constexpr const char* MODULE = "suppr_distante";
constexpr const char* TABLE = "SUPPR_DISTANTE";

int etape(const ServeurDistant& s) { return s.par_etape ? evt_afx_id() : 0; }

}  // namespace

int lit_suppr_distantes(const ServeurDistant& s, std::vector<SupprDistante>& lignes) {
  lignes.clear();
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, TABLE, &r) != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
  const char* colonnes[] = {"SDI_ID",     "SDI_SERVEUR", "SDI_UTIL",      "SDI_PORT",       "SDI_REPERT",
                            "SDI_NOM",    "SDI_TAILLE",  "SDI_EMPREINTE", "SDI_ETAT",       "SDI_TAILLEDIST",
                            "SDI_DATEDIST"};
  for (const char* c : colonnes)
    if (sql_ColSelect(r, 1, c) != 0) {
      sql_LibereReq(r);
      return echec_sql(MODULE, __LINE__, "Err_Sql_ColSelect");
    }
  // Empty texts are compared here, not in SQL: Oracle stores them as NULL.
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) != 0 ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "AFX_ID", etape(s)) != 0 ||
      sql_WhereInt(r, 1, SQL_OP_EGAL, "TAC_NUM", s.tac_num) != 0 || sql_Order(r, 1, "SDI_ID", 0) != 0) {
    sql_LibereReq(r);
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  }
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) return 0;
    SupprDistante l;
    std::string serveur, utilisateur, port;
    if (rc != 0 || sql_LitInt(r, 1, &l.id) != 0 || sql_LitChaine(r, 2, serveur) != 0 ||
        sql_LitChaine(r, 3, utilisateur) != 0 || sql_LitChaine(r, 4, port) != 0 ||
        sql_LitChaine(r, 5, l.repert) != 0 || sql_LitChaine(r, 6, l.nom) != 0 ||
        sql_LitChaine(r, 7, l.taille) != 0 || sql_LitChaine(r, 8, l.empreinte) != 0 ||
        sql_LitInt(r, 9, &l.etat) != 0 || sql_LitChaine(r, 10, l.taille_distante) != 0 ||
        sql_LitChaine(r, 11, l.date_distante) != 0) {
      if (rc == 0) sql_LibereReq(r);
      return echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
    }
    if (serveur == s.serveur && utilisateur == s.utilisateur && port == s.port) lignes.push_back(l);
  }
}

int ajoute_suppr_distante(const ServeurDistant& s, const SupprDistante& l, int* id) {
  int r = 0;
  if (sql_PrepaReq(SQL_INSERT, 0, 0, 0, TABLE, &r) != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
  if (sql_ValInt(r, "CLT_ID", evt_clt_id()) != 0 || sql_ValInt(r, "AFX_ID", etape(s)) != 0 ||
      sql_ValInt(r, "TAC_NUM", s.tac_num) != 0 || sql_ValChaine(r, "SDI_SERVEUR", s.serveur) != 0 ||
      sql_ValChaine(r, "SDI_UTIL", s.utilisateur) != 0 || sql_ValChaine(r, "SDI_PORT", s.port) != 0 ||
      sql_ValChaine(r, "SDI_REPERT", l.repert) != 0 || sql_ValChaine(r, "SDI_NOM", l.nom) != 0 ||
      sql_ValChaine(r, "SDI_TAILLE", l.taille) != 0 || sql_ValChaine(r, "SDI_EMPREINTE", l.empreinte) != 0 ||
      sql_ValInt(r, "SDI_ETAT", l.etat) != 0 || sql_ValChaine(r, "SDI_TAILLEDIST", l.taille_distante) != 0 ||
      sql_ValChaine(r, "SDI_DATEDIST", l.date_distante) != 0 || sql_ValDateCourante(r, "SDI_DATECREAT") != 0) {
    sql_LibereReq(r);
    return echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
  }
  if (sql_ExecPrepa(r) == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  if (id != nullptr) {
    const int64_t cle = sql_DerniereCleReq(r);
    if (cle <= 0) return echec_sql(MODULE, __LINE__, "Err_Sql_Insert");
    *id = static_cast<int>(cle);
  }
  return 0;
}

int efface_suppr_distante(int id) {
  if (debut_transaction() != 0) return -1;
  int r = 0;
  if (sql_PrepaReq(SQL_DELETE, 0, 0, 0, TABLE, &r) != 0) {
    annule_transaction();
    return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
  }
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "SDI_ID", id) != 0) {
    sql_LibereReq(r);
    annule_transaction();
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  }
  if (sql_ExecPrepa(r) == 1) {
    annule_transaction();
    return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  }
  if (valide_transaction() != 0 || valide_lot() != 0) {
    annule_transaction();
    return -1;
  }
  return 0;
}

int RegistreBoite::charge() {
  pris_.clear();
  effaces_.clear();
  return lit_suppr_distantes(serveur_, lignes_);
}

bool RegistreBoite::par_uidl() const {
  return std::any_of(lignes_.begin(), lignes_.end(), [](const SupprDistante& l) { return l.nom.rfind('U', 0) == 0; });
}

const SupprDistante* RegistreBoite::prend(const SupprDistante& l) {
  pris_.insert(l.id);
  return &l;
}

const SupprDistante* RegistreBoite::trouve(const std::string& id) {
  if (id.empty()) return nullptr;
  for (const SupprDistante& l : lignes_)
    if (l.nom == id && pris_.count(l.id) == 0) return prend(l);
  return nullptr;
}

const SupprDistante* RegistreBoite::par_empreinte(const std::string& md5) {
  for (const SupprDistante& l : lignes_) {
    if (pris_.count(l.id) != 0 || listes_.count(l.nom) != 0) continue;
    if (l.empreinte == md5 || (l.nom.rfind('M', 0) == 0 && l.nom.compare(1, std::string::npos, md5) == 0))
      return prend(l);
  }
  return nullptr;
}

const SupprDistante* RegistreBoite::reconnait(const std::string& id, const std::string& md5, bool* autres_octets) {
  *autres_octets = false;
  if (id.rfind('U', 0) == 0) {
    if (const SupprDistante* d = trouve(id); d != nullptr) {
      *autres_octets = d->etat == SUPPR_A_FAIRE && !d->empreinte.empty() && d->empreinte != md5;
      return d;
    }
  }
  return par_empreinte(md5);
}

int RegistreBoite::ajoute(const std::string& id, const std::string& md5, int64_t taille, bool a_supprimer,
                          int* cle) const {
  SupprDistante d;
  d.nom = id;
  d.taille = std::to_string(taille);
  d.empreinte = md5;
  d.etat = a_supprimer ? SUPPR_A_FAIRE : SUPPR_CONSERVE;
  return ajoute_suppr_distante(serveur_, d, cle);
}

int RegistreBoite::oublie_absents() const {
  for (const SupprDistante& l : lignes_)
    if (pris_.count(l.id) == 0 && listes_.count(l.nom) == 0 && efface_suppr_distante(l.id) != 0) return -1;
  return 0;
}

int RegistreBoite::oublie_effaces() const {
  for (const int cle : effaces_)
    if (efface_suppr_distante(cle) != 0) return -1;
  return 0;
}

int etat_suppr_distante(int id, int etat) {
  int r = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, TABLE, &r) != 0) return echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
  if (sql_ValInt(r, "SDI_ETAT", etat) != 0 || sql_WhereInt(r, 1, SQL_OP_EGAL, "SDI_ID", id) != 0) {
    sql_LibereReq(r);
    return echec_sql(MODULE, __LINE__, "Err_Sql_Where");
  }
  if (sql_ExecPrepa(r) == 1) return echec_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  return 0;
}
