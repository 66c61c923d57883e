/*
 * Command handlers for the page's notification list. `notify` decodes a NotifyRequest, trims its
 * title and body, and passes them to app::create_notification. Listing, marking read and clearing
 * all work on the deque inside state.notifications.with, so each runs under that shared guard and
 * returns its error rather than a default value. The listing also reads the preferences to report
 * whether do-not-disturb is active at the current local minute. The decoder at the end turns the
 * page's JSON record into a NotifyRequest.
 */
#include "norvane/commands/notification_commands.hpp"

#include <deque>
#include <optional>
#include <string>

#include "norvane/app/notifications.hpp"
#include "norvane/core/clock.hpp"
#include "norvane/core/utf8.hpp"

namespace norvane::commands {

CommandResult notify(CommandCall& call) {
  auto request = call.record<NotifyRequest>("request");
  if (!request.ok()) return err(std::move(request).error());
  const NotifyRequest& r = request.value();
  // A missing body becomes an empty string before trimming, so create_notification always receives
  // text and never an absent value.
  auto record = app::create_notification(call.app(), call.state(), r.module, core::trim_unicode_space(r.title),
                                         core::trim_unicode_space(r.body.value_or(std::string())));
  if (!record.ok()) return err(std::move(record).error());
  return app::to_json(record.value());
}

CommandResult list_notifications(CommandCall& call) {
  AppState& state = call.state();
  uint64_t unread = 0;
  // The unread count is taken in the same pass that copies the items, under the same lock, so the
  // count always matches the items returned.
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
      app::do_not_disturb_active(prefs.value().do_not_disturb, app::local_minute_of_day(core::now_unix_secs()));
  return answer;
}

CommandResult mark_notifications_read(CommandCall& call) {
  const std::optional<std::string>& id = call.opt_text("id");
  auto changed = call.state().notifications.with([&id](std::deque<app::NotificationRecord>& list) {
    uint64_t n = 0;
    for (auto& r : list) {
      // With no id, every unread record is marked; with an id, only unread records with that id
      // are marked. Records already read are skipped, so the returned number counts only changes.
      // For example, with 3 unread out of 5 and no id, the answer is 3.
      if (r.read || (id && r.id != *id)) continue;
      r.read = true;
      ++n;
    }
    return n;
  });
  if (!changed.ok()) return err(std::move(changed).error());
  return json::Value(changed.value());
}

CommandResult clear_notifications(CommandCall& call) {
  auto cleared = call.state().notifications.with([](std::deque<app::NotificationRecord>& list) { list.clear(); });
  if (!cleared.ok()) return err(std::move(cleared).error());
  return json::Value(nullptr);
}

}  // namespace norvane::commands

namespace norvane::json {

Result<commands::NotifyRequest, JsonError> Decoder<commands::NotifyRequest>::decode(const Document& doc,
                                                                                    const Value& v) {
  RecordReader r(doc, v, "NotifyRequest");
  commands::NotifyRequest out;
  out.module = r.required<std::string>("module");
  out.title = r.required<std::string>("title");
  out.body = r.optional<std::string>("body");
  if (auto e = r.error()) return err(*e);
  return out;
}

}  // namespace norvane::json
