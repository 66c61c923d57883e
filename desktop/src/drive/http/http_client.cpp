/*
 * Sends HTTP requests through one reusable curl easy handle per client, in three modes: the whole
 * body read into memory under a size cap, the head only with a short body drained and dropped, or
 * the body streamed to a caller's sink. `perform` checks the request, builds the header list and
 * runs one `exchange` per redirect hop, checking each new target against the URL policy and
 * rewriting the method, body and credentials as needed. `exchange` resets the handle, has
 * `set_transfer_options` and `set_body` configure it, and the static callbacks fill a per-hop
 * `Transfer` that later tells success from each kind of failure. The client's mutex serializes
 * requests on the shared handle, and curl's global setup runs once per process before the first
 * handle exists.
 */
#include "norvane/drive/http_client.hpp"

#include "http_internal.hpp"

#include <curl/curl.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace norvane::drive {

HttpClientOptions HttpClientOptions::api(std::chrono::milliseconds total_timeout) {
  HttpClientOptions o;
  o.total_timeout = total_timeout;
  return o;
}

// Sets a connect limit and a stall rule: the transfer fails once it moves fewer than
// `stall_min_bytes_per_sec` bytes per second for `stall_time`, so progress rather than elapsed
// time decides.
HttpClientOptions HttpClientOptions::blob(std::chrono::milliseconds connect_timeout, std::chrono::seconds stall_time,
                                          long stall_min_bytes_per_sec) {
  HttpClientOptions o;
  o.connect_timeout = connect_timeout;
  o.stall_time = stall_time;
  o.stall_min_bytes_per_sec = stall_min_bytes_per_sec;
  return o;
}

namespace {

// Lets concurrent first calls of `create` run `curl_global_init` exactly once, before any easy
// handle is made.
std::once_flag g_curl_init;

// Accepts only non-empty names made of token characters: "x-ms-blob-type" passes, "bad name" fails
// on the space, "a:b" on the colon.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // token characters of RFC 9110
    if (std::isalnum(c)) continue;
    // `strchr` also finds the string's terminating NUL, so without `c != 0` a zero byte inside a
    // name would count as allowed.
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

// Refuses control characters other than tab, and DEL, so a value cannot carry CR or LF and open a
// second header line; an empty value and bytes from 0x80 up pass.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// ReadAll keeps the body up to `max_body`, HeadOnly reads and drops up to `kDrainedBodyMax`,
// Stream hands each chunk to the sink.
enum class Mode { ReadAll, HeadOnly, Stream };

// A status-only answer's body is read and dropped up to this size, so that the connection stays
// open for the next request; a longer one costs more to read than a new connection, and is cut.
constexpr std::size_t kDrainedBodyMax = 64 * 1024;

// One exchange on the wire (one hop of a redirect chain).
struct Transfer {
  Mode mode = Mode::ReadAll;
  std::size_t max_body = 0;
  DownloadSink* sink = nullptr;

  // the answer head being read
  int status = 0;
  HttpHeaders headers;
  bool head_done = false;
  bool redirect_pending = false;  // a redirect head: its body is skipped, the caller follows it
  HttpResponseHead head;          // the final head, once head_done
  std::string body;

  // why a callback stopped the transfer
  bool stopped_at_head = false;  // on_head said no, or a HeadOnly body too long to drain: not a failure
  std::size_t drained = 0;       // HeadOnly: body bytes read and dropped
  bool body_too_large = false;
  bool sink_aborted = false;
  // Set by `on_read` just before it aborts, so `transfer_failure` can report a local read problem
  // instead of a network one.
  std::optional<int> read_errno;
  bool source_short = false;

  // upload source
  int fd = -1;
  // File offset where the body starts; `on_seek` counts from here, not from zero.
  off_t fd_start = 0;
  // When set, `on_read` sends exactly this many bytes and treats an early end of file as failure;
  // when empty, the body ends at end of file.
  std::optional<int64_t> length;
  int64_t sent = 0;

