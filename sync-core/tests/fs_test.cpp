/*
 * Tests the fs layer's metadata lookups, private-folder creation and whole-file reads against real
 * files in a TempDir. ScopedFsFaults injects an errno for a chosen FsOp while it lives, so
 * failures that are hard to cause on disk can still be checked. Metadata calls answer an empty
 * optional for a path that is absent and an error carrying os_errno for any other failure.
 * create_dir_private makes missing parents with mode 0700 and leaves existing folders as they are.
 * read_file refuses fifos, folders and missing paths, each with its own errno.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "index_fixture.hpp"
#include "norvane/core/fs.hpp"

namespace norvane::core::fs {
namespace {

using test_support::TempDir;

// Gives the permission bits of the path itself; lstat does not follow a symlink, and 07777 keeps
// the setuid, setgid and sticky bits along with rwx. A failed lstat gives 0, so a missing folder
// never equals an expected mode.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FsMeta, NotFoundIsToldApartFromOtherFailures) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "abc";
  stdfs::create_symlink(dir.path() / "file", dir.path() / "link");

  // ENOENT and ENOTDIR (a regular file used as a parent) both count as absent: value() succeeds
  // and holds an empty optional instead of an error.
  EXPECT_FALSE(lstat_meta(dir.path() / "missing").value().has_value());         // ENOENT
  EXPECT_FALSE(lstat_meta(dir.path() / "file" / "child").value().has_value());  // ENOTDIR
  EXPECT_EQ(lstat_meta(dir.path() / "file").value()->type, FileType::Regular);
  EXPECT_EQ(lstat_meta(dir.path() / "file").value()->size, 3u);
  EXPECT_EQ(lstat_meta(dir.path() / "link").value()->type, FileType::Symlink);
  // stat_meta follows the link to its target, so it reports the regular file, while lstat_meta
  // reports the link itself.
  EXPECT_EQ(stat_meta(dir.path() / "link").value()->type, FileType::Regular);

  // Any other errno on Stat is an error whose os_errno is exactly the injected value; each fault
  // object only lasts for one pass of the loop.
  for (int e : {EACCES, EIO, ELOOP}) {
    ScopedFsFaults faults([e](FsOp op, const stdfs::path&) { return op == FsOp::Stat ? e : 0; });
    auto r = lstat_meta(dir.path() / "file");
    ASSERT_FALSE(r.ok()) << e;
    EXPECT_EQ(r.error().os_errno, e);
  }
  // An injected ENOENT is handled like a real one even though the file exists, so "not found"
  // depends on the errno alone.
  ScopedFsFaults faults([](FsOp, const stdfs::path&) { return ENOENT; });
  EXPECT_FALSE(lstat_meta(dir.path() / "file").value().has_value());
}

TEST(FsDirs, PrivateFoldersAreCreatedWithParents) {
  TempDir dir;
  // With umask 0 nothing is masked off, so a mode of 0700 can only come from create_dir_private
  // itself.
  mode_t old = ::umask(0);
  const stdfs::path nested = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_dir_private(nested).ok());
  ::umask(old);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  ASSERT_TRUE(create_dir_private(nested).ok());  // already there: fine

  // An existing folder keeps its mode.
  stdfs::create_directory(dir.path() / "shared");
  stdfs::permissions(dir.path() / "shared", stdfs::perms(0755));
  ASSERT_TRUE(create_dir_private(dir.path() / "shared").ok());
  EXPECT_EQ(mode_of(dir.path() / "shared"), 0755u);

  std::ofstream(dir.path() / "file") << "x";
  // A regular file in the middle of the path makes mkdir fail, and its ENOTDIR reaches the caller
  // unchanged in os_errno.
  auto r = create_dir_private(dir.path() / "file" / "sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_errno, ENOTDIR);

  // Only Mkdir is faulted, so an EROFS error shows that the mkdir errno is passed through rather
  // than replaced.
  ScopedFsFaults faults([](FsOp op, const stdfs::path&) { return op == FsOp::Mkdir ? EROFS : 0; });
  EXPECT_EQ(create_dir_private(dir.path() / "ro").error().os_errno, EROFS);
}

TEST(FsRead, ReadsRegularFilesAndRefusesSpecialOnes) {
  TempDir dir;
  std::ofstream(dir.path() / "f") << "content";
  EXPECT_EQ(read_file(dir.path() / "f").value(), "content");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // A fifo is refused with EINVAL instead of being opened and read.
  EXPECT_EQ(read_file(dir.path() / "fifo").error().os_errno, EINVAL);
  EXPECT_EQ(read_file(dir.path()).error().os_errno, EISDIR);
  EXPECT_EQ(read_file(dir.path() / "missing").error().os_errno, ENOENT);
}

}  // namespace
}  // namespace norvane::core::fs
