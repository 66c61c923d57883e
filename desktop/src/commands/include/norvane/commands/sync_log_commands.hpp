#pragma once
// Commands of the synchronisation log screen: read the newest entries, export the log to a dated
// text file under the data folder's "logs", empty it.
#include "norvane/commands/command_call.hpp"

namespace norvane::commands {

// `limit` none: 200; above 2000: 2000. Newest first.
CommandResult get_sync_logs(CommandCall& call);
CommandResult export_sync_logs(CommandCall& call);
CommandResult clear_sync_logs(CommandCall& call);

}  // namespace norvane::commands
