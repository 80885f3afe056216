// Invoicing parties, partner pairs and common groups of the dematerialisation.
#include "demat_partenaires.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "config.h"
#include "fichier.h"
#include "lignes.h"
#include "sql.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "demat";

int echec_base(int ligne, const char* detail) {
  log_erreur(MODULE, ligne, detail, sql_ErreurBase());
  return -1;
}

}  // namespace

namespace {

// Prepares the statement in a slot of its own; 0, or -1 (slot freed).
int prepare(const RequeteDemat& r, int* slot) {
  *slot = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, 0, r.table, slot) != 0) return -1;
  bool ok = true;
  for (const char* c : r.colonnes) ok = ok && sql_ColSelect(*slot, 1, c) == 0;
  for (const auto& [c, v] : r.egalites) ok = ok && sql_WhereInt(*slot, 1, SQL_OP_EGAL, c, v) == 0;
  if (ok) return 0;
  sql_LibereReq(*slot);
  return -1;
}

}  // namespace

int demat_premiere_ligne(const RequeteDemat& r, std::vector<std::string>& cols, const char* detail) {
  cols.assign(r.colonnes.size(), "");
  int slot = 0;
  if (prepare(r, &slot) != 0) return echec_base(__LINE__, detail);
  const int rc = sql_ExecPrepa(slot);
  if (rc == 2) return 1;
  if (rc != 0) {
    sql_LibereReq(slot);
    return echec_base(__LINE__, detail);
  }
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (sql_LitChaine(slot, static_cast<int>(i + 1), cols[i]) != 0) {
      sql_LibereReq(slot);
      return echec_base(__LINE__, detail);
    }
  sql_LibereReq(slot);
  return 0;
}

std::string demat_texte_requete(const RequeteDemat& r) {
  int slot = 0;
  if (prepare(r, &slot) != 0) return "";
  std::string t = sql_TermineReq(slot) == 0 ? sql_TexteRequete(slot) : "";
  sql_LibereReq(slot);
  return t;
}

std::string demat_chiffres(const std::string& date) {
  std::string r;
  for (char c : date)
    if (c >= '0' && c <= '9') r += c;
  return r;
}

namespace {

int premiere_ligne(const RequeteDemat& r, std::vector<std::string>& cols, const char* detail) {
  return demat_premiere_ligne(r, cols, detail);
}
std::string chiffres(const std::string& date) { return demat_chiffres(date); }

// Group chain of a partner (the partner first), cut where it comes back on
// itself or at DEMAT_CHAINE_MAX entries. 0 or -1.
int chaine_groupes(int par_id, std::vector<int>& chaine) {
  chaine.clear();
  for (int p = par_id; p != 0 && chaine.size() < DEMAT_CHAINE_MAX;) {
    if (std::find(chaine.begin(), chaine.end(), p) != chaine.end()) break;
    chaine.push_back(p);
    if (demat_groupe(p, &p) != 0) return -1;
  }
  return 0;
}

// One pair in either direction. 0 found, 1 not, -1.
int cherche_couple(EtatDemat& etat, int a, int b) {
  for (const auto& [e, d] : {std::pair{a, b}, std::pair{b, a}}) {
    std::vector<std::string> c;
    const int rc = premiere_ligne(
        {"PART_TO_PART",
         {"PTP_STATUT", "PTP_DATE_ENTREE", "PTP_DATE_SORTIE"},
         {{"CLT_ID", etat.clt_id}, {"PTP_HISTO", 0}, {"PTP_EMET_ID", e}, {"PTP_DEST_ID", d}}},
        c, "Erreur determine_part_2_part()");
    if (rc != 1) {
      if (rc == 0) {
        etat.statut = std::atoi(c[0].c_str());
        etat.date_entree = chiffres(c[1]);
        etat.date_sortie = chiffres(c[2]);
      }
      return rc;
    }
  }
  return 1;
}

}  // namespace

int demat_nom_partenaire(int clt_id, int par_id, std::string& nom) {
  std::vector<std::string> c;
  const int rc = premiere_ligne({"PART", {"PAR_NOM"}, {{"CLT_ID", clt_id}, {"PAR_ID", par_id}, {"PAR_ETAT", 1}}}, c,
                                TexteLocal("Err_Sql_ExecReq"));
  nom = rc == 0 ? c[0] : "";
  return rc;
}

int demat_groupe(int par_id, int* grp_id) {
  std::vector<std::string> c;
  const int rc = premiere_ligne({"PART", {"GRP_ID"}, {{"PAR_ID", par_id}}}, c, TexteLocal("Err_Sql_ExecReq"));
  *grp_id = rc == 0 ? std::max(0, std::atoi(c[0].c_str())) : 0;
  return rc < 0 ? -1 : 0;
}

