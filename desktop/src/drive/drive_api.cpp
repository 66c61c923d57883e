/*
 * Builds the drive server's URLs and runs each API call over an HttpClient, turning transport
 * failures and unaccepted statuses into a single ApiError shape that always carries a redacted
 * URL. Calls that return a record go through exchange, which collects the body in memory up to the
 * client's max_body_bytes; read_record then decodes it. Calls that need only a status use
 * send_head_only through status_only. Blob transfers to and from storage URLs use a separate
 * client and no bearer token. Which statuses count as refused is passed in as a function pointer,
 * so the push side's space listing accepts 1xx and 3xx answers that the other calls refuse.
 */
#include "norvane/drive/drive_api.hpp"

#include <functional>

namespace norvane::drive {

std::string trim_base_url(std::string_view api_base_url) {
  while (!api_base_url.empty() && api_base_url.back() == '/') api_base_url.remove_suffix(1);
  return std::string(api_base_url);
}

// Percent-encodes each byte outside A–Z, a–z, 0–9 and -._~ using upper-case hex. Multi-byte UTF-8
// is encoded byte by byte, so "é" (bytes C3 A9) becomes "%C3%A9" and a space becomes "%20".
std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble first, then low nibble: '/' (0x2F) gives "%2F", so an id cannot add path
      // segments.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string login_url(std::string_view base) { return std::string(base) + "/api/drive/desktop/login"; }
std::string spaces_url(std::string_view base) { return std::string(base) + "/api/drive/spaces"; }
std::string tree_url(std::string_view base, std::string_view space_id) {
  return std::string(base) + "/api/drive/tree?space_id=" + encode_component(space_id);
}
std::string changes_url(std::string_view base, std::string_view space_id, int64_t since_event_id) {
  // since_event_id is written in decimal. For example, space "a b" with 42 gives
  // ".../changes?space_id=a%20b&since_event_id=42".
  return std::string(base) + "/api/drive/changes?space_id=" + encode_component(space_id) +
         "&since_event_id=" + std::to_string(since_event_id);
}
std::string download_url_url(std::string_view base) { return std::string(base) + "/api/drive/download-url"; }
std::string upload_intent_url(std::string_view base) { return std::string(base) + "/api/drive/upload-intent"; }
std::string upload_complete_url(std::string_view base) { return std::string(base) + "/api/drive/upload-complete"; }
std::string file_url(std::string_view base, std::string_view file_id) {
  return std::string(base) + "/api/drive/files/" + encode_component(file_id);
}
// move_url reuses file_url, so the id is encoded the same way: "x/y" gives ".../files/x%2Fy/move".
std::string move_url(std::string_view base, std::string_view file_id) { return file_url(base, file_id) + "/move"; }

std::string ApiError::status_text() const { return drive::status_text(status); }

// An ETag is kept only if every byte is a tab or printable ASCII (0x20–0x7E). Any other byte drops
// the whole value to nullopt.
std::optional<std::string> usable_etag(const HttpHeaders& headers) {
  auto etag = headers.get("etag");
  if (!etag) return std::nullopt;
  for (unsigned char c : *etag) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return etag;
}

namespace {

// refused_unless_2xx refuses everything outside 200–299, including 1xx and 3xx. refused_4xx_5xx
// refuses only 400–599, so 304, for example, passes the second check and fails the first.
bool refused_unless_2xx(int status) { return status < 200 || status > 299; }
bool refused_4xx_5xx(int status) { return status >= 400 && status <= 599; }

ApiError from_failure(HttpFailure f, const std::string& url) {
  ApiError e;
  switch (f.kind) {
    case HttpFailureKind::Builder: e.kind = ApiErrorKind::Builder; break;
    case HttpFailureKind::Decode: e.kind = ApiErrorKind::Decode; break;
    case HttpFailureKind::Aborted: e.kind = ApiErrorKind::Aborted; break;
    // Every failure kind not listed above is reported as Transport.
    default: e.kind = ApiErrorKind::Transport; break;
  }
  e.failure = std::move(f);
  e.url = redact_url(url);
  return e;
}

// A refusal keeps the status and, when given, the body. Its failure field is also filled, with a
// status text and the status, so e.failure carries the status too.
ApiError refusal(int status, const std::string& url, std::string body = {}) {
  ApiError e;
  e.kind = ApiErrorKind::Refused;
  e.status = status;
  e.url = redact_url(url);
  e.failure = HttpFailure{HttpFailureKind::Decode, status_failure_text(status, url), {}, status};
  e.body = std::move(body);
  return e;
}

HttpRequest api_request(std::string method, std::string url, const std::string* token) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  // Only calls given a token get an authorization header; the sign-in and blob calls pass nullptr.
  if (token) r.headers.add("authorization", "Bearer " + *token);
  return r;
}

// Adds a compact JSON body; text that is not UTF-8 cannot be written and fails as a builder error.
Result<Unit, HttpFailure> with_json_body(HttpRequest& r, const json::Value& body) {
  auto text = json::dump_compact(body);
  if (!text.ok()) return err(builder_failure(text.error().text()));
  r.headers.add("content-type", "application/json");
  r.bytes_body = BytesBody{std::move(text).value()};
  return Unit{};
}

struct Answer {
  HttpResponseHead head;
  std::string body;
};

// One exchange that reads the body of an accepted answer whole (within the client's cap). A refused
// answer's body is read only when `read_refusal_body` (the sign-in's message); one that cannot be
// read then counts as empty.
ApiResult<Answer> exchange(HttpClient& client, const HttpRequest& req, bool (*refused)(int), bool read_refusal_body) {
  const std::size_t cap = client.options().max_body_bytes;
  Answer answer;
  bool too_large = false;
  int head_status = 0;
  DownloadSink sink;
  // Returning false stops the transfer after the head. head_status is recorded first so that the
  // failure branch below can still tell a refusal apart from a transport fault.
  sink.on_head = [&](const HttpResponseHead& h) {
    head_status = h.status;
    return read_refusal_body || !refused(h.status);
  };
  sink.on_data = [&](std::string_view chunk) {
    // The cap is checked before appending, so the body never exceeds it. With a cap of 1000, 900
    // bytes held and a 200-byte chunk arriving, the download stops and too_large is set.
    if (answer.body.size() + chunk.size() > cap) {
      too_large = true;
      return false;
    }
    answer.body.append(chunk);
    return true;
  };
  auto r = client.download(req, sink);
  // The order below decides the error. A recorded refused status wins, reported as Refused with no
  // body. Next, an oversized body becomes a Decode failure. Next, an Aborted failure that came
  // after a head is reported as Decode. Only an abort before any head stays Aborted.
  if (!r.ok()) {
    HttpFailure f = std::move(r).error();
    if (head_status != 0 && refused(head_status)) return err(refusal(head_status, req.url));
    if (too_large) f = decode_failure("answer body larger than " + std::to_string(cap) + " bytes");
    if (head_status != 0 && f.kind == HttpFailureKind::Aborted) f = decode_failure(f.detail);
    f.status = head_status;
    return err(from_failure(std::move(f), req.url));
  }
  answer.head = std::move(r).value();
  // When read_refusal_body let a refused answer's body through, that body is kept in the error.
  if (refused(answer.head.status)) return err(refusal(answer.head.status, req.url, std::move(answer.body)));
  return answer;
}

template <typename T>
ApiResult<T> fetch_record(HttpClient& client, const HttpRequest& req, bool (*refused)(int) = refused_unless_2xx) {
  auto a = exchange(client, req, refused, false);
  if (!a.ok()) return err(std::move(a).error());
  // A body that does not decode as T is reported through from_failure, with the answer's status
  // attached.
  auto rec = read_record<T>(a.value().body);
  if (!rec.ok()) {
    HttpFailure f = std::move(rec).error();
    f.status = a.value().head.status;
    return err(from_failure(std::move(f), req.url));
  }
  return std::move(rec).value();
}

ApiResult<Unit> status_only(HttpClient& client, const HttpRequest& req) {
  auto r = client.send_head_only(req);
  if (!r.ok()) return err(from_failure(std::move(r).error(), req.url));
  if (refused_unless_2xx(r.value().status)) return err(refusal(r.value().status, req.url));
  return Unit{};
}

}  // namespace

