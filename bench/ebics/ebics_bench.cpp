// HPB requests built from their template and X002-signed by the EBICS
// library in one process (no-HTTP mode: the orders stop after the signed
// request), against as many runs of xmlsec1 --sign on the same template with
// the same key, in the same run: BENCH_EBICS_TOURS alternated runs (default
// 10) of BENCH_EBICS_REQUETES requests each (default 100), median and
// spread. Goal: the library takes at most half the time of xmlsec1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "banc.h"
#include "testsupport.h"
#include "zqEbicsLib.h"

int main() {
  const int tours = banc::tours("BENCH_EBICS_TOURS");
  const int n = banc::nombre_env("BENCH_EBICS_REQUETES", 100);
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
  banc::alterne(
      std::to_string(n) + " HPB requests built and X002-signed / xmlsec1 --sign", tours,
      [&] {
        for (int k = 0; k < n; ++k)
          if (envoi_HPB(err) != 0) return false;
        return true;
      },
      "xmlsec1 --sign",
      [&] {
        const std::string c = "cd '" + r + "' && for i in $(seq " + std::to_string(n) + "); do xmlsec1 --sign "
                              "--privkey-pem auth.key --output signe.xml '" + p + "/pattern6.ebx' >/dev/null 2>&1 "
                              "|| exit 1; done";
        return hubtest::run(c) == 0;
      },
      "<=", 0.5);
  return 0;
}
