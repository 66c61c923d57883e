#pragma once
// Private pieces of the folder scanner shared by scanner.cpp, scanner_index.cpp,
// scanner_walk.cpp and scanner_support.cpp.
#include <dirent.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "norvane/core/copy_proof.hpp"
#include "norvane/core/error.hpp"
#include "norvane/core/hashing.hpp"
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
// A delete names the version it was queued for (the row's, when its copy was found gone): it
// acts on that version only, never on one saved under the same name since.
CoreResult<std::string> upload_payload(std::string_view space_id);
CoreResult<std::string> move_payload(std::string_view file_id, std::string_view old_local_path,
                                     std::string_view space_id);
CoreResult<std::string> delete_payload(std::string_view file_id, std::string_view space_id, int64_t version);

// ---- work done beside the scan's thread (scanner_walk.cpp) ----

// A piece of work that a worker thread or the scan's own thread runs once: a folder listing or a
// file digest. The scan's thread consumes the results in walk order; when it needs a job that no
// worker has started yet it runs the job itself, so it never waits for work still queued.
class Job {
 public:
  virtual ~Job() = default;
  // Runs the job unless it was started or dropped already; true when this call ran it.
  bool try_run();
  // Returns once the job is done, running it here when no worker has started it.
  void finish();
  // The job is no longer needed: one still queued is never run; one running finishes unseen.
  void drop();
  bool done() const { return state_.load(std::memory_order_acquire) == kDone; }

 protected:
  // Must not throw: failures are recorded in the job's result.
  virtual void run() noexcept = 0;

 private:
  enum : uint8_t { kQueued, kRunning, kDone, kDropped };
  std::atomic<uint8_t> state_{kQueued};
};

// A few worker threads that run queued jobs first in, first out. Threads start on the first
// submit, so a scan with nothing to list or hash starts none; if none can be started the jobs
// are run by the scan's thread through Job::finish. Destroying the pool stops and joins the
// threads; jobs still queued are left unrun.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) : wanted_(threads) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::shared_ptr<Job> job);

 private:
  void work() noexcept;

  unsigned wanted_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Worker threads for one scan: the processors this process may use, less one for the scan's own
// thread (which writes the index), at most 4 (more only wait on the same disk and index).
unsigned scan_worker_count();

class ListingJob;

// One entry of a folder listing, classified the way the walk treats it.
struct WalkEntry {
  enum class Kind : uint8_t {
    File,     // a regular file to examine; `stat_errno` or the metadata below
    Folder,   // a folder to walk
    Ignored,  // counted as ignored, with a report line when `skipped` says why
    Line,     // `name` holds a report line (an entry or a listing that could not be read)
  };
  // Why an entry is left out with a report line.
  enum class Skipped : uint8_t { No, FileNotUtf8, FolderNotUtf8, FileWithBackslash, FolderWithBackslash };

  Kind kind = Kind::Line;
  Skipped skipped = Skipped::No;
  // The name can be part of an index key (valid UTF-8), so that an index row's file is known to
  // be still there even when the walk skips it.
  bool keyed = false;
  // A regular file left out by its name alone (a temporary's or a system file's) or by its place
  // (inside a folder whose name begins with "."): examined after all when the index holds a row
  // for it, since the server sent it and may hold its other versions; untracked, it stays out.
  // Its metadata below is read like a file's.
  bool named_to_ignore = false;
  // A folder left out by its place (its name, or a folder above it, begins with "."): walked
  // after all when the index holds a row of the space below it.
  bool hidden_folder = false;
  int stat_errno = 0;
  mode_t mode = 0;
  FileStamp stamp;  // size, time and identity from the listing's stat
  std::string name;
  std::shared_ptr<ListingJob> listing;  // Folder: its listing, when asked for ahead
};

// The report line of an entry left out for `why`; `path` is the entry's path as listed.
std::string skipped_line(WalkEntry::Skipped why, const std::string& path);

// Opens the folder `rel` ('/'-separated, empty for the scan folder itself) below the open folder
// `base` without following any link on the way. Returns the descriptor, or -1 with errno set.
int open_dir_beneath(int base, const std::string& rel);

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// What the listings of one walk share: the pool, the scan folder, how much has been listed ahead
// of the walk and the limits of that.
struct WalkContext {
  WorkerPool* pool;
  int scan_fd;           // the open scan folder
  std::string scan_abs;  // its path as shown
  // Entries listed and not yet taken by the walk beyond which folders are no longer listed ahead
  // by the workers themselves (only the few the walk asks for).
  int64_t budget;
  size_t chunk;  // entries per listing job
  std::atomic<int64_t> listed_ahead{0};
};

// Lists one folder of the scan: every entry in the order the file system gives, with the
// metadata of the regular files, at most `chunk` entries per job so that a huge folder is never
// held in memory at once (`continuation` then lists the rest). A listing asks for the listings of
// the folder's subfolders in turn, last found first (the walk's order), while the walk is less
// than `budget` entries behind; one asked that way that finds the budget spent when it runs is
// left `deferred`, unlisted, for the walk to ask again.
class ListingJob final : public Job {
 public:
  ListingJob(WalkContext& ctx, std::string rel, bool ahead);

