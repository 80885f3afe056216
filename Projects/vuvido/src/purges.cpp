// Purge rules by table and purge of logically deleted configuration.
#include "purges.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "act_flux.h"
#include "activites.h"
#include "config.h"
#include "fichier.h"
#include "gestion_flux.h"
#include "horodate.h"
#include "requete.h"
#include "sql.h"
#include "suivi.h"

namespace {

constexpr const char* MODULE = "purges";
constexpr int TDOC_SANS = -1;

using Conditions = std::function<int(ReqSql&)>;

void ecrit_message(std::string& message, const std::string& texte) {
  if (message == MESSAGE_PURGE_VIDE) message = texte;
}

int echec(std::string& message, const std::string& texte) {
  ecrit_message(message, texte);
  return -1;
}

// Walk failure: the text in the message and in the log.
int echec_lecture(std::string& message, const std::string& texte, int ligne) {
  log_erreur(MODULE, ligne, texte.c_str(), sql_ErreurBase());
  return echec(message, texte);
}

// One DELETE in a transaction of its own.
int supprime_ou(const char* table, const Conditions& conditions, int verifie) {
  if (sql_DebutTransaction() != 0) return log_sql(MODULE, __LINE__, "Err_Sql_Transact");
  ReqSql r(MODULE);
  if (r.prepare(SQL_DELETE, 0, 0, SQL_VERROU_AUCUN, table) || conditions(r)) {
    sql_AnnuleTransaction();
    return -1;
  }
  int rc = r.exec();
  if (rc != 0) {
    sql_AnnuleTransaction();
    if (!verifie) return 0;
    return log_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
  }
  r.libere();
  if (sql_ValideTransaction() != 0) {
    log_sql(MODULE, __LINE__, "Err_Sql_Commit");
    sql_AnnuleTransaction();
    return -1;
  }
  return 0;
}

// The integer columns of every row a SELECT gives (at most `limite` rows,
// 0: no limit). 0, or -1 when the walk fails (the request steps log
// themselves; the caller logs a failing fetch with its own text).
int lit_entiers(const char* tables, int distinct, int limite, const std::vector<std::pair<int, const char*>>& colonnes,
                const Conditions& conditions, std::vector<std::vector<int>>& lignes, bool& echec_lecture) {
  echec_lecture = false;
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, distinct, limite, SQL_VERROU_AUCUN, tables)) return -1;
  for (const auto& [t, c] : colonnes)
    if (r.col(t, c)) return -1;
  if (conditions(r)) return -1;
  for (;;) {
    int rc = r.exec();
    if (rc == 2) return 0;
    if (rc != 0) {
      echec_lecture = true;
      return -1;
    }
    std::vector<int> ligne(colonnes.size());
    for (size_t i = 0; i < colonnes.size(); ++i)
      if (r.lit(static_cast<int>(i + 1), ligne[i])) return -1;
    lignes.push_back(std::move(ligne));
  }
}

// Conditions shared by the rules: document type, sender and recipient.
int conditions_tdoc(ReqSql& r, int table, int32_t tdoc_id) {
  return r.where(table, SQL_OP_EGAL, "TDOC_ID", tdoc_id == TDOC_SANS ? 0 : tdoc_id);
}
int conditions_partenaires(ReqSql& r, int table, int32_t emet, int32_t dest) {
  return (emet >= 1 && r.where(table, SQL_OP_EGAL, "PAR_EMET_ID", emet)) ||
         (dest >= 1 && r.where(table, SQL_OP_EGAL, "PAR_DEST_ID", dest));
}

