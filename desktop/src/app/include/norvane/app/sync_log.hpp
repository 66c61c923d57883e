#pragma once
// The in-memory synchronisation log: what the pull and push cycles did, one short line per
// event, at most 2000 entries (oldest dropped first), lost when the program ends.
//
// The cycles and the connectivity report append with `push_sync_log`; the commands
// `get_sync_logs`, `export_sync_logs` and `clear_sync_logs` read it.
#include <string>
#include <string_view>

#include "norvane/app/app.hpp"
#include "norvane/app/records.hpp"
#include "norvane/app/state.hpp"

namespace norvane::app {

// Appends one entry stamped with the current time. Never fails towards the caller: before the
// shared state is registered, or with a poisoned log lock, the entry is dropped.
void push_sync_log(const AppHandle& app, SyncLogLevel level, std::string_view scope, std::string_view message);
// The same, taking over a message the caller has already built.
void push_sync_log_owned(const AppHandle& app, SyncLogLevel level, std::string_view scope, std::string message);

// The append itself, on the state: drops the oldest entry when the log is full.
void append_sync_log(AppState& state, SyncLogEntry entry);

// One line of the exported file, without its line feed:
// "{UTC %Y-%m-%dT%H:%M:%SZ} [{INFO|WARN|ERROR}] [{scope}] {message}".
// A time the calendar cannot represent is written as its number of seconds. Line feeds,
// carriage returns and other control characters of the scope and the message are written as
// escapes ("\n", "\r", "\t", "\u001b"…), so that a text chosen by someone else (a file name)
// can never start a line of its own in the file.
std::string format_log_line(const SyncLogEntry& entry);

}  // namespace norvane::app
