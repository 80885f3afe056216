// Pass over the rows of the line channels and their result rows.
#include "ligne_telecom.h"

#include "activite.h"
#include "activites.h"
#include "config.h"
#include "lignes.h"
#include "sql.h"
#include "vavivov.h"

int ecrit_resultat_telecom(const char* module, const std::string& sortie, const std::string& entree,
                           int num_proc, int fic_id, int s_result, int numerr, const std::string& libelle,
                           const ColonnesSortie& plus, bool marque) {
  // A caller that stored a file for the row has its transaction open.
  if (!transaction_en_cours() && debut_transaction() != 0) return -1;
  int r = 0;
  if (prepa_sortie(sortie.c_str(), num_proc, fic_id, &r, s_result, numerr,
                   coupe(libelle, TAILLE_S_LIBELLE).c_str()) != 0) {
    annule_transaction();
    return -1;
  }
  for (const auto& [colonne, valeur] : plus) {
    if (sql_ValChaine(r, colonne.c_str(), valeur) != 0) {
      echec_sql(module, __LINE__, "Err_Sql_Insert");
      sql_LibereReq(r);
      annule_transaction();
      return -1;
    }
  }
  return marque ? termine_sortie(module, r, entree.c_str()) : termine_sortie_seule(module, r);
}

int passe_telecom(const char* module, int tac, int num_proc, const std::vector<std::string>& colonnes, bool collecteur,
                  const char* cle_lecture,
                  const std::function<int(const std::string&, const std::string&, std::vector<std::string>&)>& traite) {
  std::string entree, sortie;
  noms_tables_activite(tac, entree, sortie);
  int req = 0;
  if (ouvre_evenements_colonnes(module, entree.c_str(), num_proc, colonnes, &req) != 0) return -1;
  std::vector<std::string> precedent;
  int clt_prec = -1, afx_prec = -1;
  bool repete = false;
  int nb = 0;
  for (;;) {
    const int rc = sql_ExecPrepa(req);
    if (rc == 2) return nb;
    if (rc != 0) {
      log_erreur(module, __LINE__, TexteLocal(cle_lecture), sql_DerniereErreur());
      sql_LibereReq(req);
      return -1;
    }
    int col = 0;
    if (lit_evenement(req, &col) != 0) {
      sql_LibereReq(req);
      return -1;
    }
    std::vector<std::string> v(colonnes.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (sql_LitChaine(req, col + static_cast<int>(i), v[i]) != 0) {
        sql_LibereReq(req);
        return echec_sql(module, __LINE__, "Err_Sql_Lecture");
      }
    }
    // The same request of the same customer and step again: the row before
    // it did the work.
    if (!collecteur || v != precedent || evt_clt_id() != clt_prec || evt_afx_id() != afx_prec) repete = false;
    precedent = v;
    clt_prec = evt_clt_id();
    afx_prec = evt_afx_id();
    if (repete) {
      if (debut_transaction() != 0 || evenement_traite(entree.c_str()) != 0 || valide_transaction() != 0) {
        annule_transaction();
        sql_LibereReq(req);
        return -1;
      }
      continue;
    }
    if (traite(entree, sortie, v) < 0) {
      sql_LibereReq(req);
      return -1;
    }
    repete = true;
    ++nb;
  }
}
