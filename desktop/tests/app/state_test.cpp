// The shared state: each field its own lock, poisoning confined to the field whose holder failed,
// and the records' JSON forms.
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "norvane/app/records.hpp"
#include "norvane/commands/drive_commands.hpp"
#include "support/app_fixture.hpp"

namespace norvane::app {
namespace {

using sync::PullProgress;
using sync::PushProgress;
using testing::AppFixture;

TEST(AppStateTest, StartsEmptyWithThePauseOfThePreferences) {
  AppPreferences prefs;
  prefs.sync_paused = true;
  // The pause flag in the state is copied from the preferences, while every other field starts
  // empty, unset or zero.
  AppState s("/tmp/nowhere", core::client_config_default(), prefs);
  EXPECT_EQ(s.access_token.read().value(), std::nullopt);
  EXPECT_TRUE(s.spaces.read().value().empty());
  EXPECT_TRUE(s.notifications.read().value().empty());
  EXPECT_TRUE(s.sync_logs.read().value().empty());
  EXPECT_EQ(s.pull_progress.read().value(), PullProgress{});
  EXPECT_EQ(s.push_progress.read().value(), PushProgress{});
  EXPECT_EQ(s.last_sync_at.read().value(), std::nullopt);
  EXPECT_FALSE(s.offline.read().value());
  EXPECT_TRUE(s.sync_paused.read().value());
  EXPECT_TRUE(s.preferences.read().value().sync_paused);
}

TEST(AppStateTest, AFailureInsideAHolderPoisonsOnlyThatField) {
  AppFixture f;
  AppState& s = f.state();
  // A task fails while it holds the pull progress: the exception leaves the locked section.
  std::thread task([&] {
    try {
      auto g = s.pull_progress.lock();
      ASSERT_TRUE(g.ok());
      g.value()->phase = "half-written";
      throw std::runtime_error("cycle failed");
    } catch (const std::runtime_error&) {
    }
  });
  task.join();

  // Two attempts show that the poison stays: a failed lock does not clear it.
  for (int attempt = 0; attempt < 2; ++attempt) {  // it stays poisoned
    auto again = s.pull_progress.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  }
  // read() fails in the same way as lock() on a poisoned field.
  EXPECT_EQ(s.pull_progress.read().error(), "poisoned lock: another task failed inside");
  // Every other field keeps working.
  EXPECT_TRUE(s.push_progress.with([](PushProgress& p) { p.phase = "scanning"; }).ok());
  EXPECT_EQ(s.push_progress.read().value().phase, "scanning");
  EXPECT_TRUE(s.config.lock().ok());
  EXPECT_TRUE(s.sync_paused.lock().ok());
}

TEST(AppStateTest, ALockReleasedNormallyStaysUsableAndExplicitPoisonSticks) {
  AppFixture f;
  AppState& s = f.state();
  {
    auto g = s.offline.lock();
    ASSERT_TRUE(g.ok());
    *g.value() = true;
  }
  EXPECT_TRUE(s.offline.read().value());
  {
    auto g = s.last_sync_at.lock();
    ASSERT_TRUE(g.ok());
    // poison() marks the field as failed with no exception thrown, and the later lock is refused.
    g.value().poison();  // a holder that reports its own failure
  }
  EXPECT_FALSE(s.last_sync_at.lock().ok());
  EXPECT_TRUE(s.offline.lock().ok());
}

TEST(RecordsTest, ProgressRecordsKeepTheirKeyOrderAndNulls) {
  // The JSON keys follow a fixed order, and unset optional fields come out as null instead of
  // being left out.
  auto pull = json::dump_compact(to_json(PullProgress{})).value();
  EXPECT_EQ(pull, R"({"running":false,"phase":"","current_space":null,"total_files":0,"processed_files":0,)"
                  R"("downloaded_files":0,"skipped_files":0,"failed_files":0,"current_file":null,"last_error":null,)"
                  R"("last_event_id":0,"finished_at":null})");
  PushProgress push;
  push.running = true;
  push.phase = "scanning";
  // A pending_ops value of -1 is written as is, so the field is signed.
  push.pending_ops = -1;
  push.last_error = "x";
  push.finished_at = 1700000000;
  EXPECT_EQ(json::dump_compact(to_json(push)).value(),
            R"({"running":true,"phase":"scanning","scanned_files":0,"queued_files":0,"uploaded_files":0,)"
            R"("noop_files":0,"conflict_files":0,"failed_files":0,"rescheduled_files":0,"pending_ops":-1,)"
            R"("last_error":"x","finished_at":1700000000})");
}

TEST(RecordsTest, PreferencesNotificationsLogEntriesAndSpaces) {
  EXPECT_EQ(json::dump_compact(to_json(AppPreferences{})).value(),
            R"({"notifications":{"vorta":true,"mail":true,"todo":true,"drive":true},)"
            R"("do_not_disturb":{"enabled":false,"schedule_enabled":false,"start_minutes":1320,"end_minutes":480},)"
            R"("launch_at_login":false,"sync_paused":false,"poll_interval_secs":60})");
  // The module text keeps its surrounding spaces and the empty body stays an empty string; nothing
  // is trimmed.
  NotificationRecord n{"id-1", " Mail ", "t", "", 5, false, true};
  EXPECT_EQ(
      json::dump_compact(to_json(n)).value(),
      R"({"id":"id-1","module":" Mail ","title":"t","body":"","created_at":5,"read":false,"delivered_natively":true})");
  SyncLogEntry e{7, SyncLogLevel::Warn, "push", "a\nb"};
  // The newline in the message is escaped as \n in the JSON output.
  EXPECT_EQ(json::dump_compact(to_json(e)).value(), R"({"ts":7,"level":"warn","scope":"push","message":"a\nb"})");
  // The fifth argument is the sensitivity and the sixth is the sync policy, yet the JSON puts
  // sync_policy first, so key order does not follow argument order.
  drive::DriveSpaceResponse sp{"s1", "Équipe", "equipe", "team", "internal", "allowed"};
  EXPECT_EQ(
      json::dump_compact(commands::space_answer_json(sp)).value(),
      R"({"id":"s1","name":"Équipe","slug":"equipe","space_type":"team","sync_policy":"allowed","sensitivity":"internal"})");
}

TEST(RecordsTest, PreferencesClampToTheirBounds) {
  AppPreferences p;
  p.poll_interval_secs = 2;
  p.do_not_disturb.start_minutes = 1500;
  p.do_not_disturb.end_minutes = 65535;
  // Each value is clamped to its bound: an interval of 2 rises to the minimum of 5, and minute
  // counts of 1500 and 65535 both fall to 1439.
  AppPreferences c = p.clamped();
  EXPECT_EQ(c.poll_interval_secs, 5u);
  EXPECT_EQ(c.do_not_disturb.start_minutes, 1439);
  EXPECT_EQ(c.do_not_disturb.end_minutes, 1439);
  p.poll_interval_secs = 100000;
  // At the other end, an interval of 100000 falls to the maximum of 3600.
  EXPECT_EQ(p.clamped().poll_interval_secs, 3600u);
}

}  // namespace
}  // namespace norvane::app
