/*
 * Turns the pull's and the push's progress records into JSON objects with one key per field, under
 * the field's own name. An optional field that holds nothing becomes a JSON null rather than being
 * left out, so every key is present in every object the two functions build.
 */
#include "norvane/sync/progress.hpp"

namespace norvane::sync {

namespace {
// Both helpers give null for an empty optional and the held value otherwise, so a reader can tell
// a field that was never set from an empty text or a zero.
json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value opt_int(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
}  // namespace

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

}  // namespace norvane::sync
