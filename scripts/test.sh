#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
build=${BUILD_DIR:-$here/build-asan}
jobs=${JOBS:-$(nproc)}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHUB_SANITIZE=ON -DHUB_TESTS=ON
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# Most test programs spend their time waiting for their servers and
# services: two run per core (three left the ones that time a stop or a
# line's cut, and their private servers, short of the processor). (A test that claims more slots than one,
# ctest's PROCESSORS, waits until that many are free at once, which comes
# only at the end of the run.)
test_jobs=${TEST_JOBS:-$((jobs * 2))}
# ctest starts the longest tests first once it knows their times: a test
# the build has not timed yet (a fresh build, or one that ran a few tests)
# takes its time from a recent run. The build's own times and its list of
# failed tests (after "---", run first) stay.
durees=$here/tests/ctest_durees.txt
couts=Testing/Temporary/CTestCostData.txt
if [ -f "$durees" ]; then
  mkdir -p Testing/Temporary
  touch "$couts"
  awk 'function nom(l) { sub(/ [^ ]+ [^ ]+$/, "", l); return l }
       FILENAME == ARGV[1] {
         if ($0 == "---") echecs = 1
         else if (echecs) echec[++n] = $0
         else { connu[nom($0)] = 1; print }
         next
       }
       !(nom($0) in connu) { print }
       END { print "---"; for (i = 1; i <= n; i++) print echec[i] }' "$couts" "$durees" > "$couts.tmp"
  mv "$couts.tmp" "$couts"
fi
ctest --output-on-failure -j "$test_jobs" --timeout 600 "$@"
