/*
 * Registers every row of kShortcuts as a global shortcut, and sends presses either to the Quillo
 * assistant or to a module window.
 */
#include "norvane/app/global_shortcuts.hpp"

#include "norvane/app/desktop_actions.hpp"
#include "norvane/app/module_windows.hpp"

namespace norvane::app {

Result<Unit, std::string> register_global_shortcuts(const AppHandle& app) {
  // A failed registration does not stop the loop. Failures are joined as "accelerator (error)"
  // with ", " and returned after kShortcutFailedText.
  std::string failures;
  for (const ShortcutRow& row : kShortcuts) {
    // The handler captures its own string copy of the target.
    std::string target = row.target;
    auto registered = app.shell().shortcuts().register_shortcut(
        row.accelerator, [app, target](shell::ShortcutState state) { on_global_shortcut(app, state, target); });
    if (registered.ok()) continue;
    if (!failures.empty()) failures += ", ";
    failures += std::string(row.accelerator) + " (" + registered.error() + ")";
  }
  if (!failures.empty()) return err(kShortcutFailedText + failures);
  return Unit{};
}

void on_global_shortcut(const AppHandle& app, shell::ShortcutState state, const std::string& target) {
  // Releases are ignored. A target that is neither "quillo" nor a known module does nothing, and
  // the results of opening are discarded.
  if (state != shell::ShortcutState::Pressed) return;
  if (target == "quillo") {
    (void)trigger_open_quillo(app);
  } else if (const ModuleRow* module = find_module(target)) {
    (void)open_module_window(app, *module);
  }
}

}  // namespace norvane::app
