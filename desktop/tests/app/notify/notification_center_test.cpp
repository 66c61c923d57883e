// The notification centre: module classes, the do-not-disturb rule on the local clock, which
// notifications reach the desktop, the bounded list, read marks, and the poisoned locks.
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "norvane/app/notifications.hpp"
#include "norvane/core/json.hpp"
#include "notify_support.hpp"
#include "support/app_fixture.hpp"

namespace norvane::app {
namespace {

using app::testing::AppFixture;
using notify_testing::FixedTime;
using M = NotificationModule;

// Parses a command's answer. On a parse failure the check reports the payload, and a default
// json::Value is returned for the later comparisons to fail against.
json::Value answer_json(const std::string& payload) {
  auto doc = json::parse(payload);
  EXPECT_TRUE(doc.ok()) << payload;
  return doc.ok() ? doc.value().root() : json::Value();
}

// Builds {"request":{"module":…,"title":…}}. When body_json is given, ,"body":<body_json> is
// spliced in two characters before the end, inside the inner object. Raw JSON such as null or a
// quoted string thus becomes the body.
std::string notify_args(const std::string& module, const std::string& title, const char* body_json = nullptr) {
  json::Value req = json::Value::object();
  req["module"] = module;
  req["title"] = title;
  std::string text = json::Value{{"request", req}}.dump();
  if (body_json) text.insert(text.size() - 2, std::string(",\"body\":") + body_json);
  return text;
}

// Trimming removes Unicode white space as well as ASCII, and lowercasing touches ASCII letters
// only. "Système" therefore matches while "SYSTÈME" keeps its È and fails. The whole trimmed text
// must equal an accepted word, so "mails", "e-mail" and "drive x" are refused.
TEST(NotificationModuleClass, TrimsLowersAsciiOnlyAndMatchesWholeWords) {
  struct Case {
    const char* text;
    std::optional<M> cls;
  };
  const Case cases[] = {
      {"vorta", M::Vorta},
      {" mail ", M::Mail},
      {"Emails", M::Mail},
      {"todo", M::Todo},
      {"todos", M::Todo},
      {"DRIVE", M::Drive},
      {"system", M::System},
      {"systeme", M::System},
      {"Système", M::System},
      {"\xc2\xa0\tdrive\xe2\x80\x83\n", M::Drive},  // NBSP, EM SPACE
      {"SYSTÈME", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"mails", std::nullopt},
      {"e-mail", std::nullopt},
      {"drive x", std::nullopt},
      {"\xe2\x80\x8b"
       "drive",
       std::nullopt},  // ZERO WIDTH SPACE is not white space
  };
  // Each text is printed between quotes on failure, so blanks and invisible characters stay
  // visible.
  for (const Case& c : cases) EXPECT_EQ(classify_notification_module(c.text), c.cls) << '"' << c.text << '"';
}

// Minutes count from local midnight. When start is greater than end the window wraps: 1320 to 480
// covers 1320 through 1439 and 0 through 479.
TEST(DoNotDisturb, RuleOverTheLocalMinute) {
  struct Case {
    bool enabled, schedule;
    uint16_t start, end;
    uint32_t minute;
    bool active;
  };
  const Case cases[] = {
      // Window past midnight, 22:00 to 08:00: the start minute is in, the end minute out.
      {false, true, 1320, 480, 1320, true},
      {false, true, 1320, 480, 479, true},
      {false, true, 1320, 480, 0, true},
      {false, true, 1320, 480, 480, false},
      {false, true, 1320, 480, 1319, false},
      // Window within the day, 08:00 to 22:00.
      {false, true, 480, 1320, 480, true},
      {false, true, 480, 1320, 1319, true},
      {false, true, 480, 1320, 1320, false},
      {false, true, 480, 1320, 479, false},
      // Equal start and end: an empty window.
      {false, true, 600, 600, 600, false},
      {false, true, 0, 0, 0, false},
      // Schedule off: never, whatever the window.
      {false, false, 1320, 480, 1380, false},
      // Enabled: always, schedule or not.
      {true, false, 1320, 480, 720, true},
      {true, true, 600, 600, 600, true},
  };
  for (const Case& c : cases) {
    // The fields are set in order: enabled, schedule, start, end.
    app::DoNotDisturbPrefs p{c.enabled, c.schedule, c.start, c.end};
    EXPECT_EQ(do_not_disturb_active(p, c.minute), c.active)
        << c.enabled << c.schedule << " " << c.start << "-" << c.end << " @" << c.minute;
  }
}

// POSIX TZ strings invert the sign, so "<+02>-2" is two hours ahead of UTC. For example, 22:13 UTC
// plus two hours gives 00:13, which is minute 13. At instant 0, "<+0530>-5:30" gives 05:30, which
// is minute 330.
TEST(DoNotDisturb, LocalMinuteFollowsTheTimeZoneAcrossMidnight) {
  struct Case {
    const char* tz;
    int64_t at;
    uint32_t minute;
  };
  const Case cases[] = {
      {"UTC", 1700000000, 22 * 60 + 13},                 // 22:13 UTC
      {"<+02>-2", 1700000000, 13},                       // 00:13 the next day
      {"<-05>5", 1700000000 - 20 * 3600, 21 * 60 + 13},  // 02:13 UTC: 21:13 the day before
      {"<+0530>-5:30", 0, 330},                          // 05:30
  };
  for (const Case& c : cases) {
    FixedTime t(c.at, c.tz);
    EXPECT_EQ(local_minute_of_day(c.at), c.minute) << c.tz;
  }
}

// Fixture holding one AppFixture. shown() and events() re-read the recorded calls on every use, so
// they also see calls made after an earlier check.
class NotificationCenter : public ::testing::Test {
 protected:
  void set_prefs(const std::function<void(app::AppPreferences&)>& change) {
    ASSERT_TRUE(f.state().preferences.with(change).ok());
  }
  std::vector<shell::headless::RecordedCall> shown() { return f.shell.calls_of("notifier.notify"); }
  std::vector<shell::headless::RecordedCall> events() { return f.shell.calls_of("events.emit_all"); }
  AppFixture f;
};

// The module is kept as given, while title and body are trimmed. The answer's keys come in a fixed
// order, and the id must match a version-4 UUID pattern. The desktop notification carries only
// title and body, and the event's payload is the very record that was returned.
TEST_F(NotificationCenter, NotifyRecordsShowsAndAnnounces) {
  FixedTime t(notify_testing::kSomeInstant, "UTC");
  auto out = f.call("notify", notify_args(" mail ", "  Nouveau message\t", "\"  De : Ana  \""));
  ASSERT_TRUE(out.ok) << out.payload;
  json::Value rec = answer_json(out.payload);

  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "module", "title", "body", "created_at", "read", "delivered_natively"}));
  EXPECT_TRUE(std::regex_match(rec["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(rec["module"], " mail ");  // as given, blanks kept
  EXPECT_EQ(rec["title"], "Nouveau message");
  EXPECT_EQ(rec["body"], "De : Ana");
  EXPECT_EQ(rec["created_at"], 1700000000);
  EXPECT_EQ(rec["read"], false);
  EXPECT_EQ(rec["delivered_natively"], true);

  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].args, (json::Value{{"title", "Nouveau message"}, {"body", "De : Ana"}}));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].args["event"], "norvane://notification");
  EXPECT_EQ(events()[0].args["payload"], rec);
}