// SUIVI rows (SUI_ID, ETN_ID) chosen by the conditions, each deleted with
// its alerts and replay requests. A failing deletion stops the walk unless
// continue_sur_echec.
int supprime_suivis(const Conditions& conditions, int limite, std::string& message, const std::string& texte_lecture,
                    bool message_lecture, int ligne, bool continue_sur_echec = false) {
  std::vector<std::vector<int>> lignes;
  bool lecture = false;
  if (lit_entiers("SUIVI", 0, limite, {{1, "SUI_ID"}, {1, "ETN_ID"}}, conditions, lignes, lecture) != 0) {
    if (!lecture) return -1;
    if (message_lecture) return echec_lecture(message, texte_lecture, ligne);
    log_erreur(MODULE, ligne, texte_lecture.c_str(), sql_ErreurBase());
    return -1;
  }
  for (const auto& l : lignes)
    if (supprime_suivi(l[0], l[1]) != 0 && !continue_sur_echec) return -1;
  return 0;
}

std::vector<int> premiers(const std::vector<std::vector<int>>& lignes) {
  std::vector<int> v;
  for (const auto& l : lignes) v.push_back(l[0]);
  return v;
}

int purge_documents(int32_t clt_id, const std::vector<int>& documents, std::string& message) {
  for (;;) {
    std::vector<std::vector<int>> lignes;
    bool lecture = false;
    auto cond = [&](ReqSql& r) {
      return r.where_liste(1, "NDP_NUMDOC", documents.data(), static_cast<int>(documents.size())) ||
             r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id);
    };
    if (lit_entiers("NUM_DOC_PRE", 1, LOT_NUMEROS_PURGE, {{1, "NDP_NUMPRE"}}, cond, lignes, lecture) != 0)
      return lecture ? echec_lecture(message,
                                     "Erreur sur lecture des lignes de pr\xe9sentation associ\xe9"
                                     "es aux documents",
                                     __LINE__)
                     : -1;
    std::vector<int> pres = premiers(lignes);
    if (!pres.empty() &&
        supprime_suivis(
            [&](ReqSql& r) {
              return r.where_liste(1, "SUI_NUMERO", pres.data(), static_cast<int>(pres.size())) ||
                     r.where(1, SQL_OP_EGAL, "SUI_TYP_NUM", 3) || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id);
            },
            0, message,
            "Erreur sur lecture des lignes correspondantes \xe0 l'historique d\xe9taill\xe9 SUI_TYP_NUM_PRE \xe0 "
            "supprimer",
            false, __LINE__) != 0)
      return -1;
    if (supprime_ou("NUM_DOC_PRE",
                    [&](ReqSql& r) {
                      return r.where_liste(1, "NDP_NUMDOC", documents.data(), static_cast<int>(documents.size())) ||
                             (!pres.empty() &&
                              r.where_liste(1, "NDP_NUMPRE", pres.data(), static_cast<int>(pres.size()))) ||
                             r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id);
                    },
                    1) != 0)
      return -1;
    if (static_cast<int>(pres.size()) != LOT_NUMEROS_PURGE) break;
  }
  return supprime_suivis(
      [&](ReqSql& r) {
        return r.where_liste(1, "SUI_NUMERO", documents.data(), static_cast<int>(documents.size())) ||
               r.where(1, SQL_OP_EGAL, "SUI_TYP_NUM", 1) || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id);
      },
      0, message,
      "Erreur sur lecture des lignes correspondantes \xe0 l'historique d\xe9taill\xe9 SUI_TYP_NUM_DOC \xe0 supprimer",
      false, __LINE__);
}

