#!/bin/sh
# Builds the scanner benchmark in a release tree (no sanitizers) and runs it.
# usage: testing/scan-bench/run.sh [BUILD_DIR] [-- scan_bench args…]
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build-bench}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_SANITIZE=OFF \
  -DNORVANE_BUILD_GUI=OFF -DNORVANE_BUILD_FRONTEND=OFF >/dev/null
cmake --build "$build" --target scan_bench
if [ $# -gt 0 ]; then shift; fi
if [ "${1:-}" = "--" ]; then shift; fi
exec "$build/testing/scan-bench/scan_bench" "$@"
