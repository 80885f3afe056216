// PeSIT sender PRESHELIOSPESIT: PRESPESIT with volume pacing.
#include <string>

#include "activite.h"
#include "activites.h"
#include "horodate.h"
#include "lignes.h"
#include "prespesit.h"
#include "session_ligne.h"
#include "sql.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "presheliospesit";
constexpr int PRECISION_S = 10;

}  // namespace

int64_t volume_emis(const ligne::Famille& f, const std::string& volume, int secondes) {
  const std::string depuis = TPS_horodate_decale(-static_cast<int64_t>(secondes));
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, f.sortie.c_str(), &req) != 0 || sql_ColSelect(req, 1, "S_TAILLE") != 0 ||
      sql_WhereChaine(req, 1, SQL_OP_EGAL, "S_VOLUMEID", volume) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "S_RESULT", 1) != 0 ||
      sql_WhereDate(req, 1, SQL_OP_SUP, "S_DATECREAT", depuis.c_str()) != 0) {
    echec_sql(MODULE, __LINE__, "Err_Sql_PrepaReq");
    sql_LibereReq(req);
    return -1;
  }
  int64_t total = 0;
  for (;;) {
    const int rc = sql_ExecPrepa(req);
    if (rc == 2) return total;
    int taille = 0;
    if (rc != 0 || sql_LitInt(req, 1, &taille) != 0) {
      echec_sql(MODULE, __LINE__, "Err_Sql_Lecture");
      sql_LibereReq(req);
      return -1;
    }
    total += taille;
  }
}

std::string date_emission_volume(const ligne::Famille& f, const std::string& volume, int64_t taille,
                                 int64_t maximum, int secondes) {
  int64_t bas = 0, haut = secondes;
  while (haut - bas > PRECISION_S) {
    const int64_t milieu = (bas + haut) / 2;
    const int64_t reste = volume_emis(f, volume, static_cast<int>(secondes - milieu));
    if (reste >= 0 && reste + taille < maximum)
      haut = milieu;
    else
      bas = milieu;
  }
  return TPS_horodate_decale(haut);
}

int differe_emission(const ligne::Famille& f, int e_id, const std::string& volume, int64_t taille,
                     int64_t maximum, int secondes) {
  const std::string date = date_emission_volume(f, volume, taille, maximum, secondes);
  if (debut_transaction() != 0) return -1;
  auto echec = [](int ligne, const char* cle, int req) {
    echec_sql(MODULE, ligne, cle);
    sql_LibereReq(req);
    annule_transaction();
    return -1;
  };
  int req = 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, f.entree.c_str(), &req) != 0 ||
      sql_ValDate(req, "E_DATECREAT", date.c_str()) != 0 || sql_WhereInt(req, 1, SQL_OP_EGAL, "E_ID", e_id) != 0 ||
      sql_ExecPrepa(req) != 0)
    return echec(__LINE__, "Err_Sql_Update", req);

  // The tracking entry says why the file waits, once.
  if (note_suivi(MODULE, "Msg_Pst_EmissionDifferee") != 0) {
    annule_transaction();
    return -1;
  }
  return valide_transaction() != 0 ? -1 : 0;
}

int note_suivi(const char* module, const char* cle) {
  const std::string note = " (" + std::string(TexteLocal(cle)) + ")";
  auto echec = [module](int ligne, const char* cle_erreur, int req) {
    echec_sql(module, ligne, cle_erreur);
    sql_LibereReq(req);
    return -1;
  };
  int req = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, "ETAT_NUM", &req) != 0 || sql_ColSelect(req, 1, "ETN_LIBEL") != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "ETN_NUMERO", evt_numero()) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "ETN_TYPNUM", 1) != 0)
    return echec(__LINE__, "Err_Sql_PrepaReq", req);
  const int lu = sql_ExecPrepa(req);
  if (lu == 1) return echec(__LINE__, "Err_Sql_Lecture", req);
  if (lu == 2) return 0;
  std::string libelle;
  const bool ok = sql_LitChaine(req, 1, libelle) == 0;
  sql_LibereReq(req);
  if (!ok) return echec(__LINE__, "Err_Sql_Lecture", 0);
  const bool notee = libelle.size() > note.size() && libelle.compare(libelle.size() - note.size(), note.size(), note) == 0;
  if (sql_PrepaReq(SQL_UPDATE, 0, 0, 0, "ETAT_NUM", &req) != 0 || sql_ValInt(req, "ETN_ETAT", 3) != 0 ||
      (!notee && sql_ValChaine(req, "ETN_LIBEL", coupe(libelle + note, 255)) != 0) ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "CLT_ID", evt_clt_id()) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "ETN_NUMERO", evt_numero()) != 0 ||
      sql_WhereInt(req, 1, SQL_OP_EGAL, "ETN_TYPNUM", 1) != 0 || sql_ExecPrepa(req) != 0)
    return echec(__LINE__, "Err_Sql_Update", req);
  return 0;
}

int entree_PRESHELIOSPESIT(int num_proc) { return lecture_prespesit(num_proc, TAC_PRESHELIOSPESIT, true); }
