#pragma once
// The application menu bar (GtkApplication + GMenu, exported on the session bus), and the
// standard entries that the tray's menu shares.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "main_loop.hpp"
#include "norvane/shell/menus.hpp"

namespace norvane::shell::gtk {

class WebWindows;

// Label of a standard entry (the shell's own, English) and what it does to the active window.
const char* predefined_label(PredefinedItem item);
void run_predefined(WebWindows& windows, PredefinedItem item);

class AppMenuBar final : public MenuBar {
 public:
  AppMenuBar(GtkEventLoop& loop, WebWindows& windows) : loop_(loop), windows_(windows) {}
  ~AppMenuBar() override;
  // Gives the application its menu bar model, still empty, as soon as it is registered (its
  // start-up, before any window exists): GTK 3 looks for the application's menu bar once, when a
  // window is realized, so a window shown before a model is set never draws one. The model is
  // then filled in place, which the windows already shown pick up.
  void attach(GtkApplication* app);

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
  GMenu* bar_ = nullptr;  // the application's menu bar model, ours
  MenuHandler handler_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace norvane::shell::gtk
