#pragma once
// The program's log: every level, to the standard output (or error) stream and to one file in
// the application's log folder, capped at 40000 bytes (a write that would pass the cap starts
// the file afresh). Lines read "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" in UTC.
//
// Never log a command's arguments, a password, a token or a signed URL's query.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "norvane/core/result.hpp"

namespace norvane::shell {

// The target of the program's own records (the application library's name).
inline constexpr const char* kLogTarget = "norvane_drive_desktop_lib";

enum class LogLevel { Trace, Debug, Info, Warn, Error };

struct LogConfig {
  std::filesystem::path dir;  // empty: no file
  std::string file_name = "norvane-drive.log";
  uint64_t max_file_bytes = 40000;
  enum class Stream { Stdout, Stderr, None } stream = Stream::Stdout;
};

// Installs the sinks (replacing earlier ones). Before the first call records go to stdout only.
void init_logging(const LogConfig& config);
// The log file's path ("" when logging to no file).
std::filesystem::path log_file_path();

// The per-user state folder ($XDG_STATE_HOME, else ~/.local/state) joined with the application id
// and "logs"; fails when there is no per-user state folder (the log then has no file).
Result<std::filesystem::path, std::string> default_log_dir(std::string_view app_id);

// One record with the program's target `norvane_drive_desktop_lib`.
void log(LogLevel level, std::string_view message);
void log_with_target(LogLevel level, std::string_view target, std::string_view message);
inline void log_trace(std::string_view m) { log(LogLevel::Trace, m); }
inline void log_debug(std::string_view m) { log(LogLevel::Debug, m); }
inline void log_info(std::string_view m) { log(LogLevel::Info, m); }
inline void log_warn(std::string_view m) { log(LogLevel::Warn, m); }
inline void log_error(std::string_view m) { log(LogLevel::Error, m); }

// The line of one record, with its final line feed.
std::string format_log_line(int64_t unix_secs, LogLevel level, std::string_view target, std::string_view message);

}  // namespace norvane::shell
