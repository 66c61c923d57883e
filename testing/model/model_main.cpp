// nv-model: the randomized model test of the synchronisation engine (see model.hpp).
//
//   nv-model [--seed N] [--seeds K] [--steps N] [--quiet-every N] [--blobs azurite|builtin|both]
//            [--minimize-seconds N] [--work DIR] [--verbose]
//   nv-model --replay FILE [--blobs …] [--verbose]
//
// Runs K seeds from N (seed N, N+1, …) with N steps each, every seed from a fresh world; with
// --blobs both, even seeds keep their blobs in azurite and odd ones in the server's own store
// (whose blob routes take faults). A failing seed is shrunk to a minimal list of steps, written
// to a file and printed with the command that replays it. Exit status: 0 when every seed held,
// 1 on a failure, 2 on bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "model.hpp"

namespace {

using namespace norvane::model;

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "nv-model: " << why
            << "\nusage: nv-model [--seed N] [--seeds K] [--steps N] [--quiet-every N] [--blobs azurite|builtin|both]"
               " [--minimize-seconds N] [--work DIR] [--verbose] | --replay FILE\n";
  std::exit(2);
}

void report(const Options& o, const RunResult& r, const std::string& replay_from) {
  const Failure& f = *r.failure;
  // A world that could not be set up failed before its first step.
  if (r.steps.empty()) {
    std::cout << "FAILED (" << f.kind << ") before the first step: " << f.detail << "\n";
    return;
  }
  std::cout << "FAILED (" << f.kind << ") after step " << f.step << ": " << r.steps[f.step].text() << "\n"
            << f.detail << "\n";
  std::vector<Step> minimal = r.steps;
  if (replay_from.empty()) {
    std::cout << "shrinking the " << f.step + 1 << " steps (at most " << o.minimize_seconds << " s)…" << std::endl;
    minimal = minimize(o, r.steps, f);
  }
  auto text = norvane::json::dump_pretty(steps_to_json(minimal));
  const std::string file = "nv-model-replay-" + std::to_string(o.seed) + ".json";
  std::ofstream(file) << (text.ok() ? text.value() : "[]");
  std::cout << "minimal replay (" << minimal.size() << " steps), written to " << file << ":\n"
            << (text.ok() ? text.value() : "") << "\nreplay: nv-model --replay " << file
            << (o.builtin_blobs ? " --blobs builtin" : "") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int seeds = 1;
  std::string blobs = "azurite";
  std::string replay;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value after " + k);
      return argv[++i];
    };
    try {
      if (k == "--seed")
        o.seed = std::stoull(value());
      else if (k == "--seeds")
        seeds = std::stoi(value());
      else if (k == "--steps")
        o.steps = std::stoi(value());
      else if (k == "--quiet-every")
        o.quiet_every = std::stoi(value());
      else if (k == "--blobs")
        blobs = value();
      else if (k == "--minimize-seconds")
        o.minimize_seconds = std::stoi(value());
      else if (k == "--work")
        o.work = value();
      else if (k == "--replay")
        replay = value();
      else if (k == "--verbose")
        o.verbose = true;
      else
        usage("unknown option " + k);
    } catch (const std::exception&) {
      usage("bad value for " + k);
    }
  }
  if (blobs != "azurite" && blobs != "builtin" && blobs != "both") usage("--blobs azurite, builtin or both");

  if (!replay.empty()) {
    std::ifstream in(replay);
    std::stringstream s;
    s << in.rdbuf();
    auto steps = steps_from_json(s.str());
    if (!steps) usage("unreadable replay file " + replay);
    o.builtin_blobs = blobs == "builtin";
    RunResult r = run_steps(o, *steps);
    if (!r.failure) {
      std::cout << "replay held (" << steps->size() << " steps)\n";
      return 0;
    }
    report(o, r, replay);
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  long total_steps = 0;
  const uint64_t first = o.seed;
  for (int n = 0; n < seeds; ++n) {
    o.seed = first + static_cast<uint64_t>(n);
    o.builtin_blobs = blobs == "builtin" || (blobs == "both" && o.seed % 2 == 1);
    const auto t0 = std::chrono::steady_clock::now();
    RunResult r = run_random(o);
    total_steps += static_cast<long>(r.steps.size());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "seed " << o.seed << " (" << (o.builtin_blobs ? "built-in blobs" : "azurite")
              << "): " << r.steps.size() << " steps in " << secs << " s (" << r.tally << ")"
              << (r.failure ? "" : ", held") << std::endl;
    if (r.failure) {
      report(o, r, "");
      return 1;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "all " << seeds << " seed(s) held: " << total_steps << " steps in " << secs << " s\n";
  return 0;
}
