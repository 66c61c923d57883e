#include "norvane/sync/pull_space.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "norvane/core/atomic_file.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/copy_proof.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/paths.hpp"
#include "norvane/core/placements.hpp"
#include "norvane/core/scanner.hpp"
#include "norvane/sync/parked_copies.hpp"
#include "norvane/sync/safe_destination.hpp"
#include "norvane/sync/space_folders.hpp"
#include "pull_internal.hpp"

namespace norvane::sync {

namespace stdfs = std::filesystem;
namespace corefs = core::fs;
using core::LocalFile;
using core::PinState;
using core::SyncState;

namespace {

// The stamp of the file renamed to `to` from where `before` was read, when it is still that file
// with the same size and modification time; none otherwise.
std::optional<core::FileStamp> stamp_after_rename(const struct statx& before, const stdfs::path& to) {
  const std::optional<struct statx> after = lstat_of(to);
  if (!after || after->stx_dev_major != before.stx_dev_major || after->stx_dev_minor != before.stx_dev_minor ||
      after->stx_ino != before.stx_ino || after->stx_size != before.stx_size ||
      after->stx_mtime.tv_sec != before.stx_mtime.tv_sec || after->stx_mtime.tv_nsec != before.stx_mtime.tv_nsec)
    return std::nullopt;
  return core::file_stamp_of(*after);
}

}  // namespace

std::string request_failure_text(const drive::ApiError& error) {
  switch (error.kind) {
    case drive::ApiErrorKind::Refused: return fill_text(kHttpStatusText, {error.status_text()});
    case drive::ApiErrorKind::Decode: return fill_text(kInvalidAnswerText, {error.text()});
    case drive::ApiErrorKind::Transport:
    case drive::ApiErrorKind::Builder:
    case drive::ApiErrorKind::Aborted: break;
  }
  return fill_text(kRequestFailedText, {error.text()});
}

std::optional<std::string> space_folder_for(const drive::ApiSpace& space) {
  return canonical_space_folder(space.slug, space.id);
}

FeedStep feed_step(int64_t cursor, const drive::ApiChangesResponse& page) {
  FeedStep step;
  step.max_event_id = cursor;
  bool any = false;
  for (const auto& e : page.events) {
    if (!any || e.id > step.max_event_id) step.max_event_id = e.id;
    any = true;
  }
  step.next_cursor = page.has_more ? step.max_event_id : std::max(step.max_event_id, page.last_event_id);
  return step;
}

namespace {

int64_t now_secs() { return core::now_unix_secs(); }

int remove_file(const stdfs::path& p) {
  if (int e = corefs::injected_fault(corefs::FsOp::Unlink, p)) return e;
  return ::unlink(p.c_str()) == 0 ? 0 : errno;
}

// One remote move waiting to be applied: `row` is the row as the index holds it now.
struct Move {
  LocalFile row;
  std::string new_key;
  const drive::ApiFileNode* node = nullptr;
  bool parked = false;       // moved aside under a temporary name to untie a ring of moves
  bool copy_parked = false;  // and its copy with it (a parking without a copy renames only the row)
};

enum class MoveResult {
  Done,     // file (when there was one) and row are at the new place
  Taken,    // the destination holds a file or a row: nothing changed
  Changed,  // the row is no longer what was read (another connection changed it): left alone
  Kept,     // the copy holds content the server does not have: left in place, the row in conflict
  Refused,  // a path of the row is refused by the confined join (`text` says why)
};

struct MoveOutcome {
  MoveResult result = MoveResult::Done;
  std::string text;
  bool copy_moved = false;  // Done: the local copy was renamed too
};

class SpacePull {
 public:
  SpacePull(const PullContext& ctx, std::string folder) : ctx_(ctx), folder_(std::move(folder)) {}

