#include "norvane/commands/sync_commands.hpp"

#include "norvane/app/cycles.hpp"

namespace norvane::commands {

namespace {

CommandResult started_or_refused(Result<Unit, std::string> started) {
  if (!started.ok()) return err(std::move(started).error());
  return json::Value(nullptr);
}

}  // namespace

CommandResult run_pull_sync(CommandCall& call) { return started_or_refused(app::start_pull_sync(call.app())); }

CommandResult run_push_sync(CommandCall& call) { return started_or_refused(app::start_push_sync(call.app())); }

// The copy is made under the lock and written after it is released, so a poll never waits for
// more than a copy.
CommandResult pull_progress(CommandCall& call) {
  auto copy = call.state().pull_progress.read();
  if (!copy.ok()) return err(std::move(copy).error());
  return sync::to_json(copy.value());
}

CommandResult push_progress(CommandCall& call) {
  auto copy = call.state().push_progress.read();
  if (!copy.ok()) return err(std::move(copy).error());
  return sync::to_json(copy.value());
}

}  // namespace norvane::commands
