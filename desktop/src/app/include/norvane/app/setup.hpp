#pragma once
// The program's setup hook: runs once on the main thread when the loop starts, after the main
// window exists and before any page call is served. In this order:
//
//   1-2  the data folder ($XDG_DATA_HOME, else ~/.local/share, joined with the application id;
//        or the run's --data-dir), created with its parents, 0700          fatal
//   3    "config.json" prepared (defaults on any problem) and written back  never fails
//   4    the index opened and migrated, a damaged one recovered             fatal
//   5    "preferences.json" loaded (defaults on any problem; not written)   never fails
//   6    AppState registered
//   7    start at login switched to match `launch_at_login`                 failure ignored
//   8    the window menu built and installed, with its handler              fatal
//   9    the tray built                                                     fatal
//   10   the global shortcuts registered    failure: "[Norvane Desktop] {}" on stderr, goes on
//   11   the background synchronisation task started (when the run asks for it)
//
// A fatal step returns its failure at once; nothing done before it is undone.
//
// Steps 8 to 11 belong to other parts of the program, which attach them with a registrar:
//
//   static app::SetupStepRegistrar r(app::SetupStep::Tray, &build_tray);
//
// Until a part attaches its step, setup uses a stand-in: an empty window menu with a handler
// that ignores entries, a tray icon with an empty menu (only when the context supplies an
// image), no shortcuts, and no background task.
#include <filesystem>
#include <functional>
#include <string>

#include "norvane/app/app.hpp"
#include "norvane/core/result.hpp"

namespace norvane::app {

using SetupStepFn = std::function<Result<Unit, std::string>(const AppHandle&)>;
using BackgroundSpawnFn = std::function<void(const AppHandle&)>;

struct SetupSteps {
  SetupStepFn build_window_menu;           // builds the menu bar and installs its handler
  SetupStepFn build_tray;                  // creates the tray icon with its menu
  SetupStepFn register_global_shortcuts;   // its failure text goes to stderr
  BackgroundSpawnFn spawn_background_sync; // returns at once
};

enum class SetupStep { WindowMenu, Tray, GlobalShortcuts };

void set_setup_step(SetupStep step, SetupStepFn fn);
void set_background_sync_spawner(BackgroundSpawnFn fn);

struct SetupStepRegistrar {
  SetupStepRegistrar(SetupStep step, SetupStepFn fn) { set_setup_step(step, std::move(fn)); }
};
struct BackgroundSyncRegistrar {
  explicit BackgroundSyncRegistrar(BackgroundSpawnFn fn) { set_background_sync_spawner(std::move(fn)); }
};

// The registered steps, with the stand-ins where none is registered.
SetupSteps registered_setup_steps();

// The data folder of this run: the run's `data_dir` when given, else $XDG_DATA_HOME (an absolute
// path) or $HOME/.local/share, joined with the application id. Fails when neither is set.
Result<std::filesystem::path, std::string> resolve_data_dir(const AppHandle& app);

// The setup hook, with the registered steps.
Result<Unit, std::string> setup_app(const AppHandle& app);
// The same with the given steps (tests).
Result<Unit, std::string> setup_app(const AppHandle& app, const SetupSteps& steps);

}  // namespace norvane::app
