/*
 * Classifies a sync cycle's failure as a network failure or not, and builds the CycleFailure
 * values that carry what is known of it. The factories record either an HTTP status, for a refused
 * API call, or a transport kind. is_network_failure then judges by the kind, or else by a 502, 503
 * or 504 status. Failing both, it searches the client's text for network words after lower_utf8
 * has lowered it with core's UTF-8 decoding.
 */
#include "norvane/sync/cycle_failure.hpp"

#include <array>
#include <utility>

#include "norvane/core/utf8.hpp"

namespace norvane::sync {

namespace {

// The words of the HTTP client's failure texts that mean the request never made it, in the order
// they are tested.
constexpr std::array<std::string_view, 14> kNetworkKeywords = {
    "injoignable", "réseau",   "connexion",   "connection", "connect",
    "timed out",   "timeout",  "unreachable", "dns",        "error sending request",
    "interrompue", "http 502", "http 503",    "http 504",
};

// Simple lower-case mapping of one code point (Latin, Greek, Cyrillic); others unchanged.
char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  // Latin-1 capitals 0xC0–0xDE become the small letter 0x20 higher, as 0xC0 À to 0xE0 à, with 0xD7
  // left as it is.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c < 0x100) return c;
  if (c <= 0x17F) {
    if (c == 0x130) return U'i';
    if (c == 0x178) return 0xFF;
    if ((c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) && c % 2 == 0) return c + 1;
    if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && c % 2 == 1) return c + 1;
    return c;
  }
  if (c >= 0x370 && c <= 0x3FF) {
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 0x20;
    return c;
  }
  if (c >= 0x400 && c <= 0x52F) {
    // Cyrillic capitals 0x400–0x40F sit 0x50 below their small letters, and 0x410–0x42F sit 0x20
    // below.
    if (c <= 0x40F) return c + 0x50;
    if (c <= 0x42F) return c + 0x20;
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return c % 2 == 1 ? c + 1 : c;
    if (((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) && c % 2 == 0)
      return c + 1;
    return c;
  }
  if (c == 0x1E9E) return 0xDF;
  if (((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) && c % 2 == 0) return c + 1;
  return c;
}

bool is_transport_kind(drive::HttpFailureKind kind) {
  return kind == drive::HttpFailureKind::NotSent || kind == drive::HttpFailureKind::NoAnswer ||
         kind == drive::HttpFailureKind::TimedOut;
}

}  // namespace

CycleFailure CycleFailure::plain(std::string text) {
  CycleFailure f;
  f.text = std::move(text);
  return f;
}

CycleFailure CycleFailure::from_api(std::string text, const drive::ApiError& error) {
  CycleFailure f;
  f.text = std::move(text);
  // Refused carries the HTTP status; other API errors carry the transport kind of the underlying
  // failure.
  if (error.kind == drive::ApiErrorKind::Refused)
    f.http_status = error.status;
  else
    f.kind = error.failure.kind;
  return f;
}

CycleFailure CycleFailure::from_http(std::string text, const drive::HttpFailure& failure) {
  CycleFailure f;
  f.text = std::move(text);
  f.kind = failure.kind;
  return f;
}

std::string lower_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = core::decode_utf8(text, i, cp);
    // An invalid byte is copied unchanged and the scan moves on by one byte, so bad input never
    // stops the lowering.
    if (len == 0) {
      out += text[i];
      ++i;
      continue;
    }
    core::append_utf8(out, lower_code_point(cp));
    i += len;
  }
  return out;
}

bool has_network_keyword(std::string_view client_text) {
  // Lowering first lets "DNS" or "Timed Out" match the lower-case keywords.
  const std::string lowered = lower_utf8(client_text);
  for (std::string_view k : kNetworkKeywords)
    if (lowered.find(k) != std::string::npos) return true;
  return false;
}

bool is_network_failure(const CycleFailure& failure) {
  // What is known of the request decides; the words are looked at only when nothing else is known.
  if (failure.kind) return is_transport_kind(*failure.kind);
  // Only 502, 503 and 504 count, so a 500 or a 404 is not a network failure.
  if (failure.http_status)
    return *failure.http_status == 502 || *failure.http_status == 503 || *failure.http_status == 504;
  if (failure.client_text) return has_network_keyword(*failure.client_text);
  return false;
}

}  // namespace norvane::sync
