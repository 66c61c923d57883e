#pragma once
// End-to-end push scenarios: the running-application stand-in (headless shell, shared state in a
// fresh data folder, every command body), a fake Drive API server in this process whose blobs live
// in azurite, a sync root, and helpers to run one pull or push cycle on this thread and look at
// what it left: the server's files, files on disk, index rows, progress, log, notifications.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net_fixtures.hpp"
#include "norvane/app/cycles.hpp"
#include "norvane/app/pull_cycle.hpp"
#include "norvane/app/push_cycle.hpp"
#include "norvane/app/records.hpp"
#include "norvane/core/index.hpp"
#include "support/app_fixture.hpp"
#include "sync/test_files.hpp"

namespace norvane::push_test {

namespace stdfs = std::filesystem;
using fake::Route;

using test_files::read_file;
using test_files::write_file;

struct LogLine {
  app::SyncLogLevel level;
  std::string scope;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& l, std::ostream* os) {
  *os << app::sync_log_level_json(l.level) << " [" << l.scope << "] " << l.message;
}

class PushTest : public ::testing::Test {
 protected:
  // Blobs in azurite unless a test asks for the server's built-in store (large seeds).
  bool use_azurite = true;

  void SetUp() override {
    std::optional<norvane::testing::AzuriteInfo> az;
    if (use_azurite) {
      auto shared = norvane::testing::shared_azurite();
      ASSERT_TRUE(shared.ok()) << shared.error();
      az = shared.value();
    }
    auto d = norvane::testing::start_fake_drive(az);
    ASSERT_TRUE(d.ok()) << d.error();
    drive = std::move(d).value();
    token = drive->add_user({"ana@example.test", "secret", "Ana"});

    root = fx.dir / "root";
    stdfs::create_directories(root);
    set_config([&](core::ClientConfig& c) {
      c.api_base_url = drive->base_url() + "/";
      c.sync_root = root;
    });
    set_token(token);

    settings.api = drive::HttpClientOptions::api(std::chrono::seconds(5));
    settings.blob = drive::HttpClientOptions::blob(std::chrono::seconds(5), std::chrono::seconds(5));
    pull_settings.api = settings.api;
    pull_settings.blob = settings.blob;
  }

  void TearDown() override {
    if (drive) {
      EXPECT_TRUE(drive->violations().empty()) << ::testing::PrintToString(drive->violations());
    }
  }

  template <typename F>
  void set_config(F&& fn) {
    ASSERT_TRUE(fx.state().config.with(std::forward<F>(fn)).ok());
  }
  void set_token(std::optional<std::string> t) {
    ASSERT_TRUE(fx.state().access_token.with([&](std::optional<std::string>& v) { v = t; }).ok());
  }

  // One push from start to end on this thread, the record reset as the start resets it.
  void push() {
    ASSERT_TRUE(fx.state()
                    .push_progress
                    .with([](sync::PushProgress& p) {
                      p = sync::PushProgress{};
                      p.running = true;
                      p.phase = "scanning";
                    })
                    .ok());
    app::CycleEnd end(fx.app, app::CycleDirection::Push);
    app::run_push_cycle_with(fx.app, end, settings);
    ASSERT_TRUE(end.progress_done());
    ASSERT_TRUE(end.connectivity_done());
  }

  // One pull, to bring remote files down with their index rows.
  void pull() {
    ASSERT_TRUE(fx.state()
                    .pull_progress
                    .with([](sync::PullProgress& p) {
                      p = sync::PullProgress{};
                      p.running = true;
                      p.phase = "listing";
                    })
                    .ok());
    app::CycleEnd end(fx.app, app::CycleDirection::Pull);
    app::run_pull_cycle_with(fx.app, end, pull_settings);
    ASSERT_EQ(fx.state().pull_progress.read().value().phase, "done");
  }

  std::string seed(const std::string& space, const std::string& path, const std::string& content, int64_t version = 1) {
    auto id = drive->put_file({space, path, content, "", std::nullopt, version});
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? id.value() : std::string();
  }
  std::string remote_content(const std::string& space, const std::string& path) {
    auto f = drive->file_at(space, path);
    if (!f) return "<absent>";
    auto c = drive->content(f->id);
    return c.ok() ? c.value() : "<" + c.error() + ">";
  }

  sync::PushProgress progress() { return fx.state().push_progress.read().value(); }

  core::Connection db() {
    auto c = core::open_and_migrate((fx.dir / "data" / core::kIndexFileName).string());
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  std::optional<core::LocalFile> row(const std::string& key) {
    auto c = db();
    auto r = core::get_local_file(c, key);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::nullopt;
  }

  // The log from `from` on (an index into the whole log).
  std::vector<LogLine> log(size_t from = 0) {
    std::vector<LogLine> out;
    auto all = fx.state().sync_logs.read().value();
    for (size_t i = from; i < all.size(); ++i) out.push_back({all[i].level, all[i].scope, all[i].message});
    return out;
  }
  size_t log_size() { return fx.state().sync_logs.read().value().size(); }
  std::vector<app::NotificationRecord> notifications() {
    auto d = fx.state().notifications.read().value();
    return {d.begin(), d.end()};
  }
  std::optional<uint64_t> last_sync_at() { return fx.state().last_sync_at.read().value(); }
  bool offline() { return fx.state().offline.read().value(); }

  app::testing::AppFixture fx;
  std::unique_ptr<fake::FakeDrive> drive;
  std::string token;
  stdfs::path root;
  app::PushSettings settings;
  app::PullSettings pull_settings;
};

}  // namespace norvane::push_test
