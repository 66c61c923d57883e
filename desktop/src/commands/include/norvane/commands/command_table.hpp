#pragma once
// The program's command table: every command the pages may call, bound to its body. To add a
// command, write its body (a `CommandResult name(CommandCall&)` named after the command, in the
// file of its screen or concern) and add its row to command_table.cpp.
#include "norvane/commands/dispatcher.hpp"

namespace norvane::commands {

const CommandTable& command_table();

}  // namespace norvane::commands
