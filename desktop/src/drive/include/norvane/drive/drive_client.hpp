#pragma once
// DriveClient: the remote file operations of a push (upload intent, blob upload, upload
// completion, delete, move) on the Drive API and the blob store, behind the sync core's
// DriveRemote interface. The push builds one per cycle and lends it to process_queue; its spaces
// request goes through the same API client.
//
// Each operation makes exactly one request and never repeats it: repetition is the queue
// processor's, driven by RemoteError::retryable. Failure texts are French sentences naming the
// operation, followed by the HTTP client's text (which never carries a URL's query) or the
// operating system's.
//
// `RemoteError::unreachable` marks the failures that say the server (or the blob store) could not
// be reached or stopped answering: not sent, no answer, time-out. An answer with any status is not.
//
// Retryable: anything that did not get a complete answer (not sent, no answer, time-out, a body
// that broke off), an unreadable local file, a file that changed size while it was sent, and
// the statuses 401, 408, 429 and 500 to 599. A 401 is retryable because the token may be renewed
// by a new sign-in before the next attempt; an answer that does not fit its record is final.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/core/remote.hpp"
#include "norvane/core/result.hpp"
#include "norvane/drive/drive_api.hpp"
#include "norvane/drive/http_client.hpp"

namespace norvane::drive {

// How the two clients of a push bound their requests. Tests shorten them.
struct DriveClientOptions {
  // Every Drive API request: a whole-request limit of 30 s.
  HttpClientOptions api = HttpClientOptions::api(std::chrono::seconds(30));
  // Blob uploads: a connect limit and stall detection, no whole-request limit (a large file on a
  // slow link must be able to finish).
  HttpClientOptions blob = HttpClientOptions::blob();
};

// Whether a refused status may be overcome by trying the same operation later.
bool retryable_status(int status);

class DriveClient final : public core::DriveRemote {
 public:
  // `api_base_url` as configured (trailing '/' removed here); `token` is the access token copied
  // at the start of the cycle. Fails only when an HTTP client cannot be built.
  static Result<DriveClient, HttpFailure> create(std::string_view api_base_url, std::string token,
                                                 DriveClientOptions options = {});

  DriveClient(DriveClient&&) noexcept = default;
  DriveClient& operator=(DriveClient&&) noexcept = default;
  DriveClient(const DriveClient&) = delete;
  DriveClient& operator=(const DriveClient&) = delete;
  ~DriveClient() override = default;

  const std::string& base_url() const { return base_url_; }
  // Where the push's own API requests go (the spaces list), with the same token.
  ApiTarget target() const { return ApiTarget{base_url_, token_}; }
  HttpClient& api_client() { return api_client_; }

  core::RemoteResult<core::UploadIntentResponse> request_upload_intent(
      const core::UploadIntentRequest& request) override;
  core::RemoteResult<std::optional<std::string>> put_blob(const std::string& upload_url,
                                                          const std::string& content_type,
                                                          const std::filesystem::path& local_file) override;
  core::RemoteStatus complete_upload(const core::UploadCompleteRequest& request) override;
  core::RemoteStatus delete_remote_file(const std::string& file_id) override;
  core::RemoteStatus move_remote_file(const std::string& file_id, const std::string& new_remote_path) override;
  // One GET of the space's tree: the current version of every active file of the space (the queue
  // checks a delete against it). A file the server no longer holds, or holds in another state, is
  // not in the answer.
  core::RemoteResult<std::vector<core::RemoteFileVersion>> current_versions(
      const std::string& space_id, const std::vector<std::string>& file_ids) override;

 private:
  DriveClient(std::string base_url, std::string token, HttpClient api_client, HttpClient blob_client);

  std::string base_url_;
  std::string token_;
  HttpClient api_client_;
  HttpClient blob_client_;
};

}  // namespace norvane::drive
