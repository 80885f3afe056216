// The translation engine on large files (written under BENCH_TRAD_REP or
// /tmp), each measure alternated with its reference, BENCH_TRAD_TOURS runs
// (default 10), median and spread:
//  - the file reader on a delimited file of customer records
//    (BENCH_TRAD_DELIM_MO, default 100 MB) into its tree and value files,
//    against `awk -F';'` (in the C locale, its fastest) splitting the same
//    fields and writing them to a file (goal: ratio <= 1), and the bytes the
//    reader writes against the input (goal <= 1.2);
//  - for information, the reader and the rule interpreter on a flat invoice
//    of fixed-width lines (BENCH_TRAD_TAILLE_MO, default 20 MB): MB/s of
//    wall and CPU time, with `cat` of the same file.
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "assembleur.h"
#include "banc.h"
#include "lec.h"
#include "traduc.h"

namespace {

std::string lit(const std::string& chemin) {
  std::ifstream in(chemin, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long taille(const std::string& chemin) {
  std::ifstream in(chemin, std::ios::binary | std::ios::ate);
  return static_cast<long>(in.tellg());
}

long env(const char* nom, long defaut) {
  const char* v = getenv(nom);
  return v && atol(v) > 0 ? atol(v) : defaut;
}

double cpu_secondes() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

bool shell(const std::string& c) { return system(c.c_str()) == 0; }

}  // namespace

int main() {
  const long mo_delim = env("BENCH_TRAD_DELIM_MO", 100);
  const long mo = env("BENCH_TRAD_TAILLE_MO", 20);
  const int tours = banc::tours("BENCH_TRAD_TOURS");
  const std::string rep = std::string(getenv("BENCH_TRAD_REP") ? getenv("BENCH_TRAD_REP") : "/tmp") + "/bench_trad_" +
                          std::to_string(getpid());
  if (!shell("mkdir -p '" + rep + "'")) return 1;
  const std::string fx = TRAD_FIXTURES;
  const std::string sto = rep + "/facture.sto", tro = rep + "/facture.tro", dat = rep + "/facture.dat",
                    lec = rep + "/facture.lec", don = rep + "/facture.don", edi = rep + "/facture.edi",
                    csto = rep + "/clients.sto", csv = rep + "/clients.csv", clec = rep + "/clients.lec",
                    cdon = rep + "/clients.don", awk_sortie = rep + "/clients.awk";
  std::string erreur;
  if (!trad_asm::assemble_fichier(true, fx + "/facture.sto.txt", sto, erreur) ||
      !trad_asm::assemble_fichier(false, fx + "/facture.tro.txt", tro, erreur) ||
      !trad_asm::assemble_fichier(true, fx + "/clients.sto.txt", csto, erreur)) {
    std::fprintf(stderr, "%s\n", erreur.c_str());
    return 1;
  }
  int rc = 0;

  // Delimited customer records, with a release character now and then.
  long enregistrements = 0, octets_valeurs = 0;
  {
    std::ofstream out(csv, std::ios::binary | std::ios::trunc);
    static const char* noms[] = {"Martin Dupont", "Societe Generale des Eaux", "O\\;Neil", "Durand et Fils SARL",
                                 "Le Bon Coin", "Transports Petit"};
    static const char* villes[] = {"Lyon", "Paris", "", "Saint-Etienne", "Bordeaux"};
    std::string ligne;
    long n = 0;
    for (long fait = 0; fait < mo_delim * 1000000; fait += static_cast<long>(ligne.size()), ++n) {
      ligne = "CLI;" + std::to_string(n % 99999999) + ";" + noms[n % 6] + ";" + villes[n % 5] + ";" +
              std::to_string(n % 100000) + "." + std::to_string(n % 100) + "\n";
      out << ligne;
      // Five kept values: the line without its four separators, its end
      // and the release characters.
      octets_valeurs += static_cast<long>(ligne.size()) - 5 - (n % 6 == 2 ? 1 : 0);
    }
    enregistrements = n;
  }
  const double csv_mo = taille(csv) / 1e6;
  shell("cat '" + csv + "' > /dev/null");
  std::printf("delimited customer records %.1f MB\n", csv_mo);
  banc::alterne(
      "reader of a delimited file / awk -F';' writing the fields", tours,
      [&] {
        lec_reinitialise();
        int64_t consomme = 0;
        rc |= lec_fichier(csv.c_str(), 0, csto.c_str(), clec.c_str(), cdon.c_str(), nullptr, &consomme, nullptr);
        return rc == 0;
      },
      "LC_ALL=C awk -F';' '{print $1,$2,$3,$4,$5}' > file",
      [&] { return shell("LC_ALL=C awk -F';' '{print $1,$2,$3,$4,$5}' '" + csv + "' > '" + awk_sortie + "'"); }, "<=", 1.0);
  std::printf("  tree %.1f MB, values %.1f MB, awk output %.1f MB\n", taille(clec) / 1e6, taille(cdon) / 1e6,
              taille(awk_sortie) / 1e6);
  // What the tree and value file formats take for this input whatever the
  // reader: a segment record of 19 bytes and an entry of 6 bytes per kept
  // element (five a line, then the end-of-file segment with its empty
  // element), and the values without separators.
  const double plancher = (enregistrements * (19.0 + 5 * 6) + 19 + 6 + octets_valeurs) / 1e6;
  std::printf("  the two formats need %.1f MB for this input (%.2f of it); the reader wrote %.2f of that\n", plancher,
              plancher / csv_mo, (taille(clec) + taille(cdon)) / 1e6 / plancher);
  banc::ratio("reader bytes written / delimited input", (taille(clec) + taille(cdon)) / 1e6 / csv_mo, "<=", 1.2,
              rc == 0);
  shell("rm -f '" + csv + "' '" + clec + "' '" + cdon + "' '" + awk_sortie + "'");

  // The sample invoice with its lines repeated up to the size asked.
  const std::string modele = lit(fx + "/facture.dat");
  const size_t debut_lignes = modele.find("LIG"), fin_lignes = modele.find("PIE");
  const std::string lignes = modele.substr(debut_lignes, fin_lignes - debut_lignes);
  {
    std::ofstream out(dat, std::ios::binary | std::ios::trunc);
    out << modele.substr(0, debut_lignes);
    for (long n = 0; n < mo * 1000000; n += static_cast<long>(lignes.size())) out << lignes;
    out << modele.substr(fin_lignes);
  }
  const double taille_mo = taille(dat) / 1e6;
  shell("cat '" + dat + "' > /dev/null");
  banc::Serie cat, lecture, cpu_lecture, traduction, cpu_traduction;
  for (int i = 0; i < tours; ++i) {
    banc::chrono(cat, [&] { return shell("cat '" + dat + "' > /dev/null"); });
    double c0 = cpu_secondes();
    banc::chrono(lecture, [&] {
      lec_reinitialise();
      int64_t consomme = 0;
      return (rc |= lec_fichier(dat.c_str(), 0, sto.c_str(), lec.c_str(), don.c_str(), nullptr, &consomme, nullptr)) == 0;
    });
    cpu_lecture.ajoute(cpu_secondes() - c0);
    c0 = cpu_secondes();
    banc::chrono(traduction, [&] {
      std::string rapport;
      return (rc |= traduit_sans_table(tro.c_str(), lec.c_str(), don.c_str(), edi.c_str(), &rapport)) == 0;
    });
    cpu_traduction.ajoute(cpu_secondes() - c0);
  }
  std::printf("flat invoice %.1f MB, tree %.1f MB, values %.1f MB, EDIFACT %.1f MB\n", taille_mo, taille(lec) / 1e6,
              taille(don) / 1e6, taille(edi) / 1e6);
  banc::affiche("  cat (I/O floor)", cat);
  banc::affiche("  reader, wall", lecture);
  banc::affiche("  reader, CPU", cpu_lecture);
  banc::affiche("  interpreter, wall", traduction);
  banc::affiche("  interpreter, CPU", cpu_traduction);
  std::printf("  reader %.1f MB/s, %.1f MB/s per core of CPU time; interpreter %.1f MB/s, %.1f per core\n",
              taille_mo / lecture.mediane(), taille_mo / cpu_lecture.mediane(), taille_mo / traduction.mediane(),
              taille_mo / cpu_traduction.mediane());
  shell("rm -rf '" + rep + "'");
  if (rc != 0) std::fprintf(stderr, "translation failed: %d\n", rc);
  return rc == 0 ? 0 : 1;
}
