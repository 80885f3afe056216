// Schedules.
#include "nyroplan.h"

#include <array>
#include <string>

#include "alerte_flux.h"
#include "config.h"
#include "entree.h"
#include "flux.h"
#include "horodate.h"
#include "memo_passe.h"
#include "requete.h"
#include "sql.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "nyroplan";
constexpr const char* POINT_REPRISE = "VUVIDO_PLANIF";

std::vector<Planif>& liste_planifs() {
  static std::vector<Planif> l;
  return l;
}

bool chiffre(char c) { return c >= '0' && c <= '9'; }

// Reads a number of 1 or 2 digits at pos; -1 for 3 digits or more.
int lit_nombre(const char* t, size_t& pos) {
  int v = 0, n = 0;
  while (chiffre(t[pos])) {
    v = v * 10 + (t[pos] - '0');
    ++pos;
    if (++n > 2) return -1;
  }
  return v;
}

// Reads a field, and its default when it gives no value.
int lit_champ_defaut(const std::string& texte, int* liste, int n, int m, const char* defaut) {
  if (texte.size() > TAILLE_CHAMP_PLANIF) return -1;
  int nb = lit_champ_planif(texte.c_str(), liste, n, m);
  if (nb == 0) nb = lit_champ_planif(defaut, liste, n, m);
  return nb;
}

int nb_valeurs(const int* liste) {
  int n = 0;
  while (liste[n] != -1) ++n;
  return n;
}

// Horodate of a number of minutes since 1970 (seconds 00).
std::string horodate_minutes(int64_t minutes) { return DATE_de_secondes(minutes * 60); }

}  // namespace

std::vector<Planif>& planifs() { return liste_planifs(); }

void libere_planifs() { liste_planifs().clear(); }

