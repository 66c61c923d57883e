// The setup hook: the data folder, the configuration, the index, the preferences and the state,
// then start at login, window menu, tray, shortcuts and the background task, in that order,
// with its fatal and non-fatal steps.
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "norvane/testing/files.hpp"

#include "norvane/app/background_sync.hpp"
#include "norvane/app/global_shortcuts.hpp"
#include "norvane/app/identity.hpp"
#include "norvane/app/setup.hpp"
#include "norvane/app/tray_menu.hpp"
#include "norvane/app/window_menu.hpp"
#include "norvane/core/client_config.hpp"
#include "norvane/core/index.hpp"
#include "norvane/core/user_dirs.hpp"
#include "norvane/shell/logging.hpp"
#include "support/app_fixture.hpp"

namespace norvane::app {
namespace {

namespace stdfs = std::filesystem;
using shell::headless::HeadlessShell;

// Writes the bytes exactly as given, replacing any earlier content, and uses binary mode so no
// newline is translated; the tests use it to plant files before setup reads them.
void put(const stdfs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Saves the current value, if there is one, before changing it, so the destructor can put it
  // back; a null value unsets the variable instead of setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Sets the variable back to the saved text, or removes it if it was absent at construction, so a
  // variable that did not exist before the scope is gone again after it.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Holds the caller's pointer, not a copy, so the name passed in must outlive the object; this
  // file only passes string literals.
  const char* name_;
  // Left empty when the variable was absent, which tells the destructor to unset it rather than
  // set it.
  std::optional<std::string> old_;
};

// Each test gets a fresh directory, which is deleted in the destructor, and logging is set back to
// its default when the test ends.
struct SetupFixture : ::testing::Test {
  SetupFixture() : dir(testing::fresh_dir("setup")) {
    shell::LogConfig c;
    // The log stream is turned off, so the stderr check in the failure test sees only what setup
    // itself writes there.
    c.stream = shell::LogConfig::Stream::None;
    shell::init_logging(c);
  }
  ~SetupFixture() override {
    shell::init_logging(shell::LogConfig{});
    stdfs::remove_all(dir);
  }
  // The data folder is placed inside the test directory, and the background task is requested only
  // when asked for; the handle wraps the fixture's shell, so every platform call is recorded.
  AppHandle make_app(bool background = false) {
    RunOptions o;
    o.data_dir = data();
    o.start_background_sync = background;
    AppContext ctx;
    ctx.default_window_icon = default_window_icon();
    return AppHandle(shell, std::move(ctx), o, testing::program_cycles());
  }
  // The data folder sits two levels under the test directory, and none of these levels exist yet,
  // so the first test can check that setup creates the missing parents as private folders.
  stdfs::path data() { return dir / "home" / "share" / kAppIdentifier; }
  stdfs::path index() { return data() / core::kIndexFileName; }

  // Steps that record their turn among the platform calls.
  SetupSteps recording_steps() {
    // Each step records its name before it does any work, so order still shows a step that then
    // fails; the menu and tray steps call the shell, so an op failed with shell.fail comes back
    // through them.
    auto window_menu = [this](const AppHandle& a) -> Result<Unit, std::string> {
      order.push_back("window_menu");
      auto r = a.shell().menu_bar().set_application_menu({});
      if (!r.ok()) return err(r.error());
      return Unit{};
    };
    auto tray = [this](const AppHandle& a) -> Result<Unit, std::string> {
      order.push_back("tray");
      auto r = a.shell().tray().create(shell::TraySpec{"norvane-drive-tray", default_window_icon(), "t", {}, {}});
      if (!r.ok()) return err(r.error());
      return Unit{};
    };
    // This step makes no shell call and fails only when shortcuts_fail is set, with a message that
    // the failure test expects on stderr.
    auto shortcuts = [this](const AppHandle&) -> Result<Unit, std::string> {
      order.push_back("shortcuts");
      if (shortcuts_fail) return err(std::string("Ctrl+Shift+J is taken"));
      return Unit{};
    };
    // Records whether the state already existed when the task started, which proves that setup
    // builds the state before this step.
    auto background = [this](const AppHandle& a) {
      order.push_back("background");
      background_saw_state = a.state() != nullptr;
    };
    return SetupSteps(window_menu, tray, shortcuts, background);
  }
  // Reduces the shell's recorded calls to their op names, kept in the order the calls were made.
  std::vector<std::string> platform_ops() {
    std::vector<std::string> out;
    for (const auto& c : shell.calls()) out.push_back(c.op);
    return out;
  }

