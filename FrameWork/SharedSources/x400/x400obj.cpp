// x400obj: builds X.400 objects from the answer notation, prints them,
// encodes them to BER and decodes BER back, for tests and diagnosis.
//   x400obj encode NOTATION BER      object of the notation file -> BER file
//   x400obj decode CLASS BER         BER file -> object printed
//   x400obj save NOTATION REGION     object -> region file (record store)
//   x400obj load REGION              region file -> object printed
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "om.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: x400obj encode NOTATION BER | decode CLASS BER | save NOTATION REGION | load REGION\n");
  return 2;
}

bool lit_texte(const std::string& chemin, std::string* texte) {
  std::ifstream f(chemin, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  *texte = ss.str();
  return true;
}

uint32_t depuis_notation(om_session* s, const std::string& chemin) {
  std::string texte, erreur;
  if (!lit_texte(chemin, &texte)) {
    std::fprintf(stderr, "x400obj: cannot read %s\n", chemin.c_str());
    return 0;
  }
  uint32_t o = om_lit_notation(s, texte, &erreur);
  if (o == 0) std::fprintf(stderr, "x400obj: %s: %s\n", chemin.c_str(), erreur.c_str());
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string verbe = argv[1];
  om_session* s = om_session_cree(".");
  if (s == nullptr) {
    std::fprintf(stderr, "x400obj: cannot create the object session\n");
    return 1;
  }
  int code = 0;
  if (verbe == "encode" && argc == 4) {
    uint32_t o = depuis_notation(s, argv[2]);
    if (o == 0) {
      code = 1;
    } else if (om_encode_fichier(s, o, argv[3]) != 0) {
      std::fprintf(stderr, "x400obj: encoding failed (%d)\n", om_derniere_erreur(s));
      code = 1;
    } else {
      om_ecrit_reponse(s, o, stdout, 0, 0);
    }
  } else if (verbe == "decode" && argc == 4) {
    uint16_t c = om_classe_par_nom(argv[2]);
    uint32_t o = 0;
    if (c == 0) {
      std::fprintf(stderr, "x400obj: unknown class %s\n", argv[2]);
      code = 1;
    } else if (om_decode_fichier(s, argv[3], c, &o) != 0) {
      std::fprintf(stderr, "x400obj: decoding failed (%d)\n", om_derniere_erreur(s));
      code = 1;
    } else {
      om_ecrit_reponse(s, o, stdout, 0, 0);
    }
  } else if (verbe == "save" && argc == 4) {
    uint32_t o = depuis_notation(s, argv[2]);
    int fd = ::open(argv[3], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (o == 0 || fd < 0 || om_sauve(s, o, fd) != 0) {
      std::fprintf(stderr, "x400obj: cannot save (%d)\n", om_derniere_erreur(s));
      code = 1;
    }
    if (fd >= 0) ::close(fd);
  } else if (verbe == "load" && argc == 3) {
    int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    uint32_t o = fd < 0 ? 0 : om_charge(s, fd);
    if (o == 0) {
      std::fprintf(stderr, "x400obj: cannot load %s (%d)\n", argv[2], om_derniere_erreur(s));
      code = 1;
    } else {
      om_ecrit_reponse(s, o, stdout, 0, 0);
    }
    if (fd >= 0) ::close(fd);
  } else {
    code = usage();
  }
  om_session_libere(&s);
  return code;
}
