// The orchestrator's frame: the three hooks that the service shell drives
// (start-up, pass, stop), the process registration, the one-orchestrator
// lock, the database-size watch, the daily web-service call and the
// program's own helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Version written into PROCESSUS.PRO_VERSION.
inline constexpr const char* VERSION_VUVIDO = "6.1.4";
// Passes between two periodic size checks; minutes between two journal
// checks; idle wait (steps x step length), work looked for after each step.
inline constexpr int PASSES_CONTROLE_TAILLE = 1000;
inline constexpr int MINUTES_CONTROLE_JOURNAL = 5;
inline constexpr int PAS_ATTENTE_INACTIVE = 50;
inline constexpr int DUREE_PAS_ATTENTE_MS = 100;
// Purge planning: an idle pass plans at most once per idle wait's length;
// under constant load (busy passes in a row) the size check and the
// planning run once this long has passed since the last planning.
inline constexpr int64_t DELAI_PURGES_INACTIF_MS = PAS_ATTENTE_INACTIVE * DUREE_PAS_ATTENTE_MS;
inline constexpr int64_t DELAI_PURGES_CHARGE_MS = 60000;
// Web-service address: 255 characters at most.
inline constexpr size_t TAILLE_URL_WS = 255;

// ---------------------------------------------------------------- hooks

// Start-up: configuration, database, one-orchestrator lock, process row,
// schedules and activity types, daily minute, Python, web-service call,
// audit journal. 0, or -1 after logging (nothing is left connected).
int init_gestion_flux(int argc, char** argv);
// One pass; 0, or the negative result of the step that failed (the
// service then stops). A pass without work ends with the idle wait: up to
// 5 s, cut short by a stop request or as soon as the wake-up check, run
// every 100 ms, finds work; a pass with work returns at once.
int cycle_gestion_flux();
// Stop: Python, schedules, PRO_DATE_END, disconnection. 0.
int fin_gestion_flux();
// Text of Msg_VuviDO_Desc.
const char* description_gestion_flux();

// ---------------------------------------------------------------- pass steps

// Work of the pass that other parts of the program supply. A member left
// null counts as done with nothing to do (0). Results as their owners
// describe them: negative ends the start-up or the pass; traite_sorties
// gives the number of result rows it marked handled and traite_rejeux 1
// when a replay ran: with the schedules fired, their sum is the work of
// the pass, and a pass with work does not wait.
struct EtapesPasse {
  int (*traite_sorties)() = nullptr;        // routing of result rows
  int (*travail_en_attente)() = nullptr;    // wake-up check of the idle wait (1: work waits)
  int (*traite_rejeux)() = nullptr;         // replays
  int (*planifie_purges)() = nullptr;       // purge planning and execution
  int (*cree_tables_journal)() = nullptr;   // audit journal tables (start-up)
  int (*controle_journal)() = nullptr;      // audit journal check
  int (*controle_triggers)() = nullptr;     // audit trigger check
  void (*commandes_periodiques)() = nullptr;  // periodic log commands
};
// Sets the steps used by start-up and pass; returns the previous ones.
EtapesPasse fixe_etapes_passe(const EtapesPasse& etapes);

// ---------------------------------------------------------------- process

// Registers the process through the shared PROCESSUS code (VIZIVERO and
// the row named after the program must exist; PRO_VERSION rewritten when it
// differs; PRO_DATE_START set), then reads the storage mode (default 1),
// the file-purge limit and the storage directory. 0 or -1.
int enreg_processus();
// Name of the program (PRO_NOM): the service name, or the one set by
// fixe_nom_programme.
const std::string& nom_programme();
void fixe_nom_programme(const std::string& nom);
// Settings read by enreg_processus.
int mode_stockage();              // VIZIVERO.NCO_MODE_STOCK
int max_purge_fic();              // VIZIVERO.NCO_MAX_PURGE_FIC
const std::string& rep_stockage();  // PROCESSUS.PRO_REP_STOCK_MOT
void fixe_mode_stockage(int mode);
void fixe_rep_stockage(const std::string& rep);

// Takes the database's orchestrator lock for the life of the connection:
// 0 taken, 1 another orchestrator holds it (explication: which session and
// what to do, when known), -1 failure.
int verrou_orchestrateur(std::string& explication);
// The statement that takes it, by database type: MySQL reads GET_LOCK's
// answer; SQL Server (sp_getapplock) and Oracle (DBMS_LOCK) fail with
// "ORCHESTRATEUR_ACTIF" in the driver's text when another session holds it.
const char* texte_verrou_orchestrateur(int type);

// ---------------------------------------------------------------- watches

// Database-size watch: rereads the configuration, measures the database,
// compares with VIZIVERO.NCO_BDD_SIZE and raises the size alert (alert type
// 1) when it is larger. 0 or -1 (no alert then).
int controle_taille_base();

// VIZIVERO.NCO_URL_WS ("commun" when there is no row or it cannot be read)
// and VIZIVERO.NCO_WS (0 when there is no row or it cannot be read).
std::string lit_url_ws();
int lit_ws_actif();

// ---------------------------------------------------------------- helpers

// Fills the first n bytes of the buffer with spaces and puts a NUL at n.
void remplit_espaces(char* tampon, size_t n);
// Deletes every entry of a file pattern that is not a directory; 0, or -1
// at the first deletion that fails (a search that cannot start gives 0).
int vide_repertoire(const char* motif);
// Day directory of a stored file: storage directory joined with the
// directory part of FIC_NOM when that part is exactly 9 characters (day
// directory and separator) and there is no drive; empty otherwise.
void rep_jour_fichier(const char* fic_nom, std::string& chemin);
// Removes an empty directory; 0 or -1.
int supprime_repertoire(const char* chemin);
// Releases the stored content of a file: empties FICHIER.CONTENU in
// storage mode 1, deletes the stored file otherwise (a failed deletion is
// ignored). Given a list, the stored file's path is added to it instead of
// being deleted: a caller inside a transaction deletes the listed files
// with supprime_fichiers_stockes once its commit has made the release
// final, so that a rollback never leaves rows naming files already gone.
// 0 or -1.
int maj_contenu_fichier(int32_t clt_id, int32_t fic_id,
                        std::vector<std::string>* a_supprimer = nullptr);
// Deletes the listed stored files (a failed deletion is ignored: the file
// is only left over) and empties the list.
void supprime_fichiers_stockes(std::vector<std::string>& a_supprimer);
// Full path of a stored file name (the storage directory joined with
// FIC_NOM when FIC_NOM has no directory part or a day directory of 9
// characters; FIC_NOM itself otherwise).
std::string chemin_fichier_stocke(const std::string& fic_nom);

// ---------------------------------------------------------------- state (tests)

struct EtatGestionFlux {
  std::string chemin_cnf;
  std::string url_ws;
  int minute_quotidienne = 0;
  int64_t prochain_appel = 0;     // minutes since 1970
  int compteur_passes = 0;
  int compteur_occupe = 0;
  int64_t debut_ms = 0;                    // start-up (ms since 1970)
  int64_t derniere_planification_ms = -1;  // last purge planning; -1 never
  int64_t dernier_controle_journal = 0;
};
const EtatGestionFlux& etat_gestion_flux();
// Sets the daily minute and the next call minute from now (tests).
void fixe_minute_quotidienne(int minute);
// Back to the state before start-up (tests): counters, steps, settings.
void reset_gestion_flux();
