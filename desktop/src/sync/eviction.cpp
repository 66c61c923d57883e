#include "norvane/sync/eviction.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "norvane/core/clock.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/paths.hpp"
#include "norvane/shell/logging.hpp"
#include "norvane/sync/cycle_failure.hpp"
#include "norvane/sync/fill_text.hpp"

namespace norvane::sync {

using core::CoreError;
using core::LocalFile;
using core::PinState;
using core::SyncState;
namespace fs = core::fs;

std::string_view to_text(EvictRefusal r) {
  switch (r) {
    case EvictRefusal::Pinned: return "Pinned";
    case EvictRefusal::LocalChangesPending: return "LocalChangesPending";
    case EvictRefusal::NeverUploaded: return "NeverUploaded";
    case EvictRefusal::AlreadyEvicted: return "AlreadyEvicted";
  }
  return "";
}

std::optional<EvictRefusal> evict_refusal(const LocalFile& row) {
  if (row.pin_state == PinState::Pinned) return EvictRefusal::Pinned;
  if (row.pin_state == PinState::Evicted) return EvictRefusal::AlreadyEvicted;
  if (row.sync_state == SyncState::PendingUpload || row.sync_state == SyncState::Uploading ||
      row.sync_state == SyncState::Conflict)
    return EvictRefusal::LocalChangesPending;
  if (!row.file_id) return EvictRefusal::NeverUploaded;
  return std::nullopt;
}

std::string EvictError::text() const {
  switch (kind) {
    case EvictErrorKind::Refused: return "Libération refusée : " + std::string(to_text(refusal));
    case EvictErrorKind::UnknownFile: return "fichier inconnu de l'index : " + local_path;
    case EvictErrorKind::ContentMismatch:
      return "le contenu sur disque ne correspond pas à la version synchronisée (modification non détectée ?)";
    case EvictErrorKind::RootMissing: return fill_text(kSyncRootMissingText, {root});
    case EvictErrorKind::Engine: return "erreur moteur : " + (engine ? engine->text() : std::string());
  }
  return {};
}

namespace {

// What shows that the copy at a path is still the one proven: the same file (device, inode) with
// the same size, modification time and change time. Any write to the file moves its change
// time, even one that puts the modification time back afterwards.
struct CopyStamp {
  mode_t mode = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool same_copy(const CopyStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// lstat of the entry itself (a link is never followed), through the file-system fault seam. Only
// "not found" is an empty answer; any other failure says nothing about whether the copy is there.
core::CoreResult<std::optional<CopyStamp>> copy_stamp(const std::filesystem::path& p) {
  int e = fs::injected_fault(fs::FsOp::Stat, p);
  struct stat st {};
  if (e == 0 && ::lstat(p.c_str(), &st) != 0) e = errno;
  if (fs::is_not_found_errno(e)) return std::optional<CopyStamp>();
  if (e != 0) return err(CoreError::io_errno(e));
  return std::optional<CopyStamp>(CopyStamp{st.st_mode, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim});
}

struct ProvenCopy {
  CopyStamp stamp;  // as it was before it was read, and still was after
  uint64_t bytes = 0;
};

// Proves that the copy at `path` holds the synchronised bytes: a regular file (a link is never
// followed), hashed through `hasher` without moving while read, with the row's digest, and still
// the very same file, untouched, at the path after the read (an editor that saved by writing a
// new file and renaming it over this one, or a link swapped in, has another inode; a write in
// place moves its times). None when the copy is gone.
Result<std::optional<ProvenCopy>, EvictError> prove_copy(const std::filesystem::path& path, const LocalFile& row,
                                                         const core::FileHasher& hasher) {
  auto before = copy_stamp(path);
  if (!before.ok()) return err(EvictError::engine_error(std::move(before).error()));
  if (!before.value()) return std::optional<ProvenCopy>();
  const CopyStamp stamp = *before.value();
  if (!S_ISREG(stamp.mode)) return err(EvictError::engine_error(fs::not_regular_file_error(stamp.mode)));

  auto hashed = hasher(path);
  if (!hashed.ok()) return err(EvictError::engine_error(std::move(hashed).error()));
  const core::FileDigest& copy = hashed.value();
  if (copy.changed_while_read || copy.dev != stamp.dev || copy.ino != stamp.ino || !row.sha256 ||
      *row.sha256 != copy.sha256)
    return err(EvictError::content_mismatch());

  auto after = copy_stamp(path);
  if (!after.ok()) return err(EvictError::engine_error(std::move(after).error()));
  if (!after.value()) return std::optional<ProvenCopy>();
  if (!after.value()->same_copy(stamp)) return err(EvictError::content_mismatch());
  return std::optional<ProvenCopy>(ProvenCopy{stamp, copy.size});
}

core::CoreStatus remove_copy(const std::filesystem::path& p) {
  int e = fs::injected_fault(fs::FsOp::Unlink, p);
  if (e == 0 && ::unlink(p.c_str()) != 0) e = errno;
  if (e != 0) return err(CoreError::io_errno(e));
  return Unit{};
}

// A freed file has no copy on this disk: the row records none. What may still stand on the disk
// (the copy renamed away before the freeing, or kept under another hard link) is no longer this
// file, and its identity must not name this row.
LocalFile as_evicted(const LocalFile& row) {
  LocalFile out = row;
  out.pin_state = PinState::Evicted;
  out.device.reset();
  out.inode.reset();
  out.ctime_ns.reset();
  out.birth_ns.reset();
  out.sync_state = SyncState::Idle;
  out.last_error = std::nullopt;
  out.updated_at = core::now_unix_secs();
  return out;
}

// Marks the row evicted, provided it is still the row that was judged: a cycle may have changed it
// since it was read. Answers the row as written.
Result<LocalFile, EvictError> mark_evicted(core::Connection& conn, const LocalFile& row) {
  auto engine = [](core::CoreError e) { return err(EvictError::engine_error(std::move(e))); };
  auto tx = core::WriteTransaction::begin(conn, "evict_mark");
  if (!tx.ok()) return engine(std::move(tx).error());
  auto current = core::get_local_file(conn, row.local_path);
  if (!current.ok()) return engine(std::move(current).error());
  if (!current.value() || *current.value() != row) return err(EvictError::content_mismatch());
  LocalFile marked = as_evicted(row);
  if (auto w = core::upsert_local_file(conn, marked); !w.ok()) return engine(std::move(w).error());
  if (auto c = tx.value().commit(); !c.ok()) return engine(std::move(c).error());
  return marked;
}

// Puts the judged row back after the copy was kept, unless something else wrote the row since it
// was marked (that newer row stands). A failure is logged: the copy is still there under an
// evicted row, nothing is lost, but it must be said.
void restore_row(core::Connection& conn, const LocalFile& row, const LocalFile& marked) {
  auto restore = [&]() -> core::CoreStatus {
    NV_TRY(core::WriteTransaction tx, core::WriteTransaction::begin(conn, "evict_restore"));
    NV_TRY(std::optional<LocalFile> current, core::get_local_file(conn, row.local_path));
    if (current && *current == marked) NV_TRY_VOID(core::upsert_local_file(conn, row));
    return tx.commit();
  };
  if (auto back = restore(); !back.ok())
    shell::log_error("libération : la ligne d'index n'a pas pu être rétablie : " + back.error().text());
}

}  // namespace

Result<EvictResult, EvictError> evict_local_file(core::Connection& conn, const std::filesystem::path& sync_root,
                                                 std::string_view local_path, const core::FileHasher& hasher) {
  auto got = core::get_local_file(conn, local_path);
  if (!got.ok()) return err(EvictError::engine_error(std::move(got).error()));
  if (!got.value()) return err(EvictError::unknown_file(local_path));
  const LocalFile row = std::move(*got.value());
  if (auto refusal = evict_refusal(row)) return err(EvictError::refused(*refusal));

  auto already_gone = [&]() -> Result<EvictResult, EvictError> {
    NV_TRY_VOID(mark_evicted(conn, row));
    return EvictResult{std::string(local_path), 0};
  };

  // An unmounted or removed sync root must not read as a file deleted by hand.
  auto root_meta = fs::stat_meta(sync_root);
  if (!root_meta.ok()) return err(EvictError::engine_error(std::move(root_meta).error()));
  if (!root_meta.value() || root_meta.value()->type != fs::FileType::Directory)
    return err(EvictError::root_missing(sync_root));

  // The path reaches the disk only in its canonical form, through the confined join.
  auto disk = core::confined_join_canonical(sync_root, local_path);
  if (!disk.ok()) {
    // A parent that is no longer a folder means the file is not there.
    if (disk.error().os_errno == ENOTDIR) return already_gone();
    return err(EvictError::engine_error(std::move(disk).error()));
  }
  const std::filesystem::path path = std::move(disk).value();

  NV_TRY(std::optional<ProvenCopy> proven, prove_copy(path, row, hasher));
  if (!proven) return already_gone();

  // The row says "evicted" before the copy goes, so no moment exists where an idle row lacks
  // its file (the scan would take that for a deletion by the user and remove the remote file).
  NV_TRY(const LocalFile marked, mark_evicted(conn, row));

  // Marking may have waited for another writer of the index, up to the busy time-out: the copy is
  // looked at once more just before it goes, and kept when anything about it moved.
  auto last = copy_stamp(path);
  if (!last.ok()) {
    restore_row(conn, row, marked);
    return err(EvictError::engine_error(std::move(last).error()));
  }
  // Someone else removed it meanwhile: the row is right as it is, nothing was freed here.
  if (!last.value()) return EvictResult{std::string(local_path), 0};
  if (!last.value()->same_copy(proven->stamp)) {
    restore_row(conn, row, marked);
    return err(EvictError::content_mismatch());
  }

  if (auto removed = remove_copy(path); !removed.ok()) {
    CoreError failure = std::move(removed).error();
    if (fs::is_not_found_errno(failure.os_errno)) return EvictResult{std::string(local_path), 0};
    restore_row(conn, row, marked);
    return err(EvictError::engine_error(std::move(failure)));
  }
  return EvictResult{std::string(local_path), static_cast<int64_t>(proven->bytes)};
}

}  // namespace norvane::sync
