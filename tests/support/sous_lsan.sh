#!/usr/bin/env bash
# Runs a test program built with the sanitizers. LeakSanitizer's own tracer
# sometimes crashes at exit ("Tracer caught signal 11", then "LeakSanitizer
# has encountered a fatal error"), a known intermittent fault of the
# sanitizer runtime, not a leak: the program's cases all passed and no leak
# was checked. Such a run is run once more, so that its leaks are still
# checked; any other failure stands as it is.
set -uo pipefail
sortie=$(mktemp)
trap 'rm -f "$sortie"' EXIT
"$@" 2>&1 | tee "$sortie"
rc=${PIPESTATUS[0]}
if [ "$rc" -ne 0 ] && grep -q "LeakSanitizer has encountered a fatal error" "$sortie" &&
   grep -q '^\[  PASSED  \]' "$sortie" && ! grep -q '^\[  FAILED  \]' "$sortie" &&
   ! grep -q "ERROR: LeakSanitizer: detected memory leaks" "$sortie"; then
  echo "-- the sanitizer runtime crashed while checking leaks after every case passed: run again"
  "$@"
  rc=$?
fi
exit "$rc"
