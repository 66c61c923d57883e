#include "norvane/sync/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "norvane/core/atomic_file.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/error.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/paths.hpp"

namespace norvane::sync {

namespace stdfs = std::filesystem;
namespace corefs = core::fs;
using core::LocalFile;
using core::PinState;
using core::SyncState;

// ---------------------------------------------------------------------------------------------
// Decision helpers

std::optional<std::string> index_key_for(std::string_view space_folder, std::string_view node_path) {
  auto rel = core::normalize_rel_path(node_path);
  if (!rel) return std::nullopt;
  std::string key;
  key.reserve(space_folder.size() + 1 + rel->size());
  key.append(space_folder).append("/").append(*rel);
  // The space folder comes from the server too: a key that is not a plain relative path (a ".."
  // folder) is refused like a bad node path, before anything touches the disk.
  if (!core::is_canonical_rel_path(key)) return std::nullopt;
  return key;
}

stdfs::path temporary_download_path(const stdfs::path& target) {
  std::string name = target.has_filename() ? target.filename().string() : std::string("bin");
  return target.parent_path() / (name + kTempSuffix);
}

FetchDecision decide_fetch(const std::optional<LocalFile>& row, bool local_present, const drive::ApiFileNode& node) {
  if (!row) return FetchDecision::Fetch;
  switch (row->sync_state) {
    case SyncState::PendingUpload:
    case SyncState::Uploading:
    case SyncState::Conflict: return FetchDecision::Skip;
    default: break;
  }
  if (local_present) {
    if (row->version > node.current_version) return FetchDecision::Skip;
    if (row->version == node.current_version && (!row->sha256 || !node.sha256 || *row->sha256 == *node.sha256))
      return FetchDecision::Skip;
    return FetchDecision::Fetch;
  }
  if (row->pin_state == PinState::Evicted) return FetchDecision::Skip;
  switch (row->sync_state) {
    case SyncState::PendingDownload:  // the user asked for the file back
    case SyncState::Downloading:
    case SyncState::Error:  // an earlier download did not finish
      return FetchDecision::Fetch;
    case SyncState::Idle:
      // A remote edit beats a local delete; at the same version the copy was deleted here, and
      // the next push sends that deletion.
      return row->version < node.current_version ? FetchDecision::Fetch : FetchDecision::Skip;
    default: return FetchDecision::Skip;
  }
}

bool copy_matches_row(const LocalFile& row, uint64_t size, int64_t mtime_secs) {
  return row.size_bytes >= 0 && static_cast<uint64_t>(row.size_bytes) == size && row.mtime == mtime_secs;
}

void count_download_outcome(PullProgress& progress, const DownloadOutcome& outcome) {
  progress.processed_files += 1;
  switch (outcome.result) {
    case DownloadResult::Downloaded: progress.downloaded_files += 1; break;
    case DownloadResult::Skipped: progress.skipped_files += 1; break;
    case DownloadResult::Failed:
    case DownloadResult::Conflict:
      progress.failed_files += 1;
      progress.last_error = outcome.text;
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// The download

namespace {

std::string os_text(int e) { return core::os_error_text(e); }

// What identifies one version of the local copy: an edit in place changes the size, the
// modification time or the change time; a replacement changes the inode.
struct CopyStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool same(const CopyStamp& o) const {
    return dev == o.dev && ino == o.ino && mode == o.mode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// lstat of the entry itself: none when it does not exist, the errno of any other failure.
Result<std::optional<CopyStamp>, int> stamp_of(const stdfs::path& p) {
  if (int e = corefs::injected_fault(corefs::FsOp::Stat, p)) {
    if (corefs::is_not_found_errno(e)) return std::optional<CopyStamp>{};
    return err(e);
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    int e = errno;
    if (corefs::is_not_found_errno(e)) return std::optional<CopyStamp>{};
    return err(e);
  }
  CopyStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mode = st.st_mode;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return std::optional<CopyStamp>(s);
}

enum class PlaceResult { Placed, TargetChanged };

// Renames the verified temporary file over the target, unless the target changed since
// `before` was taken: a file created, edited or replaced there during the transfer is kept.
Result<PlaceResult, int> place_file(corefs::AtomicFile& temp, const stdfs::path& target,
                                    const std::optional<CopyStamp>& before) {
  if (!before) {
    // Nothing was there: refuse to replace whatever appeared meanwhile, atomically.
    auto placed = temp.place(target, corefs::Placement::NoReplace);
    if (placed.ok()) return PlaceResult::Placed;
    if (placed.error().os_errno == EEXIST) return PlaceResult::TargetChanged;
    return err(placed.error().os_errno);
  }
  if (int e = corefs::injected_fault(corefs::FsOp::Rename, target)) return err(e);
  auto now = stamp_of(target);
  if (!now.ok()) return err(now.error());
  if (now.value().has_value() && !before->same(*now.value())) return PlaceResult::TargetChanged;
  auto placed = temp.place(target, corefs::Placement::Replace);
  if (!placed.ok()) return err(placed.error().os_errno);
  return PlaceResult::Placed;
}

int64_t mtime_or_now(const stdfs::path& target) {
  struct stat st {};
  if (corefs::injected_fault(corefs::FsOp::Stat, target) == 0 && ::stat(target.c_str(), &st) == 0 &&
      st.st_mtim.tv_sec >= 0)
    return static_cast<int64_t>(st.st_mtim.tv_sec);
  return core::now_unix_secs();
}

LocalFile success_row(const PullContext& ctx, const std::string& key, const drive::ApiFileNode& node,
                      const std::optional<LocalFile>& existing, int64_t mtime) {
  LocalFile row;
  row.local_path = key;
  row.space_id = ctx.space.id;
  row.file_id = node.id;
  row.folder_id = node.folder_id;
  row.sha256 = node.sha256;
  row.etag = node.etag;
  row.version = node.current_version;
  row.size_bytes = node.size_bytes;
  row.mtime = mtime;
  row.sync_state = SyncState::Idle;
  row.pin_state = existing && existing->pin_state == PinState::Pinned ? PinState::Pinned : PinState::Unpinned;
  row.last_error.reset();
  row.updated_at = core::now_unix_secs();
  return row;
}

LocalFile failure_row(const PullContext& ctx, const std::string& key, const drive::ApiFileNode& node,
                      const std::optional<LocalFile>& existing, const std::string& text) {
  LocalFile row;
  if (existing) {
    row = *existing;
  } else {
    row.local_path = key;
    row.space_id = ctx.space.id;
    row.file_id = node.id;
    row.folder_id = node.folder_id;
    row.pin_state = PinState::Unpinned;
  }
  row.sync_state = SyncState::Error;
  row.last_error = text;
  row.updated_at = core::now_unix_secs();
  return row;
}

class Download {
 public:
  Download(const PullContext& ctx, const drive::ApiFileNode& node, std::string key)
      : ctx_(ctx), node_(node), key_(std::move(key)), target_(core::local_abs_path(ctx.sync_root, key_)) {}

  DownloadOutcome run() {
    auto row = core::get_local_file(ctx_.db, key_);
    if (!row.ok()) return DownloadOutcome::failed(row.error().text());
    existing_ = std::move(row).value();

    // Presence (links followed, a folder counts) and the fetch rule: one metadata read.
    // A failure other than "not found" counts as present: the copy is then inspected before
    // anything may replace it, and that inspection reports the failure.
    bool present = true;
    if (int e = corefs::injected_fault(corefs::FsOp::Stat, target_)) {
      present = !corefs::is_not_found_errno(e);
    } else {
      struct stat st {};
      if (::stat(target_.c_str(), &st) != 0) present = !corefs::is_not_found_errno(errno);
    }
    if (decide_fetch(existing_, present, node_) == FetchDecision::Skip) return DownloadOutcome::skipped();

    ctx_.observer.progress([&](PullProgress& p) { p.current_file = key_; });

    auto attempt = present ? attempt_over_copy() : attempt_fresh();
    return finish(std::move(attempt));
  }

 private:
  // An attempt ends in one of these; `finish` logs and writes the row.
  struct Attempt {
    enum Kind { Done, Failed, Conflict, Adopted } kind = Failed;
    std::string text;
    int64_t mtime = 0;
  };
  static Attempt fail(std::string text) { return {Attempt::Failed, std::move(text), 0}; }

  // The target was absent: link, destination, transfer (the guard creates the missing folders).
  Attempt attempt_fresh() {
    auto url = fetch_link();
    if (!url.ok()) return fail(std::move(url).error());
    if (auto safe = ensure_safe_destination(ctx_.sync_root, target_); !safe.ok()) return fail(std::move(safe).error());
    return transfer(url.value(), std::nullopt);
  }

  // A copy is there: it is inspected (after the guard has made sure it is no link and lies under
  // the root) and replaced only when it holds nothing the server lacks. Adoption and conflicts
  // are settled here, before any request.
  Attempt attempt_over_copy() {
    if (auto safe = ensure_safe_destination(ctx_.sync_root, target_); !safe.ok()) return fail(std::move(safe).error());
    auto stamp = stamp_of(target_);
    if (!stamp.ok()) return fail(fill_text(kDestInspectText, {os_text(stamp.error())}));
    const std::optional<CopyStamp> before = stamp.value();
    if (before) {
      if (existing_) {
        if (!copy_is_clean(*before)) return {Attempt::Conflict, kLocalEditConflictText, 0};
      } else {
        // First sync into a folder that already holds this file.
        if (node_.sha256 && S_ISREG(before->mode)) {
          auto digest = ctx_.hasher(target_);
          if (digest.ok() && digest.value().sha256 == *node_.sha256)
            return {Attempt::Adopted, {}, mtime_or_now(target_)};
        }
        return {Attempt::Conflict, kLocalEditConflictText, 0};
      }
    }
    auto url = fetch_link();
    if (!url.ok()) return fail(std::move(url).error());
    return transfer(url.value(), before);
  }

  // The replacement rule: not pending_upload/uploading/conflict (already skipped), and the size and
  // modification time recorded at the last synchronisation, or else the content's digest, match.
  bool copy_is_clean(const CopyStamp& s) {
    if (!S_ISREG(s.mode)) return false;
    if (copy_matches_row(*existing_, static_cast<uint64_t>(s.size), static_cast<int64_t>(s.mtime.tv_sec))) return true;
    if (!existing_->sha256) return false;
    auto digest = ctx_.hasher(target_);
    return digest.ok() && digest.value().sha256 == *existing_->sha256;
  }

  // Download link.
  Result<std::string, std::string> fetch_link() {
    auto r = ctx_.remote.download_link(node_.id);
    if (r.ok()) return std::move(r).value().download_url;
    const auto& e = r.error();
    switch (e.kind) {
      case drive::ApiErrorKind::Refused: return err(fill_text(kLinkRefusedText, {e.status_text()}));
      case drive::ApiErrorKind::Decode: return err(fill_text(kLinkInvalidText, {e.text()}));
      default: return err(fill_text(kLinkUnreachableText, {e.text()}));
    }
  }

  // Blob request, temporary file, checks, rename.
  Attempt transfer(const std::string& url, const std::optional<CopyStamp>& before) {
    std::optional<corefs::AtomicFile> temp;
    if (auto failure = receive_blob(url, temp)) return fail(std::move(*failure));
    if (auto failure = verify(*temp)) return fail(std::move(*failure));

    // Put in place, unless the local copy changed during the transfer.
    auto placed = place_file(*temp, target_, before);
    if (!placed.ok()) return fail(fill_text(kFinalizeText, {os_text(placed.error())}));
    if (placed.value() == PlaceResult::TargetChanged) return {Attempt::Conflict, kLocalEditConflictText, 0};
    (void)corefs::flush_folder(target_.parent_path());  // best effort: the file is in place
    return {Attempt::Done, {}, mtime_or_now(target_)};
  }

  // Streams the blob into a temporary file beside the target, flushed before it may replace
  // anything. The temporary file is created only once the store has answered with a success, so a
  // refused request leaves nothing behind. Answers the failure text, or none with `temp` set.
  std::optional<std::string> receive_blob(const std::string& url, std::optional<corefs::AtomicFile>& temp) {
    std::optional<std::string> local_failure;  // set by the sink; ends the transfer
    drive::DownloadSink sink;
    sink.on_head = [&](const drive::HttpResponseHead&) {
      const stdfs::path temp_path = temporary_download_path(target_);
      auto made = corefs::AtomicFile::create(temp_path, 0600);
      if (!made.ok()) {
        const int e = made.error().os_errno;
        // Something keeps appearing at our name: take the entry away (a link is removed, never
        // followed) so nothing is left beside the user's file, and report the attempt as failed.
        if (e == EEXIST && corefs::injected_fault(corefs::FsOp::Unlink, temp_path) == 0)
          (void)::unlink(temp_path.c_str());
        local_failure = fill_text(kTempWriteText, {os_text(e)});
        return false;
      }
      temp.emplace(std::move(made).value());
      return true;
    };
    sink.on_data = [&](std::string_view chunk) {
      if (auto w = temp->write(chunk); !w.ok()) {
        local_failure = fill_text(kDiskWriteText, {os_text(w.error().os_errno)});
        return false;
      }
      return true;
    };
    auto got = ctx_.remote.download_blob(url, sink);
    if (local_failure) return local_failure;
    if (!got.ok()) {
      const auto& e = got.error();
      if (e.kind == drive::ApiErrorKind::Refused) return fill_text(kBlobRefusedText, {e.status_text()});
      // After the answer head the body broke off, stalled or ran out of time.
      if (temp) return fill_text(kNetworkReadText, {e.text()});
      return fill_text(kBlobUnreachableText, {e.text()});
    }
    if (!temp) return fill_text(kTempWriteText, {os_text(EIO)});
    if (auto synced = temp->sync_and_close(); !synced.ok())
      return fill_text(kDiskWriteText, {os_text(synced.error().os_errno)});
    return std::nullopt;
  }

  // The size, then the digest compared byte for byte with the server's. Answers the failure text.
  std::optional<std::string> verify(const corefs::AtomicFile& temp) {
    if (node_.size_bytes > 0) {
      struct stat st {};
      int64_t len = -1;
      if (corefs::injected_fault(corefs::FsOp::Stat, temp.path()) == 0 && ::lstat(temp.path().c_str(), &st) == 0)
        len = static_cast<int64_t>(st.st_size);
      if (len != node_.size_bytes)
        return fill_text(kIncompleteText, {std::to_string(len), std::to_string(node_.size_bytes)});
    }
    if (node_.sha256) {
      auto digest = ctx_.hasher(temp.path());
      if (!digest.ok()) return fill_text(kDigestUnreadableText, {digest.error().text()});
      if (digest.value().sha256 != *node_.sha256)
        return fill_text(kDigestMismatchText, {*node_.sha256, digest.value().sha256});
    }
    return std::nullopt;
  }

  DownloadOutcome finish(Attempt a) {
    switch (a.kind) {
      case Attempt::Done:
      case Attempt::Adopted: {
        if (a.kind == Attempt::Done)
          ctx_.observer.log(SyncLogLevel::Info,
                            fill_text(kDownloadedLog, {key_, std::to_string(node_.current_version)}));
        else
          ctx_.observer.log(SyncLogLevel::Info, fill_text(kAdoptedLog, {key_, std::to_string(node_.current_version)}));
        auto w = core::upsert_local_file(ctx_.db, success_row(ctx_, key_, node_, existing_, a.mtime));
        if (!w.ok()) return DownloadOutcome::failed(w.error().text());
        return a.kind == Attempt::Done ? DownloadOutcome::downloaded() : DownloadOutcome::skipped();
      }
      case Attempt::Failed: {
        ctx_.observer.log(SyncLogLevel::Error, fill_text(kDownloadFailedLog, {key_, a.text}));
        (void)core::upsert_local_file(ctx_.db, failure_row(ctx_, key_, node_, existing_, a.text));
        return DownloadOutcome::failed(std::move(a.text));
      }
      case Attempt::Conflict: {
        ctx_.observer.log(SyncLogLevel::Warn, fill_text(kConflictLog, {key_, a.text}));
        auto w = core::upsert_local_file(ctx_.db, conflict_row());
        if (!w.ok()) return DownloadOutcome::failed(w.error().text());
        return DownloadOutcome::conflict();
      }
    }
    return DownloadOutcome::failed(std::string(kLocalEditConflictText));
  }

  // An existing row keeps what it says about the last synchronised version (the local edit's
  // base). Without a row, the row describes the local file on the node's id and version, so an
  // edit of it later uploads against the right base.
  LocalFile conflict_row() {
    LocalFile row;
    if (existing_) {
      row = *existing_;
    } else {
      row.local_path = key_;
      row.space_id = ctx_.space.id;
      row.file_id = node_.id;
      row.folder_id = node_.folder_id;
      row.version = node_.current_version;
      row.pin_state = PinState::Unpinned;
      struct stat st {};
      if (::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        row.size_bytes = static_cast<int64_t>(st.st_size);
        row.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
        auto digest = ctx_.hasher(target_);
        if (digest.ok()) row.sha256 = digest.value().sha256;
      }
    }
    row.sync_state = SyncState::Conflict;
    row.last_error = std::string(kLocalEditConflictText);
    row.updated_at = core::now_unix_secs();
    return row;
  }

  const PullContext& ctx_;
  const drive::ApiFileNode& node_;
  const std::string key_;
  const stdfs::path target_;
  std::optional<LocalFile> existing_;
};

}  // namespace

DownloadOutcome download_remote_file(const PullContext& ctx, std::string_view space_folder,
                                     const drive::ApiFileNode& node) {
  try {
    auto key = index_key_for(space_folder, node.path);
    if (!key) return DownloadOutcome::failed(fill_text(kInvalidRemotePathText, {node.path}));
    Download d(ctx, node, std::move(*key));
    return d.run();
  } catch (const std::exception& e) {
    // Only allocation can throw here; the temporary file's owner has already removed it.
    return DownloadOutcome::failed(e.what());
  }
}

}  // namespace norvane::sync
