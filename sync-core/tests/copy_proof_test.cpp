#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "index_fixture.hpp"
#include "norvane/core/copy_proof.hpp"

namespace norvane::core {
namespace {

using test_support::TempDir;
namespace stdfs = std::filesystem;

constexpr int64_t kMtime = 1'600'000'000;
constexpr int64_t kInode = 42;
constexpr int64_t kCtime = kMtime * 1'000'000'000 + 7;
constexpr int64_t kDevice = 2049;
constexpr int64_t kBirth = kMtime * 1'000'000'000 + 3;

FileStamp stamp(int64_t size, int64_t mtime, std::optional<int64_t> inode = kInode,
                std::optional<int64_t> ctime = kCtime, std::optional<int64_t> device = kDevice,
                std::optional<int64_t> birth = kBirth) {
  return FileStamp{size, mtime, inode, ctime, device, birth};
}

LocalFile recorded(const std::string& content, int64_t recorded_at) {
  LocalFile row;
  row.local_path = "docs/a.txt";
  row.space_id = "s";
  row.sha256 = sha256_hex(content);
  row.size_bytes = static_cast<int64_t>(content.size());
  record_stamp(row, stamp(row.size_bytes, kMtime));
  row.updated_at = recorded_at;
  return row;
}

FileStamp stat_of(const stdfs::path& p) {
  auto s = read_file_stamp(p);
  EXPECT_TRUE(s.ok()) << p;
  return s.ok() ? s.value() : FileStamp{};
}

void write_at(const stdfs::path& p, const std::string& content, int64_t mtime) {
  std::ofstream(p, std::ios::binary) << content;
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

TEST(CopyProof, StampCountsOnlyWhenSafelyOlderThanTheRecordingAndTheSameFile) {
  struct Case {
    const char* what;
    int64_t mtime, recorded_at;
    FileStamp now;
    bool proven;
  };
  const Case cases[] = {
      {"safely older", kMtime, kMtime + 2, stamp(4, kMtime), true},
      {"within the margin", kMtime, kMtime + 1, stamp(4, kMtime), false},
      {"same second", kMtime, kMtime, stamp(4, kMtime), false},
      {"recorded before", kMtime, kMtime - 1, stamp(4, kMtime), false},
      {"other size", kMtime, kMtime + 9, stamp(5, kMtime), false},
      {"other time", kMtime, kMtime + 9, stamp(4, kMtime + 1), false},
      {"extreme values", INT64_MIN, INT64_MAX, stamp(4, INT64_MIN), true},
      {"extreme values reversed", INT64_MAX, INT64_MIN, stamp(4, INT64_MAX), false},
      // Another file at the path (renamed there) or the same file changed since.
      {"other inode", kMtime, kMtime + 9, stamp(4, kMtime, kInode + 1), false},
      {"other change time", kMtime, kMtime + 9, stamp(4, kMtime, kInode, kCtime + 1), false},
      {"change time unknown now", kMtime, kMtime + 9, stamp(4, kMtime, kInode, std::nullopt), false},
      {"other device", kMtime, kMtime + 9, stamp(4, kMtime, kInode, kCtime, kDevice + 1), false},
      {"other birth", kMtime, kMtime + 9, stamp(4, kMtime, kInode, kCtime, kDevice, kBirth + 1), false},
      // A file system that keeps no birth time: the inode and change time still tell.
      {"birth unknown now", kMtime, kMtime + 9, stamp(4, kMtime, kInode, kCtime, kDevice, std::nullopt), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stamp_proves_unchanged(stamp(4, c.mtime), c.recorded_at, c.now), c.proven) << c.what;
  }
  // A row that does not know which file it was read from (written before the identity was kept).
  EXPECT_FALSE(stamp_proves_unchanged(stamp(4, kMtime, std::nullopt), kMtime + 9, stamp(4, kMtime)));
  EXPECT_FALSE(stamp_proves_unchanged(stamp(4, kMtime, kInode, std::nullopt), kMtime + 9, stamp(4, kMtime)));
  // One written before the device and birth time were kept still proves by its inode and change time.
  EXPECT_TRUE(stamp_proves_unchanged(stamp(4, kMtime, kInode, kCtime, std::nullopt, std::nullopt), kMtime + 9,
                                     stamp(4, kMtime)));
  LocalFile no_digest = recorded("abcd", kMtime + 10);
  no_digest.sha256.reset();
  EXPECT_FALSE(stamp_proves_unchanged(no_digest, stamp(4, kMtime)));
}

// Which file a copy is: a file system hands a freed inode number to the next file created, so
// only the same device, inode number and birth time, each known on both sides, prove the same
// file, whatever its size, times or content since.
TEST(CopyProof, OnlyTheSameDeviceInodeAndBirthProveTheSameFile) {
  const FileStamp recorded = stamp(4, kMtime);
  struct Case {
    const char* what;
    FileStamp recorded, now;
    bool same;
  };
  const Case cases[] = {
      {"the same file, edited", recorded, stamp(9, kMtime + 5, kInode, kCtime + 5), true},
      {"its inode number handed on to an unrelated file", recorded,
       stamp(4, kMtime, kInode, kCtime, kDevice, kBirth + 1), false},
      {"another inode", recorded, stamp(4, kMtime, kInode + 1), false},
      {"another device", recorded, stamp(4, kMtime, kInode, kCtime, kDevice + 1), false},
      {"a file system without birth times", stamp(4, kMtime, kInode, kCtime, kDevice, std::nullopt),
       stamp(4, kMtime, kInode, kCtime, kDevice, std::nullopt), false},
      {"no birth time now", recorded, stamp(4, kMtime, kInode, kCtime, kDevice, std::nullopt), false},
      {"a row written before the birth time was kept", stamp(4, kMtime, kInode, kCtime, std::nullopt, std::nullopt),
       recorded, false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_file_identity(c.recorded, c.now), c.same) << c.what;

  // What this file system gives: one file keeps its identity through a rename and an edit; a
  // file created after it was deleted is another file, whatever inode number it gets.
  TempDir dir;
  const stdfs::path a = dir.path() / "a.txt", b = dir.path() / "b.txt";
  write_at(a, "first", kMtime);
  const FileStamp first = stat_of(a);
  ASSERT_TRUE(first.device);
  ASSERT_EQ(std::rename(a.c_str(), b.c_str()), 0);
  write_at(b, "first, edited", kMtime + 1);
  if (first.birth_ns) {
    EXPECT_TRUE(same_file_identity(first, stat_of(b)));
  } else {
    EXPECT_FALSE(same_file_identity(first, stat_of(b))) << "nothing is proven without a birth time";
  }
  ASSERT_EQ(std::remove(b.c_str()), 0);
  write_at(a, "unrelated", kMtime + 2);
  EXPECT_FALSE(same_file_identity(first, stat_of(a)));
}

TEST(CopyProof, UnprovenCopiesAreHashedAndCompared) {
  TempDir dir;
  const auto path = dir.path() / "a.txt";
  std::ofstream(path) << "edit";
  int reads = 0;
  FileHasher counting = [&](const std::filesystem::path& p) {
    ++reads;
    return sha256_file(p);
  };
  const FileStamp now = stamp(4, kMtime);
  // Proven by the stamp: not read.
  EXPECT_TRUE(copy_proven_clean(recorded("orig", kMtime + 5), path, now, counting).value());
  EXPECT_EQ(reads, 0);
  // Same stamp, recorded in the same second: read, and the edit shows.
  EXPECT_FALSE(copy_proven_clean(recorded("orig", kMtime), path, now, counting).value());
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(copy_proven_clean(recorded("edit", kMtime), path, now, counting).value());
  // No digest to compare with: never clean.
  LocalFile no_digest = recorded("edit", kMtime);
  no_digest.sha256.reset();
  EXPECT_FALSE(copy_proven_clean(no_digest, path, now, counting).value());
  // A copy that cannot be read is an error, never a clean copy.
  FileHasher failing = [](const std::filesystem::path&) -> CoreResult<FileDigest> {
    return err(CoreError::io_errno(EIO));
  };
  EXPECT_FALSE(copy_proven_clean(recorded("edit", kMtime), path, now, failing).ok());
  // A file that moved while it was read proves nothing.
  FileHasher moving = [](const std::filesystem::path& p) -> CoreResult<FileDigest> {
    auto d = sha256_file(p);
    if (d.ok()) d.value().changed_while_read = true;
    return d;
  };
  EXPECT_FALSE(copy_proven_clean(recorded("edit", kMtime), path, now, moving).value());
}

// Two files of the same size written in the same second, recorded long after, then swapped by
// renames: each shows the size and time the other's row recorded, yet neither is proven clean.
TEST(CopyProof, FilesSwappedByRenamesAreHashed) {
  TempDir dir;
  const stdfs::path a = dir.path() / "a.txt", b = dir.path() / "b.txt", tmp = dir.path() / "tmp";
  write_at(a, "content A", kMtime);
  write_at(b, "content B", kMtime);
  auto row_of = [](const stdfs::path& p, const std::string& content) {
    LocalFile row = recorded(content, kMtime + 60);
    record_stamp(row, stat_of(p));
    return row;
  };
  const LocalFile row_a = row_of(a, "content A"), row_b = row_of(b, "content B");
  int reads = 0;
  FileHasher counting = [&](const std::filesystem::path& p) {
    ++reads;
    return sha256_file(p);
  };
  ASSERT_TRUE(copy_proven_clean(row_a, a, stat_of(a), counting).value());
  ASSERT_EQ(reads, 0) << "the recorded copy is proven by its stamp";

  ASSERT_EQ(std::rename(a.c_str(), tmp.c_str()), 0);
  ASSERT_EQ(std::rename(b.c_str(), a.c_str()), 0);
  ASSERT_EQ(std::rename(tmp.c_str(), b.c_str()), 0);
  EXPECT_FALSE(copy_proven_clean(row_a, a, stat_of(a), counting).value());
  EXPECT_FALSE(copy_proven_clean(row_b, b, stat_of(b), counting).value());
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace norvane::core
