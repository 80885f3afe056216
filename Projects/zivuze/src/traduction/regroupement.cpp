#include "regroupement.h"

#include <algorithm>
#include <vector>

#include "activites.h"
#include "config.h"
#include "horodate.h"
#include "lignes.h"
#include "sql.h"
#include "stockage.h"
#include "vavivov.h"

namespace {

struct Groupe {
  int afx_id = 0, for_id = 0, par_emet_id = 0, par_dest_id = 0, e_test = 0;
  std::string date;
  int timeout = 0, nombre = 0, nb_max = 0;
};

}  // namespace

int limite_groupe(int nb_max) { return std::clamp(nb_max, 1, NB_MAX_LIGNES_GROUPE); }

int entree_regroupement(const char* module, int tac_num, const char* cle_entree, int num_proc,
                        TraiteGroupe traite) {
  std::string entree, sortie;
  noms_tables_activite(tac_num, entree, sortie);
  int r = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, 0, entree.c_str(), &r)) return echec_sql(module, __LINE__, "Err_Sql_PrepaReq");
  auto echec = [&](int ligne, const char* cle) {
    echec_sql(module, ligne, cle);
    sql_LibereReq(r);
    return -1;
  };
  const char* cles[] = {"AFX_ID", "FOR_ID", "PAR_EMET_ID", "PAR_DEST_ID", "E_TEST"};
  for (const char* c : cles)
    if (sql_ColSelect(r, 1, c)) return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_ColMinMax(r, 1, "E_DATECREAT", SQL_MIN) || sql_ColMinMax(r, 1, "E_TIMEOUT", SQL_MIN) ||
      sql_ColCount(r) || sql_ColMinMax(r, 1, "E_NB_MAX", SQL_MIN))
    return echec(__LINE__, "Err_Sql_ColSelect");
  if (sql_WhereInt(r, 1, SQL_OP_EGAL, "E_ETATTRAIT", 0) || sql_WhereInt(r, 1, SQL_OP_EGAL, "E_NUMPROC", num_proc))
    return echec(__LINE__, "Err_Sql_Where");
  for (const char* c : cles)
    if (sql_GroupBy(r, 1, c, 0)) return echec(__LINE__, "Err_Sql_GroupBy");

  // The groups are read first: handling one runs statements of its own.
  std::vector<Groupe> groupes;
  for (;;) {
    const int rc = sql_ExecPrepa(r);
    if (rc == 2) break;
    if (rc != 0) {
      log_erreur(module, __LINE__, TexteLocal(cle_entree), sql_DerniereErreur());
      return -1;
    }
    Groupe g;
    if (sql_LitInt(r, 1, &g.afx_id) || sql_LitInt(r, 2, &g.for_id) || sql_LitInt(r, 3, &g.par_emet_id) ||
        sql_LitInt(r, 4, &g.par_dest_id) || sql_LitInt(r, 5, &g.e_test) || sql_LitDate(r, 6, g.date) ||
        sql_LitInt(r, 7, &g.timeout) || sql_LitInt(r, 8, &g.nombre) || sql_LitInt(r, 9, &g.nb_max))
      return echec(__LINE__, "Err_Sql_Lecture");
    groupes.push_back(g);
  }

  int nb = 0;
  for (const Groupe& g : groupes) {
    const int limite = limite_groupe(g.nb_max);
    const bool du = g.nombre >= limite || g.date.empty() || delai_ecoule(g.date.c_str(), g.timeout) == 1;
    if (!du) continue;
    int reste = g.nombre;
    do {
      if (traite(g.afx_id, g.for_id, g.par_emet_id, g.par_dest_id, g.e_test, limite, num_proc) != 0) return -1;
      ++nb;
      reste -= limite;
    } while (reste >= limite);
  }
  return nb;
}

int termine_groupe(const char* module, const std::string& entree, const std::string& sortie, int num_proc,
                   const std::vector<int>& ids, const std::string& fichier, int numerr_stockage, int code,
                   std::string libelle) {
  int fic_id = 0;
  if (code == 0) {
    std::string message;
    if (stocke_fichier(fichier.c_str(), evt_clt_id(), &fic_id, message) != 0) return -1;
    if (fic_id == 0) {
      code = numerr_stockage;
      libelle = message + " : " + fichier;
    }
  }
  if (code == 0) libelle = formate_texte(TexteLocal("Msg_Trt_Regroupe"), {std::to_string(ids.size())});
  int req = 0;
  if (prepa_sortie(sortie.c_str(), num_proc, code == 0 ? fic_id : 0, &req, code == 0 ? 1 : 4, code,
                   libelle.c_str()) != 0) {
    sql_LibereReq(req);
    return -1;
  }
  if (code == 0 && sql_ValChaine(req, "S_NBRE_MSG", std::to_string(ids.size()))) {
    echec_sql(module, __LINE__, "Err_Sql_Insert");
    sql_LibereReq(req);
    return -1;
  }
  if (sql_ExecPrepa(req) == 1) return echec_sql(module, __LINE__, "Err_Sql_ExecReq");
  const int s_id = static_cast<int>(sql_DerniereCleReq(req));
  if (s_id <= 0) return echec_sql(module, __LINE__, "Err_Sql_ExecReq");
  for (int id : ids)
    if (evenement_traite_sortie(entree.c_str(), id, s_id) != 0) return -1;
  return valide_transaction();
}
