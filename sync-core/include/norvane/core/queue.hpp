#pragma once
// The queue processor: carries out the uploads, deletes and moves waiting in `sync_queue`
// through a DriveRemote, with retries and back-off kept in the index, and reports what happened
// to the push cycle.
//
// A plain synchronous function: no threads, no locks, nothing kept between calls. The writes that
// settle an operation (its file's row and the queue's change of it) land in one transaction; an
// upload's "uploading" mark before it is sent stands alone, so a process stopped mid-upload leaves
// the operation queued and the next call starts that upload again from the hash. An uploaded
// file costs one flush of the index to disk: the mark is committed without one, and the commit
// that settles the upload flushes both.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/core/error.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/remote.hpp"
#include "norvane/core/result.hpp"
#include "norvane/core/sqlite.hpp"

namespace norvane::core {

// One call works on at most this many due operations, so a push ends however long the queue.
inline constexpr int kQueueMaxPasses = 500;
// An upload, delete or move is attempted at most this many times: the attempt made with
// retry_count 7 is the last.
inline constexpr int64_t kQueueMaxAttempts = 8;

// Report line labels, as the push cycle shows them.
inline constexpr const char* kQueueLabelConflict = "conflit";
inline constexpr const char* kQueueLabelRescheduled = "nouvel essai planifié";
inline constexpr const char* kQueueLabelFailed = "échec";
inline constexpr const char* kQueueLabelDeleteDropped = "suppression annulée";

struct QueueReport {
  std::vector<std::string> lines;  // "[{label}] {local_path} : {message}" or a CoreError text
  uint64_t processed = 0;          // upload, delete and move operations taken from the queue
  uint64_t uploaded = 0;
  uint64_t unchanged = 0;  // uploads the server answered with "noop"
  uint64_t conflicts = 0;
  uint64_t rescheduled = 0;
  uint64_t failed = 0;  // remote failures given up, plus every operation that ended in a CoreError
  uint64_t deleted = 0;
  uint64_t moved = 0;
  // The run stopped after a failure that said the server is unreachable or stalled; the
  // operations not yet taken stay queued, untouched, for the next cycle.
  bool stopped_unreachable = false;
  bool operator==(const QueueReport&) const = default;
};

enum class QueueOutcome { Uploaded, Unchanged, Conflict, Dropped, Deleted, Moved, Rescheduled, Failed };

// Carries out the due operations, smallest id first, one per pass and at most kQueueMaxPasses
// passes. A failure that concerns one operation is counted, reported and rescheduled or removed;
// the call itself fails only when the queue cannot be worked (the due-operation query, the query
// of the moves an upload waits for, the reschedule of an operation of another kind, or the
// reschedule or removal after an operation's own CoreError). Index changes made before such a
// failure stay.
//
// A row's move goes before its upload: a due upload whose key has a move of its space still
// queued (due later, or after it in the queue) waits for it, untouched, uncounted and silent, and
// takes no pass; it goes in the same call once the move has left the queue (done or given up).
//
// Only the uploads, deletes and moves of `spaces` are carried out: the spaces of the signed-in
// account whose folders this push holds. The remote speaks with that account's token, so another
// space's operation (another account's, queued before it signed out; a space whose folder is not
// this one's) would be refused there, or done in the wrong name. It stays queued untouched, its
// attempts and next attempt time as they were, uncounted and silent, for a push of its own
// account; it takes no pass, so it never keeps the operations in force from their turn. An
// operation whose payload names no space is carried out as far as its own checks go, which fail
// it before anything is sent.
CoreResult<QueueReport> process_queue(Connection& conn, const std::filesystem::path& sync_root, DriveRemote& remote,
                                      const std::set<std::string>& spaces);

// The operations waiting for `spaces` (due or not), told apart as process_queue tells them: what
// the signed-in account still has to send for its spaces. The operations of other spaces (another
// account's, a space no longer selected) wait for their own account and are not counted.
CoreResult<int64_t> queue_len_of_spaces(Connection& conn, const std::set<std::string>& spaces);

// Settles an upload after a RemoteError. Retryable with attempts left: the row goes back to
// pending_upload with the message and the operation is rescheduled (Rescheduled). Otherwise the
// operation is removed (Failed) and the row keeps the message: retryable (the attempts ran out
// during an outage), it stays pending_upload, which keeps it from the pull and from eviction and
// makes the next scan queue the upload again; not retryable, it is kept in conflict, since the
// server refused its content, until the user changes the file.
// `row` is updated in place with what was written.
CoreResult<QueueOutcome> finish_failed_op(Connection& conn, int64_t op_id, int64_t retry_count, LocalFile& row,
                                          const RemoteError& error);

// Appends "[{label}] {local_path} : {last_error}" from the operation's index row; adds nothing
// when the operation has no local path, the row cannot be read or is absent, or has no error.
void push_report_line(Connection& conn, const QueuedOp& op, std::string_view label, std::vector<std::string>& lines);

// The MIME type sent with an upload, from the text after the last '.' of the path (ASCII letters
// compared without case); "application/octet-stream" for anything not in the table.
std::string content_type_for(std::string_view local_path);

}  // namespace norvane::core
