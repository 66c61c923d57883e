// The folder scanner: walks one space's folder, records new, changed and moved files in the index
// with their queued uploads and moves, then queues deletes for synchronised files gone from disk.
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
#include "scanner_internal.hpp"

namespace norvane::core {
namespace {

using namespace scan_detail;
namespace stdfs = std::filesystem;

// Before waiting for the digest of a file at least this large, the batch transaction is committed,
// so the write lock is never held while a big file is read.
constexpr int64_t kHashOutsideBatchBytes = 8 << 20;

// File digests asked for ahead of the file being recorded: enough to keep every worker busy,
// few enough that little is held.
constexpr size_t kDigestsAhead = 64;

constexpr const char* kRowOfAnotherSpaceText = "fichier suivi pour un autre espace : laissé tel quel";

CoreError link_refused(const stdfs::path& p) {
  return CoreError::io("lien symbolique refusé sur le chemin : " + display(p), ELOOP);
}

CoreError os_error_at(const stdfs::path& p, int e) { return CoreError::io(display(p) + ": " + os_error_text(e), e); }

class Scan {
 public:
  Scan(Connection& conn, const stdfs::path& root, std::string_view folder, std::string_view space_id,
       const FileHasher& hasher)
      : conn_(conn),
        root_(root),
        folder_(folder),
        space_(space_id),
        prefix_(std::string(folder) + "/"),
        hasher_(hasher),
        idx_(conn, std::string(space_id), prefix_) {}

  CoreResult<ScanReport> run() {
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
    resolve_strays();
    commit();

    if (auto f = final_pass(); !f.ok()) {
      // The deletes queued before the failure stay queued.
      (void)idx_.commit_batch();
      return err(std::move(f).error());
    }
    NV_TRY_VOID(idx_.commit_batch());
    return std::move(report_);
  }

 private:
  // ---- scan folder ----

