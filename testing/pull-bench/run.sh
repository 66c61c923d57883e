#!/usr/bin/env bash
# Pull benchmark (see pull_bench.cpp): builds a release tree, then times a first pull of 1 000
# files against one curl process fetching the same blobs, in interleaved pairs, and an idle pull
# over 20 000 nodes, repeated.
#
#   testing/pull-bench/run.sh [BUILD_DIR] [-- pull_bench args…]
#
# BUILD_DIR: a release tree (default build-bench at the repository root). PAIRS=n sets the number
# of pairs (default 7, at least 5). Needs azurite (scripts/setup) and curl.
exec "$(dirname "$0")/../../sync-core/bench/release_build.sh" --run pull_bench testing/pull-bench/pull_bench "$@"