  Result<Unit, CycleFailure> run() {
    const std::string& name = ctx_.space.name;

    // Rows another space left under this folder (another account's, a space no longer selected)
    // keep it theirs: nothing of this space is fetched, replaced or removed there.
    if (auto claimed = core::claim_space_folder(ctx_.db, ctx_.sync_root, folder_, ctx_.space.id); !claimed.ok())
      return err(CycleFailure::plain(claimed.error().text()));

    // A space folder that vanished while the index holds synchronised files under it was moved
    // away or sits on a disk that is not mounted: nothing is asked, recreated or forgotten.
    if (auto missing = missing_space_folder(); !missing.ok())
      return err(CycleFailure::plain(std::move(missing).error()));

    // What a stopped download left behind goes first, whatever became of its file since.
    clean_staging(ctx_.sync_root, folder_);
    // A download killed between its rename and its row: the copy it put in place is that version.
    if (auto settled = core::settle_download_placements(ctx_.db, ctx_.sync_root, ctx_.space.id, ctx_.hasher);
        !settled.ok())
      return err(CycleFailure::plain(settled.error().text()));
    // A pull killed between a parking's rename and its row: the row follows its copy.
    if (auto parked = settle_parked_copies(ctx_.db, ctx_.sync_root, folder_, ctx_.space.id); !parked.ok())
      return err(CycleFailure::plain(parked.error().text()));

    // Tree.
    auto tree = ctx_.remote.tree(ctx_.space.id);
    if (!tree.ok()) {
      const auto& e = tree.error();
      return err(CycleFailure::from_api(fill_text(kTreeFailedText, {name, request_failure_text(e)}), e));
    }

    // Active nodes and the map from file id to node (the later of two equal ids wins).
    std::vector<const drive::ApiFileNode*> active;
    for (const auto& n : tree.value().files)
      if (n.status == "active") active.push_back(&n);
    progress([&](PullProgress& p) { p.total_files += active.size(); });
    active_.reserve(active.size());
    for (const auto* n : active) active_[n->id] = n;

    // Reconciliation.
    auto rows = core::space_local_files(ctx_.db, ctx_.space.id);
    if (!rows.ok()) return err(CycleFailure::plain(rows.error().text()));
    // Read before the reconciliation, which leaves alone every row a local operation waits for.
    auto work = read_local_work(ctx_.db, rows.value());
    if (!work.ok()) return err(CycleFailure::plain(work.error().text()));
    if (auto r = reconcile(rows.value(), work.value()); !r.ok()) return err(CycleFailure::plain(std::move(r).error()));
    rows.value().clear();

    // Downloads: a failed file never stops the pass.
    PullContext downloads = ctx_;
    downloads.local_work = &work.value();
    for (const auto* node : active) {
      DownloadOutcome outcome = download_remote_file(downloads, folder_, *node);
      progress([&](PullProgress& p) { count_download_outcome(p, outcome); });
    }
    clean_staging(ctx_.sync_root, folder_);

    // Change feed.
    auto cursor = core::get_sync_cursor(ctx_.db, ctx_.space.id);
    if (!cursor.ok()) return err(CycleFailure::plain(cursor.error().text()));
    int64_t current = cursor.value();
    for (;;) {
      auto page = ctx_.remote.changes(ctx_.space.id, current);
      if (!page.ok()) {
        const auto& e = page.error();
        return err(CycleFailure::from_api(fill_text(kChangesFailedText, {name, request_failure_text(e)}), e));
      }
      const FeedStep step = feed_step(current, page.value());
      if (step.next_cursor > current) {
        // Saved page by page: a failure further on keeps what was reached.
        if (auto w = core::set_sync_cursor(ctx_.db, ctx_.space.id, step.next_cursor); !w.ok())
          return err(CycleFailure::plain(w.error().text()));
      }
      if (!page.value().has_more) {
        current = std::max(current, step.next_cursor);
        break;
      }
      if (step.max_event_id <= current) return err(CycleFailure::plain(fill_text(kFeedStuckText, {name})));
      current = step.next_cursor;
    }

    // Progress.
    progress([&](PullProgress& p) { p.last_event_id = std::max(p.last_event_id, current); });
    return Unit{};
  }

 private:
  void progress(const std::function<void(PullProgress&)>& change) { ctx_.observer.progress(change); }

