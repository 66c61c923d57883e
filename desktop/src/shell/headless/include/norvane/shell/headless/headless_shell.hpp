#pragma once
// The headless backend: every platform call is recorded (and can be told to fail), windows,
// menus, tray, shortcuts and the credential store live in memory, and the main-thread queue
// runs without a display. Used by the tests and by norvane-harness.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norvane/core/json.hpp"
#include "norvane/shell/shell.hpp"

namespace norvane::shell::headless {

// One recorded platform call. `op` is "area.operation" ("windows.show", "events.emit_all",
// "credentials.set", …); `args` its arguments as JSON. Secrets are never recorded.
struct RecordedCall {
  std::string op;
  json::Value args;
  bool failed = false;
};

struct WindowState {
  WindowSpec spec;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  std::vector<std::string> scripts;  // every script run in it, in order
};

// What a page call came back with.
struct InvokeOutcome {
  bool handled = false;   // the dispatcher recognised the name
  bool answered = false;  // an answer arrived (within the wait)
  bool ok = false;
  std::string payload;  // JSON text, or the failure text ("Command {} not found" when not handled)
};

class HeadlessShell final : public Shell {
 public:
  HeadlessShell();
  ~HeadlessShell() override;

  // --- Shell
  ShellStatus build(const ShellConfig& config) override;
  void set_invoke_handler(InvokeHandler handler) override;
  EventLoop& loop() override;
  Windows& windows() override;
  Events& events() override;
  Opener& opener() override;
  Clipboard& clipboard() override;
  Notifier& notifier() override;
  CredentialStore& credentials() override;
  Autostart& autostart() override;
  GlobalShortcuts& shortcuts() override;
  MenuBar& menu_bar() override;
  Tray& tray() override;
  Dialogs& dialogs() override;
  Process& process() override;

  // --- Recording and failure injection
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls_of(const std::string& op) const;
  void clear_calls();
  // Called for every recorded call, on the calling thread (the harness's --trace).
  void set_trace(std::function<void(const RecordedCall&)> trace);
  // The next `times` calls of `op` fail with `text` (times < 0: every call until cleared).
  // Every operation can be told to fail, "build" and "credentials.entry" included.
  void fail(const std::string& op, std::string text, int times = -1);
  void clear_failures();

  // --- Page calls
  // Hands a call to the invoke handler as the platform would and waits up to `wait` for the
  // answer (asynchronous commands answer from a task). Callable from any thread but the loop's
  // own while it runs.
  InvokeOutcome invoke(const std::string& command, const InvokeArgs& args, const std::string& window = "main",
                       std::chrono::milliseconds wait = std::chrono::milliseconds(10000));

  // --- Simulated user and platform actions (main-thread work is queued to the loop)
  // A click on a window's close button: the window-event handler decides; when it does not
  // prevent the close, the window is destroyed.
  void request_close(const std::string& label);
  void click_menu(const std::string& id);
  void click_tray(const std::string& id);
  void press_shortcut(const std::string& accelerator, ShortcutState state = ShortcutState::Pressed);
  // Answers later dialogs with these values.
  void set_dialog_answers(bool accepted, std::optional<std::string> folder);

  // --- Inspection
  std::optional<WindowState> window(const std::string& label) const;
  std::optional<TraySpec> tray_spec() const;
  std::optional<std::string> tray_label(const std::string& item_id) const;
  std::vector<MenuItem> application_menu() const;
  std::vector<std::string> shortcut_accelerators() const;
  bool autostart_enabled() const;
  std::optional<std::string> clipboard_text() const;
  // The secret held for (service, user), for test checks only.
  std::optional<std::string> stored_secret(const std::string& service, const std::string& user) const;
  // The store answers every operation with Unavailable(text) while set.
  void set_credentials_unavailable(std::optional<std::string> text);
  std::optional<ShellConfig> built_config() const;

  // Runs the queued main-thread work on the calling thread until the queue is empty (for tests
  // that do not run the loop). Returns how many items ran.
  size_t drain();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::shell::headless
