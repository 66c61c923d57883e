#pragma once
// Which page may call what. A page call is either one of the program's own commands or a shell
// operation ("plugin:NAME|OP"). The program's own local page, in the top frame, may call the
// program's commands from any of its windows; the few shell operations the page uses are granted
// to the window "main" alone, except that every window's page may follow its own frame's failure
// and open an address in the browser (its failed card offers both); a framed or remote document
// may call nothing.
#include <optional>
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

// `local_page`: the call comes from the program's own page in the window's top frame. `event`:
// the event that a "plugin:event|listen" or "plugin:event|unlisten" call names. A module window's
// page frames the application as the main window's does and must hear as soon as its frame cannot
// load ("norvane://frame-load-failed", sent to that window alone); it may listen to that event and
// to no other. Its failed card's "Ouvrir dans le navigateur" opens the application in the browser
// as the main window's does, so the opener (within its scope) is granted to it too.
CallVerdict judge_call(std::string_view name, std::string_view window_label, bool local_page,
                       std::string_view event = {});

// The event that a listen or unlisten call names in its JSON arguments, for judge_call; "" for
// any other call, or arguments without a text "event".
std::string event_of_call(std::string_view name, const std::string& args_text);

// "Command {} not allowed by ACL", bounded as every failure text (shell::bounded_failure_text).
std::string not_allowed_text(std::string_view name);

// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*" (scheme compared without
// regard to case, as the address parser lower-cases it). An address holding a character of the
// Unicode categories Zs, Zl, Zp, Cc or Cf (spaces, line and paragraph separators, controls,
// format characters such as U+202E or U+FEFF), or bytes that are not UTF-8, is outside it: GLib's
// parser takes "https://evil.test/\nx" as valid, the handler that receives it may read such an
// address as two, and an invisible or reordering character shows the user another address.
bool url_in_opener_scope(std::string_view url);

// Why the opener refuses `url`: outside its scope, or not an address GLib can parse; the text
// ("Not allowed to open url {}") is bounded as every failure text. Empty when it may be opened.
std::optional<std::string> opener_refusal(const std::string& url);

}  // namespace norvane::shell::gtk
