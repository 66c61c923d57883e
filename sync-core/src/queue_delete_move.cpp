// The queue processor's deletes and moves: a delete goes out only for the version it was queued
// for, and a refused delete or move is rescheduled or given up.
#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "norvane/core/clock.hpp"
#include "norvane/core/json.hpp"
#include "queue_internal.hpp"

namespace norvane::core::queue_detail {
namespace {

// The processor's own texts (each shown as "configuration invalide: {}" through CoreError).
constexpr const char* kDeleteNoPayload = "op delete sans payload";
constexpr const char* kDeleteNoFileId = "op delete sans file_id";
constexpr const char* kDeleteNoSpaceId = "op delete sans space_id";
constexpr const char* kDeleteNewerOnServer =
    "le serveur a une version plus récente (version {}) ; elle sera téléchargée";
constexpr const char* kDeleteBaseUnknown = "version synchronisée inconnue : le fichier est gardé sur le serveur";
constexpr const char* kDeleteContentKeptAside =
    "son contenu est conservé en conflit sous {} : le fichier est gardé sur le serveur";
constexpr const char* kMoveNoPayload = "op move sans payload";
constexpr const char* kMoveNoFileId = "op move sans file_id";
constexpr const char* kMoveNoRemotePath = "op move sans remote_path";
constexpr const char* kMoveNoSpaceId = "op move sans space_id";

// Whether the row holds content the server never received: an edit whose upload is queued, is
// under way, or was given up (its failure recorded in the row), or a copy kept as a conflict.
bool holds_unsent_content(const LocalFile& row, bool upload_queued) {
  switch (row.sync_state) {
    case SyncState::Conflict:
    case SyncState::Uploading: return true;
    case SyncState::PendingUpload: return upload_queued || row.last_error.has_value();
    default: return upload_queued;
  }
}

// The state a row takes when its move is given up. A row whose content is the synchronised one
// goes into error: it no longer matches the server and nothing is queued to fix it, so the pull
// puts the copy back where the server has the file. A row holding content the server never
// received keeps the state that keeps its copy from the pull: waiting for its upload (queued, or
// queued again by the next scan), or in conflict.
SyncState state_after_refused_move(const LocalFile& row, bool upload_queued) {
  if (!holds_unsent_content(row, upload_queued)) return SyncState::Error;
  return row.sync_state == SyncState::Conflict ? SyncState::Conflict : SyncState::PendingUpload;
}

// A delete or move refused by the server: rescheduled while retryable with attempts left,
// otherwise removed. A move given up leaves the message in its row (see state_after_refused_move).
// Both report the remote message.
CoreResult<OpResult> settle_remote_failure(Connection& conn, const QueuedOp& op, const std::string& file_id,
                                           const RemoteError& error, bool mark_row_error) {
  const std::string& subject = op.local_path ? *op.local_path : file_id;
  if (error.retryable && has_attempts_left(op.retry_count)) {
    NV_TRY_VOID(mark_retry(conn, op.id));
    return OpResult{QueueOutcome::Rescheduled, report_line(kQueueLabelRescheduled, subject, error.message),
                    error.unreachable};
  }
  NV_TRY(WriteTransaction tx, WriteTransaction::begin(conn, "queue_give_up"));
  if (mark_row_error && op.local_path) {
    NV_TRY(std::optional<LocalFile> row, get_local_file(conn, *op.local_path));
    NV_TRY(bool upload_queued, is_op_queued(conn, "upload", *op.local_path));
    if (row) {
      row->sync_state = state_after_refused_move(*row, upload_queued);
      row->last_error = error.message;
      row->updated_at = now_unix_secs();
      NV_TRY_VOID(upsert_local_file(conn, *row));
    }
  }
  NV_TRY_VOID(delete_queue_op(conn, op.id));
  NV_TRY_VOID(tx.commit());
  return OpResult{QueueOutcome::Failed, report_line(kQueueLabelFailed, subject, error.message), error.unreachable};
}

// A delete settled for good: the row at its key (when it names one) and the operation go together.
// `keeps_row` leaves a row there that the delete was not queued for.
CoreStatus remove_row_and_op(Connection& conn, const QueuedOp& op, const char* step,
                             const std::function<bool(const LocalFile&)>& keeps_row = nullptr) {
  NV_TRY(WriteTransaction tx, WriteTransaction::begin(conn, step));
  if (op.local_path) {
    NV_TRY(std::optional<LocalFile> row, get_local_file(conn, *op.local_path));
    if (row && !(keeps_row && keeps_row(*row))) {
      NV_TRY(bool removed, delete_local_file(conn, *op.local_path));
      (void)removed;
    }
  }
  NV_TRY_VOID(delete_queue_op(conn, op.id));
  return tx.commit();
}

// The remote file of a delete that another row now stands for (a move recorded after the delete
// was queued): the delete is dropped unsent, and the row it was queued for goes with it, since the
// server file it named lives on under the other row. Unset when no other row holds the id.
CoreResult<std::optional<OpResult>> drop_delete_of_held_file(Connection& conn, const QueuedOp& op,
                                                             const std::string& file_id) {
  NV_TRY(std::vector<LocalFile> holders, local_files_with_file_id(conn, file_id));
  const LocalFile* other = nullptr;
  for (const LocalFile& r : holders)
    if (!op.local_path || r.local_path != *op.local_path) {
      other = &r;
      break;
    }
  if (!other) return std::optional<OpResult>{};
  NV_TRY_VOID(remove_row_and_op(conn, op, "queue_drop_delete"));
  const std::string& subject = op.local_path ? *op.local_path : file_id;
  return std::optional<OpResult>(
      OpResult{QueueOutcome::Dropped,
               report_line(kQueueLabelDeleteDropped, subject, "le fichier distant est celui de " + other->local_path)});
}

std::string fill_version(std::string_view text, int64_t version) {
  std::string out(text);
  out.replace(out.find("{}"), 2, std::to_string(version));
  return out;
}

}  // namespace

RemoteResult<std::optional<int64_t>> DeleteCheck::current(Connection& conn, DriveRemote& remote,
                                                          const std::string& space_id, const std::string& file_id) {
  Space& s = spaces_[space_id];
  if (s.failure) return err(*s.failure);
  if (!s.asked.count(file_id)) {
    std::vector<std::string> ids{file_id};
    if (!s.batched) {
      s.batched = true;
      auto due = due_ops_of_kind(conn, "delete", now_unix_secs());
      if (due.ok()) {
        for (const QueuedOp& op : due.value()) {
          auto space = payload_string(op.payload, "space_id");
          auto id = payload_string(op.payload, "file_id");
          if (space.ok() && id.ok() && space.value() == space_id && id.value() != file_id) ids.push_back(id.value());
        }
      }
    }
    auto answer = remote.current_versions(space_id, ids);
    if (!answer.ok()) {
      s.failure = answer.error();
      return err(std::move(answer).error());
    }
    for (const std::string& id : ids) s.asked.insert(id);
    for (const RemoteFileVersion& v : answer.value())
      if (s.asked.count(v.file_id)) s.versions[v.file_id] = v.version;
  }
  auto it = s.versions.find(file_id);
  if (it == s.versions.end()) return std::optional<int64_t>{};
  return std::optional<int64_t>(it->second);
}

namespace {

// The version this client last synchronised of the file a delete names: its row's, when the row
// still holds that file.
CoreResult<std::optional<int64_t>> synchronised_version(Connection& conn, const QueuedOp& op,
                                                        const std::string& file_id) {
  if (!op.local_path) return std::optional<int64_t>{};
  NV_TRY(std::optional<LocalFile> row, get_local_file(conn, *op.local_path));
  if (!row || row->file_id != file_id) return std::optional<int64_t>{};
  return std::optional<int64_t>(row->version);
}

// What a delete's payload says of the version it was queued for.
struct QueuedVersion {
  bool named = false;              // the payload has a "version" member
  std::optional<int64_t> version;  // its value, when it reads as a version
};

// The "version" member of a delete's payload: a string of decimal digits that fits, as every
// payload value is a string. A delete queued before deletes named their version has none.
QueuedVersion queued_version(const std::optional<std::string>& payload) {
  if (!payload) return {};
  auto doc = json::parse(*payload);
  if (!doc.ok() || !doc.value().root().is_object()) return {};
  const json::Value& root = doc.value().root();
  auto it = root.find("version");
  if (it == root.end()) return {};
  QueuedVersion out{.named = true};
  if (!it->is_string()) return out;
  const std::string& text = it->get_ref<const std::string&>();
  int64_t v = 0;
  const char* end = text.data() + text.size();
  const bool digits =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return out;
  const auto [stop, failure] = std::from_chars(text.data(), end, v);
  if (failure == std::errc() && stop == end) out.version = v;
  return out;
}

// The version a delete acts on: the one its payload names, else (a delete queued before deletes
// named it) the version its row last synchronised, when the row still holds the file. Unset when
// neither can be told.
CoreResult<std::optional<int64_t>> delete_base(Connection& conn, const QueuedOp& op, const std::string& file_id,
                                               const QueuedVersion& queued) {
  if (queued.named) return queued.version;
  return synchronised_version(conn, op, file_id);
}

// Whether `row` is the row a delete of `file_id` at version `base` was queued for: it still names
// that file at that version. A file saved under the name since, sent as the file's next version,
// is not.
bool row_of_delete(const LocalFile& row, const std::string& file_id, const std::optional<int64_t>& base) {
  return row.file_id == file_id && base && row.version == *base;
}

// The delete is not sent: the server holds another version than the one it was queued for (or
// that version is unknown). The operation goes; the row it was queued for asks for the server's
// version, which keeps it out of the scan's deletes until the pull has brought it down. A file
// saved again under that name since holds content the delete was not queued for: its row keeps
// its state, which keeps the copy from the pull (its content unsent) or leaves it as the server's
// newer version.
CoreResult<OpResult> cancel_delete(Connection& conn, const QueuedOp& op, const std::string& file_id,
                                   const std::optional<int64_t>& base, std::string reason) {
  NV_TRY(WriteTransaction tx, WriteTransaction::begin(conn, "queue_cancel_delete"));
  if (op.local_path) {
    NV_TRY(std::optional<LocalFile> row, get_local_file(conn, *op.local_path));
    NV_TRY(bool upload_queued, is_op_queued(conn, "upload", *op.local_path));
    if (row && row_of_delete(*row, file_id, base) && !holds_unsent_content(*row, upload_queued)) {
      row->sync_state = SyncState::PendingDownload;
      row->last_error.reset();
      row->updated_at = now_unix_secs();
      NV_TRY_VOID(upsert_local_file(conn, *row));
    }
  }
  NV_TRY_VOID(delete_queue_op(conn, op.id));
  NV_TRY_VOID(tx.commit());
  const std::string& subject = op.local_path ? *op.local_path : file_id;
  return OpResult{QueueOutcome::Dropped, report_line(kQueueLabelDeleteDropped, subject, reason)};
}

// The server no longer holds the file: the delete has nothing left to do. The row it was queued
// for goes with it; another row at its key (a file saved under the name since) stays, for the scan
// and the pull to settle.
CoreResult<OpResult> finish_delete(Connection& conn, const QueuedOp& op, const std::string& file_id,
                                   const std::optional<int64_t>& base) {
  NV_TRY_VOID(remove_row_and_op(conn, op, "queue_finish_delete",
                                [&](const LocalFile& row) { return !row_of_delete(row, file_id, base); }));
  return OpResult{QueueOutcome::Deleted, std::nullopt};
}

}  // namespace

CoreResult<HeldContent::Found> HeldContent::of_delete(Connection& conn, const QueuedOp& op,
                                                      const std::string& file_id) {
  if (!op.local_path) return Found{};
  NV_TRY(std::optional<LocalFile> gone, get_local_file(conn, *op.local_path));
  if (!gone || gone->file_id != file_id || !gone->device || !gone->inode || !gone->birth_ns) return Found{};
  if (!unsettled_) {
    NV_TRY(Statement q, conn.prepare(std::string("SELECT ") + kLocalFileColumns +
                                     " FROM local_files WHERE sync_state IN ('pending_upload', 'uploading', "
                                     "'conflict') AND inode IS NOT NULL AND device IS NOT NULL AND "
                                     "birth_ns IS NOT NULL"));
    unsettled_.emplace();
    for (;;) {
      NV_TRY(bool more, q.step());
      if (!more) break;
      NV_TRY(LocalFile r, map_local_file_row(q));
      Identity id{*r.device, *r.inode, *r.birth_ns};
      unsettled_->emplace(std::move(id), std::move(r));
    }
  }
  Found found;
  const auto [first, last] = unsettled_->equal_range(Identity{*gone->device, *gone->inode, *gone->birth_ns});
  for (auto it = first; it != last; ++it) {
    const LocalFile& r = it->second;
    if (r.local_path == gone->local_path) continue;
    const Holder h = r.sync_state == SyncState::Conflict ? Holder::KeptAside : Holder::Unsent;
    if (h > found.holder) found = Found{h, r.local_path};
  }
  return found;
}

CoreResult<OpResult> run_delete(Connection& conn, DriveRemote& remote, DeleteCheck& check, HeldContent& held,
                                const QueuedOp& op) {
  auto file_id = payload_string(op.payload, "file_id");
  if (!file_id.ok()) {
    return err(
        CoreError::invalid_config(file_id.error() == PayloadIssue::Unreadable ? kDeleteNoPayload : kDeleteNoFileId));
  }
  NV_TRY(std::optional<OpResult> dropped, drop_delete_of_held_file(conn, op, file_id.value()));
  if (dropped) return std::move(*dropped);
  auto space_id = payload_string(op.payload, "space_id");
  if (!space_id.ok()) return err(CoreError::invalid_config(kDeleteNoSpaceId));

  // A version named but unreadable cannot tell what the delete was queued for: nothing is asked or
  // sent, and the row stays as it is, so a scan that still finds the copy gone queues the delete
  // anew, naming the row's version.
  const QueuedVersion queued = queued_version(op.payload);
  if (queued.named && !queued.version)
    return cancel_delete(conn, op, file_id.value(), std::nullopt, kDeleteBaseUnknown);

  // The file's content went on as a copy elsewhere that the server refused (a file moved to
  // another space's folder whose name is taken there): the server file stays, and the row asks
  // for it back at its place.
  NV_TRY(std::optional<int64_t> base, delete_base(conn, op, file_id.value(), queued));
  NV_TRY(HeldContent::Found kept, held.of_delete(conn, op, file_id.value()));
  if (kept.holder == HeldContent::Holder::KeptAside) {
    std::string reason = kDeleteContentKeptAside;
    reason.replace(reason.find("{}"), 2, kept.key);
    return cancel_delete(conn, op, file_id.value(), base, std::move(reason));
  }

  // The delete acts only on the version it was queued for: an edit made on the server since the
  // last synchronisation, or a file saved under the name since and sent as the file's next
  // version, is not that version, and wins over the local delete.
  auto current = check.current(conn, remote, space_id.value(), file_id.value());
  if (!current.ok()) return settle_remote_failure(conn, op, file_id.value(), current.error(), false);
  if (!current.value()) return finish_delete(conn, op, file_id.value(), base);
  if (!base) return cancel_delete(conn, op, file_id.value(), base, kDeleteBaseUnknown);
  if (*current.value() != *base)
    return cancel_delete(conn, op, file_id.value(), base, fill_version(kDeleteNewerOnServer, *current.value()));

  auto done = remote.delete_remote_file(file_id.value());
  if (!done.ok()) return settle_remote_failure(conn, op, file_id.value(), done.error(), false);
  return finish_delete(conn, op, file_id.value(), base);
}

CoreResult<OpResult> run_move(Connection& conn, DriveRemote& remote, const QueuedOp& op) {
  auto file_id = payload_string(op.payload, "file_id");
  if (!file_id.ok()) {
    return err(CoreError::invalid_config(file_id.error() == PayloadIssue::Unreadable ? kMoveNoPayload : kMoveNoFileId));
  }
  if (!op.remote_path) return err(CoreError::invalid_config(kMoveNoRemotePath));
  // A move sent in the name of the signed-in account must be one of its spaces' (see process_queue).
  if (!payload_string(op.payload, "space_id").ok()) return err(CoreError::invalid_config(kMoveNoSpaceId));
  auto done = remote.move_remote_file(file_id.value(), *op.remote_path);
  if (!done.ok()) return settle_remote_failure(conn, op, file_id.value(), done.error(), true);
  NV_TRY(WriteTransaction tx, WriteTransaction::begin(conn, "queue_finish_move"));
  if (op.local_path) {
    NV_TRY(std::optional<LocalFile> row, get_local_file(conn, *op.local_path));
    // A file moved and edited in one go keeps waiting for the upload of its edit, queued after the
    // move.
    NV_TRY(bool edited, is_op_queued(conn, "upload", *op.local_path));
    if (row) {
      row->sync_state = edited ? SyncState::PendingUpload : SyncState::Idle;
      row->last_error.reset();
      row->updated_at = now_unix_secs();
      NV_TRY_VOID(upsert_local_file(conn, *row));
    }
  }
  NV_TRY_VOID(delete_queue_op(conn, op.id));
  NV_TRY_VOID(tx.commit());
  return OpResult{QueueOutcome::Moved, std::nullopt};
}

}  // namespace norvane::core::queue_detail
