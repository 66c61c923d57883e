#pragma once
// The progress records of the two cycles, as the page polls them, with their JSON writers (keys
// in declaration order).
#include <cstdint>
#include <optional>
#include <string>

#include "norvane/core/json.hpp"

namespace norvane::sync {

// Progress of the pull cycle.
struct PullProgress {
  bool running = false;
  std::string phase;  // "" before the first cycle, then "listing", "downloading", "done", "error"
  std::optional<std::string> current_space;
  uint64_t total_files = 0;
  uint64_t processed_files = 0;
  uint64_t downloaded_files = 0;
  uint64_t skipped_files = 0;
  uint64_t failed_files = 0;
  std::optional<std::string> current_file;
  std::optional<std::string> last_error;
  int64_t last_event_id = 0;
  std::optional<int64_t> finished_at;
  bool operator==(const PullProgress&) const = default;
};

// Progress of the push cycle.
struct PushProgress {
  bool running = false;
  std::string phase;  // "" before the first cycle, then "scanning", "uploading", "done", "error"
  uint64_t scanned_files = 0;
  uint64_t queued_files = 0;
  uint64_t uploaded_files = 0;
  uint64_t noop_files = 0;
  uint64_t conflict_files = 0;
  uint64_t failed_files = 0;
  uint64_t rescheduled_files = 0;
  int64_t pending_ops = 0;
  std::optional<std::string> last_error;
  std::optional<int64_t> finished_at;
  bool operator==(const PushProgress&) const = default;
};

json::Value to_json(const PullProgress& p);
json::Value to_json(const PushProgress& p);

}  // namespace norvane::sync
