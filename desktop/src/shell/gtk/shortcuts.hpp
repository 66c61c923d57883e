#pragma once
// The global shortcuts (keybinder). Internal.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main_loop.hpp"
#include "norvane/shell/services.hpp"

namespace norvane::shell::gtk {

class KeybinderShortcuts final : public GlobalShortcuts {
 public:
  explicit KeybinderShortcuts(GtkEventLoop& loop) : loop_(loop) {}
  ShellStatus register_shortcut(const std::string& accelerator, std::function<void(ShortcutState)> handler) override;

  // "Ctrl+Shift+J" -> "<Ctrl><Shift>j"; empty when the text is not an accelerator.
  static std::string keybinder_string(const std::string& accelerator);

 private:
  struct Binding {
    std::string keystring;
    std::function<void(ShortcutState)> handler;
  };
  GtkEventLoop& loop_;
  bool initialised_ = false;
  std::vector<std::unique_ptr<Binding>> bindings_;
};

}  // namespace norvane::shell::gtk
