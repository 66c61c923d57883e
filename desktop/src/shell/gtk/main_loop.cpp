#include "main_loop.hpp"

#include <exception>
#include <utility>

#include "norvane/shell/logging.hpp"

namespace norvane::shell::gtk {

GtkEventLoop::GtkEventLoop() : main_thread_(std::this_thread::get_id()) {}

GtkEventLoop::~GtkEventLoop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> l(mutex_);
    state_ = State::Ended;
    dropped.swap(queue_);
    // a drain still scheduled must not run on a loop object that is gone
    if (drain_scheduled_ && drain_source_ != 0) g_source_remove(drain_source_);
    drain_scheduled_ = false;
  }
  // dropping the work answers any thread waiting in `call` with its fallback
}

void GtkEventLoop::set_runner(Runner runner, Stopper stopper) {
  runner_ = std::move(runner);
  stopper_ = std::move(stopper);
}

bool GtkEventLoop::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mutex_);
  if (state_.load() == State::Ended) return false;
  queue_.push_back(std::move(fn));
  if (state_.load() == State::Running) schedule_drain_locked();
  return true;
}

void GtkEventLoop::schedule_drain_locked() {
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  // g_idle_add_full is safe from any thread: it attaches to the default main context and wakes it.
  drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkEventLoop::drain_cb, this, nullptr);
}

gboolean GtkEventLoop::drain_cb(gpointer self) {
  static_cast<GtkEventLoop*>(self)->drain();
  return G_SOURCE_REMOVE;
}

void GtkEventLoop::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> l(mutex_);
    drain_scheduled_ = false;
    drain_source_ = 0;
    batch.swap(queue_);
  }
  for (auto& fn : batch) {
    if (state_.load() != State::Running) break;
    try {
      fn();
    } catch (const std::exception& e) {
      shell::log_error(std::string("main-thread task failed: ") + e.what());
    } catch (...) {
      shell::log_error("main-thread task failed");
    }
  }
}

int GtkEventLoop::run(std::function<void()> on_started) {
  main_thread_ = std::this_thread::get_id();
  if (!runner_) return 1;
  int status = runner_([this, on_started = std::move(on_started)]() {
    {
      std::lock_guard<std::mutex> l(mutex_);
      state_ = State::Running;
    }
    if (on_started) on_started();
    std::lock_guard<std::mutex> l(mutex_);
    if (!queue_.empty()) schedule_drain_locked();
  });
  {
    std::lock_guard<std::mutex> l(mutex_);
    state_ = State::Ended;
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> l(mutex_);
    dropped.swap(queue_);
  }
  dropped.clear();
  return quit_requested_.load() ? exit_code_.load() : status;
}

void GtkEventLoop::quit(int code) {
  exit_code_ = code;
  quit_requested_ = true;
  if (is_main_thread()) {
    if (stopper_) stopper_();
    return;
  }
  // From another thread: the quit itself must happen on the main thread. If the loop has not
  // started yet, the request is remembered and honoured as soon as it does.
  post([this]() {
    if (stopper_) stopper_();
  });
}

}  // namespace norvane::shell::gtk
