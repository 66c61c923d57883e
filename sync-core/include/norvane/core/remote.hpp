#pragma once
// The sync core's view of the server: the five remote operations the queue processor needs, the
// records that cross them, and their failure. The implementation (HTTP, tokens, the blob store)
// lives outside the core; the core never talks HTTP itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "norvane/core/json.hpp"
#include "norvane/core/result.hpp"

namespace norvane::core {

// The failure of a remote operation: a French sentence for the user, whether trying the same
// operation again later may succeed (network failures, an unreadable local file, HTTP 429 and
// HTTP 500 to 599), and whether it says the server cannot be reached or stopped answering (no
// connection, no answer, a time-out; not an answer with an error status). After such a failure the
// queue processor leaves the rest of the queue for the next cycle instead of waiting out the same
// time-out once per operation.
struct RemoteError {
  std::string message;
  bool retryable = false;
  bool unreachable = false;
  bool operator==(const RemoteError&) const = default;
};

template <typename T>
using RemoteResult = Result<T, RemoteError>;
using RemoteStatus = Result<Unit, RemoteError>;

// Body of the upload intent. Optional members are left out of the JSON when absent, never null.
struct UploadIntentRequest {
  std::string space_id;
  std::string path;  // remote path inside the space, '/'-separated, beginning with '/'
  int64_t size_bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::optional<std::string> content_type;
  std::optional<std::string> base_file_id;
  std::optional<int64_t> base_version;
  bool operator==(const UploadIntentRequest&) const = default;
};

// The server's answer to an upload intent. `action` "noop": nothing to upload; "conflict" (or
// `conflict` true): refused as a conflict; anything else: upload to `upload_url`.
struct UploadIntentResponse {
  std::string action;
  std::optional<std::string> upload_url;
  std::optional<std::string> upload_token;
  std::string file_id;
  int64_t version = 0;
  bool conflict = false;
  std::optional<std::string> conflict_reason;
  bool operator==(const UploadIntentResponse&) const = default;
};

// Body of the upload completion; `etag` is left out when absent.
struct UploadCompleteRequest {
  std::string upload_token;
  std::string file_id;
  int64_t version = 0;
  std::string sha256;
  int64_t size_bytes = 0;
  std::optional<std::string> etag;
  bool operator==(const UploadCompleteRequest&) const = default;
};

// The server's current version of one file it still holds, with its digest when the server gives
// one (what tells an upload this client made from another version of the same number).
struct RemoteFileVersion {
  std::string file_id;
  int64_t version = 0;
  std::optional<std::string> sha256;
  bool operator==(const RemoteFileVersion&) const = default;
};

// The text of a remote that cannot tell current versions (see `current_versions`).
inline constexpr const char* kRemoteVersionsUnavailable =
    "vérification des versions distantes indisponible : suppression non envoyée";

// The remote-operation interface. The queue processor calls these one at a time on its own thread;
// each call blocks until it has its result and makes exactly one request (no retry of its own).
class DriveRemote {
 public:
  virtual ~DriveRemote() = default;

  virtual RemoteResult<UploadIntentResponse> request_upload_intent(const UploadIntentRequest& request) = 0;
  // Streams the file at `local_file` to the signed `upload_url`; answers the blob's ETag when the
  // store gave a usable one.
  virtual RemoteResult<std::optional<std::string>> put_blob(const std::string& upload_url,
                                                            const std::string& content_type,
                                                            const std::filesystem::path& local_file) = 0;
  virtual RemoteStatus complete_upload(const UploadCompleteRequest& request) = 0;
  virtual RemoteStatus delete_remote_file(const std::string& file_id) = 0;
  virtual RemoteStatus move_remote_file(const std::string& file_id, const std::string& new_remote_path) = 0;

  // The server's current version of each of `file_ids`, files of the space `space_id`, for the
  // queue processor to check before it sends any delete: a remote delete is sent only when the
  // server still holds the version this client last synchronised (an edit made elsewhere since
  // wins over the local delete). Asked once per space and queue run for all the space's due
  // deletes, so an implementation may answer from one listing of the space. A file the server no
  // longer holds is left out of the answer; files not asked for may be listed and are ignored.
  // The default refuses (not retryable), so a remote that cannot tell sends no delete at all.
  virtual RemoteResult<std::vector<RemoteFileVersion>> current_versions(const std::string& space_id,
                                                                        const std::vector<std::string>& file_ids) {
    (void)space_id;
    (void)file_ids;
    return err(RemoteError{kRemoteVersionsUnavailable, false});
  }
};

// Ordered writers: keys in declaration order, absent optionals left out.
json::Value to_json(const UploadIntentRequest& r);
json::Value to_json(const UploadIntentResponse& r);
json::Value to_json(const UploadCompleteRequest& r);

}  // namespace norvane::core

namespace norvane::json {
// Strict readers (required / optional / defaulted members; unknown keys skipped).
template <>
struct Decoder<core::UploadIntentRequest> {
  static Result<core::UploadIntentRequest, JsonError> decode(const Document& doc, const Value& v);
};
template <>
struct Decoder<core::UploadIntentResponse> {
  static Result<core::UploadIntentResponse, JsonError> decode(const Document& doc, const Value& v);
};
template <>
struct Decoder<core::UploadCompleteRequest> {
  static Result<core::UploadCompleteRequest, JsonError> decode(const Document& doc, const Value& v);
};
}  // namespace norvane::json
