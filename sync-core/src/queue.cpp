// Queue processor: carries out queued uploads, deletes and moves through a DriveRemote.
#include "norvane/core/queue.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "norvane/core/clock.hpp"
#include "norvane/core/json.hpp"
#include "queue_internal.hpp"

namespace norvane::core {

namespace queue_detail {

std::string report_line(std::string_view label, std::string_view subject, std::string_view message) {
  std::string out;
  out.reserve(label.size() + subject.size() + message.size() + 6);
  out += '[';
  out += label;
  out += "] ";
  out += subject;
  out += " : ";
  out += message;
  return out;
}

// The string member `key` of a payload that must be a JSON object (read by the strict reader).
Result<std::string, PayloadIssue> payload_string(const std::optional<std::string>& payload, std::string_view key) {
  if (!payload) return err(PayloadIssue::Unreadable);
  auto doc = json::parse(*payload);
  if (!doc.ok()) return err(PayloadIssue::Unreadable);
  const json::Value& root = doc.value().root();
  if (!root.is_object()) return err(PayloadIssue::NoMember);
  auto it = root.find(std::string(key));
  if (it == root.end() || !it->is_string()) return err(PayloadIssue::NoMember);
  return it->get<std::string>();
}

}  // namespace queue_detail

namespace {

using namespace queue_detail;

void account(Connection& conn, const QueuedOp& op, const OpResult& result, QueueReport& report) {
  const char* label = nullptr;
  switch (result.outcome) {
    case QueueOutcome::Uploaded: ++report.uploaded; break;
    case QueueOutcome::Unchanged: ++report.unchanged; break;
    case QueueOutcome::Conflict:
      ++report.conflicts;
      label = kQueueLabelConflict;
      break;
    case QueueOutcome::Dropped: break;
    case QueueOutcome::Deleted: ++report.deleted; break;
    case QueueOutcome::Moved: ++report.moved; break;
    case QueueOutcome::Rescheduled:
      ++report.rescheduled;
      label = kQueueLabelRescheduled;
      break;
    case QueueOutcome::Failed:
      ++report.failed;
      label = kQueueLabelFailed;
      break;
  }
  if (label == nullptr && !result.line) return;
  if (result.line) {
    report.lines.push_back(*result.line);
  } else {
    push_report_line(conn, op, label, report.lines);
  }
}

// Kinds are compared byte for byte; anything else ("download", "mkdir", "restore", a capitalised
// kind) is only pushed back, uncounted and silent, and stays queued.
bool carried_out(const QueuedOp& op) {
  return op.op_type == "upload" || op.op_type == "delete" || op.op_type == "move";
}

// Whether an operation belongs to `spaces`: its payload names one of them, or names none (its
// kind's own checks then fail it before anything is sent).
bool of_spaces(const QueuedOp& op, const std::set<std::string>& spaces) {
  auto space = payload_string(op.payload, "space_id");
  return !space.ok() || spaces.count(space.value()) != 0;
}

// Whether the operation `id` is still queued: a lookup by its key.
CoreResult<bool> still_queued(Connection& conn, int64_t id) {
  NV_TRY(Statement q, conn.prepare("SELECT 1 FROM sync_queue WHERE id = ?1"));
  NV_TRY_VOID(q.bind(1, id));
  return q.step();
}

// The walk of a run through the due operations, smallest id first, in sweeps. An operation taken
// either leaves the queue or waits for a later attempt that may fall due within the run, so a
// sweep that took any is followed by another from the start. The uploads, deletes and moves of
// the spaces not in force are stepped over: they take no pass, and their payloads are read once
// per run. They are read in batches that grow while they hold nothing to take, so a long stretch
// of them costs few queries, and a queue without any costs one row per pass.
//
// A row's move goes before its upload: an upload whose key has a move of its space still queued
// (a rename whose move waits for its retry, the file edited meanwhile) is not taken in that sweep.
// Sent first, it would land at the new name as a new server file, and the move would then find
// its name taken. It keeps its attempts and its time, and takes no pass; once the move has left
// the queue (done or given up) a later sweep takes it, and a sweep that took the move is followed
// by another.
class DueWalk {
 public:
  DueWalk(const std::set<std::string>& spaces, HeldContent& held) : spaces_(spaces), held_(held) {}

