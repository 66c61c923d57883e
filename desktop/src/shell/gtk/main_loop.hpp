#pragma once
// The main thread's event loop on GLib's default main context, with a queue that any thread
// can post to, and a way for other threads to run something on the main thread and wait for it.
#include <glib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "norvane/shell/event_loop.hpp"

namespace norvane::shell::gtk {

class GtkEventLoop final : public EventLoop {
 public:
  // `start_loop` runs the GTK application until it quits and returns its status; it calls
  // `started()` once the application is up (its first act), and the loop drains the queue
  // from then on.
  using Runner = std::function<int(std::function<void()> started)>;
  using Stopper = std::function<void()>;

  GtkEventLoop();
  ~GtkEventLoop() override;

  void set_runner(Runner runner, Stopper stopper);

  bool post(std::function<void()> fn) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  int run(std::function<void()> on_started) override;
  void quit(int code) override;

  bool running() const { return state_.load() == State::Running; }
  bool ended() const { return state_.load() == State::Ended; }

  // Runs `fn` on the main thread and returns its result: directly when called there, else
  // queued and awaited. `fallback` is returned when the loop has ended (or ends before `fn`
  // ran).
  template <typename F, typename R = std::invoke_result_t<F>>
  R call(F&& fn, R fallback) {
    if (is_main_thread()) return fn();
    auto done = std::make_shared<std::promise<R>>();
    std::future<R> result = done->get_future();
    auto holder = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
    auto guard = std::make_shared<FulfilOnDrop<R>>(done, fallback);
    if (!post([holder, guard]() { guard->set((*holder)()); })) return fallback;
    return result.get();
  }

 private:
  enum class State { NotStarted, Running, Ended };

  // Answers the waiting thread with the fallback if the queued work is dropped unrun.
  template <typename R>
  struct FulfilOnDrop {
    FulfilOnDrop(std::shared_ptr<std::promise<R>> p, R fb) : promise(std::move(p)), fallback(std::move(fb)) {}
    ~FulfilOnDrop() {
      if (!set_done) promise->set_value(std::move(fallback));
    }
    void set(R value) {
      set_done = true;
      promise->set_value(std::move(value));
    }
    std::shared_ptr<std::promise<R>> promise;
    R fallback;
    bool set_done = false;
  };

  void schedule_drain_locked();
  static gboolean drain_cb(gpointer self);
  void drain();

  std::thread::id main_thread_;
  Runner runner_;
  Stopper stopper_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  guint drain_source_ = 0;
  std::atomic<State> state_{State::NotStarted};
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quit_requested_{false};
};

}  // namespace norvane::shell::gtk
