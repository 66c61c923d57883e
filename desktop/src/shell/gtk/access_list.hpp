#pragma once
// Which page may call what. A page call is either one of the program's own commands or a shell
// operation ("plugin:NAME|OP"). The program's own local page, in the top frame, may call the
// program's commands from any of its windows; the few shell operations the page uses are granted
// to the window "main" alone; a framed or remote document may call nothing.
#include <string>
#include <string_view>
#include <vector>

namespace norvane::shell::gtk {

enum class CallKind { Command, ShellOperation };

struct CallVerdict {
  bool allowed = false;
  CallKind kind = CallKind::Command;
};

// The shell operations the page uses, and so the only ones granted (to "main").
const std::vector<std::string_view>& granted_shell_operations();

bool is_shell_operation_name(std::string_view name);

// `local_page`: the call comes from the program's own page in the window's top frame.
CallVerdict judge_call(std::string_view name, std::string_view window_label, bool local_page);

// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view name);

// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*" (scheme compared without
// regard to case, as the address parser lower-cases it). An address holding a space or a control
// character (C0, DEL, C1) is outside it: GLib's parser takes "https://evil.test/\nx" as valid, and
// the handler that receives it may read such an address as two.
bool url_in_opener_scope(std::string_view url);

}  // namespace norvane::shell::gtk
