#!/usr/bin/env bash
# sha256_file throughput against `openssl dgst -sha256` on the same 1 GiB file: warm cache, both
# run as a process timed the same way from this script, in interleaved pairs (the order alternating
# from pair to pair). Prints the median times and the min / median / max of the per-pair ratio
# (goal: at most 1.1).
#
#   sync-core/bench/sha256_bench.sh [BUILD_DIR]
#
# BUILD_DIR: a release tree, built here first (default build-bench at the repository root; a Debug
# or sanitizer tree is refused). PAIRS=n sets the number of pairs (default 7, at least 5).
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$repo/build-bench}
pairs=${PAIRS:-7}
((pairs < 5)) && pairs=5
size=$((1024 * 1024 * 1024))
bench="$build/sync-core/bench/sha256_file_bench"

"$repo/sync-core/bench/release_build.sh" "$build" sha256_file_bench
work=$(mktemp -d "${TMPDIR:-/tmp}/nv-sha-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
file="$work/1GiB.bin"
openssl rand -out "$file" "$size"
cat "$file" >/dev/null # warm the page cache for both tools

now() { date +%s.%N; }
run_ours() {
  local t0
  t0=$(now)
  out=$("$bench" "$file" 1)
  awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }'
}
run_openssl() {
  local t0
  t0=$(now)
  ref=$(openssl dgst -sha256 -r "$file")
  awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }'
}

results=""
for ((i = 0; i < pairs; i++)); do
  if ((i % 2 == 0)); then
    o=$(run_ours)
    r=$(run_openssl)
  else
    r=$(run_openssl)
    o=$(run_ours)
  fi
  results+="$o $r"$'\n'
done

# The last run of each side gives the digests to compare.
out=$("$bench" "$file" 1)
ref=$(openssl dgst -sha256 -r "$file")
ref=${ref%% *}
read -r _ digest bytes <<<"$out"
if [[ $digest != "$ref" || $bytes != "$size" ]]; then
  echo "digest mismatch: sha256_file=$digest ($bytes bytes) openssl=$ref" >&2
  exit 1
fi
printf '%s' "$results" | awk '
  function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { n++; o[n] = $1; r[n] = $2; q[n] = $1 / $2 }
  END {
    mo = median(o, n); mr = median(r, n); mq = median(q, n)
    printf "sha256_file vs openssl dgst -sha256, 1 GiB, warm cache\n"
    printf "  sha256_file                        median %.3f s (%.2f GiB/s)\n", mo, 1 / mo
    printf "  openssl dgst -sha256               median %.3f s (%.2f GiB/s)\n", mr, 1 / mr
    printf "  ratio min / median / max: %.2f / %.2f / %.2f over %d interleaved pairs (goal <= 1.10)\n", q[1], mq, q[n], n
  }'
