#pragma once
// Module windows: each module of the web platform (mail, Vorta, Todo, calendar, documents) in a
// window of its own, at most one window per module. The window menu, the global shortcuts and the
// `open_pwa_window` command all end in `create_or_focus_module_window`, which brings an existing
// window forward instead of opening a second one.
#include <array>
#include <string>
#include <string_view>

#include "norvane/app/app.hpp"
#include "norvane/core/result.hpp"
#include "norvane/shell/windows.hpp"

namespace norvane::app {

// One module of the platform: the id its window label is made from, the window's title and the
// route of the web application that the window frames.
struct ModuleRow {
  const char* id;
  const char* title;
  const char* route;
};

// The five modules, in the order of the window menu and of the shortcuts.
inline constexpr std::array<ModuleRow, 5> kModules = {{
    {"mail", "Mail — Norvane", "/emails"},
    {"vorta", "Vorta — Norvane", "/vorta"},
    {"todo", "Todo — Norvane", "/todos"},
    {"calendar", "Calendrier — Norvane", "/calendrier"},
    {"documents", "Documents — Norvane", "/documents"},
}};

// The row of `id`, or null.
const ModuleRow* find_module(std::string_view id);

// Size of a new module window (inner, logical pixels) and the smallest it may be made.
inline constexpr int kModuleWindowWidth = 1180;
inline constexpr int kModuleWindowHeight = 820;
inline constexpr int kModuleWindowMinWidth = 860;
inline constexpr int kModuleWindowMinHeight = 560;

// Labels of the program's windows that show the web application: the main window and every
// module window ("norvane-" + the cleaned id).
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kModuleLabelPrefix = "norvane-";

// Failure texts of `open_pwa_window`.
inline constexpr const char* kInvalidPwaUrlText = "URL Norvane invalide pour la fenêtre PWA";
inline constexpr const char* kUnapprovedOriginText = "Seules les origines Norvane approuvées sont autorisées";

// "norvane-" + the id with every character (not byte) other than an ASCII letter or digit made
// "-", then the "-" at both ends removed: "Mail Pro!" -> "norvane-Mail-Pro", "aéb" ->
// "norvane-a-b". Ids that clean to the same text reach the same window.
std::string module_window_label(std::string_view module_id);

// The local page with the route framed: "index.html?pwaPath={route}&desktopWindow=1". A route
// without its leading "/" gets one; the route is percent-encoded as a query component, '/' kept,
// so "&", "#", "+" or "=" in a route cannot change the meaning of the query.
std::string module_page_address(std::string_view route);

// Accepts an address of the approved web application only: scheme https, host the built-in
// default web origin's host (any case), port absent or 443, no user information, and nothing a
// parser could read two ways (backslash, control character, white space, invalid UTF-8). The
// answer is the address written again from its parts ("https://" host path [?query] [#fragment],
// non-ASCII bytes percent-encoded), never the given text; the failure is one of the two texts
// above.
Result<std::string, std::string> approved_pwa_url(std::string_view url);

// Shows and focuses the window of the label made from `module_id` when it exists (its title and
// page stay as they are); otherwise creates it with `address`, `title` and the module window's
// sizes. The platform's failure text is returned; a window that cannot be shown is not focused.
Result<Unit, std::string> create_or_focus_module_window(const AppHandle& app, std::string_view module_id,
                                                        std::string_view title, const shell::WindowUrl& address);

// `create_or_focus_module_window` with the local page framing `route`.
Result<Unit, std::string> open_module_route(const AppHandle& app, std::string_view module_id, std::string_view title,
                                            std::string_view route);

// The shortcuts' way in: fails with the poisoned-lock text when the configuration lock is
// poisoned (nothing is opened), else `open_module_route`.
Result<Unit, std::string> open_module_window(const AppHandle& app, const ModuleRow& module);

// The window menu's way in: the same, reporting nothing.
void open_module_window_from_menu(const AppHandle& app, const ModuleRow& module);

}  // namespace norvane::app