  CURL* curl = nullptr;
};

// Only a redirect status that carries a Location header counts; a 302 without one is handled as a
// final answer.
bool is_redirect(int status, const HttpHeaders& h) {
  switch (status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308: return h.contains("location");
    default: return false;
  }
}

// curl calls this once per header line, including the status lines of interim, redirect and final
// answers; each status line clears the headers so every answer keeps only its own. The code is the
// three characters after the first space: "HTTP/1.1 404 Not Found" gives 404, "HTTP/2 200" gives
// 200, and a non-digit leaves 0.
size_t on_header(char* data, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();
    t->status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') {
          code = 0;
          break;
        }
        code = code * 10 + (c - '0');
      }
      t->status = code;
    }
    return n;
  }
  // The blank line ends a head; only a final answer's head is copied into `head`.
  if (line.empty()) {
    if (t->status >= 100 && t->status < 200) return n;  // interim answer
    if (is_redirect(t->status, t->headers)) {
      t->redirect_pending = true;
      return n;
    }
    t->head_done = true;
    t->head.status = t->status;
    t->head.headers = t->headers;
    char* eff = nullptr;
    if (curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t->head.effective_url = eff;
    // Returning 0 makes curl abort the transfer; `stopped_at_head` lets `exchange` still return
    // the head as a success.
    if (t->mode == Mode::Stream && t->sink && t->sink->on_head && !t->sink->on_head(t->head)) {
      t->stopped_at_head = true;
      return 0;
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // folded or malformed line: ignored
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Names are kept as received, and a repeated header is added again rather than replaced.
  t->headers.add(std::string(name), std::string(value));
  return n;
}

// Returning less than `n` makes curl stop with a write error; the flag set just before tells
// `exchange` and `transfer_failure` why.
size_t on_write(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  if (t->redirect_pending) return n;  // the body of a redirect is of no use
  switch (t->mode) {
    case Mode::ReadAll:
      // With `max_body` 1000, a 900-byte body and a 200-byte chunk give 1100 > 1000: the transfer
      // stops and nothing of the chunk is kept.
      if (t->body.size() + n > t->max_body) {
        t->body_too_large = true;
        return 0;
      }
      t->body.append(data, n);
      return n;
    case Mode::HeadOnly:
      // Past 64 KiB the drain is cut; the head is already in, so `stopped_at_head` marks this as
      // not a failure.
      t->drained += n;
      if (t->drained > kDrainedBodyMax) {
        t->stopped_at_head = true;
        return 0;
      }
      return n;
    case Mode::Stream:
      if (t->sink && t->sink->on_data && !t->sink->on_data(std::string_view(data, n))) {
        t->sink_aborted = true;
        return 0;
      }
      return n;
  }
  return 0;
}

// With a length, never reads past it: length 10, sent 8 and a 16384-byte buffer read at most 2
// bytes; without one, a 0-byte read ends the body normally.
size_t on_read(char* buf, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t want = size * nitems;
  if (t->length) {
    int64_t left = *t->length - t->sent;
    if (left <= 0) return 0;
    want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
  }
  for (;;) {
    ssize_t got = ::read(t->fd, buf, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      t->read_errno = errno;
      return CURL_READFUNC_ABORT;
    }
    if (got == 0 && t->length) {
      // The file shrank under us: the declared length can no longer be met.
      t->source_short = true;
      return CURL_READFUNC_ABORT;
    }
    t->sent += got;
    return static_cast<size_t>(got);
  }
}

// curl seeks when it must send the body again; offsets are relative to `fd_start`, only SEEK_SET
// is supported, and `sent` is reset so the length cap counts from the new position.
int on_seek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (::lseek(t->fd, t->fd_start + static_cast<off_t>(offset), SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
  t->sent = offset;
  return CURL_SEEKFUNC_OK;
}

// Owns one hop's header list and frees it at scope end; a failed append leaves the previous list
// intact.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

const std::string& no_proxy_list() {
  static const std::string list = [] {
    std::string l = "localhost,127.0.0.0/8,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      const char* v = std::getenv(name);
      if (v && *v) {
        l = std::string(v) + "," + l;
        break;
      }
    }
    return l;
  }();
  return list;
}

HttpFailure sending_failure(HttpFailureKind kind, const std::string& url, const std::string& why,
                            const std::string& detail) {
  return HttpFailure{kind, "error sending request for url (" + redact_url(url) + "): " + why, detail, 0};
}

}  // namespace

// One easy handle is reused across requests so curl can keep connections; the per-exchange
// `Transfer` pointers it holds are why requests are serialized.
struct HttpClient::Impl {
  HttpClientOptions options;
  CURL* curl = nullptr;
  std::mutex mu;  // one request at a time per client
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  Result<Transfer, HttpFailure> perform(const HttpRequest& req, Mode mode, DownloadSink* sink);
  Result<Transfer, HttpFailure> exchange(const HttpRequest& req, const curl_slist* headers, Mode mode,
                                         DownloadSink* sink);
  // The handle's settings for one exchange: target, safety rules, callbacks, time limits.
  void set_transfer_options(const HttpRequest& req, const curl_slist* headers, Transfer& t, char* errbuf);
  // The method and the body.
  void set_body(const HttpRequest& req, Transfer& t);
};

namespace {

// The failure of a transfer that curl ended with `rc`, told by what had happened by then.
HttpFailure transfer_failure(const HttpRequest& req, const Transfer& t, CURLcode rc, const char* errbuf) {
  // A buffer message containing '?' is left out, and curl's generic text for `rc` is used as the
  // detail instead.
  std::string reason = curl_easy_strerror(rc);
  std::string detail = reason;
  if (errbuf[0] != '\0' && std::strchr(errbuf, '?') == nullptr) detail = errbuf;

  // The checks run in order: a sink's stop first, then a body failure once the head arrived, then
  // local read faults, then curl's code; a body over the cap after a 200 head thus becomes a
  // decode failure carrying status 200.
  if (t.sink_aborted) {
    return HttpFailure{HttpFailureKind::Aborted, std::string(kDecodeErrorText), "the receiver stopped the transfer",
                       t.head.status};
  }
  if (t.head_done) {
    // The head arrived: what failed is the body.
    HttpFailure f = t.body_too_large
                        ? decode_failure("answer body larger than " + std::to_string(t.max_body) + " bytes")
                        : decode_failure(detail);
    f.status = t.head.status;
    return f;
  }
  // Checked before the switch because curl reports these as callback aborts, which would otherwise
  // fall to the NoAnswer default.
  if (t.read_errno) {
    std::string why = std::string("reading the request body failed: ") + std::strerror(*t.read_errno);
    return sending_failure(HttpFailureKind::NotSent, req.url, why, why);
  }
  if (t.source_short) {
    const std::string why = "request body shorter than its declared length";
    return sending_failure(HttpFailureKind::NotSent, req.url, why, why);
  }
  // Failures while resolving, connecting or setting up TLS are classed NotSent; any other code is
  // NoAnswer.
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return sending_failure(HttpFailureKind::TimedOut, req.url, reason, detail);
    case CURLE_URL_MALFORMAT: return builder_failure(detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_UNSUPPORTED_PROTOCOL: return sending_failure(HttpFailureKind::NotSent, req.url, reason, detail);
    default: return sending_failure(HttpFailureKind::NoAnswer, req.url, reason, detail);
  }
}

}  // namespace

Result<HttpClient, HttpFailure> HttpClient::create(HttpClientOptions options) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->curl = curl_easy_init();
  if (!impl->curl) return err(builder_failure("curl could not create a handle"));
  return HttpClient(std::move(impl));
}

