// Wake-up check of the engine's idle sleep.
#include "reveil_moteur.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "activite.h"
#include "config.h"
#include "sql.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "moteur";

struct EtatReveil {
  std::string requete;  // the check of this cycle; empty: check off
  // Input tables the start of this cycle found without a pending row.
  std::set<std::string> sans_travail;
  bool echec_signale = false;
};

EtatReveil& etat() {
  static EtatReveil e;
  return e;
}

bool base_connue(int type_base) {
  return type_base == SQL_BASE_MYSQL || type_base == SQL_BASE_MSSQL || type_base == SQL_BASE_ORACLE;
}

// Pending rows of a table for this engine. Table names come from the fixed
// table of activity types.
std::string en_attente(const std::string& table, int num_proc, bool lissage) {
  const std::string num = std::to_string(num_proc);
  return "FROM " + table + " WHERE E_ETATTRAIT=0 AND " +
         (lissage ? "E_NUMPROC IN (" + num + ",0)" : "E_NUMPROC=" + num);
}

std::string depuis_dual(int type_base) { return type_base == SQL_BASE_MSSQL ? "" : " FROM DUAL"; }

void signale_echec() {
  EtatReveil& e = etat();
  e.requete.clear();
  if (e.echec_signale) return;
  e.echec_signale = true;
  log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_ExecReq"), sql_ErreurBase());
}

}  // namespace

std::string texte_releve_attente(int type_base, const std::vector<std::string>& tables, int num_proc,
                                 bool lissage) {
  if (tables.empty() || !base_connue(type_base)) return {};
  std::string q = "SELECT ";
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i) q += ", ";
    q += "(SELECT COALESCE(MAX(E_ID),0) FROM " + tables[i] + "), CASE WHEN EXISTS (SELECT 1 " +
         en_attente(tables[i], num_proc, lissage) + ") THEN 1 ELSE 0 END";
  }
  return q + depuis_dual(type_base);
}

std::string texte_reveil_moteur(int type_base, const std::vector<std::string>& tables,
                                const std::vector<int64_t>& derniers, int num_proc, bool lissage) {
  if (tables.empty() || tables.size() != derniers.size() || !base_connue(type_base)) return {};
  std::string conditions;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i) conditions += " OR ";
    conditions += "EXISTS (SELECT 1 " + en_attente(tables[i], num_proc, lissage) +
                  " AND E_ID>" + std::to_string(derniers[i]) + ")";
  }
  return "SELECT 1" + depuis_dual(type_base) + " WHERE " + conditions;
}

void releve_attente(int num_proc, bool lissage) {
  EtatReveil& e = etat();
  e.requete.clear();
  e.sans_travail.clear();
  const int type = sql_TypeBase();
  const std::vector<std::string> tables = tables_entree_chargees();
  const std::string releve = texte_releve_attente(type, tables, num_proc, lissage);
  if (releve.empty()) return;
  if (sql_ExecReq(SQL_SLOT_BRUT_2, releve) != 0 || sql_Suivant(SQL_SLOT_BRUT_2) != 0) {
    sql_FermeReq(SQL_SLOT_BRUT_2);
    signale_echec();
    return;
  }
  std::vector<int64_t> derniers;
  std::set<std::string> sans_travail;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    std::string n, attente;
    if (sql_LitColonne(SQL_SLOT_BRUT_2, static_cast<int>(2 * i) + 1, n) != 0 ||
        sql_LitColonne(SQL_SLOT_BRUT_2, static_cast<int>(2 * i) + 2, attente) != 0) {
      sql_FermeReq(SQL_SLOT_BRUT_2);
      signale_echec();
      return;
    }
    derniers.push_back(std::atoll(n.c_str()));
    if (attente == "0") sans_travail.insert(tables[i]);
  }
  sql_FermeReq(SQL_SLOT_BRUT_2);
  e.sans_travail = std::move(sans_travail);
  e.requete = texte_reveil_moteur(type, tables, derniers, num_proc, lissage);
}

int lignes_nouvelles_en_attente() {
  EtatReveil& e = etat();
  if (e.requete.empty()) return 0;
  if (sql_ExecReq(SQL_SLOT_BRUT_2, e.requete) != 0) {
    sql_FermeReq(SQL_SLOT_BRUT_2);
    signale_echec();
    return 0;
  }
  const int rc = sql_Suivant(SQL_SLOT_BRUT_2);
  sql_FermeReq(SQL_SLOT_BRUT_2);
  if (rc != 0 && rc != SQL_FIN) {
    signale_echec();
    return 0;
  }
  return rc == 0 ? 1 : 0;
}

bool table_sans_travail(const std::string& table) { return etat().sans_travail.count(table) != 0; }

void oublie_attente() { etat() = EtatReveil{}; }
