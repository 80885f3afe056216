// 1,000 HPB requests built from their template and X002-signed by the EBICS
// library in one process (no-HTTP mode: the orders stop after the signed
// request), against 1,000 runs of xmlsec1 --sign on the same template with
// the same key, in the same run. Medians of BENCH_EBICS_TOURS runs (1 by
// default: the 1,000 xmlsec1 processes take minutes).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport.h"
#include "zqEbicsLib.h"

namespace {

double mediane(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double chrono(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!f()) {
    std::fprintf(stderr, "run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const char* t = std::getenv("BENCH_EBICS_TOURS");
  const int tours = t ? std::max(1, std::atoi(t)) : 1;
  const int n = 1000;
  hubtest::TempDir dir("bench-ebics");
  const std::string r = dir.str();
  if (hubtest::run("cd '" + r + "' && mkdir tmp && for k in auth encr sign; do openssl req -x509 -newkey rsa:2048 "
                   "-nodes -keyout $k.key -out $k.pem -days 2 -subj /CN=bench-$k >/dev/null 2>&1 || exit 1; done") !=
      0) {
    std::fprintf(stderr, "openssl req failed\n");
    return 1;
  }
  const std::string p = HUB_PATTERN_DIR;
  hubtest::write_file(r + "/config.xml",
                      "<Config><Client><HostID>BENCH</HostID><PartnerID>P1</PartnerID><UserID>U1</UserID>"
                      "<Certificats><Authentification>" + r + "/auth.pem</Authentification><Cryptage>" + r +
                          "/encr.pem</Cryptage><Signature>" + r + "/sign.pem</Signature></Certificats><Cles>"
                          "<Authentification>" + r + "/auth.key</Authentification><Cryptage>" + r +
                          "/encr.key</Cryptage><Signature>" + r + "/sign.key</Signature></Cles></Client>"
                          "<Banque><URL>https://127.0.0.1:1/ebics</URL><Certificats><Authentification>" + r +
                          "/b1.pem</Authentification><Cryptage>" + r + "/b2.pem</Cryptage></Certificats></Banque>"
                          "<Dll><Pattern>" + p + "</Pattern><Temp>" + r + "/tmp</Temp></Dll></Config>");
  setenv("ZQEBICS_NOHTTP", "1", 1);
  char err[256] = {};
  if (Init_Ebics((r + "/config.xml").c_str(), err) != 0) {
    std::fprintf(stderr, "Init_Ebics failed\n");
    return 1;
  }
  std::vector<double> lib, cmd;
  for (int i = 0; i < tours; ++i) {
    lib.push_back(chrono([&] {
      for (int k = 0; k < n; ++k)
        if (envoi_HPB(err) != 0) return false;
      return true;
    }));
    cmd.push_back(chrono([&] {
      const std::string c = "cd '" + r + "' && for i in $(seq " + std::to_string(n) + "); do xmlsec1 --sign "
                            "--privkey-pem auth.key --output signe.xml '" + p + "/pattern6.ebx' >/dev/null 2>&1 "
                            "|| exit 1; done";
      return hubtest::run(c) == 0;
    }));
  }
  const double a = mediane(lib), b = mediane(cmd);
  std::printf("%d HPB requests built and X002-signed: library %.3f s, xmlsec1 --sign %.3f s: ratio %.2f "
              "(goal <= 0.5) %s\n",
              n, a, b, a / b, a / b <= 0.5 ? "ok" : "MISSED");
  return 0;
}
