// Decoding a corpus of a peer's CPA, AARE, RLRE and ABRT (in its ARU), made
// by the pyasn1 types of the tests, with our BER template decoder as the
// presentation entity reads them (CPA result items one at a time, the AARE
// from the CPA's user data), against pyasn1 decoding the same corpus in the
// same run. Medians and spreads of BENCH_BER_TOURS runs (10); goal: our
// speed >= 20 times pyasn1's (reference time / our time, per pass).
#include <cstdio>
#include <string>
#include <vector>

#include "banc.h"
#include "codec_ber.h"
#include "presentation.h"
#include "testsupport.h"

namespace {

constexpr int PASSES_NOUS = 20000;
constexpr int PASSES_PYASN1 = 400;

std::string octets(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

struct Pdu {
  std::string genre;
  Chaine octets;
};

bool decode(const std::vector<Pdu>& corpus) {
  bool bon = true;
  for (const Pdu& p : corpus) {
    EnregistrementBer r;
    if (p.genre == "cpa") {
      DecodeurBer d(G_CPA, r, p.octets);
      int n;
      while ((n = d.suite()) > 0) {
      }
      EnregistrementBer aare;
      bon = bon && n == 0 && ber_decode(G_AARE, aare, r[12].octets) == 0;
    } else if (p.genre == "aare") {
      bon = bon && ber_decode(G_AARE, r, p.octets) == 0;
    } else if (p.genre == "rlre") {
      uint8_t g;
      int raison;
      bool avec;
      Chaine info;
      bon = bon && presentation_lit_liberation(p.octets, g, raison, avec, info) == 0;
    } else {
      bon = bon && ber_decode(G_ARU, r, p.octets) == 0;
    }
  }
  return bon;
}

}  // namespace

int main() {
  std::string sortie;
  if (hubtest::run("/usr/bin/python3 " ASN1_OSI " corpus", &sortie) != 0) {
    std::printf("pyasn1 corpus: %s\n", sortie.c_str());
    return 1;
  }
  std::vector<Pdu> corpus;
  size_t debut = 0;
  for (size_t fin; (fin = sortie.find('\n', debut)) != std::string::npos; debut = fin + 1) {
    const std::string ligne = sortie.substr(debut, fin - debut);
    const size_t blanc = ligne.find(' ');
    corpus.push_back({ligne.substr(0, blanc), Chaine::de(octets(ligne.substr(blanc + 1)))});
  }
  const int n = banc::tours("BENCH_BER_TOURS");
  banc::Serie nous, ref;
  for (int i = 0; i < n; ++i) {
    std::string t;
    if (hubtest::run("/usr/bin/python3 " ASN1_OSI " banc " + std::to_string(PASSES_PYASN1), &t) != 0) ref.ok = false;
    ref.ajoute(std::atof(t.c_str()) / PASSES_PYASN1);
    const double s = banc::chrono(nous, [&] {
      bool bon = true;
      for (int k = 0; k < PASSES_NOUS; ++k) bon = decode(corpus) && bon;
      return bon;
    });
    nous.v.back() = s / PASSES_NOUS;
  }
  banc::affiche("  our decoder, one pass over the corpus", nous);
  banc::affiche("  reference (pyasn1, same corpus)", ref);
  const double r = nous.mediane() > 0 ? ref.mediane() / nous.mediane() : 0;
  return banc::ratio("BER decoding of CPA, AARE, RLRE, ABRT: pyasn1 time / ours", r, ">=", 20, nous.ok && ref.ok)
             ? 0
             : 1;
}
