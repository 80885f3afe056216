// Wake-up check of the orchestrator's idle wait.
#include "reveil.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "act_flux.h"
#include "activites.h"
#include "memo_passe.h"
#include "nyroplan.h"
#include "requete.h"
#include "routage.h"
#include "sql.h"

namespace {

constexpr const char* MODULE = "flux";

// What the last check found, for the pass that follows it.
struct Releve {
  bool valide = false;
  std::set<int> sorties;  // types whose result table holds work
  bool immediates = false;
  bool rejeux = true;
};

// The check gives the configuration stamp last: one column after those of
// the tables, the schedules and the replays.
constexpr int COLONNES_APRES_TABLES = 3;

Releve& releve() {
  static Releve r;
  return r;
}

// Whether the replays step of this pass has anything to read; unset: it
// reads.
std::optional<bool>& rejeux_du_releve() {
  static std::optional<bool> r;
  return r;
}

std::vector<int> types_charges() {
  std::vector<int> types;
  for (int i = 0;; ++i) {
    const int tac = type_activite_rang(i);
    if (tac == 0) break;
    if (!std::string(nom_activite(tac)).empty()) types.push_back(tac);
  }
  return types;
}

// Whether the base holds the configuration stamp, asked once: a base made
// before it (upgrade.sql not run) gets a check without it, and the
// configuration is then read at each pass.
std::optional<bool>& table_version() {
  static std::optional<bool> t;
  return t;
}

bool avec_version() {
  std::optional<bool>& t = table_version();
  if (!t) {
    const int rc = sql_TableExiste("VERSION_CONFIG");
    // A failed look-up is asked again at the next check.
    if (rc == 1) return true;
    t = rc == 0;
    if (!*t) log_cle(MODULE, __LINE__, "Err_NMF_SansVersionConfig", "VERSION_CONFIG");
  }
  return *t;
}

std::string colonne(const std::string& condition) { return "CASE WHEN " + condition + " THEN 1 ELSE 0 END"; }

// Runs the check; a failed query leaves every step to read its tables.
void fait_releve() {
  Releve r;
  r.valide = true;
  const std::vector<int> types = types_charges();
  if (sql_ExecReq(SQL_SLOT_BRUT_2, texte_reveil()) != 0 || sql_Suivant(SQL_SLOT_BRUT_2) != 0) {
    sql_FermeReq(SQL_SLOT_BRUT_2);
    r.sorties.insert(types.begin(), types.end());
    r.immediates = true;
    releve() = r;
    fixe_version_configuration(-1);
    return;
  }
  std::string v;
  for (std::size_t i = 0; i < types.size(); ++i)
    if (sql_LitColonne(SQL_SLOT_BRUT_2, static_cast<int>(i) + 1, v) != 0 || v != "0") r.sorties.insert(types[i]);
  const int n = static_cast<int>(types.size());
  r.immediates = sql_LitColonne(SQL_SLOT_BRUT_2, n + 1, v) != 0 || v != "0";
  r.rejeux = sql_LitColonne(SQL_SLOT_BRUT_2, n + 2, v) != 0 || v != "0";
  int64_t version = -1;
  if (sql_LitColonne(SQL_SLOT_BRUT_2, n + COLONNES_APRES_TABLES, v) == 0 && !v.empty() &&
      v.find_first_not_of("0123456789") == std::string::npos)
    version = std::stoll(v);
  sql_FermeReq(SQL_SLOT_BRUT_2);
  releve() = r;
  fixe_version_configuration(version);
}

}  // namespace

std::string texte_reveil() {
  // One column per loaded result table: a row more than the last walk left
  // pending; then immediate schedules beyond those the last pass could not
  // start, replays waiting, and the configuration stamp. Table names come
  // from the fixed table of activity types.
  std::string colonnes;
  for (const int tac : types_charges()) {
    const std::string nom = nom_activite(tac);
    const int laissees = sorties_laissees(tac);
    colonnes += colonne(laissees == 0 ? "EXISTS (SELECT 1 FROM S_" + nom + " WHERE S_ETATTRAIT=0)"
                                      : "(SELECT COUNT(*) FROM S_" + nom + " WHERE S_ETATTRAIT=0) > " +
                                            std::to_string(laissees)) +
                ", ";
  }
  colonnes += colonne("(SELECT COUNT(*) FROM PLANIF WHERE PLA_IMMEDIAT=1 AND PLA_ACTIF=1) > " +
                      std::to_string(nb_immediates_laissees()));
  colonnes += ", " + colonne("EXISTS (SELECT 1 FROM REJEU WHERE REJ_ETAT=0)");
  if (avec_version()) colonnes += ", (SELECT VCF_VERSION FROM VERSION_CONFIG WHERE VCF_ID=1)";
  switch (sql_TypeBase()) {
    case SQL_BASE_MSSQL:
      return "SELECT " + colonnes;
    default:
      return "SELECT " + colonnes + " FROM DUAL";
  }
}

int travail_en_attente() {
  fait_releve();
  const Releve& r = releve();
  // Replays alone do not end the wait: the pass that follows it runs them.
  return !r.sorties.empty() || r.immediates ? 1 : 0;
}

std::set<int> sorties_a_parcourir(const std::vector<int>& types) {
  if (!releve().valide) fait_releve();
  Releve r = releve();
  releve() = Releve{};
  rejeux_du_releve() = r.rejeux;
  std::set<int> a_parcourir;
  for (const int tac : types)
    if (r.sorties.count(tac) || sorties_laissees(tac) > 0) a_parcourir.insert(tac);
  return a_parcourir;
}

void releve_avant_passe() {
  if (!releve().valide) fait_releve();
}

bool immediates_signalees() { return !releve().valide || releve().immediates; }

bool rejeux_a_traiter() {
  const std::optional<bool> r = rejeux_du_releve();
  rejeux_du_releve().reset();
  return r.value_or(true);
}

void oublie_base_reveil() { table_version().reset(); }

void oublie_releve() {
  releve() = Releve{};
  rejeux_du_releve().reset();
}
