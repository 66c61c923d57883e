#pragma once
// End-to-end pull scenarios: the running-application stand-in (headless shell, shared state in a
// fresh data folder, every command body), a fake Drive API server in this process whose blobs
// live in azurite, a sync root, and helpers to run one pull cycle and look at what it left:
// files, index rows, cursor, progress record, log lines, notifications, requests.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net_fixtures.hpp"
#include "norvane/app/cycles.hpp"
#include "norvane/app/pull_cycle.hpp"
#include "norvane/app/records.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/index.hpp"
#include "norvane/sync/pull_space.hpp"
#include "support/app_fixture.hpp"
#include "sync/test_files.hpp"

namespace norvane::pull_test {

namespace stdfs = std::filesystem;
using fake::Route;

using test_files::read_file;
using test_files::tree_of;
using test_files::write_file;

inline ino_t inode_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class PullTest : public ::testing::Test {
 protected:
  // Subclasses may change the server's options before SetUp.
  fake::FakeDriveOptions drive_options;

  void SetUp() override {
    auto az = norvane::testing::shared_azurite();
    ASSERT_TRUE(az.ok()) << az.error();
    auto d = norvane::testing::start_fake_drive(az.value(), drive_options);
    ASSERT_TRUE(d.ok()) << d.error();
    drive = std::move(d).value();
    token = drive->add_user({"ana@example.test", "secret", "Ana"});

    root = fx.dir / "root";
    stdfs::create_directories(root);
    // Trailing slashes on the base are dropped before the paths are added.
    set_config([&](core::ClientConfig& c) {
      c.api_base_url = drive->base_url() + "//";
      c.sync_root = root;
    });
    ASSERT_TRUE(fx.state().access_token.with([&](std::optional<std::string>& t) { t = token; }).ok());

    settings.api = drive::HttpClientOptions::api(std::chrono::seconds(5));
    settings.blob = drive::HttpClientOptions::blob(std::chrono::seconds(5), std::chrono::seconds(5));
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

  // One cycle from start to end on this thread, with the record reset as a start resets it.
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
    app::run_pull_cycle_with(fx.app, end, settings);
    ASSERT_TRUE(end.progress_done());
    ASSERT_TRUE(end.connectivity_done());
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

  sync::PullProgress progress() { return fx.state().pull_progress.read().value(); }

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

  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    const auto entries = fx.state().sync_logs.read().value();
    for (const auto& e : entries) out.push_back(e.message);
    return out;
  }
  bool logged(const std::string& line) {
    auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<app::NotificationRecord> notifications() {
    const auto d = fx.state().notifications.read().value();
    return {d.begin(), d.end()};
  }
  size_t count(Route r) { return drive->requests(r).size(); }

  app::testing::AppFixture fx;
  std::unique_ptr<fake::FakeDrive> drive;
  std::string token;
  stdfs::path root;
  app::PullSettings settings;
};

}  // namespace norvane::pull_test
