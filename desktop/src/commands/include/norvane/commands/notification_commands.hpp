#pragma once
// Commands of the notification centre: raise one (the page and the framed web application), list,
// mark read, clear. The service itself (the list, desktop delivery, do-not-disturb) is the
// application's (app/notifications.hpp).
#include <optional>
#include <string>

#include "norvane/commands/command_call.hpp"
#include "norvane/core/json.hpp"

namespace norvane::commands {

// The argument of the `notify` command.
struct NotifyRequest {
  std::string module;
  std::string title;
  std::optional<std::string> body;
};

// Title and body are trimmed of Unicode white space; the module is kept as sent.
CommandResult notify(CommandCall& call);
CommandResult list_notifications(CommandCall& call);
// `id` none: every unread notification. Answers how many changed.
CommandResult mark_notifications_read(CommandCall& call);
CommandResult clear_notifications(CommandCall& call);

}  // namespace norvane::commands

namespace norvane::json {
// `module` and `title` required texts, `body` optional text; other keys ignored.
template <>
struct Decoder<commands::NotifyRequest> {
  static Result<commands::NotifyRequest, JsonError> decode(const Document& doc, const Value& v);
};
}  // namespace norvane::json
