#pragma once
// What the benchmarks share: timing a command in a child process, and the report of interleaved
// pairs. Each pair runs our side and the reference one after the other (the order alternating from
// pair to pair), so that a machine busy with other work slows both sides of a pair alike; the
// ratio is taken per pair and its minimum, median and maximum are printed with the median times.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace norvane::bench {

[[noreturn]] inline void die(const std::string& msg) {
  std::cerr << "bench: " << msg << "\n";
  std::exit(1);
}

struct ChildRun {
  double secs = 0;
  long maxrss_kb = 0;  // the child's peak resident set
  std::string out;     // its standard output
};

// Runs `args` (argv[0] a path) with its standard output in `out_file`; the time is measured from
// before the start to after the exit, so every side pays its own process start. A failing child
// ends the benchmark.
inline ChildRun run_child(const std::vector<std::string>& args, const std::filesystem::path& out_file) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) < 0) die("wait4 failed");
  const auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  ChildRun r;
  r.secs = std::chrono::duration<double>(t1 - t0).count();
  r.maxrss_kb = ru.ru_maxrss;
  std::ifstream in(out_file);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  return r;
}

inline ChildRun run_shell(const std::string& cmd, const std::filesystem::path& out_file) {
  return run_child({"/bin/sh", "-c", cmd}, out_file);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The number of pairs: PAIRS from the environment, at least 5 (fewer medians mean little here).
inline int pairs_wanted(int fallback = 7) {
  const char* env = std::getenv("PAIRS");
  int n = env ? std::atoi(env) : fallback;
  return n < 5 ? 5 : n;
}

class Pairs {
 public:
  // Whether our side goes first in pair `i` (counted from 0): in the even pairs.
  static bool ours_first(int i) { return i % 2 == 0; }

  // Runs `n` pairs in the order ours_first gives. Each callable returns the seconds of one run
  // (set-up it needs is done inside, outside its timing).
  static Pairs run(int n, const std::function<double()>& ours, const std::function<double()>& reference) {
    Pairs p;
    for (int i = 0; i < n; ++i) {
      double o = 0, r = 0;
      if (ours_first(i)) {
        o = ours();
        r = reference();
      } else {
        r = reference();
        o = ours();
      }
      p.add(o, r);
    }
    return p;
  }

  // For benchmarks that prepare each pair themselves.
  void add(double ours, double reference) {
    ours_.push_back(ours);
    reference_.push_back(reference);
  }

  double ratio_median() const { return median(ratios()); }

  // "label: ours X s, reference Y s (medians); ratio min/median/max A / B / C over N pairs (goal …)"
  void print(const std::string& label, const std::string& ours_name, const std::string& ref_name,
             const std::string& goal, double scale = 1, const char* unit = "s") const {
    const auto r = ratios();
    std::printf(
        "%s\n  %-34s median %.3f %s\n  %-34s median %.3f %s\n  ratio min / median / max: %.2f / %.2f / %.2f "
        "over %zu interleaved pairs (goal %s)\n",
        label.c_str(), ours_name.c_str(), median(ours_) * scale, unit, ref_name.c_str(), median(reference_) * scale,
        unit, *std::min_element(r.begin(), r.end()), median(r), *std::max_element(r.begin(), r.end()), r.size(),
        goal.c_str());
    std::fflush(stdout);
  }

 private:
  std::vector<double> ratios() const {
    std::vector<double> r;
    for (size_t i = 0; i < ours_.size(); ++i) r.push_back(ours_[i] / reference_[i]);
    return r;
  }
  std::vector<double> ours_;
  std::vector<double> reference_;
};

}  // namespace norvane::bench