  const std::string& rel() const { return rel_; }
  // The folder's path as listed, for report lines.
  const std::string& dir_full() const { return dir_full_; }
  // Valid once done.
  bool deferred() const { return deferred_; }
  std::vector<WalkEntry>& entries() { return entries_; }
  // The job listing the next entries of the same folder, or null when the listing ended.
  std::shared_ptr<ListingJob> continuation();

 protected:
  void run() noexcept override;

 private:
  ListingJob(const ListingJob& previous, std::unique_ptr<DIR, DirCloser> dir);
  bool open_listing();
  void list_chunk();
  void ask_subfolders();
  void add_line(std::string text);

  WalkContext* ctx_;
  std::string rel_;
  std::string dir_full_;
  bool ahead_;  // asked for by another listing, not by the walk
  // The folder lies in a folder whose name begins with "." (entered for the rows the index has
  // there): its files and folders are left out unless tracked.
  bool hidden_;
  bool deferred_ = false;
  std::unique_ptr<DIR, DirCloser> dir_;  // open while entries are left to list
  std::vector<WalkEntry> entries_;
};

// The walk of a scan folder in the scanner's order: the files of a folder (in the order the file
// system lists them) before its subfolders, the subfolder found last first; an explicit stack, so
// deep trees do not deepen the call stack. The listings run on the pool ahead of the walk, which
// takes them one by one on the caller's thread.
class FolderWalk {
 public:
  // About 10 MB of entries; enough for the listing of a 100 000-file tree to run while the index
  // is read.
  static constexpr int64_t kListedAheadBudget = 131072;
  static constexpr size_t kListingChunk = 4096;
  // Folders on top of the walk's stack whose listings the walk itself keeps asked for.
  static constexpr size_t kListingsAhead = 32;

  // `threads` workers list the folders (and run whatever else is submitted to `pool()`).
  FolderWalk(unsigned threads, int scan_fd, std::string scan_abs, int64_t budget = kListedAheadBudget,
             size_t chunk = kListingChunk);
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  WorkerPool& pool() { return pool_; }

  // Asks for the scan folder's listing, so that it runs while the caller does something else.
  void start();
  // Hands every listing (a folder's entries, or the next part of them) to `take`, in walk order.
  // `take` may move the names out of every entry but a folder's. A hidden folder is walked when
  // `tracked` (given its path relative to the scan folder) says so; without it, never.
  void run(const std::function<void(ListingJob&)>& take,
           const std::function<bool(const std::string&)>& tracked = nullptr);

 private:
  struct PendingFolder {
    std::string rel;
    std::shared_ptr<ListingJob> listing;  // asked for ahead, or null
  };
  std::shared_ptr<ListingJob> ask(const std::string& rel);
  void ask_ahead();

  WalkContext ctx_;
  std::vector<PendingFolder> stack_;
  // Declared last, so destroyed first: its threads stop before anything they may use goes.
  WorkerPool pool_;
};

// The digest of one file through the scan's hasher.
class HashJob final : public Job {
 public:
  HashJob(const FileHasher& hasher, std::string path) : hasher_(&hasher), path_(std::move(path)) {}
  // Valid once done.
  CoreResult<FileDigest>& result() { return *result_; }

 protected:
  void run() noexcept override;

 private:
  const FileHasher* hasher_;
  std::string path_;
  std::optional<CoreResult<FileDigest>> result_;
};

// ---- the scan's view of the index (scanner_index.cpp) ----

// What the scan keeps of one row of its space: enough to tell an unchanged file without a query
// and to pick the rows the final pass has to look at. The key lives in the snapshot's arena.
struct SnapshotRow {
  uint32_t key_off = 0;
  uint32_t key_len = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t updated_at = 0;  // when the size and time were recorded
  int64_t inode = 0;       // valid with has_inode
  int64_t ctime_ns = 0;    // valid with has_ctime
  int64_t device = 0;      // valid with has_device
  int64_t birth_ns = 0;    // valid with has_birth
  bool has_inode = false;
  bool has_ctime = false;
  bool has_device = false;
  bool has_birth = false;
  bool has_sha = false;
  bool idle = false;
  bool has_file_id = false;
  bool evicted = false;
  bool waiting = false;  // pending_upload or uploading: its content still has to reach the server
  bool seen = false;     // the walk listed an entry of that name

  // What the snapshot kept of the row's copy, as a stamp.
  FileStamp recorded() const {
    auto known = [](bool has, int64_t v) { return has ? std::optional<int64_t>(v) : std::nullopt; };
    return FileStamp{size,
                     mtime,
                     known(has_inode, inode),
                     known(has_ctime, ctime_ns),
                     known(has_device, device),
                     known(has_birth, birth_ns)};
  }
  // The shared stamp rule (copy_proof.hpp) on what the snapshot kept of the row.
  bool proves_unchanged(const FileStamp& now) const {
    return has_sha && stamp_proves_unchanged(recorded(), updated_at, now);
  }
};

