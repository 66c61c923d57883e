// The data folder's permissions at start-up: taken away from group and others, never added.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "norvane/app/identity.hpp"
#include "norvane/app/setup.hpp"
#include "norvane/shell/logging.hpp"
#include "support/app_fixture.hpp"

namespace norvane::app {
namespace {

namespace stdfs = std::filesystem;

// Setup step that does nothing and succeeds, passed by pointer for the three steps that return a
// result.
Result<Unit, std::string> nothing(const AppHandle&) { return Unit{}; }

TEST(DataFolder, SetupOnlyRemovesPermissions) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  // Each case clears the group and other bits and keeps the owner's: 0755 & 0700 is 0700 and 0711
  // & 0700 is 0700, while 0300 and 0500 stay as they are because missing owner bits are never
  // added.
  const Case cases[] = {{0755, 0700},
                        {0777, 0700},
                        {0750, 0700},
                        {0711, 0700},
                        {0700, 0700},
                        // Stricter than the rule: the user's choice stays.
                        {0300, 0300},
                        {0500, 0500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before));
    const stdfs::path dir = norvane::testing::fresh_dir("data-folder");
    const stdfs::path data = dir / kAppIdentifier;
    stdfs::create_directories(data);
    ASSERT_EQ(::chmod(data.c_str(), c.before), 0);

    shell::headless::HeadlessShell shell;
    RunOptions o;
    o.data_dir = data;
    // Setup runs on a handle built directly, without run(), so only setup_app touches the folder.
    AppHandle app(shell, AppContext{}, o, testing::program_cycles());
    auto r = setup_app(app, SetupSteps(&nothing, &nothing, &nothing, [](const AppHandle&) {}));
    EXPECT_TRUE(r.ok()) << r.error();

    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type from
    // st_mode.
    EXPECT_EQ(st.st_mode & 07777, c.after);
    ::chmod(data.c_str(), 0700);
    // remove_all needs owner read, write and search on the folder, which 0300 and 0500 lack, so it
    // is set back to 0700 just before.
    stdfs::remove_all(dir);
  }
}

}  // namespace
}  // namespace norvane::app
