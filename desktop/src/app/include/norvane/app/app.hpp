#pragma once
// The application handle: a cheap, cloneable reference to the running application, usable
// from any thread. Through it a handler or a task reaches the platform, the shared state
// (once setup registered it), the cycle bodies and the asynchronous runtime.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/app/context.hpp"
#include "norvane/app/cycle_bodies.hpp"
#include "norvane/app/state.hpp"
#include "norvane/app/task_runtime.hpp"
#include "norvane/core/result.hpp"
#include "norvane/shell/shell.hpp"

namespace norvane::app {

// How this run of the program was asked to behave (the real program uses the defaults).
struct RunOptions {
  std::optional<std::filesystem::path> data_dir;  // default: the per-user data folder
  std::optional<std::filesystem::path> log_dir;   // default: default_log_dir()
  bool log_to_file = true;                        // false: no log file at all
  bool start_background_sync = true;
  bool log_to_stdout = true;  // the harness logs to stderr instead, stdout carries answers
};

class AppHandle {
 public:
  AppHandle(shell::Shell& shell, AppContext context, RunOptions options, CycleBodies cycles);
  AppHandle(const AppHandle&) = default;
  AppHandle& operator=(const AppHandle&) = default;

  shell::Shell& shell() const { return *core_->shell; }
  const AppContext& context() const { return core_->context; }
  const RunOptions& options() const { return core_->options; }
  const CycleBodies& cycles() const { return core_->cycles; }
  TaskRuntime& runtime() const { return TaskRuntime::shared(); }

  // Registers the shared state once; a second registration is refused (false) and dropped.
  bool manage(std::unique_ptr<AppState> state) const;
  // The shared state, or nullptr before setup registered it.
  AppState* state() const { return core_->state.load(std::memory_order_acquire); }
  // The shared state for a command's `state` argument, or the text that names the missing
  // registration: "state not managed for field `state` on command `{}`. You must call `.manage()` before using this
  // command".
  Result<AppState*, std::string> state_for(std::string_view command) const;

  // Sends an event to every window; failures are the platform's text.
  shell::ShellStatus emit_all(const std::string& event, const json::Value& payload) const {
    return shell().events().emit_all(event, payload);
  }

 private:
  struct Core {
    Core(shell::Shell& s, AppContext c, RunOptions o, CycleBodies b)
        : shell(&s), context(std::move(c)), options(std::move(o)), cycles(std::move(b)) {}
    shell::Shell* shell;
    AppContext context;
    RunOptions options;
    CycleBodies cycles;
    std::atomic<AppState*> state{nullptr};
    std::unique_ptr<AppState> owned;
    std::mutex manage_mutex;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace norvane::app
