#pragma once
// The platform the application runs on, as one aggregate handed to the application.
//
// Two backends implement it: shell/gtk (GTK 3, WebKitGTK, ayatana, GIO, libsecret: the real
// program) and shell/headless (records every call, runs the main-thread queue without a
// display; tests and the harness). Application code sees only these interfaces.
#include <string>

#include "norvane/shell/credentials.hpp"
#include "norvane/shell/event_loop.hpp"
#include "norvane/shell/invoke.hpp"
#include "norvane/shell/menus.hpp"
#include "norvane/shell/services.hpp"
#include "norvane/shell/types.hpp"
#include "norvane/shell/windows.hpp"

namespace norvane::shell {

// What the application tells the platform when it builds it.
struct ShellConfig {
  std::string app_id;        // reverse-DNS identifier (norvane/deployment.hpp)
  std::string product_name;  // "Norvane Drive" by default
  std::string version;
  WindowSpec main_window;  // created by the platform when the loop starts, before setup runs
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Builds the platform side of the application (display connection, web context, the main
  // window's definition). The error text is the platform's; `run` reports it and stops.
  virtual ShellStatus build(const ShellConfig& config) = 0;

  // The handler of page command calls. Attached before `build`.
  virtual void set_invoke_handler(InvokeHandler handler) = 0;

  virtual EventLoop& loop() = 0;
  virtual Windows& windows() = 0;
  virtual Events& events() = 0;
  virtual Opener& opener() = 0;
  virtual Clipboard& clipboard() = 0;
  virtual Notifier& notifier() = 0;
  virtual CredentialStore& credentials() = 0;
  virtual Autostart& autostart() = 0;
  virtual GlobalShortcuts& shortcuts() = 0;
  virtual MenuBar& menu_bar() = 0;
  virtual Tray& tray() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Process& process() = 0;
};

}  // namespace norvane::shell
