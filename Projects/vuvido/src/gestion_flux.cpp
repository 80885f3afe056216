// The orchestrator's frame: start-up, pass, stop, process registration,
// one-orchestrator lock, database-size watch, daily web-service call and
// the program's own helpers.
#include "gestion_flux.h"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "act_flux.h"
#include "alerte.h"
#include "alerte_flux.h"
#include "config.h"
#include "fichier.h"
#include "horodate.h"
#include "memo_passe.h"
#include "nyroplan.h"
#include "entree.h"
#include "processus_bd.h"
#include "python_ws.h"
#include "requete.h"
#include "reveil.h"
#include "reveil_services.h"
#include "service.h"
#include "sql.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "vuvido";

struct Etat {
  EtatGestionFlux g;
  EtapesPasse etapes;
  std::string nom_programme;
  int mode_stockage = 1;
  int max_purge_fic = 0;
  std::string rep_stockage;
  bool connecte = false;
  // What the schedules and the activity types were read with: the
  // configuration stamp (-1: read again at the next pass) and the minute.
  int64_t version_chargee = -1;
  int64_t minute_planifs = -1;
};

Etat& etat() {
  static Etat e;
  return e;
}

int64_t minute_courante() { return DATE_minutes(TPS_horodate().c_str()); }

// Idle wait of a pass without work: at most 50 steps of 100 ms through the
// program's clock, given up as soon as a stop is asked or the wake-up
// check finds work.
void attente_inactive(int (*travail_en_attente)()) {
  for (int i = 0; i < PAS_ATTENTE_INACTIVE; ++i) {
    // Without waiting: the step's own wait follows.
    if (arret_signale()) return;
    // A service that committed work for the orchestrator wakes it: the
    // check then runs at once.
    attend_reveil(DUREE_PAS_ATTENTE_MS);
    if (travail_en_attente && travail_en_attente() > 0) return;
  }
}

int appelle(int (*f)()) { return f ? f() : 0; }

void deconnecte() {
  if (etat().connecte) sql_inline_Deconnecte();
  etat().connecte = false;
}

// Name of the database of the connection text.
std::string nom_base() {
  SqlConnexion c;
  if (sql_DecoupeConnexion(config_connexion().c_str(), c) != 0) return std::string();
  return c.base;
}

}  // namespace

// ---------------------------------------------------------------- state

const EtatGestionFlux& etat_gestion_flux() { return etat().g; }

EtapesPasse fixe_etapes_passe(const EtapesPasse& etapes) {
  EtapesPasse avant = etat().etapes;
  etat().etapes = etapes;
  return avant;
}

void fixe_minute_quotidienne(int minute) {
  etat().g.minute_quotidienne = minute;
  etat().g.prochain_appel = minute_courante() + minute;
}

void reset_gestion_flux() {
  Etat& e = etat();
  e.g = EtatGestionFlux{};
  e.etapes = EtapesPasse{};
  e.nom_programme.clear();
  e.mode_stockage = 1;
  e.max_purge_fic = 0;
  e.rep_stockage.clear();
  e.connecte = false;
  e.version_chargee = -1;
  e.minute_planifs = -1;
  oublie_releve();
  oublie_base_reveil();
  oublie_version_configuration();
}

const std::string& nom_programme() {
  Etat& e = etat();
  if (e.nom_programme.empty()) e.nom_programme = nom_service();
  if (e.nom_programme.empty()) e.nom_programme = SYS_nom_exe();
  return e.nom_programme;
}

void fixe_nom_programme(const std::string& nom) { etat().nom_programme = nom; }
int mode_stockage() { return etat().mode_stockage; }
int max_purge_fic() { return etat().max_purge_fic; }
const std::string& rep_stockage() { return etat().rep_stockage; }
void fixe_mode_stockage(int mode) { etat().mode_stockage = mode; }
void fixe_rep_stockage(const std::string& rep) { etat().rep_stockage = rep; }

const char* description_gestion_flux() { return TexteLocal("Msg_VuviDO_Desc"); }

// ---------------------------------------------------------------- process

