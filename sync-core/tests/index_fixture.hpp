/*
 * Test support for the index suites. TempDir makes a unique folder under the system temp path and
 * removes it with its contents when destroyed. IndexTest opens and migrates a fresh index file in
 * such a folder, with the library clock replaced by now_, which starts at kFixedNow and is moved
 * with set_now. SetUp installs the clock before open_and_migrate, so the migration records carry
 * kFixedNow. TearDown closes the connection before the real clock is restored. put and raw mark
 * the current test failed on any error.
 */
#pragma once
// A fresh index in a private temporary folder, with the clock fixed, for the index tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "norvane/core/clock.hpp"
#include "norvane/core/index.hpp"

namespace norvane::core::test_support {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nv-index-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (!made) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form of remove_all reports failure through ec instead of throwing, so a
    // leftover folder cannot throw out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline constexpr int64_t kFixedNow = 1'700'000'000;

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock_for_tests([this] { return now_; });
    db_path_ = (dir_.path() / kIndexFileName).string();
    auto c = open_and_migrate(db_path_);
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn_.emplace(std::move(c).value());
  }
  void TearDown() override {
    conn_.reset();
    set_clock_for_tests(nullptr);
  }

  Connection& conn() { return *conn_; }
  void set_now(int64_t t) { now_ = t; }

  // Runs SQL the queries under test would never run (broken rows, schema changes).
  void raw(const std::string& sql) {
    auto r = conn().exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
  }

  static LocalFile file(std::string path, std::string space = "space-1") {
    LocalFile f;
    f.local_path = std::move(path);
    f.space_id = std::move(space);
    return f;
  }

  void put(const LocalFile& f) {
    auto r = upsert_local_file(conn(), f);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  TempDir dir_;
  std::string db_path_;
  std::optional<Connection> conn_;
  int64_t now_ = kFixedNow;
};

}  // namespace norvane::core::test_support
