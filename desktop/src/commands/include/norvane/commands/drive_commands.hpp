#pragma once
// Commands of the sign-in and spaces screens: sign-in, the spaces list and the selection.
#include "norvane/commands/command_call.hpp"
#include "norvane/drive/api_records.hpp"

namespace norvane::commands {

// Runs as a task: the exchange with the Drive API happens off the main thread.
CommandResult login_real(CommandCall& call);
// Runs as a task.
CommandResult list_spaces_real(CommandCall& call);
CommandResult select_spaces(CommandCall& call);

// A space as the page receives it: keys `id`, `name`, `slug`, `space_type` (the API's `type`),
// `sync_policy`, `sensitivity`.
json::Value space_answer_json(const drive::DriveSpaceResponse& s);

}  // namespace norvane::commands
