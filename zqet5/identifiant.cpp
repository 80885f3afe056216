// Transfer identifiers of sendings. The identifier comes from the local
// time and changes every ten seconds, so that sendings started together by
// several processes (engines, the directory sender) would carry the same
// one to the same partner, whose server refuses an identifier it already
// holds restart points for. Each sending holds its identifier on the whole
// machine while it runs, through a socket bound in the abstract namespace
// under a name made from it: a bind fails while another holder has the
// name, and the kernel frees the name when the socket is closed or its
// process ends, so a crashed sender never keeps one. A sending whose
// time-based identifier is held takes the next free one. A restart asks
// again under the identifier of the transfer it restarts, held the same way
// while no other sending holds it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "trace.h"
#include "zqet5_transfert.h"

namespace {

// PI 13 holds 3 bytes; 0 is the identifier a receiving asks with.
constexpr uint32_t IDENTIFIANT_MAX = 0xFFFFFF;
// Far more than sendings that can run together on one machine.
constexpr int ESSAIS_MAX = 4096;

int g_socket = -1;

enum class Prise { Prise, Tenue, Impossible };

Prise prend(uint32_t identifiant) {
  const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Prise::Impossible;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  char nom[32];
  const int n = std::snprintf(nom, sizeof nom, "zqet5-pi13-%06x", identifiant);
  std::memcpy(a.sun_path + 1, nom, static_cast<std::size_t>(n));  // sun_path[0] = 0: abstract
  const auto longueur = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), longueur) == 0) {
    g_socket = s;
    return Prise::Prise;
  }
  const int e = errno;
  ::close(s);
  return e == EADDRINUSE ? Prise::Tenue : Prise::Impossible;
}

}  // namespace

uint32_t zqet5_reserve_identifiant(const struct tm& t) { return zqet5_reserve_depuis(zqet5_numero_horodate(t)); }

uint32_t zqet5_reserve_depuis(uint32_t premier) {
  zqet5_libere_identifiant();
  // The first ten seconds of days 100, 200 and 300 count 0: the engine's
  // senders record 0 for a sending not begun, and a server keeps no
  // restart under it. The next one is taken.
  if (premier == 0) premier = 1;
  uint32_t id = premier;
  for (int essai = 0; essai < ESSAIS_MAX; ++essai) {
    const Prise p = prend(id);
    if (p == Prise::Prise) return id;
    if (p == Prise::Impossible) break;
    id = id >= IDENTIFIANT_MAX ? 1 : id + 1;
  }
  // Nothing to hold it with: the first identifier, as it stands.
  TRACE_ligne("*Identifiant de transfert non reserve", std::strerror(errno));
  return premier;
}

bool zqet5_tient_identifiant(uint32_t id) {
  zqet5_libere_identifiant();
  return prend(id) == Prise::Prise;
}

void zqet5_libere_identifiant() {
  if (g_socket >= 0) ::close(g_socket);
  g_socket = -1;
}
