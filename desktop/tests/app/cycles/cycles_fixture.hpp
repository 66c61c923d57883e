#pragma once
// Stub cycle bodies for the start tests: a body that waits at a gate until the test lets it go,
// then ends its cycle as a real body would.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "norvane/app/app.hpp"
#include "norvane/app/cycles.hpp"

namespace norvane::cycles_test {

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;

  void pass() {
    std::unique_lock<std::mutex> l(m);
    ++entered;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  bool wait_open(std::chrono::milliseconds t = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, t, [&] { return open; });
  }
  bool wait_entered(int n, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, t, [&] { return entered >= n; });
  }
};

// Ends the cycle the way the real bodies do: record first, then the connectivity report.
inline void end_cycle_done(const app::AppHandle& app, app::CycleEnd& end) {
  app::AppState& s = *app.state();
  if (end.direction() == app::CycleDirection::Pull)
    (void)s.pull_progress.with([](sync::PullProgress& p) {
      p.running = false;
      p.phase = "done";
      p.current_space.reset();
      p.current_file.reset();
      p.finished_at = 1;
    });
  else
    (void)s.push_progress.with([](sync::PushProgress& p) {
      p.running = false;
      p.phase = "done";
      p.finished_at = 1;
    });
  end.progress_written();
  end.report_connectivity(std::nullopt);
}

// A body that runs `during` (if any), waits at `gate` (if any) and ends as done.
inline app::CycleBody gated_body(std::shared_ptr<Gate> gate,
                                 std::function<void(app::AppState&, app::CycleEnd&)> during = {}) {
  return [gate, during](const app::AppHandle& app, app::CycleEnd& end) {
    if (during) during(*app.state(), end);
    if (gate) gate->pass();
    end_cycle_done(app, end);
  };
}

}  // namespace norvane::cycles_test
