#include "norvane/app/setup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "norvane/app/identity.hpp"
#include "norvane/app/index_recovery.hpp"
#include "norvane/shell/logging.hpp"
#include "norvane/app/preferences.hpp"
#include "norvane/app/run.hpp"
#include "norvane/core/client_config.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/index.hpp"

namespace norvane::app {

namespace {

namespace cfs = core::fs;

constexpr const char* kTrayId = "norvane-drive-tray";

struct Registered {
  std::mutex m;
  SetupStepFn window_menu;
  SetupStepFn tray;
  SetupStepFn shortcuts;
  BackgroundSpawnFn background;
};

Registered& registered() {
  static Registered* r = new Registered();  // outlives every static registrar
  return *r;
}

Result<Unit, std::string> status_of(shell::ShellStatus s) {
  if (!s.ok()) return err(std::move(s).error());
  return Unit{};
}

// Stand-ins used until the window menu, tray and shortcut modules attach their steps.
Result<Unit, std::string> empty_window_menu(const AppHandle& app) {
  NV_TRY_VOID(status_of(app.shell().menu_bar().set_application_menu({})));
  app.shell().menu_bar().set_handler([](const std::string&) {});
  return Unit{};
}

Result<Unit, std::string> empty_tray(const AppHandle& app) {
  // The platform refuses an icon without an image; with none in the context there is no icon.
  const std::string& image = app.context().shell.icon_png;
  if (image.empty()) return Unit{};
  shell::TraySpec spec;
  spec.id = kTrayId;
  spec.icon_png = image;
  spec.tooltip = "Norvane Desktop";
  spec.on_menu_event = [](const std::string&) {};
  return status_of(app.shell().tray().create(spec));
}

Result<Unit, std::string> no_shortcuts(const AppHandle&) { return Unit{}; }

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // a relative value is to be ignored
  return p;
}

// Creates the data folder (0700 for every folder created) and keeps it private when it existed.
Result<Unit, std::string> make_data_dir(const std::filesystem::path& dir) {
  auto made = cfs::create_dir_private(dir);
  if (!made.ok()) return err(made.error().detail);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) != cfs::kPrivateDirMode &&
      ::chmod(dir.c_str(), cfs::kPrivateDirMode) != 0) {
    shell::log_warn("cannot make the data folder private: " + core::os_error_text(errno));
  }
  return Unit{};
}

}  // namespace

void set_setup_step(SetupStep step, SetupStepFn fn) {
  Registered& r = registered();
  std::lock_guard<std::mutex> l(r.m);
  switch (step) {
    case SetupStep::WindowMenu: r.window_menu = std::move(fn); break;
    case SetupStep::Tray: r.tray = std::move(fn); break;
    case SetupStep::GlobalShortcuts: r.shortcuts = std::move(fn); break;
  }
}

void set_background_sync_spawner(BackgroundSpawnFn fn) {
  Registered& r = registered();
  std::lock_guard<std::mutex> l(r.m);
  r.background = std::move(fn);
}

SetupSteps registered_setup_steps() {
  Registered& r = registered();
  std::lock_guard<std::mutex> l(r.m);
  SetupSteps s;
  s.build_window_menu = r.window_menu ? r.window_menu : SetupStepFn(&empty_window_menu);
  s.build_tray = r.tray ? r.tray : SetupStepFn(&empty_tray);
  s.register_global_shortcuts = r.shortcuts ? r.shortcuts : SetupStepFn(&no_shortcuts);
  s.spawn_background_sync = r.background;
  return s;
}

Result<std::filesystem::path, std::string> resolve_data_dir(const AppHandle& app) {
  if (app.options().data_dir) return *app.options().data_dir;
  if (auto data = absolute_env("XDG_DATA_HOME")) return *data / kAppIdentifier;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share" / kAppIdentifier;
  return err(std::string("no per-user data folder: neither XDG_DATA_HOME nor HOME is set"));
}

Result<Unit, std::string> setup_app(const AppHandle& app) { return setup_app(app, registered_setup_steps()); }

Result<Unit, std::string> setup_app(const AppHandle& app, const SetupSteps& steps) {
  // 1-2. The data folder.
  NV_TRY(const std::filesystem::path dir, resolve_data_dir(app));
  NV_TRY_VOID(make_data_dir(dir));

  // 3. The configuration: defaults for anything missing or invalid, written back.
  core::PreparedConfig prepared = core::prepare_client_config(dir);
  for (const std::string& w : prepared.warnings) shell::log_warn(w);

  // 4. The index, recovered when SQLite finds it damaged. No connection is kept.
  NV_TRY_VOID(open_index_with_recovery(dir / core::kIndexFileName));

  // 5-6. The preferences (never written here) and the shared state, whose pause flag starts
  // from the stored pause.
  const AppPreferences prefs = load_preferences(dir);
  if (!app.manage(std::make_unique<AppState>(dir, std::move(prepared.config), prefs)))
    return err(std::string("the application state is already registered"));

  // 7. Start at login follows the preference; the preference stays whatever happens.
  shell::Autostart& autostart = app.shell().autostart();
  (void)(prefs.launch_at_login ? autostart.enable() : autostart.disable());

  // 8-9. Window menu, then tray.
  if (steps.build_window_menu) NV_TRY_VOID(steps.build_window_menu(app));
  if (steps.build_tray) NV_TRY_VOID(steps.build_tray(app));

  // 10. Shortcuts taken by another program do not stop the program.
  if (steps.register_global_shortcuts) {
    auto shortcuts = steps.register_global_shortcuts(app);
    if (!shortcuts.ok()) {
      std::fprintf(stderr, "[Norvane Desktop] %s\n", shortcuts.error().c_str());
      std::fflush(stderr);
    }
  }

  // 11. The background task returns at once; the harness and tests run without it.
  if (app.options().start_background_sync && steps.spawn_background_sync) steps.spawn_background_sync(app);
  return Unit{};
}

namespace {
const SetupRegistrar kSetupHook([](const AppHandle& app) { return setup_app(app); });
}  // namespace

}  // namespace norvane::app
