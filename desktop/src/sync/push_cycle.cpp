#include "norvane/sync/push_cycle.hpp"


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
#include "norvane/core/paths.hpp"
#include "norvane/core/queue.hpp"
#include "norvane/core/scanner.hpp"
#include "norvane/sync/pull_cycle.hpp"
#include "norvane/sync/safe_destination.hpp"
#include "norvane/sync/sync_log.hpp"

namespace norvane::sync {

namespace {

constexpr const char* kScope = "push";
constexpr const char* kNotificationModule = "drive";

template <typename F>
void update_progress(app::AppState& state, F&& fn) {
  // A poisoned lock skips the update; the cycle goes on.
  (void)state.push_progress.with(std::forward<F>(fn));
}

// The spaces request's failure as the push words it: the HTTP client's text behind one of three
// sentences, by what went wrong.
CycleFailure spaces_failure(const drive::ApiError& e) {
  const char* pattern = kPushSpacesLoadText;
  switch (e.kind) {
    case drive::ApiErrorKind::Refused: pattern = kPushSpacesRefusedText; break;
    case drive::ApiErrorKind::Decode: pattern = kPushSpacesInvalidText; break;
    case drive::ApiErrorKind::Transport:
    case drive::ApiErrorKind::Builder:
    case drive::ApiErrorKind::Aborted: break;
  }
  return CycleFailure::from_api(fill_text(pattern, {e.text()}), e);
}

// What the end says, taken from the final record under the same hold of its lock that ends the
// cycle, so that a cycle started right after cannot slip its own values in.
struct CycleReport {
  std::string summary = kPushBareSummaryLog;
  std::optional<std::string> last_error;
  std::optional<std::pair<std::string, std::string>> notification;  // title, body
};

CycleReport report_of(const app::PushProgress& p) {
  CycleReport r;
  const std::string uploaded = std::to_string(p.uploaded_files);
  const std::string conflicts = std::to_string(p.conflict_files);
  const std::string failed = std::to_string(p.failed_files);
  const std::string pending = std::to_string(p.pending_ops);
  r.summary = fill_text(kPushSummaryLog, {p.phase, uploaded, std::to_string(p.noop_files), conflicts, failed,
                                          std::to_string(p.rescheduled_files), pending});
  r.last_error = p.last_error;
  if (p.phase == "error" || p.failed_files > 0 || p.conflict_files > 0)
    r.notification.emplace(kPushCheckTitle, fill_text(kPushCheckBody, {uploaded, conflicts, failed, pending}));
  else if (p.uploaded_files > 0)
    r.notification.emplace(kPushSentTitle, fill_text(kPushSentBody, {uploaded}));
  return r;
}

}  // namespace

Result<PushOutcome, CycleFailure> push_selected_spaces(const app::AppHandle& app, const PushSettings& settings) {
  auto found = app.state_for("run_push_sync");
  if (!found.ok()) return err(CycleFailure::plain(std::move(found).error()));
  app::AppState& state = *found.value();

  auto inputs_read = read_cycle_inputs(state);
  if (!inputs_read.ok()) return err(std::move(inputs_read).error());
  const CycleInputs& in = inputs_read.value();

  // 6-7. One DriveClient for the spaces request and every queued operation.
  auto built = drive::DriveClient::create(in.base_url, in.token, settings);
  if (!built.ok())
    return err(CycleFailure::from_http(fill_text(kClientBuildText, {built.error().text}), built.error()));
  drive::DriveClient& client = built.value();

  // 8. Spaces.
  auto spaces = drive::get_spaces_for_push(client.api_client(), client.target());
  if (!spaces.ok()) return err(spaces_failure(spaces.error()));

  // Allowed spaces within the selection in force (the first cycle saves the default one).
  const std::vector<const drive::ApiSpaceLite*> to_push = spaces_in_force(state, in, spaces.value());
  if (to_push.empty()) return err(CycleFailure::plain(kNoSpaceToPushText));

  // 12. Index, once for the scans and the queue run.
  auto db = core::open_and_migrate((state.data_dir / core::kIndexFileName).string());
  if (!db.ok()) return err(CycleFailure::plain(db.error().text()));

  // 13. Scans, space after space. The scanner refuses a folder that is no canonical relative
  // path (an id such as ".." when the slug gives nothing) before it reads or creates anything.
  PushOutcome outcome;
  std::vector<std::string> problems;
  for (const drive::ApiSpaceLite* space : to_push) {
    const std::string folder = core::trimmed_rel_path(space->slug, space->id);
    auto scanned = core::scan_sync_root(db.value(), in.sync_root, folder, space->id);
    if (!scanned.ok()) {
      std::string line = fill_text(kPushScanFailedText, {space->slug, scanned.error().text()});
      if (!outcome.unscanned_space) outcome.unscanned_space = line;
      problems.push_back(std::move(line));
      continue;
    }
    core::ScanReport& report = scanned.value();
    for (auto& e : report.errors) problems.push_back(std::move(e));
    update_progress(state, [&](app::PushProgress& p) {
      p.scanned_files += report.scanned;
      p.queued_files += report.queued;
    });
  }

  // 14-15. One queue run for everything due.
  update_progress(state, [](app::PushProgress& p) { p.phase = "uploading"; });
  auto ran = core::process_queue(db.value(), in.sync_root, client);
  if (!ran.ok()) return err(CycleFailure::plain(ran.error().text()));
  const core::QueueReport& report = ran.value();

  // 16. What is left in the queue (a count that fails reads as none).
  auto left = core::queue_len(db.value());
  const int64_t pending = left.ok() ? left.value() : 0;

  // 17. The run's lines, the scan problems, the conflicts.
  for (const auto& line : report.lines) push_sync_log(app, app::SyncLogLevel::Error, kScope, line);
  for (const auto& line : problems)
    push_sync_log_owned(app, app::SyncLogLevel::Warn, kScope, fill_text(kPushScanProblemLog, {line}));
  if (report.conflicts > 0)
    push_sync_log_owned(app, app::SyncLogLevel::Warn, kScope,
                        fill_text(kPushConflictsLog, {std::to_string(report.conflicts)}));

  // 18. Counts.
  update_progress(state, [&](app::PushProgress& p) {
    p.uploaded_files = report.uploaded;
    p.noop_files = report.unchanged;
    p.conflict_files = report.conflicts;
    p.failed_files = report.failed;
    p.rescheduled_files = report.rescheduled;
    p.pending_ops = pending;
    if (!report.lines.empty())
      p.last_error = report.lines.back();
    else if (!problems.empty())
      p.last_error = problems.back();
  });

  // 19. The index and the client close as they leave scope.
  return outcome;
}

void run_push_cycle_with(const app::AppHandle& app, CycleEnd& end, const PushSettings& settings) {
  // 1.
  push_sync_log(app, app::SyncLogLevel::Info, kScope, kPushStartedLog);
  Result<PushOutcome, CycleFailure> result = push_selected_spaces(app, settings);

  // End 1-2. The final record, and what the end says about it.
  std::optional<CycleReport> report;
  app::AppState* state = app.state();
  if (state) {
    auto g = state->push_progress.lock();
    if (g.ok()) {
      app::PushProgress& p = g.value().value();
      const int64_t now = core::now_unix_secs();
      p.running = false;
      p.finished_at = now < 0 ? 0 : now;
      if (result.ok()) {
        const bool unscanned = result.value().unscanned_space.has_value();
        p.phase = (p.conflict_files > 0 || p.failed_files > 0 || unscanned) ? "error" : "done";
      } else {
        p.phase = "error";
        p.last_error = result.error().text;
      }
      report = report_of(p);
    } else {
      report.emplace();  // the bare summary, no error line, no notification
    }
  }
  end.progress_written();

  // End 3-4. Summary, the error line, the notification (its outcome is not ours to report).
  if (report) {
    push_sync_log_owned(app, app::SyncLogLevel::Info, kScope, std::move(report->summary));
    if (report->last_error) push_sync_log(app, app::SyncLogLevel::Error, kScope, *report->last_error);
    if (report->notification)
      (void)commands::create_notification(app, *state, kNotificationModule, report->notification->first,
                                          report->notification->second);
  }

  // End 5. Conflicts and failed files are no failure of the cycle; a space left unscanned is.
  if (!result.ok())
    end.report_connectivity(std::move(result).error());
  else if (result.value().unscanned_space)
    end.report_connectivity(CycleFailure::plain(*result.value().unscanned_space));
  else
    end.report_connectivity(std::nullopt);
}

void run_push_cycle(const app::AppHandle& app, CycleEnd& end) { run_push_cycle_with(app, end, PushSettings{}); }

namespace {
const CycleBodyRegistrar kPushBody(CycleDirection::Push, run_push_cycle);
}  // namespace

}  // namespace norvane::sync
