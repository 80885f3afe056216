// Engine service control through the shared service-control module: the
// services stand beside the orchestrator's program.
#include "process_fct.h"

#include "config.h"
#include "pilotage.h"
#include "service.h"

namespace {

constexpr const char* MODULE = "process_fct";
std::string g_rep_services;
int g_attente_max_s = 0;  // 0: the setting

PilotageServices pilotage() {
  PilotageServices p;
  p.rep_programmes = g_rep_services.empty() ? rep_programme() : g_rep_services;
  p.rep_execution = rep_execution(p.rep_programmes);
  p.attente_max_s =
      g_attente_max_s > 0 ? g_attente_max_s : lit_general_nombre(CLE_ATTENTE_MOTEURS, ATTENTE_MOTEURS_DEFAUT_S);
  return p;
}

}  // namespace

void fixe_pilotage_moteurs(const std::string& rep_services, int attente_max_s) {
  g_rep_services = rep_services;
  g_attente_max_s = attente_max_s > 0 ? attente_max_s : 0;
}

int etat_moteur(const std::string& nom_service) {
  const PilotageServices p = pilotage();
  if (p.rep_programmes.empty()) return -1;
  return etat_service(p, nom_service);
}

int16_t pilote_service_moteur(const std::string& nom_service, int stop) {
  const PilotageServices p = pilotage();
  if (p.rep_programmes.empty()) {
    log_erreur(MODULE, __LINE__, "Gestion des moteurs", "Impossible d'acc\xe9" "der \xe0 la gestion des services.");
    return -1;
  }
  int etat = etat_service(p, nom_service);
  if (etat < 0) {
    log_erreur(MODULE, __LINE__, "Gestion des moteurs", "Impossible de modifier l'\xe9tat du service.");
    return -1;
  }
  // A starting engine is about to run: it is let finish its start, then
  // stopped like a running one (a purge must never run beside it).
  if (etat == SERVICE_DEMARRAGE && stop == 1) etat = attend_fin_attente(p, nom_service);
  int16_t resultat = 0;
  if (etat == SERVICE_EN_MARCHE && stop == 1) {
    arrete_service(p, nom_service);
    resultat = 1;
  } else if (etat == SERVICE_ARRETE && stop == 1 && service_en_echec(p, nom_service)) {
    // Ended in failure, the manager was about to start it again: kept
    // stopped like a running one, and started again by the caller after.
    arrete_service(p, nom_service);
    resultat = 1;
  } else if (etat == SERVICE_ARRETE && stop == 0) {
    demarre_service(p, nom_service);
  }
  attend_fin_attente(p, nom_service);
  return resultat;
}

int16_t arrete_moteur(const std::string& nom_service) { return pilote_service_moteur(nom_service, 1); }

int16_t relance_moteur(const std::string& nom_service) { return pilote_service_moteur(nom_service, 0); }