int determine_part_2_part(EtatDemat& etat, int a, int b, int* pa, int* pb) {
  std::vector<int> ca, cb;
  if (chaine_groupes(a, ca) != 0 || chaine_groupes(b, cb) != 0) return -1;
  if (ca.empty() || cb.empty()) return 1;
  // Depth first: (a, b), then a's group with b, then a with b's group, then
  // both groups, each climbing further. A pair of chain positions already
  // searched without success is not searched again, so cycles end.
  std::set<std::pair<size_t, size_t>> vus;
  auto cherche = [&](auto&& soi, size_t i, size_t j) -> int {
    if (!vus.insert({i, j}).second) return 1;
    int rc = cherche_couple(etat, ca[i], cb[j]);
    if (rc == 0) {
      *pa = ca[i];
      *pb = cb[j];
    }
    if (rc != 1) return rc;
    if (i + 1 < ca.size() && (rc = soi(soi, i + 1, j)) != 1) return rc;
    if (j + 1 < cb.size() && (rc = soi(soi, i, j + 1)) != 1) return rc;
    if (i + 1 < ca.size() && j + 1 < cb.size()) return soi(soi, i + 1, j + 1);
    return 1;
  };
  return cherche(cherche, 0, 0);
}

int groupe_commun(int* x, int y, int& erreur, std::string& message) {
  std::vector<int> chaines[2];
  const int depart[2] = {*x, y};
  for (int k = 0; k < 2; ++k) {
    for (int p = depart[k]; p != 0;) {
      if (chaines[k].size() >= DEMAT_CHAINE_MAX) {
        log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_NoPartenaire"), TexteLocal("Err_Trt_BoucleInfinie"));
        return -1;
      }
      chaines[k].push_back(p);
      std::vector<std::string> c;
      const int rc = premiere_ligne({"PART", {"GRP_ID"}, {{"PAR_ID", p}}}, c, TexteLocal("Err_Sql_ExecReq"));
      if (rc < 0) return -1;
      if (rc == 1) {
        log_erreur(MODULE, __LINE__, TexteLocal("Err_Trt_NoPartenaire"), TexteLocal("Err_Partenaire"));
        return -1;
      }
      p = std::max(0, std::atoi(c[0].c_str()));
    }
  }
  for (int p : chaines[0])
    if (std::find(chaines[1].begin(), chaines[1].end(), p) != chaines[1].end()) {
      *x = p;
      return 0;
    }
  erreur = DEMAT_ERR_GROUPE;
  message = TexteLocal("Err_Trt_PasMemeGroupe");
  return 0;
}

int determine_partenaire(const EtatDemat& etat, int cote, int* partenaire, int& erreur,
                         std::string& message) {
  for (const FactureDemat& f : etat.factures) {
    if (f.etat != 0 && f.sens == DEMAT_EMISSION) continue;
    // A self-billed invoice names its parties the other way round.
    const bool inverse = f.type == 389;
    const int p = (cote == 1) != inverse ? f.par_id_fact_a : f.par_id_fact_par;
    if (*partenaire == 0) {
      *partenaire = p;
    } else if (p != *partenaire) {
      if (groupe_commun(partenaire, p, erreur, message) != 0) return -1;
    }
    if (*partenaire == 0 || erreur != 0) {
      erreur = DEMAT_ERR_PARTENAIRE;
      message = TexteLocal("Err_Trt_IdPartenaire");
      break;
    }
  }
  if (erreur != 0 && *partenaire == 0) {
    erreur = DEMAT_ERR_PARTENAIRE;
    message = TexteLocal("Err_Trt_IdFacture");
  }
  return 0;
}

namespace {

// The active partner of an identification and its name: 0 found, 1 not, -1.
int partenaire_ident(int clt_id, const std::string& ident, int* par_id, std::string& nom) {
  nom.clear();
  int rc = recherche_part_ident_client(clt_id, ident.c_str(), par_id);
  if (rc != 0) return rc;
  return demat_nom_partenaire(clt_id, *par_id, nom);
}

std::string lit(const std::string& fichier, const char* cle, size_t taille) {
  return coupe(SYS_lit_ini(fichier, "RECAP", cle), taille);
}

}  // namespace

