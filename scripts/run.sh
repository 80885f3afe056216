#!/usr/bin/env bash
# Main job: installs what is needed, builds every program into build/bin and
# runs the shelltest service in the console with a demo configuration.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"

bin=${BUILD_DIR:-$here/build}/bin
demo=${DEMO_DIR:-/var/tmp/echangeur-demo}
mkdir -p "$demo/log" "$demo/tmp"

# The configuration sits beside the program and is named after it.
cat > "$bin/shelltest.cnf" <<CNF
[General]
FicLocalisation=localisation-fr.txt
RepLog=$demo/log
RepBin=$bin
RepTmp=$demo/tmp
UrlBase=mysql:demo@localhost:echangeur
CNF

# Texts are Windows-1252 bytes; shown converted for the terminal only.
echo "shelltest: $("$bin/shelltest" -v | iconv -f CP1252 -t UTF-8 2>/dev/null || true)"
echo "Configuration: $bin/shelltest.cnf"
echo "Error log:     $demo/log/shelltest.err"
echo "Hook marks:    $demo/tmp/shelltest.etat"
echo "Running in the console; press Ctrl+C to stop it."

rm -f "$demo/tmp/shelltest.etat"
# Ctrl+C reaches shelltest, which stops cleanly; the script then reports.
trap ':' INT
status=0
"$bin/shelltest" -c || status=$?
trap - INT
echo "shelltest ended with status $status."
if [ -f "$demo/tmp/shelltest.etat" ]; then
  echo "Hooks run: $(tr '\n' ' ' < "$demo/tmp/shelltest.etat")"
fi
