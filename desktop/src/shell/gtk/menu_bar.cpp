/*
 * Builds the application's menu bar as a GMenu model, with one GSimpleAction per clickable entry
 * in the application's action map, and runs the standard entries against the active web view or
 * window. `set_application_menu` runs on the main thread through the loop's `call`. It removes the
 * previous actions, empties the shared model in place and refills it recursively through `fill`.
 * Each action's activate callback reaches its `Entry` by raw pointer, so an entry must live as
 * long as its action does.
 */
#include <cctype>

#include "menu_bar.hpp"
#include "web_windows.hpp"

namespace norvane::shell::gtk {

const char* predefined_label(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::Undo: return "Undo";
    case PredefinedItem::Redo: return "Redo";
    case PredefinedItem::Cut: return "Cut";
    case PredefinedItem::Copy: return "Copy";
    case PredefinedItem::Paste: return "Paste";
    case PredefinedItem::SelectAll: return "Select All";
    case PredefinedItem::Minimize: return "Minimize";
    case PredefinedItem::Maximize: return "Maximize";
    case PredefinedItem::CloseWindow: return "Close Window";
  }
  // Reached only for a value outside the enumerators, such as a cast integer; the caller then gets
  // an empty label.
  return "";
}

// The keys the web view itself answers with the same editing commands: shown beside the edit
// entries, but not bound by the menu, so the page still sees its key presses first.
const char* predefined_accel_hint(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::Undo: return "<Primary>z";
    case PredefinedItem::Redo: return "<Primary><Shift>z";
    case PredefinedItem::Cut: return "<Primary>x";
    case PredefinedItem::Copy: return "<Primary>c";
    case PredefinedItem::Paste: return "<Primary>v";
    case PredefinedItem::SelectAll: return "<Primary>a";
    default: return nullptr;
  }
}

void run_predefined(WebWindows& windows, PredefinedItem item) {
  const char* command = nullptr;
  switch (item) {
    case PredefinedItem::Undo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
    case PredefinedItem::Redo: command = WEBKIT_EDITING_COMMAND_REDO; break;
    case PredefinedItem::Cut: command = WEBKIT_EDITING_COMMAND_CUT; break;
    case PredefinedItem::Copy: command = WEBKIT_EDITING_COMMAND_COPY; break;
    case PredefinedItem::Paste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
    case PredefinedItem::SelectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    default: break;
  }
  if (command) {
    // Editing commands go to the focused web view as if typed there; with no active view the entry
    // does nothing.
    if (WebKitWebView* view = windows.active_view()) webkit_web_view_execute_editing_command(view, command);
    return;
  }
  GtkWindow* window = windows.active_window();
  if (!window) return;
  if (item == PredefinedItem::Minimize) {
    gtk_window_iconify(window);
  } else if (item == PredefinedItem::Maximize) {
    // Maximize toggles, so choosing it on a maximized window restores it.
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  } else if (item == PredefinedItem::CloseWindow) {
    gtk_window_close(window);  // a close request: the window is hidden, as for its close button
  }
}

namespace {

void append_submenu(GMenu* parent, const MenuItem& item, GMenu* sub) {
  // The menu item takes its own reference to `sub`, which is why callers unref theirs right after
  // appending.
  GMenuItem* menu_item = g_menu_item_new_submenu(item.label.c_str(), G_MENU_MODEL(sub));
  if (!item.id.empty()) g_menu_item_set_attribute(menu_item, "id", "s", item.id.c_str());
  g_menu_append_item(parent, menu_item);
  g_object_unref(menu_item);
}

std::string action_name(const std::string& id) {
  std::string out = "menu.";
  // Any character other than a letter, digit, '.' or '-' becomes '-': "file/open x" gives
  // "menu.file-open-x". Different ids can therefore meet on one name, which `fill` separates with
  // numbered suffixes.
  for (char c : id) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '-';
  return out;
}

}  // namespace

AppMenuBar::~AppMenuBar() {
  if (bar_) g_object_unref(bar_);
}

void AppMenuBar::attach(GtkApplication* app) {
  app_ = app;
  if (!bar_) bar_ = g_menu_new();
  // GTK takes a menu bar only from a registered application; its own start-up handler runs first.
  g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication* application, gpointer bar) {
                     gtk_application_set_menubar(GTK_APPLICATION(application), G_MENU_MODEL(bar));
                   }),
                   bar_);
}

