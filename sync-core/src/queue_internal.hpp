#pragma once
// Private pieces of the queue processor shared by queue.cpp, queue_upload.cpp and
// queue_delete_move.cpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "norvane/core/error.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/queue.hpp"
#include "norvane/core/remote.hpp"
#include "norvane/core/sqlite.hpp"

namespace norvane::core::queue_detail {

// What an operation ended in when it ended without a CoreError. A `line` replaces the line read
// back from the index row: deletes and moves do not keep the remote message in their row, yet the
// user must see why they failed.
struct OpResult {
  QueueOutcome outcome;
  std::optional<std::string> line;
  bool unreachable = false;  // settled after a failure saying the server cannot be reached
};

// The flush of the index that upload completions share. Each completion is committed on its own
// (a kill of the process never loses it), but flushed to the disk only with the first completion
// after kFlushEvery or kFlushAfterFiles of them, and once at the end of the run. A power cut can
// lose the record of that window's uploads, which the server keeps: the next run asks again for
// each file still at its name and finds its upload there ("noop"), but a file renamed or deleted
// meanwhile can come back from the server under its old name, and a renamed one be sent again as
// a new file.
class CompletionFlush {
 public:
  static constexpr auto kFlushEvery = std::chrono::milliseconds(50);
  static constexpr int kFlushAfterFiles = 64;

  bool due() const { return unflushed_ >= kFlushAfterFiles || std::chrono::steady_clock::now() - last_ >= kFlushEvery; }
  void committed(bool flushed) {
    if (flushed) {
      unflushed_ = 0;
      last_ = std::chrono::steady_clock::now();
    } else {
      ++unflushed_;
    }
  }
  // Flushes what is committed and not yet on the disk when the run ended early (the server out of
  // reach, the passes used up): a checkpoint writes the log to the disk before it copies it into
  // the database.
  CoreStatus finish(Connection& conn) {
    if (unflushed_ == 0) return Unit{};
    NV_TRY_VOID(conn.exec("PRAGMA wal_checkpoint(PASSIVE)"));
    committed(true);
    return Unit{};
  }

 private:
  int unflushed_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// retry_count + 1 < kQueueMaxAttempts, written so that a huge stored count cannot overflow.
inline bool has_attempts_left(int64_t retry_count) { return retry_count < kQueueMaxAttempts - 1; }

// "[{label}] {subject} : {message}"
std::string report_line(std::string_view label, std::string_view subject, std::string_view message);

enum class PayloadIssue { Unreadable, NoMember };

// The string member `key` of a payload that must be a JSON object (read by the strict reader).
Result<std::string, PayloadIssue> payload_string(const std::optional<std::string>& payload, std::string_view key);

// ---- uploads (queue_upload.cpp) ----

CoreResult<OpResult> run_upload(Connection& conn, const std::filesystem::path& sync_root, DriveRemote& remote,
                                const QueuedOp& op, CompletionFlush& flush);

// ---- deletes and moves (queue_delete_move.cpp) ----

// What the server holds of the files that due deletes name, asked once per space and run: a
// remote delete goes out only for the version it was queued for.
class DeleteCheck {
 public:
  // The server's current version of `file_id` (unset: the server no longer holds it), or the
  // failure of asking. The first question for a space asks for every delete of that space that
  // is due, in one call.
  RemoteResult<std::optional<int64_t>> current(Connection& conn, DriveRemote& remote, const std::string& space_id,
                                               const std::string& file_id);

 private:
  struct Space {
    bool batched = false;
    std::set<std::string> asked;
    std::map<std::string, int64_t> versions;
    std::optional<RemoteError> failure;
  };
  std::map<std::string, Space> spaces_;
};

// Where the content of a row whose copy is gone stands now, by the copy's identity (device, inode
// number and birth time): a copy under another key, of any space, whose content has not reached the
// server yet (waiting for its upload) or that is kept as a conflict. A delete of the row's server
// file waits for the first and gives way to the second: no server file is deleted while the
// content that left it is only on this disk. The rows not at rest are read once per run.
class HeldContent {
 public:
  enum class Holder { None, Unsent, KeptAside };
  struct Found {
    Holder holder = Holder::None;
    std::string key;  // the holder's
  };
  // For the delete `op` of `file_id`: the row at its key, when it still names that file and knows
  // its copy's identity, and what holds that identity elsewhere.
  CoreResult<Found> of_delete(Connection& conn, const QueuedOp& op, const std::string& file_id);

 private:
  // Rows whose content is not on the server, by their copy's device, inode number and birth time.
  using Identity = std::tuple<int64_t, int64_t, int64_t>;
  std::optional<std::multimap<Identity, LocalFile>> unsettled_;
};

CoreResult<OpResult> run_delete(Connection& conn, DriveRemote& remote, DeleteCheck& check, HeldContent& held,
                                const QueuedOp& op);
CoreResult<OpResult> run_move(Connection& conn, DriveRemote& remote, const QueuedOp& op);

}  // namespace norvane::core::queue_detail
