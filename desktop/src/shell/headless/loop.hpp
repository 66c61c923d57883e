#pragma once
// The headless main-thread queue: runs queued work in posting order on the thread that runs the
// loop, without a display. Internal.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "norvane/shell/event_loop.hpp"
#include "recorder.hpp"

namespace norvane::shell::headless {

class HeadlessLoop final : public EventLoop {
 public:
  // `create_main_window` runs when the loop starts, before `on_started`, as the platform creates
  // the built configuration's main window.
  HeadlessLoop(Recorder& rec, std::function<void()> create_main_window);

  bool post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  int run(std::function<void()> on_started) override;
  void quit(int code) override;

  bool running() const;
  // Runs the queued work on the calling thread until the queue is empty; how many items ran.
  size_t drain();

 private:
  static void guarded(const std::function<void()>& fn);

  Recorder& rec_;
  std::function<void()> create_main_window_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread::id main_id_;
  bool running_ = false, quit_ = false, ended_ = false;
  int code_ = 0;
};

}  // namespace norvane::shell::headless
