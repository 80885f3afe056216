// A 1 MB XMO send over a pseudo-terminal pair, modem and PAD (pair_modem
// relaying to the Python XMO host): the library's send operation against the
// reference caller client_xmo.py doing the same exchange with the same host,
// runs alternated. Time per data block, medians and spreads of
// BENCH_XMO_TOURS runs (10); goal: ours / reference <= 1.3.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "banc.h"
#include "testsupport.h"
#include "zqxmo.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr int LONGUEUR = 126;  // 128 bytes a record with CR LF
constexpr size_t TAILLE = 1u << 20;

pid_t lance(const std::vector<std::string>& args, const fs::path& journal) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, journal.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void arrete(pid_t& pid) {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

bool attend_fichier(const fs::path& p, const std::string& texte = "") {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(p) && (texte.empty() || hubtest::read_file(p).find(texte) != std::string::npos)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One line: socat's pty pair and pair_modem on its far end, relaying to the
// host after the X.25 call.
struct Ligne {
  fs::path dossier;
  pid_t socat = -1, modem = -1;
  Ligne(const fs::path& d, int port) : dossier(d) {
    fs::remove(d / "A");
    fs::remove(d / "B");
    socat = lance({"socat", "pty,raw,echo=0,link=" + (d / "A").string(), "pty,raw,echo=0,link=" + (d / "B").string()},
                  d / "socat.log");
    attend_fichier(d / "A");
    attend_fichier(d / "B");
    hubtest::write_file(d / "modem", "");
    modem = lance({PAIR_MODEM, (d / "B").string(), (d / "modem").string(), "relais=" + std::to_string(port),
                   "duree=3600"},
                  d / "modem.log");
    attend_fichier(d / "modem", "PRET");
  }
  ~Ligne() {
    arrete(modem);
    arrete(socat);
  }
};

}  // namespace

int main() {
  hubtest::TempDir dossier("bench-xmo");
  const fs::path d = dossier.path();
  fs::create_directories(d / "recus");
  hubtest::write_file(d / "config.json", "{}");
  pid_t hote = lance({"/usr/bin/python3", HOTE_XMO,
                      (d / "port").string(), (d / "config.json").string(), (d / "journal").string(),
                      (d / "recus").string()},
                     d / "hote.log");
  if (!attend_fichier(d / "port")) {
    std::fprintf(stderr, "the XMO host did not start: %s\n", hubtest::read_file(d / "hote.log").c_str());
    return 1;
  }
  const int port = std::atoi(hubtest::read_file(d / "port").c_str());

  // A statement-like file of 126-byte records with CR LF.
  std::string contenu;
  for (size_t i = 0; contenu.size() < TAILLE; ++i) {
    char l[LONGUEUR + 1];
    std::snprintf(l, sizeof l, "0415%07zu    %-20s%012zu  EUR", i, i % 4 ? "VIREMENT RECU" : "FRAIS",
                  i * 104729 % 1000000);
    std::string s(l);
    s.resize(LONGUEUR, ' ');
    contenu += s + "\r\n";
  }
  hubtest::write_file(d / "envoi", contenu);
  const double blocs = static_cast<double>(contenu.size() / (LONGUEUR + 2) * LONGUEUR) / 128.0 + 1;

  FonctionProtocole* table = nullptr;
  char trace[256] = "", version[8] = "";
  ZQXMO_initialise(&table, trace, version);
  auto f = [table](const char* nom) {
    for (FonctionProtocole* p = table; p->nom != nullptr; ++p)
      if (std::strcmp(p->nom, nom) == 0) return p->fonction;
    return static_cast<void*>(nullptr);
  };
  auto portserie = reinterpret_cast<ZQXMO_param_portserie_t>(f("ZQXMO_param_portserie"));
  auto modem = reinterpret_cast<ZQXMO_param_modem_t>(f("ZQXMO_param_modem"));
  auto pad = reinterpret_cast<ZQXMO_param_pad_t>(f("ZQXMO_param_pad"));
  auto connecte = reinterpret_cast<ZQXMO_connecte_t>(f("ZQXMO_connecte"));
  auto deconnecte = reinterpret_cast<ZQXMO_deconnecte_t>(f("ZQXMO_deconnecte"));
  auto envoie = reinterpret_cast<ZQXMO_transfert_t>(f("ZQXMO_envoie_fichier"));

  char libelle[LIGNE_TAILLE_LIBELLE] = "";
  auto nous = [&]() {
    Ligne ligne(d, port);
    if (portserie((d / "A").c_str(), "38400", 0, 0, libelle) != 0 ||
        modem("ATZ", "", "", "", "", "CONNECT", "NO CARRIER", 300, libelle) != 0 ||
        pad("SET 1:0", "", 0, 0, 0, libelle) != 0 || connecte("0836065555", "196000123", "", "", libelle) != 0) {
      std::fprintf(stderr, "call: %s\n", libelle);
      return -1.0;
    }
    uint32_t n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const int r = envoie((d / "envoi").c_str(), "BENCH", "banc-xmo", "BANCXMO", LONGUEUR, "REL", 0, "(13,10)", &n,
                         libelle);
    const double s = banc::secondes_depuis(t0);
    if (r != 0) {
      std::fprintf(stderr, "send: %d %s\n", r, libelle);
      deconnecte(libelle);
      return -1.0;
    }
    deconnecte(libelle);
    return s;
  };
  auto reference = [&]() {
    Ligne ligne(d, port);
    std::string sortie;
    const std::string cmd = std::string("/usr/bin/python3 ") + CLIENT_XMO +
                            " " + (d / "A").string() + " " + (d / "envoi").string() + " " +
                            std::to_string(LONGUEUR) + " BANCXMO";
    double s = -1, b = 0;
    if (hubtest::run(cmd, &sortie) != 0 || std::sscanf(sortie.c_str(), "SECONDES %lf BLOCS %lf", &s, &b) != 2) {
      std::fprintf(stderr, "reference client: %s\n", sortie.c_str());
      return -1.0;
    }
    return s;
  };

  banc::Serie a, b;
  const int n = banc::tours("BENCH_XMO_TOURS");
  for (int i = 0; i < n; ++i) {
    const double r = reference();
    if (r < 0) b.ok = false; else b.ajoute(r / blocs * 1000);
    const double o = nous();
    if (o < 0) a.ok = false; else a.ajoute(o / blocs * 1000);
  }
  const bool recu = hubtest::read_file(d / "recus" / "BANCXMO") == contenu;
  if (!recu) a.ok = false;
  std::printf("1 MB XMO send, %.0f blocks of 128 bytes, ms per block%s\n", blocs,
              recu ? "" : " (the host's copy differs)");
  banc::affiche("  zqxmo", a, "ms");
  banc::affiche("  reference (client_xmo.py)", b, "ms");
  banc::ratio("XMO 1 MB send, time per block / reference caller", b.mediane() > 0 ? a.mediane() / b.mediane() : 0,
              "<=", 1.3, a.ok && b.ok);
  arrete(hote);
  return 0;
}
