#include "norvane/app/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "norvane/app/identity.hpp"
#include "norvane/app/index_recovery.hpp"
#include "norvane/app/preferences.hpp"
#include "norvane/core/client_config.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/user_dirs.hpp"
#include "norvane/shell/logging.hpp"

namespace norvane::app {

SetupSteps::SetupSteps(SetupStepFn build_window_menu, SetupStepFn build_tray, SetupStepFn register_global_shortcuts,
                       BackgroundSpawnFn spawn_background_sync)
    : window_menu_(std::move(build_window_menu)),
      tray_(std::move(build_tray)),
      shortcuts_(std::move(register_global_shortcuts)),
      background_(std::move(spawn_background_sync)) {
  if (!window_menu_ || !tray_ || !shortcuts_ || !background_)
    throw std::invalid_argument("every setup step is required");
}

Result<std::filesystem::path, std::string> default_data_dir() {
  NV_TRY(std::filesystem::path data, core::user_dir(core::UserDir::Data));
  return data / kAppIdentifier;
}

Result<std::filesystem::path, std::string> resolve_data_dir(const AppHandle& app) {
  if (app.options().data_dir) return *app.options().data_dir;
  return default_data_dir();
}

Result<Unit, std::string> prepare_own_folders(const std::filesystem::path& data_dir, const core::EnvLookup& env) {
  NV_TRY_VOID(core::ensure_own_dir(data_dir));
  for (core::UserDir which : {core::UserDir::State, core::UserDir::Cache, core::UserDir::Runtime}) {
    auto base = core::user_dir(which, env);
    if (base.ok()) NV_TRY_VOID(core::ensure_own_dir(base.value() / kAppIdentifier));
  }
  return Unit{};
}

Result<Unit, std::string> setup_app(const AppHandle& app, const SetupSteps& steps) {
  // The data folder, judged before its configuration, index or session is read: a folder that
  // another account made or linked could hand the program a configuration of its choosing.
  NV_TRY(const std::filesystem::path dir, resolve_data_dir(app));
  NV_TRY_VOID(core::ensure_own_dir(dir));

  // The configuration: defaults for anything missing or invalid, written back.
  core::PreparedConfig prepared = core::prepare_client_config(dir);
  for (const std::string& w : prepared.warnings) shell::log_warn(w);

  // The index, recovered when SQLite finds it damaged. No connection is kept.
  NV_TRY_VOID(open_index_with_recovery(dir / core::kIndexFileName));

  // The preferences (never written here) and the shared state, whose pause flag starts
  // from the stored pause.
  const AppPreferences prefs = load_preferences(dir);
  if (!app.manage(std::make_unique<AppState>(dir, std::move(prepared.config), prefs)))
    return err(std::string("the application state is already registered"));

  // Start at login follows the preference; the preference stays whatever happens.
  shell::Autostart& autostart = app.shell().autostart();
  (void)(prefs.launch_at_login ? autostart.enable() : autostart.disable());

  // Window menu, then tray.
  NV_TRY_VOID(steps.build_window_menu()(app));
  NV_TRY_VOID(steps.build_tray()(app));

  // Shortcuts taken by another program do not stop the program.
  if (auto shortcuts = steps.register_global_shortcuts()(app); !shortcuts.ok()) {
    std::fprintf(stderr, "[Norvane Desktop] %s\n", shortcuts.error().c_str());
    std::fflush(stderr);
  }

  // The background task returns at once; the harness and tests run without it.
  if (app.options().start_background_sync) steps.spawn_background_sync()(app);
  return Unit{};
}

}  // namespace norvane::app
