// 1 GiB in 4 KiB blocks written with LIEN_ecrire to a socat sink, and read
// with LIEN_lire from a process that sends the same framed blocks, each
// against `socat -u` copying 1 GiB over loopback to a socat sink in the same
// run; then the CRC-16 of 256 MiB against Python's binascii.crc_hqx.
// Medians and spreads of BENCH_ZQET5_TOURS runs (10); goals: throughput
// ratio >= 0.8 for the link, >= 1.0 for the CRC.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "modem.h"
#include "pesit.h"
#include "tcp.h"
#include "testsupport.h"

namespace {

// TOTAL is a multiple of 8 * BLOC (32768 batches, 262144 blocks), so the loops below stop at
// exactly this count.
constexpr long TOTAL = 1L << 30;
constexpr int BLOC = 4096;

// f() stands first in the condition so that it still runs after an earlier failure; *ok, once
// false, stays false. A failed run's time is returned like the others.
double chrono(const std::function<bool()>& f, bool* ok) {
  auto t0 = std::chrono::steady_clock::now();
  *ok = f() && *ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Needs at least one value before the median or spread is asked for. The median sorts a copy,
// leaving v in run order; for an even count it is the upper middle value, the sixth of ten.
struct Serie {
  std::vector<double> v;
  double mediane() const {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
  double ecart() const { return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end()); }
};

pid_t lance(const std::string& commande) {
  pid_t p = fork();
  if (p == 0) {
    execl("/bin/sh", "sh", "-c", commande.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return p;
}

bool attend(pid_t p) {
  int st = 0;
  waitpid(p, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The LIEN_ functions take no handle, so a single link is set up here and each caller closes it
// before the next run. A refused attempt is repeated every 10 ms, up to 200 times, because the
// listener may still be starting.
bool ouvre_lien(int port) {
  LIEN_param(LIEN_P_MEDIA, "T");
  LIEN_param(LIEN_P_IP, "127.0.0.1");
  LIEN_param(LIEN_P_PORT_IP, std::to_string(port).c_str());
  for (int i = 0; i < 200; ++i) {
    if (LIEN_ouvre() == 0) return true;
    usleep(10000);
  }
  return false;
}

// socat copying 1 GiB from /dev/zero to a socat sink over loopback.
bool socat_copie() {
  int port = hubtest::free_port();
  pid_t puits = lance("socat -u TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr OPEN:/dev/null");
  usleep(100000);
  pid_t source = lance("socat -u -b 8192 OPEN:/dev/zero,readbytes=" + std::to_string(TOTAL) +
                       " TCP:127.0.0.1:" + std::to_string(port) + ",retry=50,interval=0.01");
  return attend(source) && attend(puits);
}

bool lien_ecrit() {
  int port = hubtest::free_port();
  pid_t puits = lance("socat -u TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr OPEN:/dev/null");
  if (!ouvre_lien(port)) return false;
  std::string b(BLOC, 'x');
  bool ok = true;
  for (long n = 0; n < TOTAL && ok; n += BLOC) ok = LIEN_ecrire(b.data(), BLOC) == 0;
  // Closing gives the sink its end of stream; waiting for it first would block forever. The sink
  // is then reaped even when a write failed.
  LIEN_ferme();
  return attend(puits) && ok;
}

bool lien_lit() {
  int ecoute = socket(AF_INET, SOCK_STREAM, 0);
  int port = hubtest::free_port();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int un = 1;
  setsockopt(ecoute, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
  // The socket listens before the fork, so the parent's connection is queued even if the child
  // hasn't reached accept().
  if (bind(ecoute, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ecoute, 1) != 0) return false;
  pid_t source = fork();
  if (source == 0) {
    int s = accept(ecoute, nullptr, nullptr);
    // 8 framed blocks per send, as a sender's socket would coalesce them.
    std::string bloc = std::string("\x10\x00", 2) + std::string(BLOC, 'y');
    // The two-byte prefix is 4096, high byte first; the explicit length 2 keeps its zero byte.
    // Eight blocks of 4098 bytes make 32784 bytes per batch, of which only the 32768 payload bytes
    // count towards TOTAL.
    std::string lot;
    for (int i = 0; i < 8; ++i) lot += bloc;
    for (long n = 0; n < TOTAL; n += 8L * BLOC) {
      size_t fait = 0;
      while (fait < lot.size()) {
        ssize_t r = send(s, lot.data() + fait, lot.size() - fait, 0);
        if (r <= 0) _exit(1);
        fait += static_cast<size_t>(r);
      }
    }
    close(s);
    _exit(0);
  }
  close(ecoute);
  if (!ouvre_lien(port)) return false;
  std::string b(BLOC, '\0');
  long total = 0;
  bool ok = true;
  while (total < TOTAL && ok) {
    // n goes in as the buffer size and comes back as the length received, so it is reset for each
    // call.
    int n = BLOC;
    ok = LIEN_lire(b.data(), &n, 50) == 0 && n > 0;
    total += n;
  }
  // Closed before the wait so that, after an early stop, the child's send() fails and it exits
  // instead of blocking on a full socket.
  LIEN_ferme();
  return attend(source) && ok && total == TOTAL;
}

// Python times only the CRC call itself, leaving out interpreter start-up and the building of the
// data. Its input, bytes 0 to 255 repeated 2^20 times, matches the buffer main() builds.
double crc_python(bool* ok) {
  std::string sortie;
  int rc = hubtest::run(
      "/usr/bin/python3 -c 'import binascii,time; d=bytes(range(256))*(1<<20); t=time.perf_counter(); "
      "binascii.crc_hqx(d,0); print(time.perf_counter()-t)'",
      &sortie);
  *ok = *ok && rc == 0;
  return std::atof(sortie.c_str());
}

}  // namespace

int main() {
  // The forked sender in lien_lit() inherits this, so a closed connection reaches it as a send()
  // error.
  signal(SIGPIPE, SIG_IGN);
  const char* e = std::getenv("BENCH_ZQET5_TOURS");
  // The variable can only raise the count: 25 gives 25 runs, while 3 or text that isn't a number
  // gives 10.
  const int tours = std::max(e ? std::atoi(e) : 10, 10);
  bool ok = true;
  Serie socat, ecrit, lit, python, crc;
  std::string donnees;
  for (int i = 0; i < 256; ++i) donnees += static_cast<char>(i);
  std::string grand;
  grand.reserve(256u << 20);
  for (int i = 0; i < (1 << 20); ++i) grand += donnees;
  // Being volatile, it forces each CRC result to be stored, so the compiler can't drop the
  // computation being timed.
  volatile uint16_t puits = 0;
  // Each round takes all five measurements in turn, so a slow spell of the machine affects the
  // references as well as the code compared with them.
  for (int t = 0; t < tours; ++t) {
    socat.v.push_back(chrono(socat_copie, &ok));
    ecrit.v.push_back(chrono(lien_ecrit, &ok));
    lit.v.push_back(chrono(lien_lit, &ok));
    python.v.push_back(crc_python(&ok));
    crc.v.push_back(chrono([&] {
      puits = code_crc16(reinterpret_cast<const unsigned char*>(grand.data()), grand.size());
      return true;
    }, &ok));
  }
  std::printf("\n1 GiB in 4 KiB blocks over loopback, %d runs, median (spread) in s:\n", tours);
  std::printf("  socat copy    %.3f (%.3f)\n", socat.mediane(), socat.ecart());
  // Both sides move the same volume, so reference time over measured time is the throughput ratio:
  // 1.00 s against 1.25 s gives 0.80.
  std::printf("  LIEN_ecrire   %.3f (%.3f)  throughput ratio %.2f (goal >= 0.8)\n", ecrit.mediane(), ecrit.ecart(),
              socat.mediane() / ecrit.mediane());
  std::printf("  LIEN_lire     %.3f (%.3f)  throughput ratio %.2f (goal >= 0.8)\n", lit.mediane(), lit.ecart(),
              socat.mediane() / lit.mediane());
  std::printf("CRC-16 of 256 MiB, median (spread) in s:\n");
  std::printf("  binascii.crc_hqx %.3f (%.3f)\n", python.mediane(), python.ecart());
  std::printf("  code_crc16       %.3f (%.3f)  speed ratio %.2f (goal >= 1.0)\n", crc.mediane(), crc.ecart(),
              python.mediane() / crc.mediane());
  std::printf("%s\n", ok ? "all runs succeeded" : "SOME RUNS FAILED");
  // The exit status reflects failed runs only; the ratios are printed beside their goals without
  // affecting it.
  return ok ? 0 : 1;
}