// One write of the scan to the index.
struct IndexWrite {
  enum class Kind : uint8_t { Upsert, Remove, Enqueue, Dequeue };
  static IndexWrite upsert(LocalFile row);
  static IndexWrite remove(std::string key);
  // `created_at` is stamped here, so that writing it again later keeps the time.
  static IndexWrite enqueue(const char* op_type, std::string local_path, std::optional<std::string> remote_path,
                            std::string payload);
  // Removes every queued operation of that kind for that path.
  static IndexWrite dequeue(const char* op_type, std::string local_path);

  Kind kind = Kind::Upsert;
  LocalFile row;                  // Upsert
  std::string key;                // Remove; Enqueue, Dequeue: the operation's local path
  const char* op_type = nullptr;  // Enqueue, Dequeue
  std::optional<std::string> remote_path;
  std::string payload;
  int64_t created_at = 0;
};

// The index as one scan uses it: prepared statements kept for the whole scan, one read of the
// space's rows up front, per-scan sets in place of per-file queries that would scan whole tables
// (the queue has no index on its paths, the rows none on their digests), and writes grouped in
// batch transactions that keep each file's writes together.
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
  // The folders (relative to the scan folder) at or below a folder whose name begins with "." that
  // hold a row of the space: the only hidden folders the walk enters.
  std::unordered_set<std::string> tracked_hidden_folders() const;
  // Keys of the synchronised rows (idle, with a file id, not evicted) whose name the walk did not
  // list, in byte order: the only rows the final pass has to look for on disk.
  std::vector<std::string> unseen_synchronised_keys() const;
  // Keys of the freed rows under the prefix (evicted placeholders with a file id, idle), in byte
  // order.
  std::vector<std::string> freed_keys() const;
  // Keys of the snapshot's rows under `folder_prefix` (ending in '/') that a move can take (a file
  // id, not evicted, idle or waiting for their upload).
  std::vector<std::string> movable_keys_under(std::string_view folder_prefix) const;

  CoreResult<std::optional<LocalFile>> get(std::string_view key);

  // Keys of the rows of the space that may be the old side of a move for `digest` (idle, with a
  // file id, not evicted, under the prefix), in byte order; read once per scan, on first use.
  CoreResult<std::vector<std::string>> rename_keys(std::string_view digest);
  void forget_rename_key(std::string_view digest, std::string_view key);
  // Keys of the snapshot's rows under the prefix whose recorded copy is, by its device, inode
  // number and birth time, the very file `copy` describes, whatever their state, in byte order:
  // the rows that copy is, which no weaker proof may give to another row. Rows that do not know
  // all three never match. The caller reads each row again.
  std::vector<std::string> identity_keys(const FileStamp& copy);
  // Once the walk is done: whether a row of the space under the prefix that may be the old side of
  // a move by content (idle, with a file id and a digest, not evicted), that does not know its
  // copy's device, inode number and birth time, and whose name the walk did not list recorded a
  // copy of `size` bytes.
  bool gone_unidentified_row_of_size(int64_t size);

  CoreResult<bool> upload_queued(std::string_view key);
  void note_upload_queued(std::string_view key);
  CoreResult<bool> delete_queued(std::string_view key);
  void note_delete_queued(std::string_view key);
  void forget_delete_queued(std::string_view key);
  CoreResult<bool> move_queued(std::string_view key);
  void note_move_queued(std::string_view key);
  // The operations of `key` were taken out of the queue.
  void forget_queued(std::string_view key);

  // Writes one file's rows and operations so that they all land or none does. They go into the
  // open batch transaction (begun when needed) without a savepoint of their own: the batch keeps
  // them, and when a later write of the same file fails, the batch is rolled back and the earlier
  // files' writes are made again. `batch_lost` tells that even that failed (or that SQLite ended
  // the transaction and the writes again could not be made): the earlier files of the batch
  // were then rolled back with it. Inside a caller's transaction each file gets a savepoint.
  CoreStatus write_unit(std::vector<IndexWrite>& unit, bool& batch_lost);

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
  CoreStatus ensure_batch();
  CoreStatus apply(const IndexWrite& w);
  CoreStatus apply_all(std::span<const IndexWrite> writes);
  CoreStatus write_unit_in_savepoint(std::vector<IndexWrite>& unit, bool& batch_lost);
  void batch_rolled_back();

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
  bool checks_skipped_ = false;
  bool external_tx_ = false;  // the caller holds a transaction: only savepoints here
  bool batch_open_ = false;
  uint32_t batch_units_ = 0;
  std::chrono::steady_clock::time_point batch_started_{};
  // The writes of the open batch, kept to be made again when a file's writes fail half way.
  std::vector<IndexWrite> batch_log_;

  std::optional<Statement> get_, upsert_, delete_, enqueue_, dequeue_;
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
  bool identities_loaded_ = false;
  std::unordered_map<int64_t, std::vector<uint32_t>> rows_by_inode_;  // snapshot row indexes
  bool gone_sizes_loaded_ = false;
  std::unordered_set<int64_t> gone_sizes_;
};

}  // namespace norvane::core::scan_detail