int lecture_recap(EtatDemat& etat, int& erreur, std::string& message) {
  auto manque = [&](int numero, const char* cle, const std::string& valeur) {
    erreur = numero;
    message = formate_texte(TexteLocal(cle), {valeur});
    return 0;
  };
  const bool edifact = etat.mode_group != 1 && etat.mode_group != 2;
  if (etat.mode_group == 1) {
    etat.emet_id = etat.par_emet_id;
    etat.dest_id = etat.par_dest_id;
    int rc = demat_nom_partenaire(etat.clt_id, etat.emet_id, etat.emet_nom);
    if (rc < 0) return -1;
    if (rc == 1) return manque(DEMAT_ERR_EMETTEUR, "Err_Trt_Emetteur", std::to_string(etat.emet_id));
    rc = demat_nom_partenaire(etat.clt_id, etat.dest_id, etat.dest_nom);
    if (rc < 0) return -1;
    if (rc == 1) return manque(DEMAT_ERR_DESTINATAIRE, "Err_Trt_Destinataire", std::to_string(etat.dest_id));
  } else if (edifact) {
    int rc = partenaire_ident(etat.clt_id, etat.tele_emet, &etat.emet_id, etat.emet_nom);
    if (rc < 0) return -1;
    if (rc == 1) return manque(DEMAT_ERR_EMETTEUR, "Err_Trt_Emetteur", etat.tele_emet);
    rc = partenaire_ident(etat.clt_id, etat.tele_dest, &etat.dest_id, etat.dest_nom);
    if (rc < 0) return -1;
    if (rc == 1) return manque(DEMAT_ERR_DESTINATAIRE, "Err_Trt_Destinataire", etat.tele_dest);
  }
  for (FactureDemat& f : etat.factures) {
    const std::string& p = f.fic_par;
    f.num_fact = lit(p, "NUM_FACT", 20);
    f.date_fact = lit(p, "DATE_FACT", 14);
    f.code_fact_a = lit(p, "CODE_FACT_A", 50);
    f.nom_fact_a = lit(p, "NOM_FACT_A", 50);
    f.code_fact_par = lit(p, "CODE_FACT_PAR", 50);
    f.nom_fact_par = lit(p, "NOM_FACT_PAR", 50);
    f.mont_ht = lit(p, "MONT_HT", 16);
    f.mont_ttc = lit(p, "MONT_TTC", 16);
    f.devise = lit(p, "DEVISE", 3);
    f.format = lit(p, "FORMAT", 50);
    f.version_pres = lit(p, "VERSION_PRES", 50);
    f.adresse_a = lit(p, "ADRESSE_A", 85);
    f.adresse_par = lit(p, "ADRESSE_PAR", 85);
    f.siren_a = lit(p, "SIREN_A", 35);
    f.siren_par = lit(p, "SIREN_PAR", 35);
    f.numtva_a = lit(p, "NUMTVA_A", 35);
    f.numtva_par = lit(p, "NUMTVA_PAR", 35);
    f.type = std::atoi(SYS_lit_ini(p, "RECAP", "TYPE").c_str());
    f.fonc = std::atoi(SYS_lit_ini(p, "RECAP", "FONC").c_str());
    etat.format = f.format;
    etat.version_pres = f.version_pres;
    if (edifact) {
      f.tele_emet = etat.tele_emet;
      f.tele_dest = etat.tele_dest;
    }
    f.emet_id = etat.emet_id;
    f.dest_id = etat.dest_id;
    f.emet_nom = etat.emet_nom;
    f.dest_nom = etat.dest_nom;
    f.clt_id = etat.clt_id;
    f.mode = etat.mode_edi;
    f.sens = etat.sens;
    f.logiciel = "Tallyra v2";
    if ((etat.sens == DEMAT_EMISSION && f.etat == 0) || etat.sens == DEMAT_RECEPTION) {
      int a = 0, par = 0;
      if (recherche_part_ident_client(etat.clt_id, f.code_fact_a.c_str(), &a) < 0) return -1;
      if (a == 0) return manque(DEMAT_ERR_FACTURE_A, "Err_Trt_FactureAInconnu", f.code_fact_a);
      if (recherche_part_ident_client(etat.clt_id, f.code_fact_par.c_str(), &par) < 0) return -1;
      if (par == 0) return manque(DEMAT_ERR_FACTURE_PAR, "Err_Trt_FactureParInconnu", f.code_fact_par);
      f.par_id_fact_a = a;
      f.par_id_fact_par = par;
      int pa = 0, pb = 0;
      const int rc = determine_part_2_part(etat, a, par, &pa, &pb);
      if (rc < 0) return -1;
      if (rc == 1) return manque(DEMAT_ERR_COUPLE, "Err_Trt_Couple", f.code_fact_a + " / " + f.code_fact_par);
      int r = demat_nom_partenaire(etat.clt_id, pa, etat.nom_dest_demat);
      if (r < 0) return -1;
      if (r == 1) return manque(DEMAT_ERR_DESTINATAIRE, "Err_Trt_NumDestinataire", std::to_string(pa));
      r = demat_nom_partenaire(etat.clt_id, pb, etat.nom_emet_demat);
      if (r < 0) return -1;
      if (r == 1) return manque(DEMAT_ERR_EMETTEUR, "Err_Trt_NumEmetteur", std::to_string(pb));
    }
    f.statut = etat.statut;
    f.date_entree = etat.date_entree;
    f.date_sortie = etat.date_sortie;
  }
  return 0;
}
