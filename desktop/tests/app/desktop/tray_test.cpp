// The tray icon: its item and menu entry by entry, what each entry does, the synchronised
// folder's fallbacks, and a pause label that follows every pause change.
#include "norvane/app/tray_menu.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "desktop_fixture.hpp"
#include "norvane/app/preferences.hpp"
#include "norvane/app/window_menu.hpp"

namespace norvane::app {
namespace {

using testing::DesktopFixture;
using testing::Effects;

// Builds the window menu first and then the tray, over an app made from generated_context().
// paused_at_start goes to DesktopFixture so that the app can start with the pause already set.
// Clearing the recorded calls afterwards means the setup's own calls never show up in a later
// click's effects.
struct TrayFixture : DesktopFixture {
  explicit TrayFixture(bool paused_at_start = false) : DesktopFixture(generated_context().value(), paused_at_start) {
    EXPECT_TRUE(build_window_menu(app).ok());
    auto built = build_tray(app);
    EXPECT_TRUE(built.ok()) << built.error();
    shell.clear_calls();
  }
  // Clears earlier calls, clicks the tray entry, then lets the queued work settle before
  // collecting the effects. As a result, the returned Effects hold only what this one click
  // caused, in the order the shell saw the calls.
  Effects click(const std::string& id) {
    shell.clear_calls();
    shell.click_tray(id);
    settle();
    return effects();
  }
  // Returns "(none)" when the shell reports no label for the pause entry. A missing entry then
  // shows up as a plain string mismatch in the checks.
  std::string pause_label() const { return shell.tray_label(kPauseEntryId).value_or("(none)"); }
};

// The twelve entries are ten text items and two separators, each line in the form "kind id label".
// The icon must be the default window icon, and 4096 equals 32 × 32 × 4.
TEST(Tray, TheItemAndItsTwelveEntries) {
  TrayFixture f;
  auto spec = f.shell.tray_spec();
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->id, "norvane-drive-tray");
  EXPECT_EQ(spec->tooltip, "Norvane Desktop — synchronisation inactive");
  EXPECT_EQ(spec->icon, default_window_icon());
  EXPECT_EQ(spec->icon.width, 32);
  EXPECT_EQ(spec->icon.height, 32);
  EXPECT_EQ(spec->icon.pixels.size(), 4096u);
  EXPECT_EQ(testing::menu_lines(spec->menu), (std::vector<std::string>{
                                                 "text open_folder Ouvrir le dossier Norvane Drive",
                                                 "text open_window Ouvrir Norvane Desktop",
                                                 "text reload_norvane Recharger Norvane",
                                                 "text open_browser Ouvrir Norvane dans le navigateur",
                                                 "text drive_sync Synchronisation Drive…",
                                                 "text pause_sync Mettre en pause la synchronisation",
                                                 "separator",
                                                 "text notifications Notifications…",
                                                 "text quillo Ouvrir Quillo (⌘⇧J)",
                                                 "text preferences Préférences…",
                                                 "separator",
                                                 "text quit Quitter",
                                             }));
}

// An empty AppContext has no default icon, so build_tray returns the error text. The shell records
// no tray.create call, which shows that the failure stops the build before anything reaches the
// platform.
TEST(Tray, WithoutTheDefaultIconTheTrayIsNotBuilt) {
  DesktopFixture f{AppContext{}};
  auto r = build_tray(f.app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "icône par défaut manquante");
  EXPECT_TRUE(f.shell.calls_of("tray.create").empty());
}

// then(list) is the main window's show and focus followed by the listed calls. The next test's
// fallback spells out this sequence for open_folder. open_browser, pause_sync and quit skip
// bringing the window forward. "norvane.quit" is the window menu's id, not the tray's, so it, the
// separator and the empty id record nothing.
TEST(Tray, EachEntrysEffectsInOrder) {
  const Effects main_forward = testing::main_forward();
  const auto then = testing::main_forward;
  const std::pair<std::string, Effects> rows[] = {
      {"open_window", main_forward},
      {"drive_sync", then({"events.emit_all norvane://navigate drive"})},
      {"notifications", then({"events.emit_all norvane://navigate notifications"})},
      {"preferences", then({"events.emit_all norvane://navigate preferences"})},
      {"reload_norvane", then({"events.emit_all norvane://reload null"})},
      {"quillo", then({"events.emit_all norvane://open-quillo null"})},
      {"open_folder", then({"events.emit_all norvane://navigate drive"})},  // no sync root set
      {"open_browser", {"opener.open_url https://app.norvane.cloud"}},
      {"pause_sync",
       {"tray.set_item_label norvane-drive-tray pause_sync Reprendre la synchronisation",
        "events.emit_all norvane://sync-paused true"}},
      {"quit", {"loop.quit 0"}},
      {"norvane.quit", {}},
      {"separator", {}},
      {"", {}},
  };
  for (const auto& [id, effects] : rows) {
    // Each row gets a fresh fixture, so a pause toggled by the pause_sync row cannot leak into
    // another row's label or effects.
    TrayFixture f;
    EXPECT_EQ(f.click(id), effects) << id;
  }
}

// The sync root is opened only when it resolves to an existing directory. A folder with a
// non-ASCII name and a link to a directory are opened at the configured path. A missing path, a
// regular file or no root at all falls back to the drive screen.
TEST(Tray, TheFolderEntryOpensTheSyncRootOrFallsBackToTheDriveScreen) {
  const Effects fallback = {"windows.show main", "windows.focus main", "events.emit_all norvane://navigate drive"};
  TrayFixture f;
  const std::filesystem::path folder = f.dir / "Norvane Drive é";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(f.dir / "real");
  std::filesystem::create_symlink(f.dir / "real", f.dir / "link");
  std::ofstream(f.dir / "file.txt") << "x";
  auto set_root = [&](std::optional<std::filesystem::path> root) {
    // config.with runs the change under the config lock. A failed ASSERT here only returns from
    // the lambda, not from the test.
    ASSERT_TRUE(f.state().config.with([&](core::ClientConfig& c) { c.sync_root = root; }).ok());
  };

  set_root(folder);
  EXPECT_EQ(f.click("open_folder"), (Effects{"opener.open_path " + folder.string()}));
  set_root(f.dir / "link");
  EXPECT_EQ(f.click("open_folder"), (Effects{"opener.open_path " + (f.dir / "link").string()})) << "links followed";
  set_root(f.dir / "gone");
  EXPECT_EQ(f.click("open_folder"), fallback);
  set_root(f.dir / "file.txt");
  EXPECT_EQ(f.click("open_folder"), fallback);
  set_root(std::nullopt);
  EXPECT_EQ(f.click("open_folder"), fallback);

  set_root(folder);
  // The failed open is still recorded, marked " (failed)", and the fallback runs right after it. A
  // refused opener therefore still leaves the main window on the drive screen.
  f.shell.fail("opener.open_path", "no file manager", 1);
  Effects failed = {"opener.open_path " + folder.string() + " (failed)"};
  failed.insert(failed.end(), fallback.begin(), fallback.end());
  EXPECT_EQ(f.click("open_folder"), failed);

  // With the config lock poisoned the root cannot be read. The entry then takes the same fallback
  // rather than doing nothing.
  f.state().config.poison();
  EXPECT_EQ(f.click("open_folder"), fallback);
}

// Three routes change the pause: the window menu entry, the page's set_sync_paused command and the
// tray entry. After each one, the tray label names the action that would undo the current state.
TEST(Tray, ThePauseLabelTellsTheStateWhateverChangedIt) {
  TrayFixture f;
  EXPECT_EQ(f.pause_label(), "Mettre en pause la synchronisation");

  // From the window menu.
  f.shell.click_menu("norvane.toggle_pause");
  f.settle();
  EXPECT_EQ(f.pause_label(), "Reprendre la synchronisation");

  // From the page's command: the label follows, and the command itself sends no event.
  f.shell.clear_calls();
  // Calls are cleared first so that the check on events.emit_all sees only this command. The
  // command relabels the tray but emits no sync-paused event.
  auto resumed = f.call("set_sync_paused", R"({"paused":false})");
  ASSERT_TRUE(resumed.ok) << resumed.payload;
  EXPECT_EQ(f.pause_label(), "Mettre en pause la synchronisation");
  EXPECT_TRUE(f.shell.calls_of("events.emit_all").empty());

  // From the tray itself, twice.
  f.click("pause_sync");
  EXPECT_EQ(f.pause_label(), "Reprendre la synchronisation");
  // The second click resumes. The label is set before the event carrying false is emitted, and the
  // stored state ends false.
  EXPECT_EQ(f.click("pause_sync"), (Effects{"tray.set_item_label norvane-drive-tray pause_sync Mettre en pause la "
                                            "synchronisation",
                                            "events.emit_all norvane://sync-paused false"}));
  EXPECT_FALSE(f.state().sync_paused.read().value());
}

TEST(Tray, AStartWithThePauseKeptShowsTheResumeLabel) {
  // Built with the pause kept, the tray starts with the resume label. The first click therefore
  // resumes and emits false.
  TrayFixture f(/*paused_at_start=*/true);
  EXPECT_EQ(f.pause_label(), "Reprendre la synchronisation");
  EXPECT_EQ(f.click("pause_sync"), (Effects{"tray.set_item_label norvane-drive-tray pause_sync Mettre en pause la "
                                            "synchronisation",
                                            "events.emit_all norvane://sync-paused false"}));
}

TEST(Tray, AFailedSaveChangesTheStateInMemoryButSendsNothingAndKeepsTheLabel) {
  TrayFixture f;
  // A directory at preferences.json makes the save fail. The click then records no calls at all:
  // no relabel and no event.
  std::filesystem::create_directories(f.state().data_dir / "preferences.json");  // cannot be replaced
  EXPECT_TRUE(f.click("pause_sync").empty());
  EXPECT_TRUE(f.state().sync_paused.read().value()) << "memory keeps the new value";
  EXPECT_TRUE(f.state().preferences.read().value().sync_paused);
  // The label stays on the pause text while both sync_paused and the stored preferences already
  // hold true.
  EXPECT_EQ(f.pause_label(), "Mettre en pause la synchronisation");

  // With the sync_paused lock poisoned, the click also records nothing.
  f.state().sync_paused.poison();
  EXPECT_TRUE(f.click("pause_sync").empty());
}

}  // namespace
}  // namespace norvane::app