int enreg_processus() {
  Etat& e = etat();
  const std::string& nom = nom_programme();
  if (enreg_processus_service(MODULE, nom, VERSION_VUVIDO) != 0) return -1;
  // The settings of the file store, for the release of stored contents.
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "VIZIVERO") ||
        r.col(1, "NCO_MODE_STOCK") || r.col(1, "NCO_MAX_PURGE_FIC"))
      return -1;
    const int rc = r.exec();
    if (rc == 1) return log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
    int mode = 0, max = 0;
    if (rc == 0 && (r.lit(1, mode) || r.lit(2, max))) return -1;
    e.mode_stockage = mode != 0 ? mode : 1;
    e.max_purge_fic = max;
  }
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "PROCESSUS") ||
      r.col(1, "PRO_REP_STOCK_MOT") || r.where(1, SQL_OP_EGAL, "PRO_NOM", nom))
    return -1;
  const int rc = r.exec();
  if (rc == 1) return log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
  if (rc == 0 && r.lit(1, e.rep_stockage)) return -1;
  return 0;
}

const char* texte_verrou_orchestrateur(int type) {
  switch (type) {
    case SQL_BASE_MSSQL:
      // An application lock owned by the session, named after the database.
      return "DECLARE @r int; EXEC @r = sp_getapplock @Resource='vuvido:'+DB_NAME(), "
             "@LockMode='Exclusive', @LockOwner='Session', @LockTimeout=0; "
             "IF @r = -1 RAISERROR('ORCHESTRATEUR_ACTIF', 16, 1) "
             "ELSE IF @r < 0 RAISERROR('sp_getapplock %d', 16, 1, @r)";
    case SQL_BASE_ORACLE:
      // A user lock kept across commits, released with the session.
      return "DECLARE h VARCHAR2(128); r INTEGER; BEGIN "
             "DBMS_LOCK.ALLOCATE_UNIQUE('vuvido:' || SYS_CONTEXT('USERENV','CURRENT_SCHEMA'), h); "
             "r := DBMS_LOCK.REQUEST(h, DBMS_LOCK.X_MODE, 0, FALSE); "
             "IF r = 1 THEN RAISE_APPLICATION_ERROR(-20001, 'ORCHESTRATEUR_ACTIF'); "
             "ELSIF r NOT IN (0, 4) THEN RAISE_APPLICATION_ERROR(-20002, 'DBMS_LOCK.REQUEST ' || r); "
             "END IF; END;";
    default:
      // The server's lock, named after the database (hashed to fit the 64
      // characters of a lock name).
      return "SELECT GET_LOCK(CONCAT('vuvido:',MD5(DATABASE())),0)";
  }
}

int verrou_orchestrateur(std::string& explication) {
  // The lock lives as long as the session (on SQL Server and Oracle, the
  // session of the transaction's connection, where raw slot 11 runs).
  const int type = sql_TypeBase();
  if (type == SQL_BASE_MSSQL || type == SQL_BASE_ORACLE) {
    const int rc_exec = sql_ExecReq(SQL_SLOT_BRUT_1, texte_verrou_orchestrateur(type));
    // Read before the slot is closed, which clears it.
    const std::string e = rc_exec == 0 ? std::string() : sql_ErreurBase();
    sql_FermeReq(SQL_SLOT_BRUT_1);
    if (rc_exec == 0) return 0;
    if (e.find("ORCHESTRATEUR_ACTIF") != std::string::npos) return 1;
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_ExecReq"), e.c_str());
    return -1;
  }
  // MySQL: the lock of every service on its own name, under the name
  // "vuvido" whatever this instance is called; one a dead run of this
  // orchestrator on this host still holds is taken back.
  return prend_verrou_instance(MODULE, "vuvido", nom_programme(), explication);
}

// ---------------------------------------------------------------- hooks

