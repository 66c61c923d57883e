#include "norvane/commands/eviction.hpp"

#include <unistd.h>

#include <cerrno>

#include "norvane/commands/local_files.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/shell/logging.hpp"

namespace norvane::commands {

using core::CoreError;
using core::LocalFile;
using core::PinState;
using core::SyncState;
namespace fs = core::fs;

std::string_view to_text(EvictRefusal r) {
  switch (r) {
    case EvictRefusal::Pinned: return "Pinned";
    case EvictRefusal::LocalChangesPending: return "LocalChangesPending";
    case EvictRefusal::NeverUploaded: return "NeverUploaded";
    case EvictRefusal::AlreadyEvicted: return "AlreadyEvicted";
  }
  return "";
}

std::optional<EvictRefusal> evict_refusal(const LocalFile& row) {
  if (row.pin_state == PinState::Pinned) return EvictRefusal::Pinned;
  if (row.pin_state == PinState::Evicted) return EvictRefusal::AlreadyEvicted;
  if (row.sync_state == SyncState::PendingUpload || row.sync_state == SyncState::Uploading ||
      row.sync_state == SyncState::Conflict)
    return EvictRefusal::LocalChangesPending;
  if (!row.file_id) return EvictRefusal::NeverUploaded;
  return std::nullopt;
}

std::string EvictError::text() const {
  switch (kind) {
    case EvictErrorKind::Refused: return "Libération refusée : " + std::string(to_text(refusal));
    case EvictErrorKind::UnknownFile: return "fichier inconnu de l'index : " + local_path;
    case EvictErrorKind::ContentMismatch:
      return "le contenu sur disque ne correspond pas à la version synchronisée (modification non détectée ?)";
    case EvictErrorKind::Engine: return "erreur moteur : " + (engine ? engine->text() : std::string());
  }
  return {};
}

json::Value to_json(const EvictResult& r) {
  json::Value o = json::Value::object();
  o["local_path"] = r.local_path;
  o["freed_bytes"] = r.freed_bytes;
  return o;
}

namespace {

bool same_file(const fs::FileMeta& meta, const core::FileDigest& digest) {
  return meta.dev == digest.dev && meta.ino == digest.ino;
}

// Proves that the copy at `path` holds the synchronised bytes: a regular file (a link is never
// followed), hashed through `hasher` without moving while read, with the row's digest, and still
// the very file at the path before and after the read (an editor that saved by writing a new file
// and renaming it over this one, or a link swapped in, has another inode). Answers the bytes read,
// or none when the copy is gone.
Result<std::optional<uint64_t>, EvictError> prove_copy(const std::filesystem::path& path, const LocalFile& row,
                                                       const core::FileHasher& hasher) {
  // Only "not found" means there is nothing to delete; any other failure to read the metadata
  // says nothing about whether the copy is there, so nothing changes.
  auto before = fs::lstat_meta(path);
  if (!before.ok()) return err(EvictError::engine_error(std::move(before).error()));
  if (!before.value()) return std::optional<uint64_t>();
  if (before.value()->type != fs::FileType::Regular)
    return err(EvictError::engine_error(fs::not_regular_file_error(before.value()->mode)));

  auto hashed = hasher(path);
  if (!hashed.ok()) return err(EvictError::engine_error(std::move(hashed).error()));
  const core::FileDigest& copy = hashed.value();
  if (copy.changed_while_read || !same_file(*before.value(), copy) || !row.sha256 || *row.sha256 != copy.sha256)
    return err(EvictError::content_mismatch());

  auto after = fs::lstat_meta(path);
  if (!after.ok()) return err(EvictError::engine_error(std::move(after).error()));
  if (!after.value()) return std::optional<uint64_t>();
  if (!same_file(*after.value(), copy)) return err(EvictError::content_mismatch());
  return std::optional<uint64_t>(copy.size);
}

core::CoreStatus remove_copy(const std::filesystem::path& p) {
  int e = fs::injected_fault(fs::FsOp::Unlink, p);
  if (e == 0 && ::unlink(p.c_str()) != 0) e = errno;
  if (e != 0) return err(CoreError::io_errno(e));
  return Unit{};
}

LocalFile as_evicted(const LocalFile& row) {
  LocalFile out = row;
  out.pin_state = PinState::Evicted;
  out.sync_state = SyncState::Idle;
  out.last_error = std::nullopt;
  out.updated_at = core::now_unix_secs();
  return out;
}

}  // namespace

Result<EvictResult, EvictError> evict_local_file(core::Connection& conn, const std::filesystem::path& sync_root,
                                                 std::string_view local_path, const core::FileHasher& hasher) {
  auto got = core::get_local_file(conn, local_path);
  if (!got.ok()) return err(EvictError::engine_error(std::move(got).error()));
  if (!got.value()) return err(EvictError::unknown_file(local_path));
  const LocalFile row = std::move(*got.value());
  if (auto refusal = evict_refusal(row)) return err(EvictError::refused(*refusal));

  auto mark_evicted = [&]() -> Result<Unit, EvictError> {
    if (auto w = core::upsert_local_file(conn, as_evicted(row)); !w.ok())
      return err(EvictError::engine_error(std::move(w).error()));
    return Unit{};
  };
  auto already_gone = [&]() -> Result<EvictResult, EvictError> {
    NV_TRY_VOID(mark_evicted());
    return EvictResult{std::string(local_path), 0};
  };

  // The path reaches the disk only in its canonical form, through the confined join.
  auto disk = page_path_on_disk(sync_root, local_path);
  if (!disk.ok()) {
    // A parent that is no longer a folder means the file is not there.
    if (disk.error().os_errno == ENOTDIR) return already_gone();
    return err(EvictError::engine_error(std::move(disk).error()));
  }
  const std::filesystem::path path = std::move(disk).value();

  NV_TRY(std::optional<uint64_t> freed, prove_copy(path, row, hasher));
  if (!freed) return already_gone();

  // The row says "evicted" before the copy goes, so no moment exists where an idle row lacks
  // its file (the scan would take that for a deletion by the user and remove the remote file).
  NV_TRY_VOID(mark_evicted());
  if (auto removed = remove_copy(path); !removed.ok()) {
    CoreError failure = std::move(removed).error();
    // Someone else removed it meanwhile: the row is right as it is, nothing was freed here.
    if (fs::is_not_found_errno(failure.os_errno)) return EvictResult{std::string(local_path), 0};
    if (auto back = core::upsert_local_file(conn, row); !back.ok()) {
      // The copy is still there under an evicted row: nothing is lost, but say so.
      shell::log_error("libération : la ligne d'index n'a pas pu être rétablie après l'échec de la suppression : " +
                       back.error().text());
    }
    return err(EvictError::engine_error(std::move(failure)));
  }
  return EvictResult{std::string(local_path), static_cast<int64_t>(*freed)};
}

CommandResult evict_file(CommandCall& call) {
  AppState& state = call.state();
  const std::string& local_path = call.text("localPath");
  NV_TRY(std::filesystem::path root, read_sync_root(state));
  NV_TRY(core::Connection conn, open_index(state.data_dir));
  auto r = evict_local_file(conn, root, local_path);
  if (!r.ok()) return err(r.error().text());
  return to_json(r.value());
}

}  // namespace norvane::commands
