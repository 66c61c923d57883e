#!/usr/bin/env bash
# Configures (when needed) and builds a release tree for the benchmarks: optimised, no
# sanitizers, every processor of the machine (JOBS=n to use fewer). Benchmarks never run from a
# sanitizer build.
#
#   sync-core/bench/release_build.sh BUILD_DIR TARGET...
#   sync-core/bench/release_build.sh --run TARGET PROGRAM [BUILD_DIR] [-- ARG...]
#
# The second form is the benchmark scripts' own: it builds TARGET, then runs PROGRAM (a path inside
# the build tree) with the ARGs. BUILD_DIR defaults to build-bench at the repository root, which git
# ignores. A tree configured otherwise (a Debug or sanitizer build) is refused.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)

if [[ ${1:-} == "--run" ]]; then
  target=$2
  program=$3
  shift 3
  build=$repo/build-bench
  if [[ $# -gt 0 && $1 != "--" ]]; then
    build=$1
    shift
  fi
  [[ ${1:-} == "--" ]] && shift
  "$0" "$build" "$target"
  exec "$build/$program" "$@"
fi

build=$1
shift
cache="$build/CMakeCache.txt"
if [[ -f $cache ]] && ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache"; then
  echo "$build is not a Release tree: pick another BUILD_DIR for the benchmarks" >&2
  exit 1
fi
if [[ -f $cache ]] && grep -qx 'NORVANE_SANITIZE:BOOL=ON' "$cache"; then
  echo "$build is a sanitizer build: pick another BUILD_DIR for the benchmarks" >&2
  exit 1
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_SANITIZE=OFF >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
if ! cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "$@" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
