// 100 MB of session data (SSDUs of 64 KiB) sent through our session and
// transport over the link layer and the spool loop's link work to the Python
// OSI responder, which echoes them (the link read on every pass, not at
// the spool loop's idle pace), until every octet is back; against a
// raw socket that sends the same TPKT / DT bytes to the same responder and
// reads the echo, in the same run. The responder bounds both: our stack must
// add little. At most 2 SSDUs are in flight on either side. Medians and
// spreads of BENCH_OSISPOOL_TOURS runs (10); goal: throughput ratio
// (reference time / our time) >= 0.8.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "banc.h"
#include "modem.h"
#include "pile_osi.h"
#include "tcp.h"
#include "testsupport.h"

namespace {

constexpr size_t SSDU = 64 * 1024;
// SSDUs sent and not yet echoed, on both sides: the responder echoes with
// blocking writes, and so does our link, so the data in flight must stay
// below what the loopback socket buffers hold before they grow.
constexpr size_t FENETRE = 2;
size_t g_total = 100u * 1000 * 1000;
int g_port = 0;

std::string tpkt(const std::string& tpdu) {
  size_t n = tpdu.size() + 4;
  return std::string{3, 0, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + tpdu;
}

// The TPKT / DT bytes of one TSDU in DTs of 2045 octets.
std::string dts(const std::string& tsdu) {
  std::string r;
  for (size_t i = 0; i < tsdu.size(); i += 2045) {
    const bool fin = i + 2045 >= tsdu.size();
    r += tpkt(std::string{2, static_cast<char>(0xF0), static_cast<char>(fin ? 0x80 : 0)} +
              tsdu.substr(i, 2045));
  }
  return r;
}

// ------------------------------------------------------------ reference

bool lit_tpdu(int s, std::string& tampon, std::string& tpdu) {
  while (true) {
    if (tampon.size() >= 4) {
      size_t n = (static_cast<uint8_t>(tampon[2]) << 8) | static_cast<uint8_t>(tampon[3]);
      if (tampon.size() >= n) {
        tpdu = tampon.substr(4, n - 4);
        tampon.erase(0, n);
        return true;
      }
    }
    char b[65536];
    ssize_t r = recv(s, b, sizeof b, 0);
    if (r <= 0) return false;
    tampon.append(b, static_cast<size_t>(r));
  }
}

bool brut() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  int un = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
  std::string tampon, tpdu;
  const std::string cr = tpkt(std::string("\x0F\xE0\x00\x00\x00\x01\x00\xC0\x01\x0B\xC1\x00\xC2\x02TS", 16));
  send(s, cr.data(), cr.size(), 0);
  if (!lit_tpdu(s, tampon, tpdu)) return false;
  const std::string cn = dts(session_cn("SS", Chaine()).texte());
  send(s, cn.data(), cn.size(), 0);
  if (!lit_tpdu(s, tampon, tpdu)) return false;
  const std::string ssdu = dts(std::string("\x01\x00\x01\x00", 4) + std::string(SSDU, 'x'));
  const size_t n = g_total / SSDU;
  size_t envoye = 0, a_envoyer = n * ssdu.size(), recu = 0, attendu = n * (SSDU + 4);
  fcntl(s, F_SETFL, O_NONBLOCK);
  while (recu < attendu) {
    const bool place = envoye < a_envoyer && envoye / ssdu.size() < recu / (SSDU + 4) + FENETRE;
    pollfd p{s, static_cast<short>(POLLIN | (place ? POLLOUT : 0)), 0};
    poll(&p, 1, 1000);
    if (p.revents & POLLOUT) {
      size_t off = envoye % ssdu.size();
      ssize_t w = send(s, ssdu.data() + off, ssdu.size() - off, 0);
      if (w > 0) envoye += static_cast<size_t>(w);
    }
    if (p.revents & (POLLIN | POLLHUP)) {
      char b[65536];
      ssize_t r = recv(s, b, sizeof b, 0);
      if (r == 0) return false;
      if (r > 0) {
        tampon.append(b, static_cast<size_t>(r));
        // Count the user data of every complete TPKT.
        size_t i = 0;
        while (tampon.size() - i >= 4) {
          size_t l = (static_cast<uint8_t>(tampon[i + 2]) << 8) | static_cast<uint8_t>(tampon[i + 3]);
          if (tampon.size() - i < l) break;
          recu += l - 7;
          i += l;
        }
        tampon.erase(0, i);
      }
    }
  }
  close(s);
  return true;
}

// ------------------------------------------------------------ ours

struct Utilisateur : UtilisateurSession {
  std::shared_ptr<ConnexionSession> s;
  bool accepte = false, pret = true, fini = false, echec = false;
  size_t recu = 0;
  void s_connexion_acceptee(Chaine) override { accepte = true; }
  void s_connexion_refusee(int, Chaine) override { echec = true; }
  void s_abandon(int, Chaine) override { echec = true; }
  void s_donnees(bool, Chaine d) override {
    recu += d.longueur();
    s->pret_a_recevoir();
  }
  void s_pret_a_emettre() override { pret = true; }
  void s_indication_liberation(Chaine) override {}
  void s_confirmation_liberation(bool, Chaine) override { fini = true; }
};

bool nous() {
  LiaisonLien lien;
  lien.sans_rythme();
  auto pile = pile_ouvre(lien);
  Utilisateur u;
  u.s = pile->session.cree(&u);
  ConnexionSessionDemande d;
  d.tsap = "TS";
  d.ssap = "SS";
  u.s->connecte(d, Chaine());
  while (!u.accepte && !u.echec) lien.passe(*pile);
  const std::string ssdu(SSDU, 'x');
  const size_t n = g_total / SSDU;
  size_t envoyes = 0;
  while (u.recu < n * SSDU && !u.echec) {
    if (u.pret && envoyes < n && envoyes < u.recu / SSDU + FENETRE) {
      u.pret = false;
      ++envoyes;
      u.s->donnees(true, Chaine::de(ssdu));
    }
    lien.passe(*pile);
  }
  u.s->liberation(Chaine());
  while (!u.fini && !u.echec) lien.passe(*pile);
  u.s.reset();
  return !u.echec;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  if (const char* t = std::getenv("BENCH_OSISPOOL_OCTETS")) g_total = std::strtoul(t, nullptr, 10);
  hubtest::TempDir dossier("bench_osi");
  const std::string port_f = (dossier / "port").string(), journal_f = (dossier / "journal").string();
  const pid_t repondeur = fork();
  if (repondeur == 0) {
    execl("/usr/bin/python3", "python3", REPONDEUR_OSI, port_f.c_str(), journal_f.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 1000 && !std::filesystem::exists(dossier / "port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  g_port = std::atoi(hubtest::read_file(dossier / "port").c_str());
  LIEN_param(LIEN_P_MEDIA, "T");
  LIEN_param(LIEN_P_TRANSPARENT, "O");
  LIEN_param(LIEN_P_IP, "127.0.0.1");
  LIEN_param(LIEN_P_PORT_IP, std::to_string(g_port).c_str());
  const int n = banc::tours("BENCH_OSISPOOL_TOURS");
  std::printf("%zu octets of session data echoed, SSDUs of %zu octets\n", g_total, SSDU);
  std::fflush(stdout);
  banc::Serie a, b;
  for (int i = 0; i < n; ++i) {
    banc::chrono(b, brut);
    banc::chrono(a, nous);
    // The journal grows with every DT: start each run with an empty one.
    hubtest::write_file(dossier / "journal", "");
  }
  banc::affiche("  our transport and session", a);
  banc::affiche("  reference (raw socket, same bytes)", b);
  const double r = a.mediane() > 0 ? b.mediane() / a.mediane() : 0;
  banc::ratio("throughput: raw socket time / our stack time", r, ">=", 0.8, a.ok && b.ok);
  kill(repondeur, SIGTERM);
  waitpid(repondeur, nullptr, 0);
  return 0;
}
