#pragma once
// The program's start-up: `run` assembles the application on a platform backend and hands the
// main thread to its event loop.
#include <filesystem>
#include <functional>
#include <string>

#include "norvane/app/app.hpp"
#include "norvane/core/result.hpp"
#include "norvane/shell/shell.hpp"

namespace norvane::app {

// The setup hook: runs once on the main thread when the loop starts, after the main window
// exists and before any page call is served. A failure ends the program.
using SetupHook = std::function<Result<Unit, std::string>(const AppHandle&)>;

// The program's setup installs itself with a static registrar; without one `run` uses
// `minimal_setup` (data folder, default configuration and preferences, state registered).
void set_setup_hook(SetupHook hook);
struct SetupRegistrar {
  explicit SetupRegistrar(SetupHook hook) { set_setup_hook(std::move(hook)); }
};
Result<Unit, std::string> minimal_setup(const AppHandle& app);

// The per-user data folder: $XDG_DATA_HOME (else ~/.local/share) joined with the application id.
std::filesystem::path default_data_dir();

struct RunHooks {
  // Replaces the registered setup hook (tests).
  SetupHook setup;
  // Replaces `generated_context` (tests).
  std::function<Result<AppContext, std::string>()> context;
  // Called on the main thread once setup succeeded, with the running application (the harness
  // drives it from here).
  std::function<void(const AppHandle&)> on_ready;
};

// Start-up in this order: logging, the invoke handler, the context built on a thread with an
// 8 MiB stack (joined at once; failure: one standard-error line and status 101), the platform
// build (failure: error record "Norvane Desktop runtime stopped: {}" and status 1), the
// hide-on-close window handler, then the event loop, whose first act is to create the main
// window and run setup. Returns the process's exit status.
int run(shell::Shell& shell, const RunOptions& options = {}, RunHooks hooks = {});

// The window-event handler: a close request hides the window instead of destroying it.
void hide_window_on_close(shell::Windows& windows, shell::WindowEvent& event);

}  // namespace norvane::app
