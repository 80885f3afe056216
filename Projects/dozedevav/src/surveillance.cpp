// Directory watcher: start-up, watcher threads, immediate schedules.
#include "surveillance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "config.h"
#include "fichier.h"
#include "horodate.h"
#include "processus_bd.h"
#include "reveil_services.h"
#include "service.h"
#include "sql.h"
#include "threads.h"
#include "vavivov.h"

namespace {

constexpr const char* MODULE = "dozedevav";
constexpr const char* VERSION_DOZEDEVAV = "6.1.4";
constexpr const char* ETOILE = "*";

// Serialises the request layer and the error log between the threads.
std::mutex& verrou_base() {
  static std::mutex m;
  return m;
}

// Stop event of the watcher threads: an eventfd written once and never
// read, so that it stays readable for every thread. -1 outside the run hook.
int g_arret = -1;

// Error-log line; the caller holds the lock when threads may run.
void log_cle(int ligne, const char* cle, const char* detail) {
  log_erreur(MODULE, ligne, TexteLocal(cle), detail);
}

void log_verrouille(int ligne, const char* cle, const std::string& detail) {
  std::lock_guard<std::mutex> l(verrou_base());
  log_cle(ligne, cle, detail.c_str());
}

// The directory holds an entry other than a directory.
bool contient_fichier(const std::string& repertoire) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(repertoire, ec), fin; !ec && it != fin; it.increment(ec))
    if (!it->is_directory(ec)) return true;
  return false;
}

std::string texte_systeme(const std::string& repertoire, int err) {
  return repertoire + " : " + std::strerror(err);
}

std::string nom_programme() {
  if (!nom_service().empty()) return nom_service();
  return SYS_nom_exe();
}

std::string rep_du_programme() {
  if (!rep_programme().empty()) return rep_programme();
  return SYS_rep_exe();
}

int echec_sql(int ligne, const char* cle, int slot) {
  // A lost session was said once by the request layer, which ends the run.
  if (!sql_SessionPerdue()) log_cle(ligne, cle, sql_DerniereErreur());
  if (slot > 0) sql_LibereReq(slot);
  return -1;
}

// The SURVEILLANCE rows of this program (joined with PROCESSUS on PRO_ID).
int lit_surveillances(std::vector<Surveillance>& lignes) {
  const std::string nom = nom_programme();
  int slot = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 0, SQL_VERROU_AUCUN, "SURVEILLANCE,PROCESSUS", &slot) != 0)
    return echec_sql(__LINE__, "Err_Sql_PrepaReq", 0);
  if (sql_ColSelect(slot, 1, "CLT_ID") != 0 || sql_ColSelect(slot, 1, "FLX_ID") != 0 ||
      sql_ColSelect(slot, 1, "SVE_REP") != 0)
    return echec_sql(__LINE__, "Err_Sql_ColSelect", slot);
  if (sql_Jointure(slot, 1, "PRO_ID", 2, "PRO_ID") != 0 ||
      sql_WhereChaine(slot, 2, SQL_OP_EGAL, "PRO_NOM", nom) != 0)
    return echec_sql(__LINE__, "Err_Sql_Where", slot);
  for (;;) {
    const int rc = sql_ExecPrepa(slot);
    if (rc == 2) return 0;
    if (rc != 0) return echec_sql(__LINE__, "Err_Fct_Config", slot);
    Surveillance s;
    char repertoire[DOZEDEVAV_TAILLE_REP];
    if (sql_LitInt(slot, 1, &s.client) != 0 || sql_LitInt(slot, 2, &s.flux) != 0 ||
        sql_LitChaine(slot, 3, repertoire) != 0)
      return echec_sql(__LINE__, "Err_Sql_Lecture", slot);
    s.repertoire = repertoire;
    lignes.push_back(std::move(s));
  }
}

