#pragma once
// The command dispatcher: the only way from the pages into the program's code.
//
// It matches a call's name byte for byte against a command table, takes the command's arguments
// out of the call in the row's order (failures answered as "invalid args `{key}` for command
// `{name}`: {inner}"), runs the row's body and answers exactly once: a compact JSON text or a
// failure text. Synchronous commands run inside the call on the main thread; asynchronous ones
// run as tasks on the runtime. A name without a row is not handled and the shell rejects it with
// "Command {} not found".
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/app/app.hpp"
#include "norvane/commands/command_call.hpp"
#include "norvane/shell/invoke.hpp"

namespace norvane::commands {

enum class ArgKind {
  State,     // the shared state, never from the JSON
  App,       // the application handle, never from the JSON
  Text,      // JSON string, required
  Flag,      // JSON boolean, required
  OptText,   // JSON string, null or absent
  OptI64,    // JSON integer in the signed 64-bit range, null or absent
  OptU64,    // JSON integer from 0, null or absent
  TextList,  // JSON array of strings, required
  Record,    // JSON value read by the body with the record's own reader, required
};

enum class RunKind { Sync, Async };

struct ArgSpec {
  ArgKind kind;
  const char* key;  // JSON key; empty for State and App
};

// A command's body: in the program's table, the function named after the command it serves.
using CommandBody = std::function<CommandResult(CommandCall&)>;

// One row of a command table: the name, how it runs, its arguments in the order they are taken,
// and its body.
struct CommandSpec {
  const char* name;
  RunKind run;
  std::vector<ArgSpec> args;
  CommandBody body;
};

using CommandTable = std::vector<CommandSpec>;

// Byte-for-byte lookup.
const CommandSpec* find_command(const CommandTable& table, std::string_view name);

class Dispatcher {
 public:
  // Serves the rows of `table` (the program's: command_table()). A row without a body is refused
  // (std::invalid_argument): every name served has its body.
  Dispatcher(app::AppHandle app, CommandTable table);

  // The invoke handler: true when the name has a row (answered, or its task started).
  bool handle(shell::InvokeRequest& request) const;

  const CommandTable& table() const { return table_; }

 private:
  app::AppHandle app_;
  CommandTable table_;
};

// The dispatcher as the shell's invoke handler.
shell::InvokeHandler invoke_handler(Dispatcher dispatcher);

}  // namespace norvane::commands
