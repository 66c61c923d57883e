/*
 * Builds the application menu bar and handles its commands. window_menu_items produces four
 * submenus, build_window_menu installs them and registers the handler, and on_window_menu_event
 * maps each id to a desktop action. Module entries are generated from kModules, each with an id
 * made of kModuleIdPrefix and the module's id. The handler strips that prefix to look the module
 * back up, so building and handling depend on the same prefix.
 */
#include "norvane/app/window_menu.hpp"

#include <string_view>

#include "norvane/app/desktop_actions.hpp"
#include "norvane/app/module_windows.hpp"

namespace norvane::app {

namespace {

using shell::MenuItem;
using shell::PredefinedItem;

// Used both to build module ids and to recognise them, so the two always agree. For example, a
// module id x becomes the entry id "norvane.window.x".
constexpr std::string_view kModuleIdPrefix = "norvane.window.";

// The module entries' labels: the name, four spaces, then the shortcut's symbols as text only.
constexpr const char* kModuleLabels[] = {"Mail    ⌘⇧M", "Vorta    ⌘⇧P", "Todo    ⌘⇧T", "Calendrier    ⌘⇧C",
                                         "Documents    ⌘⇧D"};
// Labels are paired with modules by position. This check only forces the two arrays to have the
// same length, so reordering one without the other would still compile but mislabel entries.
static_assert(std::size(kModuleLabels) == kModules.size());

}  // namespace

std::vector<MenuItem> window_menu_items() {
  std::vector<MenuItem> modules;
  for (size_t i = 0; i < kModules.size(); ++i) {
    // Index i pairs kModules[i] with kModuleLabels[i]. The entry's id gets the prefix, and its
    // label is plain text.
    modules.push_back(MenuItem::text(std::string(kModuleIdPrefix) + kModules[i].id, kModuleLabels[i]));
  }
  return {
      MenuItem::submenu("norvane", "Norvane Desktop",
                        {
                            MenuItem::text("norvane.open_window", "Afficher Norvane Desktop"),
                            MenuItem::text("norvane.reload", "Recharger Norvane"),
                            MenuItem::text("norvane.open_browser", "Ouvrir Norvane dans le navigateur"),
                            MenuItem::separator(),
                            MenuItem::text("norvane.drive", "Drive / diagnostic sync"),
                            MenuItem::text("norvane.notifications", "Notifications"),
                            MenuItem::text("norvane.quillo", "Ouvrir Quillo    ⌘⇧J"),
                            MenuItem::text("norvane.preferences", "Préférences"),
                            MenuItem::separator(),
                            MenuItem::text("norvane.toggle_pause", "Mettre en pause / reprendre la sync"),
                            MenuItem::text("norvane.reset_pwa_session", "Réinitialiser la session PWA"),
                            MenuItem::separator(),
                            MenuItem::text("norvane.quit", "Quitter"),
                        }),
      MenuItem::submenu("modules", "Fenêtres modules", std::move(modules)),
      MenuItem::submenu("edit", "Édition",
                        {
                            MenuItem::standard(PredefinedItem::Undo),
                            MenuItem::standard(PredefinedItem::Redo),
                            MenuItem::separator(),
                            MenuItem::standard(PredefinedItem::Cut),
                            MenuItem::standard(PredefinedItem::Copy),
                            MenuItem::standard(PredefinedItem::Paste),
                            MenuItem::standard(PredefinedItem::SelectAll),
                        }),
      MenuItem::submenu("window", "Fenêtre",
                        {
                            MenuItem::standard(PredefinedItem::Minimize),
                            MenuItem::standard(PredefinedItem::Maximize),
                            MenuItem::standard(PredefinedItem::CloseWindow),
                        }),
  };
}

// The handler is set only after the menu is installed. If installation fails, the error is
// returned and no handler is registered.
Result<Unit, std::string> build_window_menu(const AppHandle& app) {
  shell::MenuBar& bar = app.shell().menu_bar();
  if (auto installed = bar.set_application_menu(window_menu_items()); !installed.ok())
    return err(std::move(installed).error());
  // The handle is captured by value, so the handler stays valid after this function returns.
  bar.set_handler([app](const std::string& id) { on_window_menu_event(app, id); });
  return Unit{};
}

// Fixed ids are checked before the module prefix. None of them begins with "norvane.window.", so
// the order does not change which branch runs.
void on_window_menu_event(const AppHandle& app, const std::string& id) {
  if (id == "norvane.open_window") {
    show_main_window(app);
  } else if (id == "norvane.reload") {
    reload_web_app(app);
  } else if (id == "norvane.open_browser") {
    open_web_app_in_browser(app);
  } else if (id == "norvane.drive") {
    show_main_window_on(app, kRouteDrive);
  } else if (id == "norvane.notifications") {
    show_main_window_on(app, kRouteNotifications);
  } else if (id == "norvane.quillo") {
    (void)trigger_open_quillo(app);
  } else if (id == "norvane.preferences") {
    show_main_window_on(app, kRoutePreferences);
  } else if (id == "norvane.toggle_pause") {
    toggle_sync_pause(app);
  } else if (id == "norvane.reset_pwa_session") {
    // Resetting the PWA session is reachable from this menu but not from the tray.
    request_session_reset(app);
  } else if (id == "norvane.quit") {
    quit_program(app);
  } else if (std::string_view(id).starts_with(kModuleIdPrefix)) {
    // The id after the prefix is looked up with find_module. An unknown module, or the bare prefix
    // alone, does nothing.
    if (const ModuleRow* module = find_module(std::string_view(id).substr(kModuleIdPrefix.size())))
      open_module_window_from_menu(app, *module);
  }
}

}  // namespace norvane::app