int init_gestion_flux(int, char**) {
  Etat& e = etat();
  REP_raz();
  // The file the service shell fixed, else the program's own directory and name.
  e.g.chemin_cnf = fichier_cnf_programme(SYS_rep_exe(), SYS_nom_exe());
  if (lit_config(e.g.chemin_cnf) != 0) return -1;

  sql_FixeTypeBase(config_type_base());
  if (connecte_service(MODULE) != 0) return -1;
  e.connecte = true;

  // Two orchestrators on one database would fire every schedule and route
  // every result twice.
  std::string explication;
  const int verrou = verrou_orchestrateur(explication);
  if (verrou != 0) {
    if (verrou == 1)
      log_cle(MODULE, __LINE__, "Err_NMF_DejaLance",
              explication.empty() ? nom_base() : nom_base() + " - " + explication);
    deconnecte();
    return -1;
  }

  if (enreg_processus() != 0 || charge_planifs() != 0 || charge_types_activite() != 0) {
    libere_planifs();
    deconnecte();
    return -1;
  }
  // Without its box (the name taken) the orchestrator only checks.
  ouvre_reveil(REVEIL_ORCHESTRATEUR);

  std::mt19937 alea(static_cast<uint32_t>(TPS_maintenant()));
  e.g.minute_quotidienne = static_cast<int>(alea() % 1440);
  e.g.prochain_appel = minute_courante() + e.g.minute_quotidienne;
  e.g.compteur_passes = 0;
  e.g.compteur_occupe = 0;
  e.g.debut_ms = TPS_maintenant_ms();
  e.g.derniere_planification_ms = -1;
  e.g.dernier_controle_journal = 0;

  if (init_python() != 0) {
    libere_planifs();
    deconnecte();
    return -1;
  }
  e.g.url_ws = tronque(lit_url_ws(), TAILLE_URL_WS);
  appel_url(e.g.url_ws.c_str());

  const int r1 = appelle(e.etapes.cree_tables_journal);
  const int r2 = r1 < 0 ? r1 : appelle(e.etapes.controle_journal);
  const int r3 = r2 < 0 ? r2 : appelle(e.etapes.controle_triggers);
  if (r3 < 0) {
    fin_python();
    libere_planifs();
    deconnecte();
    return r3;
  }
  return 0;
}

int cycle_gestion_flux() {
  Etat& e = etat();
  EtatGestionFlux& g = e.g;
  auto arret = [](int rc) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_NMF_ArretPasse"), std::to_string(rc).c_str());
    return rc;
  };

  // One check says which tables have work and gives the configuration
  // stamp; the configuration kept from the last passes serves while the
  // stamp stays (a schedule of the front end moves it). The schedules are
  // read again at each new minute (their due test is by the minute) and
  // when immediate ones wait: in between, the list kept holds what this
  // program wrote there.
  releve_avant_passe();
  MemoPasse passe;
  const int64_t version = memo_version();
  const int64_t minute_planifs = minute_courante();
  const bool configuration = version < 0 || version != e.version_chargee;
  e.version_chargee = -1;
  int rc;
  if (configuration || minute_planifs != e.minute_planifs || immediates_signalees()) {
    e.minute_planifs = -1;
    libere_planifs();
    if ((rc = charge_planifs()) < 0) return arret(rc);
  }
  if (configuration && (rc = charge_types_activite()) < 0) return arret(rc);

  const int r_planifs = declenche_planifs();
  if (r_planifs < 0) return arret(r_planifs);
  e.version_chargee = version;
  e.minute_planifs = minute_planifs;
  const int r_sorties = appelle(e.etapes.traite_sorties);
  if (r_sorties < 0) return arret(r_sorties);
  const int r_rejeux = appelle(e.etapes.traite_rejeux);
  if (r_rejeux < 0) return arret(r_rejeux);
  const int travail = r_planifs + r_sorties + r_rejeux;
  // The check this pass used is spent: the next pass reads the one its
  // wait makes, or makes its own.
  oublie_releve();
  reveille_moteurs();

  if (g.compteur_passes == 0 || g.compteur_passes == PASSES_CONTROLE_TAILLE) {
    controle_taille_base();
    g.compteur_passes = 0;
  }
  ++g.compteur_passes;

  // Purges and size check: planned by idle passes, and still once a minute
  // when busy passes follow each other without a pause. Times of the
  // program's clock; a clock moved back makes them due at once.
  const int64_t maintenant = TPS_maintenant_ms();
  const int64_t depuis = maintenant - (g.derniere_planification_ms >= 0
                                           ? g.derniere_planification_ms
                                           : g.debut_ms);
  if (travail == 0) {
    if (g.derniere_planification_ms < 0 || depuis < 0 || depuis >= DELAI_PURGES_INACTIF_MS) {
      if ((rc = appelle(e.etapes.planifie_purges)) < 0) return arret(rc);
      g.derniere_planification_ms = maintenant;
    }
    g.compteur_occupe = 0;
    attente_inactive(e.etapes.travail_en_attente);
  } else {
    ++g.compteur_occupe;
    if (depuis < 0 || depuis >= DELAI_PURGES_CHARGE_MS) {
      controle_taille_base();
      if ((rc = appelle(e.etapes.planifie_purges)) < 0) return arret(rc);
      g.derniere_planification_ms = maintenant;
      g.compteur_occupe = 0;
    }
  }

  const int64_t minute = minute_courante();
  if (g.dernier_controle_journal == 0) {
    g.dernier_controle_journal = minute;
  } else if (minute - MINUTES_CONTROLE_JOURNAL > g.dernier_controle_journal) {
    if ((rc = appelle(e.etapes.controle_journal)) < 0) return arret(rc);
    if ((rc = appelle(e.etapes.controle_triggers)) < 0) return arret(rc);
    g.dernier_controle_journal = minute;
    // The check that ended the wait is then older than a change committed
    // meanwhile: the next pass makes its own, and gets the stamp with it.
    oublie_releve();
  }

  if (g.prochain_appel < minute) {
    if (lit_ws_actif() == 1) appel_url(g.url_ws.c_str());
    g.prochain_appel += 1440;
    oublie_releve();
  }

  if (e.etapes.commandes_periodiques) e.etapes.commandes_periodiques();
  return 0;
}