// One read of this program's PROCESSUS row: tells whether the session still
// serves (a lost one ends the run, see DOZEDEVAV_CONTROLE_SESSION_MS).
int controle_session() {
  std::lock_guard<std::mutex> l(verrou_base());
  int slot = 0;
  if (sql_PrepaReq(SQL_SELECT, 0, 1, SQL_VERROU_AUCUN, "PROCESSUS", &slot) != 0)
    return echec_sql(__LINE__, "Err_Sql_PrepaReq", 0);
  if (sql_ColSelect(slot, 1, "PRO_ID") != 0) return echec_sql(__LINE__, "Err_Sql_ColSelect", slot);
  if (sql_WhereChaine(slot, 1, SQL_OP_EGAL, "PRO_NOM", nom_programme()) != 0)
    return echec_sql(__LINE__, "Err_Sql_Where", slot);
  const int rc = sql_ExecPrepa(slot);
  if (rc != 0 && rc != 2) return echec_sql(__LINE__, "Err_Sql_Lecture", slot);
  if (rc == 0) sql_LibereReq(slot);
  return 0;
}

// Watcher thread of one directory: reads the change records until the
// stop event, the end of the watch or a failure.
int surveille(void* argument) {
  const Surveillance& s = *static_cast<const Surveillance*>(argument);
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    log_verrouille(__LINE__, "Err_DozeDevav_Repertoire", texte_systeme(s.repertoire, errno));
    return -1;
  }
  struct Fermeture {
    int fd;
    ~Fermeture() { close(fd); }
  } fermeture{fd};
  if (inotify_add_watch(fd, s.repertoire.c_str(), DOZEDEVAV_EVENEMENTS) < 0) {
    log_verrouille(__LINE__, "Err_DozeDevav_Repertoire", texte_systeme(s.repertoire, errno));
    return -1;
  }

  std::vector<char> tampon(DOZEDEVAV_TAILLE_RESULTAT);
  // Set while a file arrived and its flux could not be scheduled (database
  // failure): tried again at the next change or after a delay, so that the
  // file does not wait for another arrival. Set at start when the directory
  // already holds a file: one that came while the watcher was not running
  // (a run ended on a lost session) still starts its flux.
  bool a_planifier = contient_fichier(s.repertoire);
  const auto planifie = [&] {
    a_planifier = planifier_flux(s.client, s.flux) < 0;
    // The orchestrator takes the schedule at once rather than at its next check.
    if (!a_planifier) reveille(REVEIL_ORCHESTRATEUR);
  };
  if (a_planifier) planifie();
  for (;;) {
    pollfd attente[2] = {{fd, POLLIN, 0}, {g_arret, POLLIN, 0}};
    if (poll(attente, 2, a_planifier ? DOZEDEVAV_DELAI_REPRISE_MS : -1) < 0) {
      if (errno == EINTR) continue;
      log_verrouille(__LINE__, "Err_DozeDevav_Repertoire", texte_systeme(s.repertoire, errno));
      return -1;
    }
    bool fin = false;
    // Changes already there are handled before a stop: none is lost.
    if (attente[0].revents & POLLIN) {
      const ssize_t n = read(fd, tampon.data(), tampon.size());
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        log_verrouille(__LINE__, "Err_DozeDevav_Repertoire", texte_systeme(s.repertoire, errno));
        return -1;
      }
      // Every record of the result counts; one schedule covers them all.
      if (n > 0 && compte_ajouts(tampon.data(), static_cast<size_t>(n), &fin) > 0) a_planifier = true;
    } else if (attente[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      fin = true;
    }
    if (a_planifier) planifie();
    if (fin) {
      log_verrouille(__LINE__, "Err_DozeDevav_Repertoire", s.repertoire);
      return -1;
    }
    if (attente[1].revents & POLLIN) return 0;
  }
}

}  // namespace

const char* version_dozedevav() { return VERSION_DOZEDEVAV; }

const char* description_dozedevav() { return TexteLocal("Msg_DozeDevav_Desc"); }

