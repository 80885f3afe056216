// php_zqcl_check_certificate on 1,000 certificates of a bank (each issued by
// an intermediate of a root, both in the bank) against the crypto library's
// CheckCertificate called from C++ on the same bank and ids, in the same
// run. Both sides time only the 1,000 checks (PHP with hrtime, inside the
// script: the start of PHP is not counted); runs alternated, BENCH_TOURS
// (10); goal: ratio of the medians <= 1.2.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "banc.h"
#include "testsupport.h"
#include "zqclCertificateBank.h"

using namespace zqcl;

namespace {

constexpr int kCertificats = 1000;

X509* certificat(const std::string& cn, long serie, X509* emetteur, EVP_PKEY* cle, EVP_PKEY* cle_emetteur, bool ca) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serie);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
  X509_NAME* nm = X509_NAME_new();
  X509_NAME_add_entry_by_txt(nm, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_subject_name(x, nm);
  X509_NAME_free(nm);
  X509_set_issuer_name(x, X509_get_subject_name(emetteur ? emetteur : x));
  X509_set_pubkey(x, cle);
  if (ca) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, emetteur ? emetteur : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x, cle_emetteur, EVP_sha256());
  return x;
}

std::string stocke(zqclCertificateBank& b, X509* x) {
  zqclCertificate c;
  c.set_X509(x);
  return b.StoreCertificate(&c, false).ToCharPtr();
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  hubtest::TempDir dir("bench-php");
  const std::string rep = dir.str() + "/banque";
  hubtest::run("mkdir -p '" + rep + "'");
  zqclContext().set_CertificateBankPath(rep.c_str());
  EVP_PKEY* cle_racine = EVP_EC_gen("P-256");
  EVP_PKEY* cle_inter = EVP_EC_gen("P-256");
  EVP_PKEY* cle = EVP_EC_gen("P-256");
  X509* racine = certificat("Racine banc", 1, nullptr, cle_racine, cle_racine, true);
  X509* inter = certificat("Intermediaire banc", 2, racine, cle_inter, cle_racine, true);
  std::vector<std::string> ids;
  {
    zqclCertificateBank b;
    stocke(b, X509_dup(racine));
    stocke(b, X509_dup(inter));
    for (int i = 0; i < kCertificats; ++i) {
      ids.push_back(stocke(b, certificat("banc " + std::to_string(i), 1000 + i, inter, cle, cle_inter, false)));
      if (ids.back().empty()) {
        std::printf("store failed: %s\n", b.GetError());
        return 1;
      }
    }
  }
  std::string liste;
  for (const std::string& id : ids) liste += id + "\n";
  hubtest::write_file(dir.path() / "ids.txt", liste);
  hubtest::write_file(dir.path() / "verifie.php",
                      "<?php\n"
                      "php_zqcl_open_certificate_bank('" + rep + "');\n"
                      "$ids = file('" + dir.str() + "/ids.txt', FILE_IGNORE_NEW_LINES);\n"
                      "$t = hrtime(true); $n = 0;\n"
                      "foreach ($ids as $id) if (php_zqcl_check_certificate($id, '') == 0) $n++;\n"
                      "printf(\"%.6f %d\\n\", (hrtime(true) - $t) / 1e9, $n);\n");
  const std::string php = std::string(PHP_CLI) + " -n -d extension=" + PHP_ZQCL_SO + " '" + dir.str() + "/verifie.php'";

  const int tours = banc::tours();
  banc::Serie nous, ref;
  bool valides = true;
  for (int t = 0; t < tours; ++t) {
    int n = 0;
    banc::chrono(ref, [&] {
      zqclCertificateBank b;
      for (const std::string& id : ids) {
        int code = 0;
        if (b.CheckCertificate(id.c_str(), false, &code) == enum_csValid) ++n;
      }
    });
    valides = valides && n == kCertificats;
    std::string out;
    if (hubtest::run(php, &out) != 0) {
      nous.ok = false;
      std::printf("php failed: %s\n", out.c_str());
      continue;
    }
    double s = 0;
    int ok = 0;
    if (std::sscanf(out.c_str(), "%lf %d", &s, &ok) != 2 || ok != kCertificats) {
      nous.ok = false;
      std::printf("php: %s\n", out.c_str());
    }
    nous.ajoute(s);
  }
  std::printf("%d certificates checked per run, all valid on both sides: %s\n", kCertificats,
              valides && nous.ok ? "yes" : "NO");
  banc::compare("php_zqcl_check_certificate x1000 / CheckCertificate from C++", nous,
                "zqclCertificateBank::CheckCertificate x1000", ref, "<=", 1.2);
  X509_free(racine);
  X509_free(inter);
  EVP_PKEY_free(cle);
  EVP_PKEY_free(cle_inter);
  EVP_PKEY_free(cle_racine);
  return 0;
}
