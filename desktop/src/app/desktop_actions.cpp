/*
 * Actions run from the desktop shell on the main window and the web app. They show and focus the
 * window, send navigation, reload, session-reset and open events, open the web address or the sync
 * folder, toggle the pause, and quit. Most of them ignore shell failures; trigger_open_quillo is
 * the one that returns them.
 */
#include "norvane/app/desktop_actions.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

#include "norvane/app/background_sync.hpp"
#include "norvane/app/preferences.hpp"
#include "norvane/core/client_config.hpp"
#include "norvane/shell/logging.hpp"

namespace norvane::app {

namespace {

const std::string kMain = "main";

// How long quitting waits for the background task to leave its loop (a pass under way ends
// first; its waits are cut short).
constexpr std::chrono::seconds kQuitWaitForBackground{5};

bool absolute_http_address(std::string_view url) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    // Using `<=` makes a bare scheme fail: at least one character must follow it.
    if (url.size() <= scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == scheme[i];
    }
    if (!same) continue;
    // A host must follow, and nothing a browser would read another way.
    char first = url[scheme.size()];
    if (first == '/' || first == '?' || first == '#' || first == '\\') return false;
    for (char c : url) {
      auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b == 0x7F || c == '\\') return false;
    }
    return true;
  }
  return false;
}

}  // namespace

// Nothing happens when no main window exists, and the results of show and focus are dropped.
void show_main_window(const AppHandle& app) {
  shell::Windows& windows = app.shell().windows();
  if (!windows.exists(kMain)) return;
  (void)windows.show(kMain);
  (void)windows.focus(kMain);
}

shell::ShellStatus emit_navigate(const AppHandle& app, std::string_view route) {
  return app.emit_all(kNavigateEvent, json::Value(std::string(route)));
}

void show_main_window_on(const AppHandle& app, std::string_view route) {
  show_main_window(app);
  (void)emit_navigate(app, route);
}

void reload_web_app(const AppHandle& app) {
  show_main_window(app);
  (void)app.emit_all(kReloadEvent, json::Value(nullptr));
}

void request_session_reset(const AppHandle& app) {
  show_main_window_on(app, kRoutePreferences);
  (void)app.emit_all(kResetSessionRequestedEvent, json::Value(nullptr));
}

// Show and focus run only when the window exists, and a failure in either ends the call before the
// event is sent.
Result<Unit, std::string> trigger_open_quillo(const AppHandle& app) {
  shell::Windows& windows = app.shell().windows();
  if (windows.exists(kMain)) {
    if (auto shown = windows.show(kMain); !shown.ok()) return err(std::move(shown).error());
    if (auto focused = windows.focus(kMain); !focused.ok()) return err(std::move(focused).error());
  }
  if (auto sent = app.emit_all(kOpenQuilloEvent, json::Value(nullptr)); !sent.ok())
    return err(kOpenQuilloFailedText + sent.error());
  return Unit{};
}

// Falls back to the default origin when there is no state, the lock is poisoned, no web URL is
// set, or the URL is refused by absolute_http_address.
std::string web_app_address(const AppHandle& app) {
  std::optional<std::string> configured;
  if (AppState* state = app.state()) {
    auto url = state->config.with([](core::ClientConfig& c) { return c.web_base_url; });
    if (url.ok()) configured = std::move(url).value();
  }
  if (configured && absolute_http_address(*configured)) return *configured;
  return std::string(core::deployment::kDefaultWebOrigin);
}

void open_web_app_in_browser(const AppHandle& app) { (void)app.shell().opener().open_url(web_app_address(app)); }

// The folder opens only if it is a directory now and the opener succeeds; any other case lands on
// the drive screen.
void open_sync_root_or_drive_screen(const AppHandle& app) {
  std::optional<std::filesystem::path> root;
  if (AppState* state = app.state()) {
    auto read = state->config.with([](core::ClientConfig& c) { return c.sync_root; });
    if (read.ok()) root = std::move(read).value();
  }
  if (root) {
    std::error_code ec;
    // Links are followed; a path whose attributes cannot be read is no folder.
    if (std::filesystem::is_directory(*root, ec) && app.shell().opener().open_path(root->string()).ok()) return;
  }
  show_main_window_on(app, kRouteDrive);
}

// The event goes out only after apply_sync_paused succeeds, so the windows are never told a pause
// that was not applied.
void toggle_sync_pause(const AppHandle& app) {
  AppState* state = app.state();
  if (!state) return;
  auto previous = state->sync_paused.read();
  if (!previous.ok()) return;
  const bool paused = !previous.value();
  if (!apply_sync_paused(*state, paused).ok()) return;
  (void)app.emit_all(kSyncPausedEvent, json::Value(paused));
}

// Waits at most five seconds for the background task; on timeout it only warns and quits anyway.
void quit_program(const AppHandle& app) {
  if (!stop_background_sync(kQuitWaitForBackground))
    shell::log_warn("quitting while the background synchronisation is still finishing a step");
  shell::log_info("Norvane Desktop: quit requested");
  app.shell().loop().quit(0);
}

}  // namespace norvane::app
