// The folder scanner's access to the index: statements prepared once per scan, one read of the
// space's rows, per-scan sets for the questions that have no index behind them, and writes
// grouped in batch transactions with one savepoint per file.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>

#include "scanner_internal.hpp"

namespace norvane::core::scan_detail {

namespace {

// A batch holds the write lock; other writers (commands, the pull) wait for it up to the busy
// time-out, so it is kept short.
constexpr auto kBatchMaxAge = std::chrono::milliseconds(250);
constexpr uint32_t kBatchMaxUnits = 10000;
// Page cache of the connection while a scan runs (KiB, SQLite's negative form). A batch of
// inserts into local_files touches four b-trees in walk order; with SQLite's default 2 MB the
// dirty pages spill to the WAL file in the middle of the batch, one write call per page.
constexpr int64_t kScanCacheKiB = 16384;

// Makes a statement ready for new bindings. The code sqlite3_reset returns repeats the last
// step's failure, which has already been reported.
void rearm(Statement& s) { sqlite3_reset(s.raw()); }

CoreStatus run_once(Statement& s) {
  rearm(s);
  auto r = s.run();
  rearm(s);
  return r;
}

// The end of the key range of a prefix that ends with '/': '0' is the byte after '/'.
std::string prefix_end(const std::string& prefix) {
  std::string end = prefix;
  end.back() = static_cast<char>(end.back() + 1);
  return end;
}

}  // namespace

ScanIndex::ScanIndex(Connection& conn, std::string space_id, std::string folder_prefix)
    : conn_(&conn), space_id_(std::move(space_id)), prefix_(std::move(folder_prefix)) {}

ScanIndex::~ScanIndex() {
  // Callers commit what must stay; whatever is still open here is a unit or batch left half way.
  if (!external_tx_ && batch_open_ && conn_->in_transaction()) (void)run_once(*rollback_);
  // The connection belongs to the caller: give it back with its own cache size.
  if (saved_cache_size_) (void)conn_->exec("PRAGMA cache_size = " + std::to_string(*saved_cache_size_));
  if (saved_temp_store_) (void)conn_->exec("PRAGMA temp_store = " + std::to_string(*saved_temp_store_));
  if (checks_skipped_) (void)conn_->exec("PRAGMA ignore_check_constraints = OFF");
}

CoreStatus ScanIndex::prepare() {
  external_tx_ = conn_->in_transaction();
  // The scan writes states and operation kinds taken from the program's own enums and literals,
  // which always satisfy the tables' CHECK lists. SQLite tests such a list by building a small
  // temporary b-tree on every insert, about half of what a file's writes cost here: the checks
  // are left out on this connection while the scan writes (statements prepared from here on
  // carry none) and come back when it ends.
  NV_TRY(int64_t checks, pragma_value("ignore_check_constraints"));
  if (checks == 0) {
    NV_TRY_VOID(conn_->exec("PRAGMA ignore_check_constraints = ON"));
    checks_skipped_ = true;
  }
  auto prep = [&](std::optional<Statement>& into, std::string_view sql) -> CoreStatus {
    NV_TRY(Statement s, conn_->prepare(sql));
    into.emplace(std::move(s));
    return Unit{};
  };
  NV_TRY_VOID(prep(get_, std::string("SELECT ") + kLocalFileColumns + " FROM local_files WHERE local_path = ?1"));
  NV_TRY_VOID(prep(upsert_, kUpsertLocalFileSql));
  NV_TRY_VOID(prep(delete_, "DELETE FROM local_files WHERE local_path = ?1"));
  NV_TRY_VOID(prep(dequeue_, "DELETE FROM sync_queue WHERE op_type = ?1 AND local_path = ?2"));
  NV_TRY_VOID(prep(enqueue_,
                   "INSERT INTO sync_queue (op_type, local_path, remote_path, payload, created_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)"));
  NV_TRY_VOID(prep(begin_, "BEGIN IMMEDIATE"));
  NV_TRY_VOID(prep(commit_, "COMMIT"));
  NV_TRY_VOID(prep(rollback_, "ROLLBACK"));
  NV_TRY_VOID(prep(savepoint_, "SAVEPOINT nv_scan_file"));
  NV_TRY_VOID(prep(release_, "RELEASE nv_scan_file"));
  NV_TRY_VOID(prep(rollback_to_, "ROLLBACK TO nv_scan_file"));
  return Unit{};
}

CoreResult<int64_t> ScanIndex::pragma_value(const char* name) {
  NV_TRY(Statement q, conn_->prepare(std::string("PRAGMA ") + name));
  NV_TRY(bool row, q.step());
  if (!row) return err(CoreError::db(std::string("PRAGMA ") + name + " returned no row"));
  return q.get_int64(0);
}

CoreStatus ScanIndex::tune_connection() {
  // temp_store cannot change inside a transaction; a caller's transaction keeps its settings.
  if (external_tx_) return Unit{};
  NV_TRY(int64_t cache, pragma_value("cache_size"));
  // Positive values count pages, negative ones KiB; only ever grow the cache.
  if (cache >= 0 || -cache < kScanCacheKiB) {
    NV_TRY_VOID(conn_->exec("PRAGMA cache_size = -" + std::to_string(kScanCacheKiB)));
    saved_cache_size_ = cache;
  }
  // Each file's savepoint copies the pages it changes into a sub-journal; kept in memory it costs
  // a copy, on disk it costs a write call per page.
  NV_TRY(int64_t temp_store, pragma_value("temp_store"));
  if (temp_store != 2) {
    NV_TRY_VOID(conn_->exec("PRAGMA temp_store = MEMORY"));
    saved_temp_store_ = temp_store;
  }
  return Unit{};
}

CoreResult<int64_t> ScanIndex::count_under_prefix() {
  NV_TRY(Statement q, conn_->prepare("SELECT COUNT(*) FROM local_files WHERE local_path >= ?1 AND local_path < ?2"));
  NV_TRY_VOID(q.bind(1, prefix_));
  NV_TRY_VOID(q.bind(2, prefix_end(prefix_)));
  NV_TRY(bool row, q.step());
  if (!row) return err(CoreError::db("Query returned no rows"));
  return q.get_int64(0);
}

CoreResult<int64_t> ScanIndex::count(const char* sql) {
  NV_TRY(Statement q, conn_->prepare(sql));
  if (q.parameter_count() > 0) NV_TRY_VOID(q.bind(1, space_id_));
  NV_TRY(bool row, q.step());
  if (!row) return err(CoreError::db("Query returned no rows"));
  return q.get_int64(0);
}

// ---- snapshot ----

CoreStatus ScanIndex::load_snapshot() {
  arena_.clear();
  rows_.clear();
  slots_.clear();
  // The states are compared here exactly as the record reader does (an unknown sync state reads
  // as error, an unknown pin state as unpinned), so the flags agree with get(). Read straight
  // from SQLite's buffers: this runs before every scan.
  //
  // Reaching a row through the space index costs a table look-up per row, about three times a
  // step of a plain table scan; the index only pays when the space holds a small part of the
  // index. Both counts come from indexes alone.
  NV_TRY(int64_t own, count("SELECT COUNT(*) FROM local_files WHERE space_id = ?1"));
  NV_TRY(int64_t total, count("SELECT COUNT(*) FROM local_files"));
  const bool through_index = own * 3 < total;
  NV_TRY(Statement s,
         conn_->prepare(std::string("SELECT local_path, size_bytes, mtime, updated_at, "
                                    "sha256 IS NOT NULL, file_id IS NOT NULL, sync_state, pin_state, inode, ctime_ns, "
                                    "device, birth_ns "
                                    "FROM local_files ") +
                        (through_index ? "" : "NOT INDEXED ") + "WHERE space_id = ?1"));
  NV_TRY_VOID(s.bind(1, space_id_));
  sqlite3_stmt* st = s.raw();
  auto text_is = [st](int col, std::string_view expected) {
    return static_cast<size_t>(sqlite3_column_bytes(st, col)) == expected.size() &&
           std::memcmp(sqlite3_column_text(st, col), expected.data(), expected.size()) == 0;
  };
  for (;;) {
    NV_TRY(bool more, s.step());
    if (!more) break;
    // Wrong storage classes are reported by the strict readers.
    for (int c : {0, 6, 7}) {
      if (sqlite3_column_type(st, c) != SQLITE_TEXT) return err(s.get_text(c).error());
    }
    for (int c = 1; c <= 3; ++c) {
      if (sqlite3_column_type(st, c) != SQLITE_INTEGER) return err(s.get_int64(c).error());
    }
    for (int c = 8; c <= 11; ++c) {
      const int type = sqlite3_column_type(st, c);
      if (type != SQLITE_INTEGER && type != SQLITE_NULL) return err(s.get_opt_int64(c).error());
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const int len = sqlite3_column_bytes(st, 0);
    SnapshotRow r;
    r.key_off = static_cast<uint32_t>(arena_.size());
    r.key_len = static_cast<uint32_t>(len);
    arena_.append(text ? text : "", static_cast<size_t>(len));
    r.size = sqlite3_column_int64(st, 1);
    r.mtime = sqlite3_column_int64(st, 2);
    r.updated_at = sqlite3_column_int64(st, 3);
    r.has_sha = sqlite3_column_int64(st, 4) != 0;
    r.has_file_id = sqlite3_column_int64(st, 5) != 0;
    r.idle = text_is(6, "idle");
    r.waiting = text_is(6, "pending_upload") || text_is(6, "uploading");
    r.evicted = text_is(7, "evicted");
    // NULL: the identity is unknown, and the file is hashed.
    r.has_inode = sqlite3_column_type(st, 8) == SQLITE_INTEGER;
    r.inode = r.has_inode ? sqlite3_column_int64(st, 8) : 0;
    r.has_ctime = sqlite3_column_type(st, 9) == SQLITE_INTEGER;
    r.ctime_ns = r.has_ctime ? sqlite3_column_int64(st, 9) : 0;
    r.has_device = sqlite3_column_type(st, 10) == SQLITE_INTEGER;
    r.device = r.has_device ? sqlite3_column_int64(st, 10) : 0;
    r.has_birth = sqlite3_column_type(st, 11) == SQLITE_INTEGER;
    r.birth_ns = r.has_birth ? sqlite3_column_int64(st, 11) : 0;
    rows_.push_back(r);
  }
  if (arena_.size() > UINT32_MAX) return err(CoreError::db("too many index rows for one scan"));

  // Whether every row under the prefix belongs to the space: then a key the snapshot lacks has no
  // row at all, and a new file needs no look-up.
  NV_TRY(int64_t under_prefix, count_under_prefix());
  size_t indexed = 0;
  for (const SnapshotRow& r : rows_) indexed += key_of(r).substr(0, prefix_.size()) == prefix_;
  prefix_complete_ = static_cast<int64_t>(indexed) == under_prefix;

  size_t capacity = 16;
  while (capacity < rows_.size() * 2) capacity <<= 1;
  slots_.assign(capacity, 0);
  const uint64_t mask = capacity - 1;
  for (uint32_t i = 0; i < rows_.size(); ++i) {
    std::string_view k = key_of(rows_[i]);
    if (k.substr(0, prefix_.size()) != prefix_) continue;
    const uint64_t h = std::hash<std::string_view>{}(k);
    uint64_t pos = h & mask;
    while (slots_[pos] != 0) pos = (pos + 1) & mask;
    slots_[pos] = (h & 0xFFFFFFFF00000000ull) | (static_cast<uint64_t>(i) + 1);
  }
  return Unit{};
}

SnapshotRow* ScanIndex::snapshot_row(std::string_view key) {
  if (slots_.empty()) return nullptr;
  const uint64_t mask = slots_.size() - 1;
  const uint64_t h = std::hash<std::string_view>{}(key);
  for (uint64_t pos = h & mask;; pos = (pos + 1) & mask) {
    const uint64_t slot = slots_[pos];
    if (slot == 0) return nullptr;
    if ((slot & 0xFFFFFFFF00000000ull) != (h & 0xFFFFFFFF00000000ull)) continue;
    SnapshotRow& r = rows_[(slot & 0xFFFFFFFFull) - 1];
    if (key_of(r) == key) return &r;
  }
}

std::unordered_set<std::string> ScanIndex::tracked_hidden_folders() const {
  std::unordered_set<std::string> out;
  for (const SnapshotRow& r : rows_) {
    std::string_view k = key_of(r);
    if (k.substr(0, prefix_.size()) != prefix_) continue;
    const std::string_view rel = k.substr(prefix_.size());
    bool hidden = false;
    for (size_t slash = rel.find('/'), start = 0; slash != std::string_view::npos;
         start = slash + 1, slash = rel.find('/', start)) {
      hidden = hidden || rel[start] == '.';
      if (hidden) out.emplace(rel.substr(0, slash));
    }
  }
  return out;
}

std::vector<std::string> ScanIndex::unseen_synchronised_keys() const {
  std::vector<std::string> out;
  for (const SnapshotRow& r : rows_) {
    if (r.idle && r.has_file_id && !r.evicted && !r.seen) out.emplace_back(key_of(r));
  }
  // Byte order of the key, the order in which deletes are queued.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ScanIndex::freed_keys() const {
  std::vector<std::string> out;
  for (const SnapshotRow& r : rows_) {
    if (r.idle && r.has_file_id && r.evicted && key_of(r).substr(0, prefix_.size()) == prefix_)
      out.emplace_back(key_of(r));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ScanIndex::movable_keys_under(std::string_view folder_prefix) const {
  std::vector<std::string> out;
  for (const SnapshotRow& r : rows_) {
    if (r.has_file_id && !r.evicted && (r.idle || r.waiting) &&
        key_of(r).substr(0, folder_prefix.size()) == folder_prefix)
      out.emplace_back(key_of(r));
  }
  return out;
}

CoreResult<std::optional<LocalFile>> ScanIndex::get(std::string_view key) {
  Statement& s = *get_;
  rearm(s);
  NV_TRY_VOID(s.bind(1, key));
  auto row = s.step();
  if (!row.ok()) {
    rearm(s);
    return err(std::move(row).error());
  }
  if (!row.value()) {
    rearm(s);
    return std::optional<LocalFile>();
  }
  auto f = map_local_file_row(s);
  rearm(s);  // ends the read so a later ROLLBACK or COMMIT finds no statement running
  if (!f.ok()) return err(std::move(f).error());
  return std::optional<LocalFile>(std::move(f).value());
}

// ---- per-scan sets ----

CoreStatus ScanIndex::load_rename_index() {
  rename_by_digest_.clear();
  NV_TRY(Statement s, conn_->prepare("SELECT local_path, sha256 FROM local_files WHERE space_id = ?1 "
                                     "AND sync_state = 'idle' AND pin_state <> 'evicted' "
                                     "AND file_id IS NOT NULL AND sha256 IS NOT NULL "
                                     "AND local_path >= ?2 AND local_path < ?3 ORDER BY local_path"));
  NV_TRY_VOID(s.bind(1, space_id_));
  NV_TRY_VOID(s.bind(2, prefix_));
  NV_TRY_VOID(s.bind(3, prefix_end(prefix_)));
  for (;;) {
    NV_TRY(bool more, s.step());
    if (!more) break;
    NV_TRY(std::string key, s.get_text(0));
    NV_TRY(std::string sha, s.get_text(1));
    rename_by_digest_[std::move(sha)].push_back(std::move(key));
  }
  rename_loaded_ = true;
  return Unit{};
}

CoreResult<std::vector<std::string>> ScanIndex::rename_keys(std::string_view digest) {
  if (!rename_loaded_) NV_TRY_VOID(load_rename_index());
  auto it = rename_by_digest_.find(std::string(digest));
  if (it == rename_by_digest_.end()) return std::vector<std::string>();
  return it->second;
}

std::vector<std::string> ScanIndex::identity_keys(const FileStamp& copy) {
  if (!identities_loaded_) {
    rows_by_inode_.clear();
    for (uint32_t i = 0; i < rows_.size(); ++i) {
      const SnapshotRow& r = rows_[i];
      // An inode number alone is handed on to the next file created: only a row that knows its
      // copy's device and birth too can ever be proven the same file.
      if (!r.has_inode || !r.has_device || !r.has_birth) continue;
      if (key_of(r).substr(0, prefix_.size()) != prefix_) continue;
      rows_by_inode_[r.inode].push_back(i);
    }
    identities_loaded_ = true;
  }
  std::vector<std::string> out;
  if (!copy.inode) return out;
  auto it = rows_by_inode_.find(*copy.inode);
  if (it == rows_by_inode_.end()) return out;
  for (uint32_t i : it->second) {
    if (same_file_identity(rows_[i].recorded(), copy)) out.emplace_back(key_of(rows_[i]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool ScanIndex::gone_unidentified_row_of_size(int64_t size) {
  if (!gone_sizes_loaded_) {
    for (const SnapshotRow& r : rows_) {
      if (r.seen || !r.idle || !r.has_file_id || !r.has_sha || r.evicted) continue;
      if (r.has_inode && r.has_device && r.has_birth) continue;
      if (key_of(r).substr(0, prefix_.size()) == prefix_) gone_sizes_.insert(r.size);
    }
    gone_sizes_loaded_ = true;
  }
  return gone_sizes_.count(size) != 0;
}

void ScanIndex::forget_queued(std::string_view key) {
  const std::string k(key);
  queued_uploads_.erase(k);
  queued_deletes_.erase(k);
  queued_moves_.erase(k);
}

void ScanIndex::forget_rename_key(std::string_view digest, std::string_view key) {
  auto it = rename_by_digest_.find(std::string(digest));
  if (it == rename_by_digest_.end()) return;
  auto& keys = it->second;
  keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
}

CoreStatus ScanIndex::load_queued(const char* op_type, std::unordered_set<std::string>& into) {
  into.clear();
  NV_TRY(Statement s,
         conn_->prepare("SELECT local_path FROM sync_queue WHERE op_type = ?1 AND local_path IS NOT NULL"));
  NV_TRY_VOID(s.bind(1, op_type));
  for (;;) {
    NV_TRY(bool more, s.step());
    if (!more) break;
    // A path stored as something other than text can never equal a key: skip it.
    if (s.column_type(0) != StorageClass::Text) continue;
    auto key = s.get_text(0);
    if (key.ok()) into.insert(std::move(key).value());
  }
  return Unit{};
}

CoreResult<bool> ScanIndex::upload_queued(std::string_view key) {
  if (!uploads_loaded_) {
    NV_TRY_VOID(load_queued("upload", queued_uploads_));
    uploads_loaded_ = true;
  }
  return queued_uploads_.count(std::string(key)) > 0;
}

void ScanIndex::note_upload_queued(std::string_view key) {
  if (uploads_loaded_) queued_uploads_.emplace(key);
}

CoreResult<bool> ScanIndex::delete_queued(std::string_view key) {
  if (!deletes_loaded_) {
    NV_TRY_VOID(load_queued("delete", queued_deletes_));
    deletes_loaded_ = true;
  }
  return queued_deletes_.count(std::string(key)) > 0;
}

void ScanIndex::note_delete_queued(std::string_view key) {
  if (deletes_loaded_) queued_deletes_.emplace(key);
}

void ScanIndex::forget_delete_queued(std::string_view key) { queued_deletes_.erase(std::string(key)); }

CoreResult<bool> ScanIndex::move_queued(std::string_view key) {
  if (!moves_loaded_) {
    NV_TRY_VOID(load_queued("move", queued_moves_));
    moves_loaded_ = true;
  }
  return queued_moves_.count(std::string(key)) > 0;
}

void ScanIndex::note_move_queued(std::string_view key) {
  if (moves_loaded_) queued_moves_.emplace(key);
}

void ScanIndex::drop_caches() {
  rename_loaded_ = uploads_loaded_ = deletes_loaded_ = moves_loaded_ = false;
  rename_by_digest_.clear();
  queued_uploads_.clear();
  queued_deletes_.clear();
  queued_moves_.clear();
}

// ---- writes ----

IndexWrite IndexWrite::upsert(LocalFile row) {
  IndexWrite w;
  w.kind = Kind::Upsert;
  w.row = std::move(row);
  return w;
}

IndexWrite IndexWrite::remove(std::string key) {
  IndexWrite w;
  w.kind = Kind::Remove;
  w.key = std::move(key);
  return w;
}

IndexWrite IndexWrite::dequeue(const char* op_type, std::string local_path) {
  IndexWrite w;
  w.kind = Kind::Dequeue;
  w.op_type = op_type;
  w.key = std::move(local_path);
  return w;
}

IndexWrite IndexWrite::enqueue(const char* op_type, std::string local_path, std::optional<std::string> remote_path,
                               std::string payload) {
  IndexWrite w;
  w.kind = Kind::Enqueue;
  w.op_type = op_type;
  w.key = std::move(local_path);
  w.remote_path = std::move(remote_path);
  w.payload = std::move(payload);
  w.created_at = now_unix_secs();
  return w;
}

CoreStatus ScanIndex::ensure_batch() {
  if (external_tx_ || batch_open_) return Unit{};
  if (!tuned_) {
    // Only once something is written: a larger cache slows the pure reads of an unchanged
    // rescan (every page read then takes fresh memory instead of a recycled buffer).
    NV_TRY_VOID(tune_connection());
    tuned_ = true;
  }
  NV_TRY_VOID(run_once(*begin_));
  batch_open_ = true;
  batch_units_ = 0;
  batch_started_ = std::chrono::steady_clock::now();
  return Unit{};
}

CoreStatus ScanIndex::apply(const IndexWrite& w) {
  switch (w.kind) {
    case IndexWrite::Kind::Upsert: {
      Statement& s = *upsert_;
      rearm(s);
      NV_TRY_VOID(bind_local_file(s, w.row));
      return run_once(s);
    }
    case IndexWrite::Kind::Remove: {
      Statement& s = *delete_;
      rearm(s);
      NV_TRY_VOID(s.bind(1, w.key));
      return run_once(s);
    }
    case IndexWrite::Kind::Enqueue: {
      Statement& s = *enqueue_;
      rearm(s);
      NV_TRY_VOID(s.bind(1, w.op_type));
      NV_TRY_VOID(s.bind(2, w.key));
      NV_TRY_VOID(s.bind(3, w.remote_path));
      NV_TRY_VOID(s.bind(4, w.payload));
      NV_TRY_VOID(s.bind(5, w.created_at));
      return run_once(s);
    }
    case IndexWrite::Kind::Dequeue: {
      Statement& s = *dequeue_;
      rearm(s);
      NV_TRY_VOID(s.bind(1, w.op_type));
      NV_TRY_VOID(s.bind(2, w.key));
      return run_once(s);
    }
  }
  return err(CoreError::db("unknown index write"));
}

CoreStatus ScanIndex::apply_all(std::span<const IndexWrite> writes) {
  for (const IndexWrite& w : writes) NV_TRY_VOID(apply(w));
  return Unit{};
}

CoreStatus ScanIndex::write_unit(std::vector<IndexWrite>& unit, bool& batch_lost) {
  batch_lost = false;
  if (external_tx_) return write_unit_in_savepoint(unit, batch_lost);
  NV_TRY_VOID(ensure_batch());
  auto r = apply_all(unit);
  if (r.ok()) {
    ++batch_units_;
    std::move(unit.begin(), unit.end(), std::back_inserter(batch_log_));
    return Unit{};
  }
  // Some of this file's writes may be in the batch: roll the batch back and write the earlier
  // files again. A savepoint per file would spare that, but costs more than the writes themselves
  // on every file, while a write fails once in a blue moon.
  if (conn_->in_transaction()) (void)run_once(*rollback_);
  batch_open_ = false;
  if (batch_log_.empty()) return r;
  const uint32_t units = batch_units_;
  auto again = ensure_batch();
  if (again.ok()) again = apply_all(batch_log_);
  if (again.ok()) {
    batch_units_ = units;
    return r;
  }
  batch_rolled_back();
  batch_lost = true;
  return r;
}

CoreStatus ScanIndex::write_unit_in_savepoint(std::vector<IndexWrite>& unit, bool& batch_lost) {
  NV_TRY_VOID(run_once(*savepoint_));
  auto r = apply_all(unit);
  if (r.ok()) r = run_once(*release_);
  if (r.ok()) return Unit{};
  // Both statements fail only when SQLite already ended the caller's transaction (some I/O and
  // disk-full failures do), which then holds nothing of this file either, nor of the earlier ones.
  (void)run_once(*rollback_to_);
  (void)run_once(*release_);
  if (!conn_->in_transaction()) {
    drop_caches();
    batch_lost = true;
  }
  return r;
}

void ScanIndex::batch_rolled_back() {
  if (conn_->in_transaction()) (void)run_once(*rollback_);
  batch_open_ = false;
  batch_log_.clear();
  // They would otherwise remember operations that no longer exist.
  drop_caches();
}

bool ScanIndex::batch_due() const {
  return batch_open_ &&
         (batch_units_ >= kBatchMaxUnits || std::chrono::steady_clock::now() - batch_started_ >= kBatchMaxAge);
}

CoreStatus ScanIndex::commit_batch() {
  if (!batch_open_) return Unit{};
  auto r = run_once(*commit_);
  if (r.ok()) {
    batch_open_ = false;
    batch_log_.clear();
    return Unit{};
  }
  batch_rolled_back();
  return r;
}

}  // namespace norvane::core::scan_detail
