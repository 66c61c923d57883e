// Module windows and the commands of the framed web application: labels, addresses, the
// approved origin, one window per module, the session reset over every window that shows the
// web application, and the assistant request.
#include "norvane/app/module_windows.hpp"

#include <gtest/gtest.h>

#include "desktop_fixture.hpp"
#include "norvane/app/desktop_actions.hpp"

namespace norvane::app {
namespace {

using testing::DesktopFixture;
using testing::Effects;

// Each module id maps to the window label expected from it.
TEST(ModuleWindowLabel, CleansEachCharacterAndTrimsTheDashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"mail", "norvane-mail"},
      {"Mail Pro!", "norvane-Mail-Pro"},
      {"--mail--", "norvane-mail"},
      {"aéb", "norvane-a-b"},
      {"a\xffz", "norvane-a-z"},
      {"calendar", "norvane-calendar"},
      {"", "norvane-"},
      {"!!!", "norvane-"},
      {"x_y.z", "norvane-x-y-z"},
  };
  // Characters outside ASCII letters and digits become dashes. Examples: space, '!', '_', '.', the
  // two-byte é and the lone byte \xff. Dashes at either end are trimmed. An empty id, or one where
  // nothing survives, gives the bare "norvane-" prefix.
  for (const auto& [id, label] : cases) EXPECT_EQ(module_window_label(id), label) << id;
}

TEST(ModulePageAddress, RoutesAreQueryComponentsAndTheTableKeepsItsAddresses) {
  // Every table route comes out unchanged in the address, so the table's own routes need no
  // escaping.
  for (const ModuleRow& m : kModules)
    EXPECT_EQ(module_page_address(m.route), "index.html?pwaPath=" + std::string(m.route) + "&desktopWindow=1");
  // A missing leading slash is added ("emails" becomes "/emails", and "" becomes "/"). &, #, ?, =,
  // space, + and non-ASCII bytes are percent-encoded, so a route can neither end the pwaPath value
  // nor add a second desktopWindow parameter. "/été" becomes "/%C3%A9t%C3%A9" from its UTF-8
  // bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"emails", "index.html?pwaPath=/emails&desktopWindow=1"},
      {"", "index.html?pwaPath=/&desktopWindow=1"},
      {"/a&b#c", "index.html?pwaPath=/a%26b%23c&desktopWindow=1"},
      {"/x?desktopWindow=0", "index.html?pwaPath=/x%3FdesktopWindow%3D0&desktopWindow=1"},
      {"/a b+c", "index.html?pwaPath=/a%20b%2Bc&desktopWindow=1"},
      {"/été", "index.html?pwaPath=/%C3%A9t%C3%A9&desktopWindow=1"},
  };
  for (const auto& [route, address] : cases) EXPECT_EQ(module_page_address(route), address) << route;
}

