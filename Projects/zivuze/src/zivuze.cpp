// Transfer engine program: the service shell driving the engine hooks.
#include "moteur.h"
#include "service.h"

int main(int argc, char** argv) {
  // A cycle without work sleeps until woken (dort_dixiemes).
  static const CrochetsService crochets{init_moteur, cycle_moteur, fin_moteur, description_service, true};
  return service_main(argc, argv, crochets);
}