TEST_F(NotificationCenter, AbsentBodyAndBlankTitleAreEmptyTexts) {
  // A missing body and a JSON null body both give an empty text. A title made only of blanks trims
  // to the empty text.
  for (const char* body : {static_cast<const char*>(nullptr), "null"}) {
    auto out = f.call("notify", notify_args("todo", "   ", body));
    ASSERT_TRUE(out.ok) << out.payload;
    json::Value rec = answer_json(out.payload);
    EXPECT_EQ(rec["title"], "");
    EXPECT_EQ(rec["body"], "");
  }
}

TEST_F(NotificationCenter, UnknownModuleIsRefusedQuotingTheTextAsGiven) {
  // The refusal quotes the module untrimmed, the empty text included. It leaves no record, no
  // desktop notification and no event.
  for (const std::string module : {"  SYSTÈME ", "", "   ", "chat"}) {
    auto out = f.call("notify", notify_args(module, "t"));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.payload, "Module de notification inconnu : " + module);
  }
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(f.state().notifications.read().value().empty());
}

// The framed application reaches notify through the page: nothing it sends may grow the list
// without bound.
TEST_F(NotificationCenter, TitleAndBodyAreCutAtTheirBound) {
  // Bounds count characters, not bytes. 300 "é" take 600 bytes and become 255 "é" plus "…", which
  // is 256 characters. A megabyte body becomes 4095 "x" plus "…". Text exactly at the bound, 256
  // and 4096, is kept whole.
  std::string e_acute;
  for (int i = 0; i < 300; ++i) e_acute += "é";
  const std::string huge(1024 * 1024, 'x');
  const std::string title_256(256, 't');
  auto notify_json = [&](const std::string& title, const std::string& body) {
    // json::Value(body).dump() produces a quoted JSON string, which notify_args splices in as the
    // raw body.
    return notify_args("drive", title, json::Value(body).dump().c_str());
  };

  json::Value cut = answer_json(f.call("notify", notify_json(e_acute, huge)).payload);
  std::string want_title;
  for (int i = 0; i < 255; ++i) want_title += "é";
  EXPECT_EQ(cut["title"], want_title + "…");
  EXPECT_EQ(cut["body"], std::string(4095, 'x') + "…");
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].args["body"], cut["body"]);

  json::Value exact = answer_json(f.call("notify", notify_json(title_256, std::string(4096, 'b'))).payload);
  EXPECT_EQ(exact["title"], title_256);
  EXPECT_EQ(exact["body"], std::string(4096, 'b'));
}

