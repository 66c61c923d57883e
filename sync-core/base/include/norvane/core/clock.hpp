#pragma once
// Time comes through one seam so tests can fix it.
#include <cstdint>
#include <functional>
#include <string>

namespace norvane::core {

// Current time in Unix seconds; 0 when the system clock reads before 1970.
int64_t now_unix_secs();

// Test seam: replaces the clock for the whole process until reset (nullptr restores the system clock).
void set_clock_for_tests(std::function<int64_t()> fn);

// strftime over UTC or local time of a Unix time.
std::string format_utc(int64_t unix_secs, const char* pattern);
std::string format_local(int64_t unix_secs, const char* pattern);

}  // namespace norvane::core
