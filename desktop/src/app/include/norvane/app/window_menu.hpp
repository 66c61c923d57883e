#pragma once
// The window menu: the application-wide menu bar, built by setup, and its handler.
//
//   "Norvane Desktop" (norvane)   the tray's main actions, the pause and the session reset request
//   "Fenêtres modules" (modules)  one entry per module window
//   "Édition" (edit)              the platform's Undo, Redo, Cut, Copy, Paste, Select All
//   "Fenêtre" (window)            the platform's Minimize, Maximize, Close Window
#include <string>
#include <vector>

#include "norvane/app/app.hpp"
#include "norvane/core/result.hpp"
#include "norvane/shell/menus.hpp"

namespace norvane::app {

// The four menus, each entry in its order.
std::vector<shell::MenuItem> window_menu_items();

// Builds the menu bar, installs it as the application-wide menu (replacing any earlier one),
// then installs `on_window_menu_event` as its handler. The platform's failure text is setup's
// fatal failure.
Result<Unit, std::string> build_window_menu(const AppHandle& app);

// The handler: carries out the entry `id` on the main thread; any other id (the tray's, the
// platform's own entries) is ignored. Reports nothing.
void on_window_menu_event(const AppHandle& app, const std::string& id);

}  // namespace norvane::app
