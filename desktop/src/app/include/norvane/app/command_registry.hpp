#pragma once
// Command bodies attach themselves to the dispatcher's table from their own files:
//
//   // desktop/src/commands/pin_file.cpp
//   #include "norvane/app/command_registry.hpp"
//   namespace norvane::commands {
//   app::CommandResult pin_file(app::CommandCall& call) {
//     const std::string& path = call.text("localPath");
//     app::AppState& state = call.state();
//     …
//     return json::Value(nullptr);
//   }
//   NV_REGISTER_COMMAND(pin_file, pin_file);
//   }
//
// The name must be one of the program's 37 commands; the table in dispatcher.cpp fixes its
// arguments (keys, kinds, order) and whether it runs on the main thread or as a task. The
// library is linked whole, so a body needs no reference from elsewhere to be kept.
#include <functional>
#include <string>

#include "norvane/app/command_call.hpp"
#include "norvane/core/result.hpp"

namespace norvane::app {

using CommandBody = std::function<CommandResult(CommandCall&)>;

// Attaches `body` to the table row `name`. A second body for one name, or a name outside the
// table, is a build mistake: it is logged and reported by `registration_problems()`.
void register_command_body(const char* name, CommandBody body);

struct CommandRegistrar {
  CommandRegistrar(const char* name, CommandBody body) { register_command_body(name, std::move(body)); }
};

}  // namespace norvane::app

// The body may be a function name or a lambda (commas inside it are fine).
#define NV_REGISTER_COMMAND(name, ...)                                                       \
  static const ::norvane::app::CommandRegistrar NV_CONCAT(nv_command_registrar_, __LINE__)( \
      #name, __VA_ARGS__)