int purge_collecte(int32_t clt_id, int32_t numero, std::string& message) {
  for (;;) {
    std::vector<std::vector<int>> lignes;
    bool lecture = false;
    auto cond = [&](ReqSql& r) {
      return r.where(1, SQL_OP_EGAL, "NDC_NUMCOL", numero) || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id);
    };
    if (lit_entiers("NUM_DOC_COL", 1, LOT_NUMEROS_PURGE, {{1, "NDC_NUMDOC"}}, cond, lignes, lecture) != 0)
      return lecture ? echec_lecture(message,
                                     "Erreur sur lecture des documents associ\xe9s \xe0 la collecte courante",
                                     __LINE__)
                     : -1;
    std::vector<int> docs = premiers(lignes);
    if (!docs.empty() && purge_documents(clt_id, docs, message) != 0) return -1;
    if (supprime_ou("NUM_DOC_COL",
                    [&](ReqSql& r) {
                      return r.where(1, SQL_OP_EGAL, "NDC_NUMCOL", numero) ||
                             (!docs.empty() &&
                              r.where_liste(1, "NDC_NUMDOC", docs.data(), static_cast<int>(docs.size()))) ||
                             r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id);
                    },
                    1) != 0)
      return -1;
    if (static_cast<int>(docs.size()) != LOT_NUMEROS_PURGE) break;
  }
  supprime_suivis(
      [&](ReqSql& r) {
        return r.where(1, SQL_OP_EGAL, "SUI_NUMERO", numero) || r.where(1, SQL_OP_EGAL, "SUI_TYP_NUM", 2) ||
               r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id);
      },
      0, message,
      "Erreur sur lecture des lignes correspondantes \xe0 l'historique d\xe9taill\xe9 SUI_TYP_NUM_COL \xe0 supprimer",
      false, __LINE__, true);
  return 0;
}

// The path of a stored file and its day directory (empty when none).
void chemins_fichier_stocke(const std::string& nom, std::string& chemin, std::string& jour) {
  jour.clear();
  size_t sep = nom.find_last_of("/\\");
  std::string rep = sep == std::string::npos ? std::string() : nom.substr(0, sep + 1);
  if (rep.empty() || rep.size() == 9) {
    std::string relatif = nom;
    std::replace(relatif.begin(), relatif.end(), '\\', '/');
    chemin = FIC_chemin("", rep_stockage(), relatif, "");
    if (rep.size() == 9) jour = FIC_chemin("", rep_stockage(), rep.substr(0, 8), "");
  } else {
    chemin = nom;
  }
}

// Every FIC_ID that a row of another table still refers to.
int fichiers_references(std::set<int>& references) {
  std::vector<std::string> tables = {"SUIVI",     "INTERNE",        "SERVAS2",      "CHRX400",
                                     "COLMAIL",   "SIGNATURE",      "SIGNATUREEBXTS", "SUI_RAPPROCH",
                                     "ZAVODEVID_FICHIER"};
  for (int t = 1; t <= NB_TYPES_ACTIVITE; ++t) {
    std::string e, s;
    noms_tables_activite(t, e, s);
    tables.push_back(e);
    tables.push_back(s);
  }
  // Columns besides FIC_ID that name a stored file (signed, XML and
  // signature files).
  const std::vector<std::pair<std::string, const char*>> autres = {
      {"SIGNATURE", "FIC_XML_ID"},          {"SIGNATURE", "FIC_SIGN_ID"},
      {"SIGNATUREEBXTS", "FIC_SIGN_ID"},    {"SIGNATUREEBXTS", "SIG_FIC_ID_SIGN1"},
      {"SIGNATUREEBXTS", "SIG_FIC_ID_SIGN2"}, {"E_PRESEBXTS", "E_FIC_ID_SIGN"},
      {"S_SIGNEEBXTS", "S_FIC_ID_SIGN"}};
  std::vector<std::pair<std::string, const char*>> colonnes;
  for (const auto& table : tables) colonnes.emplace_back(table, "FIC_ID");
  colonnes.insert(colonnes.end(), autres.begin(), autres.end());
  for (const auto& [table, colonne] : colonnes) {
    int existe = sql_TableExiste(table.c_str());
    if (existe == 2) continue;
    if (existe != 0) return log_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    std::vector<std::vector<int>> lignes;
    bool lecture = false;
    const char* c = colonne;
    if (lit_entiers(table.c_str(), 1, 0, {{1, c}}, [c](ReqSql& r) { return r.where(1, SQL_OP_SUP, c, 0); }, lignes,
                    lecture) != 0) {
      if (lecture) log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
      return -1;
    }
    for (const auto& l : lignes) references.insert(l[0]);
  }
  return 0;
}

}  // namespace

