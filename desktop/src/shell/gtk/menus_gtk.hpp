#pragma once
// The application menu bar (GtkApplication + GMenu, exported on the session bus), the tray
// icon (ayatana, StatusNotifierItem) and the global shortcuts (keybinder). Internal.
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "main_loop.hpp"
#include "norvane/shell/menus.hpp"
#include "norvane/shell/services.hpp"

namespace norvane::shell::gtk {

class WebWindows;

// Label of a standard entry (the shell's own, English) and what it does to the active window.
const char* predefined_label(PredefinedItem item);
void run_predefined(WebWindows& windows, PredefinedItem item);

class AppMenuBar final : public MenuBar {
 public:
  AppMenuBar(GtkEventLoop& loop, WebWindows& windows) : loop_(loop), windows_(windows) {}
  ~AppMenuBar() override;
  void attach(GtkApplication* app) { app_ = app; }

  ShellStatus set_application_menu(const std::vector<MenuItem>& menus) override;
  void set_handler(MenuHandler handler) override;

  // The action ("app." + name) an entry id got; empty when unknown. Main thread.
  std::string action_for(const std::string& id) const;

  struct Entry {
    AppMenuBar* owner = nullptr;
    std::string id;
    std::string action;  // without "app."
    bool predefined = false;
    PredefinedItem item = PredefinedItem::Undo;
  };

 private:
  void fill(GMenu* menu, const std::vector<MenuItem>& items);
  void clear_actions();

  GtkEventLoop& loop_;
  WebWindows& windows_;
  GtkApplication* app_ = nullptr;
  MenuHandler handler_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

class AyatanaTray final : public Tray {
 public:
  AyatanaTray(GtkEventLoop& loop, WebWindows& windows, std::filesystem::path icon_dir)
      : loop_(loop), windows_(windows), icon_dir_(std::move(icon_dir)) {}
  ~AyatanaTray() override;

  ShellStatus create(const TraySpec& def) override;
  ShellStatus set_item_label(const std::string& tray_id, const std::string& item_id,
                             const std::string& label) override;

  struct Icon {
    struct Activation {
      Icon* icon;
      std::string id;
      bool predefined;
      PredefinedItem item;
    };
    AyatanaTray* owner = nullptr;
    std::string id;
    void* indicator = nullptr;  // AppIndicator*
    GtkWidget* menu = nullptr;
    MenuHandler handler;
    std::map<std::string, GtkWidget*> items;  // entry id -> menu item
    std::vector<std::unique_ptr<Activation>> activations;
  };

 private:
  ShellStatus create_on_main(const TraySpec& def);
  GtkWidget* build_menu(Icon& icon, const std::vector<MenuItem>& items);

  GtkEventLoop& loop_;
  WebWindows& windows_;
  std::filesystem::path icon_dir_;
  std::vector<std::unique_ptr<Icon>> icons_;
};

class KeybinderShortcuts final : public GlobalShortcuts {
 public:
  explicit KeybinderShortcuts(GtkEventLoop& loop) : loop_(loop) {}
  ShellStatus register_shortcut(const std::string& accelerator,
                                std::function<void(ShortcutState)> handler) override;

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