// An accepted address is rebuilt from its parsed parts. Scheme and host are lower-cased, port 443
// is dropped, an empty path becomes "/", and é, quotes and angle brackets are percent-encoded.
// Path case, query and fragment are kept. Text that does not parse gets the invalid text; a
// well-formed address with another origin gets the refusal text.
TEST(ApprovedPwaUrl, OnlyTheWholeApprovedOriginWrittenAgainFromItsParts) {
  const char* invalid = kInvalidPwaUrlText;
  const char* refused = kUnapprovedOriginText;
  struct Case {
    const char* url;
    const char* accepted;  // the address given to the window, or null
    const char* failure;
  };
  // Refused as unapproved: another port, plain http, user info, a host hidden behind or starting
  // with the approved one, and another scheme. Refused as invalid: backslashes, tab, space,
  // non-breaking space, a bad byte, a leading space, missing or extra slashes, a port out of range
  // or not numeric, a relative path, and empty input.
  const Case cases[] = {
      {"https://app.norvane.cloud/emails?x=1#top", "https://app.norvane.cloud/emails?x=1#top", nullptr},
      {"HTTPS://APP.Norvane.CLOUD/Mail", "https://app.norvane.cloud/Mail", nullptr},
      {"https://app.norvane.cloud", "https://app.norvane.cloud/", nullptr},
      {"https://app.norvane.cloud?q", "https://app.norvane.cloud/?q", nullptr},
      {"https://app.norvane.cloud:443/a", "https://app.norvane.cloud/a", nullptr},
      {"https://app.norvane.cloud/é\"<x>", "https://app.norvane.cloud/%C3%A9%22%3Cx%3E", nullptr},
      {"https://app.norvane.cloud:8443/", nullptr, refused},
      {"http://app.norvane.cloud/", nullptr, refused},
      {"https://user:pw@app.norvane.cloud/", nullptr, refused},
      {"https://app.norvane.cloud@evil.example/", nullptr, refused},
      {"https://evil.example/", nullptr, refused},
      {"https://app.norvane.cloud.evil.example/", nullptr, refused},
      {"javascript:alert(1)", nullptr, refused},
      {"https://evil.example\\@app.norvane.cloud/", nullptr, invalid},
      {"https://app.norvane.cloud\\evil", nullptr, invalid},
      {"https://app.norvane.cloud/\tx", nullptr, invalid},
      {"https://app.norvane.cloud/a b", nullptr, invalid},
      {"https://app.norvane.cloud/\xC2\xA0", nullptr, invalid},
      {"https://app.norvane.cloud/\xff", nullptr, invalid},
      {" https://app.norvane.cloud/", nullptr, invalid},
      {"https:app.norvane.cloud/", nullptr, invalid},
      {"https:///app.norvane.cloud/", nullptr, invalid},
      {"https://app.norvane.cloud:99999/", nullptr, invalid},
      {"https://app.norvane.cloud:44x/", nullptr, invalid},
      {"/emails", nullptr, invalid},
      {"", nullptr, invalid},
  };
  for (const Case& c : cases) {
    auto r = approved_pwa_url(c.url);
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
      EXPECT_EQ(r.value(), c.accepted) << c.url;
    } else {
      ASSERT_FALSE(r.ok()) << c.url << " -> " << r.value();
      EXPECT_EQ(r.error(), c.failure) << c.url;
    }
  }
}

TEST(ModuleWindows, OneWindowPerModuleOpenedOnceThenBroughtForward) {
  DesktopFixture f;
  const ModuleRow& mail = *find_module("mail");
  // The first open builds the window from the module row: its title, the local page address from
  // its route, and the default and minimum sizes.
  ASSERT_TRUE(open_module_window(f.app, mail).ok());
  auto w = f.shell.window("norvane-mail");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.title, "Mail — Norvane");
  EXPECT_EQ(w->spec.url, shell::WindowUrl::local("index.html?pwaPath=/emails&desktopWindow=1"));
  EXPECT_EQ(w->spec.width, 1180);
  EXPECT_EQ(w->spec.height, 820);
  EXPECT_EQ(w->spec.min_width, 860);
  EXPECT_EQ(w->spec.min_height, 560);

  f.shell.clear_calls();
  // A second request, even through the page's command with another title and address, only
  // brings the window forward: its title and page stay.
  auto again =
      f.call("open_pwa_window", R"({"moduleId":"--mail--","title":"Autre","url":"https://app.norvane.cloud/x"})");
  EXPECT_TRUE(again.ok) << again.payload;
  EXPECT_EQ(f.effects(), (Effects{"windows.show norvane-mail", "windows.focus norvane-mail"}));
  EXPECT_EQ(f.shell.window("norvane-mail")->spec.title, "Mail — Norvane");
}

