/*
 * Builds the tray icon's menu and handles its clicks. tray_menu_items lays out the entries,
 * build_tray creates the tray with the window icon and a pause label matching the stored flag, and
 * on_tray_menu_event maps each entry id to a desktop action. After creation the pause label is
 * kept current by a listener on the state's pause notifications. Without a state, the tray is
 * still created, but that label stays as it was first built.
 */
#include "norvane/app/tray_menu.hpp"

#include "norvane/app/desktop_actions.hpp"

namespace norvane::app {

using shell::MenuItem;

// The label names what a click would do, not the current state: when paused is true, the entry
// offers to resume.
const char* pause_entry_label(bool paused) {
  return paused ? "Reprendre la synchronisation" : "Mettre en pause la synchronisation";
}

std::vector<MenuItem> tray_menu_items(bool paused) {
  return {
      MenuItem::text("open_folder", "Ouvrir le dossier Norvane Drive"),
      MenuItem::text("open_window", "Ouvrir Norvane Desktop"),
      MenuItem::text("reload_norvane", "Recharger Norvane"),
      MenuItem::text("open_browser", "Ouvrir Norvane dans le navigateur"),
      MenuItem::text("drive_sync", "Synchronisation Drive…"),
      MenuItem::text(kPauseEntryId, pause_entry_label(paused)),
      MenuItem::separator(),
      MenuItem::text("notifications", "Notifications…"),
      MenuItem::text("quillo", "Ouvrir Quillo (⌘⇧J)"),
      MenuItem::text("preferences", "Préférences…"),
      MenuItem::separator(),
      MenuItem::text("quit", "Quitter"),
  };
}

// An invalid window icon fails before the platform is touched, so no tray is created and no
// listener is added.
Result<Unit, std::string> build_tray(const AppHandle& app) {
  const shell::RgbaImage& icon = app.context().default_window_icon;
  if (!icon.valid()) return err(std::string(kMissingIconText));

  // The label tells the state the program starts with (a pause kept from the last run included).
  AppState* state = app.state();
  bool paused = false;
  if (state) {
    auto flag = state->sync_paused.read();
    // A failed read of the flag counts as not paused, so the entry then offers to pause.
    paused = flag.ok() && flag.value();
  }
  shell::TraySpec spec;
  spec.id = kTrayId;
  spec.icon = icon;
  spec.tooltip = kTrayTooltip;
  spec.menu = tray_menu_items(paused);
  // The handle is captured by value, so the callback stays usable after build_tray returns.
  spec.on_menu_event = [app](const std::string& id) { on_tray_menu_event(app, id); };
  // On a create failure the platform's error is returned and the pause listener is never
  // subscribed.
  if (auto created = app.shell().tray().create(spec); !created.ok()) return err(std::move(created).error());

  if (state) {
    // Whatever changed the pause (this menu, the window menu, the page), the entry follows. The
    // listener holds the platform, not the application: the state must not keep itself alive.
    shell::Shell* platform = &app.shell();
    state->pause_listeners.subscribe([platform](bool now_paused) {
      (void)platform->tray().set_item_label(kTrayId, kPauseEntryId, pause_entry_label(now_paused));
    });
  }
  return Unit{};
}

// Ids match those in tray_menu_items, with kPauseEntryId shared by both. An id not listed here
// does nothing.
void on_tray_menu_event(const AppHandle& app, const std::string& id) {
  if (id == "open_window") {
    show_main_window(app);
  } else if (id == "drive_sync") {
    show_main_window_on(app, kRouteDrive);
  } else if (id == "notifications") {
    show_main_window_on(app, kRouteNotifications);
  } else if (id == "preferences") {
    show_main_window_on(app, kRoutePreferences);
  } else if (id == "reload_norvane") {
    reload_web_app(app);
  } else if (id == "quillo") {
    (void)trigger_open_quillo(app);
  } else if (id == "open_folder") {
    open_sync_root_or_drive_screen(app);
  } else if (id == "open_browser") {
    open_web_app_in_browser(app);
  } else if (id == kPauseEntryId) {
    toggle_sync_pause(app);
  } else if (id == "quit") {
    quit_program(app);
  }
}

}  // namespace norvane::app
