// The TEDECO coder on 100 MB files (BENCH_TEDECO_MO to change it), text-like
// and random: each compaction and expansion runs in a process of its own
// (this program called again with "compacte"/"expanse") so that its wall
// time and peak memory (ru_maxrss) are measured; the references are gzip -1
// and gzip -d on the same file in the same run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "banc.h"
#include "tedeco_codage.h"

namespace {

// ko is the peak resident size in kilobytes, the unit Linux uses for ru_maxrss, and ok means a
// normal exit with status 0.
struct Execution {
  double secondes = 0;
  long ko = 0;
  bool ok = false;
};

// Runs one command and waits for it. args[0] must be a path, as execv does not search PATH. The
// time includes creating the process and loading the program.
Execution lance(const std::vector<std::string>& args) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> v;
    for (const std::string& a : args) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execv(v[0], v.data());
    // _exit ends the child without flushing the output buffers it inherited from the parent, which
    // would print their text twice.
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  // wait4 reports the usage of this child and the descendants it waited for, so an earlier, larger
  // run cannot raise the peak of a later one.
  wait4(pid, &st, 0, &ru);
  return {banc::secondes_depuis(t0), ru.ru_maxrss, WIFEXITED(st) && WEXITSTATUS(st) == 0};
}

Execution shell(const std::string& commande) { return lance({"/bin/sh", "-c", commande}); }

void genere(const std::string& chemin, long mo, bool texte) {
  std::ofstream f(chemin, std::ios::binary);
  std::mt19937 alea(56);
  static const char* mots[] = {"FACTURE", "montant", "0000", "EUR", "LIGNE", "12,50", "client", "article",
                               "quantite", "TOTAL", "date", "2026"};
  std::string bloc;
  // Text blocks stop at the first word past 65,536 bytes, so a text file may slightly exceed mo
  // MiB; a random file is exact.
  for (long ecrit = 0; ecrit < mo * 1024 * 1024;) {
    bloc.clear();
    if (texte) {
      while (bloc.size() < 65536) {
        bloc += mots[alea() % 12];
        // One word in nine, on average, ends a line.
        bloc += alea() % 9 ? ' ' : '\n';
        if (alea() % 5 == 0) bloc += std::to_string(alea() % 100000);
      }
    } else {
      bloc.resize(65536);
      for (char& c : bloc) c = static_cast<char>(alea() & 0xFF);
    }
    f.write(bloc.data(), static_cast<std::streamsize>(bloc.size()));
    ecrit += static_cast<long>(bloc.size());
  }
}

// Gathers the repeated runs of one command: a single failure marks the whole series as failed, and
// ko keeps the highest peak, not a median.
struct Mesure {
  banc::Serie s;
  long ko = 0;
  void ajoute(const Execution& e) {
    s.ajoute(e.secondes);
    s.ok = s.ok && e.ok;
    ko = std::max(ko, e.ko);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Child runs: compacte|expanse base method [size parts]
  if (argc >= 4 && std::string(argv[1]) == "compacte") {
    std::string taille, parties;
    const int r = ted_compacte(argv[2], argv[3], "O", "F", "", int64_t{1} << 40, taille, parties);
    // The parent cannot see this process's strings, so they pass through a file, which it reads
    // and hands to "expanse" as arguments.
    if (r == 0) std::ofstream(std::string(argv[2]) + ".taille") << taille << " " << parties;
    return r == 0 ? 0 : 1;
  }
  if (argc >= 6 && std::string(argv[1]) == "expanse")
    return ted_decompacte(argv[2], argv[3], argv[4], argv[5]) == 0 ? 0 : 1;

  const char* mo_env = std::getenv("BENCH_TEDECO_MO");
  const long mo = mo_env ? std::atol(mo_env) : 100;
  char modele[] = "/tmp/bench_tedeco_XXXXXX";
  if (!mkdtemp(modele)) return 1;
  const std::string rep = modele;
  // The program starts itself again through this, so it must be launched by a path that execv can
  // open.
  const std::string moi = argv[0];
  const int n = banc::tours("BENCH_TEDECO_TOURS", 3);
  std::printf("tedeco: %ld MB files\n", mo);
  for (const bool texte : {true, false}) {
    const std::string genre = texte ? "text" : "random";
    const std::string base = rep + "/f";
    genere(base + ".in", mo, texte);
    Mesure gz, gunz;
    const std::string gzip = "gzip -1 -c " + base + ".in > " + rep + "/ref.gz";
    const std::string gunzip = "gzip -d -c " + rep + "/ref.gz > " + rep + "/ref.out";
    // The gzip reference is measured once per kind of file and serves both methods.
    for (int i = 0; i < n; ++i) {
      gz.ajoute(shell(gzip));
      gunz.ajoute(shell(gunzip));
    }
    for (const char* m : {"T", "Z"}) {
      Mesure c, e;
      for (int i = 0; i < n; ++i) {
        c.ajoute(lance({moi, "compacte", base, m}));
        std::ifstream t(base + ".taille");
        std::string taille, parties;
        t >> taille >> parties;
        e.ajoute(lance({moi, "expanse", base, m, taille, parties}));
      }
      // Compares the output left by the last expansion with the source. A difference marks both
      // series as failed, as it does not tell which side went wrong.
      const bool identique = shell("cmp -s " + base + ".in " + base + ".out").ok;
      c.s.ok = c.s.ok && identique;
      e.s.ok = e.s.ok && identique;
      const std::string quoi = std::string("\"") + m + "\" " + genre;
      banc::compare(quoi + " compaction / gzip -1", c.s, "gzip -1", gz.s, "<=", 1.5);
      banc::compare(quoi + " expansion / gzip -d", e.s, "gzip -d", gunz.s, "<=", 1.5);
      std::printf("  peak memory: compaction %.1f MB, expansion %.1f MB, gzip -1 %.1f MB, gzip -d %.1f MB\n",
                  c.ko / 1024.0, e.ko / 1024.0, gz.ko / 1024.0, gunz.ko / 1024.0);
      banc::ratio(quoi + " compaction peak memory (MB)", c.ko / 1024.0, "<=", 16, c.s.ok);
      banc::ratio(quoi + " expansion peak memory (MB)", e.ko / 1024.0, "<=", 16, e.s.ok);
      // Clears the output so that the next method cannot be compared with the result of this one.
      // The .in file stays, as both methods use it.
      shell("rm -f " + base + ".s* " + base + ".out");
    }
  }
  shell("rm -rf " + rep);
  return 0;
}
