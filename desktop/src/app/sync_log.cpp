/*
 * Keeps the in-memory sync log and turns entries into text lines. Entries are stamped with the
 * current time, and if no state exists they are dropped. Each entry is appended under the log's
 * lock, and the oldest entries are dropped once the bound is reached. `format_log_line` writes a
 * UTC stamp, the uppercase level, and the scope and message with control characters escaped, so
 * one entry always stays on one line.
 */
#include "norvane/app/sync_log.hpp"

#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "norvane/core/clock.hpp"

namespace norvane::app {

namespace {

// A clock before the epoch gives 0.
uint64_t now_ts() {
  const int64_t now = core::now_unix_secs();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

std::string utc_stamp(uint64_t ts) {
  // A stamp too large for `time_t`, or one that cannot be formatted, is written as plain seconds.
  if (ts <= static_cast<uint64_t>(std::numeric_limits<std::time_t>::max())) {
    const auto t = static_cast<std::time_t>(ts);
    std::tm tm{};
    if (gmtime_r(&t, &tm) != nullptr) {
      char buf[64];
      const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
      if (n > 0) return std::string(buf, n);
    }
  }
  return std::to_string(ts);
}

// Escapes C0 controls, DEL and the two-byte C1 controls; all other bytes, including other UTF-8
// bytes, pass through unchanged.
void append_escaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    char buf[8];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F (NEL among them) are control characters too; some viewers break lines on them.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

void append_sync_log(AppState& state, SyncLogEntry entry) {
  auto guard = state.sync_logs.lock();
  if (!guard.ok()) return;  // a poisoned log loses the entry; the cycle goes on
  auto& log = guard.value().value();
  while (log.size() >= AppState::kMaxSyncLogs) log.pop_front();
  log.push_back(std::move(entry));
}

void push_sync_log_owned(const AppHandle& app, SyncLogLevel level, std::string_view scope, std::string message) {
  // The entry is built before the lock is taken, so the lock is held only for the append.
  SyncLogEntry entry{now_ts(), level, std::string(scope), std::move(message)};
  // Without a state the entry is dropped.
  if (AppState* state = app.state()) append_sync_log(*state, std::move(entry));
}

void push_sync_log(const AppHandle& app, SyncLogLevel level, std::string_view scope, std::string_view message) {
  push_sync_log_owned(app, level, scope, std::string(message));
}

std::string format_log_line(const SyncLogEntry& entry) {
  std::string line = utc_stamp(entry.ts);
  line += " [";
  line += sync_log_level_export(entry.level);
  line += "] [";
  append_escaped(line, entry.scope);
  line += "] ";
  append_escaped(line, entry.message);
  return line;
}

}  // namespace norvane::app
