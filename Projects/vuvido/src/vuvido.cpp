// Flux orchestrator program: the service shell driving the orchestrator's
// hooks.
#include "gestion_flux.h"
#include "service.h"

int main(int argc, char** argv) {
  static const CrochetsService crochets{init_gestion_flux, cycle_gestion_flux,
                                        fin_gestion_flux, description_gestion_flux};
  return service_main(argc, argv, crochets);
}
