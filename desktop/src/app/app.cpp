/*
 * Every AppHandle copy shares one Core, which holds the shell, the context, the run options, both
 * cycle bodies and a single slot for the application state. manage fills that slot once, and
 * state_for turns an empty slot into a command failure.
 */
#include "norvane/app/app.hpp"

#include <stdexcept>

namespace norvane::app {

// An empty body is refused here, so later starts never have to check for one.
CycleBodies::CycleBodies(CycleBody pull, CycleBody push) : pull_(std::move(pull)), push_(std::move(push)) {
  if (!pull_ || !push_) throw std::invalid_argument("both cycle bodies are required");
}

AppHandle::AppHandle(shell::Shell& shell, AppContext context, RunOptions options, CycleBodies cycles)
    : core_(std::make_shared<Core>(shell, std::move(context), std::move(options), std::move(cycles))) {}

// Only the first non-null state is kept. Later calls answer false and leave it in place, and the
// mutex lets only one of two racing callers win.
bool AppHandle::manage(std::unique_ptr<AppState> state) const {
  std::lock_guard<std::mutex> l(core_->manage_mutex);
  if (core_->owned || !state) return false;
  core_->owned = std::move(state);
  core_->state.store(core_->owned.get(), std::memory_order_release);
  return true;
}

Result<AppState*, std::string> AppHandle::state_for(std::string_view command) const {
  if (AppState* s = state()) return s;
  return err("state not managed for field `state` on command `" + std::string(command) +
             "`. You must call `.manage()` before using this command");
}

}  // namespace norvane::app