std::string limite_date_purge(int retention) {
  std::string h = TPS_horodate_decale(-int64_t{retention} * 86400);
  if (h.size() >= 14) h.replace(8, 6, "000000");
  return h;
}

int limite_jours_purge(int retention) {
  int n = nb_jours_depuis_1970() - retention;
  return retention == 0 ? n + 1 : n;
}

int supprime_lignes(const char* table, const char* colonne, int32_t valeur, int verifie) {
  return supprime_ou(table, [&](ReqSql& r) { return r.where(1, SQL_OP_EGAL, colonne, valeur); }, verifie);
}

int supprime_lignes_etat(const char* table, const char* colonne_etat, int32_t clt_id, int verifie) {
  return supprime_ou(
      table,
      [&](ReqSql& r) { return r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.where(1, SQL_OP_EGAL, colonne_etat, 2); },
      verifie);
}

int supprime_suivi(int32_t sui_id, int32_t etn_id) {
  if (supprime_lignes("ALERTE", "SUI_ID", sui_id) != 0 || supprime_lignes("REJEU", "SUI_ID", sui_id) != 0 ||
      supprime_lignes("SUIVI", "SUI_ID", sui_id) != 0)
    return -1;
  if (etn_id != 0) {
    supprime_lignes("ETAT_NUM", "ETN_ID", etn_id, 0);
    // The routing would find the row gone anyway; forgetting is cheaper.
    oublie_etats_gardes();
  }
  return 0;
}

int purge_activites(int retention, int32_t clt_id, std::string& message) {
  if (retention <= 0) return 0;
  const std::string limite = limite_date_purge(retention);
  // A pending row (not handled yet, or set back to pending by a replay with
  // its old date) is never purged: etat names its state column.
  auto age = [&](const char* colonne, const char* etat = nullptr) {
    return [&, colonne, etat](ReqSql& r) {
      return r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
             r.where_date(1, SQL_OP_INF_EGAL, colonne, limite.c_str()) ||
             (etat != nullptr && r.where(1, SQL_OP_DIFFERENT, etat, 0));
    };
  };
  const char* texte = "Erreur durant purge d'activit\xe9s";
  for (int t = 1; t <= NB_TYPES_ACTIVITE; ++t) {
    if (role_type_activite(t) < 0) continue;  // no engine runs this type
    std::string e, s;
    noms_tables_activite(t, e, s);
    if (supprime_ou(e.c_str(), age("E_DATETRAIT", "E_ETATTRAIT"), 1) ||
        supprime_ou(s.c_str(), age("S_DATETRAIT", "S_ETATTRAIT"), 1))
      return echec(message, texte);
    int rc = 0;
    switch (t) {
      case TAC_COLINT: rc = supprime_ou("INTERNE", age("DATETRAIT", "ETATTRAIT"), 1); break;
      case TAC_COLP7: rc = supprime_ou("CHRX400", age("CX_DATETRAIT", "CX_ETATTRAIT"), 1); break;
      case TAC_PRESAS2: rc = supprime_ou("SERVAS2", age("SA2_DATETRAIT", "SA2_ETATTRAIT"), 1); break;
      case TAC_COLSMIME:
      case TAC_COLAS1: rc = supprime_ou("COLMAIL", age("MMD_DATETRAIT"), 1); break;
      case TAC_FORMULAIRE: supprime_lignes_etat("FORMULAIRE", "FRM_ETAT", clt_id); break;
      case TAC_COLZAVODEVID:
        rc = supprime_ou("ZAVODEVID", age("SPT_DATE_TRANS"), 1);
        if (rc == 0) rc = supprime_ou("ZAVODEVID_FICHIER", age("SPF_DATE_CREATION"), 1);
        if (rc == 0) supprime_lignes_etat("ZAVODEVID_FICHIER", "SPF_ETAT", clt_id, 0);
        break;
      default: break;
    }
    if (rc != 0) return echec(message, texte);
  }
  return 0;
}