ApiResult<DesktopLoginResponse> post_login(HttpClient& client, std::string_view base_url, const LoginRequest& body) {
  HttpRequest req = api_request("POST", login_url(base_url), nullptr);
  if (auto b = with_json_body(req, to_json(body)); !b.ok()) return err(from_failure(std::move(b).error(), req.url));
  // The sign-in reads a refused answer's body so the server's message reaches the error.
  auto a = exchange(client, req, refused_unless_2xx, true);
  if (!a.ok()) return err(std::move(a).error());
  auto rec = read_record<DesktopLoginResponse>(a.value().body);
  if (!rec.ok()) return err(from_failure(std::move(rec).error(), req.url));
  return std::move(rec).value();
}

ApiResult<std::vector<DriveSpaceResponse>> get_spaces(HttpClient& client, const ApiTarget& target) {
  return fetch_record<std::vector<DriveSpaceResponse>>(client,
                                                       api_request("GET", spaces_url(target.base_url), &target.token));
}

ApiResult<std::vector<ApiSpace>> get_spaces_for_pull(HttpClient& client, const ApiTarget& target) {
  return fetch_record<std::vector<ApiSpace>>(client, api_request("GET", spaces_url(target.base_url), &target.token));
}

ApiResult<std::vector<ApiSpaceLite>> get_spaces_for_push(HttpClient& client, const ApiTarget& target) {
  return fetch_record<std::vector<ApiSpaceLite>>(client, api_request("GET", spaces_url(target.base_url), &target.token),
                                                 refused_4xx_5xx);
}

