// The global shortcuts: the six combinations and their targets, presses only, and a combination
// taken by another program that leaves the others working.
#include "norvane/app/global_shortcuts.hpp"

#include <gtest/gtest.h>

#include "desktop_fixture.hpp"
#include "norvane/app/background_sync.hpp"
#include "norvane/app/setup.hpp"
#include "norvane/app/tray_menu.hpp"
#include "norvane/app/window_menu.hpp"

namespace norvane::app {
namespace {

using testing::DesktopFixture;
using testing::Effects;

// The recorded calls are cleared first so the result holds only what this press caused. settle
// then runs the main-thread work the handler queued, which is where the window and event calls
// happen.
Effects press(DesktopFixture& f, const std::string& accelerator,
              shell::ShortcutState state = shell::ShortcutState::Pressed) {
  f.shell.clear_calls();
  f.shell.press_shortcut(accelerator, state);
  f.settle();
  return f.effects();
}

TEST(GlobalShortcuts, SixCombinationsEachWithItsTarget) {
  DesktopFixture f;
  ASSERT_TRUE(register_global_shortcuts(f.app).ok());
  // The shell keeps accelerators in registration order, which is the table order here.
  EXPECT_EQ(f.shell.shortcut_accelerators(),
            (std::vector<std::string>{"Ctrl+Shift+J", "Ctrl+Shift+M", "Ctrl+Shift+P", "Ctrl+Shift+T", "Ctrl+Shift+C",
                                      "Ctrl+Shift+D"}));
  // Hiding the main window first shows that the J press brings it back.
  ASSERT_TRUE(f.shell.windows().hide("main").ok());
  EXPECT_EQ(press(f, "Ctrl+Shift+J"),
            (Effects{"windows.show main", "windows.focus main", "events.emit_all norvane://open-quillo null"}));
  EXPECT_TRUE(f.shell.window("main")->visible);

  // Each module combination creates its own window, labelled "norvane-" plus the module id, with
  // the module's route in a local page address. A first press only creates the window; no show or
  // focus line follows.
  const std::pair<const char*, const char*> modules[] = {
      {"Ctrl+Shift+M", "windows.create norvane-mail index.html?pwaPath=/emails&desktopWindow=1"},
      {"Ctrl+Shift+P", "windows.create norvane-vorta index.html?pwaPath=/vorta&desktopWindow=1"},
      {"Ctrl+Shift+T", "windows.create norvane-todo index.html?pwaPath=/todos&desktopWindow=1"},
      {"Ctrl+Shift+C", "windows.create norvane-calendar index.html?pwaPath=/calendrier&desktopWindow=1"},
      {"Ctrl+Shift+D", "windows.create norvane-documents index.html?pwaPath=/documents&desktopWindow=1"},
  };
  // Windows from earlier iterations stay open, and each press creates a different one.
  for (const auto& [accelerator, created] : modules) EXPECT_EQ(press(f, accelerator), Effects{created}) << accelerator;
  EXPECT_EQ(f.shell.window("norvane-documents")->spec.title, "Documents — Norvane");
  // Pressed again: the window is only brought forward, its page kept.
  EXPECT_EQ(press(f, "Ctrl+Shift+M"), (Effects{"windows.show norvane-mail", "windows.focus norvane-mail"}));
}

TEST(GlobalShortcuts, OnlyAPressActs) {
  DesktopFixture f;
  ASSERT_TRUE(register_global_shortcuts(f.app).ok());
  // A release is ignored for every row, so no platform call is recorded.
  for (const ShortcutRow& row : kShortcuts)
    EXPECT_TRUE(press(f, row.accelerator, shell::ShortcutState::Released).empty()) << row.accelerator;
}

TEST(GlobalShortcuts, APoisonedConfigurationLockOpensNoModuleWindow) {
  DesktopFixture f;
  ASSERT_TRUE(register_global_shortcuts(f.app).ok());
  // With the configuration lock poisoned, the handler makes no platform call at all.
  f.state().config.poison();
  EXPECT_TRUE(press(f, "Ctrl+Shift+M").empty());
}

TEST(GlobalShortcuts, ATakenCombinationLeavesTheOthersWorkingAndSetupWritesOneLine) {
  DesktopFixture f;
  // Another program holds Ctrl+Shift+P.
  ASSERT_TRUE(f.shell.shortcuts().register_shortcut("Ctrl+Shift+P", [](shell::ShortcutState) {}).ok());
  RunOptions options;
  options.data_dir = f.dir / "setup-data";
  options.start_background_sync = false;
  // A second application on the same shell, with its own data folder and no background sync
  // started.
  AppHandle app(f.shell, generated_context().value(), options, testing::program_cycles());
  ::testing::internal::CaptureStderr();
  // Setup still succeeds despite the taken combination; the failure appears only as one stderr
  // line.
  auto r =
      setup_app(app, SetupSteps(&build_window_menu, &build_tray, &register_global_shortcuts, &spawn_background_sync));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(stderr_text,
            "[Norvane Desktop] Enregistrement du raccourci global impossible: Ctrl+Shift+P (already registered by "
            "another program)\n");
  // P comes first because the other program registered it. The remaining five follow in table
  // order, so registration went on past the failed one.
  EXPECT_EQ(f.shell.shortcut_accelerators(), (std::vector<std::string>{"Ctrl+Shift+P", "Ctrl+Shift+J", "Ctrl+Shift+M",
                                                                       "Ctrl+Shift+T", "Ctrl+Shift+C", "Ctrl+Shift+D"}))
      << "the ones after the taken one are tried too";

  f.shell.clear_calls();
  // A combination registered after the failed one still opens its module window.
  f.shell.press_shortcut("Ctrl+Shift+T");
  f.settle();
  EXPECT_TRUE(f.shell.window("norvane-todo"));

  // With no count given, the failure applies to all six registrations that follow.
  f.shell.fail("shortcuts.register", "no global key grab in this session");
  auto all = register_global_shortcuts(app);
  ASSERT_FALSE(all.ok());
  // register_global_shortcuts itself returns an error that lists every failed combination in table
  // order, each with its reason in parentheses and separated by commas. Setup printed the same
  // kind of text, behind a prefix, instead of failing.
  EXPECT_EQ(all.error(),
            "Enregistrement du raccourci global impossible: Ctrl+Shift+J (no global key grab in this session), "
            "Ctrl+Shift+M (no global key grab in this session), Ctrl+Shift+P (no global key grab in this session), "
            "Ctrl+Shift+T (no global key grab in this session), Ctrl+Shift+C (no global key grab in this session), "
            "Ctrl+Shift+D (no global key grab in this session)");
}

}  // namespace
}  // namespace norvane::app
