#include "norvane/sync/download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <utility>

#include "norvane/core/atomic_file.hpp"
#include "norvane/core/client_config.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/copy_proof.hpp"
#include "norvane/core/error.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/json.hpp"
#include "norvane/core/paths.hpp"
#include "norvane/core/placements.hpp"
#include "norvane/core/random.hpp"
#include "norvane/core/unique_fd.hpp"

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

stdfs::path staging_folder(const stdfs::path& sync_root, std::string_view space_folder) {
  return core::local_abs_path(sync_root, space_folder) / kStagingFolderName;
}

bool is_staged_download_name(std::string_view name) {
  constexpr size_t kHexDigits = 32;
  const std::string_view suffix = kTempSuffix;
  if (name.size() != kHexDigits + suffix.size() || !name.ends_with(suffix)) return false;
  for (size_t i = 0; i < kHexDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void clean_staging(const stdfs::path& sync_root, std::string_view space_folder) {
  const stdfs::path staging = staging_folder(sync_root, space_folder);
  if (corefs::injected_fault(corefs::FsOp::Open, staging) != 0) return;
  // Never through a link: a link put in place of the folder is no folder of ours.
  core::UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  DIR* dir = ::fdopendir(::dup(fd.get()));
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(dir))
    if (is_staged_download_name(ent->d_name)) names.emplace_back(ent->d_name);
  ::closedir(dir);
  for (const std::string& name : names) {
    if (corefs::injected_fault(corefs::FsOp::Unlink, staging / name) != 0) continue;
    (void)::unlinkat(fd.get(), name.c_str(), 0);  // a link of that name goes itself, never its target
  }
  fd.reset();
  // Only an empty folder goes; anything else in it stays where it is.
  if (corefs::injected_fault(corefs::FsOp::Unlink, staging) == 0) (void)::rmdir(staging.c_str());
}

core::CoreResult<LocalWork> read_local_work(core::Connection& db, const std::vector<LocalFile>& space_rows) {
  LocalWork work;
  constexpr int64_t kEvenLater = std::numeric_limits<int64_t>::max();
  for (const char* kind : {"upload", "move", "delete"}) {
    NV_TRY(std::vector<core::QueuedOp> ops, core::due_ops_of_kind(db, kind, kEvenLater));
    for (const core::QueuedOp& op : ops) {
      if (op.local_path) work.keys.insert(*op.local_path);
      if (!op.payload) continue;
      auto doc = json::parse(*op.payload);
      if (!doc.ok() || !doc.value().root().is_object()) continue;
      const json::Value& root = doc.value().root();
      for (const char* member : {"file_id", "old_local_path"}) {
        auto it = root.find(member);
        if (it == root.end() || !it->is_string()) continue;
        (std::string_view(member) == "file_id" ? work.file_ids : work.keys).insert(it->get<std::string>());
      }
    }
  }
  for (const LocalFile& row : space_rows)
    if (row.file_id && (row.sync_state == SyncState::PendingUpload || row.sync_state == SyncState::Uploading))
      work.file_ids.insert(*row.file_id);
  return work;
}

std::optional<std::string> synchronised_digest(const LocalFile& row, const drive::ApiFileNode& node) {
  if (row.version == node.current_version && node.sha256) return node.sha256;
  return row.sha256;
}

core::CoreResult<bool> copy_holds_synchronised(const LocalFile& row, const drive::ApiFileNode& node,
                                               const stdfs::path& path, const core::FileStamp& now,
                                               const core::FileHasher& hasher) {
  const std::optional<std::string> synced = synchronised_digest(row, node);
  if (!synced) return false;
  if (synced == row.sha256) return core::copy_proven_clean(row, path, now, hasher);
  NV_TRY(core::FileDigest digest, hasher(path));
  return !digest.changed_while_read && digest.sha256 == *synced;
}

FetchDecision decide_fetch(const std::optional<LocalFile>& row, bool local_present, const drive::ApiFileNode& node) {
  if (!row) return FetchDecision::Fetch;
  switch (row->sync_state) {
    case SyncState::PendingUpload:
    case SyncState::Uploading: return FetchDecision::Skip;
    case SyncState::Conflict: return local_present ? FetchDecision::Skip : FetchDecision::Fetch;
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
  core::FileStamp recorded;  // what an index row records of this copy
  // The same file with the same content, whatever its change time says.
  bool same_content(const CopyStamp& o) const {
    return dev == o.dev && ino == o.ino && mode == o.mode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
  bool same(const CopyStamp& o) const {
    return same_content(o) && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The metadata of the entry itself (core::stat_entry, which also gives the birth time a row
// records): none when it does not exist, the errno of any other failure.
Result<std::optional<CopyStamp>, int> stamp_of(const stdfs::path& p) {
  int e = corefs::injected_fault(corefs::FsOp::Stat, p);
  struct statx st {};
  if (e == 0) e = core::stat_entry(AT_FDCWD, p.c_str(), st);
  if (e != 0) {
    if (corefs::is_not_found_errno(e)) return std::optional<CopyStamp>{};
    return err(e);
  }
  CopyStamp s;
  s.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  s.ino = static_cast<ino_t>(st.stx_ino);
  s.mode = st.stx_mode;
  s.size = static_cast<off_t>(st.stx_size);
  s.mtime = {static_cast<time_t>(st.stx_mtime.tv_sec), static_cast<long>(st.stx_mtime.tv_nsec)};
  s.ctime = {static_cast<time_t>(st.stx_ctime.tv_sec), static_cast<long>(st.stx_ctime.tv_nsec)};
  s.recorded = core::file_stamp_of(st);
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

// The stamp of a copy just put in place, read after the rename (which moves its change time, the
// last change made here to the file). Its identity is kept only when the path still holds the
// very file written here (same inode, size and modification time to the nanosecond as
// `written`, the temporary file's); anything else found there (replaced or edited at once) gets
// no identity, so its stamp proves nothing and the scanner hashes it.
core::FileStamp placed_stamp(const std::optional<CopyStamp>& written, const stdfs::path& target) {
  auto now = stamp_of(target);
  if (now.ok() && now.value() && written && written->same_content(*now.value())) return now.value()->recorded;
  core::FileStamp unknown;
  unknown.mtime_secs = now.ok() && now.value() ? now.value()->recorded.mtime_secs : core::now_unix_secs();
  return unknown;
}

LocalFile success_row(const PullContext& ctx, const std::string& key, const drive::ApiFileNode& node,
                      const std::optional<LocalFile>& existing, const core::FileStamp& stamp) {
  LocalFile row;
  row.local_path = key;
  row.space_id = ctx.space.id;
  row.file_id = node.id;
  row.folder_id = node.folder_id;
  row.sha256 = node.sha256;
  row.etag = node.etag;
  row.version = node.current_version;
  row.size_bytes = node.size_bytes;
  core::record_stamp(row, stamp);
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

// A random name for a temporary file of the staging folder: 128 bits from the system's source.
std::optional<std::string> staged_name() {
  std::optional<std::string> uuid = core::random_uuid_v4();
  if (!uuid) return std::nullopt;
  std::string name;
  for (char c : *uuid)
    if (c != '-') name += c;
  return name + kTempSuffix;
}

class Download {
 public:
  Download(const PullContext& ctx, std::string_view space_folder, const drive::ApiFileNode& node, std::string key)
      : ctx_(ctx),
        space_folder_(space_folder),
        node_(node),
        key_(std::move(key)),
        target_(core::local_abs_path(ctx.sync_root, key_)) {}

  DownloadOutcome run() {
    auto row = core::get_local_file(ctx_.db, key_);
    if (!row.ok()) return DownloadOutcome::failed(row.error().text());
    existing_ = std::move(row).value();

    // A local operation still waits for this path or this server file: fetching now would undo
    // or duplicate it.
    if (ctx_.local_work && ctx_.local_work->holds(key_, node_.id)) return DownloadOutcome::skipped();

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
    if (existing_ && existing_->sync_state == SyncState::Conflict && present) return settle_conflict();
    if (decide_fetch(existing_, present, node_) == FetchDecision::Skip) {
      if (present && awaits_what_it_has()) return settle_present_copy();
      return DownloadOutcome::skipped();
    }

    ctx_.observer.progress([&](PullProgress& p) { p.current_file = key_; });

    auto attempt = present ? attempt_over_copy() : attempt_fresh();
    return finish(std::move(attempt));
  }

 private:
  // An attempt ends in one of these; `finish` logs and writes the row.
  struct Attempt {
    enum Kind { Done, Failed, Conflict, Adopted } kind = Failed;
    std::string text;
    core::FileStamp stamp;  // Done, Adopted: the copy the row records
  };
  static Attempt fail(std::string text) { return {Attempt::Failed, std::move(text), {}}; }
  static Attempt conflict() { return {Attempt::Conflict, kLocalEditConflictText, {}}; }
  static Attempt adopted(const CopyStamp& s) { return {Attempt::Adopted, {}, s.recorded}; }

  // A conflict whose copy now holds exactly the remote version (the user settled it by hand, or a
  // download was put in place just before a crash) is synchronised again; any other stays as it is.
  DownloadOutcome settle_conflict() {
    auto stamp = stamp_of(target_);
    if (!stamp.ok() || !stamp.value()) return DownloadOutcome::skipped();
    if (!copy_holds_node(*stamp.value())) return DownloadOutcome::skipped();
    return finish(adopted(*stamp.value()));
  }

  // The row waits for the server's content (asked back, put aside by an eviction that a crash
  // cut short, or in error) while the copy it records, at the node's very version and digest, is
  // on the disk.
  bool awaits_what_it_has() const {
    const LocalFile& r = *existing_;
    const bool waiting = r.sync_state == SyncState::PendingDownload || r.sync_state == SyncState::Downloading ||
                         r.sync_state == SyncState::Error || r.pin_state == PinState::Evicted;
    return waiting && r.version == node_.current_version && node_.sha256 && r.sha256 == node_.sha256;
  }

  // Such a copy, proven to be the one the row records, is synchronised as it stands: nothing to
  // fetch, and the row would otherwise wait for ever (the pull skips a copy at the node's version,
  // the scanner sees no change).
  DownloadOutcome settle_present_copy() {
    auto stamp = stamp_of(target_);
    if (!stamp.ok() || !stamp.value() || !S_ISREG(stamp.value()->mode)) return DownloadOutcome::skipped();
    const CopyStamp& s = *stamp.value();
    auto clean = core::copy_proven_clean(*existing_, target_, s.recorded, ctx_.hasher);
    if (!clean.ok() || !clean.value()) return DownloadOutcome::skipped();
    return finish(adopted(s));
  }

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
      // A folder or a special file where the file goes is nothing this pull may replace.
      if (!S_ISREG(before->mode)) return conflict();
      bool clean = false;
      if (existing_) {
        // The copy holds what the server has of the version its row records (a row recording an
        // edit the server never received proves nothing).
        auto proven = copy_holds_synchronised(*existing_, node_, target_, before->recorded, ctx_.hasher);
        if (!proven.ok()) return fail(fill_text(kDestInspectText, {proven.error().text()}));
        clean = proven.value();
        // The synchronised copy already holds the remote content (a new version number only).
        if (clean && node_.sha256 && synchronised_digest(*existing_, node_) == node_.sha256) return adopted(*before);
      }
      if (!clean) {
        // Not the synchronised copy (or no row says what that was): kept, unless it is exactly
        // the remote version.
        if (copy_holds_node(*before)) return adopted(*before);
        return conflict();
      }
    }
    auto url = fetch_link();
    if (!url.ok()) return fail(std::move(url).error());
    return transfer(url.value(), before);
  }

  // Whether the regular file at the target, as `before` saw it, holds exactly the node's content:
  // hashed, unchanged while it was read, and still the same file afterwards.
  bool copy_holds_node(const CopyStamp& before) {
    if (!node_.sha256 || !S_ISREG(before.mode)) return false;
    auto digest = ctx_.hasher(target_);
    if (!digest.ok() || digest.value().changed_while_read || digest.value().sha256 != *node_.sha256) return false;
    if (digest.value().dev != before.dev || digest.value().ino != before.ino) return false;
    auto after = stamp_of(target_);
    return after.ok() && after.value() && before.same(*after.value());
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
    auto written = stamp_of(temp->path());

    // The version about to be put in place is recorded first: a kill after the rename and before
    // the row's write then leaves a copy the next cycle recognises as this version.
    if (node_.sha256) {
      core::Placement p;
      p.local_path = key_;
      p.kind = core::PlacementKind::Download;
      p.space_id = ctx_.space.id;
      p.file_id = node_.id;
      p.folder_id = node_.folder_id;
      p.version = node_.current_version;
      p.sha256 = *node_.sha256;
      p.etag = node_.etag;
      p.size_bytes = node_.size_bytes;
      if (auto recorded = core::record_placement(ctx_.db, p); !recorded.ok())
        return fail(fill_text(kFinalizeText, {recorded.error().text()}));
      placement_recorded_ = true;
    }

    // Put in place, unless the local copy changed during the transfer.
    auto placed = place_file(*temp, target_, before);
    if (!placed.ok()) return fail(fill_text(kFinalizeText, {os_text(placed.error())}));
    if (placed.value() == PlaceResult::TargetChanged) return conflict();
    (void)corefs::flush_folder(target_.parent_path());  // best effort: the file is in place
    return {Attempt::Done, {}, placed_stamp(written.ok() ? written.value() : std::nullopt, target_)};
  }

  // Creates the temporary file: a new random name in the space's staging folder (made when
  // missing, through the same guard as every write of the pull), created exclusively.
  Result<corefs::AtomicFile, std::string> create_temporary() {
    auto name = staged_name();
    if (!name) return err(fill_text(kTempWriteText, {os_text(EIO)}));
    const stdfs::path temp_path = staging_folder(ctx_.sync_root, space_folder_) / *name;
    if (auto safe = ensure_safe_destination(ctx_.sync_root, temp_path); !safe.ok()) return err(std::move(safe).error());
    auto made = corefs::AtomicFile::create(temp_path, 0600);
    if (!made.ok()) {
      const int e = made.error().os_errno;
      // Something keeps appearing at our fresh name: take the entry itself away (a link is removed,
      // never followed), so nothing planted is left in the staging folder.
      if (e == EEXIST && corefs::injected_fault(corefs::FsOp::Unlink, temp_path) == 0)
        (void)::unlink(temp_path.c_str());
      return err(fill_text(kTempWriteText, {os_text(e)}));
    }
    return std::move(made).value();
  }

  // Streams the blob into a temporary file, flushed before it may replace anything. The temporary
  // file is created only once the store has answered with a success, so a refused request leaves
  // nothing behind. Answers the failure text, or none with `temp` set.
  std::optional<std::string> receive_blob(const std::string& url, std::optional<corefs::AtomicFile>& temp) {
    std::optional<std::string> local_failure;  // set by the sink; ends the transfer
    drive::DownloadSink sink;
    sink.on_head = [&](const drive::HttpResponseHead&) {
      auto made = create_temporary();
      if (!made.ok()) {
        local_failure = std::move(made).error();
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
        auto w = write_row(success_row(ctx_, key_, node_, existing_, a.stamp), /*in_place=*/true);
        if (!w.ok()) return DownloadOutcome::failed(w.error().text());
        return a.kind == Attempt::Done ? DownloadOutcome::downloaded() : DownloadOutcome::skipped();
      }
      case Attempt::Failed: {
        ctx_.observer.log(SyncLogLevel::Error, fill_text(kDownloadFailedLog, {key_, a.text}));
        (void)write_row(failure_row(ctx_, key_, node_, existing_, a.text));
        return DownloadOutcome::failed(std::move(a.text));
      }
      case Attempt::Conflict: {
        ctx_.observer.log(SyncLogLevel::Warn, fill_text(kConflictLog, {key_, a.text}));
        auto w = write_row(conflict_row());
        if (!w.ok()) return DownloadOutcome::failed(w.error().text());
        return DownloadOutcome::conflict();
      }
    }
    return DownloadOutcome::failed(std::string(kLocalEditConflictText));
  }

  // The row, the end of the placement recorded for it and, when the server's file is now at its
  // place (`in_place`), the release of its id by other rows (placements.hpp): in one transaction.
  core::CoreStatus write_row(const LocalFile& row, bool in_place = false) {
    if (!placement_recorded_ && !in_place) return core::upsert_local_file(ctx_.db, row);
    NV_TRY(auto tx, core::Transaction::begin(ctx_.db));
    NV_TRY_VOID(core::upsert_local_file(ctx_.db, row));
    if (in_place) NV_TRY_VOID(core::release_file_id_elsewhere(ctx_.db, ctx_.sync_root, ctx_.space.id, node_.id, key_));
    if (placement_recorded_) NV_TRY_VOID(core::delete_placement(ctx_.db, key_));
    return tx.commit();
  }

  // An existing row keeps what it says about the last synchronised version (the local edit's
  // base). Without a row the local file was never synchronised: the row describes it under its
  // own identity (no server file id, version 0), so an upload from this path later is answered as
  // a conflict by the server instead of replacing a remote version this client never had.
  LocalFile conflict_row() {
    LocalFile row;
    if (existing_) {
      row = *existing_;
    } else {
      row.local_path = key_;
      row.space_id = ctx_.space.id;
      row.version = 0;
      row.pin_state = PinState::Unpinned;
      struct statx st {};
      if (core::stat_entry(AT_FDCWD, target_.c_str(), st) == 0 && S_ISREG(st.stx_mode)) {
        row.size_bytes = static_cast<int64_t>(st.stx_size);
        core::record_stamp(row, core::file_stamp_of(st));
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
  const std::string_view space_folder_;
  const drive::ApiFileNode& node_;
  const std::string key_;
  const stdfs::path target_;
  std::optional<LocalFile> existing_;
  bool placement_recorded_ = false;
};

}  // namespace

DownloadOutcome download_remote_file(const PullContext& ctx, std::string_view space_folder,
                                     const drive::ApiFileNode& node) {
  try {
    auto key = index_key_for(space_folder, node.path);
    if (!key) {
      // This file alone fails; the line names it by the server's path.
      std::string text = fill_text(kInvalidRemotePathText, {node.path});
      ctx.observer.log(SyncLogLevel::Error, fill_text(kDownloadFailedLog, {node.path, text}));
      return DownloadOutcome::failed(std::move(text));
    }
    Download d(ctx, space_folder, node, std::move(*key));
    return d.run();
  } catch (const std::exception& e) {
    // Only allocation can throw here; the temporary file's owner has already removed it.
    return DownloadOutcome::failed(e.what());
  }
}

}  // namespace norvane::sync
