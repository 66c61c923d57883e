#pragma once
// The headless menu bar, tray and global shortcuts: what was installed is kept (menus as JSON in
// the recorded calls), and the shell's simulated clicks and key presses reach their handlers.
// Internal.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "norvane/shell/menus.hpp"
#include "norvane/shell/services.hpp"
#include "recorder.hpp"

namespace norvane::shell::headless {

// The menu model as recorded: {"kind":"text","id","label","enabled"}, separators, submenus with
// their "items", and the standard entries by name.
json::Value menu_json(const std::vector<MenuItem>& items);
// The label of the Text entry `id`, looked for in submenus too.
std::optional<std::string> find_label(const std::vector<MenuItem>& items, const std::string& id);

class HeadlessMenuBar final : public MenuBar {
 public:
  explicit HeadlessMenuBar(Recorder& rec) : rec_(rec) {}
  ShellStatus set_application_menu(const std::vector<MenuItem>& menus) override;
  void set_handler(MenuHandler handler) override;

 private:
  Recorder& rec_;
};

class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(Recorder& rec) : rec_(rec) {}
  ShellStatus create(const TraySpec& spec) override;
  ShellStatus set_item_label(const std::string& tray_id, const std::string& item_id, const std::string& label) override;

 private:
  Recorder& rec_;
};

// A combination registered twice is taken, as another program's would be.
class HeadlessShortcuts final : public GlobalShortcuts {
 public:
  explicit HeadlessShortcuts(Recorder& rec) : rec_(rec) {}
  ShellStatus register_shortcut(const std::string& accelerator, std::function<void(ShortcutState)> handler) override;

 private:
  Recorder& rec_;
};

}  // namespace norvane::shell::headless
