#pragma once
// The program's start-up: `run` assembles the application on a platform backend from the parts
// the composition root names, and hands the main thread to its event loop.
#include <filesystem>
#include <functional>
#include <string>

#include "norvane/app/app.hpp"
#include "norvane/app/setup.hpp"
#include "norvane/core/result.hpp"
#include "norvane/shell/shell.hpp"

namespace norvane::app {

// Builds the handler of the pages' command calls once the application exists.
using CommandServer = std::function<shell::InvokeHandler(const AppHandle&)>;

// Everything the program is made of beyond the platform, named by the composition root: the
// setup steps, the cycle bodies and the command server (the dispatcher over the command table).
struct Wiring {
  Wiring(SetupSteps setup_steps, CycleBodies cycles, CommandServer serve_commands);

  SetupSteps setup_steps;
  CycleBodies cycles;
  CommandServer serve_commands;
};

// The setup hook: runs once on the main thread when the loop starts, after the main window
// exists and before any page call is served. A failure ends the program.
using SetupHook = std::function<Result<Unit, std::string>(const AppHandle&)>;

// Seams of the start-up for tests and the harness.
struct RunHooks {
  // Replaces `setup_app` with the wiring's steps (tests).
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
int run(shell::Shell& shell, const RunOptions& options, const Wiring& wiring, RunHooks hooks = {});

// The window-event handler: a close request hides the window instead of destroying it.
void hide_window_on_close(shell::Windows& windows, shell::WindowEvent& event);

}  // namespace norvane::app