int init_dozedevav(int, char**) {
  REP_raz();
  const std::string nom = nom_programme();
  const std::string rep = rep_du_programme();
  if (SYS_change_rep(rep.c_str()) != 0) log_cle(__LINE__, "Err_Rep_Courant", rep.c_str());

  const std::string cnf = fichier_cnf_programme(rep, nom);
  if (lit_config(cnf) != 0) return -1;

  sql_FixeTypeBase(config_type_base());
  if (connecte_service(MODULE) != 0) return -1;
  if (enreg_processus_service(MODULE, nom, VERSION_DOZEDEVAV) != 0) {
    sql_inline_Deconnecte();
    return -1;
  }
  return 0;
}

int execute_dozedevav() {
  std::vector<Surveillance> lignes;
  if (lit_surveillances(lignes) != 0) return 1;

  g_arret = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_arret < 0) {
    log_cle(__LINE__, "Err_Fct_Processus", std::strerror(errno));
    return 1;
  }

  // The records live until every thread has ended.
  std::vector<std::unique_ptr<Surveillance>> records;
  std::vector<HandleThread> fils;
  for (Surveillance& ligne : lignes) {
    if (static_cast<int>(fils.size()) >= DOZEDEVAV_MAX_SURVEILLANCES) {
      log_verrouille(__LINE__, "Err_DozeDevav_MaxRepertoires", ligne.repertoire);
      continue;
    }
    auto record = std::make_unique<Surveillance>(std::move(ligne));
    HandleThread h;
    if (lance_thread(surveille, record.get(), h) != 0) {
      log_verrouille(__LINE__, "Err_Fct_Processus", record->repertoire);
      continue;
    }
    records.push_back(std::move(record));
    fils.push_back(std::move(h));
  }

  int resultat = 0;
  std::vector<HandleThread> actifs = fils;
  if (actifs.empty()) {
    log_verrouille(__LINE__, "Err_DozeDevav_AucunRepertoire", nom_programme());
    resultat = 1;
  }
  int64_t controle = TPS_monotone_ms() + DOZEDEVAV_CONTROLE_SESSION_MS;
  while (resultat == 0 && !arret_demande()) {
    if (TPS_monotone_ms() >= controle) {
      controle_session();
      controle = TPS_monotone_ms() + DOZEDEVAV_CONTROLE_SESSION_MS;
      continue;  // a lost session has asked the stop
    }
    const int termines = attend_threads(actifs);
    if (termines < 0) {
      resultat = 1;
    } else if (termines > 0) {
      // A thread ends only when its directory cannot be watched any more;
      // the others go on.
      std::erase_if(actifs, [](const HandleThread& h) { return thread_termine(h) == 1; });
      if (actifs.empty()) {
        log_verrouille(__LINE__, "Err_DozeDevav_AucunRepertoire", nom_programme());
        resultat = 1;
      }
    }
  }

  const uint64_t un = 1;
  if (write(g_arret, &un, sizeof un) != static_cast<ssize_t>(sizeof un))
    log_verrouille(__LINE__, "Err_Fct_Processus", std::strerror(errno));
  for (const HandleThread& h : fils) attend_fin_thread(h);
  close(g_arret);
  g_arret = -1;
  return resultat;
}

int fin_dozedevav() {
  arrete_service(MODULE, nom_programme());
  return 0;
}

