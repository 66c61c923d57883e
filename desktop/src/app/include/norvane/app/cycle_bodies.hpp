#pragma once
// The bodies of the two cycles, handed to the application when it is built. The composition root
// names them (the program: `run_pull_cycle` and `run_push_cycle`; tests: bodies of their own), so
// a cycle start always has a body to run.
#include <functional>

namespace norvane::app {

class AppHandle;
class CycleEnd;

// The body of one cycle: does the cycle's work and its end step (final progress record, summary,
// notification, `end.report_connectivity`). It runs on the runtime: a pull as a task of the worker
// pool, a push on the pool for blocking work (cycles.hpp).
using CycleBody = std::function<void(const AppHandle&, CycleEnd&)>;

class CycleBodies {
 public:
  // Both are required: an empty body is refused (std::invalid_argument) when the program is put
  // together, not when a cycle starts.
  CycleBodies(CycleBody pull, CycleBody push);

  const CycleBody& pull() const { return pull_; }
  const CycleBody& push() const { return push_; }

 private:
  CycleBody pull_;
  CycleBody push_;
};

}  // namespace norvane::app
