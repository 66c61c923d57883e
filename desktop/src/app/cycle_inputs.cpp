/*
 * Gathers from shared state what a sync cycle needs, settles which spaces the cycle covers, and
 * publishes a finished cycle's report. Input failures are plain texts, checked in this order:
 * config lock, token lock, missing token, then missing or non-directory sync root.
 */
#include "norvane/app/cycle_inputs.hpp"

#include <sys/stat.h>

#include <optional>

#include "norvane/app/notifications.hpp"
#include "norvane/core/client_config.hpp"
#include "norvane/drive/drive_api.hpp"
#include "norvane/drive/session.hpp"
#include "norvane/sync/fill_text.hpp"

namespace norvane::app {

using sync::CycleFailure;
using sync::fill_text;

namespace {
constexpr const char* kCycleNotificationModule = "drive";
}  // namespace

Result<CycleInputs, CycleFailure> read_cycle_inputs(AppState& state) {
  CycleInputs in;
  std::optional<std::filesystem::path> sync_root;
  // The values are copied under the config lock, so the stat below runs without holding it.
  auto cfg = state.config.with([&](core::ClientConfig& c) {
    in.base_url = drive::trim_base_url(c.api_base_url);
    sync_root = c.sync_root;
    in.configured = c.selected_space_ids;
  });
  if (!cfg.ok()) return err(CycleFailure::plain(std::move(cfg).error()));

  auto token = state.access_token.read();
  if (!token.ok()) return err(CycleFailure::plain(std::move(token).error()));
  if (!token.value()) return err(CycleFailure::plain(drive::kSessionExpiredText));
  in.token = *token.value();

  if (!sync_root) return err(CycleFailure::plain(kNoSyncRootText));
  struct stat st {};
  // Links are followed, and a path that cannot be stat'ed counts as missing; the failure text
  // names the path.
  if (::stat(sync_root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return err(CycleFailure::plain(fill_text(sync::kSyncRootMissingText, {sync_root->string()})));
  in.sync_root = std::move(*sync_root);
  return in;
}

// Example: nothing configured and allowed {a,b}, so the config takes {a,b}, is saved, and {a,b} is
// returned. The emptiness is checked again under the lock, so a selection made meanwhile is kept.
// A failed save is ignored, but the in-memory change stays.
std::vector<std::string> selection_in_force(AppState& state, const CycleInputs& in, std::vector<std::string> allowed) {
  if (!in.configured.empty()) return in.configured;
  if (!allowed.empty()) {
    auto g = state.config.lock();
    if (g.ok() && g.value()->selected_space_ids.empty()) {
      g.value()->selected_space_ids = allowed;
      (void)core::save_client_config(state.data_dir, g.value().value());
    }
  }
  return allowed;
}

void publish_cycle_report(const AppHandle& app, std::string_view scope, CycleReport report) {
  // The summary is always logged; the error line and the notification are added only when the
  // report carries them, and the notification also needs state.
  push_sync_log_owned(app, SyncLogLevel::Info, scope, std::move(report.summary));
  if (report.last_error) push_sync_log(app, SyncLogLevel::Error, scope, *report.last_error);
  AppState* state = app.state();
  if (report.notification && state)
    (void)create_notification(app, *state, kCycleNotificationModule, report.notification->first,
                              report.notification->second);
}

}  // namespace norvane::app
