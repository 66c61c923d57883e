#!/usr/bin/env bash
# sha256_file throughput against `openssl dgst -sha256` on the same 1 GiB file: warm cache, both
# timed the same way from this script (process start included for both), interleaved, best of
# RUNS each. Prints both times and the ratio (goal: at most 1.1).
#
#   sync-core/bench/sha256_bench.sh [BUILD_DIR]      (default: $BUILD_DIR, else build/ at the repository root)
#
# Use a Release build for meaningful numbers; a sanitizer build measures the sanitizers.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$repo/build}}
runs=${RUNS:-5}
size=$((1024 * 1024 * 1024))
bench="$build/sync-core/bench/sha256_file_bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/nv-sha-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --build "$build" --target sha256_file_bench >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  exit 1
}
file="$work/1GiB.bin"
openssl rand -out "$file" "$size"
cat "$file" >/dev/null  # warm the page cache for both tools

now() { date +%s.%N; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
best_openssl=""
best_ours=""
for ((i = 0; i < runs; i++)); do
  t0=$(now)
  ref=$(openssl dgst -sha256 -r "$file")
  t1=$(now)
  out=$("$bench" "$file" 1)
  t2=$(now)
  best_openssl=$(min "$best_openssl" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  best_ours=$(min "$best_ours" "$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')")
done

ref=${ref%% *}
read -r _ digest bytes <<<"$out"
if [[ $digest != "$ref" || $bytes != "$size" ]]; then
  echo "digest mismatch: sha256_file=$digest ($bytes bytes) openssl=$ref" >&2
  exit 1
fi
awk -v o="$best_openssl" -v s="$best_ours" 'BEGIN {
  printf "openssl dgst -sha256        : %.3f s (%.2f GiB/s)\n", o, 1 / o
  printf "sha256_file                 : %.3f s (%.2f GiB/s)\n", s, 1 / s
  printf "ratio sha256_file / openssl : %.3f (goal <= 1.10)\n", s / o
}'
