// Directory watcher service.
#include "service.h"
#include "surveillance.h"

int main(int argc, char** argv) {
  static const CrochetsService crochets{init_dozedevav, execute_dozedevav, fin_dozedevav,
                                        description_dozedevav};
  return service_main(argc, argv, crochets);
}
