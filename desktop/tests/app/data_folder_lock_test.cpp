// One running program per data folder: the lock is exclusive, private, never taken through a
// link, and let go when the process re-executes itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "norvane/app/data_folder_lock.hpp"
#include "norvane/core/user_dirs.hpp"
#include "norvane/testing/fresh_dir.hpp"

namespace norvane::app {
namespace {

namespace stdfs = std::filesystem;

// Each test gets its own fresh directory, and the data folder sits two levels below it. This lets
// the test check that the intermediate "share" folder is also created private. The destructor
// removes the whole tree, lock file included.
struct LockDir {
  LockDir() : dir(norvane::testing::fresh_dir("lock")), data(dir / "share" / "com.brennmoral.norvane-drive") {}
  ~LockDir() { stdfs::remove_all(dir); }
  stdfs::path dir;
  stdfs::path data;
};

// lstat reports a symbolic link's own mode instead of its target's. The mask 07777 keeps only the
// permission and special bits, so the result compares directly with 0700 or 0600. If lstat fails,
// st stays zeroed, the function returns 0 and the caller's comparison fails as well.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DataFolderLock, OnlyOneHolderAtATime) {
  LockDir d;
  std::optional<DataFolderLock> first;
  {
    // The result is consumed inside this block, so after it only `first` holds the lock.
    auto taken = lock_data_folder(d.data);
    ASSERT_TRUE(taken.ok()) << taken.error().detail;
    first.emplace(std::move(taken).value());
  }
  EXPECT_EQ(mode_of(d.data), 0700u);
  EXPECT_EQ(mode_of(d.dir / "share"), 0700u);
  EXPECT_EQ(mode_of(d.data / kDataFolderLockName), 0600u);

  // Another open of the lock file, as another process would make it.
  auto second = lock_data_folder(d.data);
  ASSERT_FALSE(second.ok());
  // held_elsewhere marks a lock that someone else holds. The link and foreign-owner refusals
  // further down report false here, so a caller can tell the cases apart.
  EXPECT_TRUE(second.error().held_elsewhere);
  EXPECT_EQ(data_folder_in_use_text(d.data), "Norvane Drive est déjà ouvert sur ce dossier de données (" +
                                                 d.data.string() +
                                                 ") dans une autre session : fermez-le avant d'en ouvrir un autre.");

  // Destroying the holder lets the lock go, so the next attempt succeeds.
  first.reset();
  EXPECT_TRUE(lock_data_folder(d.data).ok()) << "free again once the holder is gone";
}

TEST(DataFolderLock, ItsDescriptorIsClosedOnExec) {
  LockDir d;
  auto held = lock_data_folder(d.data);
  ASSERT_TRUE(held.ok());
  // canonical resolves the temporary path the same way the /proc descriptor links do, so the
  // comparisons below can match.
  const stdfs::path file = stdfs::canonical(d.data / kDataFolderLockName);
  int found = 0;
  // /proc/self/fd lists every open descriptor of this process as a link to its file. Exactly one
  // of them must point at the lock file.
  for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A link that cannot be read sets ec and yields an empty path, which never equals the lock
    // file, so that entry is skipped.
    if (stdfs::read_symlink(entry.path(), ec) != file) continue;
    ++found;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "a re-executed program would find its own old lock";
  }
  EXPECT_EQ(found, 1);
}

TEST(DataFolderLock, ALinkAtTheLockFilesNameIsNotFollowed) {
  LockDir d;
  stdfs::create_directories(d.data);
  const stdfs::path elsewhere = d.dir / "elsewhere";
  std::ofstream(elsewhere) << "someone's file";
  // A link to an unrelated file takes the lock file's name. Taking the lock must fail without
  // following it, and the last check confirms the target's text is untouched.
  stdfs::create_symlink(elsewhere, d.data / kDataFolderLockName);
  auto taken = lock_data_folder(d.data);
  ASSERT_FALSE(taken.ok());
  EXPECT_FALSE(taken.error().held_elsewhere);
  EXPECT_NE(taken.error().detail.find(kDataFolderLockName), std::string::npos) << taken.error().detail;
  std::ifstream in(elsewhere);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "someone's file");
}

TEST(DataFolderLock, NoLockFileInAFolderOfAnotherAccount) {
  LockDir d;
  stdfs::create_directories(d.data);
  // The ownership check now expects a uid 1000 above the real one, so the folder this test created
  // counts as another account's. The message reports the real owner, the effective uid.
  core::ScopedExpectedOwnerForTests other(::geteuid() + 1000);
  auto taken = lock_data_folder(d.data);
  ASSERT_FALSE(taken.ok());
  EXPECT_FALSE(taken.error().held_elsewhere);
  EXPECT_EQ(taken.error().detail, "Dossier refusé : « " + d.data.string() +
                                      " » appartient à un autre utilisateur (uid " + std::to_string(::geteuid()) + ")");
  // The refusal comes before any lock file is created.
  EXPECT_FALSE(stdfs::exists(d.data / kDataFolderLockName));
}

}  // namespace
}  // namespace norvane::app
