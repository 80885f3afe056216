#!/usr/bin/env bash
# Builds the benchmarks optimised in their own folder (build-bench) and runs
# every one; results go to bench/results/<name>.json and the console.
# Extra arguments are passed to every benchmark (e.g. --benchmark_filter=...);
# each Google Benchmark case is repeated 10 times (median and spread).
# Every benchmark prints one "RATIO | what | measured | goal | met" line per
# goal (bench/commun/banc.h); the script ends with the table of them all.
# BENCH_PROGRAMMES="e2e repertoires" builds and runs only those programs
# (bench_e2e, bench_repertoires); BENCH_BUILD_DIR names the build folder,
# BENCH_JOBS the parallel build jobs (default: every core).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$here/build-bench}
results=$here/bench/results
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUB_BENCH=ON -DHUB_TESTS=OFF
programmes=()
for p in ${BENCH_PROGRAMMES:-}; do programmes+=("bench_${p#bench_}"); done
if ((${#programmes[@]})); then
  cmake --build "$build" --target "${programmes[@]}" -j "${BENCH_JOBS:-$(nproc)}"
else
  cmake --build "$build" --target benchmarks -j "${BENCH_JOBS:-$(nproc)}"
fi
mkdir -p "$results"
export HUB_SOURCE_DIR=$here HUB_BIN_DIR=$build/bin TZ=Europe/Paris
mkdir -p "$build/bin"
cd "$build/bin"
status=0
table=$(mktemp)
trap 'rm -f "$table"' EXIT
mapfile -t benches < <(find "$build/bench" "$build/bin" -maxdepth 1 -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort)
if ((${#programmes[@]})); then
  choisis=()
  for b in "${benches[@]}"; do
    for p in "${programmes[@]}"; do [[ $(basename "$b") == "$p" ]] && choisis+=("$b"); done
  done
  benches=("${choisis[@]}")
fi
if ((${#benches[@]} == 0)); then
  echo "no benchmark built" >&2
  exit 1
fi
for b in "${benches[@]}"; do
  name=$(basename "$b")
  echo "=== $name"
  # Google Benchmark cases run 10 times and report median, mean and spread
  # (stddev, cv); later arguments override these.
  rc=0
  "$b" --benchmark_repetitions=10 --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" | tee "$results/$name.txt" || rc=$?
  if ((rc != 0)); then
    echo "$name failed" >&2
    status=1
  fi
  if grep -q '^RATIO |' "$results/$name.txt"; then
    grep '^RATIO |' "$results/$name.txt" | sed "s/^RATIO |/${name#bench_} |/" >> "$table"
  else
    echo "${name#bench_} | (no ratio printed) | - | - | $( ((rc == 0)) && echo '-' || echo FAILED)" >> "$table"
  fi
done
echo
echo "=== Ratios against their goals"
awk -F' [|] ' '
  { for (i = 1; i <= 5; ++i) { c[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  $3 != "-" { buts++; if ($5 != "met") manque++ }
  END {
    split("benchmark|measure|ratio|goal|", t, "|")
    for (i = 1; i <= 5; ++i) if (length(t[i]) > w[i]) w[i] = length(t[i])
    printf "%-*s  %-*s  %*s  %-*s  %s\n", w[1], t[1], w[2], t[2], w[3], t[3], w[4], t[4], t[5]
    for (r = 1; r <= NR; ++r)
      printf "%-*s  %-*s  %*s  %-*s  %s\n", w[1], c[r, 1], w[2], c[r, 2], w[3], c[r, 3], w[4], c[r, 4], c[r, 5]
    printf "%d of %d goals met\n", buts - manque, buts
  }' "$table"
exit $status
