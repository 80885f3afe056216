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
# services: three run per core. (A test that claims more slots than one,
# ctest's PROCESSORS, waits until that many are free at once, which comes
# only at the end of the run.)
test_jobs=${TEST_JOBS:-$((jobs * 3))}
# ctest starts the longest tests first once it knows their times; a fresh
# build takes those of a recent run.
if [ ! -s Testing/Temporary/CTestCostData.txt ]; then
  mkdir -p Testing/Temporary
  cp "$here/tests/ctest_durees.txt" Testing/Temporary/CTestCostData.txt
fi
ctest --output-on-failure -j "$test_jobs" --timeout 600 "$@"