// Moves only pass the `Impl` pointer, so the handle and its mutex keep one address while clients
// move.
HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

// Redirects are followed here rather than by curl, so that every target is checked against the
// URL policy before any connection is made to it.
Result<Transfer, HttpFailure> HttpClient::Impl::perform(const HttpRequest& req, Mode mode, DownloadSink* sink) {
  // Every check runs before taking the lock, so a malformed request fails without waiting for
  // another transfer.
  if (auto why = url_refusal(req.url)) return err(builder_failure(*why));
  if (options.https_only && !is_https(req.url)) return err(builder_failure(kHttpsOnlyText));
  if (req.method != "GET" && req.method != "POST" && req.method != "PUT" && req.method != "DELETE") {
    return err(builder_failure("unsupported method"));
  }
  if (req.bytes_body && req.file_body) return err(builder_failure("two bodies"));
  for (const auto& [name, value] : req.headers.entries()) {
    if (!valid_header_name(name)) return err(builder_failure("invalid header name"));
    if (!valid_header_value(value)) return err(builder_failure("invalid header value"));
  }

  std::lock_guard<std::mutex> lock(mu);
  HttpRequest current = req;
  off_t fd_start = 0;
  // The body's start is taken once, before the first hop, so a 307 or 308 can rewind to the same
  // bytes.
  if (req.file_body) {
    off_t start = ::lseek(req.file_body->fd, 0, SEEK_CUR);
    fd_start = start < 0 ? 0 : start;
  }
  // A fresh header list is built per hop because headers may be stripped between hops.
  for (int hop = 0;; ++hop) {
    SList headers;
    bool has_content_type = false;
    for (const auto& [name, value] : current.headers.entries()) {
      if (iequals(name, "content-type")) has_content_type = true;
      // "Name;" is curl's way of sending a header with an empty value
      if (!headers.append(value.empty() ? name + ";" : name + ": " + value))
        return err(builder_failure("out of memory"));
    }
    // curl's own additions that the program does not want: the 100-continue handshake, and a form
    // content type on POSTs that name none.
    if (!headers.append("Expect:")) return err(builder_failure("out of memory"));
    if (!has_content_type && !headers.append("Content-Type:")) return err(builder_failure("out of memory"));

    // Only a completed redirect comes back with `redirect_pending`; a final answer or any failure
    // is returned as is.
    auto r = exchange(current, headers.list, mode, sink);
    if (!r.ok() || !r.value().redirect_pending) return r;

    char* loc = nullptr;
    std::string next;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) next = loc;
    // Hop 0 is the first request, so a redirect answering hop 10 stops the chain: at most 10
    // redirects are followed.
    if (hop >= 10) {
      return err(sending_failure(HttpFailureKind::NotSent, current.url, "too many redirects", "too many redirects"));
    }
    if (next.empty()) {
      return err(sending_failure(HttpFailureKind::NotSent, current.url, "redirect without a usable location",
                                 "redirect without a usable location"));
    }
    // Each new target passes the same URL policy and https rule as the first, before any
    // connection to it.
    if (auto why = url_refusal(next)) {
      return err(sending_failure(HttpFailureKind::NotSent, current.url, "redirect refused: " + *why, *why));
    }
    if (options.https_only && !is_https(next)) {
      return err(sending_failure(HttpFailureKind::NotSent, current.url,
                                 std::string("redirect refused: ") + kHttpsOnlyText, kHttpsOnlyText));
    }
    int status = r.value().status;
    // 301/302/303 turn a request with a body into a GET without one; 307/308 repeat it as it was.
    if ((status == 301 || status == 302 || status == 303) && current.method != "GET") {
      current.method = "GET";
      current.bytes_body.reset();
      current.file_body.reset();
      HttpHeaders kept;
      for (const auto& [k, v] : current.headers.entries()) {
        if (!iequals(k, "content-type") && !iequals(k, "content-length")) kept.add(k, v);
      }
      current.headers = kept;
    } else if (current.file_body && ::lseek(current.file_body->fd, fd_start, SEEK_SET) < 0) {
      return err(sending_failure(HttpFailureKind::NotSent, current.url, "cannot rewind the request body",
                                 "cannot rewind the request body"));
    }
    // Credentials stay with the origin they were meant for.
    if (origin_of(next) != origin_of(current.url)) {
      HttpHeaders kept;
      for (const auto& [k, v] : current.headers.entries()) {
        if (!iequals(k, "authorization") && !iequals(k, "cookie")) kept.add(k, v);
      }
      current.headers = kept;
    }
    current.url = next;
  }
}

