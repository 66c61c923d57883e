// Times sha256_file on one file: `sha256_file_bench FILE [RUNS]`.
// Prints "<best seconds> <digest> <bytes>" on one line for sha256_bench.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "norvane/core/hashing.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sha256_file_bench FILE [RUNS]\n");
    return 2;
  }
  // An absent count gives 3 runs; atoi returns 0 for non-numeric text, which is then clamped to a
  // single run.
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (runs < 1) runs = 1;
  // -1 means no timing yet, so the first run always sets best.
  double best = -1;
  norvane::core::FileDigest last;
  for (int i = 0; i < runs; ++i) {
    // Only the hashing call lies between the two clock reads.
    auto t0 = std::chrono::steady_clock::now();
    auto d = norvane::core::sha256_file(argv[1]);
    auto t1 = std::chrono::steady_clock::now();
    if (!d.ok()) {
      std::fprintf(stderr, "%s\n", d.error().text().c_str());
      return 1;
    }
    last = d.value();
    double s = std::chrono::duration<double>(t1 - t0).count();
    // Keeps the fastest run: 0.41, 0.39 and 0.40 seconds give 0.39.
    if (best < 0 || s < best) best = s;
  }
  std::printf("%.6f %s %llu\n", best, last.sha256.c_str(), static_cast<unsigned long long>(last.size));
  return 0;
}
