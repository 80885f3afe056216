// Engine service control for the purges: stop or start one service by its
// name and wait until it has left its pending state.
#pragma once

#include <cstdint>
#include <string>

// stop 1 asks a stop, 0 a start. 1: the service was running (or starting:
// its start is waited for first) and a stop was asked; 0: nothing was asked,
// or a start was asked (the service was stopped); -1: the service cannot be
// reached (a log line says so). The result says what was asked, not what
// the service did.
int16_t pilote_service_moteur(const std::string& nom_service, int stop);
int16_t arrete_moteur(const std::string& nom_service);
int16_t relance_moteur(const std::string& nom_service);

// Setting of the orchestrator ([General], seconds) that bounds the wait of
// a stop or a start, and its default.
inline constexpr const char* CLE_ATTENTE_MOTEURS = "AttenteMoteurs";
inline constexpr int ATTENTE_MOTEURS_DEFAUT_S = 600;

// State of a service (SERVICE_... of the service control), -1 unknown.
int etat_moteur(const std::string& nom_service);

// Tests: the directory of the services (and of their run records) in place
// of the orchestrator's own, and the bound of the wait of a pending state
// in seconds (0: the setting). An empty directory goes back to the default.
void fixe_pilotage_moteurs(const std::string& rep_services, int attente_max_s);