Result<Transfer, HttpFailure> HttpClient::Impl::exchange(const HttpRequest& req, const curl_slist* headers, Mode mode,
                                                         DownloadSink* sink) {
  // Clears the previous hop's settings (body, custom method, callbacks) while curl keeps its live
  // connections.
  curl_easy_reset(curl);
  Transfer t;
  t.mode = mode;
  t.max_body = options.max_body_bytes;
  t.sink = sink;
  t.curl = curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_transfer_options(req, headers, t, errbuf);
  set_body(req, t);

  CURLcode rc = curl_easy_perform(curl);
  // The handle outlives this call; leave no pointer to this frame behind in it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

  // A redirect goes back to `perform`, which decides whether to follow it.
  if (rc == CURLE_OK && t.redirect_pending) return t;
  // A status-only request has its answer once the head is in, whatever became of the body.
  const bool head_is_enough = t.head_done && (t.stopped_at_head || mode == Mode::HeadOnly);
  if (rc == CURLE_OK || head_is_enough) {
    // curl can finish without a final head having been seen; that counts as no answer.
    if (!t.head_done) {
      return err(sending_failure(HttpFailureKind::NoAnswer, req.url, "no answer head", "no answer head"));
    }
    return t;
  }
  return err(transfer_failure(req, t, rc, errbuf));
}

