// Sign, verify, envelop and open one large file (100 MB unless
// BENCH_CRYPTO_TAILLE_MO says otherwise) with the library and with
// openssl cms on the same file in the same run. Each run is a child
// process, so that its wall time and peak memory (ru_maxrss) are measured
// the same way for both; medians of BENCH_CRYPTO_TOURS runs (5) with their
// spread. Then a certificate bank grown to BENCH_BANQUE_N certificates
// (5000): time per store by slices against the index size, issuer search
// and chain of one certificate.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "banc.h"
#include "testsupport.h"
#include "zqclCertificateBank.h"

using namespace zqcl;

namespace {

std::string R;  // work folder

// The output goes straight to its file, as openssl writes it.
void vers_fichier(zqclDataBinder& out, std::string const& nom) {
  out.set_BIO(BIO_new_file((R + "/" + nom).c_str(), "wb"));
  out.set_BioType(enum_btFile);
}

struct Mesure {
  double secondes;
  long ko;  // peak resident memory
  bool ok;
};

Mesure dans_un_fils(std::function<bool()> travail) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t p = fork();
  if (p == 0) _exit(travail() ? 0 : 1);
  int st = 0;
  struct rusage ru {};
  wait4(p, &st, 0, &ru);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {s, ru.ru_maxrss, WIFEXITED(st) && WEXITSTATUS(st) == 0};
}

