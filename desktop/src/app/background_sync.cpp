#include "norvane/app/background_sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "norvane/app/cycles.hpp"
#include "norvane/shell/logging.hpp"

namespace norvane::app {

// ---------------------------------------------------------------------------------------------
// Gate

Result<BackgroundGate, std::string> background_sync_gate(const AppHandle& app) {
  AppState* state = app.state();
  if (!state) return err(std::string("shared state not registered"));  // before setup: nothing may start
  BackgroundGate gate;

  auto token = state->access_token.with([](std::optional<std::string>& t) { return t.has_value(); });
  if (!token.ok()) return err(std::move(token).error());

  // Sync root, a directory (links followed; unreadable counts as not one).
  auto root_ok = state->config.with([](core::ClientConfig& c) {
    if (!c.sync_root) return false;
    struct stat st {};
    return ::stat(c.sync_root->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
  if (!root_ok.ok()) return err(std::move(root_ok).error());

  // Pause and the two cycles.
  auto paused = state->sync_paused.read();
  if (!paused.ok()) return err(std::move(paused).error());
  auto pulling = state->pull_progress.with([](sync::PullProgress& p) { return p.running; });
  if (!pulling.ok()) return err(std::move(pulling).error());
  auto pushing = state->push_progress.with([](sync::PushProgress& p) { return p.running; });
  if (!pushing.ok()) return err(std::move(pushing).error());

  // The interval: the preferences' (never the configuration's), within its bounds.
  auto poll = state->preferences.with([](AppPreferences& p) { return p.poll_interval_secs; });
  if (!poll.ok()) return err(std::move(poll).error());
  gate.interval_secs = std::clamp<uint64_t>(poll.value(), kBackgroundMinIntervalSecs, kBackgroundMaxIntervalSecs);

  gate.may_sync = token.value() && root_ok.value() && !paused.value() && !pulling.value() && !pushing.value();
  return gate;
}

// ---------------------------------------------------------------------------------------------
// Clock

struct StoppableClock::Shared {
  mutable std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
};

StoppableClock::StoppableClock(std::chrono::milliseconds second)
    : second_(second), shared_(std::make_shared<Shared>()) {}

StoppableClock::~StoppableClock() = default;

bool StoppableClock::sleep(BackgroundWait, uint64_t seconds) {
  // A steady deadline: a change of the wall clock neither shortens nor stretches a wait.
  const auto deadline = std::chrono::steady_clock::now() + second_ * static_cast<int64_t>(seconds);
  std::unique_lock<std::mutex> l(shared_->m);
  shared_->cv.wait_until(l, deadline, [&] { return shared_->stopped; });
  return !shared_->stopped;
}

void StoppableClock::stop() {
  {
    std::lock_guard<std::mutex> l(shared_->m);
    shared_->stopped = true;
  }
  shared_->cv.notify_all();
}

bool StoppableClock::stopped() const {
  std::lock_guard<std::mutex> l(shared_->m);
  return shared_->stopped;
}

// ---------------------------------------------------------------------------------------------
// The loop

BackgroundStarts BackgroundStarts::cycle_starts() {
  BackgroundStarts s;
  s.pull = [](const AppHandle& app) { return start_pull_sync(app); };
  s.push = [](const AppHandle& app) { return start_push_sync(app); };
  return s;
}

namespace {

// Whether the pull is still under way; a poisoned lock (or no state) ends the wait.
bool pull_running(const AppHandle& app) {
  AppState* state = app.state();
  if (!state) return false;
  auto running = state->pull_progress.with([](sync::PullProgress& p) { return p.running; });
  return running.ok() && running.value();
}

// One pass up to its closing sleep. Answers the interval of that sleep, or none when the clock
// said stop during the pull wait.
std::optional<uint64_t> run_pass(const AppHandle& app, BackgroundClock& clock, const BackgroundStarts& starts) {
  // The first gate decides the interval of the pass.
  auto gate = background_sync_gate(app);
  if (!gate.ok()) return kBackgroundFailedGateWaitSecs;
  const uint64_t interval = gate.value().interval_secs;
  if (!gate.value().may_sync) return interval;

  // The pull, and the wait while it runs. A refusal still lets the push be tried.
  if (starts.pull && starts.pull(app).ok()) {
    for (int i = 0; i < kBackgroundMaxPullPolls; ++i) {
      if (!pull_running(app)) break;
      if (!clock.sleep(BackgroundWait::PullPoll, kBackgroundPullPollSecs)) return std::nullopt;
    }
  }

  // The gate again (its interval is not used); a refusal of the push is dropped.
  auto again = background_sync_gate(app);
  if (again.ok() && again.value().may_sync && starts.push) (void)starts.push(app);
  return interval;
}

}  // namespace

void background_sync_task(const AppHandle& app, BackgroundClock& clock, const BackgroundStarts& starts) {
  try {
    if (!clock.sleep(BackgroundWait::First, kBackgroundFirstWaitSecs)) return;
    for (;;) {
      // A pass that throws is logged and followed by the usual wait: the task must outlive any
      // single failure.
      std::optional<uint64_t> interval = kBackgroundFailedGateWaitSecs;
      try {
        interval = run_pass(app, clock, starts);
      } catch (const std::exception& e) {
        shell::log_error(std::string("background sync: pass failed: ") + e.what());
      } catch (...) {
        shell::log_error("background sync: pass failed");
      }
      if (!interval) return;
      if (!clock.sleep(BackgroundWait::Interval, *interval)) return;
    }
  } catch (const std::exception& e) {
    // Only the clock itself can get here; without it the task cannot wait, so it ends.
    shell::log_error(std::string("background sync: stopped: ") + e.what());
  } catch (...) {
    shell::log_error("background sync: stopped");
  }
}

// ---------------------------------------------------------------------------------------------
// Spawned tasks

namespace {

struct SpawnedTask {
  explicit SpawnedTask(std::chrono::milliseconds second) : clock(second) {}
  StoppableClock clock;
  bool done = false;  // guarded by Registry::m
};

struct Registry {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<SpawnedTask>> tasks;
};

Registry& registry() {
  static Registry* r = new Registry();  // tasks may outlive static destruction
  return *r;
}

void finish(const std::shared_ptr<SpawnedTask>& task) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> l(r.m);
    task->done = true;
  }
  r.cv.notify_all();
}

}  // namespace

void spawn_background_sync_with(const AppHandle& app, std::chrono::milliseconds second) {
  auto task = std::make_shared<SpawnedTask>(second);
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> l(r.m);
    r.tasks.push_back(task);
  }
  try {
    app.runtime().spawn([app, task]() {
      background_sync_task(app, task->clock, BackgroundStarts::cycle_starts());
      finish(task);
    });
  } catch (const std::exception& e) {
    shell::log_error(std::string("background sync: not started: ") + e.what());
    finish(task);
  }
}

void spawn_background_sync(const AppHandle& app) { spawn_background_sync_with(app, std::chrono::seconds(1)); }

bool stop_background_sync(std::chrono::milliseconds timeout) {
  Registry& r = registry();
  std::unique_lock<std::mutex> l(r.m);
  for (auto& t : r.tasks) t->clock.stop();
  const bool all_done = r.cv.wait_for(
      l, timeout, [&] { return std::all_of(r.tasks.begin(), r.tasks.end(), [](const auto& t) { return t->done; }); });
  std::erase_if(r.tasks, [](const auto& t) { return t->done; });
  return all_done;
}

}  // namespace norvane::app
