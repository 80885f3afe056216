#!/usr/bin/env bash
# Builds the benchmarks optimised in their own folder (build-bench) and runs
# every one; results go to bench/results/<name>.json and the console.
# Extra arguments are passed to every benchmark (e.g. --benchmark_filter=...);
# each Google Benchmark case is repeated 10 times (median and spread).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$here/build-bench}
results=$here/bench/results
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUB_BENCH=ON -DHUB_TESTS=OFF
cmake --build "$build" --target benchmarks -j "$(nproc)"
mkdir -p "$results"
export HUB_SOURCE_DIR=$here HUB_BIN_DIR=$build/bin TZ=Europe/Paris
mkdir -p "$build/bin"
cd "$build/bin"
status=0
mapfile -t benches < <(find "$build/bench" "$build/bin" -maxdepth 1 -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort)
if ((${#benches[@]} == 0)); then
  echo "no benchmark built" >&2
  exit 1
fi
for b in "${benches[@]}"; do
  name=$(basename "$b")
  echo "=== $name"
  # Google Benchmark cases run 10 times and report median, mean and spread
  # (stddev, cv); later arguments override these.
  "$b" --benchmark_repetitions=10 --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" || { echo "$name failed" >&2; status=1; }
done
exit $status