  // The space folder is there, or there is nothing synchronised under it (a first pull creates it).
  Result<Unit, std::string> missing_space_folder() {
    auto at = core::confined_join(ctx_.sync_root, folder_);
    if (!at.ok()) {
      // A link on the way, or a file where a folder should be: the guard of every write reports it.
      if (!corefs::is_not_found_errno(at.error().os_errno)) return Unit{};
    } else {
      auto meta = corefs::lstat_meta(at.value());
      if (!meta.ok()) return err(meta.error().text());
      if (meta.value()) return Unit{};
    }
    auto synchronised = core::has_synchronised_rows_under(ctx_.db, folder_ + "/", ctx_.space.id);
    if (!synchronised.ok()) return err(synchronised.error().text());
    if (!synchronised.value()) return Unit{};
    return err(core::CoreError::invalid_config(
                   fill_text(kSpaceFolderMissingText, {core::local_abs_path(ctx_.sync_root, folder_).string()}))
                   .text());
  }

  // A row that cannot be brought in line now: logged and counted like a failed file.
  void fail_row(const char* log_pattern, const std::string& key, std::string text) {
    ctx_.observer.log(SyncLogLevel::Error, fill_text(log_pattern, {key, text}));
    progress([&](PullProgress& p) {
      p.failed_files += 1;
      p.last_error = std::move(text);
    });
  }

  // ---- pass 1

  // Rows the reconciliation may move or remove: idle ones, rows waiting for the server's content
  // (pending_download, downloading), and rows in error, whose last attempt failed for good (a
  // download, or a local rename the server refused to apply): for all of them the server's place
  // and presence hold, or the row would stay apart from its file for ever. Rows with local work
  // pending (uploads, conflicts) are never touched.
  static bool settled(const LocalFile& row) {
    switch (row.sync_state) {
      case SyncState::Idle:
      case SyncState::PendingDownload:
      case SyncState::Downloading:
      case SyncState::Error: return true;
      default: return false;
    }
  }

  // Whether nothing is at the row's key any more: a conflict whose copy the user moved or deleted
  // holds nothing of his there, and is reconciled like a settled row. Anything but "not found"
  // keeps the row as it is.
  bool copy_gone(const LocalFile& row) const {
    auto path = core::confined_join(ctx_.sync_root, row.local_path);
    if (!path.ok()) return corefs::is_not_found_errno(path.error().os_errno);
    auto meta = corefs::lstat_meta(path.value());
    return meta.ok() && !meta.value();
  }

  bool reconcilable(const LocalFile& row) const {
    return settled(row) || (row.sync_state == SyncState::Conflict && copy_gone(row));
  }

  Result<Unit, std::string> reconcile(const std::vector<LocalFile>& rows, const LocalWork& work) {
    std::vector<Move> waiting;
    for (const LocalFile& row : rows) {
      if (row.space_id != ctx_.space.id) continue;
      if (!row.file_id) {
        // A file the server never had whose copy is gone stands for nothing any more: a conflict,
        // or a new file waiting for an upload that nothing queued (its copy went before a scan
        // could queue it; a queued upload would drop the row itself).
        const bool unsent = row.sync_state == SyncState::Conflict ||
                            ((row.sync_state == SyncState::PendingUpload || row.sync_state == SyncState::Uploading) &&
                             work.keys.count(row.local_path) == 0);
        if (unsent && copy_gone(row)) NV_TRY_VOID(delete_row(row.local_path));
        continue;
      }
      auto found = active_.find(*row.file_id);
      if (found != active_.end()) {
        const drive::ApiFileNode& node = *found->second;
        // A path the server gives that names no place here fails that file alone, in the
        // downloads; its row is left as it is.
        auto key = index_key_for(folder_, node.path);
        if (!key || *key == row.local_path || !reconcilable(row)) continue;
        Move m{row, std::move(*key), &node, false};
        // A copy an earlier pull parked and could not finish (the program stopped): parked still.
        if (parking_name(row.local_path)) {
          m.parked = true;
          m.copy_parked = !copy_gone(row);
        }
        NV_TRY(MoveOutcome o, apply_move(m, m.new_key));
        if (o.result == MoveResult::Taken) waiting.push_back(std::move(m));
        if (o.result == MoveResult::Refused) fail_row(kRowRefusedLog, row.local_path, std::move(o.text));
      } else {
        // A conflict whose server file is gone from the space stands against nothing any more:
        // its copy is the user's new file at its name. The conflict of this very deletion met by
        // an edit of the synchronised copy stays what it is.
        if (row.sync_state == SyncState::Conflict && !deletion_met_by_an_edit(row)) {
          NV_TRY(bool kept, keep_as_new_file(row));
          if (kept) continue;
        }
        if (!reconcilable(row)) continue;
        NV_TRY_VOID(apply_deletion(row));
      }
    }
    return settle(std::move(waiting));
  }

