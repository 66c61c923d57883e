/*
 * Runs one pull cycle. run_pull_cycle_with logs the start and calls pull_selected_spaces, then
 * writes the final progress record, the summary, the error line, at most one notification and the
 * connectivity report, in that order. pull_selected_spaces reads the configuration and token,
 * builds the API and blob clients and opens the index once for the whole cycle, loads the spaces,
 * and pulls each chosen space in turn through pull_space. Progress is shared through the app
 * state's locked pull_progress record: each step updates it, and the end reads it under a single
 * hold.
 */
#include "norvane/sync/pull_cycle.hpp"

#include <sys/stat.h>

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "norvane/app/records.hpp"
#include "norvane/commands/notification_center.hpp"
#include "norvane/drive/drive_api.hpp"
#include "norvane/drive/session.hpp"
#include "norvane/core/client_config.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/index.hpp"
#include "norvane/sync/download.hpp"
#include "norvane/sync/pull_space.hpp"
#include "norvane/sync/safe_destination.hpp"
#include "norvane/sync/sync_log.hpp"

namespace norvane::sync {

namespace {

constexpr const char* kScope = "pull";
constexpr const char* kNotificationModule = "drive";

// Every progress change of the cycle goes through this helper, so each one takes the same lock
// that the end of the cycle holds while it reads the final record.
template <typename F>
void update_progress(app::AppState& state, F&& fn) {
  // A poisoned lock skips the update; the cycle goes on.
  (void)state.pull_progress.with(std::forward<F>(fn));
}

// What the end of a cycle says, taken from the final record under the same hold of its lock
// that ends the cycle, so that a new cycle started right after cannot slip its own values in.
struct CycleReport {
  std::string summary;
  std::optional<std::string> last_error;
  std::optional<std::pair<std::string, std::string>> notification;  // title, body
};

// The notification is the "check" one when the phase is "error" or any file failed, else the
// new-files one when something came down, else none. Example: phase "done" with 3 downloaded and 0
// failed gives the new-files notice with 3; the same with 1 failed gives the check notice with 3,
// the skipped count and 1.
CycleReport report_of(const app::PullProgress& p) {
  CycleReport r;
  const std::string downloaded = std::to_string(p.downloaded_files);
  const std::string skipped = std::to_string(p.skipped_files);
  const std::string failed = std::to_string(p.failed_files);
  r.summary = fill_text(kPullSummaryLog, {p.phase, downloaded, skipped, failed});
  r.last_error = p.last_error;
  if (p.phase == "error" || p.failed_files > 0)
    r.notification.emplace(kPullCheckTitle, fill_text(kPullCheckBody, {downloaded, skipped, failed}));
  else if (p.downloaded_files > 0)
    r.notification.emplace(kPullNewFilesTitle, fill_text(kPullNewFilesBody, {downloaded}));
  return r;
}

}  // namespace

// Keeps the built client, or reduces a build failure to its filled text and drops the rest of the
// HttpFailure.
Result<drive::HttpClient, std::string> map_client_build_error(Result<drive::HttpClient, drive::HttpFailure> built) {
  if (!built.ok()) return err(fill_text(kClientBuildText, {built.error().text}));
  return std::move(built).value();
}

// The configuration fields are copied under the config lock before anything else is read. A
// missing token is therefore reported before a missing sync root.
Result<CycleInputs, CycleFailure> read_cycle_inputs(app::AppState& state) {
  CycleInputs in;
  std::optional<std::filesystem::path> sync_root;
  auto cfg = state.config.with([&](core::ClientConfig& c) {
    in.base_url = drive::trim_base_url(c.api_base_url);
    sync_root = c.sync_root;
    in.configured = c.selected_space_ids;
  });
  if (!cfg.ok()) return err(CycleFailure::plain(std::move(cfg).error()));

  auto token = state.access_token.read();
  if (!token.ok()) return err(CycleFailure::plain(std::move(token).error()));
  // The token read can succeed and still hold nothing; that case fails with the session-expired
  // text.
  if (!token.value()) return err(CycleFailure::plain(drive::kSessionExpiredText));
  in.token = *token.value();

  if (!sync_root) return err(CycleFailure::plain(kNoSyncRootText));
  // ::stat follows links, so a root that is a link to a folder passes. A plain file, a broken link
  // or a missing path fails with the missing-root text.
  struct stat st {};
  if (::stat(sync_root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return err(CycleFailure::plain(fill_text(kSyncRootMissingText, {sync_root->string()})));
  in.sync_root = std::move(*sync_root);
  return in;
}

// A configured selection is used as it stands. Otherwise `allowed` is used, and it is saved as the
// default only when the stored selection is still empty under the lock. The result of the save is
// ignored.
std::vector<std::string> selection_in_force(app::AppState& state, const CycleInputs& in,
                                            std::vector<std::string> allowed) {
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

Result<Unit, CycleFailure> pull_selected_spaces(const app::AppHandle& app, const PullSettings& settings) {
  auto found = app.state_for("run_pull_sync");
  if (!found.ok()) return err(CycleFailure::plain(std::move(found).error()));
  app::AppState& state = *found.value();

  auto inputs_read = read_cycle_inputs(state);
  if (!inputs_read.ok()) return err(std::move(inputs_read).error());
  const CycleInputs& in = inputs_read.value();

  // 5. Clients, once per cycle, so connections are reused across spaces and files.
  auto api_built = drive::HttpClient::create(settings.api);
  // Unlike map_client_build_error, this keeps the HttpFailure itself in the cycle failure through
  // from_http.
  if (!api_built.ok())
    return err(CycleFailure::from_http(fill_text(kClientBuildText, {api_built.error().text}), api_built.error()));
  auto blob_built = drive::HttpClient::create(settings.blob);
  if (!blob_built.ok())
    return err(CycleFailure::from_http(fill_text(kClientBuildText, {blob_built.error().text}), blob_built.error()));
  drive::HttpClient& api = api_built.value();
  drive::HttpClient& blob = blob_built.value();

  // 6. Spaces.
  const drive::ApiTarget target{in.base_url, in.token};
  auto spaces = drive::get_spaces_for_pull(api, target);
  if (!spaces.ok()) {
    const auto& e = spaces.error();
    return err(CycleFailure::from_api(fill_text(kSpacesLoadText, {request_failure_text(e)}), e));
  }

  // Allowed spaces within the selection in force (the first cycle saves the default one).
  const std::vector<const drive::ApiSpace*> to_pull = spaces_in_force(state, in, spaces.value());
  // When no space is left to pull, the whole cycle fails as a plain failure.
  if (to_pull.empty()) return err(CycleFailure::plain(kNoSpaceToPullText));

  // 10. Index, once per cycle.
  auto db = core::open_and_migrate((state.data_dir / core::kIndexFileName).string());
  if (!db.ok()) return err(CycleFailure::plain(db.error().text()));

  // 11. Spaces one after another; a failing space does not stop the others.
  std::optional<CycleFailure> first_failure;
  // Each failing space adds one to failed_files and overwrites last_error. The record therefore
  // shows the last failing space, while the cycle returns the first one.
  for (const drive::ApiSpace* space : to_pull) {
    update_progress(state, [&](app::PullProgress& p) {
      p.phase = "downloading";
      p.current_space = space->name;
    });
    PullContext ctx{app, api, blob, db.value(), target, in.sync_root, *space};
    auto pulled = pull_space(ctx);
    if (!pulled.ok()) {
      update_progress(state, [&](app::PullProgress& p) {
        p.failed_files += 1;
        p.last_error = pulled.error().text;
      });
      if (!first_failure) first_failure = std::move(pulled).error();
    }
  }

  // 12. The index and the clients close as they leave scope.
  if (first_failure) return err(std::move(*first_failure));
  return Unit{};
}

void run_pull_cycle_with(const app::AppHandle& app, CycleEnd& end, const PullSettings& settings) {
  // 1-2.
  push_sync_log(app, app::SyncLogLevel::Info, kScope, kPullStartedLog);
  Result<Unit, CycleFailure> result = pull_selected_spaces(app, settings);

  // 3-4. The final record, and what the end says about it.
  std::optional<CycleReport> report;
  // With no state, or with a poisoned lock, no final record is written and nothing is logged or
  // notified. progress_written and the connectivity report still happen.
  app::AppState* state = app.state();
  if (state) {
    auto g = state->pull_progress.lock();
    if (g.ok()) {
      app::PullProgress& p = g.value().value();
      const int64_t now = core::now_unix_secs();
      p.running = false;
      p.current_file.reset();
      p.current_space.reset();
      // A clock reading before the epoch is clamped to 0.
      p.finished_at = now < 0 ? 0 : now;
      if (result.ok()) {
        // A cycle whose spaces all succeeded still ends in phase "error" when any file failed.
        p.phase = p.failed_files > 0 ? "error" : "done";
      } else {
        p.phase = "error";
        p.last_error = result.error().text;
      }
      report = report_of(p);
    }
  }
  // Called whether or not a final record was written, and before the summary, the error line and
  // the notification.
  end.progress_written();

  // 5-7. Summary, the error line, the notification (its outcome is not ours to report).
  if (report) {
    push_sync_log_owned(app, app::SyncLogLevel::Info, kScope, std::move(report->summary));
    if (report->last_error) push_sync_log(app, app::SyncLogLevel::Error, kScope, *report->last_error);
    // state is non-null here, because report is set only after state was checked.
    if (report->notification)
      (void)commands::create_notification(app, *state, kNotificationModule, report->notification->first,
                                          report->notification->second);
  }

  // 8. Failed files inside spaces that succeeded are no failure of the cycle.
  if (result.ok())
    end.report_connectivity(std::nullopt);
  else
    end.report_connectivity(std::move(result).error());
}

void run_pull_cycle(const app::AppHandle& app, CycleEnd& end) { run_pull_cycle_with(app, end, PullSettings{}); }

namespace {
// Built at static initialisation, so run_pull_cycle is installed as the pull direction's body
// before any cycle can start.
const CycleBodyRegistrar kPullBody(CycleDirection::Pull, run_pull_cycle);
}  // namespace

}  // namespace norvane::sync