  stdfs::path dir;
  HeadlessShell shell;
  std::vector<std::string> order;
  bool shortcuts_fail = false;
  bool background_saw_state = false;
};

TEST_F(SetupFixture, FirstStartCreatesThePrivateFolderConfigAndIndexButNoPreferences) {
  AppHandle app = make_app();
  // These are the real steps rather than the recording ones, so this test covers the production
  // wiring.
  auto r =
      setup_app(app, SetupSteps(&build_window_menu, &build_tray, &register_global_shortcuts, &spawn_background_sync));
  ASSERT_TRUE(r.ok()) << r.error();

  struct stat st {};
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  // Masking with 07777 keeps only the permission, setuid, setgid and sticky bits for the
  // comparison.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir / "home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "missing parents are created private too";

  auto cfg = core::load_client_config(data());
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg.value().machine_id.size(), 36u);
  EXPECT_EQ(cfg.value().api_base_url, core::client_config_default().api_base_url);

  auto conn = core::open_and_migrate(index().string());
  ASSERT_TRUE(conn.ok());
  std::vector<int64_t> all;
  for (const auto& m : core::migrations()) all.push_back(m.version);
  // Reopening the index must find every migration already applied, in order; the size check makes
  // sure this equality is not met by a trivially short list.
  EXPECT_EQ(core::applied_versions(conn.value()).value(), all);
  EXPECT_GE(all.size(), 2u);