  // Moves whose destination was taken: retried while any of them gets through (a chain b->c,
  // a->b unwinds this way), then a ring of moves waiting on each other is untied by parking one
  // file under a temporary name. What is still taken fails row by row, but for what holds nothing
  // of the user's (a parked copy, a row without a copy), which goes as a remote deletion takes it.
  Result<Unit, std::string> settle(std::vector<Move> waiting) {
    while (!waiting.empty()) {
      bool progressed = false;
      for (size_t i = 0; i < waiting.size();) {
        NV_TRY(MoveOutcome o, apply_move(waiting[i], waiting[i].new_key));
        if (o.result == MoveResult::Taken) {
          ++i;
          continue;
        }
        if (o.result == MoveResult::Refused) {
          fail_row(kRowRefusedLog, waiting[i].row.local_path, std::move(o.text));
          if (waiting[i].copy_parked) NV_TRY_VOID(apply_deletion(waiting[i].row));
        }
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        progressed = true;
      }
      if (progressed) continue;
      NV_TRY(bool parked, park_one_of_ring(waiting));
      if (!parked) break;
    }
    for (Move& m : waiting) {
      // A copy parked to untie a ring whose place is still taken (by a copy kept as a conflict)
      // never stays under the pull's temporary name: it held only the synchronised content when it
      // was parked, so it goes as a remote deletion takes a copy (removed when it still holds that
      // content, else kept as a conflict), and the download brings the server's file to its place
      // once that is free. A row with no copy at all (a freed file, one asked back and not yet
      // downloaded, one parked without a copy) holds nothing of the user's either: it goes the
      // same way, rather than staying under the temporary name or failing every pull while its
      // place stays held by local work.
      if (m.copy_parked || copy_gone(m.row)) {
        NV_TRY_VOID(apply_deletion(m.row));
        continue;
      }
      // A stale second row of a file that already has its row at the destination is a copy the
      // server no longer has there: it goes like a remote deletion (removed only when unchanged).
      auto there = core::get_local_file(ctx_.db, m.new_key);
      if (!there.ok()) return err(there.error().text());
      const auto& occupant = there.value();
      if (occupant && occupant->file_id == m.row.file_id && occupant->space_id == m.row.space_id) {
        NV_TRY_VOID(apply_deletion(m.row));
        continue;
      }
      fail_row(kMoveFailedLog, m.row.local_path,
               fill_text(kDestinationTakenText, {core::local_abs_path(ctx_.sync_root, m.new_key).string()}));
    }
    return Unit{};
  }

  // Finds a move whose destination is the old place of another waiting move, and so on back to
  // itself, and parks its file beside its old place. True when one was parked.
  Result<bool, std::string> park_one_of_ring(std::vector<Move>& waiting) {
    std::unordered_map<std::string_view, size_t> by_old_key;
    for (size_t i = 0; i < waiting.size(); ++i) by_old_key.emplace(waiting[i].row.local_path, i);
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].parked) continue;
      std::string_view next = waiting[i].new_key;
      bool ring = false;
      for (size_t steps = 0; steps < waiting.size(); ++steps) {
        auto it = by_old_key.find(next);
        if (it == by_old_key.end()) break;
        if (it->second == i) {
          ring = true;
          break;
        }
        next = waiting[it->second].new_key;
      }
      if (!ring) continue;
      for (int n = 1; n <= kParkingNames; ++n) {
        const std::string temp = parking_key(waiting[i].row.local_path, n);
        NV_TRY(MoveOutcome o, apply_move(waiting[i], temp, /*parking=*/true));
        if (o.result == MoveResult::Taken) continue;
        if (o.result == MoveResult::Done) {
          waiting[i].parked = true;
          waiting[i].copy_parked = o.copy_moved;
          return true;
        }
        if (o.result == MoveResult::Refused) fail_row(kRowRefusedLog, waiting[i].row.local_path, std::move(o.text));
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    return false;
  }

