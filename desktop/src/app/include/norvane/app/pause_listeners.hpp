#pragma once
// Who is told when the pause of synchronisation changes. Every successful change, whatever asked
// for it (the tray, the window menu, the `set_sync_paused` command), ends in `apply_sync_paused`,
// which tells the listeners after the new value is saved; so what shows the pause (the tray's
// pause entry) never lags behind the real state.
#include <functional>
#include <mutex>
#include <vector>

namespace norvane::app {

class PauseListeners {
 public:
  using Listener = std::function<void(bool paused)>;

  PauseListeners() = default;
  PauseListeners(const PauseListeners&) = delete;
  PauseListeners& operator=(const PauseListeners&) = delete;

  // A listener must not hold the application handle (the state would keep itself alive).
  void subscribe(Listener listener) {
    std::lock_guard<std::mutex> l(m_);
    listeners_.push_back(std::move(listener));
  }

  // Calls each listener in subscription order, with no lock held, on the calling thread.
  void notify(bool paused) const {
    std::vector<Listener> now;
    {
      std::lock_guard<std::mutex> l(m_);
      now = listeners_;
    }
    for (const Listener& fn : now) fn(paused);
  }

 private:
  mutable std::mutex m_;
  std::vector<Listener> listeners_;
};

}  // namespace norvane::app
