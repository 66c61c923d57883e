#pragma once
// What the tray menu, the window menu, the global shortcuts and the commands do to the
// program's windows and pages, in one place so each entry that names an action does exactly
// the same thing. Called on the main thread. The menu and shortcut handlers discard every
// failure; the commands hand theirs to the page.
#include <string>
#include <string_view>

#include "norvane/app/app.hpp"
#include "norvane/core/result.hpp"
#include "norvane/shell/types.hpp"

namespace norvane::app {

// Events to the pages.
inline constexpr const char* kNavigateEvent = "norvane://navigate";
inline constexpr const char* kReloadEvent = "norvane://reload";
inline constexpr const char* kOpenQuilloEvent = "norvane://open-quillo";
inline constexpr const char* kResetSessionRequestedEvent = "norvane://reset-pwa-session-requested";
inline constexpr const char* kSyncPausedEvent = "norvane://sync-paused";

// Route words of "norvane://navigate".
inline constexpr std::string_view kRouteDrive = "drive";
inline constexpr std::string_view kRoutePreferences = "preferences";
inline constexpr std::string_view kRouteNotifications = "notifications";

inline constexpr const char* kOpenQuilloFailedText = "Ouverture Quillo impossible: ";

// Shows the window "main", then gives it the focus; each failure is ignored and a missing
// window is skipped.
void show_main_window(const AppHandle& app);

// Sends "norvane://navigate" with the route word as a JSON string to every window.
shell::ShellStatus emit_navigate(const AppHandle& app, std::string_view route);

// `show_main_window`, then `emit_navigate`; the event's failure is discarded.
void show_main_window_on(const AppHandle& app, std::string_view route);

// `show_main_window`, then "norvane://reload" (no payload) to every window.
void reload_web_app(const AppHandle& app);

// The window menu's session reset request: `show_main_window`, the preferences screen, then
// "norvane://reset-pwa-session-requested" (no payload); the page answers it by calling the
// reset command.
void request_session_reset(const AppHandle& app);

// Brings the main window forward (when it exists) and asks the page for the Quillo assistant
// ("norvane://open-quillo", no payload). A window that cannot be shown or focused stops it with
// the platform's text, before anything is sent; a failed send answers "Ouverture Quillo
// impossible: {}".
Result<Unit, std::string> trigger_open_quillo(const AppHandle& app);

// The address of the web application for the browser: `web_base_url` when it is an absolute
// http or https address, else (another kind of text, or the configuration lock poisoned) the
// built-in default web origin.
std::string web_app_address(const AppHandle& app);

// Opens `web_app_address` in the default browser (the platform's opener, never a shell); its
// failure is discarded.
void open_web_app_in_browser(const AppHandle& app);

// Opens the sync root in the file manager; when no sync root is set, it is not a folder, the
// configuration lock is poisoned or the opener fails, shows the main window on the Drive screen
// instead.
void open_sync_root_or_drive_screen(const AppHandle& app);

// Inverts the pause: reads the flag, applies its opposite (which saves the preferences and tells
// the pause listeners), then sends "norvane://sync-paused" with the new value. A poisoned flag
// lock or a failed change does nothing more; nothing is reported.
void toggle_sync_pause(const AppHandle& app);

// Ends the program with exit status 0: the background synchronisation task is stopped first
// (its current wait cut short), then the event loop ends.
void quit_program(const AppHandle& app);

}  // namespace norvane::app
