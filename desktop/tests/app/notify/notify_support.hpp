#pragma once
// Shared by the notification and synchronisation-log tests: a fixed clock and time zone for
// the life of a scope.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "norvane/core/clock.hpp"

namespace norvane::notify_testing {

class FixedTime {
 public:
  FixedTime(int64_t unix_secs, const char* tz) {
    if (const char* old = std::getenv("TZ")) old_tz_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
    core::set_clock_for_tests([unix_secs] { return unix_secs; });
  }
  ~FixedTime() {
    core::set_clock_for_tests(nullptr);
    if (old_tz_)
      ::setenv("TZ", old_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  FixedTime(const FixedTime&) = delete;
  FixedTime& operator=(const FixedTime&) = delete;

 private:
  std::optional<std::string> old_tz_;
};

// 2023-11-14T22:13:20Z
inline constexpr int64_t kSomeInstant = 1700000000;

}  // namespace norvane::notify_testing