int planifier_flux(int client, int flux) {
  std::lock_guard<std::mutex> l(verrou_base());

  // The flux's state and whether its immediate row is pending, read in one
  // statement. A flux is scheduled at most once until the orchestrator
  // takes the row.
  std::string etoile;
  if (!sql_LitteralChaine(ETOILE, etoile)) return echec_sql(__LINE__, "Err_Sql_PrepaReq", 0);
  const std::string f = std::to_string(flux), c = std::to_string(client);
  const std::string lecture =
      "SELECT F.FLX_ACTIF, F.FLX_ETAT, CASE WHEN EXISTS (SELECT 1 FROM PLANIF P WHERE P.FLX_ID=" + f +
      " AND P.PLA_ACTIF=1 AND P.PLA_MOIS=" + etoile + " AND P.PLA_JOUR=" + etoile + " AND P.PLA_JOURSEM=" +
      etoile + " AND P.PLA_HEURE=" + etoile + " AND P.PLA_MINUTE=" + etoile +
      " AND P.PLA_DELAIDEM=1 AND P.PLA_IMMEDIAT=1 AND P.CLT_ID=" + c + ") THEN 1 ELSE 0 END FROM FLUX F WHERE F.FLX_ID=" +
      f + " AND F.CLT_ID=" + c;
  if (sql_ExecReq(SQL_SLOT_BRUT_1, lecture) != 0) {
    sql_FermeReq(SQL_SLOT_BRUT_1);
    return echec_sql(__LINE__, "Err_Sql_Lecture", 0);
  }
  int rc = sql_Suivant(SQL_SLOT_BRUT_1);
  if (rc == SQL_FIN) {
    sql_FermeReq(SQL_SLOT_BRUT_1);
    return 0;
  }
  std::string actif, etat, en_attente;
  if (rc != 0 || sql_LitColonne(SQL_SLOT_BRUT_1, 1, actif) != 0 || sql_LitColonne(SQL_SLOT_BRUT_1, 2, etat) != 0 ||
      sql_LitColonne(SQL_SLOT_BRUT_1, 3, en_attente) != 0) {
    sql_FermeReq(SQL_SLOT_BRUT_1);
    return echec_sql(__LINE__, "Err_Sql_Lecture", 0);
  }
  sql_FermeReq(SQL_SLOT_BRUT_1);
  if (actif != "1" || etat != "1" || en_attente != "0") return 0;

  int slot = 0;
  if (sql_PrepaReq(SQL_INSERT, 0, 0, SQL_VERROU_AUCUN, "PLANIF", &slot) != 0)
    return echec_sql(__LINE__, "Err_Sql_PrepaInsert", 0);
  if (sql_ValInt(slot, "FLX_ID", flux) != 0 || sql_ValInt(slot, "PLA_ACTIF", 1) != 0 ||
      sql_ValChaine(slot, "PLA_MOIS", ETOILE) != 0 || sql_ValChaine(slot, "PLA_JOUR", ETOILE) != 0 ||
      sql_ValChaine(slot, "PLA_JOURSEM", ETOILE) != 0 || sql_ValChaine(slot, "PLA_HEURE", ETOILE) != 0 ||
      sql_ValChaine(slot, "PLA_MINUTE", ETOILE) != 0 || sql_ValInt(slot, "PLA_DELAIDEM", 1) != 0 ||
      sql_ValInt(slot, "PLA_IMMEDIAT", 1) != 0 || sql_ValInt(slot, "CLT_ID", client) != 0)
    return echec_sql(__LINE__, "Err_Sql_Insert", slot);
  if (sql_ExecPrepa(slot) != 0) return echec_sql(__LINE__, "Err_Sql_ExecReq", slot);
  return 1;
}

int compte_ajouts(const char* tampon, std::size_t taille, bool* fin) {
  int ajouts = 0;
  std::size_t position = 0;
  while (position + sizeof(inotify_event) <= taille) {
    // Copied out: a record is not guaranteed to sit at an aligned address.
    inotify_event ev;
    std::memcpy(&ev, tampon + position, sizeof ev);
    position += sizeof ev + ev.len;
    if (ev.mask & IN_Q_OVERFLOW) ++ajouts;
    if (ev.mask & (IN_IGNORED | IN_UNMOUNT)) {
      if (fin) *fin = true;
    }
    if ((ev.mask & (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE)) && !(ev.mask & IN_ISDIR)) ++ajouts;
  }
  return ajouts;
}