TEST(ModuleWindows, PlatformFailuresAndAPoisonedConfigurationLock) {
  DesktopFixture f;
  const ModuleRow& todo = *find_module("todo");
  // A count of 1 makes only the next create fail, and the next open succeeds. The platform's text
  // is returned unchanged.
  f.shell.fail("windows.create", "no display", 1);
  auto created = open_module_window(f.app, todo);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "no display");

  ASSERT_TRUE(open_module_window(f.app, todo).ok());
  f.shell.clear_calls();
  // Show and focus run in that order, and the first failure stops the sequence.
  f.shell.fail("windows.show", "cannot show", 1);
  auto shown = open_module_window(f.app, todo);
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "cannot show");
  EXPECT_EQ(f.effects(), (Effects{"windows.show norvane-todo (failed)"})) << "no focus after a failed show";

  f.shell.fail("windows.focus", "cannot focus", 1);
  EXPECT_EQ(open_module_window(f.app, todo).error(), "cannot focus");

  // A poisoned configuration lock makes opening return the lock's text. The menu entry point
  // returns nothing and makes no platform call.
  f.state().config.poison();
  f.shell.clear_calls();
  auto poisoned = open_module_window(f.app, *find_module("vorta"));
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
  open_module_window_from_menu(f.app, *find_module("vorta"));
  EXPECT_TRUE(f.effects().empty()) << "nothing opened";
}

TEST(OpenPwaWindowCommand, OpensTheApprovedAddressAsWrittenAgainOrAnswersTheTexts) {
  DesktopFixture f;
  // The page's module id is cleaned into the label "norvane-Docs-Pro". The normalized address is
  // opened as an external page, and the requested title is used. The answer payload is JSON null.
  auto opened =
      f.call("open_pwa_window",
             R"({"moduleId":"Docs Pro!","title":"Docs — Norvane","url":"HTTPS://App.Norvane.Cloud:443/documents"})");
  ASSERT_TRUE(opened.ok) << opened.payload;
  EXPECT_EQ(opened.payload, "null");
  auto w = f.shell.window("norvane-Docs-Pro");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.url, shell::WindowUrl::external("https://app.norvane.cloud/documents"));
  EXPECT_EQ(w->spec.title, "Docs — Norvane");
  EXPECT_EQ(w->spec.width, 1180);

  const std::pair<const char*, const char*> refusals[] = {
      {"/documents", "URL Norvane invalide pour la fenêtre PWA"},
      {"https://evil.example\\@app.norvane.cloud/", "URL Norvane invalide pour la fenêtre PWA"},
      {"https://app.norvane.cloud:8443/", "Seules les origines Norvane approuvées sont autorisées"},
      {"http://app.norvane.cloud/", "Seules les origines Norvane approuvées sont autorisées"},
  };
  // Each refused address answers with the failure text shown to the page, and no window is
  // created; the check after the loop confirms this.
  for (const auto& [url, text] : refusals) {
    json::Value args{{"moduleId", "x"}, {"title", "X"}, {"url", url}};
    auto r = f.call("open_pwa_window", args.dump());
    EXPECT_FALSE(r.ok) << url;
    EXPECT_EQ(r.payload, text) << url;
  }
  EXPECT_FALSE(f.shell.window("norvane-x"));
  // A request without `url` fails with a message naming the field.
  auto missing = f.call("open_pwa_window", R"({"moduleId":"x","title":"X"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.payload.find("`url`"), std::string::npos) << missing.payload;
}

TEST(ResetPwaSession, ClearsAndReloadsEveryWindowOfTheWebApplicationThenAnswers) {
  DesktopFixture f;
  // Only "main" and the windows whose labels start with "norvane-" are reset; "main-2" and the
  // bare "norvane" are left alone, as the expected effects show.
  for (const char* label : {"norvane-mail", "main-2", "norvane", "norvane-todo"}) {
    shell::WindowSpec s = DesktopFixture::main_window();
    s.label = label;
    ASSERT_TRUE(f.shell.windows().create(s).ok());
  }
  f.shell.clear_calls();
  auto r = f.call("reset_pwa_session");
  EXPECT_TRUE(r.answered);
  EXPECT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.payload, "null");
  // Each window has its browsing data cleared and is then reloaded, before the next window is
  // handled.
  EXPECT_EQ(f.effects(), (Effects{
                             "windows.clear_browsing_data main",
                             "windows.eval main window.location.reload()",
                             "windows.clear_browsing_data norvane-mail",
                             "windows.eval norvane-mail window.location.reload()",
                             "windows.clear_browsing_data norvane-todo",
                             "windows.eval norvane-todo window.location.reload()",
                         }));
}