int purge_suivi(int32_t clt_id, int32_t tdoc_id, int retention, int32_t emet, int32_t dest, std::string& message) {
  if (retention <= 0) return 0;
  const int n = limite_jours_purge(retention);
  std::vector<std::vector<int>> lignes;
  bool lecture = false;
  auto cond = [&](ReqSql& r) {
    return r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.where(1, SQL_OP_EGAL, "SUI_TYPE", 2) ||
           r.where(1, SQL_OP_INF, "SUI_NB_JOURS", n) || conditions_tdoc(r, 1, tdoc_id) ||
           conditions_partenaires(r, 1, emet, dest);
  };
  if (lit_entiers("SUIVI", 0, 0, {{1, "SUI_NUMERO"}}, cond, lignes, lecture) != 0)
    return lecture ? echec_lecture(message, "Erreur sur lecture des lignes du suivi", __LINE__)
                   : echec(message, "Erreur durant purge du suivi");
  std::set<int> collectes;
  for (const auto& l : lignes) collectes.insert(l[0]);
  for (int numero : collectes)
    if (purge_collecte(clt_id, numero, message) != 0) return echec(message, "Erreur durant purge du suivi");
  return 0;
}

int purge_hd(int32_t clt_id, int retention, std::string& message) {
  if (retention <= 0) return 0;
  const int n = limite_jours_purge(retention);
  if (supprime_suivis(
          [&](ReqSql& r) {
            return r.where(1, SQL_OP_EGAL, "SUI_TYPE", 5) || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
                   r.where(1, SQL_OP_INF, "SUI_NB_JOURS", n);
          },
          MAX_SUIVI_PURGE, message, "purge_hd : Erreur sur lecture table SUIVI", true, __LINE__) != 0)
    return echec(message, "Erreur durant purge des ligns d'historiques d\xe9taill\xe9" "es");
  return 0;
}

int purge_info_col(int32_t clt_id, int retention, std::string& message) {
  if (retention <= 0) return 0;
  const int n = limite_jours_purge(retention);
  if (supprime_suivis(
          [&](ReqSql& r) {
            return r.where(1, SQL_OP_EGAL, "SUI_TYPE", 2) || r.where(1, SQL_OP_EGAL, "SUI_ETAT", 2) ||
                   r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.where(1, SQL_OP_INF, "SUI_NB_JOURS", n);
          },
          MAX_SUIVI_PURGE, message, "purge_info_col : Erreur sur lecture table SUIVI", true, __LINE__) != 0)
    return echec(message, "Erreur durant purge des informations de collecte");
  return 0;
}

int purge_demandes_collecte(int32_t clt_id, int32_t tdoc_id, int retention, std::string& message) {
  if (retention <= 0) return 0;
  const int n = limite_jours_purge(retention);
  if (supprime_suivis(
          [&](ReqSql& r) {
            return r.where(1, SQL_OP_EGAL, "ETN_ID", 0) || conditions_tdoc(r, 1, tdoc_id) ||
                   r.where(1, SQL_OP_EGAL, "SUI_TYPE", 5) || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
                   r.where(1, SQL_OP_EGAL, "SUI_TYP_NUM", 2) || r.where(1, SQL_OP_INF, "SUI_NB_JOURS", n);
          },
          0, message, "Erreur sur lecture table SUIVI", true, __LINE__) != 0)
    return echec(message, "Erreur durant purge de ligne de suivi de demande de collecte");
  return 0;
}

