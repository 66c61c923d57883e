#pragma once
// The pull's rules without sockets: an in-memory Drive server behind the pull's remote interface,
// one space "docs", a sync root and an index in a fresh folder, and helpers to pull the space or
// download one node and look at what it left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "norvane/core/hashing.hpp"
#include "norvane/core/index.hpp"
#include "norvane/sync/download.hpp"
#include "norvane/sync/pull_space.hpp"
#include "norvane/testing/files.hpp"
#include "norvane/testing/fresh_dir.hpp"
#include "norvane/testing/memory_pull_remote.hpp"
#include "sync/recording_observer.hpp"

namespace norvane::sync_test {

namespace stdfs = std::filesystem;
using core::LocalFile;
using core::PinState;
using core::SyncState;
using Call = norvane::testing::MemoryPullRemote::Call;

using norvane::testing::mtime_of;
using norvane::testing::read_file;
using norvane::testing::set_mtime;
using norvane::testing::tree_of;
using norvane::testing::write_file;

class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote.add_space({"sp1", "Documents", "docs", "allowed"});
    stdfs::create_directories(root);
    auto c = core::open_and_migrate((dir / "data" / core::kIndexFileName).string());
    ASSERT_TRUE(c.ok()) << c.error().text();
    db.emplace(std::move(c).value());
  }

  sync::PullContext ctx() { return sync::PullContext{remote, *db, root, remote.space("sp1"), observer}; }

  // One pull of the space "docs"; the failure text, or none.
  std::optional<std::string> pull() {
    auto c = ctx();
    auto r = sync::pull_space(c);
    if (r.ok()) return std::nullopt;
    return r.error().text;
  }
  sync::DownloadOutcome download(const drive::ApiFileNode& node) {
    auto c = ctx();
    return sync::download_remote_file(c, "docs", node);
  }
  // The node the tree gives for the file `id`.
  drive::ApiFileNode node(const std::string& id) {
    auto t = remote.tree("sp1");
    for (const auto& n : t.value().files)
      if (n.id == id) return n;
    ADD_FAILURE() << "no node " << id;
    return {};
  }

  // A file on the server at `version`, and the node the tree gives for it.
  drive::ApiFileNode seed(const std::string& path, const std::string& content, int64_t version = 1) {
    const std::string id = remote.put("sp1", path, content);
    remote.edit(id, [&](norvane::testing::MemoryPullRemote::File& f) {
      f.version = version;
      f.folder_id = "fold-1";
    });
    return node(id);
  }

  stdfs::path local(const std::string& key) { return root / key; }

  // Whether a download left a file in the staging folder.
  bool staged_files_left() {
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(sync::staging_folder(root, "docs"), ec);
         !ec && it != stdfs::directory_iterator(); it.increment(ec))
      return true;
    return false;
  }

  // A row that describes the local file at `key` as the synchronised copy of the file `id` at
  // `version`, recorded long after the file's modification time (its stamp proves it).
  LocalFile synced_row(const std::string& key, const std::string& id, int64_t version) {
    LocalFile r;
    r.local_path = key;
    r.space_id = "sp1";
    r.file_id = id;
    r.sha256 = core::sha256_hex(read_file(local(key)));
    r.version = version;
    r.size_bytes = static_cast<int64_t>(stdfs::file_size(local(key)));
    r.mtime = mtime_of(local(key));
    r.sync_state = SyncState::Idle;
    r.pin_state = PinState::Unpinned;
    r.updated_at = r.mtime + 100;
    return r;
  }

  void put_row(const LocalFile& r) { ASSERT_TRUE(core::upsert_local_file(*db, r).ok()); }
  std::optional<LocalFile> row(const std::string& key) {
    auto r = core::get_local_file(*db, key);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::nullopt;
  }
  std::vector<LocalFile> rows() { return core::page_local_files(*db, -1, 0).value(); }

  stdfs::path dir = norvane::testing::fresh_dir("rules");
  stdfs::path root = dir / "root";
  norvane::testing::MemoryPullRemote remote;
  RecordingObserver observer;
  std::optional<core::Connection> db;
};

}  // namespace norvane::sync_test
