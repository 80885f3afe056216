// A message whose body holds 20 MB (BENCH_P7_MO) is submitted once to the
// P7 store of the tests (pair_p7_osi.py, Python over RFC 1006, session,
// presentation and ACSE), then fetched by the engine's session functions
// through the real osispool: list, then fetch into the body's file. The
// reference is the same store sending the same fetch result bytes over a
// plain loopback TCP connection, written to a file, in the same run.
// Alternated runs (BENCH_P7_TOURS, default 10), median and spread; the
// engine side's peak memory (this process; the submission runs in a child of
// its own so that it does not count) against 64 MB.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "banc.h"
#include "commande_x400.h"
#include "p7_session.h"
#include "spool_echange.h"

namespace fs = std::filesystem;

namespace {

const char* const BAL = "/C=FR/A=ATLAS/P=HUB/S=Durand/G=Anne/O=Acme";

std::string lit_fichier(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Same bytes, compared a block at a time (the bench must not weigh on the
// peak it measures).
bool memes_octets(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::string ta(65536, '\0'), tb(65536, '\0');
  while (fa && fb) {
    fa.read(ta.data(), static_cast<std::streamsize>(ta.size()));
    fb.read(tb.data(), static_cast<std::streamsize>(tb.size()));
    if (fa.gcount() != fb.gcount() || ta.compare(0, static_cast<size_t>(fa.gcount()), tb, 0,
                                                 static_cast<size_t>(fb.gcount())) != 0)
      return false;
  }
  return !fa && !fb;
}

long pic_ko() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The store, its plain port beside its OSI port.
struct Pair {
  pid_t pid = -1;
  int port = 0, port_brut = 0;
  Pair(const fs::path& rep) {
    const std::string pf = (rep / "port").string(), pb = (rep / "port-brut").string(),
                      journal = (rep / "journal").string(), log = (rep / "pair.log").string();
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
      execl("/usr/bin/python3", "python3", PAIR_P7_OSI, pf.c_str(), journal.c_str(), "--brut", pb.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 3000 && !(fs::exists(pf) && fs::exists(pb)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = std::atoi(lit_fichier(pf).c_str());
    port_brut = std::atoi(lit_fichier(pb).c_str());
  }
  ~Pair() {
    if (pid > 0) {
      kill(-pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The plain side: asks entry seq and writes what comes to a file.
bool reference(int port, int seq, const fs::path& sortie, size_t attendu) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return false;
  }
  const std::string demande = std::to_string(seq) + "\n";
  bool ok = send(s, demande.data(), demande.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(demande.size());
  FILE* f = std::fopen(sortie.c_str(), "wb");
  size_t total = 0;
  std::string tampon(65536, '\0');
  while (ok && f) {
    const ssize_t n = recv(s, tampon.data(), tampon.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    total += static_cast<size_t>(n);
    ok = std::fwrite(tampon.data(), 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
  }
  close(s);
  if (!f) return false;
  ok = std::fclose(f) == 0 && ok;
  return ok && total >= attendu;
}

}  // namespace

int main() {
  const char* mo_env = std::getenv("BENCH_P7_MO");
  const long mo = mo_env && std::atol(mo_env) > 0 ? std::atol(mo_env) : 20;
  const int n = banc::tours("BENCH_P7_TOURS");
  char modele[] = "/tmp/bench_p7_XXXXXX";
  if (!mkdtemp(modele)) return 1;
  const fs::path rep = modele;
  const fs::path travail = rep / "tmp", spool = rep / "spool";
  fs::create_directories(travail);
  fs::create_directories(spool);
  fs::create_directories(rep / "log");
  fs::create_symlink(OSISPOOL_PROGRAMME, spool / "osispool");
  {
    std::ofstream cnf(spool / "osispool.cnf", std::ios::binary);
    cnf << "[General]\r\nFicLocalisation=" << HUB_BIN_DIR << "/localisation-fr.txt\r\nRepLog=" << (rep / "log").string()
        << "\r\nRepTmp=" << travail.string() << "\r\n";
  }
  // The body: lines of IA5 letters, written a line at a time.
  const fs::path corps = rep / "corps.txt";
  {
    std::ofstream f(corps, std::ios::binary);
    std::mt19937 alea(55);
    std::string ligne(64, '\n');
    for (long i = 0; i < mo * 1024 * 1024 / 64; ++i) {
      for (size_t k = 0; k + 2 < ligne.size(); ++k) ligne[k] = static_cast<char>('A' + alea() % 26);
      ligne[62] = '\r';
      f << ligne;
    }
  }
  const uintmax_t taille = fs::file_size(corps);
  fs::current_path(travail);

  Pair pair(rep);
  if (pair.port <= 0 || pair.port_brut <= 0) {
    std::fprintf(stderr, "the P7 store did not start: %s\n", lit_fichier(rep / "pair.log").c_str());
    return 1;
  }
  parametres_p7 p;
  p.modepad = "T";
  p.padtrans = "O";
  p.adresseip = "127.0.0.1";
  p.portip = std::to_string(pair.port);
  p.tsap = "TP7";
  p.ssap = "SP7";
  p.psap = "PP7";
  spool_fixe_parametres(p);
  cmd_fixe_delai(600);
  ip_p7_fixe_attente_fin(0);
  const std::string ini = (travail / "p7.ini").string();
  const std::string programme = (spool / "osispool").string();
  if (ecrit_ini_p7(ini) != 0) return 1;

  // The submission, in a child: its memory is not the fetch's.
  const auto t_depot = std::chrono::steady_clock::now();
  const pid_t depot = fork();
  if (depot == 0) {
    if (ip_p7_connecte(1, BAL, "secret", programme, ini) != 0) _exit(2);
    message_p7 m;
    or_lit_adresse(BAL, &m.destinataire);
    m.priorite = "2";
    m.importance = "1";
    m.binaire = "0";
    m.demande_rapport = "4";
    m.id_contenu = "12345678";
    m.genre = "0";
    m.id_utilisateur = "BANC-P7";
    m.objet = "Banc";
    m.corps = corps.string();
    depot_p7 d;
    const int code = ip_p7_depose(m, &d);
    ip_p7_deconnecte();
    _exit(code == 0 ? 0 : 3);
  }
  int st = 0;
  waitpid(depot, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "submission failed (%d): %s\n", st, lit_fichier(rep / "journal").c_str());
    return 1;
  }
  std::printf("submission of %ju bytes: %.2f s\n", taille, banc::secondes_depuis(t_depot));

  const long ko_avant = pic_ko();
  if (ip_p7_connecte(1, BAL, "secret", programme, ini) != 0) {
    std::fprintf(stderr, "bind failed: %s\n", lit_fichier(rep / "journal").c_str());
    return 1;
  }
  int nb = 0;
  if (ip_p7_liste(0, &nb) != 0 || nb != 1) {
    std::fprintf(stderr, "list: %d entries\n", nb);
    return 1;
  }
  const int seq = ip_p7_entrees().front();
  bool juste = true;
  // One fetch through the session: the body file must hold the body.
  auto p7 = [&]() {
    entree_p7 e;
    if (ip_p7_lit(0, &e) != 0) return false;
    bool ok = e.corps.find(';') == std::string::npos && !e.corps.empty() && fs::exists(e.corps) &&
              fs::file_size(e.corps) == taille;
    if (juste && ok) {
      juste = false;
      ok = memes_octets(e.corps, corps);
    }
    std::error_code ec;
    if (!e.corps.empty()) fs::remove(e.corps, ec);
    return ok;
  };
  auto brut = [&]() {
    const fs::path f = travail / "brut.bin";
    const bool ok = reference(pair.port_brut, seq, f, taille);
    std::error_code ec;
    fs::remove(f, ec);
    return ok;
  };
  // Warm both (the store encodes its result once).
  if (!p7() || !brut()) {
    std::fprintf(stderr, "first fetch failed: %s\n", lit_fichier(rep / "journal").c_str());
    return 1;
  }
  std::printf("P7 fetch of a %ld MB body through osispool, %d alternated runs\n", mo, n);
  const bool ratio_ok = banc::alterne("fetch through osispool / plain TCP", n, p7, "same bytes over plain TCP", brut,
                                      "<=", 5.0);
  ip_p7_deconnecte();
  const long ko = pic_ko();
  std::printf("engine side peak memory: %.1f MB (%.1f MB before the fetches)\n", ko / 1024.0, ko_avant / 1024.0);
  const bool memoire_ok = banc::ratio("engine side peak memory MB", ko / 1024.0, "<=", 64);
  std::error_code ec;
  fs::current_path("/", ec);
  fs::remove_all(rep, ec);
  return ratio_ok && memoire_ok ? 0 : 1;
}
