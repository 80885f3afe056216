// Services manager program.
#include "gestionnaire.h"
#include "service.h"

int main(int argc, char** argv) {
  static const CrochetsService crochets{init_gestionnaire, execute_gestionnaire, fin_gestionnaire,
                                        description_gestionnaire};
  return service_main(argc, argv, crochets);
}
