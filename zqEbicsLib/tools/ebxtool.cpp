// ebxtool: runs one order of the EBICS library from the command line, for
// administrators, tests and benchmarks.
//
//   ebxtool -c CONFIG [-p HOST PORT LOGIN PASSWORD] [-a CAFILE | -k] ORDER [ARGS]
//     ORDER: INI | HIA | HPB | HEV | SPR | HPD OUTPUT | FDL OUTPUT FORMAT |
//            SPR-TS MODULE PIN KEY
//   ebxtool print "token MODULE" | "certificate MODULE"
//   ebxtool sign MODULE PIN KEY INPUT OUTPUT
//
// Prints the result line "result=R err=E error=N http=S bank=B tech=T
// report=TEXT" and ends with 0 on success, 1 otherwise.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zqEbicsLib.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ebxtool -c CONFIG [-p HOST PORT LOGIN PASSWORD] [-a CAFILE | -k] "
               "INI|HIA|HPB|HEV|SPR|HPD OUTPUT|FDL OUTPUT FORMAT|SPR-TS MODULE PIN KEY\n"
               "       ebxtool print COMMAND\n"
               "       ebxtool sign MODULE PIN KEY INPUT OUTPUT\n");
  return 2;
}

int resultat(int rc, const char* err) {
  unsigned long banque = 0, technique = 0;
  char rapport[260] = {};
  const int erreur = EBXGetLastError();
  const int http = EBXGetLastHTTPStatus();
  EBXGetLastEBICSError(&banque, &technique, rapport, sizeof rapport);
  std::printf("result=%d err=%s error=%d http=%d bank=%06lu tech=%06lu report=%s\n", rc, err, erreur, http, banque,
              technique, rapport);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  if (a[0] == "print" && a.size() == 2) return EBXPrint(a[1].c_str()) == 0 ? 0 : 1;
  if (a[0] == "sign" && a.size() == 6) {
    std::ifstream f(a[4], std::ios::binary);
    const std::string donnees((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    char signature[512];
    const int rc = EBXSign(a[1].c_str(), a[2].c_str(), a[3].c_str(), donnees.data(), static_cast<int>(donnees.size()),
                           signature, sizeof signature);
    if (rc == 0) {
      std::ofstream o(a[5], std::ios::binary);
      o.write(signature, 256);
    }
    return resultat(rc, "");
  }
  std::size_t i = 0;
  std::string config;
  std::vector<std::string> proxy;
  std::string ca;
  bool sans_verification = false;
  while (i < a.size() && a[i][0] == '-') {
    if (a[i] == "-c" && i + 1 < a.size()) {
      config = a[i + 1];
      i += 2;
    } else if (a[i] == "-p" && i + 4 < a.size()) {
      proxy.assign(a.begin() + static_cast<long>(i) + 1, a.begin() + static_cast<long>(i) + 5);
      i += 5;
    } else if (a[i] == "-a" && i + 1 < a.size()) {
      ca = a[i + 1];
      i += 2;
    } else if (a[i] == "-k") {
      sans_verification = true;
      ++i;
    } else {
      return usage();
    }
  }
  if (config.empty() || i >= a.size()) return usage();
  char err[256] = {};
  if (Init_Ebics(config.c_str(), err) != 0) return resultat(-1, err);
  if (!proxy.empty() && Set_Proxy_Conf(proxy[0].c_str(), proxy[1].c_str(), proxy[2].c_str(), proxy[3].c_str()) != 0)
    return resultat(-1, "");
  if ((!ca.empty() || sans_verification) && Set_TLS_Conf(ca.c_str(), sans_verification ? 0 : 1) != 0)
    return resultat(-1, "");
  const std::string ordre = a[i];
  const std::size_t reste = a.size() - i - 1;
  int rc;
  if (ordre == "INI" && reste == 0) rc = envoi_INI(err);
  else if (ordre == "HIA" && reste == 0) rc = envoi_HIA(err);
  else if (ordre == "HPB" && reste == 0) rc = envoi_HPB(err);
  else if (ordre == "SPR" && reste == 0) rc = envoi_SPR(err);
  else if (ordre == "HPD" && reste == 1) rc = envoi_HPD(a[i + 1].c_str(), err);
  else if (ordre == "FDL" && reste == 2) rc = envoi_FDL(a[i + 1].c_str(), a[i + 2].c_str(), "", "", "", 0, err);
  else if (ordre == "HEV" && reste == 0) {
    char version[64] = {};
    rc = envoi_HEV(version, err);
    if (rc == 0) std::printf("version=%s\n", version);
  } else if (ordre == "SPR-TS" && reste == 3) {
    rc = EBXSendSPR(a[i + 1].c_str(), a[i + 2].c_str(), a[i + 3].c_str());
    std::strcpy(err, rc == 0 ? "000000" : "");
  } else {
    return usage();
  }
  return resultat(rc, err);
}
