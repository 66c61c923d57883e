/*
 * Runs one pull cycle and records its end. `pull_selected_spaces` finds the state, reads the cycle
 * inputs, builds a remote client, lists the spaces and keeps those in force, then opens the index
 * once and pulls each space in turn. Each space's failure is counted in the shared progress
 * through the observer, and only the first failure is returned. `run_pull_cycle_with` logs the
 * start, runs the pull, then under the progress lock writes the final phase and time and builds a
 * report. It signals that progress was written before publishing the report and reporting
 * connectivity.
 */
#include "norvane/app/pull_cycle.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "norvane/app/cycle_inputs.hpp"
#include "norvane/app/sync_log.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/index.hpp"
#include "norvane/sync/fill_text.hpp"
#include "norvane/sync/pull_space.hpp"
#include "norvane/sync/space_folders.hpp"

namespace norvane::app {

using sync::CycleFailure;
using sync::fill_text;

namespace {

constexpr const char* kScope = "pull";

// Always fills the summary. The "check" notice wins on an error phase or any failed file;
// otherwise downloads give the new-files notice: phase "done" with 3 downloaded and 0 failed
// yields the new-files notice with "3". Nothing downloaded and nothing failed gives no
// notification.
CycleReport report_of(const sync::PullProgress& p) {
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

Result<Unit, CycleFailure> pull_selected_spaces(const AppHandle& app, const PullSettings& settings) {
  auto found = app.state_for("run_pull_sync");
  if (!found.ok()) return err(CycleFailure::plain(std::move(found).error()));
  AppState& state = *found.value();

  auto inputs_read = read_cycle_inputs(state);
  if (!inputs_read.ok()) return err(std::move(inputs_read).error());
  const CycleInputs& in = inputs_read.value();

  auto built = drive::DrivePullRemote::create(drive::ApiTarget{in.base_url, in.token}, settings);
  if (!built.ok())
    return err(CycleFailure::from_http(fill_text(kClientBuildText, {built.error().text}), built.error()));
  drive::DrivePullRemote& remote = built.value();

  auto spaces = remote.spaces();
  if (!spaces.ok()) {
    const auto& e = spaces.error();
    return err(CycleFailure::from_api(fill_text(kSpacesLoadText, {sync::request_failure_text(e)}), e));
  }
  // Allowed spaces within the selection in force (the first cycle saves the default one).
  const std::vector<const drive::ApiSpace*> to_pull = spaces_in_force(state, in, spaces.value());
  // An empty selection fails the whole cycle before the index is opened.
  if (to_pull.empty()) return err(CycleFailure::plain(kNoSpaceToPullText));

  // One index connection for the whole cycle.
  auto db = core::open_and_migrate((state.data_dir / core::kIndexFileName).string());
  if (!db.ok()) return err(CycleFailure::plain(db.error().text()));

  // Two spaces never share a folder: one whose folder equals, holds or lies in another's is not
  // pulled at all.
  std::vector<std::optional<std::string>> folders;
  for (const drive::ApiSpace* space : to_pull) folders.push_back(sync::space_folder_for(*space));
  // `overlaps[i]`, when set, is the index of a space whose folder clashes with space `i`'s folder.
  const std::vector<std::optional<size_t>> overlaps = sync::overlapping_folders(folders);

  // Spaces one after another; a failing space does not stop the others.
  auto observer = pull_observer(app);
  std::optional<CycleFailure> first_failure;
  for (size_t i = 0; i < to_pull.size(); ++i) {
    const drive::ApiSpace* space = to_pull[i];
    // Before each space the phase and the current space are set, so a watcher sees which one is
    // under way.
    observer.progress([&](sync::PullProgress& p) {
      p.phase = "downloading";
      p.current_space = space->name;
    });
    Result<Unit, CycleFailure> pulled = Unit{};
    if (overlaps[i]) {
      // The failure names this space, its folder and the space it clashes with.
      pulled = err(CycleFailure::plain(
          fill_text(sync::kSpaceFolderOverlapText, {space->name, *folders[i], to_pull[*overlaps[i]]->name})));
    } else {
      sync::PullContext ctx{remote, db.value(), in.sync_root, *space, observer};
      pulled = sync::pull_space(ctx);
    }
    if (!pulled.ok()) {
      // A failed space counts as one failed file, and its text becomes the last error.
      observer.progress([&](sync::PullProgress& p) {
        p.failed_files += 1;
        p.last_error = pulled.error().text;
      });
      // Later failures are kept only in the progress counts and the last error.
      if (!first_failure) first_failure = std::move(pulled).error();
    }
  }
  if (first_failure) return err(std::move(*first_failure));
  return Unit{};
}

void run_pull_cycle_with(const AppHandle& app, CycleEnd& end, const PullSettings& settings) {
  push_sync_log(app, SyncLogLevel::Info, kScope, kPullStartedLog);
  Result<Unit, CycleFailure> result = pull_selected_spaces(app, settings);

  // The final record, and what the end says about it.
  std::optional<CycleReport> report;
  // Without state or with a failed lock there is no report, but the end is still signalled and
  // connectivity still reported.
  AppState* state = app.state();
  if (state) {
    auto g = state->pull_progress.lock();
    if (g.ok()) {
      sync::PullProgress& p = g.value().value();
      const int64_t now = core::now_unix_secs();
      p.running = false;
      p.current_file.reset();
      p.current_space.reset();
      // A clock before the epoch is recorded as 0.
      p.finished_at = now < 0 ? 0 : now;
      if (result.ok()) {
        // A cycle that succeeded but has failed files ends in phase "error", yet reports no
        // connectivity failure below.
        p.phase = p.failed_files > 0 ? "error" : "done";
      } else {
        p.phase = "error";
        p.last_error = result.error().text;
      }
      report = report_of(p);
    }
  }
  // Called whatever happened above, and before the report is published.
  end.progress_written();

  if (report) publish_cycle_report(app, kScope, std::move(*report));

  // Failed files inside spaces that succeeded are no failure of the cycle.
  if (result.ok())
    end.report_connectivity(std::nullopt);
  else
    end.report_connectivity(std::move(result).error());
}

// Uses default pull settings.
void run_pull_cycle(const AppHandle& app, CycleEnd& end) { run_pull_cycle_with(app, end, PullSettings{}); }

}  // namespace norvane::app
