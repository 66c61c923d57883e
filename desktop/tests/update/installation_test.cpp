// Whether the installed program can be replaced, and the swap itself. The tests run as root in
// CI, where permission bits prove nothing: an installation owned by another user stands for one
// the system's package manager made.
#include "norvane/update/installation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "norvane/testing/fresh_dir.hpp"
#include "tools.hpp"

namespace norvane::update {
namespace {

namespace fs = std::filesystem;
using norvane::testing::fresh_dir;

constexpr uid_t kOtherUser = 4242;

class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = fresh_dir("install") / "bin";
    fs::create_directories(bin);
    program = bin / "norvane-drive";
    norvane::testing::write_file(program, "old program");
  }
  fs::path bin, program;
};

TEST_F(InstallationTest, AnInstallationTheUserOwnsCanBeReplaced) {
  auto r = check_replaceable(program);
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST_F(InstallationTest, AnotherOwnersInstallationSendsToThePackageManager) {
  const std::string text = "Norvane Desktop est installé dans un dossier que vous ne pouvez pas modifier (" +
                           bin.string() + ") : mettez-le à jour avec le gestionnaire de paquets de votre système.";
  for (const fs::path& owned_by_other : {program, bin}) {
    ASSERT_EQ(::chown(owned_by_other.c_str(), kOtherUser, kOtherUser), 0);
    auto r = check_replaceable(program);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
    ASSERT_EQ(::chown(owned_by_other.c_str(), ::geteuid(), ::getegid()), 0);
  }
}

TEST_F(InstallationTest, ALinkInPlaceOfTheProgramIsNotReplaced) {
  fs::rename(program, bin / "real");
  fs::create_symlink(bin / "real", program);
  EXPECT_FALSE(check_replaceable(program).ok());
}

TEST_F(InstallationTest, SwapPutsTheNewProgramInPlaceAndTheStagingFolderGoes) {
  fs::path staging_dir;
  {
    auto staging = Staging::create(program);
    ASSERT_TRUE(staging.ok()) << staging.error();
    staging_dir = staging->dir();
    EXPECT_EQ(staging_dir.parent_path(), bin);
    EXPECT_EQ(fs::status(staging_dir).permissions(), fs::perms::owner_all);
    norvane::testing::write_file(staging_dir / "package.tar.gz", "archive");
    norvane::testing::write_file(staging_dir / "norvane-drive", "new program");
    auto swapped = staging->swap_in(staging_dir / "norvane-drive", program);
    ASSERT_TRUE(swapped.ok()) << swapped.error();
  }
  EXPECT_EQ(norvane::testing::read_file(program), "new program");
  EXPECT_FALSE(fs::exists(staging_dir));
}

TEST_F(InstallationTest, LeftoversOfAnInterruptedUpdateAreRemovedAndNothingElse) {
  fs::create_directories(bin / ".norvane-drive-update-abc123");
  norvane::testing::write_file(bin / ".norvane-drive-update-abc123/package.tar.gz", "partial");
  fs::create_directories(fresh_dir("elsewhere"));
  fs::create_symlink(fresh_dir("elsewhere"), bin / ".norvane-drive-update-link");
  norvane::testing::write_file(bin / "other-program", "kept");
  Staging::remove_leftovers(program);
  EXPECT_FALSE(fs::exists(bin / ".norvane-drive-update-abc123"));
  EXPECT_TRUE(fs::is_symlink(bin / ".norvane-drive-update-link"));
  EXPECT_EQ(norvane::testing::read_file(bin / "other-program"), "kept");
  EXPECT_EQ(norvane::testing::read_file(program), "old program");
}

}  // namespace
}  // namespace norvane::update