int purge_rapprochement(int32_t clt_id, int32_t tdoc_id, int retention, int32_t emet, int32_t dest,
                        std::string& message) {
  if (retention <= 0) return 0;
  const int n = limite_jours_purge(retention);
  const char* texte = "Erreur durant purge de rapprochement";
  std::vector<std::vector<int>> lignes;
  bool lecture = false;
  auto cond = [&](ReqSql& r) {
    // An open matching (still waiting for its return) stays.
    return r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.where(1, SQL_OP_INF, "SRAP_NB_JOURTRAIT", n) ||
           r.where(1, SQL_OP_DIFFERENT, "SRAP_ETAT", 0) || conditions_tdoc(r, 1, tdoc_id) ||
           conditions_partenaires(r, 1, emet, dest);
  };
  if (lit_entiers("SUI_RAPPROCH", 0, 0, {{1, "SRAP_ID"}}, cond, lignes, lecture) != 0)
    return lecture ? echec_lecture(message, "Erreur sur lecture des lignes du suivi", __LINE__) : echec(message, texte);
  for (const auto& l : lignes) {
    if (supprime_lignes("ETAT_RAPPROCH", "ERAP_ID_ALLER", l[0]) || supprime_lignes("ETAT_RAPPROCH", "ERAP_ID_RET", l[0]) ||
        supprime_lignes("SUI_RAPPROCH", "SRAP_ID_SRAP", l[0]) || supprime_lignes("SUI_RAPPROCH", "SRAP_ID", l[0]))
      return echec(message, texte);
  }
  return 0;
}

constexpr int SIGNATURE_TERMINEE = 4;  // SIG_ETATSIG: result row written

int purge_signatures(int32_t clt_id, const char* table, int32_t tdoc_id, int retention, int32_t emet, int32_t dest,
                     std::string& message) {
  if (tdoc_id < 1 || retention <= 0 || sql_TableExiste(table) != 0) return 0;
  const std::string limite = TPS_horodate_decale(-int64_t{retention} * 86400);
  const std::string tables = std::string(table) + ",FORMAT";
  std::vector<std::vector<int>> lignes;
  bool lecture = false;
  // Only finished signatures: one still waiting for a signer or for the
  // engine (states 0 to 3) is work in progress, however old.
  auto cond = [&](ReqSql& r) {
    return r.jointure(1, "FOR_ID", 2, "FOR_ID") || r.where(2, SQL_OP_EGAL, "TDOC_ID", tdoc_id) ||
           r.where_date(1, SQL_OP_INF, "SIG_DATECREAT", limite.c_str()) || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) ||
           r.where(1, SQL_OP_EGAL, "SIG_ETATSIG", SIGNATURE_TERMINEE) || conditions_partenaires(r, 1, emet, dest);
  };
  const std::string texte = formate_texte("Erreur durant purge de ligne de signature %s", {table});
  if (lit_entiers(tables.c_str(), 0, 0, {{1, "SIG_ID"}}, cond, lignes, lecture) != 0)
    return lecture ? echec_lecture(message, formate_texte("Erreur sur lecture table %s", {table}), __LINE__)
                   : echec(message, texte);
  for (const auto& l : lignes)
    if (supprime_lignes(table, "SIG_ID", l[0]) != 0) return echec(message, texte);
  return 0;
}

