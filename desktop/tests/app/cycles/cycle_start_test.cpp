// Cycle starts: the order of the checks and their texts, refusals that change nothing, the reset
// record, the answers of the progress commands, the two directions never both admitted, and the
// safety net around a body that fails.
#include <pthread.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cycles_fixture.hpp"
#include "norvane/app/cycles.hpp"
#include "norvane/core/clock.hpp"
#include "support/app_fixture.hpp"

namespace norvane::cycles_test {
namespace {

using app::CycleDirection;
using app::testing::AppFixture;

// Bound for every wait_idle; asserting on it makes a stuck task fail the test instead of hanging
// it.
constexpr auto kWait = std::chrono::seconds(10);
// The refusal text whenever a state lock the start needs is poisoned.
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// A finished cycle's values, which no refusal may touch.
sync::PullProgress finished_pull() {
  sync::PullProgress p;
  p.phase = "error";
  p.total_files = 7;
  p.downloaded_files = 3;
  p.failed_files = 1;
  p.last_error = "Chargement des espaces impossible : HTTP 500 Internal Server Error";
  p.last_event_id = 42;
  p.finished_at = 1700000000;
  return p;
}
sync::PushProgress finished_push() {
  sync::PushProgress p;
  p.phase = "done";
  p.scanned_files = 9;
  p.uploaded_files = 2;
  p.pending_ops = 4;
  p.last_error = "scan : [docs] lecture impossible";
  p.finished_at = 1700000100;
  return p;
}

struct StartCase {
  const char* name;
  CycleDirection direction;
  bool paused;
  bool pull_running;
  bool push_running;
  const char* poison;  // "paused", "pull", "push" or nullptr
  // The exact error text the start must return.
  const char* refusal;
};

// The cases fix the order: pause first, then a running other direction, then a running own
// direction; a poisoned lock refuses with kPoisoned unless an earlier check already refused, as
// the last case shows with the pause.
TEST(CycleStart, ChecksComeInOrderAndRefusalsChangeNothing) {
  const StartCase cases[] = {
      {"pull: pause before a running push", CycleDirection::Pull, true, false, true, nullptr,
       "Synchronisation en pause"},
      {"pull: pause before everything", CycleDirection::Pull, true, true, true, nullptr, "Synchronisation en pause"},
      {"pull: push before own", CycleDirection::Pull, false, true, true, nullptr,
       "Un envoi est déjà en cours : réessayez ensuite"},
      {"pull: own running", CycleDirection::Pull, false, true, false, nullptr, "Synchronisation déjà en cours"},
      {"push: pause before a running pull", CycleDirection::Push, true, true, false, nullptr,
       "Synchronisation en pause"},
      {"push: pull before own", CycleDirection::Push, false, true, true, nullptr,
       "Une synchronisation est déjà en cours : réessayez ensuite"},
      {"push: own running", CycleDirection::Push, false, false, true, nullptr, "Envoi déjà en cours"},
      {"pull: poisoned pause", CycleDirection::Pull, false, false, false, "paused", kPoisoned},
      {"pull: poisoned push record", CycleDirection::Pull, false, false, false, "push", kPoisoned},
      {"pull: poisoned own record", CycleDirection::Pull, false, false, false, "pull", kPoisoned},
      {"push: poisoned pull record", CycleDirection::Push, false, false, false, "pull", kPoisoned},
      {"push: poisoned own record", CycleDirection::Push, false, false, false, "push", kPoisoned},
      {"push: paused wins over a poisoned record", CycleDirection::Push, true, false, false, "pull",
       "Synchronisation en pause"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    app::AppState& s = f.state();
    sync::PullProgress pull = finished_pull();
    pull.running = c.pull_running;
    sync::PushProgress push = finished_push();
    push.running = c.push_running;
    *s.pull_progress.lock().value() = pull;
    *s.push_progress.lock().value() = push;
    *s.sync_paused.lock().value() = c.paused;
    if (c.poison) {
      const std::string p = c.poison;
      if (p == "paused") s.sync_paused.poison();
      if (p == "pull") s.pull_progress.poison();
      if (p == "push") s.push_progress.poison();
    }

    std::atomic<bool> ran{false};
    auto started =
        app::start_cycle_with(f.app, c.direction, [&ran](const app::AppHandle&, app::CycleEnd&) { ran = true; });
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.refusal);
    // Waiting for idle first gives a wrongly queued body time to run before ran is checked.
    ASSERT_TRUE(f.app.runtime().wait_idle(kWait));
    EXPECT_FALSE(ran);
    // A poisoned record cannot be read, so only the others are compared with what was written.
    if (!s.pull_progress.poisoned()) {
      EXPECT_EQ(s.pull_progress.read().value(), pull);
    }
    if (!s.push_progress.poisoned()) {
      EXPECT_EQ(s.push_progress.read().value(), push);
    }
  }
}

// The page's view: the exact answers, keys in order, before a cycle, right after a start that
// follows a failed cycle, and after a refused second start.
TEST(CycleStart, CommandsStartAndAnswerTheResetRecord) {
  // Each gate holds its cycle's body so the record can be read mid-cycle.
  auto pull_gate = std::make_shared<Gate>();
  auto push_gate = std::make_shared<Gate>();
  // Writes 1 into one counter, showing that the body ran after the start's reset.
  auto count_one = [](app::AppState& s, app::CycleEnd& end) {
    if (end.direction() == CycleDirection::Pull)
      (void)s.pull_progress.with([](sync::PullProgress& p) { p.downloaded_files = 1; });
    else
      (void)s.push_progress.with([](sync::PushProgress& p) { p.scanned_files = 1; });
  };
  AppFixture f(true, app::CycleBodies(gated_body(pull_gate, count_one), gated_body(push_gate, count_one)));

  // Answers before any cycle: empty phase, zero counts, nulls; payloads are compared as strings,
  // so key order is tested too.
  EXPECT_EQ(f.call("pull_progress").payload,
            R"({"running":false,"phase":"","current_space":null,"total_files":0,"processed_files":0,)"
            R"("downloaded_files":0,"skipped_files":0,"failed_files":0,"current_file":null,"last_error":null,)"
            R"("last_event_id":0,"finished_at":null})");
  EXPECT_EQ(f.call("push_progress").payload,
            R"({"running":false,"phase":"","scanned_files":0,"queued_files":0,"uploaded_files":0,"noop_files":0,)"
            R"("conflict_files":0,"failed_files":0,"rescheduled_files":0,"pending_ops":0,"last_error":null,)"
            R"("finished_at":null})");

  // The previous pull ended in error; the start wipes every trace of it.
  sync::PullProgress last = finished_pull();
  last.current_space = "Équipe";
  last.current_file = "equipe/a.txt";
  *f.state().pull_progress.lock().value() = last;

  // A successful start answers "null".
  auto out = f.call("run_pull_sync");
  ASSERT_TRUE(out.ok) << out.payload;
  EXPECT_EQ(out.payload, "null");
  ASSERT_TRUE(pull_gate->wait_entered(1));
  // The start has cleared the failed cycle's error, current space and file, finish time and event
  // id, and set running and phase "listing"; the only nonzero count is the one the body wrote.
  EXPECT_EQ(f.call("pull_progress").payload,
            R"({"running":true,"phase":"listing","current_space":null,"total_files":0,"processed_files":0,)"
            R"("downloaded_files":1,"skipped_files":0,"failed_files":0,"current_file":null,"last_error":null,)"
            R"("last_event_id":0,"finished_at":null})");

  // A second pull gets the own-direction text and a push the other-direction text; neither touches
  // the running record.
  auto again = f.call("run_pull_sync");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.payload, "Synchronisation déjà en cours");
  auto push_refused = f.call("run_push_sync");
  EXPECT_FALSE(push_refused.ok);
  EXPECT_EQ(push_refused.payload, "Une synchronisation est déjà en cours : réessayez ensuite");
  EXPECT_EQ(f.state().pull_progress.read().value().downloaded_files, 1u);  // the running cycle's count stands

