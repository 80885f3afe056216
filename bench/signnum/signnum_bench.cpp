// Sign and verify one large XML file (10 MB unless BENCH_SIGNNUM_TAILLE_MO
// says otherwise) as an enveloping XML signature, with the engine's XML
// signature layer and with the xmlsec1 command, on the same document in the
// same run. Each run is a child process, so that its wall time and peak
// memory (ru_maxrss) are measured the same way for both; medians of
// BENCH_SIGNNUM_TOURS runs (5) with their spread.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "banc.h"
#include "testsupport.h"
#include "xmldsig.h"

namespace {

// Builds one set of inputs in a scratch folder (key, certificate, document, xmlsec1 template),
// then loops over four steps: engine sign, xmlsec1 sign, engine verify, xmlsec1 verify. Each step
// runs in a forked child and comes back as one measurement, which is added to the series for that
// step. Verification reads the file its own side signed earlier in the same turn, so the order
// inside the loop matters. The parent shares its paths with the children through memory copied by
// fork, while results return only as an exit status and resource usage.
std::string R;  // work folder

struct Mesure {
  double secondes;
  long ko;
  bool ok;
};

// The clock starts before fork, so process creation is part of the time on both sides.
Mesure dans_un_fils(const std::function<bool()>& travail) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t p = fork();
  // _exit ends the child here: it must not return into the parent's loop, nor flush stdio buffers
  // or run exit handlers inherited from the parent.
  if (p == 0) _exit(travail() ? 0 : 1);
  int st = 0;
  struct rusage ru {};
  // wait4 gives the usage of this child along with the descendants it has waited for, so xmlsec1,
  // started through a shell, is included in the peak.
  wait4(p, &st, 0, &ru);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {s, ru.ru_maxrss, WIFEXITED(st) && WEXITSTATUS(st) == 0};
}

Mesure commande(const std::string& c) {
  return dans_un_fils([c] { return std::system((c + " >/dev/null 2>&1").c_str()) == 0; });
}

struct Serie {
  std::vector<double> s;
  std::vector<long> ko;
  bool ok = true;
  void ajoute(Mesure m) {
    s.push_back(m.secondes);
    ko.push_back(m.ko);
    // One failed run marks the whole series as failed, and later successes do not clear it.
    ok = ok && m.ok;
  }
  double mediane() const {
    // Sorts a copy, so the series keeps its run order. Five runs give index 2, the third value;
    // four also give index 2, the upper of the two middle ones. At least one run is needed.
    auto v = s;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double ecart() const { return *std::max_element(s.begin(), s.end()) - *std::min_element(s.begin(), s.end()); }
  long memoire() const { return *std::max_element(ko.begin(), ko.end()); }
};

// The document: invoice lines up to the size asked.
std::string document(long octets) {
  std::string d = "<Factures>";
  char ligne[160];
  // Stops once the size is reached, so the text exceeds the request by at most one line plus the
  // closing tag. For i = 97 the line holds REF-00000097, quantity 0 and amount 1261,97.
  for (long i = 0; static_cast<long>(d.size()) < octets; ++i) {
    std::snprintf(ligne, sizeof ligne,
                  "<Ligne n=\"%ld\"><Article>REF-%08ld</Article><Quantite>%ld</Quantite>"
                  "<Montant>%ld,%02ld</Montant></Ligne>\n",
                  i, i, i % 97, i * 13 % 10000, i % 100);
    d += ligne;
  }
  return d + "</Factures>\n";
}

bool copie(const std::string& de, const std::string& vers) {
  std::ifstream in(de, std::ios::binary);
  std::ofstream out(vers, std::ios::binary);
  // Inserting a stream buffer that yields no character sets the fail bit, so a missing or empty
  // source returns false.
  out << in.rdbuf();
  return static_cast<bool>(out);
}

}  // namespace

