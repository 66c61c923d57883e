#!/bin/sh
# Builds the pull benchmark in a release tree (no sanitizers) and runs it. Needs azurite
# (scripts/setup) and curl.
# usage: testing/pull-bench/run.sh [BUILD_DIR] [-- pull_bench args…]
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build-pull-bench}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_SANITIZE=OFF \
  -DNORVANE_BUILD_GUI=OFF -DNORVANE_BUILD_FRONTEND=OFF >/dev/null
cmake --build "$build" --target pull_bench
shift 2>/dev/null || true
[ "${1:-}" = "--" ] && shift
exec "$build/testing/pull-bench/pull_bench" "$@"