ApiResult<ApiTreeResponse> get_tree(HttpClient& client, const ApiTarget& target, std::string_view space_id) {
  return fetch_record<ApiTreeResponse>(client, api_request("GET", tree_url(target.base_url, space_id), &target.token));
}

ApiResult<ApiChangesResponse> get_changes(HttpClient& client, const ApiTarget& target, std::string_view space_id,
                                          int64_t since_event_id) {
  return fetch_record<ApiChangesResponse>(
      client, api_request("GET", changes_url(target.base_url, space_id, since_event_id), &target.token));
}

ApiResult<ApiDownloadUrlResponse> post_download_url(HttpClient& client, const ApiTarget& target,
                                                    const DownloadUrlRequest& body) {
  HttpRequest req = api_request("POST", download_url_url(target.base_url), &target.token);
  if (auto b = with_json_body(req, to_json(body)); !b.ok()) return err(from_failure(std::move(b).error(), req.url));
  return fetch_record<ApiDownloadUrlResponse>(client, req);
}

ApiResult<HttpResponseHead> get_blob(HttpClient& blob_client, const std::string& download_url, DownloadSink& sink) {
  HttpRequest req = api_request("GET", download_url, nullptr);
  int refused_status = 0;
  DownloadSink guard;
  // The caller's sink only ever sees accepted heads. A refused status stops the download before
  // the caller's on_head runs, and the refusal is reported even if download returned ok.
  guard.on_head = [&](const HttpResponseHead& h) {
    if (refused_unless_2xx(h.status)) {
      refused_status = h.status;
      return false;
    }
    return sink.on_head ? sink.on_head(h) : true;
  };
  // A missing callback in the caller's sink counts as "continue", so an empty sink still reads the
  // whole body.
  guard.on_data = [&](std::string_view chunk) { return sink.on_data ? sink.on_data(chunk) : true; };
  auto r = blob_client.download(req, guard);
  if (refused_status != 0) return err(refusal(refused_status, req.url));
  if (!r.ok()) return err(from_failure(std::move(r).error(), req.url));
  return std::move(r).value();
}

ApiResult<UploadIntentResponse> post_upload_intent(HttpClient& client, const ApiTarget& target,
                                                   const UploadIntentRequest& body) {
  HttpRequest req = api_request("POST", upload_intent_url(target.base_url), &target.token);
  if (auto b = with_json_body(req, to_json(body)); !b.ok()) return err(from_failure(std::move(b).error(), req.url));
  return fetch_record<UploadIntentResponse>(client, req);
}

ApiResult<HttpResponseHead> put_blob(HttpClient& blob_client, const std::string& upload_url,
                                     const std::string& content_type, FileBody file) {
  HttpRequest req = api_request("PUT", upload_url, nullptr);
  // Block-blob headers for the storage URL. The body comes from the FileBody, and only the
  // response head is read.
  req.headers.add("x-ms-blob-type", "BlockBlob");
  req.headers.add("Content-Type", content_type);
  req.file_body = file;
  auto r = blob_client.send_head_only(req);
  if (!r.ok()) return err(from_failure(std::move(r).error(), req.url));
  if (refused_unless_2xx(r.value().status)) return err(refusal(r.value().status, req.url));
  return std::move(r).value();
}

ApiResult<Unit> post_upload_complete(HttpClient& client, const ApiTarget& target, const UploadCompleteRequest& body) {
  HttpRequest req = api_request("POST", upload_complete_url(target.base_url), &target.token);
  if (auto b = with_json_body(req, to_json(body)); !b.ok()) return err(from_failure(std::move(b).error(), req.url));
  // upload-complete, delete and move need only a 2xx status; no answer body is read.
  return status_only(client, req);
}

ApiResult<Unit> delete_file(HttpClient& client, const ApiTarget& target, std::string_view file_id) {
  return status_only(client, api_request("DELETE", file_url(target.base_url, file_id), &target.token));
}

ApiResult<Unit> post_move(HttpClient& client, const ApiTarget& target, std::string_view file_id,
                          const MoveRequest& body) {
  HttpRequest req = api_request("POST", move_url(target.base_url, file_id), &target.token);
  if (auto b = with_json_body(req, to_json(body)); !b.ok()) return err(from_failure(std::move(b).error(), req.url));
  return status_only(client, req);
}

}  // namespace norvane::drive
