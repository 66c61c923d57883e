/*
 * Gives the current Unix time in seconds and formats such times with strftime patterns. A test
 * clock installed by set_clock_for_tests replaces the system clock for every thread.
 */
#include "norvane/core/clock.hpp"

#include <chrono>
#include <ctime>
#include <mutex>

namespace norvane::core {
namespace {
std::mutex g_clock_mu;
std::function<int64_t()> g_clock;  // empty: system clock
}  // namespace

int64_t now_unix_secs() {
  {
    std::lock_guard<std::mutex> lock(g_clock_mu);
    if (g_clock) return g_clock();
  }
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives 0, not a negative time.
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

void set_clock_for_tests(std::function<int64_t()> fn) {
  std::lock_guard<std::mutex> lock(g_clock_mu);
  g_clock = std::move(fn);
}

namespace {
std::string format_tm(const std::tm& tm, const char* pattern) {
  char buf[256];
  // strftime returns 0 when the result does not fit in 256 bytes, so that case yields an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}
}  // namespace

std::string format_utc(int64_t unix_secs, const char* pattern) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return format_tm(tm, pattern);
}

std::string format_local(int64_t unix_secs, const char* pattern) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return format_tm(tm, pattern);
}

}  // namespace norvane::core