int fin_gestion_flux() {
  ferme_reveil();
  fin_python();
  libere_planifs();
  if (etat().connecte) arrete_service(MODULE, nom_programme());
  etat().connecte = false;
  return 0;
}

// ---------------------------------------------------------------- size watch

int controle_taille_base() {
  Etat& e = etat();
  if (lit_config(e.g.chemin_cnf) != 0) return -1;
  const std::string base = nom_base();
  const char* requete;
  switch (sql_TypeBase()) {
    case SQL_BASE_MSSQL:
      requete =
          "SELECT (8192*SUM(CONVERT(BIGINT,CASE WHEN STATUS & 64 = 0 THEN SIZE ELSE 0 END)) + "
          "SUM(CONVERT(BIGINT,CASE WHEN STATUS & 64 = 0 THEN SIZE ELSE 0 END)))/(1024*1024) AS "
          "[SIZE] FROM SYSFILES";
      break;
    case SQL_BASE_ORACLE:
      requete = "SELECT TRUNC(8*sum(BLOCKS)/1024, 0) AS \"Size\" FROM USER_TABLES";
      break;
    default:
      // The database of the connection: no name is pasted into the text.
      requete =
          "SELECT round(sum(data_length+index_length)/1024/1024,0) AS \"Size\" FROM "
          "information_schema.tables WHERE table_schema=DATABASE() GROUP BY table_schema;";
      break;
  }
  if (sql_ExecReq(SQL_SLOT_BRUT_1, requete) != 0) {
    log_erreur(MODULE, __LINE__, TexteLocal("Err_Sql_ExecReq"), sql_ErreurBase());
    return -1;
  }
  std::string taille;
  while (sql_Suivant(SQL_SLOT_BRUT_1) == 0) {
    std::string v;
    if (sql_LitColonneNom(SQL_SLOT_BRUT_1, "Size", v) == 0 ||
        sql_LitColonneNom(SQL_SLOT_BRUT_1, "SIZE", v) == 0)
      taille = v;
  }
  sql_FermeReq(SQL_SLOT_BRUT_1);

  int limite = 0;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "VIZIVERO") || r.col(1, "NCO_BDD_SIZE"))
      return -1;
    const int rc = r.exec();
    if (rc == 1) return log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
    if (rc == 2) return 0;  // no settings row: no limit to compare with
    if (r.lit(1, limite)) return -1;
  }
  if (std::atol(taille.c_str()) > limite) {
    const std::string detail = formate_texte(TexteLocal("Msg_Daru_Taille_BDD_Detail"),
                                             {base, taille, std::to_string(limite)});
    genere_alerte(1, 0, 0, NIVEAU_AVERTISSEMENT, 0, TexteLocal("Msg_Daru_Taille_BDD"),
                  detail.c_str(), 1, nullptr);
  }
  return 0;
}

