/*
 * Decides whether a call from a page may run, and checks addresses before the opener opens them.
 * judge_call first sorts the name into a shell operation or a command, refuses everything from a
 * page that is not local, and lets any command through. It then checks shell operations against
 * the granted list for "main", or against a narrow set for other windows. event_of_call supplies
 * the event name that judge_call needs for listen and unlisten calls. Refusal texts pass through
 * bounded_failure_text.
 */
#include "access_list.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "navigation.hpp"
#include "norvane/core/json.hpp"
#include "norvane/core/utf8.hpp"
#include "norvane/shell/invoke.hpp"

namespace norvane::shell::gtk {

namespace {
constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";
// The failed card's "Ouvrir dans le navigateur", which every window's page shows.
constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
}  // namespace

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

// substr never throws here because it starts at 0; a name shorter than the prefix, such as "plug",
// comes back whole and does not compare equal to "plugin:".
bool is_shell_operation_name(std::string_view name) { return name.substr(0, 7) == "plugin:"; }

CallVerdict judge_call(std::string_view name, std::string_view window_label, bool local_page, std::string_view event) {
  CallVerdict v;
  v.kind = is_shell_operation_name(name) ? CallKind::ShellOperation : CallKind::Command;
  // The kind is filled in before this return, so a refused call still reports whether it was a
  // command or a shell operation.
  if (!local_page) return v;
  if (v.kind == CallKind::Command) {
    v.allowed = true;
    return v;
  }
  // In any other window, listen and unlisten are granted only when the named event is
  // kFrameLoadFailedEvent. The open_url operation is granted whatever the event.
  if (window_label != kMainWindow) {
    v.allowed = ((name == kListen || name == kUnlisten) && event == kFrameLoadFailedEvent) || name == kOpenUrl;
    return v;
  }
  const auto& ops = granted_shell_operations();
  v.allowed = std::find(ops.begin(), ops.end(), name) != ops.end();
  return v;
}

// Returns "" for any other call name, for arguments that do not parse, for a root that is not an
// object, and for an "event" that is missing or not a string.
std::string event_of_call(std::string_view name, const std::string& args_text) {
  if (name != kListen && name != kUnlisten) return {};
  auto args = json::parse(args_text);
  if (!args.ok() || !args->root().is_object()) return {};
  auto it = args->root().find("event");
  return it != args->root().end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string not_allowed_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not allowed by ACL";
  return bounded_failure_text(std::move(text));
}

namespace {

// Both ends are inclusive.
struct CodePointRange {
  char32_t first, last;
};

// Every code point of the general categories Zs, Zl, Zp, Cc and Cf, in order (Unicode 17.0,
// DerivedGeneralCategory.txt; the same since 15.0).
constexpr CodePointRange kSeparatorsAndControls[] = {
    {0x0000, 0x0020},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// upper_bound returns the first range that starts after cp, so the range before it is the last one
// starting at or below cp. For 0x00A0 that is {0x007F, 0x00A0}, so the result is true. For 0x0041
// it is {0x0000, 0x0020}, so the result is false. This lookup requires the table to be sorted and
// its ranges not to overlap.
bool is_separator_or_control(char32_t cp) {
  auto after = std::upper_bound(std::begin(kSeparatorsAndControls), std::end(kSeparatorsAndControls), cp,
                                [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return after != std::begin(kSeparatorsAndControls) && cp <= std::prev(after)->last;
}

// A separator, a control or a format character, or bytes that are not UTF-8.
bool holds_separator_or_control(std::string_view text) {
  // An undecodable step returns true before its length is used, so the loop only advances over
  // decoded code points.
  for (std::size_t i = 0; i < text.size();) {
    core::Utf8Step step = core::decode_utf8_at(text, i);
    if (!step.cp || is_separator_or_control(*step.cp)) return true;
    i += step.len;
  }
  return false;
}

}  // namespace

bool url_in_opener_scope(std::string_view url) {
  if (holds_separator_or_control(url)) return false;
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto" || scheme == "tel") return true;
  if (scheme == "http" || scheme == "https") return rest.substr(0, 2) == "//";
  return false;
}

std::optional<std::string> opener_refusal(const std::string& url) {
  // The scope check runs first, and the address must also pass GLib's URI check. nullopt means the
  // address may be opened.
  if (url_in_opener_scope(url) && g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return std::nullopt;
  return bounded_failure_text("Not allowed to open url " + url);
}

}  // namespace norvane::shell::gtk
