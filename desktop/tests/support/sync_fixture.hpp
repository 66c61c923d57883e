#pragma once
// The base of the end-to-end pull and push scenarios: the running-application stand-in (headless
// shell, shared state in a fresh data folder, every command body), a fake Drive API server in this
// process whose blobs live in azurite (or in the server's own store), a sync root, and helpers to
// run one pull or push cycle on this thread and look at what it left: the server's files, files on
// disk, index rows, cursors, progress records, log lines, notifications.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net_fixtures.hpp"
#include "norvane/app/cycles.hpp"
#include "norvane/app/pull_cycle.hpp"
#include "norvane/app/push_cycle.hpp"
#include "norvane/app/records.hpp"
#include "norvane/core/index.hpp"
#include "norvane/testing/files.hpp"
#include "support/app_fixture.hpp"

namespace norvane::sync_test {

namespace stdfs = std::filesystem;

class SyncCycleTest : public ::testing::Test {
 protected:
  // Subclasses may change these before SetUp: the server's options, blobs in azurite or in the
  // server's own store (large seeds), and what follows the server's address in the configuration
  // (trailing slashes are dropped before the paths are added).
  fake::FakeDriveOptions drive_options;
  bool use_azurite = true;
  std::string base_url_suffix = "/";

  void SetUp() override {
    std::optional<norvane::testing::AzuriteInfo> az;
    if (use_azurite) {
      auto shared = norvane::testing::shared_azurite();
      ASSERT_TRUE(shared.ok()) << shared.error();
      az = shared.value();
    }
    auto d = norvane::testing::start_fake_drive(az, drive_options);
    ASSERT_TRUE(d.ok()) << d.error();
    drive = std::move(d).value();
    token = drive->add_user({"ana@example.test", "secret", "Ana"});

    root = fx.dir / "root";
    stdfs::create_directories(root);
    set_config([&](core::ClientConfig& c) {
      c.api_base_url = drive->base_url() + base_url_suffix;
      c.sync_root = root;
    });
    set_token(token);

    pull_settings.api = drive::HttpClientOptions::api(std::chrono::seconds(5));
    pull_settings.blob = drive::HttpClientOptions::blob(std::chrono::seconds(5), std::chrono::seconds(5));
    push_settings.api = pull_settings.api;
    push_settings.blob = pull_settings.blob;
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

  // One pull from start to end on this thread, the record reset as a start resets it: its final
  // record, whether the pull succeeded or not.
  sync::PullProgress pull_record() {
    EXPECT_TRUE(fx.state()
                    .pull_progress
                    .with([](sync::PullProgress& p) {
                      p = sync::PullProgress{};
                      p.running = true;
                      p.phase = "listing";
                    })
                    .ok());
    app::CycleEnd end(fx.app, app::CycleDirection::Pull);
    app::run_pull_cycle_with(fx.app, end, pull_settings);
    EXPECT_TRUE(end.progress_done());
    EXPECT_TRUE(end.connectivity_done());
    return fx.state().pull_progress.read().value();
  }

  // One push from start to end on this thread, the record reset as a start resets it.
  sync::PushProgress push_record() {
    EXPECT_TRUE(fx.state()
                    .push_progress
                    .with([](sync::PushProgress& p) {
                      p = sync::PushProgress{};
                      p.running = true;
                      p.phase = "scanning";
                    })
                    .ok());
    app::CycleEnd end(fx.app, app::CycleDirection::Push);
    app::run_push_cycle_with(fx.app, end, push_settings);
    EXPECT_TRUE(end.progress_done());
    EXPECT_TRUE(end.connectivity_done());
    return fx.state().push_progress.read().value();
  }

  std::string seed(const std::string& space, const std::string& path, const std::string& content, int64_t version = 1) {
    auto id = drive->put_file({space, path, content, "", std::nullopt, version});
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? id.value() : std::string();
  }
  // Replaces the content of a remote file at a higher version (same id, same path).
  void update(const std::string& id, const std::string& content) {
    auto f = drive->file(id);
    ASSERT_TRUE(f.has_value());
    auto r = drive->put_file({f->space_id, f->path, content, id, f->folder_id, f->version + 1});
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::string remote_content(const std::string& space, const std::string& path) {
    auto f = drive->file_at(space, path);
    if (!f) return "<absent>";
    auto c = drive->content(f->id);
    return c.ok() ? c.value() : "<" + c.error() + ">";
  }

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
  void put_row(const core::LocalFile& f) {
    auto c = db();
    ASSERT_TRUE(core::upsert_local_file(c, f).ok());
  }
  int64_t cursor(const std::string& space_id) {
    auto c = db();
    auto r = core::get_sync_cursor(c, space_id);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : -1;
  }

  std::vector<app::NotificationRecord> notifications() {
    const auto d = fx.state().notifications.read().value();
    return {d.begin(), d.end()};
  }

  app::testing::AppFixture fx;
  std::unique_ptr<fake::FakeDrive> drive;
  std::string token;
  stdfs::path root;
  app::PullSettings pull_settings;
  app::PushSettings push_settings;
};

}  // namespace norvane::sync_test
