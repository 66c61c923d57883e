/*
 * Decides whether a sync cycle's failure means the Drive server could not be reached, and keeps
 * the app's offline flag in step with each cycle. report_connectivity clears the flag after a
 * success and sets it after a network failure. After any other failure it leaves the flag
 * unchanged. It also stamps the last sync time on success and announces only a change of state.
 * is_network_failure trusts a known transport kind first, then the HTTP status, and only then the
 * client's text, lowered by lower_utf8.
 */
#include "norvane/sync/connectivity.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <utility>

#include "norvane/shell/logging.hpp"
#include "norvane/app/records.hpp"
#include "norvane/commands/notification_center.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/sync/sync_log.hpp"

namespace norvane::sync {

namespace {

// The words of the HTTP client's failure texts that mean the request never made it, in the order
// they are tested.
constexpr std::array<std::string_view, 14> kNetworkKeywords = {
    "injoignable", "réseau",   "connexion",   "connection", "connect",
    "timed out",   "timeout",  "unreachable", "dns",        "error sending request",
    "interrompue", "http 502", "http 503",    "http 504",
};

constexpr std::string_view kOfflineLog = "API Drive injoignable — passage en mode hors ligne";
constexpr std::string_view kOnlineLog = "API Drive de nouveau joignable — reprise";
constexpr std::string_view kOfflineTitle = "Norvane Drive hors ligne";
constexpr std::string_view kOfflineBody =
    "Le serveur Drive est injoignable. Vos fichiers locaux restent disponibles ; la synchronisation "
    "reprendra au retour du réseau.";
constexpr std::string_view kOnlineTitle = "Norvane Drive de nouveau en ligne";
constexpr std::string_view kOnlineBody = "La synchronisation a repris.";
constexpr std::string_view kNotificationModule = "drive";

// Simple lower-case mapping of one code point (Latin, Greek, Cyrillic); others unchanged.
char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  // Latin-1 capitals sit 0x20 below their small letters, as 0xC9 É and 0xE9 é; 0xD7 is not a
  // letter and is skipped.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c < 0x100) return c;
  if (c <= 0x17F) {
    if (c == 0x130) return U'i';
    if (c == 0x178) return 0xFF;
    // Latin Extended-A puts each capital beside its small letter: in these ranges the capital is
    // even, as 0x152 Œ to 0x153 œ.
    if ((c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) && c % 2 == 0) return c + 1;
    // In these two ranges the pairing is shifted and the capital is odd, as 0x141 Ł to 0x142 ł.
    if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && c % 2 == 1) return c + 1;
    return c;
  }
  if (c >= 0x370 && c <= 0x3FF) {
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    // Basic Greek capitals are 0x20 below their small letters; 0x3A2 is left out of both ranges.
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 0x20;
    return c;
  }
  if (c >= 0x400 && c <= 0x52F) {
    // Cyrillic 0x400–0x40F lower by 0x50 and 0x410–0x42F by 0x20, so 0x410 А becomes 0x430 а.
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

// Writes one code point as 1 to 4 UTF-8 bytes; 0xE9 gives 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one well-formed UTF-8 sequence at `i`; its length, or 0 when the bytes there are not one.
size_t decode_utf8(std::string_view s, size_t i, char32_t& out) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t len;
  char32_t cp;
  if (c < 0x80) {
    out = c;
    return 1;
  }
  // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upward only values past U+10FFFF, so
  // those bytes fail at once.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is rejected before any trailing byte is read.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  out = cp;
  return len;
}

bool is_transport_kind(drive::HttpFailureKind kind) {
  return kind == drive::HttpFailureKind::NotSent || kind == drive::HttpFailureKind::NoAnswer ||
         kind == drive::HttpFailureKind::TimedOut;
}

// Announces a change of state; nothing here may escape towards the cycle.
void announce(const app::AppHandle& app, std::string_view scope, bool offline) {
  // Each of the three announcements sits in its own try, so a failing log still lets the event and
  // the notification go out.
  try {
    push_sync_log(app, offline ? app::SyncLogLevel::Warn : app::SyncLogLevel::Info, scope,
                  offline ? kOfflineLog : kOnlineLog);
  } catch (...) {
  }
  try {
    (void)app.emit_all(kOfflineEvent, json::Value(offline));
  } catch (...) {
  }
  try {
    if (app::AppState* state = app.state())
      (void)commands::create_notification(app, *state, kNotificationModule, offline ? kOfflineTitle : kOnlineTitle,
                                          offline ? kOfflineBody : kOnlineBody);
  } catch (...) {
  }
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
  // A refusal keeps the server's status for the 502–504 test; any other API error keeps its
  // transport kind.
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
  // Bytes that do not form a valid sequence are copied unchanged, so "RÉSEAU" becomes "réseau"
  // while a stray 0xFF byte stays.
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      out += text[i];
      ++i;
      continue;
    }
    append_utf8(out, lower_code_point(cp));
    i += len;
  }
  return out;
}

bool has_network_keyword(std::string_view client_text) {
  // Substring search on lowered text: "Connection refused" becomes "connection refused", which
  // holds "connection".
  const std::string lowered = lower_utf8(client_text);
  for (std::string_view k : kNetworkKeywords)
    if (lowered.find(k) != std::string::npos) return true;
  return false;
}

bool is_network_failure(const CycleFailure& failure) {
  // What is known of the request decides; the words are looked at only when nothing else is known.
  if (failure.kind) return is_transport_kind(*failure.kind);
  if (failure.http_status)
    return *failure.http_status == 502 || *failure.http_status == 503 || *failure.http_status == 504;
  if (failure.client_text) return has_network_keyword(*failure.client_text);
  return false;
}

void report_connectivity(const app::AppHandle& app, std::string_view scope,
                         const std::optional<CycleFailure>& failure) noexcept {
  try {
    app::AppState* state = app.state();
    if (!state) return;

    bool previous = false;
    bool now_offline = false;
    {
      auto guard = state->offline.lock();
      if (!guard.ok()) return;
      previous = guard.value().value();
      // A failure that is not a network one keeps the previous state, so a refused request while
      // offline does not bring the app back online.
      if (!failure)
        now_offline = false;
      else
        now_offline = is_network_failure(*failure) ? true : previous;
      guard.value().value() = now_offline;
    }

    if (!failure) {
      // A clock value below zero is stored as 0, since last_sync_at holds an unsigned count.
      const int64_t now = core::now_unix_secs();
      (void)state->last_sync_at.with(
          [now](std::optional<uint64_t>& at) { at = now < 0 ? uint64_t{0} : static_cast<uint64_t>(now); });
    }

    // The offline lock is already released here, and nothing is announced when the state did not
    // change.
    if (now_offline == previous) return;
    announce(app, scope, now_offline);
  } catch (const std::exception& e) {
    // Any exception ends in the shell log and never leaves this noexcept function.
    shell::log_error(std::string("connectivity report failed: ") + e.what());
  } catch (...) {
    shell::log_error("connectivity report failed");
  }
}

}  // namespace norvane::sync
