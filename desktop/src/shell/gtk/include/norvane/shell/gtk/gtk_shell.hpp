#pragma once
// The real platform: GTK 3 windows with WebKitGTK views, the page served from the program's
// own scheme, the page bridge, GIO opener, GtkClipboard, native dialogs, the ayatana tray, the
// application menu bar, keybinder shortcuts, libsecret, XDG autostart and restart by re-exec.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "norvane/shell/shell.hpp"
#include "norvane/shell/updater.hpp"

namespace norvane::shell::gtk {

struct GtkShellOptions {
  // The program's per-user data folder; the web views keep their browsing data under it.
  std::filesystem::path data_dir;
  // The program's command line, used as is (no shell) when it restarts itself.
  std::vector<std::string> argv;
  // Debug builds only: load the page from the development server (port 1420).
  bool use_dev_server = false;
  // Serves the main window's update requests ("plugin:updater|…"); the program always gives
  // one. Without it those requests are refused.
  std::shared_ptr<Updater> updater;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  ShellStatus build(const ShellConfig& config) override;
  void set_invoke_handler(InvokeHandler handler) override;
  EventLoop& loop() override;
  Windows& windows() override;
  Events& events() override;
  Opener& opener() override;
  Clipboard& clipboard() override;
  Notifier& notifier() override;
  CredentialStore& credentials() override;
  Autostart& autostart() override;
  GlobalShortcuts& shortcuts() override;
  MenuBar& menu_bar() override;
  Tray& tray() override;
  Dialogs& dialogs() override;
  Process& process() override;

  // After the loop has ended: true when a restart was asked for. `exec_restart` then replaces
  // the process with a fresh instance of the program (same executable, same arguments) and
  // returns only when that failed.
  bool restart_requested() const;
  int exec_restart();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Asks the instance of the program that runs on this session bus (application id `app_id`) to
// show its main window. False when none answers (none runs there, or no session bus).
bool show_running_instance(const std::string& app_id);

}  // namespace norvane::shell::gtk
