/*
 * Command bodies for the Drive service: signing in, listing spaces and selecting spaces. Each
 * converts the drive result to JSON or passes its failure text through as the answer.
 */
#include "norvane/commands/drive_commands.hpp"

#include <string>
#include <vector>

#include "norvane/drive/sign_in.hpp"
#include "norvane/drive/spaces.hpp"

namespace norvane::commands {

// Keys are snake_case. The space's type is written under "space_type".
json::Value space_answer_json(const drive::DriveSpaceResponse& s) {
  json::Value o = json::Value::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["slug"] = s.slug;
  o["space_type"] = s.type;
  o["sync_policy"] = s.sync_policy;
  o["sensitivity"] = s.sensitivity;
  return o;
}

// Runs as a task: the exchange with the Drive API happens off the main thread.
CommandResult login_real(CommandCall& call) {
  auto info = drive::sign_in(call.state().session_context(), call.app().shell().credentials(), call.text("email"),
                             call.text("password"));
  if (!info.ok()) return err(std::move(info).error());
  return drive::to_json(info.value());
}

// Runs as a task.
CommandResult list_spaces_real(CommandCall& call) {
  auto spaces = drive::list_spaces(call.state().session_context(), call.app().shell().credentials());
  if (!spaces.ok()) return err(std::move(spaces).error());
  json::Value out = json::Value::array();
  // Spaces are answered in the order drive::list_spaces returns them.
  for (const drive::DriveSpaceResponse& s : spaces.value()) out.push_back(space_answer_json(s));
  return out;
}

CommandResult select_spaces(CommandCall& call) {
  auto kept = drive::select_spaces(call.state().session_context(), call.text_list("spaceIds"));
  if (!kept.ok()) return err(std::move(kept).error());
  json::Value out = json::Value::array();
  // Answers with the ids drive::select_spaces returns, not the list the page sent.
  for (const std::string& id : kept.value()) out.push_back(id);
  return out;
}

}  // namespace norvane::commands
