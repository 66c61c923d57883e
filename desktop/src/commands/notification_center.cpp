/*
 * Creates, stores and serves the notification centre's records. create_notification classifies the
 * module word first, then reads preferences, and takes a clock reading and a random id. It decides
 * whether the desktop should show the record from the module's switch and the do-not-disturb
 * window at the current local minute. It then puts the record at the front of the shared capped
 * list and emits it to every window. The command bodies either go through create_notification or
 * work directly on that list inside its locked accessor. UTF-8 is decoded by hand so that trimming
 * and classification see code points rather than bytes.
 */
#include "norvane/commands/notification_center.hpp"

#include <ctime>
#include <vector>

#include "norvane/app/command_registry.hpp"
#include "norvane/core/client_config.hpp"
#include "norvane/core/clock.hpp"

namespace norvane::commands {

namespace {

constexpr const char* kUnknownModuleText = "Module de notification inconnu : ";
constexpr const char* kNoRandomIdText = "Notification impossible : source aléatoire indisponible";

// The White_Space code points of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the code point that starts at `s[i]`; its length in `len`. A malformed sequence is
// one byte long and decodes to U+FFFD, which is not white space.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  // The lead byte gives the length: 0xc0–0xdf is 2, 0xe0–0xef is 3, 0xf0 and up is 4. A lone
  // continuation byte (0x80–0xbf) gets 0 and decodes to U+FFFD.
  size_t n = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xfffd;
  // Masks the lead byte's payload bits: 0x1f for 2 bytes, 0x0f for 3, 0x07 for 4. For example,
  // bytes c2 a0 give (0x02 << 6) | 0x20 = 0xa0, a no-break space of length 2.
  char32_t c = b0 & (0xff >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0xfffd;
    c = (c << 6) | (b & 0x3f);
  }
  len = n;
  return c;
}

// Only A–Z are folded; every other byte is kept, so non-ASCII words match only byte for byte.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool switch_on(const app::ModuleNotificationPrefs& p, NotificationModule m) {
  switch (m) {
    case NotificationModule::Vorta: return p.vorta;
    case NotificationModule::Mail: return p.mail;
    case NotificationModule::Todo: return p.todo;
    case NotificationModule::Drive: return p.drive;
    case NotificationModule::System: return true;
  }
  return false;
}

// A clock reading before 1970 is clamped to 0 rather than wrapping in the unsigned type.
uint64_t now_ts() {
  const int64_t now = core::now_unix_secs();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

}  // namespace

