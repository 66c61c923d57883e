// The queue processor's uploads: hash, intent, blob, completion, and what settles an upload that
// cannot be sent (its file gone, its folder missing, a completion an earlier run left under way).
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvane/core/clock.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/paths.hpp"
#include "norvane/core/placements.hpp"
#include "queue_internal.hpp"

namespace norvane::core::queue_detail {
namespace {

// The processor's own texts (each shown as "configuration invalide: {}" through CoreError).
constexpr const char* kUploadNoLocalPath = "op upload sans local_path";
constexpr const char* kUploadNoRemotePath = "op upload sans remote_path dérivable : ";
constexpr const char* kUploadNoSpaceId = "op upload sans space_id";
constexpr const char* kUploadBadLocalPath = "op upload avec local_path non canonique : ";
constexpr const char* kIncompleteIntent = "intention d'upload incomplète (upload_url/upload_token manquant)";
constexpr const char* kUploadOtherSpace = "le fichier est suivi pour un autre espace : envoi abandonné";
constexpr const char* kFolderMissing = "dossier de synchronisation ou d'espace introuvable : envoi reporté";
constexpr const char* kNoopHeldElsewhere =
    "le fichier distant à ce chemin est suivi à un autre emplacement local : fichier local conservé";

// The remote path of an upload: the queued one as it stands (even empty), else the local path
// without its space folder.
CoreResult<std::string> upload_remote_path(const QueuedOp& op, const std::string& local_path) {
  if (op.remote_path) return *op.remote_path;
  size_t slash = local_path.find('/');
  if (slash == std::string::npos || slash + 1 == local_path.size()) {
    return err(CoreError::invalid_config(kUploadNoRemotePath + local_path));
  }
  return "/" + local_path.substr(slash + 1);
}

bool is_not_found(const CoreError& e) { return e.kind == CoreErrorKind::Io && fs::is_not_found_errno(e.os_errno); }

// The space folder of an upload's key: the key without the queued remote path ("/rel" after the
// folder, as the scanner writes both), else its first segment.
std::string space_folder_of(const QueuedOp& op, const std::string& key) {
  if (op.remote_path && op.remote_path->size() > 1 && op.remote_path->front() == '/' &&
      key.size() > op.remote_path->size() && key.ends_with(*op.remote_path))
    return key.substr(0, key.size() - op.remote_path->size());
  return key.substr(0, key.find('/'));
}

// A missing file proves a deletion only when the sync root and the space folder are there as
// folders: an unmounted disk or a folder moved away must not turn queued uploads into remote
// deletes. Anything other than "not found" on the way is an error that forgets nothing.
CoreResult<bool> space_folder_present(const std::filesystem::path& sync_root, const QueuedOp& op,
                                      const std::string& key) {
  NV_TRY(const std::optional<fs::FileMeta> root, fs::stat_meta(sync_root));
  if (!root || root->type != fs::FileType::Directory) return false;
  auto folder = confined_join(sync_root, space_folder_of(op, key));
  if (!folder.ok()) {
    if (is_not_found(folder.error())) return false;
    return err(std::move(folder).error());
  }
  NV_TRY(const std::optional<fs::FileMeta> meta, fs::lstat_meta(folder.value()));
  return meta && meta->type == fs::FileType::Directory;
}

// The upload's file is gone or is no longer a regular file: the operation goes. A row the server
// already holds a file for stays, idle at the version last synchronised, with no digest: the file
// may have been deleted, or moved along with its folder while the uploads ran, which only the next
// scan can tell. That scan sends it as a move when it finds the same file elsewhere, proven so by
// its identity (the same device, inode and birth time: the row keeps no digest to compare), and
// queues its deletion otherwise; meanwhile the pull does not bring the copy back at that version.
// The digest goes because it was the unsent edit's: kept, it would let the content the server
// never received pass for synchronised. Any other row is forgotten. An evicted row is a
// placeholder whose absence means nothing.
CoreResult<OpResult> drop_upload(Connection& conn, const QueuedOp& op, const std::string& key, bool file_missing) {
  NV_TRY(WriteTransaction tx, WriteTransaction::begin(conn, "queue_drop_upload"));
  NV_TRY(std::optional<LocalFile> row, get_local_file(conn, key));
  if (file_missing && row && row->file_id && row->pin_state != PinState::Evicted) {
    row->sync_state = SyncState::Idle;
    row->sha256.reset();
    row->last_error.reset();
    row->updated_at = now_unix_secs();
    NV_TRY_VOID(upsert_local_file(conn, *row));
  } else {
    NV_TRY(bool row_removed, delete_local_file(conn, key));
    (void)row_removed;
  }
  NV_TRY_VOID(delete_placement(conn, key));
  NV_TRY_VOID(delete_queue_op(conn, op.id));
  NV_TRY_VOID(tx.commit());
  return OpResult{QueueOutcome::Dropped, std::nullopt};
}

// The row at the upload's key belongs to another space than the upload: the operation goes,
// unsent, and the row is left as it is.
CoreResult<OpResult> drop_upload_of_other_space(Connection& conn, const QueuedOp& op, const std::string& key) {
  NV_TRY_VOID(delete_queue_op(conn, op.id));
  return OpResult{QueueOutcome::Failed, report_line(kQueueLabelFailed, key, kUploadOtherSpace)};
}

CoreResult<OpResult> settle_upload_failure(Connection& conn, const QueuedOp& op, LocalFile& row,
                                           const RemoteError& error) {
  NV_TRY(QueueOutcome outcome, finish_failed_op(conn, op.id, op.retry_count, row, error));
  return OpResult{outcome, std::nullopt, error.unreachable};
}

// Whether an operation other than `id` is due now.
CoreResult<bool> another_op_due(Connection& conn, int64_t id) {
  NV_TRY(Statement q, conn.prepare("SELECT 1 FROM sync_queue WHERE next_attempt_at <= ?1 AND id <> ?2 LIMIT 1"));
  NV_TRY_VOID(q.bind(1, now_unix_secs()));
  NV_TRY_VOID(q.bind(2, id));
  return q.step();
}

// An upload that cannot go on now waits like one that met a network failure (its row keeps its
// identity); without a row only the operation is rescheduled.
CoreResult<OpResult> wait_upload(Connection& conn, const QueuedOp& op, const std::string& key,
                                 const RemoteError& waiting) {
  NV_TRY(std::optional<LocalFile> row, get_local_file(conn, key));
  if (row) return settle_upload_failure(conn, op, *row, waiting);
  if (waiting.retryable && has_attempts_left(op.retry_count)) {
    NV_TRY_VOID(mark_retry(conn, op.id));
    return OpResult{QueueOutcome::Rescheduled, report_line(kQueueLabelRescheduled, key, waiting.message),
                    waiting.unreachable};
  }
  NV_TRY_VOID(delete_queue_op(conn, op.id));
  return OpResult{QueueOutcome::Failed, report_line(kQueueLabelFailed, key, waiting.message), waiting.unreachable};
}

// The upload's file is not there but its folder is not either: nothing is known about the file.
CoreResult<OpResult> wait_for_folder(Connection& conn, const QueuedOp& op, const std::string& key) {
  return wait_upload(conn, op, key, RemoteError{kFolderMissing, true});
}

// An earlier run of this upload was stopped after it asked the server to complete it and before
// the row recorded the answer. When the server's current version of the file is exactly the one
// that run sent (same number, same digest), the completion went through: the row takes that
// version as its base, as if it had been written then, so the file is neither sent again as a new
// file nor taken for an edit of the version before. Otherwise the record goes and the row stands.
// Answers the failure of asking, which leaves the record for the next attempt.
CoreResult<std::optional<RemoteError>> settle_upload_placement(Connection& conn, DriveRemote& remote,
                                                               const Placement& placed) {
  auto current = remote.current_versions(placed.space_id, {placed.file_id});
  if (!current.ok()) return std::optional<RemoteError>(current.error());
  bool completed = false;
  for (const RemoteFileVersion& v : current.value())
    if (v.file_id == placed.file_id) completed = v.version == placed.version && v.sha256 && *v.sha256 == placed.sha256;
  NV_TRY(WriteTransaction tx, WriteTransaction::begin(conn, "queue_settle_placement"));
  if (completed) {
    NV_TRY(std::optional<LocalFile> row, get_local_file(conn, placed.local_path));
    if (row && row->space_id == placed.space_id) {
      row->file_id = placed.file_id;
      row->version = placed.version;
      row->etag = placed.etag;
      row->updated_at = now_unix_secs();
      NV_TRY_VOID(upsert_local_file(conn, *row));
    }
  }
  NV_TRY_VOID(delete_placement(conn, placed.local_path));
  NV_TRY_VOID(tx.commit());
  return std::optional<RemoteError>{};
}

// Writes the row as the final state of the upload and removes the operation (and the record of
// the completion under way), all in one transaction: a failure between them must not leave a row
// that says "done" with its upload still queued, nor the reverse. Its flush to the disk is shared
// with the completions around it.
CoreResult<OpResult> finish_upload(Connection& conn, const QueuedOp& op, const LocalFile& row, QueueOutcome outcome,
                                   CompletionFlush& flush) {
  // The last completion of a run is flushed with its commit: nothing follows to take it along.
  NV_TRY(bool more, another_op_due(conn, op.id));
  const bool flushed = !more || flush.due();
  std::optional<DeferredFlush> unflushed;
  if (!flushed) {
    NV_TRY(DeferredFlush d, DeferredFlush::begin(conn));
    unflushed.emplace(std::move(d));
  }
  NV_TRY(WriteTransaction tx, WriteTransaction::begin(conn, "queue_finish_upload"));
  NV_TRY_VOID(upsert_local_file(conn, row));
  NV_TRY_VOID(delete_placement(conn, row.local_path));
  NV_TRY_VOID(delete_queue_op(conn, op.id));
  NV_TRY_VOID(tx.commit());
  flush.committed(flushed);
  return OpResult{outcome, std::nullopt};
}

}  // namespace

CoreResult<OpResult> run_upload(Connection& conn, const std::filesystem::path& sync_root, DriveRemote& remote,
                                const QueuedOp& op, CompletionFlush& flush) {
  if (!op.local_path) return err(CoreError::invalid_config(kUploadNoLocalPath));
  const std::string& key = *op.local_path;
  NV_TRY(const std::string remote_path, upload_remote_path(op, key));
  auto space = payload_string(op.payload, "space_id");
  if (!space.ok()) return err(CoreError::invalid_config(kUploadNoSpaceId));
  const std::string space_id = std::move(space).value();

  // The key is only trusted as a canonical path reached through the confined join: no "..", no
  // link on the way, so nothing outside the sync root is ever read or sent.
  if (!is_canonical_rel_path(key)) return err(CoreError::invalid_config(kUploadBadLocalPath + key));
  // The row at the key speaks for its own space only: an upload queued for another space must
  // neither send that space's file here nor take its server file as its base.
  {
    NV_TRY(std::optional<LocalFile> holder, get_local_file(conn, key));
    if (holder && holder->space_id != space_id) return drop_upload_of_other_space(conn, op, key);
  }

  // A completion under way when an earlier run was stopped is settled first: what follows (a
  // delete when the file is gone, the next version when it changed) starts from that version.
  NV_TRY(std::optional<Placement> placed, get_placement(conn, key));
  if (placed && placed->kind == PlacementKind::Upload && placed->space_id == space_id) {
    NV_TRY(std::optional<RemoteError> asking, settle_upload_placement(conn, remote, *placed));
    if (asking) return wait_upload(conn, op, key, *asking);
  }
  auto file_gone = [&]() -> CoreResult<OpResult> {
    NV_TRY(bool folder_there, space_folder_present(sync_root, op, key));
    if (!folder_there) return wait_for_folder(conn, op, key);
    return drop_upload(conn, op, key, true);
  };
  auto joined = confined_join(sync_root, key);
  if (!joined.ok()) {
    // A folder on the way that became a file means the file is gone, like ENOENT.
    if (is_not_found(joined.error())) return file_gone();
    return err(std::move(joined).error());
  }
  const std::filesystem::path abs = std::move(joined).value();

  // Only "not found" and "not a regular file" mean the file is gone; any other failure to read
  // the metadata must not forget anything.
  NV_TRY(const std::optional<fs::FileMeta> meta, fs::stat_meta(abs));
  if (!meta) return file_gone();
  if (meta->type != fs::FileType::Regular) return drop_upload(conn, op, key, false);

  NV_TRY(const FileDigest digest, sha256_file(abs));
  const auto size = static_cast<int64_t>(digest.size);

  NV_TRY(std::optional<LocalFile> existing, get_local_file(conn, key));
  LocalFile row;
  if (existing) {
    row = std::move(*existing);
  } else {
    row.local_path = key;
    row.space_id = space_id;
    row.sync_state = SyncState::PendingUpload;
    row.pin_state = PinState::Unpinned;
  }
  row.sync_state = SyncState::Uploading;
  row.sha256 = digest.sha256;
  row.size_bytes = size;
  row.updated_at = now_unix_secs();
  {
    // Losing this mark to a power cut changes nothing: the row is back in its waiting state with
    // the operation still queued, and the upload starts over from the hash, as it would from the
    // mark. The commit that settles the upload flushes it along.
    NV_TRY(DeferredFlush unflushed, DeferredFlush::begin(conn));
    NV_TRY_VOID(upsert_local_file(conn, row));
  }

  const std::string content_type = content_type_for(key);
  UploadIntentRequest request;
  request.space_id = space_id;
  request.path = remote_path;
  request.size_bytes = size;
  request.sha256 = digest.sha256;
  request.content_type = content_type;
  if (row.file_id) {
    request.base_file_id = row.file_id;
    request.base_version = row.version;
  }
  auto intent = remote.request_upload_intent(request);
  if (!intent.ok()) return settle_upload_failure(conn, op, row, intent.error());
  const UploadIntentResponse answer = std::move(intent).value();

  if (answer.conflict || answer.action == "conflict") {
    row.sync_state = SyncState::Conflict;
    row.last_error = answer.conflict_reason;
    row.updated_at = now_unix_secs();
    return finish_upload(conn, op, row, QueueOutcome::Conflict, flush);
  }
  if (answer.action == "noop") {
    // The file the server holds at this path may be another local file's: a remote move or swap
    // can bring it here before that file's own move is sent. Taking its id would leave two rows
    // for one file, and the pull would then remove one copy as a stale duplicate once the file
    // moves on, with nothing of it left on the server. The copy stays, as a conflict under the id
    // it was sent against.
    if (answer.file_id != row.file_id) {
      NV_TRY(const std::vector<LocalFile> holders, local_files_with_file_id(conn, answer.file_id));
      const bool held_elsewhere =
          std::any_of(holders.begin(), holders.end(), [&](const LocalFile& h) { return h.local_path != key; });
      if (held_elsewhere) {
        row.sync_state = SyncState::Conflict;
        row.last_error = kNoopHeldElsewhere;
        row.updated_at = now_unix_secs();
        return finish_upload(conn, op, row, QueueOutcome::Conflict, flush);
      }
    }
    row.file_id = answer.file_id;
    row.version = answer.version;
    row.sync_state = SyncState::Idle;
    row.last_error.reset();
    row.updated_at = now_unix_secs();
    return finish_upload(conn, op, row, QueueOutcome::Unchanged, flush);
  }
  if (!answer.upload_url || !answer.upload_token) {
    return settle_upload_failure(conn, op, row, RemoteError{kIncompleteIntent, false});
  }

  auto put = remote.put_blob(*answer.upload_url, content_type, abs);
  if (!put.ok()) return settle_upload_failure(conn, op, row, put.error());
  const std::optional<std::string> etag = std::move(put).value();

  // Recorded before the completion is asked for: a run stopped between the server's completion and
  // the row's write leaves this record, and the next run settles it with the server.
  Placement placing;
  placing.local_path = key;
  placing.kind = PlacementKind::Upload;
  placing.space_id = space_id;
  placing.file_id = answer.file_id;
  placing.folder_id = row.folder_id;
  placing.version = answer.version;
  placing.sha256 = digest.sha256;
  placing.etag = etag;
  placing.size_bytes = size;
  NV_TRY_VOID(record_placement(conn, placing));

  UploadCompleteRequest complete;
  complete.upload_token = *answer.upload_token;
  complete.file_id = answer.file_id;
  complete.version = answer.version;
  complete.sha256 = digest.sha256;
  complete.size_bytes = size;
  complete.etag = etag;
  auto completed = remote.complete_upload(complete);
  if (!completed.ok()) return settle_upload_failure(conn, op, row, completed.error());

  row.file_id = answer.file_id;
  row.version = answer.version;
  row.etag = etag;
  row.sync_state = SyncState::Idle;
  row.last_error.reset();
  row.updated_at = now_unix_secs();
  return finish_upload(conn, op, row, QueueOutcome::Uploaded, flush);
}

}  // namespace norvane::core::queue_detail
