// PeSIT server service.
#include "serveur.h"
#include "service.h"

int main(int argc, char** argv) {
  static const CrochetsService crochets{init_serveur_pesit, execute_serveur_pesit, fin_processus,
                                        description_serveur_pesit};
  return service_main(argc, argv, crochets);
}
