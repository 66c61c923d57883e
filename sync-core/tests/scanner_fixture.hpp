#pragma once
// A sync root and a fresh index in a private temporary folder, the clock fixed, and a hasher that
// records (or forbids) every read, for the scanner tests.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norvane/core/clock.hpp"
#include "norvane/core/copy_proof.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/core/hashing.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/scanner.hpp"

namespace norvane::core::scanner_testing {

namespace stdfs = std::filesystem;

inline constexpr int64_t kNow = 1'700'000'000;
inline constexpr int64_t kFileTime = 1'600'000'000;  // mtime given to files written by the tests
inline constexpr const char* kSpace = "sp";

struct Op {
  std::string op_type;
  std::optional<std::string> local_path;
  std::optional<std::string> remote_path;
  std::optional<std::string> payload;
  bool operator==(const Op&) const = default;
};

inline void PrintTo(const Op& op, std::ostream* os) {
  *os << "{" << op.op_type << ", " << op.local_path.value_or("NULL") << ", " << op.remote_path.value_or("NULL") << ", "
      << op.payload.value_or("NULL") << "}";
}

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "nv-scan-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    base_ = tmpl;
    root_ = base_ / "root";
    stdfs::create_directory(root_);
    set_clock_for_tests([] { return kNow; });
    auto c = open_and_migrate((base_ / "index.sqlite3").string());
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn_.emplace(std::move(c).value());
  }

  void TearDown() override {
    fs::set_fs_faults_for_tests(nullptr);
    conn_.reset();
    set_clock_for_tests(nullptr);
    std::error_code ec;
    stdfs::remove_all(base_, ec);
  }

  Connection& conn() { return *conn_; }

  // Writes `content` at root/`rel` (parents created) with the test mtime.
  stdfs::path write(const std::string& rel, const std::string& content, int64_t mtime = kFileTime) {
    stdfs::path p = root_ / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    set_mtime(p, mtime);
    return p;
  }

  static void set_mtime(const stdfs::path& p, int64_t secs) {
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  // An idle, synchronised row for `key` whose digest and size match `content`.
  static LocalFile synced(const std::string& key, const std::string& content, const std::string& file_id = "F1") {
    LocalFile f;
    f.local_path = key;
    f.space_id = kSpace;
    f.file_id = file_id;
    f.folder_id = "D1";
    f.sha256 = sha256_hex(content);
    f.etag = "\"e1\"";
    f.version = 3;
    f.size_bytes = static_cast<int64_t>(content.size());
    f.mtime = kFileTime;
    f.sync_state = SyncState::Idle;
    f.pin_state = PinState::Unpinned;
    f.updated_at = kFileTime + 60;  // recorded well after the file's last write
    return f;
  }

  // `f` as recorded from the copy now at root/`f.local_path`: that file's inode, change time,
  // device and birth time.
  LocalFile with_identity(LocalFile f) {
    auto s = read_file_stamp(root_ / f.local_path);
    EXPECT_TRUE(s.ok()) << f.local_path;
    if (!s.ok()) return f;
    f.inode = s.value().inode;
    f.ctime_ns = s.value().ctime_ns;
    f.device = s.value().device;
    f.birth_ns = s.value().birth_ns;
    return f;
  }

  void seed(const LocalFile& f) {
    auto r = upsert_local_file(conn(), f);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  void exec(const std::string& sql) {
    auto r = conn().exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
  }

  std::optional<LocalFile> row(const std::string& key) {
    auto r = get_local_file(conn(), key);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r.value() : std::nullopt;
  }

  std::vector<LocalFile> rows() {
    auto r = page_local_files(conn(), -1, 0);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r.value() : std::vector<LocalFile>{};
  }

  std::vector<Op> queue() {
    std::vector<Op> out;
    auto s = conn().prepare("SELECT op_type, local_path, remote_path, payload FROM sync_queue ORDER BY id");
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return out;
    while (s->step().value_or(false)) {
      out.push_back(Op{s->get_text(0).value(), s->get_opt_text(1).value(), s->get_opt_text(2).value(),
                       s->get_opt_text(3).value()});
    }
    return out;
  }

  // The hasher handed to the scanner: records every path it reads (from the scan's worker
  // threads, in any order); fails the test when reads are forbidden.
  FileHasher hasher() {
    return [this](const stdfs::path& p) -> CoreResult<FileDigest> {
      {
        std::lock_guard<std::mutex> lock(hashed_mu_);
        hashed_.push_back(p.string());
      }
      EXPECT_FALSE(forbid_reads_) << "read " << p;
      return sha256_file(p);
    };
  }

  CoreResult<ScanReport> try_scan(const std::string& folder = "docs", const std::string& space = kSpace) {
    return scan_sync_root(conn(), root_, folder, space, hasher());
  }

  ScanReport scan(const std::string& folder = "docs", const std::string& space = kSpace) {
    auto r = try_scan(folder, space);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r.value() : ScanReport{};
  }

  // The entries of a folder in the order the file system lists them.
  static std::vector<std::string> listing(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }

  stdfs::path base_;
  stdfs::path root_;
  std::optional<Connection> conn_;
  std::mutex hashed_mu_;
  std::vector<std::string> hashed_;
  std::atomic<bool> forbid_reads_{false};
};

inline ScanReport counts(uint64_t scanned, uint64_t new_files, uint64_t modified, uint64_t unchanged, uint64_t ignored,
                         uint64_t queued) {
  ScanReport r;
  r.scanned = scanned;
  r.new_files = new_files;
  r.modified_files = modified;
  r.unchanged_files = unchanged;
  r.ignored = ignored;
  r.queued = queued;
  return r;
}

}  // namespace norvane::core::scanner_testing

namespace norvane::core {
// Readable reports in assertion failures.
inline void PrintTo(const ScanReport& r, std::ostream* os) {
  *os << "{scanned " << r.scanned << ", new " << r.new_files << ", modified " << r.modified_files << ", unchanged "
      << r.unchanged_files << ", ignored " << r.ignored << ", queued " << r.queued << ", errors [";
  for (const auto& e : r.errors) *os << "\"" << e << "\" ";
  *os << "]}";
}
}  // namespace norvane::core
