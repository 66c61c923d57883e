// The page's commands for the cycles: `run_pull_sync` and `run_push_sync` (asynchronous: the
// dispatcher runs them as tasks) answer as soon as their cycle has started or has been refused,
// never when it ends; `pull_progress` and `push_progress` (on the main thread) answer a copy of
// the progress record, which the page polls to follow the cycle.
#include "norvane/app/command_registry.hpp"
#include "norvane/app/records.hpp"
#include "norvane/sync/cycle_start.hpp"

namespace norvane::commands {

namespace {

app::CommandResult started_or_refused(Result<Unit, std::string> started) {
  if (!started.ok()) return err(std::move(started).error());
  return json::Value(nullptr);
}

app::CommandResult run_pull_sync(app::CommandCall& call) {
  return started_or_refused(sync::start_pull_sync(call.app()));
}

app::CommandResult run_push_sync(app::CommandCall& call) {
  return started_or_refused(sync::start_push_sync(call.app()));
}

// The copy is made under the lock and written after it is released, so a poll never waits for
// more than a copy.
app::CommandResult pull_progress(app::CommandCall& call) {
  auto copy = call.state().pull_progress.read();
  if (!copy.ok()) return err(std::move(copy).error());
  return app::to_json(copy.value());
}

app::CommandResult push_progress(app::CommandCall& call) {
  auto copy = call.state().push_progress.read();
  if (!copy.ok()) return err(std::move(copy).error());
  return app::to_json(copy.value());
}

}  // namespace

NV_REGISTER_COMMAND(run_pull_sync, run_pull_sync);
NV_REGISTER_COMMAND(run_push_sync, run_push_sync);
NV_REGISTER_COMMAND(pull_progress, pull_progress);
NV_REGISTER_COMMAND(push_progress, push_progress);

}  // namespace norvane::commands