  // Setup uses default preferences in memory and does not write a preferences file.
  EXPECT_FALSE(stdfs::exists(data() / "preferences.json"));
  ASSERT_NE(app.state(), nullptr);
  AppState& s = *app.state();
  EXPECT_EQ(s.data_dir, data());
  EXPECT_EQ(s.config.read().value(), cfg.value());
  EXPECT_EQ(s.preferences.read().value(), AppPreferences{});
  EXPECT_FALSE(s.sync_paused.read().value());
}

TEST_F(SetupFixture, StepsRunInOrderWithStartAtLoginFollowingThePreference) {
  stdfs::create_directories(data());
  // The stored interval of 1 lies below the bound, so the state holds the clamped value of 5 while
  // the file stays byte for byte the same.
  put(data() / "preferences.json", R"({"launch_at_login":true,"sync_paused":true,"poll_interval_secs":1})");
  AppHandle app = make_app(/*background=*/true);
  auto r = setup_app(app, recording_steps());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(order, (std::vector<std::string>{"window_menu", "tray", "shortcuts", "background"}));
  EXPECT_TRUE(background_saw_state);
  // Start at login comes before the menu and the tray; the recording shortcut and background steps
  // make no shell calls, so only three ops appear.
  EXPECT_EQ(platform_ops(),
            (std::vector<std::string>{"autostart.enable", "menu_bar.set_application_menu", "tray.create"}));
  EXPECT_EQ(shell.calls_of("autostart.enable")[0].args["args"], json::Value::array({"--minimized"}));

  AppState& s = *app.state();
  EXPECT_TRUE(s.sync_paused.read().value()) << "the flag starts from the stored pause";
  EXPECT_EQ(s.preferences.read().value().poll_interval_secs, 5u);
  EXPECT_EQ(norvane::testing::read_file(data() / "preferences.json"),
            R"({"launch_at_login":true,"sync_paused":true,"poll_interval_secs":1})")
      << "setup never rewrites the preferences";
}

TEST_F(SetupFixture, StartAtLoginAndShortcutFailuresDoNotStopSetup) {
  // With default preferences, start at login is off, so setup calls disable, and this failure must
  // not stop setup.
  shell.fail("autostart.disable", "no entry to remove");
  shortcuts_fail = true;
  AppHandle app = make_app(/*background=*/true);
  ::testing::internal::CaptureStderr();
  auto r = setup_app(app, recording_steps());
  const std::string err_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  // Only the shortcut message, with its prefix and newline, reaches stderr; the start-at-login
  // failure does not appear there.
  EXPECT_EQ(err_text, "[Norvane Desktop] Ctrl+Shift+J is taken\n");
  EXPECT_EQ(order, (std::vector<std::string>{"window_menu", "tray", "shortcuts", "background"}));
  EXPECT_FALSE(app.state()->preferences.read().value().launch_at_login) << "the preference is not changed";
}

TEST_F(SetupFixture, MenuAndTrayFailuresAreFatalAndStopTheLaterSteps) {
  struct Case {
    const char* failing_op;
    std::vector<std::string> reached;
  };
  // Each case gives the op that fails and the steps expected to have run; the failing step is
  // itself listed, because it records its name before calling the shell.
  const Case cases[] = {
      {"menu_bar.set_application_menu", {"window_menu"}},
      {"tray.create", {"window_menu", "tray"}},
  };
  for (const Case& c : cases) {
    // A new shell for each case keeps one case's injected failure from leaking into the next, and
    // order is cleared for the same reason.
    HeadlessShell fresh;
    fresh.fail(c.failing_op, "platform says no");
    order.clear();
    RunOptions o;
    o.data_dir = data();
    o.start_background_sync = true;
    AppHandle app(fresh, AppContext{}, o, testing::program_cycles());
    auto r = setup_app(app, recording_steps());
    ASSERT_FALSE(r.ok()) << c.failing_op;
    EXPECT_EQ(r.error(), "platform says no");
    EXPECT_EQ(order, c.reached) << c.failing_op;
    // The state was built before the menu step and is kept when a later step fails.
    EXPECT_NE(app.state(), nullptr) << "earlier steps are not undone";
  }
}

TEST_F(SetupFixture, TheBackgroundTaskStartsOnlyWhenTheRunAsksForIt) {
  AppHandle app = make_app(/*background=*/false);
  ASSERT_TRUE(setup_app(app, recording_steps()).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"window_menu", "tray", "shortcuts"}));
}

TEST_F(SetupFixture, ADamagedIndexIsReplacedAndAFolderInItsPlaceStopsSetup) {
  stdfs::create_directories(data());
  // The garbage index and its stale "-wal" file model a damaged store, which setup should move
  // aside and replace.
  put(index(), "garbage, not SQLite");
  put(stdfs::path(index().string() + "-wal"), "stale log");
  {
    AppHandle app = make_app();
    auto r = setup_app(app, recording_steps());
    ASSERT_TRUE(r.ok()) << r.error();
    size_t aside = 0;
    for (const auto& e : stdfs::directory_iterator(data()))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) ++aside;
    EXPECT_GE(aside, 1u);
    EXPECT_FALSE(stdfs::exists(index().string() + "-wal")) << "the stale log is not left beside the fresh index";
    auto conn = core::open_and_migrate(index().string());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
  }

  stdfs::remove_all(data());
  // A directory at the index path cannot be opened as a database; this failure must be fatal and
  // must move nothing.
  stdfs::create_directories(index());
  HeadlessShell fresh;
  RunOptions o;
  o.data_dir = data();
  AppHandle app(fresh, AppContext{}, o, testing::program_cycles());
  order.clear();
  auto r = setup_app(app, recording_steps());
  ASSERT_FALSE(r.ok());
  // rfind at position 0 checks that the error begins with the SQLite prefix.
  EXPECT_EQ(r.error().rfind("erreur SQLite: ", 0), 0u) << r.error();
  EXPECT_EQ(app.state(), nullptr);
  EXPECT_TRUE(order.empty());
  // Neither autostart call nor any step ran, which shows that the index step comes before start at
  // login and before the state exists.
  EXPECT_TRUE(fresh.calls_of("autostart.disable").empty());
  // The configuration is written before the index is opened, and it is kept when the index step
  // fails.
  EXPECT_TRUE(stdfs::is_regular_file(data() / "config.json")) << "the configuration step is not undone";
  EXPECT_TRUE(stdfs::is_directory(index())) << "nothing moved";
}

