// A mail with one attachment of 20 MB (BENCH_ZQSMIME_TAILLE_MO) built,
// signed and encrypted by the library (ZQSMIME_construit_mail then
// ZQSMIME_securise_mail), against `openssl smime -sign` piped to
// `openssl smime -encrypt` on the same file in the same run. Each run is a
// child process, so that wall time and peak memory (ru_maxrss, the largest
// process of the pipeline for openssl) are measured the same way; medians
// of BENCH_ZQSMIME_TOURS runs (10) with their spread; the time ratio is the
// median of the ratios of each pair of runs (library, then openssl, side by
// side). Goals: time <= 1.5 times openssl, peak memory <= 3 times the
// attachment. The library's output is then decrypted and verified by
// openssl.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "testsupport.h"
#include "zqsmime.h"

namespace {

std::string R;  // work folder

struct Mesure {
  double secondes;
  long ko;
  bool ok;
};

Mesure dans_un_fils(const std::function<bool()>& travail) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t p = fork();
  if (p == 0) _exit(travail() ? 0 : 1);
  int st = 0;
  struct rusage ru {};
  wait4(p, &st, 0, &ru);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {s, ru.ru_maxrss, WIFEXITED(st) && WEXITSTATUS(st) == 0};
}

struct Serie {
  std::vector<double> s;
  std::vector<long> ko;
  bool ok = true;
  void ajoute(Mesure m) {
    s.push_back(m.secondes);
    ko.push_back(m.ko);
    ok = ok && m.ok;
  }
  double mediane() const {
    auto v = s;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double ecart() const { return *std::max_element(s.begin(), s.end()) - *std::min_element(s.begin(), s.end()); }
  double mo() const { return static_cast<double>(*std::max_element(ko.begin(), ko.end())) / 1024.0; }
};

bool bibliotheque() {
  char t[ZQSMIME_TAILLE_TEXTE] = {};
  char nom[ZQSMIME_TAILLE_TEXTE] = {};
  const std::string mail = R + "/lib.eml";
  ZQSMIME_init_mail();
  if (ZQSMIME_construit_tete("robot@hub.test", "Echangeur", "dest@exemple.fr", "Banc", 0, 0, t) != 0) return false;
  if (ZQSMIME_construit_pj("application/octet-stream", "Base64", "", (R + "/data.bin").c_str(), "data.bin", t) != 0)
    return false;
  if (ZQSMIME_construit_mail(mail.c_str(), nom, t) != 0) return false;
  return ZQSMIME_securise_mail(mail.c_str(), 1, 1, (R + "/signe.pem").c_str(), (R + "/signe.key").c_str(),
                               (R + "/chiffre.pem").c_str(), "", 1, t) == 0;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* e = std::getenv("BENCH_ZQSMIME_TAILLE_MO");
  const long mo = e ? std::atol(e) : 20;
  e = std::getenv("BENCH_ZQSMIME_TOURS");
  const int tours = std::max(e ? std::atoi(e) : 10, 1);
  hubtest::TempDir dir("bench_zqsmime");
  R = dir.str();
  const std::string pki = std::string(HUB_SOURCE_DIR) + "/Projects/zqCryptoLib/tests/pki.sh";
  if (hubtest::run("bash '" + pki + "' '" + R + "' >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "cannot build the PKI\n");
    return 1;
  }
  std::vector<char> bloc(1 << 20);
  std::mt19937_64 alea(42);
  FILE* f = std::fopen((R + "/data.bin").c_str(), "wb");
  for (long i = 0; i < mo; ++i) {
    for (size_t j = 0; j < bloc.size(); j += 8) {
      uint64_t v = alea();
      std::memcpy(bloc.data() + j, &v, 8);
    }
    std::fwrite(bloc.data(), 1, bloc.size(), f);
  }
  std::fclose(f);

  // -binary: without it openssl reads a binary file as text and stops at
  // its first zero byte.
  const std::string ossl = "cd '" + R + "' && openssl smime -sign -binary -in data.bin -signer signe.pem "
                           "-inkey signe.key -nodetach | openssl smime -encrypt -binary -des3 -out o.eml chiffre.pem "
                           ">/dev/null 2>&1";
  Serie l, o, rapports;
  for (int i = 0; i < tours; ++i) {
    o.ajoute(dans_un_fils([&] { return std::system(ossl.c_str()) == 0; }));
    l.ajoute(dans_un_fils(bibliotheque));
    rapports.ajoute({l.s.back() / o.s.back(), 0, true});
  }
  std::printf("\nmail with a %ld MB attachment, built, signed and encrypted; %d runs each, median (spread):\n", mo,
              tours);
  std::printf("library %.3f s (%.3f), peak %.0f MB = %.1fx attachment  |  openssl smime -sign | -encrypt %.3f s "
              "(%.3f), peak %.0f MB\n",
              l.mediane(), l.ecart(), l.mo(), l.mo() / static_cast<double>(mo), o.mediane(), o.ecart(), o.mo());
  std::printf("time ratio %.2f (spread %.2f, goal <= 1.5), peak memory %.1fx the attachment (goal <= 3)%s\n",
              rapports.mediane(), rapports.ecart(), l.mo() / static_cast<double>(mo),
              (l.ok && o.ok) ? "" : "  FAILED RUN");
  const std::string v = "cd '" + R + "' && openssl smime -decrypt -in lib.eml -recip chiffre.pem -inkey chiffre.key "
                        "| openssl smime -verify -CAfile chaine.pem -out /dev/null";
  std::printf("library output decrypted and verified by openssl: %s\n",
              std::system((v + " >/dev/null 2>&1").c_str()) == 0 ? "yes" : "NO");
  return l.ok && o.ok ? 0 : 1;
}