  CoreStatus open_scan_folder() {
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
  CoreStatus refuse_missing_synchronised_folder(int dir_fd, const std::string& seg, const stdfs::path& at) {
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
  void take_listing(ListingJob& listing) {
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
            strays_.push_back(Stray{rel_prefix + e.name, e.stamp});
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

  SnapshotRow* snapshot_of(const std::string& rel_prefix, const std::string& name) {
    key_buf_.assign(prefix_).append(rel_prefix).append(name);
    return idx_.snapshot_row(key_buf_);
  }

  // Asks the pool for the digest of a file that will have to be read: one the snapshot does not
  // prove unchanged, and that has either a snapshot row or surely no row at all (a row of another
  // space under the folder is read first, and may spare the read).
  std::shared_ptr<HashJob> ask_digest(const WalkEntry& e, const std::string& rel_prefix, const SnapshotRow* snap) {
    if (e.kind != WalkEntry::Kind::File || e.stat_errno != 0 || !S_ISREG(e.mode)) return nullptr;
    if (snap ? snap->proves_unchanged(e.stamp) : !idx_.prefix_complete()) return nullptr;
    auto job = std::make_shared<HashJob>(hasher_, scan_abs_ + "/" + rel_prefix + e.name);
    pool_->submit(job);
    return job;
  }

  // ---- untracked files in followed dot-folders ----

  struct Stray {
    std::string rel;
    FileStamp stamp;
  };

  // A regular file without a row left out by its place alone: inside a dot-folder the index
  // follows, under a name the ignore rule does not exclude by itself.
  static bool is_stray(const WalkEntry& e, const SnapshotRow* snap) {
    return !snap && e.named_to_ignore && e.stat_errno == 0 && S_ISREG(e.mode) && !is_ignored_file_name(e.name);
  }

  // Inside a dot-folder the index follows, an untracked file stays out, unless it is a tracked
  // file of the space renamed there: proven so by its identity (device, inode number and birth
  // time), or, for a row that never recorded that identity, by its exact content. It then goes up
  // as a move like any rename and is tracked under its new name from then on. The content alone
  // does not take it for a row that knows its identity: an application's own file there (a lock, a
  // cache copied from a synchronised file) would otherwise be published under the row's server
  // file. Looked at once the walk is done, when every row whose name is gone is known: a file is
  // read only when such a row could be it.
  void resolve_strays() {
    for (const Stray& s : strays_) {
      auto moved = try_stray_move(s);
      if (moved.ok() && moved.value()) {
        ++report_.scanned;
        continue;
      }
      if (!moved.ok()) line(lossy_utf8(scan_abs_ + "/" + s.rel) + ": " + moved.error().text());
      ++report_.ignored;
    }
    strays_.clear();
  }

  CoreResult<bool> try_stray_move(const Stray& s) {
    if (idx_.identity_keys(s.stamp).empty() && (s.stamp.size == 0 || !idx_.gone_unidentified_row_of_size(s.stamp.size)))
      return false;
    const std::string key = prefix_ + s.rel;
    if (!idx_.prefix_complete()) {
      // A row of another space under this folder: not this space's file to take.
      NV_TRY(std::optional<LocalFile> row, idx_.get(key));
      if (row) return false;
    }
    if (s.stamp.size >= kHashOutsideBatchBytes && idx_.batch_open()) commit();
    NV_TRY(FileDigest digest, hasher_(stdfs::path(scan_abs_ + "/" + s.rel)));
    return try_move(key, s.rel, digest, s.stamp, now_unix_secs(), Place::FollowedDotFolder);
  }

  // ---- one file ----

  void handle_file(const std::string& rel_prefix, const WalkEntry& e, const SnapshotRow* snap,
                   std::shared_ptr<HashJob> digest) {
    ++report_.scanned;
    const std::string rel = rel_prefix + e.name;
    const std::string key = prefix_ + rel;
    const std::string full = scan_abs_ + "/" + rel;
    auto r = examine(e, rel, key, full, snap, digest.get());
    if (digest) digest->drop();  // not needed after all: the row proved the file unchanged
    if (!r.ok()) line(lossy_utf8(full) + ": " + r.error().text());
  }

  CoreStatus examine(const WalkEntry& e, const std::string& rel, const std::string& key, const std::string& full,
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
    const int64_t now = now_unix_secs();

    if (row && row->sha256 && *row->sha256 == digest.sha256) {
      LocalFile same = *row;
      same.size_bytes = static_cast<int64_t>(digest.size);
      record_stamp(same, stamp);
      same.updated_at = now;
      if (is_waiting(same)) {
        NV_TRY_VOID(resume_upload(key, rel, &same));
      } else {
        std::vector<IndexWrite> unit;
        unit.push_back(IndexWrite::upsert(std::move(same)));
        NV_TRY_VOID(write_unit(unit));
      }
      ++report_.unchanged_files;
      return Unit{};
    }

    if (!row) {
      NV_TRY(bool moved, try_move(key, rel, digest, stamp, now, Place::Walked));
      if (moved) return Unit{};
    }
    return record_changed(row, key, rel, digest, stamp, now);
  }

  static bool is_waiting(const LocalFile& row) {
    return row.sync_state == SyncState::PendingUpload || row.sync_state == SyncState::Uploading;
  }

  // A row still waiting for its upload with nothing queued for it (an upload given up after its
  // retries, during an outage) gets its upload queued again: the content never reached the server,
  // and the waiting state alone keeps it from the pull but would never send it. `renewed`, when
  // given, is written in the same unit.
  CoreStatus resume_upload(const std::string& key, const std::string& rel, const LocalFile* renewed) {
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
  CoreResult<const std::string*> space_upload_payload() {
    if (!upload_payload_) {
      NV_TRY(std::string p, upload_payload(space_));
      upload_payload_ = std::move(p);
    }
    return &*upload_payload_;
  }

  // Where a file without a row of its own was found: among the files the walk takes, or left out
  // in a dot-folder the index follows.
  enum class Place { Walked, FollowedDotFolder };

  // A new name `key` is the file of a row whose name is gone only when proven so, the stronger
  // proof first:
  //   1. its identity (device, inode number and birth time) names the row: that row is the move,
  //      whatever its content. When the identity names rows that cannot take the move (several,
  //      one that is not synchronised, one whose place cannot be examined), the copy is a new file:
  //      no weaker proof picks another row against it.
  //   2. only when its identity names no row: its exact content, unless empty (every empty file
  //      has the same digest). A copy then a delete, or a move from another file system, keeps its
  //      server file that way. In a followed dot-folder, only a row that never recorded its
  //      identity is taken so.
  CoreResult<bool> try_move(const std::string& key, const std::string& rel, const FileDigest& digest,
                            const FileStamp& stamp, int64_t now, Place place) {
    NV_TRY(IdentityProof proof, prove_by_identity(key, stamp));
    if (proof.row) return move_identified(key, rel, digest, stamp, now, std::move(*proof.row));
    if (proof.named) return false;

    NV_TRY(std::vector<std::string> keys, idx_.rename_keys(digest.sha256));
    if (keys.empty()) return false;
    // Fresh rows: what this scan already wrote or deleted is taken into account.
    std::vector<LocalFile> rows;
    for (const std::string& k : keys) {
      // A row whose remote delete waits in the queue is never the old side of a move: the delete
      // would later remove the very file the move keeps (the restored copy is uploaded as new).
      NV_TRY(bool deleting, idx_.delete_queued(k));
      if (deleting) continue;
      NV_TRY(std::optional<LocalFile> r, idx_.get(k));
      if (r) rows.push_back(std::move(*r));
    }
    std::vector<std::string> unexamined;
    std::vector<LocalFile> candidates =
        find_rename_candidates(rows, space_, digest.sha256, prefix_, scan_path_, &unexamined);
    for (auto& l : unexamined) line(std::move(l));
    if (candidates.size() != 1) return false;
    if (place == Place::FollowedDotFolder && knows_identity(candidates.front())) return false;

    const std::string old_key = candidates.front().local_path;
    LocalFile moved = moved_row(std::move(candidates.front()), key, digest, stamp, now);
    NV_TRY(std::string payload, move_payload(*moved.file_id, old_key, space_));

    std::vector<IndexWrite> unit;
    unit.push_back(IndexWrite::remove(old_key));
    unit.push_back(IndexWrite::upsert(std::move(moved)));
    unit.push_back(IndexWrite::enqueue("move", key, "/" + rel, std::move(payload)));
    NV_TRY_VOID(write_unit(unit));
    idx_.note_move_queued(key);
    idx_.forget_rename_key(digest.sha256, old_key);
    count(&ScanReport::modified_files);
    count(&ScanReport::queued);
    return true;
  }

  static bool knows_identity(const LocalFile& row) { return row.device && row.inode && row.birth_ns; }

  // The row of a file found under a new name `key` with the content `digest`: its content goes up
  // from there once the move is sent.
  static LocalFile moved_row(LocalFile row, const std::string& key, const FileDigest& digest, const FileStamp& stamp,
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

  // What a copy's device, inode number and birth time say of the rows whose name is gone: `row`,
  // the one row the copy is and that can take the move; or `named` without `row`, rows the copy
  // is that cannot; or nothing at all.
  struct IdentityProof {
    std::optional<LocalFile> row;
    bool named = false;
  };

  // The inode number alone proves nothing: the file system hands a freed number to the next file
  // created, so an unrelated file saved just after a delete often has the deleted one's number;
  // without a birth time on both sides nothing is named. A row can take the move when it is the
  // space's, synchronised (a file id, not evicted) and idle or waiting for its upload.
  CoreResult<IdentityProof> prove_by_identity(const std::string& key, const FileStamp& stamp) {
    IdentityProof proof;
    if (!stamp.inode || !stamp.device || !stamp.birth_ns) return proof;
    size_t named = 0;
    for (const std::string& k : idx_.identity_keys(stamp)) {
      if (k == key) continue;
      // Fresh row: one this scan already moved elsewhere is gone.
      NV_TRY(std::optional<LocalFile> r, idx_.get(k));
      if (!r || !same_file_identity(*r, stamp)) continue;
      const std::string_view rest = std::string_view(k).substr(prefix_.size());
      auto exists = entry_exists(scan_path_, rest);
      if (!exists.ok()) {
        // Not provably gone: the copy may be that row's file, so it is no other row's either.
        line(display(local_abs_path(scan_path_, rest)) + ": " + exists.error().text());
        ++named;
        continue;
      }
      if (exists.value()) continue;
      ++named;
      if (r->space_id == space_ && r->file_id && r->pin_state != PinState::Evicted &&
          (r->sync_state == SyncState::Idle || is_waiting(*r)))
        proof.row = std::move(r);
    }
    proof.named = named > 0;
    if (named != 1) proof.row.reset();
    return proof;
  }

  // A new name whose copy is, by its identity, the file `found` whose name is gone: the same file,
  // moved (with its folder, say) and maybe edited before this scan, or while its edit was being
  // sent. It goes to the server as a move of that file, then, unless the server already holds this
  // very content, its content as the file's next version: never as a delete and a new file, which
  // would lose the file's history. The old name's operations that were waiting (its upload, or the
  // delete queued when its file vanished under the upload) go: the move and the upload replace
  // them.
  CoreResult<bool> move_identified(const std::string& key, const std::string& rel, const FileDigest& digest,
                                   const FileStamp& stamp, int64_t now, LocalFile found) {
    const std::string old_key = found.local_path;
    const std::optional<std::string> old_digest = found.sha256;
    const bool content_sent = found.sync_state == SyncState::Idle && old_digest == digest.sha256;
    LocalFile moved = moved_row(std::move(found), key, digest, stamp, now);
    NV_TRY(std::string payload, move_payload(*moved.file_id, old_key, space_));
    NV_TRY(const std::string* upload, space_upload_payload());
    NV_TRY(const bool upload_queued, idx_.upload_queued(key));
    const bool enqueue_upload = !content_sent && !upload_queued;

    std::vector<IndexWrite> unit;
    unit.push_back(IndexWrite::remove(old_key));
    unit.push_back(IndexWrite::upsert(std::move(moved)));
    for (const char* kind : {"upload", "delete", "move"}) unit.push_back(IndexWrite::dequeue(kind, old_key));
    // The move first (smaller id, so carried out first), then the content as a new version.
    unit.push_back(IndexWrite::enqueue("move", key, "/" + rel, std::move(payload)));
    if (enqueue_upload) unit.push_back(IndexWrite::enqueue("upload", key, "/" + rel, *upload));
    NV_TRY_VOID(write_unit(unit));
    idx_.forget_queued(old_key);
    idx_.note_move_queued(key);
    if (enqueue_upload) idx_.note_upload_queued(key);
    if (old_digest) idx_.forget_rename_key(*old_digest, old_key);
    count(&ScanReport::modified_files);
    count(&ScanReport::queued);
    if (enqueue_upload) count(&ScanReport::queued);
    return true;
  }

  CoreStatus record_changed(const std::optional<LocalFile>& old, const std::string& key, const std::string& rel,
                            const FileDigest& digest, const FileStamp& stamp, int64_t now) {
    LocalFile f;
    if (old) {
      f = *old;  // keeps the server identity: file id, folder id, etag, version
      f.pin_state = old->pin_state == PinState::Pinned ? PinState::Pinned : PinState::Unpinned;
    } else {
      f.version = 0;
      f.pin_state = PinState::Unpinned;
    }
    f.local_path = key;
    f.space_id = space_;
    f.sha256 = digest.sha256;
    f.size_bytes = static_cast<int64_t>(digest.size);
    record_stamp(f, stamp);
    f.sync_state = SyncState::PendingUpload;
    f.last_error.reset();
    f.updated_at = now;
    NV_TRY(const std::string* payload, space_upload_payload());
    NV_TRY(const bool already, idx_.upload_queued(key));
    const bool enqueued = !already;
    std::vector<IndexWrite> unit;
    unit.push_back(IndexWrite::upsert(std::move(f)));
    if (enqueued) unit.push_back(IndexWrite::enqueue("upload", key, "/" + rel, *payload));
    NV_TRY_VOID(write_unit(unit));
    count(old ? &ScanReport::modified_files : &ScanReport::new_files);
    if (enqueued) {
      idx_.note_upload_queued(key);
      count(&ScanReport::queued);
    }
    return Unit{};
  }

  // Writes one file's rows and operations so that they all land or none does.
  CoreStatus write_unit(std::vector<IndexWrite>& unit) {
    bool batch_lost = false;
    auto r = idx_.write_unit(unit, batch_lost);
    if (batch_lost) this->batch_lost(nullptr);
    return r;
  }

  // ---- final pass ----

  CoreStatus final_pass() {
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
      NV_TRY(std::string payload, delete_payload(*row->file_id, space_, row->version));
      std::vector<IndexWrite> unit;
      unit.push_back(IndexWrite::enqueue("delete", key, std::nullopt, std::move(payload)));
      NV_TRY_VOID(write_unit(unit));
      idx_.note_delete_queued(key);
      ++report_.queued;
      if (idx_.batch_due()) NV_TRY_VOID(idx_.commit_batch());
    }
    return Unit{};
  }

  // ---- report ----

  void line(std::string text) { report_.errors.push_back(std::move(text)); }

  // Counters whose writes sit in the open batch: remembered so that a batch that fails to commit
  // takes its counts back with it.
  void count(uint64_t ScanReport::*field) {
    ++(report_.*field);
    if (field == &ScanReport::new_files) ++pending_.new_files;
    if (field == &ScanReport::modified_files) ++pending_.modified_files;
    if (field == &ScanReport::queued) ++pending_.queued;
    if (!idx_.batch_open()) pending_ = {};  // no batch: the unit committed by itself
  }

  // Commits the walk's open batch; a failure takes the batch's counts back and adds a line (the
  // files concerned are found again by the next scan).
  void commit() {
    auto c = idx_.commit_batch();
    if (c.ok()) {
      pending_ = {};
    } else {
      batch_lost(&c.error());
    }
  }

  void batch_lost(const CoreError* e) {
    report_.new_files -= pending_.new_files;
    report_.modified_files -= pending_.modified_files;
    report_.queued -= pending_.queued;
    pending_ = {};
    if (e) line(lossy_utf8(scan_abs_) + ": " + e->text());
  }

  struct Pending {
    uint64_t new_files = 0;
    uint64_t modified_files = 0;
    uint64_t queued = 0;
  };

  Connection& conn_;
  stdfs::path root_;
  std::string folder_;
  std::string space_;
  std::string prefix_;
  const FileHasher& hasher_;
  ScanIndex idx_;
  WorkerPool* pool_ = nullptr;  // while the walk runs
  UniqueFd scan_fd_;
  stdfs::path scan_path_;
  std::string scan_abs_;
  std::string key_buf_;
  std::optional<std::string> upload_payload_;  // the same for every upload of the scan
  ScanReport report_;
  Pending pending_;
  std::vector<Stray> strays_;  // untracked files of followed dot-folders, looked at after the walk
};

}  // namespace

CoreResult<ScanReport> scan_sync_root(Connection& conn, const std::filesystem::path& sync_root, std::string_view folder,
                                      std::string_view space_id, const FileHasher& hasher) {
  Scan scan(conn, sync_root, folder, space_id, hasher);
  return scan.run();
}

CoreResult<ScanReport> scan_sync_root(Connection& conn, const std::filesystem::path& sync_root, std::string_view folder,
                                      std::string_view space_id) {
  static const FileHasher hasher = default_file_hasher();
  return scan_sync_root(conn, sync_root, folder, space_id, hasher);
}

}  // namespace norvane::core
