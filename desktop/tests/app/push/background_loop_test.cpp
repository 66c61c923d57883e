// The background task on a fake clock: its gate (order of the locks, what blocks a cycle, the
// interval's bounds) and its loop, pass by pass, with stand-in starts that behave as the cycle
// starts do (a started pull is marked running until the test ends it).
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvane/app/background_sync.hpp"
#include "support/app_fixture.hpp"

namespace norvane::background_test {
namespace {

namespace stdfs = std::filesystem;
using app::BackgroundWait;

// Virtual time in seconds; every wait and start is written down with the time it happened.
class FakeClock final : public app::BackgroundClock {
 public:
  // Each wait is logged as its kind and length, then the hook runs, then virtual time moves on. So
  // a start made after the wait is stamped with the later time, as "pull@5" after "first 5".
  // Returning false ends the task's loop.
  bool sleep(BackgroundWait kind, uint64_t seconds) override {
    const char* name = kind == BackgroundWait::First ? "first" : kind == BackgroundWait::PullPoll ? "poll" : "interval";
    events.push_back(std::string(name) + " " + std::to_string(seconds));
    if (kind == BackgroundWait::PullPoll) ++polls;
    if (on_sleep) on_sleep(kind);
    now += seconds;
    // Only Interval waits use up passes. With the default 2, the first interval leaves 1 and
    // returns true, and the second leaves 0 and returns false, so a run shows exactly two passes.
    if (kind == BackgroundWait::Interval && --passes_left <= 0) return false;
    return true;
  }
  uint64_t now = 0;
  int polls = 0;  // of the current pull
  int passes_left = 2;
  std::vector<std::string> events;
  std::function<void(BackgroundWait)> on_sleep;
};

class BackgroundLoopTest : public ::testing::Test {
 protected:
  // Every test starts with a sync root directory and a token set, so the gate lets a cycle through
  // unless the test changes one of them.
  void SetUp() override {
    stdfs::create_directories(fx.dir / "root");
    ASSERT_TRUE(fx.state().config.with([&](core::ClientConfig& c) { c.sync_root = fx.dir / "root"; }).ok());
    ASSERT_TRUE(fx.state().access_token.with([](std::optional<std::string>& t) { t = "tok"; }).ok());

    // A refusal or a throw returns before the record is marked running, so the loop has no pull to
    // wait for and no poll is logged. A pull that does start resets the poll count and stays
    // running until a hook clears it.
    starts.pull = [this](const app::AppHandle&) -> Result<Unit, std::string> {
      clock.events.push_back("pull@" + std::to_string(clock.now));
      if (pull_refusal) return err(*pull_refusal);
      if (pull_throws) throw std::runtime_error("boom");
      clock.polls = 0;
      set_pull_running(true);
      return Unit{};
    };
    // Pushes never fail here; only their start time is recorded.
    starts.push = [this](const app::AppHandle&) -> Result<Unit, std::string> {
      clock.events.push_back("push@" + std::to_string(clock.now));
      return Unit{};
    };
  }

  void set_pull_running(bool running) {
    ASSERT_TRUE(fx.state().pull_progress.with([&](sync::PullProgress& p) { p.running = running; }).ok());
  }
  void set_poll_interval(uint64_t secs) {
    ASSERT_TRUE(fx.state().preferences.with([&](app::AppPreferences& p) { p.poll_interval_secs = secs; }).ok());
  }
  // A pull that ends during its n-th one-second wait.
  void pulls_end_after(int n) {
    // The hook runs inside the wait and compares the count already incremented for that wait. With
    // n = 3, the third poll clears running, and the loop stops polling after it.
    clock.on_sleep = [this, n](BackgroundWait kind) {
      if (kind == BackgroundWait::PullPoll && clock.polls == n) set_pull_running(false);
    };
  }
  // Runs the task on this thread until the clock's sleep returns false, and returns every event it
  // recorded.
  std::vector<std::string> run() {
    app::background_sync_task(fx.app, clock, starts);
    return clock.events;
  }