Mesure commande(std::string const& c) {
  return dans_un_fils([c] { return std::system((c + " >/dev/null 2>&1").c_str()) == 0; });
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
  double mediane() {
    auto v = s;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double ecart() { return *std::max_element(s.begin(), s.end()) - *std::min_element(s.begin(), s.end()); }
  long memoire() { return *std::max_element(ko.begin(), ko.end()); }
};

bool signe() {
  zqclDataBinder in, out;
  zqclKey k;
  zqclCertificate c;
  if (!in.Load((R + "/data.bin").c_str()) || !k.Load((R + "/signe.key").c_str(), enum_dsPem, enum_ktPrivate) ||
      !c.Load((R + "/signe.pem").c_str()))
    return false;
  out.set_DataStructure(enum_dsAsn1);
  vers_fichier(out, "lib.sig");
  zqclCrypto cr;
  return cr.Sign(&in, &out, &k, &c, true);
}

bool verifie() {
  zqclDataBinder in, out;
  zqclCertificate c;
  if (!in.Load((R + "/o.sig").c_str()) || !c.Load((R + "/signe.pem").c_str())) return false;
  vers_fichier(out, "lib.verifie");
  zqclCrypto cr;
  return cr.SignVerifyPKCS7(&in, &c, PKCS7_NOVERIFY | PKCS7_NOINTERN, out);
}

bool enveloppe() {
  zqclDataBinder in, out;
  zqclCertificate c;
  if (!in.Load((R + "/data.bin").c_str()) || !c.Load((R + "/signe.pem").c_str())) return false;
  out.set_DataStructure(enum_dsAsn1);
  vers_fichier(out, "lib.env");
  zqclCrypto cr;
  return cr.Encrypt(&in, &out, &c, enum_caDES_EDE3, enum_cmCBC);
}

bool ouvre() {
  zqclDataBinder in, out;
  zqclCertificate c;
  zqclKey k;
  if (!in.Load((R + "/o.env").c_str()) || !c.Load((R + "/signe.pem").c_str()) ||
      !k.Load((R + "/signe.key").c_str(), enum_dsPem, enum_ktPrivate))
    return false;
  vers_fichier(out, "lib.clair");
  zqclCrypto cr;
  return cr.Decrypt(&in, &out, &c, &k);
}

void operations(int tours, long mo) {
  std::string o = "cd '" + R + "' && openssl cms ";
  struct Op {
    char const* nom;
    std::function<bool()> lib;
    std::string ossl;
  } ops[] = {
      {"sign", signe, o + "-sign -binary -nodetach -outform DER -signer signe.pem -inkey signe.key -in data.bin -out o.sig"},
      {"verify", verifie, o + "-verify -noverify -binary -inform DER -in o.sig -out o.verifie"},
      {"envelop", enveloppe, o + "-encrypt -binary -des3 -outform DER -in data.bin -out o.env signe.pem"},
      {"open", ouvre, o + "-decrypt -binary -inform DER -recip signe.pem -inkey signe.key -in o.env -out o.clair"},
  };
  std::printf("\n%ld MB file, %d runs each, median (spread):\n", mo, tours);
  for (auto& op : ops) {
    Serie l, s;
    for (int i = 0; i < tours; ++i) {
      // openssl first: verify and open read the files it made, so that
      // both sides work on the same file.
      s.ajoute(commande(op.ossl));
      l.ajoute(dans_un_fils(op.lib));
    }
    double ratio = l.mediane() / s.mediane();
    double mem = static_cast<double>(l.memoire()) / 1024.0 / static_cast<double>(mo);
    std::printf("%-8s library %.3f s (%.3f)  openssl cms %.3f s (%.3f)  ratio %.2f (goal <= 1.1)  "
                "library peak %.0f MB = %.2fx file (goal <= 3), openssl %.0f MB%s\n",
                op.nom, l.mediane(), l.ecart(), s.mediane(), s.ecart(), ratio, l.memoire() / 1024.0, mem,
                s.memoire() / 1024.0, (l.ok && s.ok) ? "" : "  FAILED RUN");
    banc::ratio(std::string(op.nom) + " / openssl cms", ratio, "<=", 1.1, l.ok && s.ok);
    banc::ratio(std::string(op.nom) + ": peak memory / file size", mem, "<=", 3, l.ok);
  }
  // The library's own signature and envelope, read back by openssl.
  std::string v = "cd '" + R + "' && openssl cms -verify -noverify -binary -inform DER -in lib.sig -out v1 && "
                  "openssl cms -decrypt -binary -inform DER -recip signe.pem -inkey signe.key -in lib.env -out v2 && "
                  "cmp -s data.bin v1 && cmp -s data.bin v2";
  std::printf("library output read by openssl: %s\n", std::system((v + " 2>/dev/null").c_str()) == 0 ? "yes" : "NO");
  int same = std::system(("cmp -s '" + R + "/data.bin' '" + R + "/lib.clair' && cmp -s '" + R + "/data.bin' '" + R +
                          "/lib.verifie'")
                             .c_str());
  std::printf("round trip content identical: %s\n", same == 0 ? "yes" : "NO");
}

void banque(int n) {
  std::string rep = R + "/banque";
  std::system(("mkdir -p '" + rep + "'").c_str());
  zqclContext().set_CertificateBankPath(rep.c_str());
  BIO* kb = BIO_new_file((R + "/inter.key").c_str(), "r");
  EVP_PKEY* ca_key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  zqclCertificate inter, root, feuille;
  inter.Load((R + "/inter.pem").c_str());
  root.Load((R + "/root.pem").c_str());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  {
    zqclCertificateBank b;
    b.StoreCertificate(&root, false);
    b.StoreCertificate(&inter, false);
  }
  int tranche = std::max(1, n / 5);
  std::printf("\nbank of %d certificates, per store (slices of %d):\n", n, tranche);
  double debut = 0;
  long taille_debut = 0;
  std::string une;
  for (int t = 0; t < n / tranche; ++t) {
    double total = 0;
    for (int i = 0; i < tranche; ++i) {
      X509* x = X509_new();
      X509_set_version(x, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(x), 1000000 + t * tranche + i);
      X509_gmtime_adj(X509_getm_notBefore(x), 0);
      X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
      X509_NAME* nm = X509_NAME_new();
      std::string cn = "banc " + std::to_string(t * tranche + i);
      X509_NAME_add_entry_by_txt(nm, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(cn.c_str()), -1, -1,
                                 0);
      X509_set_subject_name(x, nm);
      X509_NAME_free(nm);
      X509_set_issuer_name(x, X509_get_subject_name(inter.get_X509()));
      X509_set_pubkey(x, key);
      X509_sign(x, ca_key, EVP_sha256());
      zqclCertificate c;
      c.set_X509(x);
      auto t0 = std::chrono::steady_clock::now();
      zqclCertificateBank b;
      std::string id = b.StoreCertificate(&c, false).ToCharPtr();
      total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (id.empty()) std::printf("store failed: %s\n", b.GetError());
      une = id;
    }
    long taille = static_cast<long>(hubtest::read_file(rep + "/CertificateBankInfos.xml").size());
    double par = total / tranche * 1000;
    if (t == 0) {
      debut = par;
      taille_debut = taille;
    }
    std::printf("  up to %5d: %.2f ms per store, index %ld KB (time x%.2f, index x%.2f since first slice)\n",
                (t + 1) * tranche, par, taille / 1024, par / debut, static_cast<double>(taille) / taille_debut);
  }
  zqclCertificateBank b;
  char out[zqclCertificateBank::kIssuerOut];
  auto t0 = std::chrono::steady_clock::now();
  bool ok = b.GetCertificateIssuer(une.c_str(), out);
  double s1 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  zqclCertificateCollection chaine;
  t0 = std::chrono::steady_clock::now();
  bool ok2 = b.GetCertificateChain(une.c_str(), &chaine);
  double s2 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("  issuer search %.2f ms (%s), chain %.2f ms (%d certificates)\n", s1 * 1000, ok ? "found" : "NOT FOUND",
              s2 * 1000, ok2 ? chaine.Count() : 0);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  long mo = std::getenv("BENCH_CRYPTO_TAILLE_MO") ? std::atol(std::getenv("BENCH_CRYPTO_TAILLE_MO")) : 100;
  int tours = std::getenv("BENCH_CRYPTO_TOURS") ? std::atoi(std::getenv("BENCH_CRYPTO_TOURS")) : 5;
  int n = std::getenv("BENCH_BANQUE_N") ? std::atoi(std::getenv("BENCH_BANQUE_N")) : 5000;
  hubtest::TempDir dir("bench_crypto");
  R = dir.str();
  std::string pki = std::string(HUB_SOURCE_DIR) + "/Projects/zqCryptoLib/tests/pki.sh";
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
  operations(tours, mo);
  banque(n);
  return 0;
}
