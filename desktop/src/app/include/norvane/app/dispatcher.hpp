#pragma once
// The command dispatcher: the only way from the pages into the program's code.
//
// It recognises the 37 command names byte for byte, takes each command's arguments out of the
// call in table order (failures answered as "invalid args `{key}` for command `{name}`: {inner}"),
// runs the body and answers exactly once: a compact JSON text or a failure text. Synchronous
// commands run inside the call on the main thread; the four asynchronous ones run as tasks on
// the runtime. A name outside the table — or one whose body has not been attached to this
// build — is not handled and the shell rejects it with "Command {} not found".
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/app/app.hpp"
#include "norvane/app/command_registry.hpp"
#include "norvane/shell/invoke.hpp"

namespace norvane::app {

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

struct CommandSpec {
  const char* name;
  RunKind run;
  std::vector<ArgSpec> args;  // in the order they are taken
};

// The 37 commands.
const std::vector<CommandSpec>& command_table();
// Byte-for-byte lookup.
const CommandSpec* find_command(std::string_view name);
// True when a body is attached to the name.
bool command_has_body(std::string_view name);
// Registration mistakes (unknown names, a name given two bodies); empty in a sound build.
std::vector<std::string> registration_problems();

class Dispatcher {
 public:
  // Serves the bodies registered by the command files.
  explicit Dispatcher(AppHandle app) : app_(std::move(app)) {}
  // Serves `bodies` instead of the registered ones (names must be in the table); tests use it
  // to exercise the table without depending on which bodies the build holds.
  Dispatcher(AppHandle app, std::map<std::string, CommandBody, std::less<>> bodies)
      : app_(std::move(app)), own_bodies_(std::move(bodies)), use_own_(true) {}

  // The invoke handler: true when the name is a served command (answered, or its task started).
  bool handle(shell::InvokeRequest& request);

 private:
  const CommandBody* body_for(std::string_view name) const;

  AppHandle app_;
  std::map<std::string, CommandBody, std::less<>> own_bodies_;
  bool use_own_ = false;
};

}  // namespace norvane::app
