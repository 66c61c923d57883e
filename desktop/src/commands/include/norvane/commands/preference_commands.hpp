#pragma once
// The preference commands and the pause. None of them sends an event or touches the
// start-at-login entry (the page switches that itself after saving).
#include "norvane/commands/command_call.hpp"

namespace norvane::commands {

CommandResult get_preferences(CommandCall& call);
CommandResult set_preferences(CommandCall& call);
CommandResult set_do_not_disturb(CommandCall& call);
CommandResult set_sync_paused(CommandCall& call);
CommandResult get_sync_paused(CommandCall& call);

}  // namespace norvane::commands
