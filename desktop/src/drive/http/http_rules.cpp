// The HTTP layer's rules and texts, apart from the transfers themselves: header names compared
// without case, the failure and status texts, the URL policy and URL redaction.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "http_internal.hpp"
#include "norvane/drive/http_client.hpp"

namespace norvane::drive {

// ---------------------------------------------------------------------------------------------
// Headers

static char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares byte by byte after folding only A-Z to lower case, so "Content-Type" equals
// "content-type", while non-ASCII bytes must match exactly; a length mismatch returns false before
// any byte is read.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Appends without checking for an existing name, so repeated headers such as several Set-Cookie
// lines are all kept in arrival order.
void HttpHeaders::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

// Scans in insertion order and returns the first match, so with two "etag" entries the earlier one
// wins.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Collects every match in insertion order; an absent name gives an empty vector, not a failure.
std::vector<std::string> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Texts

HttpFailure builder_failure(std::string detail) {
  // The status field keeps its default of zero, since a builder failure happens before any answer
  // exists.
  return HttpFailure{HttpFailureKind::Builder, std::string(kBuilderErrorText), std::move(detail)};
}

HttpFailure decode_failure(std::string detail) {
  return HttpFailure{HttpFailureKind::Decode, std::string(kDecodeErrorText), std::move(detail)};
}

// Codes missing from this table, including 1xx-5xx codes without a standard phrase, return an
// empty view, which status_text turns into its placeholder.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// 404 gives "404 Not Found"; 599 has no phrase and gives "599 <unknown status code>".
std::string status_text(int status) {
  std::string code = std::to_string(status);
  std::string_view phrase = reason_phrase(status);
  return code + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string status_failure_text(int status, std::string_view url) {
  // The wording depends only on whether the status is at least 500, so every lower code, 4xx or
  // not, is called a client error.
  const char* cls = status >= 500 ? "HTTP status server error (" : "HTTP status client error (";
  return cls + status_text(status) + ") for url (" + redact_url(url) + ")";
}

std::string redact_url(std::string_view url) {
  // Cuts at whichever of '?' or '#' comes first; when neither is present both finds give npos, and
  // substr keeps the whole URL.
  std::string_view s = url.substr(0, std::min(url.find('?'), url.find('#')));
  std::string out(s);
  // Without "://" there is no authority to clean, and only the query and fragment are dropped.
  size_t scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    size_t auth_begin = scheme_end + 3;
    size_t auth_end = out.find('/', auth_begin);
    if (auth_end == std::string::npos) auth_end = out.size();
    size_t at = out.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
    if (at != std::string::npos && at >= auth_begin && at < auth_end) out.erase(auth_begin, at + 1 - auth_begin);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// URL policy

namespace {

// Owns one curl URL handle, which is null when curl cannot allocate it, so callers check h before
// use. Copying is deleted so the handle is never cleaned up twice.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  // Copies the curl-allocated text into a std::string, then frees it with curl_free; a curl error
  // or a missing part gives none.
  std::optional<std::string> part(CURLUPart what) const {
    char* p = nullptr;
    if (curl_url_get(h, what, &p, 0) != CURLUE_OK || p == nullptr) return std::nullopt;
    std::string out(p);
    curl_free(p);
    return out;
  }
};

bool is_loopback_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](char c) { return ascii_lower(c); });
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted-quad form (curl normalises other IPv4 spellings to it)
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

// The checks run in order: empty, then any byte at or below 0x20 or DEL (spaces, tabs, newlines),
// then parsing. None means the URL may be fetched.
std::optional<std::string> url_refusal(std::string_view url) {
  if (url.empty()) return std::string("empty URL");
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return std::string("URL with white space or control characters");
  }
  CurlUrl u;
  if (u.h == nullptr) return std::string("out of memory");
  std::string s(url);
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::string("relative URL without a base or malformed URL");
  }
  auto scheme = u.part(CURLUPART_SCHEME);
  auto host = u.part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::string("URL without a host");
  // https is allowed towards any host; only plain http looks at the host.
  if (*scheme == "https") return std::nullopt;
  if (*scheme == "http") {
    if (is_loopback_host(*host)) return std::nullopt;
    return std::string("plain http is only allowed towards loopback hosts");
  }
  return std::string("URL scheme is not allowed");
}

// scheme://host:port of a URL, to tell whether a redirect leaves the origin.
std::string origin_of(const std::string& url) {
  CurlUrl u;
  // A null handle or an unparsable URL gives the empty string; a missing scheme or host becomes an
  // empty piece.
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  char* port = nullptr;
  std::string p;
  if (curl_url_get(u.h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    p = port;
    curl_free(port);
  }
  return u.part(CURLUPART_SCHEME).value_or("") + "://" + u.part(CURLUPART_HOST).value_or("") + ":" + p;
}

bool is_https(const std::string& url) {
  CurlUrl u;
  // Returns false rather than failing when the handle is null or the URL does not parse.
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  // Compares the scheme as curl reports it, so an absent scheme never equals "https".
  return u.part(CURLUPART_SCHEME) == std::optional<std::string>("https");
}

}  // namespace norvane::drive
