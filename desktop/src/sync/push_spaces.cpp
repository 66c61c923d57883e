#include "norvane/sync/push_spaces.hpp"

#include <set>
#include <string>
#include <utility>

#include "norvane/core/index.hpp"
#include "norvane/core/paths.hpp"
#include "norvane/core/placements.hpp"
#include "norvane/core/queue.hpp"
#include "norvane/core/scanner.hpp"
#include "norvane/sync/fill_text.hpp"
#include "norvane/sync/parked_copies.hpp"
#include "norvane/sync/space_folders.hpp"

namespace norvane::sync {

namespace {

// Scans each space; the lines of what went wrong come back, the first space that could not be
// scanned at all is named in `outcome`, and the spaces scanned go into `in_force`.
std::vector<std::string> scan_spaces(core::Connection& db, const std::filesystem::path& sync_root,
                                     const std::vector<const drive::ApiSpaceLite*>& spaces, PushObserver& observer,
                                     PushOutcome& outcome, std::set<std::string>& in_force) {
  std::vector<std::string> problems;
  // Two spaces never share a folder: one whose folder equals, holds or lies in another's is not
  // scanned at all.
  std::vector<std::optional<std::string>> folders;
  for (const drive::ApiSpaceLite* space : spaces) folders.push_back(canonical_space_folder(space->slug, space->id));
  const std::vector<std::optional<size_t>> overlaps = overlapping_folders(folders);
  for (size_t i = 0; i < spaces.size(); ++i) {
    const drive::ApiSpaceLite* space = spaces[i];
    if (overlaps[i]) {
      std::string line = fill_text(kSpaceFolderOverlapText, {space->slug, *folders[i], spaces[*overlaps[i]]->slug});
      if (!outcome.unscanned_space) outcome.unscanned_space = line;
      problems.push_back(std::move(line));
      continue;
    }
    // The scanner refuses a folder that is no canonical relative path (an id such as ".." when
    // the slug gives nothing) before it reads or creates anything.
    const std::string folder = core::trimmed_rel_path(space->slug, space->id);
    // A download a kill cut short between its rename and its row is settled before the scan takes
    // its copy for a local edit of the version the row still names, and a copy the pull parked
    // before its row followed before the scan takes it for a rename (once the folder is known to
    // be this space's).
    static const core::FileHasher hasher = core::default_file_hasher();
    auto scanned = [&]() -> core::CoreResult<core::ScanReport> {
      NV_TRY_VOID(core::claim_space_folder(db, sync_root, folder, space->id));
      NV_TRY(size_t settled, core::settle_download_placements(db, sync_root, space->id, hasher));
      NV_TRY(size_t parked, settle_parked_copies(db, sync_root, folder, space->id));
      (void)settled;
      (void)parked;
      return core::scan_sync_root(db, sync_root, folder, space->id);
    }();
    if (!scanned.ok()) {
      std::string line = fill_text(kPushScanFailedText, {space->slug, scanned.error().text()});
      if (!outcome.unscanned_space) outcome.unscanned_space = line;
      problems.push_back(std::move(line));
      continue;
    }
    in_force.insert(space->id);
    core::ScanReport& report = scanned.value();
    for (auto& e : report.errors) problems.push_back(std::move(e));
    observer.progress([&](PushProgress& p) {
      p.scanned_files += report.scanned;
      p.queued_files += report.queued;
    });
  }
  return problems;
}

}  // namespace

Result<PushOutcome, CycleFailure> push_spaces(core::Connection& db, const std::filesystem::path& sync_root,
                                              const std::vector<const drive::ApiSpaceLite*>& spaces,
                                              core::DriveRemote& remote, PushObserver& observer) {
  PushOutcome outcome;
  std::set<std::string> in_force;
  const std::vector<std::string> problems = scan_spaces(db, sync_root, spaces, observer, outcome, in_force);

  // One queue run for the operations of the spaces scanned: this account's spaces whose folders
  // it holds. The others wait untouched: another account's, queued before it signed out, go out
  // only with its own token, and those of a space not scanned (its folder out of reach, or
  // another's) wait for a cycle that sees its files. No space scanned: no run at all.
  core::QueueReport report;
  if (!in_force.empty()) {
    observer.progress([](PushProgress& p) { p.phase = "uploading"; });
    auto ran = core::process_queue(db, sync_root, remote, in_force);
    if (!ran.ok()) return err(CycleFailure::plain(ran.error().text()));
    report = std::move(ran).value();
  }

  // What is left in the queue for the account's spaces (a count that fails reads as none), those
  // whose folder was out of reach this time included: they go out once it is back. The operations
  // of other spaces (another account's, a space no longer selected) are not this account's to
  // send, and are not counted.
  std::set<std::string> selected;
  for (const drive::ApiSpaceLite* space : spaces) selected.insert(space->id);
  auto left = core::queue_len_of_spaces(db, selected);
  const int64_t pending = left.ok() ? left.value() : 0;

  for (const auto& line : report.lines) observer.log(SyncLogLevel::Error, line);
  for (const auto& line : problems) observer.log(SyncLogLevel::Warn, fill_text(kPushScanProblemLog, {line}));
  if (report.conflicts > 0)
    observer.log(SyncLogLevel::Warn, fill_text(kPushConflictsLog, {std::to_string(report.conflicts)}));

  observer.progress([&](PushProgress& p) {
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
  return outcome;
}

}  // namespace norvane::sync
