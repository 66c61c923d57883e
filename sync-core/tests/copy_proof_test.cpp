#include <gtest/gtest.h>

#include <fstream>

#include "index_fixture.hpp"
#include "norvane/core/copy_proof.hpp"

namespace norvane::core {
namespace {

using test_support::TempDir;

constexpr int64_t kMtime = 1'600'000'000;

LocalFile recorded(const std::string& content, int64_t recorded_at) {
  LocalFile row;
  row.local_path = "docs/a.txt";
  row.space_id = "s";
  row.sha256 = sha256_hex(content);
  row.size_bytes = static_cast<int64_t>(content.size());
  row.mtime = kMtime;
  row.updated_at = recorded_at;
  return row;
}

TEST(CopyProof, StampCountsOnlyWhenSafelyOlderThanTheRecording) {
  struct Case {
    int64_t size, mtime, recorded_at;
    bool proven;
  };
  const Case cases[] = {
      {4, kMtime, kMtime + 2, true},   {4, kMtime, kMtime + 1, false}, {4, kMtime, kMtime, false},
      {4, kMtime, kMtime - 1, false},  {5, kMtime, kMtime + 9, false}, {4, kMtime + 1, kMtime + 9, false},
      {4, INT64_MIN, INT64_MAX, true}, {4, INT64_MAX, INT64_MIN, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stamp_proves_unchanged(4, c.mtime, c.recorded_at, c.size, c.mtime == INT64_MIN || c.mtime == INT64_MAX
                                                                            ? c.mtime
                                                                            : kMtime),
              c.proven)
        << c.size << " " << c.mtime - kMtime << " " << c.recorded_at - kMtime;
  }
  LocalFile no_digest = recorded("abcd", kMtime + 10);
  no_digest.sha256.reset();
  EXPECT_FALSE(stamp_proves_unchanged(no_digest, 4, kMtime));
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
  // Proven by the stamp: not read.
  EXPECT_TRUE(copy_proven_clean(recorded("orig", kMtime + 5), path, 4, kMtime, counting).value());
  EXPECT_EQ(reads, 0);
  // Same stamp, recorded in the same second: read, and the edit shows.
  EXPECT_FALSE(copy_proven_clean(recorded("orig", kMtime), path, 4, kMtime, counting).value());
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(copy_proven_clean(recorded("edit", kMtime), path, 4, kMtime, counting).value());
  // No digest to compare with: never clean.
  LocalFile no_digest = recorded("edit", kMtime);
  no_digest.sha256.reset();
  EXPECT_FALSE(copy_proven_clean(no_digest, path, 4, kMtime, counting).value());
  // A copy that cannot be read is an error, never a clean copy.
  FileHasher failing = [](const std::filesystem::path&) -> CoreResult<FileDigest> {
    return err(CoreError::io_errno(EIO));
  };
  EXPECT_FALSE(copy_proven_clean(recorded("edit", kMtime), path, 4, kMtime, failing).ok());
  // A file that moved while it was read proves nothing.
  FileHasher moving = [](const std::filesystem::path& p) -> CoreResult<FileDigest> {
    auto d = sha256_file(p);
    if (d.ok()) d.value().changed_while_read = true;
    return d;
  };
  EXPECT_FALSE(copy_proven_clean(recorded("edit", kMtime), path, 4, kMtime, moving).value());
}

}  // namespace
}  // namespace norvane::core
