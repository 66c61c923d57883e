#include "norvane/app/notifications.hpp"

#include <ctime>
#include <vector>

#include "norvane/core/client_config.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/random.hpp"
#include "norvane/core/utf8.hpp"

namespace norvane::app {

namespace {

constexpr const char* kUnknownModuleText = "Module de notification inconnu : ";
constexpr const char* kNoRandomIdText = "Notification impossible : source aléatoire indisponible";
constexpr const char* kCutMark = "…";

// How many characters `text` holds, counting no further than `limit + 1`.
size_t chars_up_to(std::string_view text, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars <= limit; ++chars) i += core::decode_utf8_at(text, i).len;
  return chars;
}

// `text` cut to at most `max_chars` characters, the last of them "…" when it was cut.
std::string bounded(std::string_view text, size_t max_chars) {
  if (chars_up_to(text, max_chars) <= max_chars) return std::string(text);
  return core::lossy_utf8_prefix(text, max_chars - 1) + kCutMark;
}

size_t record_bytes(const NotificationRecord& r) {
  return r.id.size() + r.module.size() + r.title.size() + r.body.size();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool switch_on(const ModuleNotificationPrefs& p, NotificationModule m) {
  switch (m) {
    case NotificationModule::Vorta: return p.vorta;
    case NotificationModule::Mail: return p.mail;
    case NotificationModule::Todo: return p.todo;
    case NotificationModule::Drive: return p.drive;
    case NotificationModule::System: return true;
  }
  return false;
}

uint64_t now_ts() {
  const int64_t now = core::now_unix_secs();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

}  // namespace

std::optional<NotificationModule> classify_notification_module(std::string_view module) {
  const std::string word = ascii_lower(core::trim_unicode_space(module));
  if (word == "vorta") return NotificationModule::Vorta;
  if (word == "mail" || word == "emails") return NotificationModule::Mail;
  if (word == "todo" || word == "todos") return NotificationModule::Todo;
  if (word == "drive") return NotificationModule::Drive;
  if (word == "system" || word == "systeme" || word == "syst\xc3\xa8me") return NotificationModule::System;
  return std::nullopt;
}

bool do_not_disturb_active(const DoNotDisturbPrefs& dnd, uint32_t minute) {
  if (dnd.enabled) return true;
  if (!dnd.schedule_enabled) return false;
  const uint32_t start = dnd.start_minutes;
  const uint32_t end = dnd.end_minutes;
  if (start == end) return false;  // an empty window, not a whole day
  if (start < end) return start <= minute && minute < end;
  return minute >= start || minute < end;  // the window runs past midnight
}

uint32_t local_minute_of_day(int64_t unix_secs) {
  const auto t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  const long offset = localtime_r(&t, &tm) ? tm.tm_gmtoff : 0;
  int64_t secs = (unix_secs % 86400 + offset) % 86400;
  if (secs < 0) secs += 86400;
  return static_cast<uint32_t>(secs / 60);
}

Result<NotificationRecord, std::string> create_notification(const AppHandle& app, AppState& state,
                                                            std::string_view module, std::string_view title,
                                                            std::string_view body) {
  // No accepted word comes near the bound, whatever blanks surround it; the refusal quotes only
  // the start of a longer text.
  if (module.size() > kMaxNotificationModuleBytes)
    return err(kUnknownModuleText + core::lossy_utf8_prefix(module, kMaxNotificationModuleBytes) + kCutMark);
  const std::optional<NotificationModule> cls = classify_notification_module(module);
  if (!cls) return err(kUnknownModuleText + std::string(module));

  auto prefs = state.preferences.read();
  if (!prefs.ok()) return err(std::move(prefs).error());

  const uint64_t now = now_ts();
  const uint32_t minute = local_minute_of_day(static_cast<int64_t>(now));
  std::optional<std::string> id = core::random_uuid_v4();
  if (!id) return err(std::string(kNoRandomIdText));

  NotificationRecord record;
  record.id = std::move(*id);
  record.module = std::string(module);
  record.title = bounded(title, kMaxNotificationTitleChars);
  record.body = bounded(body, kMaxNotificationBodyChars);
  record.created_at = now;
  record.read = false;
  // System notifications have no switch and pass through do-not-disturb.
  record.delivered_natively =
      *cls == NotificationModule::System ||
      (switch_on(prefs.value().notifications, *cls) && !do_not_disturb_active(prefs.value().do_not_disturb, minute));

  // No lock is held while the desktop shows it or the windows hear of it.
  if (record.delivered_natively && !app.shell().notifier().notify(record.title, record.body).ok())
    record.delivered_natively = false;

  auto listed = state.notifications.with([&record](std::deque<NotificationRecord>& list) {
    list.push_front(record);
    size_t bytes = 0;
    for (const NotificationRecord& r : list) bytes += record_bytes(r);
    while (list.size() > 1 && (list.size() > AppState::kMaxNotifications || bytes > kMaxNotificationListBytes)) {
      bytes -= record_bytes(list.back());
      list.pop_back();
    }
  });
  if (!listed.ok()) return err(std::move(listed).error());

  // A failed emit is dropped: the record is listed, and a window that missed the event sees it
  // at its next listing.
  try {
    (void)app.emit_all(kNotificationEvent, app::to_json(record));
  } catch (...) {
  }
  return record;
}

}  // namespace norvane::app
