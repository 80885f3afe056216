// libFuzzer target: the object decoder on any input, as the engine reads
// the spooler's answers. The first byte picks the class (its low four bits,
// among the classes answers are read in) and the form of the rest: BER as
// it stands in the value pool (bit 4 clear), or a whole data file region of
// the record store, its segment table included, as the spooler leaves it
// (bit 4 set). A decoded object is printed in the answer notation (which
// reads every value and decodes the typed opaque ones), then encoded again
// and read back. Each input gets a session of its own.
//
// Seeds (corpus/): values made by the pyasn1 types of tests/x400_asn1.py
// (DER and indefinite lengths) behind their class byte, and the same values
// in a data file region built from the store's documented layout.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "obj_magasin.h"
#include "om.h"

namespace {

namespace fs = std::filesystem;

// The classes of the answers, by the class byte's low four bits.
const char* const CLASSES[16] = {"PstUData", "UserInfo", "ROBindDescMS", "ROInvoke", "ROResult", "MSBindRes",
                                 "SubmRes",  "ListRes",  "FetchRes",     "AlertArg", "Cnt",      "ORName",
                                 "IPM",      "DelivRpt", "EntryInfo",    "Attr"};

struct Cadre {
  fs::path dossier;
  std::FILE* nulle = nullptr;
};

Cadre& cadre() {
  static Cadre c = [] {
    Cadre k;
    k.dossier = fs::temp_directory_path() / ("fuzz_om_" + std::to_string(getpid()));
    fs::create_directories(k.dossier);
    k.nulle = std::fopen("/dev/null", "w");
    return k;
  }();
  return c;
}

// The BER of the input in one segment of the value pool, as a file is read
// by om_decode_fichier.
uint32_t dans_le_pool(om_session* s, const uint8_t* d, size_t n) {
  uint32_t seg = obj_segment_alloue(s->magasin, s->pool_valeurs, static_cast<int32_t>(n));
  if (seg == 0) return 0;
  if (n > 0 && obj_segment_ecrit(s->magasin, s->pool_valeurs, seg, static_cast<int32_t>(n), d) != 0) {
    obj_element_libere(s->magasin, s->pool_valeurs, seg);
    return 0;
  }
  s->entree = s->pool_valeurs;
  return seg;
}

void exerce(om_session* s, uint32_t objet, uint16_t classe) {
  om_ecrit_objet(s, objet, cadre().nulle);
  uint32_t opaque = 0;
  if (om_aplatit(s, objet, &opaque) != 0) return;
  if (uint32_t relu = om_convertit(s, opaque, classe); relu != 0) om_detruit(s, relu);
  om_detruit(s, opaque);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  const uint16_t classe = om_classe_par_nom(CLASSES[data[0] & 15]);
  const bool region = (data[0] & 16) != 0;
  if (classe == 0) return 0;
  Cadre& c = cadre();
  om_session* s = om_session_cree(c.dossier.string());
  if (s == nullptr) return 0;
  uint32_t objet = 0;
  if (!region) {
    if (uint32_t seg = dans_le_pool(s, data + 1, size - 1); seg != 0) {
      const int code = om_decode(s, seg, classe, &objet);
      s->entree = -1;
      if (code == 0) exerce(s, objet, classe);
    }
  } else {
    const int fd = memfd_create("region", MFD_CLOEXEC);
    if (fd >= 0 && write(fd, data + 1, size - 1) == static_cast<ssize_t>(size - 1) && lseek(fd, 0, SEEK_SET) == 0) {
      uint32_t racine = 0;
      int32_t capacite = 0;
      const int16_t pool = obj_fichier_ouvre(s->magasin, fd, &racine, &capacite, nullptr);
      if (pool >= 0) {
        // The region is closed before the object is used, as the engine
        // does: its values must stand on their own.
        s->entree = pool;
        const int code = om_decode(s, racine, classe, &objet);
        s->entree = -1;
        obj_fichier_ferme(s->magasin, pool, 0, nullptr);
        obj_pool_libere(s->magasin, pool);
        if (code == 0) exerce(s, objet, classe);
      }
    }
    if (fd >= 0) close(fd);
  }
  if (objet != 0) om_detruit(s, objet);
  om_session_libere(&s);
  // Values printed to files (long ones) are not kept from one input to the next.
  std::error_code e;
  for (const auto& f : fs::directory_iterator(c.dossier, e)) fs::remove(f.path(), e);
  return 0;
}