void HttpClient::Impl::set_transfer_options(const HttpRequest& req, const curl_slist* headers, Transfer& t,
                                            char* errbuf) {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its time limits, which a process with several threads needs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed by `perform`, never by curl; the protocol lists hold either way.
  const char* protocols = options.https_only ? "https" : "http,https";
  // These lists also bind the first URL, so with `https_only` a plain http target cannot be
  // fetched at all.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // Value 2 requires the certificate to match the host name.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // A given CA file replaces the default store, and the CA path is cleared so only that file is
  // trusted.
  if (!options.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // A proxy's CONNECT answer would otherwise reach `on_header`, whose status line and blank line
  // would be taken for an answer head.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Proxies come from the environment, but loopback never goes through one.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy_list().c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // A zero limit means no limit of that kind.
  if (options.total_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  }
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }
  if (options.stall_time.count() > 0) {
    // At least 1 byte per second, since a zero speed limit would leave the stall check inactive.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, options.stall_min_bytes_per_sec));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_time.count()));
  }
}

// A file body is streamed through `on_read`; a PUT is sent as an upload with its size, any other
// method as a POST, chunked when no length is known.
void HttpClient::Impl::set_body(const HttpRequest& req, Transfer& t) {
  if (req.file_body) {
    t.fd = req.file_body->fd;
    t.length = req.file_body->length;
    // Read again here because `perform` may have rewound the file to the body's start for a
    // repeated hop.
    off_t start = ::lseek(t.fd, 0, SEEK_CUR);
    t.fd_start = start < 0 ? 0 : start;
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
    if (req.method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      if (t.length) curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*t.length));
    } else {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       t.length ? static_cast<curl_off_t>(*t.length) : curl_off_t{-1});
      if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else if (req.bytes_body || req.method == "POST" || req.method == "PUT") {
    // curl keeps the pointer given as POSTFIELDS rather than a copy, so the buffer must outlive
    // the transfer; both the request's bytes and this static do.
    static const std::string empty;
    const std::string& b = req.bytes_body ? req.bytes_body->bytes : empty;
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, b.data());
    if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "DELETE") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
}

// The body is read whole and fails as a decode error past `max_body_bytes`.
Result<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) {
  auto r = impl_->perform(request, Mode::ReadAll, nullptr);
  if (!r.ok()) return err(std::move(r).error());
  Transfer& t = r.value();
  HttpResponse out;
  out.head = std::move(t.head);
  out.body = std::move(t.body);
  return out;
}

Result<HttpResponseHead, HttpFailure> HttpClient::send_head_only(const HttpRequest& request) {
  auto r = impl_->perform(request, Mode::HeadOnly, nullptr);
  if (!r.ok()) return err(std::move(r).error());
  return std::move(r.value().head);
}

// The returned head is the final one; a sink that refuses at the head still gets success with the
// refused status, while one that stops during the body gets an Aborted failure.
Result<HttpResponseHead, HttpFailure> HttpClient::download(const HttpRequest& request, DownloadSink& sink) {
  auto r = impl_->perform(request, Mode::Stream, &sink);
  if (!r.ok()) return err(std::move(r).error());
  return std::move(r.value().head);
}

}  // namespace norvane::drive
