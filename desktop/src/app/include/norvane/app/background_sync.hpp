#pragma once
// The background synchronisation task: without the user doing anything, a pull and then a push,
// over and over. Setup starts it once, as its last step.
//
// Each pass asks the gate whether a cycle may start (token, a sync root that is a directory, no
// pause, no cycle running), starts a pull with the same start as the `run_pull_sync` command,
// waits while that pull runs (at most 600 one-second waits), asks the gate again and starts a
// push, then sleeps the user's poll interval (kept within 15 to 3600 seconds), or 60 seconds when
// the gate could not be read. The first pass comes 5 seconds after the start. The task never runs
// a cycle body itself and reports nothing: refusals of the starts are dropped, the cycles keep
// their own progress, log and notifications.
//
// Its waits go through a clock seam, so tests run the real loop on a fake clock or with short
// seconds. Anything thrown inside a pass is caught and logged; the next pass comes as usual. The
// task ends only when its clock says stop (`stop_background_sync`, at shutdown).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "norvane/app/app.hpp"
#include "norvane/core/result.hpp"

namespace norvane::app {

inline constexpr uint64_t kBackgroundFirstWaitSecs = 5;
inline constexpr uint64_t kBackgroundPullPollSecs = 1;
inline constexpr int kBackgroundMaxPullPolls = 600;
inline constexpr uint64_t kBackgroundMinIntervalSecs = 15;
inline constexpr uint64_t kBackgroundMaxIntervalSecs = 3600;
inline constexpr uint64_t kBackgroundFailedGateWaitSecs = 60;

// What the gate found.
struct BackgroundGate {
  bool may_sync = false;
  uint64_t interval_secs = 0;  // the preferences' poll interval within 15..3600
  bool operator==(const BackgroundGate&) const = default;
};

// Reads, in this order and each under its own lock taken and released in turn: the token, the
// sync root (a directory, links followed; asked while the configuration lock is held), the pause,
// the pull's and the push's `running`, the poll interval. A poisoned lock ends it at once with
// "poisoned lock: another task failed inside" (the later locks are not taken).
Result<BackgroundGate, std::string> background_sync_gate(const AppHandle& app);

// The three kinds of wait of the task.
enum class BackgroundWait { First, PullPoll, Interval };

// The seam for the task's waits. `sleep` waits the given number of the loop's seconds and
// answers false when the task must end now.
class BackgroundClock {
 public:
  virtual ~BackgroundClock() = default;
  virtual bool sleep(BackgroundWait kind, uint64_t seconds) = 0;
};

// The real clock: one of the loop's seconds lasts `second` (a real second in the program, a few
// milliseconds in tests). `stop` ends the current wait and every later one at once.
class StoppableClock final : public BackgroundClock {
 public:
  explicit StoppableClock(std::chrono::milliseconds second = std::chrono::seconds(1));
  ~StoppableClock() override;
  bool sleep(BackgroundWait kind, uint64_t seconds) override;
  void stop();
  bool stopped() const;

 private:
  struct Shared;
  std::chrono::milliseconds second_;
  std::shared_ptr<Shared> shared_;
};

// The starts the task uses (the cycle starts; tests put their own in).
struct BackgroundStarts {
  std::function<Result<Unit, std::string>(const AppHandle&)> pull;
  std::function<Result<Unit, std::string>(const AppHandle&)> push;
  // start_pull_sync and start_push_sync.
  static BackgroundStarts cycle_starts();
};

// The task's loop, on the calling thread, until `clock` says stop. Never throws.
void background_sync_task(const AppHandle& app, BackgroundClock& clock, const BackgroundStarts& starts);

// Puts the task, with the real clock and the cycle starts, on the asynchronous runtime and
// returns at once. Setup calls it once.
void spawn_background_sync(const AppHandle& app);
// The same with a loop second of `second` (tests of the whole loop with short waits).
void spawn_background_sync_with(const AppHandle& app, std::chrono::milliseconds second);

// Stops every task spawned so far and waits until each has left its loop (a pass under way is
// finished first, a wait is cut short). False when one is still running after `timeout`.
bool stop_background_sync(std::chrono::milliseconds timeout);

}  // namespace norvane::app
