// Transfer engine program: the service shell driving the engine hooks.
#include "moteur.h"
#include "service.h"

int main(int argc, char** argv) {
  static const CrochetsService crochets{init_moteur, cycle_moteur, fin_moteur,
                                        description_service};
  return service_main(argc, argv, crochets);
}
