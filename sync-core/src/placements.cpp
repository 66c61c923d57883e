// Placements under way (placements.hpp): the records, and the settling of downloads a kill cut
// short between the rename and the row's write.
#include "norvane/core/placements.hpp"

#include "norvane/core/clock.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/paths.hpp"

namespace norvane::core {
namespace {

// Shared column list that map_placement reads by indexes 0 to 8.
constexpr const char* kPlacementColumns =
    "local_path, kind, space_id, file_id, folder_id, version, sha256, etag, size_bytes";

// Every kind other than Upload is stored as "download".
const char* kind_text(PlacementKind k) { return k == PlacementKind::Upload ? "upload" : "download"; }

CoreResult<Placement> map_placement(const Statement& s) {
  Placement p;
  NV_TRY(p.local_path, s.get_text(0));
  NV_TRY(std::string kind, s.get_text(1));
  // Any stored text other than "upload" reads back as Download.
  p.kind = kind == "upload" ? PlacementKind::Upload : PlacementKind::Download;
  NV_TRY(p.space_id, s.get_text(2));
  // file_id and sha256 are read as required text here, unlike the optional fields of LocalFile.
  NV_TRY(p.file_id, s.get_text(3));
  NV_TRY(p.folder_id, s.get_opt_text(4));
  NV_TRY(p.version, s.get_int64(5));
  NV_TRY(p.sha256, s.get_text(6));
  NV_TRY(p.etag, s.get_opt_text(7));
  NV_TRY(p.size_bytes, s.get_int64(8));
  return p;
}

// Rows in these two states hold local content waiting to be sent, which settling a download must
// not overwrite.
bool waits_for_upload(const LocalFile& row) {
  return row.sync_state == SyncState::PendingUpload || row.sync_state == SyncState::Uploading;
}

// Whether a regular file is at `key`, read through the confined join; anything that cannot be
// read proves nothing.
bool regular_file_at(const std::filesystem::path& sync_root, std::string_view key) {
  // A refused key, a failed join or a failed lstat counts as no file.
  auto path = confined_join(sync_root, key);
  if (!path.ok()) return false;
  auto meta = fs::lstat_meta(path.value());
  return meta.ok() && meta.value() && meta.value()->type == fs::FileType::Regular;
}

}  // namespace

CoreStatus record_placement(Connection& conn, const Placement& p) {
  // unflushed lives until the function returns, so the insert runs while it is held.
  NV_TRY(DeferredFlush unflushed, DeferredFlush::begin(conn));
  NV_TRY(Statement s, conn.prepare("INSERT OR REPLACE INTO placements (local_path, kind, space_id, file_id, "
                                   "folder_id, version, sha256, etag, size_bytes, recorded_at) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
  NV_TRY_VOID(s.bind(1, p.local_path));
  NV_TRY_VOID(s.bind(2, kind_text(p.kind)));
  NV_TRY_VOID(s.bind(3, p.space_id));
  NV_TRY_VOID(s.bind(4, p.file_id));
  NV_TRY_VOID(s.bind(5, p.folder_id));
  NV_TRY_VOID(s.bind(6, p.version));
  NV_TRY_VOID(s.bind(7, p.sha256));
  NV_TRY_VOID(s.bind(8, p.etag));
  NV_TRY_VOID(s.bind(9, p.size_bytes));
  NV_TRY_VOID(s.bind(10, now_unix_secs()));
  return s.run();
}

CoreResult<std::optional<Placement>> get_placement(Connection& conn, std::string_view local_path) {
  NV_TRY(Statement s,
         conn.prepare(std::string("SELECT ") + kPlacementColumns + " FROM placements WHERE local_path = ?1"));
  NV_TRY_VOID(s.bind(1, local_path));
  NV_TRY(bool row, s.step());
  if (!row) return std::optional<Placement>{};
  NV_TRY(Placement p, map_placement(s));
  return std::optional<Placement>(std::move(p));
}

CoreStatus delete_placement(Connection& conn, std::string_view local_path) {
  NV_TRY(Statement s, conn.prepare("DELETE FROM placements WHERE local_path = ?1"));
  NV_TRY_VOID(s.bind(1, local_path));
  return s.run();
}

CoreResult<std::vector<Placement>> space_placements(Connection& conn, std::string_view space_id, PlacementKind kind) {
  NV_TRY(Statement s, conn.prepare(std::string("SELECT ") + kPlacementColumns +
                                   " FROM placements WHERE space_id = ?1 AND kind = ?2 ORDER BY local_path"));
  NV_TRY_VOID(s.bind(1, space_id));
  NV_TRY_VOID(s.bind(2, kind_text(kind)));
  std::vector<Placement> out;
  for (;;) {
    NV_TRY(bool row, s.step());
    if (!row) return out;
    NV_TRY(Placement p, map_placement(s));
    out.push_back(std::move(p));
  }
}

// Starts from the existing row, so pin_state and the fields a placement lacks survive. It takes
// identity and content from the placement and marks the row Idle with no error.
LocalFile placed_row(const Placement& p, const std::optional<LocalFile>& existing, int64_t mtime_secs) {
  LocalFile row;
  if (existing) row = *existing;
  row.local_path = p.local_path;
  row.space_id = p.space_id;
  row.file_id = p.file_id;
  // A placement without folder_id keeps the existing row's folder.
  if (p.folder_id) row.folder_id = p.folder_id;
  row.sha256 = p.sha256;
  row.etag = p.etag;
  row.version = p.version;
  row.size_bytes = p.size_bytes;
  row.mtime = mtime_secs;
  // The four file-system identity fields are cleared, so none of the earlier row's values carry
  // over to the placed copy.
  row.inode.reset();
  row.ctime_ns.reset();
  row.device.reset();
  row.birth_ns.reset();
  row.sync_state = SyncState::Idle;
  // The placed copy is present on disk, so evicted becomes unpinned, while pinned stays pinned.
  if (row.pin_state == PinState::Evicted) row.pin_state = PinState::Unpinned;
  row.last_error.reset();
  row.updated_at = now_unix_secs();
  return row;
}

// Drops the remote identity and digest and queues the row for upload. Path, space, size, mtime and
// file-system identity are kept.
LocalFile new_file_row(LocalFile row) {
  row.file_id.reset();
  row.folder_id.reset();
  row.etag.reset();
  row.version = 0;
  row.sha256.reset();
  row.sync_state = SyncState::PendingUpload;
  if (row.pin_state == PinState::Evicted) row.pin_state = PinState::Unpinned;
  row.last_error.reset();
  row.updated_at = now_unix_secs();
  return row;
}

// Other rows in the same space that are in Conflict and still claim file_id give it up. A copy
// still on disk as a regular file becomes a new file to upload. A row without one keeps its state
// and digest but loses file_id, folder, etag and version.
CoreStatus release_file_id_elsewhere(Connection& conn, const std::filesystem::path& sync_root,
                                     std::string_view space_id, std::string_view file_id, std::string_view key) {
  NV_TRY(std::vector<LocalFile> holders, local_files_with_file_id(conn, file_id));
  for (LocalFile& r : holders) {
    if (r.local_path == key || r.space_id != space_id || r.sync_state != SyncState::Conflict) continue;
    if (regular_file_at(sync_root, r.local_path)) {
      NV_TRY_VOID(upsert_local_file(conn, new_file_row(r)));
      continue;
    }
    r.file_id.reset();
    r.folder_id.reset();
    r.etag.reset();
    r.version = 0;
    r.updated_at = now_unix_secs();
    NV_TRY_VOID(upsert_local_file(conn, r));
  }
  return Unit{};
}

// For each recorded download in the space, checks whether the copy at its key matches by size and
// digest. One transaction writes the index row on a match and deletes the placement whenever the
// outcome is known. Returns how many index rows were written.
CoreResult<size_t> settle_download_placements(Connection& conn, const std::filesystem::path& sync_root,
                                              std::string_view space_id, const FileHasher& hasher) {
  NV_TRY(std::vector<Placement> placements, space_placements(conn, space_id, PlacementKind::Download));
  size_t written = 0;
  for (const Placement& p : placements) {
    // Whether the copy at the key is exactly the recorded version; unset while it cannot be read.
    std::optional<bool> placed = false;
    int64_t mtime = 0;
    // A join that fails as not found leaves placed false, so the placement is dropped. Any other
    // join failure, such as a refused link, makes the outcome unknown.
    auto path = confined_join(sync_root, p.local_path);
    if (path.ok()) {
      auto meta = fs::lstat_meta(path.value());
      if (!meta.ok()) {
        placed.reset();
      } else if (meta.value() && meta.value()->type == fs::FileType::Regular &&
                 static_cast<int64_t>(meta.value()->size) == p.size_bytes) {
        mtime = meta.value()->mtime_secs;
        // Only a regular file of the recorded size reaches the hasher.
        auto digest = hasher(path.value());
        // A hashing error leaves the outcome unknown. A copy that changed while it was hashed
        // counts as not placed.
        if (!digest.ok())
          placed.reset();
        else
          placed = !digest.value().changed_while_read && digest.value().sha256 == p.sha256;
      }
    } else if (!fs::is_not_found_errno(path.error().os_errno)) {
      placed.reset();
    }
    // With an unknown outcome the placement is kept for a later call.
    if (!placed) continue;

    // Each placement is settled in its own transaction.
    NV_TRY(WriteTransaction tx, WriteTransaction::begin(conn, "settle_placement"));
    if (*placed) {
      NV_TRY(std::optional<LocalFile> row, get_local_file(conn, p.local_path));
      // Writes only when no row exists, or when the row is in the same space with no upload
      // waiting. Otherwise the placement is dropped and the row is left untouched.
      if (!row || (row->space_id == p.space_id && !waits_for_upload(*row))) {
        NV_TRY_VOID(upsert_local_file(conn, placed_row(p, row, mtime)));
        NV_TRY_VOID(release_file_id_elsewhere(conn, sync_root, p.space_id, p.file_id, p.local_path));
        ++written;
      }
    }
    // Reached for both true and false outcomes, so a download that did not land is forgotten as
    // well.
    NV_TRY_VOID(delete_placement(conn, p.local_path));
    NV_TRY_VOID(tx.commit());
  }
  return written;
}

}  // namespace norvane::core