int main() {
  const char* t = std::getenv("BENCH_SIGNNUM_TAILLE_MO");
  const long mo = t ? std::atol(t) : 10;
  const char* n = std::getenv("BENCH_SIGNNUM_TOURS");
  const int tours = n ? std::atoi(n) : 5;
  hubtest::TempDir dir("bench-signnum");
  R = dir.path().string();
  const std::string o = "cd '" + R + "' && ";
  if (std::system((o + "openssl req -x509 -newkey rsa:2048 -nodes -keyout cle.pem -out crt.pem -days 2 "
                       "-subj /CN=bench >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "openssl req failed\n");
    return 1;
  }
  const std::string doc = document(mo * 1024 * 1024);
  hubtest::write_file(R + "/doc.xml", doc);
  // The same enveloping shape for xmlsec1: the document in the Object.
  hubtest::write_file(
      R + "/modele.xml",
      "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
      "<CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
      "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
      "<Reference URI=\"#Object1\"><DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
      "<DigestValue/></Reference></SignedInfo><SignatureValue/><KeyInfo><KeyValue/></KeyInfo>"
      "<Object Id=\"Object1\">" + doc + "</Object></Signature>\n");
  // Without a DTD, xmlsec1 has to be told that Id on Object is an identifier, or the reference
  // "#Object1" would not resolve.
  const std::string id = " --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object ";
  const std::string cle = R + "/cle.pem", crt = R + "/crt.pem";

  Serie lib_signe, cmd_signe, lib_verif, cmd_verif;
  for (int i = 0; i < tours; ++i) {
    lib_signe.ajoute(dans_un_fils([&] {
      // A fresh copy gives each signing run the same unsigned input; its cost is counted in the
      // engine's time.
      if (!copie(R + "/doc.xml", R + "/lib.xml")) return false;
      std::string err;
      return signe_xml(0, "", crt, cle, "", R + "/lib.xml", "", "", "", err) == 0;
    }));
    cmd_signe.ajoute(commande(o + "xmlsec1 --sign" + id + "--privkey-pem cle.pem,crt.pem --output cmd.xml modele.xml"));
    lib_verif.ajoute(dans_un_fils([&] {
      std::string err;
      return signe_xml(1, "", crt, "", "", R + "/lib.xml", "", "", "", err) == 0;
    }));
    cmd_verif.ajoute(commande(o + "xmlsec1 --verify" + id + "--pubkey-cert-pem crt.pem cmd.xml"));
  }
  std::printf("\n%ld MB XML document, enveloping signature, %d runs each, median (spread):\n", mo, tours);
  struct Ligne {
    const char* nom;
    const Serie& lib;
    const Serie& cmd;
  } lignes[] = {{"sign", lib_signe, cmd_signe}, {"verify", lib_verif, cmd_verif}};
  int rc = 0;
  for (const Ligne& l : lignes) {
    const double ratio = l.lib.mediane() / l.cmd.mediane();
    const double mem = static_cast<double>(l.lib.memoire()) / static_cast<double>(l.cmd.memoire());
    std::printf("  %-6s engine %.3f s (%.3f), xmlsec1 %.3f s (%.3f): ratio %.2f (goal <= 1.5); "
                "peak memory engine %.0f MB, xmlsec1 %.0f MB: ratio %.2f (goal <= 1.5)%s\n",
                l.nom, l.lib.mediane(), l.lib.ecart(), l.cmd.mediane(), l.cmd.ecart(), ratio,
                l.lib.memoire() / 1024.0, l.cmd.memoire() / 1024.0, mem,
                l.lib.ok && l.cmd.ok ? "" : "  [A RUN FAILED]");
    // Only a failed run changes the exit code here; a ratio above 1.5 is passed to banc::ratio
    // without touching rc.
    if (!l.lib.ok || !l.cmd.ok) rc = 1;
    banc::ratio(std::string("XML ") + l.nom + " / xmlsec1", ratio, "<=", 1.5, l.lib.ok && l.cmd.ok);
    banc::ratio(std::string("XML ") + l.nom + ": peak memory / xmlsec1's", mem, "<=", 1.5, l.lib.ok && l.cmd.ok);
  }
  return rc;
}
