/*
 * Serialises MenuItem trees to JSON for the recorded calls, and keeps the installed application
 * menu and click handler in the Recorder. menu_json and menu_item_json call each other to handle
 * submenus. find_label searches the same tree depth first for a Text entry's label; the shell's
 * tray_label uses it.
 */
#include "menus.hpp"

#include <utility>

namespace norvane::shell::headless {

namespace {

json::Value menu_item_json(const MenuItem& m) {
  json::Value o = json::Value::object();
  switch (m.kind) {
    case MenuItem::Kind::Text:
      o["kind"] = "text";
      o["id"] = m.id;
      o["label"] = m.label;
      o["enabled"] = m.enabled;
      break;
    // Separators carry only their kind.
    case MenuItem::Kind::Separator: o["kind"] = "separator"; break;
    case MenuItem::Kind::Submenu:
      o["kind"] = "submenu";
      o["id"] = m.id;
      o["label"] = m.label;
      o["items"] = menu_json(m.children);
      break;
    case MenuItem::Kind::Predefined: {
      // Indexed by the predefined enum's integer value, so this order must match the order in
      // which the enum is declared.
      static const char* names[] = {"undo",       "redo",     "cut",      "copy",        "paste",
                                    "select_all", "minimize", "maximize", "close_window"};
      o["kind"] = "predefined";
      o["item"] = names[static_cast<int>(m.predefined)];
      break;
    }
  }
  return o;
}

}  // namespace

json::Value menu_json(const std::vector<MenuItem>& items) {
  json::Value a = json::Value::array();
  for (const MenuItem& m : items) a.push_back(menu_item_json(m));
  return a;
}

std::optional<std::string> find_label(const std::vector<MenuItem>& items, const std::string& id) {
  for (const MenuItem& m : items) {
    // The search is depth first in menu order, so the first Text entry with this id wins,
    // including one inside an earlier submenu. Submenu ids themselves never match.
    if (m.kind == MenuItem::Kind::Text && m.id == id) return m.label;
    if (m.kind == MenuItem::Kind::Submenu)
      if (auto l = find_label(m.children, id)) return l;
  }
  return std::nullopt;
}

ShellStatus HeadlessMenuBar::set_application_menu(const std::vector<MenuItem>& menus) {
  if (auto f = rec_.enter("menu_bar.set_application_menu", json::Value{{"menus", menu_json(menus)}})) return err(*f);
  std::lock_guard<std::mutex> l(rec_.m);
  // Stored only on success; the shell's application_menu returns a copy of this.
  rec_.app_menu = menus;
  return ok_status();
}

void HeadlessMenuBar::set_handler(MenuHandler handler) {
  // The result is discarded, so the handler is installed even when "menu_bar.set_handler" is told
  // to fail.
  rec_.enter("menu_bar.set_handler", json::Value::object());
  std::lock_guard<std::mutex> l(rec_.m);
  rec_.menu_handler = std::move(handler);
}

}  // namespace norvane::shell::headless
