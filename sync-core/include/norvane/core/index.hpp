#pragma once
// The local index "norvane-drive.sqlite3": opening and migrating it, its records (LocalFile,
// QueuedOp) and every query the program runs on `local_files` and `sync_queue`.
//
// Each user of the index (setup, a command, a cycle) opens its own connection with
// open_and_migrate, uses it on one thread and drops it when done. The queries keep no state and
// open no transaction of their own, so a caller can group several of them in one Transaction
// (see sqlite.hpp) when they belong together.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/core/clock.hpp"
#include "norvane/core/error.hpp"
#include "norvane/core/result.hpp"
#include "norvane/core/sqlite.hpp"

namespace norvane::core {

// ---------------------------------------------------------------------------------------------
// Opening and migrations

inline constexpr const char* kIndexFileName = "norvane-drive.sqlite3";
inline constexpr int kBusyTimeoutMs = 5000;

struct Migration {
  int64_t version;
  std::string_view name;  // file name of the embedded SQL, e.g. "0002_local_pin_state.sql"
  std::string_view sql;   // several statements
};

// The migrations embedded in the library, in ascending version order.
std::span<const Migration> migrations();

// Creates the parent folder when missing (Io on failure), opens the file, sets the busy time-out
// to 5000 ms, journal_mode WAL and foreign_keys ON, then applies the missing migrations. Any
// failure closes the connection and is returned (Db for everything SQLite reports).
CoreResult<Connection> open_and_migrate(const std::string& path);

// Applies, in order, every migration of `list` not yet recorded in `schema_migrations`. Each one
// runs inside BEGIN IMMEDIATE together with its version record, after checking again under the
// write lock that no other connection applied it meanwhile; a failure rolls the whole migration
// back, so the file stays at the previous version and opens normally next time.
// open_and_migrate passes migrations(); tests pass their own list.
CoreStatus run_migrations(Connection& conn);
CoreStatus run_migrations(Connection& conn, std::span<const Migration> list);

// Versions recorded in `schema_migrations`, ascending.
CoreResult<std::vector<int64_t>> applied_versions(Connection& conn);
// The current journal mode as SQLite reports it ("wal" after open_and_migrate).
CoreResult<std::string> journal_mode(Connection& conn);

// ---------------------------------------------------------------------------------------------
// Records

enum class SyncState : int {
  Idle = 0,
  PendingUpload = 1,
  PendingDownload = 2,
  Uploading = 3,
  Downloading = 4,
  Conflict = 5,
  Error = 6,
  Ignored = 7,
};
enum class PinState : int { Pinned = 0, Unpinned = 1, Evicted = 2 };

// "idle", "pending_upload", … exactly as stored.
const char* to_text(SyncState s);
const char* to_text(PinState p);
// Byte-for-byte, whole-text comparison; an unknown sync state reads as Error, an unknown pin
// state as Unpinned (rows written by a newer or damaged program still load).
SyncState sync_state_from_text(std::string_view text);
PinState pin_state_from_text(std::string_view text);
// Strict forms for input typed by a person (nvsync): unset when the text is not one of the list.
std::optional<SyncState> parse_sync_state(std::string_view text);
std::optional<PinState> parse_pin_state(std::string_view text);

struct LocalFile {
  std::string local_path;  // index key, relative to the sync root, '/'-separated
  std::string space_id;
  std::optional<std::string> file_id;  // unset while never uploaded
  std::optional<std::string> folder_id;
  std::optional<std::string> sha256;  // lower-case hexadecimal
  std::optional<std::string> etag;
  int64_t version = 0;
  int64_t size_bytes = 0;
  int64_t mtime = 0;  // Unix seconds
  SyncState sync_state = SyncState::Idle;
  PinState pin_state = PinState::Unpinned;
  std::optional<std::string> last_error;
  int64_t updated_at = 0;  // Unix seconds; set by the caller
  // The identity of the copy `size_bytes` and `mtime` were read from (copy_proof.hpp): its inode
  // number, change time in nanoseconds, device number and birth time in nanoseconds, from the same
  // metadata read. Unset when unknown (the birth time where the file system keeps none).
  std::optional<int64_t> inode;
  std::optional<int64_t> ctime_ns;
  std::optional<int64_t> device;
  std::optional<int64_t> birth_ns;
  bool operator==(const LocalFile&) const = default;
};

struct QueuedOp {
  int64_t id = 0;
  std::string op_type;  // "upload", "download", "mkdir", "move", "delete", "restore"
  std::optional<std::string> local_path;
  std::optional<std::string> remote_path;
  std::optional<std::string> payload;  // compact JSON object
  int64_t retry_count = 0;
  int64_t next_attempt_at = 0;  // Unix seconds
  int64_t created_at = 0;       // Unix seconds
  bool operator==(const QueuedOp&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Queries on local_files

// The 17 columns every row query selects, in this order (note last_error and updated_at come
// before pin_state, unlike the record's field order).
inline constexpr const char* kLocalFileColumns =
    "local_path, space_id, file_id, folder_id, sha256, etag, version, size_bytes, mtime, "
    "sync_state, last_error, updated_at, pin_state, inode, ctime_ns, device, birth_ns";

// Reads the current row of a statement that selected kLocalFileColumns. A NULL where a value is
// required or a value of another storage class fails with Db.
CoreResult<LocalFile> map_local_file_row(const Statement& row);

// The row of one key (compared byte for byte), or unset.
CoreResult<std::optional<LocalFile>> get_local_file(Connection& conn, std::string_view local_path);
// Rows in byte order of local_path; a negative limit means no limit. The first row that fails to
// map fails the whole call.
CoreResult<std::vector<LocalFile>> page_local_files(Connection& conn, int64_t limit, int64_t offset);
// Keyset paging for long walks over the index: up to `limit` rows whose key sorts strictly after
// `after_path` (all rows when unset), in byte order. Each page is one primary-key range scan, so
// walking the whole index costs the same whatever its size, unlike growing offsets.
CoreResult<std::vector<LocalFile>> page_local_files_after(Connection& conn,
                                                          const std::optional<std::string>& after_path, int64_t limit);
// Rows of one space whose sha256 equals `sha256`, in byte order of local_path: the rows a rename
// detection has to look at for a new file, read through the space index instead of the whole
// table. The caller still applies its own candidate rule (state, pin, file id, prefix, gone).
CoreResult<std::vector<LocalFile>> find_local_files_by_digest(Connection& conn, std::string_view space_id,
                                                              std::string_view sha256);
// The rows that hold the server file `file_id`, in byte order of local_path (read through the
// file id index).
CoreResult<std::vector<LocalFile>> local_files_with_file_id(Connection& conn, std::string_view file_id);
// True when a row under `folder_prefix` (a key prefix ending in '/') holds a server file id:
// the folder holds synchronised files, so its absence from the disk is no deletion by the user.
CoreResult<bool> has_synchronised_rows_under(Connection& conn, std::string_view folder_prefix);
// The same, counting only the rows of the space `space_id`: a row speaks for its own space only,
// so another space's files under the same folder say nothing about this space's.
CoreResult<bool> has_synchronised_rows_under(Connection& conn, std::string_view folder_prefix,
                                             std::string_view space_id);
// The rows under `folder_prefix` (a key prefix ending in '/') that belong to any space but
// `space_id`, in byte order of local_path: what another space left in this space's folder.
CoreResult<std::vector<LocalFile>> other_spaces_local_files_under(Connection& conn, std::string_view folder_prefix,
                                                                  std::string_view space_id);
// Every row of one space, in byte order of local_path (read through the space index).
CoreResult<std::vector<LocalFile>> space_local_files(Connection& conn, std::string_view space_id);
// Inserts the row or replaces every column of the existing one (unset texts become NULL;
// updated_at is written as given).
CoreStatus upsert_local_file(Connection& conn, const LocalFile& file);
// The same statement and its seventeen parameters, for a caller that keeps it prepared across
// many rows (the scanner).
inline constexpr const char* kUpsertLocalFileSql =
    "INSERT INTO local_files (local_path, space_id, file_id, folder_id, sha256, etag, "
    "version, size_bytes, mtime, sync_state, pin_state, last_error, updated_at, inode, ctime_ns, device, "
    "birth_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) "
    "ON CONFLICT(local_path) DO UPDATE SET "
    "space_id = excluded.space_id, file_id = excluded.file_id, "
    "folder_id = excluded.folder_id, sha256 = excluded.sha256, etag = excluded.etag, "
    "version = excluded.version, size_bytes = excluded.size_bytes, "
    "mtime = excluded.mtime, sync_state = excluded.sync_state, "
    "pin_state = excluded.pin_state, last_error = excluded.last_error, "
    "updated_at = excluded.updated_at, inode = excluded.inode, ctime_ns = excluded.ctime_ns, "
    "device = excluded.device, birth_ns = excluded.birth_ns";
CoreStatus bind_local_file(Statement& stmt, const LocalFile& file);
// True when a row was deleted.
CoreResult<bool> delete_local_file(Connection& conn, std::string_view local_path);
// Sets pin_state and updated_at = now; true when a row changed.
CoreResult<bool> set_pin_state(Connection& conn, std::string_view local_path, PinState pin);
CoreResult<int64_t> count_files_in_state(Connection& conn, SyncState state);
// The pin command's change: sets pin_state and updated_at = now, and a row leaving eviction also
// becomes pending_download (it has no local copy, and the pull fetches an absent copy only for a
// row that asks for it). The read and the write share one write transaction (a savepoint when
// the caller already holds one), so the answer is the pin state the update actually changed;
// none when there is no row.
CoreResult<std::optional<PinState>> change_pin_state(Connection& conn, std::string_view local_path, PinState pin);

// ---------------------------------------------------------------------------------------------
// Queries on sync_cursors (the pull's position in each space's change feed)

// The stored cursor of a space; 0 when the space has none yet.
CoreResult<int64_t> get_sync_cursor(Connection& conn, std::string_view space_id);
// Stores the cursor of a space (inserted, or replacing the stored one).
CoreStatus set_sync_cursor(Connection& conn, std::string_view space_id, int64_t last_event_id);

// ---------------------------------------------------------------------------------------------
// Queries on sync_queue

// Queues an operation due at once (retry_count 0, next_attempt_at 0, created_at now); the
// table's CHECK list refuses an unknown kind with Db. Returns the new row id.
CoreResult<int64_t> enqueue_op(Connection& conn, std::string_view op_type, const std::optional<std::string>& local_path,
                               const std::optional<std::string>& remote_path,
                               const std::optional<std::string>& payload);
// True when at least one operation of that kind is queued for that path, due or not.
CoreResult<bool> is_op_queued(Connection& conn, std::string_view op_type, std::string_view local_path);
// Every due operation (next_attempt_at <= now) of one kind, smallest id first.
CoreResult<std::vector<QueuedOp>> due_ops_of_kind(Connection& conn, std::string_view op_type, int64_t now);
// The due operation (next_attempt_at <= now) with the smallest id, or unset.
CoreResult<std::optional<QueuedOp>> next_due_op(Connection& conn, int64_t now);
// The due operations whose id is above `after_id`, smallest id first, at most `limit` of them: a
// walk through the due operations that steps over some without changing them.
CoreResult<std::vector<QueuedOp>> due_ops_after(Connection& conn, int64_t now, int64_t after_id, int64_t limit);
CoreResult<int64_t> queue_len(Connection& conn);
// Removing an absent id is no error.
CoreStatus delete_queue_op(Connection& conn, int64_t id);
// Removes every operation queued for `local_path`, whatever its kind; returns how many went.
CoreResult<int64_t> delete_queue_ops_for_path(Connection& conn, std::string_view local_path);
// Counts one more attempt and moves the next attempt to now + min(2^(retry_count+1), 900)
// seconds. Any stored retry_count (negative, huge) gives a delay within [1, 900] and a count that
// saturates instead of overflowing. An absent id fails with Db and changes nothing.
CoreStatus mark_retry(Connection& conn, int64_t id);
// The delay mark_retry applies for a stored retry_count.
int64_t retry_delay_secs(int64_t retry_count);

// ---------------------------------------------------------------------------------------------
// Re-download request

// Sets an evicted row back to unpinned and its sync_state to pending_download (updated_at now),
// so the next pull fetches its copy again. The change is conditional on the row still being
// evicted: a pin or eviction made meanwhile by another connection is not overwritten, and is
// reported (NotEvicted, or UnknownFile when the row is gone). Returns the row as written.
Result<LocalFile, RehydrateError> request_rehydrate(Connection& conn, std::string_view local_path);

}  // namespace norvane::core
