// Flux orchestrator program: the service shell driving the orchestrator's
// hooks.
#include "execution_purges.h"
#include "gestion_flux.h"
#include "histo.h"
#include "journal_flux.h"
#include "rejeu.h"
#include "reveil.h"
#include "routage.h"
#include "service.h"

int main(int argc, char** argv) {
  // Work of the pass that lives outside the frame: the routing of the
  // engines' results (with the per-flux logs), the replays, the purges, the
  // audit journal, the wake-up check of the idle wait and the periodic
  // commands.
  EtapesPasse etapes;
  etapes.traite_sorties = traite_sorties;
  etapes.traite_rejeux = traite_rejeux;
  etapes.planifie_purges = planifie_purges;
  etapes.cree_tables_journal = cree_tables_journal;
  etapes.controle_journal = controle_journal;
  etapes.controle_triggers = controle_triggers;
  etapes.travail_en_attente = travail_en_attente;
  etapes.commandes_periodiques = commandes_periodiques;
  fixe_etapes_passe(etapes);
  // A pass without work waits until woken (attente_inactive).
  static const CrochetsService crochets{init_gestion_flux, cycle_gestion_flux, fin_gestion_flux,
                                        description_gestion_flux, true};
  return service_main(argc, argv, crochets);
}
