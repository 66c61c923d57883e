// The window menu: its four menus entry by entry, and what each entry does, in order.
#include "norvane/app/window_menu.hpp"

#include <gtest/gtest.h>

#include "desktop_fixture.hpp"
#include "norvane/app/desktop_actions.hpp"
#include "norvane/app/preferences.hpp"

namespace norvane::app {
namespace {

using testing::DesktopFixture;
using testing::Effects;

// Builds only the window menu, with no tray. It clears both the recorded calls and any failures
// set on the shell, so nothing carries over into a test's first click.
struct MenuFixture : DesktopFixture {
  MenuFixture() {
    EXPECT_TRUE(build_window_menu(app).ok());
    clear_calls_and_failures();
  }
  void clear_calls_and_failures() {
    shell.clear_failures();
    shell.clear_calls();
  }
  // Works like the tray fixture's click, but goes through click_menu, so the ids here are the
  // window menu's own.
  Effects click(const std::string& id) {
    shell.clear_calls();
    shell.click_menu(id);
    settle();
    return effects();
  }
};

// Each submenu line is followed by its entries, indented two spaces. Édition and Fenêtre consist
// of predefined items and separators, with no ids of their own.
TEST(WindowMenu, TheFourMenusEntryByEntry) {
  MenuFixture f;
  const std::vector<std::string> golden = {
      "submenu norvane Norvane Desktop",
      "  text norvane.open_window Afficher Norvane Desktop",
      "  text norvane.reload Recharger Norvane",
      "  text norvane.open_browser Ouvrir Norvane dans le navigateur",
      "  separator",
      "  text norvane.drive Drive / diagnostic sync",
      "  text norvane.notifications Notifications",
      "  text norvane.quillo Ouvrir Quillo    ⌘⇧J",
      "  text norvane.preferences Préférences",
      "  separator",
      "  text norvane.toggle_pause Mettre en pause / reprendre la sync",
      "  text norvane.reset_pwa_session Réinitialiser la session PWA",
      "  separator",
      "  text norvane.quit Quitter",
      "submenu modules Fenêtres modules",
      "  text norvane.window.mail Mail    ⌘⇧M",
      "  text norvane.window.vorta Vorta    ⌘⇧P",
      "  text norvane.window.todo Todo    ⌘⇧T",
      "  text norvane.window.calendar Calendrier    ⌘⇧C",
      "  text norvane.window.documents Documents    ⌘⇧D",
      "submenu edit Édition",
      "  predefined undo",
      "  predefined redo",
      "  separator",
      "  predefined cut",
      "  predefined copy",
      "  predefined paste",
      "  predefined select_all",
      "submenu window Fenêtre",
      "  predefined minimize",
      "  predefined maximize",
      "  predefined close_window",
  };
  EXPECT_EQ(testing::menu_lines(f.shell.application_menu()), golden);
}

// With no tray built here, norvane.toggle_pause records only the event. A module entry creates a
// window named norvane-<module> that loads index.html with the module's pwaPath and
// desktopWindow=1. The last five ids are tray ids, an unknown module, an empty module name and the
// empty id, and none of them does anything.
TEST(WindowMenu, EachEntrysEffectsInOrder) {
  const Effects main_forward = testing::main_forward();
  const auto then = testing::main_forward;
  const std::pair<std::string, Effects> rows[] = {
      {"norvane.open_window", main_forward},
      {"norvane.reload", then({"events.emit_all norvane://reload null"})},
      {"norvane.open_browser", {"opener.open_url https://app.norvane.cloud"}},
      {"norvane.drive", then({"events.emit_all norvane://navigate drive"})},
      {"norvane.notifications", then({"events.emit_all norvane://navigate notifications"})},
      {"norvane.quillo", then({"events.emit_all norvane://open-quillo null"})},
      {"norvane.preferences", then({"events.emit_all norvane://navigate preferences"})},
      {"norvane.reset_pwa_session", then({"events.emit_all norvane://navigate preferences",
                                          "events.emit_all norvane://reset-pwa-session-requested null"})},
      {"norvane.toggle_pause", {"events.emit_all norvane://sync-paused true"}},
      {"norvane.window.calendar", {"windows.create norvane-calendar index.html?pwaPath=/calendrier&desktopWindow=1"}},
      {"norvane.quit", {"loop.quit 0"}},
      // Not ids of this menu: the tray's, the platform's own entries, unknown modules.
      {"open_window", {}},
      {"quit", {}},
      {"norvane.window.nope", {}},
      {"norvane.window.", {}},
      {"", {}},
  };
  for (const auto& [id, effects] : rows) {
    MenuFixture f;
    EXPECT_EQ(f.click(id), effects) << id;
  }
}

// A failing call is recorded with " (failed)" and the action carries on. A refused show still
// focuses and emits, and a refused focus still sends both events. Failures are set per call name,
// so with events.emit_all failing both emits fail, yet the second is still attempted.
TEST(WindowMenu, FailuresAreDiscardedAndTheLaterStepsStillRun) {
  struct Case {
    const char* id;
    const char* failing;
    Effects effects;
  };
  const Case cases[] = {
      {"norvane.drive",
       "windows.show",
       {"windows.show main (failed)", "windows.focus main", "events.emit_all norvane://navigate drive"}},
      {"norvane.reset_pwa_session",
       "windows.focus",
       {"windows.show main", "windows.focus main (failed)", "events.emit_all norvane://navigate preferences",
        "events.emit_all norvane://reset-pwa-session-requested null"}},
      {"norvane.reset_pwa_session",
       "events.emit_all",
       {"windows.show main", "windows.focus main", "events.emit_all norvane://navigate preferences (failed)",
        "events.emit_all norvane://reset-pwa-session-requested null (failed)"}},
      {"norvane.open_browser", "opener.open_url", {"opener.open_url https://app.norvane.cloud (failed)"}},
      {"norvane.window.mail",
       "windows.create",
       {"windows.create norvane-mail index.html?pwaPath=/emails&desktopWindow=1 (failed)"}},
  };
  for (const Case& c : cases) {
    MenuFixture f;
    f.shell.fail(c.failing, "refused");
    EXPECT_EQ(f.click(c.id), c.effects) << c.id << " with " << c.failing;
  }
}

// The main window is hidden first. The reset entry must show and focus it, leaving it visible and
// focused.
TEST(WindowMenu, TheResetRequestBringsAHiddenMainWindowBackFirst) {
  MenuFixture f;
  ASSERT_TRUE(f.shell.windows().hide("main").ok());
  f.click("norvane.reset_pwa_session");
  auto main = f.shell.window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
}

// The first click creates norvane-mail. The second click finds that window and only shows and
// focuses it, so a single window exists and it keeps its title.
TEST(WindowMenu, AModuleEntryTwiceOpensOneWindowThenBringsItForward) {
  MenuFixture f;
  f.click("norvane.window.mail");
  EXPECT_EQ(f.click("norvane.window.mail"), (Effects{"windows.show norvane-mail", "windows.focus norvane-mail"}));
  EXPECT_EQ(f.shell.window("norvane-mail")->spec.title, "Mail — Norvane");
}

// Each click inverts the state, emits the new value and saves it. load_preferences reads the saved
// value back from data_dir after each click. With the lock poisoned, the click records nothing.
TEST(WindowMenu, ThePauseEntryInvertsTheStateEachTimeAndKeepsIt) {
  MenuFixture f;
  EXPECT_EQ(f.click("norvane.toggle_pause"), (Effects{"events.emit_all norvane://sync-paused true"}));
  EXPECT_TRUE(f.state().sync_paused.read().value());
  EXPECT_TRUE(load_preferences(f.state().data_dir).sync_paused);
  EXPECT_EQ(f.click("norvane.toggle_pause"), (Effects{"events.emit_all norvane://sync-paused false"}));
  EXPECT_FALSE(load_preferences(f.state().data_dir).sync_paused);

  f.state().sync_paused.poison();
  EXPECT_TRUE(f.click("norvane.toggle_pause").empty());
}

TEST(WebAppAddress, TheConfiguredAddressOnlyWhenItIsAnAbsoluteHttpAddress) {
  // Only an absolute http or https address with a host and no space is kept, and the scheme may be
  // in any case. Other schemes, a bare host, a missing host or a space all give the default
  // address.
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.example.test/sub/", "https://app.example.test/sub/"},
      {"HTTP://127.0.0.1:8080", "HTTP://127.0.0.1:8080"},
      {"ftp://files.example.test", "https://app.norvane.cloud"},
      {"file:///etc/passwd", "https://app.norvane.cloud"},
      {"javascript:alert(1)", "https://app.norvane.cloud"},
      {"app.example.test", "https://app.norvane.cloud"},
      {"https://", "https://app.norvane.cloud"},
      {"https:///path", "https://app.norvane.cloud"},
      {"https://a.test/x y", "https://app.norvane.cloud"},
      {"", "https://app.norvane.cloud"},
  };
  for (const auto& [configured, opened] : cases) {
    MenuFixture f;
    ASSERT_TRUE(f.state().config.with([&](core::ClientConfig& c) { c.web_base_url = configured; }).ok());
    EXPECT_EQ(web_app_address(f.app), opened) << configured;
  }
  // With the config lock poisoned the configured address cannot be read. The browser entry opens
  // the default address instead.
  MenuFixture f;
  ASSERT_TRUE(f.state().config.with([](core::ClientConfig& c) { c.web_base_url = "https://app.example.test"; }).ok());
  f.state().config.poison();
  EXPECT_EQ(f.click("norvane.open_browser"), (Effects{"opener.open_url https://app.norvane.cloud"}));
}

}  // namespace
}  // namespace norvane::app
