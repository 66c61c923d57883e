#pragma once
// The program's HTTP layer, on libcurl. One client per time-out policy, one curl handle per client,
// requests one at a time. Blocking: the caller's thread waits for the answer. A client keeps its
// connections open between requests (HTTP keep-alive), as long as answers are read to their end.
//
// Safety rules held here for every caller:
//   - only https, and http only towards loopback hosts (127.0.0.0/8, ::1, localhost); redirects are
//     followed under the same rule (at most 10); a client made `https_only` refuses plain http
//     everywhere, redirect targets included;
//   - TLS certificates are always verified;
//   - a header name or value with control characters is refused before anything is sent;
//   - a URL inside a failure text never carries its query, fragment or user information (signed
//     blob URLs carry their credentials in the query);
//   - no user-agent is sent; curl's "Expect: 100-continue" is turned off;
//   - proxies are taken from the environment, never for loopback hosts.
//
// Failure texts (other modules look for their words, keep them exact):
//   transport: "error sending request for url (<url without query>): <curl's reason>"
//   builder:   "builder error"
//   decoding:  "error decoding response body"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvane/core/result.hpp"

namespace norvane::drive {

// Headers in arrival (or sending) order; names compared without regard to ASCII case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // The first value under `name`, or none.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

bool iequals(std::string_view a, std::string_view b);

enum class HttpFailureKind {
  NotSent,   // no connection: refused, name resolution, TLS, a refused redirect target
  NoAnswer,  // sent, but the connection broke before a complete answer head
  TimedOut,  // the time-out ran out before the answer head (or the transfer stalled)
  Builder,   // the request could not be formed: URL, scheme, host, header values
  Decode,    // the body broke off, ran out of time, exceeded the cap or did not fit its record
  Aborted,   // the caller's sink or source stopped the transfer (its own error explains why)
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::NotSent;
  std::string text;    // the exact texts listed at the top of this file
  std::string detail;  // for logs and tests: curl's reason or the JSON reader's message; no secrets
  int status = 0;      // the answer's status when the failure came after its head (Decode), else 0

  // The request could not be sent or answered (the three transport kinds).
  bool is_transport() const {
    return kind == HttpFailureKind::NotSent || kind == HttpFailureKind::NoAnswer || kind == HttpFailureKind::TimedOut;
  }
  bool operator==(const HttpFailure&) const = default;
};

inline constexpr std::string_view kBuilderErrorText = "builder error";
inline constexpr std::string_view kDecodeErrorText = "error decoding response body";

HttpFailure builder_failure(std::string detail);
HttpFailure decode_failure(std::string detail);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(int status);
// The standard reason phrase, or empty when the code has none.
std::string_view reason_phrase(int status);
// The client's own text for a refused status: "HTTP status client error (404 Not Found) for url
// (<url without query>)", "HTTP status server error (…)" for 5xx.
std::string status_failure_text(int status, std::string_view url);

// `url` without its query, fragment and user information, as shown in failure texts.
std::string redact_url(std::string_view url);

// Whether `url` may be fetched: parses, scheme https, or http towards a loopback host. Returns the
// reason when not.
std::optional<std::string> url_refusal(std::string_view url);

// The request body.
struct BytesBody {
  std::string bytes;
};
// A body streamed from an open file descriptor (borrowed: the caller keeps and closes it), read
// from its current offset. With a length, exactly that many bytes are sent and declared as the
// content length (a file that shrinks meanwhile fails the request); without one, the body goes
// chunked.
struct FileBody {
  int fd = -1;
  std::optional<int64_t> length;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::optional<BytesBody> bytes_body;
  std::optional<FileBody> file_body;
};

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;        // of the final answer only (not of redirects or 1xx)
  std::string effective_url;  // after redirects (may carry a query: never log it)
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
  bool success() const { return head.status >= 200 && head.status <= 299; }
};

// How a client bounds its requests.
struct HttpClientOptions {
  // Whole request, from the start to the end of the answer body; zero: none.
  std::chrono::milliseconds total_timeout{0};
  // Time to establish the connection (TCP and TLS); zero: curl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Stall detection: the transfer is cut when it moves fewer than `stall_min_bytes_per_sec` bytes
  // per second for `stall_time` (zero: off). Waiting for the answer head counts as no progress.
  long stall_min_bytes_per_sec = 0;
  std::chrono::seconds stall_time{0};
  // Largest answer body read into memory by `send` (records are small).
  std::size_t max_body_bytes = 64u << 20;
  // A certificate authority file trusted instead of the system's store (empty: the system's).
  // Peer and host checks stay on either way; only test builds set it.
  std::string ca_file;
  // Every hop https, loopback included: plain http is refused for the request and for each
  // redirect target (the updater, whose feed and packages must never come over plain http).
  bool https_only = false;

  // The API's JSON requests: a whole-request limit (20 s for sign-in and the spaces list, 30 s for
  // a cycle's API calls).
  static HttpClientOptions api(std::chrono::milliseconds total_timeout);
  // Blob transfers: a file of any size on a slow link must be able to finish, so no whole-request
  // limit; a connect limit and stall detection instead.
  static HttpClientOptions blob(std::chrono::milliseconds connect_timeout = std::chrono::seconds(30),
                                std::chrono::seconds stall_time = std::chrono::seconds(60),
                                long stall_min_bytes_per_sec = 1024);
};

// What a streamed download does with the answer. `on_head` sees the final answer head and says
// whether to read the body (false: stop, the response head is returned without body). `on_data`
// gets each chunk as it arrives; returning false aborts the transfer with kind Aborted.
struct DownloadSink {
  std::function<bool(const HttpResponseHead&)> on_head;
  std::function<bool(std::string_view chunk)> on_data;
};

class HttpClient {
 public:
  // Fails (kind Builder) only when curl cannot give a handle.
  static Result<HttpClient, HttpFailure> create(HttpClientOptions options);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const;

  // Sends the request and reads the whole answer body (at most `max_body_bytes`, else Decode).
  // A refused status is not a failure here: the caller reads `head.status`.
  Result<HttpResponse, HttpFailure> send(const HttpRequest& request);
  // Like `send`, but only the head is wanted (status-only answers, blob PUT): the body is read and
  // dropped, so the connection is kept for the next request (one longer than 64 KiB is cut
  // instead, and a body that breaks off after the head is no failure).
  Result<HttpResponseHead, HttpFailure> send_head_only(const HttpRequest& request);
  // Streams the answer body into `sink` (blob downloads). Body failures after the head are Decode.
  Result<HttpResponseHead, HttpFailure> download(const HttpRequest& request, DownloadSink& sink);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::drive
