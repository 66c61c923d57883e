/*
 * Keeps a single tray icon in the Recorder and lets item labels be changed in place. create
 * records the spec, then checks the icon and that no tray exists yet. set_item_label finds the
 * Text entry by id with relabel, searching submenus depth first. It edits the stored spec that the
 * shell's tray_spec and tray_label report.
 */
#include <utility>

#include "menus.hpp"

namespace norvane::shell::headless {

namespace {

// Changes only the first matching Text entry; returning true also stops the search in the
// enclosing levels.
bool relabel(std::vector<MenuItem>& items, const std::string& id, const std::string& label) {
  for (MenuItem& m : items) {
    if (m.kind == MenuItem::Kind::Text && m.id == id) {
      m.label = label;
      return true;
    }
    if (m.kind == MenuItem::Kind::Submenu && relabel(m.children, id, label)) return true;
  }
  return false;
}

}  // namespace

ShellStatus HeadlessTray::create(const TraySpec& spec) {
  if (auto f = rec_.enter("tray.create", json::Value{{"id", spec.id},
                                                     {"tooltip", spec.tooltip},
                                                     {"icon", json::Value{{"width", spec.icon.width},
                                                                          {"height", spec.icon.height},
                                                                          {"bytes", spec.icon.pixels.size()}}},
                                                     {"menu", menu_json(spec.menu)}}))
    return err(*f);
  // Checked after recording, so an invalid icon still appears as a non-failed "tray.create" call.
  if (!spec.icon.valid()) return err(std::string("the tray icon has no image"));
  std::lock_guard<std::mutex> l(rec_.m);
  // Only one tray is allowed: a second create fails even with a different id.
  if (rec_.tray) return err("tray icon `" + spec.id + "` already exists");
  rec_.tray = spec;
  return ok_status();
}

ShellStatus HeadlessTray::set_item_label(const std::string& tray_id, const std::string& item_id,
                                         const std::string& label) {
  if (auto f = rec_.enter("tray.set_item_label", json::Value{{"tray", tray_id}, {"id", item_id}, {"label", label}}))
    return err(*f);
  std::lock_guard<std::mutex> l(rec_.m);
  // tray_id must match the id of the created tray.
  if (!rec_.tray || rec_.tray->id != tray_id) return err("tray icon not found: " + tray_id);
  if (!relabel(rec_.tray->menu, item_id, label)) return err("menu item not found: " + item_id);
  return ok_status();
}

}  // namespace norvane::shell::headless
