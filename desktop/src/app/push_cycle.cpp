/*
 * Runs one push cycle and records its end. `push_selected_spaces` finds the state, reads the
 * inputs, builds one client, requests the spaces, keeps those in force and hands them with one
 * index connection to `sync::push_spaces`. `spaces_failure` words the spaces request's failure by
 * its kind. `run_push_cycle_with` logs the start, runs the push, then under the progress lock sets
 * the final phase and time and builds a report. It signals that progress was written, publishes
 * the report and reports connectivity, where a space left unscanned also counts as a failure.
 */
#include "norvane/app/push_cycle.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "norvane/app/cycle_inputs.hpp"
#include "norvane/app/sync_log.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/index.hpp"
#include "norvane/drive/drive_api.hpp"
#include "norvane/sync/fill_text.hpp"

namespace norvane::app {

using sync::CycleFailure;
using sync::fill_text;
using sync::PushOutcome;

namespace {

constexpr const char* kScope = "push";

// The spaces request's failure as the push words it: the HTTP client's text behind one of three
// sentences, by what went wrong.
CycleFailure spaces_failure(const drive::ApiError& e) {
  // Transport, builder and aborted failures keep this general sentence.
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

// Conflicts are treated like failures when choosing the notice. Unchanged and rescheduled counts
// appear only in the summary: 2 uploaded with no conflict or failure gives the "sent" notice with
// "2".
CycleReport report_of(const sync::PushProgress& p) {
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

Result<PushOutcome, CycleFailure> push_selected_spaces(const AppHandle& app, const PushSettings& settings) {
  auto found = app.state_for("run_push_sync");
  if (!found.ok()) return err(CycleFailure::plain(std::move(found).error()));
  AppState& state = *found.value();

  auto inputs_read = read_cycle_inputs(state);
  if (!inputs_read.ok()) return err(std::move(inputs_read).error());
  const CycleInputs& in = inputs_read.value();

  // One DriveClient for the spaces request and every queued operation.
  auto built = drive::DriveClient::create(in.base_url, in.token, settings);
  if (!built.ok())
    return err(CycleFailure::from_http(fill_text(kClientBuildText, {built.error().text}), built.error()));
  drive::DriveClient& client = built.value();

  auto spaces = drive::get_spaces_for_push(client.api_client(), client.target());
  // A failed spaces request ends the cycle before any scan.
  if (!spaces.ok()) return err(spaces_failure(spaces.error()));
  // Allowed spaces within the selection in force (the first cycle saves the default one).
  const std::vector<const drive::ApiSpaceLite*> to_push = spaces_in_force(state, in, spaces.value());
  if (to_push.empty()) return err(CycleFailure::plain(kNoSpaceToPushText));

  // One index connection for the scans and the queue run.
  auto db = core::open_and_migrate((state.data_dir / core::kIndexFileName).string());
  if (!db.ok()) return err(CycleFailure::plain(db.error().text()));
  auto observer = push_observer(app);
  // A successful outcome can still name a space left unscanned, which the caller treats as a
  // failure.
  return sync::push_spaces(db.value(), in.sync_root, to_push, client, observer);
}

void run_push_cycle_with(const AppHandle& app, CycleEnd& end, const PushSettings& settings) {
  push_sync_log(app, SyncLogLevel::Info, kScope, kPushStartedLog);
  Result<PushOutcome, CycleFailure> result = push_selected_spaces(app, settings);

  // The final record, and what the end says about it.
  std::optional<CycleReport> report;
  AppState* state = app.state();
  if (state) {
    auto g = state->push_progress.lock();
    if (g.ok()) {
      sync::PushProgress& p = g.value().value();
      const int64_t now = core::now_unix_secs();
      p.running = false;
      p.finished_at = now < 0 ? 0 : now;
      if (result.ok()) {
        const bool unscanned = result.value().unscanned_space.has_value();
        // Any conflict, failed file or unscanned space makes the phase "error".
        p.phase = (p.conflict_files > 0 || p.failed_files > 0 || unscanned) ? "error" : "done";
      } else {
        p.phase = "error";
        p.last_error = result.error().text;
      }
      report = report_of(p);
    } else {
      // Unlike the pull cycle, a failed lock still publishes a bare summary; only a missing state
      // publishes nothing.
      report = CycleReport{kPushBareSummaryLog, std::nullopt, std::nullopt};  // no error line, no notification
    }
  }
  // Called before the report is published, whatever happened above.
  end.progress_written();

  if (report) publish_cycle_report(app, kScope, std::move(*report));

  // Conflicts and failed files are no failure of the cycle; a space left unscanned is.
  if (!result.ok())
    end.report_connectivity(std::move(result).error());
  else if (result.value().unscanned_space)
    end.report_connectivity(CycleFailure::plain(*result.value().unscanned_space));
  else
    end.report_connectivity(std::nullopt);
}

// Uses default push settings.
void run_push_cycle(const AppHandle& app, CycleEnd& end) { run_push_cycle_with(app, end, PushSettings{}); }

}  // namespace norvane::app
