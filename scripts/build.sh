#!/usr/bin/env bash
# Optimised build of every program and library into build/bin.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUB_TESTS=OFF "$@"
cmake --build "$build" -j "$(nproc)"
