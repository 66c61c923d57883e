#pragma once
// The tray icon (ayatana, StatusNotifierItem) and its menu. Internal.
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "main_loop.hpp"
#include "norvane/shell/menus.hpp"

namespace norvane::shell::gtk {

class WebWindows;

class AyatanaTray final : public Tray {
 public:
  // `icon_dir`: the private folder the image file goes into, or why there is none.
  AyatanaTray(GtkEventLoop& loop, WebWindows& windows, Result<std::filesystem::path, std::string> icon_dir)
      : loop_(loop), windows_(windows), icon_dir_(std::move(icon_dir)) {}
  ~AyatanaTray() override;

  ShellStatus create(const TraySpec& def) override;
  ShellStatus set_item_label(const std::string& tray_id, const std::string& item_id, const std::string& label) override;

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
  Result<std::filesystem::path, std::string> icon_dir_;
  std::vector<std::unique_ptr<Icon>> icons_;
};

}  // namespace norvane::shell::gtk
