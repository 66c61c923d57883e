// The folder scanner's access to the index: statements prepared once per scan, one read of the
// space's rows, per-scan sets for the questions that have no index behind them, and writes
// grouped in batch transactions with one savepoint per file.
#include <sqlite3.h>

#include <algorithm>

#include "scanner_internal.hpp"

namespace norvane::core::scan_detail {

namespace {

// A batch holds the write lock; other writers (commands, the pull) wait for it up to the busy
// time-out, so it is kept short.
constexpr auto kBatchMaxAge = std::chrono::milliseconds(200);
constexpr uint32_t kBatchMaxUnits = 5000;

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
  if (!external_tx_ && batch_open_ && conn_->in_transaction()) run_once(*rollback_).ok();
}

CoreStatus ScanIndex::prepare() {
  external_tx_ = conn_->in_transaction();
  auto prep = [&](std::optional<Statement>& into, std::string_view sql) -> CoreStatus {
    NV_TRY(Statement s, conn_->prepare(sql));
    into.emplace(std::move(s));
    return Unit{};
  };
  NV_TRY_VOID(prep(get_, std::string("SELECT ") + kLocalFileColumns + " FROM local_files WHERE local_path = ?1"));
  NV_TRY_VOID(prep(upsert_,
                   "INSERT INTO local_files (local_path, space_id, file_id, folder_id, sha256, etag, "
                   "version, size_bytes, mtime, sync_state, pin_state, last_error, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
                   "ON CONFLICT(local_path) DO UPDATE SET "
                   "space_id = excluded.space_id, file_id = excluded.file_id, "
                   "folder_id = excluded.folder_id, sha256 = excluded.sha256, etag = excluded.etag, "
                   "version = excluded.version, size_bytes = excluded.size_bytes, "
                   "mtime = excluded.mtime, sync_state = excluded.sync_state, "
                   "pin_state = excluded.pin_state, last_error = excluded.last_error, "
                   "updated_at = excluded.updated_at"));
  NV_TRY_VOID(prep(delete_, "DELETE FROM local_files WHERE local_path = ?1"));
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

// ---- snapshot ----

CoreStatus ScanIndex::load_snapshot() {
  rows_.clear();
  by_key_.clear();
  // The states are compared here exactly as the record reader does (an unknown sync state reads
  // as error, an unknown pin state as unpinned), so the flags agree with get().
  NV_TRY(Statement s, conn_->prepare("SELECT local_path, size_bytes, mtime, sha256 IS NOT NULL, "
                                     "file_id IS NOT NULL, sync_state = 'idle', pin_state = 'evicted' "
                                     "FROM local_files WHERE space_id = ?1"));
  NV_TRY_VOID(s.bind(1, space_id_));
  for (;;) {
    NV_TRY(bool more, s.step());
    if (!more) break;
    SnapshotRow r;
    NV_TRY(r.key, s.get_text(0));
    NV_TRY(r.size, s.get_int64(1));
    NV_TRY(r.mtime, s.get_int64(2));
    NV_TRY(int64_t has_sha, s.get_int64(3));
    NV_TRY(int64_t has_file_id, s.get_int64(4));
    NV_TRY(int64_t idle, s.get_int64(5));
    NV_TRY(int64_t evicted, s.get_int64(6));
    r.has_sha = has_sha != 0;
    r.has_file_id = has_file_id != 0;
    r.idle = idle != 0;
    r.evicted = evicted != 0;
    rows_.push_back(std::move(r));
  }
  // Byte order of the key, the order in which deletes are queued.
  std::sort(rows_.begin(), rows_.end(), [](const SnapshotRow& a, const SnapshotRow& b) { return a.key < b.key; });
  by_key_.reserve(rows_.size());
  for (uint32_t i = 0; i < rows_.size(); ++i) {
    std::string_view k = rows_[i].key;
    if (k.substr(0, prefix_.size()) == prefix_) by_key_.emplace(k, i);
  }
  return Unit{};
}

SnapshotRow* ScanIndex::snapshot_row(std::string_view key) {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : &rows_[it->second];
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

void ScanIndex::forget_rename_key(std::string_view digest, std::string_view key) {
  auto it = rename_by_digest_.find(std::string(digest));
  if (it == rename_by_digest_.end()) return;
  auto& keys = it->second;
  keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
}

CoreStatus ScanIndex::load_queued(const char* op_type, std::unordered_set<std::string>& into) {
  into.clear();
  NV_TRY(Statement s, conn_->prepare("SELECT local_path FROM sync_queue WHERE op_type = ?1 AND local_path IS NOT NULL"));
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

void ScanIndex::drop_caches() {
  rename_loaded_ = uploads_loaded_ = deletes_loaded_ = false;
  rename_by_digest_.clear();
  queued_uploads_.clear();
  queued_deletes_.clear();
}

// ---- writes ----

CoreStatus ScanIndex::ensure_batch() {
  if (external_tx_ || batch_open_) return Unit{};
  NV_TRY_VOID(run_once(*begin_));
  batch_open_ = true;
  batch_units_ = 0;
  batch_started_ = std::chrono::steady_clock::now();
  return Unit{};
}

CoreStatus ScanIndex::begin_unit() {
  NV_TRY_VOID(ensure_batch());
  NV_TRY_VOID(run_once(*savepoint_));
  ++batch_units_;
  return Unit{};
}

CoreStatus ScanIndex::end_unit() { return run_once(*release_); }

bool ScanIndex::abort_unit() {
  // Both statements fail only when SQLite already ended the transaction (some I/O and disk-full
  // failures do), which then holds nothing of this file either, nor of the batch.
  (void)run_once(*rollback_to_);
  (void)run_once(*release_);
  if (!external_tx_ && batch_open_ && !conn_->in_transaction()) {
    batch_open_ = false;
    drop_caches();
    return true;
  }
  return false;
}

bool ScanIndex::batch_due() const {
  return batch_open_ && (batch_units_ >= kBatchMaxUnits || std::chrono::steady_clock::now() - batch_started_ >= kBatchMaxAge);
}

CoreStatus ScanIndex::commit_batch() {
  if (!batch_open_) return Unit{};
  batch_open_ = false;
  auto r = run_once(*commit_);
  if (r.ok()) return Unit{};
  if (conn_->in_transaction()) (void)run_once(*rollback_);
  drop_caches();
  return r;
}

CoreStatus ScanIndex::upsert(const LocalFile& f) {
  Statement& s = *upsert_;
  rearm(s);
  NV_TRY_VOID(s.bind(1, f.local_path));
  NV_TRY_VOID(s.bind(2, f.space_id));
  NV_TRY_VOID(s.bind(3, f.file_id));
  NV_TRY_VOID(s.bind(4, f.folder_id));
  NV_TRY_VOID(s.bind(5, f.sha256));
  NV_TRY_VOID(s.bind(6, f.etag));
  NV_TRY_VOID(s.bind(7, f.version));
  NV_TRY_VOID(s.bind(8, f.size_bytes));
  NV_TRY_VOID(s.bind(9, f.mtime));
  NV_TRY_VOID(s.bind(10, to_text(f.sync_state)));
  NV_TRY_VOID(s.bind(11, to_text(f.pin_state)));
  NV_TRY_VOID(s.bind(12, f.last_error));
  NV_TRY_VOID(s.bind(13, f.updated_at));
  auto r = s.run();
  rearm(s);
  return r;
}

CoreStatus ScanIndex::remove(std::string_view key) {
  Statement& s = *delete_;
  rearm(s);
  NV_TRY_VOID(s.bind(1, key));
  auto r = s.run();
  rearm(s);
  return r;
}

CoreStatus ScanIndex::enqueue(const char* op_type, std::string_view local_path,
                              const std::optional<std::string>& remote_path, std::string_view payload) {
  Statement& s = *enqueue_;
  rearm(s);
  NV_TRY_VOID(s.bind(1, op_type));
  NV_TRY_VOID(s.bind(2, local_path));
  NV_TRY_VOID(s.bind(3, remote_path));
  NV_TRY_VOID(s.bind(4, payload));
  NV_TRY_VOID(s.bind(5, now_unix_secs()));
  auto r = s.run();
  rearm(s);
  return r;
}

}  // namespace norvane::core::scan_detail