TEST(ResetPwaSession, StopsAtTheFirstFailedClearingAndCountsAFailedReload) {
  DesktopFixture f;
  ASSERT_TRUE(f.shell.windows().create({"norvane-mail", shell::WindowUrl::local("index.html"), "Mail"}).ok());
  f.shell.clear_calls();
  // The clear fails on main, the first window, so the reset stops before any eval and the one-shot
  // eval failure stays armed. In the second call that eval failure hits main's reload, yet the
  // answer is still ok.
  f.shell.fail("windows.eval", "page gone", 1);
  f.shell.fail("windows.clear_browsing_data", "store busy", 1);
  auto failed = f.call("reset_pwa_session");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.payload, "Réinitialisation de session impossible: store busy");
  // norvane-mail is never reached once the first clear fails.
  EXPECT_EQ(f.effects(), (Effects{"windows.clear_browsing_data main (failed)"})) << "later windows untouched";

  auto reload_failed = f.call("reset_pwa_session");
  EXPECT_TRUE(reload_failed.ok) << reload_failed.payload;

  DesktopFixture none;
  // With no window left, the reset answers with its own text instead of succeeding on nothing.
  none.shell.request_close("main");
  none.settle();
  // Without a window-event handler the close goes ahead: no window is left.
  ASSERT_FALSE(none.shell.window("main"));
  auto nothing = none.call("reset_pwa_session");
  EXPECT_FALSE(nothing.ok);
  EXPECT_EQ(nothing.payload, "Aucune fenêtre Norvane active à réinitialiser");
}

TEST(OpenQuillo, ShowsTheMainWindowThenAsksThePageOrStopsOnAPlatformFailure) {
  DesktopFixture f;
  ASSERT_TRUE(f.shell.windows().hide("main").ok());
  f.shell.clear_calls();
  // The main window is shown and focused before the event reaches the pages.
  auto r = f.call("open_quillo");
  EXPECT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(f.effects(),
            (Effects{"windows.show main", "windows.focus main", "events.emit_all norvane://open-quillo null"}));
  EXPECT_TRUE(f.shell.window("main")->visible);

  struct Failure {
    const char* op;
    const char* answer;
    Effects effects;
  };
  // Each step fails once. A show or focus failure answers the platform text as-is and stops the
  // later steps. An emit failure answers the platform text behind the "Ouverture Quillo
  // impossible: " prefix, which is why the injected text differs for that case.
  const Failure failures[] = {
      {"windows.show", "hidden for good", {"windows.show main (failed)"}},
      {"windows.focus", "no focus", {"windows.show main", "windows.focus main (failed)"}},
      {"events.emit_all",
       "Ouverture Quillo impossible: no pages",
       {"windows.show main", "windows.focus main", "events.emit_all norvane://open-quillo null (failed)"}},
  };
  for (const Failure& c : failures) {
    f.shell.clear_calls();
    f.shell.fail(c.op, c.op == std::string("events.emit_all") ? "no pages" : c.answer, 1);
    auto failed = f.call("open_quillo");
    EXPECT_FALSE(failed.ok) << c.op;
    EXPECT_EQ(failed.payload, c.answer) << c.op;
    EXPECT_EQ(f.effects(), c.effects) << c.op;
  }

  // With no main window, show and focus are skipped, but the event is still emitted and the answer
  // is ok.
  DesktopFixture no_main;
  no_main.shell.request_close("main");
  no_main.settle();
  no_main.shell.clear_calls();
  EXPECT_TRUE(no_main.call("open_quillo").ok);
  EXPECT_EQ(no_main.effects(), (Effects{"events.emit_all norvane://open-quillo null"}));
}

}  // namespace
}  // namespace norvane::app
