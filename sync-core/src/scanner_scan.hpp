#pragma once
// One scan of a space's folder, shared by scanner.cpp (the walk, each file, the final pass) and
// scanner_match.cpp (which new name is which gone file, and what a gone name becomes when its file
// stands elsewhere).
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "norvane/core/copy_proof.hpp"
#include "norvane/core/error.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/scanner.hpp"
#include "norvane/core/sqlite.hpp"
#include "norvane/core/unique_fd.hpp"
#include "scanner_internal.hpp"

namespace norvane::core::scan_detail {

// Before waiting for the digest of a file at least this large, the batch transaction is committed,
// so the write lock is never held while a big file is read.
inline constexpr int64_t kHashOutsideBatchBytes = 8 << 20;

class Scan {
 public:
  Scan(Connection& conn, const std::filesystem::path& root, std::string_view folder, std::string_view space_id,
       const FileHasher& hasher);

  CoreResult<ScanReport> run();

 private:
  // Where a file without a row of its own was found: among the files the walk takes, or left out
  // in a dot-folder the index follows, or left out by its name (a temporary's, a system file's).
  // A file left out stays out unless it is a tracked file renamed there.
  enum class Place { Walked, FollowedDotFolder, IgnoredName };
  static bool left_out(Place p) { return p != Place::Walked; }

  // A name whose file may be another name's, moved: a file without a row (a new name), or a tracked
  // name whose copy is, by its identity, another row's file (`row` set: the row's file was renamed
  // or replaced). Decided once the walk is done, when every name of the scan is known.
  struct NewName {
    std::string key;
    std::string rel;
    FileStamp stamp;
    std::optional<FileDigest> digest;  // read by the walk; for a followed dot-folder, when needed
    Place place = Place::Walked;
    // The tracked name's row, while its own file may have moved on to a new name. Once it did (the
    // row went with it), the name is a new name like the others; otherwise it is that row's edit.
    std::optional<LocalFile> row;
    bool settled = false;
    bool identity_named = false;  // its identity names rows that cannot take it: no content match
  };

  // What a copy's device, inode number and birth time say of the rows whose name is gone: `row`,
  // the one row the copy is and that can take the move (at `released`, a tracked name whose own
  // file moved on, when it is one); or `named` without `row`, rows the copy is that cannot; or
  // nothing at all.
  struct IdentityProof {
    std::optional<LocalFile> row;
    std::optional<size_t> released;
    bool named = false;
  };

  // Where else the identity of a gone name's file stands, the strongest first.
  enum class Holder { None, Synchronised, Unsent, KeptAside };

  // ---- scanner.cpp: the scan folder, the walk, one file, the final pass ----
  CoreStatus open_scan_folder();
  CoreStatus refuse_missing_synchronised_folder(int dir_fd, const std::string& seg, const std::filesystem::path& at);
  void take_listing(ListingJob& listing);
  SnapshotRow* snapshot_of(const std::string& rel_prefix, const std::string& name);
  std::shared_ptr<HashJob> ask_digest(const WalkEntry& e, const std::string& rel_prefix, const SnapshotRow* snap);
  static bool is_stray(const WalkEntry& e, const SnapshotRow* snap);
  void handle_file(const std::string& rel_prefix, const WalkEntry& e, const SnapshotRow* snap,
                   std::shared_ptr<HashJob> digest);
  CoreStatus examine(const WalkEntry& e, const std::string& rel, const std::string& key, const std::string& full,
                     const SnapshotRow* snap, HashJob* digest_job);
  CoreStatus settle_tracked(const LocalFile& row, const std::string& key, const std::string& rel,
                            const FileDigest& digest, const FileStamp& stamp);
  CoreStatus keep_beside_absent_content(const LocalFile& row, const FileStamp& stamp);
  CoreResult<bool> drop_waiting_delete(const std::string& key, std::vector<IndexWrite>& unit);
  static bool is_waiting(const LocalFile& row) {
    return row.sync_state == SyncState::PendingUpload || row.sync_state == SyncState::Uploading;
  }
  static bool knows_identity(const LocalFile& row) { return row.device && row.inode && row.birth_ns; }
  static bool can_take_move(const LocalFile& row, std::string_view space) {
    return row.space_id == space && row.file_id && row.pin_state != PinState::Evicted &&
           (row.sync_state == SyncState::Idle || is_waiting(row));
  }
  CoreStatus resume_upload(const std::string& key, const std::string& rel, const LocalFile* renewed);
  CoreResult<const std::string*> space_upload_payload();
  CoreStatus record_changed(const std::optional<LocalFile>& old, const std::string& key, const std::string& rel,
                            const FileDigest& digest, const FileStamp& stamp, int64_t now);
  CoreStatus write_unit(std::vector<IndexWrite>& unit);
  CoreStatus final_pass();

  // ---- scanner_match.cpp: which new name is which gone file ----
  CoreResult<bool> may_be_moved(const FileStamp& stamp, const FileDigest& digest);
  bool another_rows_file(const std::string& key, const FileStamp& stamp);
  void defer(NewName name);
  void match_new_names();
  CoreStatus match_by_identity(std::deque<size_t>& work);
  CoreStatus settle_unreleased(NewName& n);
  CoreStatus match_by_content(NewName& n);
  CoreResult<bool> content_move(NewName& n);
  CoreResult<IdentityProof> prove_by_identity(const std::string& key, const FileStamp& stamp);
  CoreStatus move_identified(NewName& n, LocalFile found);
  CoreResult<const FileDigest*> digest_of(NewName& n);
  static LocalFile waiting_row(LocalFile row, const std::string& key, const FileDigest& digest, const FileStamp& stamp,
                               int64_t now);
  CoreResult<Holder> identity_holder(const LocalFile& gone);
  CoreStatus follow_folder_renames();

  // ---- report ----
  void line(std::string text) { report_.errors.push_back(std::move(text)); }
  void count(uint64_t ScanReport::*field);
  void commit();
  void batch_lost(const CoreError* e);

  struct Pending {
    uint64_t new_files = 0;
    uint64_t modified_files = 0;
    uint64_t queued = 0;
  };

  Connection& conn_;
  std::filesystem::path root_;
  std::string folder_;
  std::string space_;
  std::string prefix_;
  const FileHasher& hasher_;
  ScanIndex idx_;
  WorkerPool* pool_ = nullptr;  // while the walk runs
  UniqueFd scan_fd_;
  std::filesystem::path scan_path_;
  std::string scan_abs_;
  std::string key_buf_;
  std::optional<std::string> upload_payload_;  // the same for every upload of the scan
  ScanReport report_;
  Pending pending_;
  // Names decided once the walk is done, in walk order (then the followed dot-folders' files).
  std::vector<NewName> names_;
  std::unordered_map<std::string, size_t> tracked_names_;  // key -> index in names_, while it holds a row
  // Copies found this scan whose identity is another name's row's (device, inode, birth time), with
  // their keys: where a gone name's file may stand.
  std::vector<std::pair<FileStamp, std::string>> holders_;
  // The moves this scan queued: old key, new key.
  std::vector<std::pair<std::string, std::string>> moves_;
  // Rows a present copy's identity proves (moved or not): no content match takes them.
  std::unordered_set<std::string> identity_proven_;
  // Untracked files of followed dot-folders, looked at once the walk is done.
  std::vector<NewName> strays_;
};

}  // namespace norvane::core::scan_detail