int supprime_tous_fichiers(int32_t clt_id, int minutes, std::string& message) {
  if (minutes <= 0) return 0;
  const int64_t debut = TPS_ecoule();
  // No foreign key in the schema keeps a referred file: a referred file
  // keeps its row and its content. The files are listed before the
  // references are read: a service that runs through the purge stores a
  // file and the row that refers to it in one transaction, so a file seen
  // here has its reference seen below.
  std::set<int> references;
  struct Fichier {
    int id;
    std::string nom;
  };
  std::vector<Fichier> fichiers;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "FICHIER") || r.col(1, "FIC_ID") || r.col(1, "FIC_NOM") ||
        r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id))
      return echec(message, "Erreur durant purge sur tous les fichiers");
    for (;;) {
      int rc = r.exec();
      if (rc == 2) break;
      if (rc != 0) return echec_lecture(message, "Erreur supprime_tous_fichiers", __LINE__);
      Fichier f;
      if (r.lit(1, f.id) || r.lit(2, f.nom)) return echec(message, "Erreur durant purge sur tous les fichiers");
      fichiers.push_back(std::move(f));
    }
  }
  if (fichiers_references(references) != 0) return echec(message, "Erreur durant purge sur tous les fichiers");
  for (const Fichier& f : fichiers) {
    if (references.count(f.id)) continue;
    if (supprime_lignes("FICHIER", "FIC_ID", f.id, 1) == 0 && !f.nom.empty()) {
      std::string chemin, jour;
      chemins_fichier_stocke(f.nom, chemin, jour);
      unlink(chemin.c_str());
      if (!jour.empty()) rmdir(jour.c_str());
    }
    if (TPS_ecoule() - debut > int64_t{minutes} * 600) {
      message = "Purge des fichiers non termin\xe9" "e";
      log_erreur(MODULE, __LINE__, "Purge des fichiers", "non termin\xe9" "e");
      return 0;
    }
  }
  return 0;
}

// ------------------------------------------------------------ configuration

int supprime_adresses(int32_t par_id) {
  std::vector<std::vector<int>> lignes;
  bool lecture = false;
  if (lit_entiers("ADRESSE", 0, 0, {{1, "ADR_ID"}}, [&](ReqSql& r) { return r.where(1, SQL_OP_EGAL, "PAR_ID", par_id); },
                  lignes, lecture) != 0) {
    if (lecture)
      log_erreur(MODULE, __LINE__, "Erreur sur lecture des lignes correspondantes \xe0 Suppression ADRESSE",
                 sql_ErreurBase());
    return -1;
  }
  for (const auto& l : lignes)
    if (supprime_lignes("VAL_PAR_ADR", "ADR_ID", l[0]) || supprime_lignes("ADRESSE", "ADR_ID", l[0])) return -1;
  return 0;
}

int supprime_certificats(int32_t clt_id, int32_t par_id) {
  std::string rep_client;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "CLIENT") || r.col(1, "CLT_REPCLI_IHM") ||
        r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id))
      return -1;
    int rc = r.exec();
    if (rc == 1) {
      log_erreur(MODULE, __LINE__, "Erreur recherche localisation des certificats", sql_ErreurBase());
      return -1;
    }
    if (rc == 2) return log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
    if (r.lit(1, rep_client)) return -1;
  }
  const std::string rep = FIC_chemin("", rep_client, "certificat", "");
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "CERTIFICAT") || r.col(1, "CRT_NOM") ||
      r.where(1, SQL_OP_EGAL, "PAR_ID", par_id))
    return -1;
  for (;;) {
    if (r.exec() != 0) return 0;
    std::string nom;
    if (r.lit(1, nom)) return 0;
    // A stored name is a plain file name inside the customer's directory.
    if (!FIC_nom_simple(nom)) return -1;
    if (unlink(FIC_chemin("", rep, nom, "").c_str()) != 0) return -1;
  }
}

