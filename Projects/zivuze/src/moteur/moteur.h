// Transfer engine state and the three hooks it gives the service shell:
// start-up (configuration, process number, database, PROCESSUS row,
// embedded Python), one scheduling cycle, and shutdown.
//
// The state is per process; other engine modules read it through the
// accessors below.
#pragma once

#include <string>

// Engine version written to PROCESSUS.PRO_VERSION: "6.1.4".
const char* version_moteur();

// Process number, taken from the program name (zivuze-2 -> 2); 0 until set.
int num_processus();
void fixe_num_processus(int num);

// Base name of the program (zivuze-2): the PRO_NOM of the engine's
// PROCESSUS row.
const std::string& nom_processus();
void fixe_nom_processus(const std::string& nom);

// Idle sleep between cycles, tenths of a second (default 50). The setter
// keeps the current value unless the new one is above 0. Input rows that
// come for the engine during the sleep end it within 100 ms
// (reveil_moteur.h).
int delai_cycle();
void fixe_delai_cycle(int dixiemes);

// Rows handled per load-smoothing pass at most (default 10). Same rule.
int nb_activites_cycle();
void fixe_nb_activites_cycle(int nb);

// Load smoothing (PRO_LISSAGE_CHARGE): 0 off.
int lissage_charge_actif();
void fixe_lissage_charge(int actif);

// Engine common directory (PRO_REPCOM_MOT), library directory (common
// directory joined with "bin"), storage directory (PRO_REP_STOCK_MOT) and
// file-store mode (VIZIVERO.NCO_MODE_STOCK, default 1). Read at start by
// enreg_processus; the setters serve tests and tools that run engine code
// without a PROCESSUS row. fixe_rep_commun_moteur also sets the library
// directory.
const std::string& rep_commun_moteur();
const std::string& rep_bib_moteur();
const std::string& rep_stockage_moteur();
int mode_stockage();
void fixe_rep_commun_moteur(const std::string& rep);
void fixe_rep_stockage_moteur(const std::string& rep);
void fixe_mode_stockage(int mode);

// Hooks for the service shell.
// init_moteur: checks the configuration, finds the process number,
// connects, records the start, starts Python. 0 or -1 (one error-log line).
int init_moteur(int argc, char** argv);
// cycle_moteur: reloads the activity list and runs the handlers; 0 to go
// on, negative to end the engine.
int cycle_moteur();
// fin_moteur: records the end date, gives the name back, stops Python,
// disconnects.
int fin_moteur();
// Text of Msg_ZivuZE_Desc.
const char* description_service();

// Reads VIZIVERO and the engine's PROCESSUS row, rewrites PRO_VERSION
// when it differs, writes PRO_DATE_START. 0 or -1 (one error-log line).
int enreg_processus();
// Starts the embedded interpreter and sets its search path. Returns 0.
int init_python();

// Back to the state before start-up (tests).
void reset_moteur();
