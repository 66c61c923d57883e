/*
 * Tracks whether the drive API is reachable, judged from how each cycle ended, and announces each
 * change exactly once. A success clears the offline flag and stamps the last sync time. A network
 * failure sets the flag, and any other failure keeps its previous value. An announcement is three
 * separate outputs: a sync-log line, an event to every window, and a notification.
 */
#include "norvane/app/connectivity.hpp"

#include <cstdint>
#include <exception>

#include "norvane/app/notifications.hpp"
#include "norvane/app/sync_log.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/shell/logging.hpp"

namespace norvane::app {

namespace {

constexpr std::string_view kOfflineLog = "API Drive injoignable — passage en mode hors ligne";
constexpr std::string_view kOnlineLog = "API Drive de nouveau joignable — reprise";
constexpr std::string_view kOfflineTitle = "Norvane Drive hors ligne";
constexpr std::string_view kOfflineBody =
    "Le serveur Drive est injoignable. Vos fichiers locaux restent disponibles ; la synchronisation "
    "reprendra au retour du réseau.";
constexpr std::string_view kOnlineTitle = "Norvane Drive de nouveau en ligne";
constexpr std::string_view kOnlineBody = "La synchronisation a repris.";
constexpr std::string_view kNotificationModule = "drive";

// Announces a change of state; nothing here may escape towards the cycle.
void announce(const AppHandle& app, std::string_view scope, bool offline) {
  // Each output has its own try, so a failing log line does not stop the event or the
  // notification.
  try {
    push_sync_log(app, offline ? SyncLogLevel::Warn : SyncLogLevel::Info, scope, offline ? kOfflineLog : kOnlineLog);
  } catch (...) {
  }
  try {
    (void)app.emit_all(kOfflineEvent, json::Value(offline));
  } catch (...) {
  }
  try {
    if (AppState* state = app.state())
      (void)create_notification(app, *state, kNotificationModule, offline ? kOfflineTitle : kOnlineTitle,
                                offline ? kOfflineBody : kOnlineBody);
  } catch (...) {
  }
}

}  // namespace

void report_connectivity(const AppHandle& app, std::string_view scope,
                         const std::optional<sync::CycleFailure>& failure) noexcept {
  try {
    AppState* state = app.state();
    if (!state) return;

    bool previous = false;
    bool now_offline = false;
    {
      auto guard = state->offline.lock();
      if (!guard.ok()) return;
      previous = guard.value().value();
      // Example: the flag is true and a non-network failure arrives, so it stays true and nothing
      // is announced. A later success makes it false and announces the return.
      if (!failure)
        now_offline = false;
      else
        now_offline = sync::is_network_failure(*failure) ? true : previous;
      guard.value().value() = now_offline;
    }

    if (!failure) {
      // A clock before the epoch is stored as 0 instead of wrapping round to a huge unsigned
      // value.
      const int64_t now = core::now_unix_secs();
      (void)state->last_sync_at.with(
          [now](std::optional<uint64_t>& at) { at = now < 0 ? uint64_t{0} : static_cast<uint64_t>(now); });
    }

    // Only a transition is announced; repeated failures or repeated successes stay silent.
    if (now_offline == previous) return;
    announce(app, scope, now_offline);
  } catch (const std::exception& e) {
    shell::log_error(std::string("connectivity report failed: ") + e.what());
  } catch (...) {
    shell::log_error("connectivity report failed");
  }
}

}  // namespace norvane::app
