#pragma once
// The main thread's event loop and its queue.
//
// Every window, menu, tray and shortcut operation happens on the main thread. Code on other
// threads hands work to it with `post`.
#include <functional>

namespace norvane::shell {

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Queues `fn` to run on the main thread, in posting order. Callable from any thread, also
  // before `run` starts (the work then runs once the loop runs). Returns false when the loop
  // has ended and `fn` will never run.
  virtual bool post(std::function<void()> fn) = 0;

  // True on the thread that runs (or will run) the loop.
  virtual bool is_main_thread() const = 0;

  // Runs the loop on the calling thread until `quit`. When the loop starts the platform first
  // creates the main window of the built configuration (Shell::build), then runs `on_started`
  // once, before any queued work. Returns the exit code given to `quit`.
  virtual int run(std::function<void()> on_started) = 0;

  // Ends the loop with `code` (the process's exit status). Callable from any thread.
  virtual void quit(int code) = 0;
};

}  // namespace norvane::shell
