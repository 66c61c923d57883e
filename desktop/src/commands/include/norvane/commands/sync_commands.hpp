#pragma once
// The page's commands for the cycles: `run_pull_sync` and `run_push_sync` (asynchronous: the
// dispatcher runs them as tasks) answer as soon as their cycle has started or has been refused,
// never when it ends; `pull_progress` and `push_progress` (on the main thread) answer a copy of
// the progress record, which the page polls to follow the cycle.
#include "norvane/commands/command_call.hpp"

namespace norvane::commands {

CommandResult run_pull_sync(CommandCall& call);
CommandResult pull_progress(CommandCall& call);
CommandResult run_push_sync(CommandCall& call);
CommandResult push_progress(CommandCall& call);

}  // namespace norvane::commands