// The module is refused even though trimming would leave "mail". Its quoted start is cut to 64
// characters, "mail" plus 60 spaces, followed by "…". Nothing is recorded or announced.
TEST_F(NotificationCenter, AnOverlongModuleIsRefusedQuotingItsStart) {
  const std::string module = "mail" + std::string(10000, ' ');
  auto out = f.call("notify", notify_args(module, "t"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload, "Module de notification inconnu : mail" + std::string(60, ' ') + "…");
  EXPECT_TRUE(f.state().notifications.read().value().empty());
  EXPECT_TRUE(events().empty());
}

// Each body is 16384 bytes, exactly at the 4096-character bound, so it is kept whole. Two hundred
// such records exceed kMaxNotificationListBytes, so the oldest are dropped. The lower check allows
// at most one body plus 100 bytes of slack below the bound, so no more is dropped than needed, and
// the newest comes first.
TEST_F(NotificationCenter, ListIsBoundedInBytesKeepingTheNewest) {
  std::string body;  // 4096 characters of 4 bytes each
  for (int i = 0; i < 4096; ++i) body += "\xf0\x9f\x98\x80";
  for (int i = 1; i <= 200; ++i)
    ASSERT_TRUE(create_notification(f.app, f.state(), "drive", "n" + std::to_string(i), body).ok());
  auto list = f.state().notifications.read().value();
  size_t bytes = 0;
  for (const auto& r : list) bytes += r.id.size() + r.module.size() + r.title.size() + r.body.size();
  EXPECT_LE(bytes, kMaxNotificationListBytes);
  EXPECT_LT(list.size(), 200u);
  EXPECT_GE(bytes, kMaxNotificationListBytes - body.size() - 100);
  EXPECT_EQ(list.front().title, "n200");
}

TEST_F(NotificationCenter, DeliveryFollowsSwitchesDoNotDisturbAndTheSystemClass) {
  struct Case {
    const char* name;
    const char* module;
    int64_t at;  // UTC, with TZ=UTC
    std::function<void(app::AppPreferences&)> prefs;
    bool delivered;
  };
  const int64_t midnight = 1700006400;  // 2023-11-15 00:00 UTC
  const int64_t noon = midnight + 12 * 3600;
  auto schedule = [](app::AppPreferences& p) { p.do_not_disturb.schedule_enabled = true; };
  const Case cases[] = {
      {"defaults", "vorta", noon, [](app::AppPreferences&) {}, true},
      {"switch off", "vorta", noon, [](app::AppPreferences& p) { p.notifications.vorta = false; }, false},
      {"other switch off", "Emails", noon, [](app::AppPreferences& p) { p.notifications.vorta = false; }, true},
      {"mail switch governs emails", "Emails", noon, [](app::AppPreferences& p) { p.notifications.mail = false; },
       false},
      {"todos governed by todo", "todos", noon, [](app::AppPreferences& p) { p.notifications.todo = false; }, false},
      {"in the night window", "drive", midnight + 7 * 3600 + 59 * 60, schedule, false},
      {"window ended", "drive", midnight + 8 * 3600, schedule, true},
      {"dnd enabled", "drive", noon, [](app::AppPreferences& p) { p.do_not_disturb.enabled = true; }, false},
      {"system through dnd and switches", "Système", midnight,
       [](app::AppPreferences& p) {
         p.do_not_disturb.enabled = true;
         // Sets every module switch off, to show that the system class ignores them.
         p.notifications = {false, false, false, false};
       },
       true},
  };
  for (const Case& c : cases) {
    AppFixture g;
    ASSERT_TRUE(g.state().preferences.with(c.prefs).ok());
    FixedTime t(c.at, "UTC");
    auto out = g.call("notify", notify_args(c.module, "t", "\"b\""));
    ASSERT_TRUE(out.ok) << c.name << ": " << out.payload;
    EXPECT_EQ(answer_json(out.payload)["delivered_natively"], c.delivered) << c.name;
    EXPECT_EQ(g.shell.calls_of("notifier.notify").size(), c.delivered ? 1u : 0u) << c.name;
    EXPECT_EQ(g.shell.calls_of("events.emit_all").size(), 1u) << c.name;
  }
}

// Both desktop calls are attempted once and fail, yet notify still succeeds. Only
// delivered_natively turns false, and list_notifications returns that same record.
TEST_F(NotificationCenter, DesktopFailureOnlyClearsDeliveredNatively) {
  f.shell.fail("notifier.notify", "no notification service");
  f.shell.fail("events.emit_all", "no window");
  auto out = f.call("notify", notify_args("drive", "Synchronisation terminée", "\"3 fichiers\""));
  ASSERT_TRUE(out.ok) << out.payload;
  json::Value rec = answer_json(out.payload);
  EXPECT_EQ(rec["delivered_natively"], false);
  EXPECT_EQ(shown().size(), 1u);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].args["payload"], rec);
  json::Value list = answer_json(f.call("list_notifications").payload);
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0], rec);
}

