#pragma once
// What the headless backend's services share: every recorded call, the failures to inject, and
// the in-memory platform (windows, handlers, menus, tray, shortcuts, secrets, clipboard, dialog
// answers), all behind one mutex. Internal.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvane/core/json.hpp"
#include "norvane/shell/headless/headless_shell.hpp"

namespace norvane::shell::headless {

struct Recorder {
  struct Failure {
    std::string text;
    int times;  // < 0: every call until cleared
  };

  // Records the call and answers the injected failure, if any. The trace runs on the calling
  // thread, outside the mutex.
  std::optional<std::string> enter(const std::string& op, json::Value args);

  // Under `m`.
  WindowState* find_window(const std::string& label);

  mutable std::mutex m;
  std::vector<RecordedCall> calls;
  std::map<std::string, Failure> failures;
  std::function<void(const RecordedCall&)> trace_fn;

  std::vector<WindowState> windows;
  WindowEventHandler window_handler;
  InvokeHandler invoke_handler;
  std::optional<ShellConfig> built;
  std::map<std::pair<std::string, std::string>, std::string> secrets;
  std::optional<std::string> credentials_unavailable;
  bool autostart = false;
  std::vector<std::pair<std::string, std::function<void(ShortcutState)>>> shortcuts;
  std::vector<MenuItem> app_menu;
  MenuHandler menu_handler;
  std::optional<TraySpec> tray;
  std::optional<std::string> clipboard_text;
  bool dialog_accept = true;
  std::optional<std::string> dialog_folder;
};

}  // namespace norvane::shell::headless