  // Applies one move of `m.row` to `to_key`. A parking move keeps the row as it is apart from its
  // key; a real move takes the node's folder id and, when no file moved, waits for its download.
  Result<MoveOutcome, std::string> apply_move(Move& m, const std::string& to_key, bool parking = false) {
    auto current = core::get_local_file(ctx_.db, m.row.local_path);
    if (!current.ok()) return err(current.error().text());
    if (!current.value() || *current.value() != m.row) return MoveOutcome{MoveResult::Changed, {}};

    auto from = core::confined_join(ctx_.sync_root, m.row.local_path);
    if (!from.ok()) return MoveOutcome{MoveResult::Refused, from.error().text()};
    auto to = core::confined_join(ctx_.sync_root, to_key);
    if (!to.ok()) return MoveOutcome{MoveResult::Refused, to.error().text()};
    if (auto safe = ensure_safe_destination(ctx_.sync_root, to.value()); !safe.ok())
      return MoveOutcome{MoveResult::Refused, std::move(safe).error()};

    // Taken: a row under the new key (even one whose file is gone: an evicted placeholder, a
    // file waiting for its upload), or anything at all on disk there.
    auto row_there = core::get_local_file(ctx_.db, to_key);
    if (!row_there.ok()) return err(row_there.error().text());
    auto there = corefs::lstat_meta(to.value());
    if (!there.ok()) return err(there.error().text());
    auto source = corefs::lstat_meta(from.value());
    if (!source.ok()) return err(source.error().text());
    if (row_there.value() || there.value()) {
      if (!parking && !source.value() && there.value()) {
        NV_TRY(bool adopted, adopt_moved_copy(m, to_key, to.value(), row_there.value()));
        if (adopted) return MoveOutcome{MoveResult::Done, {}};
      }
      return MoveOutcome{MoveResult::Taken, {}};
    }

    bool moved = false;
    std::optional<core::FileStamp> restamped;
    const std::optional<std::string> synced = synchronised_digest(m.row, *m.node);
    if (source.value() && source.value()->type == corefs::FileType::Regular) {
      // Read just before the rename. Only the synchronised content moves: a copy holding anything
      // the server lacks (or that cannot be read) stays where it is, kept as a conflict, and the
      // server's file comes down at its own place.
      const std::optional<struct statx> before = lstat_of(from.value());
      const core::FileStamp stamp = before ? core::file_stamp_of(*before) : core::FileStamp{};
      auto holds = copy_holds_synchronised(m.row, *m.node, from.value(), stamp, ctx_.hasher);
      if (!holds.ok() || !holds.value()) {
        NV_TRY_VOID(mark_conflict(m.row, kLocalEditConflictText));
        return MoveOutcome{MoveResult::Kept, {}};
      }
      // Whether the row's stamp proved the copy unchanged.
      const bool proven = before && synced == m.row.sha256 && core::stamp_proves_unchanged(m.row, stamp);
      auto renamed = corefs::rename_no_replace(from.value(), to.value());
      if (!renamed.ok() && renamed.error().os_errno == EEXIST) return MoveOutcome{MoveResult::Taken, {}};
      if (!renamed.ok())
        return MoveOutcome{MoveResult::Refused,
                           fill_text(kLocalMoveText, {core::os_error_text(renamed.error().os_errno)})};
      moved = true;
      if (proven) restamped = stamp_after_rename(*before, to.value());
    }

    LocalFile next = m.row;
    next.local_path = to_key;
    // A copy that moved holds the synchronised version.
    if (moved) next.sha256 = synced;
    // The rename moved the copy's change time: a copy proven unchanged just before it, and still
    // the same file with the same size and modification time (to the nanosecond) after it, keeps
    // its stamp with the new change time. Any other keeps the old one, which now proves nothing,
    // so the scanner hashes it.
    if (restamped) core::record_stamp(next, *restamped);
    next.updated_at = now_secs();
    if (!parking) {
      next.folder_id = m.node->folder_id;
      // A row in error is back in step with the server's name (one waiting for the server's
      // content still waits for it).
      if (next.sync_state == SyncState::Error) {
        next.sync_state = SyncState::Idle;
        next.last_error.reset();
      }
      // No file came along: the download brings it to its new place (an evicted row stays a
      // placeholder, which the download leaves alone).
      if (!moved && next.pin_state != PinState::Evicted) next.sync_state = SyncState::PendingDownload;
    }
    auto written = write_moved_row(next, m.row.local_path);
    if (!written.ok()) {
      // Put the file back where its row still is.
      if (moved) (void)corefs::rename_no_replace(to.value(), from.value());
      return err(written.error().text());
    }
    m.row = std::move(next);
    return MoveOutcome{MoveResult::Done, {}, moved};
  }

