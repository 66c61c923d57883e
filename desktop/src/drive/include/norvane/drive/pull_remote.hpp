#pragma once
// What a pull asks of the server, as one interface: the spaces list (on the pull's reading), a
// space's file tree, one page of its change feed, a file's download link, and the blob behind a
// link streamed into a sink. `DrivePullRemote` carries them over the Drive API and the blob store;
// an in-memory server behind the same interface lets the pull's rules be tested without sockets,
// as `core::DriveRemote` does for the push.
//
// Failures are `ApiError`s as the wire layer gives them (drive_api.hpp): the caller words them and
// tells the connectivity report what kind of failure it was.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/core/result.hpp"
#include "norvane/drive/api_records.hpp"
#include "norvane/drive/drive_api.hpp"
#include "norvane/drive/http_client.hpp"

namespace norvane::drive {

class PullRemote {
 public:
  virtual ~PullRemote() = default;
  // GET /api/drive/spaces: anything outside 200-299 is a refusal.
  virtual ApiResult<std::vector<ApiSpace>> spaces() = 0;
  virtual ApiResult<ApiTreeResponse> tree(std::string_view space_id) = 0;
  virtual ApiResult<ApiChangesResponse> changes(std::string_view space_id, int64_t since_event_id) = 0;
  virtual ApiResult<ApiDownloadUrlResponse> download_link(const std::string& file_id) = 0;
  // Streams the blob behind a signed link into `sink`; its `on_head` sees only a 2xx head, and a
  // refused status ends with Refused before anything reaches the sink.
  virtual ApiResult<HttpResponseHead> download_blob(const std::string& url, DownloadSink& sink) = 0;
};

// How the pull's two clients bound their requests: API calls 30 s for the whole request, blobs a
// connect limit and stall detection (a large file on a slow link can finish). Tests shorten them.
struct PullRemoteOptions {
  HttpClientOptions api = HttpClientOptions::api(std::chrono::seconds(30));
  HttpClientOptions blob = HttpClientOptions::blob();
};

// The Drive API and the blob store, with one client each for the whole cycle, so connections are
// reused across spaces and files.
class DrivePullRemote final : public PullRemote {
 public:
  // Fails only when a client cannot be built.
  static Result<DrivePullRemote, HttpFailure> create(ApiTarget target, const PullRemoteOptions& options = {});

  DrivePullRemote(ApiTarget target, HttpClient api, HttpClient blob)
      : target_(std::move(target)), api_(std::move(api)), blob_(std::move(blob)) {}

  ApiResult<std::vector<ApiSpace>> spaces() override;
  ApiResult<ApiTreeResponse> tree(std::string_view space_id) override;
  ApiResult<ApiChangesResponse> changes(std::string_view space_id, int64_t since_event_id) override;
  ApiResult<ApiDownloadUrlResponse> download_link(const std::string& file_id) override;
  ApiResult<HttpResponseHead> download_blob(const std::string& url, DownloadSink& sink) override;

 private:
  ApiTarget target_;
  HttpClient api_;
  HttpClient blob_;
};

}  // namespace norvane::drive
