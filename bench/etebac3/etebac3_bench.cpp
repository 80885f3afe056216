// ETEBAC 3 reception at 38,400 bit/s: the bank simulator of the tests
// (banque_et3.py) behind its modem and PAD on a socat pty pair set to
// b38400. A pty ignores its speed, so the simulator paces its sending to
// 3,840 bytes/s itself, the same for both sides. Each run dials and
// identifies through the module, then, timed from the bank's "OK":
//   ours      ET3_recoit_fichier: records into a file, the end block, "OKF";
//   reference a plain read(2) of the same device until every byte of the
//             records and the end block has come (then "OKF", untimed).
// Rates in bytes/s; goal: ours >= 0.8 x the reference. The module ends a
// file on its short end block, which it knows only after 5 s without a
// byte: a fixed cost that a file of 200 KB makes small (~0.9), a short
// one large. One file is BENCH_ET3_ARTICLES records of 250 bytes (default
// 800, 200 KB, ~52 s a run), so runs default to 3 (BENCH_ET3_TOURS or
// BENCH_TOURS to change).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "banc.h"
#include "etebac3.h"
#include "modem.h"
#include "paire_pty.h"
#include "serie.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

constexpr int LG_ARTICLE = 250;
constexpr int DEBIT = 3840;  // 38,400 bit/s, 10 bits a byte

int nb_articles() {
  const char* v = std::getenv("BENCH_ET3_ARTICLES");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 800;
}

std::string article(int i) {
  char tete[32];
  std::snprintf(tete, sizeof tete, "REL%06d ", i);
  std::string a = tete;
  while (a.size() < LG_ARTICLE) a += static_cast<char>('A' + (a.size() + static_cast<size_t>(i)) % 26);
  return a;
}