  // The file is already at its new place: the user renamed it the same way, or a kill came between
  // an earlier move's rename and its row. Its copy there, while none is left at the old place, is
  // the file's copy at its new path when it is proven so:
  //   - by its content: the very version the row records (same digest). The row goes there, and
  //     the download brings the server's newer version over it.
  //   - else by its identity: the device, inode number and birth time the row records, all known
  //     and all the same (an inode number alone can be a freed one given to a new file). It is the
  //     row's file with an edit the server never received: the row goes there waiting for its
  //     upload, with the copy's digest and size and the file's id and version as the edit's base.
  //     Nothing is fetched over it; the next scan queues its upload, the file's next version.
  //     A row that keeps another file beside its absent content records that file's identity,
  //     never its own file's: it is proven by its content alone.
  // Only a copy with no row of its own, or one the pull took for a conflict over a file the server
  // never had, is taken: anything else at the destination stays as it is.
  Result<bool, std::string> adopt_moved_copy(Move& m, const std::string& to_key, const stdfs::path& to,
                                             const std::optional<LocalFile>& occupant) {
    if (m.row.pin_state == PinState::Evicted) return false;
    if (occupant &&
        (occupant->file_id || occupant->sync_state != SyncState::Conflict || occupant->space_id != m.row.space_id))
      return false;
    const std::optional<struct statx> before = lstat_of(to);
    if (!before || !S_ISREG(before->stx_mode)) return false;
    const core::FileStamp stamp = core::file_stamp_of(*before);
    const std::optional<std::string> synced = synchronised_digest(m.row, *m.node);
    const bool same_file = !core::kept_beside_absent_content(m.row) && core::same_file_identity(m.row, stamp);
    if (!synced && !same_file) return false;
    auto digest = ctx_.hasher(to);
    if (!digest.ok() || digest.value().changed_while_read || digest.value().ino != before->stx_ino ||
        digest.value().dev != makedev(before->stx_dev_major, before->stx_dev_minor))
      return false;
    const bool synchronised = synced && digest.value().sha256 == *synced;
    if (!synchronised && !same_file) return false;

    LocalFile next = m.row;
    next.local_path = to_key;
    next.folder_id = m.node->folder_id;
    next.sha256 = synchronised ? synced : std::optional<std::string>(digest.value().sha256);
    next.size_bytes = static_cast<int64_t>(digest.value().size);
    // Read once more by the scanner before its stamp is trusted: the stamp was read before the
    // content. The copy's identity, proven the row's, is kept.
    core::FileStamp unknown;
    unknown.mtime_secs = stamp.mtime_secs;
    if (!synchronised) {
      unknown.inode = stamp.inode;
      unknown.device = stamp.device;
      unknown.birth_ns = stamp.birth_ns;
    }
    core::record_stamp(next, unknown);
    if (!synchronised) {
      next.sync_state = SyncState::PendingUpload;
    } else if (next.sync_state == SyncState::Error) {
      next.sync_state = SyncState::Idle;
    }
    next.last_error.reset();
    next.updated_at = now_secs();
    auto written = write_moved_row(next, m.row.local_path);
    if (!written.ok()) return err(written.error().text());
    ctx_.observer.log(SyncLogLevel::Info, fill_text(kMovedCopyAdoptedLog, {m.row.local_path, to_key}));
    m.row = std::move(next);
    return true;
  }

  // The new row and the removal of the old one, together or not at all.
  core::CoreStatus write_moved_row(const LocalFile& next, const std::string& old_key) {
    NV_TRY(auto tx, core::Transaction::begin(ctx_.db));
    NV_TRY_VOID(core::upsert_local_file(ctx_.db, next));
    NV_TRY(bool gone, core::delete_local_file(ctx_.db, old_key));
    (void)gone;
    return tx.commit();
  }

