#!/bin/sh
# Builds the push benchmark in a release tree (no sanitizers) and runs it: 1 000 files of 4 KiB
# pushed through scan + queue against the fake Drive server and azurite, compared with the same
# uploads made by one curl process.
# usage: testing/push-bench/run.sh [BUILD_DIR] [-- push_bench args…]
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$here/build-push-bench
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  build=$1
  shift
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_SANITIZE=OFF \
  -DNORVANE_BUILD_GUI=OFF -DNORVANE_BUILD_FRONTEND=OFF >/dev/null
cmake --build "$build" --target push_bench
if [ "${1:-}" = "--" ]; then shift; fi
exec "$build/testing/push-bench/push_bench" "$@"
