#pragma once
// The tray icon and its menu, built by setup after the window menu.
#include <string>
#include <vector>

#include "norvane/app/app.hpp"
#include "norvane/core/result.hpp"
#include "norvane/shell/menus.hpp"

namespace norvane::app {

inline constexpr const char* kTrayId = "norvane-drive-tray";
// The platform's item has no tooltip: this is its title.
inline constexpr const char* kTrayTooltip = "Norvane Desktop — synchronisation inactive";
inline constexpr const char* kMissingIconText = "icône par défaut manquante";
inline constexpr const char* kPauseEntryId = "pause_sync";

// The pause entry's label for the pause state: "Reprendre la synchronisation" while paused,
// else "Mettre en pause la synchronisation".
const char* pause_entry_label(bool paused);

// The twelve entries, the pause entry labelled for `paused`.
std::vector<shell::MenuItem> tray_menu_items(bool paused);

// Creates the icon with the context's default window icon as its image, the menu (its pause
// entry telling the pause state of now) and `on_tray_menu_event` as the handler, then keeps the
// pause entry's label in step with every later pause change. Fails with "icône par défaut
// manquante" when the context holds no icon, else with the platform's text; either stops setup.
Result<Unit, std::string> build_tray(const AppHandle& app);

// The handler: carries out the entry `id` on the main thread; other ids are ignored. Reports
// nothing.
void on_tray_menu_event(const AppHandle& app, const std::string& id);

}  // namespace norvane::app