// The socat pair (b38400 on both ends), the simulator and the module's
// settings, once for the program.
class Banc {
 public:
  bool demarre() {
    // The real clock throughout: the reception ends its file on a silence
    // of the line, which is part of what a user waits for.
    socat_ = hubtest::lance_programme("socat",
                                      {"-d", "-d", "pty,raw,echo=0,b38400,link=" + (dossier_ / "COM1").string(),
                                       "pty,raw,echo=0,b38400,link=" + (dossier_ / "COM2").string()},
                                      dossier_ / "socat.log");
    for (int i = 0; i < 500 && !(fs::exists(dossier_ / "COM1") && fs::exists(dossier_ / "COM2")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (COM_regle((dossier_.str() + "/COM{n}").c_str()) != 0) return false;

    n_ = nb_articles();
    std::string fichier = "[";
    for (int i = 0; i < n_; ++i) fichier += (i ? ",\"" : "\"") + article(i) + "\"";
    fichier += "]";
    hubtest::write_file(dossier_ / "config.json", "{\"carte\": 80, \"lgart\": " + std::to_string(LG_ARTICLE) +
                                                      ", \"debit\": " + std::to_string(DEBIT) +
                                                      ", \"fichiers\": [" + fichier + "]}");
    fs::create_directories(dossier_ / "recus");
    hubtest::write_file(dossier_ / "banque", "");
    banque_ = hubtest::lance_programme("/usr/bin/python3",
                                       {BANQUE_ET3, (dossier_ / "COM2").string(), (dossier_ / "banque").string(),
                                        (dossier_ / "config.json").string(), (dossier_ / "recus").string()},
                                       dossier_ / "banque.log");
    for (int i = 0; i < 1000 && hubtest::read_file(dossier_ / "banque").find("PRET") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (hubtest::read_file(dossier_ / "banque").find("PRET") == std::string::npos) return false;

    std::vector<std::string> v(et3::NB_COLONNES);
    v[et3::NUMEROX25] = "196000123";
    v[et3::NUMTEL] = "0836065555";
    v[et3::PORTSER] = "COM1";
    v[et3::VITESSE] = "38400";
    v[et3::ENVCOM] = "N";
    v[et3::TMPENV] = "0";
    v[et3::CTRLFLUX] = "0";
    v[et3::TESTDSR] = "N";
    v[et3::COM1] = "ATZ";
    v[et3::OKAPPEL] = "CONNECT";
    v[et3::NOKAPPEL] = "NO CARRIER";
    v[et3::TIMEOUTAPPEL] = "300";
    v[et3::PADTRANS] = "N";
    v[et3::SET1] = "SET 1:0";
    v[et3::SET2] = "PROF 1";
    v[et3::MODEPAD] = "M";
    v[et3::NBCARENVCOM] = "00";
    v[et3::CARTE] = "IDENT ACME 0001";
    v[et3::LGART] = std::to_string(LG_ARTICLE);
    v[et3::NBFINART] = "2";
    v[et3::TAILCAR] = "80";
    return et3::parametre(v) && ET3_initialise() == 0;
  }

  ~Banc() {
    ET3_reinitialise();
    MODEM_reinitialise();
    COM_reinitialise();
    for (pid_t p : {banque_, socat_})
      if (p > 0) {
        kill(p, SIGTERM);
        hubtest::attend_programme(p, 2000);
      }
  }

  // Bytes of the file on the line: the records and the end block.
  size_t octets() const { return static_cast<size_t>(n_) * LG_ARTICLE + ET3_TAILLE_REPONSE; }

  // One run: dial, identify, then the timed reception; bytes/s, or 0 when
  // the run failed.
  template <class F>
  double tour(F&& reception) {
    std::string info;
    if (et3::connecte() != 0 || ET3_identifie("IDENT ACME 0001", 80, info) != 0) {
      std::fprintf(stderr, "dial or identification failed\n%s", hubtest::read_file(dossier_ / "banque").c_str());
      ET3_deconnecte();
      return 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = reception();
    const double d = banc::secondes_depuis(t0);
    ET3_deconnecte();
    return ok ? static_cast<double>(octets()) / d : 0;
  }

  // Ours: the module's reception into a file, checked afterwards.
  bool nous() {
    const fs::path f = dossier_ / "recu";
    int n = 0, suite = 0;
    std::string info;
    const int r = ET3_recoit_fichier(f.string(), LG_ARTICLE, 2, &n, &suite, info);
    if (r != 0 || n != n_ || suite != 0) {
      std::fprintf(stderr, "reception: code %d (%s), %d records\n", r, ET3_libelle(r), n);
      return false;
    }
    const std::string c = hubtest::read_file(f);
    return c.size() == static_cast<size_t>(n_) * (LG_ARTICLE + 2) && c.compare(0, LG_ARTICLE, article(0)) == 0 &&
           c.compare(c.size() - LG_ARTICLE - 2, LG_ARTICLE, article(n_ - 1)) == 0;
  }

  // Reference: read(2) of the same device until every byte has come.
  bool reference() {
    const int fd = open((dossier_ / "COM1").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    std::string tout;
    char tampon[4096];
    while (tout.size() < octets()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      const ssize_t r = read(fd, tampon, sizeof tampon);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) break;
      tout.append(tampon, static_cast<size_t>(r));
    }
    close(fd);
    if (tout.size() != octets()) {
      std::fprintf(stderr, "reference: %zu bytes of %zu\n", tout.size(), octets());
      return false;
    }
    // Untimed from here on: the simulator waits for the end of the exchange.
    ET3_envoie_bloc("OKF" + std::string(17, ' '));
    return true;
  }

 private:
  hubtest::TempDir dossier_{"bench_etebac3"};
  pid_t socat_ = -1, banque_ = -1;
  int n_ = 0;
};

}  // namespace

int main() {
  Banc b;
  if (!b.demarre()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  const int n = banc::tours("BENCH_ET3_TOURS", 3);
  std::printf("ETEBAC 3 reception of %zu bytes at %d bytes/s, %d runs each (each run ~%.0f s)\n", b.octets(), DEBIT,
              n, static_cast<double>(b.octets()) / DEBIT);
  std::fflush(stdout);
  banc::Serie nous, ref;
  for (int i = 0; i < n; ++i) {
    const double r = b.tour([&] { return b.reference(); });
    if (r > 0) ref.ajoute(r); else ref.ok = false;
    const double o = b.tour([&] { return b.nous(); });
    if (o > 0) nous.ajoute(o); else nous.ok = false;
  }
  banc::affiche("  ET3_recoit_fichier", nous, "B/s");
  banc::affiche("  reference (plain read of the pty)", ref, "B/s");
  const double ratio = ref.mediane() > 0 ? nous.mediane() / ref.mediane() : 0;
  return banc::ratio("ETEBAC 3 reception rate / plain read", ratio, ">=", 0.8, nous.ok && ref.ok) ? 0 : 1;
}
