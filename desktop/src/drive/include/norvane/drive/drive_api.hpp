#pragma once
// The Drive API requests, one function per request the program sends, and the blob store
// transfers. Callers wrap the failures in their own French texts.
//
//   POST {base}/api/drive/desktop/login              no bearer   LoginRequest         -> DesktopLoginResponse
//   GET  {base}/api/drive/spaces                     bearer                            -> list of spaces
//   GET  {base}/api/drive/tree?space_id={}           bearer                            -> ApiTreeResponse
//   GET  {base}/api/drive/changes?space_id={}&since_event_id={}  bearer               -> ApiChangesResponse
//   POST {base}/api/drive/download-url               bearer      DownloadUrlRequest   -> ApiDownloadUrlResponse
//   GET  {download_url}                              never       (streamed to a sink)
//   POST {base}/api/drive/upload-intent              bearer      UploadIntentRequest  -> UploadIntentResponse
//   PUT  {upload_url}                                never       the file, streamed   -> "etag" header
//   POST {base}/api/drive/upload-complete            bearer      UploadCompleteRequest   (status only)
//   DELETE {base}/api/drive/files/{}                 bearer                              (status only)
//   POST {base}/api/drive/files/{}/move              bearer      MoveRequest             (status only)
//
// Identifiers put into a URL (space id, file id) are percent-encoded as one component, so '/', '?',
// '#', '&' and '=' in an id cannot change the route or the query. Signed blob URLs are used exactly
// as the API gave them, and never carry the bearer token. No user-agent is set. JSON bodies carry
// "content-type: application/json".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/core/result.hpp"
#include "norvane/drive/api_records.hpp"
#include "norvane/drive/http_client.hpp"

namespace norvane::drive {

// `api_base_url` with every trailing '/' removed ("https://h//" -> "https://h"; "///" -> "").
std::string trim_base_url(std::string_view api_base_url);
// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (so a space becomes %20).
std::string encode_component(std::string_view text);

// Request URLs; `base` is already trimmed.
std::string login_url(std::string_view base);
std::string spaces_url(std::string_view base);
std::string tree_url(std::string_view base, std::string_view space_id);
std::string changes_url(std::string_view base, std::string_view space_id, int64_t since_event_id);
std::string download_url_url(std::string_view base);
std::string upload_intent_url(std::string_view base);
std::string upload_complete_url(std::string_view base);
std::string file_url(std::string_view base, std::string_view file_id);
std::string move_url(std::string_view base, std::string_view file_id);

// Where API requests go: the trimmed base URL and the bearer token.
struct ApiTarget {
  std::string base_url;
  std::string token;
};

enum class ApiErrorKind {
  Transport,  // not sent, no answer, timed out (HttpFailure::is_transport)
  Builder,    // the request could not be formed ("builder error")
  Refused,    // the status is a refusal
  Decode,     // the body could not be read or does not fit its record ("error decoding response body")
  Aborted,    // a download sink or upload source stopped the transfer
};

struct ApiError {
  ApiErrorKind kind = ApiErrorKind::Transport;
  // Transport, Builder, Decode, Aborted: the HTTP client's failure (its `text` is what callers
  // put in their messages). Refused: `failure.text` is the client's status failure text,
  // "HTTP status client error (404 Not Found) for url (…)".
  HttpFailure failure;
  int status = 0;    // Refused only
  std::string body;  // Refused answers of the sign-in only: the error body as received
  std::string url;   // the request URL without its query (for logs)

  // The HTTP client's text: `failure.text`.
  const std::string& text() const { return failure.text; }
  // Refused: "503 Service Unavailable".
  std::string status_text() const;
  // The refusal is one a later attempt may overcome: 429 or 500 to 599.
  bool retryable_status() const {
    return kind == ApiErrorKind::Refused && (status == 429 || (status >= 500 && status <= 599));
  }
};

template <typename T>
using ApiResult = Result<T, ApiError>;

// Sign-in. A refusal carries the answer body (read whole, within the client's cap) for its message.
ApiResult<DesktopLoginResponse> post_login(HttpClient& client, std::string_view base_url, const LoginRequest& body);

// Spaces list. The first two treat anything outside 200-299 as a refusal; the push's variant only
// 400-599 and reads every other answer as the list.
ApiResult<std::vector<DriveSpaceResponse>> get_spaces(HttpClient& client, const ApiTarget& target);
ApiResult<std::vector<ApiSpace>> get_spaces_for_pull(HttpClient& client, const ApiTarget& target);
ApiResult<std::vector<ApiSpaceLite>> get_spaces_for_push(HttpClient& client, const ApiTarget& target);

ApiResult<ApiTreeResponse> get_tree(HttpClient& client, const ApiTarget& target, std::string_view space_id);
ApiResult<ApiChangesResponse> get_changes(HttpClient& client, const ApiTarget& target, std::string_view space_id,
                                          int64_t since_event_id);
ApiResult<ApiDownloadUrlResponse> post_download_url(HttpClient& client, const ApiTarget& target,
                                                    const DownloadUrlRequest& body);

// GET of a signed download URL, streamed into `sink` (its `on_head` sees only a 2xx head). A refused
// status ends with Refused before anything reaches the sink; a body that breaks off is Decode.
ApiResult<HttpResponseHead> get_blob(HttpClient& blob_client, const std::string& download_url, DownloadSink& sink);

ApiResult<UploadIntentResponse> post_upload_intent(HttpClient& client, const ApiTarget& target,
                                                   const UploadIntentRequest& body);

// PUT of the file to a signed upload URL: headers "x-ms-blob-type: BlockBlob" and "Content-Type",
// the content length from `file.length` (chunked when absent). Answers the 2xx head; the body is not
// read.
ApiResult<HttpResponseHead> put_blob(HttpClient& blob_client, const std::string& upload_url,
                                     const std::string& content_type, FileBody file);

ApiResult<Unit> post_upload_complete(HttpClient& client, const ApiTarget& target, const UploadCompleteRequest& body);
ApiResult<Unit> delete_file(HttpClient& client, const ApiTarget& target, std::string_view file_id);
ApiResult<Unit> post_move(HttpClient& client, const ApiTarget& target, std::string_view file_id,
                          const MoveRequest& body);

// The ETag of a blob PUT answer: the first "etag" header when every byte is a tab or 0x20-0x7E
// (quotes kept, empty allowed); none otherwise.
std::optional<std::string> usable_etag(const HttpHeaders& headers);

// Reads `body` as T under the strict rules; the failure is the HTTP client's decoding failure with
// the reader's message as detail.
template <typename T>
Result<T, HttpFailure> read_record(std::string_view body) {
  auto r = json::read_as<T>(body);
  if (!r.ok()) return err(decode_failure(r.error().text()));
  return std::move(r).value();
}

}  // namespace norvane::drive
