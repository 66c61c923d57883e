#pragma once
// One user, one space "docs" on a fake Drive server (built-in blob endpoint, which takes faults,
// or azurite), a sync root and an index in a fresh folder, and the pull context a download
// receives: the Drive API remote and an observer that keeps what the engine reports. The wire's
// own failures are tested here; the download's rules run on the in-memory server (tests/sync/rules).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "net_fixtures.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/index.hpp"
#include "norvane/sync/download.hpp"
#include "norvane/testing/files.hpp"
#include "norvane/testing/fresh_dir.hpp"
#include "sync/recording_observer.hpp"

namespace norvane::download_test {

namespace stdfs = std::filesystem;
using core::LocalFile;
using core::PinState;
using core::SyncState;
using fake::Route;

using sync_test::RecordingObserver;

using norvane::testing::read_file;
using norvane::testing::set_mtime;
using norvane::testing::write_file;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { start(std::nullopt); }

  void start(std::optional<norvane::testing::AzuriteInfo> azurite) {
    auto d = norvane::testing::start_fake_drive(azurite);
    ASSERT_TRUE(d.ok()) << d.error();
    drive = std::move(d).value();
    token = drive->add_user({"ana@example.test", "secret", "Ana"});
    drive->add_space({"sp1", "Documents", "docs"});
    root = dir / "root";
    stdfs::create_directories(root);
    stdfs::create_directories(dir / "data");
    auto c = core::open_and_migrate((dir / "data" / "norvane-drive.sqlite3").string());
    ASSERT_TRUE(c.ok()) << c.error().text();
    db.emplace(std::move(c).value());
  }

  void TearDown() override {
    if (drive) {
      EXPECT_TRUE(drive->violations().empty()) << ::testing::PrintToString(drive->violations());
    }
  }

  sync::PullContext ctx() {
    auto made = drive::DrivePullRemote::create({api_base.value_or(drive->base_url()), token}, clients);
    EXPECT_TRUE(made.ok());
    remote.emplace(std::move(made).value());
    return sync::PullContext{*remote, *db, root, {"sp1", "Documents", "docs", "allowed"}, observer};
  }

  sync::DownloadOutcome download(const drive::ApiFileNode& node) {
    auto c = ctx();
    return sync::download_remote_file(c, "docs", node);
  }

  // A file on the server, and the node the tree gives for it.
  drive::ApiFileNode seed(const std::string& path, const std::string& content, int64_t version = 1) {
    fake::SeedFile s{"sp1", path, content};
    s.version = version;
    s.folder_id = "fold-1";
    auto id = drive->put_file(s);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error());
    auto f = drive->file(id.value());
    EXPECT_TRUE(f.has_value());
    return drive::ApiFileNode{f->id, f->folder_id, f->path, f->size_bytes, f->sha256, f->etag, f->version, "active"};
  }

  stdfs::path local(const std::string& key) { return root / key; }

  // A row that describes the local file at `key` as the last synchronised copy.
  LocalFile synced_row(const std::string& key, const drive::ApiFileNode& node, int64_t version) {
    struct stat st {};
    EXPECT_EQ(::stat(local(key).c_str(), &st), 0);
    LocalFile r;
    r.local_path = key;
    r.space_id = "sp1";
    r.file_id = node.id;
    r.folder_id = node.folder_id;
    r.sha256 = core::sha256_hex(read_file(local(key)));
    r.etag = "\"old\"";
    r.version = version;
    r.size_bytes = st.st_size;
    r.mtime = st.st_mtim.tv_sec;
    r.sync_state = SyncState::Idle;
    r.pin_state = PinState::Unpinned;
    r.updated_at = 1;
    return r;
  }

  void put_row(const LocalFile& r) { ASSERT_TRUE(core::upsert_local_file(*db, r).ok()); }
  std::optional<LocalFile> row(const std::string& key) {
    auto r = core::get_local_file(*db, key);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::nullopt;
  }

  size_t link_requests() { return drive->requests(Route::DownloadUrl).size(); }
  size_t blob_requests() { return drive->requests(Route::BlobGet).size(); }

  const std::vector<RecordingObserver::Line>& logs() const { return observer.lines; }

  // Whether a download left a file in the staging folder.
  bool part_files_left() {
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(sync::staging_folder(root, "docs"), ec);
         !ec && it != stdfs::directory_iterator(); it.increment(ec))
      return true;
    return false;
  }

  stdfs::path dir = norvane::testing::fresh_dir("download");
  RecordingObserver observer;
  std::unique_ptr<fake::FakeDrive> drive;
  std::string token;
  std::optional<std::string> api_base;  // set: the API is reached there instead
  stdfs::path root;
  std::optional<core::Connection> db;
  // Short stall detection so a stalled body ends the test in about a second.
  drive::PullRemoteOptions clients{
      drive::HttpClientOptions::api(std::chrono::seconds(5)),
      drive::HttpClientOptions::blob(std::chrono::seconds(5), std::chrono::seconds(1), 1024)};
  std::optional<drive::DrivePullRemote> remote;
};

}  // namespace norvane::download_test
