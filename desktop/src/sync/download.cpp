#include "norvane/sync/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "norvane/core/clock.hpp"
#include "norvane/core/error.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/paths.hpp"
#include "norvane/sync/sync_log.hpp"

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
    case SyncState::Conflict:
      return FetchDecision::Skip;
    default:
      break;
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
    default:
      return FetchDecision::Skip;
  }
}

bool copy_matches_row(const LocalFile& row, uint64_t size, int64_t mtime_secs) {
  return row.size_bytes >= 0 && static_cast<uint64_t>(row.size_bytes) == size && row.mtime == mtime_secs;
}

void count_download_outcome(app::PullProgress& progress, const DownloadOutcome& outcome) {
  progress.processed_files += 1;
  switch (outcome.result) {
    case DownloadResult::Downloaded:
      progress.downloaded_files += 1;
      break;
    case DownloadResult::Skipped:
      progress.skipped_files += 1;
      break;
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

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  // Answers the errno of a failed close (0 on success or when nothing is open).
  int close() {
    if (fd_ < 0) return 0;
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// The temporary file of one attempt: removed on every path that does not rename it into place.
class TempFile {
 public:
  explicit TempFile(stdfs::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  const stdfs::path& path() const { return path_; }
  bool created() const { return created_; }
  Fd& fd() { return fd_; }

  // Removes a stale file left by an interrupted run (a link there is removed, never followed),
  // then creates the file exclusively, without following a link, readable by the user only.
  // Answers the errno of the failure.
  int create() {
    if (int e = corefs::injected_fault(corefs::FsOp::Unlink, path_)) return e;
    if (::unlink(path_.c_str()) != 0 && !corefs::is_not_found_errno(errno)) return errno;
    if (int e = corefs::injected_fault(corefs::FsOp::Open, path_)) return e;
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      int e = errno;
      // Something was put at our name since the removal: take the entry away (a link is removed,
      // never followed) so nothing of ours is left behind, and report the attempt as failed.
      if (e == EEXIST && corefs::injected_fault(corefs::FsOp::Unlink, path_) == 0) (void)::unlink(path_.c_str());
      return e;
    }
    fd_.reset(fd);
    created_ = true;
    // The mode of creation is cut by the umask; make sure it is not wider than 0600 either way.
    (void)::fchmod(fd, 0600);
    return 0;
  }

  // Writes the whole chunk (interrupted writes retried; a write that writes nothing fails).
  int write_all(std::string_view chunk) {
    if (int e = corefs::injected_fault(corefs::FsOp::Write, path_)) return e;
    const char* p = chunk.data();
    size_t left = chunk.size();
    while (left > 0) {
      ssize_t n = ::write(fd_.get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return EIO;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return 0;
  }

  // Flushes the content to disk before it may replace anything, then closes.
  int flush_and_close() {
    if (int e = corefs::injected_fault(corefs::FsOp::Fsync, path_)) return e;
    if (::fsync(fd_.get()) != 0) return errno;
    return fd_.close();
  }

  // The file was renamed into place: nothing to remove any more.
  void placed() { created_ = false; }

  void discard() {
    fd_.close();
    if (created_) {
      // A failed removal is ignored: the failure that led here is the one reported.
      if (corefs::injected_fault(corefs::FsOp::Unlink, path_) == 0) (void)::unlink(path_.c_str());
      created_ = false;
    }
  }

 private:
  stdfs::path path_;
  Fd fd_;
  bool created_ = false;
};

// Flushes a folder so a rename inside it survives a crash. Best effort: the file is in place.
void flush_folder(const stdfs::path& dir) {
  if (corefs::injected_fault(corefs::FsOp::Fsync, dir) != 0) return;
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.open()) (void)::fsync(fd.get());
}

enum class PlaceResult { Placed, TargetChanged };

// Renames the verified temporary file over the target, unless the target changed since
// `before` was taken: a file created, edited or replaced there during the transfer is kept.
Result<PlaceResult, int> place_file(TempFile& temp, const stdfs::path& target, const std::optional<CopyStamp>& before) {
  if (int e = corefs::injected_fault(corefs::FsOp::Rename, target)) return err(e);
  if (!before) {
    // Nothing was there: refuse to replace whatever appeared meanwhile, atomically.
    if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      temp.placed();
      return PlaceResult::Placed;
    }
    int e = errno;
    if (e == EEXIST) return PlaceResult::TargetChanged;
    if (e != EINVAL && e != ENOSYS) return err(e);
    // A file system without that flag: look again right before the plain rename.
  }
  auto now = stamp_of(target);
  if (!now.ok()) return err(now.error());
  if (now.value().has_value() && !(before && before->same(*now.value()))) return PlaceResult::TargetChanged;
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return err(errno);
  temp.placed();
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
    // 2. Row.
    auto row = core::get_local_file(ctx_.db, key_);
    if (!row.ok()) return DownloadOutcome::failed(row.error().text());
    existing_ = std::move(row).value();

    // 3-4. Presence (links followed, a folder counts) and the fetch rule: one metadata read.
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

    // 5. Progress.
    if (auto* state = ctx_.app.state()) {
      (void)state->pull_progress.with([&](app::PullProgress& p) { p.current_file = key_; });
    }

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

  // 6. Download link.
  Result<std::string, std::string> fetch_link() {
    auto r = drive::post_download_url(ctx_.api_client, ctx_.target, drive::DownloadUrlRequest{node_.id});
    if (r.ok()) return std::move(r).value().download_url;
    const auto& e = r.error();
    switch (e.kind) {
      case drive::ApiErrorKind::Refused:
        return err(fill_text(kLinkRefusedText, {e.status_text()}));
      case drive::ApiErrorKind::Decode:
        return err(fill_text(kLinkInvalidText, {e.text()}));
      default:
        return err(fill_text(kLinkUnreachableText, {e.text()}));
    }
  }

  // 8-14. Blob request, temporary file, checks, rename.
  Attempt transfer(const std::string& url, const std::optional<CopyStamp>& before) {
    TempFile temp(temporary_download_path(target_));
    std::optional<std::string> local_failure;  // set by the sink; ends the transfer
    drive::DownloadSink sink;
    // The temporary file is created only once the store has answered with a success, so a
    // refused request leaves nothing behind.
    sink.on_head = [&](const drive::HttpResponseHead&) {
      if (int e = temp.create()) {
        local_failure = fill_text(kTempWriteText, {os_text(e)});
        return false;
      }
      return true;
    };
    sink.on_data = [&](std::string_view chunk) {
      if (int e = temp.write_all(chunk)) {
        local_failure = fill_text(kDiskWriteText, {os_text(e)});
        return false;
      }
      return true;
    };
    auto got = drive::get_blob(ctx_.blob_client, url, sink);
    if (local_failure) return fail(std::move(*local_failure));
    if (!got.ok()) {
      const auto& e = got.error();
      if (e.kind == drive::ApiErrorKind::Refused) return fail(fill_text(kBlobRefusedText, {e.status_text()}));
      // After the answer head the body broke off, stalled or ran out of time.
      if (temp.created()) return fail(fill_text(kNetworkReadText, {e.text()}));
      return fail(fill_text(kBlobUnreachableText, {e.text()}));
    }
    if (!temp.created()) return fail(fill_text(kTempWriteText, {os_text(EIO)}));

    // 11. Flushed before it may replace anything.
    if (int e = temp.flush_and_close()) return fail(fill_text(kDiskWriteText, {os_text(e)}));

    // 12. Size.
    if (node_.size_bytes > 0) {
      struct stat st {};
      int64_t len = -1;
      if (corefs::injected_fault(corefs::FsOp::Stat, temp.path()) == 0 && ::lstat(temp.path().c_str(), &st) == 0)
        len = static_cast<int64_t>(st.st_size);
      if (len != node_.size_bytes)
        return fail(fill_text(kIncompleteText, {std::to_string(len), std::to_string(node_.size_bytes)}));
    }

    // 13. Digest, compared byte for byte with the server's.
    if (node_.sha256) {
      auto digest = ctx_.hasher(temp.path());
      if (!digest.ok()) return fail(fill_text(kDigestUnreadableText, {digest.error().text()}));
      if (digest.value().sha256 != *node_.sha256)
        return fail(fill_text(kDigestMismatchText, {*node_.sha256, digest.value().sha256}));
    }

    // 14. Put in place, unless the local copy changed during the transfer.
    auto placed = place_file(temp, target_, before);
    if (!placed.ok()) return fail(fill_text(kFinalizeText, {os_text(placed.error())}));
    if (placed.value() == PlaceResult::TargetChanged) return {Attempt::Conflict, kLocalEditConflictText, 0};
    flush_folder(target_.parent_path());

    // 15. Modification time.
    return {Attempt::Done, {}, mtime_or_now(target_)};
  }

  DownloadOutcome finish(Attempt a) {
    switch (a.kind) {
      case Attempt::Done:
      case Attempt::Adopted: {
        if (a.kind == Attempt::Done)
          push_sync_log_owned(ctx_.app, app::SyncLogLevel::Info, "pull",
                              fill_text(kDownloadedLog, {key_, std::to_string(node_.current_version)}));
        else
          push_sync_log_owned(ctx_.app, app::SyncLogLevel::Info, "pull",
                              fill_text(kAdoptedLog, {key_, std::to_string(node_.current_version)}));
        auto w = core::upsert_local_file(ctx_.db, success_row(ctx_, key_, node_, existing_, a.mtime));
        if (!w.ok()) return DownloadOutcome::failed(w.error().text());
        return a.kind == Attempt::Done ? DownloadOutcome::downloaded() : DownloadOutcome::skipped();
      }
      case Attempt::Failed: {
        push_sync_log_owned(ctx_.app, app::SyncLogLevel::Error, "pull", fill_text(kDownloadFailedLog, {key_, a.text}));
        (void)core::upsert_local_file(ctx_.db, failure_row(ctx_, key_, node_, existing_, a.text));
        return DownloadOutcome::failed(std::move(a.text));
      }
      case Attempt::Conflict: {
        push_sync_log_owned(ctx_.app, app::SyncLogLevel::Warn, "pull", fill_text(kConflictLog, {key_, a.text}));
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
    // 1. Key.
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
