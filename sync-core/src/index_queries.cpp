// Records of the index and the queries run on local_files and sync_queue. Each query prepares
// its statements afresh, binds by number and finalises them before returning.
#include <array>
#include <limits>
#include <string>

#include "norvane/core/clock.hpp"
#include "norvane/core/index.hpp"

namespace norvane::core {
namespace {

// Entry i is the text for the SyncState whose underlying integer is i. to_text and
// parse_sync_state convert by position alone, so this order must follow the enum's values.
constexpr std::array<const char*, 8> kSyncStateTexts = {
    "idle", "pending_upload", "pending_download", "uploading", "downloading", "conflict", "error", "ignored"};
// The same positional pairing is used for PinState: entry i is the text of the value i.
constexpr std::array<const char*, 3> kPinStateTexts = {"pinned", "unpinned", "evicted"};

// Every local_files select is built here from kLocalFileColumns, so every caller gets the column
// order that map_local_file_row reads by index. The tail brings its own WHERE, ORDER BY and LIMIT
// with numbered placeholders.
std::string select_local_files(std::string_view tail) {
  return std::string("SELECT ") + kLocalFileColumns + " FROM local_files " + std::string(tail);
}

// Runs a statement that selects kLocalFileColumns and maps every row; the first row that fails
// to map fails the whole call.
CoreResult<std::vector<LocalFile>> collect_rows(Statement& stmt) {
  std::vector<LocalFile> out;
  // A failing step also abandons the rows gathered so far. The loop ends only when step reports
  // that no row is left.
  for (;;) {
    NV_TRY(bool row, stmt.step());
    if (!row) return out;
    NV_TRY(LocalFile f, map_local_file_row(stmt));
    out.push_back(std::move(f));
  }
}

// Reads column 0 of the first row and ignores any later rows. It serves the COUNT(*) and EXISTS
// queries, which produce exactly one row.
CoreResult<int64_t> single_count(Statement& stmt) {
  NV_TRY(bool row, stmt.step());
  if (!row) return err(CoreError::db("Query returned no rows"));
  return stmt.get_int64(0);
}

// Adds without signed overflow by clamping to the int64 limits. Example: a = max - 5 and b = 10
// gives max - 5 > max - 10, so the result is max instead of a wrapped negative.
int64_t saturating_add(int64_t a, int64_t b) {
  // The test is written as a > max - b so that the comparison itself cannot overflow when b is
  // positive. The next line mirrors it for negative b.
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// State texts

const char* to_text(SyncState s) {
  auto i = static_cast<size_t>(s);
  // A value outside the table, such as a cast from an out-of-range integer, reads as "error"
  // instead of indexing past the array.
  return i < kSyncStateTexts.size() ? kSyncStateTexts[i] : "error";
}

const char* to_text(PinState p) {
  auto i = static_cast<size_t>(p);
  // An out-of-range pin value reads as "unpinned".
  return i < kPinStateTexts.size() ? kPinStateTexts[i] : "unpinned";
}

std::optional<SyncState> parse_sync_state(std::string_view text) {
  // Linear scan with an exact, case-sensitive match. The index found becomes the enum value.
  for (size_t i = 0; i < kSyncStateTexts.size(); ++i)
    if (text == kSyncStateTexts[i]) return static_cast<SyncState>(i);
  // Unknown text, including the empty string, yields nullopt so that each caller picks its own
  // fallback.
  return std::nullopt;
}

std::optional<PinState> parse_pin_state(std::string_view text) {
  for (size_t i = 0; i < kPinStateTexts.size(); ++i)
    if (text == kPinStateTexts[i]) return static_cast<PinState>(i);
  return std::nullopt;
}

// This lenient form is used when mapping rows: a stored text missing from the table becomes Error
// instead of failing the read.
SyncState sync_state_from_text(std::string_view text) { return parse_sync_state(text).value_or(SyncState::Error); }

// Unknown pin text falls back to Unpinned.
PinState pin_state_from_text(std::string_view text) { return parse_pin_state(text).value_or(PinState::Unpinned); }

// ---------------------------------------------------------------------------------------------
// local_files

CoreResult<LocalFile> map_local_file_row(const Statement& row) {
  // The state texts are read first so a row with a bad state column fails before the rest.
  NV_TRY(std::string sync_text, row.get_text(9));
  NV_TRY(std::string pin_text, row.get_text(12));
  // Column numbers follow kLocalFileColumns. In that list pin_state is column 12, after
  // updated_at, while bind_local_file binds it as ?11. Reordering either list means changing its
  // numbers separately.
  LocalFile f;
  NV_TRY(f.local_path, row.get_text(0));
  NV_TRY(f.space_id, row.get_text(1));
  NV_TRY(f.file_id, row.get_opt_text(2));
  NV_TRY(f.folder_id, row.get_opt_text(3));
  NV_TRY(f.sha256, row.get_opt_text(4));
  NV_TRY(f.etag, row.get_opt_text(5));
  NV_TRY(f.version, row.get_int64(6));
  NV_TRY(f.size_bytes, row.get_int64(7));
  NV_TRY(f.mtime, row.get_int64(8));
  // This conversion cannot fail, because unrecognised texts were already mapped to the Error and
  // Unpinned fallbacks.
  f.sync_state = sync_state_from_text(sync_text);
  f.pin_state = pin_state_from_text(pin_text);
  NV_TRY(f.last_error, row.get_opt_text(10));
  NV_TRY(f.updated_at, row.get_int64(11));
  // Columns 13 to 16 hold the nullable file-system identity and are read as optionals.
  NV_TRY(f.inode, row.get_opt_int64(13));
  NV_TRY(f.ctime_ns, row.get_opt_int64(14));
  NV_TRY(f.device, row.get_opt_int64(15));
  NV_TRY(f.birth_ns, row.get_opt_int64(16));
  return f;
}

// Lookup by the primary path. An absent row is an empty optional, not an error.
CoreResult<std::optional<LocalFile>> get_local_file(Connection& conn, std::string_view local_path) {
  NV_TRY(Statement stmt, conn.prepare(select_local_files("WHERE local_path = ?1")));
  NV_TRY_VOID(stmt.bind(1, local_path));
  NV_TRY(bool row, stmt.step());
  // A step that finds no row is a normal miss.
  if (!row) return std::optional<LocalFile>();
  NV_TRY(LocalFile f, map_local_file_row(stmt));
  return std::optional<LocalFile>(std::move(f));
}

// Offset paging in path order. Rows inserted or deleted between calls shift the later pages.
CoreResult<std::vector<LocalFile>> page_local_files(Connection& conn, int64_t limit, int64_t offset) {
  NV_TRY(Statement stmt, conn.prepare(select_local_files("ORDER BY local_path ASC LIMIT ?1 OFFSET ?2")));
  NV_TRY_VOID(stmt.bind(1, limit));
  NV_TRY_VOID(stmt.bind(2, offset));
  return collect_rows(stmt);
}

// Keyset paging: pass the last local_path of the previous page to get the next page, or nullopt to
// start. Example: after_path "b/c" returns up to limit rows whose path sorts strictly after "b/c".
CoreResult<std::vector<LocalFile>> page_local_files_after(Connection& conn,
                                                          const std::optional<std::string>& after_path, int64_t limit) {
  // Without a cursor there is no lower bound, so a separate statement without the path placeholder
  // is prepared.
  if (!after_path) {
    NV_TRY(Statement stmt, conn.prepare(select_local_files("ORDER BY local_path ASC LIMIT ?1")));
    NV_TRY_VOID(stmt.bind(1, limit));
    return collect_rows(stmt);
  }
  NV_TRY(Statement stmt, conn.prepare(select_local_files("WHERE local_path > ?1 ORDER BY local_path ASC LIMIT ?2")));
  NV_TRY_VOID(stmt.bind(1, *after_path));
  NV_TRY_VOID(stmt.bind(2, limit));
  return collect_rows(stmt);
}

// Returns the rows of one space whose stored digest equals sha256. Rows with a NULL digest never
// match, since NULL = ?2 is not true.
CoreResult<std::vector<LocalFile>> find_local_files_by_digest(Connection& conn, std::string_view space_id,
                                                              std::string_view sha256) {
  NV_TRY(Statement stmt,
         conn.prepare(select_local_files("WHERE space_id = ?1 AND sha256 = ?2 ORDER BY local_path ASC")));
  NV_TRY_VOID(stmt.bind(1, space_id));
  NV_TRY_VOID(stmt.bind(2, sha256));
  return collect_rows(stmt);
}

// Returns every row carrying this file_id across all spaces, in path order.
// release_file_id_elsewhere filters the result by space and state itself.
CoreResult<std::vector<LocalFile>> local_files_with_file_id(Connection& conn, std::string_view file_id) {
  NV_TRY(Statement stmt, conn.prepare(select_local_files("WHERE file_id = ?1 ORDER BY local_path ASC")));
  NV_TRY_VOID(stmt.bind(1, file_id));
  return collect_rows(stmt);
}

// Answers whether any row under the folder, in any space, already has a file_id.
CoreResult<bool> has_synchronised_rows_under(Connection& conn, std::string_view folder_prefix) {
  // An empty prefix has no last byte to raise, so it is refused before upper.back() is touched.
  if (folder_prefix.empty()) return err(CoreError::db("empty folder prefix"));
  // Keys under the prefix sort in [prefix, prefix with its last byte raised): one range scan of
  // the primary key. The prefix ends with '/', so the bound never overflows a byte.
  std::string upper(folder_prefix);
  // Example: "docs/" becomes "docs0", since '0' follows '/'. "docs/a.txt" lies in ["docs/",
  // "docs0"), while "docs.txt" sorts below the range and "docsx" above it.
  upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  NV_TRY(Statement stmt, conn.prepare("SELECT EXISTS (SELECT 1 FROM local_files WHERE local_path >= ?1 "
                                      "AND local_path < ?2 AND file_id IS NOT NULL)"));
  NV_TRY_VOID(stmt.bind(1, folder_prefix));
  NV_TRY_VOID(stmt.bind(2, upper));
  // EXISTS yields 0 or 1, which is read through single_count.
  NV_TRY(int64_t found, single_count(stmt));
  return found != 0;
}

// Uses the same range scan as the overload above, restricted to rows of one space.
CoreResult<bool> has_synchronised_rows_under(Connection& conn, std::string_view folder_prefix,
                                             std::string_view space_id) {
  if (folder_prefix.empty()) return err(CoreError::db("empty folder prefix"));
  std::string upper(folder_prefix);
  upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  NV_TRY(Statement stmt, conn.prepare("SELECT EXISTS (SELECT 1 FROM local_files WHERE local_path >= ?1 "
                                      "AND local_path < ?2 AND file_id IS NOT NULL AND space_id = ?3)"));
  NV_TRY_VOID(stmt.bind(1, folder_prefix));
  NV_TRY_VOID(stmt.bind(2, upper));
  NV_TRY_VOID(stmt.bind(3, space_id));
  NV_TRY(int64_t found, single_count(stmt));
  return found != 0;
}

// Returns full records under the folder that belong to any space other than space_id, in path
// order, using the same raised-byte upper bound.
CoreResult<std::vector<LocalFile>> other_spaces_local_files_under(Connection& conn, std::string_view folder_prefix,
                                                                  std::string_view space_id) {
  if (folder_prefix.empty()) return err(CoreError::db("empty folder prefix"));
  std::string upper(folder_prefix);
  upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  NV_TRY(Statement stmt, conn.prepare(select_local_files("WHERE local_path >= ?1 AND local_path < ?2 "
                                                         "AND space_id <> ?3 ORDER BY local_path ASC")));
  NV_TRY_VOID(stmt.bind(1, folder_prefix));
  NV_TRY_VOID(stmt.bind(2, upper));
  NV_TRY_VOID(stmt.bind(3, space_id));
  return collect_rows(stmt);
}

// Returns every row of one space in path order, with no limit.
CoreResult<std::vector<LocalFile>> space_local_files(Connection& conn, std::string_view space_id) {
  NV_TRY(Statement stmt, conn.prepare(select_local_files("WHERE space_id = ?1 ORDER BY local_path ASC")));
  NV_TRY_VOID(stmt.bind(1, space_id));
  return collect_rows(stmt);
}

// Fills placeholders 1 to 17 of kUpsertLocalFileSql. This numbering must match that statement, not
// the select column order. The state enums are stored through to_text.
CoreStatus bind_local_file(Statement& stmt, const LocalFile& f) {
  NV_TRY_VOID(stmt.bind(1, f.local_path));
  NV_TRY_VOID(stmt.bind(2, f.space_id));
  NV_TRY_VOID(stmt.bind(3, f.file_id));
  NV_TRY_VOID(stmt.bind(4, f.folder_id));
  NV_TRY_VOID(stmt.bind(5, f.sha256));
  NV_TRY_VOID(stmt.bind(6, f.etag));
  NV_TRY_VOID(stmt.bind(7, f.version));
  NV_TRY_VOID(stmt.bind(8, f.size_bytes));
  NV_TRY_VOID(stmt.bind(9, f.mtime));
  NV_TRY_VOID(stmt.bind(10, to_text(f.sync_state)));
  NV_TRY_VOID(stmt.bind(11, to_text(f.pin_state)));
  NV_TRY_VOID(stmt.bind(12, f.last_error));
  NV_TRY_VOID(stmt.bind(13, f.updated_at));
  // Binds the value when present and NULL otherwise. The lambda returns the bind status so that
  // NV_TRY_VOID can pass a failure on.
  auto bind_opt = [&stmt](int index, const std::optional<int64_t>& v) {
    return v ? stmt.bind(index, *v) : stmt.bind_null(index);
  };
  NV_TRY_VOID(bind_opt(14, f.inode));
  NV_TRY_VOID(bind_opt(15, f.ctime_ns));
  NV_TRY_VOID(bind_opt(16, f.device));
  NV_TRY_VOID(bind_opt(17, f.birth_ns));
  // Unit is the success value of CoreStatus.
  return Unit{};
}

// Opens no transaction of its own, so a caller's WriteTransaction, as in
// settle_download_placements, covers the write.
CoreStatus upsert_local_file(Connection& conn, const LocalFile& f) {
  NV_TRY(Statement stmt, conn.prepare(kUpsertLocalFileSql));
  NV_TRY_VOID(bind_local_file(stmt, f));
  return stmt.run();
}

// Returns true only when a row was removed. changes() reports the most recent statement on this
// connection, so it is read before anything else runs on conn.
CoreResult<bool> delete_local_file(Connection& conn, std::string_view local_path) {
  NV_TRY(Statement stmt, conn.prepare("DELETE FROM local_files WHERE local_path = ?1"));
  NV_TRY_VOID(stmt.bind(1, local_path));
  NV_TRY_VOID(stmt.run());
  return conn.changes() > 0;
}

// Changes only pin_state and updated_at and leaves sync_state alone, unlike change_pin_state.
// Returns false when no row has that path.
CoreResult<bool> set_pin_state(Connection& conn, std::string_view local_path, PinState pin) {
  NV_TRY(Statement stmt, conn.prepare("UPDATE local_files SET pin_state = ?2, updated_at = ?3 WHERE local_path = ?1"));
  NV_TRY_VOID(stmt.bind(1, local_path));
  NV_TRY_VOID(stmt.bind(2, to_text(pin)));
  NV_TRY_VOID(stmt.bind(3, now_unix_secs()));
  NV_TRY_VOID(stmt.run());
  return conn.changes() > 0;
}

// Matches the stored text exactly. A row whose sync_state text is unrecognised is counted under no
// state, even though it reads back as Error.
CoreResult<int64_t> count_files_in_state(Connection& conn, SyncState state) {
  NV_TRY(Statement stmt, conn.prepare("SELECT COUNT(*) FROM local_files WHERE sync_state = ?1"));
  NV_TRY_VOID(stmt.bind(1, to_text(state)));
  return single_count(stmt);
}

// Returns the pin state the row had before the change, or nullopt when no row has local_path.
CoreResult<std::optional<PinState>> change_pin_state(Connection& conn, std::string_view local_path, PinState pin) {
  // The write lock is taken before the read, so no other writer can change the row between the
  // two statements.
  NV_TRY(WriteTransaction tx, WriteTransaction::begin(conn, "change_pin_state"));
  NV_TRY(std::optional<LocalFile> row, get_local_file(conn, local_path));
  // When no row exists, it returns before any write is made.
  if (!row) return std::optional<PinState>{};
  // Inside the UPDATE, pin_state in the CASE is the row's old value. Any row that was evicted
  // therefore gets pending_download, whatever the new pin, and every other row keeps its
  // sync_state.
  NV_TRY(Statement stmt, conn.prepare("UPDATE local_files SET pin_state = ?2, updated_at = ?3, "
                                      "sync_state = CASE WHEN pin_state = 'evicted' "
                                      "THEN 'pending_download' ELSE sync_state END "
                                      "WHERE local_path = ?1"));
  NV_TRY_VOID(stmt.bind(1, local_path));
  NV_TRY_VOID(stmt.bind(2, to_text(pin)));
  NV_TRY_VOID(stmt.bind(3, now_unix_secs()));
  NV_TRY_VOID(stmt.run());
  NV_TRY_VOID(tx.commit());
  // row was read before the update, so this is the previous pin state.
  return std::optional<PinState>(row->pin_state);
}

// ---------------------------------------------------------------------------------------------
// sync_cursors

CoreResult<int64_t> get_sync_cursor(Connection& conn, std::string_view space_id) {
  NV_TRY(Statement stmt, conn.prepare("SELECT last_event_id FROM sync_cursors WHERE space_id = ?1"));
  NV_TRY_VOID(stmt.bind(1, space_id));
  NV_TRY(bool row, stmt.step());
  // A space with no cursor row is reported as 0, the same as a cursor at event 0.
  if (!row) return int64_t{0};
  return stmt.get_int64(0);
}

CoreStatus set_sync_cursor(Connection& conn, std::string_view space_id, int64_t last_event_id) {
  // Upsert keyed on space_id: the first call inserts and later calls overwrite last_event_id. The
  // value is stored as given, even when it is lower than the stored one.
  NV_TRY(Statement stmt, conn.prepare("INSERT INTO sync_cursors(space_id, last_event_id) VALUES (?1, ?2) "
                                      "ON CONFLICT(space_id) DO UPDATE SET last_event_id = excluded.last_event_id"));
  NV_TRY_VOID(stmt.bind(1, space_id));
  NV_TRY_VOID(stmt.bind(2, last_event_id));
  return stmt.run();
}

// ---------------------------------------------------------------------------------------------
// sync_queue

CoreResult<int64_t> enqueue_op(Connection& conn, std::string_view op_type, const std::optional<std::string>& local_path,
                               const std::optional<std::string>& remote_path,
                               const std::optional<std::string>& payload) {
  // Columns not listed here, such as retry_count and next_attempt_at, take the table's defaults.
  // created_at is stamped with the wall clock in seconds.
  NV_TRY(Statement stmt, conn.prepare("INSERT INTO sync_queue (op_type, local_path, remote_path, payload, created_at) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5)"));
  NV_TRY_VOID(stmt.bind(1, op_type));
  NV_TRY_VOID(stmt.bind(2, local_path));
  NV_TRY_VOID(stmt.bind(3, remote_path));
  NV_TRY_VOID(stmt.bind(4, payload));
  NV_TRY_VOID(stmt.bind(5, now_unix_secs()));
  NV_TRY_VOID(stmt.run());
  // The rowid of the insert just run. Another insert on conn before this read would replace it.
  return conn.last_insert_rowid();
}

// Exact match on both columns. A queued operation whose local_path is NULL never matches.
CoreResult<bool> is_op_queued(Connection& conn, std::string_view op_type, std::string_view local_path) {
  NV_TRY(Statement stmt, conn.prepare("SELECT COUNT(*) FROM sync_queue WHERE op_type = ?1 AND local_path = ?2"));
  NV_TRY_VOID(stmt.bind(1, op_type));
  NV_TRY_VOID(stmt.bind(2, local_path));
  NV_TRY(int64_t n, single_count(stmt));
  return n > 0;
}

namespace {
// Shared column list that map_queued_op reads by indexes 0 to 7.
constexpr const char* kQueuedOpColumns =
    "id, op_type, local_path, remote_path, payload, retry_count, next_attempt_at, created_at";

CoreResult<QueuedOp> map_queued_op(const Statement& stmt) {
  QueuedOp op;
  NV_TRY(op.id, stmt.get_int64(0));
  NV_TRY(op.op_type, stmt.get_text(1));
  NV_TRY(op.local_path, stmt.get_opt_text(2));
  NV_TRY(op.remote_path, stmt.get_opt_text(3));
  NV_TRY(op.payload, stmt.get_opt_text(4));
  NV_TRY(op.retry_count, stmt.get_int64(5));
  NV_TRY(op.next_attempt_at, stmt.get_int64(6));
  NV_TRY(op.created_at, stmt.get_int64(7));
  return op;
}
}  // namespace

// Returns the lowest id among operations already due; a lower id that is not yet due is skipped.
// Example: id 4 due at 100 and id 5 due at 50, with now = 60, returns id 5.
CoreResult<std::optional<QueuedOp>> next_due_op(Connection& conn, int64_t now) {
  NV_TRY(Statement stmt, conn.prepare(std::string("SELECT ") + kQueuedOpColumns +
                                      " FROM sync_queue WHERE next_attempt_at <= ?1 ORDER BY id ASC LIMIT 1"));
  NV_TRY_VOID(stmt.bind(1, now));
  NV_TRY(bool row, stmt.step());
  if (!row) return std::optional<QueuedOp>();
  NV_TRY(QueuedOp op, map_queued_op(stmt));
  return std::optional<QueuedOp>(std::move(op));
}

namespace {

// Every operation the statement's rows hold, in their order.
CoreResult<std::vector<QueuedOp>> collect_queued_ops(Statement& stmt) {
  std::vector<QueuedOp> out;
  for (;;) {
    NV_TRY(bool row, stmt.step());
    if (!row) return out;
    NV_TRY(QueuedOp op, map_queued_op(stmt));
    out.push_back(std::move(op));
  }
}

}  // namespace

// Keyset page over due operations: pass the last id of the previous page as after_id. At most
// limit rows come back, in id order.
CoreResult<std::vector<QueuedOp>> due_ops_after(Connection& conn, int64_t now, int64_t after_id, int64_t limit) {
  NV_TRY(Statement stmt,
         conn.prepare(std::string("SELECT ") + kQueuedOpColumns +
                      " FROM sync_queue WHERE next_attempt_at <= ?1 AND id > ?2 ORDER BY id ASC LIMIT ?3"));
  NV_TRY_VOID(stmt.bind(1, now));
  NV_TRY_VOID(stmt.bind(2, after_id));
  NV_TRY_VOID(stmt.bind(3, limit));
  return collect_queued_ops(stmt);
}

// Returns all due operations of one op_type, lowest id first, with no limit.
CoreResult<std::vector<QueuedOp>> due_ops_of_kind(Connection& conn, std::string_view op_type, int64_t now) {
  NV_TRY(Statement stmt, conn.prepare(std::string("SELECT ") + kQueuedOpColumns +
                                      " FROM sync_queue WHERE next_attempt_at <= ?1 AND op_type = ?2 ORDER BY id ASC"));
  NV_TRY_VOID(stmt.bind(1, now));
  NV_TRY_VOID(stmt.bind(2, op_type));
  return collect_queued_ops(stmt);
}

// Counts every queued operation, due or not.
CoreResult<int64_t> queue_len(Connection& conn) {
  NV_TRY(Statement stmt, conn.prepare("SELECT COUNT(*) FROM sync_queue"));
  return single_count(stmt);
}

// Deleting an id that has no row is not an error, since no change count is checked.
CoreStatus delete_queue_op(Connection& conn, int64_t id) {
  NV_TRY(Statement stmt, conn.prepare("DELETE FROM sync_queue WHERE id = ?1"));
  NV_TRY_VOID(stmt.bind(1, id));
  return stmt.run();
}

// Returns how many operations for the path were removed, 0 when none were.
CoreResult<int64_t> delete_queue_ops_for_path(Connection& conn, std::string_view local_path) {
  NV_TRY(Statement stmt, conn.prepare("DELETE FROM sync_queue WHERE local_path = ?1"));
  NV_TRY_VOID(stmt.bind(1, local_path));
  NV_TRY_VOID(stmt.run());
  return static_cast<int64_t>(conn.changes());
}

// Example: retry_count 0 gives 2 s and 3 gives 16 s. 9 gives 1024, which is capped to 900. A count
// of -4 gives 1 s.
int64_t retry_delay_secs(int64_t retry_count) {
  // 2^(retry_count + 1) seconds, at most 900. The exponent is clamped to [0, 20] before any
  // arithmetic, so a negative or huge stored count cannot overflow or shift out of range.
  int64_t n = retry_count >= 19 ? 20 : (retry_count < 0 ? 0 : retry_count + 1);
  // n is at most 20, so the shift stays far below bit 63.
  int64_t delay = int64_t{1} << n;
  return delay < 900 ? delay : 900;
}

// The delay comes from the count before the increment. The first failure (count 0) sets
// next_attempt_at to now + 2 and leaves the count at 1.
CoreStatus mark_retry(Connection& conn, int64_t id) {
  int64_t retry_count;
  {
    // The select sits in its own scope, so its statement is gone before the update is prepared.
    NV_TRY(Statement sel, conn.prepare("SELECT retry_count FROM sync_queue WHERE id = ?1"));
    NV_TRY_VOID(sel.bind(1, id));
    NV_TRY(bool row, sel.step());
    // An id with no row is an error here, unlike in delete_queue_op.
    if (!row) return err(CoreError::db("Query returned no rows"));
    NV_TRY(retry_count, sel.get_int64(0));
  }
  // saturating_add keeps a clock near the int64 limit from wrapping next_attempt_at into the past.
  int64_t next = saturating_add(now_unix_secs(), retry_delay_secs(retry_count));
  // SQLite turns an integer sum that overflows into a REAL, which the strict readers then refuse:
  // stop counting at the largest integer instead.
  NV_TRY(Statement upd, conn.prepare("UPDATE sync_queue SET retry_count = CASE WHEN retry_count < 9223372036854775807 "
                                     "THEN retry_count + 1 ELSE retry_count END, next_attempt_at = ?2 WHERE id = ?1"));
  NV_TRY_VOID(upd.bind(1, id));
  NV_TRY_VOID(upd.bind(2, next));
  return upd.run();
}

// ---------------------------------------------------------------------------------------------
// Re-download request

Result<LocalFile, RehydrateError> request_rehydrate(Connection& conn, std::string_view local_path) {
  // These three build the error values. Only UnknownFile carries the path, and only Engine carries
  // the underlying CoreError.
  auto unknown = [&] { return RehydrateError{RehydrateErrorKind::UnknownFile, std::string(local_path), std::nullopt}; };
  auto not_evicted = [] { return RehydrateError{RehydrateErrorKind::NotEvicted, {}, std::nullopt}; };
  auto engine = [](CoreError e) { return RehydrateError{RehydrateErrorKind::Engine, {}, std::move(e)}; };

  // Another connection may pin, unpin or evict the row between our read and our write; the
  // write only applies to a row that is still evicted, and a miss reads the row again to tell
  // which of those happened. A row evicted again in that gap is simply tried once more.
  constexpr int kAttempts = 3;
  // Each pass reads the row again, so a write lost to another connection is judged against that
  // row's fresh state.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto read = get_local_file(conn, local_path);
    // A failed read is wrapped as an Engine error, not UnknownFile.
    if (!read.ok()) return err(engine(std::move(read).error()));
    if (!read.value()) return err(unknown());
    LocalFile row = std::move(*read.value());
    // Any pin other than evicted ends the request with NotEvicted. This includes a row that
    // another writer unpinned or pinned during an earlier attempt.
    if (row.pin_state != PinState::Evicted) return err(not_evicted());

    int64_t now = now_unix_secs();
    // The pull fetches an absent copy only for rows that ask for it, so the row is marked
    // pending_download along with the pin change.
    auto stmt = conn.prepare(
        "UPDATE local_files SET pin_state = 'unpinned', sync_state = 'pending_download', "
        "updated_at = ?2 WHERE local_path = ?1 AND pin_state = 'evicted'");
    if (!stmt.ok()) return err(engine(std::move(stmt).error()));
    if (auto r = stmt->bind(1, local_path); !r.ok()) return err(engine(std::move(r).error()));
    if (auto r = stmt->bind(2, now); !r.ok()) return err(engine(std::move(r).error()));
    if (auto r = stmt->run(); !r.ok()) return err(engine(std::move(r).error()));
    // changes() is 0 when the pin_state guard failed, meaning the row left the evicted state after
    // the read; the loop then reads it again.
    if (conn.changes() > 0) {
      // The row read above is patched in memory to match the update instead of being read again.
      row.pin_state = PinState::Unpinned;
      row.sync_state = SyncState::PendingDownload;
      row.updated_at = now;
      return row;
    }
  }
  // Reached only after all three guarded updates missed.
  return err(engine(CoreError::db("the row kept changing while the download was requested")));
}

}  // namespace norvane::core
