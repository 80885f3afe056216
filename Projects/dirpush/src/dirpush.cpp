// Directory sender program.
#include "dirpush_service.h"
#include "service.h"

int main(int argc, char** argv) {
  static const CrochetsService crochets{init_dirpush, cycle_dirpush, fin_dirpush, description_dirpush};
  return service_main(argc, argv, crochets);
}