TEST_F(NotificationCenter, ListKeepsTheNewest200) {
  // After 201 notifications the list holds 200, newest first: item 0 is n201 and item 199 is n2,
  // so n1 is gone. All 200 are still unread.
  for (int i = 1; i <= 201; ++i)
    ASSERT_TRUE(create_notification(f.app, f.state(), "drive", "n" + std::to_string(i), "").ok());
  auto out = f.call("list_notifications");
  ASSERT_TRUE(out.ok) << out.payload;
  json::Value list = answer_json(out.payload);
  ASSERT_EQ(list["items"].size(), 200u);
  EXPECT_EQ(list["items"][0]["title"], "n201");
  EXPECT_EQ(list["items"][199]["title"], "n2");
  EXPECT_EQ(list["unread_count"], 200);
}

// do_not_disturb_active is computed from the clock at each list call. At 23:00 UTC with the
// schedule off it is false. Turning the schedule on with its default window makes the same minute
// active.
TEST_F(NotificationCenter, ListAnswersItemsUnreadCountAndDoNotDisturbNow) {
  FixedTime t(1700006400 + 23 * 3600, "UTC");  // 23:00
  ASSERT_TRUE(create_notification(f.app, f.state(), "vorta", "a", "").ok());
  auto out = f.call("list_notifications");
  ASSERT_TRUE(out.ok);
  json::Value list = answer_json(out.payload);
  std::vector<std::string> keys;
  for (auto it = list.begin(); it != list.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "unread_count", "do_not_disturb_active"}));
  EXPECT_EQ(list["do_not_disturb_active"], false);
  set_prefs([](app::AppPreferences& p) { p.do_not_disturb.schedule_enabled = true; });
  EXPECT_EQ(answer_json(f.call("list_notifications").payload)["do_not_disturb_active"], true);
}