void AppMenuBar::set_handler(MenuHandler handler) {
  // Capturing `handler` by reference holds because `call` either runs the lambda directly or waits
  // for it. When the loop has ended, the handler is not stored.
  loop_.call(
      [this, &handler]() {
        handler_ = std::move(handler);
        return true;
      },
      false);
}

std::string AppMenuBar::action_for(const std::string& id) const {
  for (const auto& e : entries_) {
    // Standard entries are skipped; when ids repeat, the first text entry wins.
    if (!e->predefined && e->id == id) return "app." + e->action;
  }
  return {};
}

void AppMenuBar::clear_actions() {
  if (app_) {
    // Actions are removed under the possibly suffixed name each entry got. The entries are dropped
    // only afterwards, since the actions' callbacks point at them.
    for (const auto& e : entries_) g_action_map_remove_action(G_ACTION_MAP(app_), e->action.c_str());
  }
  entries_.clear();
}

void AppMenuBar::fill(GMenu* menu, const std::vector<MenuItem>& items) {
  GMenu* section = g_menu_new();
  // Items between separators form one section, and empty sections are skipped. So [A, separator,
  // separator, B] yields just two sections, and leading or trailing separators add nothing.
  auto flush = [&]() {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const MenuItem& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::Separator: flush(); break;
      case MenuItem::Kind::Submenu: {
        GMenu* sub = g_menu_new();
        fill(sub, item.children);
        append_submenu(section, item, sub);
        g_object_unref(sub);
        break;
      }
      case MenuItem::Kind::Text:
      case MenuItem::Kind::Predefined: {
        auto entry = std::make_unique<Entry>();
        entry->owner = this;
        entry->predefined = item.kind == MenuItem::Kind::Predefined;
        entry->item = item.predefined;
        entry->id = item.id;
        std::string base = entry->predefined ? std::string("std.") + std::to_string(static_cast<int>(item.predefined))
                                             : action_name(item.id);
        std::string name = base;
        // Finds a free name. If "menu.save" is already taken by an earlier entry, it tries
        // "menu.save-2", then "menu.save-3". `app_` is non-null here because
        // `set_application_menu` checks it first.
        for (int n = 2; g_action_map_lookup_action(G_ACTION_MAP(app_), name.c_str()); ++n) {
          name = base + "-" + std::to_string(n);
        }
        entry->action = name;
        GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
        g_simple_action_set_enabled(action, item.enabled ? TRUE : FALSE);
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                           auto* e = static_cast<Entry*>(data);
                           if (e->predefined) {
                             run_predefined(e->owner->windows_, e->item);
                           } else if (e->owner->handler_) {
                             e->owner->handler_(e->id);
                           }
                         }),
                         entry.get());
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
        g_object_unref(action);
        std::string detailed = "app." + name;
        const char* label = entry->predefined ? predefined_label(item.predefined) : item.label.c_str();
        GMenuItem* menu_item = g_menu_item_new(label, detailed.c_str());
        // Our own entries carry their id, so what the bus shows can be matched to the program's.
        if (!entry->predefined) g_menu_item_set_attribute(menu_item, "id", "s", item.id.c_str());
        // Only displays the shortcut; no accelerator is registered, so the key press still reaches
        // the web view.
        if (const char* hint = entry->predefined ? predefined_accel_hint(item.predefined) : nullptr)
          g_menu_item_set_attribute(menu_item, "accel", "s", hint);
        g_menu_append_item(section, menu_item);
        g_object_unref(menu_item);
        entries_.push_back(std::move(entry));
        break;
      }
    }
  }
  // Closes the last open section, which no separator ends.
  flush();
  g_object_unref(section);
}

ShellStatus AppMenuBar::set_application_menu(const std::vector<MenuItem>& menus) {
  return loop_.call(
      [this, &menus]() -> ShellStatus {
        if (!app_) return err(std::string("the application is not built"));
        for (const MenuItem& m : menus) {
          // Checked before anything is removed, so a rejected menu leaves the current bar and its
          // actions as they were.
          if (m.kind != MenuItem::Kind::Submenu) return err("menu bar entry is not a submenu: " + m.id);
        }
        clear_actions();
        // Filled in place: the model stays the one the windows were realized with.
        g_menu_remove_all(bar_);
        for (const MenuItem& m : menus) {
          GMenu* sub = g_menu_new();
          fill(sub, m.children);
          append_submenu(bar_, m, sub);
          g_object_unref(sub);
        }
        return ok_status();
      },
      ShellStatus(err(std::string("the event loop has ended"))));
}

}  // namespace norvane::shell::gtk
