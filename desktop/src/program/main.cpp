// The program's composition root: the GTK shell, the application's setup steps and cycle bodies,
// and the dispatcher over the command table, put together here and nowhere else.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "norvane/app/background_sync.hpp"
#include "norvane/app/data_folder_lock.hpp"
#include "norvane/app/global_shortcuts.hpp"
#include "norvane/app/identity.hpp"
#include "norvane/app/pull_cycle.hpp"
#include "norvane/app/push_cycle.hpp"
#include "norvane/app/run.hpp"
#include "norvane/app/setup.hpp"
#include "norvane/app/tray_menu.hpp"
#include "norvane/app/window_menu.hpp"
#include "norvane/commands/command_table.hpp"
#include "norvane/commands/dispatcher.hpp"
#include "norvane/shell/gtk/gtk_shell.hpp"
#include "norvane/update/native_updater.hpp"

namespace {

using namespace norvane;

app::Wiring program_wiring() {
  return app::Wiring(app::SetupSteps(&app::build_window_menu, &app::build_tray, &app::register_global_shortcuts,
                                     &app::spawn_background_sync),
                     app::CycleBodies(&app::run_pull_cycle, &app::run_push_cycle), [](const app::AppHandle& handle) {
                       return commands::invoke_handler(commands::Dispatcher(handle, commands::command_table()));
                     });
}

}  // namespace

int main(int argc, char** argv) {
  auto data_dir = app::default_data_dir();
  if (!data_dir.ok()) {
    std::fprintf(stderr, "Norvane Desktop: %s\n", data_dir.error().c_str());
    return 1;
  }
  // Nothing is read from a folder of the program that another account made or linked: the
  // program stops here with the line that names it.
  if (auto own = app::prepare_own_folders(data_dir.value()); !own.ok()) {
    std::fprintf(stderr, "Norvane Desktop: %s\n", own.error().c_str());
    return 1;
  }
  // One program per data folder, held until the process ends (or re-executes itself). A second
  // start shows the running one's window when it shares this session bus, and otherwise ends
  // here, before anything opens the index.
  auto lock = app::lock_data_folder(data_dir.value());
  if (!lock.ok()) {
    if (lock.error().held_elsewhere && shell::gtk::show_running_instance(app::kAppIdentifier)) return 0;
    const std::string text = lock.error().held_elsewhere ? app::data_folder_in_use_text(data_dir.value())
                                                         : "cannot lock the data folder: " + lock.error().detail;
    std::fprintf(stderr, "Norvane Desktop: %s\n", text.c_str());
    return 1;
  }
  shell::gtk::GtkShellOptions options;
  options.data_dir = std::move(data_dir).value();
  options.argv.assign(argv, argv + argc);
  // Debug builds only (the shell ignores it otherwise): the page from `npm run dev`.
  const char* dev = std::getenv("NORVANE_DEV_SERVER");
  options.use_dev_server = dev && std::string(dev) == "1";

  // The updater's settings are built in; settings that cannot work stop the program here rather
  // than when the user first asks for an update.
  auto update_settings = update::built_in_settings(app::app_version());
  Result<std::shared_ptr<update::NativeUpdater>, std::string> updater = err(std::string());
  if (update_settings.ok()) {
    updater = update::NativeUpdater::create(std::move(update_settings).value());
  } else {
    updater = err(update_settings.error());
  }
  if (!updater.ok()) {
    std::fprintf(stderr, "Norvane Desktop: %s\n", updater.error().c_str());
    return 1;
  }
  options.updater = updater.value();

  int status = 0;
  {
    shell::gtk::GtkShell shell(std::move(options));
    status = app::run(shell, app::RunOptions{}, program_wiring());
    // Its answers go through the shell: no update work may outlive it.
    updater.value()->shutdown();
    if (shell.restart_requested()) return shell.exec_restart();
  }
  return status;
}
