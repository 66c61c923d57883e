#!/usr/bin/env bash
# Folder scanner benchmark (see scanner_bench.cpp): builds a release tree, then times the scans
# against find and sha256sum in interleaved pairs and prints the ratios.
#
#   sync-core/bench/scanner_bench.sh [BUILD_DIR] [-- scanner_bench args…]
#
# BUILD_DIR: a release tree (default build-bench at the repository root). PAIRS=n sets the pairs
# per measure (default 7, at least 5).
exec "$(dirname "$0")/release_build.sh" --run scanner_bench sync-core/bench/scanner_bench "$@"