std::string lit_url_ws() {
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "VIZIVERO") || r.col(1, "NCO_URL_WS"))
    return "commun";
  const int rc = r.exec();
  if (rc == 1) log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
  std::string url;
  if (rc != 0 || r.lit(1, url)) return "commun";
  return url;
}

int lit_ws_actif() {
  ReqSql r(MODULE);
  if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "VIZIVERO") || r.col(1, "NCO_WS")) return 0;
  const int rc = r.exec();
  if (rc == 1) log_sql(MODULE, __LINE__, "Err_Sql_Lecture");
  int v = 0;
  if (rc != 0 || r.lit(1, v)) return 0;
  return v;
}

// ---------------------------------------------------------------- helpers

void remplit_espaces(char* tampon, size_t n) {
  if (!tampon) return;
  for (size_t i = 0; i < n; ++i) tampon[i] = ' ';
  tampon[n] = '\0';
}

int vide_repertoire(const char* motif) {
  const int slot = REP_premier(motif);
  if (slot < 0) return 0;
  std::string chemin;
  char genre = 0;
  int rc = 0;
  while (REP_suivant(slot, chemin, &genre) > 0) {
    if (genre == 'R') continue;
    if (FIC_supprime(chemin.c_str()) != 0) {
      rc = -1;
      break;
    }
  }
  REP_ferme(slot);
  return rc;
}

void rep_jour_fichier(const char* fic_nom, std::string& chemin) {
  chemin.clear();
  std::string lecteur, rep, nom, ext;
  if (FIC_decoupe_chemin(fic_nom ? fic_nom : "", &lecteur, &rep, &nom, &ext) < 0) return;
  if (rep.size() == 9 && lecteur.empty()) chemin = FIC_chemin("", rep_stockage(), rep, "");
}

int supprime_repertoire(const char* chemin) { return chemin && rmdir(chemin) == 0 ? 0 : -1; }

std::string chemin_fichier_stocke(const std::string& fic_nom) {
  std::string lecteur, rep, nom, ext;
  FIC_decoupe_chemin(fic_nom, &lecteur, &rep, &nom, &ext);
  if (rep.empty() || rep.size() == 9) return FIC_chemin("", rep_stockage(), fic_nom, "");
  return fic_nom;
}

int maj_contenu_fichier(int32_t clt_id, int32_t fic_id, std::vector<std::string>* a_supprimer) {
  if (mode_stockage() == 1) {
    ReqSql r(MODULE);
    return r.prepare(SQL_UPDATE, 0, 0, 0, "FICHIER") || r.val("CONTENU", std::string()) ||
                   r.where(1, SQL_OP_EGAL, "FIC_ID", fic_id) || r.execute()
               ? -1
               : 0;
  }
  std::string fic_nom;
  {
    ReqSql r(MODULE);
    if (r.prepare(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "FICHIER") || r.col(1, "FIC_NOM") ||
        r.where(1, SQL_OP_EGAL, "CLT_ID", clt_id) || r.where(1, SQL_OP_EGAL, "FIC_ID", fic_id))
      return -1;
    const int rc = r.exec();
    if (rc == 1) return log_sql(MODULE, __LINE__, "Err_Sql_ExecReq");
    if (rc == 2) {
      log_cle(MODULE, __LINE__, "Err_Sql_ExecReq", "FICHIER " + std::to_string(fic_id));
      return -1;
    }
    if (r.lit(1, fic_nom)) return -1;
  }
  if (fic_nom.empty()) return 0;
  if (a_supprimer)
    a_supprimer->push_back(chemin_fichier_stocke(fic_nom));
  else
    FIC_supprime(chemin_fichier_stocke(fic_nom).c_str());
  return 0;
}

void supprime_fichiers_stockes(std::vector<std::string>& a_supprimer) {
  for (const std::string& chemin : a_supprimer) FIC_supprime(chemin.c_str());
  a_supprimer.clear();
}