  pull_gate->release();
  ASSERT_TRUE(f.app.runtime().wait_idle(kWait));
  // Once the body is released the cycle ends as "done".
  EXPECT_EQ(f.state().pull_progress.read().value().phase, "done");

  *f.state().push_progress.lock().value() = finished_push();
  out = f.call("run_push_sync");
  ASSERT_TRUE(out.ok) << out.payload;
  EXPECT_EQ(out.payload, "null");
  ASSERT_TRUE(push_gate->wait_entered(1));
  // A push start sets phase "scanning"; the refusals below swap roles with the earlier ones.
  EXPECT_EQ(f.call("push_progress").payload,
            R"({"running":true,"phase":"scanning","scanned_files":1,"queued_files":0,"uploaded_files":0,)"
            R"("noop_files":0,"conflict_files":0,"failed_files":0,"rescheduled_files":0,"pending_ops":0,)"
            R"("last_error":null,"finished_at":null})");
  again = f.call("run_push_sync");
  EXPECT_EQ(again.payload, "Envoi déjà en cours");
  again = f.call("run_pull_sync");
  EXPECT_EQ(again.payload, "Un envoi est déjà en cours : réessayez ensuite");
  push_gate->release();
  ASSERT_TRUE(f.app.runtime().wait_idle(kWait));
  EXPECT_EQ(f.state().push_progress.read().value().phase, "done");
}

// Every progress and start command answers kPoisoned when both records are poisoned.
TEST(CycleStart, ProgressCommandsFailOnAPoisonedLock) {
  AppFixture f;
  f.state().pull_progress.poison();
  f.state().push_progress.poison();
  for (const char* name : {"pull_progress", "push_progress", "run_pull_sync", "run_push_sync"}) {
    auto out = f.call(name);
    EXPECT_FALSE(out.ok) << name;
    EXPECT_EQ(out.payload, kPoisoned) << name;
  }
}

// A pull runs as a task of the workers, a push on the pool for blocking work.
TEST(CycleStart, EachDirectionRunsOnItsPool) {
  AppFixture f;
  std::string names[2];
  for (CycleDirection d : {CycleDirection::Pull, CycleDirection::Push}) {
    std::string& name = names[d == CycleDirection::Pull ? 0 : 1];
    auto started = app::start_cycle_with(f.app, d, [&name](const app::AppHandle& app, app::CycleEnd& end) {
      char buf[32] = {};
      // The thread's name shows which pool ran the body.
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
      end_cycle_done(app, end);
    });
    ASSERT_TRUE(started.ok()) << started.error();
    // Each direction finishes before the next one starts.
    ASSERT_TRUE(f.app.runtime().wait_idle(kWait));
  }
  EXPECT_EQ(names[0], "nv-worker");
  EXPECT_EQ(names[1], "nv-blocking");
}

// A pull start and a push start that meet: the test holds the record that the first start reads
// as "the other direction" and that the second start must set, so that, without one admission for
// both, the two would queue on that lock after both had passed their other checks, and both would
// run about half the time. Exactly one must be admitted, every round.
TEST(CycleStart, StartsOfBothDirectionsThatMeetAdmitExactlyOne) {
  AppFixture f;
  app::AppState& s = f.state();
  for (int round = 0; round < 20; ++round) {
    // The first direction alternates by round so both orders are tried.
    const CycleDirection first = round % 2 == 0 ? CycleDirection::Pull : CycleDirection::Push;
    const CycleDirection second = first == CycleDirection::Pull ? CycleDirection::Push : CycleDirection::Pull;
    auto gate = std::make_shared<Gate>();
    std::atomic<int> bodies_run{0};
    auto body = gated_body(gate, [&bodies_run](app::AppState&, app::CycleEnd&) { ++bodies_run; });

    // The test holds the record of the second direction, the one the first start reads; resetting
    // the optional releases it.
    auto held = first == CycleDirection::Pull ? std::optional(s.push_progress.lock()) : std::nullopt;
    auto held_pull = first == CycleDirection::Push ? std::optional(s.pull_progress.lock()) : std::nullopt;
    Result<Unit, std::string> r[2] = {Unit{}, Unit{}};
    std::thread t0([&] { r[0] = app::start_cycle_with(f.app, first, body); });
    // The sleeps let the first start reach the held lock and the second arrive behind it; they do
    // not guarantee the order, and the assertions do not need it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread t1([&] { r[1] = app::start_cycle_with(f.app, second, body); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held.reset();
    held_pull.reset();
    t0.join();
    t1.join();

    // Read while the winner's body still waits at the gate, before its end clears running.
    const bool pull_running = s.pull_progress.read().value().running;
    const bool push_running = s.push_progress.read().value().running;
    gate->release();
    ASSERT_TRUE(f.app.runtime().wait_idle(kWait));

    // Exactly one start succeeded and exactly one body ran.
    ASSERT_EQ(int(r[0].ok()) + int(r[1].ok()), 1) << "round " << round;
    ASSERT_EQ(bodies_run.load(), 1);
    const CycleDirection won = r[0].ok() ? first : second;
    // The loser's text names the winning direction: kPullBlocksPushText when the pull won.
    EXPECT_EQ(r[0].ok() ? r[1].error() : r[0].error(),
              won == CycleDirection::Pull ? app::kPullBlocksPushText : app::kPushBlocksPullText);
    EXPECT_EQ(pull_running, won == CycleDirection::Pull);
    EXPECT_EQ(push_running, won == CycleDirection::Push);
  }
}

// Many starts of one direction at once: one cycle.
TEST(CycleStart, SimultaneousStartsOfOneDirectionAdmitOne) {
  AppFixture f;
  for (CycleDirection d : {CycleDirection::Pull, CycleDirection::Push}) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> admitted{0};
    // All eight threads pass the latch together, so their starts overlap.
    std::latch go(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        go.arrive_and_wait();
        // The gated body keeps the winner running, so every other start sees it and is refused.
        if (app::start_cycle_with(f.app, d, gated_body(gate)).ok()) ++admitted;
      });
    for (auto& t : threads) t.join();
    gate->release();
    ASSERT_TRUE(f.app.runtime().wait_idle(kWait));
    EXPECT_EQ(admitted.load(), 1);
  }
}

