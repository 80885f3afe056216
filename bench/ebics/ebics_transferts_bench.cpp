// A 100 MB incompressible file uploaded by FUL in the no-HTTP mode (all the
// client's work: deflate, AES, base64, A005 signature, 100 signed transfer
// requests; nothing sent) and downloaded by FDL from the test bank serving
// precomputed segments (transfer requests, decryption, inflate, receipt),
// against gzip, openssl enc -aes-128-cbc, base64 and openssl dgst -sign
// doing the same work on the same file in the same run. Peak memory of each
// run (a child process) against the file's size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "banc.h"
#include "banque_ebics.h"
#include "testsupport.h"
#include "zqEbicsLib.h"

namespace {

// Runs f in a child; its seconds, and its peak resident size in bytes.
template <class F>
bool dans_un_fils(F&& f, double& secondes, long& pic) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t p = fork();
  if (p == 0) _exit(f() ? 0 : 1);
  int st = 0;
  rusage ru{};
  wait4(p, &st, 0, &ru);
  secondes = banc::secondes_depuis(t0);
  pic = ru.ru_maxrss * 1024L;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

int main() {
  // The request templates beside the library.
  setenv("HUB_BIN_DIR", HUB_BIN, 0);
  setenv("HUB_SOURCE_DIR", HUB_SOURCE, 0);
  const int n = banc::tours("BENCH_EBICS_TRANSFERTS_TOURS", 3);
  const char* m = std::getenv("BENCH_EBICS_MO");
  const std::size_t mo = m && std::atoi(m) > 0 ? static_cast<std::size_t>(std::atoi(m)) : 100;
  const long taille = static_cast<long>(mo) << 20;
  hubtest::BanqueEbics banque;
  hubtest::AbonneEbics abonne;
  const std::string d = abonne.dir.str(), f = abonne.f("cent.bin");
  if (!banque.pret() ||
      hubtest::run("openssl rand -out '" + f + "' " + std::to_string(taille) + " && openssl x509 -in '" +
                   abonne.f("sign.pem") + "' -noout >/dev/null") != 0) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  char err[256] = {};
  const std::string ac = "<FichierAC>" + hubtest::certificats_https().ac().string() + "</FichierAC>";
  if (Init_Ebics(abonne.config(banque.url(), ac).c_str(), err) != 0 || envoi_INI(err) != 0 || envoi_HIA(err) != 0 ||
      envoi_HPB(err) != 0) {
    std::fprintf(stderr, "INI/HIA/HPB failed: %s\n", err);
    return 1;
  }
  std::filesystem::create_directories(banque.racine() / "a_telecharger");
  std::filesystem::copy_file(f, banque.racine() / "a_telecharger" / "cent");
  // The bank packs the file once; every download then serves the segments.
  if (envoi_FDL(abonne.f("retour.bin").c_str(), "cent", "", "", "", 0, err) != 0) {
    std::fprintf(stderr, "FDL failed: %s\n", err);
    return 1;
  }

  banc::Serie ful, fdl, ref_ful, ref_fdl;
  long pic_ful = 0, pic_fdl = 0;
  const std::string ref_env = "cd '" + d + "' && gzip -c cent.bin > r.gz && openssl enc -aes-128-cbc -K "
                              "00112233445566778899aabbccddeeff -iv 00000000000000000000000000000000 -in r.gz -out "
                              "r.enc && base64 -w0 r.enc > r.b64 && openssl dgst -sha256 -sign sign.key -out r.sig "
                              "cent.bin";
  const std::string ref_rec = "cd '" + d + "' && base64 -d r.b64 > r2.enc && openssl enc -d -aes-128-cbc -K "
                              "00112233445566778899aabbccddeeff -iv 00000000000000000000000000000000 -in r2.enc "
                              "-out r2.gz && gzip -dc r2.gz > r2.bin";
  for (int i = 0; i < n; ++i) {
    double s = 0;
    long pic = 0;
    banc::chrono(ref_ful, [&] { return hubtest::run(ref_env) == 0; });
    ful.ok = dans_un_fils(
                 [&] {
                   setenv("ZQEBICS_NOHTTP", "1", 1);
                   char e[256] = {};
                   return Init_Ebics(abonne.f("config.xml").c_str(), e) == 0 &&
                          envoi_FUL(f.c_str(), "x", "", 0, e) == 0;
                 },
                 s, pic) &&
             ful.ok;
    ful.ajoute(s);
    pic_ful = std::max(pic_ful, pic);
    banc::chrono(ref_fdl, [&] { return hubtest::run(ref_rec) == 0; });
    fdl.ok = dans_un_fils(
                 [&] {
                   char e[256] = {};
                   return envoi_FDL(abonne.f("retour.bin").c_str(), "cent", "", "", "", 0, e) == 0;
                 },
                 s, pic) &&
             fdl.ok;
    fdl.ajoute(s);
    pic_fdl = std::max(pic_fdl, pic);
  }
  std::printf("FUL of %zu MB (no-HTTP) and FDL from the test bank, %d runs each\n", mo, n);
  banc::compare("FUL, no-HTTP / gzip+openssl enc+base64+openssl dgst -sign", ful, "commands", ref_ful, "<=", 2.0);
  banc::compare("FDL / base64 -d+openssl enc -d+gzip -d", fdl, "commands", ref_fdl, "<=", 2.0);
  banc::ratio("FUL peak memory / file size", static_cast<double>(pic_ful) / static_cast<double>(taille), "<=", 4.0);
  banc::ratio("FDL peak memory / file size", static_cast<double>(pic_fdl) / static_cast<double>(taille), "<=", 4.0);
  return 0;
}
