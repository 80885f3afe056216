// trad_asm sto|tro <source> <binary>: assembles a format description or a
// rule file from its readable text (tests, benchmarks, fixtures).
#include <cstdio>
#include <string>

#include "assembleur.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "sto" && std::string(argv[1]) != "tro")) {
    std::fprintf(stderr, "usage: trad_asm sto|tro <source> <binary>\n");
    return 2;
  }
  std::string erreur;
  if (!trad_asm::assemble_fichier(std::string(argv[1]) == "sto", argv[2], argv[3], erreur)) {
    std::fprintf(stderr, "%s\n", erreur.c_str());
    return 1;
  }
  return 0;
}
