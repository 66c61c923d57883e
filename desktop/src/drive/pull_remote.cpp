/*
 * Hands each pull request of the PullRemote interface to the wire-layer function for it. API calls
 * go through the `api_` client with the stored target (base URL and token), and blob downloads go
 * through the `blob_` client with the link alone. `create` builds both clients once, so a cycle
 * reuses them for every space and file.
 */
#include "norvane/drive/pull_remote.hpp"

#include <utility>

namespace norvane::drive {

// Each client is built from its own options; a client that cannot be built ends `create` with its
// HttpFailure.
Result<DrivePullRemote, HttpFailure> DrivePullRemote::create(ApiTarget target, const PullRemoteOptions& options) {
  NV_TRY(HttpClient api, HttpClient::create(options.api));
  NV_TRY(HttpClient blob, HttpClient::create(options.blob));
  return DrivePullRemote(std::move(target), std::move(api), std::move(blob));
}

ApiResult<std::vector<ApiSpace>> DrivePullRemote::spaces() { return get_spaces_for_pull(api_, target_); }

ApiResult<ApiTreeResponse> DrivePullRemote::tree(std::string_view space_id) {
  return get_tree(api_, target_, space_id);
}

ApiResult<ApiChangesResponse> DrivePullRemote::changes(std::string_view space_id, int64_t since_event_id) {
  return get_changes(api_, target_, space_id, since_event_id);
}

ApiResult<ApiDownloadUrlResponse> DrivePullRemote::download_link(const std::string& file_id) {
  return post_download_url(api_, target_, DownloadUrlRequest{file_id});
}

// Only the link and the sink go to the blob store: neither the target nor its token is passed.
ApiResult<HttpResponseHead> DrivePullRemote::download_blob(const std::string& url, DownloadSink& sink) {
  return get_blob(blob_, url, sink);
}

}  // namespace norvane::drive
