// libFuzzer target: any bytes sent to the link on medium "T" with the
// 2-byte block framing, read back with LIEN_lire in reads of varying size
// until nothing is left or the read fails. Each input gets a new
// connection; the program clock's sleeps are instant.
#include <cstddef>
#include <cstdint>
#include <string>

#include "horodate.h"
#include "modem.h"
#include "tcp.h"

namespace {

int g_ecoute = -1;

bool prepare() {
  TPS_horloge_sommeil_instantane(true);
  g_ecoute = TCP_ouvre();
  int port = 0;
  if (g_ecoute < 0 || TCP_attend_appel(g_ecoute, "127.0.0.1", &port) != 0) return false;
  LIEN_param(LIEN_P_MEDIA, "T");
  LIEN_param(LIEN_P_IP, "127.0.0.1");
  LIEN_param(LIEN_P_PORT_IP, std::to_string(port).c_str());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool pret = prepare();
  if (!pret || size < 1) return 0;
  if (LIEN_ouvre() != 0) return 0;
  int pair = -1;
  if (TCP_repond_appel_2(g_ecoute, &pair, 10) != 0) {
    LIEN_ferme();
    return 0;
  }
  const int taille = 1 + data[0] * 40;  // reads of 1 to 10201 bytes
  TCP_ecrire(pair, reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  std::string tampon(static_cast<size_t>(taille), '\0');
  for (int i = 0; i < 64; ++i) {
    int n = taille;
    if (LIEN_lire(tampon.data(), &n, 0) != 0 || n == 0) break;
  }
  LIEN_ferme();
  TCP_ferme(pair);
  return 0;
}