TEST_F(SetupFixture, ADataFolderThatCannotBeCreatedIsFatal) {
  stdfs::create_directories(dir / "home");
  // A plain file sits where a parent folder should be, so creating the data folder fails, and the
  // OS error text is passed through in the message.
  put(dir / "home" / "share", "a file where a folder should be");
  AppHandle app = make_app();
  auto r = setup_app(app, recording_steps());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Dossier inutilisable : « " + data().string() + " » : Not a directory (os error 20)");
  EXPECT_EQ(app.state(), nullptr);
}

TEST_F(SetupFixture, ADataFolderOrLinkOfAnotherAccountStopsSetupBeforeAnythingIsRead) {
  // Another account made the folder first and wrote its own server into the configuration.
  const std::string planted = R"({"api_base_url":"https://evil.test"})";
  stdfs::create_directories(data());
  ::chmod(data().c_str(), 0777);
  put(data() / "config.json", planted);
  {
    // Setup is made to expect an owner uid 1000 above the real one, so the test's own folder looks
    // foreign; the error names the real uid.
    core::ScopedExpectedOwnerForTests other(::geteuid() + 1000);
    AppHandle app = make_app();
    auto r = setup_app(app, recording_steps());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Dossier refusé : « " + data().string() + " » appartient à un autre utilisateur (uid " +
                             std::to_string(::geteuid()) + ")");
    EXPECT_EQ(app.state(), nullptr);
  }
  EXPECT_EQ(norvane::testing::read_file(data() / "config.json"), planted) << "not read, not rewritten";
  // The config is unchanged and no index exists, so the owner check runs before anything is read
  // or created.
  EXPECT_FALSE(stdfs::exists(index()));

  // Another account's link in the folder's place: nothing is made or read through it. (As root,
  // a link truly given to another uid; else the test's own link, seen as another account's.)
  const stdfs::path elsewhere = dir / "elsewhere";
  stdfs::rename(data(), elsewhere);
  stdfs::create_directory_symlink(elsewhere, data());
  // Kept in an optional so the owner override is made only in the non-root branch and lasts until
  // the end of the test.
  std::optional<core::ScopedExpectedOwnerForTests> as_other;
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(data().c_str(), 4321, 4321), 0);
  } else {
    as_other.emplace(::geteuid() + 1000);
  }
  AppHandle app = make_app();
  auto r = setup_app(app, recording_steps());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Dossier refusé : « " + data().string() + " » est un lien, pas un vrai dossier");
  EXPECT_EQ(norvane::testing::read_file(elsewhere / "config.json"), planted);
  // Nothing was written through the link: the planted config is unchanged and no index appears at
  // the target.
  EXPECT_FALSE(stdfs::exists(elsewhere / core::kIndexFileName));
  EXPECT_TRUE(order.empty());
}

