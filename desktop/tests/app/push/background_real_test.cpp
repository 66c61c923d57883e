// The background task's real loop, with the real cycle starts and bodies, against the fake Drive
// server and azurite, with one loop second shortened to 20 ms: each pass pulls and then pushes,
// and a file deleted on the disk is deleted on the server, not brought back by the next pull.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvane/app/background_sync.hpp"
#include "push_fixture.hpp"

namespace norvane::push_test {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool wait_until(F&& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Each Spaces request opens a cycle: the pull's reads the change feed before the next cycle, the
// push's never does (it sends uploads, deletes and moves, with a tree request to check the
// versions a delete goes over, or nothing).
bool opens_pull(const std::vector<fake::LoggedRequest>& log, size_t spaces_at) {
  for (size_t i = spaces_at + 1; i < log.size() && log[i].route != Route::Spaces; ++i)
    if (log[i].route == Route::Changes) return true;
  return false;
}

std::vector<std::string> cycles_of(const std::vector<fake::LoggedRequest>& log) {
  std::vector<std::string> out;
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i].route == Route::Spaces) out.push_back(opens_pull(log, i) ? "pull" : "push");
  return out;
}

class BackgroundRealLoopTest : public PushTest {
 protected:
  void TearDown() override {
    // Whatever happened, no task of this test may outlive its fixture.
    EXPECT_TRUE(app::stop_background_sync(10s));
    EXPECT_TRUE(fx.app.runtime().wait_idle(30s));
    PushTest::TearDown();
  }
  bool cycles_idle() {
    return !fx.state().pull_progress.read().value().running && !fx.state().push_progress.read().value().running;
  }
};

TEST_F(BackgroundRealLoopTest, PassesPullThenPushAndALocalDeleteReachesTheServer) {
  drive->add_space({"sp1", "Documents", "docs"});
  seed("sp1", "/a.txt", "alpha");
  const std::string b = seed("sp1", "/b.txt", "bravo");
  ASSERT_TRUE(fx.state().preferences.with([](app::AppPreferences& p) { p.poll_interval_secs = 15; }).ok());

  app::spawn_background_sync_with(fx.app, 20ms);

  // The first pass brings the files down and pushes (nothing to send yet).
  ASSERT_TRUE(wait_until(
      [&] {
        auto push = fx.state().push_progress.read().value();
        return stdfs::exists(root / "docs/b.txt") && push.finished_at.has_value() && !push.running;
      },
      20s))
      << ::testing::PrintToString(cycles_of(drive->requests()));
  EXPECT_EQ(progress().phase, "done");

  stdfs::remove(root / "docs/b.txt");
  ASSERT_TRUE(wait_until([&] { return !drive->file(b).has_value(); }, 20s));
  // Two further cycles after the delete went out: at least one pull has seen the server since.
  const size_t after_delete = cycles_of(drive->requests()).size();
  ASSERT_TRUE(wait_until([&] { return cycles_of(drive->requests()).size() >= after_delete + 2; }, 20s));

  ASSERT_TRUE(app::stop_background_sync(10s));
  ASSERT_TRUE(wait_until([&] { return cycles_idle(); }, 30s));

  const auto log = drive->requests();
  const auto cycles = cycles_of(log);
  ASSERT_GE(cycles.size(), 4u);
  for (size_t i = 0; i < cycles.size(); ++i) EXPECT_EQ(cycles[i], i % 2 == 0 ? "pull" : "push") << i;

  // The delete was sent once, by a push, and nothing of b came back down afterwards.
  size_t deletes = 0;
  bool in_push = false;
  bool after = false;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].route == Route::Spaces) in_push = !opens_pull(log, i);
    if (log[i].route == Route::DeleteFile) {
      ++deletes;
      EXPECT_TRUE(in_push);
      EXPECT_EQ(log[i].path, "/api/drive/files/" + b);
      after = true;
    }
    if (after && log[i].route == Route::DownloadUrl) {
      EXPECT_EQ(log[i].body.find(b), std::string::npos);
    }
  }
  EXPECT_EQ(deletes, 1u);
  EXPECT_FALSE(stdfs::exists(root / "docs/b.txt"));
  EXPECT_EQ(read_file(root / "docs/a.txt"), "alpha");
  EXPECT_FALSE(row("docs/b.txt").has_value());
  EXPECT_TRUE(drive->file_at("sp1", "/a.txt").has_value());
}

}  // namespace
}  // namespace norvane::push_test
