// Activity-type table.
#include "act_flux.h"

#include <array>

#include "requete.h"
#include "sql.h"

namespace {

constexpr const char* MODULE = "act_flux";

struct Table {
  std::array<EntreeTypeActivite, NB_ENTREES_TYPES_ACTIVITE> e{};
  int curseur = 0;
};

Table& table() {
  static Table t;
  return t;
}

const EntreeTypeActivite* cherche(int tac_num) {
  if (tac_num == 0) return nullptr;
  for (const EntreeTypeActivite& e : table().e) {
    if (e.tac_num == 0) break;
    if (e.tac_num == tac_num) return &e;
  }
  return nullptr;
}

}  // namespace

void reset_types_activite() {
  table().e.fill(EntreeTypeActivite{0, 0, 0});
  table().curseur = 0;
}

int charge_types_activite() {
  reset_types_activite();
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 1, 0, SQL_VERROU_AUCUN, "ACTIVITE,TYPE_ACT") ||
      r.col(1, "TAC_NUM") || r.col(2, "TAC_ROLE") || r.col(2, "TAC_FLAG") ||
      r.jointure(1, "TAC_NUM", 2, "TAC_NUM") || r.where(1, SQL_OP_SUP, "ACT_NUMPROC", 0))
    return -1;
  Table& t = table();
  int n = 0;
  int rc;
  while ((rc = r.exec()) == 0) {
    EntreeTypeActivite e{};
    if (r.lit(1, e.tac_num) || r.lit(2, e.tac_role) || r.lit(3, e.tac_flag)) {
      reset_types_activite();
      return -1;
    }
    // A number 0 would end the table early; the last entry stays the end.
    if (e.tac_num == 0 || n >= NB_ENTREES_TYPES_ACTIVITE - 1) continue;
    t.e[n++] = e;
  }
  if (rc != 2) {
    log_sql(MODULE, __LINE__, "Err_NMF_TypeActivite");
    reset_types_activite();
    return -1;
  }
  t.curseur = 0;
  return 0;
}

int role_type_activite(int tac_num) {
  const EntreeTypeActivite* e = cherche(tac_num);
  return e ? e->tac_role : -1;
}

int flag_type_activite(int tac_num) {
  const EntreeTypeActivite* e = cherche(tac_num);
  return e ? e->tac_flag : -1;
}

int type_activite_suivant(int* boucle) {
  Table& t = table();
  if (t.e[0].tac_num == 0) {
    t.curseur = 0;
    if (boucle) *boucle = 1;
    return 0;
  }
  const int tac = t.e[t.curseur].tac_num;
  ++t.curseur;
  int b = 0;
  if (t.curseur >= NB_ENTREES_TYPES_ACTIVITE - 1 || t.e[t.curseur].tac_num == 0) {
    t.curseur = 0;
    b = 1;
  }
  if (boucle) *boucle = b;
  return tac;
}

int nb_types_activite() {
  int n = 0;
  while (n < NB_ENTREES_TYPES_ACTIVITE && table().e[n].tac_num != 0) ++n;
  return n;
}

int type_activite_rang(int rang) {
  const Table& t = table();
  if (rang < 0 || rang >= NB_ENTREES_TYPES_ACTIVITE) return 0;
  return t.e[rang].tac_num;
}
