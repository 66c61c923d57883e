#!/bin/sh
# Runs one libFuzzer target for SECONDS from the committed corpus, without writing into it: new
# inputs go to a scratch folder, and a crashing input is kept there and named on failure.
#   run_fuzz.sh TARGET CORPUS_DIR SECONDS
set -eu
target=$1
corpus=$2
seconds=$3
if [ ! -x "$target" ]; then
  echo "fuzz target not built: $target" >&2
  exit 1
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/nv-fuzz-XXXXXX")
status=0
"$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$scratch/" "$scratch" "$corpus" || status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzz target $(basename "$target") failed (status $status); inputs kept in $scratch:" >&2
  ls -l "$scratch" >&2 || true
  exit "$status"
fi
rm -rf "$scratch"