int charge_planifs() {
  libere_planifs();
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "PLANIF,FLUX,ACTFLUX,ACTIVITE,TYPE_ACT") ||
      r.col(1, "PLA_ID") || r.col(3, "AFX_ID") || r.col(2, "CLT_ID") || r.col(2, "FLX_ID") ||
      r.col(2, "PAR_EMET_ID") || r.col(2, "PAR_DEST_ID") || r.col(2, "FOR_ID") ||
      r.col(4, "TAC_NUM") || r.col(1, "PLA_MOIS") || r.col(1, "PLA_JOUR") ||
      r.col(1, "PLA_JOURSEM") || r.col(1, "PLA_HEURE") || r.col(1, "PLA_MINUTE") ||
      r.col(1, "PLA_DELAIDEM") || r.col(1, "PLA_DATEDER") || r.col(1, "PLA_ACTIF") ||
      r.col(1, "PLA_IMMEDIAT") || r.jointure(1, "FLX_ID", 2, "FLX_ID") ||
      r.jointure(3, "FLX_ID", 2, "FLX_ID") || r.jointure(3, "ACT_ID", 4, "ACT_ID") ||
      r.jointure(4, "TAC_NUM", 5, "TAC_NUM") || r.where(1, SQL_OP_EGAL, "PLA_ACTIF", 1) ||
      r.where(2, SQL_OP_EGAL, "FLX_ACTIF", 1) || r.where(2, SQL_OP_EGAL, "FLX_ETAT", 1) ||
      r.where(3, SQL_OP_EGAL, "AFX_ACTIF", 1) || r.where(5, SQL_OP_EGAL, "TAC_ROLE", 1))
    return -1;
  std::vector<Planif>& l = liste_planifs();
  int rc;
  while ((rc = r.exec()) == 0) {
    Planif p;
    if (r.lit(1, p.pla_id) || r.lit(2, p.afx_id) || r.lit(3, p.clt_id) || r.lit(4, p.flx_id) ||
        r.lit(5, p.par_emet_id) || r.lit(6, p.par_dest_id) || r.lit(7, p.for_id) ||
        r.lit(8, p.tac_num) || r.lit(9, p.mois) || r.lit(10, p.jour) || r.lit(11, p.joursem) ||
        r.lit(12, p.heure) || r.lit(13, p.minute) || r.lit(14, p.delai) ||
        r.lit_date(15, p.date_der) || r.lit(16, p.actif) || r.lit(17, p.immediat)) {
      libere_planifs();
      return -1;
    }
    l.push_back(std::move(p));
  }
  if (rc != 2) {
    log_sql(MODULE, __LINE__, "Err_NMF_LecturePlanif");
    libere_planifs();
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- due test

int lit_champ_planif(const char* texte, int* liste, int n, int m) {
  liste[0] = -1;
  int nb = 0;
  size_t pos = 0;
  const char* t = texte ? texte : "";
  while (nb < n) {
    const char c = t[pos];
    if (c == '\0') break;
    if (c == ',' || c == ' ' || c == '-') {
      ++pos;
      continue;
    }
    if (c == '*') {
      if (nb > 0) return -1;
      break;
    }
    if (!chiffre(c)) return -1;
    const int a = lit_nombre(t, pos);
    if (a < 0 || a < m || a > m + n - 1) return -1;
    int b = a;
    if (t[pos] == '-') {
      ++pos;
      while (t[pos] == ' ') ++pos;
      if (!chiffre(t[pos])) return -1;  // range cut before its second number
      b = lit_nombre(t, pos);
      if (b < 0 || b < m || b > m + n - 1 || b < a) return -1;
      if (t[pos] == '-') return -1;  // a second '-' inside a range
    } else if (t[pos] != '\0' && t[pos] != ',' && t[pos] != ' ') {
      return -1;
    }
    for (int v = a; v <= b && nb < n; ++v) liste[nb++] = v;
    liste[nb] = -1;
  }
  liste[nb] = -1;
  return nb;
}

int dans_liste(int valeur, const int* liste) {
  for (int i = 0; liste[i] != -1; ++i)
    if (liste[i] == valeur) return 1;
  return 0;
}

int planif_echue(const std::string& minute, const std::string& heure, const std::string& jour,
                 const std::string& joursem, const std::string& mois, int32_t delai,
                 std::string& date_der) {
  std::array<int, NB_MINUTES + 1> minutes;
  std::array<int, NB_HEURES + 1> heures;
  std::array<int, NB_JOURS + 1> jours;
  std::array<int, NB_JOURS_SEMAINE + 1> jours_semaine;
  std::array<int, NB_MOIS + 1> liste_mois;
  if (lit_champ_defaut(minute, minutes.data(), NB_MINUTES, 0, "0-59") < 0 ||
      lit_champ_defaut(heure, heures.data(), NB_HEURES, 0, "0-23") < 0 ||
      lit_champ_defaut(jour, jours.data(), NB_JOURS, 1, "1-31") < 0 ||
      lit_champ_defaut(joursem, jours_semaine.data(), NB_JOURS_SEMAINE, 1, "1-7") < 0 ||
      lit_champ_defaut(mois, liste_mois.data(), NB_MOIS, 1, "1-12") < 0)
    return -1;

  const std::string maintenant = TPS_horodate();
  int j, mo, a, h, mi;
  DATE_decoupe(maintenant.c_str(), &j, &mo, &a, &h, &mi, nullptr);
  const int courante = h * 60 + mi;

  // Latest time of the day, and latest one not after now.
  int plus_tard = -1, atteinte = -1;
  for (int ih = 0; heures[ih] != -1; ++ih) {
    for (int im = 0; minutes[im] != -1; ++im) {
      const int t = heures[ih] * 60 + minutes[im];
      if (t > plus_tard) plus_tard = t;
      if (t <= courante && t > atteinte) atteinte = t;
    }
  }
  const int64_t jour_courant = DATE_minutes(maintenant.c_str()) - courante;
  int64_t reference = atteinte >= 0 ? jour_courant + atteinte : jour_courant + plus_tard - 1440;

  // Back to a day that the calendar fields allow, 7 days at most.
  for (int i = 0; i < 7; ++i) {
    const std::string r = horodate_minutes(reference);
    int rj, rmo, ra;
    DATE_decoupe(r.c_str(), &rj, &rmo, &ra, nullptr, nullptr, nullptr);
    if (dans_liste(rj, jours.data()) && dans_liste(DATE_jour_semaine(rj, rmo, ra), jours_semaine.data()) &&
        dans_liste(rmo, liste_mois.data()))
      break;
    reference -= 1440;
  }

  int64_t tolerance;
  if (delai > 0)
    tolerance = delai;
  else if (nb_valeurs(minutes.data()) > 1)
    tolerance = 2;
  else if (nb_valeurs(heures.data()) > 1)
    tolerance = 10;
  else if (nb_valeurs(jours.data()) == 1)
    tolerance = 1440;
  else
    tolerance = 60;

  const int64_t now = DATE_minutes(maintenant.c_str());
  const int64_t derniere = DATE_invalide(date_der.c_str()) ? 0 : DATE_minutes(date_der.c_str());
  if (reference <= now && now < reference + tolerance && derniere < reference) {
    date_der = maintenant;
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- firing

int desactive_planif(Planif& p) {
  p.actif = 0;
  ReqSql r(MODULE);
  return r.prepare(SQL_UPDATE, 0, 0, 0, "PLANIF") || r.val("PLA_ACTIF", 0) ||
                 r.where(1, SQL_OP_EGAL, "PLA_ID", p.pla_id) || r.execute()
             ? -1
             : 0;
}

int maj_planif(const Planif& tiree) {
  const std::string date = tiree.date_der;
  const int32_t afx_id = tiree.afx_id;
  for (Planif& p : liste_planifs()) {
    if (p.afx_id != afx_id) continue;
    ReqSql r(MODULE);
    if (p.immediat == 1) {
      // The one-shot row is used up: it must not fire the step again in
      // this pass.
      p.actif = 0;
      if (r.prepare(SQL_DELETE, 0, 0, 0, "PLANIF") ||
          r.where(1, SQL_OP_EGAL, "PLA_ID", p.pla_id) || r.execute())
        return -1;
    } else {
      p.date_der = date;
      if (r.prepare(SQL_UPDATE, 0, 0, 0, "PLANIF") || r.val_date("PLA_DATEDER", date.c_str()) ||
          r.where(1, SQL_OP_EGAL, "PLA_ID", p.pla_id) || r.execute())
        return -1;
    }
  }
  return 0;
}

namespace {

// Switches a schedule off and raises its alert in the pass's transaction.
// An alert that cannot be raised while the database still answers (no
// alert type configured, for one) is logged by the alert code and does
// not stop the orchestrator: the schedule stays off.
int arrete_planif(Planif& p, int erreur, const char* cle_texte) {
  if (desactive_planif(p) != 0) return -1;
  if (alerte_flux(p.clt_id, p.afx_id, 0, ALERTE_SYSTEME, NIVEAU_ERREUR, erreur,
                  TexteLocal(cle_texte), TexteLocal("Err_NMF_DesactivePlanif"), 1) != 0 &&
      !base_disponible())
    return -1;
  return 0;
}

}  // namespace

int nb_immediates_laissees() {
  int n = 0;
  for (const Planif& p : liste_planifs())
    if (p.immediat == 1 && p.actif == 1) ++n;
  return n;
}

int declenche_planifs() {
  MemoPasse passe;
  int tirees = 0;
  bool transaction = false;
  auto ouvre = [&]() {
    if (transaction) return 0;
    if (sql_DebutTransaction() != 0) return log_sql(MODULE, __LINE__, "Err_Sql_Transact");
    transaction = true;
    return 0;
  };
  auto echec = [&]() {
    if (transaction) sql_AnnuleTransaction();
    return -1;
  };

  std::vector<Planif>& l = liste_planifs();
  for (size_t i = 0; i < l.size(); ++i) {
    if (l[i].actif != 1) continue;
    std::string derniere = l[i].date_der;
    const int echue = planif_echue(l[i].minute, l[i].heure, l[i].jour, l[i].joursem, l[i].mois,
                                   l[i].delai, derniere);
    if (echue == 0) continue;
    if (ouvre() != 0) return echec();
    if (echue < 0) {
      if (arrete_planif(l[i], ERREUR_FORMAT_PLANIF, "Err_NMF_FormatPlanif") != 0) return echec();
      continue;
    }
    // A start that fails because of this step's own configuration (a bad
    // parameter, a missing identifier...) is undone alone; the schedule is
    // switched off with an alert and the other schedules still fire.
    if (pose_point_reprise(POINT_REPRISE) != 0) {
      log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_ExecReq"), sql_ErreurBase());
      return echec();
    }
    const int rc = lance_flux(l[i].clt_id, l[i].flx_id, l[i].afx_id, l[i].tac_num);
    if (rc < 0) {
      if (retour_point_reprise(POINT_REPRISE) != 0) {
        log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_ExecReq"), sql_ErreurBase());
        return echec();
      }
      log_cle(MODULE, __LINE__, "Err_NMF_LancementPlanif", std::to_string(l[i].pla_id));
      if (arrete_planif(l[i], ERREUR_LANCEMENT_PLANIF, "Err_NMF_LancementPlanif") != 0)
        return echec();
      continue;
    }
    if (rc == 1) continue;  // flux or step no longer usable: stays due
    l[i].date_der = derniere;
    if (maj_planif(l[i]) != 0) return echec();
    ++tirees;
  }
  if (transaction && sql_ValideTransaction() != 0) {
    log_sql(MODULE, __LINE__, "Err_Sql_Commit");
    return echec();
  }
  reveille_moteurs();
  return tirees;
}