struct ThrowCase {
  const char* name;
  CycleDirection direction;
  std::function<void()> fail;
  const char* last_error;
};

// A body that fails halfway still ends its cycle, and the next start is admitted.
TEST(CycleStart, AFailingBodyLeavesACleanEnd) {
  // Two std exceptions, whose message is appended, a thrown int, which gives the unknown-error
  // text, and a body that returns without writing its end.
  const ThrowCase cases[] = {
      {"pull, std exception", CycleDirection::Pull, [] { throw std::runtime_error("boom"); },
       "Cycle de réception interrompu : boom"},
      {"push, std exception", CycleDirection::Push, [] { throw std::runtime_error("disque plein"); },
       "Cycle d'envoi interrompu : disque plein"},
      {"pull, anything else", CycleDirection::Pull, [] { throw 42; },
       "Cycle de réception interrompu : erreur inconnue"},
      {"push, returns without its end", CycleDirection::Push, [] {},
       "Cycle d'envoi interrompu : fin de cycle non écrite"},
  };
  for (const ThrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    // A fixed clock makes finished_at predictable; it is removed again once the task is idle.
    core::set_clock_for_tests([] { return int64_t{1750000000}; });
    auto started = app::start_cycle_with(f.app, c.direction, [&c](const app::AppHandle& app, app::CycleEnd&) {
      app::AppState& s = *app.state();
      (void)s.pull_progress.with([](sync::PullProgress& p) {
        p.current_space = "Équipe";
        p.current_file = "equipe/a.txt";
        p.phase = "downloading";
      });
      (void)s.push_progress.with([](sync::PushProgress& p) { p.phase = "uploading"; });
      c.fail();
    });
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(f.app.runtime().wait_idle(kWait));
    core::set_clock_for_tests(nullptr);

    // The net ends the record as a failure: not running, phase "error", a direction-specific
    // last_error and the fixed finish time, and for a pull no current space or file.
    if (c.direction == CycleDirection::Pull) {
      const sync::PullProgress p = f.state().pull_progress.read().value();
      EXPECT_FALSE(p.running);
      EXPECT_EQ(p.phase, "error");
      EXPECT_EQ(p.last_error, c.last_error);
      EXPECT_EQ(p.finished_at, 1750000000);
      EXPECT_EQ(p.current_space, std::nullopt);
      EXPECT_EQ(p.current_file, std::nullopt);
    } else {
      const sync::PushProgress p = f.state().push_progress.read().value();
      EXPECT_FALSE(p.running);
      EXPECT_EQ(p.phase, "error");
      EXPECT_EQ(p.last_error, c.last_error);
      EXPECT_EQ(p.finished_at, 1750000000);
    }
    // The failure was reported as a failure: no success stamp, and not taken for the network.
    EXPECT_EQ(f.state().last_sync_at.read().value(), std::nullopt);
    EXPECT_FALSE(f.state().offline.read().value());
    EXPECT_FALSE(f.state().pull_progress.poisoned());
    EXPECT_FALSE(f.state().push_progress.poisoned());

    // The next start is admitted, so the net left running false.
    auto next = app::start_cycle_with(f.app, c.direction, gated_body(nullptr));
    EXPECT_TRUE(next.ok());
    ASSERT_TRUE(f.app.runtime().wait_idle(kWait));
  }
}