  app::testing::AppFixture fx;
  FakeClock clock;
  app::BackgroundStarts starts;
  std::optional<std::string> pull_refusal;
  bool pull_throws = false;
};

std::vector<std::string> polls(int n) { return std::vector<std::string>(n, "poll 1"); }

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Times traced: first wait 5 gives pull@5, three one-second polls give push@8, the interval adds
// 60 for pull@68, and three more polls give push@71.
TEST_F(BackgroundLoopTest, EachPassPullsWaitsForThePullThenPushesAndSleepsTheInterval) {
  pulls_end_after(3);
  EXPECT_EQ(run(), concat({{"first 5", "pull@5"},
                           polls(3),
                           {"push@8", "interval 60", "pull@68"},
                           polls(3),
                           {"push@71", "interval 60"}}));
}

// With no pull running there is nothing to poll, so the push starts at the same virtual second as
// the refused pull.
TEST_F(BackgroundLoopTest, RefusedPullStillTriesThePush) {
  pull_refusal = "Un envoi est déjà en cours : réessayez ensuite";
  EXPECT_EQ(run(), (std::vector<std::string>{"first 5", "pull@5", "push@5", "interval 60", "pull@65", "push@65",
                                             "interval 60"}));
}

// 600 one-second waits at most; the pull still running then blocks the push and every later
// pass until it ends.
TEST_F(BackgroundLoopTest, PullLongerThanTheWaitLimit) {
  // Three passes: the first spends its 600 polls and skips the push. The next two find the pull
  // still running at the gate, start nothing, and sleep 60 each.
  clock.passes_left = 3;
  EXPECT_EQ(run(), concat({{"first 5", "pull@5"}, polls(600), {"interval 60", "interval 60", "interval 60"}}));
}

TEST_F(BackgroundLoopTest, PauseDuringThePullStopsThePush) {
  // Pause and the end of the pull come together on the second poll, so the wait ends and the
  // paused state keeps the push from starting.
  clock.on_sleep = [this](BackgroundWait kind) {
    if (kind == BackgroundWait::PullPoll && clock.polls == 2) {
      ASSERT_TRUE(fx.state().sync_paused.with([](bool& p) { p = true; }).ok());
      set_pull_running(false);
    }
  };
  EXPECT_EQ(run(), concat({{"first 5", "pull@5"}, polls(2), {"interval 60", "interval 60"}}));
}

TEST_F(BackgroundLoopTest, PoisonedPullRecordEndsTheWaitAndNoPushStarts) {
  set_poll_interval(20);
  // The poisoning happens on the first poll, so the record cannot be read again after it. That
  // ends the wait after one poll.
  clock.on_sleep = [this](BackgroundWait kind) {
    if (kind == BackgroundWait::PullPoll) fx.state().pull_progress.poison();
  };
  // The pass keeps the first gate's interval; the next passes fail at the gate: 60 s.
  EXPECT_EQ(run(), concat({{"first 5", "pull@5"}, polls(1), {"interval 20", "interval 60"}}));
}

TEST_F(BackgroundLoopTest, FailedGateWaitsSixtySecondsAndStartsNothing) {
  // With preferences poisoned the gate itself fails on every pass, so only the fixed 60-second
  // waits appear.
  fx.state().preferences.poison();
  clock.passes_left = 3;
  EXPECT_EQ(run(), (std::vector<std::string>{"first 5", "interval 60", "interval 60", "interval 60"}));
}

TEST_F(BackgroundLoopTest, PassThatThrowsIsFollowedByTheNextOne) {
  // The exception leaves no poll and no push in that pass, and the next pass starts its pull at 65
  // as usual.
  pull_throws = true;
  EXPECT_EQ(run(), (std::vector<std::string>{"first 5", "pull@5", "interval 60", "pull@65", "interval 60"}));
}

TEST_F(BackgroundLoopTest, BlockedGateSleepsTheBoundedInterval) {
  ASSERT_TRUE(fx.state().access_token.with([](std::optional<std::string>& t) { t.reset(); }).ok());
  // Pairs of stored and waited seconds. The wait is raised to at least 15 and capped at 3600, so 5
  // becomes 15 and 4000 becomes 3600.
  const std::pair<uint64_t, uint64_t> cases[] = {{5, 15}, {14, 15}, {15, 15}, {60, 60}, {3600, 3600}, {4000, 3600}};
  for (auto [stored, waited] : cases) {
    SCOPED_TRACE(stored);
    set_poll_interval(stored);
    // The clock is shared by every case, so its events, time and passes are reset for a run of one
    // pass each.
    clock.events.clear();
    clock.now = 0;
    clock.passes_left = 1;
    EXPECT_EQ(run(), (std::vector<std::string>{"first 5", "interval " + std::to_string(waited)}));
  }
}

TEST_F(BackgroundLoopTest, GateSaysWhatBlocksACycle) {
  // A regular file for the case where the sync root points at something that is not a directory.
  std::ofstream(fx.dir / "a-file") << "x";
  struct Case {
    const char* name;
    std::function<void(app::AppState&)> change;
    bool may_sync;
  };
  const Case cases[] = {
      {"all clear", [](app::AppState&) {}, true},
      {"no token", [](app::AppState& s) { (void)s.access_token.with([](auto& t) { t.reset(); }); }, false},
      {"no sync root", [](app::AppState& s) { (void)s.config.with([](auto& c) { c.sync_root.reset(); }); }, false},
      {"sync root missing",
       [&](app::AppState& s) { (void)s.config.with([&](auto& c) { c.sync_root = fx.dir / "nowhere"; }); }, false},
      {"sync root is a file",
       [&](app::AppState& s) { (void)s.config.with([&](auto& c) { c.sync_root = fx.dir / "a-file"; }); }, false},
      {"paused", [](app::AppState& s) { (void)s.sync_paused.with([](bool& p) { p = true; }); }, false},
      {"pull running", [](app::AppState& s) { (void)s.pull_progress.with([](auto& p) { p.running = true; }); }, false},
      {"push running", [](app::AppState& s) { (void)s.push_progress.with([](auto& p) { p.running = true; }); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so one case's change never reaches the next. Every case expects 60
    // seconds, and a blocked cycle still comes back as an ok gate with may_sync false.
    app::testing::AppFixture f;
    stdfs::create_directories(f.dir / "root");
    ASSERT_TRUE(f.state().config.with([&](core::ClientConfig& cfg) { cfg.sync_root = f.dir / "root"; }).ok());
    ASSERT_TRUE(f.state().access_token.with([](std::optional<std::string>& t) { t = "tok"; }).ok());
    c.change(f.state());
    auto gate = app::background_sync_gate(f.app);
    ASSERT_TRUE(gate.ok()) << gate.error();
    EXPECT_EQ(gate.value(), (app::BackgroundGate{c.may_sync, 60}));
  }
}

// The gate takes its locks in a fixed order and stops at the first poisoned one: with lock k
// poisoned and every later lock held elsewhere, it still answers at once.
TEST_F(BackgroundLoopTest, GateStopsAtTheFirstPoisonedLockInOrder) {
  // Indexes run over the six locks in the order the gate takes them: token, config, pause flag,
  // pull record, push record, preferences.
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    app::testing::AppFixture f;
    app::AppState& s = f.state();
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
      // Locks with an index above k are held for as long as inner runs. Lock k and the ones before
      // it stay free, so the poisoning below can take lock k.
      auto hold = [&](int i, auto& field, auto&& inner) {
        if (i <= k) return inner();
        auto g = field.lock();
        inner();
      };
      hold(0, s.access_token, [&] {
        hold(1, s.config, [&] {
          hold(2, s.sync_paused, [&] {
            hold(3, s.pull_progress, [&] {
              hold(4, s.push_progress, [&] {
                hold(5, s.preferences, [&] {
                  held.set_value();
                  released.wait();
                });
              });
            });
          });
        });
      });
    });
    // Poisoning starts only once every later lock is surely held.
    held.get_future().wait();
    switch (k) {
      case 0: s.access_token.poison(); break;
      case 1: s.config.poison(); break;
      case 2: s.sync_paused.poison(); break;
      case 3: s.pull_progress.poison(); break;
      case 4: s.push_progress.poison(); break;
      default: s.preferences.poison(); break;
    }
    // The gate runs on its own thread with a five-second limit. Had it tried a later lock, it
    // would still be blocked when the limit ran out.
    auto gate = std::async(std::launch::async, [&] { return app::background_sync_gate(f.app); });
    const bool answered = gate.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The holder is released before any assertion can stop the test, so the join never hangs.
    release.set_value();
    holder.join();
    ASSERT_TRUE(answered) << "the gate waited for a lock after the poisoned one";
    auto r = gate.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  }
}

// The real clock cuts a wait short when told to stop, and every later wait answers at once.
TEST(StoppableClock, StopEndsTheCurrentWait) {
  // One second per unit, so an uncut 3600-unit wait would last an hour. The stop comes after about
  // 20 ms.
  app::StoppableClock clock(std::chrono::seconds(1));
  auto waited = std::async(std::launch::async, [&] { return clock.sleep(BackgroundWait::First, 3600); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clock.stop();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // A wait cut short by stop answers false, as the fake clock does at its last pass.
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(clock.sleep(BackgroundWait::Interval, 3600));

  // With a one-millisecond unit, a two-unit wait runs to its end and answers true.
  app::StoppableClock short_seconds(std::chrono::milliseconds(1));
  EXPECT_TRUE(short_seconds.sleep(BackgroundWait::PullPoll, 2));
}

}  // namespace
}  // namespace norvane::background_test
