#pragma once
// Private pieces of the folder scanner shared by scanner.cpp, scanner_index.cpp and
// scanner_support.cpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "norvane/core/error.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/sqlite.hpp"

namespace norvane::core::scan_detail {

// ---- texts and rules (scanner_support.cpp) ----

// A path as shown in report lines: invalid UTF-8 replaced by U+FFFD (core::lossy_utf8), since
// report lines and JSON must stay valid UTF-8 whatever the disk holds.
std::string display(const std::filesystem::path& p);

// Files left out of the walk: names beginning with "." or "~$", ".DS_Store", "Thumbs.db", and
// names ending with ".tmp", ".crdownload" or ".part"; bytes compared, case-sensitive.
bool is_ignored_file_name(std::string_view name);

// Whether anything (file, folder, link, special file) exists at `root` joined with `key`,
// walked one component at a time without following links. Only ENOENT/ENOTDIR (or a component
// on the way that is not a folder) means "no"; any other failure, a link on the way and a key
// that is not canonical are Io errors, so no caller can take an unreadable place for a gone file.
CoreResult<bool> entry_exists(const std::filesystem::path& root, std::string_view key);

// Queue payloads: compact JSON, members in ascending order of their names, every value a string.
CoreResult<std::string> upload_payload(std::string_view space_id);
CoreResult<std::string> move_payload(std::string_view file_id, std::string_view old_local_path,
                                     std::string_view space_id);
CoreResult<std::string> delete_payload(std::string_view file_id, std::string_view space_id);

// ---- the scan's view of the index (scanner_index.cpp) ----

// What the scan keeps of one row of its space: enough to tell an unchanged file without a query
// and to pick the rows the final pass has to look at. The key lives in the snapshot's arena.
struct SnapshotRow {
  uint32_t key_off = 0;
  uint32_t key_len = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t updated_at = 0;  // when the size and time were recorded
  bool has_sha = false;
  bool idle = false;
  bool has_file_id = false;
  bool evicted = false;
  bool waiting = false;  // pending_upload or uploading: its content still has to reach the server
  bool seen = false;  // the walk listed an entry of that name
};

// The index as one scan uses it: prepared statements kept for the whole scan, one read of the
// space's rows up front, per-scan sets in place of per-file queries that would scan whole tables
// (the queue has no index on its paths, the rows none on their digests), and writes grouped in
// batch transactions with a savepoint per file.
class ScanIndex {
 public:
  ScanIndex(Connection& conn, std::string space_id, std::string folder_prefix);
  // Prepares the statements the scan reuses; call once before anything else.
  CoreStatus prepare();

  ScanIndex(ScanIndex&&) = delete;
  ScanIndex& operator=(ScanIndex&&) = delete;
  ScanIndex(const ScanIndex&) = delete;
  ScanIndex& operator=(const ScanIndex&) = delete;
  ~ScanIndex();

  // Reads every row of the space (any place in the index) once.
  CoreStatus load_snapshot();
  // The snapshot row of a key under the folder prefix, or null.
  SnapshotRow* snapshot_row(std::string_view key);
  // True when the snapshot holds every row under the folder prefix (no other space has rows
  // there), so that a key it lacks had no row when the scan began.
  bool prefix_complete() const { return prefix_complete_; }
  // Keys of the synchronised rows (idle, with a file id, not evicted) whose name the walk did not
  // list, in byte order: the only rows the final pass has to look for on disk.
  std::vector<std::string> unseen_synchronised_keys() const;

  CoreResult<std::optional<LocalFile>> get(std::string_view key);

  // Keys of the rows of the space that may be the old side of a move for `digest` (idle, with a
  // file id, not evicted, under the prefix), in byte order; read once per scan, on first use.
  CoreResult<std::vector<std::string>> rename_keys(std::string_view digest);
  void forget_rename_key(std::string_view digest, std::string_view key);

  CoreResult<bool> upload_queued(std::string_view key);
  void note_upload_queued(std::string_view key);
  CoreResult<bool> delete_queued(std::string_view key);
  void note_delete_queued(std::string_view key);
  CoreResult<bool> move_queued(std::string_view key);
  void note_move_queued(std::string_view key);

  // A unit holds one file's writes: inside the open batch transaction (begun when needed) under
  // a savepoint, released by end_unit or undone by abort_unit.
  CoreStatus begin_unit();
  CoreStatus end_unit();
  // True when the failure had already ended the whole batch transaction: the earlier files of
  // the batch were rolled back with it.
  bool abort_unit();
  // A lone statement needs no savepoint, only the batch.
  CoreStatus ensure_batch();

  CoreStatus upsert(const LocalFile& f);
  CoreStatus remove(std::string_view key);
  CoreStatus enqueue(const char* op_type, std::string_view local_path,
                     const std::optional<std::string>& remote_path, std::string_view payload);

  bool batch_open() const { return batch_open_; }
  // True when the open batch has held the write lock long enough to let other writers in.
  bool batch_due() const;
  // Commits the open batch. On failure the batch is rolled back and the per-scan caches are
  // dropped (they would otherwise remember operations that no longer exist).
  CoreStatus commit_batch();

 private:
  CoreStatus load_rename_index();
  CoreStatus load_queued(const char* op_type, std::unordered_set<std::string>& into);
  void drop_caches();

  Connection* conn_;
  std::string space_id_;
  std::string prefix_;
  CoreResult<int64_t> pragma_value(const char* name);
  CoreResult<int64_t> count(const char* sql);
  CoreResult<int64_t> count_under_prefix();
  CoreStatus tune_connection();

  bool tuned_ = false;
  std::optional<int64_t> saved_cache_size_;
  std::optional<int64_t> saved_temp_store_;
  bool external_tx_ = false;  // the caller holds a transaction: only savepoints here
  bool batch_open_ = false;
  uint32_t batch_units_ = 0;
  std::chrono::steady_clock::time_point batch_started_{};

  std::optional<Statement> get_, upsert_, delete_, enqueue_;
  std::optional<Statement> begin_, commit_, rollback_, savepoint_, release_, rollback_to_;

  std::string_view key_of(const SnapshotRow& r) const { return {arena_.data() + r.key_off, r.key_len}; }

  std::string arena_;
  std::vector<SnapshotRow> rows_;
  // Open addressing over the rows under the prefix: high half the key's hash, low half the row
  // index + 1 (0 marks a free slot). Flat, so a lookup costs about one cache miss.
  std::vector<uint64_t> slots_;
  bool prefix_complete_ = false;

  bool rename_loaded_ = false;
  std::unordered_map<std::string, std::vector<std::string>> rename_by_digest_;
  bool uploads_loaded_ = false;
  std::unordered_set<std::string> queued_uploads_;
  bool deletes_loaded_ = false;
  std::unordered_set<std::string> queued_deletes_;
  bool moves_loaded_ = false;
  std::unordered_set<std::string> queued_moves_;
};

}  // namespace norvane::core::scan_detail