TEST_F(NotificationCenter, MarkReadAnswersHowManyChanged) {
  std::vector<std::string> ids;
  for (const char* title : {"a", "b", "c"})
    ids.push_back(create_notification(f.app, f.state(), "todo", title, "").value().id);
  struct Step {
    std::string args;
    int changed;
    int unread_after;
  };
  // Answers count the records newly marked. An unknown id, an id already read and an 8-character
  // prefix each change nothing. An empty object marks every remaining unread record, two here. A
  // null id then finds none left.
  const Step steps[] = {
      {R"({"id":"00000000-0000-4000-8000-000000000000"})", 0, 3},
      {R"({"id":")" + ids[1] + R"("})", 1, 2},
      {R"({"id":")" + ids[1] + R"("})", 0, 2},
      {R"({"id":")" + ids[1].substr(0, 8) + R"("})", 0, 2},  // ids match whole
      {R"({})", 2, 0},
      {R"({"id":null})", 0, 0},
  };
  for (const Step& s : steps) {
    auto out = f.call("mark_notifications_read", s.args);
    ASSERT_TRUE(out.ok) << s.args << " " << out.payload;
    EXPECT_EQ(out.payload, std::to_string(s.changed)) << s.args;
    EXPECT_EQ(answer_json(f.call("list_notifications").payload)["unread_count"], s.unread_after) << s.args;
  }
}

TEST_F(NotificationCenter, MarkAllReadAnswersThreeForThreeUnread) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(create_notification(f.app, f.state(), "mail", "m", "").ok());
  // A null id marks every unread record, so three unread give "3".
  EXPECT_EQ(f.call("mark_notifications_read", R"({"id":null})").payload, "3");
}

TEST_F(NotificationCenter, ClearEmptiesTheList) {
  // Clearing answers "null" whether or not the list already held anything.
  EXPECT_EQ(f.call("clear_notifications").payload, "null");
  ASSERT_TRUE(create_notification(f.app, f.state(), "mail", "m", "").ok());
  auto out = f.call("clear_notifications");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.payload, "null");
  EXPECT_EQ(answer_json(f.call("list_notifications").payload)["items"].size(), 0u);
}

TEST_F(NotificationCenter, PoisonedPreferencesStopCreationBeforeAnything) {
  // With preferences poisoned, notify fails with the poisoned-lock text before any desktop
  // notification or event. list_notifications fails too, while marking read still works.
  f.state().preferences.poison();
  auto out = f.call("notify", notify_args("system", "t"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload, core::kPoisonedLockText);
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(f.call("list_notifications").payload, core::kPoisonedLockText);
  EXPECT_TRUE(f.call("mark_notifications_read").ok);  // the list lock alone serves these
}

TEST_F(NotificationCenter, PoisonedListKeepsNoRecordAndSendsNoEvent) {
  // With the list lock poisoned, notify fails and sends no event. Listing, marking and clearing
  // all answer the poisoned-lock text.
  f.state().notifications.poison();
  auto out = f.call("notify", notify_args("system", "t"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload, core::kPoisonedLockText);
  EXPECT_TRUE(events().empty());
  for (const char* name : {"list_notifications", "mark_notifications_read", "clear_notifications"}) {
    auto r = f.call(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.payload, core::kPoisonedLockText) << name;
  }
}

}  // namespace
}  // namespace norvane::app
