/*
 * Implements the headless main-thread queue. post appends closures under m_. run takes the calling
 * thread as the main thread and executes closures one at a time until quit. drain empties the
 * queue on the caller's thread for tests that never call run. Once run returns, the loop is ended
 * for good and later posts are refused.
 */
#include "loop.hpp"

#include <cstdio>
#include <exception>
#include <utility>

namespace norvane::shell::headless {

HeadlessLoop::HeadlessLoop(Recorder& rec, std::function<void()> create_main_window)
    : rec_(rec), create_main_window_(std::move(create_main_window)), main_id_(std::this_thread::get_id()) {}

bool HeadlessLoop::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(m_);
  if (ended_) return false;
  queue_.push_back(std::move(fn));
  cv_.notify_all();
  return true;
}

bool HeadlessLoop::is_main_thread() const {
  std::lock_guard<std::mutex> l(m_);
  return std::this_thread::get_id() == main_id_;
}

int HeadlessLoop::run(std::function<void()> on_started) {
  {
    std::lock_guard<std::mutex> l(m_);
    main_id_ = std::this_thread::get_id();
    running_ = true;
  }
  // The call is recorded, but any failure injected on "loop.run" is ignored.
  rec_.enter("loop.run", json::Value::object());
  if (create_main_window_) create_main_window_();
  if (on_started) guarded(on_started);
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> l(m_);
      // quit takes precedence over pending work: closures still queued when quit is seen are
      // cleared at the end, not run.
      cv_.wait(l, [&] { return quit_ || !queue_.empty(); });
      if (quit_) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so the closure may itself post or quit.
    guarded(fn);
  }
  std::lock_guard<std::mutex> l(m_);
  ended_ = true;
  running_ = false;
  queue_.clear();
  return code_;
}

void HeadlessLoop::quit(int code) {
  rec_.enter("loop.quit", json::Value{{"code", code}});
  std::lock_guard<std::mutex> l(m_);
  // A second quit is still recorded but keeps the first exit code.
  if (quit_) return;
  quit_ = true;
  code_ = code;
  cv_.notify_all();
}

bool HeadlessLoop::running() const {
  std::lock_guard<std::mutex> l(m_);
  return running_;
}

size_t HeadlessLoop::drain() {
  size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(m_);
      if (queue_.empty()) return n;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    guarded(fn);
    ++n;
  }
}

// An exception from one item is printed to stderr and swallowed, so the loop keeps serving later
// items.
void HeadlessLoop::guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "headless loop: queued work failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "headless loop: queued work failed\n");
  }
}

}  // namespace norvane::shell::headless