// Once the body has written its end, the net keeps its hands off the record: a new cycle may
// already own it.
TEST(CycleStart, AFailureAfterTheEndLeavesTheNextCycleAlone) {
  AppFixture f;
  auto next_started = std::make_shared<Gate>();
  auto hold_next = std::make_shared<Gate>();
  auto first_gone = std::make_shared<Gate>();
  // Released when the first task lets go of its body, i.e. after the net has run.
  struct Sentinel {
    std::shared_ptr<Gate> gone;
    // Opens the gate when the last copy of the sentinel is destroyed.
    ~Sentinel() { gone->release(); }
  };
  // After the reset below, the body's copy is the only one, so first_gone opens only once the
  // first task drops its body, after the net has run.
  auto sentinel = std::make_shared<Sentinel>(Sentinel{first_gone});
  auto started = app::start_cycle_with(f.app, CycleDirection::Pull,
                                       [next_started, sentinel](const app::AppHandle& app, app::CycleEnd& end) {
                                         // The body ends its cycle, signals next_started, and
                                         // throws only after the test releases it.
                                         end_cycle_done(app, end);
                                         next_started->pass();
                                         throw std::runtime_error("après la fin");
                                       });
  sentinel.reset();
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(next_started->wait_entered(1));
  // A second pull is admitted while the first task is still alive, because the first has already
  // written its end.
  ASSERT_TRUE(app::start_cycle_with(f.app, CycleDirection::Pull, gated_body(hold_next)).ok());
  ASSERT_TRUE(hold_next->wait_entered(1));
  next_started->release();
  ASSERT_TRUE(first_gone->wait_open());

  // The record still belongs to the second cycle: running, phase "listing", no error.
  const sync::PullProgress p = f.state().pull_progress.read().value();
  EXPECT_TRUE(p.running);
  EXPECT_EQ(p.phase, "listing");
  EXPECT_EQ(p.last_error, std::nullopt);

  hold_next->release();
  ASSERT_TRUE(f.app.runtime().wait_idle(kWait));
  EXPECT_EQ(f.state().pull_progress.read().value().phase, "done");
}

}  // namespace
}  // namespace norvane::cycles_test