  // A file no longer active on the server: its local copy is removed when it is provably the
  // synchronised one; a changed or unreadable copy stays and the row says why. A row whose content
  // is not on this disk has no copy the user could have edited: a file at its name is his new
  // file there.
  Result<Unit, std::string> apply_deletion(const LocalFile& row) {
    auto path = core::confined_join(ctx_.sync_root, row.local_path);
    if (!path.ok()) {
      fail_row(kRowRefusedLog, row.local_path, path.error().text());
      return Unit{};
    }
    auto meta = corefs::lstat_meta(path.value());
    if (!meta.ok()) return err(meta.error().text());
    if (!meta.value() || meta.value()->type != corefs::FileType::Regular) return delete_row(row.local_path);

    auto kept = [&]() {
      return content_absent(row) ? write_row(core::new_file_row(row)) : mark_conflict(row, kRemoteDeleteConflictText);
    };
    if (!row.sha256) return kept();
    auto digest = ctx_.hasher(path.value());
    if (!digest.ok() || digest.value().sha256 != *row.sha256) return kept();
    // The copy must still be the one that was hashed.
    auto again = corefs::lstat_meta(path.value());
    if (!again.ok()) return err(again.error().text());
    if (!again.value()) return delete_row(row.local_path);
    const corefs::FileMeta& before = *meta.value();
    const corefs::FileMeta& after = *again.value();
    if (after.ino != before.ino || after.dev != before.dev || after.size != before.size ||
        after.mtime_secs != before.mtime_secs || after.mtime_nsec != before.mtime_nsec)
      return kept();

    if (int e = remove_file(path.value()); e != 0 && !corefs::is_not_found_errno(e)) {
      fail_row(kRemoveFailedLog, row.local_path, fill_text(kLocalRemoveText, {core::os_error_text(e)}));
      return Unit{};
    }
    return delete_row(row.local_path);
  }

  Result<Unit, std::string> delete_row(const std::string& key) {
    auto d = core::delete_local_file(ctx_.db, key);
    if (!d.ok()) return err(d.error().text());
    return Unit{};
  }

  Result<Unit, std::string> mark_conflict(const LocalFile& row, const char* why) {
    LocalFile next = row;
    next.sync_state = SyncState::Conflict;
    next.last_error = std::string(why);
    next.updated_at = now_secs();
    return write_row(next);
  }

  Result<Unit, std::string> write_row(const LocalFile& row) {
    auto w = core::upsert_local_file(ctx_.db, row);
    if (!w.ok()) return err(w.error().text());
    return Unit{};
  }

  // A row whose server content is not on this disk: freed, or waiting for its download.
  static bool content_absent(const LocalFile& row) {
    return row.pin_state == PinState::Evicted || row.sync_state == SyncState::PendingDownload ||
           row.sync_state == SyncState::Downloading;
  }

  // The conflict a remote deletion leaves on an edited copy of the synchronised file (one of a
  // freed file never had such a copy).
  static bool deletion_met_by_an_edit(const LocalFile& row) {
    return row.last_error == kRemoteDeleteConflictText && row.pin_state != PinState::Evicted;
  }

  // A row whose copy at its key is a regular file becomes the user's new file there
  // (core::new_file_row); true when it did. Anything else leaves the row as it is.
  Result<bool, std::string> keep_as_new_file(const LocalFile& row) {
    auto path = core::confined_join(ctx_.sync_root, row.local_path);
    if (!path.ok()) return false;
    auto meta = corefs::lstat_meta(path.value());
    if (!meta.ok()) return err(meta.error().text());
    if (!meta.value() || meta.value()->type != corefs::FileType::Regular) return false;
    NV_TRY_VOID(write_row(core::new_file_row(row)));
    return true;
  }

  const PullContext& ctx_;
  const std::string folder_;
  std::unordered_map<std::string_view, const drive::ApiFileNode*> active_;
};

}  // namespace

Result<Unit, CycleFailure> pull_space(const PullContext& ctx) {
  // The folder is settled before anything is asked or touched for the space.
  auto folder = space_folder_for(ctx.space);
  if (!folder) {
    const std::string shown = core::trimmed_rel_path(ctx.space.slug, ctx.space.id);
    return err(CycleFailure::plain(fill_text(kSpaceFolderInvalidText, {ctx.space.name, shown})));
  }
  SpacePull pull(ctx, std::move(*folder));
  return pull.run();
}

}  // namespace norvane::sync
