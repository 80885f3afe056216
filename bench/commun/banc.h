// What every benchmark shares: series of timed runs (median and spread), the
// number of runs, and the one line per goal that scripts/bench.sh collects
// into its closing table:
//
//   RATIO | <what> | <measured> | <sense> <goal> | met|MISSED
//
// A benchmark prints each series it compares (median, min, max, runs), the
// reference it compares with, then one RATIO line per goal.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace banc {

// Seconds (or any unit) of repeated runs.
struct Serie {
  std::vector<double> v;
  bool ok = true;  // false when a run failed

  void ajoute(double x) { v.push_back(x); }
  size_t n() const { return v.size(); }
  double mediane() const {
    if (v.empty()) return 0;
    auto t = v;
    std::sort(t.begin(), t.end());
    const size_t m = t.size() / 2;
    return t.size() % 2 ? t[m] : (t[m - 1] + t[m]) / 2;
  }
  double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

// Runs of a measure: the environment variable when set (at least 1), else the
// default, which is 10 so that a median and a spread mean something.
inline int tours(const char* variable = nullptr, int defaut = 10) {
  const char* v = variable ? std::getenv(variable) : nullptr;
  if (!v) v = std::getenv("BENCH_TOURS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : defaut;
}

// A whole number from the environment variable when it is one (at least 1),
// else the default.
inline int nombre_env(const char* variable, int defaut) {
  const char* v = std::getenv(variable);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : defaut;
}

inline double secondes_depuis(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Times one call of f; f returns void or bool (false marks the series failed).
template <class F>
double chrono(Serie& s, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  if constexpr (std::is_same_v<std::invoke_result_t<F>, void>) {
    f();
  } else {
    if (!f()) s.ok = false;
  }
  const double d = secondes_depuis(t0);
  s.ajoute(d);
  return d;
}

// n timed runs of f.
template <class F>
Serie mesure(int n, F&& f) {
  Serie s;
  for (int i = 0; i < n; ++i) chrono(s, f);
  return s;
}

// n timed runs of f, which says whether the run did its work; the first run
// that did not stops the program (exit 1): its time would mean nothing.
template <class F>
Serie mesure_ou_arret(int n, F&& f) {
  Serie s;
  for (int i = 0; i < n; ++i) {
    chrono(s, f);
    if (!s.ok) {
      std::fprintf(stderr, "echec\n");
      std::exit(1);
    }
  }
  return s;
}

// "<name>: median 1.234 s [1.200 - 1.300] over 10 runs"
inline void affiche(const std::string& nom, const Serie& s, const char* unite = "s") {
  std::printf("%s: median %.4g %s [%.4g - %.4g] over %zu runs%s\n", nom.c_str(), s.mediane(), unite, s.min(), s.max(),
              s.n(), s.ok ? "" : "  FAILED RUN");
  std::fflush(stdout);
}

// The line bench.sh collects. sense is "<=" or ">="; returns whether the goal
// holds (a failed run never does).
inline bool ratio(const std::string& quoi, double valeur, const char* sens, double but, bool ok = true) {
  const bool tient = ok && (std::strcmp(sens, ">=") == 0 ? valeur >= but : valeur <= but);
  std::printf("RATIO | %s | %.2f | %s %g | %s\n", quoi.c_str(), valeur, sens, but,
              tient ? "met" : (ok ? "MISSED" : "FAILED"));
  std::fflush(stdout);
  return tient;
}

// Prints both series and the ratio of their medians (ours / reference).
inline bool compare(const std::string& quoi, const Serie& nous, const std::string& reference, const Serie& ref,
                    const char* sens, double but) {
  affiche("  " + quoi, nous);
  affiche("  reference (" + reference + ")", ref);
  const double r = ref.mediane() > 0 ? nous.mediane() / ref.mediane() : 0;
  return ratio(quoi, r, sens, but, nous.ok && ref.ok);
}

// Alternates runs of ours and of the reference (so that a load that comes
// and goes weighs on both) and compares them.
template <class F, class G>
bool alterne(const std::string& quoi, int n, F&& nous, const std::string& reference, G&& ref, const char* sens,
             double but) {
  Serie a, b;
  for (int i = 0; i < n; ++i) {
    chrono(b, ref);
    chrono(a, nous);
  }
  return compare(quoi, a, reference, b, sens, but);
}

}  // namespace banc
