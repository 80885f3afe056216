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

// One reading of the input tables.
struct Releve {
  bool lu = false;
  // The configuration stamp read with the tables; -1 when not read.
  int64_t version = -1;
  std::vector<std::string> tables;
  std::vector<int64_t> derniers;
  // Tables found without a pending row.
  std::set<std::string> sans_travail;
  // Whether a pending row of a higher id than the previous reading's waits.
  bool nouvelles = false;
};

struct EtatReveil {
  // The reading of this cycle; the check is off while it has no tables.
  Releve courant;
  int num_proc = 0;
  bool lissage = false;
  // Whether the base has the configuration stamp (-1: not looked at yet).
  int avec_version = -1;
  // Left by the check that ended the sleep for the cycle that follows it.
  bool releve_pret = false;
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
  e.courant = Releve{};
  e.releve_pret = false;
  // A lost session was said once by the request layer; the list of
  // activities that follows ends the engine.
  if (e.echec_signale || sql_SessionPerdue()) return;
  e.echec_signale = true;
  log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_ExecReq"), sql_ErreurBase());
}

// Reads the tables; derniers (empty or one per table) asks also whether
// rows came since. False on a failed query (said once).
bool lit_releve(const std::vector<std::string>& tables, const std::vector<int64_t>& derniers, Releve& r) {
  EtatReveil& e = etat();
  // A base not brought to the current schema has no stamp: the list of
  // activities is then read at every cycle.
  if (e.avec_version < 0) {
    const int64_t v = version_configuration();
    e.avec_version = v >= 0 ? 1 : 0;
    // The first reading, before any list was loaded, is the stamp alone:
    // the value just read is that reading.
    if (tables.empty() && v >= 0) {
      r = Releve{};
      r.version = v;
      r.lu = true;
      return true;
    }
  }
  const bool version = e.avec_version == 1;
  const std::string texte =
      texte_releve_attente(sql_TypeBase(), tables, derniers, e.num_proc, e.lissage, version);
  if (texte.empty()) {
    r = Releve{};
    r.lu = true;
    return true;
  }
  if (sql_ExecReq(SQL_SLOT_BRUT_2, texte) != 0 || sql_Suivant(SQL_SLOT_BRUT_2) != 0) {
    sql_FermeReq(SQL_SLOT_BRUT_2);
    signale_echec();
    return false;
  }
  const int par_table = derniers.empty() ? 2 : 3;
  r = Releve{};
  if (version) {
    std::string v;
    if (sql_LitColonne(SQL_SLOT_BRUT_2, 1, v) != 0) {
      sql_FermeReq(SQL_SLOT_BRUT_2);
      signale_echec();
      return false;
    }
    char* fin = nullptr;
    const long long n = std::strtoll(v.c_str(), &fin, 10);
    if (!v.empty() && *fin == '\0' && n >= 0) r.version = n;
  }
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const int col = static_cast<int>(i) * par_table + 1 + (version ? 1 : 0);
    std::string n, attente, nouvelles;
    if (sql_LitColonne(SQL_SLOT_BRUT_2, col, n) != 0 || sql_LitColonne(SQL_SLOT_BRUT_2, col + 1, attente) != 0 ||
        (par_table == 3 && sql_LitColonne(SQL_SLOT_BRUT_2, col + 2, nouvelles) != 0)) {
      sql_FermeReq(SQL_SLOT_BRUT_2);
      signale_echec();
      return false;
    }
    r.derniers.push_back(std::atoll(n.c_str()));
    if (attente == "0") r.sans_travail.insert(tables[i]);
    if (nouvelles == "1") r.nouvelles = true;
  }
  sql_FermeReq(SQL_SLOT_BRUT_2);
  r.tables = tables;
  r.lu = true;
  return true;
}

}  // namespace

std::string texte_releve_attente(int type_base, const std::vector<std::string>& tables,
                                 const std::vector<int64_t>& derniers, int num_proc, bool lissage, bool version) {
  if ((tables.empty() && !version) || !base_connue(type_base) ||
      (!derniers.empty() && derniers.size() != tables.size()))
    return {};
  std::string q = "SELECT ";
  if (version) q += "(SELECT VCF_VERSION FROM VERSION_CONFIG WHERE VCF_ID=1)";
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i || version) q += ", ";
    const std::string attente = en_attente(tables[i], num_proc, lissage);
    q += "(SELECT COALESCE(MAX(E_ID),0) FROM " + tables[i] + "), CASE WHEN EXISTS (SELECT 1 " + attente +
         ") THEN 1 ELSE 0 END";
    if (!derniers.empty())
      q += ", CASE WHEN EXISTS (SELECT 1 " + attente + " AND E_ID>" + std::to_string(derniers[i]) +
           ") THEN 1 ELSE 0 END";
  }
  return q + depuis_dual(type_base);
}

void releve_attente(int num_proc, bool lissage) {
  EtatReveil& e = etat();
  const std::vector<std::string> tables = tables_entree_chargees();
  // The check that ended the sleep read these tables before any handler
  // of this cycle ran: its reading serves the cycle.
  const bool pret = e.releve_pret && e.num_proc == num_proc && e.lissage == lissage && e.courant.tables == tables;
  e.releve_pret = false;
  if (pret) return;
  e.num_proc = num_proc;
  e.lissage = lissage;
  e.courant = Releve{};
  Releve r;
  if (lit_releve(tables, {}, r)) e.courant = std::move(r);
}

void releve_apres_chargement() {
  EtatReveil& e = etat();
  if (!e.courant.lu) return;
  const std::vector<std::string> tables = tables_entree_chargees();
  if (tables == e.courant.tables) return;
  e.courant = Releve{};
  Releve r;
  if (lit_releve(tables, {}, r)) e.courant = std::move(r);
}

int64_t version_releve() { return etat().courant.version; }

int lignes_nouvelles_en_attente() {
  EtatReveil& e = etat();
  if (!e.courant.lu || e.courant.tables.empty()) return 0;
  Releve r;
  if (!lit_releve(e.courant.tables, e.courant.derniers, r)) return 0;
  if (!r.nouvelles) return 0;
  e.courant = std::move(r);
  e.releve_pret = true;
  return 1;
}

bool table_sans_travail(const std::string& table) { return etat().courant.sans_travail.count(table) != 0; }

void oublie_attente() { etat() = EtatReveil{}; }
