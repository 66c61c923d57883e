#pragma once
// Records held in the shared state (preferences, notifications, the synchronisation log), with
// their JSON writers (keys in declaration order).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/core/json.hpp"
#include "norvane/sync/observer.hpp"

namespace norvane::app {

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

using sync::SyncLogLevel;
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
json::Value to_json(const ModuleNotificationPrefs& p);
json::Value to_json(const DoNotDisturbPrefs& p);
json::Value to_json(const AppPreferences& p);
json::Value to_json(const NotificationRecord& r);
json::Value to_json(const SyncLogEntry& e);
}  // namespace norvane::app