  // The next operation to take, or unset when the run is over.
  CoreResult<std::optional<QueuedOp>> next(Connection& conn) {
    for (;;) {
      NV_TRY(std::optional<QueuedOp> op, next_in_sweep(conn));
      if (op) {
        took_ = true;
        return op;
      }
      if (!took_) return op;
      took_ = false;
      after_ = kStart;
    }
  }

 private:
  static constexpr int64_t kStart = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kMaxBatch = 1024;

  struct QueuedMove {
    int64_t id;
    std::string space_id;
  };

  CoreResult<std::optional<QueuedOp>> next_in_sweep(Connection& conn) {
    for (int64_t limit = 1;; limit = std::min(limit * 2, kMaxBatch)) {
      NV_TRY(std::vector<QueuedOp> due, due_ops_after(conn, now_unix_secs(), after_, limit));
      for (QueuedOp& op : due) {
        after_ = op.id;
        NV_TRY(bool taken, takes(conn, op));
        if (taken) return std::optional<QueuedOp>(std::move(op));
      }
      if (static_cast<int64_t>(due.size()) < limit) return std::optional<QueuedOp>{};
    }
  }

  // An operation whose payload names no space is taken: its kind's own checks fail it before
  // anything is sent.
  CoreResult<bool> takes(Connection& conn, const QueuedOp& op) {
    if (!carried_out(op)) return true;
    if (stepped_over_.count(op.id)) return false;
    if (!of_spaces(op, spaces_)) {
      stepped_over_.insert(op.id);
      return false;
    }
    if (op.op_type == "delete") {
      // Its file's content stands elsewhere, not yet on the server: the delete waits this run.
      auto file_id = payload_string(op.payload, "file_id");
      if (!file_id.ok()) return true;
      NV_TRY(HeldContent::Found held, held_.of_delete(conn, op, file_id.value()));
      if (held.holder != HeldContent::Holder::Unsent) return true;
      stepped_over_.insert(op.id);
      return false;
    }
    if (op.op_type != "upload") return true;
    NV_TRY(bool waits, waits_for_move(conn, op));
    return !waits;
  }

  // Whether a move of the upload's key and space is still queued. The moves are read once, at
  // the first upload of the run (nothing queues one while the queue runs: the scan that does comes
  // before), and an upload that has one costs a lookup by id per move and sweep, until it goes.
  CoreResult<bool> waits_for_move(Connection& conn, const QueuedOp& upload) {
    if (!upload.local_path) return false;
    if (!moves_) {
      NV_TRY(std::vector<QueuedOp> queued, due_ops_of_kind(conn, "move", std::numeric_limits<int64_t>::max()));
      moves_.emplace();
      for (const QueuedOp& m : queued) {
        auto space = payload_string(m.payload, "space_id");
        if (m.local_path && space.ok()) (*moves_)[*m.local_path].push_back({m.id, std::move(space).value()});
      }
    }
    auto at_key = moves_->find(*upload.local_path);
    if (at_key == moves_->end()) return false;
    auto space = payload_string(upload.payload, "space_id");
    if (!space.ok()) return false;
    std::vector<QueuedMove>& moves = at_key->second;
    for (auto m = moves.begin(); m != moves.end();) {
      if (m->space_id != space.value()) {
        ++m;
        continue;
      }
      NV_TRY(bool queued, still_queued(conn, m->id));
      if (queued) return true;
      m = moves.erase(m);
    }
    return false;
  }

