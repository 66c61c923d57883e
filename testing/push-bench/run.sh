#!/usr/bin/env bash
# Push benchmark (see push_bench.cpp): builds a release tree, then pushes 1 000 files of 4 KiB
# through scan + queue against the fake Drive server and azurite, and the same uploads made by one
# curl process, in interleaved pairs; prints min / median / max of the ratio.
#
#   testing/push-bench/run.sh [BUILD_DIR] [-- push_bench args…]
#
# BUILD_DIR: a release tree (default build-bench at the repository root). PAIRS=n sets the number
# of pairs (default 7, at least 5). Needs azurite (scripts/setup) and curl.
exec "$(dirname "$0")/../../sync-core/bench/release_build.sh" --run push_bench testing/push-bench/push_bench "$@"