// Trims forward, then backward, and stops at the first code point that is not white space. A
// malformed byte decodes as U+FFFD, which halts trimming there. For example, "  hi" followed by c2
// a0 yields "hi".
std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && end - start < 4) --start;
    size_t len = 0;
    const char32_t c = decode_at(text, start, len);
    // If decoding from the stepped-back start does not end exactly at `end`, the tail is malformed
    // and trimming stops, keeping those bytes.
    if (start + len != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<NotificationModule> classify_notification_module(std::string_view module) {
  // Trimming and ASCII lowercasing happen only for the comparison. For example, " Mail " and
  // "EMAILS" both classify as Mail, while the record keeps the module as sent.
  const std::string word = ascii_lower(trim_unicode_space(module));
  if (word == "vorta") return NotificationModule::Vorta;
  if (word == "mail" || word == "emails") return NotificationModule::Mail;
  if (word == "todo" || word == "todos") return NotificationModule::Todo;
  if (word == "drive") return NotificationModule::Drive;
  if (word == "system" || word == "systeme" || word == "syst\xc3\xa8me") return NotificationModule::System;
  return std::nullopt;
}

// The minutes are minutes of the day, and the end is exclusive. With start 1320 and end 420,
// minute 1380 and minute 0 are active, while minutes 420 and 600 are not.
bool do_not_disturb_active(const app::DoNotDisturbPrefs& dnd, uint32_t minute) {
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
  // If localtime_r fails, the offset falls back to 0 and the minute is taken in UTC.
  const long offset = localtime_r(&t, &tm) ? tm.tm_gmtoff : 0;
  // Example: 3600 s at +7200 gives 10800 s, which is minute 180. For -60 s at offset 0, C++'s
  // remainder gives -60, which is raised to 86340, minute 1439.
  int64_t secs = (unix_secs % 86400 + offset) % 86400;
  if (secs < 0) secs += 86400;
  return static_cast<uint32_t>(secs / 60);
}

Result<app::NotificationRecord, std::string> create_notification(const app::AppHandle& app, app::AppState& state,
                                                                 std::string_view module, std::string_view title,
                                                                 std::string_view body) {
  // An unknown module is refused before preferences, the clock or the random source are touched.
  const std::optional<NotificationModule> cls = classify_notification_module(module);
  if (!cls) return err(kUnknownModuleText + std::string(module));

  auto prefs = state.preferences.read();
  if (!prefs.ok()) return err(std::move(prefs).error());

  // The same instant serves as created_at and as the minute checked against do-not-disturb.
  const uint64_t now = now_ts();
  const uint32_t minute = local_minute_of_day(static_cast<int64_t>(now));
  std::optional<std::string> id = core::random_uuid_v4();
  if (!id) return err(std::string(kNoRandomIdText));

  // delivered_natively ends up true only if the desktop notifier accepted the record. It is asked
  // only for System, or when the module's switch is on and do-not-disturb is inactive. A failed
  // notify turns the flag back to false, while the record is still listed.
  app::NotificationRecord record;
  record.id = std::move(*id);
  record.module = std::string(module);
  record.title = std::string(title);
  record.body = std::string(body);
  record.created_at = now;
  record.read = false;
  // System notifications have no switch and pass through do-not-disturb.
  record.delivered_natively =
      *cls == NotificationModule::System ||
      (switch_on(prefs.value().notifications, *cls) && !do_not_disturb_active(prefs.value().do_not_disturb, minute));

  // No lock is held while the desktop shows it or the windows hear of it.
  if (record.delivered_natively && !app.shell().notifier().notify(record.title, record.body).ok())
    record.delivered_natively = false;

  // The newest record goes first, and trimming from the back drops the oldest beyond
  // kMaxNotifications; the list receives a copy of `record`.
  auto listed = state.notifications.with([&record](std::deque<app::NotificationRecord>& list) {
    list.push_front(record);
    while (list.size() > app::AppState::kMaxNotifications) list.pop_back();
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

namespace {

// Title and body are trimmed here, while the module is passed as sent; an absent body becomes an
// empty text.
app::CommandResult notify(app::CommandCall& call) {
  auto request = call.record<app::NotifyRequest>("request");
  if (!request.ok()) return err(std::move(request).error());
  const app::NotifyRequest& r = request.value();
  auto record = create_notification(call.app(), call.state(), r.module, trim_unicode_space(r.title),
                                    trim_unicode_space(r.body.value_or(std::string())));
  if (!record.ok()) return err(std::move(record).error());
  return app::to_json(record.value());
}

app::CommandResult list_notifications(app::CommandCall& call) {
  app::AppState& state = call.state();
  uint64_t unread = 0;
  // Unread records are counted in the same locked pass that copies the items, so unread_count
  // matches the items answered.
  auto items = state.notifications.with([&unread](std::deque<app::NotificationRecord>& list) {
    json::Value out = json::Value::array();
    for (const auto& r : list) {
      if (!r.read) ++unread;
      out.push_back(app::to_json(r));
    }
    return out;
  });
  if (!items.ok()) return err(std::move(items).error());
  auto prefs = state.preferences.read();
  if (!prefs.ok()) return err(std::move(prefs).error());

  json::Value answer = json::Value::object();
  answer["items"] = std::move(items).value();
  answer["unread_count"] = unread;
  answer["do_not_disturb_active"] =
      do_not_disturb_active(prefs.value().do_not_disturb, local_minute_of_day(core::now_unix_secs()));
  return answer;
}

// With an id, only an unread record bearing it changes; without one, every unread record does.
// Already read records are not counted, so an unknown id answers 0.
app::CommandResult mark_notifications_read(app::CommandCall& call) {
  const std::optional<std::string>& id = call.opt_text("id");
  auto changed = call.state().notifications.with([&id](std::deque<app::NotificationRecord>& list) {
    uint64_t n = 0;
    for (auto& r : list) {
      if (r.read || (id && r.id != *id)) continue;
      r.read = true;
      ++n;
    }
    return n;
  });
  if (!changed.ok()) return err(std::move(changed).error());
  return json::Value(changed.value());
}

app::CommandResult clear_notifications(app::CommandCall& call) {
  auto cleared = call.state().notifications.with([](std::deque<app::NotificationRecord>& list) { list.clear(); });
  if (!cleared.ok()) return err(std::move(cleared).error());
  return json::Value(nullptr);
}

}  // namespace

NV_REGISTER_COMMAND(notify, notify);
NV_REGISTER_COMMAND(list_notifications, list_notifications);
NV_REGISTER_COMMAND(mark_notifications_read, mark_notifications_read);
NV_REGISTER_COMMAND(clear_notifications, clear_notifications);

}  // namespace norvane::commands