  const std::set<std::string>& spaces_;
  HeldContent& held_;
  std::unordered_set<int64_t> stepped_over_;
  std::optional<std::map<std::string, std::vector<QueuedMove>>> moves_;
  int64_t after_ = kStart;
  bool took_ = false;
};

// An operation that ended in a CoreError gets its attempts like any other, retryable or not;
// only a failure of this bookkeeping stops the run.
CoreStatus settle_core_error(Connection& conn, const QueuedOp& op, const CoreError& error, QueueReport& report) {
  ++report.failed;
  report.lines.push_back(error.text());
  if (has_attempts_left(op.retry_count)) return mark_retry(conn, op.id);
  return delete_queue_op(conn, op.id);
}

}  // namespace

CoreResult<QueueOutcome> finish_failed_op(Connection& conn, int64_t op_id, int64_t retry_count, LocalFile& row,
                                          const RemoteError& error) {
  row.last_error = error.message;
  row.updated_at = now_unix_secs();
  // The row and the queue's change of the operation land together.
  NV_TRY(WriteTransaction tx, WriteTransaction::begin(conn, "queue_settle_upload"));
  if (error.retryable && has_attempts_left(retry_count)) {
    row.sync_state = SyncState::PendingUpload;
    NV_TRY_VOID(upsert_local_file(conn, row));
    NV_TRY_VOID(mark_retry(conn, op_id));
    NV_TRY_VOID(tx.commit());
    return QueueOutcome::Rescheduled;
  }
  // Given up. After failures that may pass (an outage, a server error) the row keeps waiting for
  // its upload: that keeps the copy from the pull and from eviction, and the next scan queues the
  // upload again. A refusal that will not pass keeps the content as a conflict until the user
  // changes the file.
  row.sync_state = error.retryable ? SyncState::PendingUpload : SyncState::Conflict;
  NV_TRY_VOID(upsert_local_file(conn, row));
  NV_TRY_VOID(delete_queue_op(conn, op_id));
  NV_TRY_VOID(tx.commit());
  return QueueOutcome::Failed;
}

void push_report_line(Connection& conn, const QueuedOp& op, std::string_view label, std::vector<std::string>& lines) {
  if (!op.local_path) return;
  auto row = get_local_file(conn, *op.local_path);
  if (!row.ok() || !row.value() || !row.value()->last_error) return;
  lines.push_back(report_line(label, *op.local_path, *row.value()->last_error));
}

CoreResult<QueueReport> process_queue(Connection& conn, const std::filesystem::path& sync_root, DriveRemote& remote,
                                      const std::set<std::string>& spaces) {
  QueueReport report;
  DeleteCheck delete_check;
  CompletionFlush flush;
  HeldContent held;
  DueWalk walk(spaces, held);
  for (int pass = 0; pass < kQueueMaxPasses; ++pass) {
    NV_TRY(const std::optional<QueuedOp> due, walk.next(conn));
    if (!due) break;
    const QueuedOp& op = *due;

    if (!carried_out(op)) {
      NV_TRY_VOID(mark_retry(conn, op.id));
      continue;
    }
    ++report.processed;
    CoreResult<OpResult> result = op.op_type == "upload"   ? run_upload(conn, sync_root, remote, op, flush)
                                  : op.op_type == "delete" ? run_delete(conn, remote, delete_check, held, op)
                                                           : run_move(conn, remote, op);

    if (result.ok()) {
      account(conn, op, result.value(), report);
      if (result.value().unreachable) {
        // Every further request would wait out the same time-out: the rest waits for the next
        // cycle, untouched.
        report.stopped_unreachable = true;
        break;
      }
    } else {
      NV_TRY_VOID(settle_core_error(conn, op, result.error(), report));
    }
  }
  // Ignoring a failure here loses nothing committed: the next flushed commit takes it along.
  (void)flush.finish(conn);
  return report;
}

CoreResult<int64_t> queue_len_of_spaces(Connection& conn, const std::set<std::string>& spaces) {
  constexpr int64_t kPage = 1024;
  int64_t count = 0;
  for (int64_t after = std::numeric_limits<int64_t>::min();;) {
    NV_TRY(std::vector<QueuedOp> page, due_ops_after(conn, std::numeric_limits<int64_t>::max(), after, kPage));
    for (const QueuedOp& op : page) {
      after = op.id;
      if (of_spaces(op, spaces)) ++count;
    }
    if (static_cast<int64_t>(page.size()) < kPage) return count;
  }
}

}  // namespace norvane::core
