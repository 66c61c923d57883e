#pragma once
// The application-wide menu bar and the tray icon, built from one small menu model.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "norvane/shell/types.hpp"

namespace norvane::shell {

// Entries whose label, accelerator and action are the platform's own.
enum class PredefinedItem { Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, CloseWindow };

struct MenuItem {
  enum class Kind { Text, Separator, Submenu, Predefined };
  Kind kind = Kind::Text;
  std::string id;     // Text, Submenu
  std::string label;  // Text, Submenu
  bool enabled = true;
  PredefinedItem predefined = PredefinedItem::Undo;  // Predefined
  std::vector<MenuItem> children;                    // Submenu

  static MenuItem text(std::string id, std::string label) {
    MenuItem m;
    m.kind = Kind::Text;
    m.id = std::move(id);
    m.label = std::move(label);
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::Separator;
    return m;
  }
  static MenuItem submenu(std::string id, std::string label, std::vector<MenuItem> children) {
    MenuItem m;
    m.kind = Kind::Submenu;
    m.id = std::move(id);
    m.label = std::move(label);
    m.children = std::move(children);
    return m;
  }
  static MenuItem standard(PredefinedItem p) {
    MenuItem m;
    m.kind = Kind::Predefined;
    m.predefined = p;
    return m;
  }
};

// The handler of menu entries: called on the main thread with the chosen entry's id.
using MenuHandler = std::function<void(const std::string& id)>;

class MenuBar {
 public:
  virtual ~MenuBar() = default;
  // Installs `menus` (each a Submenu) as the application-wide menu, replacing any earlier one.
  virtual ShellStatus set_application_menu(const std::vector<MenuItem>& menus) = 0;
  // The handler of the application menu's entries (one handler; a later call replaces it).
  virtual void set_handler(MenuHandler handler) = 0;
};

// An image as raw pixels: `height` rows from top to bottom, each `width` pixels of 4 bytes
// (red, green, blue, alpha).
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::string pixels;  // width * height * 4 bytes

  bool valid() const {
    return width > 0 && height > 0 && pixels.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  }
  bool operator==(const RgbaImage&) const = default;
};

struct TraySpec {
  std::string id;       // e.g. "norvane-drive-tray"
  RgbaImage icon;       // must be valid
  std::string tooltip;  // shown as the item's title where the platform has no tooltip
  std::vector<MenuItem> menu;
  MenuHandler on_menu_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Creates the icon with its menu; it stays until the process ends.
  virtual ShellStatus create(const TraySpec& spec) = 0;
  // Relabels one Text entry of the tray's menu.
  virtual ShellStatus set_item_label(const std::string& tray_id, const std::string& item_id,
                                     const std::string& label) = 0;
};

}  // namespace norvane::shell
