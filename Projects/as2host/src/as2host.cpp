// AS2 server host service.
#include "hote.h"
#include "service.h"

int main(int argc, char** argv) {
  static const CrochetsService crochets{init_as2host, execute_as2host, fin_as2host, description_as2host};
  return service_main(argc, argv, crochets);
}