int purge_parametres(int32_t clt_id, std::string& message) {
  const char* texte = "Erreur durant la purge de param\xe8tres";
  auto liste = [&](const char* table, const char* cle, const char* etat, const char* texte_lecture,
                   std::vector<int>& ids) {
    std::vector<std::vector<int>> lignes;
    bool lecture = false;
    auto cond = [&](ReqSql& r) { return r.where(1, SQL_OP_EGAL, etat, 2) || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id); };
    if (lit_entiers(table, 0, 0, {{1, cle}}, cond, lignes, lecture) != 0) {
      if (lecture && texte_lecture) return echec_lecture(message, texte_lecture, __LINE__);
      if (lecture) log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
      return echec(message, texte);
    }
    ids = premiers(lignes);
    return 0;
  };
  const std::string prefixe = "Erreur sur lecture des lignes correspondantes \xe0 Suppression ";
  std::vector<int> ids;

  if (liste("ACTFLUX", "AFX_ID", "AFX_ACTIF", (prefixe + "ACTFLUX").c_str(), ids)) return -1;
  for (int id : ids) {
    supprime_lignes("VAL_ACT_FLUX", "AFX_ID", id, 0);
    supprime_lignes("ACTFLUX", "AFX_ID", id, 0);
  }
  if (supprime_lignes_etat("PLANIF", "PLA_ACTIF", clt_id) || supprime_lignes_etat("FLUX", "FLX_ACTIF", clt_id, 0) ||
      supprime_lignes_etat("TYP_ALERTE", "TAL_ETAT", clt_id, 0))
    return echec(message, texte);
  if (liste("PAR_GEN", "PGE_ID", "PGE_ETAT", (prefixe + "PAR_GEN").c_str(), ids)) return -1;
  for (int id : ids)
    if (supprime_lignes("VAL_PAR_GEN", "PGE_ID", id) || supprime_lignes("PAR_GEN", "PGE_ID", id, 0))
      return echec(message, texte);
  if (liste("ROLE", "ROL_ID", "ROL_ETAT", (prefixe + "ROLE").c_str(), ids)) return -1;
  for (int id : ids)
    if (supprime_lignes("COMPTE_ROLE", "ROL_ID", id) || supprime_lignes("ROLE", "ROL_ID", id))
      return echec(message, texte);
  if (liste("COMPTE", "CPT_ID", "CPT_ETAT", (prefixe + "COMPTE").c_str(), ids)) return -1;
  for (int id : ids)
    if (supprime_lignes("COMPTE_ROLE", "CPT_ID", id) || supprime_lignes("COMPTE", "CPT_ID", id))
      return echec(message, texte);
  if (supprime_lignes_etat("UTILISATEUR", "UTR_ETAT", clt_id, 0) || supprime_lignes_etat("FAMILLE", "FAM_ETAT", clt_id) ||
      supprime_lignes_etat("FORMAT", "FOR_ETAT", clt_id, 0) || supprime_lignes_etat("TYPE_DOC", "TDOC_ETAT", clt_id, 0) ||
      supprime_lignes_etat("ALERTE", "ALT_ETAT", clt_id) || supprime_lignes("PAR_CMD_LOG", "CMD_ETAT", 2))
    return echec(message, texte);
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_UPDATE, 0, 0, SQL_VERROU_AUCUN, "PART")) return echec(message, texte);
    if (sql_ValNull(r.slot(), "GRP_ID") != 0) {
      log_sql(MODULE, __LINE__, "Err_Sql_UpdateNull");
      return echec(message, texte);
    }
    if (r.where(1, SQL_OP_EGAL, "PAR_ETAT", 2) || r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.execute())
      return echec(message, texte);
  }
  if (liste("PART", "PAR_ID", "PAR_ETAT", nullptr, ids)) return -1;
  for (int id : ids) {
    if (supprime_adresses(id) != 0) return echec(message, texte);
    supprime_lignes("IDENT", "PAR_ID", id, 0);
    int existe = sql_TableExiste("CERTIFICAT");
    if (existe == 0) {
      supprime_certificats(clt_id, id);
      supprime_lignes("CERTIFICAT", "PAR_ID", id, 0);
    } else if (existe != 2) {
      return echec_lecture(message, "Erreur v\xe9rification existence table", __LINE__);
    }
    supprime_lignes("PART", "PAR_ID", id, 0);
  }
  if (supprime_lignes_etat("ACTIVITE", "ACT_ETAT", clt_id) || supprime_lignes_etat("SURVEILLANCE", "SVE_ETAT", clt_id))
    return echec(message, texte);
  return 0;
}
