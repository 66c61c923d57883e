/*
 * Registers global shortcuts in the shared list, refusing an accelerator that is already present.
 */
#include <utility>

#include "menus.hpp"

namespace norvane::shell::headless {

ShellStatus HeadlessShortcuts::register_shortcut(const std::string& accelerator,
                                                 std::function<void(ShortcutState)> handler) {
  // The call is recorded before the duplicate check, so a refused duplicate still appears as a
  // non-failed call.
  if (auto f = rec_.enter("shortcuts.register", json::Value{{"accelerator", accelerator}})) return err(*f);
  std::lock_guard<std::mutex> l(rec_.m);
  for (const auto& s : rec_.shortcuts)
    if (s.first == accelerator) return err(std::string("already registered by another program"));
  rec_.shortcuts.emplace_back(accelerator, std::move(handler));
  return ok_status();
}

}  // namespace norvane::shell::headless
