/*
 * Tests two ways of replacing a file's content without leaving it half written. write_file_atomic
 * stages the bytes in "<target>.tmp" beside the target and renames that over it. AtomicFile lets a
 * caller create a named temporary, write, sync_and_close and then place it at a target.
 * ScopedFsFaults injects an errno into one chosen FsOp, so each failure path can be checked to
 * leave the earlier target content and no temporary. Modes are read with lstat, so a symlink is
 * reported as itself and not as what it points to.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include "norvane/testing/files.hpp"

#include <fstream>
#include <sstream>

#include "index_fixture.hpp"
#include "norvane/core/atomic_file.hpp"

namespace norvane::core::fs {
namespace {

using test_support::TempDir;

// Only permission bits are kept, because 07777 masks off the file type. A failed lstat gives 0, so
// a missing path never matches an expected mode.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(AtomicFile, AtomicWriteGivesExactModeAndReplaces) {
  TempDir dir;
  const stdfs::path p = dir.path() / "prefs.json";
  // With umask 0, nothing is masked away, so the 0600 seen next is the writer's own default when
  // no mode is passed.
  mode_t old = ::umask(0);
  ASSERT_TRUE(write_file_atomic(p, "one").ok());
  EXPECT_EQ(mode_of(p), 0600u);
  ASSERT_TRUE(write_file_atomic(p, "two", 0640).ok());
  ::umask(077);
  // Under umask 077, group bits would be stripped from a mode given only at open, yet the file
  // still ends 0640, so the writer sets the mode whatever the umask.
  ASSERT_TRUE(write_file_atomic(p, "three", 0640).ok());
  ::umask(old);
  EXPECT_EQ(norvane::testing::read_file(p), "three");
  EXPECT_EQ(mode_of(p), 0640u);
  EXPECT_FALSE(stdfs::exists(dir.path() / "prefs.json.tmp"));
}

TEST(AtomicFile, NeverWritesThroughALinkAtTheTemporaryName) {
  TempDir dir;
  const stdfs::path p = dir.path() / "config.json";
  const stdfs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  // The link at the temporary name points at victim; the writer has to replace the link rather
  // than follow it, so victim keeps "keep" and p ends as a regular file.
  stdfs::create_symlink(victim, dir.path() / "config.json.tmp");
  ASSERT_TRUE(write_file_atomic(p, "new").ok());
  EXPECT_EQ(norvane::testing::read_file(victim), "keep");
  EXPECT_EQ(norvane::testing::read_file(p), "new");
  EXPECT_FALSE(stdfs::is_symlink(p));
}

TEST(AtomicFile, StaleTemporaryFileIsReplaced) {
  TempDir dir;
  const stdfs::path p = dir.path() / "config.json";
  // A leftover temporary with other content must neither block the write nor leak into the result.
  std::ofstream(dir.path() / "config.json.tmp") << "partial from a crash";
  ASSERT_TRUE(write_file_atomic(p, "new").ok());
  EXPECT_EQ(norvane::testing::read_file(p), "new");
}

TEST(AtomicFile, EveryFailingStepLeavesTheTargetAndNoTemporary) {
  TempDir dir;
  const stdfs::path p = dir.path() / "config.json";
  ASSERT_TRUE(write_file_atomic(p, "before").ok());
  for (FsOp failing : {FsOp::Open, FsOp::Write, FsOp::Fsync, FsOp::Rename}) {
    // The hook returns 0 for every other op so they run normally; the faults end with each loop
    // iteration, so only one op fails per pass.
    ScopedFsFaults faults([failing](FsOp op, const stdfs::path&) { return op == failing ? ENOSPC : 0; });
    auto r = write_file_atomic(p, "after");
    ASSERT_FALSE(r.ok()) << static_cast<int>(failing);
    // The injected errno comes back unchanged in the error.
    EXPECT_EQ(r.error().os_errno, ENOSPC);
    EXPECT_EQ(norvane::testing::read_file(p), "before");
    EXPECT_FALSE(stdfs::exists(dir.path() / "config.json.tmp")) << static_cast<int>(failing);
  }
}

TEST(AtomicFile, StagedWriteIsInvisibleUntilPlacedAndRemovedWhenDropped) {
  TempDir dir;
  const stdfs::path target = dir.path() / "doc.txt";
  // The temporary's name is the caller's choice and need not follow the ".tmp" pattern.
  const stdfs::path temp = dir.path() / ".doc.txt.part";
  {
    auto f = AtomicFile::create(temp, 0600);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f.value().write("half").ok());
    EXPECT_TRUE(stdfs::exists(temp));
    EXPECT_FALSE(stdfs::exists(target));
  }
  EXPECT_FALSE(stdfs::exists(temp));  // dropped before placing: gone

  auto f = AtomicFile::create(temp, 0640);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.value().write("whole").ok());
  ASSERT_TRUE(f.value().sync_and_close().ok());
  EXPECT_EQ(norvane::testing::read_file(temp), "whole");  // still readable for checks before it is placed
  ASSERT_TRUE(f.value().place(target, Placement::NoReplace).ok());
  // After a successful place the object no longer owns the path, so destroying it cannot remove
  // the placed file.
  EXPECT_FALSE(f.value().owned());
  EXPECT_EQ(norvane::testing::read_file(target), "whole");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_FALSE(stdfs::exists(temp));
}

TEST(AtomicFile, NoReplaceKeepsWhateverAppearedAtTheTarget) {
  TempDir dir;
  const stdfs::path target = dir.path() / "doc.txt";
  std::ofstream(target) << "user's";
  {
    auto f = AtomicFile::create(dir.path() / "doc.txt.tmp");
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f.value().write("server's").ok());
    // NoReplace refuses with EEXIST instead of overwriting; the temporary stays owned, so leaving
    // the scope deletes it.
    auto placed = f.value().place(target, Placement::NoReplace);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error().os_errno, EEXIST);
    EXPECT_TRUE(f.value().owned());
  }
  EXPECT_EQ(norvane::testing::read_file(target), "user's");
  EXPECT_FALSE(stdfs::exists(dir.path() / "doc.txt.tmp"));

  // The same rule for a plain move.
  std::ofstream(dir.path() / "other") << "other";
  auto moved = rename_no_replace(dir.path() / "other", target);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().os_errno, EEXIST);
  EXPECT_EQ(norvane::testing::read_file(target), "user's");
  // The same call succeeds when the destination name is free.
  ASSERT_TRUE(rename_no_replace(dir.path() / "other", dir.path() / "free").ok());
  EXPECT_EQ(norvane::testing::read_file(dir.path() / "free"), "other");
}

TEST(AtomicFile, StagedStepsThatFailLeaveNoTemporary) {
  TempDir dir;
  const stdfs::path target = dir.path() / "doc.txt";
  std::ofstream(target) << "before";
  for (FsOp failing : {FsOp::Write, FsOp::Fsync, FsOp::Rename}) {
    {
      auto f = AtomicFile::create(dir.path() / "doc.txt.part");
      ASSERT_TRUE(f.ok());
      // The faults start after create, so Open is never the failing op here; the steps are chained
      // and stop at the first failure, and a Rename fault reaches place.
      ScopedFsFaults faults([failing](FsOp op, const stdfs::path&) { return op == failing ? EIO : 0; });
      CoreStatus r = f.value().write("after");
      if (r.ok()) r = f.value().sync_and_close();
      if (r.ok()) r = f.value().place(target);
      ASSERT_FALSE(r.ok()) << static_cast<int>(failing);
      EXPECT_EQ(r.error().os_errno, EIO);
    }
    // Even after sync_and_close has closed it, a dropped object still removes its temporary.
    EXPECT_FALSE(stdfs::exists(dir.path() / "doc.txt.part")) << static_cast<int>(failing);
    EXPECT_EQ(norvane::testing::read_file(target), "before");
  }
}

}  // namespace
}  // namespace norvane::core::fs
