/*
 * Builds the JSON objects stored or sent for preferences, notifications and log entries, and
 * clamps preferences to their allowed ranges. The keys written for preferences are the same ones
 * the preferences reader looks up by name. Log levels get two spellings: lowercase for JSON and
 * uppercase for exported lines.
 */
#include "norvane/app/records.hpp"

#include <algorithm>

namespace norvane::app {

// The poll interval is bounded on both sides, while the minutes are capped only from above.
AppPreferences AppPreferences::clamped() const {
  AppPreferences out = *this;
  out.poll_interval_secs = std::clamp(poll_interval_secs, kMinPollSecs, kMaxPollSecs);
  out.do_not_disturb.start_minutes = std::min(do_not_disturb.start_minutes, kMaxMinute);
  out.do_not_disturb.end_minutes = std::min(do_not_disturb.end_minutes, kMaxMinute);
  return out;
}

json::Value to_json(const ModuleNotificationPrefs& p) {
  json::Value o = json::Value::object();
  o["vorta"] = p.vorta;
  o["mail"] = p.mail;
  o["todo"] = p.todo;
  o["drive"] = p.drive;
  return o;
}

json::Value to_json(const DoNotDisturbPrefs& p) {
  json::Value o = json::Value::object();
  o["enabled"] = p.enabled;
  o["schedule_enabled"] = p.schedule_enabled;
  o["start_minutes"] = p.start_minutes;
  o["end_minutes"] = p.end_minutes;
  return o;
}

json::Value to_json(const AppPreferences& p) {
  json::Value o = json::Value::object();
  o["notifications"] = to_json(p.notifications);
  o["do_not_disturb"] = to_json(p.do_not_disturb);
  o["launch_at_login"] = p.launch_at_login;
  o["sync_paused"] = p.sync_paused;
  o["poll_interval_secs"] = p.poll_interval_secs;
  return o;
}

json::Value to_json(const NotificationRecord& r) {
  json::Value o = json::Value::object();
  o["id"] = r.id;
  o["module"] = r.module;
  o["title"] = r.title;
  o["body"] = r.body;
  o["created_at"] = r.created_at;
  o["read"] = r.read;
  o["delivered_natively"] = r.delivered_natively;
  return o;
}

std::string_view sync_log_level_json(SyncLogLevel l) {
  switch (l) {
    case SyncLogLevel::Info: return "info";
    case SyncLogLevel::Warn: return "warn";
    case SyncLogLevel::Error: return "error";
  }
  // Reached only for a value outside the named levels, which then reads as info.
  return "info";
}

std::string_view sync_log_level_export(SyncLogLevel l) {
  switch (l) {
    case SyncLogLevel::Info: return "INFO";
    case SyncLogLevel::Warn: return "WARN";
    case SyncLogLevel::Error: return "ERROR";
  }
  return "INFO";
}

json::Value to_json(const SyncLogEntry& e) {
  json::Value o = json::Value::object();
  o["ts"] = e.ts;
  // Uses the lowercase spelling; exported lines use the uppercase one.
  o["level"] = std::string(sync_log_level_json(e.level));
  o["scope"] = e.scope;
  o["message"] = e.message;
  return o;
}

}  // namespace norvane::app
