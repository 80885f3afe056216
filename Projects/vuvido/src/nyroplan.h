// Schedules: the active PLANIF rows joined with the active collecting steps
// of their fluxes, the due test of their timing fields, the firing (start of
// the flux at the step) and its recording. A schedule whose fields cannot be
// read is switched off and reported by an alert.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Longest timing field (PLANIF columns of 254 characters).
inline constexpr size_t TAILLE_CHAMP_PLANIF = 254;

// Capacity and lowest value of each value list of the due test.
inline constexpr int NB_MINUTES = 60;
inline constexpr int NB_HEURES = 24;
inline constexpr int NB_JOURS = 31;
inline constexpr int NB_JOURS_SEMAINE = 7;
inline constexpr int NB_MOIS = 12;

// Error number of the alert of an unreadable schedule, and of a schedule
// whose step cannot be started because of its own configuration.
inline constexpr int ERREUR_FORMAT_PLANIF = 10001;
inline constexpr int ERREUR_LANCEMENT_PLANIF = 10002;

// One pair of an active schedule and an active collecting step of its flux.
struct Planif {
  int32_t pla_id = 0;
  int32_t afx_id = 0;
  int32_t clt_id = 0;
  int32_t flx_id = 0;
  int32_t par_emet_id = 0;
  int32_t par_dest_id = 0;
  int32_t for_id = 0;
  int32_t tac_num = 0;
  std::string mois, jour, joursem, heure, minute;
  int32_t delai = 0;        // PLA_DELAIDEM
  std::string date_der;     // PLA_DATEDER, Horodate or empty
  int32_t actif = 0;        // PLA_ACTIF
  int32_t immediat = 0;     // PLA_IMMEDIAT
};

// Frees the list and loads it again. 0, or -1 (the list is then empty).
int charge_planifs();
// Empties the list.
void libere_planifs();
// Fires the due schedules of the list, all in one transaction. The number
// of flux starts written (the work of the pass), or -1 after a rollback of
// everything the pass fired.
int declenche_planifs();
// Immediate schedules of the list still active (their flux or step could
// not start): the wake-up check does not count them.
int nb_immediates_laissees();
// Due test: 1 due (date_der then holds the current local time), 0 not due,
// -1 a field cannot be read.
int planif_echue(const std::string& minute, const std::string& heure, const std::string& jour,
                 const std::string& joursem, const std::string& mois, int32_t delai,
                 std::string& date_der);
// Switches a schedule off, in memory and in PLANIF. 0 or -1.
int desactive_planif(Planif& p);
// Records the firing of a schedule for every schedule of the same step:
// immediate rows are deleted, the others get the firing date. 0 or -1.
int maj_planif(const Planif& p);
// Reads a timing field into liste (room for n values and the ending -1),
// values m..m+n-1. Number of values placed, or -1 when the field cannot be
// read.
int lit_champ_planif(const char* texte, int* liste, int n, int m);
// 1 when the value is in the list (ended by -1), else 0.
int dans_liste(int valeur, const int* liste);

// The loaded list (tests).
std::vector<Planif>& planifs();
