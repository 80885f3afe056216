// Invoice dematerialisation, median of BENCH_DEMAT_REPETITIONS runs (default
// 5) with the spread:
//  - an interchange of BENCH_DEMAT_FACTURES invoices (default 1,000) split
//    into one file per invoice and regrouped, in invoices per second, against
//    the EDIFACT reader alone reading the same file (the baseline);
//  - the seal of the recapitulative list: the MD5 that each run computes
//    over "demat.xml", for lists of 1,000, 10,000 and 100,000 invoices. It
//    is computed once per run (never once per invoice), so its cost grows
//    with the archive, not with the invoices of the run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "demat.h"
#include "demat_factures.h"
#include "edifact.h"
#include "empreinte.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

struct Mesure {
  double mediane = 0, min = 0, max = 0;
};

Mesure mesure(int n, const std::function<double()>& une) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) t.push_back(une());
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.front(), t.back()};
}

double chrono(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int64_t env_nombre(const char* nom, int64_t defaut) {
  const char* v = std::getenv(nom);
  return v && *v ? std::atoll(v) : defaut;
}

}  // namespace

int main() {
  const int nb = static_cast<int>(env_nombre("BENCH_DEMAT_FACTURES", 1000));
  const int rep = static_cast<int>(env_nombre("BENCH_DEMAT_REPETITIONS", 5));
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
  const Mesure lecteur = mesure(rep, [&] {
    return chrono([&] {
      EDI_ouvre_lecture(in.c_str());
      while (EDI_lit_segment() == 0) {
      }
      EDI_ferme_lecture();
    });
  });
  const Mesure demat = mesure(rep, [&] {
    return chrono([&] {
      EtatDemat e;
      e.num_proc = 1;
      e.fic_entree = in.string();
      int code = 0, erreur = 0;
      std::string message;
      demat_degroupe_edifact(e, &code, message);
      if (code != 0 || e.nb_factures != nb) std::fprintf(stderr, "eclatement: %d %s\n", code, message.c_str());
      for (int n = 1; n <= e.nb_factures; ++n) {
        FactureDemat f;
        f.fic_facture = demat_fichier_facture(1, n);
        e.factures.push_back(f);
      }
      e.fic_sortie = e.fic_entree + ".out";
      demat_regroupe_edifact(e, erreur, message);
      if (erreur != 0) std::fprintf(stderr, "regroupement: %d %s\n", erreur, message.c_str());
    });
  });
  std::printf("%d factures : lecteur seul %.4f s [%.4f, %.4f]; eclatement + regroupement %.4f s [%.4f, %.4f]"
              " = %.0f factures/s; rapport au lecteur %.2f\n",
              nb, lecteur.mediane, lecteur.min, lecteur.max, demat.mediane, demat.min, demat.max,
              nb / demat.mediane, demat.mediane / lecteur.mediane);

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
    const Mesure m = mesure(rep, [&] {
      return chrono([&] {
        std::string md5;
        empreinte_chemin(liste.string(), md5);
      });
    });
    if (base == 0) base = m.mediane;
    std::printf("sceau d'une liste de %d factures : %.4f s [%.4f, %.4f], rapport a 1000 : %.1f\n", taille,
                m.mediane, m.min, m.max, m.mediane / base);
  }
  return 0;
}
