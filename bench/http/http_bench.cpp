// Download and upload of a 100 MB file over HTTPS through the HTTP client
// library loaded as the engine loads it, against the curl program moving
// the same file to the same server in the same run. Median of repeated
// runs, with the spread. Goal: each ratio <= 1.2.
//
// BENCH_HTTP_MO: file size in megabytes (default 100); BENCH_HTTP_TOURS:
// runs of each (default 5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "banc.h"
#include "bibliotheque.h"
#include "libhttp.h"
#include "serveur_https.h"
#include "testsupport.h"

namespace {

int env_int(const char* nom, int defaut) {
  const char* v = std::getenv(nom);
  return v && std::atoi(v) > 0 ? std::atoi(v) : defaut;
}

struct Mesure {
  double mediane, min, max;
};

Mesure mesure(int tours, const std::function<bool()>& f) {
  std::vector<double> t;
  for (int i = 0; i < tours; ++i) {
    const auto d = std::chrono::steady_clock::now();
    if (!f()) {
      std::fprintf(stderr, "echec\n");
      std::exit(1);
    }
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - d).count());
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.front(), t.back()};
}

}  // namespace

int main() {
  setenv("HUB_SOURCE_DIR", BENCH_SOURCE_DIR, 0);
  const int mo = env_int("BENCH_HTTP_MO", 100);
  const int tours = env_int("BENCH_HTTP_TOURS", 5);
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

  const Mesure lib_get = mesure(tours, [&] { return get(url_get.c_str(), recu.c_str(), "", "", "") == 200; });
  const Mesure curl_get = mesure(tours, [&] {
    return hubtest::run(curl + "-o '" + recu + "' '" + url_get + "'") == 0;
  });
  const Mesure lib_put = mesure(tours, [&] {
    return put(url_put.c_str(), source.c_str(), "application/octet-stream", "", "", "", "") == 200;
  });
  const Mesure curl_put = mesure(tours, [&] {
    return hubtest::run(curl + "-o /dev/null -H 'Expect:' -T '" + source + "' '" + url_put + "'") == 0;
  });

  auto ligne = [&](const char* quoi, const Mesure& a, const Mesure& b) {
    std::printf("%s %d MB: libhttp %.3f s [%.3f-%.3f], curl %.3f s [%.3f-%.3f], ratio %.2f (goal <= 1.2)\n",
                quoi, mo, a.mediane, a.min, a.max, b.mediane, b.min, b.max, a.mediane / b.mediane);
    banc::ratio(std::string("HTTPS ") + quoi + " / curl", a.mediane / b.mediane, "<=", 1.2);
  };
  ligne("download", lib_get, curl_get);
  ligne("upload", lib_put, curl_put);
  return 0;
}
