#!/usr/bin/env bash
# Idle memory of the desktop program (see idle_memory.py): builds the release program, then starts
# it RUNS times in a private desktop session and prints the PSS of the program and of its WebKit
# processes (web content, network), min / median / max, and of their sum (goal: at most 200 MB),
# and how long the main window stays blank before its page is drawn (goal: at most 1 s).
#
#   testing/memory-bench/run.sh [BUILD_DIR] [-- idle_memory.py options: --runs N --settle SECONDS]
#
# BUILD_DIR: a release tree (default build-bench at the repository root).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$repo/build-bench
if [[ $# -gt 0 && $1 != "--" ]]; then
  build=$1
  shift
fi
[[ ${1:-} == "--" ]] && shift
"$repo/sync-core/bench/release_build.sh" "$build" norvane-drive nv-xwindow
exec "$repo/testing/gui/run-in-session.sh" python3 "$repo/testing/memory-bench/idle_memory.py" \
  "$build/desktop/norvane-drive" --xwindow "$build/testing/gui/nv-xwindow" "$@"
