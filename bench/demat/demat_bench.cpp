// Invoice dematerialisation, BENCH_DEMAT_REPETITIONS runs (default 10),
// median and spread, each goal ending as a RATIO line:
//  - an interchange of BENCH_DEMAT_FACTURES invoices (default 1,000) split
//    into one file per invoice and regrouped, against the reference: the
//    same file work done plainly in the same run (the interchange read, the
//    segments of each message from UNH to UNT written to a file of its own,
//    then every file read back and written after the others into one output
//    file, with the interchange's header and trailer segments); runs
//    alternated. Goal: at most 2 times the reference (the activity also
//    reads and checks every element of the service segments and each
//    invoice's parties and references);
//  - the seal of the recapitulative list: the MD5 that each run computes
//    over "demat.xml", for lists of 1,000, 10,000 and 100,000 invoices. It
//    is computed once per run (never once per invoice), so its cost grows
//    with the archive, not with the invoices of the run: the seal of the
//    largest list against `md5sum` of the same file (goal <= 1.2).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "banc.h"
#include "demat.h"
#include "demat_factures.h"
#include "edifact.h"
#include "empreinte.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// The reference of the split and regroup: the segments of each message
// (UNH to UNT) written to a file of their own, then every file read back and
// written after the others, between the interchange's header and trailer
// segments, into one output file. Returns the number of messages.
int eclate_regroupe_simple(const fs::path& in, const fs::path& rep) {
  std::ifstream f(in, std::ios::binary);
  const std::string texte((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string avant, apres;
  std::vector<fs::path> fichiers;
  std::ofstream message;
  std::size_t debut = 0;
  while (debut < texte.size()) {
    std::size_t fin = texte.find('\'', debut);
    fin = fin == std::string::npos ? texte.size() : fin + 1;
    const std::string_view seg(texte.data() + debut, fin - debut);
    if (seg.substr(0, 3) == "UNH") {
      fichiers.push_back(rep / ("simple-" + std::to_string(fichiers.size() + 1) + ".edi"));
      message.open(fichiers.back(), std::ios::binary | std::ios::trunc);
    }
    if (message.is_open()) {
      message.write(seg.data(), static_cast<std::streamsize>(seg.size()));
      if (seg.substr(0, 3) == "UNT") message.close();
    } else {
      (fichiers.empty() ? avant : apres).append(seg);
    }
    debut = fin;
  }
  std::ofstream sortie(rep / "simple.out", std::ios::binary | std::ios::trunc);
  sortie << avant;
  for (const fs::path& p : fichiers) sortie << std::ifstream(p, std::ios::binary).rdbuf();
  sortie << apres;
  return static_cast<int>(fichiers.size());
}

int64_t env_nombre(const char* nom, int64_t defaut) {
  const char* v = std::getenv(nom);
  return v && *v ? std::atoll(v) : defaut;
}

}  // namespace

int main() {
  const int nb = static_cast<int>(env_nombre("BENCH_DEMAT_FACTURES", 1000));
  const int rep = banc::tours("BENCH_DEMAT_REPETITIONS");
  hubtest::TempDir dir;
  fs::current_path(dir.path());
  const fs::path in = dir.path() / "demat-1.in";
  {
    std::ofstream f(in, std::ios::binary);
    f << "UNB+UNOC:3+ID100+ID101+261214:1600+REF42'UNG+INVOIC+ID100+ID101+261214:1600+G1+UN+D:96A'";
    for (int i = 1; i <= nb; ++i) {
      f << "UNH+" << i << "+INVOIC:D:96A:UN'BGM+380+F" << i << "+9'NAD+BY+ID111'NAD+SE+ID120'";
      for (int l = 1; l <= 10; ++l) f << "LIN+" << l << "++4000862141404:EN'QTY+47:" << l << "'MOA+203:12.50'";
      f << "UNT+35+" << i << "'";
    }
    f << "UNE+" << nb << "+G1'UNZ+1+REF42'";
  }
  const fs::path simple = dir.path() / "simple";
  fs::create_directory(simple);
  int messages_simples = 0;
  banc::Serie reference, demat;
  for (int i = 0; i < rep; ++i) {
    banc::chrono(reference, [&] { messages_simples = eclate_regroupe_simple(in, simple); });
    banc::chrono(demat, [&] {
      EtatDemat e;
      e.num_proc = 1;
      e.fic_entree = in.string();
      int code = 0, erreur = 0;
      std::string message;
      demat_degroupe_edifact(e, &code, message);
      if (code != 0 || e.nb_factures != nb) {
        std::fprintf(stderr, "eclatement: %d %s\n", code, message.c_str());
        return false;
      }
      for (int n = 1; n <= e.nb_factures; ++n) {
        FactureDemat f;
        f.fic_facture = demat_fichier_facture(1, n);
        e.factures.push_back(f);
      }
      e.fic_sortie = e.fic_entree + ".out";
      demat_regroupe_edifact(e, erreur, message);
      if (erreur != 0) std::fprintf(stderr, "regroupement: %d %s\n", erreur, message.c_str());
      return erreur == 0;
    });
  }
  if (messages_simples != nb) std::fprintf(stderr, "reference: %d messages\n", messages_simples);
  std::printf("%d invoices split and regrouped: %.0f invoices/s\n", nb, nb / demat.mediane());
  banc::compare("DEMAT split + regroup of " + std::to_string(nb) + " invoices / plain split and regroup", demat,
                "plain split and regroup", reference, "<=", 2);

  // A <FACTURE> element is about 1.3 KB.
  const std::string element = "<FACTURE>\r\n" + std::string(1300, 'x') + "\r\n</FACTURE>\r\n";
  double base = 0;
  for (int taille : {1000, 10000, 100000}) {
    const fs::path liste = dir.path() / "demat.xml";
    {
      std::ofstream f(liste, std::ios::binary | std::ios::trunc);
      for (int i = 0; i < taille; ++i) f << element;
      f << "</LISTERECAP>";
    }
    banc::Serie sceau, md5sum;
    for (int i = 0; i < rep; ++i) {
      if (taille == 100000)
        banc::chrono(md5sum, [&] { return hubtest::run("md5sum '" + liste.string() + "' > /dev/null") == 0; });
      banc::chrono(sceau, [&] {
        std::string md5;
        return empreinte_chemin(liste.string(), md5) == 0;
      });
    }
    if (base == 0) base = sceau.mediane();
    std::printf("seal of a list of %d invoices: median %.4f s [%.4f - %.4f], against 1,000: %.1f\n", taille,
                sceau.mediane(), sceau.min(), sceau.max(), sceau.mediane() / base);
    if (taille == 100000)
      banc::compare("seal of the list of 100,000 invoices / md5sum", sceau, "md5sum", md5sum, "<=", 1.2);
  }
  return 0;
}
