#pragma once
// The program's setup hook: runs once on the main thread when the loop starts, after the main
// window exists and before any page call is served. In this order:
//
//   the data folder ($XDG_DATA_HOME, else ~/.local/share, joined with the application id; or the
//   run's data folder), created with its parents, 0700; refused unless it is a folder of the
//   user, or the user's link to one (core::ensure_own_dir), before any file in it is read  fatal
//   "config.json" prepared (defaults on any problem) and written back    never fails
//   the index opened and migrated, a damaged one recovered               fatal
//   "preferences.json" loaded (defaults on any problem; not written)     never fails
//   AppState registered
//   start at login switched to match `launch_at_login`                   failure ignored
//   the window menu built and installed, with its handler                fatal
//   the tray built                                                       fatal
//   the global shortcuts registered   failure: "[Norvane Desktop] {}" on stderr, goes on
//   the background synchronisation task started (when the run asks for it)
//
// A fatal step returns its failure at once; nothing done before it is undone.
//
// The last four steps are the composition root's to name (SetupSteps): the program passes
// build_window_menu, build_tray, register_global_shortcuts and spawn_background_sync.
#include <filesystem>
#include <functional>
#include <string>

#include "norvane/app/app.hpp"
#include "norvane/core/env.hpp"
#include "norvane/core/result.hpp"

namespace norvane::app {

using SetupStepFn = std::function<Result<Unit, std::string>(const AppHandle&)>;
using BackgroundSpawnFn = std::function<void(const AppHandle&)>;

class SetupSteps {
 public:
  // Every step is required: an empty one is refused (std::invalid_argument) when the program is
  // put together, so no step can be silently left out.
  SetupSteps(SetupStepFn build_window_menu, SetupStepFn build_tray, SetupStepFn register_global_shortcuts,
             BackgroundSpawnFn spawn_background_sync);

  const SetupStepFn& build_window_menu() const { return window_menu_; }           // the bar and its handler
  const SetupStepFn& build_tray() const { return tray_; }                         // the icon with its menu
  const SetupStepFn& register_global_shortcuts() const { return shortcuts_; }     // failure: stderr
  const BackgroundSpawnFn& spawn_background_sync() const { return background_; }  // returns at once

 private:
  SetupStepFn window_menu_;
  SetupStepFn tray_;
  SetupStepFn shortcuts_;
  BackgroundSpawnFn background_;
};

// The per-user data folder joined with the application id. Fails when there is no per-user data
// folder (neither XDG_DATA_HOME nor HOME is set): per-user files never go to a shared folder.
Result<std::filesystem::path, std::string> default_data_dir();
// The data folder of this run: the run's `data_dir` when given, else `default_data_dir()`.
Result<std::filesystem::path, std::string> resolve_data_dir(const AppHandle& app);

// The program's own folders, judged before anything in them is read: the data folder, and the
// application id's folder in the per-user state, cache and runtime folders (log, web cache, tray
// image), each created when missing and refused unless it is a folder of the user (or the user's
// link to one), private (core::ensure_own_dir). A per-user folder that cannot be named is left to the step that uses
// it. The first refusal is the answer: one line that names the folder.
Result<Unit, std::string> prepare_own_folders(const std::filesystem::path& data_dir,
                                              const core::EnvLookup& env = core::process_env());

// The setup hook.
Result<Unit, std::string> setup_app(const AppHandle& app, const SetupSteps& steps);

}  // namespace norvane::app
