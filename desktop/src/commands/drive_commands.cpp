// Commands of the sign-in and spaces screens: sign-in, the spaces list and the selection.
#include <string>
#include <vector>

#include "norvane/app/command_registry.hpp"
#include "norvane/app/records.hpp"
#include "norvane/drive/sign_in.hpp"
#include "norvane/drive/spaces.hpp"

namespace norvane::commands {

namespace {

// Runs as a task: the exchange with the Drive API happens off the main thread.
app::CommandResult login_real(app::CommandCall& call) {
  auto info = drive::sign_in(call.state().session_context(), call.app().shell().credentials(), call.text("email"), call.text("password"));
  if (!info.ok()) return err(std::move(info).error());
  return drive::to_json(info.value());
}

// Runs as a task.
app::CommandResult list_spaces_real(app::CommandCall& call) {
  auto spaces = drive::list_spaces(call.state().session_context(), call.app().shell().credentials());
  if (!spaces.ok()) return err(std::move(spaces).error());
  json::Value out = json::Value::array();
  for (const drive::DriveSpaceResponse& s : spaces.value()) out.push_back(app::space_answer_json(s));
  return out;
}

app::CommandResult select_spaces(app::CommandCall& call) {
  auto kept = drive::select_spaces(call.state().session_context(), call.text_list("spaceIds"));
  if (!kept.ok()) return err(std::move(kept).error());
  json::Value out = json::Value::array();
  for (const std::string& id : kept.value()) out.push_back(id);
  return out;
}

}  // namespace

NV_REGISTER_COMMAND(login_real, login_real);
NV_REGISTER_COMMAND(list_spaces_real, list_spaces_real);
NV_REGISTER_COMMAND(select_spaces, select_spaces);

}  // namespace norvane::commands
