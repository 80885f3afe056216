// Download and upload of a 100 MB file over HTTPS through the HTTP client
// library loaded as the engine loads it, against the curl program moving
// the same file to the same server in the same run. Median of repeated
// runs, with the spread. Goal: each ratio <= 1.2.
//
// BENCH_HTTP_MO: file size in megabytes (default 100); BENCH_HTTP_TOURS:
// runs of each (default 5).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "banc.h"
#include "bibliotheque.h"
#include "libhttp.h"
#include "serveur_https.h"
#include "testsupport.h"

int main() {
  setenv("HUB_SOURCE_DIR", BENCH_SOURCE_DIR, 0);
  const int mo = banc::nombre_env("BENCH_HTTP_MO", 100);
  const int tours = banc::nombre_env("BENCH_HTTP_TOURS", 5);
  hubtest::ServeurHttps srv;
  if (!srv.pret()) {
    std::fprintf(stderr, "serveur HTTPS non demarre\n");
    return 1;
  }
  hubtest::TempDir dir("benchhttp");
  const std::string source = srv.fichier("gros.bin").string();
  hubtest::run("head -c " + std::to_string(mo) + "M /dev/urandom > '" + source + "'");
  const std::string ac = hubtest::certificats_https().ac().string();
  const std::string recu = (dir / "recu.bin").string();

  LIB_repertoire(hubtest::bin_dir().c_str());
  std::string err;
  auto get = reinterpret_cast<FonctionHTTPGet>(LIB_fonction("libhttp", "HTTPGet", err));
  auto put = reinterpret_cast<FonctionHTTPPut>(LIB_fonction("libhttp", "HTTPPut", err));
  auto param = reinterpret_cast<FonctionHTTPParametres>(LIB_fonction("libhttp", "HTTPParametres", err));
  if (!get || !put || !param) {
    std::fprintf(stderr, "libhttp : %s\n", err.c_str());
    return 1;
  }
  const ParametresHttp p{"", "", ac.c_str(), 1, 0, 0};
  param(&p);
  const std::string url_get = srv.url("/fichiers/gros.bin");
  const std::string url_put = srv.url("/jette");
  const std::string curl = "curl -sf --cacert '" + ac + "' ";

  const banc::Serie lib_get = banc::mesure_ou_arret(tours, [&] { return get(url_get.c_str(), recu.c_str(), "", "", "") == 200; });
  const banc::Serie curl_get = banc::mesure_ou_arret(tours, [&] {
    return hubtest::run(curl + "-o '" + recu + "' '" + url_get + "'") == 0;
  });
  const banc::Serie lib_put = banc::mesure_ou_arret(tours, [&] {
    return put(url_put.c_str(), source.c_str(), "application/octet-stream", "", "", "", "") == 200;
  });
  const banc::Serie curl_put = banc::mesure_ou_arret(tours, [&] {
    return hubtest::run(curl + "-o /dev/null -H 'Expect:' -T '" + source + "' '" + url_put + "'") == 0;
  });

  auto ligne = [&](const char* quoi, const banc::Serie& a, const banc::Serie& b) {
    std::printf("%s %d MB: libhttp %.3f s [%.3f-%.3f], curl %.3f s [%.3f-%.3f], ratio %.2f (goal <= 1.2)\n",
                quoi, mo, a.mediane(), a.min(), a.max(), b.mediane(), b.min(), b.max(), a.mediane() / b.mediane());
    banc::ratio(std::string("HTTPS ") + quoi + " / curl", a.mediane() / b.mediane(), "<=", 1.2);
  };
  ligne("download", lib_get, curl_get);
  ligne("upload", lib_put, curl_put);
  return 0;
}
