// The folder scanner: walks one space's folder, records new and changed files in the index with
// their queued uploads, decides which new names are moved files (scanner_match.cpp), then queues
// deletes for synchronised files gone from disk.
//
// Every disk access below the sync root is made relative to an open folder handle without
// following links, so neither a folder text nor a link put on the way can lead the scan (or the
// uploads it queues) outside the root.
#include "norvane/core/scanner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "norvane/core/clock.hpp"
#include "norvane/core/copy_proof.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/paths.hpp"
#include "norvane/core/unique_fd.hpp"
#include "norvane/core/utf8.hpp"
#include "scanner_scan.hpp"

namespace norvane::core {
namespace {

using namespace scan_detail;
namespace stdfs = std::filesystem;

// File digests asked for ahead of the file being recorded: enough to keep every worker busy,
// few enough that little is held.
constexpr size_t kDigestsAhead = 64;

constexpr const char* kRowOfAnotherSpaceText = "fichier suivi pour un autre espace : laissé tel quel";

CoreError link_refused(const stdfs::path& p) {
  return CoreError::io("lien symbolique refusé sur le chemin : " + display(p), ELOOP);
}

CoreError os_error_at(const stdfs::path& p, int e) { return CoreError::io(display(p) + ": " + os_error_text(e), e); }

}  // namespace

namespace scan_detail {

Scan::Scan(Connection& conn, const stdfs::path& root, std::string_view folder, std::string_view space_id,
           const FileHasher& hasher)
    : conn_(conn),
      root_(root),
      folder_(folder),
      space_(space_id),
      prefix_(std::string(folder) + "/"),
      hasher_(hasher),
      idx_(conn, std::string(space_id), prefix_) {}

CoreResult<ScanReport> Scan::run() {
  // The folder text names where files are read and which keys are written: refuse anything but
  // a canonical relative path before touching the disk or the index.
  if (folder_.empty() || !is_valid_utf8(folder_) || !is_canonical_rel_path(folder_))
    return err(CoreError::invalid_config("dossier d'espace invalide: " + lossy_utf8(folder_)));

  auto meta = fs::stat_meta(root_);
  if (!meta.ok() || !meta.value() || meta.value()->type != fs::FileType::Directory)
    return err(CoreError::invalid_config("dossier de synchronisation introuvable: " + display(root_)));

  // Rows another space left under this folder decide first whether it is this space's at all.
  NV_TRY_VOID(claim_space_folder(conn_, root_, folder_, space_));
  NV_TRY_VOID(open_scan_folder());
  CoreStatus ready = Unit{};
  {
    FolderWalk walk(scan_worker_count(), scan_fd_.get(), scan_abs_);
    pool_ = &walk.pool();
    // The listings start while the index is read.
    walk.start();
    ready = idx_.prepare();
    if (ready.ok()) ready = idx_.load_snapshot();
    if (ready.ok()) {
      // Folders whose name begins with "." stay out, except where the index tracks a file of
      // the space: what the server sent there is followed like any other synchronised file.
      const std::unordered_set<std::string> hidden = idx_.tracked_hidden_folders();
      walk.run([this](ListingJob& listing) { take_listing(listing); },
               [&hidden](const std::string& rel) { return hidden.count(rel) != 0; });
    }
    pool_ = nullptr;
  }
  NV_TRY_VOID(std::move(ready));
  // Every name of the walk is known: which new name is which gone file.
  match_new_names();
  commit();

  if (auto f = final_pass(); !f.ok()) {
    // The deletes queued before the failure stay queued.
    (void)idx_.commit_batch();
    return err(std::move(f).error());
  }
  NV_TRY_VOID(idx_.commit_batch());
  return std::move(report_);
}

// ---- scan folder ----

CoreStatus Scan::open_scan_folder() {
  int e = fs::injected_fault(fs::FsOp::Open, root_);
  UniqueFd dir(e == 0 ? ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (!dir.valid()) return err(os_error_at(root_, e ? e : errno));
  stdfs::path cur = root_;
  size_t start = 0;
  for (;;) {
    size_t slash = folder_.find('/', start);
    std::string seg = folder_.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    cur /= seg;
    NV_TRY_VOID(refuse_missing_synchronised_folder(dir.get(), seg, cur));
    e = fs::injected_fault(fs::FsOp::Mkdir, cur);
    if (e == 0 && ::mkdirat(dir.get(), seg.c_str(), 0777) != 0) e = errno;
    if (e != 0 && e != EEXIST) return err(os_error_at(cur, e));
    struct stat st {};
    e = fs::injected_fault(fs::FsOp::Stat, cur);
    if (e == 0 && ::fstatat(dir.get(), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) e = errno;
    if (e != 0) return err(os_error_at(cur, e));
    if (S_ISLNK(st.st_mode)) return err(link_refused(cur));
    if (!S_ISDIR(st.st_mode)) return err(os_error_at(cur, ENOTDIR));
    int next = ::openat(dir.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return err(errno == ELOOP ? link_refused(cur) : os_error_at(cur, errno));
    dir.reset(next);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  scan_fd_ = std::move(dir);
  scan_path_ = cur;
  scan_abs_ = cur.native();
  return Unit{};
}

// A folder on the way that does not exist is created, unless the index holds synchronised files
// of this space under the scan folder: then the folder was renamed or its disk is not mounted,
// and recreating it would turn every one of those files into a remote delete.
CoreStatus Scan::refuse_missing_synchronised_folder(int dir_fd, const std::string& seg, const stdfs::path& at) {
  struct stat st {};
  int e = fs::injected_fault(fs::FsOp::Stat, at);
  if (e == 0 && ::fstatat(dir_fd, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) e = errno;
  if (e == 0 || !fs::is_not_found_errno(e)) return Unit{};  // there, or the steps below report it
  NV_TRY(bool synchronised, has_synchronised_rows_under(conn_, prefix_, space_));
  if (!synchronised) return Unit{};
  return err(
      CoreError::invalid_config("dossier d'espace introuvable alors que l'index y a des fichiers synchronisés : " +
                                display(root_ / stdfs::path(folder_))));
}

// ---- walk ----

// Folders are listed and files hashed on the pool's threads, ahead of the walk; this thread
// takes the listings in walk order and alone reads and writes the index, so rows and operations
// are written in the order and with the transactions of a walk made by one thread.
void Scan::take_listing(ListingJob& listing) {
  std::vector<WalkEntry>& entries = listing.entries();
  const std::string rel_prefix = listing.rel().empty() ? std::string() : listing.rel() + "/";
  std::vector<SnapshotRow*> snaps(entries.size());
  std::vector<std::shared_ptr<HashJob>> digests(entries.size());
  size_t ahead = 0;  // entries before this one have been looked up, and their digests asked for
  for (size_t i = 0; i < entries.size(); ++i) {
    for (; ahead < entries.size() && ahead < i + kDigestsAhead; ++ahead) {
      WalkEntry& next = entries[ahead];
      SnapshotRow* snap = next.keyed ? snapshot_of(rel_prefix, next.name) : nullptr;
      if (snap && next.named_to_ignore) next.kind = WalkEntry::Kind::File;
      // Anything listed under a row's key proves that something is still there: the final
      // pass leaves that row alone.
      if (snap) snap->seen = true;
      snaps[ahead] = snap;
      digests[ahead] = ask_digest(next, rel_prefix, snap);
    }
    WalkEntry& e = entries[i];
    switch (e.kind) {
      case WalkEntry::Kind::Line: line(std::move(e.name)); break;
      case WalkEntry::Kind::Ignored:
        if (is_stray(e, snaps[i])) {
          strays_.push_back(NewName{prefix_ + rel_prefix + e.name, rel_prefix + e.name, e.stamp, std::nullopt,
                                    is_ignored_file_name(e.name) ? Place::IgnoredName : Place::FollowedDotFolder,
                                    std::nullopt, false, false});
          break;
        }
        ++report_.ignored;
        if (e.skipped != WalkEntry::Skipped::No) line(skipped_line(e.skipped, listing.dir_full() + "/" + e.name));
        break;
      case WalkEntry::Kind::Folder: break;  // on the walk's stack
      case WalkEntry::Kind::File:
        handle_file(rel_prefix, e, snaps[i], std::move(digests[i]));
        if (idx_.batch_due()) commit();
        break;
    }
  }
}

SnapshotRow* Scan::snapshot_of(const std::string& rel_prefix, const std::string& name) {
  key_buf_.assign(prefix_).append(rel_prefix).append(name);
  return idx_.snapshot_row(key_buf_);
}

// Asks the pool for the digest of a file that will have to be read: one the snapshot does not
// prove unchanged, and that has either a snapshot row or surely no row at all (a row of another
// space under the folder is read first, and may spare the read).
std::shared_ptr<HashJob> Scan::ask_digest(const WalkEntry& e, const std::string& rel_prefix, const SnapshotRow* snap) {
  if (e.kind != WalkEntry::Kind::File || e.stat_errno != 0 || !S_ISREG(e.mode)) return nullptr;
  if (snap ? snap->proves_unchanged(e.stamp) : !idx_.prefix_complete()) return nullptr;
  auto job = std::make_shared<HashJob>(hasher_, scan_abs_ + "/" + rel_prefix + e.name);
  pool_->submit(job);
  return job;
}

// A regular file without a row left out by its name or by its place (inside a dot-folder the
// index follows). It stays out unless it is a tracked file of the space renamed there
// (scanner_match.cpp): the server sends files of any name, and one moved with its folder is a move.
bool Scan::is_stray(const WalkEntry& e, const SnapshotRow* snap) {
  return !snap && e.named_to_ignore && e.stat_errno == 0 && S_ISREG(e.mode);
}

// ---- one file ----

void Scan::handle_file(const std::string& rel_prefix, const WalkEntry& e, const SnapshotRow* snap,
                       std::shared_ptr<HashJob> digest) {
  ++report_.scanned;
  const std::string rel = rel_prefix + e.name;
  const std::string key = prefix_ + rel;
  const std::string full = scan_abs_ + "/" + rel;
  auto r = examine(e, rel, key, full, snap, digest.get());
  if (digest) digest->drop();  // not needed after all: the row proved the file unchanged
  if (!r.ok()) line(lossy_utf8(full) + ": " + r.error().text());
}

CoreStatus Scan::examine(const WalkEntry& e, const std::string& rel, const std::string& key, const std::string& full,
                         const SnapshotRow* snap, HashJob* digest_job) {
  if (e.stat_errno != 0) return err(CoreError::io_errno(e.stat_errno));
  if (!S_ISREG(e.mode)) return err(fs::not_regular_file_error(e.mode));  // replaced meanwhile
  const FileStamp& stamp = e.stamp;

  // Unchanged without reading: the snapshot answers for the space's rows without a query.
  if (snap && snap->proves_unchanged(stamp)) {
    if (snap->waiting) NV_TRY_VOID(resume_upload(key, rel, nullptr));
    ++report_.unchanged_files;
    return Unit{};
  }
  std::optional<LocalFile> row;
  if (snap || !idx_.prefix_complete()) {
    NV_TRY(row, idx_.get(key));
  }
  // A row of another space (written under this folder since the scan began) is not this
  // space's to update or to upload from.
  if (row && row->space_id != space_) return err(CoreError::invalid_config(kRowOfAnotherSpaceText));
  if (row && stamp_proves_unchanged(*row, stamp)) {
    if (is_waiting(*row)) NV_TRY_VOID(resume_upload(key, rel, nullptr));
    ++report_.unchanged_files;
    return Unit{};
  }

  // The write lock is not held while a big file is still being read.
  const bool ready = digest_job && digest_job->done();
  if (!ready && stamp.size >= kHashOutsideBatchBytes && idx_.batch_open()) commit();
  std::optional<CoreResult<FileDigest>> hashed;
  if (digest_job) {
    digest_job->finish();
    hashed.emplace(std::move(digest_job->result()));
  } else {
    hashed.emplace(hasher_(stdfs::path(full)));
  }
  NV_TRY(FileDigest digest, std::move(*hashed));

  if (!row) {
    // A new name: another name's file moved here, maybe; decided once every name is known.
    NV_TRY(bool maybe_moved, may_be_moved(stamp, digest));
    if (maybe_moved) {
      defer(NewName{key, rel, stamp, std::move(digest), Place::Walked, std::nullopt, false, false});
      return Unit{};
    }
    return record_changed(std::nullopt, key, rel, digest, stamp, now_unix_secs());
  }
  // A row whose content is not on this disk (freed, or asked back and not yet downloaded, or a
  // file already found at such a name) has no local content this file could continue: whatever
  // came to its name is another file.
  const bool content_absent = row->pin_state == PinState::Evicted || row->sync_state == SyncState::PendingDownload ||
                              row->sync_state == SyncState::Downloading || kept_beside_absent_content(*row);
  if (content_absent && row->sha256 != digest.sha256) return keep_beside_absent_content(*row, stamp);
  // A copy that is, by its identity, another row's file (b renamed to c, then a renamed to b): the
  // row's own file may have moved on to a new name, which only the end of the walk can tell. A copy
  // no row knows is the name's file edited, wherever the file it replaced went: an editor's save,
  // or a tool's that keeps the original under a backup name (sed -i.bak, "a.txt~").
  if (can_take_move(*row, space_) && knows_identity(*row) && stamp.device && stamp.inode && stamp.birth_ns &&
      !same_file_identity(*row, stamp) && another_rows_file(key, stamp)) {
    defer(NewName{key, rel, stamp, std::move(digest), Place::Walked, std::move(row), false, false});
    return Unit{};
  }
  return settle_tracked(*row, key, rel, digest, stamp);
}

// A tracked name's copy read again: the same content with a new stamp, or the row's next version.
CoreStatus Scan::settle_tracked(const LocalFile& row, const std::string& key, const std::string& rel,
                                const FileDigest& digest, const FileStamp& stamp) {
  const int64_t now = now_unix_secs();
  if (!row.sha256 || *row.sha256 != digest.sha256) return record_changed(row, key, rel, digest, stamp, now);
  LocalFile same = row;
  same.size_bytes = static_cast<int64_t>(digest.size);
  record_stamp(same, stamp);
  same.updated_at = now;
  if (is_waiting(same)) {
    NV_TRY_VOID(resume_upload(key, rel, &same));
  } else {
    // The file back at its name (from the trash, or the same bytes saved again) is the name's file
    // as it was: a delete still waiting for it goes, and nothing is sent.
    std::vector<IndexWrite> unit;
    unit.push_back(IndexWrite::upsert(std::move(same)));
    NV_TRY(const bool dropped, drop_waiting_delete(key, unit));
    NV_TRY_VOID(write_unit(unit));
    if (dropped) idx_.forget_delete_queued(key);
  }
  ++report_.unchanged_files;
  return Unit{};
}

// Adds to `unit` the removal of the delete still waiting in the queue for `key`, when there is
// one: a file at the name again is the name's file, never something that delete may remove.
CoreResult<bool> Scan::drop_waiting_delete(const std::string& key, std::vector<IndexWrite>& unit) {
  NV_TRY(const bool queued, idx_.delete_queued(key));
  if (queued) unit.push_back(IndexWrite::dequeue("delete", key));
  return queued;
}

// The file at the name of a row whose content is not here is kept as it is and the row marked as
// a conflict: nothing goes up against the server file, which stays as it is (and stays freed).
// The row keeps what it says of the server's version; the copy is read again at every scan, and
// stays a conflict until the user moves it away or makes it the server's content again.
CoreStatus Scan::keep_beside_absent_content(const LocalFile& row, const FileStamp& stamp) {
  holders_.emplace_back(stamp, row.local_path);
  if (row.sync_state == SyncState::Conflict && same_file_identity(row, stamp)) return Unit{};
  LocalFile kept = row;
  kept.sync_state = SyncState::Conflict;
  kept.last_error = std::string(kAbsentContentConflictText);
  // The copy kept here may be a file moved from another space's folder, whose delete the queue
  // holds back while its content is kept only here: it finds the copy by the identity the row
  // records. Without a change time, that stamp never proves the row's content, the server's.
  kept.device = stamp.device;
  kept.inode = stamp.inode;
  kept.birth_ns = stamp.birth_ns;
  kept.ctime_ns.reset();
  kept.updated_at = now_unix_secs();
  std::vector<IndexWrite> unit;
  unit.push_back(IndexWrite::upsert(std::move(kept)));
  NV_TRY_VOID(write_unit(unit));
  count(&ScanReport::modified_files);
  return Unit{};
}

// A row still waiting for its upload with nothing queued for it (an upload given up after its
// retries, during an outage) gets its upload queued again: the content never reached the server,
// and the waiting state alone keeps it from the pull but would never send it. `renewed`, when
// given, is written in the same unit.
CoreStatus Scan::resume_upload(const std::string& key, const std::string& rel, const LocalFile* renewed) {
  NV_TRY(bool uploading, idx_.upload_queued(key));
  NV_TRY(bool moving, idx_.move_queued(key));
  NV_TRY(bool deleting, idx_.delete_queued(key));
  std::vector<IndexWrite> unit;
  if (renewed) unit.push_back(IndexWrite::upsert(*renewed));
  if (uploading || moving || deleting) return unit.empty() ? CoreStatus(Unit{}) : write_unit(unit);
  NV_TRY(const std::string* payload, space_upload_payload());
  unit.push_back(IndexWrite::enqueue("upload", key, "/" + rel, *payload));
  NV_TRY_VOID(write_unit(unit));
  idx_.note_upload_queued(key);
  count(&ScanReport::queued);
  return Unit{};
}

// The upload payload, the same for every upload of the scan.
CoreResult<const std::string*> Scan::space_upload_payload() {
  if (!upload_payload_) {
    NV_TRY(std::string p, upload_payload(space_));
    upload_payload_ = std::move(p);
  }
  return &*upload_payload_;
}

// A new or changed file. A delete still waiting in the queue for that name is superseded: the
// user's new save is the name's file's next version.
CoreStatus Scan::record_changed(const std::optional<LocalFile>& old, const std::string& key, const std::string& rel,
                                const FileDigest& digest, const FileStamp& stamp, int64_t now) {
  LocalFile f;
  if (old) {
    f = *old;  // keeps the server identity: file id, folder id, etag, version
    f.pin_state = old->pin_state == PinState::Pinned ? PinState::Pinned : PinState::Unpinned;
  } else {
    f.version = 0;
    f.pin_state = PinState::Unpinned;
  }
  f.space_id = space_;
  f = waiting_row(std::move(f), key, digest, stamp, now);
  NV_TRY(const std::string* payload, space_upload_payload());
  NV_TRY(const bool already, idx_.upload_queued(key));
  const bool enqueued = !already;
  std::vector<IndexWrite> unit;
  unit.push_back(IndexWrite::upsert(std::move(f)));
  NV_TRY(const bool superseded, drop_waiting_delete(key, unit));
  if (enqueued) unit.push_back(IndexWrite::enqueue("upload", key, "/" + rel, *payload));
  NV_TRY_VOID(write_unit(unit));
  if (superseded) idx_.forget_delete_queued(key);
  count(old ? &ScanReport::modified_files : &ScanReport::new_files);
  if (enqueued) {
    idx_.note_upload_queued(key);
    count(&ScanReport::queued);
  }
  return Unit{};
}

// `row` as the copy at `key` with the content `digest` makes it: waiting for its upload (for a
// moved file, once its move is sent).
LocalFile Scan::waiting_row(LocalFile row, const std::string& key, const FileDigest& digest, const FileStamp& stamp,
                            int64_t now) {
  row.local_path = key;
  row.sha256 = digest.sha256;
  row.size_bytes = static_cast<int64_t>(digest.size);
  record_stamp(row, stamp);
  row.sync_state = SyncState::PendingUpload;
  row.last_error.reset();
  row.updated_at = now;
  return row;
}

// Writes one file's rows and operations so that they all land or none does.
CoreStatus Scan::write_unit(std::vector<IndexWrite>& unit) {
  bool batch_lost = false;
  auto r = idx_.write_unit(unit, batch_lost);
  if (batch_lost) this->batch_lost(nullptr);
  return r;
}

// ---- final pass ----

// The synchronised rows whose name the walk did not list. A row whose file is gone is a delete of
// its server file, unless its file stands elsewhere (scanner_match.cpp): a copy the pull kept
// aside leaves the row waiting for the server's file, and a copy whose content has not reached the
// server yet holds the delete back until it has.
CoreStatus Scan::final_pass() {
  for (const std::string& key : idx_.unseen_synchronised_keys()) {
    auto exists = entry_exists(root_, key);
    if (!exists.ok()) {
      // Not provably gone: report it and delete nothing.
      line(display(local_abs_path(root_, key)) + ": " + exists.error().text());
      continue;
    }
    if (exists.value()) continue;
    NV_TRY(std::optional<LocalFile> row, idx_.get(key));
    if (!row || row->space_id != space_ || row->sync_state != SyncState::Idle || !row->file_id ||
        row->pin_state == PinState::Evicted)
      continue;
    NV_TRY(bool already, idx_.delete_queued(key));
    if (already) continue;
    NV_TRY(Holder holder, identity_holder(*row));
    if (holder == Holder::Unsent) continue;
    std::vector<IndexWrite> unit;
    if (holder == Holder::KeptAside) {
      LocalFile waiting = *row;
      waiting.sync_state = SyncState::PendingDownload;
      waiting.updated_at = now_unix_secs();
      unit.push_back(IndexWrite::upsert(std::move(waiting)));
      NV_TRY_VOID(write_unit(unit));
      continue;
    }
    NV_TRY(std::string payload, delete_payload(*row->file_id, space_, row->version));
    unit.push_back(IndexWrite::enqueue("delete", key, std::nullopt, std::move(payload)));
    NV_TRY_VOID(write_unit(unit));
    idx_.note_delete_queued(key);
    ++report_.queued;
    if (idx_.batch_due()) NV_TRY_VOID(idx_.commit_batch());
  }
  return Unit{};
}

// ---- report ----

// Counters whose writes sit in the open batch: remembered so that a batch that fails to commit
// takes its counts back with it.
void Scan::count(uint64_t ScanReport::*field) {
  ++(report_.*field);
  if (field == &ScanReport::new_files) ++pending_.new_files;
  if (field == &ScanReport::modified_files) ++pending_.modified_files;
  if (field == &ScanReport::queued) ++pending_.queued;
  if (!idx_.batch_open()) pending_ = {};  // no batch: the unit committed by itself
}

// Commits the walk's open batch; a failure takes the batch's counts back and adds a line (the
// files concerned are found again by the next scan).
void Scan::commit() {
  auto c = idx_.commit_batch();
  if (c.ok()) {
    pending_ = {};
  } else {
    batch_lost(&c.error());
  }
}

void Scan::batch_lost(const CoreError* e) {
  report_.new_files -= pending_.new_files;
  report_.modified_files -= pending_.modified_files;
  report_.queued -= pending_.queued;
  pending_ = {};
  if (e) line(lossy_utf8(scan_abs_) + ": " + e->text());
}

}  // namespace scan_detail

CoreResult<ScanReport> scan_sync_root(Connection& conn, const std::filesystem::path& sync_root, std::string_view folder,
                                      std::string_view space_id, const FileHasher& hasher) {
  scan_detail::Scan scan(conn, sync_root, folder, space_id, hasher);
  return scan.run();
}

CoreResult<ScanReport> scan_sync_root(Connection& conn, const std::filesystem::path& sync_root, std::string_view folder,
                                      std::string_view space_id) {
  static const FileHasher hasher = default_file_hasher();
  return scan_sync_root(conn, sync_root, folder, space_id, hasher);
}

}  // namespace norvane::core
