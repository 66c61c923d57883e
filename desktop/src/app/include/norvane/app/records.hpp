#pragma once
// Records held in the shared state, with their JSON writers (keys in declaration order).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/drive/api_records.hpp"
#include "norvane/core/json.hpp"

namespace norvane::app {

// Progress of the pull cycle, as the page polls it.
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

struct ModuleNotificationPrefs {
  bool vorta = true;
  bool mail = true;
  bool todo = true;
  bool drive = true;
  bool operator==(const ModuleNotificationPrefs&) const = default;
};

struct DoNotDisturbPrefs {
  bool enabled = false;
  bool schedule_enabled = false;
  uint16_t start_minutes = 1320;  // 22:00, minutes after local midnight
  uint16_t end_minutes = 480;     // 08:00
  bool operator==(const DoNotDisturbPrefs&) const = default;
};

// The user's preferences ("preferences.json").
struct AppPreferences {
  static constexpr uint64_t kMinPollSecs = 5;
  static constexpr uint64_t kMaxPollSecs = 3600;
  static constexpr uint16_t kMaxMinute = 1439;

  ModuleNotificationPrefs notifications;
  DoNotDisturbPrefs do_not_disturb;
  bool launch_at_login = false;
  bool sync_paused = false;
  uint64_t poll_interval_secs = 60;

  // Brings every value within its bounds (clamping, never refusing).
  AppPreferences clamped() const;
  bool operator==(const AppPreferences&) const = default;
};

// One entry of the in-app notification list.
struct NotificationRecord {
  std::string id;  // random UUID v4, lower-case, hyphenated
  std::string module;
  std::string title;
  std::string body;
  uint64_t created_at = 0;
  bool read = false;
  bool delivered_natively = false;
  bool operator==(const NotificationRecord&) const = default;
};

// The argument of the `notify` command.
struct NotifyRequest {
  std::string module;
  std::string title;
  std::optional<std::string> body;
};

enum class SyncLogLevel { Info, Warn, Error };
std::string_view sync_log_level_json(SyncLogLevel l);    // "info", "warn", "error"
std::string_view sync_log_level_export(SyncLogLevel l);  // "INFO", "WARN", "ERROR"

// One entry of the synchronisation log.
struct SyncLogEntry {
  uint64_t ts = 0;
  SyncLogLevel level = SyncLogLevel::Info;
  std::string scope;  // "pull" or "push"
  std::string message;
  bool operator==(const SyncLogEntry&) const = default;
};

// Writers: JSON objects with the keys in the order the page and the files rely on.
json::Value to_json(const PullProgress& p);
json::Value to_json(const PushProgress& p);
json::Value to_json(const ModuleNotificationPrefs& p);
json::Value to_json(const DoNotDisturbPrefs& p);
json::Value to_json(const AppPreferences& p);
json::Value to_json(const NotificationRecord& r);
json::Value to_json(const SyncLogEntry& e);
// A space as the page receives it: keys `id`, `name`, `slug`, `space_type` (the API's `type`),
// `sync_policy`, `sensitivity`.
json::Value space_answer_json(const drive::DriveSpaceResponse& s);

}  // namespace norvane::app

namespace norvane::json {
// `module` and `title` required texts, `body` optional text; other keys ignored.
template <>
struct Decoder<app::NotifyRequest> {
  static Result<app::NotifyRequest, JsonError> decode(const Document& doc, const Value& v);
};
}  // namespace norvane::json
