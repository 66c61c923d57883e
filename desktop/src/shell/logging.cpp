#include "norvane/shell/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "norvane/core/clock.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/unique_fd.hpp"
#include "norvane/core/user_dirs.hpp"

namespace norvane::shell {

namespace {

struct Sinks {
  std::mutex m;
  LogConfig config;  // default: stdout only
  std::filesystem::path file_path;
  core::UniqueFd fd;
  uint64_t file_size = 0;
};

Sinks& sinks() {
  static Sinks* s = new Sinks();  // outlives every thread that may still log at exit
  return *s;
}

const char* level_text(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

void close_file(Sinks& s) {
  s.fd.reset();
  s.file_size = 0;
}

void open_file(Sinks& s, bool truncate) {
  close_file(s);
  if (s.file_path.empty()) return;
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0);
  s.fd.reset(::open(s.file_path.c_str(), flags, 0600));
  if (!s.fd.valid()) return;
  struct stat st {};
  if (::fstat(s.fd.get(), &st) == 0) s.file_size = static_cast<uint64_t>(st.st_size);
}

// Cuts `line` (which ends with '\n') to at most `max` bytes without splitting a UTF-8 sequence.
std::string fit_line(std::string line, uint64_t max) {
  if (max == 0 || line.size() <= max) return line;
  size_t keep = static_cast<size_t>(max) - 1;
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  line.resize(keep);
  line.push_back('\n');
  return line;
}

}  // namespace

std::string format_log_line(int64_t unix_secs, LogLevel level, std::string_view target, std::string_view message) {
  std::string out;
  out.reserve(message.size() + target.size() + 32);
  out += '[';
  out += core::format_utc(unix_secs, "%Y-%m-%d");
  out += "][";
  out += core::format_utc(unix_secs, "%H:%M:%S");
  out += "][";
  out += level_text(level);
  out += "][";
  out += target;
  out += "] ";
  out += message;
  out += '\n';
  return out;
}

void init_logging(const LogConfig& config) {
  Sinks& s = sinks();
  std::lock_guard<std::mutex> l(s.m);
  s.config = config;
  s.file_path.clear();
  close_file(s);
  if (!config.dir.empty()) {
    // Folders made here are the user's alone, as the data folder is. A folder that cannot be
    // made shows at the first write, which then finds no file.
    (void)core::fs::create_dir_private(config.dir);
    s.file_path = config.dir / config.file_name;
    open_file(s, false);
  }
}

std::filesystem::path log_file_path() {
  Sinks& s = sinks();
  std::lock_guard<std::mutex> l(s.m);
  return s.file_path;
}

Result<std::filesystem::path, std::string> default_log_dir(std::string_view app_id) {
  NV_TRY(std::filesystem::path state, core::user_dir(core::UserDir::State));
  return state / app_id / "logs";
}

void log_with_target(LogLevel level, std::string_view target, std::string_view message) {
  std::string line = format_log_line(core::now_unix_secs(), level, target, message);
  Sinks& s = sinks();
  std::lock_guard<std::mutex> l(s.m);
  switch (s.config.stream) {
    case LogConfig::Stream::Stdout:
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      break;
    case LogConfig::Stream::Stderr: std::fwrite(line.data(), 1, line.size(), stderr); break;
    case LogConfig::Stream::None: break;
  }
  if (s.file_path.empty()) return;
  const uint64_t cap = s.config.max_file_bytes;
  line = fit_line(std::move(line), cap);
  if (!s.fd.valid()) open_file(s, false);
  if (!s.fd.valid()) return;
  // Only the current file is kept: a write that would pass the cap starts it afresh.
  if (cap > 0 && s.file_size + line.size() > cap) open_file(s, true);
  if (!s.fd.valid()) return;
  (void)core::write_all(s.fd.get(), line);  // a log that cannot be written is dropped, never reported
  s.file_size += line.size();
}

void log(LogLevel level, std::string_view message) { log_with_target(level, kLogTarget, message); }

}  // namespace norvane::shell
