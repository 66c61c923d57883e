#include "access_list.hpp"

#include <algorithm>
#include <cctype>

namespace norvane::shell::gtk {

namespace {
constexpr std::string_view kMainWindow = "main";
}

const std::vector<std::string_view>& granted_shell_operations() {
  // Least privilege: what the page calls and nothing more (no window, tray, menu, clipboard,
  // path or developer-tools operation, no exit, no save chooser).
  static const std::vector<std::string_view> ops = {
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:app|version",
      "plugin:updater|check",
      "plugin:updater|download_and_install",
      "plugin:process|restart",
      "plugin:autostart|enable",
      "plugin:autostart|disable",
      "plugin:autostart|is_enabled",
      "plugin:notification|is_permission_granted",
      "plugin:notification|request_permission",
      "plugin:opener|open_url",
      "plugin:dialog|open",
  };
  return ops;
}

bool is_shell_operation_name(std::string_view name) { return name.substr(0, 7) == "plugin:"; }

CallVerdict judge_call(std::string_view name, std::string_view window_label, bool local_page) {
  CallVerdict v;
  v.kind = is_shell_operation_name(name) ? CallKind::ShellOperation : CallKind::Command;
  if (!local_page) return v;
  if (v.kind == CallKind::Command) {
    v.allowed = true;
    return v;
  }
  const auto& ops = granted_shell_operations();
  v.allowed = window_label == kMainWindow && std::find(ops.begin(), ops.end(), name) != ops.end();
  return v;
}

std::string not_allowed_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not allowed by ACL";
  return text;
}

namespace {

// A space, a C0 control or DEL, or a C1 control (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F" in UTF-8).
bool holds_space_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

bool url_in_opener_scope(std::string_view url) {
  if (holds_space_or_control(url)) return false;
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto" || scheme == "tel") return true;
  if (scheme == "http" || scheme == "https") return rest.substr(0, 2) == "//";
  return false;
}

}  // namespace norvane::shell::gtk
