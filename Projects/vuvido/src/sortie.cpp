// Result-row reader of the routing.
#include "sortie.h"

#include <string>
#include <vector>

#include "activites.h"
#include "ecritures_lot.h"
#include "memo_passe.h"
#include "requete.h"
#include "sql.h"

namespace {

constexpr const char* MODULE = "sortie";

SortieCourante& courante() {
  static SortieCourante s;
  return s;
}

// Appends an item to a ";;" list unless it would pass the bound; false once
// the list is full (it then ends).
bool ajoute_item(std::string& liste, const std::string& item) {
  const size_t ajout = (liste.empty() ? 0 : 2) + item.size();
  if (liste.size() + ajout > TAILLE_LISTE_SORTIES) return false;
  if (!liste.empty()) liste += ";;";
  liste += item;
  return true;
}

}  // namespace

void reset_sortie() { courante() = SortieCourante{}; }

const SortieCourante& sortie_courante() { return courante(); }

int ouvre_sorties(int32_t tac_num, ReqSql& r) {
  reset_sortie();
  SortieCourante& s = courante();
  const std::string nom = nom_activite(tac_num);
  if (nom.empty()) {
    log_cle(MODULE, __LINE__, "Err_NMF_TypeActiviteInconnu", std::to_string(tac_num));
    return -1;
  }
  s.tac_num = tac_num;
  s.table = "S_" + nom;
  // The parameter rows of the type, kept with the configuration.
  static Memo<int32_t, std::vector<ParametreSortie>> memo;
  std::vector<ParametreSortie> lignes;
  if (const auto* m = memo.cherche(tac_num)) {
    lignes = *m;
  } else {
    ReqSql p(MODULE);
    if (p.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "PAR_DARU") || p.col(1, "PNY_ID") ||
        p.col(1, "PNY_NOM") || p.col(1, "PNY_AFFIC") || p.col(1, "PNY_AVANCE") ||
        p.where(1, SQL_OP_EGAL, "TAC_NUM", tac_num) || p.where(1, SQL_OP_EGAL, "PNY_ROLE", 4) ||
        p.order(1, "PNY_NUM", 0) || p.order(1, "PNY_ID", 0))
      return -1;
    int rc;
    while ((rc = p.exec()) == 0) {
      ParametreSortie ps;
      if (p.lit(1, ps.pny_id) || p.lit(2, ps.nom) || p.lit(3, ps.affic) || p.lit(4, ps.avance))
        return -1;
      lignes.push_back(std::move(ps));
    }
    if (rc != 2) return log_sql(MODULE, __LINE__, "Err_NMF_ParDaru");
    memo.garde(tac_num, lignes);
  }
  for (ParametreSortie& ps : lignes) {
    // An empty name ends the table; nothing past 100 entries is kept.
    if (ps.nom.empty()) break;
    if (static_cast<int>(s.parametres.size()) >= NB_MAX_PARAMETRES_SORTIE) continue;
    // The name becomes a column name of the SELECT: anything else than a
    // plain identifier is refused.
    if (!nom_colonne_valide(ps.nom) || ps.nom.size() > TAILLE_NOM_PARAMETRE_SORTIE) {
      log_cle(MODULE, __LINE__, "Err_NMF_NomParametre", s.table + " : " + ps.nom);
      continue;
    }
    s.parametres.push_back(std::move(ps));
  }

  static const char* const colonnes[] = {
      "S_ID",      "CLT_ID",   "AFX_ID",      "FOR_ID",   "PAR_EMET_ID",
      "PAR_DEST_ID", "S_NUMPROC", "S_TYPNUM", "S_NUMERO", "S_DATECREAT",
      "S_RESULT",  "S_NUMERR", "S_LIBELLE",   "E_ID",     "FIC_ID"};
  if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, s.table.c_str())) return -1;
  for (const char* c : colonnes)
    if (r.col(1, c)) return -1;
  for (const ParametreSortie& p : s.parametres) {
    const std::string c = "S_" + p.nom;
    if (r.col(1, c.c_str())) return -1;
  }
  if (r.where(1, SQL_OP_EGAL, "S_ETATTRAIT", 0) || r.order(1, "S_ID", 0)) return -1;
  return 0;
}

int lit_sortie(ReqSql& r) {
  SortieCourante& s = courante();
  if (r.lit(1, s.s_id) || r.lit(2, s.clt_id) || r.lit(3, s.afx_id) || r.lit(4, s.for_id) ||
      r.lit(5, s.par_emet_id) || r.lit(6, s.par_dest_id) || r.lit(7, s.s_numproc) ||
      r.lit(8, s.s_typnum) || r.lit(9, s.s_numero) || r.lit_date(10, s.s_datecreat) ||
      r.lit(11, s.s_result) || r.lit(12, s.s_numerr) || r.lit(13, s.s_libelle) ||
      r.lit(14, s.e_id) || r.lit(15, s.fic_id))
    return -1;
  s.s_libelle = tronque(s.s_libelle, TAILLE_LIBELLE_SORTIE);
  int colonne = 16;
  for (ParametreSortie& p : s.parametres) {
    if (r.lit(colonne++, p.valeur)) return -1;
    p.valeur = tronque(p.valeur, TAILLE_VALEUR_SORTIE);
  }
  return 0;
}

std::string valeur_sortie(const std::string& nom) {
  for (const ParametreSortie& p : courante().parametres)
    if (p.nom == nom) return p.valeur;
  return std::string();
}

void detail_sorties(std::string& out) {
  out.clear();
  for (const ParametreSortie& p : courante().parametres) {
    if (p.affic == 0 || (p.affic == 1 && p.valeur.empty())) continue;
    if (!ajoute_item(out, std::to_string(p.pny_id) + "::" + p.valeur)) break;
  }
}

void sorties_suivies(std::string& out) {
  out.clear();
  bool premier = true;
  for (const ParametreSortie& p : courante().parametres) {
    if (p.avance == 0) continue;
    // An empty first value still counts as an item: the separator of the
    // next one is written.
    if (premier) {
      if (p.valeur.size() > TAILLE_LISTE_SORTIES) break;
      out = p.valeur;
      premier = false;
      continue;
    }
    if (out.size() + 2 + p.valeur.size() > TAILLE_LISTE_SORTIES) break;
    out += ";;";
    out += p.valeur;
  }
}

int sortie_traitee(int32_t type_num, int32_t numero, int32_t afx_id) {
  const SortieCourante& s = courante();
  if (ecritures_gardees()) {
    garde_marque(s.table, s.s_id, type_num, numero, afx_id);
    return 0;
  }
  ReqSql r(MODULE);
  return r.prepare(SQL_UPDATE, 0, 0, 0, s.table.c_str()) || r.val("S_ETATTRAIT", 1) ||
                 (type_num > 0 && (r.val("S_TYPNUM", type_num) || r.val("S_NUMERO", numero))) ||
                 (afx_id > 0 && r.val("AFX_ID", afx_id)) ||
                 r.val_date_courante("S_DATETRAIT") ||
                 r.where(1, SQL_OP_EGAL, "S_ID", s.s_id) || r.execute()
             ? -1
             : 0;
}
