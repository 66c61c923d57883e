#pragma once
// A scripted DriveRemote for tests: each of the five operations answers from its own list of
// scripted results, in order, and every call is logged with its arguments.
//
//   FakeRemote fake;
//   fake.intents.push(UploadIntentResponse{...});
//   fake.puts.push(RemoteError{"Azure Blob a refusé l'upload (HTTP 503 Service Unavailable)", true});
//   fake.deletes.always(Unit{});               // every delete succeeds
//   process_queue(conn, root, fake);
//   fake.call_ops();                           // {"request_upload_intent", "put_blob", ...}
//
// A call with nothing left to answer fails with a non-retryable RemoteError naming the
// operation, so a test that did not expect the call sees it in the report.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvane/core/json.hpp"
#include "norvane/core/remote.hpp"
#include "norvane/core/result.hpp"

namespace norvane::testing {

template <typename T>
class ScriptedAnswers {
 public:
  using Answer = core::RemoteResult<T>;

  // Answers the next call not yet answered by an earlier push.
  void push(Answer a) { queue_.push_back(std::move(a)); }
  // Answers every call once the pushed answers are used up.
  void always(Answer a) { fallback_ = std::move(a); }
  void clear() {
    queue_.clear();
    fallback_.reset();
  }
  size_t remaining() const { return queue_.size(); }

  Answer next(std::string_view op) {
    if (!queue_.empty()) {
      Answer a = std::move(queue_.front());
      queue_.pop_front();
      return a;
    }
    if (fallback_) return *fallback_;
    return err(core::RemoteError{"fake remote: no answer scripted for " + std::string(op), false});
  }

 private:
  std::deque<Answer> queue_;
  std::optional<Answer> fallback_;
};

struct RemoteCall {
  // "request_upload_intent", "put_blob", "complete_upload", "delete_remote_file", "move_remote_file",
  // "current_versions"
  std::string op;
  // request_upload_intent and complete_upload: the request's wire form; put_blob: upload_url,
  // content_type, local_file; delete_remote_file: file_id; move_remote_file: file_id, path;
  // current_versions: space_id, file_ids.
  json::Value args;
};

class FakeRemote final : public core::DriveRemote {
 public:
  ScriptedAnswers<core::UploadIntentResponse> intents;
  ScriptedAnswers<std::optional<std::string>> puts;  // the ETag, or none
  ScriptedAnswers<Unit> completes;
  ScriptedAnswers<Unit> deletes;
  ScriptedAnswers<Unit> moves;
  ScriptedAnswers<std::vector<core::RemoteFileVersion>> versions;

  core::RemoteResult<core::UploadIntentResponse> request_upload_intent(
      const core::UploadIntentRequest& request) override;
  core::RemoteResult<std::optional<std::string>> put_blob(const std::string& upload_url,
                                                          const std::string& content_type,
                                                          const std::filesystem::path& local_file) override;
  core::RemoteStatus complete_upload(const core::UploadCompleteRequest& request) override;
  core::RemoteStatus delete_remote_file(const std::string& file_id) override;
  core::RemoteStatus move_remote_file(const std::string& file_id, const std::string& new_remote_path) override;
  core::RemoteResult<std::vector<core::RemoteFileVersion>> current_versions(
      const std::string& space_id, const std::vector<std::string>& file_ids) override;

  const std::vector<RemoteCall>& calls() const { return calls_; }
  // The operation names of the calls, in call order.
  std::vector<std::string> call_ops() const;
  // The calls of one operation, in call order.
  std::vector<RemoteCall> calls_of(std::string_view op) const;
  void clear_calls() { calls_.clear(); }

 private:
  std::vector<RemoteCall> calls_;
};

// Fills `fake` from a JSON script (read with the project's strict reader):
//
//   { "request_upload_intent": [ANSWER…], "put_blob": [ANSWER…], "complete_upload": [ANSWER…],
//     "delete_remote_file": [ANSWER…], "move_remote_file": [ANSWER…], "current_versions": [ANSWER…] }
//
// Every key is optional. ANSWER is {"ok": VALUE} or {"error": {"message": TEXT, "retryable": BOOL}},
// optionally with "always": true on the last answer of a list to answer every later call too.
// VALUE is an UploadIntentResponse object for request_upload_intent, the ETag text or null for
// put_blob, a list of {"file_id": TEXT, "version": INTEGER} for current_versions, and null for the
// others. An error may add "unreachable": BOOL. The answer on failure is a text naming the faulty place.
Result<Unit, std::string> load_fake_remote_script(std::string_view script, FakeRemote& fake);

// The call log as a JSON array of {"op": …, "args": …}.
json::Value calls_to_json(const std::vector<RemoteCall>& calls);

}  // namespace norvane::testing
