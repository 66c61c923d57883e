#pragma once
// Commands of the session and of the Drive screens' status: the client configuration, the sync
// root, the synchronisation status, sign-out and the restore of the saved session.
#include "norvane/commands/command_call.hpp"

namespace norvane::commands {

CommandResult get_config(CommandCall& call);
// The path as sent (no trimming, no normalisation): an absolute path to an existing folder.
CommandResult set_sync_root(CommandCall& call);
CommandResult sync_status(CommandCall& call);
CommandResult logout(CommandCall& call);
CommandResult get_saved_session(CommandCall& call);

}  // namespace norvane::commands
