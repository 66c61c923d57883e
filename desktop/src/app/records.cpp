#include "norvane/app/records.hpp"

#include <algorithm>

namespace norvane::app {

namespace {
json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value opt_int(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
}  // namespace

AppPreferences AppPreferences::clamped() const {
  AppPreferences out = *this;
  out.poll_interval_secs = std::clamp(poll_interval_secs, kMinPollSecs, kMaxPollSecs);
  out.do_not_disturb.start_minutes = std::min(do_not_disturb.start_minutes, kMaxMinute);
  out.do_not_disturb.end_minutes = std::min(do_not_disturb.end_minutes, kMaxMinute);
  return out;
}

json::Value to_json(const PullProgress& p) {
  json::Value o = json::Value::object();
  o["running"] = p.running;
  o["phase"] = p.phase;
  o["current_space"] = opt_text(p.current_space);
  o["total_files"] = p.total_files;
  o["processed_files"] = p.processed_files;
  o["downloaded_files"] = p.downloaded_files;
  o["skipped_files"] = p.skipped_files;
  o["failed_files"] = p.failed_files;
  o["current_file"] = opt_text(p.current_file);
  o["last_error"] = opt_text(p.last_error);
  o["last_event_id"] = p.last_event_id;
  o["finished_at"] = opt_int(p.finished_at);
  return o;
}

json::Value to_json(const PushProgress& p) {
  json::Value o = json::Value::object();
  o["running"] = p.running;
  o["phase"] = p.phase;
  o["scanned_files"] = p.scanned_files;
  o["queued_files"] = p.queued_files;
  o["uploaded_files"] = p.uploaded_files;
  o["noop_files"] = p.noop_files;
  o["conflict_files"] = p.conflict_files;
  o["failed_files"] = p.failed_files;
  o["rescheduled_files"] = p.rescheduled_files;
  o["pending_ops"] = p.pending_ops;
  o["last_error"] = opt_text(p.last_error);
  o["finished_at"] = opt_int(p.finished_at);
  return o;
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
  o["level"] = std::string(sync_log_level_json(e.level));
  o["scope"] = e.scope;
  o["message"] = e.message;
  return o;
}

json::Value space_answer_json(const drive::DriveSpaceResponse& s) {
  json::Value o = json::Value::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["slug"] = s.slug;
  o["space_type"] = s.type;
  o["sync_policy"] = s.sync_policy;
  o["sensitivity"] = s.sensitivity;
  return o;
}

}  // namespace norvane::app

namespace norvane::json {

Result<app::NotifyRequest, JsonError> Decoder<app::NotifyRequest>::decode(const Document& doc, const Value& v) {
  RecordReader r(doc, v, "NotifyRequest");
  app::NotifyRequest out;
  out.module = r.required<std::string>("module");
  out.title = r.required<std::string>("title");
  out.body = r.optional<std::string>("body");
  if (auto e = r.error()) return err(*e);
  return out;
}

}  // namespace norvane::json