TEST_F(SetupFixture, ADataFolderKeptOnAnotherDiskThroughTheUsersOwnLinkIsUsedThroughIt) {
  const stdfs::path disk = dir / "disk" / "norvane";
  stdfs::create_directories(disk);
  ::chmod(disk.c_str(), 0755);
  stdfs::create_directories(data().parent_path());
  stdfs::create_directory_symlink(disk, data());
  AppHandle app = make_app();
  auto r = setup_app(app, recording_steps());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_NE(app.state(), nullptr);
  EXPECT_TRUE(stdfs::is_symlink(data())) << "the link stays";
  EXPECT_TRUE(stdfs::is_regular_file(disk / "config.json"));
  EXPECT_TRUE(stdfs::is_regular_file(disk / core::kIndexFileName));
  struct stat st {};
  ASSERT_EQ(::stat(disk.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the folder at the link's end is made private";
}

TEST_F(SetupFixture, LinkedConfigurationAndPreferencesAreNotFollowed) {
  stdfs::create_directories(data());
  put(dir / "their-config.json", R"({"api_base_url":"https://evil.test"})");
  put(dir / "their-preferences.json", R"({"launch_at_login":true})");
  stdfs::create_symlink(dir / "their-config.json", data() / "config.json");
  stdfs::create_symlink(dir / "their-preferences.json", data() / "preferences.json");
  AppHandle app = make_app();
  auto r = setup_app(app, recording_steps());
  ASSERT_TRUE(r.ok()) << r.error();
  // Both files are links, and setup ignores them: it falls back to the defaults and leaves the
  // link targets unchanged.
  EXPECT_EQ(app.state()->config.read().value().api_base_url, core::client_config_default().api_base_url);
  EXPECT_FALSE(app.state()->preferences.read().value().launch_at_login);
  EXPECT_EQ(norvane::testing::read_file(dir / "their-config.json"), R"({"api_base_url":"https://evil.test"})");
  EXPECT_EQ(norvane::testing::read_file(dir / "their-preferences.json"), R"({"launch_at_login":true})");
}

TEST_F(SetupFixture, TheProgramsStateCacheAndRuntimeFoldersAreJudgedToo) {
  const stdfs::path xdg = dir / "xdg";
  std::map<std::string, std::string> vars = {{"XDG_STATE_HOME", (xdg / "state").string()},
                                             {"XDG_CACHE_HOME", (xdg / "cache").string()},
                                             {"XDG_RUNTIME_DIR", (xdg / "run").string()}};
  // The lookup reads from the map instead of the real environment, so the test controls the three
  // base folders.
  const core::EnvLookup env = [&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  ASSERT_TRUE(prepare_own_folders(data(), env).ok());
  for (const char* base : {"state", "cache", "run"}) {
    struct stat st {};
    // lstat is used so that a link could not pass the directory check.
    ASSERT_EQ(::lstat((xdg / base / kAppIdentifier).c_str(), &st), 0) << base;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << base;
  }
  // The runtime folder's one replaced by a link: the user's own is followed, another account's
  // is refused (only root can give a link to another account).
  const stdfs::path run = xdg / "run" / kAppIdentifier;
  stdfs::remove(run);
  stdfs::create_directories(dir / "other");
  stdfs::create_directory_symlink(dir / "other", run);
  ASSERT_TRUE(prepare_own_folders(data(), env).ok());
  // Only root can give a link to another uid, so the refusal case is checked only when running as
  // root.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(run.c_str(), 4321, 4321), 0);
  auto r = prepare_own_folders(data(), env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Dossier refusé : « " + run.string() + " » est un lien, pas un vrai dossier");
}

TEST_F(SetupFixture, TheDataFolderComesFromTheXdgDataHome) {
  AppHandle app(shell, AppContext{}, RunOptions{}, testing::program_cycles());
  const std::string xdg = (dir / "xdg").string();
  const std::string home = (dir / "h").string();
  {
    ScopedEnv a("XDG_DATA_HOME", xdg.c_str());
    // An absolute XDG_DATA_HOME is used directly, with the app identifier appended.
    EXPECT_EQ(resolve_data_dir(app).value(), dir / "xdg" / "com.brennmoral.norvane-drive");
  }
  {
    ScopedEnv a("XDG_DATA_HOME", "relative/data");  // ignored, as the base-directory rules ask
    ScopedEnv b("HOME", home.c_str());
    EXPECT_EQ(resolve_data_dir(app).value(), dir / "h" / ".local" / "share" / "com.brennmoral.norvane-drive");
  }
  {
    ScopedEnv a("XDG_DATA_HOME", nullptr);
    ScopedEnv b("HOME", nullptr);
    // With both variables unset, no folder can be derived, and resolve_data_dir returns an error
    // instead of a default.
    EXPECT_FALSE(resolve_data_dir(app).ok());
  }
}

}  // namespace
}  // namespace norvane::app
