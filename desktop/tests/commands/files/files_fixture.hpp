#pragma once
// The local-files commands against a real index and sync root in a fresh folder, called as the
// page calls them (through the dispatcher, on the headless backend that records every platform
// call), with the clock fixed.
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "norvane/core/clock.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/json.hpp"
#include "support/app_fixture.hpp"

namespace norvane::commands::files_testing {

inline constexpr int64_t kNow = 1'700'000'000;
inline constexpr int64_t kEarlier = 1'600'000'000;
inline constexpr const char* kWebBase = "https://app.norvane.test/";

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_clock_for_tests([] { return kNow; });
    root_ = f_.dir / "root";
    std::filesystem::create_directories(root_);
    auto set = f_.state().config.with([this](core::ClientConfig& c) {
      c.sync_root = root_;
      c.web_base_url = kWebBase;
    });
    ASSERT_TRUE(set.ok());
    auto c = core::open_and_migrate((f_.state().data_dir / core::kIndexFileName).string());
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn_.emplace(std::move(c).value());
  }
  void TearDown() override {
    conn_.reset();
    core::set_clock_for_tests(nullptr);
  }

  core::Connection& conn() { return *conn_; }
  const std::filesystem::path& root() const { return root_; }

  void put(const core::LocalFile& row) {
    auto r = core::upsert_local_file(conn(), row);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  std::optional<core::LocalFile> row(const std::string& path) {
    auto r = core::get_local_file(conn(), path);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::nullopt;
  }

  // A synchronised row for `bytes`: uploaded, idle, unpinned, digest and size of the content.
  static core::LocalFile synced(const std::string& path, const std::string& bytes, const std::string& space = "sp-1") {
    core::LocalFile r;
    r.local_path = path;
    r.space_id = space;
    r.file_id = "file-" + path;
    r.folder_id = "folder-1";
    r.sha256 = core::sha256_hex(bytes);
    r.etag = "\"etag-1\"";
    r.version = 7;
    r.size_bytes = static_cast<int64_t>(bytes.size());
    r.mtime = kEarlier;
    r.updated_at = kEarlier;
    return r;
  }

  void write(const std::string& rel, const std::string& bytes) { write_abs(root_ / rel, bytes); }
  static void write_abs(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::optional<std::string> read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The page's call with {"localPath": path}.
  shell::headless::InvokeOutcome call_path(const std::string& command, const std::string& path) {
    json::Value args = json::Value::object();
    args["localPath"] = path;
    return f_.call(command, args.dump());
  }
  static json::Value answer(const shell::headless::InvokeOutcome& out) {
    EXPECT_TRUE(out.ok) << out.payload;
    auto doc = json::parse(out.payload);
    EXPECT_TRUE(doc.ok()) << out.payload;
    return doc.ok() ? doc.value().root() : json::Value();
  }
  // The failure text of a rejected call (answers are JSON strings).
  static std::string failure(const shell::headless::InvokeOutcome& out) {
    EXPECT_TRUE(out.handled);
    EXPECT_FALSE(out.ok) << out.payload;
    return out.payload;
  }

  app::testing::AppFixture f_;
  std::filesystem::path root_;
  std::optional<core::Connection> conn_;
};

}  // namespace norvane::commands::files_testing
